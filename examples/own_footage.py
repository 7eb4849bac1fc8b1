"""The whole road on a shot of one's own: a movie or a folder of frames made
into a project, one layer pinned on one frame, then tracked, matted and
cleaned off the plate by the pipeline service, each result in the project.

    PYTHONPATH=build/python /usr/bin/python3 examples/own_footage.py SHOT WORK \\
        --plus X,Y [--plus X,Y ...] [--minus X,Y ...] [--frame N] [--prompt TEXT]

SHOT is a movie (anything ffmpeg reads) or a folder of numbered frames; WORK a
new or empty folder, or one an earlier run of this script made (it is emptied
and used again). Pins are fractions of the frame's width and height (0,0 the
top left corner), on frame N of the shot (0, the first, by default). Frames
the track loses are filled for the clean-up from their neighbours along the
object's motion unless --no-fill is given. The programs are those built
beside the modules (build/bin), the models the weight-free checkpoints their
fixture tools write. Ctrl-C cancels the job in hand and ends with status 130.
"""
import argparse
import math
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

PROGRAM = "own_footage.py"
# Marks a work folder this script made, so that a later run may empty it.
MARK = ".twk_own_footage"
PICTURES = (".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff")
# The clean-up model's frame area by default (384x672), and the step its sides take.
CLEANUP_AREA = 384 * 672
SIDE_STEP = 16


class Refused(Exception):
    """A fault in what the user gave: one line, status 2."""


def pin(text):
    try:
        x, y = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"a pin is X,Y as fractions of the frame, not {text!r}") from None
    if not (0 <= x <= 1 and 0 <= y <= 1):
        raise argparse.ArgumentTypeError(f"a pin is X,Y as fractions of the frame, not {text!r}")
    return x, y


def span(text):
    try:
        first, last = (int(v) for v in text.split("-"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"IN/OUT is FIRST-LAST, frame indexes of the shot, not {text!r}") from None
    if not 0 <= first <= last:
        raise argparse.ArgumentTypeError(f"IN/OUT is FIRST-LAST with FIRST <= LAST, not {text!r}")
    return first, last


def cleanup_size(text):
    """HEIGHTxWIDTH, each side a multiple of SIDE_STEP: what the model takes."""
    try:
        height, width = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"the clean-up size is HEIGHTxWIDTH in pixels, not {text!r}") from None
    if height <= 0 or width <= 0 or height % SIDE_STEP or width % SIDE_STEP:
        raise argparse.ArgumentTypeError(
            f"the clean-up model takes sides in multiples of {SIDE_STEP} px (384x672, 672x384 ...), not {text!r}")
    return height, width


def size_for(width, height):
    """The clean-up size with the shot's aspect: about the model's default
    area, or the shot's own when that is smaller (more pixels than the shot
    has show nothing more)."""
    scale = math.sqrt(min(CLEANUP_AREA, width * height) / (width * height))

    def side(length):
        return max(SIDE_STEP, round(length * scale / SIDE_STEP) * SIDE_STEP)

    return side(height), side(width)


def probe(path, *entries):
    """ffprobe's values of the first video stream, or None when it cannot read the file."""
    ffprobe = os.environ.get("FFPROBE_BIN", "ffprobe")
    try:
        done = subprocess.run([ffprobe, "-v", "error", "-select_streams", "v:0", *entries,
                               "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        raise Refused(f"{ffprobe} is not there to read the shot (set FFPROBE_BIN)") from None
    values = done.stdout.strip().split("\n")[0].split(",")
    if done.returncode != 0 or not all(v.strip().isdigit() for v in values):
        return None
    return [int(v) for v in values]


def shot_of(shot):
    """The shot's frame count and (width, height), read before any work."""
    if shot.is_dir():
        frames = sorted(f for f in shot.iterdir()
                        if f.suffix.lower() in PICTURES and f.stem[-1:].isdigit() and f.is_file())
        if not frames:
            raise Refused(f"the shot {shot} holds no numbered frames ({', '.join(PICTURES)})")
        size = probe(frames[0], "-show_entries", "stream=width,height")
        if size is None:
            raise Refused(f"the shot's first frame {frames[0]} cannot be read")
        return len(frames), tuple(size)
    if not shot.is_file():
        raise Refused(f"the shot {shot} is neither a movie nor a folder of frames")
    values = probe(shot, "-count_packets", "-show_entries", "stream=width,height,nb_read_packets")
    if values is None or len(values) != 3 or values[2] == 0:
        raise Refused(f"the shot {shot} is no movie ffmpeg can read")
    return values[2], (values[0], values[1])


def check(args):
    """Every fault in what was given, as one line, before any work."""
    count, (width, height) = shot_of(args.shot)
    if not 0 <= args.frame < count:
        raise Refused(f"--frame {args.frame} is outside the shot's {count} frames (0 to {count - 1})")
    if args.in_out:
        first, last = args.in_out
        if last >= count:
            raise Refused(f"--in-out {first}-{last} reaches past the shot's {count} frames (0 to {count - 1})")
        if not first <= args.frame <= last:
            raise Refused(f"--frame {args.frame} is outside --in-out {first}-{last}")
    work = args.work.resolve()
    if work == args.shot.resolve() or work in args.shot.resolve().parents:
        raise Refused(f"the shot {args.shot} lies inside the work folder {args.work}")
    if work.exists() and (not work.is_dir() or (any(work.iterdir()) and not (work / MARK).exists())):
        raise Refused(f"the work folder {args.work} holds files of its own; give a new or empty folder")
    return args.cleanup_size or size_for(width, height)


def take_work_folder(work):
    """The work folder, new, or emptied when an earlier run made it."""
    if work.exists():
        for entry in work.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
    work.mkdir(parents=True, exist_ok=True)
    (work / MARK).touch()
    return work.resolve()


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


def programs():
    """The built programs, beside the modules."""
    import project
    return pathlib.Path(project.__file__).resolve().parent.parent / "bin"


def models(work):
    """The weight-free checkpoints of the segmentation and clean-up models, and
    the clean-up engine's configuration for them."""
    bin_dir = programs()
    sam3, void = work / "models" / "sam3", work / "models" / "void"
    sam3.mkdir(parents=True)
    subprocess.run([bin_dir / "sam3_make_checkpoint", sam3 / "sam3.1.safetensors"], check=True, capture_output=True)
    subprocess.run([bin_dir / "void_fixture", void], check=True, capture_output=True)
    void_config = {"void_host": str(bin_dir / "void_host"), "void_root": str(void / "void-root"),
                   "model_path": str(void / "base"), "transformer_path": str(void / "void_pass1.safetensors"),
                   "transformer_path_pass2": str(void / "void_pass2.safetensors"),
                   "raft_weights": str(void / "raft_large.safetensors")}
    return sam3, void_config


def plural(items):
    return "" if len(items) == 1 else "s"


def frame_runs(frames):
    """Frames as runs of consecutive numbers: "1040-1051, 1060"."""
    runs, frames = [], sorted(frames)
    for frame in frames:
        if runs and frame == runs[-1][1] + 1:
            runs[-1][1] = frame
        else:
            runs.append([frame, frame])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def pictures(folder):
    """The frames of a result folder by their disk numbers."""
    if not folder.is_dir():
        return {}
    numbered = (f for f in folder.iterdir() if f.suffix in (".png", ".exr"))
    return {int(f.stem.rsplit("_", 1)[-1]): f for f in numbered if f.stem.rsplit("_", 1)[-1].isdigit()}


def run(service, job_type, clip, session, params):
    """One job through the job dispatch, as the farm worker runs it (on a
    terminal its context draws a progress bar), on a thread of its own so
    that Ctrl-C cancels it; its time."""
    import job_router
    import twk_app
    started = time.monotonic()
    ctx = twk_app.ProgressContext(clip_name=clip.name, pipeline_name=job_type.name)
    failure = []

    def job():
        try:
            job_router.run_pipeline_job(service, job_type=job_type, clip=clip, session=session, params=params,
                                        ctx=ctx)
        except Exception as e:  # reported by the caller's thread
            failure.append(e)

    worker = threading.Thread(target=job, name=job_type.name.lower())
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.2)
    except KeyboardInterrupt:
        ctx.cancel()
        try:
            worker.join()
        except KeyboardInterrupt:
            pass  # a second Ctrl-C: end at once
        print(f"{PROGRAM}: stopped by Ctrl-C; the {job_type.name} job was cancelled", file=sys.stderr, flush=True)
        raise SystemExit(130) from None
    if failure:
        raise failure[0]
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shot", type=pathlib.Path)
    parser.add_argument("work", type=pathlib.Path)
    parser.add_argument("--plus", type=pin, action="append", required=True, help="a pin on the object")
    parser.add_argument("--minus", type=pin, action="append", default=[], help="a pin off the object")
    parser.add_argument("--frame", type=int, default=0, help="the frame the pins are on (0: the first)")
    parser.add_argument("--in-out", type=span, help="the frames to matte and clean, FIRST-LAST (0: the first; default all)")
    parser.add_argument("--name", default="Object", help="the layer's name")
    parser.add_argument("--prompt", default="the background", help="what the clean plate shows")
    parser.add_argument("--cleanup-size", type=cleanup_size,
                        help="the clean-up model's frame size, HEIGHTxWIDTH in multiples of 16 "
                             "(default: the shot's aspect at about 384x672)")
    parser.add_argument("--no-fill", action="store_true",
                        help="refuse the clean-up when the track lost frames, rather than fill their masks")
    args = parser.parse_args()
    try:
        size = check(args)
    except Refused as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 2
    work = take_work_folder(args.work)
    try:
        return road(args, work, size)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: stopped by Ctrl-C", file=sys.stderr)
        return 130
    except Exception as e:
        print(f"{PROGRAM}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1


def road(args, work, size):
    # The modules load only once what was given is known to be sound.
    import clip_layout
    import clip_status
    import project
    import seg_session
    import twk_app

    root = pathlib.Path(project.create_project_from_sequence(
        frames_of(args.shot.resolve(), work), display_name=args.shot.stem, dest_root=str(work / "Projects")))
    first, last = project.project_frame_range(str(root))
    if args.in_out:
        project.save_in_out_range(str(root), {"in_point": args.in_out[0], "out_point": args.in_out[1]})
        first, last = first + args.in_out[0], first + args.in_out[1]
    print(f"Project: {root} (frames {first}-{last})", flush=True)

    session = seg_session.SegSession()
    if args.in_out:
        session.in_point, session.out_point = args.in_out
    layer = session.create_layer(args.name).object_id
    for points, positive in ((args.plus, True), (args.minus, False)):
        for x, y in points:
            session.add_keyframe_point(layer, args.frame, x, y, positive)

    sam3, void_config = models(work)
    bin_dir = programs()
    service = twk_app.VorlaneService(matte_host=str(bin_dir / "matte_host"), sam3_host=str(bin_dir / "sam3_host"),
                                     sam3_checkpoint_dir=str(sam3), void_config=void_config)
    clip = clip_status.scan_project_clips(str(root))[0]
    jobs = twk_app.JobType
    in_range = range(first, last + 1)

    seconds = run(service, jobs.SAM3_TRACK, clip, session, {})
    masks_dir = root / clip_layout.alpha_layer_subdir("sam", layer)
    masks = pictures(masks_dir)
    print(f"Masks: {len(masks)} frames in {seconds:.1f} s -> {masks_dir}", flush=True)
    lost = sorted(f for f in session.track_runtime_handoff()["track_lost_frames"].get(str(layer), [])
                  if f in in_range)
    if lost:
        print(f"  layer {layer}: lost on {len(lost)} frame{plural(lost)} ({frame_runs(lost)})", flush=True)
    missing = [f for f in in_range if f not in masks]

    seconds = run(service, jobs.MEMATTE_ALPHA, clip, session, {"per_object": True, "selected_layer_ids": [layer]})
    mattes_dir = root / clip_layout.alpha_layer_subdir("mematte", layer)
    print(f"Mattes: {len(pictures(mattes_dir))} frames in {seconds:.1f} s -> {mattes_dir}", flush=True)

    fill = bool(missing) and not args.no_fill
    if fill:
        print(f"clean-up: {len(missing)} lost frame{plural(missing)} of layer {layer} filled from their neighbours",
              flush=True)
    # Each clean-up is a new version of the layer's run folder: v001, v002 ...
    runs = (root / clip_layout.cleanup_run_subdir("void", layer, 1)).parent
    seconds = run(service, jobs.VOID_CLEANUP, clip, session,
                  {"layer_id": layer, "prompt": args.prompt, "sample_size": f"{size[0]}x{size[1]}",
                   "enable_pass2": True, "fill_missing_masks": fill})
    plate = max(runs.glob("v[0-9][0-9][0-9]")) / "frames"
    print(f"Clean plate: {len(pictures(plate))} frames in {seconds:.1f} s -> {plate}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
