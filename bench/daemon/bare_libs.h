// The bare libraries the daemon's baselines call directly: one stream's
// sample-rate converter chosen by quality name, a GSM 06.10 state, and the
// signal and sample helpers both baselines share (the compute-only one in
// bare_speech, the one with the device path in bare_pipeline).
#pragma once

#include <gsm.h>
#include <samplerate.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Samples of one GSM frame at 8000 Hz, and of one 40-ms block.
constexpr int kGsmFrame = 160;
constexpr int kBlockSamples = 320;

// One stream's converter, opened for one ratio, as the quality chooses it:
// MEDIUM and SUPER are libresample (normal and long filter), NONE, LOW and
// HIGH libsamplerate (zero-order hold, linear, fastest sinc). Opening one
// designs its filter, as every stream open of the daemon does. Throws
// std::runtime_error when a library refuses, or for an unknown quality.
class Converter {
 public:
  Converter(const std::string& quality, double ratio);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of in (count frames) into out (room for cap); returns the
  // frames produced.
  int Run(float* in, int count, float* out, int cap);

 private:
  double ratio_;
  void* lrs_ = nullptr;
  SRC_STATE* src_ = nullptr;
};

class Gsm {
 public:
  Gsm();
  ~Gsm();
  Gsm(const Gsm&) = delete;
  Gsm& operator=(const Gsm&) = delete;
  gsm Get() { return g_; }

 private:
  gsm g_;
};

// One encoded GSM frame.
struct GsmFrame {
  gsm_byte bytes[sizeof(gsm_frame)];
};

// Rounded and clipped to 16 bits.
int16_t ToInt16(float v);
// One second of voice-band signal at rate, 16-bit.
std::vector<int16_t> Voice(int rate);
// One second of that signal at 8000 Hz, encoded: 50 frames.
std::vector<GsmFrame> VoiceFrames();

}  // namespace bench
