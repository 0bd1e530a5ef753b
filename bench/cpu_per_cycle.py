#!/usr/bin/python3
"""CPU time per polling cycle of a process, measured from outside.

    cpu_per_cycle.py --mark REGEX [--warmup W] [--cycles N] [--settle S]
                     [--find-thread CALL] -- CMD...

Starts CMD with its standard output on a pipe and counts the lines that match
REGEX (one per finished cycle). --settle S seconds (default 0.3) after the
W-th and after the (W+N)-th such line, inside the pause that follows the
cycle, it reads the CPU time of every thread of the process:
/proc/PID/task/*/schedstat, the time each thread ran, in nanoseconds (the
kernel's exact count, where /proc/PID/stat's utime and stime have clock
ticks of 10 ms). The difference over N is the CPU per cycle: every thread of
the process, its pauses included. Then it lets CMD finish (or ends it with
SIGTERM after 10 s), reading its output on. Threads that end in between
are left out (and named).

With --find-thread CALL it then attaches strace to the process for up to 3 s
(after the count, so the figures are not disturbed) and names the threads
that made that call, e.g. setsockopt, which only the driver's sampling thread
makes (SO_RCVTIMEO before each receive): "THREAD_PER_CYCLE us".

Prints "CPU_PER_CYCLE us threads", "SWITCHES_PER_CYCLE n" (context
switches of every thread, /proc/PID/task/*/status) and the largest threads' shares
with their names (/proc/PID/task/*/comm) and context switches. (No
user/system split: the kernel splits the exact run time by the clock ticks
that hit the thread, and short bursts between sleeps are rarely hit.)
"""

import os
import re
import signal
import subprocess
import sys
import time


def thread_ns(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[int(tid)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def thread_names(pid):
    """Each thread's name (/proc/PID/task/TID/comm)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out[int(tid)] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def switches(pid):
    """Each thread's context switches (voluntary + involuntary)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                n = 0
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
                out[int(tid)] = n
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def threads_making(pid, call):
    """The threads of pid that make `call` within 3 s (strace -f -p)."""
    try:
        r = subprocess.run(["timeout", "-s", "INT", "3", "strace", "-f", "-qq", "-e", "trace=" + call,
                            "-p", str(pid)], capture_output=True, text=True, errors="replace")
    except FileNotFoundError:
        return set()
    tids = set()
    for line in r.stderr.splitlines():
        m = re.match(r"^\[pid\s+(\d+)\]\s+" + re.escape(call) + r"\(", line)
        if m:
            tids.add(int(m.group(1)))
        elif line.startswith(call + "("):
            tids.add(pid)
    return tids


def main(argv):
    mark, warmup, cycles, settle, find = None, 2, 20, 0.3, None
    args = argv[1:]
    while args and args[0] != "--":
        a = args.pop(0)
        if a == "--mark":
            mark = re.compile(args.pop(0))
        elif a == "--warmup":
            warmup = int(args.pop(0))
        elif a == "--cycles":
            cycles = int(args.pop(0))
        elif a == "--settle":
            settle = float(args.pop(0))
        elif a == "--find-thread":
            find = args.pop(0)
        else:
            print("unknown option %s" % a, file=sys.stderr)
            return 2
    cmd = args[1:]
    if mark is None or not cmd or warmup < 1 or cycles < 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors="replace")
    seen = 0
    first = last = None
    for line in p.stdout:
        if not mark.search(line):
            continue
        seen += 1
        if seen == warmup:
            time.sleep(settle)
            first = thread_ns(p.pid)
            first_sw = switches(p.pid)
        elif seen == warmup + cycles:
            time.sleep(settle)
            last = thread_ns(p.pid)
            last_sw = switches(p.pid)
            names = thread_names(p.pid)
            break
    found = threads_making(p.pid, find) if find and last is not None else set()
    # Reads the rest, so the process never blocks on a full pipe, until it
    # ends on its own (or is ended after 10 s).
    deadline = time.monotonic() + 10
    if last is not None:
        for _line in p.stdout:
            if time.monotonic() > deadline:
                p.send_signal(signal.SIGTERM)
                break
    try:
        p.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGTERM)
        p.wait()
    if first is None or last is None:
        print("only %d cycles seen (wanted %d): %s" % (seen, warmup + cycles, " ".join(cmd)),
              file=sys.stderr)
        return 1
    gone = set(first) - set(last)
    if gone:
        print("threads ended during the count: %s" % sorted(gone), file=sys.stderr)
    per = {tid: (last[tid] - first.get(tid, 0)) / cycles / 1000.0 for tid in last}
    total = sum(per.values())
    print("CPU_PER_CYCLE %.1f %d" % (total, len(per)))
    sw = {tid: (last_sw.get(tid, 0) - first_sw.get(tid, 0)) / cycles for tid in last_sw}
    print("SWITCHES_PER_CYCLE %.1f" % sum(sw.values()))
    if find:
        mine = [per[t] for t in found if t in per]
        if mine:
            print("THREAD_PER_CYCLE %.1f" % sum(mine))
            print("  the thread(s) making %s: %s, %.1f us per cycle"
                  % (find, " ".join(str(t) for t in sorted(found)), sum(mine)))
        else:
            print("  no thread seen making %s" % find)
    for tid, us in sorted(per.items(), key=lambda kv: -kv[1])[:6]:
        print("  thread %d (%s): %.1f us per cycle (%.0f %%), %.1f context switches"
              % (tid, names.get(tid, "?"), us, 100 * us / total if total else 0, sw.get(tid, 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
