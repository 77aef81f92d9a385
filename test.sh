#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded
# tests, and the fuzz targets under clang. Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" || return 1
}

passed=0
failed=0
status=0
run_ctest() {
  local dir=$1
  shift
  local log="$dir/ctest.log"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --no-tests=ignore "$@") 2>&1 | tee "$log"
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
}

echo "== normal build"
if configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest build/normal
else
  echo "normal build failed"; status=1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
if configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZUV_SANITIZE=address -DZUV_TEST_HOOKS=ON; then
  run_ctest build/asan
else
  echo "asan build failed"; status=1
fi

echo "== ThreadSanitizer build (threaded tests)"
if configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZUV_SANITIZE=thread -DZUV_TEST_HOOKS=ON; then
  run_ctest build/tsan -L threaded
else
  echo "tsan build failed"; status=1
fi

echo "== fuzz targets (clang, libFuzzer)"
if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  if ! CC=clang CXX=clang++ configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZUV_BUILD_FUZZ=ON; then
    echo "fuzz build failed"; status=1
  fi
fi

echo "total: $passed passed, $failed failed"
exit $status
