#!/bin/busybox sh
# /init of the kernel-check VM: mounts the pseudo file systems, loads the CAN
# modules in dependency order, brings up the bus /vm/config names (BUS=vcan:
# a vcan can0; BUS=controller: the two emulated SJA1000 controllers as can0
# and can1 at 125000 bit/s, as a controller's owner does it), runs
# /vm/checks.sh and prints the result marker that run-kernel-check.sh waits
# for, then powers the VM off. Nothing here may stop before the marker: a
# failure is reported and the marker says FAIL.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/vm/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/shm /tmp /run
mount -t tmpfs shm /dev/shm
# /tmp stays the initramfs's own (already in memory and writable): a build
# folder under /tmp is in the image at its own path.
chmod 1777 /tmp

. /vm/config
export LD_LIBRARY_PATH=/lib/$TRIPLET:/usr/lib/$TRIPLET
echo  # the firmware's last line has no end
echo "ZQN-VM: kernel $(uname -r) on $(uname -m), up $(cut -d' ' -f1 /proc/uptime) s, bus $BUS"

ok=1
for m in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$m" || { echo "ZQN-VM: FAIL insmod $m"; ok=0; }
done
if [ $ok = 1 ] && [ "$BUS" = vcan ]; then
    ip link add dev can0 type vcan || { echo "ZQN-VM: FAIL ip link add dev can0 type vcan"; ok=0; }
    if [ $ok = 1 ]; then
        ip link set can0 up || { echo "ZQN-VM: FAIL ip link set can0 up"; ok=0; }
    fi
    [ $ok = 1 ] && echo "ZQN-VM: $(ip link show can0 | head -n1)"
elif [ $ok = 1 ]; then
    # The driver registers the interfaces as it probes the cards; give a
    # slow guest a few seconds.
    i=0
    while { [ ! -e /sys/class/net/can0 ] || [ ! -e /sys/class/net/can1 ]; } && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    if [ ! -e /sys/class/net/can0 ] || [ ! -e /sys/class/net/can1 ]; then
        echo "ZQN-VM: FAIL the controllers did not come up as can0 and can1; the kernel says:"
        dmesg | grep -i -E 'pci|kvaser|sja1000|can' | sed 's/^/ZQN-VM: dmesg: /'
        dmesg | tail -n 8 | sed 's/^/ZQN-VM: dmesg (last lines): /'
    fi
    # iproute2's ip (busybox's cannot set CAN parameters).
    for i in can0 can1; do
        "$IPROUTE" link set $i type can bitrate 125000 restart-ms 100 &&
            "$IPROUTE" link set $i up ||
            { echo "ZQN-VM: FAIL ip link set $i type can bitrate 125000 restart-ms 100; up"; ok=0; }
    done
fi
if [ $ok = 1 ]; then
    sh /vm/checks.sh || ok=0
fi

echo "ZQN-VM: up $(cut -d' ' -f1 /proc/uptime) s at the result"
if [ $ok = 1 ]; then
    echo "ZQN-VM-RESULT: PASS"
else
    echo "ZQN-VM-RESULT: FAIL"
fi
sync
poweroff -f
