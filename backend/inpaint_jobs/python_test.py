"""The inpaint_jobs extension module: its constants, the pass cost model and
the planning rules under their own names."""
import os
import pathlib
import tempfile
import unittest

import inpaint_jobs as ij
import seg_session


class InpaintJobsModule(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(ij._DEFAULT_SAMPLE_SIZE, "384x672")
        self.assertEqual(ij._DEFAULT_TEMPORAL, 85)
        self.assertEqual(ij._DEFAULT_GPU_MODE, "model_cpu_offload_and_qfloat8")
        self.assertEqual(ij._COST_STEP, 0.42)

    def test_pass_progress_and_phase_table(self):
        one = ij._PassProgress(10)
        one.stage("Encoding latent (VAE)")
        one.stepped(3, 10)
        self.assertAlmostEqual(one.done, 0.36451, places=4)
        self.assertAlmostEqual(one.until, 0.43225, places=4)
        two = ij._PassProgress(10, lead_in=ij._COST_NOISE_WARP + ij._COST_ENCODE)
        self.assertAlmostEqual(two.cost, 7.12)
        self.assertIsNone(two.until)
        self.assertEqual(len(ij._phase_table(pass1=one, pass2=None)), 5)
        phases = ij._phase_table(pass1=one, pass2=two)
        self.assertIsInstance(phases, tuple)
        self.assertEqual([p.stage for p in phases][3:5], ["Pass 1", "Pass 2"])
        with self.assertRaises(TypeError):
            ij._phase_table(one, None)

    def test_window_rules_and_boxes(self):
        self.assertEqual(ij._padded_length(86), 93)
        self.assertEqual(ij._fit_temporal_window(46, 49), 49)
        self.assertEqual(ij._fit_temporal_window(40, ceiling=49), 45)
        self.assertEqual(ij._coerce_norm_bbox((-0.5, 0.1, 0.4, 1.7)), (0.0, 0.1, 0.4, 1.0))
        self.assertIsNone(ij._coerce_norm_bbox([0.6, 0.1, 0.2, 0.5]))
        self.assertIsNone(ij._coerce_norm_bbox(None))

    def test_move_replace(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = pathlib.Path(tmp, "a"), pathlib.Path(tmp, "b")
            src.write_text("new")
            dst.write_text("old")
            ij._move_replace(src, str(dst))
            self.assertEqual(dst.read_text(), "new")
            os.mkdir(os.path.join(tmp, "folder"))
            dst.rename(src)
            with self.assertRaises(OSError):
                ij._move_replace(src, pathlib.Path(tmp, "folder"))
            self.assertTrue(src.exists())

    def test_plate_and_masks(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaisesRegex(FileNotFoundError, "no LDR frames in "):
                ij._probe_plate_dimensions(tmp)
            for name in ("mask_1002.png", "mask_1001.png"):
                pathlib.Path(tmp, name).write_bytes(b"x")
            frames, indices = ij._selected_void_mask_frames(pathlib.Path(tmp), None, start_frame=1001)
            self.assertEqual([os.path.basename(f) for f in frames], ["mask_1001.png", "mask_1002.png"])
            self.assertEqual(indices, [0, 1])
            self.assertTrue(ij._is_whole_result(tmp, "2"))
            self.assertFalse(ij._is_whole_result(tmp, "two"))

            class Clip:
                root_path = tmp
            self.assertEqual(ij._plate_frame_size(tmp, Clip()), (0, 0))

    def test_a_folder_whose_name_is_no_utf8_is_reached_in_every_spelling(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(os.fsencode(tmp), b"masks_\xff")
            os.mkdir(raw)
            for name in (b"mask_1002.png", b"mask_1001.png"):
                open(os.path.join(raw, name), "wb").close()
            spellings = {"str": os.fsdecode, "bytes": lambda p: p, "Path": lambda p: pathlib.Path(os.fsdecode(p))}
            for form, spell in spellings.items():
                with self.subTest(form=form):
                    frames, _ = ij._selected_void_mask_frames(spell(raw), None, start_frame=1001)
                    self.assertEqual(frames, [os.fsdecode(os.path.join(raw, b"mask_1001.png")),
                                              os.fsdecode(os.path.join(raw, b"mask_1002.png"))])
                    self.assertTrue(ij._is_whole_result(spell(raw), 2))
                    ij._move_replace(spell(os.path.join(raw, b"mask_1002.png")), spell(os.path.join(raw, b"moved.png")))
                    self.assertIn(b"moved.png", os.listdir(raw))
                    ij._move_replace(os.path.join(raw, b"moved.png"), os.path.join(raw, b"mask_1002.png"))
                    self.assertEqual(sorted(os.listdir(raw)), [b"mask_1001.png", b"mask_1002.png"])

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        class Clip:
            root_path = 5
        cases = [
            ("plate_src_dir", TypeError, "^plate_src_dir must be a str, bytes or os.PathLike object, not NoneType$",
             lambda: ij._probe_plate_dimensions(None)),
            ("clip.root_path", TypeError, r"^clip\.root_path must be a str, bytes or os\.PathLike object, not int$",
             lambda: ij._plate_frame_size("/plate", Clip())),
            ("dst", ValueError, r"^dst: '\\ud800' has no file-system form", lambda: ij._move_replace("/a", "\ud800")),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    call()

    def test_effect_rects(self):
        # A layer of one's own, and one a session holds.
        for layer in (seg_session.Layer(1, "rects", "#ff0000"), seg_session.SegSession().create_layer("rects")):
            with self.subTest(layer=layer):
                layer.effect_rects = [(0.1, 0.1, 0.2, 0.2)]
                static, per_frame, any_rects, animated, for_crop = ij._resolve_void_effect_rects(layer, [0, 1])
                self.assertEqual(len(static), 1)
                self.assertEqual(len(per_frame), 2)
                self.assertTrue(any_rects)
                self.assertFalse(animated)
                self.assertEqual(len(for_crop), 3)


if __name__ == "__main__":
    unittest.main()
