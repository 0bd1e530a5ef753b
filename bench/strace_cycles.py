#!/usr/bin/python3
"""System calls per bus exchange of one polling thread, from `strace -f -tt`.

    strace_cycles.py [--gap S] [--skip N] [--own CALL,...] FILE

FILE is the output of `strace -f -tt -o FILE` (one line per call, the
thread id first). The polling thread is the one that made the most sends:
sendto/sendmsg/send (the bus library's carrier) or a write of 16 bytes (one
struct can_frame, on a kernel socket), on the descriptor it sends on most. Its calls are cut into cycles at
every pause longer than --gap seconds (default 0.5) between two of its lines
(the pause between polling cycles); the first --skip cycles (default 1: the
start-up) and the last one (the stop) are left out. A cycle's exchanges are
its sends on that descriptor.

Prints, per exchange over the cycles kept, each call by name, split into
calls on the bus socket and on other descriptors (log lines) or none; then
the lines "PER_EXCHANGE total bus_socket other" and "EXTRA n ioctl m" for the
shell. EXTRA counts what a bus library would add beyond the one send and one
receive a kernel's bus needs: calls on the bus socket other than those and
the program's own (--own, e.g. the driver's setsockopt before each receive,
which it makes on a kernel too), and the calls by which a library looks
descriptors and names up (fstat and its kin, socket, connect, openat) on any
descriptor. ioctl (SIOCGIFNAME, which python-can makes for every frame, one
call on a kernel) is given on its own.
"""

import re
import sys

LINE = re.compile(r"^(\d+)\s+(\d+):(\d+):(\d+\.\d+)\s+(.*)$")
CALL = re.compile(r"^([a-z_0-9]+)\((.*)")
SENDS = ("sendto", "sendmsg", "write", "send")
RECEIVES = ("recvfrom", "recvmsg", "read", "recv")
LOOKUPS = ("fstat", "newfstatat", "statx", "fstatfs", "socket", "connect", "openat")
# Calls whose first argument is not a descriptor.
NO_FD = {"futex", "clock_nanosleep", "nanosleep", "pselect6", "select", "poll", "ppoll",
         "rt_sigprocmask", "rt_sigaction", "getrusage", "clock_gettime", "mmap", "munmap",
         "brk", "madvise", "mprotect", "exit", "exit_group", "gettid", "getpid", "sched_yield",
         "restart_syscall"}


def parse(path):
    """[(tid, seconds, name, fd or None)] for each call's first line."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid = int(m.group(1))
            t = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            rest = m.group(5)
            if rest.startswith("<..."):
                # "<... name resumed>": the call was counted at its first line;
                # the time still counts for the gaps.
                out.append((tid, t, None, None))
                continue
            c = CALL.match(rest)
            if not c:
                continue
            name = c.group(1)
            fd = None
            if name not in NO_FD:
                a = re.match(r"(\d+)[,)]", c.group(2))
                if a:
                    fd = int(a.group(1))
            if name == "write" and not re.search(r", 16(\)| <unfinished)", rest):
                # Only a write of one struct can_frame is a send on a bus.
                name = "write (not a frame)"
            out.append((tid, t, name, fd))
    return out


def main(argv):
    gap, skip, own = 0.5, 1, set()
    args = argv[1:]
    path = None
    while args:
        a = args.pop(0)
        if a == "--gap":
            gap = float(args.pop(0))
        elif a == "--skip":
            skip = int(args.pop(0))
        elif a == "--own":
            own = set(args.pop(0).split(","))
        else:
            path = a
    if path is None:
        print("usage: strace_cycles.py [--gap S] [--skip N] [--own CALL,...] FILE", file=sys.stderr)
        return 2
    calls = parse(path)
    sends = {}
    for tid, _t, name, fd in calls:
        if name in SENDS and fd is not None and fd > 2:
            sends[(tid, fd)] = sends.get((tid, fd), 0) + 1
    if not sends:
        print("no sends found in %s" % path, file=sys.stderr)
        return 1
    (tid, bus_fd), _n = max(sends.items(), key=lambda kv: kv[1])
    mine = [c for c in calls if c[0] == tid]
    cycles, cur, last_t = [], [], None
    for _tid, t, name, fd in mine:
        if last_t is not None and t - last_t > gap and cur:
            cycles.append(cur)
            cur = []
        last_t = t
        if name is not None:
            cur.append((name, fd))
    if cur:
        cycles.append(cur)
    kept = cycles[skip:-1]
    if not kept:
        print("only %d cycles in %s: run more" % (len(cycles), path), file=sys.stderr)
        return 1
    counts = {}
    exchanges = 0
    for cyc in kept:
        for name, fd in cyc:
            where = "bus socket" if fd == bus_fd else ("fd %d" % fd if fd is not None else "-")
            counts[(name, where)] = counts.get((name, where), 0) + 1
            if fd == bus_fd and name in SENDS:
                exchanges += 1
    print("  thread %d, bus socket fd %d: %d cycles, %d exchanges (%s per cycle)" % (
        tid, bus_fd, len(kept), exchanges,
        "/".join(sorted({str(sum(1 for n, f in c if f == bus_fd and n in SENDS)) for c in kept}))))
    total = sum(counts.values())
    on_bus = sum(v for (n, w), v in counts.items() if w == "bus socket")
    print("  %-20s %-12s %s" % ("call", "on", "per exchange"))
    for (name, where), v in sorted(counts.items(), key=lambda kv: -kv[1]):
        print("  %-20s %-12s %6.2f" % (name, where, v / exchanges))
    extra = sum(v for (n, w), v in counts.items()
                if (w == "bus socket" and n not in SENDS + RECEIVES and n not in own
                    and n != "ioctl") or n in LOOKUPS)
    ioctl = sum(v for (n, w), v in counts.items() if n == "ioctl")
    print("PER_EXCHANGE %.2f %.2f %.2f" % (total / exchanges, on_bus / exchanges,
                                          (total - on_bus) / exchanges))
    print("EXTRA %.2f ioctl %.2f" % (extra / exchanges, ioctl / exchanges))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
