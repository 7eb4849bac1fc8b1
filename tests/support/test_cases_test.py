"""The test of one case, reported from its program's shared run: twk_test_case
passes, fails or skips each case as its program's results say, with the case's
own output, and fails every case of a run that left no results.

Arguments: the built twk_test_case and test_support_test."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER, PROGRAM = sys.argv[1:3]
del sys.argv[1:]

RESULTS = {"testsuites": [{"name": "Suite", "testsuite": [
    {"name": "Passes", "result": "COMPLETED"},
    {"name": "Fails", "result": "COMPLETED",
     "failures": [{"failure": "thing_test.cpp:12\nExpected equality of these values", "type": ""}]},
    {"name": "Skips", "result": "SKIPPED"},
]}]}


def check(folder, case):
    done = subprocess.run([CHECKER, folder, case], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


class TestCases(unittest.TestCase):
    def test_each_case_is_reported_as_its_run_left_it(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "results.json"), "w") as out:
                json.dump(RESULTS, out)
            with open(os.path.join(folder, "Suite.Fails.log"), "w") as out:
                out.write("[void_cli] the host's own line\n")
            rows = [
                ("Suite.Passes", 0, ["[       OK ] Suite.Passes"]),
                ("Suite.Fails", 1, ["[void_cli] the host's own line", "thing_test.cpp:12", "[  FAILED  ] Suite.Fails"]),
                ("Suite.Skips", 77, ["[  SKIPPED ] Suite.Skips"]),
                ("Suite.Missing", 1, ["Suite.Missing: not in the results"]),
                ("Other.Passes", 1, ["not in the results"]),
            ]
            for case, status, words in rows:
                with self.subTest(case=case):
                    code, out = check(folder, case)
                    self.assertEqual(code, status, out)
                    for word in words:
                        self.assertIn(word, out)

    def test_a_run_that_left_no_results_fails_its_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "results.json.part"), "w") as out:
                json.dump(RESULTS, out)  # a run that died while writing
            code, out = check(folder, "Suite.Passes")
            self.assertEqual(code, 1, out)
            self.assertIn("left no results", out)
            self.assertIn(folder, out)

    def test_a_run_keeps_nothing_of_the_one_before(self):
        with tempfile.TemporaryDirectory() as parent:
            folder = os.path.join(parent, "results")
            os.mkdir(folder)
            with open(os.path.join(folder, "results.json"), "w") as out:
                json.dump({"testsuites": [{"name": "Stale", "testsuite": [{"name": "Case"}]}]}, out)
            done = subprocess.run([PROGRAM, "--twk_results=" + folder, "--gtest_filter=Eventually.*"],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(check(folder, "Eventually.GivesUpAfterItsPatience")[0], 0)
            self.assertEqual(check(folder, "Stale.Case")[0], 1)
            self.assertEqual(sorted(os.listdir(folder)), ["Eventually.GivesUpAfterItsPatience.log", "results.json"])


if __name__ == "__main__":
    unittest.main()
