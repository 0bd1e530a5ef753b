#!/usr/bin/env bash
# Reliability run: builds with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer (with the libFuzzer targets) and under
# ThreadSanitizer, each in a folder of its own; runs every fuzz target for a
# bounded time on a copy of its committed corpus, the corpus regressions, the
# fault matrix and the short soak; writes the figures to
# <out>/reliability-figures.txt.
#
#   scripts/reliability.sh [out dir]        (default build-reliability)
#
# Environment:
#   ZQN_FUZZ_SECONDS    time per fuzz target (default 60)
#   ZQN_FUZZ_PARALLEL   fuzz targets run at once (default 2)
#   ZQN_SOAK_SECONDS    length of the short soak (default 75)
#   ZQN_RELIABILITY_TSAN=0  skips the ThreadSanitizer build
#
# Exit status 0 when everything passed. A fuzz target's crash input is left
# in <out>/fuzz-artifacts/ and named in the output.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build-reliability}
fuzz_seconds=${ZQN_FUZZ_SECONDS:-60}
fuzz_parallel=${ZQN_FUZZ_PARALLEL:-2}
soak_seconds=${ZQN_SOAK_SECONDS:-75}
tsan=${ZQN_RELIABILITY_TSAN:-1}
targets=(fuzz_ioctl fuzz_cache fuzz_init_setting fuzz_frames fuzz_json_float)

bash scripts/setup.sh
mkdir -p "$out"
out=$(cd "$out" && pwd)
figures="$out/reliability-figures.txt"
: > "$figures"
status=0

note() { echo "$*" | tee -a "$figures"; }

# configure DIR ARGS...: a clang build of the whole tree in DIR.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZQN_SOAK_SECONDS="$soak_seconds" "$@" > "$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
}

echo "=== ASan + UBSan build with the fuzz targets"
configure "$out/asan" -DZQN_SANITIZE=address,undefined -DZQN_FUZZ=ON
cmake --build "$out/asan" --target "${targets[@]}" fault_matrix_test zqn-soak

echo "=== fuzzing, ${fuzz_seconds} s per target"
mkdir -p "$out/fuzz-work" "$out/fuzz-artifacts"
run_target() {
  local t=$1
  local work="$out/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  # New inputs go to the work copy; the committed corpus is only read.
  "$out/asan/fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/fuzz-artifacts/$t-" \
    "$work" > "$out/fuzz-work/$t.log" 2>&1
}
pids=()
names=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$fuzz_parallel" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
wait || true
for t in "${targets[@]}"; do
  log="$out/fuzz-work/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  # A crash, leak, time-out (-timeout) or memory limit fails the stage; a
  # slow unit (libFuzzer keeps those too, over 10 s: on a loaded machine an
  # input of many unanswered requests) is named, not counted as a crash.
  crashes=$(find "$out/fuzz-artifacts" \( -name "$t-crash-*" -o -name "$t-leak-*" \
    -o -name "$t-timeout-*" -o -name "$t-oom-*" \) | wc -l)
  slow=$(find "$out/fuzz-artifacts" -name "$t-slow-unit-*" | wc -l)
  corpus=$(ls "$out/fuzz-work/$t" | wc -l)
  note "fuzz $t: ${runs:-?} executions in ${secs:-?} s, corpus $corpus inputs, crashes $crashes, slow units $slow"
  if [ "$crashes" -ne 0 ] || ! grep -q '^Done ' "$log"; then
    status=1
    echo "--- $t failed; its log ends:"
    tail -n 40 "$log"
    find "$out/fuzz-artifacts" -name "$t-*"
  elif [ "$slow" -ne 0 ]; then
    find "$out/fuzz-artifacts" -name "$t-slow-unit-*" | sed 's/^/slow unit (not a failure): /'
  fi
done

echo "=== ASan + UBSan: corpus regressions, fault matrix, short soak"
ctest --test-dir "$out/asan" -j 8 --output-on-failure -R '^(fuzz_.*\.corpus|Faults\..*|soak\.short)$' \
  | tee "$out/asan-ctest.log" || status=1
note "asan: $(grep -E 'tests passed' "$out/asan-ctest.log" || echo 'ctest did not finish')"
"$out/asan/tests/soak/zqn-soak" --help > /dev/null
grep -A7 '^zqn-soak: [0-9.]* s,' "$out/asan/Testing/Temporary/LastTest.log" | sed 's/^/asan soak: /' \
  >> "$figures" || true

if [ "$tsan" != 0 ]; then
  echo "=== TSan build: fault matrix, short soak"
  configure "$out/tsan" -DZQN_SANITIZE=thread
  cmake --build "$out/tsan" --target fault_matrix_test zqn-soak
  ctest --test-dir "$out/tsan" -j 8 --output-on-failure -R '^(Faults\..*|soak\.short)$' \
    | tee "$out/tsan-ctest.log" || status=1
  note "tsan: $(grep -E 'tests passed' "$out/tsan-ctest.log" || echo 'ctest did not finish')"
  grep -A7 '^zqn-soak: [0-9.]* s,' "$out/tsan/Testing/Temporary/LastTest.log" |
    sed 's/^/tsan soak: /' >> "$figures" || true
fi

echo
echo "=== figures ($figures)"
cat "$figures"
[ "$status" -eq 0 ] && echo "reliability: PASS" || echo "reliability: FAIL"
exit "$status"
