#!/usr/bin/env bash
# Counts zqn-host's instructions under callgrind with 16 simulated modules
# answering at once on a zqn-vcand bus: ROUNDS records in line mode (text)
# and with --json, each thread on its own. Prints, per mode, the whole
# process, the device's sampling thread (the one that runs do_sample) and
# the record formatting (format_record_table / format_record_json,
# inclusive, on whichever thread it runs), per record.
#   bash scripts/host-records-callgrind.sh BUILD_DIR [ROUNDS] [OUT_DIR]
# BUILD_DIR: a build of zqn-host, the plug-in, zqn-modsim and zqn-vcand
# (RelWithDebInfo for the published figures).
set -euo pipefail
build=$(realpath "$1")
rounds=${2:-20}
out=${3:-$build/host-callgrind}
if [ "${PARSE_ONLY:-}" != 1 ]; then
  rm -rf "$out"
  mkdir -p "$out"
fi
summarise() {
  local mode=$1
  records=$(grep -c '^record #\|"type":"record"' "$out/$mode.stdout" || true)
  total=0; sampling=0; fmt=0
  for part in "$out/$mode.out"-*; do
    n=$(awk '/^totals:/ {print $2}' "$part")
    total=$((total + n))
    if grep -q 'do_sample' "$part"; then
      sampling=$((sampling + n))
    fi
    f=$(callgrind_annotate --inclusive=yes --threshold=100 "$part" 2>/dev/null |
      awk '/record_format[.]cpp:zqntools::format_record_(json|table).*\]$/ {gsub(",", "", $1); s += $1} END {print s + 0}')
    fmt=$((fmt + f))
  done
  echo "$mode: $records records; per record: process $((total / records)), sampling thread $((sampling / records)), formatting $((fmt / records)) instructions"
}

[ "${PARSE_ONLY:-}" = 1 ] && { summarise text; summarise json; exit 0; }
bus=$(mktemp -d /tmp/zqn-hostcg-bus.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$bus"
}
trap cleanup EXIT
"$build/vcan/zqn-vcand" --dir "$bus" can0 > "$out/vcand.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$bus/can0" ] && break; sleep 0.1; done
"$build/modsim/zqn-modsim" -d "$bus" -n 16 > "$out/modsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'modules on' "$out/modsim.log" && break; sleep 0.1; done

for mode in text json; do
  flags=()
  [ "$mode" = json ] && flags=(--json)
  valgrind --tool=callgrind --separate-threads=yes --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$out/$mode.out" \
    "$build/tools/zqn-host" -d "$bus" --addr 16 --param2 250 --listen 0 --no-input \
    --rounds "$rounds" ${flags[@]+"${flags[@]}"} > "$out/$mode.stdout" 2> "$out/$mode.stderr"
  summarise "$mode"
done
