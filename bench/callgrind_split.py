#!/usr/bin/python3
"""Splits the instructions of zqn-host's polling cycles, counted by callgrind.

    callgrind_split.py [--top N] PART...

Each PART is one callgrind part written with --dump-after of the device's
cycle (QXRChargerZQN::do_sample) and --compress-strings=no: everything the
whole process (every thread) executed between the end of one cycle and the
end of the next. The parts' instructions are split in four:

  driver logic    QXRChargerZQN::do_sample with what it calls, less the three
                  below that it calls
  log formatting  the calls into zqnlog:: (TVXSPProcessor/log_line.*) from
                  outside it, with what they call (the write and flush too)
  bus library     the calls into libzqnvcan from outside it (the driver's
                  socket, the host's bus watch, the library's own thread)
  host            the rest: zqn-host's threads, and what the driver calls in
                  the host (SendSP, the record output, CheckThresholdWork)

Prints one line per part and the median of each column, then, for the
median part, the instructions by object file (exclusive) and the log
formatting by zqnlog:: entry point.
"""

import re
import statistics
import sys

DRIVER_ENTRY = "QXRChargerZQN::do_sample()"
DRIVER_OB = "qxrchargerzqn.so"
BUS_OB = "libzqnvcan.so"
LOG_PREFIX = "zqnlog::"


def short(ob):
    return ob.rsplit("/", 1)[-1]


def read_part(path):
    """Exclusive cost per (object, function) and the call edges with their
    inclusive cost: {(caller ob, caller fn, callee ob, callee fn): cost}."""
    exclusive = {}
    edges = {}
    ob = fn = ""
    cob = cfn = None
    in_call = False
    total = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if in_call:
                # The line after calls=: its cost is the call's inclusive cost.
                cost = int(line.split()[1]) if len(line.split()) > 1 else 0
                key = (ob, fn, cob if cob is not None else ob, cfn)
                edges[key] = edges.get(key, 0) + cost
                in_call = False
                cob = cfn = None
                continue
            if c.isdigit() or c in "+-*":
                parts = line.split()
                if len(parts) > 1:
                    exclusive[(ob, fn)] = exclusive.get((ob, fn), 0) + int(parts[1])
                continue
            if line.startswith("ob="):
                ob = short(line[3:])
            elif line.startswith("fn="):
                fn = line[3:]
            elif line.startswith("cob="):
                cob = short(line[4:])
            elif line.startswith("cfn="):
                cfn = line[4:]
            elif line.startswith("calls="):
                in_call = True
            elif line.startswith("totals:"):
                total = int(line.split()[1])
    if total is None:
        total = sum(exclusive.values())
    return total, exclusive, edges


def split(path):
    total, exclusive, edges = read_part(path)
    driver_all = bus = bus_driver = log = host_from_driver = 0
    log_entries = {}
    for (cob_, cfn_, eob, efn), cost in edges.items():
        if efn == DRIVER_ENTRY and cfn_ != DRIVER_ENTRY:
            driver_all += cost
        if eob.startswith(BUS_OB) and not cob_.startswith(BUS_OB):
            bus += cost
            if cob_ == DRIVER_OB:
                bus_driver += cost
        if efn.startswith(LOG_PREFIX) and not cfn_.startswith(LOG_PREFIX):
            log += cost
            name = re.sub(r"\(.*", "", efn)
            log_entries[name] = log_entries.get(name, 0) + cost
        if cob_ == DRIVER_OB and eob != DRIVER_OB and not eob.startswith(BUS_OB) and (
            eob == "zqn-host" or eob.startswith("libtvxhost")
        ):
            host_from_driver += cost
    logic = driver_all - log - bus_driver - host_from_driver
    host = total - logic - log - bus
    by_ob = {}
    for (ob, _fn), cost in exclusive.items():
        by_ob[ob] = by_ob.get(ob, 0) + cost
    return {
        "total": total,
        "logic": logic,
        "log": log,
        "bus": bus,
        "bus_driver": bus_driver,
        "host": host,
        "by_ob": by_ob,
        "log_entries": log_entries,
    }


def main(argv):
    top = 8
    paths = []
    i = 1
    while i < len(argv):
        if argv[i] == "--top" and i + 1 < len(argv):
            top = int(argv[i + 1])
            i += 2
            continue
        paths.append(argv[i])
        i += 1
    if not paths:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    rows = [(p, split(p)) for p in paths]
    cols = ["total", "logic", "log", "bus", "bus_driver", "host"]
    print("  %-14s %10s %12s %14s %12s %14s %10s" % (
        "part", "total", "driver logic", "log formatting", "bus library",
        "(driver's)", "host"))
    for p, r in rows:
        print("  %-14s %10d %12d %14d %12d %14d %10d" % (
            p.rsplit("/", 1)[-1], *[r[c] for c in cols]))
    med = {c: int(statistics.median(r[c] for _p, r in rows)) for c in cols}
    print("  %-14s %10d %12d %14d %12d %14d %10d" % ("median", *[med[c] for c in cols]))
    # The part nearest the median total, for the detail lists.
    _p, mid = min(rows, key=lambda pr: abs(pr[1]["total"] - med["total"]))
    print("  by object file, exclusive (part %s):" % _p.rsplit("/", 1)[-1])
    for ob, cost in sorted(mid["by_ob"].items(), key=lambda kv: -kv[1])[:top]:
        print("    %-40s %10d  %5.1f %%" % (ob, cost, 100.0 * cost / mid["total"]))
    print("  log formatting by zqnlog:: entry, inclusive (same part):")
    for name, cost in sorted(mid["log_entries"].items(), key=lambda kv: -kv[1])[:top]:
        print("    %-60s %10d" % (name, cost))
    # One line for the shell: the medians.
    print("MEDIAN %d %d %d %d %d %d" % tuple(med[c] for c in cols))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
