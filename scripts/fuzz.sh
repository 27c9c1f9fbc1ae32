#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, libFuzzer) in build-fuzz/ and runs each over its
# seed corpus in fuzz/corpus/<target>/ for SECONDS seconds (default 60).
# New inputs found go to build-fuzz/corpus/<target>/ and are run again next
# time; the seed corpora change only by hand.
# fuzz.sh --check: the test command's step, a bounded run of each from its
# seeds alone (20000 inputs, at most 10 s, fixed seed).
# A failing input goes to build-fuzz/artifacts/; any failure, crash,
# sanitizer report, leak or input that runs past 120 s (a hang: a loaded machine
# can make one input take seconds) fails the script.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
check=false
[[ ${1:-} == --check ]] && check=true
if $check; then
  limits=(-runs=20000 -max_total_time=10 -seed=1)
else
  limits=(-max_total_time="${1:-60}")
fi
targets=()
for seeds in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_FUZZ=ON \
  -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"${OSTREL_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  work="$dir/corpus/$target"
  $check && work="$scratch/$target"
  mkdir -p "$work" "$dir/artifacts"
  log="$dir/fuzz-$target.log"
  start=$(date +%s.%N)
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$dir/fuzz/fuzz_$target" "${limits[@]}" -timeout=120 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$target-" "$work" "$top/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(awk -v runs="$runs" -v start="$start" -v end="$(date +%s.%N)" \
      'BEGIN { printf "%d", runs / (end - start) }')
    echo "== fuzz $target: $runs inputs, $rate per second, no failure"
  else
    echo "== fuzz $target: FAILED, see $log" >&2
    grep -E 'property broken|ERROR|SUMMARY|Test unit written' "$log" >&2 || true
    status=1
  fi
done
exit $status
