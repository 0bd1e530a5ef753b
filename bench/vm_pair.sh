#!/bin/sh
# Figure 9 on the kernel's vcan, inside the kernel check's VM: CPU per
# 16-module cycle of zqn-host with the plug-in, then of bench/pycan_poller.py
# (Debian's python3 and python3-can, the image's), then of the bare loop
# (zqn-bare-poller: nothing but the bus calls), each against
# zqn-modsim -n 16 answering at once on can0, one after the other (one
# master at a time on the bus). bench/vm-bench.sh runs it as a "suite" of
# vm/run-kernel-check.sh (which adds gtest options: ignored); POSIX sh, for
# the image's busybox. Its path is BUILD/../bench/vm_pair.sh, so the build
# folder is what precedes that. Prints "ZQN-BENCH: ..." lines.
set -u
case $0 in
*/../bench/vm_pair.sh) build=${0%/../bench/vm_pair.sh} ;;
*) echo "ZQN-BENCH: FAIL run me as BUILD/../bench/vm_pair.sh (got $0)"; exit 1 ;;
esac
src=$(cd "$(dirname "$0")/.." && pwd)
cycles=${ZQN_BENCH_CYCLES:-8}
py=/usr/bin/python3
rc=0

say() { echo "ZQN-BENCH: $*"; }

# Runs one master against 16 simulated modules on can0 and measures it.
# measure NAME MARK CMD...
measure() {
    name=$1 mark=$2
    shift 2
    "$build/modsim/zqn-modsim" -i can0 -n 16 > "/tmp/$name-modsim.txt" 2>&1 &
    modsim=$!
    k=0
    while ! grep -q "16 modules on can0" "/tmp/$name-modsim.txt" 2> /dev/null; do
        k=$((k + 1))
        [ $k -gt 100 ] && { say "FAIL $name: zqn-modsim did not start"; cat "/tmp/$name-modsim.txt"; rc=1; return; }
        sleep 0.1
    done
    if "$py" "$src/bench/cpu_per_cycle.py" --mark "$mark" --warmup 2 --cycles "$cycles" -- "$@" \
        > "/tmp/$name-cpu.txt" 2>&1; then
        sed "s/^/ZQN-BENCH: $name /" "/tmp/$name-cpu.txt"
    else
        say "FAIL $name:"
        sed "s/^/ZQN-BENCH: $name /" "/tmp/$name-cpu.txt"
        rc=1
    fi
    kill "$modsim" 2> /dev/null
    wait "$modsim" 2> /dev/null
}

say "kernel $(uname -r) $(uname -m), can0 $(cat /sys/class/net/can0/type 2> /dev/null) (280: CAN), $cycles cycles each"
measure host '^record #' "$build/tools/zqn-host" -n 16 --no-input --plain --listen 0 --rounds $((cycles + 4))
measure pycan '^cycle ' "$py" "$src/bench/pycan_poller.py" --cycles $((cycles + 3))
measure bare '^cycle ' "$build/bench/zqn-bare-poller" -c $((cycles + 3))
h=$(sed -n 's/^CPU_PER_CYCLE \([0-9.]*\).*/\1/p' /tmp/host-cpu.txt)
p=$(sed -n 's/^CPU_PER_CYCLE \([0-9.]*\).*/\1/p' /tmp/pycan-cpu.txt)
b=$(sed -n 's/^CPU_PER_CYCLE \([0-9.]*\).*/\1/p' /tmp/bare-cpu.txt)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
if [ -n "$h" ] && [ -n "$p" ] && [ -n "$b" ]; then
    say "RESULT zqn-host $h us, python-can $p us, bare loop $b us per cycle: python-can / zqn-host $(ratio "$p" "$h"), python-can / bare loop $(ratio "$p" "$b")"
else
    rc=1
fi
exit $rc
