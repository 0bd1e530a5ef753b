#!/bin/busybox sh
# The checks run inside the kernel-check VM once /init has brought the bus
# up. /vm/config (written by run-kernel-check.sh) says what this image holds:
#   BUS           vcan (a vcan can0) or controller (SJA1000 controllers can0
#                 and can1 on one emulated wire)
#   CHECKS        the checks to run, in order (names as in the list at the end)
#   IPROUTE       iproute2's ip (controller images)
#   SUITES        lines "<test binary> <gtest filter or ->", run in order
#   NO_BUS_SUITES names of suites that use no bus (they may send nothing)
#   SELFTEST      "<test binary> <gtest filter>": a small bus suite the frame
#                 count must catch when it runs off the kernel's bus
#   CASES         lines "<test binary> <gtest filter>": cases whose every
#                 variant's result the console shows
#   SUITE_TIMEOUT seconds one suite may take
#   PYTHON, PYCAN_SCRIPT  python3 with python3-can and the python-can check
#                 to run with it, or empty and PYCAN_WHY saying why not
#   INJECT_BIN    inject-check built against this build's channel, or empty
#   HOST_BIN, MODSIM_BIN  zqn-host and zqn-modsim, or empty and HOST_WHY
#                 saying why the image has none
#   DECODE_BIN    zqn-decode, run live beside candump in the session, or empty
#   SESSION_SCRIPT the session's command lines, or empty and SESSION_WHY
#                 saying why there is no session
# The device (the channel, zqn-host) is always on can0; the simulated modules
# and candump are on can0 (vcan) or, across the wire, on can1 (controller).
# Every check prints "ZQN-VM: PASS <name>", "ZQN-VM: FAIL <name>: <why>" or
# "ZQN-VM: SKIP <name>: <why>". Exit status 0 only when none failed.
. /vm/config
passed=0
failed=0
sim_if=can0
[ "$BUS" = controller ] && sim_if=can1

pass() {
    echo "ZQN-VM: PASS $1"
    passed=$((passed + 1))
}
fail() {
    echo "ZQN-VM: FAIL $1: $2"
    failed=$((failed + 1))
}

# Number of receivers registered on interface $1. Every bound raw socket adds
# an entry line ("   can0  000  00000000 ..."); "(can0: no entry)" does not count.
rcv_entries() {
    grep -cE "^ +$1 +[0-9a-fA-F]+ " /proc/net/can/rcvlist_all
}

# Waits up to 10 s until more than $2 receivers are registered on $1: a
# frame sent before a socket is bound never reaches that socket.
wait_receivers_above() {
    i=0
    while [ "$(rcv_entries "$1")" -le "$2" ]; do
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

# Starts "candump -L IFACE" (default can0) into file $1 and waits until it
# listens; sets dump_pid. Returns non-zero when it never registered.
start_dump() {
    dump_if=${2:-can0}
    before=$(rcv_entries "$dump_if")
    candump -L "$dump_if" > "$1" 2>&1 &
    dump_pid=$!
    wait_receivers_above "$dump_if" "$before"
}

# Frames interface $1 has sent, by the kernel's counter.
tx_count() {
    cat "/sys/class/net/$1/statistics/tx_packets"
}

stop_dump() {
    sleep 0.2  # lets the last frames reach candump's socket and file
    kill "$dump_pid"
    wait "$dump_pid" 2>/dev/null
}

# Prints the frames of candump log $1 without time stamps, one "ID#DATA" a line.
frames_of() {
    sed -n 's/^([0-9.]*) can[01] //p' "$1"
}

# ---- The kernel's vcan as the channel and the userspace bus assume it.
check_probe() {
    if vcan-probe up can0; then pass "vcan semantics (up)"; else fail "vcan semantics (up)" "see probe lines"; fi
    ip link set can0 down
    if vcan-probe down can0; then pass "vcan semantics (down)"; else fail "vcan semantics (down)" "see probe lines"; fi
    ip link set can0 up
}

# Prints "ip -details link show" of interface $1 and passes when it reports
# an SJA1000 at 125000 bit/s in ERROR-ACTIVE; $2 names the moment.
controller_state() {
    "$IPROUTE" -details link show "$1" > /tmp/link.txt 2>&1
    sed "s/^/ZQN-VM: $1: /" /tmp/link.txt
    if ! grep -q 'sja1000' /tmp/link.txt; then
        fail "$1 $2" "not an sja1000 controller"
    elif ! grep -q 'bitrate 125000 ' /tmp/link.txt; then
        fail "$1 $2" "bit rate is not 125000"
    elif ! grep -q 'state ERROR-ACTIVE' /tmp/link.txt; then
        fail "$1 $2" "state is not ERROR-ACTIVE"
    else
        pass "$1 $2: sja1000, bitrate 125000, ERROR-ACTIVE"
    fi
}

# ---- What the controllers do that the driver and the virtual bus meet:
# the wire, local echo, the transmit queue under a burst, error frames,
# the state after a restart, a write while down.
check_controller() {
    controller_state can0 "brought up"
    controller_state can1 "brought up"
    if controller-probe wire can0 can1; then pass "controller: wire and local echo"; else fail "controller: wire and local echo" "see probe lines"; fi
    if controller-probe burst can0 can1 100; then pass "controller: burst of 100 frames"; else fail "controller: burst of 100 frames" "see probe lines"; fi
    # Frames nobody acknowledges: can1 down leaves can0 alone on the wire.
    controller-probe errors can0 3000 > /tmp/errors.log 2>&1 &
    ep=$!
    wait_line /tmp/errors.log 'listening' || true
    "$IPROUTE" link set can1 down
    for n in 1 2 3 4 5; do cansend can0 "0289F005#0$n" 2> /dev/null || echo "ZQN-VM: cansend $n without a receiver failed"; done
    sleep 1
    "$IPROUTE" -details link show can0 | grep -o 'can state [A-Z-]*' | sed 's/^/ZQN-VM: can0 alone on the wire: /'
    "$IPROUTE" link set can1 up
    wait $ep
    cat /tmp/errors.log
    # A technician's restart: down, then up again.
    "$IPROUTE" link set can0 down
    vcan-probe down can0 > /tmp/down.log 2>&1
    if grep -q 'PASS write on a down interface fails with ENETDOWN' /tmp/down.log; then
        pass "controller: a write while can0 is down fails with ENETDOWN"
    else
        cat /tmp/down.log
        fail "controller: a write while can0 is down fails with ENETDOWN" "see probe lines"
    fi
    "$IPROUTE" link set can0 up
    controller_state can0 "after down and up"
    if controller-probe wire can0 can1 > /tmp/wire.log 2>&1; then
        pass "controller: frames cross again after the restart"
    else
        cat /tmp/wire.log
        fail "controller: frames cross again after the restart" "see probe lines"
    fi
    "$IPROUTE" -statistics link show can0 | sed 's/^/ZQN-VM: can0: /'
}

# run_suite BIN FILTER BUS: runs one GoogleTest suite in its build folder with
# ZQN_TEST_BUS=BUS and prints the frames can0 (and can1) sent meanwhile.
# Sets suite_rc (the suite's exit status) and suite_tx (frames sent on can0).
run_suite() {
    r_bin=$1
    r_filter=$2
    r_bus=$3
    tx0=$(tx_count can0)
    [ "$BUS" = controller ] && tx1=$(tx_count can1)
    # qemu's emulated SJA1000 takes a remote frame badly: after the remote
    # frame of the channel's test its receive buffer reports an overflow for
    # every frame and passes nothing on, for the rest of the VM's life. That
    # test runs on vcan and the virtual bus; here the others do.
    if [ "$BUS" = controller ] && [ "$r_filter" = "-" ]; then
        r_filter="-*RemoteFrame*"
    fi
    # ctest runs a suite in its build folder; so does this.
    (
        cd "$(dirname "$r_bin")" || exit 125
        export ZQN_TEST_BUS="$r_bus" GTEST_BRIEF=1
        if [ "$r_filter" = "-" ]; then
            timeout "$SUITE_TIMEOUT" "$r_bin" --gtest_color=no < /dev/null
        else
            timeout "$SUITE_TIMEOUT" "$r_bin" --gtest_color=no "--gtest_filter=$r_filter" < /dev/null
        fi
    )
    suite_rc=$?
    suite_tx=$(($(tx_count can0) - tx0))
    sent="can0 $suite_tx"
    [ "$BUS" = controller ] && sent="$sent, can1 $(($(tx_count can1) - tx1))"
}

# suite_verdict BASE: the verdict on the suite run_suite just ran under
# ZQN_TEST_BUS=kernel: it must have passed and, unless BASE is one of the
# suites that use no bus, sent frames on can0. Non-zero with verdict_why
# saying what was wrong.
suite_verdict() {
    verdict_why=
    case " $NO_BUS_SUITES " in *" $1 "*) v_nobus=1 ;; *) v_nobus=0 ;; esac
    if [ $suite_rc != 0 ]; then
        verdict_why="exit status $suite_rc"
    elif [ $v_nobus = 0 ] && [ "$suite_tx" -le 0 ]; then
        verdict_why="passed but sent no frame on the kernel's can0 (it did not use the bus it claims)"
    fi
    [ -z "$verdict_why" ]
}

# ---- The project's GoogleTest suites, one after the other, on the kernel's
# can0; each must have sent frames there, unless it is one that uses no bus.
check_suites() {
    if [ -z "$SUITES" ]; then
        echo "ZQN-VM: SKIP suites: this image holds no project test binaries"
        return
    fi
    summary=
    while read -r bin filter; do
        [ -n "$bin" ] || continue
        base=$(basename "$bin")
        name="suite $base"
        [ "$filter" != "-" ] && name="$name ($filter)"
        echo "ZQN-VM: running $name, up $(cut -d' ' -f1 /proc/uptime) s"
        run_suite "$bin" "$filter" kernel
        echo "ZQN-VM: frames sent by $name: $sent"
        summary="$summary$base: $sent
"
        if suite_verdict "$base"; then pass "$name"; else fail "$name" "$verdict_why"; fi
    done << EOF
$SUITES
EOF
    echo "ZQN-VM: frames sent per suite on the kernel's bus ($BUS):"
    printf '%s' "$summary" | sed 's/^/ZQN-VM:   /'
}

# ---- Cases named one by one, with each variant's result line: every one
# listed must have passed, none skipped.
check_cases() {
    if [ -z "$CASES" ]; then
        echo "ZQN-VM: SKIP named cases: none in this build"
        return
    fi
    while read -r bin filter; do
        [ -n "$bin" ] || continue
        name="$(basename "$bin") $filter on $(uname -m)"
        (
            cd "$(dirname "$bin")" || exit 125
            ZQN_TEST_BUS=kernel timeout "$SUITE_TIMEOUT" "$bin" --gtest_color=no "--gtest_filter=$filter" < /dev/null
        ) > /tmp/case.log 2>&1
        rc=$?
        grep -E '^\[ *(OK|SKIPPED|FAILED) *\] [A-Za-z]' /tmp/case.log | sed 's/^/ZQN-VM: case: /'
        ok=$(grep -cE '^\[ *OK *\] ' /tmp/case.log)
        if [ $rc != 0 ]; then
            tail -n 30 /tmp/case.log
            fail "$name" "exit status $rc"
        elif [ "$ok" -lt 1 ] || grep -qE '^\[ *SKIPPED *\] [A-Za-z]' /tmp/case.log; then
            fail "$name" "$ok passed, some skipped or none ran"
        else
            pass "$name: $ok passed"
        fi
    done << EOF
$CASES
EOF
}

# ---- The check itself: a bus suite that claims the kernel's bus but runs on
# the virtual one (here forced there with ZQN_TEST_BUS=virtual, as a suite
# that ignores the bus choice would be) passes on its own, sends nothing on
# can0, and the suites' verdict must fail it; the same suite on the kernel's
# bus must pass it.
check_selftest() {
    if [ -z "$SELFTEST" ]; then
        echo "ZQN-VM: SKIP frame-count self-test: this image holds no bus suite for it"
        return
    fi
    set -- $SELFTEST
    base=$(basename "$1")
    name="frame-count self-test: $base ($2) forced onto the virtual bus"
    run_suite "$1" "$2" virtual
    echo "ZQN-VM: frames sent by $base ($2) forced onto the virtual bus: $sent"
    if [ $suite_rc != 0 ]; then
        fail "$name" "the suite itself failed (exit status $suite_rc)"
    elif suite_verdict "$base"; then
        fail "$name" "the suites' verdict passed it with $suite_tx frames on can0: it does not tell the buses apart"
    else
        pass "$name: the suites' verdict fails it ($verdict_why)"
    fi
    run_suite "$1" "$2" kernel
    if suite_verdict "$base"; then
        pass "frame-count self-test: the same suite on the kernel's bus sent $suite_tx frames and passes"
    else
        fail "frame-count self-test on the kernel's bus" "$verdict_why"
    fi
}

# ---- python-can (Debian's python3-can, unmodified) on the kernel's can0:
# the project's python-can script with ZQN_TEST_BUS=kernel; it must pass
# and have sent frames on can0.
check_pycan() {
    if [ -z "$PYCAN_SCRIPT" ]; then
        echo "ZQN-VM: SKIP python-can: $PYCAN_WHY"
        return
    fi
    name="python-can: $(basename "$PYCAN_SCRIPT")"
    echo "ZQN-VM: running $name, up $(cut -d' ' -f1 /proc/uptime) s"
    tx0=$(tx_count can0)
    (
        cd "$(dirname "$PYCAN_SCRIPT")" || exit 125
        ZQN_TEST_BUS=kernel timeout "$SUITE_TIMEOUT" "$PYTHON" "$PYCAN_SCRIPT" < /dev/null
    )
    suite_rc=$?
    suite_tx=$(($(tx_count can0) - tx0))
    echo "ZQN-VM: frames sent by $name: can0 $suite_tx"
    if suite_verdict "$(basename "$PYCAN_SCRIPT")"; then pass "$name"; else fail "$name" "$verdict_why"; fi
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
# command lines; zqn-host is on can0, zqn-modsim and candump on $sim_if (the
# other end of the wire on a controller). candump's recording is printed
# between markers; run-kernel-check.sh compares it on the build machine with
# the frames the session must produce.
check_session() {
    if [ -z "$SESSION_SCRIPT" ]; then
        echo "ZQN-VM: SKIP session: $SESSION_WHY"
        return
    fi
    if ! start_dump /tmp/session.log "$sim_if"; then
        fail "session" "candump never registered on $sim_if"
        kill "$dump_pid"
        return
    fi
    # zqn-decode live beside candump, on the same interface.
    decode_pid=
    if [ -n "$DECODE_BIN" ]; then
        "$DECODE_BIN" -i "$sim_if" --json -o /tmp/decode.json 2> /tmp/decode.err &
        decode_pid=$!
        wait_line /tmp/decode.err "listening on $sim_if" || cat /tmp/decode.err
    fi
    if ! start_modsim; then
        fail "session" "zqn-modsim did not come up"
        kill "$dump_pid" $decode_pid
        return
    fi
    timeout 90 "$HOST_BIN" --addr 4 --param2 250 --data-id 1 --seconds 60 \
        < "$SESSION_SCRIPT" > /tmp/host.log 2>&1
    rc=$?
    stop_modsim
    stop_dump
    if [ -n "$decode_pid" ]; then
        kill -INT $decode_pid
        wait $decode_pid
        decode_rc=$?
        echo "ZQN-VM: zqn-decode -i $sim_if: exit status $decode_rc"
        cat /tmp/decode.err
        echo "ZQN-VM: decode-begin session"
        cat /tmp/decode.json
        echo "ZQN-VM: decode-end session"
        if [ $decode_rc = 0 ] && [ -s /tmp/decode.json ]; then
            pass "zqn-decode live on $sim_if ran"
        else
            fail "zqn-decode live on $sim_if ran" "exit status $decode_rc, $(wc -l < /tmp/decode.json) lines"
        fi
    else
        echo "ZQN-VM: SKIP zqn-decode live: the build has no tools/zqn-decode/zqn-decode"
    fi
    echo "ZQN-VM: zqn-host output"
    cat /tmp/host.log
    echo "ZQN-VM: zqn-modsim output"
    cat /tmp/modsim.log
    echo "ZQN-VM: frames-begin session"
    cat /tmp/session.log
    echo "ZQN-VM: frames-end session"
    if [ $rc = 0 ]; then pass "session ran"; else fail "session ran" "zqn-host exit status $rc"; fi
}

# Starts zqn-modsim with 4 modules on $sim_if; sets sim. Non-zero (and the
# simulator's output printed) when it did not come up.
start_modsim() {
    "$MODSIM_BIN" -i "$sim_if" -n 4 > /tmp/modsim.log 2>&1 &
    sim=$!
    if ! wait_line /tmp/modsim.log 'modules on'; then
        cat /tmp/modsim.log
        kill $sim
        return 1
    fi
}

stop_modsim() {
    kill $sim
    wait $sim 2> /dev/null
}

# Starts zqn-host --json for 4 modules on can0, its commands from a FIFO
# (descriptor 3 of this shell), each line of its standard output stamped
# with the VM's uptime into /tmp/records.log, its log in /tmp/records.err.
start_json_host() {
    rm -f /tmp/host.in
    mkfifo /tmp/host.in
    : > /tmp/records.log
    ("$HOST_BIN" --addr 4 --param2 250 --json --seconds 300 < /tmp/host.in 2> /tmp/records.err |
        while IFS= read -r line; do
            echo "$(cut -d' ' -f1 /proc/uptime) $line"
        done > /tmp/records.log) &
    host_job=$!
    exec 3> /tmp/host.in
}

# Sends command line $1 to the zqn-host started by start_json_host.
host_cmd() {
    echo "$1" >&3
}

stop_json_host() {
    host_cmd quit
    exec 3>&-
    wait $host_job
}

# Waits up to $2 s until /tmp/records.log holds $1 more records whose
# modules all answered, counted from now.
healthy_records() {
    grep '"type":"record"' /tmp/records.log | grep -vc '"comm_error":1'
}
wait_healthy_records() {
    base=$(healthy_records)
    i=0
    while [ "$(healthy_records)" -lt $((base + $1)) ]; do
        i=$((i + 1))
        [ $i -gt $(($2 * 10)) ] && return 1
        sleep 0.1
    done
}

# ---- A technician's restart while the device polls: can0 down for a few
# cycles, then up again. Every cycle still publishes a whole record; the
# modules are in communication error while down and answer again within a
# cycle after up (vm/records.awk checks the stamped records).
check_restart() {
    if [ -z "$HOST_BIN" ]; then
        echo "ZQN-VM: SKIP restart: $HOST_WHY"
        return
    fi
    start_modsim || { fail "restart while polling" "zqn-modsim did not come up"; return; }
    start_json_host
    wait_healthy_records 2 30 || echo "ZQN-VM: restart: no two healthy records within 30 s"
    host_cmd "echo mark down"
    "$IPROUTE" link set can0 down
    echo "ZQN-VM: restart: can0 down at $(cut -d' ' -f1 /proc/uptime) s"
    sleep 9
    "$IPROUTE" link set can0 up
    echo "ZQN-VM: restart: can0 up at $(cut -d' ' -f1 /proc/uptime) s"
    host_cmd "echo mark up"
    wait_healthy_records 3 20 || true
    stop_json_host
    stop_modsim
    "$IPROUTE" -details link show can0 | grep -o 'can state [A-Z-]*' | sed 's/^/ZQN-VM: restart: can0 after it: /'
    echo "ZQN-VM: restart: records (VM uptime, zqn-host --json)"
    sed 's/^/ZQN-VM: | /' /tmp/records.log
    if awk -v modules=4 -v heal=2 -v maxgap=4.5 -f /vm/records.awk /tmp/records.log; then
        pass "restart while polling: a record every cycle, errors while down, healthy within a cycle after up"
    else
        sed 's/^/zqn-host stderr: /' /tmp/records.err | tail -n 40
        fail "restart while polling" "see the records.awk lines"
    fi
}

# ---- The adapter unplugged and plugged back: the controller's PCI device
# unbound from and bound again to kvaser_pci through sysfs, so can0 goes away
# and comes back under a new interface index. zqn-host must notice, re-create
# the device and reach the modules again.
check_replug() {
    if [ -z "$HOST_BIN" ]; then
        echo "ZQN-VM: SKIP re-plug: $HOST_WHY"
        return
    fi
    dev=$(basename "$(readlink /sys/class/net/can0/device)")
    drv=/sys/bus/pci/drivers/kvaser_pci
    old_index=$(cat /sys/class/net/can0/ifindex)
    echo "ZQN-VM: re-plug: can0 is PCI device $dev, interface index $old_index"
    start_modsim || { fail "re-plug" "zqn-modsim did not come up"; return; }
    start_json_host
    wait_healthy_records 2 30 || echo "ZQN-VM: re-plug: no two healthy records within 30 s"
    # Beside zqn-host, a plain socket on can0 says what the kernel gives a
    # socket whose interface went away.
    controller-probe gone can0 30000 > /tmp/gone.log 2>&1 &
    gone_pid=$!
    wait_line /tmp/gone.log 'bound on' || true
    host_cmd "echo mark down"
    echo "$dev" > "$drv/unbind" || echo "ZQN-VM: re-plug: unbind of $dev failed"
    echo "ZQN-VM: re-plug: $dev unbound at $(cut -d' ' -f1 /proc/uptime) s; interfaces: $(ls /sys/class/net | tr '\n' ' ')"
    sleep 9
    echo "$dev" > "$drv/bind" || echo "ZQN-VM: re-plug: bind of $dev failed"
    i=0
    while [ ! -e /sys/class/net/can0 ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    new_index=$(cat /sys/class/net/can0/ifindex 2> /dev/null)
    echo "ZQN-VM: re-plug: $dev bound again at $(cut -d' ' -f1 /proc/uptime) s: can0 has interface index ${new_index:-none} (was $old_index)"
    # What the new interface has kept of the old one's settings (nothing:
    # it is down and needs its bit rate again).
    "$IPROUTE" -details link show can0 2>&1 | grep -E 'state|bitrate' | sed 's/^ */ZQN-VM: re-plug: can0 as it came back: /'
    "$IPROUTE" link set can0 type can bitrate 125000 restart-ms 100 && "$IPROUTE" link set can0 up ||
        echo "ZQN-VM: re-plug: bringing can0 up again failed"
    host_cmd "echo mark up"
    if wait $gone_pid; then
        pass "controller: a socket on the unplugged can0 (write ENXIO, read ENODEV once, unbound after)"
    else
        fail "controller: a socket on the unplugged can0" "see the probe lines"
    fi
    cat /tmp/gone.log
    i=0
    while ! grep -q 're-creating the device' /tmp/records.log /tmp/records.err && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    grep -h 're-creating the device' /tmp/records.log /tmp/records.err | sed 's/^/ZQN-VM: re-plug: /'
    if grep -q 're-creating the device' /tmp/records.log /tmp/records.err; then
        wait_healthy_records 3 30 || true
    fi
    stop_json_host
    stop_modsim
    echo "ZQN-VM: re-plug: records (VM uptime, zqn-host --json)"
    sed 's/^/ZQN-VM: | /' /tmp/records.log
    controller_state can0 "after the re-plug"
    if [ -z "$new_index" ] || [ "$new_index" = "$old_index" ]; then
        fail "re-plug" "can0 did not come back under a new interface index"
    elif ! grep -Eq 'zqn-host: (can0 came back as a new interface \(index|sends failed .*can0 went away and is back \(index).*re-creating the device' /tmp/records.log /tmp/records.err; then
        sed 's/^/zqn-host stderr: /' /tmp/records.err | tail -n 40
        fail "re-plug" "zqn-host never said it is re-creating the device"
    elif ! awk -v modules=4 -v heal=-1 -v maxgap=0 -f /vm/records.awk /tmp/records.log; then
        fail "re-plug" "see the records.awk lines"
    else
        pass "re-plug: can0 back as index $new_index (was $old_index), device re-created, modules polled again"
    fi
}

for c in $CHECKS; do
    case $c in
    probe) check_probe ;;
    controller) check_controller ;;
    suites) check_suites ;;
    cases) check_cases ;;
    selftest) check_selftest ;;
    pycan) check_pycan ;;
    inject) check_inject ;;
    session) check_session ;;
    restart) check_restart ;;
    replug) check_replug ;;
    listen) . /vm/listen-check.sh && check_listen ;;
    *) fail "check $c" "no such check" ;;
    esac
done

echo "ZQN-VM: checks in the VM: $passed passed, $failed failed"
[ $failed = 0 ] && [ $passed -gt 0 ]
