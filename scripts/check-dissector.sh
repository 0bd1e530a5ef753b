#!/usr/bin/env bash
# Reads candump -L logs twice, with tshark and the Lua dissector
# (tools/wireshark/zqn.lua) and with zqn-decode --json, and compares the
# fields of every frame: whether it is a frame of the protocol, its
# direction, device number, command, source, destination, the values and
# the marks both know (short, bad_format, foreign_source, unknown_command),
# the Source and Destination columns ("module N", "monitor") and a status
# answer's alarms in words in the Info column.
#
#   scripts/check-dissector.sh [--decode BIN] [--lua FILE] LOG...
#
# tshark stops at the first line of a log it cannot read, so the lines
# zqn-decode reports as bad are left out of the copy tshark reads (and
# listed). ZQN_DECODE_PREFIX, if set, is put before zqn-decode (an
# emulator on a cross build). Exit status: 0 all equal, 1 a difference, 2 bad
# usage or a tool that failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
decode=""
lua="$root/tools/wireshark/zqn.lua"
logs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --decode) shift; decode=${1:?--decode needs a program} ;;
    --lua) shift; lua=${1:?--lua needs a file} ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-dissector: unknown option '$1'" >&2; exit 2 ;;
    *) logs+=("$1") ;;
  esac
  shift
done
if [ ${#logs[@]} -eq 0 ]; then
  echo "check-dissector: no log given (see --help)" >&2
  exit 2
fi
if [ -z "$decode" ]; then
  for p in "$root"/build/tools/zqn-decode/zqn-decode; do
    [ -x "$p" ] && decode=$p
  done
fi
[ -x "$decode" ] || { echo "check-dissector: zqn-decode not found; give --decode BIN" >&2; exit 2; }
[ -r "$lua" ] || { echo "check-dissector: cannot read $lua" >&2; exit 2; }
command -v tshark > /dev/null || { echo "check-dissector: tshark is not installed" >&2; exit 2; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/check-dissector.XXXXXX")
trap 'rm -rf "$work"' EXIT

fields=(frame.time_epoch can.id can.flags.xtd zqn.dir zqn.dev zqn.cmd zqn.src zqn.dst
        zqn.voltage_mv zqn.current_ma zqn.voltage_v zqn.current_a zqn.count zqn.group
        zqn.temp zqn.walkin zqn.comm_error zqn.over_temp zqn.fault zqn.power
        zqn.setpoint_mv zqn.setpoint_ma zqn.mark)
# The Source, Destination and Info columns as well (their field names
# changed in Wireshark 4.2).
cols=(_ws.col.Source _ws.col.Destination _ws.col.Info)
if ! tshark -r "${logs[0]}" -c 1 -T fields -e _ws.col.Info > /dev/null 2>&1; then
  cols=(_ws.col.def_src _ws.col.def_dst _ws.col.info)
fi
fields+=("${cols[@]}")
targs=()
for f in "${fields[@]}"; do targs+=(-e "$f"); done

rc=0
for log in "${logs[@]}"; do
  # shellcheck disable=SC2086  # the prefix is words on purpose
  ${ZQN_DECODE_PREFIX:-} "$decode" --json "$log" > "$work/decode.json" 2> "$work/decode.err" \
    || { cat "$work/decode.err" >&2; echo "check-dissector: zqn-decode failed on $log" >&2; exit 2; }
  # The lines tshark can read: all but those zqn-decode reported as bad.
  "$py" - "$work/decode.json" "$log" "$work/good.log" <<'PY'
import json, sys
bad = {json.loads(l)["line"] for l in open(sys.argv[1]) if '"bad_line"' in l}
with open(sys.argv[2], errors="replace") as src, open(sys.argv[3], "w") as dst:
    for no, line in enumerate(src, 1):
        if no not in bad:
            dst.write(line)
print("left out for tshark (bad lines): " + (", ".join(map(str, sorted(bad))) or "none"))
PY
  tshark -X "lua_script:$lua" -r "$work/good.log" -T fields -E separator=/t -E occurrence=a \
    -E aggregator=, "${targs[@]}" > "$work/tshark.tsv" 2> "$work/tshark.err" \
    || { cat "$work/tshark.err" >&2; echo "check-dissector: tshark failed on $log" >&2; exit 2; }
  if grep -qi "lua" "$work/tshark.err"; then
    cat "$work/tshark.err" >&2
    echo "check-dissector: the dissector reported an error" >&2
    exit 2
  fi
  "$py" - "$log" "$work/decode.json" "$work/tshark.tsv" "${fields[*]}" <<'PY' || rc=1
import json, sys

log, dec_path, tsv_path, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split()
col_src, col_dst, col_info = names[-3:]
dec = [json.loads(l) for l in open(dec_path)]
dec = [d for d in dec if d.get("type") == "frame"]
rows = []
for line in open(tsv_path):
    cols = line.rstrip("\n").split("\t")
    cols += [""] * (len(names) - len(cols))
    rows.append(dict(zip(names, cols)))
# zqn-decode takes the frames in time-stamp order (stable); so does this.
rows.sort(key=lambda r: float(r["frame.time_epoch"]))

def num(s):
    return int(s, 0)

def flag(s):
    return s.lower() in ("1", "true")

# (zqn-decode's key, tshark's field, conversion)
values = [("voltage_mv", "zqn.voltage_mv", num), ("current_ma", "zqn.current_ma", num),
          ("voltage_v", "zqn.voltage_v", float), ("current_a", "zqn.current_a", float),
          ("count", "zqn.count", num), ("group", "zqn.group", num), ("temp_c", "zqn.temp", num),
          ("walkin", "zqn.walkin", flag), ("comm_error", "zqn.comm_error", flag),
          ("over_temp", "zqn.over_temp", flag), ("fault", "zqn.fault", flag),
          ("power", "zqn.power", str), ("setpoint_mv", "zqn.setpoint_mv", num),
          ("setpoint_ma", "zqn.setpoint_ma", num)]
shared_marks = {"short", "bad_format", "foreign_source", "unknown_command"}

def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return abs(float(a) - float(b)) <= 1e-6 * max(1.0, abs(float(a)))
    return a == b

diffs = []
compared = {}
if len(dec) != len(rows):
    diffs.append(f"frame count: zqn-decode {len(dec)}, tshark {len(rows)}")
for i, (d, r) in enumerate(zip(dec, rows), 1):
    where = f"frame {i} ({d['frame']})"
    if abs(float(d["time"]) - float(r["frame.time_epoch"])) > 1e-6 or d["id"] != num(r["can.id"]):
        diffs.append(f"{where}: tshark has another frame here (time {r['frame.time_epoch']}, id {r['can.id']})")
        continue
    kind = d["kind"] if d["kind"] in ("request", "answer", "foreign") else ""
    got = {"dir": r["zqn.dir"]}
    want = {"dir": kind}
    if kind:
        for k in ("dev", "cmd", "src", "dst"):
            want[k] = d[k]
            got[k] = num(r["zqn." + k]) if r["zqn." + k] else None
    for key, field, conv in values:
        want[key] = d.get(key)
        got[key] = conv(r[field]) if r[field] != "" else None
    want["marks"] = sorted(shared_marks & set(d.get("marks", [])))
    got["marks"] = sorted(m for m in r["zqn.mark"].split(",") if m)
    if kind:
        # Who speaks to whom in the columns, and a status answer's alarms
        # in words in Info, as zqn-decode names them.
        want["source column"], got["source column"] = d["src_name"], r[col_src]
        want["destination column"], got["destination column"] = d["dst_name"], r[col_dst]
        if "temp_c" in d:
            words = [w for k, w in (("walkin", "walk-in"), ("comm_error", "comm error"),
                                    ("over_temp", "over-temperature"), ("fault", "fault"))
                     if d.get(k)]
            status = f"group {d['group']}, {d['temp_c']} C, {', '.join(words) or 'no alarms'}"
            want["alarms in info"] = status
            got["alarms in info"] = status if status in r[col_info] else r[col_info]
    for k in want:
        if want[k] is None and got[k] is None:
            continue
        compared[k] = compared.get(k, 0) + 1
        if want[k] is None or got[k] is None or not same(want[k], got[k]):
            diffs.append(f"{where}: {k}: zqn-decode {want[k]!r}, dissector {got[k]!r}")

kinds = {}
for d in dec:
    kinds[d["kind"]] = kinds.get(d["kind"], 0) + 1
print(f"{log}: {len(dec)} frames from zqn-decode, {len(rows)} from tshark "
      f"({', '.join(f'{n} {k}' for k, n in sorted(kinds.items()))})")
print("  fields compared (frames): " + ", ".join(f"{k} {n}" for k, n in sorted(compared.items())))
for line in diffs[:40]:
    print("  DIFFERS " + line)
if len(diffs) > 40:
    print(f"  ... and {len(diffs) - 40} more differences")
print(f"  {'FAIL' if diffs else 'ok'}: {len(diffs)} difference(s)")
sys.exit(1 if diffs else 0)
PY
done
exit $rc
