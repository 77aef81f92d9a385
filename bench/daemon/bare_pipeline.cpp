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
//            [--out-device=NAME] PHASE...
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
// After the first capture open it prints "ready", after each phase
//   "phase NAME cpu=SECONDS wall=SECONDS opens=N"
// with the whole process's CPU (PortAudio's and the sound server client's
// threads included, as in the daemon) and the stream opens. Exit 0, or 1
// with the reason on standard error.
#include <portaudio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

int Main(int argc, char** argv) {
  Setup s;
  std::vector<Phase> phases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (Option(arg, "rate", v)) {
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
    } else {
      phases.push_back(ParsePhase(arg));
    }
  }
  if (s.rate < 8000 || s.rate > 192000 || s.rate % 25 != 0 || s.in_factor < 1 || s.in_factor > 5 ||
      s.out_factor < 1 || s.out_factor > 5) {
    throw std::runtime_error("bad rate or factor");
  }
  Pipeline p(s);
  p.OpenCapture();
  std::printf("ready\n");
  std::fflush(stdout);
  for (const Phase& phase : phases) {
    const int opens = p.Opens();
    const double cpu = ProcessCpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    Run(p, s, phase);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - wall;
    std::printf("phase %s cpu=%.6f wall=%.3f opens=%d\n", phase.kind.c_str(),
                ProcessCpuSeconds() - cpu, took.count(), p.Opens() - opens);
    std::fflush(stdout);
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
