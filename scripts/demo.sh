#!/usr/bin/env bash
# The main job: installs what is missing, builds the demo host and runs it.
# Arguments are passed to the host.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DFM_SCHEDULE_BUILD_TESTS=OFF \
  -DFM_SCHEDULE_BUILD_BENCH=OFF -DFM_SCHEDULE_BUILD_DOCS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target fm_schedule_demo
exec build/demo/examples/fm_schedule_demo "$@"
