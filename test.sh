#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build (each with the acceptance suite after its
# unit tests), a ThreadSanitizer build of the threaded tests, and the fuzz
# targets under clang, each run for a bounded time on its
# seed corpus (ZUV_FUZZ_SECONDS, default 20). Each build after the first runs
# in the background beside the tests of the one before it. Ends with the time
# of each stage and one summary line.
set -uo pipefail
cd "$(dirname "$0")"
# ccache: paths relative to the clone, so a fresh clone reuses the objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
# Most tests spend their time waiting on timers, sockets and the sound
# server (a run of -j$(nproc) kept 2 cores about 40 % busy): twice as many
# tests as cores keep the cores busy. The suite holds on a loaded machine
# (tests/stress.sh runs it beside busy loops).
test_jobs=$((2 * jobs))
build_targets=""
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The system charset and proxy are read from the environment once at start:
# run every test under the same fixed environment.
export LANG=C.UTF-8 TZ=UTC
unset LANGUAGE MM_CHARSET LC_ALL LC_CTYPE HTTP_PROXY http_proxy TEMP TMP TEMPDIR
# Tests see a machine without sound hardware or ALSA plugins, whatever this
# host has installed; a test that wants devices writes its own configuration.
export ALSA_CONFIG_PATH="$PWD/tests/support/alsa/no_devices.conf"
# Leaks inside the system's ALSA plugins are theirs (the whole-daemon suite
# loads the PulseAudio one on purpose).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# Builds everything, or only the targets named in $build_targets.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j"$jobs" ${build_targets:+--target $build_targets} || return 1
}
# The sanitizer and fuzz builds carry line tables only (-g1): their reports
# need no more than file:line, and full debugging information makes the
# instrumented objects take far longer to build and link.
line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

passed=0
failed=0
failed_names=""
status=0
stage_times=""
stage_start=0
begin_stage() {
  echo "== $1"
  stage_name=$1
  stage_start=$(date +%s)
}
end_stage() {
  stage_times+="  ${stage_name}: $(( $(date +%s) - stage_start )) s"$'\n'
}
run_ctest() {
  local dir=$1
  shift
  local log="$dir/ctest.log"
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure --no-tests=ignore "$@") 2>&1 | tee "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
    [ "$fail" -eq 0 ] || status=1
  fi
  # The names of the failed tests go into the summary at the end, which is
  # all that a tail of the output shows.
  local name
  while read -r name; do
    failed_names+="  ${stage_name}: ${name}"$'\n'
  done < <(sed -n '/The following tests FAILED:/,/^$/p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - //')
}

# Each later build runs beside the tests of the build before it, at the
# lowest priority: most tests wait on timers, sockets and the sound server,
# and the build takes the cores they leave idle, while a test that wants a
# core still gets it at once. A build's output goes to its log, printed when
# it failed.
bg_pid=""
bg_name=""
bg_dir=""
bg_start=0
# Ends a process and everything it started (a build cut off with the run).
# shellcheck disable=SC2317 # called from the trap
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
trap '[ -z "$bg_pid" ] || kill_tree "$bg_pid"' EXIT
trap 'exit 130' INT TERM
# start_build NAME DIR CMAKE_ARGS...: builds in the background (with the
# caller's CC, CXX and build_targets).
start_build() {
  bg_name=$1
  bg_dir=$2
  shift 2
  mkdir -p "$bg_dir"
  echo "== $bg_name (in the background, log $bg_dir/build.log)"
  bg_start=$(date +%s)
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    configure_and_build "$bg_dir" "$@"
  ) >"$bg_dir/build.log" 2>&1 &
  bg_pid=$!
}
# Sets the priority of a process and everything it started, each parent
# before its children, so that whatever starts meanwhile inherits the new
# one. Raising it back needs root, as CI is; a refusal leaves the build
# where it was.
renice_tree() {
  local child
  renice -n "$1" -p "$2" >/dev/null 2>&1
  for child in $(pgrep -P "$2"); do renice_tree "$1" "$child"; done
}
# Waits for the background build; its time, and how long the tests waited
# for it once they were done. Fails when the build failed.
finish_build() {
  local waited_from rc now
  waited_from=$(date +%s)
  # Nothing runs beside it any more: at the lowest priority, the build
  # would crawl on a machine busy with other work while the run waits.
  renice_tree 0 "$bg_pid"
  wait "$bg_pid"
  rc=$?
  bg_pid=""
  now=$(date +%s)
  stage_times+="  ${bg_name}: $((now - bg_start)) s, $((now - waited_from)) s of it after the tests beside it"$'\n'
  if [ "$rc" -ne 0 ]; then
    tail -n 200 "$bg_dir/build.log"
    echo "$bg_name failed"
    status=1
    return 1
  fi
  echo "== $bg_name: done"
}

# The acceptance suite (label acceptance) runs the whole program against
# loopback fakes with time bounds: it runs after the unit tests, not beside
# them, each of its tests a ctest test of its own in parallel.
begin_stage "normal build"
normal_ok=0
configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo && normal_ok=1
end_stage
start_build "ASan+UBSan build" build/asan -DCMAKE_BUILD_TYPE=Debug "${line_tables[@]}" -DCMAKE_CXX_FLAGS=-O1 \
  -DZUV_SANITIZE=address -DZUV_TEST_HOOKS=ON
if [ "$normal_ok" -eq 1 ]; then
  begin_stage "normal tests"
  run_ctest build/normal -LE acceptance
  end_stage
  begin_stage "normal tests: acceptance"
  run_ctest build/normal -L acceptance
  end_stage
else
  echo "normal build failed"; status=1
fi

asan_ok=0
finish_build && asan_ok=1
start_build "TSan build" build/tsan -DCMAKE_BUILD_TYPE=Debug "${line_tables[@]}" -DCMAKE_CXX_FLAGS=-O1 \
  -DZUV_SANITIZE=thread -DZUV_TEST_HOOKS=ON
if [ "$asan_ok" -eq 1 ]; then
  begin_stage "ASan+UBSan tests"
  run_ctest build/asan -LE acceptance
  end_stage
  begin_stage "ASan+UBSan tests: acceptance"
  run_ctest build/asan -L acceptance
  end_stage
fi

tsan_ok=0
finish_build && tsan_ok=1
# Only the fuzz targets (not the program, which nothing here runs).
fuzz_targets=""
if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  fuzz_targets=$(for src in fuzz/*_fuzz.cpp; do basename "$src" .cpp; done | tr '\n' ' ')
  CC=clang CXX=clang++ build_targets=$fuzz_targets start_build "fuzz build (clang, libFuzzer)" build/fuzz \
    -DCMAKE_BUILD_TYPE=Debug "${line_tables[@]}" -DCMAKE_CXX_FLAGS=-O1 -DZUV_BUILD_FUZZ=ON
fi
if [ "$tsan_ok" -eq 1 ]; then
  begin_stage "TSan threaded tests"
  run_ctest build/tsan -L threaded
  end_stage
fi

run_fuzz_target() {
  # One target: new inputs go to a scratch corpus in the build directory, the
  # checked-in seeds are only read; a crash leaves its input in artifacts/.
  local exe=$1 name
  name=$(basename "$exe")
  local work="build/fuzz/corpus-work/$name" seeds="fuzz/corpus/$name"
  mkdir -p "$work" build/fuzz/artifacts
  local dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if "$exe" -max_total_time="${ZUV_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -print_final_stats=0 -artifact_prefix="build/fuzz/artifacts/$name-" "${dirs[@]}" \
      >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED (log build/fuzz/$name.log, input in build/fuzz/artifacts/$name-*)"
    tail -n 30 "build/fuzz/$name.log"
    return 1
  fi
}
export -f run_fuzz_target
if [ -n "$fuzz_targets" ] && finish_build; then
  begin_stage "fuzz targets (clang, libFuzzer)"
  # Only the targets whose source exists (a stale binary is not run).
  for src in fuzz/*_fuzz.cpp; do echo "build/fuzz/fuzz/$(basename "$src" .cpp)"; done | xargs -P "$jobs" -I{} bash -c 'run_fuzz_target "$@"' _ {} \
    | tee build/fuzz/run.log
  fuzz_ok=$(grep -c ': ok$' build/fuzz/run.log)
  while read -r name; do
    failed_names+="  ${stage_name}: ${name}"$'\n'
  done < <(sed -nE 's/^fuzz (.*): FAILED.*/\1/p' build/fuzz/run.log)
  fuzz_bad=$(grep -c ': FAILED' build/fuzz/run.log)
  passed=$((passed + fuzz_ok))
  failed=$((failed + fuzz_bad))
  [ "$fuzz_bad" -eq 0 ] || status=1
  end_stage
fi

echo "stage times:"
printf '%s' "$stage_times"
if [ -n "$failed_names" ]; then
  echo "failed:"
  printf '%s' "$failed_names"
fi
echo "total: $passed passed, $failed failed"
exit $status
