#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the suite in
# Release, runs every workload against fm_schedule, the bare reactor,
# Boost.Asio and libevent (interleaved, several repetitions), fills the tables
# of docs/benchmarks.md (only between its bench:BEGIN and bench:END markers:
# the prose around them is hand-written) and draws its plots in docs/img/.
#
#   scripts/bench.sh [repetitions]      (default: 3; about fifteen minutes, of
#                                        which W9 takes two a repetition)
#
# The per-operation workloads (W1, W2, W7) run four repetitions more than the
# others, W3 twice as many and one more, and W6 and the longest schedule wait
# two more: they are short, and their figures move most with the load of
# other processes (W3's rate on one worker moved by a fifth between
# repetitions of one run).
#
# The raw results stay in build/bench/results/ (ops.json from Google
# Benchmark, driver.jsonl from fm_bench_driver).
set -euo pipefail
cd "$(dirname "$0")/.."

reps=${1:-3}
ops_reps=$((reps + 4))
wait_reps=$((reps + 2))
w3_reps=$((2 * reps + 1))
scripts/install-deps.sh bench

build=build/bench
results=$build/results
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFM_SCHEDULE_SANITIZER= \
      -DFM_SCHEDULE_BUILD_BENCH=ON -DFM_SCHEDULE_BUILD_TESTS=OFF \
      -DFM_SCHEDULE_BUILD_EXAMPLES=OFF -DFM_SCHEDULE_BUILD_DOCS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fm_bench_ops fm_bench_driver
mkdir -p "$results" docs/img

# Machine line: taken before the run, so that the suite's own load does not
# show in it.
machine="$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')),\
 load average $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)"
started=$(date -u '+%Y-%m-%d %H:%M UTC')

echo "== W1, W2, W7 (Google Benchmark)" >&2
"$build/bench/fm_bench_ops" --benchmark_repetitions="$ops_reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results/ops.json" --benchmark_out_format=json >&2

echo "== W3, W3b, W4, W5, W9, W10, W11, W12, W6, longest schedule wait (driver)" >&2
"$build/bench/fm_bench_driver" --reps "$w3_reps" w3 w3b >"$results/driver.jsonl"
"$build/bench/fm_bench_driver" --reps "$reps" w4 w5 w9 w10 w11 w12 >>"$results/driver.jsonl"
"$build/bench/fm_bench_driver" --reps "$wait_reps" w6 w8 >>"$results/driver.jsonl"

python3 scripts/bench_report.py --ops "$results/ops.json" --driver "$results/driver.jsonl" \
  --machine "$machine" --started "$started" --command "scripts/bench.sh $*" \
  --reps "$reps" --ops-reps "$ops_reps" --w3-reps "$w3_reps" --wait-reps "$wait_reps" --out docs/benchmarks.md --img docs/img --work "$results"
echo "== filled the tables of docs/benchmarks.md" >&2
