// Audio of the whole-program tests: sox-made fixture WAVs, playing into the
// test's PulseAudio sink "zuvtx", recording a monitor with parec (chunks
// stamped as they arrive, for latency), reading what the daemon played
// (out.raw), and small analyses to check a tone in any of them.
//
//   MakeTone(dir.Path("t700.wav"), 700, Ms(4000), -10);
//   MakeDtmf(dir.Path("d.wav"), "99123");            // 100 ms tones and gaps
//   auto player = PlayWav(env, dir.Path("t700.wav"));  // paplay -d zuvtx
//   MonitorRecorder rx(env);                         // parec -d zuvrx.monitor
//   auto first = rx.WaitSound(-30, Within(Ms(2000)));
//   auto stretches = ToneStretches(ReadRaw(dir.OutRaw()), 48000);
//
// Levels are in dBFS relative to a full-scale sine: a sine of peak A (as a
// fraction of 32768) has 20·log10(A), the same for its RMS (+3.01 dB).
// Samples are 16-bit signed, mono, little-endian in files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_process.h"
#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

// ---- Fixture files (sox) ----------------------------------------------------

// Runs sox with args (after "sox"), at most 30 s; false (and the reason in
// a test failure) when it fails.
bool Sox(const std::vector<std::string>& args);
// A WAV of a sine: hz, length, peak level in dBFS, mono 16-bit at rate.
bool MakeTone(const std::string& path, double hz, Ms length, double dbfs, int rate = 48000);
// A WAV of silence.
bool MakeSilence(const std::string& path, Ms length, int rate = 48000);
// A WAV of DTMF digits (0-9, *, #, A-D): each digit a tone pair of tone
// length followed by a gap of silence, the pair's peak at dbfs (each of its
// two sines 6 dB lower); lead of silence before the first digit.
bool MakeDtmf(const std::string& path, const std::string& digits, double dbfs = -6,
              Ms tone = Ms(100), Ms gap = Ms(100), Ms lead = Ms(0), int rate = 48000);

// ---- Samples ----------------------------------------------------------------

// A raw file of 16-bit little-endian samples (out.raw); empty if missing.
std::vector<int16_t> ReadRaw(const std::string& path);
// Any file sox reads, as mono samples at rate.
std::vector<int16_t> ReadAudio(const std::string& path, int rate);

double RmsDbfs(const int16_t* samples, size_t count);
double RmsDbfs(const std::vector<int16_t>& samples);
double PeakDbfs(const std::vector<int16_t>& samples);
// The frequency of a single tone from its zero crossings (interpolated
// between samples); 0 when there are fewer than two crossings.
double ZeroCrossingHz(const int16_t* samples, size_t count, int rate);
// Level in dBFS of the hz component (Goertzel over the whole span).
double ToneDbfs(const int16_t* samples, size_t count, int rate, double hz);

// A run of windows holding one steady tone above a level.
struct ToneStretch {
  size_t first = 0;    // first sample
  size_t count = 0;    // samples
  double start_s = 0;  // first / rate
  double length_s = 0;
  double hz = 0;         // over the whole stretch
  double rms_dbfs = 0;   // over the whole stretch
};
// Cuts samples into windows of window length, keeps those above min_dbfs,
// and joins neighbours whose frequency differs by less than 3 %.
std::vector<ToneStretch> ToneStretches(const std::vector<int16_t>& samples, int rate,
                                       double min_dbfs = -40, Ms window = Ms(20));
// "start 0.120 s, 1.000 s, 1000.2 Hz, -10.1 dBFS" per stretch, for messages.
std::string Describe(const std::vector<ToneStretch>& stretches);

// ---- PulseAudio clients -----------------------------------------------------

// Starts `paplay -d sink path` with env (the fixture's environment, which
// names the test's server); the process ends when the file has played.
std::unique_ptr<Process> PlayWav(const std::vector<std::string>& env, const std::string& path,
                                 const std::string& sink = "zuvtx");

// Records a source with `parec -d source --raw --latency-msec=N` (mono,
// 16-bit, rate) and stamps each chunk as it arrives. Stop() or the
// destructor ends parec (SIGTERM, then SIGKILL) and reaps it.
class MonitorRecorder {
 public:
  struct Chunk {
    TimePoint at;
    size_t first = 0;  // index of its first sample in Samples()
    size_t count = 0;
    double peak_dbfs = -200;
  };

  explicit MonitorRecorder(const std::vector<std::string>& env,
                           const std::string& source = "zuvrx.monitor", int rate = 48000,
                           int latency_ms = 10);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // The first chunk stamped at or after since whose peak reaches min_dbfs,
  // waiting until deadline.
  std::optional<Chunk> WaitSound(double min_dbfs, TimePoint deadline,
                                 TimePoint since = TimePoint{});
  // At least count samples have arrived, before deadline.
  bool WaitSamples(size_t count, TimePoint deadline);
  std::vector<Chunk> Chunks() const;
  std::vector<int16_t> Samples() const;
  int Rate() const { return rate_; }
  Process& Proc() { return *process_; }
  void Stop();

 private:
  void Take(const char* data, size_t n, TimePoint at);

  int rate_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int16_t> samples_;  // under mu_
  std::vector<Chunk> chunks_;     // under mu_
  bool odd_ = false;              // under mu_: a byte of a sample is pending
  uint8_t odd_byte_ = 0;          // under mu_
  std::unique_ptr<Process> process_;
};

}  // namespace acceptance
