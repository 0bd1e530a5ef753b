#!/usr/bin/python3
"""python-can (Debian's python3-can), unmodified, on can0: send, receive with
a timeout, filters and many frames in order.

On the virtual bus (the default) it must run with ZQN_VCAN_DIR naming a
running zqn-vcand's directory and libzqnvcan.so in LD_PRELOAD; with
ZQN_TEST_BUS=kernel it uses the kernel's can0 (which must be up) and neither.
It prints which bus it used and every check; exit status 0 only if all passed.

    ZQN_VCAN_DIR=DIR LD_PRELOAD=.../libzqnvcan.so /usr/bin/python3 pycan_check.py
    ZQN_TEST_BUS=kernel /usr/bin/python3 pycan_check.py
"""
import os
import sys
import time

import can

CHANNEL = "can0"
failures = []


def check(what, ok, detail=""):
    print("pycan_check: %s %s%s" % ("ok  " if ok else "FAIL", what,
                                    (": " + detail) if detail and not ok else ""))
    if not ok:
        failures.append(what)


def bus(**kw):
    return can.Bus(interface="socketcan", channel=CHANNEL, **kw)


def which_bus():
    if os.environ.get("ZQN_TEST_BUS") == "kernel":
        if os.environ.get("ZQN_VCAN_DIR"):
            sys.exit("pycan_check: ZQN_TEST_BUS=kernel but ZQN_VCAN_DIR is set")
        return "kernel " + CHANNEL
    bus_dir = os.environ.get("ZQN_VCAN_DIR", "")
    if not os.path.isdir(bus_dir) or "libzqnvcan" not in os.environ.get("LD_PRELOAD", ""):
        sys.exit("pycan_check: the virtual bus needs ZQN_VCAN_DIR (a zqn-vcand directory) and "
                 "libzqnvcan.so in LD_PRELOAD; ZQN_TEST_BUS=kernel uses the kernel's can0")
    return "virtual %s (ZQN_VCAN_DIR=%s)" % (CHANNEL, bus_dir)


def main():
    print("pycan_check: python-can %s on the %s bus" % (can.__version__, which_bus()))
    a = bus()
    b = bus()
    f = bus(can_filters=[{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
    try:
        # Send and receive: identifier, kind, data and a time stamp of now.
        sent = can.Message(arbitration_id=0x0289F005, is_extended_id=True,
                           data=[0x00, 0x06, 0x1A, 0x80, 0x00, 0x00, 0x27, 0x10])
        a.send(sent)
        got = b.recv(1.0)
        check("a frame sent on one bus arrives on the other",
              got is not None and got.arbitration_id == sent.arbitration_id
              and got.is_extended_id and bytes(got.data) == bytes(sent.data), repr(got))
        check("its time stamp is now", got is not None and abs(got.timestamp - time.time()) < 5,
              repr(got and got.timestamp))
        check("the sender does not hear itself", a.recv(0.05) is None)

        # Receive with a timeout.
        t0 = time.monotonic()
        got = b.recv(0.2)
        took = time.monotonic() - t0
        check("recv(0.2) on a quiet bus gives None after 0.2 s",
              got is None and 0.18 <= took < 2.0, "%r after %.3f s" % (got, took))

        # Filters: standard 0x123 only (not 0x124, not extended 0x123).
        for m in (can.Message(arbitration_id=0x124, is_extended_id=False, data=[1]),
                  can.Message(arbitration_id=0x123, is_extended_id=True, data=[2]),
                  can.Message(arbitration_id=0x123, is_extended_id=False, data=[3])):
            a.send(m)
        got = f.recv(1.0)
        check("a filtered bus gets the standard 0x123",
              got is not None and got.arbitration_id == 0x123 and not got.is_extended_id
              and bytes(got.data) == b"\x03", repr(got))
        check("and nothing else", f.recv(0.1) is None)
        while b.recv(0.05) is not None:
            pass

        # Many frames, in order, none lost (sent in batches the receive queue holds).
        total, batch, expect, lost = 5000, 100, 0, False
        for start in range(0, total, batch):
            for k in range(start, start + batch):
                a.send(can.Message(arbitration_id=k, is_extended_id=True,
                                   data=k.to_bytes(4, "big")))
            for _ in range(batch):
                got = b.recv(1.0)
                if got is None or got.arbitration_id != expect or \
                        bytes(got.data) != expect.to_bytes(4, "big"):
                    lost = True
                    break
                expect += 1
            if lost:
                break
        check("%d frames arrive in order, none lost" % total, expect == total,
              "frame %d missing or out of order" % expect)
    finally:
        for x in (a, b, f):
            x.shutdown()
    if failures:
        print("pycan_check: %d check(s) failed" % len(failures))
        return 1
    print("pycan_check: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
