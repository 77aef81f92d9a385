/*
 * Makes, plays, records and measures the sound that tests work with. Tones, silence and DTMF
 * digits are built by running sox, which also converts a file to 16-bit mono samples for reading.
 * The level and pitch functions share one scale: a full-scale sine is 0 dBFS by RMS as well as by
 * peak, and -200 stands for no signal. ToneStretches combines them to cut a recording into tones.
 * MonitorRecorder gathers samples from a running parec, whose output callback appends under a
 * mutex and wakes callers that wait for sound or for a number of samples.
 */
#include "tests/acceptance/support/acc_audio.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace acceptance {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The tool gets just these two variables, so nothing else set in the test's own environment can
// change how it behaves.
std::vector<std::string> ToolEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "LANG=C.UTF-8"};
}

std::string Seconds(Ms ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The row and column frequencies of a DTMF digit; false for other chars.
bool DtmfPair(char digit, int& low, int& high) {
  // The keypad row by row, so i / 4 is the row and i % 4 the column: '6' is at index 6, which
  // gives row 1 (770 Hz) and column 2 (1477 Hz).
  static const char* kKeys = "123A456B789C*0#D";
  static const int kLow[4] = {697, 770, 852, 941};
  static const int kHigh[4] = {1209, 1336, 1477, 1633};
  for (int i = 0; i < 16; ++i) {
    if (kKeys[i] == digit) {
      low = kLow[i / 4];
      high = kHigh[i % 4];
      return true;
    }
  }
  return false;
}

// Takes a fraction of full scale: 1.0 gives 0, 0.5 about -6.02. Zero has no logarithm, so silence
// gets a finite floor that still compares and prints.
double Dbfs(double fraction) {
  return fraction > 0 ? 20.0 * std::log10(fraction) : -200.0;
}

}  // namespace

bool Sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = ToolEnv();
  options.stdin_pipe = false;
  Process sox(argv, options);
  if (!sox.Started()) return false;
  const auto exit = sox.WaitExit(Clock::now() + Ms(30000));
  // The exit can be noticed before the last error text has been read; this short wait lets the
  // failure message below carry it.
  sox.WaitOutputClosed(Clock::now() + Ms(1000));
  if (!exit || !exit->exited || exit->code != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    ADD_FAILURE() << "sox failed (" << (exit ? exit->Describe() : "timed out") << "): " << line
                  << "\n"
                  << sox.RawErr();
    return false;
  }
  return true;
}

// The synth sine is at full scale before the gain, so dbfs is the peak level, and RmsDbfs of the
// result reads about the same number.
bool MakeTone(const std::string& path, double hz, Ms length, double dbfs, int rate) {
  return Sox({"-q", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed",
              path, "synth", Seconds(length), "sine", Number(hz), "gain", Number(dbfs)});
}

// With -n the input is endless silence; trim is what gives the file its end.
bool MakeSilence(const std::string& path, Ms length, int rate) {
  return Sox({"-q", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed",
              path, "trim", "0", Seconds(length)});
}

// The lead stands before the first digit only, and a gap follows each digit, the last one too:
// "12" with a 100 ms tone, a 50 ms gap and a 200 ms lead lasts 200 + 150 + 150 = 500 ms.
bool MakeDtmf(const std::string& path, const std::string& digits, double dbfs, Ms tone, Ms gap,
              Ms lead, int rate) {
  if (digits.empty()) {
    ADD_FAILURE() << "MakeDtmf: no digits";
    return false;
  }
  // One file per digit (its gap after it), then one concatenation.
  std::vector<std::string> parts;
  bool ok = true;
  for (size_t i = 0; i < digits.size() && ok; ++i) {
    int low = 0;
    int high = 0;
    if (!DtmfPair(digits[i], low, high)) {
      ADD_FAILURE() << "MakeDtmf: '" << digits[i] << "' is no DTMF digit";
      return false;
    }
    const std::string part = path + ".part" + std::to_string(i) + ".wav";
    // Noted before sox runs, so the clean-up also removes what a failed run left behind.
    parts.push_back(part);
    // sox mixes the two sines of one mono synth, each at half scale: the
    // pair's peak is full scale before the gain.
    ok = Sox({"-q", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed",
              part, "synth", Seconds(tone), "sine", std::to_string(low), "sine",
              std::to_string(high), "gain", Number(dbfs), "pad",
              i == 0 ? Seconds(lead) : "0", Seconds(gap)});
  }
  if (ok) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), parts.begin(), parts.end());
    args.push_back(path);
    ok = Sox(args);
  }
  for (const std::string& part : parts) ::unlink(part.c_str());
  return ok;
}

// Reads little-endian samples whatever the host's byte order: bytes 34 12 (hex) give 0x1234. An
// odd last byte is dropped, and a file that cannot be opened gives an empty vector.
std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  const std::string bytes = s.str();
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Without the cast to unsigned, a low byte of 0x80 or more could be sign-extended and
    // overwrite the high byte in the OR.
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// The -L option and the 16-bit mono format must match what ReadRaw decodes. An empty result means
// that sox failed or that the file held no samples.
std::vector<int16_t> ReadAudio(const std::string& path, int rate) {
  const std::string raw = path + ".read.raw";
  if (!Sox({"-q", path, "-t", "raw", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
            "signed", "-L", raw})) {
    return {};
  }
  std::vector<int16_t> samples = ReadRaw(raw);
  ::unlink(raw.c_str());
  return samples;
}

double RmsDbfs(const int16_t* samples, size_t count) {
  if (count == 0) return -200.0;
  // Summed as double: two squares of -32768 already exceed a 32-bit int.
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  // A full-scale sine's RMS is 1/sqrt(2) of full scale: it reads 0 dBFS.
  return Dbfs(std::sqrt(sum / static_cast<double>(count)) / 32768.0 * std::sqrt(2.0));
}

double RmsDbfs(const std::vector<int16_t>& samples) {
  return RmsDbfs(samples.data(), samples.size());
}

double PeakDbfs(const std::vector<int16_t>& samples) {
  int peak = 0;
  // Widened to int first, because 32768, the magnitude of the lowest sample, does not fit in
  // int16_t.
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return Dbfs(peak / 32768.0);
}

// Returns 0 when there are fewer than two rising crossings, so silence and stretches too short to
// hold a period have no pitch.
double ZeroCrossingHz(const int16_t* samples, size_t count, int rate) {
  // Rising crossings only: one per period, so a DC offset's asymmetry does
  // not bias the count; the crossing point is interpolated.
  double first = -1;
  double last = -1;
  size_t crossings = 0;
  for (size_t i = 1; i < count; ++i) {
    const int a = samples[i - 1];
    const int b = samples[i];
    if (a < 0 && b >= 0) {
      // A straight line between the two samples: a = -100 at index 4 and b = 300 at index 5 cross
      // at 4 + 100 / 400 = 4.25. The condition makes b - a positive.
      const double t = static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a);
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2 || last <= first) return 0;
  // Eleven crossings enclose ten periods: spread over 80 samples at 8000 Hz, they give 10 * 8000 /
  // 80 = 1000 Hz.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

// The Goertzel algorithm: the level of one frequency, whatever else sounds. It is most exact when
// count spans whole periods of hz; otherwise neighbouring frequencies leak in.
double ToneDbfs(const int16_t* samples, size_t count, int rate, double hz) {
  if (count == 0) return -200.0;
  const double w = 2.0 * kPi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A sums to A * count / 2 at its own frequency, hence the factor 2 / count.
  // Rounding can leave power just below zero, which sqrt would turn into NaN.
  const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
  return Dbfs(amplitude / 32768.0);
}

// Judges whole windows and joins neighbours of like pitch; samples after the last whole window are
// ignored. A window must hold two rising crossings to count as tone, so with 20 ms nothing below
// 50 Hz is found.
std::vector<ToneStretch> ToneStretches(const std::vector<int16_t>& samples, int rate,
                                       double min_dbfs, Ms window) {
  const size_t step = std::max<size_t>(1, static_cast<size_t>(rate) * window.count() / 1000);
  std::vector<ToneStretch> out;
  ToneStretch cur;
  double cur_hz = 0;
  // Measures the stretch again as a whole, which is finer than one window's reading, then resets
  // cur. With no open stretch it does nothing, so it may be called at each silent window.
  auto close = [&] {
    if (cur.count == 0) return;
    cur.hz = ZeroCrossingHz(samples.data() + cur.first, cur.count, rate);
    cur.rms_dbfs = RmsDbfs(samples.data() + cur.first, cur.count);
    cur.start_s = static_cast<double>(cur.first) / rate;
    cur.length_s = static_cast<double>(cur.count) / rate;
    out.push_back(cur);
    cur = ToneStretch{};
  };
  for (size_t at = 0; at + step <= samples.size(); at += step) {
    const double level = RmsDbfs(samples.data() + at, step);
    const double hz = ZeroCrossingHz(samples.data() + at, step, rate);
    const bool tone = level >= min_dbfs && hz > 0;
    if (!tone) {
      close();
      continue;
    }
    // Compared with the stretch's first window, not the previous one, so a slow drift also ends
    // it: from 1000 Hz, 1029 stays and 1031 starts a new stretch.
    if (cur.count > 0 && std::fabs(hz - cur_hz) > 0.03 * cur_hz) close();
    if (cur.count == 0) {
      cur.first = at;
      cur_hz = hz;
    }
    cur.count = at + step - cur.first;
  }
  // A tone that lasts to the end of the samples has no later window to close it.
  close();
  return out;
}

std::string Describe(const std::vector<ToneStretch>& stretches) {
  std::ostringstream s;
  char buf[128];
  for (const ToneStretch& t : stretches) {
    std::snprintf(buf, sizeof buf, "start %.3f s, %.3f s, %.1f Hz, %.1f dBFS\n", t.start_s,
                  t.length_s, t.hz, t.rms_dbfs);
    s << buf;
  }
  if (stretches.empty()) s << "(no tone)\n";
  return s.str();
}

// Returns without waiting for the playback to end; the caller owns the process.
std::unique_ptr<Process> PlayWav(const std::vector<std::string>& env, const std::string& path,
                                 const std::string& sink) {
  ProcessOptions options;
  options.env = env;
  options.stdin_pipe = false;
  options.name = "paplay";
  return std::make_unique<Process>(std::vector<std::string>{"paplay", "-d", sink, path},
                                   options);
}

MonitorRecorder::MonitorRecorder(const std::vector<std::string>& env, const std::string& source,
                                 int rate, int latency_ms)
    : rate_(rate) {
  ProcessOptions options;
  options.env = env;
  options.stdin_pipe = false;
  options.name = "parec";
  // The callback holds this, so the recorder must stay at its address while parec runs. The sample
  // format asked for below is the one Take decodes.
  options.raw_stdout = [this](const char* data, size_t n, TimePoint at) { Take(data, n, at); };
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"parec", "-d", source, "--raw",
                               "--latency-msec=" + std::to_string(latency_ms), "--format=s16le",
                               "--rate=" + std::to_string(rate), "--channels=1"},
      options);
}

// Stops parec before the members are destroyed, because Take uses them.
MonitorRecorder::~MonitorRecorder() {
  Stop();
}

void MonitorRecorder::Stop() {
  if (process_) process_->Stop();
}

// A delivery may end in the middle of a sample, so the odd byte is kept for the next one: 3 bytes
// then 5 give 1 sample, then 3.
void MonitorRecorder::Take(const char* data, size_t n, TimePoint at) {
  std::lock_guard<std::mutex> lock(mu_);
  Chunk chunk;
  chunk.at = at;
  chunk.first = samples_.size();
  size_t i = 0;
  if (odd_ && n > 0) {
    samples_.push_back(static_cast<int16_t>(
        static_cast<uint16_t>(odd_byte_ | (static_cast<uint8_t>(data[0]) << 8))));
    odd_ = false;
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    samples_.push_back(static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8))));
  }
  if (i < n) {
    odd_ = true;
    odd_byte_ = static_cast<uint8_t>(data[i]);
  }
  // May be 0, when a single byte arrived; the chunk is still stored, with a peak of -200 dBFS.
  chunk.count = samples_.size() - chunk.first;
  int peak = 0;
  for (size_t k = chunk.first; k < samples_.size(); ++k) {
    peak = std::max(peak, std::abs(static_cast<int>(samples_[k])));
  }
  chunk.peak_dbfs = Dbfs(peak / 32768.0);
  chunks_.push_back(chunk);
  cv_.notify_all();
}

std::optional<MonitorRecorder::Chunk> MonitorRecorder::WaitSound(double min_dbfs,
                                                                 TimePoint deadline,
                                                                 TimePoint since) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Chunk> found;
  // Kept across wake-ups so that each chunk is examined once; chunks are only ever appended. Those
  // that arrived before the call count too, if not older than since.
  size_t next = 0;
  cv_.wait_until(lock, deadline, [&] {
    for (; next < chunks_.size(); ++next) {
      if (chunks_[next].at >= since && chunks_[next].peak_dbfs >= min_dbfs) {
        found = chunks_[next];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts from the start of the recording, not from this call; false means the deadline passed
// first.
bool MonitorRecorder::WaitSamples(size_t count, TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return samples_.size() >= count; });
}

std::vector<MonitorRecorder::Chunk> MonitorRecorder::Chunks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chunks_;
}

// Hands out a copy, since Take may move the buffer as soon as the lock is released.
std::vector<int16_t> MonitorRecorder::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

}  // namespace acceptance
