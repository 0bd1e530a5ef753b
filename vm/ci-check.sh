#!/usr/bin/env bash
# CI's real-kernel stage: on x86_64 for the main build, and on armhf and
# arm64 for the cross builds, two VMs per architecture: the kernel's vcan
# can0 ("vcan") and two emulated SJA1000 controllers on one wire
# ("controller"); and the kernel's slcan driver with the emulated
# adapter's wire faults ("slcan", vm/slcan-check.sh; the adapter runs from
# the main build). A cross build that is not there is named, and its
# architecture's kernel is booted with vm/'s own checks only (its slcan run
# is not run: it has nothing to check without the build's programs).
#   vm/ci-check.sh [main build dir] [armhf build dir] [arm64 build dir]
# Defaults: build, build-cross-armhf, build-cross-arm64 (relative to the
# work tree). ZQN_VM_ARCHS limits the architectures (e.g. "x86_64"),
# ZQN_VM_BUSES the buses ("vcan", "controller", "slcan"), ZQN_VM_JOBS how many VMs
# run side by side (default 3: the guests wait mostly on the driver's
# polling cycle, so three share two cores with little slowing; 1 GB each).
# Then, alone, figure 9 of the benchmarks on the kernel's vcan (x86_64,
# bench/vm-bench.sh; ZQN_VM_BENCH=0 leaves it out).
# Prints each VM's console once all are done (kept in <main build
# dir>/vm-cache/ci-check/), a table of the runs' times, and exits 0 only
# when every VM passed.
set -euo pipefail
cd "$(dirname "$0")/.."

main_build=${1:-build}
declare -A builds=([x86_64]=$main_build [armhf]=${2:-build-cross-armhf} [arm64]=${3:-build-cross-arm64})

archs=${ZQN_VM_ARCHS:-x86_64 armhf arm64}
buses=${ZQN_VM_BUSES:-controller slcan vcan}
jobs=${ZQN_VM_JOBS:-3}
# Each run's output, kept after the check (next to the VMs' own folders).
logs=$main_build/vm-cache/ci-check
rm -rf "$logs"
mkdir -p "$logs"

# Runs that cannot work, and why (vm/README.md, "The controllers").
declare -A no_run=([armhf-controller]="Debian's armmp kernel finds qemu's kvaser_pci cards on -M virt,highmem=off but its probe gives up after enabling them: no can0")

# The runs, longest first (the controller runs), so that the last to start
# are the short ones.
runs=()
for bus in $buses; do
    for arch in $archs; do
        [ -n "${builds[$arch]:-}" ] || { echo "kernel-check: unknown architecture $arch" >&2; exit 2; }
        if [ -n "${no_run[$arch-$bus]:-}" ]; then
            echo "=== kernel check $arch-$bus: not run: ${no_run[$arch-$bus]}"
            continue
        fi
        if [ "$bus" = slcan ] && [ ! -f "${builds[$arch]}/CMakeCache.txt" ]; then
            echo "=== kernel check $arch-$bus: not run: no build in ${builds[$arch]}"
            continue
        fi
        runs+=("$arch-$bus")
    done
done

# start_run ARCH-BUS: the run in the background, its output in $logs.
start_run() {
    local arch=${1%-*} bus=${1#*-}
    local b=${builds[$arch]}
    local args=(--arch "$arch" --bus "$bus")
    if [ "$bus" = slcan ]; then
        # The emulated adapter on this machine's side of the serial port
        # (vm/slcan-check.sh), from the main build.
        local sl=("$b" --arch "$arch" --main-build "$main_build")
        echo "=== kernel check $1 started $(date -u +%H:%M:%S): vm/slcan-check.sh ${sl[*]}"
        (
            s=$(date +%s)
            set +e
            bash vm/slcan-check.sh "${sl[@]}" > "$logs/$1.log" 2>&1
            echo "$? $(($(date +%s) - s))" > "$logs/$1.rc"
        ) &
        return
    fi
    if [ -f "$b/CMakeCache.txt" ]; then
        args+=(--build "$b")
        # The session's frames are checked with the main build's zqn-expect
        # and zqn-decode, which run on this machine whatever the target.
        [ -x "$main_build/tools/zqn-expect" ] && args+=(--expect-tool "$main_build/tools/zqn-expect")
        [ -x "$main_build/tools/zqn-decode/zqn-decode" ] &&
            args+=(--decode-tool "$main_build/tools/zqn-decode/zqn-decode")
    else
        echo "kernel-check[$1]: no build in $b: booting with the VM's own checks only" > "$logs/$1.log"
        args+=(--build "$main_build" --cache "$main_build/vm-cache" --probe-only)
    fi
    echo "=== kernel check $1 started $(date -u +%H:%M:%S): vm/run-kernel-check.sh ${args[*]}"
    (
        s=$(date +%s)
        set +e
        bash vm/run-kernel-check.sh "${args[@]}" >> "$logs/$1.log" 2>&1
        echo "$? $(($(date +%s) - s))" > "$logs/$1.rc"
    ) &
}

start=$(date +%s)
running=0
for r in "${runs[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    start_run "$r"
    running=$((running + 1))
done
wait

# Figure 9 of BENCHMARKS.md on the kernel's vcan (bench/vm-bench.sh: zqn-host
# with the plug-in, the python-can poller and the bare loop, each against 16
# simulated modules on can0), alone once the other VMs are done, so that none
# shares the cores while it measures. Its figures are printed, not judged:
# the run fails only when the programs did not run their cycles there.
# ZQN_VM_BENCH=0 leaves it out.
if [[ " $archs " == *" x86_64 "* ]] && [ "${ZQN_VM_BENCH:-1}" != 0 ]; then
    r=x86_64-bench
    if [ -x "$main_build/bench/zqn-bare-poller" ] && [ -x "$main_build/tools/zqn-host" ]; then
        echo "=== kernel check $r started $(date -u +%H:%M:%S): bench/vm-bench.sh $main_build"
        s=$(date +%s)
        set +e
        bash bench/vm-bench.sh "$main_build" > "$logs/$r.log" 2>&1
        echo "$? $(($(date +%s) - s))" > "$logs/$r.rc"
        set -e
        runs+=("$r")
    else
        echo "=== kernel check $r: not run: $main_build has no bench/zqn-bare-poller or tools/zqn-host"
    fi
fi
wall=$(($(date +%s) - start))

total_pass=0
total_fail=0
failed=()
table=()
for r in "${runs[@]}"; do
    echo
    echo "=== kernel check $r: console and result"
    cat "$logs/$r.log"
    read -r rc took < "$logs/$r.rc" || { rc=1; took=?; }
    line=$(grep -o 'checks: [0-9]* passed, [0-9]* failed' "$logs/$r.log" | tail -n1) || true
    boot=$(sed -n 's/.*boot to result: \([0-9.]*\) s wall.*/\1/p' "$logs/$r.log" | tail -n1) || true
    n_pass=0
    n_fail=0
    if [ -n "$line" ]; then
        n_pass=$(echo "$line" | sed 's/.*: \([0-9]*\) passed.*/\1/')
        n_fail=$(echo "$line" | sed 's/.* \([0-9]*\) failed/\1/')
    fi
    if [ "$rc" = 0 ]; then
        verdict=PASS
    else
        verdict=FAIL
        failed+=("$r")
        # A run that failed before or outside its checks counts as one failed check.
        [ "$n_fail" != 0 ] || n_fail=1
    fi
    total_pass=$((total_pass + n_pass))
    total_fail=$((total_fail + n_fail))
    table+=("$(printf '%-17s %-4s boot to result %7s s, whole run %4s s, %s' "$r" "$verdict" \
        "${boot:-?}" "$took" "${line:-no result}")")
done

echo
echo "=== kernel check summary ($jobs VMs side by side)"
printf '%s\n' "${table[@]}"
echo "kernel-check: $total_pass passed, $total_fail failed in $wall s${failed[*]:+; failed: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
