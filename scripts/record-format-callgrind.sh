#!/usr/bin/env bash
# Counts the instructions of one record's text (table and JSON line) under
# callgrind: a 16-module record of charging values (400.00 V and up, 1.875 A
# and up, 0.0123 Ah and up, all switched on, 25 degrees C), made 100 times
# by the record formatter of this tree and by that of commit 037b20f (the
# snprintf and JsonCpp writer one), both at -O2.
#   bash scripts/record-format-callgrind.sh [BUILD_DIR]
# BUILD_DIR: a build of this tree (for libzqncantext.a; default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d /tmp/zqn-recfmt.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old"
git show 037b20f:tools/lib/record_format.cpp > "$work/old/record_format.cpp"
git show 037b20f:tools/lib/record_format.h > "$work/old/record_format.h"
cat > "$work/main.cpp" <<'CPP'
#include <cstdio>
#include <cstring>

#include "record_format.h"

int main(int argc, char**) {
    QXRChargerZQN_Data_t r;
    std::memset(&r, 0, sizeof r);
    r.module_number = 16;
    r.data_id = 1;
    r.update_time = tele_c_time{2027, 1, 4, 20, 37, 0};
    for (int i = 0; i < 16; i++) {
        r.module_voltage[i] = 400.0f + 0.37f * float(i);
        r.module_current[i] = 1.875f + 0.01f * float(i);
        r.module_charge_ah[i] = 0.0123f * float(i + 1);
        r.module_status[i] = 1;
        r.module_temp[i] = 25;
    }
    size_t n = 0;
    for (unsigned long k = 0; k < 100; k++) {
        n += argc > 1 ? zqntools::format_record_json(r, k).size()
                      : zqntools::format_record_table(r, k).size();
    }
    std::printf("%zu\n", n);
}
CPP
inc=(-ITVXSPProcessor -Iinterface -Icantext -I/usr/include/jsoncpp)
libs=("$build/cantext/libzqncantext.a" -ljsoncpp)
g++ -std=c++17 -O2 -g -Itools/lib "${inc[@]}" "$work/main.cpp" tools/lib/record_format.cpp \
  "${libs[@]}" -o "$work/new"
g++ -std=c++17 -O2 -g -I"$work/old" "${inc[@]}" "$work/main.cpp" "$work/old/record_format.cpp" \
  "${libs[@]}" -o "$work/before"
for prog in before new; do
  for mode in table json; do
    arg=()
    [ "$mode" = json ] && arg=(json)
    valgrind --tool=callgrind --callgrind-out-file="$work/$prog-$mode.out" \
      "$work/$prog" ${arg[@]+"${arg[@]}"} > /dev/null 2> "$work/$prog-$mode.err"
    n=$(callgrind_annotate --inclusive=yes "$work/$prog-$mode.out" 2>/dev/null |
      awk '/record_format[.]cpp:zqntools::format_record_(json|table).*\]$/ {gsub(",", "", $1); s += $1} END {print s + 0}')
    echo "$prog $mode: $((n / 100)) instructions per record"
  done
done
