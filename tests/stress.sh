#!/usr/bin/env bash
# Runs the threaded tests of the ThreadSanitizer build (ctest -L threaded) and
# the acceptance suite of the normal build (ctest -L acceptance) a number of
# times beside busy-loop processes pinned to the cores the tests run on, and
# prints every failure with its log, then one line of figures per selection.
#
#   tests/stress.sh [-n BUSY] [-p PASSES] [-j JOBS] [-c CPUS] [-s SELECTION]...
#
#   -n BUSY       busy loops beside the tests (default: the number of cores)
#   -p PASSES     passes of each selection (default 3)
#   -j JOBS       ctest's parallel jobs (default: the number of cores, as CI)
#   -c CPUS       the cores of the tests and the loops, as taskset takes them
#                 (default: all of them); loop i is pinned to the i-th of them
#   -s SELECTION  tsan or acceptance (default both; may be given twice)
#
# The builds come first, as test.sh makes them: build/tsan (configured with
# -DZUV_SANITIZE=thread) and build/normal. Exit status 0 when every run
# passed.
set -uo pipefail
cd "$(dirname "$0")/.."

busy=$(nproc)
passes=3
jobs=$(nproc)
cpus="0-$(($(nproc) - 1))"
selections=()
while getopts "n:p:j:c:s:" opt; do
  case $opt in
    n) busy=$OPTARG ;;
    p) passes=$OPTARG ;;
    j) jobs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    s) selections+=("$OPTARG") ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
[ ${#selections[@]} -gt 0 ] || selections=(tsan acceptance)

# The environment of test.sh.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LANG=C.UTF-8 TZ=UTC
unset LANGUAGE MM_CHARSET LC_ALL LC_CTYPE HTTP_PROXY http_proxy TEMP TMP TEMPDIR
export ALSA_CONFIG_PATH="$PWD/tests/support/alsa/no_devices.conf"
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# The cores of the list, one a line (ranges expanded).
core_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cores < <(core_list "$cpus")

loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  loops=()
}
trap stop_loops EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < busy; i++)); do
  taskset -c "${cores[i % ${#cores[@]}]}" sh -c 'while :; do :; done' &
  loops+=($!)
done
echo "== $busy busy loops on cores $cpus; $passes passes; ctest -j$jobs"

logs=$(mktemp -d "${TMPDIR:-/tmp}/zuv-stress.XXXXXX")
status=0
summary=""

# The output of one test in ctest's full log.
test_log() {
  awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { on = 1 }
    on { print }
    on && /^<end of output>/ { exit }' "$1"
}

run_selection() {
  local sel=$1 dir label
  case $sel in
    tsan) dir=build/tsan; label=threaded ;;
    acceptance) dir=build/normal; label=acceptance ;;
    *) echo "unknown selection: $sel" >&2; return 2 ;;
  esac
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "no build in $dir: build it first (see test.sh)" >&2
    status=1
    return
  fi
  local runs=0 fails=0 seconds=0 pass
  for ((pass = 1; pass <= passes; pass++)); do
    local log="$logs/$sel-$pass.log" start end
    start=$(date +%s)
    (cd "$dir" && taskset -c "$cpus" ctest -j"$jobs" -L "$label" --output-on-failure) >"$log" 2>&1
    end=$(date +%s)
    seconds=$((seconds + end - start))
    local line total failed
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    [ -n "$total" ] || { total=0; failed=1; }
    runs=$((runs + total))
    fails=$((fails + failed))
    echo "$sel pass $pass: $line ($((end - start)) s)"
    if [ "$failed" != 0 ]; then
      status=1
      local name
      for name in $(sed -n '/The following tests FAILED/,$p' "$log" |
                    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p'); do
        echo "---- FAILED: $name ($sel pass $pass)"
        test_log "$dir/Testing/Temporary/LastTest.log" "$name"
      done
      echo "---- (whole output: $log)"
    fi
  done
  summary+="$sel: $passes passes, $runs test runs, $fails failed, $seconds s"$'\n'
}

for sel in "${selections[@]}"; do run_selection "$sel"; done
stop_loops
echo "== figures ($busy busy loops on cores $cpus; logs in $logs)"
printf '%s' "$summary"
exit $status
