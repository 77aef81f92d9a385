#!/usr/bin/env bash
# Installs every build and test dependency (Debian 12, as root) and builds
# the program. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
# ccache: paths relative to the clone, so a fresh clone reuses the objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libgsm1-dev portaudio19-dev libsamplerate0-dev libresample1-dev libasound2-dev \
  zlib1g-dev tzdata locales sox >/dev/null

# A comma-decimal locale, so tests can show that numbers ignore the locale.
localedef -i de_DE -f UTF-8 de_DE.UTF-8

cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)"
