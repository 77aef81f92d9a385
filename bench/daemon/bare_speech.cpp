#include "bench/daemon/bare_speech.h"

#include <gsm.h>
#include <libresample.h>
#include <samplerate.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kGsmFrame = 160;      // samples of one GSM frame at 8000 Hz
constexpr int kBlockSamples = 320;  // one 40-ms block at 8000 Hz

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One stream's converter, opened for one ratio, as the quality chooses it.
class Converter {
 public:
  Converter(const std::string& quality, double ratio) : ratio_(ratio) {
    if (quality == "SUPER" || quality == "MEDIUM") {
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
  ~Converter() {
    if (lrs_ != nullptr) resample_close(lrs_);
    if (src_ != nullptr) src_delete(src_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of in (count frames) into out (room for cap); returns the
  // frames produced.
  int Run(float* in, int count, float* out, int cap) {
    int taken = 0;
    int made = 0;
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
        if (error != 0) {
          throw std::runtime_error(std::string("src_process: ") + src_strerror(error));
        }
        used = static_cast<int>(d.input_frames_used);
        got = static_cast<int>(d.output_frames_gen);
      }
      if (used == 0 && got == 0) break;
      taken += used;
      made += got;
    }
    return made;
  }

 private:
  double ratio_;
  void* lrs_ = nullptr;
  SRC_STATE* src_ = nullptr;
};

class Gsm {
 public:
  Gsm() : g_(gsm_create()) {
    if (g_ == nullptr) throw std::runtime_error("gsm_create failed");
  }
  ~Gsm() { gsm_destroy(g_); }
  Gsm(const Gsm&) = delete;
  Gsm& operator=(const Gsm&) = delete;
  gsm Get() { return g_; }

 private:
  gsm g_;
};

int16_t ToInt16(float v) {
  const float c = std::min(32767.0f, std::max(-32768.0f, std::nearbyint(v)));
  return static_cast<int16_t>(c);
}

// One second of voice-band signal at rate, 16-bit.
std::vector<int16_t> Voice(int rate) {
  std::vector<int16_t> v(static_cast<size_t>(rate));
  for (int i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[static_cast<size_t>(i)] = static_cast<int16_t>(9000 * std::sin(2 * kPi * 440 * t) +
                                                     3000 * std::sin(2 * kPi * 1900 * t));
  }
  return v;
}

// Reception of one second: 50 frames decoded, converted up per device buffer,
// then to 16 bits.
class Reception {
 public:
  explicit Reception(const BareSpeechSetup& s)
      : in_frames_(s.out_factor * kBlockSamples),
        out_frames_(s.out_factor * (s.rate / 25)),
        conv_(s.out_quality, static_cast<double>(s.rate) / 8000),
        pcm8_(8000),
        in_(static_cast<size_t>(in_frames_)),
        out_(static_cast<size_t>(out_frames_) + 16),
        out16_(static_cast<size_t>(s.rate) + 16) {
    // Real frames of a voice-band signal to decode.
    Gsm enc;
    std::vector<int16_t> voice = Voice(8000);
    frames_.resize(8000 / kGsmFrame);
    for (size_t f = 0; f < frames_.size(); ++f) {
      gsm_encode(enc.Get(), voice.data() + f * kGsmFrame, frames_[f].data());
    }
  }
  void Second() {
    for (size_t f = 0; f < frames_.size(); ++f) {
      gsm_decode(dec_.Get(), frames_[f].data(), pcm8_.data() + f * kGsmFrame);
    }
    size_t written = 0;
    for (int b = 0; b + in_frames_ <= 8000; b += in_frames_) {
      for (int i = 0; i < in_frames_; ++i) {
        in_[static_cast<size_t>(i)] = pcm8_[static_cast<size_t>(b + i)];
      }
      const int made = conv_.Run(in_.data(), in_frames_, out_.data(), out_frames_);
      for (int i = 0; i < made && written < out16_.size(); ++i) {
        out16_[written++] = ToInt16(out_[static_cast<size_t>(i)]);
      }
    }
    sink_ += out16_[written / 2];
  }
  long long Sink() const { return sink_; }

 private:
  int in_frames_;
  int out_frames_;
  Converter conv_;
  Gsm dec_;
  struct Frame {
    gsm_byte bytes[sizeof(gsm_frame)];
    gsm_byte* data() { return bytes; }
  };
  std::vector<Frame> frames_;
  std::vector<gsm_signal> pcm8_;
  std::vector<float> in_;
  std::vector<float> out_;
  std::vector<int16_t> out16_;
  long long sink_ = 0;
};

// Capture of one second: from 16 bits, converted down per device buffer;
// with encode, the 50 frames of transmission too.
class Transmission {
 public:
  explicit Transmission(const BareSpeechSetup& s)
      : rate_(s.rate),
        in_frames_(s.in_factor * (s.rate / 25)),
        out_frames_(s.in_factor * kBlockSamples),
        conv_(s.in_quality, 8000.0 / s.rate),
        voice_(Voice(s.rate)),
        in_(static_cast<size_t>(in_frames_)),
        out_(static_cast<size_t>(out_frames_) + 16),
        pcm8_(8000 + kGsmFrame) {}
  void Second(bool encode) {
    int written = 0;
    for (int b = 0; b + in_frames_ <= rate_; b += in_frames_) {
      for (int i = 0; i < in_frames_; ++i) {
        in_[static_cast<size_t>(i)] = voice_[static_cast<size_t>(b + i)];
      }
      const int made = conv_.Run(in_.data(), in_frames_, out_.data(), out_frames_);
      for (int i = 0; i < made && written < 8000; ++i) {
        pcm8_[static_cast<size_t>(written++)] = ToInt16(out_[static_cast<size_t>(i)]);
      }
    }
    if (encode) {
      for (int f = 0; f < 8000 / kGsmFrame; ++f) {
        gsm_encode(enc_.Get(), pcm8_.data() + f * kGsmFrame, frame_);
        sink_ += frame_[1];
      }
    }
    sink_ += pcm8_[4000];
  }
  long long Sink() const { return sink_; }

 private:
  int rate_;
  int in_frames_;
  int out_frames_;
  Converter conv_;
  Gsm enc_;
  std::vector<int16_t> voice_;
  std::vector<float> in_;
  std::vector<float> out_;
  std::vector<gsm_signal> pcm8_;
  gsm_frame frame_{};
  long long sink_ = 0;
};

template <typename Work>
double BestSecond(Work work, double seconds, int rounds) {
  const int count = std::max(1, static_cast<int>(std::lround(seconds)));
  double best = -1;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = ThreadCpuSeconds();
    for (int i = 0; i < count; ++i) work();
    const double per = (ThreadCpuSeconds() - t0) / count;
    if (best < 0 || per < best) best = per;
  }
  return best;
}

}  // namespace

BareSpeechCost MeasureBareSpeech(const BareSpeechSetup& setup, double seconds, int rounds) {
  Reception rx(setup);
  Transmission tx(setup);
  Transmission capture(setup);
  // One unmeasured second each, so that first-touch costs stay out.
  rx.Second();
  tx.Second(true);
  capture.Second(false);
  BareSpeechCost cost;
  cost.rx = BestSecond([&] { rx.Second(); }, seconds, rounds);
  cost.tx = BestSecond([&] { tx.Second(true); }, seconds, rounds);
  cost.capture = BestSecond([&] { capture.Second(false); }, seconds, rounds);
  // Keeps the work from being optimised away.
  if (rx.Sink() + tx.Sink() + capture.Sink() == 0x7fffffffffffLL) cost.rx += 1e-12;
  return cost;
}

}  // namespace bench
