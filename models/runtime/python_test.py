"""The twk_runtime extension module: the card calls and safetensors on numpy arrays."""
import os
import pathlib
import tempfile
import unittest

import numpy as np

import twk_runtime


class CardCalls(unittest.TestCase):
    def test_accounting_and_out_of_memory(self):
        self.assertTrue(twk_runtime.device_present())
        self.assertTrue(twk_runtime.is_simulated())
        self.assertIn("simulated", twk_runtime.card_name())
        with twk_runtime.allocate(1000) as block:
            self.assertEqual(block.size, 1000)
            self.assertNotEqual(block.address, 0)
            self.assertEqual(twk_runtime.memory_allocated(), 1024)
            self.assertTrue(twk_runtime.is_initialized())
        self.assertEqual(twk_runtime.memory_allocated(), 0)
        self.assertEqual(twk_runtime.memory_reserved(), 1024)
        self.assertEqual(twk_runtime.memory_stats()["reserved_bytes.all.peak"], 1024)
        twk_runtime.empty_cache()
        self.assertEqual(twk_runtime.memory_reserved(), 0)
        free, total = twk_runtime.mem_get_info()
        self.assertEqual(free, total)

        with self.assertRaises(twk_runtime.OutOfMemoryError) as caught:
            twk_runtime.allocate(total + 1)
        self.assertIsInstance(caught.exception, RuntimeError)
        self.assertTrue(str(caught.exception).startswith("CUDA out of memory. Tried to allocate"))
        with self.assertRaises(ValueError):
            twk_runtime.set_memory_fraction(1.5)
        twk_runtime.set_memory_fraction(0.5)
        self.assertEqual(twk_runtime.memory_fraction(), 0.5)


class Safetensors(unittest.TestCase):
    def test_round_trip_and_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "w.safetensors"
            tensors = {"weight": np.arange(6, dtype=np.float32).reshape(2, 3).T,
                       "mask": np.array([True, False]),
                       "step": np.array(7, dtype=np.int64)}
            twk_runtime.save_file(tensors, path, {"format": "np"})
            loaded = twk_runtime.load_file(path)
            self.assertEqual(sorted(loaded), ["mask", "step", "weight"])
            for name, array in tensors.items():
                self.assertEqual(loaded[name].dtype, array.dtype)
                np.testing.assert_array_equal(loaded[name], array)
            with twk_runtime.safe_open(str(path), framework="np") as f:
                self.assertEqual(f.keys(), ["mask", "step", "weight"])
                self.assertEqual(f.metadata(), {"format": "np"})
                self.assertEqual(f.get_slice("weight").get_shape(), [3, 2])
                self.assertEqual(f.get_slice("weight").get_dtype(), "F32")
                np.testing.assert_array_equal(f.get_tensor("mask"), tensors["mask"])
                with self.assertRaises(KeyError):
                    f.get_tensor("bias")
            with self.assertRaises(ValueError):
                f.keys()  # closed with the scope

            with self.assertRaises(ValueError) as caught:
                twk_runtime.save_file({"z": np.zeros(2, dtype=np.complex64)}, path)
            self.assertEqual(str(caught.exception),
                             f"{path}: entry 'z' has numpy type complex64, which safetensors has "
                             "no code for")
            path.write_bytes(b"abc")
            with self.assertRaises(ValueError) as caught:
                twk_runtime.load_file(path)
            self.assertEqual(str(caught.exception),
                             f"{path}: 3 bytes is too short for a safetensors file")
            with self.assertRaises(ValueError):
                twk_runtime.safe_open(path, framework="pt")

    def test_a_file_whose_name_is_no_utf8_is_written_and_read_in_every_spelling(self):
        with tempfile.TemporaryDirectory() as tmp:
            for form, spell in (("str", os.fsdecode), ("bytes", lambda p: p),
                                ("Path", lambda p: pathlib.Path(os.fsdecode(p)))):
                with self.subTest(form=form):
                    raw = os.path.join(os.fsencode(tmp), b"w_\xff_" + form.encode() + b".safetensors")
                    twk_runtime.save_file({"step": np.array(7, dtype=np.int64)}, spell(raw))
                    self.assertTrue(os.path.isfile(raw))
                    self.assertEqual(int(twk_runtime.load_file(spell(raw))["step"]), 7)
                    with twk_runtime.safe_open(spell(raw)) as f:
                        self.assertEqual(f.keys(), ["step"])
                    # A refusal names the file as os.fsdecode gives it.
                    with self.assertRaises(ValueError) as refused:
                        twk_runtime.save_file({"z": np.zeros(2, dtype=np.complex64)}, spell(raw))
                    self.assertEqual(str(refused.exception), os.fsdecode(raw) + ": entry 'z' has numpy type "
                                     "complex64, which safetensors has no code for")
            with self.assertRaisesRegex(TypeError, "^filename must be a str, bytes or os.PathLike object, not int$"):
                twk_runtime.load_file(3)
            with self.assertRaisesRegex(ValueError, r"^filename: '\\ud800' has no file-system form"):
                twk_runtime.save_file({}, "\ud800")


if __name__ == "__main__":
    unittest.main()
