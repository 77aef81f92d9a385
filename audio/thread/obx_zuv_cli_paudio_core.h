// Inside the audio thread (obx_zuv_cli_paudio.h): everything the thread
// touches lives in this one heap object, so that a thread stuck in PortAudio
// can be parked with all of it while its owner goes. Included by the
// thread's sources and its test access only.
//
// Sources: obx_zuv_cli_paudio.cpp (construction, ending and parking, the
// requests, the queue operations), obx_zuv_cli_paudio_loop.cpp (the loop,
// stream open and close, the passes, the software clock).
#pragma once

#include <portaudio.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "audio/devices/obx_zuv_paudio_rt.h"
#include "audio/dsp/obx_hpf.h"
#include "audio/dsp/obx_unaDTMF.h"
#include "audio/resample/obx_zuv_audio_convert.h"
#include "audio/thread/obx_zuv_cli_paudio.h"
#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/waiters/obx_waiter2_linux.h"

class TZUVAudioPACore {
 public:
  TZUVAudioPACore(uint32_t flags, const std::string& stderrFile, TObxPoolBuffers& pool,
                  const TZUVCfgAudioParams& audio, const TZUVSystemParameters& system,
                  TZUVAudioPAEvents events, TZUVAudioPASeams seams);
  // Only for a core whose threads have ended (or never ran): closes the
  // stream and frees the device layer.
  ~TZUVAudioPACore();
  TZUVAudioPACore(const TZUVAudioPACore&) = delete;
  TZUVAudioPACore& operator=(const TZUVAudioPACore&) = delete;

  // ---- The settings, normalised at construction; fixed afterwards.
  const std::string StderrFile;
  TObxPoolBuffers& Pool;
  const TZUVAudioPAEvents Events;
  const TZUVAudioPASeams Seams;
  std::u16string InDevice, OutDevice;
  int32_t InRate = 0, OutRate = 0;
  TZUVAudioConvertQuality InQuality = acq_SUPER, OutQuality = acq_SUPER;
  int32_t InFactor = 2, OutFactor = 2;
  int32_t InLatency = 0, OutLatency = 0;  // NormDeviceLatency: < 0 device default
  float OutGainK = 1.0f;
  bool DtmfEnabled = false;
  int32_t OutDelayConst = 0;
  bool ReinitAudioEngine = false;
  int32_t PreCapturedBlocks = 0;
  bool LogDeviceLatency = false;
  bool LogDetectorTime = false;

  // ---- Threads.
  void StartThreads();
  static void* AudioEntry(void* self);
  static void* AborterEntry(void* self);
  void Terminate();
  // Until the audio thread's loop ended; false after ms.
  bool WaitAudioDone(int32_t ms);
  // Parks the core unless its audio thread ended meanwhile (then false):
  // events off, the threads release themselves when they end.
  bool Park();
  // Joins both threads (their loops have ended or are ending).
  void JoinThreads();
  bool Done() const;  // both threads ended (or never ran)

  // ---- Requests (the owner's thread).
  struct TReqSlot {
    bool Active = false;
    bool Reported = false;
    uint32_t Since = 0;
    int32_t Limit = 0;
  };
  void Request(TZUVAudioRequest request, int32_t limitMs);
  // Time-outs reported by this call.
  int32_t CheckRequests(uint32_t now);
  bool WaitRequestsDone(int32_t ms);
  // The audio thread takes a request (false: none) and marks it carried out.
  bool Take(TZUVAudioRequest request);
  void DoneRequest(TZUVAudioRequest request);
  bool RequestPending() const { return req_bits_.load(std::memory_order_acquire) != 0; }
  bool RequestPending(TZUVAudioRequest r) const {
    return (req_bits_.load(std::memory_order_acquire) & (1u << r)) != 0;
  }

  // ---- Events.
  template <typename F, typename... A>
  void Raise(const F& f, A&&... args) {
    if (!f) return;
    std::lock_guard<std::mutex> hold(events_lock_);
    if (!events_on_) return;
    f(std::forward<A>(args)...);
  }
  bool RaiseToneQuery(TZUVAudioToneParams& tone);
  // OnError; without a handler the text is raised as an exception on the
  // owner's thread and dropped on the audio thread.
  void Error(const std::u16string& text);
  void Warning(const std::u16string& text) { Raise(Events.OnWarning, text); }
  void Debug(const std::u16string& text) { Raise(Events.OnDebug, text); }
  void EventsOff();

  // ---- The audio thread.
  void Execute();
  void Pass();
  // The pending requests, in the loop's order.
  void ServeRequests();
  // A start request's work: opens a stream of the kind only if the mode
  // still needs one, after resolving the device.
  void StartStream(bool isInput);
  // Device lookup (re-creating the device layer under ReinitAudioEngine);
  // reports a missing device, leaves DeviceIndex -1 then.
  void ResolveDevice(bool isInput);
  void OpenStream(bool isInput, TZUVAudioMode mode, bool silent);
  // clearQueue false: the queue already holds the next stream's blocks.
  void AbortClose(bool clearQueue = true);
  void StopClose();
  void CapturePass(TZUVAudioMode mode);
  void PlaybackPass();
  // Until the card holds a whole capture buffer of frames, sleeps on the
  // waiter instead of in the read, so that a request is served at once;
  // true when a request or termination ended the wait (the pass ends
  // without a read).
  bool AwaitCaptureBuffer(int32_t frames);
  // Writes one buffer: the level bookkeeping, the tone interleave, the write
  // and its level event. src: blocks (1..OutFactor; 0 for OutFactor) x
  // (Rate div 25) mono frames. True for success or an underflow (counted);
  // false with the error.
  bool WriteBuffer(const int16_t* src, uint32_t level, PaError& error, int32_t blocks = 0);
  // Converts blocks (1..OutFactor) of engine samples into device_f_, block
  // by block; a converter error gives silence and Ok false.
  TZUVConvertResult PlaybackBlocks(const float* in, int32_t blocks, bool silence);
  // One buffer of silence, or blocks (1..OutFactor) of it (through the
  // converter when there is one).
  bool WriteSilence(PaError& error, int32_t blocks = 0);
  // What the card still holds to play (ms), from what was written and the
  // time since: the card plays in real time, and an underflow empties it.
  int32_t DeviceBacklogMs(uint32_t now) const;
  // An empty queue while the card still holds more than kAudioPlayCommitMs:
  // sleeps until blocks come, the card runs low or the detector time falls
  // due; true when it slept, and the pass ends without a write.
  bool HoldEmptyQueue();
  // The write-error handling: report, close, pause, reopen.
  void WriteFailed(PaError e);
  // Pacing a device that runs ahead of real time. Its lead is the audio the
  // stream moved less the time that passed meanwhile (never below 0, so
  // idle time is no credit), counted after each read or write that moved
  // ms of audio (PaceAccount) from the stream's open (PaceReset). A stream
  // whose lead, with the time counted a drift allowance fast, passes the
  // margin is paced from then on: after each pass PaceDevice sleeps on the
  // waiter until the lead is back at the margin, so a request or
  // termination still ends the sleep at once. The device is named once per
  // direction ("WARNING: AUDIO: ... faster than real time ...").
  void PaceReset();
  void PaceAccount(int32_t ms);
  void PaceDevice();
  int32_t PaceMarginMs() const;
  void SoftwareClock();
  void DrainClock(uint32_t now);
  // The pause after a failure: one buffer period, doubling up to 2 s; false
  // when a request or termination ended it.
  bool Backoff(int32_t periodMs);
  void BackoffReset() { backoff_ms_ = 0; }
  // Sleeps up to ms on the waiter; anyWake: return at any wake, else only
  // at a request or termination.
  void Sleep(int32_t ms, bool anyWake);
  uint32_t Now() const { return Seams.Clock(); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  TZUVAudioMode CurrentMode() const {
    return static_cast<TZUVAudioMode>(mode_.load(std::memory_order_acquire));
  }
  bool StreamOpen() const { return stream_ != nullptr; }

  // ---- Shared between the owner's thread and the audio thread.
  std::atomic<uint8_t> mode_{AMODE_STOP};
  std::atomic<bool> hung_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> queue_reset_{true};
  std::atomic<int32_t> play_buffer_limit_{0};
  std::atomic<int32_t> prebuffer_start_{0};   // buffers of silence after a play start
  std::atomic<int32_t> lead_start_{0};        // blocks of silence instead, when none
  std::atomic<int32_t> prebuffer_blocks_{0};  // the two in blocks
  std::atomic<int32_t> drop_pending_{0};
  std::atomic<int32_t> skipped_at_limit_{0};
  std::atomic<int32_t> skipped_queue_full_{0};
  std::atomic<int32_t> stream_latency_ms_{0};
  std::atomic<bool> play_silent_req_{false};  // handed with the play request
  std::atomic<bool> play_silent_{false};      // the open stream's
  std::atomic<bool> test_tone_{false};
  std::atomic<bool> tone_level_pending_{false};
  TObxPoolFifo queue_;
  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;

  // ---- The audio thread's own.
  std::unique_ptr<TZUVAudioRT> devices_;
  int32_t device_index_ = -1;
  bool stream_input_ = false;
  // The mode the open stream runs in, for its close event: the shared mode
  // may already name the next stream when this one closes.
  TZUVAudioMode stream_mode_ = AMODE_STOP;
  uint32_t start_tick_ = 0;
  uint32_t last_write_tick_ = 0;
  int32_t clock_blocks_ = 0;
  int32_t played_blocks_ = 0;
  int32_t detector_ms_ = 0;
  int32_t xrun_count_ = 0;
  int32_t write_count_ = 0;
  uint32_t level_prev_ = 0;
  uint32_t level_reported_ = 0;
  int32_t prebuffer_left_ = 0;
  int32_t lead_left_ = 0;  // blocks of the lead still to write
  int32_t backlog_ms_ = 0;     // DeviceBacklogMs at backlog_tick_
  bool all_out_told_ = false;  // kAudioLevelAllOut raised since the last write of blocks
  uint32_t backlog_tick_ = 0;  // the end of the last write
  bool tone_active_ = false;
  TZUVAudioToneParams tone_params_;
  int32_t backoff_ms_ = 0;
  int32_t pace_lead_ms_ = 0;    // the stream's lead on real time
  int64_t pace_seen_ = 0;       // the same on a clock the drift allowance fast,
                                // in 1/kAudioPaceDriftDivisor ms
  uint32_t pace_tick_ = 0;      // when both were counted
  bool pacing_ = false;         // the open stream is paced
  bool pace_told_in_ = false;   // the capture device was named as running ahead
  bool pace_told_out_ = false;  // the playback device likewise
  // The playback device failed and has not written since: the thread
  // reopens it after its pauses instead of running the software clock,
  // which would keep telling the owner that audio plays.
  bool play_lost_ = false;
  void PlayDeviceFailed();
  int32_t WriteStallMs() const;  // a write that took longer: the card hung
  void ReopenLostPlayback();
  // A retry's errors repeat the failure already logged.
  std::atomic<bool> reopen_quiet_{false};
  TZUVStreamConverter conv_;
  unaDspDTMFDecoder dtmf_;
  TToneTable tone_;
  float engine_[kAudioMaxEngineSamples] = {};
  float device_f_[kAudioMaxDeviceFrames] = {};
  int16_t device_16_[kAudioMaxDeviceFrames] = {};
  int16_t stereo_[2 * kAudioMaxDeviceFrames] = {};
  int16_t zero_16_[kAudioMaxDeviceFrames] = {};
  float zero_f_[kAudioMaxEngineSamples] = {};
  void* blocks_[kAudioMaxFactor] = {};

  // The stream, written by the audio thread under stream_lock_; the helper
  // thread aborts it under the same lock.
  std::mutex stream_lock_;
  PaStream* stream_ = nullptr;

  // What the owner may read of the open stream: set after a successful
  // open, cleared before a close. Its lock is never held while PortAudio
  // is called.
  void PublishStream(const TZUVAudioStreamState& state);
  TZUVAudioStreamState PublishedStream() const;
  mutable std::mutex state_lock_;
  TZUVAudioStreamState published_;

 private:
  // Requests: lock order: never held with the event lock.
  mutable std::mutex req_lock_;
  std::condition_variable req_cv_;
  TReqSlot queued_[kAudioRequestCount];
  TReqSlot serving_[kAudioRequestCount];
  std::atomic<uint32_t> req_bits_{0};

  std::mutex events_lock_;
  bool events_on_ = true;

 public:
  // The helper thread that aborts the stream for SetHardwareHung.
  void AskAbort();
  void AborterLoop();
  void StopAborter();

 private:
  std::mutex abort_lock_;
  std::condition_variable abort_cv_;
  bool abort_wanted_ = false;
  bool abort_stop_ = false;

  // Thread ends and parking.
  void ExitThread(bool& done);
  mutable std::mutex exit_lock_;
  std::condition_variable exit_cv_;
  bool parked_ = false;
  bool audio_done_ = true;
  bool aborter_done_ = true;
  bool threads_started_ = false;
  pthread_t thread_{};
  pthread_t aborter_{};
};
