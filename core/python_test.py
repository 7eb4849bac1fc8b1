"""The twk_core extension module writes what the standard json module writes."""
import json
import math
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
        ]
        for value in values:
            for opts in options:
                with self.subTest(value=value, opts=opts):
                    self.assertEqual(twk_core.dumps(value, **opts), json.dumps(value, **opts))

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

    def test_errors_become_python_exceptions(self):
        with self.assertRaises(ValueError):
            twk_core.parse('{"a": }')
        with self.assertRaises(TypeError):
            twk_core.dumps({"a": object()})


if __name__ == "__main__":
    unittest.main()
