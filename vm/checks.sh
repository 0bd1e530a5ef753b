#!/bin/busybox sh
# The checks run inside the kernel-check VM on the kernel's vcan can0, once
# /init has brought it up. /vm/config (written by run-kernel-check.sh) says
# what this image holds:
#   SUITES        lines "<test binary> <gtest filter or ->", run in order
#   SUITE_TIMEOUT seconds one suite may take
#   INJECT_BIN    inject-check built against this build's channel, or empty
#   SESSION_HOST, SESSION_MODSIM, SESSION_SCRIPT  zqn-host, zqn-modsim and
#                 the session's command lines, or SESSION_HOST empty and
#                 SESSION_WHY saying why there is no session
# Every check prints "ZQN-VM: PASS <name>", "ZQN-VM: FAIL <name>: <why>" or
# "ZQN-VM: SKIP <name>: <why>". Exit status 0 only when none failed.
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

# Number of receivers registered on can0. Every bound raw socket adds an
# entry line ("   can0  000  00000000 ..."); "(can0: no entry)" does not count.
rcv_entries() {
    grep -cE '^ +can0 +[0-9a-fA-F]+ ' /proc/net/can/rcvlist_all
}

# Waits up to 10 s until more than $1 receivers are registered on can0:
# a frame sent before a socket is bound never reaches that socket.
wait_receivers_above() {
    i=0
    while [ "$(rcv_entries)" -le "$1" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && return 1
        sleep 0.05
    done
    return 0
}

# Waits up to 10 s until file $1 holds a line containing $2.
wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && return 1
        sleep 0.02
    done
    return 0
}

# Starts "candump -L can0" into file $1 and waits until it listens; sets
# dump_pid. Returns non-zero when it never registered.
start_dump() {
    before=$(rcv_entries)
    candump -L can0 > "$1" 2>&1 &
    dump_pid=$!
    wait_receivers_above "$before"
}

stop_dump() {
    sleep 0.2  # lets the last frames reach candump's socket and file
    kill "$dump_pid"
    wait "$dump_pid" 2>/dev/null
}

# Prints the frames of candump log $1 without time stamps, one "ID#DATA" a line.
frames_of() {
    sed -n 's/^([0-9.]*) can0 //p' "$1"
}

# ---- The kernel's vcan as the channel and the userspace bus assume it.
check_probe() {
    if vcan-probe up can0; then pass "vcan semantics (up)"; else fail "vcan semantics (up)" "see probe lines"; fi
    ip link set can0 down
    if vcan-probe down can0; then pass "vcan semantics (down)"; else fail "vcan semantics (down)" "see probe lines"; fi
    ip link set can0 up
}

# ---- The project's GoogleTest suites, serially, on the real can0.
check_suites() {
    if [ -z "$SUITES" ]; then
        echo "ZQN-VM: SKIP suites: this image holds no project test binaries"
        return
    fi
    while read -r bin filter; do
        [ -n "$bin" ] || continue
        name="suite $(basename "$bin")"
        [ "$filter" != "-" ] && name="$name ($filter)"
        echo "ZQN-VM: running $name, up $(cut -d' ' -f1 /proc/uptime) s"
        set -- "--gtest_color=no"
        [ "$filter" != "-" ] && set -- "$@" "--gtest_filter=$filter"
        # ctest runs a suite in its build folder; so does this.
        (cd "$(dirname "$bin")" &&
            ZQN_TEST_BUS=kernel GTEST_BRIEF=1 timeout "$SUITE_TIMEOUT" "$bin" "$@" < /dev/null)
        rc=$?
        if [ $rc = 0 ]; then pass "$name"; else fail "$name" "exit status $rc"; fi
    done <<EOF
$SUITES
EOF
}

# ---- Answers injected with cansend while inject-check waits for module 5.
# inject_case NAME EXPECTED_RESULT STDERR_PATTERN FRAME...
# Runs inject-check, waits for its request on the bus, sends the frames with
# cansend, and passes when inject-check printed EXPECTED_RESULT, its stderr
# holds STDERR_PATTERN ("-" for none), and candump saw exactly the request
# followed by the injected frames.
inject_case() {
    name="inject: $1"
    expected=$2
    errpat=$3
    shift 3
    if ! start_dump /tmp/inject.log; then
        fail "$name" "candump never registered on can0"
        kill "$dump_pid"
        return
    fi
    "$INJECT_BIN" can0 5 1000 > /tmp/inject.out 2> /tmp/inject.err &
    ic=$!
    if wait_line /tmp/inject.log '028905F0#'; then
        for f in "$@"; do cansend can0 "$f"; done
    fi
    wait $ic
    stop_dump
    echo "ZQN-VM: frames-begin $name"
    cat /tmp/inject.log
    echo "ZQN-VM: frames-end $name"
    sed 's/^/inject-check stdout: /' /tmp/inject.out
    sed 's/^/inject-check stderr: /' /tmp/inject.err

    { echo '028905F0#'; for f in "$@"; do echo "$f"; done; } > /tmp/inject.want
    frames_of /tmp/inject.log > /tmp/inject.got
    if ! grep -qxF "inject-check: $expected" /tmp/inject.out; then
        fail "$name" "expected 'inject-check: $expected'"
    elif [ "$errpat" != "-" ] && ! grep -qF "$errpat" /tmp/inject.err; then
        fail "$name" "no '$errpat' on stderr"
    elif ! cmp -s /tmp/inject.want /tmp/inject.got; then
        fail "$name" "candump saw other frames than request + injected ones"
    else
        pass "$name"
    fi
}

check_inject() {
    if [ -z "$INJECT_BIN" ]; then
        echo "ZQN-VM: SKIP inject: no inject-check (the build has no infy_can_comm library)"
        return
    fi
    # Source 6, command 4, destination 0x01 and a standard id are all dropped;
    # the first frame from module 5 to 0xF0 with command 9 is the answer.
    inject_case "foreign frames dropped, answer accepted" \
        "err=0x0 voltage_mV=400000 current_mA=10000" \
        "Invalid CAN frame: not extended frame (29bit required)" \
        0289F006#00061A8000002710 0284F005#0000010019400000 02890105#00061A8000002710 \
        005#00061A8000002710 0289F005#00061A8000002710
    # A matching answer shorter than 8 bytes is refused, values zero.
    inject_case "7-byte answer refused" \
        "err=0xfd voltage_mV=0 current_mA=0" - \
        0289F005#00061A80000027
    # Nothing matching: the wait ends in a timeout, values zero.
    inject_case "no matching answer times out" \
        "err=0xff voltage_mV=0 current_mA=0" "[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)" \
        0289F006#00061A8000002710
}

# ---- The scripted host session, recorded with candump.
# zqn-modsim plays 4 modules and zqn-host (with "addr" 4) reads the session's
# command lines, both on the kernel's can0 as on a controller. candump's
# recording is printed between markers; run-kernel-check.sh compares it on
# the build machine with the frames the session must produce.
check_session() {
    if [ -z "$SESSION_HOST" ]; then
        echo "ZQN-VM: SKIP session: $SESSION_WHY"
        return
    fi
    if ! start_dump /tmp/session.log; then
        fail "session" "candump never registered on can0"
        kill "$dump_pid"
        return
    fi
    "$SESSION_MODSIM" -i can0 -n 4 > /tmp/modsim.log 2>&1 &
    sim=$!
    if ! wait_line /tmp/modsim.log 'modules on'; then
        cat /tmp/modsim.log
        fail "session" "zqn-modsim did not come up"
        kill $sim "$dump_pid"
        return
    fi
    timeout 90 "$SESSION_HOST" --addr 4 --param2 250 --data-id 1 --seconds 60 \
        < "$SESSION_SCRIPT" > /tmp/host.log 2>&1
    rc=$?
    kill $sim
    wait $sim 2>/dev/null
    stop_dump
    echo "ZQN-VM: zqn-host output"
    cat /tmp/host.log
    echo "ZQN-VM: zqn-modsim output"
    cat /tmp/modsim.log
    echo "ZQN-VM: frames-begin session"
    cat /tmp/session.log
    echo "ZQN-VM: frames-end session"
    if [ $rc = 0 ]; then pass "session ran"; else fail "session ran" "zqn-host exit status $rc"; fi
}

check_probe
check_suites
check_inject
check_session

echo "ZQN-VM: checks in the VM: $passed passed, $failed failed"
[ $failed = 0 ] && [ $passed -gt 0 ]
