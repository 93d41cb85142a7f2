#!/usr/bin/env bash
# The main job: installs what is missing, builds the demo host and runs it.
# Arguments are passed to the host. It runs in the caller's working
# directory, so a relative path such as --json summary.json lands there, and
# its stdout is the demo's alone, so that --json - can be piped: what the
# script itself says (one line per step, and the build's progress lines) goes
# to stderr, the full configure and build output to the logs it names, and
# both in full to stderr when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/demo

step() { echo "demo.sh: $*" >&2; }

step "checking the packages the demo needs"
"$root/scripts/install-deps.sh" demo

mkdir -p "$build"
step "configuring $build (log: $build/configure.log)"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFM_SCHEDULE_BUILD_TESTS=OFF \
  -DFM_SCHEDULE_BUILD_BENCH=OFF -DFM_SCHEDULE_BUILD_DOCS=OFF >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  step "configure failed"
  exit 1
fi

step "building fm_schedule_demo with $(nproc) jobs (log: $build/build.log)"
set +e
cmake --build "$build" -j "$(nproc)" --target fm_schedule_demo 2>&1 | tee "$build/build.log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' || true; } |
  sed -u 's/^/  /' >&2
status=${PIPESTATUS[0]}
set -e
if [[ $status -ne 0 ]]; then
  cat "$build/build.log" >&2
  step "build failed"
  exit 1
fi

step "running fm_schedule_demo $*"
exec "$build/examples/fm_schedule_demo" "$@"
