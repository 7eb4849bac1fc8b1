"""The matting entry points take the same keywords, by name only, from both
modules that offer them: matte_jobs' MattingPipelinesMixin and twk_app's
VorlaneService."""
import os
import pathlib
import tempfile
import unittest

import clip_status
import matte_jobs
import seg_session
import twk_app

MATTE_HOST = os.environ["MATTE_HOST"]

# Every option of each entry point, with a value that stops the job at its
# first check, after the options are read, so no host is started.
KEYWORDS = {
    "run_mematte": (
        dict(model_variant="classical-guided", trimap_erode_px=3, trimap_dilate_px=3, max_internal_size=0,
             mask_preprocess=None, highlight_rolloff=None, matte_mode="regenerate", adaptive_trimap=None),
        "missing mask asset for MEMatte"),
    "run_per_object_edge_light": (
        dict(overlap=8, mask_preprocess=None, highlight_rolloff=None, selected_layer_ids=range(1, 3), r_erode=0,
             r_dilate=0, matte_mode="continue", adaptive_trimap=None, lower_to_fit=False, memory_preflight=False),
        "overlap must be 0 to 7"),
    "run_per_object_mematte": (
        dict(model_variant="classical-guided", trimap_erode_px=3, trimap_dilate_px=3, max_internal_size=0,
             mask_preprocess=None, highlight_rolloff=None, selected_layer_ids=set(), matte_mode="continue",
             adaptive_trimap=None, trimap_keep_base=False, trimap_local_margin=None, follow_r=False,
             temporal_smoothing=0, regenerate_only=(4,)),
        "No layer selected"),
}


class EntryPointsFromBothModules(unittest.TestCase):
    def setUp(self):
        root = pathlib.Path(tempfile.mkdtemp())
        os.environ["TARNWICK_LOGS_DIR"] = str(root / "logs")
        (root / "frames").mkdir()
        self.clip = clip_status.ClipEntry("shot", str(root), state=clip_status.ClipStatus.MASKED,
                                          input_asset=clip_status.ClipAsset(str(root / "frames"), "sequence"))
        self.session = seg_session.SegSession()
        self.session.create_layer("Hero")
        self.service = twk_app.VorlaneService(matte_host=MATTE_HOST)
        self.owners = {"matte_jobs": matte_jobs.MattingPipelinesMixin(self.service), "twk_app": self.service}

    def objects(self, method):
        return (self.clip,) if method == "run_mematte" else (self.clip, self.session)

    def test_every_option_is_taken_by_name_in_both(self):
        for module, owner in self.owners.items():
            for method, (keywords, first_check) in KEYWORDS.items():
                with self.subTest(module=module, method=method):
                    ctx = twk_app.ProgressContext(clip_name="shot", pipeline_name="")
                    with self.assertRaisesRegex(Exception, first_check):
                        getattr(owner, method)(*self.objects(method), ctx=ctx, **keywords)

    def test_an_unknown_keyword_and_an_option_by_position_are_refused_alike(self):
        for method in KEYWORDS:
            refusals = {}
            for module, owner in self.owners.items():
                entry = getattr(owner, method)
                with self.assertRaises(TypeError) as unknown:
                    entry(*self.objects(method), strength=2)
                with self.assertRaises(TypeError):
                    entry(*self.objects(method), None)
                refusals[module] = str(unknown.exception)
            with self.subTest(method=method):
                self.assertEqual(refusals["matte_jobs"], refusals["twk_app"])
                self.assertEqual(refusals["twk_app"], f"{method}() got an unexpected keyword argument 'strength'")


if __name__ == "__main__":
    unittest.main()
