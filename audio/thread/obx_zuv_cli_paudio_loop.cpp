// The audio thread's loop: requests, stream open and close, the capture and
// playback passes and the software clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_portaudio.h"
#include "audio/devices/obx_stderr_redirect.h"
#include "audio/thread/obx_zuv_cli_paudio_core.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/pcm/obx_pcm.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr size_t kBlockBytes = kAudioBlockSamples * sizeof(float);

std::u16string MessageOf(const std::exception& e) {
  if (const auto* x = dynamic_cast<const Exception*>(&e)) return SystemToUnicode(x->Message());
  return SystemToUnicode(e.what());
}

std::u16string PaText(PaError e) {
  return SystemToUnicode(PaErrorText(e));
}

int32_t RoundMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > -1e9 && ms < 1e9)) return 0;
  return static_cast<int32_t>(ms);
}

// Marks a request carried out however its work ends.
class TRequestDone {
 public:
  TRequestDone(TZUVAudioPACore& c, TZUVAudioRequest r) : c_(c), r_(r) {}
  ~TRequestDone() { c_.DoneRequest(r_); }
  TRequestDone(const TRequestDone&) = delete;
  TRequestDone& operator=(const TRequestDone&) = delete;

 private:
  TZUVAudioPACore& c_;
  TZUVAudioRequest r_;
};

}  // namespace

void TZUVAudioPACore::Execute() {
  running_.store(true, std::memory_order_release);
  start_tick_ = Now();
  while (!Terminated()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      try {
        Error(u"thread loop: " + MessageOf(e));
      } catch (...) {
      }
      const TZUVAudioMode m = CurrentMode();
      Backoff((m == AMODE_PLAY ? OutFactor : InFactor) * kAudioBlockMs);
    } catch (...) {
      Backoff(kAudioBackoffMaxMs);
    }
  }
  try {
    AbortClose();
  } catch (...) {
  }
  finished_.store(true, std::memory_order_release);
}

void TZUVAudioPACore::Pass() {
  ServeRequests();
  if (stream_ == nullptr) {
    if (RequestPending()) return;
    // The software clock stands in for a card only where none is
    // configured; a card that failed is reopened instead.
    if (play_lost_ && CurrentMode() == AMODE_PLAY) {
      ReopenLostPlayback();
    } else {
      SoftwareClock();
    }
    return;
  }
  const TZUVAudioMode m = CurrentMode();
  if (m == AMODE_STOP) {
    AbortClose();
    return;
  }
  if ((m != AMODE_PLAY) != stream_input_) {
    // The mode changed kind; its request is on its way (next pass).
    if (!RequestPending()) AbortClose();
    return;
  }
  stream_mode_ = m;
  if (m == AMODE_PLAY) {
    PlaybackPass();
  } else {
    CapturePass(m);
  }
  PaceDevice();
}

void TZUVAudioPACore::ServeRequests() {
  // In this order: stop play, stop capture, start capture, start background
  // capture, start play.
  if (Take(ar_StopPlay)) {
    TRequestDone done(*this, ar_StopPlay);
    const TZUVAudioMode m = CurrentMode();
    Raise(Events.OnPlayLevel, kAudioLevelSilence, m);
    Raise(Events.OnPlayStopped, played_blocks_);
    played_blocks_ = 0;
    play_lost_ = false;
    // The owner emptied the queue when it asked for the stop; when it has
    // asked for the next playback since, what it queued meanwhile is the
    // next stream's speech (the first packet of the next over).
    if (stream_ != nullptr && !stream_input_) AbortClose(!RequestPending(ar_StartPlay));
    if (tone_level_pending_.exchange(false)) {
      Raise(Events.OnPlayLevel, kAudioLevelQueued, AMODE_PLAY);
    }
  }
  if (Take(ar_StopCapt)) {
    TRequestDone done(*this, ar_StopCapt);
    if (stream_ != nullptr && stream_input_) StopClose();
    // A pass that ended after the requester emptied the queue may have
    // queued its blocks: a stopped capture hands nothing more out.
    if (CurrentMode() == AMODE_STOP) queue_.Clear();
  }
  if (Take(ar_StartCapt)) {
    TRequestDone done(*this, ar_StartCapt);
    StartStream(true);
  }
  if (Take(ar_StartCaptBack)) {
    TRequestDone done(*this, ar_StartCaptBack);
    StartStream(true);
  }
  if (Take(ar_StartPlay)) {
    TRequestDone done(*this, ar_StartPlay);
    StartStream(false);
  }
}

// ---- Streams ----------------------------------------------------------------

void TZUVAudioPACore::StartStream(bool isInput) {
  const TZUVAudioMode m = CurrentMode();
  const bool needed = isInput ? (m == AMODE_CAPT || m == AMODE_CAPT_BACK) : m == AMODE_PLAY;
  // A later request changed the mode: this one is superseded.
  if (!needed) return;
  // A capture stream still open when playback starts (its stop request came
  // after this one was taken): the engine has already queued speech for the
  // new stream, and capture never queues for playback.
  if (stream_ != nullptr) AbortClose(!(stream_input_ && !isInput));
  play_lost_ = false;
  ResolveDevice(isInput);
  OpenStream(isInput, m, isInput ? false : play_silent_req_.load());
}

void TZUVAudioPACore::ResolveDevice(bool isInput) {
  device_index_ = -1;
  try {
    if (ReinitAudioEngine || !devices_) {
      devices_.reset();
      devices_ = std::make_unique<TZUVAudioRT>(StderrFile);
      if (ReinitAudioEngine) Raise(Events.OnAudioReinitialized);
    } else {
      devices_->BuildDeviceLists();
    }
  } catch (const std::exception& e) {
    Error(std::u16string(isInput ? u"CAPT: " : u"PLAY: ") + MessageOf(e));
    return;
  }
  const std::u16string& name = isInput ? InDevice : OutDevice;
  const int32_t count = isInput ? devices_->InputCount() : devices_->OutputCount();
  if (count < 1) {
    Error(isInput ? u"No any available input (capture) audio devices"
                  : u"No any available output (playback) audio devices");
    return;
  }
  if (name.empty()) {
    Error(isInput ? u"No audio input (capture) device specified."
                  : u"No audio output (playback) device specified");
    return;
  }
  const int32_t index =
      isInput ? devices_->ResolveInputDevice(name) : devices_->ResolveOutputDevice(name);
  if (index < 0) {
    Error(std::u16string(isInput ? u"Input (capture) audio device not found: "
                                 : u"Output (playback) audio device not found: ") +
          QuoteIfBlank(name));
    return;
  }
  device_index_ = index;
}

void TZUVAudioPACore::OpenStream(bool isInput, TZUVAudioMode mode, bool silent) {
  start_tick_ = Now();
  clock_blocks_ = 0;
  if (device_index_ < 0) return;
  const int32_t factor = isInput ? InFactor : OutFactor;
  const int32_t rate = isInput ? InRate : OutRate;
  bool opened = false;
  double stream_latency_s = 0;
  try {
    write_count_ = 0;
    all_out_told_ = false;
    backlog_ms_ = 0;
    backlog_tick_ = start_tick_;
    level_prev_ = 0;
    level_reported_ = 0;
    skipped_at_limit_.store(0);
    skipped_queue_full_.store(0);
    xrun_count_ = 0;
    play_silent_.store(silent);
    // A mute set while the open was on its way (the owner stores the
    // request's value before the stream's) is not lost.
    if (!isInput && play_silent_req_.load() != silent) play_silent_.store(play_silent_req_.load());
    dtmf_.Reset();
    const PaDeviceInfo& info = GetPaDeviceInfo(device_index_);
    const double low = isInput ? info.defaultLowInputLatency : info.defaultLowOutputLatency;
    const double high = isInput ? info.defaultHighInputLatency : info.defaultHighOutputLatency;
    if (LogDeviceLatency) {
      Debug(std::u16string(isInput ? u"InputDeviceLatency{PA} (ms): low="
                                   : u"OutputDeviceLatency{PA} (ms): low=") +
            IntToStrU(RoundMs(low)) + u", high=" + IntToStrU(RoundMs(high)));
    }
    const int32_t setting = isInput ? InLatency : OutLatency;
    double latency = setting > 0 ? setting * 0.001 : (setting == 0 ? factor * 0.08 : high);
    if (!(latency > 0)) latency = 0;

    tone_active_ = false;
    if (!isInput && test_tone_.load()) {
      TZUVAudioToneParams tone;
      if (RaiseToneQuery(tone)) {
        tone_active_ = true;
        tone_params_ = tone;
      }
    }
    PaStreamParameters params{};
    params.device = device_index_;
    params.channelCount = tone_active_ ? 2 : 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = latency;
    params.hostApiSpecificStreamInfo = nullptr;
    // The buffers hold 40-ms blocks of whole frames at these rates only.
    if (!IsValidSampleRate(rate)) {
      throw EPortAudioException(paInvalidSampleRate,
                                PaErrorText(paInvalidSampleRate) + ": " + std::to_string(rate));
    }
    if (tone_active_) {
      BuildToneTable(tone_, rate, tone_params_.Frequency, tone_params_.Amplitude);
    }
    const unsigned long frames = static_cast<unsigned long>(factor * (rate / 25));

    PaStream* s = nullptr;
    {
      // The library's chatter during an open must not reach the console.
      TStderrRedirect quiet;
      try {
        OpenPaStream(s, isInput ? &params : nullptr, isInput ? nullptr : &params, rate, frames,
                     paClipOff | paDitherOff);
      } catch (const std::exception&) {
        throw;
      } catch (...) {
        throw Exception("Error initializing audio hardware. Restart the system.");
      }
    }
    {
      std::lock_guard<std::mutex> hold(stream_lock_);
      stream_ = s;
    }
    stream_input_ = isInput;
    stream_mode_ = mode;
    try {
      const PaStreamInfo& si = GetPaStreamInfo(s);
      stream_latency_s = isInput ? si.inputLatency : si.outputLatency;
      const int32_t lat = std::max(0, RoundMs(stream_latency_s));
      stream_latency_ms_.store(lat);
      if (LogDeviceLatency) {
        Debug(std::u16string(isInput ? u"InputStreamLatency{PA} (ms): "
                                     : u"OutputStreamLatency{PA} (ms): ") +
              IntToStrU(lat));
      }
      if (!isInput) {
        detector_ms_ = std::max(0, OutFactor * kAudioBlockMs + lat + OutDelayConst);
        if (LogDetectorTime) Debug(u"Detector time (ms): " + IntToStrU(detector_ms_));
      }
      conv_.Close();
      conv_.Open(isInput ? InQuality : OutQuality, rate, factor, isInput);
      StartPaStream(s);
      PaceReset();
      if (isInput) {
        prebuffer_left_ = 0;
        lead_left_ = 0;
      } else {
        prebuffer_left_ = prebuffer_start_.load();
        if (play_lost_) {
          // Back after a failure: what piled up meanwhile is stale, and
          // the owner keys the transmitter again on the first write, so
          // that write is silence.
          queue_.Clear();
          prebuffer_left_ = std::max(prebuffer_left_, int32_t{1});
        }
        lead_left_ = prebuffer_left_ > 0 ? 0 : lead_start_.load();
        queue_reset_.store(prebuffer_left_ < 1);
      }
    } catch (...) {
      conv_.Close();
      std::lock_guard<std::mutex> hold(stream_lock_);
      PaBackend().CloseStream(stream_);
      stream_ = nullptr;
      throw;
    }
    opened = true;
    TZUVAudioStreamState state;
    state.Open = true;
    state.Input = isInput;
    state.DeviceIndex = device_index_;
    state.DefaultLowLatency = low;
    state.DefaultHighLatency = high;
    state.StreamLatency = stream_latency_s;
    PublishStream(state);
  } catch (const std::exception& e) {
    device_index_ = -1;
    Error(std::u16string(isInput ? u"CAPT" : u"PLAY") + u": " + MessageOf(e));
    // A configured card that does not open is a failed card, not a
    // missing one.
    if (!isInput && mode == AMODE_PLAY) PlayDeviceFailed();
  }
  if (opened) Raise(Events.OnStreamOpened, isInput, mode);
}

void TZUVAudioPACore::AbortClose(bool clearQueue) {
  if (stream_ == nullptr) return;
  PublishStream(TZUVAudioStreamState());
  if (clearQueue) {
    queue_.Clear();
    queue_reset_.store(true);
  }
  conv_.Close();
  {
    std::lock_guard<std::mutex> hold(stream_lock_);
    PaBackend().AbortStream(stream_);
    PaBackend().CloseStream(stream_);
    stream_ = nullptr;
  }
  Raise(Events.OnStreamClosed, stream_mode_);
}

void TZUVAudioPACore::StopClose() {
  if (stream_ == nullptr) return;
  PublishStream(TZUVAudioStreamState());
  queue_reset_.store(true);
  start_tick_ = Now();
  clock_blocks_ = 0;
  conv_.Close();
  PaError stop, close;
  {
    std::lock_guard<std::mutex> hold(stream_lock_);
    stop = PaBackend().StopStream(stream_);
    close = PaBackend().CloseStream(stream_);
    stream_ = nullptr;
  }
  if (stop != paNoError) Error(u"Pa_StopStream: " + PaText(stop));
  if (close != paNoError) Error(u"Pa_CloseStream: " + PaText(close));
  Raise(Events.OnStreamClosed, stream_mode_);
}

// ---- Capture ----------------------------------------------------------------

void TZUVAudioPACore::CapturePass(TZUVAudioMode) {
  queue_.DropTo(kAudioCaptureKeep);
  const int32_t frames = InFactor * (InRate / 25);
  if (AwaitCaptureBuffer(frames)) return;
  const PaError e = PaBackend().ReadStream(stream_, device_16_, static_cast<unsigned long>(frames));
  if (e == paNoError || e == paInputOverflowed) PaceAccount(InFactor * kAudioBlockMs);
  if (e == paInputOverflowed) {
    if (++xrun_count_ >= 2) {
      xrun_count_ = 0;
      Warning(u"read overflowed (system too slow?)");
    }
  } else if (e != paNoError) {
    Error(u"Pa_ReadStream: " + PaText(e));
    AbortClose();
    if (Backoff(InFactor * kAudioBlockMs)) StartStream(true);
    return;
  }
  BackoffReset();
  // The peak of -32768 is 32768: a level word holds 0..32767.
  uint32_t level = static_cast<uint32_t>(
      std::min(Pcm16ToFloatPeak(device_16_, device_f_, frames), int32_t{32767}));
  const int32_t n = InFactor * kAudioBlockSamples;
  const float* samples = device_f_;
  if (InRate != 8000) {
    const TZUVConvertResult r = conv_.Capture(device_f_, engine_);
    samples = engine_;
    if (!r.Ok) Error(SystemToUnicode(ConvertErrorMessage(conv_.Kind(), r.Code, cu_Capture)));
  }
  if (DtmfEnabled) {
    int32_t i = 0;
    for (; i + kAudioBlockSamples <= n; i += kAudioBlockSamples) {
      dtmf_.WriteS(samples + i, kAudioBlockSamples);
    }
    if (i < n) Warning(u"dtmf samples count: " + IntToStrU(n - i));
  }
  const int32_t got = Pool.FreeList.GetArray(blocks_, InFactor);
  if (got < InFactor) Raise(Events.OnPoolShort);
  for (int32_t i = 0; i < got; ++i) {
    std::memcpy(blocks_[i], samples + i * kAudioBlockSamples, kBlockBytes);
  }
  // The read took a buffer's time: the mode may have changed meanwhile.
  const TZUVAudioMode m = CurrentMode();
  if (m != AMODE_CAPT && m != AMODE_CAPT_BACK) {
    if (got > 0) Pool.FreeList.PutArray(blocks_, got);
    return;
  }
  if (got > 0) {
    queue_.PushArray(blocks_, got);
    queue_reset_.store(false);
  }
  if (m == AMODE_CAPT) {
    level |= kAudioLevelQueued;
  } else {
    queue_.DropTo(kAudioCaptureKeep);
  }
  Raise(Events.OnCaptureLevel, level, m);
}

bool TZUVAudioPACore::AwaitCaptureBuffer(int32_t frames) {
  // A blocking read is deaf to requests until the card has delivered a
  // whole buffer: speech to play, or the end of a transmission, would wait
  // for it up to a buffer's time (a whole one right after capture opened).
  // A sound server hands its frames over in bursts, so the count can lag
  // behind the time slept: it is asked again after each sleep, for up to
  // two buffers' time, before the read is left to wait for the card.
  const int32_t bound = 2 * InFactor * kAudioBlockMs;
  for (int32_t slept = 0;;) {
    const signed long ready = PaBackend().GetStreamReadAvailable(stream_);
    if (ready < 0 || ready >= frames || slept >= bound) return false;
    const int64_t missing = frames - static_cast<int64_t>(ready);
    const int32_t ms = static_cast<int32_t>(
        std::min<int64_t>((missing * 1000 + InRate - 1) / InRate, bound - slept));
    Sleep(ms, false);
    slept += ms;
    if (Terminated() || RequestPending()) return true;
  }
}

// ---- Playback ---------------------------------------------------------------

bool TZUVAudioPACore::WriteBuffer(const int16_t* src, uint32_t level, PaError& error,
                                  int32_t blocks) {
  if (blocks < 1 || blocks > OutFactor) blocks = OutFactor;
  level_reported_ = level_prev_;
  level_prev_ = level;
  ++write_count_;
  const int32_t blockFrames = OutRate / 25;
  const int32_t frames = blocks * blockFrames;
  const int16_t* mono = play_silent_.load(std::memory_order_relaxed) ? zero_16_ : src;
  const void* out = mono;
  if (tone_active_) {
    const int32_t speech = tone_params_.ChannelOrder == 0 ? 0 : 1;
    const int32_t len = std::min(blockFrames, tone_.Length);
    for (int32_t b = 0; b < blocks; ++b) {
      const int16_t* in = mono + b * blockFrames;
      int16_t* st = stereo_ + 2 * b * blockFrames;
      for (int32_t i = 0; i < blockFrames; ++i) {
        st[2 * i + speech] = in[i];
        st[2 * i + 1 - speech] = i < len ? tone_.Samples[i] : 0;
      }
    }
    out = stereo_;
  }
  const uint32_t begun = Now();
  error = PaBackend().WriteStream(stream_, out, static_cast<unsigned long>(frames));
  if ((error == paNoError || error == paOutputUnderflowed) &&
      TicksElapsed(begun, Now()) > static_cast<uint32_t>(WriteStallMs())) {
    // The card hung inside the write and has come back: the transmitter
    // was released meanwhile, and what waits in the card and the queue is
    // late. The card is reopened as after a failed write, so the owner
    // keys again before anything sounds.
    error = paTimedOut;
    return false;
  }
  if (error == paNoError || error == paOutputUnderflowed) {
    const uint32_t now = Now();
    backlog_ms_ =
        (error == paOutputUnderflowed ? 0 : DeviceBacklogMs(now)) + blocks * kAudioBlockMs;
    backlog_tick_ = now;
    PaceAccount(blocks * kAudioBlockMs);
  }
  if (error == paOutputUnderflowed) {
    if (++xrun_count_ >= 2) {
      xrun_count_ = 0;
      Warning(u"write underflowed (system too slow?)");
    }
  } else if (error != paNoError) {
    return false;
  }
  if (write_count_ >= 3 && !tone_active_) Raise(Events.OnPlayLevel, level_reported_, AMODE_PLAY);
  return true;
}

TZUVConvertResult TZUVAudioPACore::PlaybackBlocks(const float* in, int32_t blocks, bool silence) {
  // One block at a time, whatever the buffer: the filter kit's running
  // position comes out whole at every rate when it is always handed one
  // block, while calls of two blocks at 48000 Hz leave it one frame short
  // now and then (a zero in the sound, and a frame slipped later).
  const int32_t frames = OutRate / 25;
  TZUVConvertResult all;
  for (int32_t b = 0; b < blocks; ++b) {
    const TZUVConvertResult r = conv_.Playback(in + b * kAudioBlockSamples,
                                               device_f_ + b * frames, silence, 1);
    all.Produced += r.Produced;
    if (!r.Ok && all.Ok) {
      all.Ok = false;
      all.Code = r.Code;
    }
  }
  if (!all.Ok) std::fill(device_f_, device_f_ + blocks * frames, 0.0f);
  return all;
}

bool TZUVAudioPACore::WriteSilence(PaError& error, int32_t blocks) {
  if (blocks < 1 || blocks > OutFactor) blocks = OutFactor;
  const int16_t* src = zero_16_;
  if (OutRate != 8000) {
    // Through the converter, so its state runs on without a jump.
    const TZUVConvertResult r = PlaybackBlocks(zero_f_, blocks, true);
    if (r.Ok) {
      FloatToPcm16Gain(device_f_, device_16_, blocks * (OutRate / 25), OutGainK);
      src = device_16_;
    } else {
      Error(SystemToUnicode(ConvertErrorMessage(conv_.Kind(), r.Code, cu_Silence)));
    }
  }
  return WriteBuffer(src, 0, error, blocks);
}

void TZUVAudioPACore::WriteFailed(PaError e) {
  if (!play_lost_) Error(u"Pa_WriteStream: " + PaText(e));
  AbortClose();
  PlayDeviceFailed();
}

void TZUVAudioPACore::PlayDeviceFailed() {
  // Told once per failure: the owner releases the transmitter at once
  // rather than after its dead time-out, and the silence of the reports
  // that follows lets its watchdog see the audio dead.
  if (play_lost_) return;
  play_lost_ = true;
  queue_.Clear();
  queue_reset_.store(true);
  Raise(Events.OnPlayLevel, kAudioLevelSilence | kAudioLevelDeviceLost, AMODE_PLAY);
}

void TZUVAudioPACore::ReopenLostPlayback() {
  // Blocks that arrive while the card is gone are dropped, not played late.
  queue_.Clear();
  queue_reset_.store(true);
  // A device that opens but fails every write must not spin: the reopen
  // waits, longer each time; a stop request ends the wait and wins.
  if (!Backoff(OutFactor * kAudioBlockMs)) return;
  if (CurrentMode() != AMODE_PLAY) return;
  // The failure is logged once; the retries would repeat it.
  reopen_quiet_.store(true);
  try {
    ResolveDevice(false);
    OpenStream(false, AMODE_PLAY, play_silent_req_.load());
  } catch (...) {
    reopen_quiet_.store(false);
    throw;
  }
  reopen_quiet_.store(false);
}

void TZUVAudioPACore::PlaybackPass() {
  PaError e = paNoError;
  if (prebuffer_left_ > 0) {
    all_out_told_ = false;
    if (WriteSilence(e)) {
      last_write_tick_ = backlog_tick_;
      BackoffReset();
      --prebuffer_left_;
      const uint32_t back = play_lost_ ? kAudioLevelDeviceBack : 0;
      play_lost_ = false;
      Raise(Events.OnPlayLevel, kAudioLevelSilence | back, AMODE_PLAY);
    } else {
      prebuffer_left_ = 0;
      WriteFailed(e);
    }
    return;
  }
  if (lead_left_ > 0) {
    // The speech's margin, in blocks: the first sound comes that much
    // later, not a whole buffer later.
    all_out_told_ = false;
    const int32_t blocks = std::min(lead_left_, OutFactor);
    if (WriteSilence(e, blocks)) {
      last_write_tick_ = backlog_tick_;
      BackoffReset();
      lead_left_ -= blocks;
      Raise(Events.OnPlayLevel, kAudioLevelSilence, AMODE_PLAY);
    } else {
      lead_left_ = 0;
      WriteFailed(e);
    }
    return;
  }
  // Blocks queued after a stop was asked belong to the next playback: the
  // next pass serves the stop without taking them.
  if (RequestPending(ar_StopPlay)) return;
  if (queue_.Count() == 0) {
    if (HoldEmptyQueue()) return;
    if (!WriteSilence(e)) {
      WriteFailed(e);
      return;
    }
    BackoffReset();
    if (queue_.Count() > 0 || TicksElapsed(last_write_tick_, Now()) <
                                  static_cast<uint32_t>(detector_ms_ + kAudioAllOutMarginMs)) {
      Raise(Events.OnPlayLevel, kAudioLevelSounding, AMODE_PLAY);
    } else {
      queue_reset_.store(true);
      all_out_told_ = true;
      Raise(Events.OnPlayLevel, kAudioLevelAllOut, AMODE_PLAY);
    }
    return;
  }
  // Fewer blocks than a buffer holds go out as they are, without silence
  // behind them: speech comes five blocks to a packet, which a buffer of
  // OutFactor blocks rarely divides, and the next packet is due the moment
  // these have played. Silence written behind them would sound ahead of it.
  int32_t got = 0;
  while (got < OutFactor) {
    const int32_t k = queue_.PopArray(blocks_ + got, OutFactor - got);
    if (k <= 0) break;
    got += k;
  }
  if (got == 0) return;
  played_blocks_ += got;
  for (int32_t i = 0; i < got; ++i) {
    std::memcpy(engine_ + i * kAudioBlockSamples, blocks_[i], kBlockBytes);
  }
  Pool.FreeList.PutArray(blocks_, got);
  if (RequestPending(ar_StopPlay)) return;

  const int32_t frames = got * (OutRate / 25);
  const int16_t* src = device_16_;
  uint32_t level;
  if (OutRate == 8000) {
    level = static_cast<uint32_t>(FloatToPcm16Gain(engine_, device_16_, frames, OutGainK));
  } else {
    const TZUVConvertResult r = PlaybackBlocks(engine_, got, false);
    if (r.Ok) {
      level = static_cast<uint32_t>(FloatToPcm16Gain(device_f_, device_16_, frames, OutGainK));
    } else {
      Error(SystemToUnicode(ConvertErrorMessage(conv_.Kind(), r.Code, cu_Playback)));
      src = zero_16_;
      level = 0;
    }
  }
  all_out_told_ = false;
  if (WriteBuffer(src, level, e, got)) {
    // The card holds what it took until its buffer has played: the time
    // to all-out runs from when the write returned, not from when it
    // began, since a write into a full card waits up to a buffer's time.
    last_write_tick_ = backlog_tick_;
    BackoffReset();
  } else {
    WriteFailed(e);
  }
}

int32_t TZUVAudioPACore::WriteStallMs() const {
  // A blocking write waits at most for the card to take one buffer, behind
  // what the stream already holds; well beyond that the card hung.
  return kAudioWriteStallMs + 2 * (OutFactor * kAudioBlockMs + stream_latency_ms_.load());
}

int32_t TZUVAudioPACore::DeviceBacklogMs(uint32_t now) const {
  const uint32_t gone = TicksElapsed(backlog_tick_, now);
  return gone >= static_cast<uint32_t>(backlog_ms_) ? 0 : backlog_ms_ - static_cast<int32_t>(gone);
}

bool TZUVAudioPACore::HoldEmptyQueue() {
  // The next packet of an over is usually on its way while the card still
  // plays the last: a buffer of silence written now would sound ahead of
  // it, a gap in the speech that the card does not need. Silence goes in
  // only to keep the card from running dry.
  const uint32_t now = Now();
  int64_t wait = static_cast<int64_t>(DeviceBacklogMs(now)) - kAudioPlayCommitMs;
  const bool before_all_out = !all_out_told_;
  if (before_all_out) {
    // The all-out check rides on the silence writes: it still falls due.
    // Once told, the silence that follows keeps the card's pace, as
    // blocking writes into a full card would: the owner's next sound gets
    // its time to arrive before the check is told again.
    const int64_t due = static_cast<int64_t>(detector_ms_) + kAudioAllOutMarginMs -
                        static_cast<int64_t>(TicksElapsed(last_write_tick_, now));
    wait = std::min(wait, due);
  }
  if (wait <= 0) return false;
  // A request is served by the next pass before anything is written.
  if (RequestPending()) return true;
  // An empty queue still tells that the card sounds, as its silence
  // writes would.
  if (before_all_out) Raise(Events.OnPlayLevel, kAudioLevelSounding, AMODE_PLAY);
  Sleep(static_cast<int32_t>(wait), true);
  return true;
}

// ---- Pacing -----------------------------------------------------------------

int32_t TZUVAudioPACore::PaceMarginMs() const {
  const int32_t factor = stream_input_ ? InFactor : OutFactor;
  return stream_latency_ms_.load(std::memory_order_relaxed) + 2 * factor * kAudioBlockMs +
         kAudioPaceSlackMs;
}

void TZUVAudioPACore::PaceReset() {
  pace_lead_ms_ = 0;
  pace_seen_ = 0;
  pace_tick_ = Now();
  pacing_ = false;
}

void TZUVAudioPACore::PaceAccount(int32_t ms) {
  if (!Seams.PaceDevices) return;
  const uint32_t now = Now();
  const int64_t gone = TicksElapsed(pace_tick_, now);
  pace_tick_ = now;
  // Neither count keeps credit for time in which nothing moved (the thread
  // was held up, the queue stood empty): the audio moved after it is not
  // owed to the clock. The bound keeps them far from overflowing.
  constexpr int64_t kBound = int64_t{1} << 30;
  pace_lead_ms_ = static_cast<int32_t>(
      std::min<int64_t>(std::max<int64_t>(0, pace_lead_ms_ - gone) + ms, kBound));
  // A card's clock a little fast (a crystal's drift, far below the
  // allowance) never piles up here however long the stream runs.
  constexpr int64_t kDiv = kAudioPaceDriftDivisor;
  pace_seen_ = std::min(std::max<int64_t>(0, pace_seen_ - gone * (kDiv + 1)) + ms * kDiv, kBound);
  if (pacing_ || pace_seen_ <= PaceMarginMs() * kDiv) return;
  pacing_ = true;
  bool& told = stream_input_ ? pace_told_in_ : pace_told_out_;
  if (told) return;
  told = true;
  Warning(std::u16string(stream_input_ ? u"Input (capture)" : u"Output (playback)") +
          u" audio device runs faster than real time, paced by the system clock: " +
          QuoteIfBlank(stream_input_ ? InDevice : OutDevice));
}

void TZUVAudioPACore::PaceDevice() {
  if (!pacing_ || stream_ == nullptr) return;
  const int64_t lead = static_cast<int64_t>(pace_lead_ms_) - TicksElapsed(pace_tick_, Now());
  const int64_t excess = lead - PaceMarginMs();
  if (excess > 0) Sleep(static_cast<int32_t>(std::min<int64_t>(excess, kAudioBackoffMaxMs)), false);
}

// ---- Sleeping ---------------------------------------------------------------

void TZUVAudioPACore::Sleep(int32_t ms, bool anyWake) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Terminated() || (!anyWake && RequestPending())) return;
    const auto now = Clock::now();
    if (now >= end) return;
    const int32_t left = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1);
    if (Seams.OnWait) Seams.OnWait(left);
    if (waiter_->Wait(left) != wr_Timeout && anyWake) return;
  }
}

bool TZUVAudioPACore::Backoff(int32_t periodMs) {
  const int32_t wait = std::min(backoff_ms_ > 0 ? backoff_ms_ : periodMs, kAudioBackoffMaxMs);
  backoff_ms_ = std::min(wait * 2, kAudioBackoffMaxMs);
  Sleep(wait, false);
  return !Terminated() && !RequestPending();
}

void TZUVAudioPACore::SoftwareClock() {
  for (;;) {
    if (Terminated()) return;
    TZUVAudioMode m = CurrentMode();
    uint32_t period = static_cast<uint32_t>(
        m == AMODE_STOP ? kAudioIdlePeriodMs
                        : (m == AMODE_PLAY ? OutFactor : InFactor) * kAudioBlockMs);
    uint32_t elapsed = TicksElapsed(start_tick_, Now());
    const int32_t wait = static_cast<int32_t>(period - elapsed % period);
    if (Seams.OnWait) Seams.OnWait(wait);
    if (waiter_->Wait(wait) != wr_Timeout || Terminated()) return;
    const uint32_t now = Now();
    elapsed = TicksElapsed(start_tick_, now);
    m = CurrentMode();
    period = static_cast<uint32_t>(m == AMODE_STOP
                                       ? kAudioIdlePeriodMs
                                       : (m == AMODE_PLAY ? OutFactor : InFactor) * kAudioBlockMs);
    if (elapsed < period) continue;
    if (m == AMODE_PLAY) {
      DrainClock(now);
    } else {
      if (m == AMODE_STOP) {
        Raise(Events.OnIdleTick);
      } else {
        Raise(Events.OnCaptureLevel, uint32_t{0}, m);
      }
      start_tick_ += elapsed / period * period;
    }
  }
}

void TZUVAudioPACore::DrainClock(uint32_t now) {
  constexpr int32_t kBatch = 64;
  void* batch[kBatch];
  int64_t due = TicksElapsed(start_tick_, now) / kAudioBlockMs;
  int32_t taken = 0;
  bool dry = false;
  while (due > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(due, kBatch));
    int32_t got = 0;
    while (got < want) {
      const int32_t k = queue_.PopArray(batch + got, want - got);
      if (k <= 0) break;
      got += k;
    }
    if (got > 0) Pool.FreeList.PutArray(batch, got);
    start_tick_ += static_cast<uint32_t>(got) * kAudioBlockMs;
    clock_blocks_ += got;
    due -= got;
    taken += got;
    if (clock_blocks_ >= OutFactor) {
      clock_blocks_ %= OutFactor;
      Raise(Events.OnPlayLevel, uint32_t{0}, AMODE_PLAY);
    }
    if (got < want) {
      dry = true;
      break;
    }
  }
  // Time the queue stood empty is no credit: blocks queued later are
  // discarded at their real-time pace too, not all at once.
  if (dry) start_tick_ += static_cast<uint32_t>(due) * kAudioBlockMs;
  if (taken == 0 && queue_.Count() == 0) {
    queue_reset_.store(true);
    Raise(Events.OnPlayLevel, kAudioLevelQueued, AMODE_PLAY);
  }
}
