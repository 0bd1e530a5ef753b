#!/usr/bin/env bash
# The README's "Running it by hand" block as a person uses it: pasted at once
# into one terminal (a tmux session of its own), from a folder where build/
# is this build. Checks that the monitor waited for the bus instead of
# exiting, that its frames went to can.log and not onto the terminal (where
# zqn-host's live view is), and that the host's view came up and polled.
#   by_hand_check.sh README BUILD_DIR [--cross]
# Exit status 0 passed, 1 failed, 77 skipped (no tmux, or a cross build whose
# programs this machine cannot run in a terminal).
set -euo pipefail
readme=${1:?README.md}
build=$(cd "${2:?build dir}" && pwd)
if [ "${3:-}" = --cross ]; then
  echo "by_hand_check: a cross build's programs do not run in this terminal: skipped"
  exit 77
fi
command -v tmux > /dev/null || { echo "by_hand_check: no tmux: skipped"; exit 77; }

work=$(mktemp -d)
sock=$work/tmux.sock
cleanup() {
  tmux -S "$sock" kill-server 2> /dev/null || true
  # The block's background programs, by their recorded ids.
  if [ -f "$work/pids" ]; then
    for pid in $(cat "$work/pids"); do kill "$pid" 2> /dev/null || true; done
  fi
  sleep 0.3
  if [ -f "$work/bus" ]; then rm -rf "$(cat "$work/bus")"; fi
  rm -rf "$work"
}
trap cleanup EXIT
ln -s "$build" "$work/build"

# The block: the indented lines after the heading, up to the first blank
# line that follows them.
awk '/^## Running it by hand/ {on = 1; next}
     on && /^## / {exit}
     on && /^    / {print substr($0, 5); seen = 1; next}
     on && seen && /^$/ {exit}' "$readme" > "$work/block.sh"
lines=$(wc -l < "$work/block.sh")
[ "$lines" -ge 4 ] || { echo "by_hand_check: no block found in $readme"; cat "$work/block.sh"; exit 1; }
echo "by_hand_check: the block ($lines lines):"
cat "$work/block.sh"

screen() { tmux -S "$sock" capture-pane -p -t hand; }
wait_screen() {  # PATTERN SECONDS
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    if screen | grep -q -- "$1"; then return 0; fi
    sleep 0.2
  done
  return 1
}

tmux -S "$sock" -f /dev/null new-session -d -s hand -x 120 -y 45 -c "$work" -- bash --norc --noprofile
# Pasted at once, as one would from the README.
tmux -S "$sock" load-buffer "$work/block.sh"
tmux -S "$sock" paste-buffer -t hand
# The first record comes once zqn-host has listened for another master and
# the device has initialised the modules: up to a minute on a loaded machine
# (the whole suite beside it on two cores).
if ! wait_screen "record #" 60; then
  echo "by_hand_check: FAIL: zqn-host's view showed no record"; screen; exit 1
fi
sleep 5  # two more polling rounds
shot=$(screen)
tmux -S "$sock" send-keys -t hand "quit" Enter
sleep 1
tmux -S "$sock" send-keys -t hand 'echo "$bus" > bus; jobs -p > pids' Enter
for _ in $(seq 20); do [ -s "$work/pids" ] && break; sleep 0.2; done

fail=0
echo "by_hand_check: the terminal while zqn-host ran:"
echo "$shot"
if echo "$shot" | grep -Eq '\) can0 [0-9A-F]{3,8}#'; then
  echo "by_hand_check: FAIL: frames on the terminal"; fail=1
fi
if echo "$shot" | grep -q "not a directory"; then
  echo "by_hand_check: FAIL: the monitor did not wait for the bus"; fail=1
fi
frames=$(grep -Ec '^\([0-9]+\.[0-9]{6}\) can0 [0-9A-F]{8}#' "$work/can.log" || true)
echo "by_hand_check: $frames frames in can.log"
if [ "$frames" -lt 8 ]; then
  echo "by_hand_check: FAIL: can.log holds $frames frames"; fail=1
fi
[ $fail -eq 0 ] && echo "by_hand_check: PASS"
exit $fail
