#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# every test in the normal build, the AddressSanitizer+UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build and the Clang build that checks the lock
# annotations (-Wthread-safety as errors), in that order, then the models of
# the thread protocols (step `models`: scripts/check-models.sh, SPIN's
# exhaustive checks of tests/models/*.pml, in build/models).
#
#   scripts/test.sh [preset...]     (default: default asan tsan clang models)
#   scripts/test.sh --help
#
# Output: one line per step and one result line per build, then for each
# build that runs fewer tests than the normal one what it leaves out (the
# sanitizer builds: the benchmark checks, package.fetch and one test that
# caps its address space; clang: the benchmarks, examples and docs); a
# failed step shows its failures in full (a configure or build failure its
# log, a test failure the output of each failed test). The full output of
# each step is in build/logs/<preset>-<step>.log, whose names the step lines
# give. A build that fails does not stop the next one; the exit status is 0
# when every build passed, 1 otherwise.
#
# The Debian packages: when the normal build (preset default) is among the
# presets, the environment variable CI or FM_SCHEDULE_DEB_TEST is set (to
# anything but empty) and the script runs as root, it then also builds the
# packages (cmake --workflow --preset deb, in build/deb) and runs
# tests/package/deb_test.sh, which INSTALLS them and their dependencies into
# this system with apt-get, builds hosts against them, runs lintian on them
# and removes the two packages again. Without all
# three it skips that step and says why. Meant for a fresh CI machine.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
presets=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "scripts/test.sh: unknown option '$arg' (see --help)" >&2; exit 2 ;;
    *) presets+=("$arg") ;;
  esac
done
[[ ${#presets[@]} -gt 0 ]] || presets=(default asan tsan clang models)

scripts/install-deps.sh test
jobs=$(nproc)
logs=build/logs
mkdir -p "$logs"

say() { echo "$*" >&2; }
# Why a build's test count is below the normal build's: what it leaves out,
# from its preset (CMakePresets.json) and the CMake files; empty for default.
left_out() {
  case "$1" in
    asan|tsan) echo "no benchmark checks (label bench: the benchmarks are built only without a" \
                    "sanitizer), no package.fetch (it builds the libraries without the sanitizer)" \
                    "and no HugeThreadCountTest (its capped address space leaves the sanitizer" \
                    "no room)" ;;
    clang) echo "no benchmarks, examples (the demo among them) or reference docs (its preset" \
                "turns them off), so none of their tests" ;;
  esac
}

# "1m05s" for a number of seconds.
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs "$@" with its output in the log $1 (shifted off); on failure prints
# the log in full, less the build's progress lines.
logged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then return 0; fi
  grep -Ev '^\[ *[0-9]+%\] (Building|Linking|Built target)' "$log" >&2 || true
  return 1
}

# The output of each failed test in a ctest log, and ctest's list of them;
# the status line of each without the dots and blanks that pad every test
# name to the longest one.
failed_tests() {
  awk '
    /^ +Start +[0-9]+: / { show = 0; next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      show = /\*\*\*/ && !/Skipped/
      sub(/^ +/, ""); sub(/ \.+/, " "); gsub(/  +/, " ")
    }
    /^[0-9]+% tests passed/ { show = 0 }
    /^The following tests FAILED:/ { list = 1 }
    show || list
  ' "$1" >&2
}

# The models step: one result line, the checks' own lines in its log.
check_models() {
  local log=$logs/models.log start=$SECONDS status=0 lines
  say "== models: SPIN checks of tests/models (log: $log)"
  scripts/check-models.sh --out build/models >"$log" 2>&1 || status=$?
  lines=$(grep -c '^model .*: ok' "$log" || true)
  case $status in
    0) results+=("models: ok: $lines checks passed in $(took $((SECONDS - start)))") ;;
    2) cat "$log" >&2
       results+=("models: FAILED: not checked, spin or a C compiler is missing (log: $log)") ;;
    *) grep -v ': ok (' "$log" >&2 || true
       results+=("models: FAILED: $(grep -c 'FAILED' "$log" || true) checks failed (log: $log)") ;;
  esac
  say "${results[-1]}"
  [[ $status -eq 0 ]] || failed=1
}

results=()
failed=0
for preset in "${presets[@]}"; do
  if [[ "$preset" == models ]]; then
    check_models
    continue
  fi
  log=$logs/$preset
  say "== $preset: configure, build, test (logs: $log-configure.log, -build.log, -test.log)"
  start=$SECONDS
  if ! logged "$log-configure.log" cmake --preset "$preset"; then
    results+=("$preset: FAILED at configure (log: $log-configure.log)")
    say "${results[-1]}"
    failed=1
    continue
  fi
  if ! logged "$log-build.log" cmake --build --preset "$preset" -j "$jobs"; then
    results+=("$preset: FAILED at build (log: $log-build.log)")
    say "${results[-1]}"
    failed=1
    continue
  fi
  built=$((SECONDS - start))
  runner=()
  if [[ "$preset" == tsan ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
    # GCC 12's ThreadSanitizer aborts when the kernel randomises mmap more
    # than it expects; running without address-space randomisation avoids it.
    runner=(setarch "$(uname -m)" -R)
  fi
  start=$SECONDS
  status=0
  "${runner[@]}" ctest --preset "$preset" -j "$jobs" >"$log-test.log" 2>&1 || status=$?
  tested=$((SECONDS - start))
  counts=$(grep -E '^[0-9]+% tests passed' "$log-test.log" | tail -n 1 || true)
  [[ -n "$counts" ]] || counts="ctest ended with status $status and no summary"
  if [[ $status -ne 0 ]]; then
    failed_tests "$log-test.log"
    results+=("$preset: FAILED: $counts (log: $log-test.log)")
    failed=1
  else
    results+=("$preset: ok: $counts; built in $(took "$built"), tested in $(took "$tested")")
  fi
  say "${results[-1]}"

  if [[ "$preset" == default ]]; then
    if [[ -z "${CI:-}" && -z "${FM_SCHEDULE_DEB_TEST:-}" ]]; then
      if [[ $(id -u) -eq 0 ]]; then
        say "== default: Debian packages not tested (set CI or FM_SCHEDULE_DEB_TEST to test them)"
      else
        say "== default: Debian packages not tested (the test needs root, since it installs them," \
            "and CI or FM_SCHEDULE_DEB_TEST set)"
      fi
    elif [[ $(id -u) -ne 0 ]]; then
      say "== default: Debian packages not tested (the test needs root: it installs them)"
    else
      say "== default: Debian packages: build, install, use (log: $log-packages.log)"
      rm -f build/deb/libfm-schedule*.deb
      if logged "$log-packages.log" sh -c \
          'cmake --workflow --preset deb && tests/package/deb_test.sh build/deb/libfm-schedule*.deb'; then
        results+=("default packages: ok")
      else
        results+=("default packages: FAILED (log: $log-packages.log)")
        failed=1
      fi
      say "${results[-1]}"
    fi
  fi
done

say "== results"
for line in "${results[@]}"; do say "$line"; done
if [[ ${#presets[@]} -gt 1 ]]; then
  for preset in "${presets[@]}"; do
    why=$(left_out "$preset")
    [[ -z "$why" ]] || say "   $preset runs fewer tests than default: $why"
  done
fi
if [[ $failed -ne 0 ]]; then
  say "== some builds FAILED; the logs above hold the full output"
  exit 1
fi
say "== all tests passed: ${presets[*]}"
