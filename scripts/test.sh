#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# every test in the normal build, the AddressSanitizer+UndefinedBehaviorSanitizer
# build and the ThreadSanitizer build, in that order. Stops at the first failure.
#
#   scripts/test.sh [preset...]     (default: default asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(default asan tsan)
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
done
echo "== all tests passed: ${presets[*]}" >&2
