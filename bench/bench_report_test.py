#!/usr/bin/env python3
"""Checks of scripts/bench_report.py that need no benchmark run: how it fills
the marked regions of a hand-written document, and that the W4 plot reads the
medians of the repetitions."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import bench_report as report  # noqa: E402  (found through the path above)

TABLES = {"a": ["| x |", "|---|", "| 1 |"], "b": ["Machine: m."]}

DOC = """# Title

Prose before, with a figure copied by hand: 42.

<!-- bench:BEGIN a -->
| stale |
<!-- bench:END a -->

More prose.
<!-- bench:BEGIN b -->
<!-- bench:END b -->
Last line.
"""


class FillTest(unittest.TestCase):
    def test_regions_filled_and_prose_kept(self):
        filled = report.fill(DOC, TABLES)
        self.assertNotIn("| stale |", filled)
        self.assertIn("<!-- bench:BEGIN a -->\n| x |\n|---|\n| 1 |\n<!-- bench:END a -->", filled)
        self.assertIn("<!-- bench:BEGIN b -->\nMachine: m.\n<!-- bench:END b -->", filled)
        outside = [line for line in DOC.split("\n") if line != "| stale |"]
        self.assertEqual([line for line in filled.split("\n")
                          if line not in TABLES["a"] + TABLES["b"]], outside)

    def test_second_run_changes_nothing(self):
        once = report.fill(DOC, TABLES)
        self.assertEqual(report.fill(once, TABLES), once)

    def test_broken_markers_are_refused(self):
        cases = {
            "no END": DOC.replace("<!-- bench:END b -->\n", ""),
            "END of another region": DOC.replace("bench:END a", "bench:END b", 1),
            "region inside a region": DOC.replace("| stale |", "<!-- bench:BEGIN b -->"),
            "unknown table": DOC.replace("bench:BEGIN b", "bench:BEGIN c"),
            "table without region": DOC.replace("<!-- bench:BEGIN b -->\n<!-- bench:END b -->\n",
                                                ""),
            "region twice": DOC + "<!-- bench:BEGIN a -->\n<!-- bench:END a -->\n",
            "END without BEGIN": DOC + "<!-- bench:END a -->\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    report.fill(text, TABLES)


class DocumentTest(unittest.TestCase):
    def test_benchmarks_md_marks_every_table_once(self):
        with open(os.path.join(HERE, "..", "docs", "benchmarks.md")) as f:
            text = f.read()
        report.fill(text, {name: [] for name in report.TABLE_NAMES})


class MedianCdfTest(unittest.TestCase):
    def test_each_quantile_is_the_median_of_the_repetitions(self):
        reps = [{"cdf_us": [3.0, 30.0, 300.0]},  # the first repetition is not the median
                {"cdf_us": [1.0, 10.0, 100.0]},
                {"cdf_us": [2.0, 20.0, 200.0]}]
        self.assertEqual(report.median_cdf(reps), [2.0, 20.0, 200.0])

    def test_no_repetitions_no_curve(self):
        self.assertEqual(report.median_cdf([]), [])


if __name__ == "__main__":
    unittest.main()
