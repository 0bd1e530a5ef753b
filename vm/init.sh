#!/bin/busybox sh
# /init of the kernel-check VM: mounts the pseudo file systems, loads the CAN
# modules in dependency order, creates the vcan interface can0, runs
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
echo "ZQN-VM: kernel $(uname -r) on $(uname -m), up $(cut -d' ' -f1 /proc/uptime) s"

ok=1
for m in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$m" || { echo "ZQN-VM: FAIL insmod $m"; ok=0; }
done
if [ $ok = 1 ]; then
    ip link add dev can0 type vcan || { echo "ZQN-VM: FAIL ip link add dev can0 type vcan"; ok=0; }
fi
if [ $ok = 1 ]; then
    ip link set can0 up || { echo "ZQN-VM: FAIL ip link set can0 up"; ok=0; }
fi
if [ $ok = 1 ]; then
    echo "ZQN-VM: $(ip link show can0 | head -n1)"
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
