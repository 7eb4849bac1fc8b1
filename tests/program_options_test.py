"""Every program's command line, one table over them all, each run as a real
process in an empty folder that must stay empty (so must its temporary folder):
--help is the usage on standard output and status 0; a usage fault (an unknown
option, an option-like word where a path belongs, a value out of range or of the
wrong kind) is the usage and one line naming the program, the option and the
value on standard error, status 2; a fault while it runs is one line and a
status of its own, never an uncaught exception or CLI11's own text and codes.

Arguments: NAME=PATH of each built program."""
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = dict(arg.split("=", 1) for arg in sys.argv[1:])
del sys.argv[1:]

# Usage faults: each row's words must stand on the line that names the program
# (the option, the value as given, what it must be). "{folder}" is the run's
# temporary folder, which exists.
REFUSED = [
    ("twk_demo", ["--bogus"], ["'--bogus'"]),
    ("twk_demo", ["work", "-x"], ["'-x'"]),
    ("cleanup_fixture", ["--bogus"], ["'--bogus'"]),
    ("cleanup_fixture", ["-x", "--frames", "2"], ["'-x'"]),
    ("cleanup_fixture", ["out", "--frames", "0"], ["--frames", "at least 5", "'0'"]),
    ("cleanup_fixture", ["out", "--frames", "4"], ["--frames", "at least 5", "'4'"]),
    ("cleanup_fixture", ["out", "--width", "-5"], ["--width", "'-5'"]),
    ("cleanup_fixture", ["out", "--height", "0"], ["--height", "at least 6", "'0'"]),
    ("cleanup_fixture", ["out", "--width", "16", "--height", "6"], ["--width", "at least 17", "'16'"]),
    ("cleanup_fixture", ["out", "--width", "wide"], ["--width", "whole number", "'wide'"]),
    ("cleanup_fixture", ["{folder}/no/such/out"], ["OUT", "existing folder", "/no/such/out'"]),
    ("fake_engine_host", ["--bogus", "--env", "matting"], ["'--bogus'"]),
    ("fake_engine_host", ["a.json", "b.json"], ["'b.json'"]),
    ("matte_host", ["--bogus", "--env", "matting"], ["'--bogus'"]),
    ("matte_host", ["--env"], ["--env", "needs a value"]),
    ("farm_host", ["--inbox", "--gpus"], ["--inbox", "needs a path", "'--gpus'"]),
    ("farm_host", ["--inbox", "inbox", "--config", "--reclaim-orphans"], ["--config", "'--reclaim-orphans'"]),
    ("farm_host", ["--inbox", "inbox", "--gpus", "two"], ["--gpus", "whole number", "'two'"]),
    ("farm_host", ["--inbox", "inbox", "--gpus", "1.5"], ["--gpus", "whole number", "'1.5'"]),
    ("farm_host", ["--inbox", "inbox", "--poll", "0"], ["--poll", "above 0", "'0'"]),
    ("farm_host", ["--inbox", "inbox", "--idle-timeout", "-1"], ["--idle-timeout", "at least 0", "'-1'"]),
    ("farm_host", ["--inbox", "inbox", "--frobnicate"], ["'--frobnicate'"]),
    ("sam3_host", ["--checkpoint-dir", "--server"], ["--checkpoint-dir", "'--server'"]),
    ("sam3_host", ["--checkpoint-dir", "w", "--bogus"], ["'--bogus'"]),
    ("void_host", ["--void-root", "--server", "--model-path", "m", "--transformer-path", "t"],
     ["--void-root", "'--server'"]),
    ("void_host", ["--server", "--void-root", "v", "--model-path", "m", "--transformer-path", "t", "--bogus"],
     ["'--bogus'"]),
    ("flow_ahead", ["--jobs", "-x", "--height", "2", "--width", "2"], ["--jobs", "'-x'"]),
    ("flow_ahead", ["--jobs", "j", "--height", "0", "--width", "2"], ["--height", "at least 1", "'0'"]),
    ("flow_ahead", ["--jobs", "j", "--height", "2", "--width", "abc"], ["--width", "whole number", "'abc'"]),
    ("flow_ahead", ["--jobs", "j", "--height", "2"], ["--width", "required"]),
    ("sam3_make_checkpoint", ["--bogus"], ["'--bogus'"]),
    ("sam3_make_checkpoint", ["{folder}"], ["OUT", "no file yet", "existing '"]),
    ("sam3_make_checkpoint", ["out", "--seed", "-1"], ["--seed", "at least 0", "'-1'"]),
    ("sam3_make_checkpoint", ["out", "--scale", "huge"], ["--scale", "tiny, bench", "'huge'"]),
    ("sam3_make_checkpoint", ["out", "--drop-video-keys", "-2"], ["--drop-video-keys", "'-2'"]),
    ("scene_clip", ["signpost", "-x"], ["'-x'"]),
    ("scene_clip", ["signpost", "out", "--frames", "0"], ["--frames", "at least 1", "'0'"]),
    ("void_fixture", ["-x"], ["'-x'"]),
    ("void_fixture", ["out", "--mb", "0"], ["--mb", "at least 1", "'0'"]),
    ("void_fixture", ["out", "--mb", "lots"], ["--mb", "whole number", "'lots'"]),
    ("clip_layout_claimer", ["--wait", "1"], ["layer_folder", "existing folder", "'1'"]),
    ("clip_layout_claimer", ["{folder}", "1", "--bogus"], ["'--bogus'"]),
    ("clip_layout_claimer", ["{folder}", "abc"], ["count", "whole number", "'abc'"]),
    ("clip_layout_claimer", ["/nonexistent/layer", "2"], ["layer_folder", "existing folder", "'/nonexistent/layer'"]),
    ("clip_layout_claimer", ["{folder}/layer", "2"], ["layer_folder", "existing folder", "/layer'"]),
    ("job_router_killed_job", ["--bogus", "source"], ["'--bogus'"]),
    ("job_router_killed_job", ["{folder}/clip", "a"], ["root", "existing folder", "/clip'"]),
    ("job_router_killed_job", ["{folder}", "../elsewhere"], ["folders", "inside the clip", "'../elsewhere'"]),
    ("job_router_killed_job", ["{folder}", "/etc"], ["folders", "inside the clip", "'/etc'"]),
    ("twk_atomic_writer", [], ["TARGET", "required"]),
    ("twk_atomic_writer", ["target", "many", "1"], ["SIZE_A", "whole number", "'many'"]),
    ("twk_atomic_writer", ["-x", "1", "1"], ["'-x'"]),
    ("twk_test_case", ["-x", "Suite.Case"], ["'-x'"]),
    ("twk_test_case", ["{folder}"], ["SUITE.CASE", "not 1"]),
]

# Faults while a program runs: one line and the program's own failing status.
FAILING = [
    ("fake_engine_host", ["{folder}/missing.json", "--env", "x"], "missing.json"),
    ("flow_ahead", ["--jobs", "{folder}/missing.json", "--height", "4", "--width", "4"], "missing.json"),
    ("twk_atomic_writer", ["{folder}", "1", "1"], "twk_atomic_writer: "),
    ("scene_clip", ["no_such_scene", "{folder}/out"], "no tracking scene named 'no_such_scene'"),
]

# CLI11's own wording, which no program passes on.
CLI11_TEXT = ["Run with --help", "not in range", "Could not convert", "is not an allowed value", "not expected",
              "required TEXT missing", "terminate called"]


class ProgramOptions(unittest.TestCase):
    def run_in_empty_folder(self, name, args):
        with tempfile.TemporaryDirectory() as folder:
            work = os.path.join(folder, "work")
            os.mkdir(work)
            env = dict(os.environ, TMPDIR=folder, TARNWICK_HOME=os.path.join(folder, "home"),
                       TARNWICK_LOGS_DIR=os.path.join(folder, "logs"),
                       TARNWICK_CACHE_DIR=os.path.join(folder, "cache"))
            args = [arg.replace("{folder}", folder) for arg in args]
            done = subprocess.run([PROGRAMS[name], *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(os.listdir(work), [], "nothing lands in the working folder")
            self.assertEqual([entry for entry in os.listdir(folder) if entry != "work"], [],
                             "nothing lands in the temporary folder")
            return done

    def test_the_tables_cover_every_program(self):
        for table in (REFUSED, FAILING):
            self.assertLessEqual({name for name, *_ in table}, set(PROGRAMS))
        self.assertEqual({name for name, *_ in REFUSED}, set(PROGRAMS))

    def test_help_is_the_usage_on_standard_output(self):
        for name in PROGRAMS:
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag):
                    done = self.run_in_empty_folder(name, [flag])
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertRegex(done.stdout, r"(?i)^(.*\n)?usage: .*" + name)

    def test_a_usage_fault_names_the_program_option_and_value(self):
        for name, args, words in REFUSED:
            with self.subTest(program=name, args=args):
                done = self.run_in_empty_folder(name, args)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                lines = done.stderr.splitlines()
                self.assertLessEqual(len(lines), 2, done.stderr)
                self.assertRegex(done.stderr, r"(?i)usage: .*" + name)
                said = [line for line in lines if line.startswith(name + ": error: ")]
                self.assertEqual(len(said), 1, done.stderr)
                for word in words:
                    self.assertIn(word, said[0])
                for text in CLI11_TEXT:
                    self.assertNotIn(text, done.stderr)
        self.assertFalse(os.path.exists("/nonexistent"))

    def test_a_fault_while_running_is_one_line(self):
        for name, args, word in FAILING:
            with self.subTest(program=name, args=args):
                done = self.run_in_empty_folder(name, args)
                self.assertIn(done.returncode, range(1, 100), done.stderr)
                self.assertNotEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith(name + ": "), lines[0])
                self.assertIn(word, lines[0])


if __name__ == "__main__":
    unittest.main()
