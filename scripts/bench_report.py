#!/usr/bin/env python3
"""Renders the raw results of scripts/bench.sh into docs/benchmarks.md and its
plots: medians over the repetitions, each engine's figure and its ratio to
the bare reactor ("ace", ACE's TP reactor used directly), measured in the same
run.

Every ratio column and every ratio target reads "speed vs X", higher is
better: X's time (or lateness, or wait) over the engine's, or the engine's
rate over X's; above 1.00x the engine does better than X.

docs/benchmarks.md is hand-written; this script only replaces what lies
between a pair of markers

    <!-- bench:BEGIN name -->
    ...
    <!-- bench:END name -->

with the table (or line) called `name`, and leaves everything outside the
markers as it is. Running it twice on the same results changes nothing. A
marker pair that names no table, an unpaired marker, or a table without its
markers, is an error: the document is then left untouched.

Tables: run (how and where the figures were made), w1, w2, w3, w3b, w4, w5, w6,
w8, w7, w9, w10, w11, w12 and targets. Plots: docs/img/w1_pairs.png and
docs/img/w4_lateness.png, drawn from the same medians as the tables."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict

ENGINES = ["fm_schedule", "ace", "asio", "libevent"]
LABEL = {"fm_schedule": "fm_schedule", "ace": "bare reactor", "asio": "Boost.Asio",
         "libevent": "libevent"}
W4_CASES = [(100, 1), (100, 4), (1000, 1), (1000, 4)]
W3_THREADS = [1, 2, 4, 8]
# The tables, in the order they are made (the targets table last: the others
# add its rows).
TABLE_NAMES = ["run", "w1", "w2", "w3", "w3b", "w4", "w5", "w6", "w8", "w7", "w9", "w10", "w11",
               "w12", "targets"]
# W12 runs fm_schedule twice: with as many spare workers as threads, and with
# none; its starvation limit is the default.
W12_ENGINES = ["fm_schedule", "fm_schedule_off", "ace", "asio", "libevent"]
W12_LABEL = dict(LABEL, fm_schedule="fm_schedule, spares = threads",
                 fm_schedule_off="fm_schedule, spares off")
W12_LIMIT_US = 20000

MARKER = re.compile(r"^<!-- bench:(BEGIN|END) ([A-Za-z0-9_-]+) -->$")


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "-"
    if abs(value) >= 1000 and digits <= 1:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def speed_of_time(engine, other):
    """Speed vs `other` from two times (lower is better): other / engine."""
    return ratio(other, engine)


def speed_of_rate(engine, other):
    """Speed vs `other` from two rates (higher is better): engine / other."""
    return ratio(engine, other)


def times(value):
    return "-" if value is None else f"{fmt(value, 2)}x"


def load_ops(path):
    """Google Benchmark results: per benchmark name, the list of repetitions."""
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs[b["run_name"]].append(b)
    return runs


def ops_table(runs):
    """(workload, engine, live) -> median real time per op (us) and items/s."""
    out = {}
    for name, reps in runs.items():
        parts = name.split("/")
        if parts[0].startswith("W7") or parts[0].startswith("W1_floor"):
            out[(parts[0], None, None)] = (med([r["real_time"] for r in reps]), None)
            continue
        workload, engine, live = parts[0], parts[1], int(parts[3])
        time_us = med([r["real_time"] for r in reps])
        rate = med([r.get("items_per_second") for r in reps])
        out[(workload, engine, live)] = (time_us, rate)
    return out


def load_driver(path):
    rows = defaultdict(list)
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                r = json.loads(line)
                rows[r["workload"]].append(r)
    return rows


def group(rows, *keys):
    g = defaultdict(list)
    for r in rows:
        g[tuple(r[k] for k in keys)].append(r)
    return g


def w4_rows(g4, engine, timers, threads):
    """The W4 repetitions of one case; libevent has one thread whatever the count."""
    return g4.get((engine, timers, 1 if engine == "libevent" else threads), [])


def median_cdf(reps):
    """The W4 lateness distribution the tables describe: at each quantile, the
    median over the repetitions of that quantile."""
    cdfs = [r["cdf_us"] for r in reps if r.get("cdf_us")]
    if not cdfs:
        return []
    length = min(len(c) for c in cdfs)
    return [statistics.median(c[i] for c in cdfs) for i in range(length)]


class Report:
    """The generated tables by name, and the targets they check, in order."""

    def __init__(self, args):
        self.args = args
        self.ops = ops_table(load_ops(args.ops))
        self.drv = load_driver(args.driver)
        self.tables = {}
        self.targets = []
        self.lives = sorted({k[2] for k in self.ops if k[0] == "W1_pair"})
        self.g4 = group(self.drv.get("w4", []), "engine", "timers", "threads")
        build = {"run": self.run, "w1": self.w1, "w2": self.w2, "w3": self.w3,
                 "w3b": self.w3b, "w4": self.w4,
                 "w5": self.w5, "w6": lambda: self.waits("w6"), "w8": lambda: self.waits("w8"),
                 "w7": self.w7, "w9": self.w9, "w10": self.w10, "w11": self.w11,
                 "w12": self.w12, "targets": self.target_table}
        for name in TABLE_NAMES:
            self.tables[name] = build[name]()

    def target(self, name, value, ok):
        self.targets.append((name, value, ok))

    def run(self):
        a = self.args
        return [f"Made by `{a.command.strip()}` on {a.started}; {a.reps} repetitions "
                f"({a.ops_reps} for W1, W2 and W7, {a.w3_reps} for W3, {a.wait_reps} for W6 "
                "and the longest schedule wait).",
                "",
                f"Machine: {a.machine}."]

    def w1(self):
        out = []
        for workload, title in [("W1_pair", "schedule+cancel pair, the new timer last"),
                                ("W1_pair_first", "pair, the new timer first (1 s)"),
                                ("W1_schedule", "schedule only")]:
            if out:
                out.append("")
            out.append(f"| {title}: live timers | " +
                       " | ".join(LABEL[e] + " (us)" for e in ENGINES) +
                       " | fm_schedule speed vs bare | fm_schedule speed vs libevent |")
            out.append("|---|" + "---|" * (len(ENGINES) + 2))
            for live in self.lives:
                cells = [self.ops.get((workload, e, live), (None, None))[0] for e in ENGINES]
                out.append(f"| {live:,} | " + " | ".join(fmt(c, 2) for c in cells) +
                           f" | {times(speed_of_time(cells[0], cells[1]))}"
                           f" | {times(speed_of_time(cells[0], cells[3]))} |")
                if workload == "W1_pair":
                    asio = speed_of_time(cells[0], cells[2])
                    self.target(f"W1 pair at {live:,} live: speed vs Boost.Asio >= 5", asio,
                                asio is not None and asio >= 5.0)
                    event = speed_of_time(cells[0], cells[3])
                    self.target(f"W1 pair at {live:,} live: speed vs libevent >= 1", event,
                                event is not None and event >= 1.0)
                if workload == "W1_pair_first":
                    event = speed_of_time(cells[0], cells[3])
                    self.target(f"W1 pair, new timer first, at {live:,} live: speed vs libevent"
                                " >= 1.3", event, event is not None and event >= 1.3)
        p10k = self.ops.get(("W1_pair", "fm_schedule", 10000), (None,))[0]
        p1m = self.ops.get(("W1_pair", "fm_schedule", 1000000), (None,))[0]
        vs_10k = speed_of_time(p1m, p10k)
        self.target("W1 pair at 1M live: speed vs 10k live >= 0.87 (cost at most 1.15x)", vs_10k,
                    vs_10k is not None and vs_10k >= 1 / 1.15)
        for live, least in [(10000, 0.55), (1000000, 0.5)]:
            ours = self.ops.get(("W1_pair", "fm_schedule", live), (None,))[0]
            theirs = self.ops.get(("W1_pair", "libevent", live), (None,))[0]
            event = speed_of_time(ours, theirs)
            self.target(f"W1 pair at {live:,} live: speed vs libevent >= {least}", event,
                        event is not None and event >= least)
        # The closure's pair against the handler's, fm_schedule only.
        out.append("")
        out.append("| closure pair: live timers | fm_schedule closure (us) | fm_schedule handler"
                   " (us) | closure cost vs handler |")
        out.append("|---|---|---|---|")
        for live in self.lives:
            closure = self.ops.get(("W1_closure_pair", "fm_schedule", live), (None,))[0]
            handler = self.ops.get(("W1_pair", "fm_schedule", live), (None,))[0]
            cost = None if closure is None or not handler else closure / handler
            out.append(f"| {live:,} | {fmt(closure, 2)} | {fmt(handler, 2)} | {times(cost)} |")
            self.target(f"W1 closure pair at {live:,} live: cost vs handler pair <= 1.3", cost,
                        cost is not None and cost <= 1.3)
        out.append("")
        out.extend(self.w1_floor())
        return out

    def w1_floor(self):
        """What a pair cannot do without, each piece timed alone (ns), and the
        fastest pair they allow against libevent's whole pair."""
        pieces = [("W1_floor_registry_lock", "the registry's read-write mutex, an exclusive hold", 2),
                  ("W1_floor_queue_mutex", "the timer queue's recursive mutex, a hold", 2),
                  ("W1_floor_clock", "the queue's clock, a read", 1),
                  ("W1_floor_tables", "the three ordered tables, an insert and an erase each"
                   " (10k live)", 1)]
        out = ["| what a pair cannot do without, each alone | ns | in a pair | ns a pair |",
               "|---|---|---|---|"]
        total = 0.0
        for name, title, count in pieces:
            ns = self.ops.get((name, None, None), (None,))[0]
            total = None if ns is None or total is None else total + count * ns
            out.append(f"| {title} | {fmt(ns)} | {count} |"
                       f" {fmt(None if ns is None else count * ns)} |")
        out.append(f"| all of them | | | {fmt(total)} |")
        for live in [10000, 1000000]:
            theirs = self.ops.get(("W1_pair", "libevent", live), (None,))[0]
            theirs_ns = None if theirs is None else theirs * 1000.0
            best = None if theirs_ns is None or not total else theirs_ns / total
            out.append(f"| libevent's whole pair at {live:,} live, and the most these allow"
                       f" fm_schedule against it | {fmt(theirs_ns)} | | {times(best)} |")
        return out

    def w2(self):
        out = ["| engine | pairs/s (all threads) | speed vs bare |", "|---|---|---|"]
        rates = {e: self.ops.get(("W2_pair8", e, 10000), (None, None))[1] for e in ENGINES}
        for e in ENGINES:
            out.append(f"| {LABEL[e]} | {fmt(rates[e])} | "
                       f"{times(speed_of_rate(rates[e], rates['ace']))} |")
        r2 = speed_of_rate(rates["fm_schedule"], rates["asio"])
        self.target("W2: speed vs Boost.Asio >= 1.5", r2, r2 is not None and r2 >= 1.5)
        return out

    def w3(self):
        out = ["| threads | " + " | ".join(LABEL[e] for e in ENGINES) +
               " | fm_schedule speed vs bare | fm_schedule speed vs 1 thread"
               " | fm_schedule speed vs Boost.Asio |",
               "|---|" + "---|" * (len(ENGINES) + 3)]
        g3 = group(self.drv.get("w3", []), "engine", "threads")
        one = None
        for threads in W3_THREADS:
            cells = [med([r["per_second"] for r in g3.get((e, 1 if e == "libevent" else threads),
                                                           [])])
                     for e in ENGINES]
            if threads == 1:
                one = cells[0]
            r = speed_of_rate(cells[0], cells[1])
            vs_one = speed_of_rate(cells[0], one)
            vs_asio = speed_of_rate(cells[0], cells[2])
            if threads == 1:
                self.target("W3, 1 thread: speed vs bare >= 1", r, r is not None and r >= 1.0)
            if threads == 4:
                self.target("W3, 4 threads: speed vs 1 thread >= 1", vs_one,
                            vs_one is not None and vs_one >= 1.0)
                self.target("W3, 4 threads: speed vs Boost.Asio >= 0.5", vs_asio,
                            vs_asio is not None and vs_asio >= 0.5)
            out.append(f"| {threads} | " + " | ".join(fmt(c) for c in cells) +
                       f" | {times(r)} | {times(vs_one)} | {times(vs_asio)} |")
        return out

    def w3b(self):
        rows = self.drv.get("w3b", [])
        g = group(rows, "engine", "threads")
        engines = ["fm_schedule", "asio", "libevent"]
        out = ["| threads | " + " | ".join(LABEL[e] + " (expiries/s)" for e in engines) +
               " | fm_schedule speed vs Boost.Asio | fm_schedule speed vs 1 thread |",
               "|---|" + "---|" * (len(engines) + 2)]
        one = None
        for threads in [1, 4]:
            cells = [med([r["per_second"] for r in g.get((e, 1 if e == "libevent" else threads),
                                                          [])]) for e in engines]
            if threads == 1:
                one = cells[0]
            vs_asio = speed_of_rate(cells[0], cells[1])
            vs_one = speed_of_rate(cells[0], one)
            out.append(f"| {threads} | " + " | ".join(fmt(c) for c in cells) +
                       f" | {times(vs_asio)} | {times(vs_one)} |")
            if threads == 1:
                self.target("W3b (400k in 20 ms), 1 thread: speed vs Boost.Asio >= 0.6", vs_asio,
                            vs_asio is not None and vs_asio >= 0.6)
            else:
                self.target("W3b, 4 threads: speed vs Boost.Asio >= 1", vs_asio,
                            vs_asio is not None and vs_asio >= 1.0)
                self.target("W3b, 4 threads: speed vs 1 thread >= 1", vs_one,
                            vs_one is not None and vs_one >= 1.0)
        return out

    def w4(self):
        out = ["| timers | threads | engine | p50 | p99 | p99.9 | max | delivered "
               "| p99: speed vs bare |",
               "|---|---|---|---|---|---|---|---|---|"]
        for timers, threads in W4_CASES:
            bare99 = med([r["p99_us"] for r in w4_rows(self.g4, "ace", timers, threads)])
            for e in ENGINES:
                rs = w4_rows(self.g4, e, timers, threads)
                if not rs:
                    continue
                vals = [med([r[k] for r in rs]) for k in ["p50_us", "p99_us", "p999_us", "max_us"]]
                deliv = med([r["delivered"] for r in rs])
                r99 = speed_of_time(vals[1], bare99)
                note = times(r99) if e != "ace" else ""
                tl = f"{threads}" + (" (1)" if e == "libevent" and threads != 1 else "")
                out.append(f"| {timers:,} | {tl} | {LABEL[e]} | " +
                           " | ".join(fmt(v) for v in vals) +
                           f" | {deliv * 100:.1f}% | {note} |")
                if e == "fm_schedule":
                    self.target(f"W4 p99, {timers} timers, {threads} thread(s): speed vs bare "
                                ">= 0.91 (p99 at most 1.1x)", r99,
                                r99 is not None and r99 >= 1 / 1.1)
                    if (timers, threads) == (1000, 4):
                        asio99 = med([r["p99_us"] for r in w4_rows(self.g4, "asio", timers,
                                                                     threads)])
                        ra = speed_of_time(vals[1], asio99)
                        self.target("W4 1,000 timers, 4 threads: 100% delivered", deliv,
                                    deliv is not None and deliv >= 0.9995)
                        self.target("W4 p99, 1,000 timers, 4 threads: speed vs Boost.Asio >= 1",
                                    ra, ra is not None and ra >= 1.0)
        return out

    def w5(self):
        out = ["| engine | bytes per timer | more than bare |", "|---|---|---|"]
        g5 = group(self.drv.get("w5", []), "engine")
        w5 = {e: med([r["bytes_per_timer"] for r in g5.get((e,), [])]) for e in ENGINES}

        def over_bare(e):
            return None if w5[e] is None or w5["ace"] is None else w5[e] - w5["ace"]

        for e in ENGINES:
            d = over_bare(e)
            out.append(f"| {LABEL[e]} | {fmt(w5[e])} | "
                       f"{'+' if d is not None and d >= 0 else ''}{fmt(d)} B |")
        self.target("W5 <= 300 B per timer", w5["fm_schedule"],
                    w5["fm_schedule"] is not None and w5["fm_schedule"] <= 300)
        return out

    def waits(self, key):
        out = ["| engine | pairs in 2 s | p50 | p99 | max | max: speed vs bare |",
               "|---|---|---|---|---|---|"]
        g = group(self.drv.get(key, []), "engine")
        bare_max = med([r["max_us"] for r in g.get(("ace",), [])])
        for e in ENGINES:
            rs = g.get((e,), [])
            vals = [med([r[k] for r in rs]) for k in ["pairs", "p50_us", "p99_us", "max_us"]]
            rm = speed_of_time(vals[3], bare_max)
            out.append(f"| {LABEL[e]} | {fmt(vals[0])} | {fmt(vals[1])} | {fmt(vals[2])} | "
                       f"{fmt(vals[3])} | {times(rm)} |")
            if e == "fm_schedule" and key == "w6":
                self.target("W6 max: speed vs bare >= 0.5", rm, rm is not None and rm >= 0.5)
            if e == "fm_schedule" and key == "w8":
                self.target("Longest schedule under continuous dispatch: speed vs bare >= 1", rm,
                            rm is not None and rm >= 1.0)
        return out

    def w7(self):
        check = self.ops.get(("W7_trace_macro_off", None, None), (None,))[0]
        raw = self.ops.get(("W7_checkValid_off", None, None), (None,))[0]
        func = self.ops.get(("W7_func_tracer_off", None, None), (None,))[0]
        pair0 = self.ops.get(("W1_pair", "fm_schedule", 0), (None,))[0]
        per_pair = None if None in (check, func) else 2 * check + 2 * func
        share = None
        if per_pair is not None and pair0:
            share = per_pair / (pair0 * 1000.0) * 100.0
        self.target("W7 < 2% of a W1 pair", share, share is not None and share < 2.0)
        return ["| call | ns |",
                "|---|---|",
                f"| `checkValid` (client at hand) | {fmt(raw, 2)} |",
                "| `checkValid` as the scheduler's trace macro asks it (`Instance()` each time) | "
                f"{fmt(check, 2)} |",
                f"| `FuncTraceWrapper` built and destroyed, function tracing off | {fmt(func, 2)} |",
                f"| one pair's trace calls: two of each of the last two | {fmt(per_pair, 2)} |"]

    def w9(self):
        out = ["| engine | bytes per pair | host pairs/s under saturation |", "|---|---|---|"]
        g9 = group(self.drv.get("w9", []), "engine")
        for e in ENGINES:
            rs = g9.get((e,), [])
            growth = med([r["bytes_per_pair"] for r in rs])
            rate = med([r["pairs_per_s"] for r in rs])
            # Rounded first, so that a growth a hair below zero reads 0.00.
            out.append(f"| {LABEL[e]} | "
                       f"{fmt(None if growth is None else round(growth, 2) + 0.0, 2)} | "
                       f"{fmt(rate)} |")
        return out

    def w10(self):
        g10 = group(self.drv.get("w10", []), "call", "live")
        lives = sorted({r["live"] for r in self.drv.get("w10", [])})
        calls = []
        for r in self.drv.get("w10", []):
            if r["call"] not in calls:
                calls.append(r["call"])
        out = ["| call | " + " | ".join(f"{live:,} live: longest gap (us) / call (ms)"
                                        for live in lives) + " |",
               "|---|" + "---|" * len(lives)]
        for call in calls:
            cells = []
            for live in lives:
                rs = g10.get((call, live), [])
                gap = med([r["gap_max_us"] for r in rs])
                took = med([r["call_ms"] for r in rs])
                cells.append(f"{fmt(gap, 0)} / {fmt(took, 1)}")
                if live == max(lives):
                    self.target(f"W10 {call} among {live:,} live: longest gap of a 1 ms timer "
                                "< 25,000 us", gap, gap is not None and gap < 25000)
            out.append(f"| `{call}` | " + " | ".join(cells) + " |")
        return out

    def w11(self):
        g11 = group(self.drv.get("w11", []), "engine", "live")
        lives = sorted({r["live"] for r in self.drv.get("w11", [])})
        out = ["| engine | threads | " + " | ".join(f"{live:,} live: wake-ups/s" for live in lives)
               + " |",
               "|---|---|" + "---|" * len(lives)]
        for e in ENGINES:
            rows = [g11.get((e, live), []) for live in lives]
            threads = med([r["threads"] for rs in rows for r in rs])
            cells = [fmt(med([r["wakeups_per_s"] for r in rs]), 1) for rs in rows]
            out.append(f"| {LABEL[e]} | {fmt(threads, 0)} | " + " | ".join(cells) + " |")
        return out

    def w12(self):
        rows = self.drv.get("w12", [])
        g12 = group(rows, "engine", "threads")
        threads = sorted({r["threads"] for r in rows})
        out = ["| engine | threads | longest heartbeat gap (ms) | lateness p99 (ms) | delivered |",
               "|---|---|---|---|---|"]
        for t in threads:
            for e in W12_ENGINES:
                rs = g12.get((e, t), [])
                if not rs:
                    continue
                gap = med([r["longest_gap_us"] for r in rs])
                out.append(f"| {W12_LABEL[e]} | {t} | {fmt(gap / 1000, 1)} | "
                           f"{fmt(med([r['p99_us'] for r in rs]) / 1000, 1)} | "
                           f"{fmt(100 * med([r['delivered'] for r in rs]), 0)} % |")
                if e == "fm_schedule":
                    self.target(f"W12 longest gap with spares, {t} thread(s) <= 3 limits "
                                f"({3 * W12_LIMIT_US:,} us)", gap, gap <= 3 * W12_LIMIT_US)
        return out

    def target_table(self):
        out = ["| target | figure | met |", "|---|---|---|"]
        for name, value, ok in self.targets:
            out.append(f"| {name} | {fmt(value, 2)} | {'yes' if ok else '**no**'} |")
        return out


def fill(text, tables):
    """`text` with every marked region's content replaced by its table."""
    out = []
    open_name = None
    seen = set()
    for number, line in enumerate(text.split("\n"), 1):
        m = MARKER.match(line.strip())
        if not m:
            if open_name is None:
                out.append(line)
            continue
        kind, name = m.groups()
        if kind == "BEGIN":
            if open_name is not None:
                raise ValueError(f"line {number}: bench:BEGIN {name} inside region {open_name}")
            if name not in tables:
                raise ValueError(f"line {number}: no table called '{name}' "
                                 f"(known: {', '.join(tables)})")
            if name in seen:
                raise ValueError(f"line {number}: region '{name}' marked twice")
            open_name = name
            out.append(line)
            out.extend(tables[name])
        else:
            if name != open_name:
                raise ValueError(f"line {number}: bench:END {name} closes "
                                 f"{open_name or 'no region'}")
            seen.add(name)
            open_name = None
            out.append(line)
    if open_name is not None:
        raise ValueError(f"region '{open_name}' has no bench:END")
    missing = [name for name in tables if name not in seen]
    if missing:
        raise ValueError(f"no region for: {', '.join(missing)}")
    return "\n".join(out)


def gnuplot(script, work, name):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", path], check=True)


def log_range(values, margin=1.6):
    """A log axis' range from the data's smallest and largest value, with a
    margin (a factor) on each side."""
    values = [v for v in values if v is not None and v > 0]
    if not values:
        return "[*:*]"
    low, high = min(values) / margin, max(values) * margin
    return f"[{low:.6g}:{high:.6g}]"


def plot_w1(report, img, work):
    dat = os.path.join(work, "w1.dat")
    values = []
    with open(dat, "w") as f:
        f.write("# x, live timers, median us per pair: " + " ".join(ENGINES) + "\n")
        for i, live in enumerate(report.lives):
            row = [report.ops.get(("W1_pair", e, live), (None,))[0] for e in ENGINES]
            values.extend(row)
            f.write(f"{i} \"{live:,}\" " + " ".join(f"{v:.6g}" if v else "NaN" for v in row) +
                    "\n")
    cols = ", ".join(
        f"'{dat}' using 1:{3 + i}:xtic(2) with linespoints lw 2 pt 7 title '{LABEL[e]}'"
        for i, e in enumerate(ENGINES))
    gnuplot(f"""set terminal pngcairo size 900,560 noenhanced
set output '{os.path.join(img, "w1_pairs.png")}'
set title 'W1: one schedule+cancel pair from a host thread (4 threads; median of the repetitions)'
set xlabel 'far-future timers already live'
set ylabel 'microseconds per pair (log)'
set logscale y
set yrange {log_range(values)}
set grid
set key outside below center horizontal
set rmargin 5
set xrange [-0.3:{len(report.lives) - 0.7}]
plot {cols}
""", work, "w1.gp")


def plot_w4(report, img, work):
    plots = []
    for timers, threads in W4_CASES:
        lines = []
        for e in ENGINES:
            cdf = median_cdf(w4_rows(report.g4, e, timers, threads))
            if len(cdf) < 2:
                continue
            path = os.path.join(work, f"w4_{timers}_{threads}_{e}.dat")
            with open(path, "w") as f:
                f.write("# lateness (us, median over the repetitions), share of deliveries\n")
                for i, v in enumerate(cdf):
                    f.write(f"{max(v, 0.5):.6g} {i / (len(cdf) - 1):.6g}\n")
            lines.append(f"'{path}' using 1:2 with lines lw 2 title '{LABEL[e]}'")
        if lines:
            plots.append((f"{timers:,} timers, {threads} thread(s)", ", ".join(lines)))
    body = "\n".join(f"set title '{t}'\nplot {p}" for t, p in plots)
    gnuplot(f"""set terminal pngcairo size 1100,900 noenhanced
set output '{os.path.join(img, "w4_lateness.png")}'
set multiplot layout 2,2 title 'W4: lateness of periodic 10 ms timers (cumulative share; at each quantile the median of the repetitions)'
set logscale x
set xlabel 'lateness, microseconds (log; values below 0.5 shown at 0.5)'
set ylabel 'share of deliveries'
set yrange [0:1]
set grid
set key outside below center horizontal
set rmargin 5
{body}
unset multiplot
""", work, "w4.gp")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ops", required=True, help="fm_bench_ops' JSON output")
    ap.add_argument("--driver", required=True, help="fm_bench_driver's JSON lines")
    ap.add_argument("--machine", required=True, help="the machine line")
    ap.add_argument("--started", required=True, help="when the run started")
    ap.add_argument("--command", required=True, help="the command that made the results")
    ap.add_argument("--reps", required=True)
    ap.add_argument("--ops-reps", required=True)
    ap.add_argument("--w3-reps", required=True)
    ap.add_argument("--wait-reps", required=True)
    ap.add_argument("--out", required=True,
                    help="the document whose marked regions are filled (read, then rewritten)")
    ap.add_argument("--img", required=True, help="directory of the plots")
    ap.add_argument("--work", required=True, help="directory of the plots' data and scripts")
    args = ap.parse_args()

    report = Report(args)
    with open(args.out) as f:
        text = f.read()
    try:
        filled = fill(text, report.tables)
    except ValueError as error:
        sys.exit(f"bench_report: {args.out}: {error}")
    if filled != text:
        with open(args.out, "w") as f:
            f.write(filled)

    os.makedirs(args.img, exist_ok=True)
    plot_w1(report, args.img, args.work)
    plot_w4(report, args.img, args.work)


if __name__ == "__main__":
    main()
