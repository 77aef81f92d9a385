#!/usr/bin/env bash
# Makes the WAV files of the sound-reader tests with sox into the directory
# given: 1-kHz sines at -10 dBFS in every sample format the readers take.
# Run by the tests (wave_fixtures.h), once per build tree.
set -euo pipefail
out=$1
mkdir -p "$out"
sine() {  # sine <file> <rate> <channels> <bits> <encoding> <length>
  sox -r "$2" -n -r "$2" -c "$3" -b "$4" -e "$5" "$out/$1" synth "$6" sine 1000 vol -10dB
}
# 5513 samples: an odd data size.
sine u8_11025.wav 11025 1 8 unsigned 5513s
sine s16_8000_mono.wav 8000 1 16 signed 1
sine s16_8000_stereo.wav 8000 2 16 signed 1
sine s16_44100_mono.wav 44100 1 16 signed 1
sine s16_44100_stereo.wav 44100 2 16 signed 1
# sox writes these two with tag 0xFFFE.
sine s24_48000.wav 48000 1 24 signed 1
sine s32_48000.wav 48000 1 32 signed 1
sine f32_8000.wav 8000 1 32 floating-point 1
sine f64_8000.wav 8000 1 64 floating-point 1
sine f32_8000_3ch.wav 8000 3 32 floating-point 1
sine s16_6000.wav 6000 1 16 signed 1
sine s16_96000.wav 96000 1 16 signed 1
# 0.5 s: 12.5 blocks, so sox's data chunk ends with a partial block.
sox -r 8000 -n -r 8000 -c 1 -e gsm-full-rate "$out/gsm.wav" synth 0.5 sine 1000 vol -10dB
