#!/usr/bin/env bash
# Figure 9 on the kernel's own vcan: boots the x86_64 kernel check's VM
# (vm/run-kernel-check.sh, its vcan bus) with one "suite", bench/vm_pair.sh,
# which measures the CPU per 16-module cycle of zqn-host with the plug-in,
# of the python-can poller and of the bare loop there, one after the other
# on can0. CI's kernel stage runs it last (vm/ci-check.sh):
#   bash bench/vm-bench.sh [BUILD] [-- more run-kernel-check.sh options]
# BUILD (default build-bench) is a built x86_64 tree inside this source tree
# (the VM finds the script as BUILD/../bench/vm_pair.sh among the sources).
# ZQN_BENCH_CYCLES sets the cycles per program (default 8; the VM's image
# carries the variable only through vm_pair.sh's default). Prints the VM's
# "ZQN-BENCH:" lines, the frames the suite sent on can0, the VM's result
# and the time it took; exit 0 when the VM passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
[ $# -gt 0 ] && shift
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)
[ -x "$build/tools/zqn-host" ] || { echo "vm-bench: $build has no tools/zqn-host: build it first" >&2; exit 2; }
case $build in
"$PWD"/*) ;;
*) echo "vm-bench: $build must be inside $PWD (the VM reaches the script as BUILD/../bench)" >&2; exit 2 ;;
esac
[ "$(dirname "$build")" = "$PWD" ] || { echo "vm-bench: $build must be a folder directly in $PWD" >&2; exit 2; }

start=$(date +%s)
set +e
bash vm/run-kernel-check.sh --arch x86_64 --build "$build" --bus vcan --name bench \
  --checks suites --suite '../bench/vm_pair.sh' "$@" > "$build/vm-bench.log" 2>&1
rc=$?
set -e
grep -E 'ZQN-BENCH:|frames sent by suite|boot to result|checks: [0-9]' "$build/vm-bench.log" ||
  tail -40 "$build/vm-bench.log"
echo "vm-bench: $(($(date +%s) - start)) s in all, VM exit $rc (log: $build/vm-bench.log)"
exit $rc
