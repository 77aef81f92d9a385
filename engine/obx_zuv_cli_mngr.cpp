// The engine thread: construction, start, abort, shutdown and release.
#include "engine/obx_zuv_cli_mngr.h"

#include <chrono>
#include <thread>
#include <type_traits>

#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_texts.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_listen_thread.h"
#include "net/obx_sock.h"

// The leak checker's call to keep an object for the process's life, where
// the sanitizer provides it.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace {

// Takes the object from its owner without destroying it, for a worker thread that may still use
// it. The owner is null afterwards, so a later reset() on it does nothing. The sanitizer function
// is a weak symbol whose address is null when it is not linked, hence the test before the call.
template <typename T>
void KeepForever(std::unique_ptr<T>& object) {
  T* kept = object.release();
  if (kept != nullptr && __lsan_ignore_object != nullptr) __lsan_ignore_object(kept);
}

// Allocates each time and needs no core or lock, unlike TakeRecord, which draws on the spare
// records.
std::unique_ptr<TZUVCLIManagerQueueRecord> NewRecord(uint8_t code) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  return r;
}

}  // namespace

// ==== The core ===============================================================

TZUVManagerCore::TZUVManagerCore(const TZUVSetupData& settings, const TZUVManagerClock& clock)
    : Settings(settings), Clock(clock), Maker(settings.Internet) {
  ApplyServerWorkSettings(LinkAttr, Settings.ServerWork);
  LinkAttr.SetNetworkName(Settings.ServerConn.Network);
  // The capacity reserved here is also the limit that GiveBackRecord tests, so returning a record
  // does not reallocate the vector.
  SpareRecords.reserve(kMngrSpareRecords);
}

// Reuses the record returned last, or allocates when there is none. Just the code is set, because
// GiveBackRecord has already cleared the other fields of a spare. The allocation happens after the
// lock is released, so threads that post do not wait for it.
std::unique_ptr<TZUVCLIManagerQueueRecord> TZUVManagerCore::TakeRecord(uint8_t code) {
  std::unique_ptr<TZUVCLIManagerQueueRecord> r;
  {
    std::lock_guard<std::mutex> hold(SpareLock);
    if (!SpareRecords.empty()) {
      r = std::move(SpareRecords.back());
      SpareRecords.pop_back();
    }
  }
  if (r == nullptr) r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  return r;
}

void TZUVManagerCore::GiveBackRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  // A record that still carries an object or a handle is not reused; it is destroyed when the
  // function returns. That is why the resets below leave Obj and Handle out.
  if (record == nullptr || record->Obj != nullptr || record->Handle != -1) return;
  // Texts keep a small buffer for the next record; a long one is let go.
  constexpr size_t kKeepChars = 256;
  // clear() keeps the allocated buffer, while swapping with an empty string frees it: a text with
  // a capacity of 200 stays ready for reuse, one with 300 gives its memory back.
  auto clear = [](auto& text) {
    if (text.capacity() > kKeepChars) {
      std::remove_reference_t<decltype(text)>().swap(text);
    } else {
      text.clear();
    }
  };
  clear(record->AnswerText);
  clear(record->Text);
  clear(record->Text2);
  record->Requester = nullptr;
  record->Param = 0;
  record->RequestNo = 0;
  record->Code = 0;
  record->Flag = 0;
  std::lock_guard<std::mutex> hold(SpareLock);
  // When the spares are full, the record is destroyed with the parameter.
  if (SpareRecords.size() < SpareRecords.capacity()) SpareRecords.push_back(std::move(record));
}

TZUVManagerCore::~TZUVManagerCore() {
  // The flat queue gives its blocks back only when told to.
  Flat.Drop(Flat.Capacity());
}

// Takes ownership of the record and may be called from the workers' threads. After termination the
// record is dropped. For the two connection codes Handle is a socket that would otherwise stay
// open, so it is closed here and set to -1 to keep the closed descriptor from being used again.
void TZUVManagerCore::Post(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  if (record == nullptr) return;
  if (Terminated.load(std::memory_order_acquire)) {
    if (record->Code == kZuvQueueCodeAmplitudeConnection ||
        record->Code == kZuvQueueCodeCommandConnection) {
      int fd = record->Handle;
      SockCloseReuseVar(fd);
      record->Handle = -1;
    }
    return;
  }
  // The record is queued before the wake, so the woken engine finds it.
  Queue.Push(std::move(record));
  Waiter.Wake();
}

// Codes 24 and 25 are also what CommandCallbacks posts, so answers from either source reach the
// engine through the same queue in the same form.
void TZUVManagerCore::TAnswers::PostChannelAnswer(TZUVChannelCommandAnswer answer,
                                                  const void* requester, int32_t request_no) {
  auto r = NewRecord(24);
  r->Param = static_cast<int32_t>(answer);
  r->Requester = requester;
  r->RequestNo = request_no;
  core_.Post(std::move(r));
}

void TZUVManagerCore::TAnswers::PostChannelAnswerText(const void* requester, int32_t request_no,
                                                      const std::string& text) {
  auto r = NewRecord(25);
  r->AnswerText = text;
  r->Requester = requester;
  r->RequestNo = request_no;
  core_.Post(std::move(r));
}

void TZUVManagerCore::PostCode(uint8_t code) {
  Post(TakeRecord(code));
}

// Capture reports come often, so a level wakes the engine only when it matters now: when
// kLevelBlocksOut is set or the amplitude has reached LevelWakeFloor. With a floor of 500, an
// amplitude of 499 without that bit is queued quietly and 500 wakes.
void TZUVManagerCore::PostCaptureLevel(uint32_t level, uint8_t mode) {
  PostLevel(48, level, mode,
            (level & kLevelBlocksOut) != 0 ||
                (level & kLevelAmplitude) >= LevelWakeFloor.load(std::memory_order_acquire));
}

void TZUVManagerCore::PostPlayLevel(uint32_t level, uint8_t mode) {
  uint32_t flags = level & ~kLevelAmplitude;
  // "Draining" alone comes with every pass that finds the queue empty
  // between two packets of an over; only its log line needs it at once.
  if (!Settings.System.LogGotEmptyBuffer) flags &= ~kLevelDraining;
  // The reduced flags decide about the wake alone; the record carries the level with all its bits,
  // the draining bit included.
  PostLevel(49, level, mode, flags != 0 || PlayLevelWakes.load(std::memory_order_acquire));
}

// Quiet and waking levels go into the same queue, so their order holds; a quiet one waits until
// something else makes the engine look. The level travels in Param and the mode in RequestNo.
void TZUVManagerCore::PostLevel(uint8_t code, uint32_t level, uint8_t mode, bool wake) {
  auto r = TakeRecord(code);
  r->Param = static_cast<int32_t>(level);
  r->RequestNo = mode;
  if (wake) {
    Post(std::move(r));
  } else {
    PostQuiet(std::move(r));
  }
}

// Queues without a wake and drops the record after termination. Unlike Post it closes no socket,
// so connection records must not come this way.
void TZUVManagerCore::PostQuiet(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  if (record == nullptr || Terminated.load(std::memory_order_acquire)) return;
  Queue.Push(std::move(record));
}

void TZUVManagerCore::PostLog(std::u16string line) {
  // While the workers stop, their lines are still forwarded from the FIFO;
  // a worker that never stops cannot make it grow without bound.
  if (Terminated.load(std::memory_order_acquire) && LogLines.Count() >= kMngrLogBacklogMax) {
    return;
  }
  // The text travels in LogLines and record 129 just announces it, so the line has to be stored
  // first. After termination Post drops the announcement, and ForwardLogLines picks the line up
  // during shutdown.
  LogLines.Push(std::move(line));
  PostCode(129);
}

// ==== Construction ===========================================================

TZUVManager::TZUVManager(uint32_t options, const TZUVSetupData& settings,
                         const std::u16string& program_dir, TZUVWorkerFactory& factory,
                         TZUVEventQueue& event_queue, TZUVManagerClock clock,
                         const TZUVManagerSeams& seams, TCreatedHook created)
    : options_(options), program_dir_(program_dir), event_queue_(event_queue), seams_(seams) {
  if (!clock) clock = [] { return GetTickMs(); };
  auto core = std::make_unique<TZUVManagerCore>(settings, clock);
  // Held as a plain pointer because the core may have to outlive the manager: the workers'
  // callbacks capture it, and ReleaseWorkers decides whether it can be deleted.
  core_ = core.release();
  core_->LinkAttr.SetEngineRef(this);
  try {
    // The hook runs before the settings are copied and before any worker exists.
    if (created) created(*this, events_);
    CopySettings();
    CreateObjects(factory);
    link_state_.store(LINK_DISCONNECTED, std::memory_order_release);
  } catch (...) {
    // Whatever was made stops and goes; the destructor does not run.
    core_->Terminated.store(true, std::memory_order_release);
    shutting_down_ = true;
    // An exception from the shutdown is swallowed, so the rethrow below reports the original
    // failure.
    try {
      ShutdownWorkers();
    } catch (...) {
    }
    ReleaseWorkers();
    throw;
  }
}

// Takes the settings over into working members, clamped and converted to the unit each one is used
// in. attempts_left_ is derived from the clamped reconnect count, so the order of those two lines
// matters.
void TZUVManager::CopySettings() {
  const TZUVSetupData& s = core_->Settings;
  // The setting is in seconds: a clamped timeout of 5 is stored as 5000 ms. The same value is kept
  // in seconds in dtmf_timeout_s_.
  dtmf_timeout_ms_ = static_cast<uint32_t>(ClampDtmfTimeout(s.Radio.DtmfTimeout)) * 1000u;
  audio_dead_ms_ = static_cast<uint32_t>(ClampAudioDeadTimeout(s.Audio.AudioDeadTimeout)) * 1000u;
  audio_grace_ms_ =
      static_cast<uint32_t>(ClampAudioDeadInterval(s.Audio.AudioDeadInterval)) * 1000u;
  reconnect_count_ = ClampServerReconnectCount(s.ServerWork.ServerReconnectCount);
  reconnect_interval_ms_ = ClampServerReconnectInterval(s.ServerWork.ServerReconnectInterval);
  attempts_left_ = reconnect_count_;
  static_password_guard_min_ =
      ClampStaticPasswordGuardTime(s.ServerWork.InvalidStaticPasswordGuardTime);
  ptt_enabled_.store(s.Radio.PttEnabled, std::memory_order_release);
  carrier_detection_disabled_ = !s.Radio.CosEnabled;
  // What the runner's setters store, from the same settings: an engine
  // that is not configured works on the configured values.
  configured_network_ = s.ServerConn.Network;
  dtmf_timeout_s_ = ClampDtmfTimeout(s.Radio.DtmfTimeout);
  dtmf_reconnect_interval_ms_ = ClampDtmfReconnectInterval(s.Radio.DtmfCommandReconnectInterval);
  courtesy_delay_ms_ = ClampCourtesyDelay(s.Radio.CourtesyDelay);
  squelch_settling_ms_ = ClampSquelchSettlingTime(s.Radio.SquelchSettlingTime);
  ctcss_wake_ms_ = ClampCtcssWakeTime(s.Radio.CTCSSWakeTime);
  skip_short_ms_ = RoundSkipShortTime(s.Radio.SkipShortTime);
  // Integer division by 40 ms per block: 120 ms gives 3 blocks.
  skip_short_blocks_ = skip_short_ms_ / 40;
  hour_period_min_ = ParseHoursInterval(s.Hours.Interval);
  // The interval is kept in minutes and in seconds: 15 minutes is also stored as 900.
  hour_period_s_ = hour_period_min_ * 60;
  hour_pre_time_s_ = ClampHoursGuardTime(s.Hours.GuardTime);
  InformerCfgToWork(s.Informer, informer_);
  informer_random_.seed(static_cast<uint32_t>(std::random_device()()));
  ConfigureCarrierDetector();
  ConfigureSpeechPaths();
  CopyServerSettings();
}

// The common part of the contexts given to the player, radio, executor, recorder, command and
// audio workers.
TZUVWorkerContext TZUVManager::WorkerContext() const {
  return TZUVWorkerContext{core_->Settings, options_, program_dir_, core_->Pool,
                           seams_.ConfigFileName};
}

// Makes the workers and links them with each other and the core. The links are plain pointers, so
// they also set the order in which ReleaseWorkers may destroy things. A throw at any point is
// caught by the constructor, which stops and releases whatever exists by then.
void TZUVManager::CreateObjects(TZUVWorkerFactory& factory) {
  TZUVManagerCore* core = core_;
  const TZUVSetupData& s = core->Settings;
  const TZUVWorkerContext base = WorkerContext();

  player_ = factory.MakePlayer(TZUVPlayerContext(base, PlayerCallbacks()));
  // The core keeps no ownership of the player; ReleaseWorkers calls ClearPeers before the player
  // goes. The radio and audio links below work the same way.
  core->SetFeedPlayer(player_.get());

  protocol_ = std::make_unique<TZUVProtocol>(
      core->Answers, core->Fifo3, core->Pool, core->Flat, s, core->Maker,
      ResolveRelativePath(s.Radio.IdNoSoundListFileName, s.System.BaseDir),
      seams_.ProtocolConnectionFactory, seams_.ProtocolTimes);
  protocol_->SetEvents(ProtocolEvents());
  protocol_->SetRecordEvents(s.System.LogCache);
  protocol_->SetLinkAttr(&core->LinkAttr);
  protocol_port_ = factory.MakeProtocolPort(*protocol_);

  dynpass_ = std::make_unique<TZUVDynamicPassword>(core->Maker, seams_.DynPassRetryPauseMs);
  InstallDynPassEvents(*dynpass_);
  dynpass_port_ = factory.MakeDynPassPort(*dynpass_);

  radio_ = factory.MakeRadio(TZUVRadioContext(base, RadioCallbacks()));
  core->SetToneRadio(radio_.get());

  checker_ = std::make_unique<TZUVCheckMain>(core->Maker, s, seams_.CheckerPauseMs,
                                             seams_.CheckerIntervalUnitMs);
  InstallCheckerEvents(*checker_);
  checker_port_ = factory.MakeCheckerPort(*checker_);

  executor_ = factory.MakeExecutor(TZUVExecutorContext(base, ExecutorCallbacks()));
  process_starter_ = factory.MakeProcessStarter();
  recorder_ = factory.MakeRecorder(TZUVRecorderContext(base, RecorderCallbacks()));
  // From here on the protocol can call the recorder, so the recorder must live as long as the
  // protocol's thread runs.
  protocol_->SetRecorder(recorder_.get());

  // Both channels share one listener and one command worker. With both switched off these pointers
  // stay null, and the code that uses them has to test for that.
  if (s.Command.CommandEnabled || s.Command.AmplitudeEnabled) {
    listener_ = std::make_unique<TSynapseListenerThread>(
        s.System.LogListener ? kListenerReportBindings : 0u);
    listener_->Backlog = kMngrListenBacklog;
    // Its thread starts with the other workers, so a thread the system
    // refuses ends the construction like theirs; it listens from the
    // engine's first pass.
    InstallListenerHandlers();
    listener_->Start();
    // Lets the command worker abort the engine through the core: its callback calls RequestAbort
    // and needs no pointer to the manager. The hook is in place before that worker is made.
    core_->SetAbortHook([this](const std::u16string& reason) { Abort(reason); });
    command_ = factory.MakeCommand(TZUVCommandContext(base, CommandCallbacks()));
  }
  // The sound tables log through the core like a worker; only the engine
  // thread reads them.
  connect_sounds_ = CreateConnectSounds(
      s.Sounds, s.System.BaseDir,
      [core](const std::u16string& t) { core->PostLog(u"ERROR: CONNECT SOUND: " + t); });
  roger_sounds_ = CreateRogerSounds(s.Sounds, s.System.BaseDir, [core](const std::u16string& t) {
    core->PostLog(u"ERROR: ROGER SOUND: " + t);
  });
  if ((options_ & kMngrOptNoAudio) == 0) {
    audio_ = factory.MakeAudio(TZUVAudioContext(base, AudioCallbacks()));
    core->SetToneAudio(audio_.get());
  }
  // A factory may answer null, which is caught here once; later code such as WaitThreadsStarted
  // uses the player, recorder, executor and ports without a test. A missing command worker is
  // accepted without a listener, and missing audio with kMngrOptNoAudio.
  if (!player_ || !protocol_port_ || !dynpass_port_ || !radio_ || !checker_port_ || !executor_ ||
      !process_starter_ || !recorder_ || (listener_ && !command_) ||
      ((options_ & kMngrOptNoAudio) == 0 && !audio_)) {
    throw Exception("The worker factory made no worker");
  }
}

// ---- The workers' callbacks: each posts one record or one log line. They
// capture the core only (see the notes in the manager's header).

TZUVAudioCallbacks TZUVManager::AudioCallbacks() {
  TZUVManagerCore* core = core_;
  TZUVAudioCallbacks c;
  // Builds a handler that posts the given code with the stream's mode in RequestNo, the same field
  // that the level records use.
  auto mode = [core](uint8_t code) {
    return [core, code](uint8_t m) {
      auto r = NewRecord(code);
      r->RequestNo = m;
      core->Post(std::move(r));
    };
  };
  auto code_only = [core](uint8_t code) { return [core, code] { core->PostCode(code); }; };
  // The pointer is captured, not the text, so a prefix must be a string literal or something that
  // lives as long.
  auto log = [core](const char16_t* prefix) {
    return [core, prefix](const std::u16string& text) { core->PostLog(prefix + text); };
  };
  c.OnCaptureLevel = [core](uint32_t level, uint8_t mode) { core->PostCaptureLevel(level, mode); };
  c.OnPlayLevel = [core](uint32_t level, uint8_t mode) { core->PostPlayLevel(level, mode); };
  c.OnStreamOpened = mode(50);
  c.OnStreamClosed = mode(51);
  c.OnPoolShort = code_only(53);
  c.OnPlaySkipped = code_only(54);
  c.OnPlayStopped = [core](int32_t blocks) {
    auto r = NewRecord(55);
    r->Param = blocks;
    core->Post(std::move(r));
  };
  c.OnDtmfDigit = [core](char16_t digit) {
    auto r = NewRecord(56);
    // The digit is stored as its character code: '5' arrives as 53.
    r->Param = static_cast<uint8_t>(digit);
    core->Post(std::move(r));
  };
  c.OnIdleTick = code_only(57);
  c.OnAudioReinitialized = code_only(58);
  c.OnError = log(u"ERROR: AUDIO: ");
  c.OnWarning = log(u"WARNING: AUDIO: ");
  c.OnLog = log(u"AUDIO: ");
  c.OnDebug = log(u"DEBUG: AUDIO: ");
  // Pause, resume, rate and tone query act on the core directly in the calling thread. A queued
  // record would wait for the engine's next pass, and the tone query has to return a value at
  // once.
  c.OnFeedPause = [core] { core->FeedPause(true); };
  c.OnFeedResume = [core] { core->FeedPause(false); };
  c.OnRateChange = [core](int32_t rate) { core->AudioRate.store(rate, std::memory_order_release); };
  c.OnNotification = [](int32_t, const std::u16string&) {};
  c.OnToneQuery = [core](void* record, int32_t size) { return core->ToneQuery(record, size); };
  return c;
}

TZUVRadioCallbacks TZUVManager::RadioCallbacks() {
  TZUVManagerCore* core = core_;
  TZUVRadioCallbacks c;
  c.OnError = [core](const std::u16string& t) { core->PostLog(u"ERROR: RADIO: " + t); };
  c.OnInfo = [core](const std::u16string& t) { core->PostLog(u"RADIO: " + t); };
  c.OnLineChange = [](uint8_t, uint8_t) {};
  // The carrier state is shared through an atomic flag, so the radio thread can read and clear it
  // without waiting for the engine.
  c.GetCtrlCarrier = [core] { return core->CarrierFlag.load(std::memory_order_acquire); };
  c.ClearCtrlCarrier = [core] { core->CarrierFlag.store(false, std::memory_order_release); };
  c.SetTestTone = [core](bool on) { core->SetTestTone(on); };
  return c;
}

TZUVPlayerCallbacks TZUVManager::PlayerCallbacks() {
  TZUVManagerCore* core = core_;
  TZUVPlayerCallbacks c;
  // Ordinary player texts travel inside record 127, in order with the player's other records,
  // while its debug texts go through LogLines.
  c.OnLog = [core](const std::u16string& t) {
    auto r = NewRecord(127);
    r->Text = t;
    core->Post(std::move(r));
  };
  c.OnBlocksReady = [core] { core->PostCode(123); };
  c.OnPlayFinished = [core] { core->PostCode(124); };
  c.OnServiceSoundStarted = [core](TZUVServiceSound sound) {
    auto r = NewRecord(125);
    r->Param = sound;
    core->Post(std::move(r));
  };
  c.OnExternalFileStarted = [core] { core->PostCode(126); };
  c.OnDebug = [core](const std::u16string& t) { core->PostLog(u"DEBUG: READER: " + t); };
  return c;
}

TZUVRecorderCallbacks TZUVManager::RecorderCallbacks() {
  TZUVManagerCore* core = core_;
  // Read once and captured by value: with the option off, the handler drops the text in the
  // worker's thread and nothing is queued.
  const bool log_exec = core->Settings.System.LogExec;
  TZUVRecorderCallbacks c;
  c.OnError = [core](const std::u16string& t) { core->PostLog(u"ERROR: RECORDER: " + t); };
  c.OnFileWritten = [core](const std::u16string& name) {
    core->PostLog(MsgRecorderFileWritten() + u": " + name);
  };
  c.OnExecLog = [core, log_exec](const std::u16string& t) {
    if (log_exec) core->PostLog(u"EXEC: " + t);
  };
  return c;
}

TZUVExecutorCallbacks TZUVManager::ExecutorCallbacks() {
  TZUVManagerCore* core = core_;
  const bool log_exec = core->Settings.System.LogExec;
  TZUVExecutorCallbacks c;
  // A job's names are in: the engine looks at once (a sequence may wait).
  c.OnDone = [core] {
    // A flag instead of a record, so several jobs that finish before the engine looks cause one
    // look. It is set before the wake, or the engine could wake and find nothing.
    core->ExecutorDone.store(true, std::memory_order_release);
    core->Waiter.Wake();
  };
  c.OnError = [core](const std::u16string& t) { core->PostLog(u"ERROR: EXECUTOR: " + t); };
  c.OnLog = [core, log_exec](const std::u16string& t) {
    if (log_exec) core->PostLog(u"EXEC: " + t);
  };
  return c;
}

TZUVCommandCallbacks TZUVManager::CommandCallbacks() {
  TZUVManagerCore* core = core_;
  TZUVCommandCallbacks c;
  c.OnLog = [core](const std::u16string& t) { core->PostLog(t); };
  // The requester pointer is just carried along as an identity; nothing here dereferences it.
  c.OnError = [core](const void* requester, const std::u16string& t) {
    auto r = NewRecord(23);
    r->Requester = requester;
    r->Text = t;
    core->Post(std::move(r));
  };
  c.OnStopped = [core](const void* requester) {
    auto r = NewRecord(22);
    r->Requester = requester;
    core->Post(std::move(r));
  };
  c.OnAnswer = [core](TZUVChannelCommandAnswer answer, const void* requester, int32_t no) {
    auto r = NewRecord(24);
    r->Param = static_cast<int32_t>(answer);
    r->Requester = requester;
    r->RequestNo = no;
    core->Post(std::move(r));
  };
  c.OnAnswerText = [core](const void* requester, int32_t no, const std::string& text) {
    auto r = NewRecord(25);
    r->AnswerText = text;
    r->Requester = requester;
    r->RequestNo = no;
    core->Post(std::move(r));
  };
  // Ready-made records go through Post, so a connection handed over after termination has its
  // socket closed there.
  c.PostRecord = [core](std::unique_ptr<TZUVCLIManagerQueueRecord> r) { core->Post(std::move(r)); };
  c.Abort = [core](const std::u16string& reason) { core->RequestAbort(reason); };
  return c;
}

// ==== Destruction ============================================================

TZUVManager::~TZUVManager() {
  try {
    // Abort sets the flag and wakes the engine; the join then waits until its thread has left, so
    // nothing below runs beside it.
    if (thread_started_ && !thread_joined_) {
      Abort();
      pthread_join(thread_, nullptr);
      thread_joined_ = true;
    }
    // shutdown_done_ is set at the very end of ShutdownWorkers, so an engine thread that completed
    // its shutdown is not followed by a second one here.
    if (!shutdown_done_) {
      // The thread never ran: stop what the construction started.
      core_->Terminated.store(true, std::memory_order_release);
      shutting_down_ = true;
      ShutdownWorkers();
    }
    // ShutdownWorkers does not touch the radio, so it still exists and can take the final output
    // states before ReleaseWorkers destroys it.
    if (radio_) FinalOutputsOff(core_->Clock());
  } catch (...) {
    // Destructors never throw; what could not be stopped is kept below.
  }
  ReleaseWorkers();
}

// Destroys the stopped workers and abandons those that still run. It also serves a construction
// that failed halfway, so each pointer may be null. A worker counts as running when it was started
// and has not finished, as after a wait that timed out in ShutdownWorkers.
void TZUVManager::ReleaseWorkers() noexcept {
  bool kept = false;
  // No callback reaches a worker that is about to go.
  if (core_ != nullptr) core_->ClearPeers();
  // A port is kept when its worker still runs: it may touch what it was
  // given until the process ends.
  auto release = [&kept](auto& port, bool still_running) {
    if (!port) return;
    if (still_running) {
      KeepForever(port);
      kept = true;
    } else {
      port.reset();
    }
  };
  try {
    // The protocol calls the recorder: a protocol that is kept keeps it.
    const bool protocol_runs = protocol_ && protocol_->Running() && !protocol_->Finished();
    release(command_, command_ && command_->Started() && !command_->Finished());
    if (listener_ && listener_->Running() && !listener_->Finished()) {
      KeepForever(listener_);
      kept = true;
    }
    // Does nothing when the listener was kept, because KeepForever left the pointer null. The same
    // holds for the protocol below.
    listener_.reset();
    release(recorder_,
            protocol_runs || (recorder_ && recorder_->Running() && !recorder_->Finished()));
    release(executor_, executor_ && executor_->Running() && !executor_->Finished());
    process_starter_.reset();
    // Each port was made from the object behind it, so the port is destroyed before that object.
    dynpass_port_.reset();
    dynpass_.reset();
    protocol_port_.reset();
    if (protocol_ && protocol_->Running() && !protocol_->Finished()) {
      KeepForever(protocol_);
      kept = true;
    }
    protocol_.reset();
    checker_port_.reset();
    checker_.reset();
    release(player_, player_ && player_->Running() && !player_->Finished());
    release(audio_, audio_ && audio_->Running() && !audio_->Finished());
    radio_.reset();
  } catch (...) {
    // After an exception it is unknown which workers still run, so the core is treated as in use.
    kept = true;
  }
  // Callbacks of an abandoned worker still point to the core. Deleting it would leave them with
  // freed memory, so it stays allocated until the process ends.
  if (kept) {
    if (__lsan_ignore_object != nullptr) __lsan_ignore_object(core_);
  } else {
    delete core_;
  }
  core_ = nullptr;
}

// ==== Start, abort ===========================================================

void TZUVManager::EnsureConfigurable(const char* name) const {
  // Settings may be changed before the start, after the end, or on the engine thread itself; a
  // call from another thread while the engine runs throws. The acquire load pairs with the release
  // store in Start, so thread_ is filled in when it is compared below.
  if (!thread_started_.load(std::memory_order_acquire) ||
      finished_.load(std::memory_order_acquire)) {
    return;
  }
  if (pthread_equal(pthread_self(), thread_)) return;
  throw EZUVRunError(std::string(name) +
                     ": the engine thread runs; settings are taken only before Start");
}

void TZUVManager::Start() {
  if (thread_started_) throw Exception("Engine thread already started");
  // The protocol thread is started before the engine thread. If creating the engine thread then
  // fails, thread_started_ stays false and the destructor stops the protocol through
  // ShutdownWorkers.
  protocol_port_->Start();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Exception("Engine thread: pthread_attr_init failed");
  pthread_attr_setstacksize(&attr, kMngrStackSize);
  const int r = CreateWorkerPthread("engine", &thread_, &attr, &TZUVManager::ThreadEntry, this);
  // The attributes are destroyed before the result is examined, so the failing path releases them
  // too.
  pthread_attr_destroy(&attr);
  if (r != 0) RaiseThreadStartError("Engine", r);
  thread_started_.store(true, std::memory_order_release);
}

void* TZUVManager::ThreadEntry(void* self) {
  SetCurrentThreadName("engine");
  static_cast<TZUVManager*>(self)->Execute();
  return nullptr;
}

// Polls until all the workers named below run in the same pass, for at most kMngrStartPolls pauses
// of kMngrStartPollMs ms, and then throws. A worker that has already finished cannot meet the
// condition. The radio, listener and command worker are not waited for.
void TZUVManager::WaitThreadsStarted() {
  for (int32_t poll = 0; poll < kMngrStartPolls; ++poll) {
    // An aborted engine ends by itself; its workers may already be gone.
    if (Terminated()) return;
    const bool ok = (audio_ == nullptr || audio_->Running()) && Running() && !Finished() &&
                    checker_port_->Started() && !checker_port_->Finished() && player_->Running() &&
                    !player_->Finished() && dynpass_port_->Started() &&
                    !dynpass_port_->Finished() && protocol_port_->Running() &&
                    !protocol_port_->Finished() && recorder_->Running() && !recorder_->Finished() &&
                    executor_->Running() && !executor_->Finished();
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kMngrStartPollMs));
  }
  throw EZUVRunError("Threads are not started in time");
}

void TZUVManager::Abort(const std::u16string& reason) {
  {
    std::lock_guard<std::mutex> hold(abort_lock_);
    // The first non-empty reason is kept: after "a", a later "b" is ignored. An empty reason, like
    // the destructor's, leaves room for a real one.
    if (abort_reason_.empty()) abort_reason_ = reason;
  }
  // The reason is stored before the flag is raised, so whoever sees the flag finds the reason.
  // Through the exchange only the first call wakes the engine.
  if (!core_->Terminated.exchange(true, std::memory_order_acq_rel)) core_->Waiter.Wake();
}

std::u16string TZUVManager::AbortReason() const {
  std::lock_guard<std::mutex> hold(abort_lock_);
  return abort_reason_;
}

std::string TZUVManager::FatalMessage() const {
  std::lock_guard<std::mutex> hold(abort_lock_);
  return fatal_message_;
}

void TZUVManager::RunEventsUntilEnded() {
  // Returns without waiting for an engine that was not started. Execute wakes the queue after
  // setting thread_done_, so the condition is looked at again when the thread ends.
  event_queue_.RunUntil([this] { return ThreadDone() || !thread_started_; });
}

// Fills the part that both kinds of request share, with the same effective texts that a login
// uses. It queues nothing: callers add their own fields first and queue last, so that the worker
// finds a complete request.
void TZUVManager::FillAccountRequest(const TZUVAccount& account) {
  const TZUVSetupData& s = core_->Settings;
  TZUVDynPassPort& d = *dynpass_port_;
  d.SetCharset(account.CharsetName);
  d.SetON(AccountEffectiveCallsignOperator(account));
  d.SetEA(AccountEffectiveEMail(account));
  d.SetBC(EffectiveBandChannel(account));
  d.SetDS(AccountEffectiveDescription(account));
  d.SetNN(AccountEffectiveCountry(account));
  d.SetCT(AccountEffectiveCity(account));
  d.SetPW(AccountEffectivePassword(account));
  d.SetManagerHost(s.Manager.ManagerAddress);
  d.SetManagerPort(s.Manager.ManagerPort);
  d.SetResultDelay(ClampManagerLatency(s.Manager.Latency));
  local_sm_command_ = true;
}

void TZUVManager::StartSystemManagerRequest(const TZUVAccount& account) {
  FillAccountRequest(account);
  dynpass_port_->QueueRegistration();
}

void TZUVManager::StartDynamicPasswordRequest(const TZUVAccount& account,
                                              const std::u16string& host, int32_t port) {
  FillAccountRequest(account);
  dynpass_port_->SetServerHost(host);
  dynpass_port_->SetServerPort(port);
  // The password that comes back is kept for this server.
  password_request_host_ = host;
  password_request_port_ = port;
  // Queued after host and port are remembered, so even a quick answer finds the server it belongs
  // to.
  dynpass_port_->QueuePasswordRequest();
}

// ==== The thread =============================================================

void TZUVManager::Execute() {
  running_.store(true, std::memory_order_release);
  // An exception that left the thread's entry function would end the whole process. It is turned
  // into a text for FatalMessage instead, and the end of the thread is reported as usual.
  try {
    MainLoop();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> hold(abort_lock_);
    fatal_message_ = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> hold(abort_lock_);
    fatal_message_ = "unknown exception";
  }
  // finished_ rises before running_ falls, so a thread that ran is at no moment marked as neither.
  finished_.store(true, std::memory_order_release);
  running_.store(false, std::memory_order_release);
  // The event is queued before thread_done_ is set, so RunEventsUntilEnded cannot see the end
  // before the event is in the queue. The wake comes last, when the condition it makes the waiter
  // test is already true.
  if (events_.OnThreadEnded) event_queue_.Post(events_.OnThreadEnded);
  thread_done_.store(true, std::memory_order_release);
  event_queue_.Wake();
}

// ==== Shutdown ===============================================================

void TZUVManager::ForwardLogLines() {
  if (core_->LogLines.Count() == 0) return;
  if (events_.OnLog) {
    PostLogEvent();
  } else {
    // Without a handler the lines are discarded, or the FIFO would keep them.
    core_->LogLines.Clear();
  }
}

// One round of the engine's duties during shutdown: workers that are stopping still post records
// and log lines, and these must be served while others are waited for. A wait of 0 makes a single
// pass without a pause.
void TZUVManager::KeepAlive(uint32_t wait_ms) {
  if (core_->Queue.Count() > 0) Guarded([this] { DispatchQueue(); });
  ForwardLogLines();
  if (wait_ms > 0) core_->Waiter.Wait(static_cast<int32_t>(wait_ms));
}

// Polls done() and serves the queue between polls. The condition is tested before the time, so a
// worker that has already stopped gives true even with a bound of 0. A timeout is logged and gives
// false. The bound applies to each call, so the listener step, which waits twice, can take two of
// them. The steady clock is used instead of the replaceable engine clock, so a clock passed in for
// the engine cannot stretch the wait.
bool TZUVManager::WaitStopped(const char* name, const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::milliseconds(seams_.ShutdownStepMs);
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start >= bound) {
      LogLoopError(std::string(name) + " is not stopped in time");
      return false;
    }
    KeepAlive(kMngrShutdownPollMs);
  }
  return true;
}

// Stops the workers one after another, each within a bounded wait, and destroys almost nothing:
// that is left to ReleaseWorkers. The listener goes first, so no new connections arrive, and the
// protocol stops before the recorder it calls. Each step tests its pointer, because a failed
// construction comes here with some workers not yet made.
void TZUVManager::ShutdownWorkers() {
  shutting_down_ = true;
  // 1. The listener.
  Guarded([this] {
    if (!listener_) return;
    TSynapseListenerThread& l = *listener_;
    l.StopListening();
    WaitStopped("Listener", [&l] { return !l.Listening() || !l.Running(); });
    l.Terminate();
    // WaitFor is called only after the thread has ended, since waiting for a hung one would have
    // no time limit.
    if (WaitStopped("Listener", [&l] { return l.Finished() || !l.Running(); })) l.WaitFor();
  });
  KeepAlive(0);
  // 2. The protocol thread.
  Guarded([this] {
    if (!protocol_port_) return;
    TZUVProtocolPort& p = *protocol_port_;
    if (!p.Running() && !p.Finished()) return;  // never started
    p.Disconnect();
    p.Terminate();
    // A port that was never started has returned above, so Finished alone is enough here; the
    // other workers also accept "not running".
    WaitStopped("Protocol thread", [&p] { return p.Finished(); });
  });
  KeepAlive(0);
  // 3. The command thread.
  Guarded([this] {
    if (!command_) return;
    TZUVCommandPort& c = *command_;
    c.Stop();
    // A stopped command worker is destroyed here, after a wait of at most one poll interval. One
    // that did not stop in time stays for ReleaseWorkers, which keeps it alive.
    if (WaitStopped("Command thread", [&c] { return c.Finished() || !c.Started(); })) {
      core_->Waiter.Wait(static_cast<int32_t>(kMngrShutdownPollMs));
      command_.reset();
    }
  });
  KeepAlive(0);
  // 4. The sound player.
  Guarded([this] {
    if (!player_) return;
    TZUVPlayerPort& p = *player_;
    p.TerminateAndWake();
    WaitStopped("Sound player", [&p] { return p.Finished() || !p.Running(); });
  });
  KeepAlive(0);
  // 5. The audio thread: a hung one is not waited for.
  Guarded([this] {
    if (!audio_) return;
    TZUVAudioPort& a = *audio_;
    a.TerminateAndWake();
    WaitStopped("Audio thread", [&a] { return a.Finished() || a.Hung() || !a.Running(); });
  });
  KeepAlive(0);
  // 6. The recorder.
  Guarded([this] {
    if (!recorder_) return;
    TZUVRecorderPort& r = *recorder_;
    r.TerminateAndWake();
    // By now the protocol has been told to stop, so the recorder normally gets no more calls from
    // it.
    WaitStopped("Recorder", [&r] { return r.Finished() || !r.Running(); });
  });
  KeepAlive(0);
  // 7. The executor.
  Guarded([this] {
    if (!executor_) return;
    TZUVExecutorPort& e = *executor_;
    e.Terminate();
    WaitStopped("Executor", [&e] { return e.Finished() || !e.Running(); });
  });
  KeepAlive(0);
  // 8. The system-manager thread.
  Guarded([this] {
    if (!dynpass_port_) return;
    TZUVDynPassPort& d = *dynpass_port_;
    d.Cancel();
    d.Terminate();
    // A thread that was not started counts as stopped; otherwise a construction that failed early
    // would wait out the full bound here.
    WaitStopped("Dynamic password thread", [&d] { return d.Finished() || !d.Started(); });
  });
  KeepAlive(0);
  // 9. The server checker.
  Guarded([this] {
    if (!checker_port_) return;
    TZUVCheckerPort& c = *checker_port_;
    c.Terminate();
    WaitStopped("Server checker", [&c] { return c.Finished() || !c.Started(); });
  });
  KeepAlive(0);
  // 10. The flat play queue, and the radio-lines-off request to ourselves
  // (it meets the shutdown dispatch, which frees it).
  Guarded([this] {
    ClearFlatQueue();
    auto r = NewRecord(72);
    r->Flag = 0;
    // Pushed straight into the queue because Post and PostQuiet discard records once the engine is
    // terminated. The KeepAlive below dispatches it at once.
    core_->Queue.Push(std::move(r));
  });
  KeepAlive(0);
  // Set last, so the destructor repeats the shutdown if an exception cut this one short.
  shutdown_done_ = true;
}
