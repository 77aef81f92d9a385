#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them (arguments go to the
# benchmark program, e.g. --benchmark_filter=Crc).
set -euo pipefail
cd "$(dirname "$0")"
# ccache: paths relative to the clone, so a fresh clone reuses the objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF -DZUV_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target zuv_bench
exec build/bench/bench/zuv_bench "$@"
