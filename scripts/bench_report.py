#!/usr/bin/env python3
"""Turns the raw results of scripts/bench.sh into docs/benchmarks.md and its
plots: medians over the repetitions, each engine's figure and its ratio to
the bare reactor ("ace"), measured in the same run."""
import argparse
import json
import os
import statistics
import subprocess
from collections import defaultdict

ENGINES = ["fm_schedule", "ace", "asio", "libevent"]
LABEL = {"fm_schedule": "fm_schedule", "ace": "bare reactor", "asio": "Boost.Asio",
         "libevent": "libevent"}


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
        if parts[0].startswith("W7"):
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


def gnuplot(script, work):
    path = os.path.join(work, "plot.gp")
    with open(path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", path], check=True)


def main():
    ap = argparse.ArgumentParser()
    for a in ["ops", "driver", "machine", "started", "command", "reps", "ops-reps", "wait-reps", "out",
              "img",
              "work"]:
        ap.add_argument("--" + a, required=True)
    args = ap.parse_args()

    ops = ops_table(load_ops(args.ops))
    drv = load_driver(args.driver)
    md = []
    w = md.append
    targets = []

    w("# Benchmarks")
    w("")
    w(f"Made by `{args.command.strip()}` on {args.started}; {args.reps} repetitions "
      f"({args.ops_reps} for W1, W2 and W7, {args.wait_reps} for W6 and the longest schedule wait), engines interleaved, every figure the median of the "
      "repetitions. Ratios are against the bare reactor of the same run. The machine is shared: "
      "medians hold from run to run, tails (p99 and beyond, max) move with the load of other "
      "processes, for every engine alike.")
    w("")
    w(f"Machine: {args.machine}.")
    w("")
    w("Engines: **fm_schedule** (this library, 4 worker threads unless said); **bare reactor** "
      "(an `ACE_Reactor` over an `ACE_TP_Reactor` run by the same number of threads, timers "
      "scheduled on it directly: the floor of our engine); **Boost.Asio** (an `io_context` run by "
      "the same number of threads, one `steady_timer` per timer); **libevent** (one loop thread, "
      "pthreads enabled, precise timers). Trace levels are off (threshold at faults, function "
      "tracing off) for every run. The workloads are in `bench/`: `fm_bench_ops` (Google "
      "Benchmark: W1, W2, W7) and `fm_bench_driver` (W3 to W6, the longest schedule wait "
      "and W9).")
    w("")

    # ------------------------------------------------------------------ W1
    w("## W1: schedule+cancel pairs from one host thread")
    w("")
    w("Far-future timers already live (filled while every engine thread was held inside a "
      "callback); microseconds per operation, lower is better. Ratio = bare reactor time / "
      "fm_schedule time (speed relative to the bare reactor). Targets: a pair at least 5 "
      "times as fast as Boost.Asio's, and at 1M live at most twice its cost at 10k.")
    w("")
    lives = sorted({k[2] for k in ops if k[0] == "W1_pair"})
    notes_w1 = []
    for workload, title in [("W1_pair", "schedule+cancel pair"), ("W1_schedule", "schedule only")]:
        w(f"| {title}: live timers | " + " | ".join(LABEL[e] + " (us)" for e in ENGINES) +
          " | fm_schedule vs bare |")
        w("|---|" + "---|" * (len(ENGINES) + 1))
        for live in lives:
            cells = [ops.get((workload, e, live), (None, None))[0] for e in ENGINES]
            r = ratio(cells[1], cells[0])
            w(f"| {live:,} | " + " | ".join(fmt(c, 2) for c in cells) + f" | {fmt(r, 2)}x |")
            if workload == "W1_pair":
                asio = ratio(cells[2], cells[0])
                targets.append((f"W1 pair at {live:,} live >= 5x Boost.Asio", asio,
                                asio is not None and asio >= 5.0))
                libevent = ratio(cells[3], cells[0])
                notes_w1.append(f"{live:,} live: {fmt(libevent, 2)}x libevent's speed")
        w("")
    p10k = ops.get(("W1_pair", "fm_schedule", 10000), (None,))[0]
    p1m = ops.get(("W1_pair", "fm_schedule", 1000000), (None,))[0]
    growth = ratio(p1m, p10k)
    targets.append(("W1 pair cost at 1M live <= 2x cost at 10k", growth,
                    growth is not None and growth <= 2.0))
    w(f"fm_schedule's pair at 1M live costs {fmt(growth, 2)}x its cost at 10k live. "
      "Against libevent (one loop thread, no registry of its own): " + "; ".join(notes_w1) + ".")
    w("")
    w("![W1: cost of a pair against live timers](img/w1_pairs.png)")
    w("")

    # ------------------------------------------------------------------ W2
    w("## W2: schedule+cancel pairs from 8 host threads at once (10k live)")
    w("")
    w("| engine | pairs/s (all threads) | vs bare |")
    w("|---|---|---|")
    bare2 = ops.get(("W2_pair8", "ace", 10000), (None, None))[1]
    for e in ENGINES:
        rate = ops.get(("W2_pair8", e, 10000), (None, None))[1]
        w(f"| {LABEL[e]} | {fmt(rate)} | {fmt(ratio(rate, bare2), 2)}x |")
    w("")
    asio2 = ops.get(("W2_pair8", "asio", 10000), (None, None))[1]
    fm2 = ops.get(("W2_pair8", "fm_schedule", 10000), (None, None))[1]
    r2 = ratio(fm2, asio2)
    targets.append(("W2 ahead of Boost.Asio", r2, r2 is not None and r2 > 1.0))
    w("Target: ahead of Boost.Asio. scheduleTimer and cancelTimer hold the registry lock "
      "exclusively around a call into the timer queue of well under a microsecond; the "
      "host threads take turns for it.")
    w("")

    # ------------------------------------------------------------------ W3
    w("## W3: dispatch throughput")
    w("")
    w("200k one-shot timers due within 200 ms, trivial handler; expiries per second from the "
      "first due time to the last delivery (the due spread caps it at about 1M/s). libevent "
      "has one thread whatever the count.")
    w("")
    w("| threads | " + " | ".join(LABEL[e] for e in ENGINES) + " | fm_schedule vs bare |")
    w("|---|" + "---|" * (len(ENGINES) + 1))
    g3 = group(drv.get("w3", []), "engine", "threads")
    w3 = {}
    for threads in [1, 4]:
        cells = []
        for e in ENGINES:
            t = 1 if e == "libevent" else threads
            v = med([r["per_second"] for r in g3.get((e, t), [])])
            cells.append(v)
            w3[(e, threads)] = v
        r = ratio(cells[0], cells[1])
        targets.append((f"W3 with {threads} thread(s) >= 0.9x", r, r is not None and r >= 0.9))
        w(f"| {threads} | " + " | ".join(fmt(c) for c in cells) + f" | {fmt(r, 2)}x |")
    w("")

    # ------------------------------------------------------------------ W4
    w("## W4: lateness of periodic 10 ms timers")
    w("")
    w("Random phase, 3 s measured after a 100 ms warm-up; lateness = delivery time minus the "
      "planned due time (steady clock), microseconds; delivered = expiries delivered / expiries "
      "planned in the window (the engines skip missed periods).")
    w("")
    g4 = group(drv.get("w4", []), "engine", "timers", "threads")
    w("| timers | threads | engine | p50 | p99 | p99.9 | max | delivered | p99 vs bare |")
    w("|---|---|---|---|---|---|---|---|---|")
    for timers in [100, 1000]:
        for threads in [1, 4]:
            bare99 = med([r["p99_us"] for r in g4.get(("ace", timers, threads), [])])
            for e in ENGINES:
                t = 1 if e == "libevent" else threads
                rs = g4.get((e, timers, t), [])
                if not rs:
                    continue
                vals = [med([r[k] for r in rs]) for k in ["p50_us", "p99_us", "p999_us", "max_us"]]
                deliv = med([r["delivered"] for r in rs])
                r99 = ratio(vals[1], bare99)
                note = f"{fmt(r99, 2)}x" if e != "ace" else ""
                tl = f"{threads}" + (" (1)" if e == "libevent" and threads != 1 else "")
                w(f"| {timers:,} | {tl} | {LABEL[e]} | " + " | ".join(fmt(v) for v in vals) +
                  f" | {deliv * 100:.1f}% | {note} |")
                if e == "fm_schedule":
                    targets.append((f"W4 p99, {timers} timers, {threads} thread(s) <= 1.1x", r99,
                                    r99 is not None and r99 <= 1.1))
    w("")
    w("![W4: lateness distribution](img/w4_lateness.png)")
    w("")

    # ------------------------------------------------------------------ W5
    w("## W5: memory per live timer")
    w("")
    w("RSS growth over 1M far-future timers, each engine in a child process of its own.")
    w("")
    w("| engine | bytes per timer | vs bare |")
    w("|---|---|---|")
    g5 = group(drv.get("w5", []), "engine")
    w5 = {e: med([r["bytes_per_timer"] for r in g5.get((e,), [])]) for e in ENGINES}
    for e in ENGINES:
        d = None if w5[e] is None or w5["ace"] is None else w5[e] - w5["ace"]
        w(f"| {LABEL[e]} | {fmt(w5[e])} | {'+' if d is not None and d >= 0 else ''}{fmt(d)} B |")
    d = None if w5["fm_schedule"] is None or w5["ace"] is None else w5["fm_schedule"] - w5["ace"]
    targets.append(("W5 <= bare + 160 B per timer", d, d is not None and d <= 160))
    w("")

    # ------------------------------------------------------------- W6, W8
    for key, title, text in [
            ("w6", "W6: scheduleTimer while one handler sleeps",
             "One periodic handler sleeps 50 ms every 100 ms; meanwhile a host thread runs "
             "schedule+cancel pairs for 2 s. Duration of one schedule, microseconds."),
            ("w8", "Longest wait of a scheduleTimer under continuous dispatch",
             "200 periodic 1 ms timers keep every thread dispatching (more expiries are due "
             "than the reactor engines deliver); meanwhile a host thread runs schedule+cancel "
             "pairs for 2 s. Duration of one schedule, microseconds.")]:
        w(f"## {title}")
        w("")
        w(text)
        w("")
        w("| engine | pairs in 2 s | p50 | p99 | max | max vs bare |")
        w("|---|---|---|---|---|---|")
        g = group(drv.get(key, []), "engine")
        bare_max = med([r["max_us"] for r in g.get(("ace",), [])])
        for e in ENGINES:
            rs = g.get((e,), [])
            vals = [med([r[k] for r in rs]) for k in ["pairs", "p50_us", "p99_us", "max_us"]]
            rm = ratio(vals[3], bare_max)
            w(f"| {LABEL[e]} | {fmt(vals[0])} | {fmt(vals[1])} | {fmt(vals[2])} | "
              f"{fmt(vals[3])} | {fmt(rm, 2)}x |")
            if key == "w6" and e == "fm_schedule":
                targets.append(("W6 max <= 2x bare", rm, rm is not None and rm <= 2.0))
            if key == "w8" and e == "fm_schedule":
                targets.append(("Longest schedule under continuous dispatch <= bare", rm,
                                rm is not None and rm <= 1.0))
        w("")

    # ------------------------------------------------------------------ W7
    w("## W7: trace calls with levels off")
    w("")
    check = ops.get(("W7_trace_macro_off", None, None), (None,))[0]
    raw = ops.get(("W7_checkValid_off", None, None), (None,))[0]
    func = ops.get(("W7_func_tracer_off", None, None), (None,))[0]
    pair0 = ops.get(("W1_pair", "fm_schedule", 0), (None,))[0]
    w("| call | ns |")
    w("|---|---|")
    w(f"| `checkValid` (client at hand) | {fmt(raw, 2)} |")
    w(f"| `checkValid` as the scheduler's trace macro asks it (`Instance()` each time) | "
      f"{fmt(check, 2)} |")
    w(f"| `FuncTraceWrapper` built and destroyed, function tracing off | {fmt(func, 2)} |")
    w("")
    share = None
    if None not in (check, func, pair0):
        per_pair_ns = 2 * check + 2 * func  # scheduleTimer and cancelTimer: one of each
        share = per_pair_ns / (pair0 * 1000.0) * 100.0
        w(f"A pair runs two function tracers and two level checks: {fmt(per_pair_ns, 1)} ns, "
          f"{share:.4f}% of a W1 pair ({fmt(pair0, 1)} us at 0 live).")
    targets.append(("W7 < 2% of a W1 pair", share, share is not None and share < 2.0))
    w("")

    # ------------------------------------------------------------------ W9
    w("## W9: heap growth per host call under saturation")
    w("")
    w("4 periodic 10 us timers (a little work each) keep every engine thread dispatching, "
      "an expiry always due; meanwhile the host runs 1M schedule+cancel pairs of a far-future "
      "timer, after 100k to warm up. Growth of the heap in use (glibc's `mallinfo2`: "
      "`uordblks + hblkhd`) over the pairs, divided by the pairs; each engine in a child "
      "process of its own, 4 threads (libevent: 1).")
    w("")
    w("| engine | bytes per pair | host pairs/s under saturation |")
    w("|---|---|---|")
    g9 = group(drv.get("w9", []), "engine")
    for e in ENGINES:
        rs = g9.get((e,), [])
        growth = med([r["bytes_per_pair"] for r in rs])
        rate = med([r["pairs_per_s"] for r in rs])
        # Rounded first, so that a growth a hair below zero reads 0.00.
        w(f"| {LABEL[e]} | {fmt(None if growth is None else round(growth, 2) + 0.0, 2)} | "
          f"{fmt(rate)} |")
    w("")

    # ------------------------------------------------------------- targets
    w("## Targets (fm_schedule against the bare reactor, this run)")
    w("")
    w("| target | figure | met |")
    w("|---|---|---|")
    for name, value, ok in targets:
        w(f"| {name} | {fmt(value, 2)} | {'yes' if ok else '**no**'} |")
    w("")

    # ---------------------------------------------------------------- notes
    w("## Where fm_schedule's cost comes from")
    w("")
    w("- A scheduleTimer or cancelTimer (W1, W2, W6) goes straight into the reactor's timer "
      "queue under the queue's own mutex and never takes the reactor's token, which the bare "
      "reactor's calls take (and for which they must wake the worker waiting in `select`). "
      "The waiting worker is woken only for a timer due before every other, by one notice "
      "that is coalesced with any still pending. What is left is the registry (three ordered "
      "tables, the reverse index, the turnstile and the registry lock) and the trace checks.")
    w("- W2: the registry lock is held exclusively around the queue call, so host threads "
      "take turns; that is the price of a registry that always agrees with the reactor.")
    w("- W9: a thread that waits for the reactor's token leaves a wake-up notice in the "
      "reactor's notification queue; workers that always find a timer due never read them, "
      "so the bare reactor grows by about 64 B per host call for as long as it is saturated. "
      "fm_schedule takes no token on these paths and keeps at most one notice pending.")
    w("- W3 with 1 worker: every expiry looks its ID up in the registry, and a one-shot timer's "
      "entries are erased after its dispatch: six descents of trees holding 200k entries, in "
      "due-time order, which is random ID order, so most levels miss the cache. With 4 workers "
      "the token's hand-over per expiry costs more than that, and both engines run at the same "
      "rate.")
    w("- W4: the workers run with a timer slack of 1 ns (the kernel's default, which the bare "
      "reactor keeps, lets a timed wait end up to 50 us late), hence the lower lateness.")
    w("- W5: three tree nodes of 48 B each, taken from the registry's node pool (no per-node "
      "malloc overhead), plus 8 B of reverse index per reactor timer slot.")
    w("- Under continuous dispatch (the longest-wait table) a scheduleTimer's longest waits "
      "are for the turnstile behind a dispatch's registry look-up and for the queue's mutex "
      "while a worker pops an expiry.")
    w("")

    # ------------------------------------------------------------ guidance
    w("## Which thread count to pick")
    w("")
    one, four = w3.get(("fm_schedule", 1)), w3.get(("fm_schedule", 4))
    w(f"- Every expiry passes the reactor's token from thread to thread, so more workers "
      f"deliver fewer expiries per second, not more: {fmt(one)}/s with 1 worker against "
      f"{fmt(four)}/s with 4 in W3. For many short handlers (well under a millisecond), "
      "pick 1 worker; with 1,000 periodic 10 ms timers (100k expiries/s) only 1 worker "
      "keeps up (W4).")
    w("- Pick 2 to 4 workers when handlers block or run long (I/O, sleeps, long "
      "computations): one worker stuck in a handler then does not hold up every other timer. "
      "Size it as the number of handlers that may block at the same time, plus one.")
    w("- Past that, extra workers only add token hand-overs; a host-thread scheduleTimer or "
      "cancelTimer costs about the same whatever the count.")
    w("")

    with open(args.out, "w") as f:
        f.write("\n".join(md) + "\n")

    # ---------------------------------------------------------------- plots
    work = args.work
    dat = os.path.join(work, "w1.dat")
    with open(dat, "w") as f:
        for i, live in enumerate(lives):
            row = [ops.get(("W1_pair", e, live), (None,))[0] for e in ENGINES]
            f.write(f"{i} \"{live:,}\" " + " ".join(fmt(v, 4) if v else "NaN" for v in row) + "\n")
    cols = " , ".join(
        f"'{dat}' using 1:{3 + i}:xtic(2) with linespoints lw 2 title '{LABEL[e]}'"
        for i, e in enumerate(ENGINES))
    gnuplot(f"""set terminal pngcairo size 900,540 noenhanced
set output '{os.path.join(args.img, "w1_pairs.png")}'
set title 'W1: one schedule+cancel pair from a host thread (4 threads)'
set xlabel 'far-future timers already live'
set ylabel 'microseconds per pair (log)'
set logscale y
set grid
set key outside right
set xrange [-0.3:{len(lives) - 0.7}]
plot {cols}
""", work)

    plots = []
    for idx, (timers, threads) in enumerate([(100, 1), (100, 4), (1000, 1), (1000, 4)]):
        lines = []
        for e in ENGINES:
            t = 1 if e == "libevent" else threads
            rs = g4.get((e, timers, t), [])
            if not rs:
                continue
            cdf = rs[0]["cdf_us"]  # the first repetition
            path = os.path.join(work, f"w4_{timers}_{threads}_{e}.dat")
            with open(path, "w") as f:
                for i, v in enumerate(cdf):
                    f.write(f"{max(v, 0.5)} {i / (len(cdf) - 1)}\n")
            lines.append(f"'{path}' using 1:2 with lines lw 2 title '{LABEL[e]}'")
        plots.append((f"{timers} timers, {threads} thread(s)", ", ".join(lines)))
    body = "\n".join(f"set title '{t}'\nplot {p}" for t, p in plots)
    gnuplot(f"""set terminal pngcairo size 1100,800 noenhanced
set output '{os.path.join(args.img, "w4_lateness.png")}'
set multiplot layout 2,2 title 'W4: lateness of periodic 10 ms timers (cumulative share; first repetition)'
set logscale x
set xlabel 'lateness, microseconds (log; values below 0.5 shown at 0.5)'
set ylabel 'share of deliveries'
set grid
set key bottom right
{body}
unset multiplot
""", work)


if __name__ == "__main__":
    main()
