"""The matting jobs from Python: a whole-clip MEMatte run and a per-object
Edge Light run on a tiny clip through the real matte_host, the engine loaded
ahead and let go, and the smoothing flow read-ahead started and dropped."""
import os
import pathlib
import struct
import tempfile
import unittest
import zlib

import clip_layout
import clip_status
import matte_jobs
import seg_session
import twk_app

MATTE_HOST = os.environ["MATTE_HOST"]


def write_png(path, value, width=16, height=12):
    """A flat 8-bit grey PNG, without an image library."""
    raw = b"".join(b"\x00" + bytes([value] * width) for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class JobsFromPython(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        os.environ["TARNWICK_LOGS_DIR"] = str(self.dir / "logs")
        os.environ["XDG_RUNTIME_DIR"] = str(self.dir)
        self.root = self.dir / "shot"
        (self.root / "frames").mkdir(parents=True)
        (self.root / "masks").mkdir()
        for i in range(3):
            write_png(self.root / "frames" / f"plate_{1001 + i}.png", 200)
            write_png(self.root / "masks" / f"mask_{1001 + i}.png", 255)
        self.service = twk_app.VorlaneService(matte_host=MATTE_HOST)
        self.jobs = matte_jobs.MattingPipelinesMixin(self.service)

    def test_run_mematte_by_keywords(self):
        clip = clip_status.ClipEntry(
            "shot", str(self.root), state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"),
            mask_asset=clip_status.ClipAsset(str(self.root / "masks"), "sequence"))
        ctx = twk_app.ProgressContext(clip_name="shot", pipeline_name="")
        self.jobs.run_mematte(clip=clip, ctx=ctx, trimap_erode_px=2, trimap_dilate_px=2,
                              matte_mode="regenerate", mask_preprocess=None)
        self.assertEqual(clip.state, clip_status.ClipStatus.READY)
        alpha = pathlib.Path(clip.mematte_asset.path)
        self.assertEqual(alpha.parent, self.root / "alpha")
        self.assertEqual(len(list(alpha.glob("*.png"))), 3)
        self.assertEqual(ctx.pipeline_name, "MEMatte")

        clip.mask_asset = None
        with self.assertRaisesRegex(Exception, "missing mask asset for MEMatte"):
            self.jobs.run_mematte(clip)

    def test_the_smoothing_flow_started_and_dropped(self):
        clip = clip_status.ClipEntry(
            "shot", str(self.root),
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"))
        session = seg_session.SegSession()
        session.create_layer("Hero")
        flow = pathlib.Path(clip_layout.smooth_flow_dir(str(self.root)))
        self.jobs.start_smooth_flow(clip=clip, session=session, selected_layer_ids=None, radius=1)
        self.assertTrue(any(flow.iterdir()), "the read-ahead's jobs are in the clip's flow folder")
        self.jobs.drop_smooth_flow(clip=clip)
        self.assertEqual(list(flow.iterdir()), [])
        with self.assertRaisesRegex(Exception, "No layer selected"):
            self.jobs.start_smooth_flow(clip, session, [], 1)

    def test_run_per_object_edge_light_by_keywords(self):
        session = seg_session.SegSession()
        layer = session.create_layer("Hero")
        masks = self.root / clip_layout.sam_subdir() / f"layer_{layer.object_id}"
        masks.mkdir(parents=True)
        for i in range(3):
            write_png(masks / f"layer_{layer.object_id}_{1001 + i:06d}.png", 255)
        clip = clip_status.ClipEntry(
            "shot", str(self.root), state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"))
        ctx = twk_app.ProgressContext(clip_name="shot", pipeline_name="")
        count = self.jobs.run_per_object_edge_light(
            clip=clip, session=session, ctx=ctx, overlap=1, selected_layer_ids=[layer.object_id],
            r_erode=0, r_dilate=0, matte_mode="regenerate", lower_to_fit=False, memory_preflight=False)
        self.assertEqual(count, 1)
        self.assertEqual(clip.state, clip_status.ClipStatus.READY)
        alpha = pathlib.Path(clip.edge_light_asset.path)
        self.assertEqual(alpha.name, f"layer_{layer.object_id}")
        self.assertEqual(len(list(alpha.glob("*.png"))), 3)
        self.assertEqual(ctx.pipeline_name, "Edge Light")

        with self.assertRaisesRegex(Exception, "overlap must be 0 to 7"):
            self.jobs.run_per_object_edge_light(clip, session, overlap=8)

    def test_the_engine_ahead_and_let_go(self):
        self.assertTrue(self.jobs.load_mematte_ahead(job_params={"trimap_erode_px": 3}))
        self.assertFalse(self.jobs.let_matting_engine_go(next_engine="mematte"))
        self.assertTrue(self.jobs.let_matting_engine_go(next_engine="edge_light"))


if __name__ == "__main__":
    unittest.main()
