#!/usr/bin/env bash
# Reproduces the figures of BENCHMARKS.md: installs what is missing, builds
# zqn-bench (RelWithDebInfo) in build-bench/, runs figures 1 to 5, then
# counts the instructions of polling cycles under callgrind (figure 6).
#   bash scripts/bench.sh [--quick] [--only FIGURES]
# --quick takes fewer cycles per figure (a smoke run); --only 16 runs only
# figures 1 and 6, for example. The driver's log lines go to
# build-bench/bench-driver.log. ZQN_BENCH_BUILD names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZQN_BENCH_BUILD:-build-bench}
only=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=("$1") ;;
    --only) only="$2"; args+=("$1" "$2"); shift ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--only FIGURES]" >&2; exit 2 ;;
  esac
  shift
done
wants() { [ -z "$only" ] || [[ "$only" == *"$1"* ]]; }

bash scripts/setup.sh
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target zqn-bench > "$build/bench-build.log" 2>&1 \
  || { cat "$build/bench-build.log"; exit 1; }
bench="$build/bench/zqn-bench"

if [ -z "$only" ] || [[ "$only" == *[12345]* ]]; then
  "$bench" --log "$build/bench-driver.log" ${args[@]+"${args[@]}"}
fi

wants 6 || exit 0

# Figure 6. callgrind collects only inside QXRChargerZQN::do_sample (on the
# thread that runs it) and writes one part per call: parts 1 and 2 are
# warm-up cycles, 3 to 5 the cycles that count. Names are written out in
# every part so that each can be read on its own.
cg="$build/callgrind"
rm -rf "$cg"
mkdir -p "$cg"
valgrind --tool=callgrind \
  --toggle-collect='QXRChargerZQN::do_sample()' --dump-after='QXRChargerZQN::do_sample()' \
  --compress-strings=no --compress-pos=no --callgrind-out-file="$cg/cycle.out" \
  "$bench" --log "$cg/driver.log" --callgrind-cycles 3 > "$cg/run.txt" 2> "$cg/valgrind.txt" \
  || { cat "$cg/run.txt" "$cg/valgrind.txt"; exit 1; }

# Splits one part: instructions in calls from the program (the driver, linked
# into it) to the virtual bus library (the stand-in for the kernel's CAN
# stack) and to the host library; the rest is the driver's, with the C and C++
# runtime it calls. Then the driver's most expensive callees, inclusive.
split_part() {
  awk -v top="$2" '
    function short(o) { sub(/.*\//, "", o); return o }
    /^ob=/  { ob = substr($0, 4); next }
    /^cob=/ { cob = substr($0, 5); next }
    /^cfn=/ { cfn = substr($0, 5); next }
    /^calls=/ { incall = 1; next }
    incall {
      callee = (cob == "" ? ob : cob)
      # (_start calling __libc_start_main, which calls main, holds everything)
      if (ob ~ /zqn-bench$/ && callee !~ /zqn-bench$/ && cfn !~ /^__libc_start_main/) {
        out += $2
        if (callee ~ /libzqnvcan/) bus += $2
        else if (callee ~ /libtvxhost/) host += $2
        else by[cfn " [" short(callee) "]"] += $2
      }
      cob = ""; cfn = ""; incall = 0; next
    }
    /^totals:/ { total = $2 }
    END {
      printf "%d %d %d %d\n", total, bus, host, total - bus - host
      if (top > 0) {
        n = 0
        for (k in by) { keys[++n] = k }
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
          if (by[keys[j]] > by[keys[i]]) { t = keys[i]; keys[i] = keys[j]; keys[j] = t }
        printf "  driver own code (not in any callee)  %8d\n", total - out
        for (i = 1; i <= n && i <= top; i++) {
          name = keys[i]
          if (length(name) > 110) name = substr(name, 1, 107) "..."
          printf "  %-110s %8d  %5.1f %%\n", name, by[keys[i]], 100 * by[keys[i]] / total
        }
      }
    }' "$1"
}

echo
echo "Figure 6: instructions per polling cycle of 16 modules (valgrind --tool=callgrind, answers at once, clock frozen)"
printf '  %-7s %12s %14s %12s %16s\n' cycle total "virtual bus" host "driver (rest)"
last=""
for k in 3 4 5; do
  part="$cg/cycle.out.$k"
  [ -f "$part" ] || { echo "  missing $part"; cat "$cg/run.txt"; exit 1; }
  read -r total bus host driver < <(split_part "$part" 0)
  printf '  %-7s %12d %14d %12d %16d\n' "$((k - 2))" "$total" "$bus" "$host" "$driver"
  last="$part"
done
echo "  virtual bus: the interposed socket calls (in place of the kernel's CAN stack); host: SendSP, CheckThresholdWork, Reset, get_ttime"
echo "  the driver's instructions, with the runtime it calls, by callee (inclusive, cycle 3):"
split_part "$last" 12 | tail -n +2
echo "  (parts: $cg/cycle.out.*; callgrind_annotate --inclusive=yes $last for the full tree)"
