#!/usr/bin/env python3
"""Checks of scripts/bench_report.py that need no benchmark run: how it fills
the marked regions of a hand-written document, and that the W4 plot reads the
medians of the repetitions."""
import argparse
import json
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


class RatioDirectionTest(unittest.TestCase):
    """Results in which fm_schedule does twice as well as every other engine
    in every figure (half the time, lateness, wait; twice the rate): every
    "speed vs X" cell of fm_schedule, and every speed target, must read 2.00,
    whatever the figure's own direction."""

    def setUp(self):
        import tempfile
        self.work = tempfile.mkdtemp()
        good = {"fm_schedule": True}

        def time(e):
            return 1.0 if e in good else 2.0

        def rate(e):
            return 2.0 if e in good else 1.0

        benchmarks = []
        for workload in ["W1_pair", "W1_pair_first", "W1_closure_pair", "W1_schedule",
                         "W2_pair8"]:
            for e in report.ENGINES:
                for live in [0, 10000, 1000000]:
                    benchmarks.append({"run_name": f"{workload}/{e}/x/{live}",
                                       "run_type": "iteration", "real_time": time(e),
                                       "items_per_second": rate(e)})
        for name in ["W7_trace_macro_off", "W7_checkValid_off", "W7_func_tracer_off"]:
            benchmarks.append({"run_name": name, "run_type": "iteration", "real_time": 1.0})
        rows = []
        for e in report.ENGINES:
            for threads in report.W3_THREADS:
                rows.append({"workload": "w3", "engine": e, "threads": threads,
                             "per_second": rate(e)})
                rows.append({"workload": "w3b", "engine": e, "threads": threads,
                             "per_second": rate(e)})
            for timers, threads in report.W4_CASES:
                rows.append({"workload": "w4", "engine": e, "timers": timers,
                             "threads": threads, "p50_us": time(e), "p99_us": time(e),
                             "p999_us": time(e), "max_us": time(e), "delivered": 1.0})
            rows.append({"workload": "w5", "engine": e, "bytes_per_timer": 100 * time(e)})
            for key in ["w6", "w8"]:
                rows.append({"workload": key, "engine": e, "pairs": rate(e), "p50_us": time(e),
                             "p99_us": time(e), "max_us": time(e)})
            rows.append({"workload": "w9", "engine": e, "bytes_per_pair": 0.0,
                         "pairs_per_s": rate(e)})
        ops = os.path.join(self.work, "ops.json")
        driver = os.path.join(self.work, "driver.jsonl")
        with open(ops, "w") as f:
            json.dump({"benchmarks": benchmarks}, f)
        with open(driver, "w") as f:
            f.write("\n".join(json.dumps(r) for r in rows) + "\n")
        args = argparse.Namespace(ops=ops, driver=driver, machine="m", started="s",
                                  command="c", reps=1, ops_reps=1, w3_reps=1, wait_reps=1)
        self.report = report.Report(args)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.work)

    def test_every_speed_cell_of_fm_schedule_reads_two(self):
        checked = 0
        for name, lines in self.report.tables.items():
            table = [[c.strip() for c in line.strip("|").split("|")]
                     for line in lines if line.startswith("|") and not line.startswith("|---")]
            if not table:
                continue
            header = table[0]
            for row in table[1:]:
                if any("speed vs" in cell for cell in row):  # the header of a second table
                    header = row
                    continue
                for column, cell in zip(header, row):
                    if "speed vs" not in column:
                        continue
                    if not (column.startswith("fm_schedule") or "fm_schedule" in row):
                        continue
                    expected = "1.00x" if "vs 1 thread" in column else "2.00x"
                    self.assertEqual(cell, expected, f"{name}: {column}: {row}")
                    checked += 1
        self.assertGreater(checked, 0)

    def test_every_speed_target_reads_two(self):
        speeds = [(n, v) for n, v, _ in self.report.targets if "speed vs" in n]
        self.assertTrue(speeds)
        for name, value in speeds:
            expected = 1.0 if "vs 1 thread" in name or "vs 10k" in name else 2.0
            self.assertAlmostEqual(value, expected, msg=name)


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
