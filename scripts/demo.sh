#!/usr/bin/env bash
# The main job, shown: installs what is missing, builds, starts a CAN bus with
# four simulated power modules, a bus monitor and the reference host with
# "addr" 4, and plays a short scripted session (well under a minute). It
# builds zqn-decode too, which reads the capture as the protocol.
#
#   scripts/demo.sh                 scripted session on the virtual CAN bus
#   scripts/demo.sh --interactive   the same set-up, commands typed by you
#   scripts/demo.sh --real          on the kernel's can0 (no virtual bus), e.g.
#                                   after: ip link add dev can0 type vcan
#                                          ip link set can0 up
#   options: --build DIR (default build), --no-build (use what is built)
#
# Everything it starts is stopped again when it ends, however it ends. The
# logs stay in <build>/demo/: host.log, modsim.log, candump.log (the bus
# traffic in candump -L format), vcand.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

interactive=0
interrupted=0
real=0
build=build
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --interactive|-i) interactive=1 ;;
    --real) real=1 ;;
    --build) shift; build=${1:?--build needs a directory} ;;
    --build=*) build=${1#--build=} ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ -t 1 ]; then
  say() { printf '\n\033[1m>>> %s\033[0m\n' "$*"; }
else
  say() { printf '\n>>> %s\n' "$*"; }
fi

# ---- install and build -------------------------------------------------------
if [ "$do_build" = 1 ]; then
  if [ -f scripts/setup.sh ]; then
    say "Installing what is missing (scripts/setup.sh)"
    bash scripts/setup.sh
  fi
  say "Building into $build/ (cmake + ninja)"
  mkdir -p "$build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja > "$build/configure.log" 2>&1 \
      || { cat "$build/configure.log"; exit 1; }
  fi
  targets=(qxrchargerzqn zqn-host zqn-modsim zqn-canmon zqn-expect zqn-decode)
  [ "$real" = 1 ] || targets+=(zqn-vcand)
  cmake --build "$build" --target "${targets[@]}"
fi

bin() {  # path of a built program
  local p
  for p in "$build/$1" "$build"/*/"$1"; do
    if [ -x "$p" ]; then echo "$p"; return 0; fi
  done
  echo "demo: $1 is not built in $build/ (run without --no-build)" >&2
  return 1
}
host=$(bin zqn-host)
modsim=$(bin zqn-modsim)
canmon=$(bin zqn-canmon)
expect=$(bin zqn-expect)

demo="$build/demo"
mkdir -p "$demo"
rm -f "$demo"/*.log

# ---- clean-up of everything started here ----------------------------------------
pids=()
busdir=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  if [ -n "$busdir" ]; then rm -rf "$busdir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for the shell test "$1".
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $3" >&2
  return 1
}

# ---- the bus --------------------------------------------------------------------
if [ "$real" = 1 ]; then
  unset ZQN_VCAN_DIR
  # IFF_UP is bit 0 of the interface's flags.
  if [ ! -e /sys/class/net/can0/flags ] || (( ($(cat /sys/class/net/can0/flags) & 1) == 0 )); then
    echo "demo: --real needs the kernel's can0, up; for a virtual one (as root):" >&2
    echo "  modprobe vcan; ip link add dev can0 type vcan; ip link set can0 up" >&2
    echo "(a real controller: ip link set can0 type can bitrate 125000; ip link set can0 up)" >&2
    exit 1
  fi
  say "Using the kernel's can0 (no virtual bus)"
else
  vcand=$(bin zqn-vcand)
  busdir=$(mktemp -d /tmp/zqn-demo-bus.XXXXXX)
  say "Starting the virtual CAN bus: zqn-vcand --dir $busdir can0"
  "$vcand" --dir "$busdir" can0 > "$demo/vcand.log" 2>&1 &
  pids+=($!)
  wait_for "[ -S '$busdir/can0' ]" 10 "the bus daemon's can0"
  export ZQN_VCAN_DIR="$busdir"
fi

say "Starting the bus monitor: zqn-canmon -i can0 -o $demo/candump.log"
"$canmon" -i can0 -o "$demo/candump.log" > /dev/null 2> "$demo/canmon.err" &
pids+=($!)
monitor_pid=$!
sleep 0.3  # its socket is bound well before the host's first frame

say "Starting 4 simulated power modules: zqn-modsim -i can0 -n 4"
"$modsim" -i can0 -n 4 > "$demo/modsim.log" 2>&1 &
pids+=($!)
wait_for "grep -q 'modules on' '$demo/modsim.log'" 10 "the simulator to start"

# ---- the host ---------------------------------------------------------------------
hostargs=(--addr 4 --param2 250 --data-id 1)
if [ "$interactive" = 1 ]; then
  say "Starting the host: zqn-host ${hostargs[*]}"
  cat <<'EOF'
Type commands, one per line ('help' lists them), for example:
  set 400 30      every module 400 V, 30 A in total
  on              switch all modules on
  status          read back the last outcome (1 = success)
  off             switch all modules off
  quit            stop (or Ctrl-D / Ctrl-C)
On a terminal the host shows its live view (the module table, the diagnosis,
the results and the driver's lines); its log goes to <build>/demo/host.log.
EOF
  # The host has the terminal itself: its live view (through a pipe it
  # would print plain lines). Ctrl-C stops it cleanly (it ends as after
  # 'quit'); the trap keeps this script going meanwhile.
  trap 'interrupted=1' INT
  "$host" "${hostargs[@]}" --log "$demo/host.log" || true
  trap 'exit 130' INT
else
  say "Starting the host: zqn-host ${hostargs[*]}, commands from tools/demo-session.txt"
  echo "The host prints the driver's own lines, a table per published record,"
  echo "and the session's steps (lines starting with '==')."
  set +e
  trap 'interrupted=1' INT
  timeout --foreground --signal=TERM 50 "$host" "${hostargs[@]}" --seconds 45 \
    < tools/demo-session.txt 2>&1 | tee -i "$demo/host.log"
  status=${PIPESTATUS[0]}
  trap 'exit 130' INT
  set -e
  if [ "$interrupted" = 1 ]; then
    echo "demo: interrupted" >&2
    exit 130
  fi
  if [ "$status" != 0 ]; then
    echo "demo: zqn-host ended with status $status" >&2
    exit 1
  fi
fi

# ---- what went over the bus --------------------------------------------------------
sleep 0.2  # the monitor has read the last answers
kill -TERM "$monitor_pid" 2>/dev/null || true
wait "$monitor_pid" 2>/dev/null || true
frames=$(grep -c '#' "$demo/candump.log" 2>/dev/null || true)
say "The bus carried ${frames:-0} frames ($demo/candump.log); the first ones:"
head -n 8 "$demo/candump.log" 2>/dev/null || true
if [ "$interactive" = 0 ]; then
  say "Checking them against the frames the session must produce (zqn-expect)"
  "$expect" --modules 4 --script tools/demo-session.txt --check "$demo/candump.log"
fi
say "Done. Logs: $demo/"
