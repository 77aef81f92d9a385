// Shared pieces of the signal-processing benchmarks: one second of a
// speech-like signal in 25 blocks of 320 samples, and the timing of a
// baseline loop that each benchmark runs before its own measurement, so it
// can report baseline_ns, result_ns and their ratio per block.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace dspbench {

constexpr int kBlock = 320;
constexpr int kBlocks = 25;

// A 4-Hz modulated voice-band sweep with a syllable envelope, peaking near
// -6 dBFS: the gain control rises and falls on it, the filter sees energy
// above and below its cutoff.
struct SpeechSecond {
  float samples[kBlocks * kBlock];
  SpeechSecond() {
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i < kBlocks * kBlock; ++i) {
      const double t = i / 8000.0;
      const double env = 0.2 + 0.8 * std::fabs(std::sin(2 * kPi * 2.5 * t));
      samples[i] = static_cast<float>(
          16000 * env *
          (0.7 * std::sin(2 * kPi * (500 * t + 300 * t * t)) + 0.3 * std::sin(2 * kPi * 180 * t)));
    }
  }
  const float* Block(int b) const { return samples + (b % kBlocks) * kBlock; }
};

inline const SpeechSecond& Speech() {
  static const SpeechSecond s;
  return s;
}

// Nanoseconds per call of f, over runs calls after a warm-up of runs / 10.
template <typename F>
double NanosPerRun(int runs, F&& f) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < runs / 10; ++i) f();
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / runs;
}

}  // namespace dspbench
