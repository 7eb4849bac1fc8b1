"""Every program answers --help with its usage on standard output and status 0,
and an argument that looks like an option is refused, never taken as a file's
or folder's name: each runs as a real process in an empty folder that must
stay empty.

Arguments: NAME=PATH of each built program."""
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = dict(arg.split("=", 1) for arg in sys.argv[1:])
del sys.argv[1:]

# Where a program would take an option-like argument for a file or folder.
OPTION_LIKE = [
    ("twk_demo", ["--bogus"]),
    ("cleanup_fixture", ["--bogus"]),
    ("cleanup_fixture", ["-x", "--frames", "2"]),
    ("fake_engine_host", ["--bogus", "--env", "matting"]),
    ("matte_host", ["--bogus", "--env", "matting"]),
    ("farm_host", ["--inbox", "--gpus"]),
    ("farm_host", ["--inbox", "inbox", "--config", "--reclaim-orphans"]),
    ("sam3_host", ["--checkpoint-dir", "--server"]),
    ("void_host", ["--void-root", "--server", "--model-path", "m", "--transformer-path", "t"]),
    ("flow_ahead", ["--jobs", "-x", "--height", "2", "--width", "2"]),
    ("sam3_make_checkpoint", ["--bogus"]),
    ("void_fixture", ["-x"]),
    ("clip_layout_claimer", ["--wait", "1"]),
    ("job_router_killed_job", ["--bogus", "source"]),
]


class ProgramOptions(unittest.TestCase):
    def run_in_empty_folder(self, name, args):
        with tempfile.TemporaryDirectory() as folder:
            work = os.path.join(folder, "work")
            os.mkdir(work)
            env = dict(os.environ, TMPDIR=folder, TARNWICK_HOME=os.path.join(folder, "home"),
                       TARNWICK_LOGS_DIR=os.path.join(folder, "logs"))
            done = subprocess.run([PROGRAMS[name], *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(os.listdir(work), [], "nothing lands in the working folder")
            self.assertEqual([entry for entry in os.listdir(folder) if entry != "work"], [],
                             "nothing lands in the temporary folder")
            return done

    def test_help_is_the_usage_on_standard_output(self):
        self.assertEqual(sorted(PROGRAMS), sorted({name for name, _ in OPTION_LIKE}))
        for name in PROGRAMS:
            with self.subTest(program=name):
                done = self.run_in_empty_folder(name, ["--help"])
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertRegex(done.stdout, r"(?i)^(.*\n)?usage: .*" + name)

    def test_an_option_like_argument_is_refused(self):
        for name, args in OPTION_LIKE:
            with self.subTest(program=name, args=args):
                done = self.run_in_empty_folder(name, args)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertNotEqual(done.stderr, "")


if __name__ == "__main__":
    unittest.main()
