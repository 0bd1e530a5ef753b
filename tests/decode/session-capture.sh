#!/usr/bin/env bash
# The scripted session's capture for the decoder's tests: scripts/demo.sh
# plays tools/demo-session.txt on four simulated modules (the virtual bus,
# or the kernel's can0 with ZQN_TEST_BUS=kernel), records the bus with
# zqn-canmon and checks the frames with zqn-expect; the log is copied to
# OUT.
#   session-capture.sh BUILD_DIR OUT
set -euo pipefail
build=${1:?build folder}
out=${2:?output file}
root=$(cd "$(dirname "$0")/../.." && pwd)
args=(--no-build --build "$build")
if [ "${ZQN_TEST_BUS:-}" = kernel ]; then
  args+=(--real)
fi
"$root/scripts/demo.sh" "${args[@]}" > "$out.demo.txt" 2>&1 \
  || { cat "$out.demo.txt"; echo "session-capture: scripts/demo.sh failed" >&2; exit 1; }
tail -n 4 "$out.demo.txt"
cp "$build/demo/candump.log" "$out"
echo "session-capture: $(wc -l < "$out") frames in $out"
