#!/usr/bin/env bash
# Runs the whole suite for an ARM controller under qemu-user on the virtual
# CAN bus: builds first (scripts/cross-build.sh, quick when built), then ctest,
# whose emulator the toolchain file sets. The plug-in's linkage test is part
# of the suite and reads the ARM plug-in with the cross readelf.
#   scripts/cross-test.sh <armhf|arm64> [build dir] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  armhf | arm64) ;;
  *) echo "usage: $0 <armhf|arm64> [build dir] [ctest arguments...]" >&2; exit 2 ;;
esac
shift
build=${1:-build-cross-$arch}
shift || true

bash scripts/cross-build.sh "$arch" "$build"

# The suite's tests mostly wait on the bus or the 2 s cycle; under emulation
# they also need the CPU, so run somewhat fewer at once than natively.
jobs=$(( $(nproc) + 2 ))
[ "$jobs" -lt 6 ] && jobs=6
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error "$@"
