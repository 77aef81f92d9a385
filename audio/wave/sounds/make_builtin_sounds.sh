#!/usr/bin/env bash
# Makes the three built-in sounds of the player (builtin_courtesy.wav,
# builtin_begin.wav, builtin_alert.wav beside this script). Run once by hand
# when a sound is to change; the files are committed and embedded at build
# time.
#
# Each file is a GSM 06.10 WAV file of one fixed form: a 60-byte header
# (RIFF, a 20-byte "fmt " chunk: tag 49, 1 channel, 8000 Hz, 1625 bytes per
# second, block align 65, extra size 2, 320 samples per block; a 4-byte
# "fact" chunk) and a "data" chunk of whole 65-byte blocks. sox codes the
# tones, but its own files end with a partial block and a fact value of its
# own, so the script keeps only whole blocks of sox's data and writes the
# header itself.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
u32_at() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
id_at() { dd if="$1" bs=1 skip="$2" count=4 status=none; }

# tone <out> <seconds> <frequency>...: the tones one after the other, each
# with short fades, at a moderate level (-12 dBFS), 16-bit at 8000 Hz.
tone() {
  local out=$1 secs=$2
  shift 2
  local parts=() i=0
  for f in "$@"; do
    sox -n -r 8000 -c 1 -b 16 -e signed "$work/p$i.wav" synth "$secs" sine "$f" vol -12dB fade t 0.01 "$secs" 0.02
    parts+=("$work/p$i.wav")
    i=$((i + 1))
  done
  sox "${parts[@]}" "$out" pad 0 0.2
}

# gsm_file <name> <blocks> <fact> <16-bit source>
gsm_file() {
  local name=$1 blocks=$2 fact=$3 src=$4
  sox "$src" -r 8000 -c 1 -e gsm-full-rate "$work/sox.wav"
  # Find sox's data chunk.
  local off=12 size
  while [ "$(id_at "$work/sox.wav" "$off")" != "data" ]; do
    size=$(u32_at "$work/sox.wav" $((off + 4)))
    off=$((off + 8 + size + (size & 1)))
  done
  size=$(u32_at "$work/sox.wav" $((off + 4)))
  local data=$((blocks * 65))
  if [ "$size" -lt "$data" ]; then
    echo "sox gave $size data bytes for $name, $data needed" >&2
    exit 1
  fi
  {
    printf RIFF; le32 $((52 + data)); printf WAVE
    printf 'fmt '; le32 20
    le16 49; le16 1; le32 8000; le32 1625; le16 65; le16 0; le16 2; le16 320
    printf fact; le32 4; le32 "$fact"
    printf data; le32 "$data"
    dd if="$work/sox.wav" bs=1 skip=$((off + 8)) count="$data" status=none
  } >"$name"
}

tone "$work/courtesy.wav" 0.2 1000
tone "$work/begin.wav" 0.18 660 880
tone "$work/alert.wav" 0.18 880 440 880 440 880 440
gsm_file builtin_courtesy.wav 6 1784 "$work/courtesy.wav"
gsm_file builtin_begin.wav 10 2883 "$work/begin.wav"
gsm_file builtin_alert.wav 30 9600 "$work/alert.wav"
ls -l builtin_courtesy.wav builtin_begin.wav builtin_alert.wav
