#!/usr/bin/env bash
# One cycle of bench/pycan_poller.py against 4 simulated modules on a
# zqn-vcand bus of its own: every module answers both requests, and the
# simulator received exactly the cycle's 8 requests and answered all 8.
#   pycan_smoke.sh ZQN-VCAND ZQN-MODSIM LIBZQNVCAN POLLER
# Exit 77 (skipped) when Debian's python3 has no python-can.
set -euo pipefail
vcand=$1 modsim=$2 lib=$3 poller=$4
py=/usr/bin/python3
"$py" -c 'import can' 2> /dev/null || { echo "skipped: $py has no python-can"; exit 77; }

dir=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2> /dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
wait_line() {
  local k
  for k in $(seq 100); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:"
  cat "$1"
  exit 1
}

mkdir -m 0700 "$dir/bus"
"$vcand" -d "$dir/bus" -i can0 > "$dir/vcand.txt" 2>&1 &
pids+=($!)
wait_line "$dir/vcand.txt" "zqn-vcand: ready"
"$modsim" -d "$dir/bus" -n 4 > "$dir/modsim.txt" 2>&1 &
modsim_pid=$!
pids+=($modsim_pid)
wait_line "$dir/modsim.txt" "4 modules on can0"

out=$(ZQN_VCAN_DIR="$dir/bus" LD_PRELOAD="$lib" timeout 20 "$py" "$poller" -n 4 --cycles 1) \
  || { echo "poller failed (exit $?): $out"; exit 1; }
echo "poller: $out"
[ "$out" = "cycle 1 ok 4/4" ] || { echo "expected 'cycle 1 ok 4/4'"; exit 1; }

kill "$modsim_pid"
wait "$modsim_pid" || true
cat "$dir/modsim.txt"
grep -q "(8 frames received, 8 answers sent)" "$dir/modsim.txt" \
  || { echo "the simulator did not see the cycle's 8 requests"; exit 1; }
echo "ok: 8 requests on the virtual bus, 8 answers decoded"
