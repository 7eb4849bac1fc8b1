"""The project extension module: names, the project file, clip metadata, imports."""
import os
import pathlib
import shutil
import struct
import tempfile
import unittest
import zlib

import project

# Three frames of 32x18 MJPEG.
TINY_MOVIE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "tiny.mov")


def png(path, value):
    """A 2x2 16-bit grey PNG."""
    raw = b"".join(b"\x00" + struct.pack(">HH", value, value) for _ in range(2))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 16, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# A path argument is taken as a str (a byte that is no UTF-8 as the surrogate
# escape os.fsdecode gives it), as bytes, and as a path object.
SPELLINGS = {"str": os.fsdecode, "bytes": lambda raw: raw, "Path": lambda raw: pathlib.Path(os.fsdecode(raw))}


class ProjectModule(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="twk-py-project-")
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_names(self):
        self.assertEqual(project.sanitize_stem("Café Scène.mov"), "Café_Scène")
        self.assertEqual(project.project_file_name("con"), "con_.twk")
        self.assertEqual(project.project_file_name(None), "project.twk")
        self.assertEqual(project.clashing_names(["A", "a", "B"]), {"a"})
        folder, shown = project.new_project_place(self.root, None, "Woman Jumps.mp4")
        self.assertEqual(folder, os.path.join(self.root, "Woman_Jumps_1"))
        self.assertEqual(shown, "Woman Jumps 1")
        self.assertEqual(project.RUNS_DIR["ltx"], "ltx_runs")

    def test_movie_project_and_clip_metadata(self):
        movie = os.path.join(self.root, "SCT_0030.mov")
        shutil.copy(TINY_MOVIE, movie)
        folder = project.create_project(movie, dest_root=os.path.join(self.root, "Projects"))
        self.assertTrue(project.looks_like_project(folder))
        self.assertEqual(project.clip_name(folder), "SCT_0030")
        doc = project.read_project_json(folder)
        self.assertEqual(list(doc), ["version", "created", "display_name", "clip"])
        self.assertEqual(doc["clip"]["source"]["copied"], False)

        project.save_in_out_range(folder, {"in_point": 3, "out_point": 9})
        self.assertEqual(project.load_in_out_range(folder), {"in_point": 3, "out_point": 9})
        self.assertEqual(project.load_start_frame(folder), 1001)
        project.save_last_frame(folder, 12)
        self.assertEqual(project.load_last_frame(folder), 12)
        project.set_project_name(folder, "Hero")
        self.assertEqual(os.path.basename(project.project_file(folder)), "Hero.twk")
        self.assertEqual(project.get_display_name(folder), "Hero")

        with self.assertRaisesRegex(ValueError, "project already holds its clip: "):
            project.add_video_clip(folder, movie)

    def test_sequence_import_and_measures(self):
        plate = os.path.join(self.root, "plate")
        os.makedirs(plate)
        for n in (1001, 1002, 1003):
            png(os.path.join(plate, "plate.%d.png" % n), 40000)
        self.assertTrue(project.folder_has_image_sequence(plate))
        self.assertEqual(project.count_sequence_frames(plate), 3)
        self.assertEqual(project.detect_sequence_start_frame(plate), 1001)
        self.assertTrue(project.is_video_file("take.MOV"))

        cancel = project.CancelEvent()
        cancel.set()
        root = os.path.join(self.root, "Projects")
        folder = project.create_project_from_sequence(plate, dest_root=root, cancel_event=cancel)
        self.assertFalse(project.project_has_clip(folder))
        seen = []
        project.add_sequence_clip(folder, plate, on_progress=lambda c, t: seen.append((c, t)))
        self.assertEqual(seen, [(n, 6) for n in range(1, 7)])
        self.assertEqual(project.project_frame_range(folder), (1001, 1003))
        self.assertEqual(project.find_clip_by_source(folder, plate + "/"), "plate 1")
        self.assertEqual(project.projects_with_source([folder], plate), [folder])
        self.assertGreater(project.project_activity_time(folder), 0.0)
        self.assertEqual(project.project_asset_count(folder), 0)

    def test_generation_state_and_queue(self):
        project.set_generation_drawer_state(self.root, " Flux2", {"steps": 4}, mark_active=True)
        self.assertEqual(project.get_last_active_tool(self.root), "flux2")
        self.assertEqual(project.get_generation_drawer_state(self.root, "flux2"), {"steps": 4})
        project.set_generation_queue(self.root, "ltx", ({"job_id": "é"},))
        self.assertEqual(project.get_generation_queue(self.root, "LTX"), [{"job_id": "é"}])
        self.assertEqual(sorted(project.read_generation_queue(self.root)),
                         ["flux2", "krea2", "ltx", "zimage"])
        with self.assertRaises(TypeError):
            project.set_generation_queue(self.root, "ltx", 5)

    def test_paths_holding_a_nul_byte_are_refused(self):
        # The checks would see "<tmp>/other"; the file system "<tmp>/victim".
        victim = os.path.join(self.root, "victim")
        os.makedirs(os.path.join(victim, "plate"))
        project.write_project_json(victim, {"version": 2, "clip": {"name": "SCT"}})
        before = project.read_project_json(victim)
        nul = victim + "\x00/../other"
        cases = [
            ("project_dir", lambda: project.write_project_json(nul, {"version": 3})),
            ("project_dir", lambda: project.set_project_name(nul, "Hero")),
            ("project_dir", lambda: project.read_project_json(nul)),
            ("project_dir", lambda: project.forget_unfinished_import(nul)),
            ("project_dir", lambda: project.set_generation_queue(nul, "ltx", [])),
            ("project_dir", lambda: project.add_video_clip(nul, TINY_MOVIE)),
            ("project_dirs", lambda: project.projects_with_source([self.root, nul], TINY_MOVIE)),
            ("clip_root", lambda: project.write_clip_json(nul, {"name": "x"})),
            ("clip_root", lambda: project.save_last_frame(nul, 3)),
            ("root", lambda: project.next_project_folder(nul, "SCT")),
            ("path", lambda: project.find_enclosing_project_root(nul)),
            ("path", lambda: project.set_app_dir(nul)),
            ("source_video_path", lambda: project.create_project(nul, dest_root=self.root)),
            ("dest_root", lambda: project.create_project(TINY_MOVIE, dest_root=nul)),
            ("video_path", lambda: project.add_video_clip(victim, TINY_MOVIE + "\x00.mov")),
            ("folder_path", lambda: project.count_sequence_frames(nul + "/plate")),
            ("source_folder", lambda: project.add_sequence_clip(victim, nul + "/plate")),
            ("source_folder", lambda: project.create_project_from_sequence(nul + "/plate")),
        ]
        for argument, call in cases:
            with self.subTest(argument=argument, call=call):
                with self.assertRaisesRegex(ValueError, "^%s: embedded null byte in " % argument):
                    call()
                self.assertEqual(project.read_project_json(victim), before)
        self.assertEqual(sorted(os.listdir(self.root)), ["victim"])

    def test_empty_paths_are_refused_naming_the_argument(self):
        cases = [
            ("project_dir", lambda: project.read_generation_state("")),
            ("project_dir", lambda: project.get_last_active_tool("")),
            ("project_dir", lambda: project.set_last_active_tool("", "ltx")),
            ("project_dir", lambda: project.get_generation_drawer_state("", "ltx")),
            ("project_dir", lambda: project.set_generation_drawer_state("", "ltx", {})),
            ("project_dir", lambda: project.read_generation_queue("")),
            ("project_dir", lambda: project.get_generation_queue("", "ltx")),
            ("project_dir", lambda: project.set_generation_queue("", "ltx", [])),
            ("project_dir", lambda: project.write_project_json("", {})),
            ("project_dir", lambda: project.set_project_name("", "x")),
            ("source_folder", lambda: project.add_sequence_clip(self.root, "")),
            ("project_dir", lambda: project.add_sequence_clip("", self.root)),
            ("a", lambda: project.same_source("", TINY_MOVIE)),
            ("b", lambda: project.same_source(TINY_MOVIE, "")),
        ]
        # An empty path would be the working folder: nothing may land there.
        here = os.getcwd()
        os.chdir(self.root)
        try:
            for argument, call in cases:
                with self.subTest(argument=argument, call=call):
                    with self.assertRaisesRegex(ValueError, "^%s: empty path$" % argument):
                        call()
            self.assertEqual(os.listdir(self.root), [])
        finally:
            os.chdir(here)

    def test_a_folder_whose_name_is_no_utf8_is_reached_in_every_spelling(self):
        # Legal on Linux: a name holding a byte that is no UTF-8.
        for form, spell in SPELLINGS.items():
            with self.subTest(form=form):
                raw = os.path.join(os.fsencode(self.root), b"proj_\xff_" + form.encode())
                os.mkdir(raw)
                folder = spell(raw)
                project.write_project_json(folder, {"version": 2, "display_name": form})
                self.assertIn(form.encode() + b".twk", os.listdir(raw))
                self.assertEqual(project.read_project_json(folder), {"version": 2, "display_name": form})
                self.assertTrue(project.looks_like_project(folder))
                # A returned path is the str os.fsdecode gives, naming the same file.
                made = project.project_file(folder)
                self.assertEqual(made, os.fsdecode(os.path.join(raw, form.encode() + b".twk")))
                self.assertTrue(os.path.isfile(made))
                self.assertEqual(project.find_enclosing_project_root(os.path.join(raw, b"sub")),
                                 os.fsdecode(raw))
                project.write_project_json(folder, {"version": 2})
                self.assertEqual(project.get_display_name(folder), os.fsdecode(os.path.basename(raw)))

    def test_a_sequence_whose_names_are_no_utf8_is_imported(self):
        plate = os.path.join(os.fsencode(self.root), b"plate_\xff")
        os.mkdir(plate)
        for n in (1001, 1002):
            png(os.path.join(plate, b"plate_\xff.%d.png" % n), 40000)
        for form, spell in SPELLINGS.items():
            with self.subTest(form=form):
                source = spell(plate)
                self.assertEqual(project.count_sequence_frames(source), 2)
                self.assertEqual(project.detect_sequence_start_frame(
                    source, [os.fsdecode(b"plate_\xff.1002.png")]), 1002)
                folder = project.create_project_from_sequence(source, dest_root=os.fsencode(self.root))
                self.assertEqual(project.project_frame_range(folder), (1001, 1002))
                self.assertTrue(os.path.isdir(folder))

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        cases = [
            ("project_dir", TypeError, "^project_dir must be a str, bytes or os.PathLike object, not int$",
             lambda: project.read_project_json(3)),
            ("project_dir", ValueError, r"^project_dir: '\\ud800' has no file-system form \('utf-8' codec",
             lambda: project.write_project_json("\ud800", {})),
            ("dest_root", TypeError, "^dest_root must be a str, bytes or os.PathLike object, not list$",
             lambda: project.create_project(TINY_MOVIE, dest_root=[self.root])),
            ("project_dirs", TypeError, "^project_dirs must be a list, not str$",
             lambda: project.projects_with_source(self.root, TINY_MOVIE)),
            ("specific_files", TypeError, "^specific_files must be a list, not str$",
             lambda: project.detect_sequence_start_frame(self.root, "plate.1001.png")),
            ("folder", TypeError, "^folder must be a str, bytes or os.PathLike object, not int$",
             lambda: project.save_export_dir(self.root, 5)),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(kind, text):
                    call()
        self.assertEqual(os.listdir(self.root), [])

    def test_errors_cross_as_python_exceptions(self):
        with self.assertRaises(FileNotFoundError):
            project.write_project_json(os.path.join(self.root, "gone"), {"version": 2})
        with self.assertRaises(KeyError):
            project.save_in_out_range(self.root, {"in_point": 3})


if __name__ == "__main__":
    unittest.main()
