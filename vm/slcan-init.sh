#!/bin/busybox sh
# /init of the slcan VM: the kernel's slcan driver on a serial port whose
# other end is zqn-slcan (the emulated adapter, with the simulated modules on
# its wire) on the build machine; a second port carries that adapter's fault
# commands. On x86_64 these are the PC's second and third ports (ttyS1,
# ttyS2); the ARM guests' -M virt has only the console's port (ttyAMA0), so
# there they are the two ports of a PCI serial card (qemu's pci-serial-2x,
# the kernel's built-in 8250_pci), found by their PCI device in sysfs.
# Brings can0 up as its owner does
# (slcand names the interface; iproute2 sets 125000 bit/s), runs
# /vm/slcan-checks.sh and prints the result marker run-kernel-check.sh waits
# for, then powers the VM off. Nothing here may stop before the marker.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/vm/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/shm /tmp /run
mount -t tmpfs shm /dev/shm
chmod 1777 /tmp

. /vm/config
export LD_LIBRARY_PATH=/lib/$TRIPLET:/usr/lib/$TRIPLET
echo  # the firmware's last line has no end
echo "ZQN-VM: kernel $(uname -r) on $(uname -m), up $(cut -d' ' -f1 /proc/uptime) s, bus $BUS"

ok=1
for m in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$m" || { echo "ZQN-VM: FAIL insmod $m"; ok=0; }
done
if [ $ok = 1 ]; then
    case $ARCH in
    x86_64) SLCAN_TTY=ttyS1 CONTROL_TTY=ttyS2 ;;
    *)
        # The card's ports in their order (its first port the adapter's).
        pci_ttys=
        for t in /sys/class/tty/ttyS*; do
            case $(readlink -f "$t/device") in
            */pci*) pci_ttys="$pci_ttys ${t##*/}" ;;
            esac
        done
        set -- $pci_ttys
        SLCAN_TTY=${1:-} CONTROL_TTY=${2:-}
        ;;
    esac
    export SLCAN_TTY CONTROL_TTY
    if [ -z "$SLCAN_TTY" ] || [ -z "$CONTROL_TTY" ]; then
        echo "ZQN-VM: FAIL no serial ports for the adapter (PCI serial ports found:${pci_ttys:- none})"
        ok=0
    else
        echo "ZQN-VM: the adapter's serial line $SLCAN_TTY ($(readlink -f /sys/class/tty/$SLCAN_TTY/device)), its fault commands on $CONTROL_TTY"
    fi
fi
if [ $ok = 1 ]; then
    stty -F /dev/$CONTROL_TTY raw -echo || echo "ZQN-VM: stty on $CONTROL_TTY failed"
    slcand -o -s4 -c /dev/$SLCAN_TTY can0 || { echo "ZQN-VM: FAIL slcand -o -s4 -c /dev/$SLCAN_TTY can0"; ok=0; }
    i=0
    while [ ! -e /sys/class/net/can0 ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -e /sys/class/net/can0 ] || { echo "ZQN-VM: FAIL slcand made no can0"; ok=0; }
fi
if [ $ok = 1 ]; then
    "$IPROUTE" link set can0 type can bitrate 125000 && "$IPROUTE" link set can0 up ||
        { echo "ZQN-VM: FAIL ip link set can0 type can bitrate 125000; up"; ok=0; }
    "$IPROUTE" -details link show can0 | sed 's/^/ZQN-VM: /'
fi
if [ $ok = 1 ]; then
    sh /vm/slcan-checks.sh || ok=0
fi

echo "ZQN-VM: up $(cut -d' ' -f1 /proc/uptime) s at the result"
if [ $ok = 1 ]; then
    echo "ZQN-VM-RESULT: PASS"
else
    echo "ZQN-VM-RESULT: FAIL"
fi
sync
poweroff -f
