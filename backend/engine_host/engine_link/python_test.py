"""The engine_link extension module drives the scripted host from Python."""
import json
import os
import tempfile
import threading
import unittest

import engine_link

FAKE_HOST = os.path.join(os.environ["TWK_BUILD_DIR"], "bin", "fake_engine_host")


class EngineLinkModule(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="twk-pylink-")
        os.environ["TARNWICK_LOGS_DIR"] = os.path.join(self.dir.name, "logs")
        os.environ["XDG_RUNTIME_DIR"] = self.dir.name
        scenario = {
            "commands": {
                "work": [
                    {"progress": {"count": 3}},
                    {"emit": {"type": "stage", "message": "écrire"}},
                    {"reply": {"success": True, "data": {"frames": [1, 2]}}},
                ],
                "fail": [{"reply": {"success": False, "data": {"error": "run before load"}}}],
                "hang": [{"sleep": 60}],
            }
        }
        self.script = os.path.join(self.dir.name, "matte_host.scenario")
        with open(self.script, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.link = engine_link.EngineLink(
            env="matting", python_exe=FAKE_HOST, server_script=self.script,
            repo_root=self.dir.name)

    def tearDown(self):
        self.link.close()
        self.dir.cleanup()

    def test_request_calls_back_on_the_calling_thread(self):
        seen = []
        caller = threading.get_ident()
        data = self.link.request(
            "work", {"gain": float("nan")},
            on_progress=lambda c, t, m: seen.append((c, t, m, threading.get_ident() == caller)),
            on_stage=lambda m: seen.append(m))
        self.assertEqual(data, {"frames": [1, 2]})
        self.assertEqual(seen, [(1, 3, "step", True), (2, 3, "step", True),
                                (3, 3, "step", True), "écrire"])
        self.assertTrue(self.link.has_live_child())
        self.assertEqual(self.link.env, "matting")
        self.assertEqual(engine_link.EngineLink.DEFAULT_TIMEOUT, 600.0)

    def test_failures_become_python_exceptions(self):
        with self.assertRaisesRegex(engine_link.ServerError, "^run before load$"):
            self.link.request("fail")
        self.assertTrue(issubclass(engine_link.ServerError, RuntimeError))

        def refuse(current, total, message):
            raise KeyError("operator")

        with self.assertRaises(KeyError):
            self.link.request("work", on_progress=refuse)
        with self.assertRaises(TypeError):
            engine_link.EngineLink("matting", FAKE_HOST, self.script, self.dir.name)

    def test_path_arguments_that_name_no_path_are_refused_naming_them(self):
        cases = [
            ("server_script", TypeError, "^server_script must be a str, bytes or os.PathLike object, not int$",
             dict(server_script=3)),
            ("python_exe", TypeError, "^python_exe must be a str, bytes or os.PathLike object, not list$",
             dict(python_exe=[FAKE_HOST])),
            ("repo_root", ValueError, r"^repo_root: '\\ud800' has no file-system form", dict(repo_root="\ud800")),
        ]
        for argument, kind, text, change in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    engine_link.EngineLink(**{"env": "matting", "python_exe": FAKE_HOST, "server_script": self.script,
                                              "repo_root": self.dir.name, **change})

    def test_abort_from_another_thread(self):
        self.link.request("ping")
        threading.Timer(0.3, lambda: self.link.abort(reason="stopped")).start()
        with self.assertRaisesRegex(engine_link.ServerError, "^stopped$"):
            self.link.request("hang")
        self.assertFalse(self.link.try_unload())

    def test_first_request_note(self):
        self.assertIsNone(self.link.leave_first_request({"frames": 3}))
        self.link.request("ping")
        note = self.link.leave_first_request({"frames": 3})
        with open(note, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"frames": 3}')
        self.assertIsNone(self.link.leave_first_request({"x": object()}))


if __name__ == "__main__":
    unittest.main()
