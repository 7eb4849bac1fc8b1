"""Each error kind is one Python class, whichever module raises it: twk_app
offers the classes, and every module's failure of that kind is an instance."""
import os
import pathlib
import tempfile
import unittest

import clip_layout
import clip_status
import engine_link
import inpaint_jobs
import job_router
import layer_results
import matte_jobs
import project
import seg_session
import twk_app
import twk_errors

MODULES = [clip_layout, clip_status, engine_link, inpaint_jobs, job_router, layer_results, matte_jobs,
           project, seg_session, twk_app, twk_errors]


class ErrorKinds(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        os.environ["TARNWICK_LOGS_DIR"] = str(self.dir / "logs")
        self.root = self.dir / "shot"
        for folder in ("frames", "masks"):
            (self.root / folder).mkdir(parents=True)
            (self.root / folder / "f_1001.png").write_bytes(b"")

    def clip(self, masks=True):
        return clip_status.ClipEntry(
            "shot", str(self.root), state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"),
            mask_asset=clip_status.ClipAsset(str(self.root / "masks"), "sequence") if masks else None)

    def test_every_module_names_a_kind_by_the_same_class(self):
        seen = {}
        for module in MODULES:
            for name, value in vars(module).items():
                if isinstance(value, type) and issubclass(value, BaseException):
                    with self.subTest(module=module.__name__, kind=name):
                        self.assertIs(seen.setdefault(name, value), value)
        for kind in ("VorlaneError", "JobCancelledError", "SupersededEdit", "ServerError",
                     "InvalidStateTransitionError", "ClipScanError", "UnreadableJSON"):
            self.assertIn(kind, vars(twk_app))
        self.assertTrue(issubclass(twk_app.ServerError, RuntimeError))

    def test_a_failure_of_each_module_is_the_class_of_its_kind(self):
        service = twk_app.VorlaneService(matte_host=str(self.dir / "no_host"))
        jobs = matte_jobs.MattingPipelinesMixin(service)
        stopped = twk_app.ProgressContext(clip_name="shot")
        stopped.cancel()
        (self.root / "shot.twk").write_text("{")
        link = engine_link.EngineLink(env="env", python_exe=str(self.dir / "no_python"),
                                      server_script=str(self.dir / "no_script.py"), repo_root=str(self.dir))
        cases = [
            ("matte_jobs", lambda: jobs.run_mematte(self.clip(masks=False)), twk_app.VorlaneError,
             "Clip 'shot' missing mask asset for MEMatte"),
            ("matte_jobs", lambda: jobs.run_mematte(self.clip(), ctx=stopped), twk_app.JobCancelledError,
             "cancelled"),
            ("job_router", lambda: job_router.run_pipeline_job(
                service, job_type=twk_app.JobType.EDGE_LIGHT_ALPHA, clip=self.clip(), session=None, params={},
                ctx=None), twk_app.VorlaneError, "Edge Light runs per layer"),
            ("clip_status", lambda: self.clip().transition_to(clip_status.ClipStatus.COMPLETE),
             twk_app.InvalidStateTransitionError, "shot"),
            ("project", lambda: project.save_start_frame(str(self.root), 5), twk_app.UnreadableJSON,
             "shot.twk"),
            ("engine_link", lambda: link.request("ping", {}), twk_app.ServerError, ""),
            ("twk_app", lambda: service._get_matting_service().load("mematte"), engine_link.ServerError,
             "no_host"),
            ("inpaint_jobs", lambda: inpaint_jobs._probe_plate_dimensions(str(self.dir / "no_plates")),
             FileNotFoundError, "no_plates"),
        ]
        for module, call, kind, text in cases:
            with self.subTest(module=module, kind=kind.__name__):
                with self.assertRaisesRegex(kind, text):
                    call()


if __name__ == "__main__":
    unittest.main()
