/*
 * Puts two resampling libraries behind one streaming converter, and supplies a fixed two-tone
 * signal, raw or GSM-encoded. The constructor opens one library handle, and Run and the destructor
 * tell which library to call by which handle is non-null. Filter state stays in that handle
 * between calls, so buffers of one stream must be passed in order.
 */
#include "bench/daemon/bare_libs.h"

#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bench {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

Converter::Converter(const std::string& quality, double ratio) : ratio_(ratio) {
  if (quality == "SUPER" || quality == "MEDIUM") {
    // Equal lower and upper factors fix the ratio, the same one Run passes.
    lrs_ = resample_open(quality == "SUPER" ? 1 : 0, ratio, ratio);
    if (lrs_ == nullptr) throw std::runtime_error("resample_open failed");
    return;
  }
  int type = SRC_SINC_FASTEST;
  if (quality == "NONE") {
    type = SRC_ZERO_ORDER_HOLD;
  } else if (quality == "LOW") {
    type = SRC_LINEAR;
  } else if (quality != "HIGH") {
    throw std::runtime_error("unknown quality " + quality);
  }
  int error = 0;
  src_ = src_new(type, 1, &error);
  if (src_ == nullptr) throw std::runtime_error(std::string("src_new: ") + src_strerror(error));
}

Converter::~Converter() {
  if (lrs_ != nullptr) resample_close(lrs_);
  if (src_ != nullptr) src_delete(src_);
}

int Converter::Run(float* in, int count, float* out, int cap) {
  int taken = 0;
  int made = 0;
  // A call may take only part of the input, so both offsets advance until the input is used up or
  // out is full.
  while (taken < count && made < cap) {
    int used = 0;
    int got = 0;
    if (lrs_ != nullptr) {
      got = resample_process(lrs_, ratio_, in + taken, count - taken, 0, &used, out + made,
                             cap - made);
      if (got < 0) throw std::runtime_error("resample_process failed");
    } else {
      SRC_DATA d{};
      d.data_in = in + taken;
      d.input_frames = count - taken;
      d.data_out = out + made;
      d.output_frames = cap - made;
      d.src_ratio = ratio_;
      const int error = src_process(src_, &d);
      if (error != 0) throw std::runtime_error(std::string("src_process: ") + src_strerror(error));
      used = static_cast<int>(d.input_frames_used);
      got = static_cast<int>(d.output_frames_gen);
    }
    // Without this, a call that makes no progress would be repeated for ever.
    if (used == 0 && got == 0) break;
    taken += used;
    made += got;
  }
  return made;
}

Gsm::Gsm() : g_(gsm_create()) {
  if (g_ == nullptr) throw std::runtime_error("gsm_create failed");
}

Gsm::~Gsm() {
  gsm_destroy(g_);
}

int16_t ToInt16(float v) {
  // Clipping comes before the cast, so 40000 becomes 32767 instead of overflowing.
  const float c = std::min(32767.0f, std::max(-32768.0f, std::nearbyint(v)));
  return static_cast<int16_t>(c);
}

// The peaks sum to at most 12000, within 16 bits. Both tones finish whole cycles in a second, so
// the buffer repeats without a jump.
std::vector<int16_t> Voice(int rate) {
  std::vector<int16_t> v(static_cast<size_t>(rate));
  for (int i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[static_cast<size_t>(i)] = static_cast<int16_t>(9000 * std::sin(2 * kPi * 440 * t) +
                                                     3000 * std::sin(2 * kPi * 1900 * t));
  }
  return v;
}

std::vector<GsmFrame> VoiceFrames() {
  Gsm enc;
  std::vector<int16_t> voice = Voice(8000);
  // 8000 / 160 gives 50 frames, encoded in order because the encoder's state carries over between
  // them.
  std::vector<GsmFrame> frames(8000 / kGsmFrame);
  for (size_t f = 0; f < frames.size(); ++f) {
    gsm_encode(enc.Get(), voice.data() + f * kGsmFrame, frames[f].bytes);
  }
  return frames;
}

}  // namespace bench
