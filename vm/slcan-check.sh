#!/usr/bin/env bash
# The device on a real kernel CAN driver with the bus's own faults: boots
# Debian's kernel (vm/run-kernel-check.sh --bus slcan prepares the kernel
# and the image) with the kernel's slcan driver on a serial port of the VM
# whose other end is the main build's zqn-slcan (the emulated serial CAN
# adapter, with 4 simulated modules on its wire); a second port carries the
# adapter's fault commands from the VM's checks (vm/slcan-checks.sh: the
# scripted session, then the faults while zqn-host polls). On x86_64 these
# are the PC's second and third serial ports; -M virt of the ARM guests has
# only the console's, so there they are the two ports of a PCI serial card
# (qemu's pci-serial-2x; Debian's ARM kernels have 8250_pci built in).
#   vm/slcan-check.sh [build dir] [--arch A] [--main-build DIR] [run-kernel-check options...]
# Default build dir: build; --arch x86_64 (default), armhf or arm64, the
# build dir's architecture; --main-build: the build of this machine, whose
# zqn-slcan and zqn-expect run here (default: the build dir itself, which
# must then be native). Prints the VM's console (via run-kernel-check.sh),
# then the adapter's fault and state lines; exits 0 only when the VM passed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
[ $# -gt 0 ] && shift
arch=x86_64
main_build=
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=${2:?}; shift 2 ;;
    --main-build) main_build=${2:?}; shift 2 ;;
    *) break ;;
    esac
done
main_build=${main_build:-$build}
adapter=$main_build/slcan/zqn-slcan
[ -x "$adapter" ] || { echo "slcan-check: no $adapter (build the tree first)" >&2; exit 1; }

# The serial ports' sockets: a short path (a unix socket's name has 107
# bytes at most), removed at the end with the adapter.
sock=$(mktemp -d /tmp/zqn-slcan.XXXXXX)
log=$main_build/vm-cache/$arch-slcan-adapter.log
mkdir -p "$(dirname "$log")"
adapter_pid=
cleanup() {
    if [ -n "$adapter_pid" ]; then
        kill "$adapter_pid" 2> /dev/null || true
        wait "$adapter_pid" 2> /dev/null || true
    fi
    rm -rf "$sock"
}
trap cleanup EXIT

# The adapter waits for qemu's sockets while the image is prepared.
"$adapter" --serial "$sock/serial" --control "$sock/control" --modules 4 --wait 1200 --log "$log" &
adapter_pid=$!

expect=()
[ -x "$main_build/tools/zqn-expect" ] && expect=(--expect-tool "$main_build/tools/zqn-expect")
serial=(-chardev "socket,id=sl,path=$sock/serial,server=on,wait=off"
    -chardev "socket,id=ctl,path=$sock/control,server=on,wait=off")
case $arch in
x86_64) serial+=(-serial mon:stdio -serial chardev:sl -serial chardev:ctl) ;;
*) serial+=(-device pci-serial-2x,chardev1=sl,chardev2=ctl) ;;
esac
qemu_args=()
for a in "${serial[@]}"; do
    qemu_args+=(--qemu-arg "$a")
done
set +e
bash vm/run-kernel-check.sh --arch "$arch" --bus slcan --build "$build" "${expect[@]}" "${qemu_args[@]}" "$@"
rc=$?
set -e

# qemu is gone: the adapter sees its serial line close and ends.
for _ in $(seq 50); do
    kill -0 "$adapter_pid" 2> /dev/null || break
    sleep 0.1
done
if kill -0 "$adapter_pid" 2> /dev/null; then
    echo "slcan-check: the adapter did not end with the VM; stopping it"
    kill "$adapter_pid"
fi
wait "$adapter_pid"
arc=$?
adapter_pid=
echo "slcan-check: the adapter ended with exit status $arc; its faults and what it reported" \
    "($(wc -l < "$log") lines in $log):"
# Faults and states, and the error reports folded into counts.
grep -E ' ! | > s| < [OCS]' "$log" | sed 's/^/slcan-check: adapter | /' || true
echo "slcan-check: error reports sent: $(grep -c ' > e' "$log") ($(grep ' > e' "$log" | awk '{print $3}' |
    sort | uniq -c | tr -s ' ' | tr '\n' ','))"
exit $rc
