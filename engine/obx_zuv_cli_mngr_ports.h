// The ports through which the engine reaches its workers, and the factory
// that makes them. The engine library depends on no worker: each real worker
// (audio thread, signaler, sound player, recorder, executor, command thread)
// lives in its own folder, and a thin adapter per worker in the second engine
// library (engine/workers/) joins it to its port. The program's factory in
// app/ makes the adapters; tests plug stand-ins into the same ports.
//
// Rules every port follows:
// - After the manager's Start only the engine thread calls a port, except the
//   audio thread's tone query on TZUVRadioPort (the signaler serialises it).
// - Every wait inside a port call is bounded (the worker's own time-outs).
// - Time comes in as `now`, the engine's tick.
// - A worker reports back only through the callbacks record of its context,
//   which the manager fills before the Make call, so no worker can call back
//   before its callbacks exist. A callback runs on the worker's thread, never
//   blocks and touches no manager state (it posts a queue record).
//
// The protocol thread, the system-manager thread and the server checker are
// built below the engine (proto/); their ports are forwarders to the real
// objects, so a test can wrap a real thread with a recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_setup_types.h"
#include "proto/obx_zuv_cli_checkmain.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_cli_proto_types.h"
#include "proto/obx_zuv_dyn_pass.h"
#include "proto/obx_zuv_message.h"

class TObxPoolBuffers;
class TObxPoolFifo;

using TZUVNotifyCallback = std::function<void()>;
using TZUVTextCallback = std::function<void(const std::u16string& text)>;

// ==== Audio thread ==========================================================

// The audio thread's modes (TZUVAudioMode) live in
// config/types/obx_zuv_cli_types.h, shared with the audio thread.

// What the audio thread reports (queue codes in brackets).
struct TZUVAudioCallbacks {
  std::function<void(uint32_t level, uint8_t mode)> OnCaptureLevel;  // 48
  std::function<void(uint32_t level, uint8_t mode)> OnPlayLevel;     // 49
  std::function<void(uint8_t mode)> OnStreamOpened;                  // 50
  std::function<void(uint8_t mode)> OnStreamClosed;                  // 51
  TZUVNotifyCallback OnPoolShort;                                    // 53
  TZUVNotifyCallback OnPlaySkipped;                                  // 54
  std::function<void(int32_t blocks)> OnPlayStopped;                 // 55
  std::function<void(char16_t digit)> OnDtmfDigit;                   // 56
  TZUVNotifyCallback OnIdleTick;                                     // 57: the audio is alive
  TZUVNotifyCallback OnAudioReinitialized;                           // 58
  TZUVTextCallback OnError;                                          // "ERROR: AUDIO: "
  TZUVTextCallback OnWarning;                                        // "WARNING: AUDIO: "
  TZUVTextCallback OnLog;                                            // "AUDIO: "
  TZUVTextCallback OnDebug;                                          // "DEBUG: AUDIO: "
  // The play queue's feed pause and resume (the sound player's pacing).
  TZUVNotifyCallback OnFeedPause;
  TZUVNotifyCallback OnFeedResume;
  // The device rate changed (the engine recomputes its output delays).
  std::function<void(int32_t rate)> OnRateChange;
  // A notification for the runner's handler (the runner has none: it calls
  // nothing).
  std::function<void(int32_t code, const std::u16string& text)> OnNotification;
  // The test tone's parameters: the PTT line is asked through the radio
  // port's QueryLine; true when a line answered into the record.
  std::function<bool(void* record, int32_t size)> OnToneQuery;
};

class TZUVAudioPort {
 public:
  virtual ~TZUVAudioPort() = default;
  // Requests; each returns the request's result (0: nothing to do, -1
  // otherwise) at once: the thread carries it out, and CheckRequests reports
  // one it did not carry out in time.
  virtual int32_t CaptStartBack() = 0;
  virtual int32_t CaptStart() = 0;
  virtual int32_t CaptStop() = 0;
  // lead_blocks: blocks of silence ahead of the first when the prebuffer
  // gives none (TZUVAudioPA::PlayStart).
  virtual int32_t PlayStart(int32_t prebuffer_ms, int32_t limit_ms, bool silent,
                            int32_t lead_blocks) = 0;
  virtual int32_t PlayStop() = 0;
  virtual int32_t StopCurrent() = 0;
  // Queues count pool blocks for playback; the blocks always change hands.
  virtual void PlayPCMArray(void* const* blocks, int32_t count) = 0;
  virtual void ClearQueue() = 0;
  virtual void TrimPreCaptured() = 0;
  virtual void SetPlayBufferLimit(int32_t ms) = 0;
  // On a change to true the queue is cleared and the stream aborted (never
  // waiting for the device).
  virtual void SetHardwareHung(bool hung) = 0;
  // Reports each request the thread has not carried out in its time
  // ("HW_START_PLAY: timeout: 1500"), once: OnError, hung, queue cleared.
  // The engine calls it in every pass. The real thread times its requests
  // on its own tick (the program's clock), not on now.
  virtual void CheckRequests(uint32_t now) = 0;
  // The test tone on or off (the SINUS PTT line), on the second playback
  // channel; never waits. Any thread that holds the radio lines may call it
  // (under the lock the tone query takes).
  virtual void SetTestTone(bool on) = 0;
  // Blocks dropped at the play buffer limit and refused by the queue since
  // the last call; both become 0.
  virtual void TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) = 0;
  // ms rounded to whole playback buffers, in ms; n playback or capture
  // buffers in ms.
  virtual int32_t RoundToPlayBuffer(int32_t ms) const = 0;
  virtual int32_t PlayBuffersToMs(int32_t n) const = 0;
  virtual int32_t CaptBuffersToMs(int32_t n) const = 0;
  virtual TZUVAudioMode Mode() const = 0;
  virtual bool Hung() const = 0;
  virtual bool PlayQueueHasBlocks() const = 0;
  // The play queue was emptied or ran dry and nothing was queued since: the
  // playback's data has ended (blocks may still sound in the device).
  virtual bool PlayQueueReset() const = 0;
  // The output mute of the playback: while on, silence is written whatever
  // is queued. The next PlayStart sets it from its own argument. Never
  // waits.
  virtual void SetPlaySilent(bool on) = 0;
  // The blocks playback skipped by its limit and by overflow since the last
  // call, which zeroes both (the runner's report, from the main thread, so
  // the counters are atomic). Without counters: none.
  virtual void TakeSkippedAudio(int32_t& by_limit, int32_t& by_overflow) {
    by_limit = 0;
    by_overflow = 0;
  }
  // The FIFO of captured blocks (8000 Hz, one 40-ms block each).
  virtual TObxPoolFifo& CaptureFifo() = 0;
  virtual void TerminateAndWake() = 0;
  virtual bool Running() const = 0;
  virtual bool Finished() const = 0;
};

// ==== Signaler (radio lines) ===============================================

struct TZUVRadioCallbacks {
  TZUVTextCallback OnError;  // "ERROR: RADIO: "
  TZUVTextCallback OnInfo;   // "RADIO: "
  // A single line changed (signal, value); the engine does nothing with it.
  std::function<void(uint8_t signal, uint8_t value)> OnLineChange;
  // What an interface asks of the engine (the interfaces' owner): the
  // command channel's carrier flag that a CTRL input reads and resets, and
  // the test tone that a SINUS output switches. Called under the radio
  // lines' own lock, from whichever thread uses the lines; each only reads
  // or writes an atomic, or forwards to the audio thread without waiting.
  std::function<bool()> GetCtrlCarrier;
  std::function<void()> ClearCtrlCarrier;
  std::function<void(bool on)> SetTestTone;
};

// The engine's radio lines (PTT, COS, LIGHT, CONNECT and the STATIC list).
// Operations on a signal that has no line do nothing and answer false, 0 or
// empty. Device errors never raise here: they go to OnError, and a failed
// device is tried again 3000 ms later.
class TZUVRadioPort {
 public:
  virtual ~TZUVRadioPort() = default;
  // ---- Configuration (the runner, before Start, through the manager's
  // setters).
  // Builds the line of PTT, COS, LIGHT or CONNECT from a spec text. A wire
  // that cannot be bound gives false and its text in error, and the old line
  // stays. A malformed spec raises Exception with the parser's text.
  virtual bool SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                             std::u16string& error) = 0;
  // Adds STATIC lines from a ';' list: one record per item made or refused.
  // A malformed item raises and stops the list (earlier lines stay).
  virtual void AddStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) = 0;
  // The status of a line (the defaults when it has none).
  virtual TZUVSignalInfo GetLineStatus(TZUVIfcSignalType signal) const = 0;
  // The status listing: "Radio interface status:", then one line for PTT,
  // COS, LIGHT and CONNECT ("  PTT: COM:/dev/ttyS0:RTS:NORMAL: ON" or
  // "  COS: not used"), then "  STATIC[1]: ..." per STATIC line or
  // "  STATIC: not used". A port without lines of its own lists only the
  // title.
  virtual std::vector<std::u16string> StatusLines() const { return {u"Radio interface status:"}; }

  // ---- Running.
  virtual int32_t SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) = 0;
  // The line's value into value; false, with value false, without a line,
  // when the device is not open or when the read fails.
  virtual bool GetSignal(TZUVIfcSignalType signal, int32_t level, bool& value, uint32_t now) = 0;
  virtual void ResetInput(TZUVIfcSignalType signal) = 0;
  // Re-sends the last value written to an output line.
  virtual void RefreshSignal(TZUVIfcSignalType signal) = 0;
  virtual void RefreshStaticLines() = 0;
  virtual int32_t SetStaticLines(bool value, uint32_t now) = 0;
  // STATIC lines off, then PTT, LIGHT, CONNECT off. force (the final
  // switch-off: at stop and when the radio is made inactive) reopens a
  // device that failed less than 3000 ms ago at once, so a transmitter keyed
  // just before a failure is still released.
  virtual void OutputsOff(uint32_t now, bool force) = 0;
  // Opens (a failed device only when its time has come) or closes, each
  // close writing the outputs inactive first.
  virtual void OpenDevices(bool open, uint32_t now) = 0;
  virtual void CheckDevices(uint32_t now) = 0;
  virtual bool HasLine(TZUVIfcSignalType signal) const = 0;
  // The lowest capture level at which the line's reading may depend on the
  // level (a VOX line's threshold); INT32_MAX when it never reads the
  // level. The default, 0, has every level matter.
  virtual int32_t LevelFloor(TZUVIfcSignalType) const { return 0; }
  // The audio thread's tone query (the one call from another thread).
  virtual bool QueryLine(TZUVIfcSignalType signal, uint32_t id, void* record, int32_t size) = 0;
  virtual void FreeSignalLine(TZUVIfcSignalType signal) = 0;
  virtual void ClearStaticLines() = 0;
};

// ==== Sound player =========================================================

struct TZUVPlayerCallbacks {
  TZUVTextCallback OnLog;                                             // 127: an error text
  TZUVNotifyCallback OnBlocksReady;                                   // 123
  TZUVNotifyCallback OnPlayFinished;                                  // 124: end of the source
  std::function<void(TZUVServiceSound sound)> OnServiceSoundStarted;  // 125
  TZUVNotifyCallback OnExternalFileStarted;                           // 126: the player started
  TZUVTextCallback OnDebug;                                           // "DEBUG: READER: "
};

class TZUVPlayerPort {
 public:
  virtual ~TZUVPlayerPort() = default;
  virtual bool IsSoundEnabled(TZUVServiceSound sound) const = 0;
  virtual void PlayServiceSound(TZUVServiceSound sound, bool quiet) = 0;
  // Waits at most the player's own bound (1000 ms).
  virtual void StopSound() = 0;
  virtual void QueueFile(const std::u16string& name) = 0;
  virtual int32_t QueuedFileCount() const = 0;
  virtual void PlayQueuedFiles() = 0;
  virtual int32_t BlockCount() const = 0;
  // Up to max blocks into blocks[]; the caller owns them (back to the pool).
  virtual int32_t TakeBlocks(void** blocks, int32_t max) = 0;
  virtual void PauseFeed() = 0;
  virtual void ResumeFeed() = 0;
  // Override files for the connect and the roger sound (empty: none).
  virtual void SetConnectSoundFile(const std::u16string& file) = 0;
  virtual void SetRogerSoundFile(const std::u16string& file) = 0;
  // The full path of the file the sound was last played from; empty when
  // the built-in sound played (the engine's GetServiceSoundFile).
  virtual std::u16string SoundFilePath(TZUVServiceSound sound) const = 0;
  // The next name of a queued file whose playing has started; false when
  // none (the engine's PopExternalSoundName).
  virtual bool PopStartedExternalFile(std::u16string& name) = 0;
  virtual void TerminateAndWake() = 0;
  virtual bool Running() const = 0;
  virtual bool Finished() const = 0;
};

// ==== Recorder =============================================================

struct TZUVRecorderCallbacks {
  TZUVTextCallback OnError;        // "ERROR: RECORDER: "
  TZUVTextCallback OnFileWritten;  // "RECORDER: file is written" + ": " + name
  TZUVTextCallback OnExecLog;      // "EXEC: " (only with [System] LogExec)
};

// The recorder as the protocol uses it, plus its thread's life.
class TZUVRecorderPort : public TZUVProtocolRecorder {
 public:
  // The held audio of a prepared recording is dropped (a refused
  // transmission); the recording stays prepared.
  virtual void Discard() = 0;
  virtual void TerminateAndWake() = 0;
  virtual bool Running() const = 0;
  virtual bool Finished() const = 0;
};

// ==== Executor and external programs =======================================

struct TZUVExecutorCallbacks {
  TZUVNotifyCallback OnDone;  // a job ended
  TZUVTextCallback OnError;   // "ERROR: EXECUTOR: "
  TZUVTextCallback OnLog;     // "EXEC: " (only with [System] LogExec)
};

// One job at a time: a script that is waited for, with its output lines.
// A job's lines are all in place once JobActive() is false after its start.
class TZUVExecutorPort {
 public:
  virtual ~TZUVExecutorPort() = default;
  // The directory of the next jobs' two files and their programs' current
  // directory (the kind's ExtTempDir, or the temporary directory).
  virtual void SetTempDir(const std::u16string& dir) = 0;
  // Exception "Busy" while a job is pending or running; empties the lines
  // of the job before.
  virtual void StartJob(const std::u16string& program, const std::u16string& arg1,
                        const std::u16string& arg2) = 0;
  // Drops a pending job, stops a running one; its lines are discarded.
  virtual void Cancel() = 0;
  virtual bool PopLine(std::u16string& line) = 0;
  // A job is pending or running.
  virtual bool JobActive() const = 0;
  // Ends the thread, stopping a running job (about a second at most).
  virtual void Terminate() = 0;
  virtual bool Running() const = 0;
  virtual bool Finished() const = 0;
};

// Starts a fire-and-forget program (hook scripts, DTMF programs, the
// failure script). One runner serves every caller.
class TZUVProcessStarter {
 public:
  virtual ~TZUVProcessStarter() = default;
  // 0 when started; otherwise an error code and the text in error.
  virtual int32_t RunProcess(const std::u16string& program,
                             const std::vector<std::u16string>& arguments,
                             std::u16string& error) = 0;
  // Reaps the started programs that have ended (each engine pass); never
  // blocks.
  virtual void ReapFinished() = 0;
};

// ==== Command thread (command and amplitude connections) ===================

struct TZUVCommandCallbacks {
  TZUVTextCallback OnLog;  // a channel log line (code 129)
  // 23 "ERROR: Command thread: " + text; 22 when the thread's loop has
  // ended. requester: the thread's Identity().
  std::function<void(const void* requester, const std::u16string& text)> OnError;
  std::function<void(const void* requester)> OnStopped;
  // 24: an answer code for a request; 25: a prepared answer text.
  std::function<void(TZUVChannelCommandAnswer answer, const void* requester, int32_t request_no)>
      OnAnswer;
  std::function<void(const void* requester, int32_t request_no, const std::string& text)>
      OnAnswerText;
  // Any other request: the record is posted to the engine as built.
  std::function<void(std::unique_ptr<TZUVCLIManagerQueueRecord> record)> PostRecord;
  // The channel's stop request: the manager's Abort(reason) while the
  // manager exists, nothing after.
  std::function<void(const std::u16string& reason)> Abort;
};

class TZUVCommandPort {
 public:
  virtual ~TZUVCommandPort() = default;
  virtual void Stop() = 0;
  virtual bool Started() const = 0;
  virtual bool Finished() const = 0;
  // One amplitude line for the amplitude client (letter, level).
  virtual void QueueAmplitude(char letter, int32_t level) = 0;
  virtual void QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) = 0;
  // Hands a record (an answer, a new connection) to the thread.
  virtual void PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) = 0;
  // Any thread.
  virtual int32_t RequestNo() const = 0;
  virtual bool HasCommandConnection() const = 0;
  virtual bool HasAmplitudeConnection() const = 0;
  // The identity compared with a record's Requester.
  const void* Identity() const { return this; }
};

// ==== The landed threads, through forwarders ===============================

class TZUVProtocolPort {
 public:
  explicit TZUVProtocolPort(TZUVProtocol& protocol) : p_(protocol) {}
  virtual ~TZUVProtocolPort() = default;
  TZUVProtocolPort(const TZUVProtocolPort&) = delete;
  TZUVProtocolPort& operator=(const TZUVProtocolPort&) = delete;
  TZUVProtocol& Protocol() { return p_; }

  virtual void Start() { p_.Start(); }
  virtual bool Running() const { return p_.Running(); }
  virtual bool Finished() const { return p_.Finished(); }
  virtual TZUVProtocolState State() const { return p_.State(); }
  virtual bool IsLoggedIn() const { return p_.IsLoggedIn(); }
  virtual void Wake() { p_.Wake(); }
  virtual void CaptureQueued() { p_.CaptureQueued(); }
  virtual void RequestDisconnect() { p_.RequestDisconnect(); }
  virtual void Disconnect() { p_.Disconnect(); }
  virtual void Terminate() { p_.Terminate(); }
  virtual void EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
    p_.EnqueueRecord(std::move(record));
  }
  virtual void SetConnectTarget(const std::u16string& host, int32_t port,
                                const std::u16string& network, uint8_t proxy_mode) {
    p_.SetConnectTarget(host, port, network, proxy_mode);
  }
  virtual TZUVConnectTarget ConnectTarget() const { return p_.ConnectTarget(); }
  virtual void SetPretendAsVersion(int32_t version) { p_.SetPretendAsVersion(version); }
  virtual int32_t PretendAsVersion() const { return p_.PretendAsVersion(); }
  virtual void Connect() { p_.Connect(); }
  virtual void SetVisibleStatus(uint8_t status) { p_.SetVisibleStatus(status); }
  virtual void RequestTx(uint8_t reset_first, uint8_t line_only) {
    p_.RequestTx(reset_first, line_only);
  }
  virtual void EndTx() { p_.EndTx(); }
  virtual void EndCapture() { p_.EndCapture(); }
  virtual void EnableAudioReceive() { p_.EnableAudioReceive(); }
  virtual void DisableAudioReceive() { p_.DisableAudioReceive(); }
  virtual void SendMessage(std::unique_ptr<TZUVMessage> message) {
    p_.SendMessage(std::move(message));
  }
  virtual void NoOp() { p_.NoOp(); }
  virtual void ResetFailureCounters() { p_.ResetFailureCounters(); }
  virtual void GetTxCounters(TZUVTxCounters& out) const { p_.GetTxCounters(out); }
  virtual std::u16string GetNetworkName() const { return p_.GetNetworkName(); }
  virtual std::u16string GetOwnId() const { return p_.GetOwnId(); }
  virtual std::shared_ptr<const TZUVNetworksArray> Networks() const { return p_.Networks(); }
  virtual std::shared_ptr<const TZUVProtocolPublished> Published() const { return p_.Published(); }

 private:
  TZUVProtocol& p_;
};

class TZUVDynPassPort {
 public:
  explicit TZUVDynPassPort(TZUVDynamicPassword& dynpass) : d_(dynpass) {}
  virtual ~TZUVDynPassPort() = default;
  TZUVDynPassPort(const TZUVDynPassPort&) = delete;
  TZUVDynPassPort& operator=(const TZUVDynPassPort&) = delete;
  TZUVDynamicPassword& DynamicPassword() { return d_; }

  virtual void SetCharset(const std::u16string& name) { d_.SetCharset(name); }
  virtual void SetEA(const std::u16string& v) { d_.SetEA(v); }
  virtual void SetON(const std::u16string& v) { d_.SetON(v); }
  virtual void SetBC(const std::u16string& v) { d_.SetBC(v); }
  virtual void SetDS(const std::u16string& v) { d_.SetDS(v); }
  virtual void SetNN(const std::u16string& v) { d_.SetNN(v); }
  virtual void SetCT(const std::u16string& v) { d_.SetCT(v); }
  virtual void SetPW(const std::u16string& v) { d_.SetPW(v); }
  virtual void SetManagerHost(const std::u16string& v) { d_.SetManagerHost(v); }
  virtual void SetManagerPort(int32_t v) { d_.SetManagerPort(v); }
  virtual void SetUseProxy(uint8_t v) { d_.SetUseProxy(v); }
  virtual void SetServerHost(const std::u16string& v) { d_.SetServerHost(v); }
  virtual void SetServerPort(int32_t v) { d_.SetServerPort(v); }
  virtual void SetResultDelay(int32_t ms) { d_.SetResultDelay(ms); }
  // Exception "busy" while a request runs.
  virtual void QueuePasswordRequest() { d_.QueuePasswordRequest(); }
  virtual void QueueRegistration() { d_.QueueRegistration(); }
  virtual void Cancel() { d_.Cancel(); }
  virtual void Terminate() { d_.Terminate(); }
  virtual std::u16string ReceivedPassword() const { return d_.ReceivedPassword(); }
  virtual TZUVDynPassState RequestState() const { return d_.RequestState(); }
  virtual bool Started() const { return d_.Started(); }
  virtual bool Finished() const { return d_.Finished(); }

 private:
  TZUVDynamicPassword& d_;
};

class TZUVCheckerPort {
 public:
  explicit TZUVCheckerPort(TZUVCheckMain& checker) : c_(checker) {}
  virtual ~TZUVCheckerPort() = default;
  TZUVCheckerPort(const TZUVCheckerPort&) = delete;
  TZUVCheckerPort& operator=(const TZUVCheckerPort&) = delete;
  TZUVCheckMain& Checker() { return c_; }

  virtual void SetInterval(int32_t seconds) { c_.SetInterval(seconds); }
  virtual void SetServerContext(TZUVLinkAttr* attr) { c_.SetServerContext(attr); }
  virtual void StartCheck() { c_.StartCheck(); }
  virtual void StartAlternateCheck() { c_.StartAlternateCheck(); }
  virtual void StopCheck() { c_.StopCheck(); }
  virtual void Terminate() { c_.Terminate(); }
  virtual bool Started() const { return c_.Started(); }
  virtual bool Finished() const { return c_.Finished(); }

 private:
  TZUVCheckMain& c_;
};

// ==== Factory ==============================================================

// What every worker is made with. The references stay valid as long as the
// worker may run (a worker that never finishes keeps them for the process's
// life). Callbacks are filled by the manager before the Make call.
struct TZUVWorkerContext {
  const TZUVSetupData& Settings;
  uint32_t Options = 0;  // the manager's option bits (kMngrOpt...)
  std::u16string ProgramDir;
  TObxPoolBuffers& Pool;
  // The configuration file's path, passed to scripts.
  std::u16string ConfigFileName = std::u16string();
};

template <typename TCallbacks>
struct TZUVWorkerContextOf : TZUVWorkerContext {
  TZUVWorkerContextOf(const TZUVWorkerContext& base, TCallbacks callbacks)
      : TZUVWorkerContext(base), Callbacks(std::move(callbacks)) {}
  TCallbacks Callbacks;
};

using TZUVAudioContext = TZUVWorkerContextOf<TZUVAudioCallbacks>;
using TZUVRadioContext = TZUVWorkerContextOf<TZUVRadioCallbacks>;
using TZUVPlayerContext = TZUVWorkerContextOf<TZUVPlayerCallbacks>;
using TZUVRecorderContext = TZUVWorkerContextOf<TZUVRecorderCallbacks>;
using TZUVExecutorContext = TZUVWorkerContextOf<TZUVExecutorCallbacks>;
using TZUVCommandContext = TZUVWorkerContextOf<TZUVCommandCallbacks>;

// Makes the workers, on the thread that constructs the manager. A Make call
// may raise; the manager then fails to construct and frees what it made.
class TZUVWorkerFactory {
 public:
  virtual ~TZUVWorkerFactory() = default;
  virtual std::unique_ptr<TZUVAudioPort> MakeAudio(const TZUVAudioContext& context) = 0;
  virtual std::unique_ptr<TZUVRadioPort> MakeRadio(const TZUVRadioContext& context) = 0;
  virtual std::unique_ptr<TZUVPlayerPort> MakePlayer(const TZUVPlayerContext& context) = 0;
  virtual std::unique_ptr<TZUVRecorderPort> MakeRecorder(const TZUVRecorderContext& context) = 0;
  virtual std::unique_ptr<TZUVExecutorPort> MakeExecutor(const TZUVExecutorContext& context) = 0;
  virtual std::unique_ptr<TZUVProcessStarter> MakeProcessStarter() = 0;
  virtual std::unique_ptr<TZUVCommandPort> MakeCommand(const TZUVCommandContext& context) = 0;
  // The landed threads: plain forwarders unless a test wraps them.
  virtual std::unique_ptr<TZUVProtocolPort> MakeProtocolPort(TZUVProtocol& protocol) {
    return std::make_unique<TZUVProtocolPort>(protocol);
  }
  virtual std::unique_ptr<TZUVDynPassPort> MakeDynPassPort(TZUVDynamicPassword& dynpass) {
    return std::make_unique<TZUVDynPassPort>(dynpass);
  }
  virtual std::unique_ptr<TZUVCheckerPort> MakeCheckerPort(TZUVCheckMain& checker) {
    return std::make_unique<TZUVCheckerPort>(checker);
  }
};
