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
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libgsm1-dev portaudio19-dev libsamplerate0-dev libresample1-dev libasound2-dev \
  zlib1g-dev tzdata locales sox >/dev/null

# PulseAudio, its client tools and ALSA's pulse plugin, for the acceptance
# tests' paced audio. The package has no system-wide service: installing it
# only enables per-user units (systemd user sessions) and, under sysvinit,
# client autospawn. The tests start their own server per test, by PID, on a
# socket in the test's directory, and give every client a client.conf with
# autospawn off (PULSE_CLIENTCONFIG), so no other server is started or used.
apt-get install -y -qq --no-install-recommends pulseaudio pulseaudio-utils libasound2-plugins >/dev/null

# Real proxies for the proxy-tunnel tests. Installing them may start their
# system services; the tests start their own instances on free loopback
# ports, so the services are stopped and disabled.
apt-get install -y -qq --no-install-recommends dante-server microsocks tinyproxy >/dev/null || true
systemctl disable --now danted tinyproxy >/dev/null 2>&1 || true
for f in /run/danted.pid /run/tinyproxy/tinyproxy.pid; do
  [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
done

# A comma-decimal locale, so tests can show that numbers ignore the locale.
localedef -i de_DE -f UTF-8 de_DE.UTF-8

cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)"
