#!/usr/bin/env bash
# The dissector comparison must notice a wrong field: a copy of the
# dissector that reads the temperature from byte 3 instead of byte 4 must
# make scripts/check-dissector.sh fail (status 1) and name temp_c.
#   dissector-catches.sh ZQN_DECODE LOG
set -uo pipefail
decode=${1:?zqn-decode}
log=${2:?log}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/dissector-catches.XXXXXX")
trap 'rm -rf "$work"' EXIT
sed 's/t:add(f.temp, tvb(4, 1))/t:add(f.temp, tvb(3, 1))/' "$root/tools/wireshark/zqn.lua" \
  > "$work/zqn.lua"
if cmp -s "$root/tools/wireshark/zqn.lua" "$work/zqn.lua"; then
  echo "dissector-catches: the temperature line was not found in zqn.lua" >&2
  exit 1
fi
"$root/scripts/check-dissector.sh" --decode "$decode" --lua "$work/zqn.lua" "$log" > "$work/out" 2>&1
rc=$?
cat "$work/out"
if [ $rc -ne 1 ] || ! grep -q "DIFFERS .*temp_c" "$work/out"; then
  echo "dissector-catches: a wrong temperature went unnoticed (status $rc)" >&2
  exit 1
fi
echo "dissector-catches: the wrong temperature was found, as it must be"
