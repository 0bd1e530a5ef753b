#!/usr/bin/env bash
# Reproduces the figures of BENCHMARKS.md in one run: installs what is
# missing, builds zqn-bench and the programs (RelWithDebInfo) in build-bench/,
# runs figures 1 to 5 in one process, counts the instructions of polling
# cycles under callgrind (figure 6), then runs the real programs on the
# virtual bus across processes (zqn-vcand, zqn-modsim -n 16 answering at
# once, zqn-host with the plug-in): instructions per cycle split between
# driver logic, log formatting, bus library and host (figure 7), system calls
# per exchange (figure 8), CPU per cycle against a python-can poller doing the
# same cycle on the same kind of bus (figure 9). It ends with a markdown table
# of the figures and their targets, ready for BENCHMARKS.md.
#   bash scripts/bench.sh [--quick] [--only FIGURES]
# --quick takes fewer cycles per figure (a smoke run); --only 16 runs only
# figures 1 and 6, --only 789 the programs' figures, for example. The
# driver's log lines go to build-bench/bench-driver.log; every run's files
# are kept in build-bench/bench-run/. ZQN_BENCH_BUILD names another build
# folder; ZQN_BENCH_CYCLES the cycles of figures 7 and 9 (default 20).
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
cmake --build "$build" --target zqn-bench zqn-bare-poller zqn-host zqn-modsim zqn-vcand zqnvcan qxrchargerzqn \
  > "$build/bench-build.log" 2>&1 \
  || { cat "$build/bench-build.log"; exit 1; }
bench="$build/bench/zqn-bench"

run="$build/bench-run"
rm -rf "$run"
mkdir -p "$run"
quick=0
for a in ${args[@]+"${args[@]}"}; do [ "$a" = --quick ] && quick=1; done

# The figures of the closing table, filled in as they are taken.
declare -A fig

if [ -z "$only" ] || [[ "$only" == *[12345]* ]]; then
  "$bench" --log "$build/bench-driver.log" ${args[@]+"${args[@]}"} | tee "$run/figures1-5.txt"
  # Figure 2's row "answering at once": driver and bare exchange, ratio, and
  # answer -> next request of the driver and of the bare loop.
  read -r f2_drv f2_bare f2_ratio f2_turn f2_turn_bare < <(awk '
    /^  answering at once/ { print $4, $6, $10, $11, $14 }' "$run/figures1-5.txt") || true
  if [ -n "${f2_turn:-}" ]; then
    fig[turn]=$(awk -v a="$f2_turn" -v b="$f2_turn_bare" 'BEGIN { printf "%.2f", a / b }')
    fig[turn_text]="$f2_turn µs / $f2_turn_bare µs"
    fig[ratio]=$f2_ratio
    fig[ratio_text]="$f2_drv µs / $f2_bare µs"
  fi
fi

if wants 6; then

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
fig[f6_driver]=$driver
echo "  virtual bus: the interposed socket calls (in place of the kernel's CAN stack); host: SendSP, CheckThresholdWork, Reset, get_ttime"
echo "  the driver's instructions, with the runtime it calls, by callee (inclusive, cycle 3):"
split_part "$last" 12 | tail -n +2
echo "  (parts: $cg/cycle.out.*; callgrind_annotate --inclusive=yes $last for the full tree)"
fi

# ---------------------------------------------------------------------------
# Figures 7 to 9: the programs themselves, across processes on the virtual
# bus: zqn-vcand, zqn-modsim -n 16 answering at once (no bus timing), and
# zqn-host with the plug-in (or the python-can poller) as the bus master.

py=/usr/bin/python3
cycles=${ZQN_BENCH_CYCLES:-20}
[ "$quick" = 1 ] && cycles=4
vcanlib="$PWD/$build/vcan/libzqnvcan.so"
bus_pids=()
stop_buses() {
  local p
  for p in ${bus_pids[@]+"${bus_pids[@]}"}; do
    kill "$p" 2> /dev/null || true
  done
  for p in ${bus_pids[@]+"${bus_pids[@]}"}; do
    wait "$p" 2> /dev/null || true
  done
  bus_pids=()
}
trap stop_buses EXIT

# Waits until FILE holds a line matching TEXT (10 s at most).
wait_line() {
  local k
  for k in $(seq 100); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "bench: no '$2' in $1 after 10 s:" >&2
  cat "$1" >&2
  exit 1
}

# Starts a bus of its own in DIR (zqn-vcand, can0) with 16 simulated modules.
start_bus() {
  local dir=$1 name=$2
  mkdir -m 0700 -p "$dir"
  "$build/vcan/zqn-vcand" -d "$dir" -i can0 > "$run/$name-vcand.txt" 2>&1 &
  bus_pids+=($!)
  wait_line "$run/$name-vcand.txt" "zqn-vcand: ready"
  "$build/modsim/zqn-modsim" -d "$dir" -n 16 > "$run/$name-modsim.txt" 2>&1 &
  bus_pids+=($!)
  wait_line "$run/$name-modsim.txt" "16 modules on can0"
}

# zqn-host with the plug-in on the bus in DIR for ROUNDS polling cycles, in
# line mode (the driver's lines and the records on standard output).
host_cmd() {
  echo "$build/tools/zqn-host" -n 16 -d "$1" --no-input --plain --listen 0 --rounds "$2"
}
# The python-can poller on the bus in DIR for CYCLES cycles, 2 s apart.
py_env() { echo env ZQN_VCAN_DIR="$1" LD_PRELOAD="$vcanlib"; }

if wants 7; then
  echo
  echo "Figure 7: instructions per 16-module polling cycle of zqn-host with the plug-in, on zqn-vcand, zqn-modsim -n 16 answering at once ($cycles cycles, valgrind --tool=callgrind)"
  start_bus "$run/bus7" bus7
  cg7="$run/callgrind7"
  mkdir -p "$cg7"
  # One part per cycle: everything the process (every thread) executed from
  # the end of one QXRChargerZQN::do_sample to the end of the next. Part 1 is
  # the start and the modules' count, 2 and 3 the first two polling cycles
  # (warm-up), the last is the stop.
  valgrind --tool=callgrind --dump-after='QXRChargerZQN::do_sample()' \
    --compress-strings=no --compress-pos=no --callgrind-out-file="$cg7/host.out" \
    $(host_cmd "$run/bus7" $((cycles + 2))) > "$cg7/host.txt" 2> "$cg7/valgrind.txt" \
    || { tail -20 "$cg7/host.txt" "$cg7/valgrind.txt"; exit 1; }
  stop_buses
  parts=()
  for k in $(seq 4 $((cycles + 3))); do
    [ -f "$cg7/host.out.$k" ] || { echo "  missing $cg7/host.out.$k"; tail "$cg7/host.txt"; exit 1; }
    parts+=("$cg7/host.out.$k")
  done
  "$py" bench/callgrind_split.py --top 8 "${parts[@]}" | tee "$cg7/split.txt" | grep -v '^MEDIAN'
  read -r _ f7_total f7_logic f7_log f7_bus f7_bus_driver f7_host < <(grep '^MEDIAN' "$cg7/split.txt")
  fig[f7_total]=$f7_total
  fig[f7_logic]=$f7_logic
  fig[f7_log]=$f7_log
  fig[f7_bus]=$f7_bus
  fig[f7_bus_driver]=$f7_bus_driver
  fig[f7_host]=$f7_host
  fig[f7_driver]=$((f7_logic + f7_log))
  echo "  (parts: $cg7/host.out.*; callgrind_annotate --inclusive=yes $cg7/host.out.4 for the whole tree)"
  echo "  driver = driver logic + log formatting: ${fig[f7_driver]}; target at most 79,901 (a quarter of 319,604)"
fi

if wants 8; then
  echo
  echo "Figure 8: system calls per exchange on the polling thread, zqn-vcand bus, 16 modules answering at once (strace -f)"
  start_bus "$run/bus8" bus8
  strace -f -tt -o "$run/strace-host.txt" $(host_cmd "$run/bus8" 6) > "$run/strace-host-out.txt" 2>&1 \
    || { tail -20 "$run/strace-host-out.txt"; exit 1; }
  echo "  zqn-host with the plug-in (cycles 2 to 5):"
  "$py" bench/strace_cycles.py --skip 2 --own setsockopt "$run/strace-host.txt" | tee "$run/strace-host-count.txt" | grep -v '^PER_EXCHANGE\|^EXTRA'
  # shellcheck disable=SC2046
  strace -f -tt -o "$run/strace-py.txt" $(py_env "$run/bus8") "$py" bench/pycan_poller.py --cycles 6 --pause 1 \
    > "$run/strace-py-out.txt" 2>&1 || { tail -20 "$run/strace-py-out.txt"; exit 1; }
  echo "  python-can poller (cycles 2 to 5):"
  "$py" bench/strace_cycles.py --skip 1 "$run/strace-py.txt" | tee "$run/strace-py-count.txt" | grep -v '^PER_EXCHANGE\|^EXTRA'
  stop_buses
  # The bus library's own calls beyond the one send and one receive
  # (bench/strace_cycles.py: EXTRA); the driver's SO_RCVTIMEO before each
  # receive is its own call, made on a kernel too.
  fig[f8_host]=$(awk '/^EXTRA/ { print $2 }' "$run/strace-host-count.txt")
  fig[f8_py]=$(awk '/^EXTRA/ { print $2 }' "$run/strace-py-count.txt")
  fig[f8_py_ioctl]=$(awk '/^EXTRA/ { print $4 }' "$run/strace-py-count.txt")
  echo "  the bus library's calls beyond one send and one receive per exchange: zqn-host ${fig[f8_host]}, python-can ${fig[f8_py]} (of them ioctl, python-can's SIOCGIFNAME for every frame: ${fig[f8_py_ioctl]}); target 0"
fi

if wants 9; then
  echo
  echo "Figure 9: CPU time per 16-module polling cycle, zqn-host with the plug-in against a python-can poller (bench/pycan_poller.py), each on a zqn-vcand bus of its own with zqn-modsim -n 16 answering at once, both at once, $cycles cycles 2 s apart"
  start_bus "$run/bus9a" bus9a
  start_bus "$run/bus9b" bus9b
  start_bus "$run/bus9e" bus9e
  # shellcheck disable=SC2046
  "$py" bench/cpu_per_cycle.py --mark '^record #' --warmup 2 --cycles "$cycles" --find-thread setsockopt -- \
    $(host_cmd "$run/bus9a" $((cycles + 5))) > "$run/cpu-host.txt" 2>&1 &
  cpu_host=$!
  # The floor: the same exchanges with nothing but the bus calls.
  # shellcheck disable=SC2046
  $(py_env "$run/bus9e") "$py" bench/cpu_per_cycle.py --mark '^cycle ' --warmup 2 --cycles "$cycles" -- \
    "$build/bench/zqn-bare-poller" -c $((cycles + 3)) > "$run/cpu-bare.txt" 2>&1 &
  cpu_bare=$!
  # shellcheck disable=SC2046
  $(py_env "$run/bus9b") "$py" bench/cpu_per_cycle.py --mark '^cycle ' --warmup 2 --cycles "$cycles" -- \
    "$py" bench/pycan_poller.py --cycles $((cycles + 3)) > "$run/cpu-py.txt" 2>&1 \
    || { cat "$run/cpu-py.txt"; exit 1; }
  wait "$cpu_host" || { cat "$run/cpu-host.txt"; exit 1; }
  wait "$cpu_bare" || { cat "$run/cpu-bare.txt"; exit 1; }
  stop_buses
  echo "  zqn-host with the plug-in (every thread; /proc/PID/task/*/schedstat):"
  sed 's/^/  /' "$run/cpu-host.txt"
  echo "  python-can poller:"
  sed 's/^/  /' "$run/cpu-py.txt"
  fig[f9_host]=$(awk '/^CPU_PER_CYCLE/ { print $2 }' "$run/cpu-host.txt")
  fig[f9_py]=$(awk '/^CPU_PER_CYCLE/ { print $2 }' "$run/cpu-py.txt")
  fig[f9_thread]=$(awk '/^THREAD_PER_CYCLE/ { print $2 }' "$run/cpu-host.txt")
  fig[f9_host_sw]=$(awk '/^SWITCHES_PER_CYCLE/ { print $2 }' "$run/cpu-host.txt")
  fig[f9_py_sw]=$(awk '/^SWITCHES_PER_CYCLE/ { print $2 }' "$run/cpu-py.txt")
  fig[f9_ratio]=$(awk -v a="${fig[f9_py]}" -v b="${fig[f9_host]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  python-can / zqn-host: ${fig[f9_ratio]} (target at least 2)"
  echo "  the bare loop (bench/bare_poller.cpp: one write and the blocking reads per exchange, nothing else):"
  sed 's/^/  /' "$run/cpu-bare.txt"
  fig[f9_bare]=$(awk '/^CPU_PER_CYCLE/ { print $2 }' "$run/cpu-bare.txt")
  fig[f9_bare_sw]=$(awk '/^SWITCHES_PER_CYCLE/ { print $2 }' "$run/cpu-bare.txt")
  fig[f9_bare_ratio]=$(awk -v a="${fig[f9_py]}" -v b="${fig[f9_bare]}" 'BEGIN { printf "%.2f", a / b }')
  echo "  python-can / bare loop: ${fig[f9_bare_ratio]} (the most any master of these exchanges gets on this bus)"

  # The same pair in instructions (callgrind, every thread): the poller's per
  # cycle is the difference between a run of 2 + N cycles and one of 2,
  # divided by N (the same start-up in both); zqn-host's from figure 7.
  n9=$((cycles / 2))
  [ "$n9" -lt 2 ] && n9=2
  start_bus "$run/bus9c" bus9c
  start_bus "$run/bus9d" bus9d
  # shellcheck disable=SC2046
  $(py_env "$run/bus9c") valgrind --tool=callgrind --callgrind-out-file="$run/py-short.out" \
    "$py" bench/pycan_poller.py --cycles 2 --pause 0.2 > "$run/py-short.txt" 2>&1 &
  short_pid=$!
  # shellcheck disable=SC2046
  $(py_env "$run/bus9d") valgrind --tool=callgrind --callgrind-out-file="$run/py-long.out" \
    "$py" bench/pycan_poller.py --cycles $((n9 + 2)) --pause 0.2 > "$run/py-long.txt" 2>&1 \
    || { tail "$run/py-long.txt"; exit 1; }
  wait "$short_pid" || { tail "$run/py-short.txt"; exit 1; }
  stop_buses
  ir() { awk '/^totals:/ { print $2 }' "$1"; }
  fig[f9_py_ir]=$((($(ir "$run/py-long.out") - $(ir "$run/py-short.out")) / n9))
  echo "  instructions per cycle (callgrind): python-can poller ${fig[f9_py_ir]} (($n9 + 2 cycles) - (2 cycles), / $n9)"
  # Calls of ioctl (python-can's SIOCGIFNAME for every frame received) by
  # the call counts of the same two runs (names compressed: "(id) name"
  # the first time, "(id)" after).
  ioctls() {
    awk 'function nm(s,  id, rest) {
           if (match(s, /^\([0-9]+\)/)) {
             id = substr(s, 2, RLENGTH - 2); rest = substr(s, RLENGTH + 2)
             if (rest != "") names[id] = rest
             return names[id]
           }
           return s
         }
         /^fn=/ { nm(substr($0, 4)) }
         /^cfn=/ { cfn = nm(substr($0, 5)) }
         /^calls=/ { split($1, a, "="); if (cfn == "ioctl") n += a[2] }
         END { print n + 0 }' "$1"
  }
  fig[f9_py_ioctl_calls]=$(awk -v a="$(ioctls "$run/py-long.out")" -v b="$(ioctls "$run/py-short.out")" \
    -v n="$n9" 'BEGIN { printf "%.2f", (a - b) / n / 32 }')
  echo "  python-can's ioctl calls (SIOCGIFNAME) per frame received (32 a cycle): ${fig[f9_py_ioctl_calls]}, answered by the bus library (figure 8: system calls)"
  if [ -n "${fig[f7_total]:-}" ]; then
    fig[f9_drv_ir]=$((fig[f7_driver] + fig[f7_bus_driver]))
    echo "  zqn-host's whole process ${fig[f7_total]}; the driver with its own socket calls ${fig[f9_drv_ir]} (figure 7)"
  fi
fi

# ---------------------------------------------------------------------------
# The closing table, for BENCHMARKS.md.

verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {
  if (v == "") { print "–"; exit }
  if ((op == "le" && v + 0 <= t + 0) || (op == "ge" && v + 0 >= t + 0)) print "met"; else print "**missed**" }'; }
# 1234567 -> 1,234,567
num() { [ -n "${1:-}" ] && printf "%d" "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' || printf "–"; }

echo
echo "Markdown table of this run ($(date -u '+%Y-%m-%d %H:%M UTC'), $(git rev-parse --short HEAD 2> /dev/null || echo '?'), load average $(cut -d' ' -f1-3 /proc/loadavg)):"
echo
echo "| figure | this run | target | |"
echo "|---|---|---|---|"
if [ -n "${fig[f7_driver]:-}" ]; then
  echo "| 7. driver instructions per 16-module cycle (logic + log formatting) | **$(num "${fig[f7_driver]}")** ($(num "${fig[f7_logic]}") + $(num "${fig[f7_log]}")) | at most 79,901 (¼ of 319,604) | $(verdict "${fig[f7_driver]}" 79901 le) |"
  echo "| 7. bus library instructions per cycle (of them the driver's socket) | $(num "${fig[f7_bus]}") ($(num "${fig[f7_bus_driver]}")) | – | |"
  echo "| 7. host instructions per cycle (zqn-host: record output, bus watch, output threads) | $(num "${fig[f7_host]}") | – | |"
  echo "| 7. whole process per cycle | $(num "${fig[f7_total]}") | – | |"
fi
if [ -n "${fig[f6_driver]:-}" ]; then
  echo "| 6. driver instructions per cycle, in-process bench (clock frozen) | $(num "${fig[f6_driver]}") | at most 79,901 | $(verdict "${fig[f6_driver]}" 79901 le) |"
fi
if [ -n "${fig[turn]:-}" ]; then
  echo "| 2. turnaround answer → next request, answering at once, driver / bare loop | **${fig[turn]}** (${fig[turn_text]}) | at most 1.2 | $(verdict "${fig[turn]}" 1.2 le) |"
  echo "| 2. exchange ratio request → next request, answering at once | ${fig[ratio]} (${fig[ratio_text]}) | at most 1.2 | $(verdict "${fig[ratio]}" 1.2 le) |"
fi
if [ -n "${fig[f8_host]:-}" ]; then
  echo "| 8. bus library system calls per exchange beyond one send and one receive, zqn-host | **${fig[f8_host]}** | 0 | $(verdict "${fig[f8_host]}" 0 le) |"
  echo "| 8. the same, python-can (SIOCGIFNAME for every frame received: ${fig[f8_py_ioctl]} system calls) | ${fig[f8_py]} | 0 | $(verdict "${fig[f8_py]}" 0 le) |"
fi
if [ -n "${fig[f9_ratio]:-}" ]; then
  echo "| 9. CPU per cycle, zqn-host with the plug-in / python-can poller | ${fig[f9_host]} µs / ${fig[f9_py]} µs: python-can uses **${fig[f9_ratio]}×** | at least 2× less than python-can | $(verdict "${fig[f9_ratio]}" 2 ge) |"
  if [ -n "${fig[f9_thread]:-}" ]; then
    r=$(awk -v a="${fig[f9_py]}" -v b="${fig[f9_thread]}" 'BEGIN { printf "%.2f", a / b }')
    echo "| 9. CPU per cycle, the driver's sampling thread alone / python-can poller | ${fig[f9_thread]} µs / ${fig[f9_py]} µs: python-can uses ${r}× | (the driver's part alone) | |"
  fi
  echo "| 9. CPU per cycle, the bare loop (nothing but the bus calls) / python-can poller | ${fig[f9_bare]} µs / ${fig[f9_py]} µs: python-can uses ${fig[f9_bare_ratio]}× | (the floor on this bus) | |"
  echo "| 9. context switches per cycle, zqn-host (every thread) / python-can poller / bare loop | ${fig[f9_host_sw]} / ${fig[f9_py_sw]} / ${fig[f9_bare_sw]} | – | |"
fi
if [ -n "${fig[f9_py_ioctl_calls]:-}" ]; then
  echo "| 9. python-can's SIOCGIFNAME per frame received: ioctl calls / system calls | ${fig[f9_py_ioctl_calls]} / ${fig[f8_py_ioctl]:-–} | one call | $(verdict "${fig[f9_py_ioctl_calls]}" 1 le) |"
fi
if [ -n "${fig[f9_py_ir]:-}" ] && [ -n "${fig[f9_drv_ir]:-}" ]; then
  r1=$(awk -v a="${fig[f9_py_ir]}" -v b="${fig[f7_total]}" 'BEGIN { printf "%.2f", a / b }')
  r2=$(awk -v a="${fig[f9_py_ir]}" -v b="${fig[f9_drv_ir]}" 'BEGIN { printf "%.1f", a / b }')
  echo "| 9. instructions per cycle, python-can poller / zqn-host's whole process | $(num "${fig[f9_py_ir]}") / $(num "${fig[f7_total]}"): **${r1}×** | at least 2× | $(verdict "$r1" 2 ge) |"
  echo "| 9. instructions per cycle, python-can poller / the driver with its socket calls | $(num "${fig[f9_py_ir]}") / $(num "${fig[f9_drv_ir]}"): ${r2}× | (the driver's part alone) | |"
fi
