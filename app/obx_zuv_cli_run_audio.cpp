// The runner's local audio commands: the device listings, the rate check,
// the audio start/stop timing and the level meters (TZUVRun's declarations,
// obx_zuv_cli_run.h, with the readings decided for them). Main thread
// only; what the audio thread reports reaches the console through the
// runner's event queue, so only the main thread writes.
#include "app/obx_zuv_cli_run_audio.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/obx_zuv_cli_cmdline.h"
#include "app/obx_zuv_cli_run.h"
#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_zuv_paudio_rt.h"
#include "audio/thread/obx_zuv_cli_paudio.h"
#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "config/types/obx_zuv_cli_run_types.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace {

// The rates a device is tried at, in this order.
constexpr int32_t kCheckRates[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                                   24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};

// AudioSpeedConfig's pool, waits and margins.
constexpr int32_t kSpeedPoolRate = 48000;
constexpr int32_t kSpeedPoolBlocks = 100;
constexpr uint32_t kThreadStartWaitMs = 5000;
constexpr int32_t kThreadStartPollMs = 20;
constexpr int32_t kRequestWaitMarginMs = 200;
constexpr uint32_t kBetweenDirectionsMs = 10;

// Meter scale: full scale of a level and half of it (rounding).
constexpr int64_t kFullScale = 32768;

void SleepMs(uint32_t ms) {
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

int32_t Elapsed(uint32_t since) {
  const uint32_t ms = TicksElapsed(since, GetTickMs());
  return ms > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(ms);
}

std::u16string RoundedMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > -1e9 && ms < 1e9)) return u"0";
  return IntToStrU(static_cast<int32_t>(ms));
}

// A rate right-aligned in 6 characters: padded to 5, one more blank ahead.
std::u16string RateColumn(int32_t rate) {
  std::u16string digits = IntToStrU(rate);
  const size_t pad = digits.size() < 5 ? 5 - digits.size() : 0;
  return std::u16string(pad + 1, u' ') + digits;
}

// What the audio thread of AudioSpeedConfig uses besides its own core: the
// pool and the way to the runner's console. Kept for the rest of the process
// when the thread is parked (its handlers may still run then); Detach makes
// them write nothing more.
class TSpeedTestKit {
 public:
  explicit TSpeedTestKit(TZUVRun& run)
      : Pool(BlockSizeForRate(kSpeedPoolRate), kSpeedPoolBlocks), run_(&run) {}

  // Any thread: the text as a console line of the main thread.
  void Post(std::u16string text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (run_ == nullptr) return;
    TZUVRun* run = run_;
    run->Events().Post([run, line = std::move(text)] { run->ConsoleLine(line); });
  }
  void Detach() {
    std::lock_guard<std::mutex> hold(lock_);
    run_ = nullptr;
  }
  // Any thread: an error text of the audio thread.
  void PostError(const std::u16string& text) {
    error_seen_ = true;
    Post(u"ERROR: " + text);
  }
  bool ErrorSeen() const { return error_seen_; }

  // The pool's marks as the queue's feed pause (few blocks left free: the
  // blocks pile up) and its resume, which counts only after a pause: the
  // capture queue's own trimming crosses the high mark at every pass.
  static void OnFreeLow(void* self) {
    auto* kit = static_cast<TSpeedTestKit*>(self);
    if (!kit->paused_.exchange(true)) kit->Post(u"WARNING: Audio overflow");
  }
  static void OnFreeHigh(void* self) {
    auto* kit = static_cast<TSpeedTestKit*>(self);
    if (kit->paused_.exchange(false)) kit->Post(u"WARNING: Audio underflow");
  }

  TObxPoolBuffers Pool;

 private:
  std::mutex lock_;
  TZUVRun* run_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> error_seen_{false};
};

// The audio thread of AudioSpeedConfig with its kit. Ending it (Finish, or
// the destructor on the way out of a failure) waits up to 2 s for the
// thread; a thread that did not end is parked by its own destruction, and
// then the kit is kept for the rest of the process (the leak checker is
// told so): the thread may still use the pool.
class TSpeedTestThread {
 public:
  TSpeedTestThread(TZUVRun& run, const std::string& stderr_file, const TZUVCfgAudioParams& audio,
                   const TZUVSystemParameters& system, const TZUVAudioPASeams& seams)
      : kit_(std::make_unique<TSpeedTestKit>(run)) {
    kit_->Pool.SetOnFreeLow(&TSpeedTestKit::OnFreeLow, kit_.get());
    kit_->Pool.SetOnFreeHigh(&TSpeedTestKit::OnFreeHigh, kit_.get());
    TSpeedTestKit* k = kit_.get();
    TZUVAudioPAEvents events;
    events.OnError = [k](const std::u16string& text) { k->PostError(text); };
    events.OnWarning = [k](const std::u16string& text) { k->Post(u"WARNING: " + text); };
    events.OnDebug = [k](const std::u16string& text) { k->Post(u"DEBUG: " + text); };
    events.OnPoolShort = [k] { k->Post(u"WARNING: Audio underflow"); };
    // Raised by the destruction in Finish, on the owner's thread, before the
    // thread is parked (its events are off from then on).
    events.OnThreadHung = [this] { hung_ = true; };
    pa_ = std::make_unique<TZUVAudioPA>(0, stderr_file, kit_->Pool, audio, system,
                                        std::move(events), seams);
  }
  ~TSpeedTestThread() { Finish(); }
  TSpeedTestThread(const TSpeedTestThread&) = delete;
  TSpeedTestThread& operator=(const TSpeedTestThread&) = delete;

  TZUVAudioPA& Pa() { return *pa_; }
  bool ErrorSeen() const { return kit_ && kit_->ErrorSeen(); }

  // Tells the thread to end and frees it; true when it did not end in
  // time. What it posted before stays on the runner's queue.
  bool Finish() noexcept {
    if (!pa_) return hung_;
    const int32_t parked_before = TZUVAudioPA::ParkedCount();
    pa_->TerminateAndWake();
    pa_.reset();
    kit_->Detach();
    if (TZUVAudioPA::ParkedCount() > parked_before) {
      TSpeedTestKit* kept = kit_.release();
      if (__lsan_ignore_object != nullptr) __lsan_ignore_object(kept);
    }
    return hung_;
  }

 private:
  std::unique_ptr<TSpeedTestKit> kit_;
  bool hung_ = false;
  std::unique_ptr<TZUVAudioPA> pa_;
};

// The timing and latency lines of one direction.
struct TDirectionTimes {
  bool Worked = false;
  int32_t StartMs = 0;
  int32_t StopMs = 0;
  TZUVAudioStreamState Stream;
};

}  // namespace

// ==== Meter lines ============================================================

void AppendMeterLine(TStringBldU& out, int32_t width, uint32_t level) {
  const int64_t w = width < 0 ? 0 : width;
  int64_t n = (w * static_cast<int64_t>(level) + kFullScale / 2) / kFullScale;
  if (n < 0) n = 0;
  if (n > w) n = w;
  const std::u16string number =
      IntToStrU(static_cast<int32_t>(level > 0x7FFFFFFFu ? 0x7FFFFFFFu : level));
  for (size_t i = number.size(); i < 7; ++i) out.AddChar(u' ');
  out.Add(number);
  out.Add(u"  |");
  for (int64_t i = 0; i < w; ++i) out.AddChar(i < n ? u'X' : u'.');
  out.AddChar(u'|');
}

std::u16string MeterLine(int32_t width, uint32_t level) {
  TStringBldU line;
  line.Init(80);
  AppendMeterLine(line, width, level);
  return line.ToString();
}

void TZUVRun::ShowMeterLine(uint32_t level) {
  AppendMeterLine(NewLine(), MeterWidth, level);
  ConsoleLine(LineText());
}

// ==== Device listings ========================================================

void TZUVRun::ListAudioDevices() {
  TZUVAudioRT devices(engine_text_);
  ConsoleLine(u"[AUDIO INPUT DEVICES]");
  for (const std::u16string& name : devices.InputNames()) ConsoleLine(name);
  ConsoleLine(u"");
  ConsoleLine(u"[AUDIO OUTPUT DEVICES]");
  for (const std::u16string& name : devices.OutputNames()) ConsoleLine(name);
}

void TZUVRun::ListInputDevices() {
  TZUVAudioRT devices(engine_text_);
  for (const std::u16string& name : devices.InputNames()) ConsoleLine(name);
}

void TZUVRun::ListOutputDevices() {
  TZUVAudioRT devices(engine_text_);
  for (const std::u16string& name : devices.OutputNames()) ConsoleLine(name);
}

void TZUVRun::AudioConfigList() {
  TZUVAudioRT devices(engine_text_);
  const struct {
    std::vector<std::u16string> names;
    const char16_t* title;
    const char16_t* key;
  } blocks[] = {
      {devices.InputNames(), u"[INPUT_AUDIO_DEVICES_LIST]", u"InDevice="},
      {devices.OutputNames(), u"[OUTPUT_AUDIO_DEVICES_LIST]", u"OutDevice="},
  };
  for (const auto& block : blocks) {
    if (block.names.empty()) continue;
    ConsoleLine(u"#");
    ConsoleLine(u"#");
    ConsoleLine(block.title);
    for (const std::u16string& name : block.names) ConsoleLineUtf8(block.key + name);
    ConsoleLine(u"#");
  }
}

// ==== Rate check =============================================================

void TZUVRun::CheckRates(const std::u16string& input_name, const std::u16string& output_name) {
  if (input_name.empty() && output_name.empty()) {
    // Nothing to check is no success: the configuration names no device.
    ConsoleLine(u"ERROR: No audio input (capture) device specified.");
    ConsoleLine(u"ERROR: No audio output (playback) device specified");
    ExitCode = 3;
    return;
  }
  TZUVAudioRT devices(engine_text_);
  const struct {
    const std::u16string& name;
    bool input;
  } directions[] = {{input_name, true}, {output_name, false}};
  for (const auto& d : directions) {
    if (d.name.empty()) continue;
    const int32_t index =
        d.input ? devices.FindInputDevice(d.name) : devices.FindOutputDevice(d.name);
    if (index < 0) {
      ConsoleLine((d.input ? u"ERROR: Input audio device not found: "
                           : u"ERROR: Output audio device not found: ") +
                  d.name);
      ExitCode = 3;
      continue;
    }
    ConsoleLine((d.input ? u"Input sample rates for: " : u"Output sample rates for: ") + d.name);
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = 0;
    params.hostApiSpecificStreamInfo = nullptr;
    for (const int32_t rate : kCheckRates) {
      PaStream* stream = nullptr;
      const PaError e =
          PaBackend().OpenStream(&stream, d.input ? &params : nullptr, d.input ? nullptr : &params,
                                 rate, static_cast<unsigned long>(rate / 25), paNoFlag);
      if (e != paNoError || stream == nullptr) continue;
      PaBackend().CloseStream(stream);
      ConsoleLine(RateColumn(rate));
    }
  }
}

// ==== Audio start/stop timing ================================================

void TZUVRun::AudioSpeedConfig(const TZUVCfgAudioParams& audio,
                               const TZUVSystemParameters& system) {
  uint32_t t = GetTickMs();
  auto devices = std::make_unique<TZUVAudioRT>(engine_text_);
  ConsoleLine(u"Audio engine init time (ms): " + IntToStrU(Elapsed(t)));
  t = GetTickMs();
  devices.reset();
  devices = std::make_unique<TZUVAudioRT>(engine_text_);
  ConsoleLine(u"Audio engine reinit time (ms): " + IntToStrU(Elapsed(t)));
  devices.reset();

  TSpeedTestThread thread(*this, engine_text_, audio, system, seams_.SpeedTestAudio);
  TZUVAudioPA& pa = thread.Pa();
  auto finish = [&] {
    const bool hung = thread.Finish();
    PumpEvents(0);
    if (hung) {
      ConsoleLine(u"ERROR: Audio thread did not stop in time");
      ExitCode = 3;
    }
  };

  const uint32_t waited = GetTickMs();
  while (!pa.Running()) {
    if (TicksElapsed(waited, GetTickMs()) >= kThreadStartWaitMs) break;
    PumpEvents(kThreadStartPollMs);
  }
  if (!pa.Running()) {
    PumpEvents(0);
    ConsoleLine(u"ERROR: Audio thread did not start in time");
    ExitCode = 3;
    finish();
    return;
  }

  // One direction: the start request and its wait, the stream it opened,
  // the stop request and its wait.
  auto measure = [&](bool input) {
    TDirectionTimes times;
    t = GetTickMs();
    if (input) {
      pa.CaptStartBack();
    } else {
      pa.PlayStart(0, 0, false);
    }
    pa.WaitRequestsDone(kAudioStartTimeoutMs + kRequestWaitMarginMs);
    times.StartMs = Elapsed(t);
    const TZUVAudioMode mode = pa.Mode();
    times.Stream = pa.StreamState();
    const bool mode_ok =
        input ? (mode == AMODE_CAPT || mode == AMODE_CAPT_BACK) : mode == AMODE_PLAY;
    times.Worked = mode_ok && times.Stream.Open && times.Stream.Input == input &&
                   times.Stream.DeviceIndex >= 0;
    const int32_t factor = input ? pa.InFactor() : pa.OutFactor();
    const int32_t latency_ms = static_cast<int32_t>(
        std::lround(std::fmax(0.0, std::fmin(times.Stream.StreamLatency, 1e6)) * 1000.0));
    t = GetTickMs();
    if (input) {
      pa.CaptStop();
    } else {
      pa.PlayStop();
    }
    pa.WaitRequestsDone(AudioStopTimeoutMs(factor, latency_ms) + kRequestWaitMarginMs);
    times.StopMs = Elapsed(t);
    PumpEvents(0);
    return times;
  };

  // One direction's six lines; title "Capture"/"Playback", kind the same
  // word in lower case.
  const auto show = [this](const TDirectionTimes& d, const std::u16string& title,
                           const std::u16string& kind, const std::u16string& device) {
    if (!d.Worked) return;
    ConsoleLine(title + u" device name: " + device);
    ConsoleLine(u" " + title + u" start time (ms): " + IntToStrU(d.StartMs));
    ConsoleLine(u" " + title + u" stop time (ms): " + IntToStrU(d.StopMs));
    ConsoleLine(u" " + title + u" device default " + kind + u" low latency (ms): " +
                RoundedMs(d.Stream.DefaultLowLatency));
    ConsoleLine(u" " + title + u" device default " + kind + u" high latency (ms): " +
                RoundedMs(d.Stream.DefaultHighLatency));
    ConsoleLine(u" " + title + u" stream latency (ms): " + RoundedMs(d.Stream.StreamLatency));
  };
  const TDirectionTimes capture = measure(true);
  show(capture, u"Capture", u"capture", audio.InDevice);
  SleepMs(kBetweenDirectionsMs);
  const TDirectionTimes playback = measure(false);
  show(playback, u"Playback", u"playback", audio.OutDevice);
  finish();
  // A direction that could not be measured was reported by the audio
  // thread; the command then failed.
  if (!capture.Worked || !playback.Worked || thread.ErrorSeen()) ExitCode = 3;
}

// ==== Level meters ===========================================================

void TZUVRun::AudioLevel(int32_t width, bool gain) {
  if (!manager_) throw EZUVRunError("The engine is not created");
  if (!gain) manager_->SetCaptureGainFactor(1.0f);
  RunMeter(width);
}

void TZUVRun::ServerLevel(int32_t width) {
  if (!manager_) throw EZUVRunError("The engine is not created");
  manager_->SetMeterMode(true);
  RunMeter(width);
}

void TZUVRun::RunMeter(int32_t width) {
  MeterWidth = width;
  CaptureLevelHandler = [this](uint32_t level) { ShowMeterLine(level); };
  try {
    RunEngineUntilEnded(nullptr);
  } catch (...) {
    CaptureLevelHandler = nullptr;
    throw;
  }
  CaptureLevelHandler = nullptr;
  manager_->PostRadioActive(false);
}

// ==== The main program's choice ==============================================

TZUVLocalCommand AudioLocalCommand(uint8_t code, const std::u16string& word1, int32_t width,
                                   const TZUVSetupData& setup) {
  TZUVLocalCommand c;
  c.QuietStderr = true;
  switch (code) {
    case cmd_Audio:
      c.Operation = [](TZUVRun& run) { run.ListAudioDevices(); };
      break;
    case cmd_InAudio:
      c.Operation = [](TZUVRun& run) { run.ListInputDevices(); };
      break;
    case cmd_OutAudio:
      c.Operation = [](TZUVRun& run) { run.ListOutputDevices(); };
      break;
    case cmd_AudioConfig:
      c.Operation = [](TZUVRun& run) { run.AudioConfigList(); };
      break;
    case cmd_CheckRate:
      c.Operation = [word1](TZUVRun& run) { run.CheckRates(word1, word1); };
      break;
    case cmd_CheckRateConfig:
      c.Operation = [&setup](TZUVRun& run) {
        run.CheckRates(setup.Audio.InDevice, setup.Audio.OutDevice);
      };
      break;
    case cmd_AudioSpeedConfig:
      c.Operation = [&setup](TZUVRun& run) { run.AudioSpeedConfig(setup.Audio, setup.System); };
      break;
    case cmd_AudioLevel:
    case cmd_AudioLevelGain:
      c.Operation = [width, gain = code == cmd_AudioLevelGain](TZUVRun& run) {
        run.AudioLevel(width, gain);
      };
      c.CaptureLevelEvents = true;
      break;
    case cmd_ServerLevel:
      c.Operation = [width](TZUVRun& run) { run.ServerLevel(width); };
      c.CaptureLevelEvents = true;
      break;
    default:
      c.QuietStderr = false;
      break;
  }
  return c;
}
