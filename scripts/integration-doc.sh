#!/usr/bin/env bash
# The generated parts of INTEGRATION.md, between its "generated:" markers:
#   host-symbols   what the host must export: the built plug-in's undefined
#                  dynamic symbols that no runtime library's version
#                  satisfies (read with nm), demangled
#   record-layout  the data record's fields with the offsets of the
#                  compile-time checks in TVXSPProcessor/QXRChargerZQN_interface.h
#
#   scripts/integration-doc.sh <plug-in .so> [--check | --write] [nm]
#
# --check (the default) exits 1 and shows the difference when INTEGRATION.md
# is stale; --write rewrites those parts in place.
set -euo pipefail
cd "$(dirname "$0")/.."

plugin=${1:?usage: $0 <plug-in .so> [--check | --write] [nm]}
mode=${2:---check}
nm=${3:-nm}
doc=INTEGRATION.md
record=TVXSPProcessor/QXRChargerZQN_interface.h
timerec=interface/common_interface.h

[ -f "$plugin" ] || { echo "integration-doc: no plug-in $plugin" >&2; exit 1; }
[ -f "$doc" ] || { echo "integration-doc: no $doc" >&2; exit 1; }

host_symbols() {
  # Unversioned, strong undefined symbols: versioned ones (GLIBC_*,
  # GLIBCXX_*, CXXABI_*, GCC_*) come from the plug-in's NEEDED libraries,
  # weak ones may be absent.
  local syms
  syms=$(LC_ALL=C "$nm" -D --undefined-only --format=posix "$plugin" | awk '$2 == "U" && $1 !~ /@/ {print $1}' | sort -u)
  [ -n "$syms" ] || { echo "integration-doc: $nm found no undefined symbols in $plugin" >&2; exit 1; }
  echo '| symbol | mangled name |'
  echo '|---|---|'
  local s
  while IFS= read -r s; do
    printf '| `%s` | `%s` |\n' "$(c++filt "$s")" "$s"
  done <<< "$syms" | LC_ALL=C sort
  echo
  echo "$(wc -l <<< "$syms") symbols."
}

record_layout() {
  # Field types and comments from the declarations, offsets from the
  # static_asserts; sizes follow from the offsets and are checked against
  # the types.
  awk -v recfile="$record" '
    function tsize(t) {
      if (t ~ /^u?int32_t$|^float$/) return 4
      if (t ~ /^u?int16_t$/) return 2
      if (t ~ /^u?int8_t$/) return 1
      if (t == "tele_c_time") return 7
      return -1
    }
    FNR == 1 { file++ }
    # struct bodies: "    type name[N];   // comment"
    /^struct [A-Za-z_]+ \{/ { cur = $2; next }
    /^\};/ { cur = ""; next }
    cur != "" && /^ +[a-z_0-9]+ [a-z_0-9]+(\[[A-Z_]+\])?;/ {
      type = $1; name = $2; sub(/;.*/, "", name)
      count = 1
      if (name ~ /\[QXR_MAX_MODULES\]/) { count = 16; sub(/\[.*/, "", name) }
      comment = ""
      if (match($0, /\/\/ *[0-9]+ */)) { comment = substr($0, RSTART + RLENGTH) }
      key = cur "." name
      ftype[key] = type; fcount[key] = count; fcomment[key] = comment
      order[cur, ++n[cur]] = name
      next
    }
    /^#define QXR_MAX_MODULES/ { if ($3 != 16) { print "integration-doc: QXR_MAX_MODULES is " $3 > "/dev/stderr"; exit 1 } }
    /static_assert\(sizeof\(QXRChargerZQN_Data_t\) == [0-9]+/ {
      match($0, /== [0-9]+/); total = substr($0, RSTART + 3, RLENGTH - 3)
    }
    /static_assert\(offsetof\([A-Za-z_]+, [a-z_]+\) == [0-9]+/ {
      match($0, /offsetof\([A-Za-z_]+, [a-z_]+\)/)
      split(substr($0, RSTART + 9, RLENGTH - 10), p, ", ")
      match($0, /== [0-9]+/)
      off[p[1] "." p[2]] = substr($0, RSTART + 3, RLENGTH - 3)
    }
    END {
      if (total == "") { print "integration-doc: no sizeof check of the record in " recfile > "/dev/stderr"; exit 1 }
      rec = "QXRChargerZQN_Data_t"; tim = "tele_c_time"
      print "| offset | bytes | field | type | meaning |"
      print "|---:|---:|---|---|---|"
      for (i = 1; i <= n[rec]; i++) {
        name = order[rec, i]; key = rec "." name
        if (!(key in off)) { print "integration-doc: no offset check for " name " in " recfile > "/dev/stderr"; exit 1 }
        next_off = (i < n[rec]) ? off[rec "." order[rec, i + 1]] : total
        size = next_off - off[key]
        if (tsize(ftype[key]) * fcount[key] != size) {
          print "integration-doc: " name ": " size " bytes between the checked offsets, " ftype[key] " x " fcount[key] " declared" > "/dev/stderr"; exit 1
        }
        t = ftype[key]; if (fcount[key] > 1) t = t "[16]"
        printf "| %d | %d | `%s` | `%s` | %s |\n", off[key], size, name, t, fcomment[key]
        if (ftype[key] == tim) {
          for (j = 1; j <= n[tim]; j++) {
            sname = order[tim, j]; skey = tim "." sname
            if (!(skey in off)) { print "integration-doc: no offset check for tele_c_time." sname " in " recfile > "/dev/stderr"; exit 1 }
            printf "| %d | %d | `%s.%s` | `%s` | |\n", off[key] + off[skey], tsize(ftype[skey]), name, sname, ftype[skey]
          }
        }
      }
      printf "\n%d bytes, packed (no padding), in the machine'"'"'s byte order (little-endian on every target).\n", total
    }' "$timerec" "$record"
}

# replace NAME FILE: the text between the markers of NAME replaced by FILE.
replace() {
  local name=$1 body=$2 in=$3
  grep -q "^<!-- generated: $name -->\$" "$in" && grep -q "^<!-- end generated: $name -->\$" "$in" ||
    { echo "integration-doc: $doc lacks the markers of $name" >&2; exit 1; }
  awk -v name="$name" -v body="$body" '
    $0 == "<!-- generated: " name " -->" { print; while ((getline line < body) > 0) print line; skip = 1; next }
    $0 == "<!-- end generated: " name " -->" { skip = 0 }
    !skip { print }' "$in"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host_symbols > "$work/symbols"
record_layout > "$work/layout"
replace host-symbols "$work/symbols" "$doc" > "$work/doc1"
replace record-layout "$work/layout" "$work/doc1" > "$work/doc2"

case $mode in
  --write)
    cp "$work/doc2" "$doc"
    echo "integration-doc: $doc written ($(grep -c '^| `' "$work/symbols") host symbols, $(grep -c '^| [0-9]' "$work/layout") record rows)"
    ;;
  --check)
    if ! diff -u "$doc" "$work/doc2"; then
      echo "integration-doc: $doc is stale for $plugin: run scripts/integration-doc.sh $plugin --write" >&2
      exit 1
    fi
    echo "integration-doc: $doc is current: $(grep -c '^| `' "$work/symbols") host symbols of $plugin, $(grep -c '^| [0-9]' "$work/layout") record rows from $record"
    ;;
  *) echo "usage: $0 <plug-in .so> [--check | --write] [nm]" >&2; exit 2 ;;
esac
