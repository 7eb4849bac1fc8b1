"""The scripts in scripts/ as real processes, with a stand-in `cmake` first on
PATH that records its calls, prints what CMake and Ninja would and makes the
build folder's build.ninja: their usage and refusals, when scripts/build
configures and what it shows, and how scripts/bench finds its benchmarks.

Argument: the source tree."""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = sys.argv.pop(1)
SCRIPTS = ["bench", "build", "demo", "install-deps", "test"]

FAKE_CMAKE = textwrap.dedent("""\
    #!/bin/sh
    echo "$*" >>"$FAKE_CMAKE_CALLS"
    if [ "$1" = --build ]; then
      printf '%b\\n' "${FAKE_BUILD_OUTPUT:-ninja: no work to do.}"
      exit 0
    fi
    i=0
    while [ $i -lt 45 ]; do echo "-- configure line $i"; i=$((i + 1)); done
    while [ $# -gt 0 ]; do
      if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/build.ninja"; fi
      shift
    done
    """)

# Arguments each script must refuse before it does anything.
REFUSED = [
    ("bench", ["--bogus"]),
    ("bench", ["-x", "json_bench"]),
    ("bench", ["--benchmark_filter"]),
    ("bench", ["json_bench", "--benchmark_repetitions"]),
    ("build", ["-x"]),
    ("build", ["--bogus"]),
    ("build", ["--target"]),
    ("demo", ["--bogus"]),
    ("demo", ["-x"]),
    ("demo", ["one", "two"]),
    ("install-deps", ["-x"]),
    ("install-deps", ["anything"]),
    ("test", ["--bogus"]),
]


class Scripts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        bin_dir = os.path.join(self.folder.name, "bin")
        os.mkdir(bin_dir)
        cmake = os.path.join(bin_dir, "cmake")
        with open(cmake, "w") as fake:
            fake.write(FAKE_CMAKE)
        os.chmod(cmake, 0o755)
        self.calls = os.path.join(self.folder.name, "cmake-calls")
        open(self.calls, "w").close()
        self.build_dir = os.path.join(self.folder.name, "build")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAKE_CMAKE_CALLS=self.calls,
                        TWK_BUILD_DIR=self.build_dir, TMPDIR=self.folder.name)

    def run_script(self, name, args, **env):
        return subprocess.run([os.path.join(SOURCE, "scripts", name), *args], env=dict(self.env, **env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def cmake_calls(self):
        with open(self.calls) as calls:
            return calls.read().splitlines()

    def test_help_is_the_usage_and_other_arguments_are_refused_before_anything_runs(self):
        for name in SCRIPTS:
            for option in ("--help", "-h"):
                with self.subTest(script=name, option=option):
                    done = self.run_script(name, [option])
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertTrue(done.stdout.startswith(f"usage: scripts/{name}"), done.stdout)
        for name, args in REFUSED:
            with self.subTest(script=name, args=args):
                done = self.run_script(name, args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertIn(f"usage: scripts/{name}", done.stderr)
        self.assertEqual(self.cmake_calls(), [], "nothing was configured or built")
        self.assertFalse(os.path.exists(self.build_dir))

    def test_the_ci_job_answers_help_and_refuses_arguments_before_anything_runs(self):
        ci_run = os.path.join(SOURCE, ".ci", "run")
        for args, status in ((["--help"], 0), (["-h"], 0), (["--bogus"], 2), (["-DTWK_WERROR=OFF"], 2)):
            with self.subTest(args=args):
                done = subprocess.run([ci_run, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue((done.stdout if status == 0 else done.stderr).startswith(
                    "usage: .ci/run" if status == 0 else ".ci/run: unknown argument"), done)
        self.assertEqual(self.cmake_calls(), [], "nothing was configured or built")
        self.assertFalse(os.path.exists(self.build_dir))

    def test_build_configures_only_when_needed_and_keeps_its_output_aside(self):
        done = self.run_script("build", ["-DTWK_WERROR=ON", "--target", "twk_demo"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count("\n"), 2, done.stdout)  # the configure line, then Ninja's
        self.assertIn("configure.log", done.stdout)
        [configure, build] = self.cmake_calls()
        self.assertIn("-DTWK_WERROR=ON", configure.split())
        self.assertEqual(build.split()[-2:], ["--target", "twk_demo"])

        # Configured already, with these arguments or none.
        for args in (["-DTWK_WERROR=ON"], [], ["--quiet"]):
            with self.subTest(args=args):
                open(self.calls, "w").close()
                done = self.run_script("build", args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([call.split()[0] for call in self.cmake_calls()], ["--build"])
                if "--quiet" in args:
                    self.assertEqual(done.stdout, "build: up to date\n")

        done = self.run_script("build", ["--quiet"], FAKE_BUILD_OUTPUT=r"[1/2] Building a.o\n[2/2] Linking b")
        self.assertRegex(done.stdout, r"^build: 2 steps in \d+ s \(log: .*build.log\)\n$")

        # Other configure arguments configure again.
        open(self.calls, "w").close()
        done = self.run_script("build", ["-DTWK_WERROR=OFF"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("-DTWK_WERROR=OFF", self.cmake_calls()[0].split())

    def test_bench_names_each_benchmark_once_and_checks_names_before_it_builds(self):
        # A build folder with two programs: a benchmark and the generated wrapper of a script.
        bench_dir = os.path.join(self.build_dir, "bench")
        os.makedirs(bench_dir)
        for name in ("json_bench", "json_py_bench"):
            with open(os.path.join(bench_dir, name), "w") as program:
                program.write(f"#!/bin/sh\necho {name} ran\n")
            os.chmod(os.path.join(bench_dir, name), 0o755)
        done = self.run_script("bench", ["nosuch_bench"])
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("no benchmark named 'nosuch_bench'", done.stderr)
        self.assertEqual(done.stderr.split().count("json_py_bench"), 1)
        self.assertEqual(self.cmake_calls(), [])

        done = self.run_script("bench", ["--benchmark_filter=nothing"])
        started = [line for line in done.stdout.splitlines() if re.fullmatch(r"== \S+", line)]
        names = sorted(os.path.splitext(entry)[0] for entry in os.listdir(os.path.join(SOURCE, "bench"))
                       if entry.endswith((".cpp", ".py")))
        self.assertEqual(sorted(started), [f"== {name}" for name in names])
        self.assertEqual(done.stdout.count("json_bench ran"), 1)


if __name__ == "__main__":
    unittest.main()
