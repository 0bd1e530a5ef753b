#!/bin/busybox sh
# The checks of the slcan VM (vm/slcan-init.sh brought can0 up on the
# kernel's slcan driver; the modules are behind the emulated adapter on the
# build machine). /vm/config says what the image holds (as for
# vm/checks.sh): CHECKS (session, faults), IPROUTE, HOST_BIN, SESSION_SCRIPT.
#   session  the scripted host session over the adapter, recorded with
#            candump on can0 (checked on the build machine with zqn-expect)
#   faults   zqn-host --json polls while the adapter's faults are switched
#            on and off through their serial port: modules unpowered, bus-off (cleared
#            with ip link set can0 down / up, as a technician does), an
#            error burst, a slow adapter. The kernel's state and counters
#            are printed beside the records; vm/slcan-records.awk checks
#            the records and measures the cycle time of each phase.
# Prints "ZQN-VM: PASS <name>" / "ZQN-VM: FAIL <name>: <why>"; exit status
# 0 only when none failed.
. /vm/config
passed=0
failed=0

pass() {
    echo "ZQN-VM: PASS $1"
    passed=$((passed + 1))
}
fail() {
    echo "ZQN-VM: FAIL $1: $2"
    failed=$((failed + 1))
}
uptime_s() {
    cut -d' ' -f1 /proc/uptime
}

# Waits up to 10 s until file $1 holds a line containing $2.
wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 500 ] && return 1
        sleep 0.02
    done
}

# candump on can0 into file $1 (options $2...), once it listens; sets dump_pid.
start_dump() {
    f=$1
    shift
    before=$(grep -c 'can0' /proc/net/can/rcvlist_all)
    candump "$@" > "$f" 2>&1 &
    dump_pid=$!
    i=0
    while [ "$(grep -c 'can0' /proc/net/can/rcvlist_all)" -le "$before" ] && [ $i -lt 200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
}
stop_dump() {
    sleep 0.2
    kill "$dump_pid" 2>/dev/null
    wait "$dump_pid" 2>/dev/null
}

# The adapter's fault commands: a line out on its port (vm/slcan-init.sh
# found it), its reply line back.
exec 4<> "/dev/$CONTROL_TTY"
adapter() {
    echo "$1" >&4
    read -r reply <&4
    echo "ZQN-VM: $(uptime_s) s adapter: $1 -> $reply"
}

# The kernel's view of can0 in one line.
kstate() {
    "$IPROUTE" -details -statistics link show can0 | awk '
        NR == 1 { link = ($0 ~ /NO-CARRIER/) ? "NO-CARRIER" : (($0 ~ /state UP/) ? "UP" : "DOWN") }
        /can state/ { for (i = 1; i < NF; i++) if ($i == "state") st = $(i + 1) }
        prev ~ /re-started/ { be = $2; ew = $4; ep = $5; bo = $6 }
        prev ~ /RX:/ && !rx { rxe = $3; rx = 1 }
        prev ~ /TX:/ && !tx { txp = $2; txe = $3; txd = $4; tx = 1 }
        { prev = $0 }
        END { printf "link %s, %s, bus-errors %s error-warn %s error-pass %s bus-off %s, rx errors %s, tx packets %s errors %s dropped %s",
              link, st, be, ew, ep, bo, rxe, txp, txe, txd }'
}

# ---- The scripted host session over the adapter.
check_session() {
    if [ -z "$SESSION_SCRIPT" ]; then
        echo "ZQN-VM: SKIP session: $SESSION_WHY"
        return
    fi
    start_dump /tmp/session.log -L can0
    timeout 90 "$HOST_BIN" --addr 4 --param2 250 --data-id 1 --seconds 60 \
        < "$SESSION_SCRIPT" > /tmp/host.log 2>&1
    rc=$?
    stop_dump
    echo "ZQN-VM: zqn-host output"
    cat /tmp/host.log
    echo "ZQN-VM: frames-begin session"
    cat /tmp/session.log
    echo "ZQN-VM: frames-end session"
    if [ $rc = 0 ]; then pass "session ran over slcan"; else fail "session ran over slcan" "zqn-host exit status $rc"; fi
}

# ---- Faults while zqn-host polls.
# Each line read stamped with the VM's uptime.
stamp() {
    while IFS= read -r line; do
        echo "$(uptime_s) $line"
    done
}
# zqn-host --json: its records and notes (stamped) in /tmp/records.log, the
# driver's log (its standard error, stamped) in /tmp/records.err.
start_json_host() {
    rm -f /tmp/host.in /tmp/host.err
    mkfifo /tmp/host.in /tmp/host.err
    : > /tmp/records.log
    stamp < /tmp/host.err > /tmp/records.err &
    ("$HOST_BIN" --addr 4 --param2 250 --json --seconds 600 < /tmp/host.in 2> /tmp/host.err |
        stamp > /tmp/records.log) &
    host_job=$!
    exec 3> /tmp/host.in
}
host_cmd() {
    echo "$1" >&3
}
records() {
    grep -c '"type":"record"' /tmp/records.log
}
# Waits until $1 more records were published (at most $2 s).
wait_records() {
    base=$(records)
    i=0
    while [ "$(records)" -lt $((base + $1)) ] && [ $i -lt $(($2 * 10)) ]; do
        sleep 0.1
        i=$((i + 1))
    done
}
healthy() {
    grep '"type":"record"' /tmp/records.log | tail -n "$1" | grep -c '"comm_error":1'
}
# Waits until $1 records in a row had every module answer (at most $2 s).
wait_healthy() {
    i=0
    while [ $i -lt $(($2 * 10)) ]; do
        if [ "$(records)" -ge "$1" ] && [ "$(healthy "$1")" = 0 ]; then
            return 0
        fi
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}
# Marks phase $1 begin/end in zqn-host's output and in the console.
mark() {
    host_cmd "echo mark $1"
    echo "ZQN-VM: $(uptime_s) s mark $1"
    adapter status
}

# The kernel's state whenever the link, the state or the state counters
# change, and every 5 s, stamped, until killed.
start_kstate() {
    (last=
    n=0
    while :; do
        s=$(kstate)
        key=$(echo "$s" | cut -d, -f1-3)
        if [ "$key" != "$last" ] || [ $n -ge 10 ]; then
            echo "$(uptime_s) K $s"
            n=0
        fi
        last=$key
        n=$((n + 1))
        sleep 0.5
    done) > /tmp/kstate.log 2>&1 &
    kstate_pid=$!
}

# Error frames of one phase (candump -e, error frames only).
phase_dump() {
    candump -e -td can0,0~0,#FFFFFFFF > "/tmp/err-$1.log" 2>&1 &
    dump_pid=$!
    sleep 0.3  # its socket bound; the fault comes after
}
phase_dump_end() {
    stop_dump
    n=$(grep -c 'ERRORFRAME$' "/tmp/err-$1.log")
    echo "ZQN-VM: $1: $n error frames (candump -e), the first and last:"
    head -n 8 "/tmp/err-$1.log" | sed "s/^/ZQN-VM: $1 | /"
    [ "$(grep -c . "/tmp/err-$1.log")" -gt 8 ] && tail -n 3 "/tmp/err-$1.log" | sed "s/^/ZQN-VM: $1 | /"
    return 0
}

# Modules unpowered: no acknowledgement for long enough to fill the
# kernel's queue behind the adapter's held frame (ENOBUFS).
fault_unpowered() {
    phase_dump unpowered
    mark unpowered-on
    adapter "unpowered on"
    wait_records 6 60
    mark unpowered-off
    adapter "unpowered off"
    wait_records 2 20
    adapter status
    phase_dump_end unpowered
}

# A short: bus-off. The driver configures no interface; the technician
# restarts it (ip link set can0 down, up) once the short is gone. Phase $1.
fault_busoff() {
    phase_dump "$1"
    mark "$1-on"
    adapter busoff
    # Every frame a program on can0 sees while it is bus-off (a reader
    # started after the bus-off, which ended the one before with ENETDOWN).
    sleep 0.5
    candump -L can0 > /tmp/busoff-frames.log 2>&1 &
    busoff_dump=$!
    wait_records 2 20
    kill $busoff_dump
    echo "ZQN-VM: $1: frames candump -L can0 saw while bus-off: $(grep -c '^(' /tmp/busoff-frames.log)" \
        "(answers among them: $(grep -c '^([0-9.]*) can0 [0-9A-F]\{4\}F0[0-9A-F]\{2\}#' /tmp/busoff-frames.log))"
    t=$(uptime_s)
    cansend can0 12345678#01
    echo "ZQN-VM: $t s a cansend while bus-off: exit status $?; $(kstate)"
    adapter recover
    "$IPROUTE" link set can0 down
    "$IPROUTE" link set can0 up
    echo "ZQN-VM: $(uptime_s) s ip link set can0 down; up: $(kstate)"
    mark "$1-off"
    wait_records 2 20
    phase_dump_end "$1"
}

# An error burst on the wire.
fault_errors() {
    phase_dump errors
    mark errors-on
    adapter "errors crc 24"
    wait_records 1 10
    mark errors-off
    wait_records 2 20
    phase_dump_end errors
}

# A slow adapter: every frame 400 ms late in each direction, one at a time,
# longer than the driver waits for an answer.
fault_slow() {
    phase_dump slow
    mark slow-on
    adapter "slow 400"
    wait_records 2 30
    mark slow-off
    adapter "slow 0"
    wait_records 2 20
    phase_dump_end slow
}

# The faults in turn while zqn-host polls; bus-off once on a fresh link and
# once more right after the modules came back from being unpowered (their
# late answers to the queued requests have just arrived: phase
# "busoff-after-backlog").
check_faults() {
    if [ -z "$HOST_BIN" ]; then
        echo "ZQN-VM: SKIP faults: $HOST_WHY"
        return
    fi
    start_kstate
    start_json_host
    wait_healthy 2 30 || echo "ZQN-VM: faults: no two healthy records within 30 s"
    fault_busoff busoff
    fault_errors
    fault_slow
    fault_unpowered
    fault_busoff busoff-after-backlog

    host_cmd quit
    exec 3>&-
    wait $host_job
    kill $kstate_pid
    echo "ZQN-VM: faults: records (VM uptime; K: the kernel's can0, when it changed)"
    sort -s -n -k1,1 /tmp/records.log /tmp/kstate.log | awk -f /vm/slcan-records.awk -v print_only=1 | sed 's/^/ZQN-VM: | /'
    echo "ZQN-VM: faults: the driver's log (zqn-host stderr), $(grep -c . /tmp/records.err) lines; per fault," \
        "from its start to 4 s after its end, the lines other than successful reads, repeats folded:"
    for p in busoff errors slow unpowered busoff-after-backlog; do
        on=$(grep "\"text\":\"mark $p-on\"" /tmp/records.log | cut -d' ' -f1)
        off=$(grep "\"text\":\"mark $p-off\"" /tmp/records.log | cut -d' ' -f1)
        [ -n "$on" ] && [ -n "$off" ] || continue
        awk -v a="$on" -v b="$off" '$1 >= a && $1 <= b + 4' /tmp/records.err > /tmp/phase.err
        echo "ZQN-VM: log $p: $(grep -c . /tmp/phase.err) lines, $(grep -c 'errno: 105' /tmp/phase.err) of them" \
            "refused writes with ENOBUFS (errno 105), $(grep -c '成功' /tmp/phase.err) successful reads"
        cut -d' ' -f2- /tmp/phase.err | grep -v '成功\|当前时间' | uniq -c | head -n 25 | sed "s/^/ZQN-VM: log $p | /"
    done
    awk -v modules=4 -v maxgap=12 -f /vm/slcan-records.awk /tmp/records.log > /tmp/verdict.log
    rc=$?
    sed 's/^/ZQN-VM: /' /tmp/verdict.log
    if [ $rc = 0 ]; then
        pass "faults while polling: whole records, every module in error while the wire was dead (busoff, unpowered," \
            "busoff-after-backlog), healthy within a cycle after each fault, cycles within 12 s"
    else
        fail "faults while polling" "see the slcan-records.awk lines"
    fi
}

for c in $CHECKS; do
    case $c in
    session) check_session ;;
    faults) check_faults ;;
    *) fail "check $c" "no such check" ;;
    esac
done

echo "ZQN-VM: checks in the VM: $passed passed, $failed failed"
[ $failed = 0 ] && [ $passed -gt 0 ]
