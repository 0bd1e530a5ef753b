# The listen-only view on a real controller, sourced by vm/checks.sh (its
# helpers: pass, fail, wait_line, start_modsim's variables ...). The device
# (zqn-host) and the simulated modules are on can0, where they reach each
# other by the controller's local echo; zqn-decode --view and zqn-decode -i
# listen on can1 across the wire. can1 then has nothing of its own to send:
# its tx_packets must not move while the two listen, through the scripted
# session, can1 down and up, and can1's adapter unplugged and plugged back.
check_listen() {
    if [ -z "$DECODE_BIN" ] || [ -z "$HOST_BIN" ] || [ -z "$SESSION_SCRIPT" ]; then
        echo "ZQN-VM: SKIP listen: the image has no zqn-decode, zqn-host or session"
        return
    fi
    tx_before=$(cat /sys/class/net/can1/statistics/tx_packets)
    "$DECODE_BIN" --view -i can1 --json > /tmp/listen.json 2> /tmp/listen.err &
    view=$!
    "$DECODE_BIN" -i can1 > /tmp/listen-scroll.txt 2> /tmp/listen-scroll.err &
    scroll=$!
    wait_line /tmp/listen.err "listening on can1" || cat /tmp/listen.err
    wait_line /tmp/listen-scroll.err "listening on can1" || cat /tmp/listen-scroll.err
    "$MODSIM_BIN" -i can0 -n 4 > /tmp/listen-modsim.log 2>&1 &
    listen_sim=$!
    wait_line /tmp/listen-modsim.log 'modules on' || cat /tmp/listen-modsim.log
    timeout 90 "$HOST_BIN" --addr 4 --param2 250 --data-id 1 --seconds 60 \
        < "$SESSION_SCRIPT" > /tmp/listen-host.log 2>&1
    host_rc=$?
    tx_session=$(cat /sys/class/net/can1/statistics/tx_packets)
    # The table the view had at the end of the session.
    grep '"type":"table"' /tmp/listen.json | tail -n 1 > /tmp/listen-session-table.json
    echo "ZQN-VM: listen: zqn-host exit status $host_rc; the view's table after the session:"
    cat /tmp/listen-session-table.json

    # Polling again, then can1 down and up, then its adapter re-plugged.
    "$HOST_BIN" --addr 4 --param2 250 --no-input --seconds 60 > /tmp/listen-host2.log 2>&1 &
    host2=$!
    sleep 5
    "$IPROUTE" link set can1 down
    echo "ZQN-VM: listen: can1 down at $(cut -d' ' -f1 /proc/uptime) s"
    sleep 3
    "$IPROUTE" link set can1 up
    echo "ZQN-VM: listen: can1 up at $(cut -d' ' -f1 /proc/uptime) s"
    sleep 5
    tx_up=$(cat /sys/class/net/can1/statistics/tx_packets)
    dev1=$(basename "$(readlink /sys/class/net/can1/device)")
    dev0=$(basename "$(readlink /sys/class/net/can0/device)")
    replugged=0
    if [ "$dev1" != "$dev0" ]; then
        old1=$(cat /sys/class/net/can1/ifindex)
        echo "$dev1" > /sys/bus/pci/drivers/kvaser_pci/unbind
        echo "ZQN-VM: listen: $dev1 (can1) unbound at $(cut -d' ' -f1 /proc/uptime) s"
        sleep 3
        echo "$dev1" > /sys/bus/pci/drivers/kvaser_pci/bind
        i=0
        while [ ! -e /sys/class/net/can1 ] && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        "$IPROUTE" link set can1 type can bitrate 125000 && "$IPROUTE" link set can1 up
        new1=$(cat /sys/class/net/can1/ifindex 2> /dev/null)
        echo "ZQN-VM: listen: can1 back as interface $new1 (was $old1)"
        replugged=1
        sleep 6
    else
        echo "ZQN-VM: listen: can0 and can1 are one PCI device ($dev0): no re-plug of can1 alone"
    fi
    tx_end=$(cat /sys/class/net/can1/statistics/tx_packets 2> /dev/null)
    kill $host2
    wait $host2
    kill $listen_sim
    wait $listen_sim
    kill -TERM $view $scroll
    wait $view
    view_rc=$?
    wait $scroll
    scroll_rc=$?
    echo "ZQN-VM: listen: can1 tx_packets $tx_before before, $tx_session after the session," \
        "$tx_up after down/up, $tx_end at the end${new1:+ (counting again from the re-plug)}"
    echo "ZQN-VM: listen: the view's events and tables"
    sed 's/^/ZQN-VM: | /' /tmp/listen.json | grep -v '"type":"table"' | tail -n 40
    echo "ZQN-VM: listen: zqn-decode -i can1 (the gap lines and the last frames)"
    grep -- '^---' /tmp/listen-scroll.txt | sed 's/^/ZQN-VM: | /'
    tail -n 3 /tmp/listen-scroll.txt | sed 's/^/ZQN-VM: | /'
    last=$(grep '"type":"table"' /tmp/listen.json | tail -n 1)
    why=""
    [ "$host_rc" = 0 ] || why="$why; the session's zqn-host exited with $host_rc"
    [ "$tx_session" = "$tx_before" ] && [ "$tx_up" = "$tx_before" ] || why="$why; can1 sent frames"
    [ $replugged = 0 ] || [ "$tx_end" = 0 ] || why="$why; can1 sent frames after the re-plug"
    grep -q '"setpoint_v":400.0' /tmp/listen-session-table.json &&
        grep -q '"echo":"echoed"' /tmp/listen-session-table.json &&
        grep -q 'last on/off: off' /tmp/listen-session-table.json ||
        why="$why; the session's table lacks the setpoint, its echo or the last off"
    [ "$(grep -o '"module":[0-9]' /tmp/listen-session-table.json | wc -l)" = 4 ] ||
        why="$why; the session's table has not 4 modules"
    grep -q 'can1 down: nothing can be heard' /tmp/listen.json || why="$why; the view did not note can1 down"
    grep -q 'can1 back' /tmp/listen.json || why="$why; the view did not note can1 back"
    grep -q 'can1 DOWN' /tmp/listen-scroll.txt || why="$why; zqn-decode -i did not note can1 down"
    if [ $replugged = 1 ]; then
        grep -q 'can1 gone: the adapter was removed' /tmp/listen.json || why="$why; the view did not note the re-plug"
        grep -q "can1 back (ifindex $new1)" /tmp/listen.json || why="$why; the view did not come back on ifindex $new1"
        grep -q "can1 BACK (ifindex $new1)" /tmp/listen-scroll.txt || why="$why; zqn-decode -i did not come back on ifindex $new1"
    fi
    # Modules heard again at the end: their answers are less than 5 s old.
    echo "$last" | grep -qE '"heard_age_s":[0-4]\.' || why="$why; no module heard at the end"
    [ "$view_rc" = 0 ] && [ "$scroll_rc" = 0 ] || why="$why; exit status view $view_rc, zqn-decode -i $scroll_rc"
    if [ -z "$why" ]; then
        pass "listen: the view and zqn-decode -i on can1 sent nothing, showed the session, lived through down/up${new1:+ and the re-plug}"
    else
        cat /tmp/listen.err /tmp/listen-scroll.err
        fail "listen" "${why#; }"
    fi
}
