"""The twk_core extension module writes what the standard json module writes."""
import gc
import json
import math
import random
import struct
import unittest

import twk_core


class TwkCoreModule(unittest.TestCase):
    def test_dumps_matches_standard_library(self):
        values = [
            {"a": [1.0, float("nan")]},
            {"z": 1, "a": {"nested": [True, False, None]}, "é": "ü𝄞"},
            [0.1, 1e-05, 1.5e16, -0.0, float("inf"), -float("inf"), 12345678901234567890],
            [{"a": (1, 2), "b": []}, -2 ** 63, 2 ** 64 - 1, "\x7f\x00\u2028", {}],
        ]
        options = [
            {},
            {"indent": 2},
            {"sort_keys": True, "ensure_ascii": False},
            {"separators": (",", ":")},
            {"indent": -1},
            {"indent": 0, "sort_keys": True},
            {"separators": ("\u3001", "\uff1a")},
        ]
        for value in values:
            for opts in options:
                with self.subTest(value=value, opts=opts):
                    self.assertEqual(twk_core.dumps(value, **opts), json.dumps(value, **opts))

    def test_lone_surrogates_cross_as_the_standard_library_keeps_them(self):
        texts = ['"r\\ud800"', '{"\\udc00": ["\\ud800\\ud800", "x\\udbff\\ue000"]}']
        for text in texts:
            with self.subTest(text):
                value = json.loads(text)
                self.assertEqual(twk_core.parse(text), value)
                self.assertEqual(twk_core.dumps(value), json.dumps(value))
                self.assertEqual(twk_core.dumps(twk_core.parse(text)), json.dumps(value))

    def test_floats_of_every_size_match_the_standard_library(self):
        rng = random.Random(7)
        values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
                  for _ in range(20000)]
        values += [rng.randrange(10 ** rng.randrange(1, 20)) / 10 ** rng.randrange(0, 25)
                   for _ in range(20000)]
        values += [float(10 ** k) for k in range(25)] + [-(10.0 ** -k) for k in range(25)]
        self.assertEqual(twk_core.dumps(values), json.dumps(values))

    def test_keys_that_are_not_text_read_as_the_standard_library_writes_them(self):
        value = {float("nan"): 1, float("inf"): 2, -float("inf"): 3, 0.5: 4, 1e16: 5, 7: 6,
                 None: 7, False: 8, 2 ** 70: 9}
        for opts in [{}, {"indent": -1}]:
            with self.subTest(opts=opts):
                self.assertEqual(twk_core.dumps(value, **opts), json.dumps(value, **opts))

    def test_parse_keeps_order_and_non_finite(self):
        parsed = twk_core.parse('{"b": 1, "a": [NaN, Infinity, -Infinity, "x"]}')
        self.assertEqual(list(parsed), ["b", "a"])
        self.assertTrue(math.isnan(parsed["a"][0]))
        self.assertEqual(parsed["a"][1:], [math.inf, -math.inf, "x"])

    def test_parse_leaves_the_garbage_collector_as_it_found_it(self):
        self.assertTrue(gc.isenabled())
        twk_core.parse('[{"a": [1]}]')
        self.assertTrue(gc.isenabled())
        with self.assertRaises(ValueError):
            twk_core.parse('[{"a": [1]}')
        self.assertTrue(gc.isenabled())
        gc.disable()
        try:
            twk_core.parse('[{"a": [1]}]')
            self.assertFalse(gc.isenabled())
        finally:
            gc.enable()

    def test_errors_become_python_exceptions(self):
        with self.assertRaises(ValueError):
            twk_core.parse('{"a": }')
        with self.assertRaises(TypeError):
            twk_core.dumps({"a": object()})


if __name__ == "__main__":
    unittest.main()
