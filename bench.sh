#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them.
#   ./bench.sh [args]            the Google Benchmark program (arguments go to
#                                it, e.g. --benchmark_filter=Crc)
#   ./bench.sh daemon [options]  the whole daemon's benchmark (idle, duplex
#                                speech, latency; --quick for short windows)
set -euo pipefail
cd "$(dirname "$0")"
# ccache: paths relative to the clone, so a fresh clone reuses the objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The tests are configured too, since the daemon's benchmark stands on the
# acceptance harness; only the targets named below are built.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=ON -DZUV_BUILD_BENCH=ON >/dev/null
if [ "${1:-}" = daemon ]; then
  shift
  cmake --build build/bench -j"$(nproc)" --target zuv_daemon_bench
  # The fixed environment the acceptance suite runs in (test.sh).
  export LANG=C.UTF-8 TZ=UTC
  unset LANGUAGE MM_CHARSET LC_ALL LC_CTYPE HTTP_PROXY http_proxy
  exec build/bench/bench/daemon/zuv_daemon_bench "$@"
fi
cmake --build build/bench -j"$(nproc)" --target zuv_bench
exec build/bench/bench/zuv_bench "$@"
