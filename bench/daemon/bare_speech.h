// The compute-only baseline of the daemon's CPU figures: the conversions and
// GSM of a second of speech done with the bare libraries in this process,
// with no device I/O, timed on this thread's CPU clock (zuv_bare_pipeline
// adds the device path). Reception is 50 GSM frames decoded, the 8000 -> rate
// conversion of the quality and the conversion to 16-bit samples;
// transmission is the conversion from 16-bit samples, the rate -> 8000
// conversion and 50 GSM frames encoded; capture alone (what the daemon does
// while idle) is the first two steps of transmission. Conversions run in
// device buffers of factor x 40 ms, as the daemon's audio thread does.
#pragma once

#include <string>

namespace bench {

// A quality as the configuration names it: NONE, LOW, MEDIUM, HIGH, SUPER.
// MEDIUM and SUPER are libresample's own resample_process (normal and long
// filter); the others libsamplerate (zero-order hold, linear, fastest sinc).
struct BareSpeechSetup {
  std::string in_quality = "SUPER";
  std::string out_quality = "SUPER";
  int rate = 48000;
  int in_factor = 2;
  int out_factor = 2;
};

// CPU seconds that one second of each kind of work takes.
struct BareSpeechCost {
  double rx = 0;       // reception: decode, 8000 -> rate, to 16 bits
  double tx = 0;       // transmission: from 16 bits, rate -> 8000, encode
  double capture = 0;  // background capture: from 16 bits, rate -> 8000
};

// Runs each kind of work over seconds of speech, rounds times, and keeps the
// best round of each (load from other processes then shifts it least).
// Throws std::runtime_error when a library refuses to open or convert.
BareSpeechCost MeasureBareSpeech(const BareSpeechSetup& setup, double seconds = 5, int rounds = 3);

}  // namespace bench
