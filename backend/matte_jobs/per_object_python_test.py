"""The per-object MEMatte job from Python, by its keyword names, through the
real matte_host: a layer's masks matted into its own folder."""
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


def write_png(path, rows):
    """An 8-bit grey PNG of the given rows, without an image library."""
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def square(inside, outside, width=24, height=16):
    """A bright square in the middle of a flat picture."""
    return [[inside if 6 <= x < 18 and 4 <= y < 12 else outside for x in range(width)]
            for y in range(height)]


class PerObjectFromPython(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        os.environ["TARNWICK_LOGS_DIR"] = str(self.dir / "logs")
        os.environ["XDG_RUNTIME_DIR"] = str(self.dir)
        self.root = self.dir / "shot"
        (self.root / "frames").mkdir(parents=True)
        self.session = seg_session.SegSession()
        layer = self.session.create_layer("Hero")
        masks = pathlib.Path(clip_layout.ClipLayout(str(self.root)).sam_layer_dir(layer.object_id))
        masks.mkdir(parents=True)
        for disk in (1001, 1002, 1003):
            write_png(self.root / "frames" / f"plate_{disk}.png", square(220, 30))
            write_png(masks / f"{masks.name}_{disk:06d}.png", square(255, 0))
        self.clip = clip_status.ClipEntry(
            "shot", str(self.root), state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"))
        self.service = twk_app.VorlaneService(matte_host=MATTE_HOST)
        self.jobs = matte_jobs.MattingPipelinesMixin(self.service)

    def test_run_per_object_mematte_by_keywords(self):
        ctx = twk_app.ProgressContext(clip_name="shot", pipeline_name="")
        done = self.jobs.run_per_object_mematte(
            clip=self.clip, session=self.session, ctx=ctx, trimap_erode_px=1, trimap_dilate_px=1,
            matte_mode="regenerate", selected_layer_ids={1}, trimap_keep_base=0, follow_r=0,
            trimap_local_margin=None, regenerate_only=None)
        self.assertEqual(done, 1)
        self.assertEqual(ctx.pipeline_name, "MEMatte")
        self.assertEqual(self.clip.state, clip_status.ClipStatus.READY)
        alpha = pathlib.Path(self.clip.mematte_asset.path)
        self.assertEqual(alpha.name, "layer_1")
        self.assertEqual(len(list(alpha.glob("*.png"))), 3)

        with self.assertRaisesRegex(Exception, "No layer selected"):
            self.jobs.run_per_object_mematte(self.clip, self.session, selected_layer_ids=[])


if __name__ == "__main__":
    unittest.main()
