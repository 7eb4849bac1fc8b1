"""The twk_paths extension module resolves the same contract as the library."""
import json
import os
import pathlib
import tempfile
import unittest

import twk_paths


class TwkPathsModule(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(twk_paths.SERVICE_DIRNAME, ".tarnwick")
        self.assertEqual(twk_paths.ENV_PROJECTS, "TARNWICK_PROJECTS_PATH")
        self.assertEqual(twk_paths.WORKTREE_SHARED_DIRS, ("runtime", "src", "tools/ffmpeg"))

    def test_resolve_and_apply_environment(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            config = root / "pd" / "Tarnwick" / "Config" / "config.json"
            config.parent.mkdir(parents=True)
            config.write_text(json.dumps({"models_dir": "/m/cfg"}))
            env = {"ProgramData": str(root / "pd"), "TARNWICK_HOME": str(root / "home"),
                   "tarnwick_runtime_path": "/ignored"}
            paths = twk_paths.resolve_paths(root / "app", env, shipped=True)
            self.assertEqual(paths.runtime, root / "app" / "runtime")
            self.assertEqual(paths.models, pathlib.Path("/m/cfg"))
            self.assertEqual(paths.projects, root / "home" / "Projects")
            out = twk_paths.apply_environment(root / "app", env, shipped=False,
                                              projects_fallback="/p/fallback")
            self.assertNotIn("tarnwick_runtime_path", out)
            self.assertEqual(out["TARNWICK_PROJECTS_PATH"], "/p/fallback")
            self.assertEqual(out["TARNWICK_MODELS_PATH"], "/m/cfg")
            self.assertIsNone(twk_paths.configured_runtime_dir(env))

    def test_service_dir_errors_are_python_exceptions(self):
        with tempfile.TemporaryDirectory() as tmp:
            made = twk_paths.service_dir(tmp)
            self.assertTrue(os.path.isdir(made))
            with self.assertRaises(FileNotFoundError):
                twk_paths.service_dir(os.path.join(tmp, "gone"))
            # An empty path would be the working folder.
            here = os.getcwd()
            os.chdir(tmp)
            try:
                with self.assertRaisesRegex(ValueError, "^folder: empty path$"):
                    twk_paths.service_dir("")
            finally:
                os.chdir(here)
            self.assertEqual(os.listdir(tmp), [os.path.basename(made)])


if __name__ == "__main__":
    unittest.main()
