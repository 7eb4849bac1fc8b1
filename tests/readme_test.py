"""The README's Python example as a reader runs it: its build command names the
umbrella target that builds every extension module, and each of its commands,
run from a folder whose build/ is this build, prints what the README shows."""
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BUILD = pathlib.Path(os.environ["TWK_BUILD_DIR"])


def python_example():
    """The README's fenced block that builds the modules: its commands (the
    lines after "$ ") with the lines each one prints."""
    blocks = re.findall(r"^```\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    block = next(b for b in blocks if b.startswith("$ scripts/build --target python_modules\n"))
    commands = []
    for line in block.splitlines():
        if line.startswith("$ "):
            commands.append((line[2:], []))
        else:
            commands[-1][1].append(line)
    return commands


class ReadmePythonExample(unittest.TestCase):
    def test_the_build_command_is_the_umbrella_target_of_every_module(self):
        self.assertEqual(python_example()[0], ("scripts/build --target python_modules", []))
        query = subprocess.run([os.environ["NINJA"], "-C", str(BUILD), "-t", "query", "python_modules"],
                               capture_output=True, text=True, check=True).stdout
        inputs = {pathlib.Path(line.strip()).name for line in query.splitlines() if line.startswith("    ")}
        modules = {module.name for module in (BUILD / "python").glob("*.so")}
        self.assertTrue(modules)
        self.assertEqual(modules - inputs, set())

    def test_the_modules_build_no_program(self):
        # The programs a module's test starts hang on the test, so that building
        # the modules never builds a host: nothing the umbrella target needs,
        # however deep, is a program.
        seen, todo, programs = set(), ["python_modules"], set()
        while todo:
            query = subprocess.run([os.environ["NINJA"], "-C", str(BUILD), "-t", "query", *todo],
                                   capture_output=True, text=True, check=True).stdout
            todo = []
            inputs = False
            for line in query.splitlines():
                if not line.startswith("    "):
                    inputs = line.startswith("  input:")
                    continue
                node = line.strip().lstrip("|").strip()
                if not inputs or node in seen or node.startswith(("/", "../")) or node.endswith((".o", ".cpp")):
                    continue
                seen.add(node)
                if node.startswith("bin/"):
                    programs.add(node)
                else:
                    todo.append(node)
        self.assertTrue(any(node.startswith("python/twk_app.") for node in seen))
        self.assertEqual(programs, set())

    def test_each_command_prints_what_the_readme_shows(self):
        with tempfile.TemporaryDirectory() as folder:
            os.symlink(BUILD, os.path.join(folder, "build"))
            env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
            for command, shown in python_example()[1:]:
                with self.subTest(command):
                    done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(done.stdout.splitlines(), shown)


if __name__ == "__main__":
    unittest.main()
