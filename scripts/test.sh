#!/usr/bin/env bash
# test.sh: the full run, as CI runs it. Installs what is missing, then
#   - plain build (with the window module): the whole suite, then the Debian
#     package built and tested, and the queue's unit run by a real systemd in
#     a container where one can be booted;
#   - without the window, as where FLTK is missing: the program and the
#     virtual modem only, and one whole call through them (the suite's window
#     tests already show what a run without a display does);
#   - AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite;
#   - each fuzz target for a bounded number of inputs.
# test.sh quick: the plain build and its suite alone, for the work in between.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-full}
[[ $mode == full || $mode == quick ]] || { echo "usage: test.sh [quick]" >&2; exit 2; }
"$top/scripts/deps.sh" --test
# The end-to-end calls mostly wait: four at a time per core, at least 16, at
# most 32 (more only loads a shared machine without ending sooner).
jobs=$(( $(nproc) * 4 ))
jobs=$(( jobs < 16 ? 16 : jobs > 32 ? 32 : jobs ))
status=0

# ctest_in DIR [ctest options...]: runs ctest in DIR with the sanitizers' settings.
ctest_in() {
  local dir=$1
  shift
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest "$@")
}

# only_stalled_failed DIR: true when every failed test saw the machine stand
# still (tests/support/machine_stalls.h names them).
only_stalled_failed() {
  local failed=$1/Testing/Temporary/LastTestsFailed.log stalled=$1/Testing/Temporary/StalledTests.log
  [[ -s $failed && -s $stalled ]] || return 1
  ! cut -d: -f2- "$failed" | grep -qvxFf "$stalled"
}

# suite DIR [cmake options...]: builds in DIR and runs the whole suite there.
# A run whose every failure came with the machine standing still runs those
# tests once more; any other failure fails the suite.
suite() {
  local dir=$1
  shift
  "$top/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  echo "== $(basename "$dir"): running the tests"
  rm -f "$dir/Testing/Temporary/StalledTests.log"
  ctest_in "$dir" -j"$jobs" --output-on-failure && return
  if only_stalled_failed "$dir"; then
    echo "== $(basename "$dir"): the machine stood still during each failed test; running them once more"
    ctest_in "$dir" -j"$jobs" --output-on-failure --rerun-failed && return
  fi
  status=1
}

suite "$top/build-test-plain"
[[ $mode == quick ]] && exit $status
"$top/scripts/test_package.sh" "$top/build-test-plain" || status=1
"$top/scripts/test_units.sh" "$top/build-test-plain" || status=1

nowindow="$top/build-test-nowindow"
cmake -S "$top" -B "$nowindow" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WINDOW=OFF \
  -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
cmake --build "$nowindow" -j"$(nproc)"
echo "== build-test-nowindow: one whole call"
[[ ! -e $nowindow/app/ostrel-window.so ]] || { echo "a window module was built" >&2; status=1; }
OSTREL_BUILD="$nowindow" "$top/scripts/run.sh" >"$nowindow/call.log" 2>&1 \
  || { cat "$nowindow/call.log" >&2; status=1; }

suite "$top/build-test-asan" -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF
"$top/scripts/fuzz.sh" --check || status=1
exit $status
