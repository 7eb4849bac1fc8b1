"""The clip_layout extension module reaches the library."""
import os
import pathlib
import tempfile
import unittest

import clip_layout


# A path argument is taken as a str (a byte that is no UTF-8 as the surrogate
# escape os.fsdecode gives it), as bytes, and as a path object.
SPELLINGS = {"str": os.fsdecode, "bytes": lambda raw: raw, "Path": lambda raw: pathlib.Path(os.fsdecode(raw))}


class ClipLayoutModule(unittest.TestCase):
    def test_spellers_and_registry(self):
        self.assertEqual(clip_layout.alpha_layer_subdir("sam", 4), "alpha/Hard/layer_4")
        self.assertEqual(clip_layout.alpha_layer_subdir("sam", "4"), "alpha/Hard/layer_4")
        self.assertEqual(clip_layout.cleanup_run_subdir("void", 1, 1), "cleanup/Cleanup/layer_1/v001")
        self.assertEqual(clip_layout.review_subdir(), "review")
        self.assertEqual(clip_layout.runnable_engine_ids(), ["edge_light", "mematte", "sam"])
        self.assertEqual(list(clip_layout.ALPHA_ENGINES), ["ma2", "edge_light", "mematte", "sam", "inverted"])
        self.assertNotIn("folder", clip_layout.ALPHA_ENGINES["ma2"])
        self.assertEqual(clip_layout.CLEANUP_KINDS["corridorkey"], "K")
        self.assertIsNone(clip_layout.id_for_label("Review fix"))
        self.assertEqual(clip_layout.spectrum_hex_for_nuke("Hard"), "#D64637")
        self.assertEqual(clip_layout._rel("a", "", "b"), "a//b")

    def test_errors_become_python_exceptions(self):
        with self.assertRaisesRegex(ValueError, r"^unknown cleanup kind 'Cleanup' \(known: "):
            clip_layout.cleanup_delivery_kind("Cleanup")
        with self.assertRaisesRegex(TypeError, "^sequence item 1: expected str instance, int found$"):
            clip_layout._rel("source", 2)
        with self.assertRaises(IndexError):
            clip_layout.clip_root_of_sam_dir("Hard")
        layout = clip_layout.ClipLayout("/clips/a")
        with self.assertRaisesRegex(ValueError, r"^Invalid SAM prompt run id: ''$"):
            layout.sam_prompt_mask_path("", "not a number", 1, 1001)

    def test_layout_gives_paths(self):
        layout = clip_layout.ClipLayout(pathlib.Path("/clips/a"))
        self.assertEqual(layout.sam_layer_dir(2), pathlib.Path("/clips/a/alpha/Hard/layer_2"))
        self.assertEqual(layout.sam_prompts_run_dir(" DEADBEEF "),
                         pathlib.Path("/clips/a/alpha/Hard/prompts/deadbeef"))
        mask = layout.sam_prompt_mask_path("deadbeef", "2", 3, 1001.0)
        self.assertEqual(mask.suffix, ".png")

    def test_containers_and_classify(self):
        rows = clip_layout.containers()
        self.assertEqual(len(rows), 23)
        row = clip_layout.classify(pathlib.PurePosixPath("alpha/Hard/_raw/obj_3"))
        self.assertEqual(repr(row), "<Container alpha/Hard/_raw layer-keyed>")
        self.assertEqual((row.depth, row.tag, row.engine, row.partial), (3, "obj", None, True))
        self.assertIs(clip_layout.classify("alpha\\Hard\\_raw\\"), row)
        self.assertIsNone(clip_layout.classify("alpha/Hardcopy"))

    def test_claims(self):
        with tempfile.TemporaryDirectory() as root:
            layer = os.path.join(root, "cleanup", "Cleanup", "layer_1")
            self.assertEqual(clip_layout.next_cleanup_run(layer), 1)
            self.assertEqual(clip_layout.claim_cleanup_run(layer), 1)
            self.assertEqual(clip_layout.claim_cleanup_run(pathlib.Path(layer)), 2)
            # An empty path would be the working folder, and every claimer would get run 1.
            with self.assertRaisesRegex(ValueError, "^layer_dir: empty path$"):
                clip_layout.claim_cleanup_run("")
            self.assertEqual(clip_layout._cleanup_runs_seen(layer), 2)
            os.mkdir(os.path.join(layer, "v005"))
            self.assertEqual(clip_layout._cleanup_run_versions(layer),
                             [(5, pathlib.Path(layer) / "v005")])
            service = clip_layout.in_service(root, clip_layout.MASK_MANIFEST_FILE, make=True)
            self.assertTrue(service.parent.is_dir())

    def test_a_folder_whose_name_is_no_utf8_is_reached_in_every_spelling(self):
        with tempfile.TemporaryDirectory() as root:
            for form, spell in SPELLINGS.items():
                with self.subTest(form=form):
                    raw = os.path.join(os.fsencode(root), b"clip_\xff_" + form.encode())
                    layer = os.path.join(raw, b"cleanup", b"Cleanup", b"layer_1")
                    self.assertEqual(clip_layout.claim_cleanup_run(spell(layer)), 1)
                    self.assertEqual(clip_layout.claim_cleanup_run(spell(layer)), 2)
                    self.assertTrue(os.path.isfile(os.path.join(layer, b".runs_seen")))
                    # A returned path names the same folder.
                    self.assertEqual(clip_layout.cache_dir(spell(raw)),
                                     pathlib.Path(os.fsdecode(raw)) / ".tarnwick" / "cache")
                    self.assertEqual(repr(clip_layout.ClipLayout(spell(raw))),
                                     "ClipLayout(%r)" % os.fsdecode(raw))

    def test_arguments_that_name_no_path_are_refused_naming_the_argument(self):
        no_form = r"'\\ud800' has no file-system form \('utf-8' codec can't encode"
        cases = [
            ("rel", ValueError, "^rel: " + no_form, lambda: clip_layout.classify("\ud800")),
            ("rel", TypeError, "^rel must be a str, bytes or os.PathLike object, not int$",
             lambda: clip_layout.classify(3)),
            ("root", TypeError, "^root must be a str, bytes or os.PathLike object, not NoneType$",
             lambda: clip_layout.cache_dir(None)),
            ("root", ValueError, r"^root: embedded null byte in ", lambda: clip_layout.ClipLayout("/a\x00b")),
            ("layer_dir", TypeError, "^layer_dir must be a str, bytes or os.PathLike object, not float$",
             lambda: clip_layout.claim_cleanup_run(1.5)),
            ("sequence item 1", ValueError, "^sequence item 1: " + no_form,
             lambda: clip_layout._rel("source", "\ud800")),
        ]
        for argument, kind, text, call in cases:
            with self.subTest(argument=argument, text=text):
                with self.assertRaisesRegex(kind, text):
                    call()


if __name__ == "__main__":
    unittest.main()
