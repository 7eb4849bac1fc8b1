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
        ]
        options = [
            {},
            {"indent": 2},
            {"sort_keys": True, "ensure_ascii": False},
            {"separators": (",", ":")},
        ]
        for value in values:
            for opts in options:
                with self.subTest(value=value, opts=opts):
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
