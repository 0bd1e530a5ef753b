#!/usr/bin/env bash
# The test command: installs what is missing, builds everything in build/ and
# runs the whole suite on the virtual CAN bus.
#   scripts/test.sh [build dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true

bash scripts/setup.sh
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja "$@" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build"
jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8   # most tests wait on the bus or the 2 s cycle, not the CPU
ctest --test-dir "$build" -j "$jobs" --output-on-failure ${ZQN_CTEST_ARGS:-}
