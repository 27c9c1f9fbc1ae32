#!/usr/bin/env bash
# test.sh: the full run, as CI runs it. Installs what is missing, then runs
# these stages, each under its name:
#   plain     the plain build (with the window module) and its whole suite;
#   package   the Debian package built and tested (scripts/test_package.sh);
#   units     the queue's unit under a real systemd, in a container, where one
#             can be booted (scripts/test_units.sh);
#   nowindow  a build without the window, as where FLTK is missing: the
#             program and the virtual modem only, and one whole call through
#             them (the suite's window tests already show what a run without a
#             display does);
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite;
#   fuzz      each fuzz target for a bounded number of inputs.
# test.sh quick: the plain build and its tests labelled unit alone (no
# end-to-end call, no queue test), for the work in between.
#
# The run ends with a summary: a line per stage, its name, passed, failed or
# skipped, its counts where it has them and its time; every SKIPPED line of
# the run once more; the total time. It exits 1 when a stage failed.
#
# OSTREL_JOBS=N limits the build's and the tests' parallelism to N (by
# default the build takes every core and the tests run four per core, 16 to
# 32 at once).
#
# A stage is a command given to `stage NAME COMMAND...`: exit 0 passed, 77
# skipped, anything else failed; it may write its counts ("3 passed, 0
# failed") into the file $STAGE_COUNTS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-full}
[[ $mode == full || $mode == quick ]] || { echo "usage: test.sh [quick]" >&2; exit 2; }
if [[ -n ${OSTREL_JOBS:-} ]]; then
  [[ $OSTREL_JOBS =~ ^[1-9][0-9]*$ ]] || { echo "OSTREL_JOBS is not a number of jobs: $OSTREL_JOBS" >&2; exit 2; }
  # build.sh, fuzz.sh and package.sh read it too.
  export OSTREL_JOBS
  jobs=$OSTREL_JOBS
else
  # The end-to-end calls mostly wait: four at a time per core, at least 16,
  # at most 32 (more only loads a shared machine without ending sooner).
  jobs=$(( $(nproc) * 4 ))
  jobs=$(( jobs < 16 ? 16 : jobs > 32 ? 32 : jobs ))
fi
run_started=$SECONDS
"$top/scripts/deps.sh" --test

logs=$(mktemp -d /tmp/ostrel-test-XXXXXX)
trap 'rm -rf "$logs"' EXIT
stages=() summary=() status=0

# stage NAME COMMAND...: runs COMMAND as the stage NAME, its output shown and
# kept for the summary.
stage() {
  local name=$1 begun=$SECONDS result rc
  shift
  stages+=("$name")
  : >"$logs/$name.counts"
  echo "== $name"
  set +e
  (set -e; STAGE_COUNTS="$logs/$name.counts" "$@") 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  case $rc in
    0) result=passed ;;
    77) result=skipped ;;
    *) result=failed; status=1 ;;
  esac
  local counts
  counts=$(cat "$logs/$name.counts")
  summary+=("$(printf '%-9s %-8s %s%d s' "$name" "$result" "${counts:+$counts, }" $((SECONDS - begun)))")
}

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

# results JUNIT...: "N passed, N failed, N skipped" of ctest's JUnit files,
# a later file's result of a test replacing an earlier one's.
results() {
  awk '/<testcase name="/ {
         name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
         state = $0; sub(/.* status="/, "", state); sub(/".*/, "", state)
         result[name] = state
       }
       END {
         for (name in result) count[result[name]]++
         printf "%d passed, %d failed, %d skipped\n", count["run"], count["fail"], count["notrun"] + count["disabled"]
       }' "$@"
}

# skipped_tests STAGE JUNIT: a line "SKIPPED: STAGE: TEST: why" for each test
# ctest skipped, the why from the test's own words (GoogleTest's line after
# "Skipped", or a line "SKIPPED: why").
skipped_tests() {
  awk -v stage="$1" '
    function text(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\x27", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase name="/ {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      skipped = / status="notrun"/; why = ""; next_is_why = 0
    }
    { line = $0; sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>$/, "", line) }
    skipped && next_is_why { why = line; next_is_why = 0 }
    skipped && line ~ /: Skipped$/ { next_is_why = 1 }
    skipped && line ~ /^SKIPPED: / && why == "" { why = substr(line, 10) }
    skipped && /<\/testcase>/ { print "SKIPPED: " stage ": " text(name) ": " (why == "" ? "no reason given" : text(why)); skipped = 0 }
  ' "$2"
}

# suite NAME DIR [cmake options...]: builds in DIR and runs its suite there
# (in quick mode, the tests labelled unit alone). A run whose every failure
# came with the machine standing still runs those tests once more; any other
# failure fails the suite.
suite() {
  local name=$1 dir=$2
  shift 2
  local select=()
  [[ $mode == quick ]] && select=(-L '^unit$')
  "$top/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  echo "== $name: running the tests"
  rm -f "$dir/Testing/Temporary/StalledTests.log" "$dir"/Testing/results-*.xml
  local passed=false
  if ctest_in "$dir" -j"$jobs" --output-on-failure "${select[@]}" --output-junit "$dir/Testing/results-1.xml"; then
    passed=true
  elif only_stalled_failed "$dir"; then
    echo "== $name: the machine stood still during each failed test; running them once more"
    ctest_in "$dir" -j"$jobs" --output-on-failure --rerun-failed --output-junit "$dir/Testing/results-2.xml" &&
      passed=true
  fi
  # No file where ctest itself failed to run: no counts either.
  if [[ -f $dir/Testing/results-1.xml ]]; then
    results "$dir"/Testing/results-*.xml >"$STAGE_COUNTS"
    skipped_tests "$name" "$dir/Testing/results-1.xml"
  fi
  $passed
}

# nowindow: a build without the window module, and one whole call through it.
nowindow() {
  local dir="$top/build-test-nowindow"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WINDOW=OFF \
    -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"${OSTREL_JOBS:-$(nproc)}"
  echo "== nowindow: one whole call"
  [[ ! -e $dir/app/ostrel-window.so ]] || { echo "a window module was built" >&2; return 1; }
  OSTREL_BUILD="$dir" "$top/scripts/run.sh" >"$dir/call.log" 2>&1 || { cat "$dir/call.log" >&2; return 1; }
}

# fuzz: each target's bounded run, counted by target.
fuzz() {
  local rc=0
  "$top/scripts/fuzz.sh" --check 2>&1 | tee "$logs/fuzz.targets" || rc=$?
  printf '%d passed, %d failed\n' "$(grep -c '^== fuzz .*: .* no failure$' "$logs/fuzz.targets")" \
    "$(grep -c '^== fuzz .*: FAILED' "$logs/fuzz.targets")" >"$STAGE_COUNTS"
  return $rc
}

stage plain suite plain "$top/build-test-plain"
if [[ $mode == full ]]; then
  stage package "$top/scripts/test_package.sh" "$top/build-test-plain"
  stage units "$top/scripts/test_units.sh" "$top/build-test-plain"
  stage nowindow nowindow
  stage asan suite asan "$top/build-test-asan" -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF
  stage fuzz fuzz
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
for name in "${stages[@]}"; do
  grep -h '^SKIPPED: ' "$logs/$name.log" || true  # a stage that skipped nothing
done
printf '%-9s %-8s %d s\n' total "$( ((status)) && echo failed || echo passed)" $((SECONDS - run_started))
exit $status
