#!/usr/bin/env bash
# The main job: installs what is missing, builds the demo host and runs it.
# Arguments are passed to the host. It runs in the caller's working
# directory, so a relative path such as --json summary.json lands there, and
# its stdout is the demo's alone (the build's output is shown on failure
# only), so that --json - can be piped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$root/build/demo" -DCMAKE_BUILD_TYPE=Release -DFM_SCHEDULE_BUILD_TESTS=OFF \
  -DFM_SCHEDULE_BUILD_BENCH=OFF -DFM_SCHEDULE_BUILD_DOCS=OFF >/dev/null
if ! log=$(cmake --build "$root/build/demo" -j "$(nproc)" --target fm_schedule_demo 2>&1); then
  echo "$log" >&2
  exit 1
fi
exec "$root/build/demo/examples/fm_schedule_demo" "$@"
