#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# every test in the normal build, the AddressSanitizer+UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build and the Clang build that checks the lock
# annotations (-Wthread-safety as errors), in that order. Stops at the first
# failure.
#
#   scripts/test.sh [preset...]     (default: default asan tsan clang)
#   scripts/test.sh --help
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
[[ ${#presets[@]} -gt 0 ]] || presets=(default asan tsan clang)

scripts/install-deps.sh test
jobs=$(nproc)

for preset in "${presets[@]}"; do
  echo "== $preset: configure, build, test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  runner=()
  if [[ "$preset" == tsan ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
    # GCC 12's ThreadSanitizer aborts when the kernel randomises mmap more
    # than it expects; running without address-space randomisation avoids it.
    runner=(setarch "$(uname -m)" -R)
  fi
  "${runner[@]}" ctest --preset "$preset" -j "$jobs"

  if [[ "$preset" == default ]]; then
    if [[ -z "${CI:-}" && -z "${FM_SCHEDULE_DEB_TEST:-}" ]]; then
      echo "== default: Debian packages not tested (set CI or FM_SCHEDULE_DEB_TEST, as root)" >&2
    elif [[ $(id -u) -ne 0 ]]; then
      echo "== default: Debian packages not tested (not root: the test installs them)" >&2
    else
      echo "== default: Debian packages: build, install, use" >&2
      rm -f build/deb/libfm-schedule*.deb
      cmake --workflow --preset deb >build/deb-workflow.log 2>&1 ||
        { cat build/deb-workflow.log >&2; exit 1; }
      tests/package/deb_test.sh build/deb/libfm-schedule*.deb
    fi
  fi
done
echo "== all tests passed: ${presets[*]}" >&2
