"""Values past what the JSON reader takes, given to the bindings as a careless or
hostile caller would: each is refused with a Python error naming the fault, the
interpreter lives on, and a refused write leaves the file as it was."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import project
import twk_core

DEPTH = 1000  # the deepest nesting the reader accepts


def nested(lists):
    value = []
    for _ in range(lists - 1):
        value = [value]
    return value


class Project:
    """A project folder with its file, whose bytes a test can compare."""

    def __init__(self, root, text='{"version": 1, "clip": {"name": "SCT_0030"}}'):
        self.folder = os.path.join(root, "SCT_0030_1")
        os.makedirs(self.folder, exist_ok=True)
        self.file = os.path.join(self.folder, "SCT_0030.twk")
        self.write(self.file, text.encode() if isinstance(text, str) else text)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()


class JsonLimits(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="twk-json-limits-")
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_deep_values_raise_instead_of_killing_the_interpreter(self):
        # Each call runs in a child interpreter, so a crash fails this case
        # rather than the test runner.
        calls = {
            "twk_core.dumps": "twk_core.dumps(deep)",
            "a list holding itself": "circular = []; circular.append(circular); twk_core.dumps(circular)",
            "SegSession.from_dict, unknown key": "seg_session.SegSession.from_dict({'deep': deep})",
            "project.write_clip_json": "project.write_clip_json(folder, {'notes': deep})",
        }
        for name, call in calls.items():
            with self.subTest(name):
                p = Project(self.root)
                before = p.read(p.file)
                script = textwrap.dedent(f"""
                    import sys
                    import project, seg_session, twk_core
                    folder = sys.argv[1]
                    deep = []
                    for _ in range(50_000):
                        deep = [deep]
                    try:
                        {call}
                    except ValueError as e:
                        print("ValueError:", e)
                    """)
                run = subprocess.run([sys.executable, "-c", script, p.folder],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, "ValueError: Nesting too deep: more than 1000 levels\n")
                self.assertEqual(p.read(p.file), before)

    def test_refused_values_and_files(self):
        p = Project(self.root)
        kept = p.read(p.file)
        cases = [
            # (what, call, error, message part)
            ("clip notes that end deeper than the reader goes once in the file",
             lambda: project.write_clip_json(p.folder, {"notes": nested(DEPTH)}),
             ValueError, "Nesting too deep: more than 1000 levels"),
            ("clip notes 1,500 deep",
             lambda: project.write_clip_json(p.folder, {"notes": nested(1500)}),
             ValueError, "Nesting too deep: more than 1000 levels"),
            ("an integer past 64 bits", lambda: twk_core.dumps([2 ** 64]),
             ValueError, "Integer 18446744073709551616 does not fit in 64 bits"),
            ("a negative integer past 64 bits", lambda: twk_core.dumps({"n": -2 ** 63 - 1}),
             ValueError, "Integer -9223372036854775809 does not fit in 64 bits"),
            ("an integer past 64 bits into a file",
             lambda: project.write_clip_json(p.folder, {"frames": 10 ** 20}),
             ValueError, "Integer 100000000000000000000 does not fit in 64 bits"),
            ("text that is not UTF-8", lambda: twk_core.parse(b'["ok", "caf\xe9"]'),
             ValueError, "Invalid UTF-8 byte 0xe9 at: line 1 column 12 (char 11)"),
        ]
        for what, call, error, message in cases:
            with self.subTest(what):
                with self.assertRaises(error) as raised:
                    call()
                self.assertIn(message, str(raised.exception))
                self.assertEqual(p.read(p.file), kept)

        # The deepest notes that fit are written and read back (compared as text:
        # Python's own comparison stops short of this depth).
        project.write_clip_json(p.folder, {"notes": nested(DEPTH - 1)})
        self.assertEqual(twk_core.dumps(project.read_clip_json(p.folder)),
                         twk_core.dumps({"notes": nested(DEPTH - 1)}))

    def test_files_that_are_not_utf8_are_unreadable_and_never_replaced(self):
        p = Project(self.root, b'{"version": 1, "clip": {"name": "caf\xe9"}}')
        queue = os.path.join(p.folder, "generation_queue.json")
        p.write(queue, b'{"ltx": [{"prompt": "caf\xe9"}]}')
        self.assertIsNone(project.read_project_json(p.folder))
        edits = {
            p.file: lambda: project.write_clip_json(p.folder, {"name": "SCT_0030"}),
            queue: lambda: project.set_generation_queue(p.folder, "ltx", []),
        }
        for path, edit in edits.items():
            with self.subTest(os.path.basename(path)):
                before = p.read(path)
                with self.assertRaises(Exception) as raised:
                    edit()
                self.assertIn(repr(path), str(raised.exception))
                self.assertIn("Invalid UTF-8 byte 0xe9", str(raised.exception))
                self.assertEqual(p.read(path), before)

    def test_many_keys_read_like_the_standard_library(self):
        text = "{" + ", ".join(f'"k{i % 40_000}": {i}' for i in range(50_000)) + "}"
        parsed = twk_core.parse(text)
        self.assertEqual(list(parsed.items()), list(json.loads(text).items()))
        self.assertEqual(parsed["k0"], 40_000)


if __name__ == "__main__":
    unittest.main()
