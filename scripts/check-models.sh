#!/usr/bin/env bash
# Checks the models of the scheduler's thread protocols (tests/models/*.pml)
# exhaustively with SPIN: for each check it generates the verifier
# (spin -a), compiles it and runs it, a safety check (assertions, invalid end
# states) or a liveness check (the model's LTL formula, acceptance cycles
# under weak fairness: pan -a -f). One line per check: ok with its figures
# (states stored, depth, memory, time), or FAILED with pan's first error and
# the command that replays the trail.
#
#   scripts/check-models.sh [check...]     (default: every check)
#   scripts/check-models.sh --list
#   scripts/check-models.sh --models DIR --out DIR [check...]
#
# --models: where the .pml files are (default tests/models); --out: where
# the verifiers and trails go, one directory per check (default
# build/models). Exit status: 0 when every check passed, 1 when one found
# an error (a trail), 2 when spin or a C compiler is missing, 3 when a
# verifier could not be generated or compiled, or ran out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

# name | model | spin's -D options | safety or liveness
# The bounds: 2-3 workers, 1-2 hosts, 2-3 timers (docs/design.md, "What the
# models check").
checks=(
  "coalescer.safety|wakeup_coalescer.pml|-DWORKERS=2 -DHOSTS=2 -DTIMERS_PER_HOST=1 -DFAILURES=2|safety"
  "coalescer.safety-3w|wakeup_coalescer.pml|-DWORKERS=3 -DHOSTS=1 -DTIMERS_PER_HOST=3 -DFAILURES=2|safety"
  "coalescer.liveness|wakeup_coalescer.pml|-DWORKERS=2 -DHOSTS=2 -DTIMERS_PER_HOST=1 -DFAILURES=2|liveness"
  "coalescer.finalize|wakeup_coalescer.pml|-DWORKERS=2 -DHOSTS=2 -DTIMERS_PER_HOST=1 -DFINALIZE=1|safety"
  "coalescer.finalize-ends|wakeup_coalescer.pml|-DWORKERS=2 -DHOSTS=2 -DTIMERS_PER_HOST=1 -DFINALIZE=1|liveness"
  "drain.safety|drain.pml|-DWORKERS=2 -DTIMERS=3|safety"
  "drain.safety-3w|drain.pml|-DWORKERS=3 -DTIMERS=2|safety"
  "drain.blocked|drain.pml|-DWORKERS=2 -DTIMERS=3 -DBLOCKED=2|liveness"
  "drain.blocked-3w|drain.pml|-DWORKERS=3 -DTIMERS=3 -DBLOCKED=2|liveness"
  "drain.finalize|drain.pml|-DWORKERS=2 -DTIMERS=2 -DFINALIZE=1|safety"
  "drain.finalize-ends|drain.pml|-DWORKERS=2 -DTIMERS=2 -DFINALIZE=1|liveness"
  "cancellation.safety|cancellation.pml|-DWORKERS=2 -DHOSTS=1 -DTIMERS=2|safety"
  "cancellation.safety-2h|cancellation.pml|-DWORKERS=2 -DHOSTS=2 -DTIMERS=2|safety"
  "cancellation.safety-3w|cancellation.pml|-DWORKERS=3 -DHOSTS=1 -DTIMERS=3|safety"
  "spares.safety|spare_workers.pml|-DSPARES=2 -DFINALIZE=1|safety"
  "spares.safety-3|spare_workers.pml|-DSPARES=3 -DFINALIZE=1|safety"
  "spares.leave|spare_workers.pml|-DSPARES=2 -DFINALIZE=0|liveness"
  "spares.finalize-ends|spare_workers.pml|-DSPARES=2 -DFINALIZE=1|liveness"
)

models=tests/models
out=build/models
wanted=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --list) for entry in "${checks[@]}"; do echo "${entry%%|*}"; done; exit 0 ;;
    --models) models=${2:?--models needs a directory}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    -*) echo "check-models: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done
for name in "${wanted[@]}"; do
  found=0
  for entry in "${checks[@]}"; do [[ "${entry%%|*}" == "$name" ]] && found=1; done
  [[ $found -eq 1 ]] || { echo "check-models: no check '$name' (see --list)" >&2; exit 2; }
done

if ! command -v spin >/dev/null 2>&1; then
  echo "check-models: spin is missing (Debian package spin; scripts/install-deps.sh test installs it)" >&2
  exit 2
fi
cc=${CC:-cc}
if ! command -v "$cc" >/dev/null 2>&1; then
  echo "check-models: no C compiler ($cc) to build the verifiers" >&2
  exit 2
fi
models=$(cd "$models" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

status=0
for entry in "${checks[@]}"; do
  IFS='|' read -r name model defines kind <<<"$entry"
  if [[ ${#wanted[@]} -gt 0 && ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$models/$model" "$dir/"
  # Word splitting of $defines is wanted: one -D option per word.
  # shellcheck disable=SC2086
  if ! (cd "$dir" && spin $defines -a "$model") >"$dir/spin.log" 2>&1; then
    echo "model $name: FAILED: spin -a did not generate a verifier (see $dir/spin.log)"
    status=3
    continue
  fi
  # MEMLIM: a state space past the bounds ends the check rather than the
  # machine's memory.
  flags=(-O2 -w -DMEMLIM=4096)
  run=(./pan -m1000000 -n)
  if [[ "$kind" == safety ]]; then
    flags+=(-DSAFETY -DNOCLAIM)
  else
    flags+=(-DNFAIR=8)
    run+=(-a -f)
  fi
  if ! (cd "$dir" && "$cc" "${flags[@]}" -o pan pan.c) >"$dir/cc.log" 2>&1; then
    echo "model $name: FAILED: the verifier does not compile (see $dir/cc.log)"
    status=3
    continue
  fi
  start=$(date +%s.%N)
  (cd "$dir" && "${run[@]}") >"$dir/pan.log" 2>&1 || true
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  log=$dir/pan.log
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$log" | tail -n 1)
  depth=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  memory=$(sed -n 's/^ *\([0-9.]*\)[[:space:]]*total actual memory usage.*/\1/p' "$log" | tail -n 1)
  if grep -q 'out of memory' "$log" || [[ -z "$errors" ]]; then
    echo "model $name: FAILED: the verifier did not finish (see $log)"
    [[ $status -eq 1 ]] || status=3
    continue
  fi
  if [[ "$errors" != 0 ]]; then
    what=$(grep -m 1 -E '^pan:[0-9]+: ' "$log" | sed 's/^pan:[0-9]*: //' || true)
    echo "model $name: FAILED ($kind): ${what:-error} (trail: cd $dir && spin $defines -t -p -g $model)"
    status=1
    continue
  fi
  states=$(printf '%.0f' "$states")
  echo "model $name: ok ($kind): $states states, depth $depth, ${memory} MB, ${took} s"
done
exit "$status"
