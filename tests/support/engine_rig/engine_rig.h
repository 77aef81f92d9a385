// The engine rig: everything a test of the engine thread needs, shared by the
// engine's tests and the tests of the workers' adapters.
//
// What it holds:
// - settings loaded from an INI file in a per-test temporary directory
//   through LoadConfig (DefaultIni: an account and a server);
// - a manual clock (the engine's tick), set and advanced by the test;
// - the event queue, which the test pumps (Pump) on its own thread; the
//   rig's created hook installs recording handlers for every event
//   (EventNames, LogLines);
// - the test factory: a stand-in for every worker port. Each records its
//   calls with the engine tick in one CallLog, answers as scripted, keeps
//   its callbacks record so the test raises them on demand (Audio().Cb()
//   .OnIdleTick(), ...), can block in a named call until released, and can
//   play a thread that never finishes (touching the pool meanwhile);
// - the radio stand-in keeps every output's value and its history;
// - recording wrappers around the real protocol, system-manager and checker
//   threads (the factory's Make...Port), which log the calls and forward.
//
// Usage:
//   enginetest::EngineRig rig;                 // settings, clock at 1000
//   TZUVManager& m = rig.Make();               // no thread runs yet
//   TZUVManagerTestAccess a(m);
//   a.BeforeFirstPass(rig.Now());
//   rig.Audio().Cb().OnIdleTick();             // posts code 57
//   a.Pass(rig.Advance(40));
//   rig.Pump();                                // runs the posted events
//   EXPECT_TRUE(rig.Radio().History(ist_PTT).empty());
//
// Promises: every wait is bounded; stand-ins are thread-safe (a lock per
// stand-in and one for the call log); the stand-ins belong to the manager,
// the rig keeps plain pointers to them, valid while the manager lives (or
// for ever when the manager kept a stand-in that never finished).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_cli_mngr_ports.h"
#include "engine/obx_zuv_event_queue.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "tests/support/engine_rig/engine_test_access.h"
#include "tests/support/test_support.h"

namespace enginetest {

std::string U8(const std::u16string& s);

// A queue record as text: the code, then only the fields that are set
// (" F=" flag, " P=" param, " N=" request number, " T=" text, " T2=" text2,
// " A=" answer text, " R" a requester, " H" a descriptor, " Obj=" the
// message's receiver).
std::string DescribeRecord(const TZUVCLIManagerQueueRecord& r);

// A connection for a record of code 41 or 42: one end of a connected
// socket pair goes into the record, the test keeps the other. Whether the
// record's end was closed is read from the kept end (end of stream), never
// from the descriptor's number: once closed, that number may at once be
// given to a socket or pipe another thread of the test opens.
class PeeredSocket {
 public:
  PeeredSocket();  // fails the test when no pair can be made
  // Closes the kept end, and the record's end when it was never handed out.
  ~PeeredSocket();
  PeeredSocket(const PeeredSocket&) = delete;
  PeeredSocket& operator=(const PeeredSocket&) = delete;

  // The record's end; from now on whoever holds the record owns it.
  int Give();
  // True once every copy of the record's end is closed. What the engine
  // wrote on that end before closing it (a refusal such as "-BUSY") is read
  // on the way and kept in Received().
  bool Closed();
  const std::string& Received() const { return received_; }

 private:
  std::string received_;
  int kept_ = -1;
  int given_ = -1;
  bool handed_ = false;
};

// Sees every record the engine dispatches (through the test access's tap)
// and keeps DescribeRecord of each; any thread may read and wait.
class RecordTap {
 public:
  // Before the manager's Start.
  void Install(TZUVManagerTestAccess& access);
  std::vector<std::string> Seen() const;
  // The seen records whose code is one of codes, in order.
  std::vector<std::string> Only(const std::vector<int>& codes) const;
  // Until a record that begins with prefix was seen (bounded).
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds bound);

 private:
  void Add(const TZUVCLIManagerQueueRecord& r);
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> seen_;
};

// ---- The call log.

struct TCall {
  std::string Worker;  // "audio", "radio", "player", "recorder", "executor", "process",
                       // "command", "protocol", "dynpass", "checker"
  std::string Name;    // the operation
  std::string Args;    // its arguments as text, joined with '|'
  uint32_t Tick = 0;   // the engine clock at the call
};

class CallLog {
 public:
  explicit CallLog(std::function<uint32_t()> clock) : clock_(std::move(clock)) {}
  void Add(const std::string& worker, const std::string& name, const std::string& args = "");
  std::vector<TCall> Calls() const;
  // "worker.name" of every call, in order.
  std::vector<std::string> Names() const;
  // The calls of one worker and operation.
  std::vector<TCall> Of(const std::string& worker, const std::string& name) const;
  // Position of the first "worker.name" in Names(), -1 when absent.
  int IndexOf(const std::string& worker_dot_name) const;
  void Clear();

 private:
  std::function<uint32_t()> clock_;
  mutable std::mutex lock_;
  std::vector<TCall> calls_;
};

// ---- The behaviour every stand-in shares: running and finished flags, a
// named call that blocks until released, a thread that never finishes.

// A worker thread that never finishes: it keeps taking a block from the
// pool and giving it back until the test stops it. The test holds it and
// joins it; the stand-in that owns it may be kept by the manager for ever.
class HungThread {
 public:
  explicit HungThread(TObxPoolBuffers& pool);
  ~HungThread();
  void Stop();
  uint64_t Rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  std::thread thread_;
};

class StandIn {
 public:
  StandIn(std::string worker, CallLog& log) : worker_(std::move(worker)), log_(log) {}
  virtual ~StandIn() = default;
  // The worker's thread runs from construction (as the real workers' do).
  bool RunningFlag() const { return running_.load(); }
  bool FinishedFlag() const { return finished_.load(); }
  // Terminate is recorded; unless NeverFinish, the thread ends at once.
  void EndThread();
  // The thread ends now (also one that was never to finish).
  void FinishNow();
  // The thread never finishes; with a pool, it keeps touching it.
  void NeverFinish(TObxPoolBuffers* pool = nullptr);
  std::shared_ptr<HungThread> Hung() const { return hung_; }
  void SetRunning(bool on) { running_.store(on); }
  // The next call named name blocks until Release (bounded: 10 s).
  void BlockIn(const std::string& name);
  void Release();
  // True once the blocking call has been entered.
  bool Blocked() const { return blocked_.load(); }

 protected:
  void Rec(const std::string& name, const std::string& args = "");

  const std::string worker_;
  CallLog& log_;
  mutable std::mutex lock_;

 private:
  std::atomic<bool> running_{true};
  std::atomic<bool> finished_{false};
  std::atomic<bool> never_finish_{false};
  std::shared_ptr<HungThread> hung_;
  std::mutex block_lock_;
  std::condition_variable block_cv_;
  std::string block_name_;
  bool released_ = false;
  std::atomic<bool> blocked_{false};
};

// ---- Stand-ins.

class TestAudio : public TZUVAudioPort, public StandIn {
 public:
  TestAudio(const TZUVAudioContext& context, CallLog& log);
  TZUVAudioCallbacks& Cb() { return cb_; }
  void SetHungAnswer(bool hung) { hung_.store(hung); }

  int32_t CaptStartBack() override;
  int32_t CaptStart() override;
  int32_t CaptStop() override;
  int32_t PlayStart(int32_t prebuffer_ms, int32_t limit_ms, bool silent,
                    int32_t lead_blocks) override;
  int32_t PlayStop() override;
  int32_t StopCurrent() override;
  void PlayPCMArray(void* const* blocks, int32_t count) override;
  void ClearQueue() override;
  void TrimPreCaptured() override;
  void SetPlayBufferLimit(int32_t ms) override;
  void SetHardwareHung(bool hung) override;
  // Counted, not logged: the engine calls it in every pass.
  void CheckRequests(uint32_t) override { check_requests_.fetch_add(1); }
  // Recorded as "SetTestTone" with "1" or "0"; TestTone() is the last value.
  void SetTestTone(bool on) override;
  bool TestTone() const { return tone_.load(); }
  void TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) override;
  int32_t RoundToPlayBuffer(int32_t ms) const override { return (ms + 40) / 80 * 80; }
  int32_t PlayBuffersToMs(int32_t n) const override { return n * 80; }
  int32_t CaptBuffersToMs(int32_t n) const override { return n * 80; }
  uint64_t CheckRequestsCalls() const { return check_requests_.load(); }
  TZUVAudioMode Mode() const override { return mode_.load(); }
  bool Hung() const override { return hung_.load(); }
  bool PlayQueueHasBlocks() const override { return has_blocks_.load(); }
  bool PlayQueueReset() const override { return queue_reset_.load(); }
  // Recorded as "SetPlaySilent" with "1" or "0"; PlaySilent() is the mute
  // now (PlayStart sets it from its argument).
  void SetPlaySilent(bool on) override;
  bool PlaySilent() const { return silent_.load(); }
  TObxPoolFifo& CaptureFifo() override { return capture_; }
  void TerminateAndWake() override;
  bool Running() const override { return RunningFlag(); }
  bool Finished() const override { return FinishedFlag(); }

  std::atomic<TZUVAudioMode> mode_{AMODE_STOP};
  std::atomic<bool> has_blocks_{false};
  // The queue's end-of-data mark, set by the test (true: the data ended).
  std::atomic<bool> queue_reset_{true};
  // Sees the blocks of each PlayPCMArray before they go back to the pool
  // (set before the manager runs).
  std::function<void(void* const* blocks, int32_t count)> OnPlayBlocks;
  // What TakeSkippedCounters hands out next.
  std::atomic<int32_t> skipped_at_limit_{0};
  std::atomic<int32_t> skipped_queue_full_{0};

 private:
  TZUVAudioCallbacks cb_;
  TObxPoolBuffers& pool_;
  TObxPoolFifo capture_;
  std::atomic<bool> hung_{false};
  std::atomic<uint64_t> check_requests_{0};
  std::atomic<bool> tone_{false};
  std::atomic<bool> silent_{false};
};

class TestRadio : public TZUVRadioPort, public StandIn {
 public:
  struct TWrite {
    bool Value = false;
    uint32_t Tick = 0;
  };
  TestRadio(const TZUVRadioContext& context, CallLog& log);
  TZUVRadioCallbacks& Cb() { return cb_; }
  // Every value written to a signal, in order (STATIC: SetStaticLines).
  std::vector<TWrite> History(TZUVIfcSignalType signal) const;
  bool Value(TZUVIfcSignalType signal) const;
  // Called inside CheckDevices (may throw).
  void OnCheckDevices(std::function<void(uint32_t now)> f);
  void SetInput(bool value) { input_.store(value); }

  bool SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                     std::u16string& error) override;
  void AddStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) override;
  TZUVSignalInfo GetLineStatus(TZUVIfcSignalType signal) const override;
  int32_t SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) override;
  bool GetSignal(TZUVIfcSignalType signal, int32_t level, bool& value, uint32_t now) override;
  void ResetInput(TZUVIfcSignalType signal) override;
  void RefreshSignal(TZUVIfcSignalType signal) override;
  void RefreshStaticLines() override;
  int32_t SetStaticLines(bool value, uint32_t now) override;
  void OutputsOff(uint32_t now, bool force) override;
  void OpenDevices(bool open, uint32_t now) override;
  void CheckDevices(uint32_t now) override;
  bool HasLine(TZUVIfcSignalType signal) const override;
  bool QueryLine(TZUVIfcSignalType signal, uint32_t id, void* record, int32_t size) override;
  void FreeSignalLine(TZUVIfcSignalType signal) override;
  void ClearStaticLines() override;

 private:
  void Write(TZUVIfcSignalType signal, bool value, uint32_t now);
  TZUVRadioCallbacks cb_;
  std::map<int, std::vector<TWrite>> history_;
  std::function<void(uint32_t)> on_check_;
  std::atomic<bool> input_{false};
};

class TestPlayer : public TZUVPlayerPort, public StandIn {
 public:
  TestPlayer(const TZUVPlayerContext& context, CallLog& log);
  TZUVPlayerCallbacks& Cb() { return cb_; }
  // Gives the blocks it still holds back to the pool.
  ~TestPlayer() override;
  bool IsSoundEnabled(TZUVServiceSound sound) const override;
  void PlayServiceSound(TZUVServiceSound sound, bool quiet) override;
  // Like the real player, the blocks of the stopped sound go back.
  void StopSound() override;
  void QueueFile(const std::u16string& name) override;
  int32_t QueuedFileCount() const override;
  void PlayQueuedFiles() override;
  int32_t BlockCount() const override;
  int32_t TakeBlocks(void** blocks, int32_t max) override;
  void PauseFeed() override;
  void ResumeFeed() override;
  void SetConnectSoundFile(const std::u16string& file) override;
  void SetRogerSoundFile(const std::u16string& file) override;
  std::u16string SoundFilePath(TZUVServiceSound sound) const override;
  bool PopStartedExternalFile(std::u16string& name) override;
  void TerminateAndWake() override;
  bool Running() const override { return RunningFlag(); }
  bool Finished() const override { return FinishedFlag(); }
  // What SoundFilePath answers for a sound (empty by default), and the
  // names PopStartedExternalFile hands out, oldest first.
  void SetSoundFilePath(TZUVServiceSound sound, const std::u16string& path);
  void AddStartedFile(const std::u16string& name);
  // Takes n blocks from the pool as the sound's output (TakeBlocks hands
  // them out); false when the pool has too few.
  bool AddBlocks(int32_t n);

 private:
  TZUVPlayerCallbacks cb_;
  TObxPoolBuffers& pool_;
  std::vector<void*> blocks_;
  const TZUVSoundsParams sounds_;
  std::vector<std::u16string> files_;
  std::map<int, std::u16string> paths_;
  std::vector<std::u16string> started_;
};

class TestRecorder : public TZUVRecorderPort, public StandIn {
 public:
  TestRecorder(const TZUVRecorderContext& context, CallLog& log);
  TZUVRecorderCallbacks& Cb() { return cb_; }
  bool RecordsReceived() const override { return false; }
  bool RecordsOwn() const override { return false; }
  void SetTalkerText(const std::u16string&) override {}
  void SetOwnIdText(const std::u16string&) override {}
  void Prepare(uint8_t direction, const std::u16string&, const std::u16string&,
               const std::u16string&, const std::u16string&, const std::u16string&) override;
  void Approve() override;
  void WriteData(const void*, int32_t) override {}
  void Finish() override;
  void Discard() override;
  void TerminateAndWake() override;
  bool Running() const override { return RunningFlag(); }
  bool Finished() const override { return FinishedFlag(); }

 private:
  TZUVRecorderCallbacks cb_;
};

class TestExecutor : public TZUVExecutorPort, public StandIn {
 public:
  TestExecutor(const TZUVExecutorContext& context, CallLog& log);
  TZUVExecutorCallbacks& Cb() { return cb_; }
  void SetTempDir(const std::u16string& dir) override;
  void StartJob(const std::u16string& program, const std::u16string& arg1,
                const std::u16string& arg2) override;
  void Cancel() override;
  bool PopLine(std::u16string& line) override;
  // What JobActive answers (set by the test).
  bool JobActive() const override { return job_active_.load(); }
  std::atomic<bool> job_active_{false};
  // StartJob raises Exception "Busy" (after recording the call) while set.
  std::atomic<bool> busy_{false};
  void Terminate() override;
  bool Running() const override { return RunningFlag(); }
  bool Finished() const override { return FinishedFlag(); }
  void AddLine(const std::u16string& line);

 private:
  TZUVExecutorCallbacks cb_;
  std::vector<std::u16string> lines_;
};

class TestProcessStarter : public TZUVProcessStarter {
 public:
  explicit TestProcessStarter(CallLog& log) : log_(log) {}
  int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     std::u16string& error) override;
  // Counted, not logged: every pass reaps.
  void ReapFinished() override { Reaps.fetch_add(1); }
  std::atomic<uint64_t> Reaps{0};
  // The result of the next runs (0: started) and the error text.
  std::atomic<int32_t> Result{0};
  std::u16string ErrorText = u"cannot start";

 private:
  CallLog& log_;
};

class TestCommand : public TZUVCommandPort, public StandIn {
 public:
  TestCommand(const TZUVCommandContext& context, CallLog& log);
  // Recorded as "command.Destroyed".
  ~TestCommand() override;
  TZUVCommandCallbacks& Cb() { return cb_; }
  void Stop() override;
  bool Started() const override { return RunningFlag(); }
  bool Finished() const override { return FinishedFlag(); }
  void QueueAmplitude(char letter, int32_t level) override;
  void QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) override;
  void PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) override;
  int32_t RequestNo() const override { return request_no_.load(); }
  bool HasCommandConnection() const override { return has_command_.load(); }
  bool HasAmplitudeConnection() const override { return has_amplitude_.load(); }
  // Records handed to the thread, kept.
  std::vector<std::unique_ptr<TZUVCLIManagerQueueRecord>> TakeRecords();

  std::atomic<int32_t> request_no_{0};
  std::atomic<bool> has_command_{false};
  std::atomic<bool> has_amplitude_{false};

 private:
  TZUVCommandCallbacks cb_;
  std::vector<std::unique_ptr<TZUVCLIManagerQueueRecord>> records_;
};

// ---- Recording wrappers around the landed threads.

class RecordingProtocolPort : public TZUVProtocolPort {
 public:
  RecordingProtocolPort(TZUVProtocol& p, CallLog& log) : TZUVProtocolPort(p), log_(log) {}
  void Start() override;
  void Disconnect() override;
  void RequestDisconnect() override;
  void Terminate() override;
  void Connect() override;
  void EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) override;
  void RequestTx(uint8_t reset_first, uint8_t line_only) override;
  void EndTx() override;
  void EndCapture() override;
  void EnableAudioReceive() override;
  void DisableAudioReceive() override;
  void ResetFailureCounters() override;
  void SetConnectTarget(const std::u16string& host, int32_t port, const std::u16string& network,
                        uint8_t proxy_mode) override;
  // A test may answer these itself: LoggedIn 0 or 1 (-1 asks the thread),
  // NetworksAnswer when set.
  bool IsLoggedIn() const override;
  std::shared_ptr<const TZUVNetworksArray> Networks() const override;
  std::atomic<int> LoggedIn{-1};
  void SetNetworks(std::vector<std::u16string> names);
  // The counters of the last own transmission, once set (else the thread's).
  void GetTxCounters(TZUVTxCounters& out) const override;
  void SetTxCounters(const TZUVTxCounters& counters);
  // The login's snapshot and the network in use, once set (else the
  // thread's).
  std::shared_ptr<const TZUVProtocolPublished> Published() const override;
  std::u16string GetNetworkName() const override;
  void SetPublished(const TZUVProtocolPublished& published, const std::u16string& network);

 private:
  CallLog& log_;
  mutable std::mutex lock_;
  std::shared_ptr<const TZUVProtocolPublished> published_;
  std::u16string network_;
  std::shared_ptr<const TZUVNetworksArray> networks_;
  TZUVTxCounters tx_counters_;
  bool tx_counters_set_ = false;
};

class RecordingDynPassPort : public TZUVDynPassPort {
 public:
  RecordingDynPassPort(TZUVDynamicPassword& d, CallLog& log) : TZUVDynPassPort(d), log_(log) {}
  void QueuePasswordRequest() override;
  void QueueRegistration() override;
  void Cancel() override;
  void Terminate() override;
  void SetServerHost(const std::u16string& v) override;
  void SetServerPort(int32_t v) override;

 private:
  CallLog& log_;
};

class RecordingCheckerPort : public TZUVCheckerPort {
 public:
  RecordingCheckerPort(TZUVCheckMain& c, CallLog& log) : TZUVCheckerPort(c), log_(log) {}
  void StartCheck() override;
  void StartAlternateCheck() override;
  void StopCheck() override;
  void Terminate() override;

 private:
  CallLog& log_;
};

// ---- The factory.

class TestFactory : public TZUVWorkerFactory {
 public:
  explicit TestFactory(CallLog& log) : log_(log) {}
  std::unique_ptr<TZUVAudioPort> MakeAudio(const TZUVAudioContext& context) override;
  std::unique_ptr<TZUVRadioPort> MakeRadio(const TZUVRadioContext& context) override;
  std::unique_ptr<TZUVPlayerPort> MakePlayer(const TZUVPlayerContext& context) override;
  std::unique_ptr<TZUVRecorderPort> MakeRecorder(const TZUVRecorderContext& context) override;
  std::unique_ptr<TZUVExecutorPort> MakeExecutor(const TZUVExecutorContext& context) override;
  std::unique_ptr<TZUVProcessStarter> MakeProcessStarter() override;
  std::unique_ptr<TZUVCommandPort> MakeCommand(const TZUVCommandContext& context) override;
  std::unique_ptr<TZUVProtocolPort> MakeProtocolPort(TZUVProtocol& protocol) override;
  std::unique_ptr<TZUVDynPassPort> MakeDynPassPort(TZUVDynamicPassword& dynpass) override;
  std::unique_ptr<TZUVCheckerPort> MakeCheckerPort(TZUVCheckMain& checker) override;

  // A real adapter plugged in by a test: when set, used instead of the
  // stand-in (the pointer below then stays null).
  std::function<std::unique_ptr<TZUVAudioPort>(const TZUVAudioContext&)> AudioMaker;
  std::function<std::unique_ptr<TZUVRadioPort>(const TZUVRadioContext&)> RadioMaker;
  std::function<std::unique_ptr<TZUVPlayerPort>(const TZUVPlayerContext&)> PlayerMaker;
  std::function<std::unique_ptr<TZUVRecorderPort>(const TZUVRecorderContext&)> RecorderMaker;
  std::function<std::unique_ptr<TZUVExecutorPort>(const TZUVExecutorContext&)> ExecutorMaker;
  std::function<std::unique_ptr<TZUVProcessStarter>()> ProcessStarterMaker;
  std::function<std::unique_ptr<TZUVCommandPort>(const TZUVCommandContext&)> CommandMaker;

  TestAudio* Audio = nullptr;
  TestRadio* Radio = nullptr;
  TestPlayer* Player = nullptr;
  TestRecorder* Recorder = nullptr;
  TestExecutor* Executor = nullptr;
  TestProcessStarter* Process = nullptr;
  TestCommand* Command = nullptr;
  RecordingProtocolPort* Protocol = nullptr;
  RecordingDynPassPort* DynPass = nullptr;
  RecordingCheckerPort* Checker = nullptr;

 private:
  CallLog& log_;
};

// ---- The rig.

// An account and a server; tests append sections of their own (not [Auth]
// or [Server]; for [Server] keys use DefaultIni's second argument).
std::string DefaultIni(const std::string& more = std::string(),
                       const std::string& server_more = std::string());
// A [Command] section that turns the command channel on, listening on a
// free loopback port of its own: on the default port a test beside this one
// could hold the port (each retry of the bind posts a record) or connect to
// this listener.
std::string CommandChannelIni();

// Seams that keep the landed threads quick in tests.
TZUVManagerSeams QuickSeams();

class EngineRig {
 public:
  explicit EngineRig(const std::string& ini = DefaultIni());
  ~EngineRig();
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  // Builds the manager (nothing runs yet). The created hook installs the
  // recording handlers, then extra (when given). The configuration file's
  // name is the rig's INI file unless the seams name one.
  TZUVManager& Make(uint32_t options = 0, TZUVManagerSeams seams = QuickSeams(),
                    std::function<void(TZUVManager&, TZUVManagerEvents&)> extra = nullptr);
  // Destroys the manager (the rig's pointers to stand-ins become invalid).
  void Destroy();

  // ---- The clock.
  uint32_t Now() const { return clock_->load(); }
  void SetNow(uint32_t t) { clock_->store(t); }
  uint32_t Advance(uint32_t ms) { return clock_->fetch_add(ms) + ms; }
  TZUVManagerClock Clock() const {
    auto c = clock_;
    return [c] { return c->load(); };
  }

  // ---- The event queue: runs what was posted; recorded by the handlers.
  int32_t Pump() { return Events.RunPending(); }
  std::vector<std::string> EventNames() const;
  std::vector<std::string> LogLines() const;
  // Log lines that begin with prefix.
  std::vector<std::string> LogLinesWith(const std::string& prefix) const;
  void ClearRecorded();

  TestAudio& Audio() { return *Factory.Audio; }
  TestRadio& Radio() { return *Factory.Radio; }
  TestPlayer& Player() { return *Factory.Player; }
  TestCommand& Command() { return *Factory.Command; }
  TZUVManager& M() { return *Manager; }
  TZUVManagerTestAccess Access() { return TZUVManagerTestAccess(*Manager); }

  // The passwords the stored-password event finds for (e-mail, host): the
  // e-mail and the server dynamic password; a saved password lands here too.
  void StorePasswords(const std::string& email, const std::string& host,
                      const std::u16string& email_password, const std::u16string& server_password);

  // A record with a code (and optionally a handle) for posting.
  static std::unique_ptr<TZUVCLIManagerQueueRecord> Record(uint8_t code, int32_t handle = -1);

  testsupport::TempDir Dir;
  TZUVSetupData Setup;

 private:
  std::shared_ptr<std::atomic<uint32_t>> clock_ = std::make_shared<std::atomic<uint32_t>>(1000u);
  mutable std::mutex recorded_lock_;
  std::vector<std::string> event_names_;
  std::vector<std::string> log_lines_;
  std::mutex stored_lock_;
  std::map<std::pair<std::string, std::string>, std::pair<std::u16string, std::u16string>> stored_;
  // Messages handed to OnMessageSent, kept while the rig lives.
  std::vector<std::shared_ptr<TZUVMessage>> messages_;

 public:
  CallLog Calls{Clock()};
  TZUVEventQueue Events;
  TestFactory Factory{Calls};
  std::unique_ptr<TZUVManager> Manager;

 private:
  void Note(const std::string& name);
  // Recording handlers for the events of the queue records, each noted as
  // "Name" or "Name:arg|arg".
  void InstallRecorders(TZUVManagerEvents& e);
};

}  // namespace enginetest
