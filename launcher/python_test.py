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

    def test_an_install_whose_name_is_no_utf8_is_reached_in_every_spelling(self):
        spellings = {"str": os.fsdecode, "bytes": lambda raw: raw, "Path": lambda raw: pathlib.Path(os.fsdecode(raw))}
        with tempfile.TemporaryDirectory() as tmp:
            for form, spell in spellings.items():
                with self.subTest(form=form):
                    raw = os.path.join(os.fsencode(tmp), b"app_\xff_" + form.encode())
                    os.mkdir(raw)
                    self.assertEqual(twk_paths.service_dir(spell(raw)), pathlib.Path(os.fsdecode(raw)) / ".tarnwick")
                    self.assertTrue(os.path.isdir(os.path.join(raw, b".tarnwick")))
                    # The environment crosses as os.environ holds it: a value that is no UTF-8 escaped.
                    env = {"TARNWICK_HOME": os.fsdecode(raw), "TARNWICK_MODELS_PATH": spell(raw + b"/models")}
                    out = twk_paths.apply_environment(spell(raw), env, shipped=True)
                    self.assertEqual(out["TARNWICK_RUNTIME_PATH"], os.fsdecode(raw + b"/runtime"))
                    self.assertEqual(out["TARNWICK_MODELS_PATH"], os.fsdecode(raw + b"/models"))

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        cases = [
            ("folder", TypeError, "^folder must be a str, bytes or os.PathLike object, not int$",
             lambda: twk_paths.service_dir(3)),
            ("app_root", ValueError, r"^app_root: '\\ud800' has no file-system form \('utf-8' codec",
             lambda: twk_paths.runtime_dir("\ud800")),
            ("environ", TypeError, "^environ must be a mapping or None, not list$",
             lambda: twk_paths.user_home_dir([("HOME", "/h")])),
            ("environ['HOME']", TypeError, r"^environ\['HOME'\] must be a str, bytes or os.PathLike object, not int$",
             lambda: twk_paths.user_home_dir({"HOME": 5})),
            ("projects_fallback", TypeError, "^projects_fallback must be a str, bytes or os.PathLike object, not int$",
             lambda: twk_paths.apply_environment("/app", {}, projects_fallback=1)),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    call()


if __name__ == "__main__":
    unittest.main()
