// zuv_bare_pipeline: the daemon's audio work done bare, in one thread, so
// that the daemon's CPU can be set against the same work with nothing of the
// program around it. It uses the same device path (PortAudio blocking
// streams on the ALSA PCMs it is given, paInt16 mono, buffers of factor x
// 40 ms, suggested latency factor x 80 ms, clipping and dithering off), the
// same converter library and quality, gsm_encode and gsm_decode, and opens a
// stream, with its converter, once per direction change, as the daemon does.
//
// usage: zuv_bare_pipeline [--rate=N] [--in-quality=Q] [--out-quality=Q]
//            [--in-factor=N] [--out-factor=N] [--in-device=NAME]
//            [--out-device=NAME] [--pace] (PHASE... | --follow)
// --pace: after each read or write, sleep until the stream's clock (its
// start plus the audio moved) has come, for a PCM that does not wait for
// its frames (the ALSA null PCM): the same work at the pace of real time.
// Capture runs from the start; then each PHASE in turn:
//   idle:S     S seconds of background capture: read, to float, rate -> 8000
//   rx:S:T     to playback; S seconds of speech (gsm_decode, 8000 -> rate, to
//              16 bits, write), T seconds of tail (silence through the same
//              converter: the roger sound); back to capture
//   tx:S:T     S seconds of capture with gsm_encode; to playback for T
//              seconds of tail (the courtesy sound); back to capture
//   first:N    N overs' first sound: to playback, at once the first buffer
//              of a 1000-Hz tone at -10 dBFS (0.6 s of it in all, as the
//              daemon's latency bursts), 0.4 s of silence, back to capture
//              for 0.6 s; prints "first at=US returned=US" per over, the
//              steady clock (microseconds) when the first write began and
//              when it returned: the floor of the first sound
// With --follow the phases come from standard input instead, so that they
// can run beside another process over the same wall-clock windows: each
// line ends the running phase and starts the next one, which runs until
// the line after it; end of file ends the running phase and the program.
//   idle       background capture
//   rx:S       as rx:S:T, the tail lasting until the next line
//   tx:S       as tx:S:T, the tail lasting until the next line
// A line that comes before the speech is done ends it there. Standard input
// is looked at without blocking once per device buffer (the device's
// blocking read or write is the only wait), so following costs one poll
// call per buffer. Before the first line the capture runs unmeasured.
// After the first capture open it prints "ready", after each phase
//   "phase NAME cpu=SECONDS wall=SECONDS opens=N"
// with the whole process's CPU (PortAudio's and the sound server client's
// threads included, as in the daemon) and the stream opens. Exit 0, or 1
// with the reason on standard error.
#include <poll.h>
#include <portaudio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/daemon/bare_libs.h"

namespace bench {
namespace {

struct Setup {
  int rate = 48000;
  std::string in_quality = "SUPER";
  std::string out_quality = "SUPER";
  int in_factor = 2;
  int out_factor = 2;
  std::string in_device = "zuvin";
  std::string out_device = "zuvout";
  bool pace = false;
};

struct Phase {
  std::string kind;  // idle, rx, tx
  double speech_s = 0;
  double tail_s = 0;
};

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Check(PaError e, const char* what) {
  if (e != paNoError) throw std::runtime_error(std::string(what) + ": " + Pa_GetErrorText(e));
}

// Buffers of factor x 40 ms in seconds, at least one when seconds > 0.
int Buffers(double seconds, int factor) {
  if (seconds <= 0) return 0;
  return std::max(1, static_cast<int>(std::lround(seconds * 1000 / (factor * 40))));
}

class Pipeline {
 public:
  explicit Pipeline(const Setup& s)
      : s_(s),
        in_frames_(s.in_factor * (s.rate / 25)),
        out_frames_(s.out_factor * (s.rate / 25)),
        in16_(static_cast<size_t>(in_frames_)),
        inf_(static_cast<size_t>(in_frames_)),
        down_(static_cast<size_t>(s.in_factor * kBlockSamples) + 16),
        pcm8_(static_cast<size_t>(s.in_factor * kBlockSamples)),
        dec8_(static_cast<size_t>(s.out_factor * kBlockSamples)),
        up_in_(static_cast<size_t>(s.out_factor * kBlockSamples)),
        up_(static_cast<size_t>(out_frames_) + 16),
        out16_(static_cast<size_t>(out_frames_)),
        frames_(VoiceFrames()) {
    Check(Pa_Initialize(), "Pa_Initialize");
    initialised_ = true;
    in_index_ = Find(s.in_device, true);
    out_index_ = Find(s.out_device, false);
  }
  ~Pipeline() {
    if (stream_ != nullptr) {
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
    if (initialised_) Pa_Terminate();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  int Opens() const { return opens_; }

  void OpenCapture() {
    Close();
    Open(true);
    down_conv_ = std::make_unique<Converter>(s_.in_quality, static_cast<float>(8000.0 / s_.rate));
  }
  void OpenPlayback() {
    Close();
    Open(false);
    up_conv_ = std::make_unique<Converter>(s_.out_quality, static_cast<float>(s_.rate / 8000.0));
  }

  // One capture buffer: read, to float, down to 8000 Hz; with encode, to 16
  // bits and its GSM frames encoded.
  void CaptureBuffer(bool encode) {
    const PaError e = Pa_ReadStream(stream_, in16_.data(), static_cast<unsigned long>(in_frames_));
    if (e != paNoError && e != paInputOverflowed) Check(e, "Pa_ReadStream");
    Pace(s_.in_factor);
    for (size_t i = 0; i < in16_.size(); ++i) inf_[i] = in16_[i];
    const int want = s_.in_factor * kBlockSamples;
    const int made = down_conv_->Run(inf_.data(), in_frames_, down_.data(), want);
    if (!encode) {
      sink_ += made;
      return;
    }
    for (int i = 0; i < want; ++i) {
      pcm8_[static_cast<size_t>(i)] = i < made ? ToInt16(down_[static_cast<size_t>(i)]) : 0;
    }
    gsm_frame frame;
    for (int f = 0; f + kGsmFrame <= want; f += kGsmFrame) {
      gsm_encode(enc_.Get(), pcm8_.data() + f, frame);
      sink_ += frame[1];
    }
  }

  // One playback buffer: speech decoded, or silence, up to the device rate,
  // to 16 bits, written.
  void PlayBuffer(bool speech) {
    const int n = s_.out_factor * kBlockSamples;
    if (speech) {
      for (int f = 0; f + kGsmFrame <= n; f += kGsmFrame) {
        gsm_decode(dec_.Get(), frames_[next_frame_].bytes, dec8_.data() + f);
        next_frame_ = (next_frame_ + 1) % frames_.size();
      }
      for (int i = 0; i < n; ++i) up_in_[static_cast<size_t>(i)] = dec8_[static_cast<size_t>(i)];
    } else {
      std::fill(up_in_.begin(), up_in_.end(), 0.0f);
    }
    ConvertAndWrite(n);
  }

  // One playback buffer of the tone at -10 dBFS (peak 0.316 of full
  // scale), its phase running on from the last; returns when the write
  // did.
  void PlayTone() {
    const int n = s_.out_factor * kBlockSamples;
    const double step = 2 * 3.14159265358979323846 * 1000 / 8000;
    for (int i = 0; i < n; ++i) {
      up_in_[static_cast<size_t>(i)] = static_cast<float>(32767 * 0.316 * std::sin(tone_phase_));
      tone_phase_ = std::fmod(tone_phase_ + step, 2 * 3.14159265358979323846);
    }
    ConvertAndWrite(n);
  }

  long long Sink() const { return sink_; }

 private:
  // The n samples in up_in_ up to the device rate, to 16 bits, written as
  // one playback buffer; returns when the write did.
  void ConvertAndWrite(int n) {
    const int made = up_conv_->Run(up_in_.data(), n, up_.data(), out_frames_);
    for (int i = 0; i < out_frames_; ++i) {
      out16_[static_cast<size_t>(i)] = i < made ? ToInt16(up_[static_cast<size_t>(i)]) : 0;
    }
    const PaError e =
        Pa_WriteStream(stream_, out16_.data(), static_cast<unsigned long>(out_frames_));
    if (e != paNoError && e != paOutputUnderflowed) Check(e, "Pa_WriteStream");
    Pace(s_.out_factor);
  }

  // With --pace: the stream's clock moves one buffer on; the thread sleeps
  // until it has come.
  void Pace(int factor) {
    if (!s_.pace) return;
    due_ += std::chrono::milliseconds(factor * 40);
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(due_);
    timespec until{};
    until.tv_sec = static_cast<time_t>(at.time_since_epoch().count() / 1000000000);
    until.tv_nsec = static_cast<long>(at.time_since_epoch().count() % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  int Find(const std::string& name, bool input) const {
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info == nullptr || info->hostApi != alsa || name != info->name) continue;
      if ((input ? info->maxInputChannels : info->maxOutputChannels) > 0) return i;
    }
    throw std::runtime_error("no ALSA " + std::string(input ? "input" : "output") + " device " +
                             name);
  }

  void Open(bool input) {
    const int factor = input ? s_.in_factor : s_.out_factor;
    PaStreamParameters p{};
    p.device = input ? in_index_ : out_index_;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = factor * 0.08;
    const unsigned long frames = static_cast<unsigned long>(factor * (s_.rate / 25));
    Check(Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, s_.rate, frames,
                        paClipOff | paDitherOff, nullptr, nullptr),
          "Pa_OpenStream");
    input_ = input;
    Check(Pa_StartStream(stream_), "Pa_StartStream");
    due_ = std::chrono::steady_clock::now();
    ++opens_;
  }

  // Capture stops (what was read is kept), playback aborts (what is queued
  // is dropped): as the daemon closes each.
  void Close() {
    if (stream_ == nullptr) return;
    if (input_) {
      Pa_StopStream(stream_);
    } else {
      Pa_AbortStream(stream_);
    }
    Pa_CloseStream(stream_);
    stream_ = nullptr;
    down_conv_.reset();
    up_conv_.reset();
  }

  Setup s_;
  int in_frames_;
  int out_frames_;
  bool initialised_ = false;
  PaDeviceIndex in_index_ = paNoDevice;
  PaDeviceIndex out_index_ = paNoDevice;
  PaStream* stream_ = nullptr;
  std::chrono::steady_clock::time_point due_;  // --pace: the stream's clock
  bool input_ = true;
  int opens_ = 0;
  std::unique_ptr<Converter> down_conv_;
  std::unique_ptr<Converter> up_conv_;
  Gsm enc_;
  Gsm dec_;
  std::vector<int16_t> in16_;
  std::vector<float> inf_;
  std::vector<float> down_;
  std::vector<gsm_signal> pcm8_;
  std::vector<gsm_signal> dec8_;
  std::vector<float> up_in_;
  std::vector<float> up_;
  std::vector<int16_t> out16_;
  std::vector<GsmFrame> frames_;
  size_t next_frame_ = 0;
  double tone_phase_ = 0;
  long long sink_ = 0;
};

long long SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first sound of N overs, each from capture to a fresh playback stream.
void RunFirst(Pipeline& p, const Setup& s, int overs) {
  for (int over = 0; over < overs; ++over) {
    p.OpenPlayback();
    const long long at = SteadyMicroseconds();
    p.PlayTone();
    const long long returned = SteadyMicroseconds();
    for (int i = Buffers(0.6, s.out_factor) - 1; i > 0; --i) p.PlayTone();
    for (int i = Buffers(0.4, s.out_factor); i > 0; --i) p.PlayBuffer(false);
    p.OpenCapture();
    for (int i = Buffers(0.6, s.in_factor); i > 0; --i) p.CaptureBuffer(false);
    std::printf("first at=%lld returned=%lld\n", at, returned);
    std::fflush(stdout);
  }
}

void Run(Pipeline& p, const Setup& s, const Phase& phase) {
  if (phase.kind == "first") {
    RunFirst(p, s, static_cast<int>(phase.speech_s));
    return;
  }
  if (phase.kind == "idle") {
    for (int i = Buffers(phase.speech_s, s.in_factor); i > 0; --i) p.CaptureBuffer(false);
    return;
  }
  if (phase.kind == "tx") {
    for (int i = Buffers(phase.speech_s, s.in_factor); i > 0; --i) p.CaptureBuffer(true);
  } else {
    p.OpenPlayback();
    for (int i = Buffers(phase.speech_s, s.out_factor); i > 0; --i) p.PlayBuffer(true);
  }
  const int tail = Buffers(phase.tail_s, s.out_factor);
  if (phase.kind == "tx" && tail > 0) p.OpenPlayback();
  for (int i = tail; i > 0; --i) p.PlayBuffer(false);
  if (phase.kind == "rx" || tail > 0) p.OpenCapture();
}

bool Option(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// "kind:S" or "kind:S:T".
Phase ParsePhase(const std::string& arg) {
  Phase p;
  const size_t a = arg.find(':');
  if (a == std::string::npos) throw std::runtime_error("bad phase " + arg);
  p.kind = arg.substr(0, a);
  if (p.kind != "idle" && p.kind != "rx" && p.kind != "tx" && p.kind != "first") {
    throw std::runtime_error("bad phase " + arg);
  }
  char* end = nullptr;
  p.speech_s = std::strtod(arg.c_str() + a + 1, &end);
  if (*end == ':') p.tail_s = std::strtod(end + 1, &end);
  if (*end != '\0' || !(p.speech_s >= 0) || !(p.tail_s >= 0) || p.speech_s > 3600 ||
      p.tail_s > 3600) {
    throw std::runtime_error("bad phase " + arg);
  }
  return p;
}

// One phase's CPU, wall time and stream opens, from its start to Print.
class PhaseMeter {
 public:
  explicit PhaseMeter(const Pipeline& p)
      : p_(p),
        opens_(p.Opens()),
        cpu_(ProcessCpuSeconds()),
        wall_(std::chrono::steady_clock::now()) {}
  void Print(const std::string& kind) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - wall_;
    std::printf("phase %s cpu=%.6f wall=%.3f opens=%d\n", kind.c_str(), ProcessCpuSeconds() - cpu_,
                took.count(), p_.Opens() - opens_);
    std::fflush(stdout);
  }

 private:
  const Pipeline& p_;
  int opens_;
  double cpu_;
  std::chrono::steady_clock::time_point wall_;
};

// The lines of standard input, looked at without blocking.
class InputLines {
 public:
  enum class Event { kNone, kLine, kEnd };

  // kLine with line set when a whole line has come (a last one without its
  // line end counts at end of file), kEnd once at end of file, kNone while
  // nothing more has come.
  Event Next(std::string& line) {
    if (Take(line)) return Event::kLine;
    if (!ended_) Read();
    if (Take(line)) return Event::kLine;
    if (!ended_) return Event::kNone;
    if (!pending_.empty()) {
      line.swap(pending_);
      pending_.clear();
      return Event::kLine;
    }
    if (end_told_) return Event::kNone;
    end_told_ = true;
    return Event::kEnd;
  }

 private:
  bool Take(std::string& line) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) return false;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return true;
  }

  // What is there now; never waits.
  void Read() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || fd.revents == 0) return;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended_ = true;
    }
    if (pending_.size() > 4096) throw std::runtime_error("line too long on standard input");
  }

  std::string pending_;
  bool ended_ = false;
  bool end_told_ = false;
};

// "idle", "rx:S" or "tx:S".
Phase ParseFollowed(const std::string& line) {
  if (line == "idle") return Phase{"idle", 0, 0};
  if ((line.rfind("rx:", 0) != 0 && line.rfind("tx:", 0) != 0) ||
      line.find(':', 3) != std::string::npos) {
    throw std::runtime_error("bad phase line " + line);
  }
  return ParsePhase(line);
}

// The phases as standard input brings them, each until the next line.
void Follow(Pipeline& p, const Setup& s) {
  InputLines input;
  std::optional<Phase> phase;  // none: the capture before the first line
  std::optional<PhaseMeter> meter;
  int speech_left = 0;  // buffers of the running phase's speech still to do
  bool tail = false;    // a tx phase's tail: playback open
  for (;;) {
    std::string line;
    const InputLines::Event event = input.Next(line);
    if (event == InputLines::Event::kNone) {
      // One device buffer of the running phase's work; the device's wait
      // paces the loop.
      if (!phase || phase->kind == "idle") {
        p.CaptureBuffer(false);
      } else if (phase->kind == "rx") {
        p.PlayBuffer(speech_left > 0);
        if (speech_left > 0) --speech_left;
      } else if (speech_left > 0) {
        p.CaptureBuffer(true);
        --speech_left;
      } else {
        if (!tail) p.OpenPlayback();
        tail = true;
        p.PlayBuffer(false);
      }
      continue;
    }
    if (phase) {
      // Back to capture, within the phase that left it.
      if (phase->kind == "rx" || tail) p.OpenCapture();
      meter->Print(phase->kind);
    }
    if (event == InputLines::Event::kEnd) return;
    phase = ParseFollowed(line);
    meter.emplace(p);
    tail = false;
    speech_left = 0;
    if (phase->kind == "rx") {
      speech_left = Buffers(phase->speech_s, s.out_factor);
      p.OpenPlayback();
    } else if (phase->kind == "tx") {
      speech_left = Buffers(phase->speech_s, s.in_factor);
    }
  }
}

int Main(int argc, char** argv) {
  Setup s;
  std::vector<Phase> phases;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (arg == "--follow") {
      follow = true;
    } else if (Option(arg, "rate", v)) {
      s.rate = std::atoi(v.c_str());
    } else if (Option(arg, "in-quality", v)) {
      s.in_quality = v;
    } else if (Option(arg, "out-quality", v)) {
      s.out_quality = v;
    } else if (Option(arg, "in-factor", v)) {
      s.in_factor = std::atoi(v.c_str());
    } else if (Option(arg, "out-factor", v)) {
      s.out_factor = std::atoi(v.c_str());
    } else if (Option(arg, "in-device", v)) {
      s.in_device = v;
    } else if (Option(arg, "out-device", v)) {
      s.out_device = v;
    } else if (arg == "--pace") {
      s.pace = true;
    } else {
      phases.push_back(ParsePhase(arg));
    }
  }
  if (s.rate < 8000 || s.rate > 192000 || s.rate % 25 != 0 || s.in_factor < 1 || s.in_factor > 5 ||
      s.out_factor < 1 || s.out_factor > 5) {
    throw std::runtime_error("bad rate or factor");
  }
  if (follow && !phases.empty()) throw std::runtime_error("phases given with --follow");
  Pipeline p(s);
  p.OpenCapture();
  std::printf("ready\n");
  std::fflush(stdout);
  if (follow) Follow(p, s);
  for (const Phase& phase : phases) {
    const PhaseMeter meter(p);
    Run(p, s, phase);
    meter.Print(phase.kind);
  }
  return p.Sink() == 0x7fffffffffffLL ? 2 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    return bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zuv_bare_pipeline: %s\n", e.what());
    return 1;
  }
}
