/*
 * Times the resampling and GSM work of speech on the calling thread and gives the CPU cost per
 * second of audio. Reception and Transmission allocate their buffers, open their converter and
 * prepare their input when constructed, so a call of Second does only the work to be timed.
 * Converter and codec states run on from one call to the next. Each Second also adds some of its
 * results to a sink, which the measuring function reads at the end.
 */
#include "bench/daemon/bare_speech.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/daemon/bare_libs.h"

namespace bench {

namespace {

// Counts only time this thread spends running; waiting and other threads stay out.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reception of one second: 50 frames decoded, converted up per device buffer,
// then to 16 bits.
class Reception {
 public:
  // With factor 2 and rate 48000, a buffer is 640 samples in and 3840 out. The buffer sizes read
  // in_frames_ and out_frames_, so those two must stay declared before the vectors. The factor
  // must be at least 1, since in_frames_ is the step of the loop in Second.
  explicit Reception(const BareSpeechSetup& s)
      : in_frames_(s.out_factor * kBlockSamples),
        out_frames_(s.out_factor * (s.rate / 25)),
        conv_(s.out_quality, static_cast<double>(s.rate) / 8000),
        pcm8_(8000),
        in_(static_cast<size_t>(in_frames_)),
        out_(static_cast<size_t>(out_frames_) + 16),
        out16_(static_cast<size_t>(s.rate) + 16),
        frames_(VoiceFrames()) {}
  void Second() {
    for (size_t f = 0; f < frames_.size(); ++f) {
      gsm_decode(dec_.Get(), frames_[f].bytes, pcm8_.data() + f * kGsmFrame);
    }
    size_t written = 0;
    for (int b = 0; b + in_frames_ <= 8000; b += in_frames_) {
      for (int i = 0; i < in_frames_; ++i) {
        in_[static_cast<size_t>(i)] = pcm8_[static_cast<size_t>(b + i)];
      }
      const int made = conv_.Run(in_.data(), in_frames_, out_.data(), out_frames_);
      // The second condition keeps the write inside out16_ whatever the converter returns.
      for (int i = 0; i < made && written < out16_.size(); ++i) {
        out16_[written++] = ToInt16(out_[static_cast<size_t>(i)]);
      }
    }
    // Stays in range even when nothing was written, as index 0 exists.
    sink_ += out16_[written / 2];
  }
  long long Sink() const { return sink_; }

 private:
  int in_frames_;
  int out_frames_;
  Converter conv_;
  Gsm dec_;
  std::vector<gsm_signal> pcm8_;
  std::vector<float> in_;
  std::vector<float> out_;
  std::vector<int16_t> out16_;
  std::vector<GsmFrame> frames_;
  long long sink_ = 0;
};

// Capture of one second: from 16 bits, converted down per device buffer;
// with encode, the 50 frames of transmission too.
class Transmission {
 public:
  // The input signal is synthesised here, outside the timed calls. At 48000 and factor 2 a buffer
  // is 3840 samples in and 640 out.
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
    // Read without encode too, so that the conversion's result is used when nothing is encoded.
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

// Each round runs work a whole number of times, at least once: 0.2 seconds gives 1 call, 2.5 gives
// 3. The lowest cost per call wins; the initial -1 marks that no round has finished, and is
// returned when rounds is zero or less.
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

// Transmission and background capture get separate objects, so neither shares converter state or
// sink with the other. The lambdas capture by reference, so the rounds continue on the objects
// warmed up here.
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
