"""The layer_results extension module: listing and guarded deletes."""
import os
import pathlib
import tempfile
import unittest

import layer_results


def frames(folder, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(1, count + 1):
        open(os.path.join(folder, "f_%06d.png" % i), "wb").close()


# A path argument is taken as a str (a byte that is no UTF-8 as the surrogate
# escape os.fsdecode gives it), as bytes, and as a path object.
SPELLINGS = {"str": os.fsdecode, "bytes": lambda raw: raw, "Path": lambda raw: pathlib.Path(os.fsdecode(raw))}


class LayerResultsModule(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="twk-py-layer-results-")
        self.root = pathlib.Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def test_listing_and_labels(self):
        frames(self.root / "alpha/Pre_Soft/layer_3", 10)
        rows = layer_results.scan_layer_results(self.root, "3")
        self.assertEqual(rows, [{"source": "Pre Soft", "label": "Pre Soft", "dir_name": "alpha/Pre_Soft",
                                 "frame_count": 10, "path": str(self.root / "alpha/Pre_Soft/layer_3")}])
        # A layer record whose stamp the folder lacks sees nothing there.
        layer = {"object_id": 3, "name": "Car", "artifact_uid": "uid3"}
        self.assertEqual(layer_results.scan_layer_results(self.root, 3, layer=layer), [])
        self.assertEqual(layer_results.output_label_for_dir(layer_results.REVIEW_FIX_SOURCE), "Review fix")

    def test_deletes(self):
        frames(self.root / "alpha/Pre_Soft/layer_3", 2)
        with self.assertRaises(TypeError):
            layer_results.delete_layer_output(self.root, 3, "alpha/Pre_Soft")
        busy = [{"label": "Edge Light", "clip_name": "a", "stores": ["alpha/Pre_Soft"]}]
        self.assertFalse(layer_results.delete_layer_output(self.root, 3, "alpha/Pre_Soft",
                                                           live_uids=[None, "x"], jobs=busy))
        self.assertTrue(layer_results.delete_layer_output(self.root, 3, "alpha/Pre_Soft",
                                                          live_uids=[], jobs=busy, clip_name="b"))
        self.assertFalse((self.root / "alpha/Pre_Soft/layer_3").exists())
        self.assertFalse(layer_results.delete_review_output(str(self.root), 3, live_uids=[], jobs=[]))

        run = self.root / "cleanup/Cleanup/layer_1/v001"
        frames(run, 1)
        self.assertTrue(layer_results.delete_cleanup_run(self.root, run, jobs=[]))
        self.assertFalse(run.exists())

    def test_a_text_where_a_list_belongs_is_refused_naming_the_argument(self):
        run = self.root / "cleanup/Cleanup/layer_1/v001"
        frames(run, 1)
        text = "x" * 10_000_000
        cases = [
            ("jobs", lambda: layer_results.delete_cleanup_run(self.root, run, jobs=text)),
            ("jobs", lambda: layer_results.delete_cleanup_run(self.root, run, jobs=b"job")),
            ("live_uids", lambda: layer_results.delete_review_output(self.root, 3, live_uids="uid3", jobs=[])),
            ("jobs", lambda: layer_results.delete_layer_output(self.root, 3, "alpha/Pre_Soft", live_uids=[],
                                                                jobs=text)),
        ]
        for argument, call in cases:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(TypeError, "^%s must be a list, not (str|bytes)$" % argument):
                    call()
        self.assertTrue(run.exists())

        frames(self.root / "alpha/Hard/layer_2", 3)
        self.assertEqual(layer_results.wipe_sam_working_area(self.root), 1)
        self.assertEqual(layer_results.wipe_sam_working_area(self.root), 0)

    def test_a_clip_whose_name_is_no_utf8_is_reached_in_every_spelling(self):
        for form, spell in SPELLINGS.items():
            with self.subTest(form=form):
                raw = os.path.join(os.fsencode(self.root), b"clip_\xff_" + form.encode())
                layer = os.path.join(raw, b"alpha", b"Pre_Soft", b"layer_3")
                frames(os.fsdecode(layer), 2)
                rows = layer_results.scan_layer_results(spell(raw), 3)
                self.assertEqual([(row["frame_count"], row["path"]) for row in rows], [(2, os.fsdecode(layer))])
                self.assertTrue(layer_results.delete_layer_output(spell(raw), 3, "alpha/Pre_Soft",
                                                                  live_uids=[], jobs=[]))
                self.assertFalse(os.path.exists(layer))
                frames(os.fsdecode(os.path.join(raw, b"alpha", b"Hard", b"layer_2")), 1)
                self.assertEqual(layer_results.wipe_sam_working_area(spell(raw)), 1)

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        frames(self.root / "alpha/Pre_Soft/layer_3", 2)
        no_form = r"'\\ud800' has no file-system form \('utf-8' codec can't encode"
        cases = [
            ("clip_root", ValueError, "^clip_root: " + no_form,
             lambda: layer_results.scan_layer_results("\ud800", 1)),
            ("clip_root", ValueError, "^clip_root: " + no_form,
             lambda: layer_results.delete_review_output("\ud800", 1, live_uids=[], jobs=[])),
            ("clip_root", ValueError, "^clip_root: " + no_form,
             lambda: layer_results.wipe_sam_working_area("\ud800")),
            ("clip_root", TypeError, "^clip_root must be a str, bytes or os.PathLike object, not int$",
             lambda: layer_results.scan_layer_results(3, 1)),
            ("dir_name", TypeError, "^dir_name must be a str, bytes or os.PathLike object, not NoneType$",
             lambda: layer_results.delete_layer_output(self.root, 3, None, live_uids=[], jobs=[])),
            ("run_dir", TypeError, "^run_dir must be a str, bytes or os.PathLike object, not list$",
             lambda: layer_results.delete_cleanup_run(self.root, ["v001"], jobs=[])),
            ("live_uids", ValueError, r"^live_uids: '\\ud800' is not valid text",
             lambda: layer_results.delete_layer_output(self.root, 3, "alpha/Pre_Soft", live_uids=["\ud800"],
                                                       jobs=[])),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument, text=text):
                with self.assertRaisesRegex(kind, text):
                    call()
        self.assertEqual(len(os.listdir(self.root / "alpha/Pre_Soft/layer_3")), 2)

    def test_paths_holding_a_nul_byte_are_refused(self):
        # The checks would see "<tmp>/clip"; the file system "<tmp>/victim".
        victim = self.root / "victim"
        frames(victim / "alpha/Pre_Soft/layer_3", 2)
        frames(self.root / "clip/alpha/Pre_Soft/layer_3", 2)
        nul_root = str(self.root) + "/victim\x00/../clip"
        trash = self.root / "trash"
        run = str(self.root / "clip/cleanup/Cleanup/layer_1/v001")
        cases = [
            ("clip_root", lambda: layer_results.delete_layer_output(
                nul_root, 3, "alpha/Pre_Soft", live_uids=[], jobs=[], trash_root=trash)),
            ("clip_root", lambda: layer_results.delete_review_output(
                nul_root, 3, live_uids=[], jobs=[], trash_root=trash)),
            ("clip_root", lambda: layer_results.delete_cleanup_run(
                nul_root, run, jobs=[], trash_root=trash)),
            ("run_dir", lambda: layer_results.delete_cleanup_run(
                self.root / "clip", str(victim) + "\x00/../clip/cleanup", jobs=[])),
            ("trash_root", lambda: layer_results.delete_layer_output(
                self.root / "clip", 3, "alpha/Pre_Soft", live_uids=[], jobs=[],
                trash_root=str(victim) + "\x00/../trash")),
            ("clip_root", lambda: layer_results.wipe_sam_working_area(nul_root)),
            ("clip_root", lambda: layer_results.scan_layer_results(nul_root, 3)),
        ]
        for argument, call in cases:
            with self.subTest(argument=argument, call=call):
                with self.assertRaisesRegex(ValueError, "^%s: embedded null byte in " % argument):
                    call()
                self.assertEqual(len(os.listdir(victim / "alpha/Pre_Soft/layer_3")), 2)
                self.assertTrue((self.root / "clip/alpha/Pre_Soft/layer_3").is_dir())
        self.assertFalse(trash.exists())


if __name__ == "__main__":
    unittest.main()
