"""examples/own_footage.py as a new user runs it: on a scene of the scene
library in which the track loses the walker (a passer-by hides him whole), as
the README gives it; on a portrait movie made here with ffmpeg (a yellow
square sliding over a still texture, 12 frames of 128x192); its refusals of
what cannot work, before any work; and Ctrl-C. SCENE_CLIP names the tool that
writes the scene's frames."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = SOURCE / "examples" / "own_footage.py"
FRAMES = 12
TEXTURE = "geq=r='110+60*sin(X/5)*cos(Y/7)':g='100+40*sin(X/9)':b='90+50*cos(Y/4)'"


def make_movie(path, frames=FRAMES):
    subprocess.run(["ffmpeg", "-v", "error",
                    "-f", "lavfi", "-i", f"color=c=gray:s=128x192:r=12:d={frames / 12},format=rgb24,{TEXTURE}",
                    "-f", "lavfi", "-i", "color=c=yellow:s=32x32:r=12:d=1",
                    "-filter_complex", "[0][1]overlay=x='16+4*n':y=80", "-c:v", "libx264", "-crf", "10",
                    "-pix_fmt", "yuv444p", str(path)], check=True)


def pins(described):
    words = []
    for key in ("plus", "minus"):
        for x, y in described[key]:
            words += [f"--{key}", f"{x:.3f},{y:.3f}"]
    return words


class OwnFootage(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.env = dict(os.environ, TMPDIR=str(self.folder))

    def example(self, *words, timeout=600):
        return subprocess.run([sys.executable, str(EXAMPLE), *map(str, words)], capture_output=True, text=True,
                              timeout=timeout, env=self.env)

    def test_a_shot_the_track_loses_frames_on_is_cleaned_on_every_frame_and_a_failed_folder_is_taken_again(self):
        shot = self.folder / "passer_by"
        shot.mkdir()
        scene = subprocess.run([os.environ["SCENE_CLIP"], "passer_by", str(shot), "--frames", "30"],
                               capture_output=True, text=True, check=True)
        words = [shot, self.folder / "work", *pins(json.loads(scene.stdout)), "--prompt", "an empty street"]
        refused = self.example(*words, "--no-fill")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertRegex(refused.stderr.splitlines()[-1],
                         r"^own_footage\.py: VorlaneError: Masks of layer 1 cover \d+ of 30 frames")

        done = self.example(*words)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        root = self.folder / "work" / "Projects" / "passer_by_1"
        self.assertEqual(lines[0], f"Project: {root} (frames 1001-1030)")
        lost = re.fullmatch(r"  layer 1: lost on (\d+) frames? \(([-0-9, ]+)\)", lines[2])
        self.assertTrue(lost, done.stdout)
        self.assertRegex(lines[1], rf"^Masks: {30 - int(lost[1])} frames in ")
        self.assertRegex(lines[3], rf"^Mattes: {30 - int(lost[1])} frames in ")
        self.assertEqual(lines[4], f"clean-up: {lost[1]} lost frame{'s' * (lost[1] != '1')} of layer 1 filled "
                                   f"from their neighbours")
        plate = root / "cleanup" / "Cleanup" / "layer_1" / "v001" / "frames"
        self.assertRegex(lines[5], rf"^Clean plate: 30 frames in [0-9.]+ s -> {plate}$")
        self.assertEqual(len(list(plate.glob("*.exr"))), 30)
        record = json.loads((plate.parent / "params.json").read_text())
        runs = [[int(n) for n in run.split("-")] for run in lost[2].split(", ")]
        self.assertEqual(record["filled_frames"], [n for run in runs for n in range(run[0], run[-1] + 1)])

    def test_a_portrait_movie_is_tracked_matted_and_cleaned_at_a_portrait_size(self):
        make_movie(self.folder / "my_shot.mp4")
        work = self.folder / "work"
        done = self.example(self.folder / "my_shot.mp4", work, "--plus", "0.28,0.5", "--minus", "0.05,0.1",
                            "--minus", "0.95,0.1", "--minus", "0.5,0.9", "--in-out", "1-10", "--frame", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        root = work / "Projects" / "my_shot_1"
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], f"Project: {root} (frames 1002-1011)")
        results = {
            "Masks": root / "alpha" / "Hard" / "layer_1",
            "Mattes": root / "alpha" / "Soft" / "layer_1",
            "Clean plate": root / "cleanup" / "Cleanup" / "layer_1" / "v001" / "frames",
        }
        # The track runs over the whole shot, the matte and the clean-up over IN/OUT.
        for line, (label, made), count in zip(lines[1:], results.items(), (12, 10, 10)):
            with self.subTest(label):
                self.assertRegex(line, rf"^{label}: {count} frames in [0-9.]+ s -> {made}$")
        record = json.loads((results["Clean plate"].parent / "params.json").read_text())
        self.assertEqual((record["delivery"]["first"], record["delivery"]["last"]), (1002, 1011))
        height, width = (int(v) for v in record["params"]["sample_size"].split("x"))
        self.assertGreater(height, width)

    def test_what_cannot_work_is_refused_in_one_line_before_any_work(self):
        make_movie(self.folder / "shot.mp4")
        (self.folder / "not_a_movie.mp4").write_text("text")
        (self.folder / "theirs").mkdir()
        (self.folder / "theirs" / "notes.txt").write_text("keep")
        work = self.folder / "work"
        cases = [
            (["nowhere.mp4", work], "the shot nowhere.mp4 is neither a movie nor a folder of frames"),
            ([self.folder / "not_a_movie.mp4", work], "is no movie ffmpeg can read"),
            ([self.folder, work], f"the shot {self.folder} holds no numbered frames"),
            ([self.folder / "shot.mp4", work, "--frame", "12"], "--frame 12 is outside the shot's 12 frames"),
            ([self.folder / "shot.mp4", work, "--in-out", "3-12"], "--in-out 3-12 reaches past the shot's 12"),
            ([self.folder / "shot.mp4", work, "--in-out", "3-6"], "--frame 0 is outside --in-out 3-6"),
            ([self.folder / "shot.mp4", work, "--cleanup-size", "100x150"],
             "the clean-up model takes sides in multiples of 16 px (384x672, 672x384 ...), not '100x150'"),
            ([self.folder / "shot.mp4", work, "--cleanup-size", "big"],
             "the clean-up size is HEIGHTxWIDTH in pixels, not 'big'"),
            ([self.folder / "shot.mp4", self.folder / "theirs"], "holds files of its own"),
        ]
        for words, text in cases:
            with self.subTest(text):
                done = self.example(*words, "--plus", "0.5,0.5", timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                # After the usage, for a word that is no value of its option.
                self.assertIn(text, done.stderr.splitlines()[-1])
                self.assertTrue(done.stderr.startswith("usage:") or len(done.stderr.splitlines()) == 1, done.stderr)
                self.assertFalse(work.exists())
        self.assertEqual((self.folder / "theirs" / "notes.txt").read_text(), "keep")

    def test_ctrl_c_cancels_the_job_in_hand(self):
        make_movie(self.folder / "long.mp4", frames=48)
        work = self.folder / "work"
        example = subprocess.Popen([sys.executable, str(EXAMPLE), str(self.folder / "long.mp4"), str(work),
                                    "--plus", "0.25,0.5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=self.env)
        try:
            self.assertTrue(example.stdout.readline().startswith("Project: "))
            time.sleep(1)
            example.send_signal(signal.SIGINT)
            started = time.monotonic()
            _, stderr = example.communicate(timeout=60)
            self.assertLess(time.monotonic() - started, 30)
        finally:
            if example.poll() is None:
                example.kill()
        self.assertEqual(example.returncode, 130, stderr)
        self.assertRegex(stderr.splitlines()[-1], r"^own_footage\.py: stopped by Ctrl-C")
        self.assertNotIn("Traceback", stderr)


if __name__ == "__main__":
    unittest.main()
