#!/usr/bin/env bash
# Installs what is missing, builds the project three times (plain; without the
# window, as where FLTK is missing; with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole suite on each, builds and
# tests the Debian package after the plain build, then runs each fuzz target
# for a bounded number of inputs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --test
jobs=$(( $(nproc) * 4 > 16 ? $(nproc) * 4 : 16 ))
status=0
for variant in plain nowindow asan; do
  dir="$top/build-test-$variant"
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [[ $variant == nowindow ]] && opts+=(-DOSTREL_WINDOW=OFF -DOSTREL_BENCH=OFF)
  [[ $variant == asan ]] && opts+=(-DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF)
  "$top/scripts/build.sh" "$dir" "${opts[@]}"
  echo "== $variant build: running the tests"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -j"$jobs" --output-on-failure) || status=1
  if [[ $variant == plain ]]; then "$top/scripts/test_package.sh" "$dir" || status=1; fi
done
"$top/scripts/fuzz.sh" --check || status=1
exit $status
