#!/usr/bin/python3
"""The driver's polling cycle written with python-can, for the benchmark.

    pycan_poller.py [-i IFACE] [-n MODULES] [--cycles N] [--pause S]

Per cycle, as the driver's sampling thread does once the modules are
counted: first every module's voltage and current (command 0x09), then
every module's status (command 0x04), module 0 to N-1, one exchange at a
time. Each exchange writes the request (at most 3 write attempts, 50 ms
apart) and reads frames until the module's answer or until the answer
timeout has passed since the first read (one deadline; other frames are
read and dropped), as the driver's channel does. The values are decoded as
the driver decodes them and kept for the cycle; nothing is logged.

The two rows, from the protocol core's command table
(TVXSPProcessor/infy_protocol.cpp, kCommands), as read there:
  READ_MODULE_VOLT_CURR_FIX  0x09, device number 10, request 0 bytes,
                             answer at least 8, 3 attempts, 1000 ms
  READ_MODULE_STATUS         0x04, device number 10, request 0 bytes,
                             answer at least 8, 3 attempts, 300 ms
The identifier (infy_protocol.h): device number in bits 25-22, command in
21-16, destination 15-8, source 7-0; requests from 0xF0, extended frames.

On the virtual bus: ZQN_VCAN_DIR=DIR LD_PRELOAD=.../libzqnvcan.so. After
each cycle it prints one line, "cycle K ok M/N", flushed; at the end the
CPU time of the cycles after the first (getrusage, user + system).
Exit status 0 when every module answered in every cycle, 1 otherwise.
"""

import argparse
import resource
import sys
import time

import can

MONITOR_ADDR = 0xF0
DEV_ID_SINGLE = 10
SEND_ATTEMPTS = 3
SEND_RETRY_PAUSE = 0.05

# (command, device number, request length, answer length, attempts, timeout s)
READ_VOLT_CURR_FIX = (0x09, DEV_ID_SINGLE, 0, 8, SEND_ATTEMPTS, 1.000)
READ_STATUS = (0x04, DEV_ID_SINGLE, 0, 8, SEND_ATTEMPTS, 0.300)


def can_id(dev_id, cmd, dst, src):
    return ((dev_id << 22) & 0x03C00000) | ((cmd << 16) & 0x003F0000) | (dst << 8) | src


def exchange(bus, row, addr):
    """The answer's data bytes, or None (no write went out, or no answer in
    time)."""
    cmd, dev_id, req_len, ans_len, attempts, timeout = row
    req = can.Message(arbitration_id=can_id(dev_id, cmd, addr, MONITOR_ADDR),
                      is_extended_id=True, data=bytes(req_len))
    for attempt in range(attempts):
        try:
            bus.send(req)
            break
        except can.CanError:
            if attempt + 1 == attempts:
                return None
            time.sleep(SEND_RETRY_PAUSE)
    want = can_id(dev_id, cmd, MONITOR_ADDR, addr)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        msg = bus.recv(timeout=left)
        if msg is None:
            return None
        if (msg.is_extended_id and not msg.is_remote_frame and not msg.is_error_frame
                and (msg.arbitration_id & 0x03FFFFFF) == want):
            # A short answer is a failed exchange, as in the driver.
            return bytes(msg.data) if len(msg.data) >= ans_len else None


def be32(b, at):
    return int.from_bytes(b[at:at + 4], "big")


def cycle(bus, modules, values):
    ok = 0
    for addr in range(modules):
        data = exchange(bus, READ_VOLT_CURR_FIX, addr)
        if data is None:
            values[addr] = None
            continue
        values[addr] = {"volt": be32(data, 0) / 1000.0, "curr": be32(data, 4) / 1000.0}
    for addr in range(modules):
        data = exchange(bus, READ_STATUS, addr)
        if data is None or values[addr] is None:
            continue
        temp = data[4] - 256 if data[4] > 127 else data[4]
        values[addr].update({
            "group": data[2], "temp": temp, "walkin": bool(data[5] & 0x40),
            "comm_error": bool(data[6] & 0x80), "over_temp": bool(data[6] & 0x10),
            "fault": bool(data[6] & 0x02)})
        ok += 1
    return ok


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    p = argparse.ArgumentParser(description="The driver's polling cycle with python-can.")
    p.add_argument("-i", "--interface", default="can0")
    p.add_argument("-n", "--modules", type=int, default=16)
    p.add_argument("--cycles", type=int, default=1)
    p.add_argument("--pause", type=float, default=2.0, help="seconds between cycles (2)")
    a = p.parse_args()
    if not 1 <= a.modules <= 60 or a.cycles < 1:
        p.error("1..60 modules and at least one cycle")
    values = [None] * a.modules
    all_ok = True
    with can.Bus(interface="socketcan", channel=a.interface) as bus:
        cpu0 = None
        for k in range(1, a.cycles + 1):
            if k > 1:
                time.sleep(a.pause)
            if k == 2:
                cpu0 = cpu_seconds()
            ok = cycle(bus, a.modules, values)
            all_ok = all_ok and ok == a.modules
            print("cycle %d ok %d/%d" % (k, ok, a.modules), flush=True)
        if cpu0 is not None:
            n = a.cycles - 1
            print("cpu per cycle %.1f us over %d cycles (getrusage)"
                  % ((cpu_seconds() - cpu0) * 1e6 / n, n), flush=True)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
