#!/usr/bin/env bash
# CI's real-kernel stage: the kernel check on x86_64 for the main build, and
# on armhf and arm64 for the cross builds. A cross build that is not there is
# named, and its architecture's kernel is booted with vm/'s own checks only.
#   vm/ci-check.sh [main build dir] [armhf build dir] [arm64 build dir]
# Defaults: build, build-cross-armhf, build-cross-arm64 (relative to the
# work tree). ZQN_VM_ARCHS limits the architectures (e.g. "x86_64").
# Prints each VM's console, a table of boot-to-result times, and exits 0 only
# when every VM passed.
set -euo pipefail
cd "$(dirname "$0")/.."

main_build=${1:-build}
declare -A builds=([x86_64]=$main_build [armhf]=${2:-build-cross-armhf} [arm64]=${3:-build-cross-arm64})

archs=${ZQN_VM_ARCHS:-x86_64 armhf arm64}
total_pass=0
total_fail=0
failed_archs=()
table=()
for arch in $archs; do
    b=${builds[$arch]:?unknown architecture $arch}
    args=(--arch "$arch")
    if [ -f "$b/CMakeCache.txt" ]; then
        args+=(--build "$b")
        # The session's frames are checked with the main build's zqn-expect,
        # which runs on this machine whatever the target.
        [ -x "$main_build/tools/zqn-expect" ] && args+=(--expect-tool "$main_build/tools/zqn-expect")
    else
        echo "kernel-check[$arch]: no build in $b: booting with the VM's own checks only"
        args+=(--build "$main_build" --cache "$main_build/vm-cache" --probe-only)
    fi
    echo "=== kernel check $arch: vm/run-kernel-check.sh ${args[*]}"
    start=$(date +%s)
    log=$(mktemp)
    set +e
    bash vm/run-kernel-check.sh "${args[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    took=$(($(date +%s) - start))
    line=$(grep -o 'checks: [0-9]* passed, [0-9]* failed' "$log" | tail -n1) || true
    boot=$(sed -n 's/.*boot to result: \([0-9.]*\) s wall.*/\1/p' "$log" | tail -n1) || true
    rm -f "$log"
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
        failed_archs+=("$arch")
        # A run that failed before or outside its checks counts as one failed check.
        [ "$n_fail" != 0 ] || n_fail=1
    fi
    total_pass=$((total_pass + n_pass))
    total_fail=$((total_fail + n_fail))
    table+=("$(printf '%-7s %-4s boot to result %6s s, whole check %4s s, %s' "$arch" "$verdict" \
        "${boot:-?}" "$took" "${line:-no result}")")
done

echo
echo "=== kernel check summary"
printf '%s\n' "${table[@]}"
echo "kernel-check: $total_pass passed, $total_fail failed"
[ ${#failed_archs[@]} -eq 0 ]
