#!/usr/bin/env bash
# The scripted session's capture for the decoder's tests: scripts/demo.sh
# plays tools/demo-session.txt on four simulated modules (the virtual bus,
# or the kernel's can0 with ZQN_TEST_BUS=kernel), records the bus with
# zqn-canmon and checks the frames with zqn-expect; the log is copied to
# OUT. Beside it zqn-decode's listen-only view follows the same session
# live, its events and tables as JSON lines in OUT.view.json (for the test
# that replays the capture through the view).
#   session-capture.sh BUILD_DIR OUT
set -euo pipefail
build=${1:?build folder}
out=${2:?output file}
root=$(cd "$(dirname "$0")/../.." && pwd)
decode="$build/tools/zqn-decode/zqn-decode"
args=(--no-build --build "$build")
if [ "${ZQN_TEST_BUS:-}" = kernel ]; then
  args+=(--real)
fi
rm -f "$out.view.json"
"$root/scripts/demo.sh" "${args[@]}" > "$out.demo.txt" 2>&1 &
demo=$!
view=""
stop_view() {
  if [ -n "$view" ]; then kill -TERM "$view" 2>/dev/null || true; wait "$view" || true; fi
}
trap stop_view EXIT
# The view joins the demo's bus as soon as the bus is there (before the
# host starts: the demo waits for its monitor first).
busdir=""
for ((i = 0; i < 200; i++)); do
  if [ "${ZQN_TEST_BUS:-}" = kernel ]; then break; fi
  busdir=$(sed -n 's/.*zqn-vcand --dir \([^ ]*\) can0.*/\1/p' "$out.demo.txt" | head -n 1)
  if [ -n "$busdir" ] && [ -e "$busdir/can0" ]; then break; fi
  busdir=""
  sleep 0.05
done
if [ -n "$busdir" ] || [ "${ZQN_TEST_BUS:-}" = kernel ]; then
  env ${busdir:+ZQN_VCAN_DIR=$busdir} "$decode" --view -i can0 --json \
    > "$out.view.json" 2> "$out.view.err" &
  view=$!
else
  echo "session-capture: the demo's bus did not show up; no live view recorded" >&2
fi
wait "$demo" || { cat "$out.demo.txt"; echo "session-capture: scripts/demo.sh failed" >&2; exit 1; }
stop_view
view=""
tail -n 4 "$out.demo.txt"
cp "$build/demo/candump.log" "$out"
echo "session-capture: $(wc -l < "$out") frames in $out; live view: $(grep -c '"type":"table"' "$out.view.json" || true) tables in $out.view.json"
