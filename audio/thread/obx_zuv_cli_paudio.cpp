/*
 * Implements the owner's side of the audio thread: setup from the settings, the start and end of
 * two system threads, the requests and the hand-over of playback blocks. A request stores the new
 * mode and then records a timed slot and wakes the audio thread; Take moves the slot from queued
 * to serving and DoneRequest closes it, while CheckRequests reports whichever slot is overdue in
 * either place. The calls on TZUVAudioPA go to a separately allocated core, because that core must
 * outlive its owner when the audio thread does not end in time. In that case it is parked in a
 * process-wide list, otherwise both threads are joined before it is freed.
 */
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "audio/devices/obx_pa_backend.h"
#include "audio/thread/obx_zuv_cli_paudio_core.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

// The parked cores: never destroyed, so a thread stuck in PortAudio never
// wakes into freed memory; reachable from here, so leak checkers see no
// leak.
struct TParked {
  // Guards Cores and pairs with Ended. Lock order: this lock may be held while a core's exit_lock_
  // is taken (WaitParkedFinished does so through Done), so exit_lock_ must never be held when this
  // one is acquired.
  std::mutex Lock;
  std::condition_variable Ended;
  std::vector<TZUVAudioPACore*> Cores;
};

TParked& Parked() {
  static TParked* parked = new TParked();
  return *parked;
}

TZUVAudioConvertQuality QualityOf(int32_t q) {
  // A value outside the table has no converter ("Resample mode {3}" at the
  // open); it must not wrap into the table.
  if (q < acq_NO || q > acq_SUPER) return static_cast<TZUVAudioConvertQuality>(255);
  return static_cast<TZUVAudioConvertQuality>(q);
}

// The normaliser works in 64 bits; a result above INT32_MAX becomes 0 instead of being narrowed to
// some unrelated, possibly negative, rate.
int32_t RateOf(int32_t rate) {
  const int64_t r = NormSampleRate(rate);
  return r > INT32_MAX ? 0 : static_cast<int32_t>(r);
}

}  // namespace

// ==== The core ===============================================================

TZUVAudioPACore::TZUVAudioPACore(uint32_t flags, const std::string& stderrFile,
                                 TObxPoolBuffers& pool, const TZUVCfgAudioParams& audio,
                                 const TZUVSystemParameters& system, TZUVAudioPAEvents events,
                                 TZUVAudioPASeams seams)
    : StderrFile(stderrFile),
      Pool(pool),
      Events(std::move(events)),
      Seams([&seams] {
        // The default clock goes in before the parameter is moved, so Seams holds a callable clock
        // from its first moment and later code need not test for an empty one.
        if (!seams.Clock) seams.Clock = [] { return GetTickMs(); };
        return std::move(seams);
      }()),
      queue_(&pool, kAudioQueueBlockItems) {
  // May raise when PortAudio cannot start. No thread exists yet, so the members already built
  // simply unwind.
  devices_ = std::make_unique<TZUVAudioRT>(stderrFile);
  waiter_ = CreateEventWaiter(0, "Audio thread");
  // Input.
  InDevice = audio.InDevice;
  InRate = RateOf(audio.InSampleRate);
  InQuality = QualityOf(audio.InQuality);
  InFactor = NormAudioFactor(audio.InFactor);
  InLatency = NormDeviceLatency(audio.InDeviceLatency);
  // The flag wins over the setting: with kAudioFlagNoDtmf the decoder stays off even if the
  // configuration enables it.
  DtmfEnabled = audio.InDtmfEnabled && (flags & kAudioFlagNoDtmf) == 0;
  dtmf_.SetSilenceThreshold(NormDtmfSilenceThreshold(audio.InDtmfSilenceThreshold));
  dtmf_.SetQualityThreshold(NormDtmfQualityThreshold(audio.InDtmfQualityThreshold));
  dtmf_.SetFactor(NormDtmfFactor(audio.InDtmfFactor));
  dtmf_.OnDigit = [this](char16_t digit, float) { Raise(Events.OnDtmfDigit, digit); };
  // Blocks are 40 ms and the conversion rounds to the nearest: a clamped time of 500 ms gives (500
  // + 20) div 40 = 13 blocks. A result of 0 makes TrimPreCaptured empty the queue altogether.
  PreCapturedBlocks = MsToBlocks(ClampPreCapturedTime(audio.InPreCapturedTime));
  // Output.
  OutDevice = audio.OutDevice;
  OutRate = RateOf(audio.OutSampleRate);
  OutQuality = QualityOf(audio.OutQuality);
  OutFactor = NormAudioFactor(audio.OutFactor);
  OutLatency = NormDeviceLatency(audio.OutDeviceLatency);
  OutGainK = ClampOutGainK(audio.OutGainK);
  play_buffer_limit_.store(MsToBlocks(NormOutBufferLimitTime(audio.OutBufferLimitTime)));
  OutDelayConst = NormOutDelayConst(audio.OutDelayConst);
  ReinitAudioEngine = audio.ReinitAudioEngine;
  LogDeviceLatency = system.LogAudioDeviceLatency;
  LogDetectorTime = system.LogAudioDetectorTime;
  // The converters' filter tables are designed here, before the thread
  // runs, not in the first stream opens: the first one that a reception
  // waits for (speech that comes while capture opens at start) would sound
  // that much later than every later one.
  TZUVStreamConverter::Prepare(InQuality, InRate);
  TZUVStreamConverter::Prepare(OutQuality, OutRate);
}

// Runs when no thread uses the core any more: after JoinThreads, or after a failed start. The
// stream is aborted before the device layer beneath it is destroyed, and an error from the abort
// is swallowed because a destructor must not throw.
TZUVAudioPACore::~TZUVAudioPACore() {
  try {
    AbortClose();
  } catch (...) {
  }
  conv_.Close();
  devices_.reset();
}

// ---- Threads ----------------------------------------------------------------

void TZUVAudioPACore::StartThreads() {
  {
    // Both flags are lowered before either thread exists; lowering them later could overwrite the
    // "done" of a thread that ended quickly, and a wait for it would then run into its time-out.
    std::lock_guard<std::mutex> hold(exit_lock_);
    audio_done_ = false;
    aborter_done_ = false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Exception("Audio thread: pthread_attr_init failed");
  pthread_attr_setstacksize(&attr, kAudioStackSize);
  int r = CreateWorkerPthread("audio", &thread_, &attr, &TZUVAudioPACore::AudioEntry, this);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    {
      // Nothing was started, so both flags go back to done and no later wait expects an exit that
      // cannot come.
      std::lock_guard<std::mutex> hold(exit_lock_);
      audio_done_ = aborter_done_ = true;
    }
    RaiseThreadStartError("Audio", r);
  }
  r = CreateWorkerPthread("audio-abort", &aborter_, nullptr, &TZUVAudioPACore::AborterEntry, this);
  if (r != 0) {
    // The audio thread already runs, so it must be ended and joined before the exception leaves:
    // the constructor's unwinding frees the core it works on.
    Terminate();
    pthread_join(thread_, nullptr);
    {
      std::lock_guard<std::mutex> hold(exit_lock_);
      aborter_done_ = true;
    }
    RaiseThreadStartError("Audio abort", r);
  }
  // Set only when both threads run. JoinThreads relies on it to know there is something to join,
  // AskAbort to choose between the helper and a direct abort, and Error to recognise the audio
  // thread.
  threads_started_ = true;
}

void* TZUVAudioPACore::AudioEntry(void* self) {
  auto* c = static_cast<TZUVAudioPACore*>(self);
  SetCurrentThreadName("audio");
  c->Execute();
  // Must stay the last use of the core here: once the done flag is up, the owner goes on to join
  // this thread and free the core.
  c->ExitThread(c->audio_done_);
  return nullptr;
}

void* TZUVAudioPACore::AborterEntry(void* self) {
  auto* c = static_cast<TZUVAudioPACore*>(self);
  SetCurrentThreadName("audio-abort");
  c->AborterLoop();
  c->ExitThread(c->aborter_done_);
  return nullptr;
}

// Decides under exit_lock_ who releases the system thread. Park tests audio_done_ and sets parked_
// under the same lock, so either Park sees the thread finished and the owner joins it, or the
// thread sees parked_ and detaches itself; never both, never neither.
void TZUVAudioPACore::ExitThread(bool& done) {
  bool parked;
  {
    std::lock_guard<std::mutex> hold(exit_lock_);
    done = true;
    parked = parked_;
    // Nobody joins a parked thread: it releases itself.
    if (parked) pthread_detach(pthread_self());
    exit_cv_.notify_all();
  }
  if (parked) {
    TParked& p = Parked();
    // WaitParkedFinished tests the done flags while holding this lock. Taking it before notifying
    // keeps the notification from falling between that test and the sleep, where it would be lost.
    // exit_lock_ has been released by now, as the lock order requires.
    std::lock_guard<std::mutex> hold(p.Lock);
    p.Ended.notify_all();
  }
}

void TZUVAudioPACore::Terminate() {
  // The flag is stored before the wake, so a thread that wakes finds it set. Calling this again
  // does no harm.
  terminated_.store(true, std::memory_order_release);
  waiter_->Wake();
}

// Waits for the flag rather than joining, because pthread_join has no time limit and a thread
// stuck in a device call would block the owner for good.
bool TZUVAudioPACore::WaitAudioDone(int32_t ms) {
  std::unique_lock<std::mutex> hold(exit_lock_);
  return exit_cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return audio_done_; });
}

// Hands the core over to its own threads. False means the audio thread ended after the owner's
// wait gave up; nothing has changed then and the caller must join as usual. After true the caller
// must give up ownership without deleting, since the list holds a plain pointer.
bool TZUVAudioPACore::Park() {
  {
    std::lock_guard<std::mutex> hold(exit_lock_);
    if (audio_done_) return false;
    parked_ = true;
  }
  // Takes events_lock_ and so waits for a handler that is running; once it returns, the owner's
  // callbacks are no longer entered and what they refer to may go away.
  EventsOff();
  {
    std::lock_guard<std::mutex> hold(abort_lock_);
    // Set after parked_, so the helper always finds parked_ true when it leaves and detaches
    // itself as well.
    abort_stop_ = true;
  }
  abort_cv_.notify_all();
  TParked& p = Parked();
  std::lock_guard<std::mutex> hold(p.Lock);
  p.Cores.push_back(this);
  return true;
}

void TZUVAudioPACore::JoinThreads() {
  if (!threads_started_) return;
  // The audio thread is joined first, while the helper can still carry out an abort; only then is
  // the helper told to stop.
  pthread_join(thread_, nullptr);
  StopAborter();
  pthread_join(aborter_, nullptr);
  threads_started_ = false;
}

void TZUVAudioPACore::PublishStream(const TZUVAudioStreamState& state) {
  // The whole struct is copied under one small lock, so a reader gets fields that belong together
  // and never waits on stream_lock_, which an abort may hold for long.
  std::lock_guard<std::mutex> hold(state_lock_);
  published_ = state;
}

TZUVAudioStreamState TZUVAudioPACore::PublishedStream() const {
  std::lock_guard<std::mutex> hold(state_lock_);
  return published_;
}

bool TZUVAudioPACore::Done() const {
  std::lock_guard<std::mutex> hold(exit_lock_);
  return audio_done_ && aborter_done_;
}

// ---- The helper that aborts the stream ---------------------------------------

void TZUVAudioPACore::AskAbort() {
  if (!threads_started_) {
    // No threads (a test drives the passes): the caller is the only user.
    std::lock_guard<std::mutex> hold(stream_lock_);
    if (stream_ != nullptr) PaBackend().AbortStream(stream_);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(abort_lock_);
    // A flag, not a count: several calls before the helper wakes lead to one abort.
    abort_wanted_ = true;
  }
  abort_cv_.notify_all();
}

void TZUVAudioPACore::AborterLoop() {
  std::unique_lock<std::mutex> hold(abort_lock_);
  for (;;) {
    abort_cv_.wait(hold, [this] { return abort_wanted_ || abort_stop_; });
    // Stopping takes precedence, so an abort still wanted at that moment is dropped.
    if (abort_stop_) return;
    // Cleared before the abort starts: a call to AskAbort while the abort is running sets it again
    // and gets another round. abort_lock_ is released meanwhile, so that call does not wait for
    // the device.
    abort_wanted_ = false;
    hold.unlock();
    {
      // A device stuck in a write may hold the abort up as well; only this
      // thread waits then, never the owner.
      std::lock_guard<std::mutex> s(stream_lock_);
      if (stream_ != nullptr) PaBackend().AbortStream(stream_);
    }
    hold.lock();
  }
}

void TZUVAudioPACore::StopAborter() {
  {
    std::lock_guard<std::mutex> hold(abort_lock_);
    abort_stop_ = true;
  }
  abort_cv_.notify_all();
}

// ---- Events -----------------------------------------------------------------

void TZUVAudioPACore::EventsOff() {
  std::lock_guard<std::mutex> hold(events_lock_);
  events_on_ = false;
}

// False when there is no handler or events are switched off. The handler runs with events_lock_
// held, a plain mutex, so it must not call anything that takes this lock again on the same thread.
bool TZUVAudioPACore::RaiseToneQuery(TZUVAudioToneParams& tone) {
  if (!Events.OnToneQuery) return false;
  std::lock_guard<std::mutex> hold(events_lock_);
  if (!events_on_) return false;
  return Events.OnToneQuery(tone);
}

void TZUVAudioPACore::Error(const std::u16string& text) {
  // While reopen_quiet_ is set the text is dropped altogether, neither reported nor thrown.
  if (reopen_quiet_.load()) return;
  if (!Events.OnError) {
    const bool onThread = threads_started_ && pthread_equal(pthread_self(), thread_);
    // Without a handler the error becomes an exception for the calling thread. On the audio thread
    // there is no caller to receive it, so it is dropped there.
    if (!onThread) throw Exception(UnicodeToExceptionText(text));
    return;
  }
  Raise(Events.OnError, text);
}

// ---- Requests ---------------------------------------------------------------

void TZUVAudioPACore::Request(TZUVAudioRequest request, int32_t limitMs) {
  {
    // Callers store the new mode before coming here, because the thread judges a request by the
    // mode it then finds. Example for the slot: a start asked at tick 1000 with a limit of 1500
    // and asked again at 1400 while still queued remains due at 2500, not 2900.
    std::lock_guard<std::mutex> hold(req_lock_);
    TReqSlot& q = queued_[request];
    // A request still waiting keeps its start, so the older one is timed;
    // one already reported starts a new slot (each request reports once).
    if (!q.Active || q.Reported) {
      q.Active = true;
      q.Reported = false;
      q.Since = Now();
      q.Limit = limitMs;
    }
    // Set under the same lock as the slot, so Take never sees a bit whose slot is not yet filled.
    req_bits_.fetch_or(1u << request, std::memory_order_acq_rel);
  }
  waiter_->Wake();
}

// Moves the request from queued to serving with its start, limit and reported mark. The time-out
// therefore covers both the wait and the work, a request already reported is not reported again,
// and a new request of the same kind can queue while this one is being served.
bool TZUVAudioPACore::Take(TZUVAudioRequest request) {
  if (!RequestPending(request)) return false;
  std::lock_guard<std::mutex> hold(req_lock_);
  req_bits_.fetch_and(~(1u << request), std::memory_order_acq_rel);
  if (!queued_[request].Active) return false;
  serving_[request] = queued_[request];
  queued_[request].Active = false;
  return true;
}

void TZUVAudioPACore::DoneRequest(TZUVAudioRequest request) {
  {
    std::lock_guard<std::mutex> hold(req_lock_);
    // Only the serving slot is closed; a newer request of the same kind stays queued and active.
    serving_[request].Active = false;
  }
  req_cv_.notify_all();
}

// Returns how many requests were reported by this call. A slot falls due when the elapsed time
// equals its limit. It stays active after the report, so WaitRequestsDone goes on waiting for it
// until the thread finishes it.
int32_t TZUVAudioPACore::CheckRequests(uint32_t now) {
  struct TDue {
    TZUVAudioRequest Request;
    int32_t Limit;
  };
  // Large enough for every slot of both tables to fall due in one call.
  TDue due[2 * kAudioRequestCount];
  int32_t n = 0;
  {
    std::lock_guard<std::mutex> hold(req_lock_);
    for (TReqSlot* slots : {queued_, serving_}) {
      for (int32_t i = 0; i < kAudioRequestCount; ++i) {
        TReqSlot& s = slots[i];
        if (!s.Active || s.Reported ||
            TicksElapsed(s.Since, now) < static_cast<uint32_t>(s.Limit)) {
          continue;
        }
        s.Reported = true;
        due[n++] = {static_cast<TZUVAudioRequest>(i), s.Limit};
      }
    }
  }
  // Reporting happens after req_lock_ is released, since the error handler may take its own locks
  // or make a request. The state is marked hung and the queue emptied before the text goes out, so
  // a handler already sees the result.
  for (int32_t i = 0; i < n; ++i) {
    hung_.store(true, std::memory_order_release);
    queue_.Clear();
    queue_reset_.store(true, std::memory_order_release);
    Error(std::u16string(AudioRequestTag(due[i].Request)) + u": timeout: " +
          IntToStrU(due[i].Limit));
  }
  return n;
}

bool TZUVAudioPACore::WaitRequestsDone(int32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool timedOut = false;
  for (;;) {
    // Takes req_lock_ itself, so it has to run before the lock below. One time-out makes the final
    // result false even if the request is carried out later.
    if (CheckRequests(Now()) > 0) timedOut = true;
    std::unique_lock<std::mutex> hold(req_lock_);
    bool active = false;
    // Stays -1 when every active slot has been reported; the wait then lasts until DoneRequest
    // signals or the deadline passes.
    int64_t next = -1;  // ms to the earliest time-out not yet reported
    const uint32_t now = Now();
    for (const TReqSlot* slots : {queued_, serving_}) {
      for (int32_t i = 0; i < kAudioRequestCount; ++i) {
        const TReqSlot& s = slots[i];
        if (!s.Active) continue;
        active = true;
        if (s.Reported) continue;
        const int64_t left =
            static_cast<int64_t>(s.Limit) - static_cast<int64_t>(TicksElapsed(s.Since, now));
        if (next < 0 || left < next) next = std::max<int64_t>(left, 0);
      }
    }
    if (!active) return !timedOut;
    const auto now_c = std::chrono::steady_clock::now();
    if (now_c >= deadline) return false;
    auto until = deadline;
    // One extra millisecond, so the slot is really due on waking and the loop does not spin just
    // short of it. With a limit of 1500 and 1200 elapsed the sleep is at most 301 ms, less if the
    // deadline is nearer.
    if (next >= 0) until = std::min(until, now_c + std::chrono::milliseconds(next + 1));
    req_cv_.wait_until(hold, until);
  }
}

// ==== TZUVAudioPA =============================================================

TZUVAudioPA::TZUVAudioPA(uint32_t flags, const std::string& stderrFile, TObxPoolBuffers& pool,
                         const TZUVCfgAudioParams& audio, const TZUVSystemParameters& system,
                         TZUVAudioPAEvents events, TZUVAudioPASeams seams)
    : core_(std::make_unique<TZUVAudioPACore>(flags, stderrFile, pool, audio, system,
                                              std::move(events), std::move(seams))) {
  // Started only once the core is complete. If this throws, core_ is destroyed as a finished
  // member, which is sound because StartThreads leaves no thread behind on failure.
  if (core_->Seams.StartThread) core_->StartThreads();
}

TZUVAudioPA::~TZUVAudioPA() {
  TZUVAudioPACore* c = core_.get();
  if (c == nullptr) return;
  try {
    c->Terminate();
    if (!c->WaitAudioDone(kAudioHungWaitMs)) {
      // Must precede Park, which switches the events off.
      c->Raise(c->Events.OnThreadHung);
      if (c->Park()) {
        // The parked list keeps the core from here on; deleting it would free memory that a stuck
        // thread may still return to.
        core_.release();
        return;
      }
    }
    c->JoinThreads();
    core_.reset();
  } catch (...) {
    // Destructors never throw; a core that could not be ended stays.
    if (core_ && !core_->Done()) core_.release();
  }
}

int32_t TZUVAudioPA::CaptStart() {
  TZUVAudioPACore& c = *core_;
  // Each request first reports older ones that are overdue, so a time-out is not hidden by the
  // mode change that follows.
  c.CheckRequests(c.Now());
  const TZUVAudioMode m = c.CurrentMode();
  switch (m) {
    case AMODE_CAPT:
      break;
    case AMODE_CAPT_BACK:
      // The open stream is kept; only what the pass does with the blocks
      // changes.
      c.mode_.store(AMODE_CAPT, std::memory_order_release);
      c.waiter_->Wake();
      break;
    case AMODE_STOP:
      // The mode goes before the request: a thread that took the request first would still find
      // STOP and see no need for a stream.
      c.mode_.store(AMODE_CAPT, std::memory_order_release);
      c.Request(ar_StartCapt, kAudioStartTimeoutMs);
      break;
    default:
      c.Error(u"CaptStart: mode is " + AudioModeName(m) + u"; must be STOP or CAPT_BACK");
      break;
  }
  return -1;
}

int32_t TZUVAudioPA::CaptStartBack() {
  TZUVAudioPACore& c = *core_;
  c.CheckRequests(c.Now());
  const TZUVAudioMode m = c.CurrentMode();
  if (m == AMODE_CAPT_BACK) return 0;
  // Emptied before the mode is checked, so a call in PLAY reports its error and also discards the
  // blocks waiting to be played.
  c.queue_.Clear();
  switch (m) {
    case AMODE_CAPT:
      c.mode_.store(AMODE_CAPT_BACK, std::memory_order_release);
      c.waiter_->Wake();
      break;
    case AMODE_STOP:
      c.queue_reset_.store(true, std::memory_order_release);
      c.mode_.store(AMODE_CAPT_BACK, std::memory_order_release);
      c.Request(ar_StartCaptBack, kAudioStartTimeoutMs);
      break;
    default:
      c.Error(u"CaptStartBack: mode is " + AudioModeName(m) + u"; must be STOP or CAPT");
      break;
  }
  return -1;
}

int32_t TZUVAudioPA::CaptStop() {
  TZUVAudioPACore& c = *core_;
  c.CheckRequests(c.Now());
  const TZUVAudioMode m = c.CurrentMode();
  c.queue_.Clear();
  if (m == AMODE_STOP) return 0;
  if (m == AMODE_PLAY) {
    c.Error(u"CaptStop: mode is " + AudioModeName(m) + u"; must be CAPT or CAPT_BACK");
    return -1;
  }
  c.queue_reset_.store(true, std::memory_order_release);
  c.mode_.store(AMODE_STOP, std::memory_order_release);
  c.Request(ar_StopCapt, AudioStopTimeoutMs(c.InFactor, c.stream_latency_ms_.load()));
  // Emptied a second time because the thread may have queued a captured block between the first
  // clear and the change of mode.
  c.queue_.Clear();
  return -1;
}

int32_t TZUVAudioPA::PlayStart(int32_t prebufferMs, int32_t bufferLimitMs, bool silent,
                               int32_t leadBlocks) {
  TZUVAudioPACore& c = *core_;
  c.CheckRequests(c.Now());
  const TZUVAudioMode m = c.CurrentMode();
  c.queue_reset_.store(true, std::memory_order_release);
  if (m != AMODE_STOP) {
    c.Error(u"PlayStart: mode is " + AudioModeName(m) + u"; must be STOP");
    return -1;
  }
  // Drops still owed by an earlier playback must not eat the first blocks of this one.
  c.drop_pending_.store(0);
  const int32_t buffers = RoundToBuffers(prebufferMs, c.OutFactor);
  // The lead counts only when there is no prebuffer. With OutFactor 3, a prebuffer of 2 buffers
  // gives 6 blocks and no lead; no prebuffer with leadBlocks 5 gives a lead clamped to 3, so 3
  // blocks in all.
  const int32_t lead = buffers > 0 ? 0 : std::clamp(leadBlocks, int32_t{0}, c.OutFactor);
  c.prebuffer_start_.store(buffers);
  c.lead_start_.store(lead);
  c.prebuffer_blocks_.store(buffers * c.OutFactor + lead);
  c.play_buffer_limit_.store(MsToBlocks(bufferLimitMs));
  c.play_silent_req_.store(silent);
  // Stored after all the values above: with the release order, a thread that reads PLAY by an
  // acquiring load also sees this playback's settings.
  c.mode_.store(AMODE_PLAY, std::memory_order_release);
  c.Request(ar_StartPlay, kAudioStartTimeoutMs);
  return -1;
}

int32_t TZUVAudioPA::PlayStop() {
  TZUVAudioPACore& c = *core_;
  c.CheckRequests(c.Now());
  const TZUVAudioMode m = c.CurrentMode();
  // What has not been played yet is discarded, not played out. This happens before the mode check,
  // so it also applies to a call in STOP or in a capture mode.
  c.queue_.Clear();
  if (m == AMODE_STOP) return 0;
  if (m != AMODE_PLAY) {
    c.Error(u"PlayStop: mode is " + AudioModeName(m) + u"; must be PLAY");
    return -1;
  }
  c.queue_reset_.store(true, std::memory_order_release);
  c.mode_.store(AMODE_STOP, std::memory_order_release);
  c.Request(ar_StopPlay, AudioStopTimeoutMs(c.OutFactor, c.stream_latency_ms_.load()));
  c.queue_.Clear();
  return -1;
}

int32_t TZUVAudioPA::StopCurrent() {
  switch (core_->CurrentMode()) {
    case AMODE_CAPT:
    case AMODE_CAPT_BACK:
      return CaptStop();
    case AMODE_PLAY:
      return PlayStop();
    default:
      // In STOP nothing at all is done: unlike a direct CaptStop or PlayStop, the queue is not
      // emptied and time-outs are not checked.
      return 0;
  }
}

void TZUVAudioPA::CheckRequests() {
  core_->CheckRequests(core_->Now());
}

void TZUVAudioPA::CheckRequests(uint32_t now) {
  core_->CheckRequests(now);
}

bool TZUVAudioPA::WaitRequestsDone(int32_t ms) {
  return core_->WaitRequestsDone(ms);
}

void TZUVAudioPA::PlayPCMArray(void* const* blocks, int32_t count) {
  // The one exit that leaves the blocks with the caller; on every later path they are queued or
  // returned to the pool and must not be touched again.
  if (count < 1 || blocks == nullptr) return;
  TZUVAudioPACore& c = *core_;
  TObxBufferPtr& free = c.Pool.FreeList;
  if (c.hung_.load(std::memory_order_acquire)) {
    free.PutArray(blocks, count);
    return;
  }
  const TZUVAudioMode m = c.CurrentMode();
  if (m != AMODE_PLAY) {
    free.PutArray(blocks, count);
    c.Error(u"PlayPCMArray: mode is " + AudioModeName(m) + u"; must be PLAY");
    return;
  }
  const int32_t limit = c.play_buffer_limit_.load();
  int32_t dropped = 0;
  if (limit >= 1) {
    // What earlier calls could not drop goes first.
    const int32_t pending = c.drop_pending_.load();
    // The debt is paid from the front of the new blocks. If it exceeds them, all are dropped and
    // the rest stays owed.
    const int32_t first = std::min(count, pending);
    if (first > 0) {
      free.PutArray(blocks, first);
      c.drop_pending_.store(pending - first);
      blocks += first;
      count -= first;
      dropped += first;
    }
    // Summed in 64 bits, so a very large limit cannot overflow.
    const int64_t threshold = static_cast<int64_t>(limit) + c.prebuffer_blocks_.load() + 2;
    const int64_t total = c.queue_.Count() + count;
    if (total > threshold) {
      int64_t excess = total - threshold;
      // Rounded up to a multiple of 5. Example: limit 25 and prebuffer 6 give a threshold of 33;
      // with 32 queued and 4 new blocks the excess of 3 becomes 5, the 4 new blocks are dropped
      // and 1 stays owed to the next call. Blocks already queued are not removed.
      excess = (excess + kAudioDropRound - 1) / kAudioDropRound * kAudioDropRound;
      const int32_t now = static_cast<int32_t>(std::min<int64_t>(excess, count));
      if (now > 0) {
        free.PutArray(blocks, now);
        blocks += now;
        count -= now;
        dropped += now;
      }
      c.drop_pending_.fetch_add(static_cast<int32_t>(excess - now));
    }
  }
  if (count > 0) {
    c.queue_.PushArray(blocks, count);
    // Cleared only when something was really queued; a call whose blocks were all dropped leaves
    // the reset state as it was.
    c.queue_reset_.store(false, std::memory_order_release);
    c.waiter_->Wake();
  }
  if (dropped > 0) {
    c.skipped_at_limit_.fetch_add(dropped);
    c.Raise(c.Events.OnPlaySkipped);
  }
}

void TZUVAudioPA::ClearQueue() {
  core_->queue_.Clear();
  core_->queue_reset_.store(true, std::memory_order_release);
}

void TZUVAudioPA::TrimPreCaptured() {
  TZUVAudioPACore& c = *core_;
  if (c.PreCapturedBlocks < 1) {
    c.queue_.Clear();
    c.queue_reset_.store(true, std::memory_order_release);
  } else {
    // Blocks may remain after this trim, so unlike the branch above it does not mark the queue as
    // reset.
    c.queue_.DropTo(c.PreCapturedBlocks);
  }
}

void TZUVAudioPA::SetPlayBufferLimit(int32_t ms) {
  core_->play_buffer_limit_.store(MsToBlocks(ms));
}

void TZUVAudioPA::TakeSkippedCounters(int32_t& atLimit, int32_t& queueFull) {
  // Each exchange reads and zeroes in one step, so a block counted meanwhile goes into the next
  // call's result and is not lost. The two counters are not one common snapshot.
  atLimit = core_->skipped_at_limit_.exchange(0);
  queueFull = core_->skipped_queue_full_.exchange(0);
}

TObxPoolFifo& TZUVAudioPA::Queue() {
  return core_->queue_;
}

bool TZUVAudioPA::QueueReset() const {
  return core_->queue_reset_.load(std::memory_order_acquire);
}

int32_t TZUVAudioPA::RoundToPlayBuffer(int32_t ms) const {
  // With OutFactor 3 a buffer lasts 120 ms, so the result is a multiple of 120.
  return BuffersToMs(RoundToBuffers(ms, core_->OutFactor), core_->OutFactor);
}

int32_t TZUVAudioPA::PlayBuffersToMs(int32_t n) const {
  return BuffersToMs(n, core_->OutFactor);
}

int32_t TZUVAudioPA::CaptBuffersToMs(int32_t n) const {
  return BuffersToMs(n, core_->InFactor);
}

void TZUVAudioPA::SetPlaySilent(bool on) {
  TZUVAudioPACore& c = *core_;
  // The request's value first: a stream the thread is opening right now
  // takes it (the open checks it again after storing its own).
  c.play_silent_req_.store(on);
  c.play_silent_.store(on);
}

bool TZUVAudioPA::PlaySilent() const {
  return core_->play_silent_.load();
}

void TZUVAudioPA::SetTestTone(bool on) {
  TZUVAudioPACore& c = *core_;
  // Setting the value it already has must not interrupt the playback, so it ends here.
  if (c.test_tone_.exchange(on) == on) return;
  if (c.CurrentMode() != AMODE_PLAY) return;
  // The stream is reopened with or without its second channel; the thread
  // raises the events of the stop and the restart. No time-out report and
  // no event here: the radio calls this under the lock its tone query takes.
  c.play_silent_req_.store(c.play_silent_.load());
  c.tone_level_pending_.store(true);
  // The mode stays PLAY and the queue is left alone, unlike PlayStop followed by PlayStart: the
  // stop and the start are two separate pending requests, and the queued blocks are kept for the
  // reopened stream.
  c.Request(ar_StopPlay, AudioStopTimeoutMs(c.OutFactor, c.stream_latency_ms_.load()));
  c.Request(ar_StartPlay, kAudioStartTimeoutMs);
}

void TZUVAudioPA::SetHardwareHung(bool on) {
  TZUVAudioPACore& c = *core_;
  const bool was = c.hung_.exchange(on);
  // Only the change from false to true empties the queue and asks for the abort. Passing false
  // just clears the flag, which lets PlayPCMArray accept blocks again.
  if (!on || was) return;
  c.queue_.Clear();
  c.queue_reset_.store(true, std::memory_order_release);
  c.AskAbort();
}

void TZUVAudioPA::TerminateAndWake() {
  core_->Terminate();
}

TZUVAudioMode TZUVAudioPA::Mode() const {
  return core_->CurrentMode();
}

bool TZUVAudioPA::Hung() const {
  return core_->hung_.load(std::memory_order_acquire);
}

bool TZUVAudioPA::Running() const {
  return core_->running_.load(std::memory_order_acquire);
}

bool TZUVAudioPA::Finished() const {
  return core_->finished_.load(std::memory_order_acquire);
}

uint32_t TZUVAudioPA::Now() const {
  return core_->Now();
}

int32_t TZUVAudioPA::InFactor() const {
  return core_->InFactor;
}

int32_t TZUVAudioPA::OutFactor() const {
  return core_->OutFactor;
}

int32_t TZUVAudioPA::PreCapturedBlocks() const {
  return core_->PreCapturedBlocks;
}

int32_t TZUVAudioPA::PlayBufferLimit() const {
  return core_->play_buffer_limit_.load();
}

TZUVAudioStreamState TZUVAudioPA::StreamState() const {
  return core_->PublishedStream();
}

int32_t TZUVAudioPA::ParkedCount() {
  TParked& p = Parked();
  std::lock_guard<std::mutex> hold(p.Lock);
  // Cores are never taken off the list, so this number only grows, even after their threads have
  // ended.
  return static_cast<int32_t>(p.Cores.size());
}

bool TZUVAudioPA::WaitParkedFinished(int32_t ms) {
  TParked& p = Parked();
  std::unique_lock<std::mutex> hold(p.Lock);
  // True at once when nothing was ever parked. A core counts as finished only when both its audio
  // thread and its helper have ended.
  return p.Ended.wait_for(hold, std::chrono::milliseconds(ms), [&p] {
    for (TZUVAudioPACore* c : p.Cores) {
      if (!c->Done()) return false;
    }
    return true;
  });
}
