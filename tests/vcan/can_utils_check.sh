#!/usr/bin/env bash
# Debian's can-utils and python-can, unmodified, on the virtual bus across
# processes: each program runs with libzqnvcan.so in LD_PRELOAD and
# ZQN_VCAN_DIR naming the directory of a zqn-vcand started here.
#
#   can_utils_check.sh MODE --vcand P --lib P [--runtime P] ...
#       --runtime: a sanitizer runtime the library needs ahead of it in
#       LD_PRELOAD (a sanitizer build); its leak check is off for the tools
#       --cross: the library is a cross build's (the check skips)
#
#   can_utils_check.sh tools   --vcand P --lib P
#       candump -L (all, and with filters), candump -x, canbusload, cangen,
#       cansend: candump sees exactly the frames sent, in order
#   can_utils_check.sh session --vcand P --lib P --host P --plugin P
#                              --modsim P --expect P --script FILE
#       the scripted host session (zqn-modsim -n 4, zqn-host --addr 4)
#       recorded by candump -L and checked with zqn-expect --check
#   can_utils_check.sh python  --vcand P --lib P --pycan FILE
#       the python-can check script with /usr/bin/python3
#
# Each candump is known to listen once a marker frame 7FF# sent with cansend
# shows in its output; the markers are then taken out of the recording (and
# counted in the output). Exit status 0 when the check passed, 77 when it
# cannot run here (a cross build), 1 otherwise.
set -euo pipefail

usage() {
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
    exit "$1"
}

mode=${1:-}
[ -n "$mode" ] || usage 2
shift
vcand= lib= runtime= host= plugin= modsim= expect= script= pycan= cross=0
while [ $# -gt 0 ]; do
    case "$1" in
    --vcand) vcand=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --cross) cross=1; shift ;;
    --host) host=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --modsim) modsim=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --pycan) pycan=$2; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "can_utils_check: unknown argument '$1'" >&2; usage 2 ;;
    esac
done
[ -n "$vcand" ] && [ -n "$lib" ] || usage 2
if [ $cross = 1 ] || [ -n "${ZQN_EMULATOR:-}" ]; then
    echo "can_utils_check: SKIP: the build's library cannot be preloaded into this machine's can-utils"
    exit 77
fi
if [ -n "$runtime" ] && [ ! -e "$runtime" ]; then
    echo "can_utils_check: SKIP: no sanitizer runtime to preload ahead of the library ($runtime)"
    exit 77
fi
for tool in candump cansend cangen canbusload; do
    command -v "$tool" > /dev/null || { echo "can_utils_check: FAIL: $tool missing (apt-get install can-utils)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/can-utils-check.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "can_utils_check: FAIL: $*"
    exit 1
}

"$vcand" --dir "$work/bus" can0 > "$work/vcand.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -q "zqn-vcand: ready" "$work/vcand.out" && break
    sleep 0.05
done
grep -q "zqn-vcand: ready" "$work/vcand.out" || fail "zqn-vcand did not start: $(cat "$work/vcand.out")"
export ZQN_VCAN_DIR=$work/bus
preload=$lib
if [ -n "$runtime" ]; then
    preload=$runtime:$lib
    export ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
fi
echo "can_utils_check: bus: virtual can0, zqn-vcand --dir $work/bus; clients preload $preload"

# Runs a command on the virtual bus.
onbus() { LD_PRELOAD=$preload "$@"; }

# Starts candump ARGS... with its output in FILE; returns once it listens.
start_candump() {
    local file=$1
    shift
    env LD_PRELOAD="$preload" candump "$@" > "$file" 2> "$file.err" &
    pids+=($!)
    for _ in $(seq 200); do
        onbus cansend can0 7FF# || fail "cansend: exit status $?"
        sleep 0.05
        grep -q '7FF' "$file" && return 0
    done
    fail "candump $* never saw the marker frame: $(cat "$file.err")"
}

# Stops every candump and canbusload started so far (SIGTERM: a background
# job of a script ignores SIGINT).
stop_listeners() {
    sleep 0.3
    for p in "${pids[@]:1}"; do kill -TERM "$p" 2> /dev/null || true; done
    for p in "${pids[@]:1}"; do wait "$p" 2> /dev/null || true; done
    pids=("${pids[0]}")
}

# The candump -L lines of FILE without time stamps and markers.
frames_of() {
    grep -v ' 7FF#$' "$1" | sed -E 's/^\([0-9]+\.[0-9]+\) //'
}

case "$mode" in
tools)
    start_candump "$work/all.log" -L can0
    start_candump "$work/filtered.log" -L can0,42A:7FF,7FF:7FF
    start_candump "$work/x.log" -x -ta can0
    start_candump "$work/any.log" -L any
    env LD_PRELOAD="$preload" canbusload can0@125000 > "$work/load.log" 2>&1 &
    pids+=($!)
    sleep 1.2  # canbusload prints once a second
    onbus cangen can0 -n 20 -g 2 -I 42A -L 4 -D 11223344 || fail "cangen: exit status $?"
    onbus cansend can0 12345678#DEADBEEF || fail "cansend: exit status $?"
    onbus cansend can0 123#R || fail "cansend: exit status $?"
    sleep 1.2
    stop_listeners
    want=$( (for _ in $(seq 20); do echo "can0 42A#11223344"; done; echo "can0 12345678#DEADBEEF"; echo "can0 123#R"))
    got=$(frames_of "$work/all.log")
    echo "can_utils_check: candump -L can0: $(echo "$got" | wc -l) frames, $(grep -c ' 7FF#$' "$work/all.log") markers"
    [ "$got" = "$want" ] || fail "candump -L can0 saw:"$'\n'"$got"$'\n'"instead of:"$'\n'"$want"
    got=$(frames_of "$work/any.log")
    echo "can_utils_check: candump -L any: $(echo "$got" | wc -l) frames"
    [ "$got" = "$want" ] || fail "candump -L any saw:"$'\n'"$got"
    got=$(frames_of "$work/filtered.log")
    want=$(for _ in $(seq 20); do echo "can0 42A#11223344"; done)
    echo "can_utils_check: candump -L can0,42A:7FF,7FF:7FF: $(echo "$got" | wc -l) frames"
    [ "$got" = "$want" ] || fail "the filtered candump saw:"$'\n'"$got"
    # From another socket of this host: MSG_DONTROUTE, which candump -x shows as TX.
    n=$(grep -c 'can0  TX - -  42A   \[4\]  11 22 33 44' "$work/x.log" || true)
    echo "can_utils_check: candump -x: $n frames of cangen marked TX"
    [ "$n" = 20 ] || fail "candump -x printed:"$'\n'"$(cat "$work/x.log")"
    # canbusload counted the frames in some one-second line.
    best=$(awk '$1 == "can0@125000" && $2 ~ /^[0-9]+$/ { if ($2 > m) m = $2 } END { print m + 0 }' "$work/load.log")
    echo "can_utils_check: canbusload: at most $best frames in one interval"
    [ "$best" -gt 0 ] || fail "canbusload saw no traffic:"$'\n'"$(cat "$work/load.log")"
    ;;
session)
    [ -n "$host" ] && [ -n "$plugin" ] && [ -n "$modsim" ] && [ -n "$expect" ] && [ -n "$script" ] || usage 2
    start_candump "$work/session.log" -L can0
    "$modsim" -i can0 -n 4 > "$work/modsim.out" 2> "$work/modsim.err" &
    pids+=($!)
    for _ in $(seq 200); do
        grep -q "modules on" "$work/modsim.out" && break
        sleep 0.05
    done
    grep -q "modules on" "$work/modsim.out" || fail "zqn-modsim did not start: $(cat "$work/modsim.err")"
    rc=0
    "$host" --plugin "$plugin" --addr 4 --param2 250 --json --seconds 50 < "$script" \
        > "$work/host.out" 2> "$work/host.err" || rc=$?
    [ $rc = 0 ] || fail "zqn-host: exit status $rc: $(tail -5 "$work/host.err")"
    kill -TERM "${pids[-1]}"  # the simulator
    wait "${pids[-1]}" 2> /dev/null || true
    unset 'pids[-1]'
    stop_listeners
    grep -v ' 7FF#$' "$work/session.log" > "$work/session.frames"
    echo "can_utils_check: candump -L recorded $(wc -l < "$work/session.frames") frames of the session ($(grep -c ' 7FF#$' "$work/session.log") markers taken out)"
    "$expect" --modules 4 --script "$script" --check "$work/session.frames" || fail "zqn-expect --check"
    ;;
python)
    [ -n "$pycan" ] || usage 2
    LD_PRELOAD=$preload /usr/bin/python3 "$pycan" || fail "pycan_check.py"
    ;;
*)
    usage 2
    ;;
esac
echo "can_utils_check: PASS $mode"
