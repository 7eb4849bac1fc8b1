"""The job dispatch from Python: any object with the service's methods as the
service, its calls with the job's own objects and named arguments in order,
the written keys in the caller's dict, a lease of the application's own, the
service's failures by their kind, and the application shell's service on the
real matting host."""
import contextlib
import os
import pathlib
import struct
import tempfile
import unittest
import zlib

import clip_layout
import clip_status
import job_router
import seg_session
import twk_app

MATTE_HOST = os.environ.get("MATTE_HOST")


def write_png(path, value, width=16, height=12):
    """A flat 8-bit grey PNG, without an image library."""
    raw = b"".join(b"\x00" + bytes([value] * width) for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Recorder:
    """A service that records every call and does what the test asks of a method."""

    def __init__(self, **behaviour):
        self.calls = []
        self.behaviour = behaviour

    def __getattr__(self, method):
        def called(*args, **kwargs):
            self.calls.append((method, args, list(kwargs.items())))
            action = self.behaviour.get(method)
            return action(*args, **kwargs) if action else None
        return called


class Lease:
    def __init__(self):
        self.is_current = True
        self.published = 0

    def current(self):
        return self.is_current

    @contextlib.contextmanager
    def publishing(self):
        self.published += 1
        yield


class Dispatch(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp())
        self.clip = clip_status.ClipEntry("shot", str(self.root))
        self.session = seg_session.SegSession()
        self.ctx = twk_app.ProgressContext(clip_name="shot")
        self.rel = clip_layout.alpha_layer_subdir("mematte", 1)
        self.layer = self.root / self.rel
        self.layer.mkdir(parents=True)
        (self.layer / "f_1000.png").write_bytes(b"earlier")

    def run_job(self, service, job_type, params, session=None):
        job_router.run_pipeline_job(service, job_type=job_type, clip=self.clip, session=session,
                                    params=params, ctx=self.ctx)

    def test_the_calls_carry_the_jobs_objects_and_named_arguments_in_order(self):
        service = Recorder(merge_layers=lambda clip, session, ids, purpose: 7)
        params = {"layer_ids": [3, 1], "seed": None, "fps": 24, "crop_padding_ratio": 0.2}
        self.run_job(service, twk_app.JobType.VOID_CLEANUP, params, self.session)
        (merge, merge_args, merge_kwargs), (clean, args, kwargs) = service.calls
        self.assertEqual(merge, "merge_layers")
        self.assertIs(merge_args[0], self.clip)
        self.assertIs(merge_args[1], self.session)
        self.assertEqual((merge_args[2], merge_kwargs), ([3, 1], [("purpose", "cleanup")]))
        self.assertEqual(clean, "run_void_cleanup")
        self.assertEqual(args, ())
        self.assertEqual([name for name, _ in kwargs],
                         ["clip", "ctx", "session", "layer_id", "source_layer_ids", "prompt", "fps", "seed"])
        values = dict(kwargs)
        self.assertIs(values["clip"], self.clip)
        self.assertIs(values["ctx"], self.ctx)
        self.assertEqual((values["layer_id"], values["source_layer_ids"], values["seed"]), (7, [3, 1], None))
        self.assertEqual(len(job_router._VOID_KEYS), 17)

        service = Recorder()
        self.run_job(service, "mematte_alpha", {"adaptive_trimap": "auto"})
        method, _, kwargs = service.calls[0]
        self.assertEqual((method, dict(kwargs)["adaptive_trimap"]), ("run_mematte", "auto"))
        self.assertNotIn("session", dict(kwargs))

    def test_each_branch_calls_its_method_with_its_named_arguments_in_order(self):
        JT = twk_app.JobType
        edge_light = ["clip", "session", "ctx", "overlap", "mask_preprocess", "highlight_rolloff",
                      "selected_layer_ids", "r_erode", "r_dilate", "matte_mode", "adaptive_trimap",
                      "lower_to_fit", "memory_preflight"]
        rows = [
            (JT.EDGE_LIGHT_ALPHA, {"per_object": True, "_overlap": 2}, "run_per_object_edge_light", edge_light),
            (JT.EDGE_LIGHT_ALPHA, {"per_object": True, "_overlap": 2, "first_pass": "keyer", "hint_trust": 1},
             "run_corridorkey_first_pass",
             ["clip", "session", "ctx", "selected_layer_ids", "matte_mode", "hint_quality", "hint_mode"]),
            (JT.MEMATTE_ALPHA, {"per_object": True}, "run_per_object_mematte",
             ["clip", "session", "ctx", "model_variant", "trimap_erode_px", "trimap_dilate_px",
              "max_internal_size", "mask_preprocess", "highlight_rolloff", "selected_layer_ids", "matte_mode",
              "adaptive_trimap", "trimap_keep_base", "trimap_local_margin", "follow_r", "temporal_smoothing",
              "regenerate_only"]),
            (JT.EDGE_EXTEND, {"layer_id": 1, "edge_slice": "a", "soft_shift": 1, "soft_from": 0},
             "run_edge_extend",
             ["clip", "ctx", "session", "layer_id", "extend_px", "plate_encoding", "rebuild_edge", "edge_shift",
              "edge_slice", "rim_join", "soft_shift", "soft_from", "despill"]),
            (JT.CORRIDORKEY, {"layer_id": 1}, "run_corridorkey",
             ["clip", "ctx", "session", "layer_id", "hint_mode", "hint_quality", "despill_strength", "window"]),
            (JT.MATTE_REVIEW, {"layer_id": 1}, "run_matte_review",
             ["clip", "ctx", "session", "layer_id", "engine", "whole_shot", "t_first", "t_last", "matte_mode"]),
        ]
        for job_type, params, method, names in rows:
            with self.subTest(method=method):
                service = Recorder()
                self.run_job(service, job_type, params, self.session)
                self.assertEqual([(m, [n for n, _ in kw]) for m, _, kw in service.calls], [(method, names)])

    def test_refusals_come_before_any_call(self):
        service = Recorder()
        with self.assertRaisesRegex(ValueError, "'bogus' is not a valid JobType"):
            self.run_job(service, "bogus", {})
        with self.assertRaisesRegex(twk_app.VorlaneError, "^Edge Light runs per layer"):
            self.run_job(service, twk_app.JobType.EDGE_LIGHT_ALPHA, {"_overlap": 1})
        with self.assertRaisesRegex(NotImplementedError, "'sam3_keyframe' not yet wired"):
            self.run_job(service, twk_app.JobType.SAM3_KEYFRAME, {})
        # The refused value is quoted as the application's writer gives it, a lone surrogate too.
        with self.assertRaises(TypeError) as not_paths:
            self.run_job(service, twk_app.JobType.MEMATTE_ALPHA, {"_matte_regenerate_folders": ["\ud800", 3]})
        self.assertEqual(str(not_paths.exception),
                         "job parameter '_matte_regenerate_folders' is not a list of paths: [\"\\ud800\", 3]")
        self.assertEqual(service.calls, [])

    def test_the_written_keys_reach_the_callers_dict(self):
        params = {"superseded": True}
        self.run_job(Recorder(), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertIs(params["_edit_superseded"], True)

        params = {"_overlap": 1}
        self.run_job(Recorder(), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertEqual(params, {"_overlap": 1})

    def test_a_lease_of_the_applications_own_publishes_the_commit_and_can_be_overtaken(self):
        lease = Lease()
        params = {"matte_mode": "regenerate", "_matte_regenerate_rels": [self.rel],
                  "_edit_lease": lease}

        def rewrite(**_):
            (self.layer / "f_1000.png").write_bytes(b"new")
        self.run_job(Recorder(run_mematte=rewrite), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertEqual((lease.published, (self.layer / "f_1000.png").read_bytes()), (1, b"new"))

        def overtaken(**_):
            (self.layer / "f_1000.png").write_bytes(b"newer")
            lease.is_current = False
        self.run_job(Recorder(run_mematte=overtaken), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertIs(params["_edit_superseded"], True)
        self.assertEqual((self.layer / "f_1000.png").read_bytes(), b"new")

    def test_the_services_failures_are_seen_by_their_kind_and_reach_the_caller_as_themselves(self):
        params = {"matte_mode": "regenerate", "_matte_regenerate_rels": [self.rel]}
        stop = twk_app.JobCancelledError("stopped")

        def stopped(**_):
            (self.layer / "f_1000.png").write_bytes(b"finished frames")
            raise stop
        with self.assertRaises(twk_app.JobCancelledError) as raised:
            self.run_job(Recorder(run_mematte=stopped), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertIs(raised.exception, stop)
        # A whole run stopped keeps what it finished.
        self.assertEqual((self.layer / "f_1000.png").read_bytes(), b"finished frames")

        class Odd(Exception):
            pass

        def odd(**_):
            raise Odd("odd")
        with self.assertRaises(Odd):
            self.run_job(Recorder(run_mematte=odd), twk_app.JobType.MEMATTE_ALPHA, dict(params))
        self.assertEqual((self.layer / "f_1000.png").read_bytes(), b"finished frames")

        def superseded(**_):
            raise twk_app.SupersededEdit("newer stroke")
        params = dict(params)
        self.run_job(Recorder(run_mematte=superseded), twk_app.JobType.MEMATTE_ALPHA, params)
        self.assertIs(params["_edit_superseded"], True)

    def test_count_frames(self):
        for name in ("a.PNG", "b.jpeg", "c.txt"):
            (self.root / name).write_bytes(b"")
        self.assertEqual(job_router._count_frames(str(self.root)), 2)
        self.assertEqual(job_router._count_frames(str(self.root / "missing")), 0)

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        cases = [
            ("frames_dir", TypeError, "^frames_dir must be a str, bytes or os.PathLike object, not int$",
             lambda: job_router._count_frames(3)),
            ("frames_dir", ValueError, r"^frames_dir: '\\ud800' has no file-system form",
             lambda: job_router._count_frames("\ud800")),
            ("rels", TypeError, "^rels must be a list, not str$",
             lambda: job_router._with_soft_rollback(self.clip, self.session, self.rel, None)),
            ("folders", TypeError, "^folders must be a str, bytes or os.PathLike object, not int$",
             lambda: job_router._with_soft_rollback(self.clip, self.session, [self.rel], [1])),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    call()


@unittest.skipUnless(MATTE_HOST, "needs the built matte_host")
class ApplicationService(unittest.TestCase):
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

    def test_a_whole_clip_mematte_job_runs_on_the_matting_host(self):
        clip = clip_status.ClipEntry(
            "shot", str(self.root), state=clip_status.ClipStatus.MASKED,
            input_asset=clip_status.ClipAsset(str(self.root / "frames"), "sequence"),
            mask_asset=clip_status.ClipAsset(str(self.root / "masks"), "sequence"))
        ctx = twk_app.ProgressContext(clip_name="shot")
        job_router.run_pipeline_job(self.service, job_type=twk_app.JobType.MEMATTE_ALPHA, clip=clip,
                                    session=None, params={"trimap_erode_px": 2, "matte_mode": "regenerate"},
                                    ctx=ctx)
        self.assertEqual(clip.state, clip_status.ClipStatus.READY)
        self.assertEqual(len(list(pathlib.Path(clip.mematte_asset.path).glob("*.png"))), 3)

    def test_a_method_this_build_has_none_of_is_refused_naming_it(self):
        clip = clip_status.ClipEntry("shot", str(self.root))
        with self.assertRaisesRegex(twk_app.VorlaneError, "VorlaneService.run_edge_extend is not available"):
            job_router.run_pipeline_job(self.service, job_type=twk_app.JobType.EDGE_EXTEND, clip=clip,
                                        session=None, params={"layer_id": 1, "edge_slice": "a",
                                                              "soft_shift": 1, "soft_from": 1}, ctx=None)


if __name__ == "__main__":
    unittest.main()
