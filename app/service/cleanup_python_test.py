"""A clean-up job from Python: twk_app's VorlaneService with its wrapper
configuration, through job_router.run_pipeline_job, on the real void_host and
the fixture project; and run_void_cleanup's call errors."""
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

import clip_layout
import clip_status
import job_router
import seg_session
import twk_app

MATTE_HOST = os.environ["MATTE_HOST"]
CLEANUP_FIXTURE = os.environ["CLEANUP_FIXTURE"]


class CleanupFromPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp())
        os.environ["TARNWICK_CACHE_DIR"] = str(cls.dir / "cache")
        # Half the C++ test's project each way, to keep the test short.
        described = subprocess.run([CLEANUP_FIXTURE, str(cls.dir), "--frames", "24", "--width", "640",
                                    "--height", "360"], check=True, capture_output=True, text=True).stdout
        cls.fixture = json.loads(described)

    def setUp(self):
        self.clip = clip_status.ClipEntry(
            "shot010", self.fixture["root"], state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(self.fixture["plate"], "sequence"))
        self.session = seg_session.SegSession.from_dict(self.fixture["session"])
        self.service = twk_app.VorlaneService(matte_host=MATTE_HOST, void_config=self.fixture["void_config"])

    def test_a_job_cleans_the_layer_into_its_run_folder(self):
        params = {"layer_id": 3, "prompt": "an empty street", "sample_size": "192x336",
                  "num_inference_steps": 2, "fps": 24}
        ctx = twk_app.ProgressContext(clip_name="shot010", pipeline_name="")
        job_router.run_pipeline_job(self.service, job_type=twk_app.JobType.VOID_CLEANUP, clip=self.clip,
                                    session=self.session, params=params, ctx=ctx)
        run = pathlib.Path(self.fixture["root"], clip_layout.cleanup_run_subdir("void", 3, 1))
        self.assertTrue((run / "input" / "plate.mp4").is_file())
        self.assertTrue((run / "input" / "quadmask.mp4").is_file())
        record = json.loads((run / "params.json").read_text(encoding="utf-8"))
        self.assertEqual(list(record)[:5], ["engine", "clip", "layer_id", "layer_name", "layer_uid"])
        self.assertEqual(record["delivery"]["first"], 1001)
        self.assertEqual(record["delivery"]["last"], 1024)
        self.assertEqual(record["params"]["fps"], 24)
        self.assertEqual(len(record["params"]), 23)
        self.assertEqual(len(list(run.rglob("*_001024.exr"))), 1)
        self.assertEqual(self.clip.state, clip_status.ClipStatus.READY)
        self.assertEqual(ctx.pipeline_name, "VOID")

    def test_call_errors(self):
        run = self.service.run_void_cleanup
        for call in (lambda: run(self.clip, None, self.session, 3, prompt="p"),
                     lambda: run(self.clip, None, self.session, layer_id=3, prompt="p", strength=2),
                     lambda: run(self.clip, None, self.session, prompt="p")):
            with self.assertRaises(TypeError):
                call()


if __name__ == "__main__":
    unittest.main()
