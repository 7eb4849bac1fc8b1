"""examples/own_footage.py as a new user runs it, on a movie made here with
ffmpeg: a yellow square sliding over a still texture, 12 frames of 192x128.
Every job's results must be in the project, a frame each."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
FRAMES = 12
TEXTURE = "geq=r='110+60*sin(X/5)*cos(Y/7)':g='100+40*sin(X/9)':b='90+50*cos(Y/4)'"


def make_movie(path):
    subprocess.run(["ffmpeg", "-v", "error",
                    "-f", "lavfi", "-i", f"color=c=gray:s=192x128:r=12:d=1,format=rgb24,{TEXTURE}",
                    "-f", "lavfi", "-i", "color=c=yellow:s=32x32:r=12:d=1",
                    "-filter_complex", "[0][1]overlay=x='24+8*n':y=48", "-c:v", "libx264", "-crf", "10",
                    "-pix_fmt", "yuv444p", str(path)], check=True)


class OwnFootage(unittest.TestCase):
    def test_a_movie_is_tracked_matted_and_cleaned_into_its_project(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = pathlib.Path(folder)
            make_movie(folder / "my_shot.mp4")
            work = folder / "work"
            done = subprocess.run(
                [sys.executable, str(SOURCE / "examples" / "own_footage.py"), str(folder / "my_shot.mp4"), str(work),
                 "--plus", "0.21,0.5", "--minus", "0.05,0.1", "--minus", "0.95,0.1", "--minus", "0.5,0.9",
                 "--cleanup-size", "128x192"],
                capture_output=True, text=True, timeout=300, env=dict(os.environ, TMPDIR=str(folder)))
            self.assertEqual(done.returncode, 0, done.stderr)
            root = work / "Projects" / "my_shot_1"
            lines = done.stdout.splitlines()
            self.assertEqual(lines[0], f"Project: {root} (frames 1001-1012)")
            results = {
                "Masks": root / "alpha" / "Hard" / "layer_1",
                "Mattes": root / "alpha" / "Soft" / "layer_1",
                "Clean plate": root / "cleanup" / "Cleanup" / "layer_1" / "v001" / "frames",
            }
            for line, (label, made) in zip(lines[1:], results.items()):
                with self.subTest(label):
                    self.assertRegex(line, rf"^{label}: {FRAMES} frames in [0-9.]+ s -> {made}$")
                    self.assertEqual(len([f for f in made.iterdir() if f.suffix in (".png", ".exr")]), FRAMES)
            record = json.loads((results["Clean plate"].parent / "params.json").read_text())
            self.assertEqual((record["delivery"]["first"], record["delivery"]["last"]), (1001, 1012))


if __name__ == "__main__":
    unittest.main()
