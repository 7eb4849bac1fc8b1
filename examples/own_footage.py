"""The whole road on a shot of one's own: a movie or a folder of frames made
into a project, one layer pinned on one frame, then tracked, matted and
cleaned off the plate by the pipeline service, each result in the project.

    PYTHONPATH=build/python /usr/bin/python3 examples/own_footage.py SHOT WORK \\
        --plus X,Y [--plus X,Y ...] [--minus X,Y ...] [--frame N] [--prompt TEXT]

SHOT is a movie (anything ffmpeg reads) or a folder of numbered frames; WORK a
folder that does not exist yet. Pins are fractions of the frame's width and
height (0,0 the top left corner), on frame N of the shot (0, the first, by
default). The programs are those built beside the modules (build/bin), the
models the weight-free checkpoints their fixture tools write.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

import clip_layout
import clip_status
import job_router
import project
import seg_session
import twk_app

BIN = pathlib.Path(project.__file__).resolve().parent.parent / "bin"


def pin(text):
    x, y = (float(v) for v in text.split(","))
    if not (0 <= x <= 1 and 0 <= y <= 1):
        raise argparse.ArgumentTypeError(f"a pin is X,Y as fractions of the frame, not {text!r}")
    return x, y


def frames_of(shot, work):
    """The shot's frames: a folder as it is; a movie's extracted with ffmpeg,
    since a project made from a movie (project.create_project) holds no frames
    until the desktop application's frame extractor, which is not here, makes
    them."""
    if shot.is_dir():
        return shot
    frames = work / "frames"
    frames.mkdir(parents=True)
    ffmpeg = os.environ.get("FFMPEG_BIN", "ffmpeg")
    subprocess.run([ffmpeg, "-v", "error", "-i", str(shot), "-start_number", "1001",
                    str(frames / "frame_%06d.png")], check=True)
    return frames


def models(work):
    """The weight-free checkpoints of the segmentation and clean-up models, and
    the clean-up engine's configuration for them."""
    sam3, void = work / "models" / "sam3", work / "models" / "void"
    sam3.mkdir(parents=True)
    subprocess.run([BIN / "sam3_make_checkpoint", sam3 / "sam3.1.safetensors"], check=True, capture_output=True)
    subprocess.run([BIN / "void_fixture", void], check=True, capture_output=True)
    void_config = {"void_host": str(BIN / "void_host"), "void_root": str(void / "void-root"),
                   "model_path": str(void / "base"), "transformer_path": str(void / "void_pass1.safetensors"),
                   "transformer_path_pass2": str(void / "void_pass2.safetensors"),
                   "raft_weights": str(void / "raft_large.safetensors")}
    return sam3, void_config


def run(service, job_type, clip, session, params, label, folder):
    """One job through the job dispatch, as the farm worker runs it (on a
    terminal its context draws a progress bar), then what it made."""
    started = time.monotonic()
    ctx = twk_app.ProgressContext(clip_name=clip.name, pipeline_name=job_type.name)
    job_router.run_pipeline_job(service, job_type=job_type, clip=clip, session=session, params=params, ctx=ctx)
    made = folder()
    frames = sum(1 for f in made.iterdir() if f.suffix in (".png", ".exr"))
    print(f"{label}: {frames} frames in {time.monotonic() - started:.1f} s -> {made}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shot", type=pathlib.Path)
    parser.add_argument("work", type=pathlib.Path)
    parser.add_argument("--plus", type=pin, action="append", required=True, help="a pin on the object")
    parser.add_argument("--minus", type=pin, action="append", default=[], help="a pin off the object")
    parser.add_argument("--frame", type=int, default=0, help="the frame the pins are on (0: the first)")
    parser.add_argument("--name", default="Object", help="the layer's name")
    parser.add_argument("--prompt", default="the background", help="what the clean plate shows")
    parser.add_argument("--cleanup-size", default="384x672",
                        help="the clean-up model's frame size, HEIGHTxWIDTH")
    args = parser.parse_args()
    args.work.mkdir(parents=True)
    work = args.work.resolve()

    root = pathlib.Path(project.create_project_from_sequence(
        frames_of(args.shot.resolve(), work), display_name=args.shot.stem, dest_root=str(work / "Projects")))
    first, last = project.project_frame_range(str(root))
    print(f"Project: {root} (frames {first}-{last})", flush=True)

    session = seg_session.SegSession()
    layer = session.create_layer(args.name).object_id
    for points, positive in ((args.plus, True), (args.minus, False)):
        for x, y in points:
            session.add_keyframe_point(layer, args.frame, x, y, positive)

    sam3, void_config = models(work)
    service = twk_app.VorlaneService(matte_host=str(BIN / "matte_host"), sam3_host=str(BIN / "sam3_host"),
                                     sam3_checkpoint_dir=str(sam3), void_config=void_config)
    clip = clip_status.scan_project_clips(str(root))[0]
    jobs = twk_app.JobType
    run(service, jobs.SAM3_TRACK, clip, session, {}, "Masks",
        lambda: root / clip_layout.alpha_layer_subdir("sam", layer))
    run(service, jobs.MEMATTE_ALPHA, clip, session, {"per_object": True, "selected_layer_ids": [layer]}, "Mattes",
        lambda: root / clip_layout.alpha_layer_subdir("mematte", layer))
    # Each clean-up is a new version of the layer's run folder: v001, v002 ...
    runs = (root / clip_layout.cleanup_run_subdir("void", layer, 1)).parent
    run(service, jobs.VOID_CLEANUP, clip, session,
        {"layer_id": layer, "prompt": args.prompt, "sample_size": args.cleanup_size, "enable_pass2": True},
        "Clean plate", lambda: max(runs.glob("v[0-9][0-9][0-9]")) / "frames")


if __name__ == "__main__":
    sys.exit(main())
