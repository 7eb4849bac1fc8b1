"""The matte_jobs extension module: its hashes agree with the application's
own JSON writer, and the mixin takes the pipeline service as its host."""
import hashlib
import json
import os
import pathlib
import tempfile
import unittest

import clip_status
import seg_session

import twk_app  # registers the pipeline service and the progress context
import matte_jobs


class MatteJobsModule(unittest.TestCase):
    def test_params_hash_matches_the_standard_writer(self):
        params = {"name": "caf\u00e9 \U0001f600", "one": 1, "one_float": 1.0, "tiny": 1e-05,
                  "big": 1.5e16, "nested": {"z": [1, {"y": 2.5, "x": None}], "a": True},
                  "path": pathlib.Path("/clips/shot 1/masks")}
        expected = hashlib.sha1(json.dumps({"inference_revision": 5, **params}, sort_keys=True,
                                           default=str).encode()).hexdigest()
        self.assertEqual(matte_jobs._edge_light_params_hash(**params), expected)
        ranged = dict(params, num_frames=10, first_input=0, last_input=9)
        self.assertEqual(matte_jobs._edge_light_settings_hash(ranged),
                         matte_jobs._edge_light_params_hash(**params))

    def test_pass_marks_reach_the_progress_context(self):
        ctx = twk_app.ProgressContext(clip_name="shot")
        marks = matte_jobs._PassMarks(ctx, "7", [20, 21, None, 23])
        marks.piece({"written": [0, 1], "at": 3, "window": [0, 3]})
        marks.end()
        self.assertEqual([call for call in ctx.recorded if call[0].startswith("emit")], [
            ("emit_run_frame", (7, 20), {"fills": True}),
            ("emit_run_frame", (7, 21), {"fills": True}),
            ("emit_run_frame", (7, 23), {"fills": False}),
            ("emit_track_window", (7, 20, 23), {}),
            ("emit_track_window", (7, -1, -1), {})])
        self.assertFalse(marks._lit)

    def test_mask_summary_and_coverage(self):
        summary = matte_jobs.MaskSummary([False, True, False, True, False], {1: [2, 3, 4, 5]})
        self.assertEqual(len(summary), 5)
        self.assertEqual(matte_jobs.mask_coverage_range(summary), (1, 3))
        self.assertEqual(matte_jobs.beyond_coverage(summary, list("abcde")), ["a", "e"])
        self.assertTrue(summary.sliced([0, 2]).empty)
        with self.assertRaises(ValueError):
            matte_jobs.mask_coverage_range(matte_jobs.MaskSummary([False], {}))

    def test_run_arguments_and_modes(self):
        args = matte_jobs.mematte_run_arguments({"trimap_erode_px": "12", "adaptive_trimap": {"a": 1}})
        self.assertEqual(list(args), ["model_variant", "trimap_erode_px", "trimap_dilate_px",
                                      "max_internal_size", "adaptive_trimap"])
        self.assertEqual((args["trimap_erode_px"], args["adaptive_trimap"]), (12, {"a": 1}))
        with self.assertRaises(TypeError):
            matte_jobs.mematte_run_arguments({"max_internal_size": None})
        self.assertIn("continue", matte_jobs.MATTE_MODES)
        self.assertEqual(matte_jobs.normalize_matte_mode(None), "continue")
        with self.assertRaises(ValueError):
            matte_jobs.normalize_matte_mode("resume")

    def test_published_smoothing_reads_the_layers_review(self):
        with tempfile.TemporaryDirectory() as root:
            clip = clip_status.ClipEntry("shot", root)
            layer = seg_session.Layer(3, "Hero", "#ff0000")
            self.assertEqual(matte_jobs.published_smoothing(clip, layer), 0)
            review = pathlib.Path(root, "review", "layer_3")
            review.mkdir(parents=True)
            for stored in (3, 3.0, "3"):
                (review / "review.json").write_text(json.dumps({"target": {"temporal_smoothing": stored}}))
                self.assertEqual(matte_jobs.published_smoothing(clip, layer), 3)

    def test_host_run_request_keys(self):
        decode = {"as_float32": True, "gamma_correct_exr": False, "is_exr_sequence": False,
                  "highlight_rolloff": None}
        request = matte_jobs._host_run_request(
            frames_dir=pathlib.Path("/clip/frames"), frame_names=["a_1001.png", "a_1002.png"],
            out_dir="/clip/alpha", plate_size=(1080.0, 1920.0),
            crop_windows=[{"x0": 0, "y0": 0, "x1": 9, "y1": 9}, None], decode=decode,
            mask_names=[], marks_dir="/tmp/marks", trimap_bases=[None, pathlib.Path("/k.png")],
            local_margin=3, lower_to_fit=False)
        self.assertEqual(list(request), ["frames_dir", "frames", "out_dir", "masks_dir", "mask_threshold",
                                         "mask_preprocess", "mask_policy", "mask_morph", "crop_windows",
                                         "plate_size", "masks", "marks_dir", "marks", "trimap_bases",
                                         "local_margin", *decode])
        self.assertEqual(request["frames_dir"], "/clip/frames")
        self.assertEqual(request["plate_size"], [1080, 1920])
        self.assertEqual((request["marks"], request["trimap_bases"]), ([], [None, "/k.png"]))
        self.assertEqual(request["crop_windows"][1], None)
        self.assertIsInstance(request["local_margin"], float)
        with self.assertRaises(TypeError):
            matte_jobs._host_run_request("/clip/frames")
        with self.assertRaises(TypeError):
            matte_jobs._host_run_request(frames_dir="/f", frame_names=[], out_dir="/o", plate_size=[1, 1],
                                         crop_windows=None, decode=None)

    def test_path_arguments_in_every_spelling_and_their_refusals(self):
        raw = b"/clip_\xff/frames"
        decode = {"as_float32": True}
        for form, frames in (("str", os.fsdecode(raw)), ("bytes", raw), ("Path", pathlib.Path(os.fsdecode(raw)))):
            with self.subTest(form=form):
                request = matte_jobs._host_run_request(
                    frames_dir=frames, frame_names=[os.fsdecode(b"a_\xff.png")], out_dir=b"/o", plate_size=[2, 2],
                    crop_windows=None, decode=decode, masks_dir=frames)
                self.assertEqual((request["frames_dir"], request["masks_dir"]), (os.fsdecode(raw), os.fsdecode(raw)))
                self.assertEqual(request["frames"], [os.fsdecode(b"a_\xff.png")])
        given = dict(frames_dir="/f", frame_names=[], out_dir="/o", plate_size=[2, 2], crop_windows=None,
                     decode=decode)
        cases = [
            ("out_dir", TypeError, "^out_dir must be a str, bytes or os.PathLike object, not int$", {"out_dir": 3}),
            ("frame_names", TypeError, "^frame_names must be a list, not str$", {"frame_names": "a.png"}),
            ("mask_names", TypeError, "^mask_names must be a list, not str$", {"mask_names": "a.png"}),
            ("frames_dir", ValueError, r"^frames_dir: '\\ud800' has no file-system form", {"frames_dir": "\ud800"}),
        ]
        for argument, kind, text, change in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    matte_jobs._host_run_request(**{**given, **change})

    def test_mixin_takes_the_service(self):
        service = twk_app.VorlaneService(matte_host="/nonexistent/matte_host")
        self.assertIsInstance(matte_jobs.MattingPipelinesMixin(service), matte_jobs.MattingPipelinesMixin)
        self.assertTrue(matte_jobs.BASE_DIR)


if __name__ == "__main__":
    unittest.main()
