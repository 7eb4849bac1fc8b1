"""Every function and class the extension modules bind says what it does, and
the records print as their identity."""
import inspect
import unittest

import clip_layout
import clip_status
import engine_link
import job_router
import layer_results
import matte_jobs
import project
import seg_session
import twk_app
import twk_core
import twk_paths
import twk_runtime

MODULES = [clip_layout, clip_status, engine_link, job_router, layer_results, matte_jobs, project, seg_session,
           twk_app, twk_core, twk_paths, twk_runtime]


def description(obj):
    """The docstring less the signature lines pybind11 puts first."""
    lines = (inspect.getdoc(obj) or "").splitlines()
    name = getattr(obj, "__name__", "")
    return [line for line in lines if line.strip() and not line.startswith(name + "(")
            and not line.startswith("Overloaded function")
            and not line.lstrip("0123456789. ").startswith(name + "(")]


def undocumented(module):
    missing = []
    for name, obj in vars(module).items():
        if name.startswith("__"):
            continue
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            if not description(obj):
                missing.append(name)
            for member, function in vars(obj).items():
                if member.startswith("__") or not callable(function):
                    continue
                if not description(getattr(obj, member)):
                    missing.append(f"{name}.{member}")
        elif inspect.isbuiltin(obj) and not description(obj):
            missing.append(name)
    return missing


class Docstrings(unittest.TestCase):
    def test_every_function_and_class_says_what_it_does(self):
        for module in MODULES:
            with self.subTest(module=module.__name__):
                self.assertEqual(undocumented(module), [])

    def test_help_shows_a_line_for_every_method(self):
        for cls in (seg_session.SegSession, engine_link.EngineLink):
            methods = [name for name, f in vars(cls).items()
                       if callable(f) and not name.startswith("__")]
            self.assertGreater(len(methods), 5)
            for name in methods:
                with self.subTest(method=f"{cls.__name__}.{name}"):
                    self.assertTrue(description(getattr(cls, name)))

    def test_records_print_their_identity(self):
        clip = clip_status.ClipEntry("Shot_010", "/shows/a/Shot_010")
        self.assertEqual(repr(clip),
                         "ClipEntry(name='Shot_010', root_path='/shows/a/Shot_010', "
                         "state=ClipStatus.RAW)")
        self.assertEqual(repr(seg_session.Layer(3, "Hero", "#FF0000")),
                         "Layer(object_id=3, name='Hero')")
        self.assertEqual(repr(seg_session.Keyframe(12)), "Keyframe(frame_index=12)")
        self.assertEqual(repr(seg_session.ObjectMeta(4)), "ObjectMeta(sam3_obj_id=4, label='')")
        self.assertEqual(repr(clip_layout.ClipLayout("/clips/a")), "ClipLayout('/clips/a')")


if __name__ == "__main__":
    unittest.main()
