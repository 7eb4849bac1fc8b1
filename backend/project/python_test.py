"""The project extension module: names, the project file and clip metadata."""
import os
import tempfile
import unittest

import project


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
        open(movie, "wb").close()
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

    def test_errors_cross_as_python_exceptions(self):
        with self.assertRaises(FileNotFoundError):
            project.write_project_json(os.path.join(self.root, "gone"), {"version": 2})
        with self.assertRaises(KeyError):
            project.save_in_out_range(self.root, {"in_point": 3})


if __name__ == "__main__":
    unittest.main()
