"""Side files that someone replaced by a hostile entry: a named pipe (opening it
for reading waits for a writer that never comes) and a link to /dev/zero (which
never ends). Every function of the modules that reads the file returns or raises
within a second, without running out of memory, and leaves the entry as it was
(a delete may remove it with its folder): nothing replaces it.

seg_session, engine_link and inpaint_jobs have no function that reads a side
file of a project: the session document reaches them as a value.

Each case runs in a child interpreter with a bounded address space; a call that
blocks is ended by faulthandler, and the next child goes on after it."""
import faulthandler
import os
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import clip_layout
import clip_status
import job_router
import layer_results
import matte_jobs
import project
import seg_session
import twk_app

MODELS_INPUT = ".tarnwick/models_input.json"
DEADLINE = 1.0  # seconds after which a call counts as blocked (each takes milliseconds)
SPARE_MEMORY = 512 << 20  # address space a call may add to what the modules take


def write_png(path, value=200):
    raw = b"".join(b"\x00" + bytes([value] * 2) for _ in range(2))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(base):
    """A sequence project whose clip has every side file the modules read."""
    plate = os.path.join(base, "plate")
    os.makedirs(plate)
    for n in (1001, 1002, 1003):
        write_png(os.path.join(plate, f"plate.{n}.png"))
    p = project.create_project_from_sequence(plate, dest_root=os.path.join(base, "Projects"))
    project.set_generation_queue(p, "ltx", [{"prompt": "dusk"}])
    write(os.path.join(p, MODELS_INPUT), '{"input": "plate_1"}')
    write(os.path.join(p, clip_layout.MASK_MANIFEST_FILE), '{"source": "imported"}')
    write(os.path.join(p, clip_layout.VIDEO_METADATA_FILE), '{"color_transfer": "bt709"}')
    for engine_dir in ("alpha/Pre_Soft/layer_3", "review/layer_3/.review_fix"):
        for n in (1001, 1002):
            os.makedirs(os.path.join(p, engine_dir), exist_ok=True)
            write_png(os.path.join(p, engine_dir, f"f_{n}.png"), 255)
    write(os.path.join(p, "alpha/Pre_Soft/layer_3/.artifact_identity.json"),
          '{"layer_uid": "uid3", "object_id": 3, "engine": "edge_light"}')
    write(os.path.join(p, "review/layer_3/review.json"), '{"target": {"temporal_smoothing": 2}}')
    os.makedirs(os.path.join(p, RUNS, "v001"))
    write(os.path.join(p, RUNS_SEEN), "4")
    write(os.path.join(p, TRANSACTION), '{"covered": [], "files": [], "dirs": [], "copied": []}')
    return p


def layer3():
    return seg_session.Layer.from_dict({"object_id": 3, "name": "Car", "artifact_uid": "uid3"})


def clip_of(p):
    return clip_status.ClipEntry("shot", p)


class Recorder:
    """A pipeline service whose every method does nothing."""

    def __getattr__(self, method):
        return lambda *args, **kwargs: None


def dispatch(p):
    job_router.run_pipeline_job(Recorder(), job_type=twk_app.JobType.MEMATTE_ALPHA, clip=clip_of(p),
                                session=seg_session.SegSession(), params={},
                                ctx=twk_app.ProgressContext(clip_name="shot"))


def project_file(p):
    return os.path.basename(project.project_file(p))


RUNS = clip_layout.cleanup_subdir("void") + "/layer_3"
RUNS_SEEN = RUNS + "/" + clip_layout.CLEANUP_RUNS_SEEN
# A snapshot that a stopped job of a dead process left.
TRANSACTION = ".tarnwick/transactions/t.1.2.3/manifest.json"

# (side file relative to the project, or a function of the project giving it; the
# functions that read it, each given the project folder)
TABLE = [
    (project_file, {
        "project.read_project_json": lambda p: project.read_project_json(p),
        "project.read_clip_json": lambda p: project.read_clip_json(p),
        "project.load_in_out_range": lambda p: project.load_in_out_range(p),
        "project.load_last_frame": lambda p: project.load_last_frame(p),
        "project.load_start_frame": lambda p: project.load_start_frame(p),
        "project.load_export_dir": lambda p: project.load_export_dir(p),
        "project.load_import_recipe": lambda p: project.load_import_recipe(p),
        "project.get_display_name": lambda p: project.get_display_name(p),
        "project.get_last_active_tool": lambda p: project.get_last_active_tool(p),
        "project.get_generation_drawer_state": lambda p: project.get_generation_drawer_state(p, "ltx"),
        "project.read_generation_state": lambda p: project.read_generation_state(p),
        "project.project_has_clip": lambda p: project.project_has_clip(p),
        "project.looks_like_project": lambda p: project.looks_like_project(p),
        "project.clip_name": lambda p: project.clip_name(p),
        "project.project_frame_range": lambda p: project.project_frame_range(p),
        "project.project_asset_count": lambda p: project.project_asset_count(p),
        "project.project_activity_time": lambda p: project.project_activity_time(p),
        "project.unfinished_import": lambda p: project.unfinished_import(p),
        "project.find_clip_by_source": lambda p: project.find_clip_by_source(p, "/nowhere/plate"),
        "project.projects_with_source": lambda p: project.projects_with_source([p], "/nowhere/plate"),
        "project.save_last_frame": lambda p: project.save_last_frame(p, 2),
        "project.save_in_out_range": lambda p: project.save_in_out_range(p, {"in_point": 0, "out_point": 1}),
        "project.save_start_frame": lambda p: project.save_start_frame(p, 1001),
        "project.save_export_dir": lambda p: project.save_export_dir(p, p),
        "project.save_import_recipe": lambda p: project.save_import_recipe(p, {"fps": 24}),
        "project.write_clip_json": lambda p: project.write_clip_json(p, {"name": "shot"}),
        "project.set_last_active_tool": lambda p: project.set_last_active_tool(p, "ltx"),
        "project.set_generation_drawer_state": lambda p: project.set_generation_drawer_state(p, "ltx", {}),
        "project.set_project_name": lambda p: project.set_project_name(p, "Hero"),
        "project.forget_unfinished_import": lambda p: project.forget_unfinished_import(p),
        "clip_status.scan_project_clips": lambda p: clip_status.scan_project_clips(p),
    }),
    ("generation_queue.json", {
        "project.read_generation_queue": lambda p: project.read_generation_queue(p),
        "project.get_generation_queue": lambda p: project.get_generation_queue(p, "ltx"),
        "project.set_generation_queue": lambda p: project.set_generation_queue(p, "ltx", []),
        "project.read_generation_state": lambda p: project.read_generation_state(p),
    }),
    (MODELS_INPUT, {
        "clip_status.scan_project_clips": lambda p: clip_status.scan_project_clips(p),
        "clip_status.ClipEntry.find_assets": lambda p: clip_of(p).find_assets(),
    }),
    ("source/plate_1/frames/.png8_contract.json", {
        "clip_status.scan_project_clips": lambda p: clip_status.scan_project_clips(p),
        "clip_status.ClipEntry.model_frames_dir":
            lambda p: clip_status.scan_project_clips(p)[0].model_frames_dir(),
    }),
    (clip_layout.VIDEO_METADATA_FILE, {
        "clip_status.ClipEntry.has_video_metadata": lambda p: clip_of(p).has_video_metadata(),
    }),
    (clip_layout.MASK_MANIFEST_FILE, {
        "clip_status.read_mask_manifest": lambda p: clip_status.read_mask_manifest(p),
        "clip_status.mask_sequence_is_edge_light_ready": lambda p: clip_status.mask_sequence_is_edge_light_ready(p),
        "layer_results.wipe_sam_working_area": lambda p: layer_results.wipe_sam_working_area(p),
    }),
    ("alpha/Pre_Soft/layer_3/.artifact_identity.json", {
        "layer_results.scan_layer_results": lambda p: layer_results.scan_layer_results(p, 3, layer=layer3()),
        "layer_results.delete_layer_output": lambda p: layer_results.delete_layer_output(
            p, 3, "alpha/Pre_Soft", live_uids=["uid9"], jobs=[]),
    }),
    ("review/layer_3/review.json", {
        "layer_results.scan_layer_results": lambda p: layer_results.scan_layer_results(p, 3),
        "layer_results.delete_review_output": lambda p: layer_results.delete_review_output(
            p, 3, live_uids=["uid9"], jobs=[]),
        "matte_jobs.published_smoothing": lambda p: matte_jobs.published_smoothing(clip_of(p), layer3()),
    }),
    (RUNS_SEEN, {
        "clip_layout._cleanup_runs_seen": lambda p: clip_layout._cleanup_runs_seen(os.path.join(p, RUNS)),
        "clip_layout.next_cleanup_run": lambda p: clip_layout.next_cleanup_run(os.path.join(p, RUNS)),
        "clip_layout.claim_cleanup_run": lambda p: clip_layout.claim_cleanup_run(os.path.join(p, RUNS)),
    }),
    (TRANSACTION, {
        "clip_status.scan_project_clips": lambda p: clip_status.scan_project_clips(p),
        "job_router.run_pipeline_job": dispatch,
    }),
]

HOSTILE = {
    "a named pipe": (os.mkfifo, stat.S_ISFIFO),
    "a link to /dev/zero": (lambda path: os.symlink("/dev/zero", path),
                            lambda mode: stat.S_ISLNK(mode)),
}

CASES = [(side, name, call, hostile) for side, calls in TABLE for name, call in calls.items()
         for hostile in HOSTILE]


def fresh_copy(template):
    """A copy of the template project in a folder of its own."""
    p = os.path.join(tempfile.mkdtemp(prefix="twk-side-"), "shot")
    shutil.copytree(template, p, symlinks=True)
    return p


def left_alone(path, hostile):
    """Whether the entry is still what the case made, or gone."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return True
    if not HOSTILE[hostile][1](mode):
        return False
    return not stat.S_ISLNK(mode) or os.readlink(path) == "/dev/zero"


def run_cases(first, template):
    """Child: runs the cases from `first` on, one line per case on standard output."""
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + SPARE_MEMORY, size + SPARE_MEMORY))
    for index in range(first, len(CASES)):
        side, name, call, hostile = CASES[index]
        p = fresh_copy(template)
        path = os.path.join(p, side(p) if callable(side) else side)
        os.remove(path)
        HOSTILE[hostile][0](path)
        print("begin", index, flush=True)
        faulthandler.dump_traceback_later(DEADLINE, exit=True)
        outcome = "ok"
        try:
            call(p)
        except MemoryError:
            outcome = "ran out of memory"
        except Exception:
            pass
        faulthandler.cancel_dump_traceback_later()
        if outcome == "ok" and not left_alone(path, hostile):
            outcome = "replaced the entry"
        print("end", index, outcome, flush=True)
        shutil.rmtree(os.path.dirname(p))


class HostileSideFiles(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="twk-side-template-")
        self.template = make_project(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def test_every_reader_reads_its_side_file_when_it_is_sound(self):
        for side, name, call, hostile in CASES[::len(HOSTILE)]:
            with self.subTest(name, side=side if isinstance(side, str) else "the project file"):
                p = fresh_copy(self.template)
                call(p)
                shutil.rmtree(os.path.dirname(p))

    def test_every_reader_returns_in_time_and_replaces_nothing(self):
        faults = []
        first = 0
        while first < len(CASES):
            child = subprocess.run([sys.executable, __file__, "--cases", str(first), self.template],
                                   capture_output=True, text=True, timeout=600)
            last = first
            for line in child.stdout.splitlines():
                word, index, *outcome = line.split(" ", 2)
                last = int(index)
                if word == "end" and outcome != ["ok"]:
                    faults.append((last, outcome[0]))
            if child.returncode != 0:
                blocked = "Timeout (" in child.stderr
                faults.append((last, "blocked" if blocked else f"died ({child.returncode})"))
            elif last != len(CASES) - 1:
                faults.append((last, "the child stopped early"))
            first = last + 1
        self.assertFalse(faults, "\n" + "\n".join(f"{CASES[i][1]}, given {CASES[i][3]}: {why}"
                                                      for i, why in faults))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--cases":
        run_cases(int(sys.argv[2]), sys.argv[3])
    else:
        unittest.main()
