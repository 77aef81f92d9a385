// The runner: what stands between the main program and the engine thread.
// The main program makes one per process once the configuration is loaded
// (Create, or CreateLogOnly for the commands that need no engine) and then
// calls one operation: Run for run, debug and daemon, or a local command.
//
// The runner owns the log: every log line of the process is written here,
// on the main thread, as the 25-character stamp "YYYY-MM-DD hh:mm:ss.mmm: ",
// the text in the log charset and one line feed. The stamp is rebuilt only
// in the parts that changed since the previous line, from a table of digit
// pairs, and the text is converted into one reused buffer: after the first
// lines, writing a line allocates nothing.
//
// The engine reaches the runner only through its event queue (the runner's
// own TZUVEventQueue): the engine posts calls, the main thread runs them in
// PumpEvents. Run configures the engine completely before it starts its
// thread, waits in PumpEvents until the thread has ended and every posted
// call has run, and switches the radio lines off before it returns.
//
// Threads: everything here runs on the main thread, except Terminate and
// ReopenLog, which any thread may call (a signal handler's thread too), and
// OnSearchDynamicPassword, which the engine thread calls.
//
// Readings decided here:
// - The Terminate reason is kept even before Run (or before an engine
//   exists); Run then opens no line, starts nothing and logs
//   "Aborted [" + reason + "]".
// - Create builds the engine without starting it; Run configures it and then
//   starts it (StartEngine), since no setting is taken once its thread runs.
// - The wait for the engine's radio lines ends also when the engine thread
//   has finished or Terminate was called, so an engine that ends first does
//   not hold Run; "ZUV engine started" is logged only when the lines became
//   active.
// - After a failed radio configuration the lines the engine's workers logged
//   meanwhile are written before Run returns; no "Aborted [" line is logged,
//   and the engine keeps "Configuration error" as its abort reason.
// - A handler that raises while PumpEvents runs it is logged as
//   "ERROR: ZUV main loop: " + message (the engine's form for a failed
//   step), and the calls after it still run.
// - The server entry and the login record live as long as the runner (the
//   engine's link attributes point at them until the engine is freed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/thread/obx_zuv_cli_paudio.h"
#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_setup_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_event_queue.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_string_bld.h"

class TAnsiUnicodeConverter;
class TZUVAppWorkerFactory;
class TZUVLoginInfo;
class TZUVServer;

// Run-mode bit: the runner is built without the engine.
constexpr uint32_t kRunFlagNoEngine = 0x02;

// The runner's replaceable parts; the defaults are the real ones.
struct TZUVRunSeams {
  // The local time now as year, month, day, hour, minute, second and
  // millisecond (default DecodeNowParts).
  std::function<void(uint16_t (&parts)[7])> DecodeNow;
  // Writes bytes to the log output: 0 or the errno of the failed write
  // (default TextWriteBuf).
  std::function<int32_t(TTextFile& file, const void* bytes, int32_t count)> Write;
  // The engine's clock (nullptr: its default) and the times of its threads.
  TZUVManagerClock Clock;
  TZUVManagerSeams ManagerSeams;
  // The worker factory (nullptr: the program's TZUVAppWorkerFactory); it
  // must outlive the runner's construction.
  TZUVWorkerFactory* Factory = nullptr;
  // Called in the engine's created hook after the runner has installed its
  // handlers (tests reach the new engine here).
  std::function<void(TZUVManager& manager, TZUVManagerEvents& events)> Created;
  // Not a test seam: the local commands that watch the captured level
  // (checkinput, the level meters) ask for the engine's capture-level
  // event, which then reaches TZUVRun::CaptureLevelHandler. The engine's
  // events are fixed when it is made, and the other commands want no call
  // 25 times a second.
  bool CaptureLevelEvents = false;
  // The audio thread AudioSpeedConfig makes.
  TZUVAudioPASeams SpeedTestAudio;
};

// The meter line of a level at a scale width: "%7d  |" + n 'X' + (width -
// n) '.' + "|", with n = (width x level + 16384) div 32768 (the level's
// share of full scale 32768, half rounding up), computed in 64 bits and
// kept within 0..width (a level above full scale fills the bar; a width
// below 0 counts as 0). Appended to out.
void AppendMeterLine(TStringBldU& out, int32_t width, uint32_t level);
std::u16string MeterLine(int32_t width, uint32_t level);

class TZUVRun {
 public:
  // The full runner: the log (InitLog), the line builder, ExitCode -1 and,
  // unless run_flags holds kRunFlagNoEngine, the engine (run_flags are its
  // option bits) with the program's worker factory and the runner's event
  // queue. The engine's thread is not started here. output is not owned
  // (nullptr: no log output). engine_text: the "-9" option's text in the
  // system charset. Raises what the engine's construction raises.
  static std::unique_ptr<TZUVRun> Create(uint32_t run_flags, const TZUVSetupData& setup,
                                         const std::u16string& config_file_name, TTextFile* output,
                                         bool debug_mode, int32_t converter_options,
                                         const std::string& engine_text,
                                         TZUVRunSeams seams = TZUVRunSeams());
  // The light runner: only the log and the line builder.
  static std::unique_ptr<TZUVRun> CreateLogOnly(const TZUVSetupData& setup, TTextFile* output,
                                                int32_t converter_options,
                                                const std::string& engine_text,
                                                TZUVRunSeams seams = TZUVRunSeams());
  // Frees the engine (which stops what still runs and switches the radio
  // outputs off), then the log converter. Never throws.
  ~TZUVRun();
  TZUVRun(const TZUVRun&) = delete;
  TZUVRun& operator=(const TZUVRun&) = delete;

  // ---- The log (main thread).

  // The stamp shows 9999-99-99 99:99:99.999, so that the first line
  // rebuilds every part; the converter takes converter_options.
  void InitLog(const TZUVSetupData& setup, TTextFile* output, int32_t converter_options);
  // The log charset (the [System] one, or UTF-8 with -u). Raises the
  // converter's error for an unknown name.
  void SetLogCharset(const std::u16string& name);
  TTextFile* Output() const { return output_; }
  void SetOutput(TTextFile* output) { output_ = output; }
  // A fresh stamp, the text in the log charset and a line feed, which is
  // written only when the text's write succeeded. Nothing without an
  // output. No flush.
  void LogLine(std::u16string_view text);
  void LogFlush();
  void LogLineFlush(std::u16string_view text);
  // LogLineFlush that tells whether the line reached the output: 0, or the
  // errno of the write or flush that failed (EBADF without an output).
  // Lines still buffered are flushed first; a line none of whose bytes
  // could be written is dropped, so it never appears after its failure was
  // reported (one written in part is kept to be completed).
  int32_t LogLineChecked(std::u16string_view text);
  // The lines of one report share one stamp: RefreshStamp once, then
  // LogLineSameStamp per line.
  void RefreshStamp();
  void LogLineSameStamp(std::u16string_view text);
  // Console listings without a stamp, flushed: in the log charset, or in
  // UTF-8 whatever the log charset (lines for the configuration file).
  void ConsoleLine(std::u16string_view text);
  void ConsoleLineUtf8(std::u16string_view text);
  // The stamp now shown, without its zero byte (tests).
  std::string Stamp() const { return std::string(stamp_, kStampLength); }

  // ---- Radio lines and the system manager's address (main thread,
  // before the engine runs).

  // "Error: ZUVSystemManager address is empty" when [Manager]
  // ManagerAddress is empty, "Error: ZUVSystemManager port is invalid" when
  // ManagerPort is not a port number; true when both are usable.
  bool CheckManagerAddress(const TZUVSetupData& setup);
  // PTT, COS, LIGHT and CONNECT (each when its spec is not empty), then the
  // STATIC list, through the engine's setters; a refused line, a STATIC
  // error or any exception makes the result false, and none of their texts
  // is logged. Then, unless DynamicPasswordMode is dpm_NO, the result of
  // CheckManagerAddress. False without an engine.
  bool ConfigureRadioSignals();
  // "Radio interface status:" and one line per signal and STATIC line.
  void ShowRadioStatus();

  // ---- The run (main thread).

  // Configures the radio lines and the engine, starts it, waits until it
  // has ended and reports how (see the readings above). Every radio line is
  // off when Run returns, also when it raises.
  void Run();
  // The main program's form: the configuration warnings are not used.
  void Run(const TSetupWarningsArray& warnings) {
    (void)warnings;
    Run();
  }
  // The engine's Start, then WaitThreadsStarted. Raises EZUVRunError
  // without an engine.
  void StartEngine();
  // Waits up to timeout_ms on the event queue and on the wake descriptor,
  // runs the posted calls, then the wake handler when its descriptor was
  // readable. Returns the number of calls run.
  int32_t PumpEvents(int32_t timeout_ms);
  // One more descriptor PumpEvents waits on (fd < 0: none) and the handler
  // it runs when the descriptor is readable.
  void SetWakeDescriptor(int fd, std::function<void()> handler);
  // The engine's BeforeCommand, when there is an engine.
  void BeforeCommand();

  // ---- The local radio and system-manager commands (main thread;
  // obx_zuv_cli_run_local.cpp). Each is the whole command: the main program
  // calls one and ends with ExitCode when it is positive.

  // "Names of radio interface types and names of their wires for config:",
  // then each available type's name and, per wire of an interface made of
  // it with device "0", "  " + name + " - " + "Input/Output", "Input",
  // "Output" or "no access". Console lines; no engine needed.
  void ListRadioInterfaces();
  // Writes every configured output line (PTT, LIGHT, CONNECT, the STATIC
  // list) off once on a private signaler, then frees it. Stamped lines:
  // "ERROR: Radio: " + the signal name + ": " + the bind or spec error,
  // "ERROR: Radio: STATIC[n]: " + error, "ERROR: Radio: STATIC: " + a spec
  // error, and each device failure as "ERROR: Radio: " + its text. ExitCode:
  // 2 when a line could not be built, else 3 when a device could not be
  // opened or written, else 0. A spec error in the STATIC list still has the
  // lines made before it written off. No engine needed.
  void LinesDown();
  // The input check: builds a TZUVRunCheckInput from spec (its creation
  // error raises, nothing started), starts the engine and logs one reading
  // per capture-level event (its failures as "ERROR: " + text) until the
  // engine ends (a stop signal); then closes the device. Needs the engine
  // made with CaptureLevelEvents.
  void CheckInputCommand(const std::u16string& spec);
  // The system-manager requests: the console block of the account, then the
  // one-shot mode (ExitCode 3 until a handler decides), the engine started
  // and the request queued; waits until the engine ends. ExitCode: 0 after
  // "A new static password was sent to the email: ..." (register) or "New
  // dynamic password is saved" (dynpass), the manager's code when it gave
  // one of 1 or more (15 for an invalid static password), else 3 (a stop
  // signal, a proxy failure, a password that could not be saved).
  void RegisterAccount();
  void RequestDynamicPassword();
  // The capture-level event's handler while a local command watches the
  // level (set and cleared by that command).
  std::function<void(uint32_t level)> CaptureLevelHandler;

  // ---- Any thread.

  // Keeps the reason (the first one given), marks the runner terminating
  // and, when there is an engine, aborts it with the reason.
  void Terminate(const std::u16string& reason);
  bool Terminating() const { return terminating_.load(std::memory_order_acquire); }
  std::u16string TerminateReason() const;
  // Asks the engine to reopen the log (queue code 40); its event reaches
  // the runner on the main thread.
  void ReopenLog();
  // A line for the log: through the engine's log queue while there is an
  // engine (so it keeps its place among the engine's lines), else written
  // at once (main thread then).
  void PostLogLine(std::u16string line);

  // ---- The engine's events (main thread; obx_zuv_cli_run_events.cpp).
  // Each handler writes its line (LogLineFlush unless said otherwise); the
  // [System] switches are read at each event. Texts that come from the
  // server pass through EscapeControlChars before they join a line, so a
  // carriage return or an escape sequence cannot rewrite what a terminal or
  // a reader of the log sees.

  // The engine's created hook: installs every handler. The transmit group
  // (OnTxRequested ...) only when [System] LogTx is on, OnTxDataWritten
  // only when LogTxDataWritten is on too, OnPlayBufferEmpty only with
  // [System] LogGotEmptyBuffer.
  void HookEngineEvents(TZUVManager& manager, TZUVManagerEvents& events);
  // Drains the engine's log-line FIFO, each line with its own stamp, and
  // flushes once when something was written.
  void OnLog();
  // A client's line (logtext): written and flushed, then its request is
  // answered "+OK", or, when the line could not be written, "-ERROR" and a
  // line with the reason ("error [28] of writing file ...").
  void OnLogText(const std::u16string& text, const void* requester, int32_t request_no);
  // The one-shot system-manager mode of the local commands: the handlers
  // end the engine after the answer. ExitCode starts at
  // exit_code_until_success, so an end the handlers do not see as a success
  // fails; they set 0 on success, the manager's code when it is 1 or more,
  // and 3 for any other failure.
  void BeginSystemManagerRequest(int32_t exit_code_until_success);

  void OnProxyConnecting(uint8_t type, const std::u16string& host, int32_t port);
  void OnProxyConnected();
  void OnProxyConnectError(uint8_t code, const std::u16string& text);
  void OnServerConnecting(const std::u16string& host, int32_t port);
  void OnServerConnected();
  void OnServerConnectError(const std::u16string& text);
  void OnServerConnectionError(const std::u16string& text);
  void OnHandshakeRequest(int32_t version, const std::u16string& text);
  void OnHandshaked(int32_t client_version, int32_t server_version, const std::u16string& text);
  void OnLoginPhase1();
  void OnLoggedInPhase1(uint8_t privilege);
  void OnLoginPhase2();
  void OnLoggedInPhase2();
  void OnLoginPhase3();
  void OnLoggedInPhase3();
  void OnUnknownMarker(int32_t marker);
  // A refused or lost login: "ZUV server protocol error" (+ ": " + text
  // when given; + ": " + detail in debug mode when given).
  void OnProtocolError(const std::u16string& text, const std::u16string& detail);
  // "ZUV server answer: WRONG AUTH DATA OR PASSWORD: " + the password kind
  // (+ ": " + the server's wording in debug mode).
  void OnWrongPassword(const std::u16string& kind, const std::u16string& detail);
  // The other refusals: "ZUV server answer: " + their fixed text.
  void OnServerAnswer(const std::u16string& text);
  // The login: Privilege takes the login's, then the protocol-initiated
  // line, the extensions line and the server-info line (each unless it has
  // nothing to show), one flush. The extensions show the list format of the
  // server's own feature word.
  void OnProtocolInitiated(const TZUVLinkReport& link);
  // The server moved the link to another network: the network, the new
  // privilege when it changed, the extensions-update line; one flush.
  void OnNetworkChanged(const TZUVLinkReport& link);
  // "Access information: " + the server's text.
  void OnAccessInfo(const std::u16string& text);
  void OnServerTimedOut();
  void OnServerTimeoutHard();
  void OnSessionExpired();
  // "Backup server mode: ON" / "OFF" with [System] LogBackupServerMode.
  void OnBackupServerMode(bool on);
  void OnWork(bool on);
  void OnCheckServer(uint8_t which, const std::u16string& host, int32_t port, bool online,
                     const std::u16string& reason);
  // The server's lists: title + ": " + the number of entries.
  void OnBlockedList();
  void OnMutedList();
  void OnAdminsList();
  void OnAccessList();
  void OnModesList();
  void OnNoticesList();
  void OnNetworksList();
  void OnTxDataWritten(int32_t count);
  void OnRxPoolUnderflow();
  void OnAudioPoolUnderflow();
  void OnSkippedAudio();
  void OnPlayedSound(int32_t blocks);
  void OnAudioReinitialized();
  // Installed only with [System] LogGotEmptyBuffer.
  void OnPlayBufferEmpty();
  // The FATAL line, then [Audio] AudioDeadScript (resolved against the base
  // directory, looked for at each event) with the process ID, the program
  // path, the command word and the configuration file.
  void OnAudioDead();
  void OnPtt(bool keyed);
  void OnCarrierOn();
  void OnCarrierOff();
  // The transmit group: installed only with [System] LogTx.
  void OnTxRequested();
  void OnTxRequestDiscarded();
  void OnTxRejected();
  void OnTxStarted();
  void OnTxSoundEnded();
  // The four counters: duration and audio (ms), the protocol's passes and
  // waits; with [System] LogTiming they follow as the timing text.
  void OnTxStopped(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits);
  void OnTxAbortedByServer(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits);
  void OnRxStarted(const TZUVClientRec& speaker);
  void OnRxStopped(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits);
  void OnRxWaitingPlayStop();
  void OnServiceSoundStarted(TZUVServiceSound sound);
  void OnServiceSoundStopped();
  // Takes every started file's name from the engine, logged or not.
  void OnExternalSoundStarted();
  void OnExternalSoundStopped();
  void OnExternalSoundAborted();
  void OnDisconnecting();
  void OnDisconnected();
  void OnServerDisconnected();
  // All lines of one list on one stamp, one flush; a LogClientList value
  // outside 0..3 raises Exception "Unknown client list mode".
  void OnClientList(const TZUVClientsArray& list);
  // Every waiting message: the sender line and "> " + each text line on
  // one stamp, the automatic private reply when the message allows one and
  // [Message] PrivateAutoResponse is set, one flush per message.
  void OnMessageReceived();
  void OnMessageSent(const std::shared_ptr<TZUVMessage>& message);
  // [Message] MessageHookScript for a received message: its first line,
  // "A" (public) or "P" (private), the sender's callsign, city, band,
  // description, country and ID, the network and the process ID.
  void RunMessageHook(const TZUVMessage& message);
  // The log file is opened again under its name; only when that works is
  // the old one flushed, closed and replaced (OutputBuffer attached again).
  // Otherwise the old output stays and gets "ERROR: " + the reason. The
  // console stays the console.
  void OnReopenLog();
  void OnSystemManagerRequestStart();
  void OnSystemManagerConnecting(const std::u16string& host, int32_t port);
  void OnSystemManagerConnected();
  void OnSystemManagerError(int32_t code, const std::u16string& text, const std::u16string& detail);
  void OnInvalidStaticPassword(const std::u16string& detail);
  void OnDynamicPasswordRequested(const std::u16string& detail);
  void OnStaticPasswordRequested(const std::u16string& detail);
  void OnStaticPasswordSent();
  // "Got dynamic password"; a stop ends the one-shot request with 0 (the
  // engine stops only for a password it already holds for that server).
  void OnGotDynamicPassword(const std::u16string& password, bool stop);
  // Writes the dynamic-password file, then "New dynamic password is saved",
  // or "saving dynamic password: " + the reason instead; a stop ends the
  // one-shot request with 0 when saved, else 3.
  void OnSaveDynamicPassword(const std::u16string& email, const std::u16string& host,
                             const std::u16string& password, bool stop);
  // The engine thread's own call (the one handler not run on the main
  // thread): the passwords kept in the dynamic-password file for (e-mail,
  // host) go into the login record's two dynamic-password fields (both
  // empty when none is kept, or when the file cannot be read, whose reason
  // is logged as "ERROR: Search for dynamic password: " + reason), and the
  // search's line goes through the engine's log-line FIFO. It touches no
  // main-thread state: the file under dynpass_file_lock_, the settings, and
  // DebugMode, which is not changed while the engine runs.
  void OnSearchDynamicPassword(const std::u16string& email, const std::u16string& host,
                               TZUVLoginInfo& login);
  // The server entry's save callback runs on the protocol thread: it only
  // hands the four values to the main thread (the event queue), where this
  // handler keeps the backup server and writes the backup-server file.
  void OnBackupServerSaved(const std::u16string& main_host, const std::u16string& backup_host,
                           int32_t main_port, int32_t backup_port);

  // ---- Local audio commands (main thread; obx_zuv_cli_run_audio.cpp).
  // Their lines are console lines without a stamp (ConsoleLine). The
  // listings and the rate check make a device layer of their own (with
  // the "-9" text as its start-up error file) and free it before they
  // return.
  // Readings decided for them:
  // - The audio thread's requests never wait, so a request's time in
  //   AudioSpeedConfig is the request plus the wait until the thread has
  //   carried it out, bounded by the request's own time-out and a small
  //   margin; a request that times out is reported by the thread
  //   ("ERROR: HW_STOP_PLAY: timeout: ...") and its time is the wait.
  // - Capture works when the mode is a capture mode (CAPT or CAPT_BACK) and
  //   an input stream is open on a device; playback when the mode is PLAY
  //   and an output stream is open. The latencies are what the thread read
  //   when it opened the stream (the device's defaults for that direction
  //   and the stream's own latency), in ms rounded to the nearest.
  // - The wait for the thread's end is the thread's own destruction: it
  //   waits up to 2 s on a condition and parks a thread that did not end.
  // - The pool's low- and high-water marks stand for the block queue's feed
  //   pause and resume ("WARNING: Audio overflow" / "WARNING: Audio
  //   underflow", the latter only after a pause: the capture queue's own
  //   trimming crosses the high mark at every pass); the thread's
  //   short-pool report is its underflow.
  // - The meters start the engine themselves (StartEngine) and take no
  //   radio line and no server; a stop signal before the start starts
  //   nothing. -m is not read.

  // "[AUDIO INPUT DEVICES]", the input names, "", "[AUDIO OUTPUT
  // DEVICES]", the output names.
  void ListAudioDevices();
  // The input (output) names, one a line, nothing else.
  void ListInputDevices();
  void ListOutputDevices();
  // When there is an input device: "#", "#", "[INPUT_AUDIO_DEVICES_LIST]",
  // "InDevice=" + name per device, "#"; then the same for the output
  // devices ("[OUTPUT_AUDIO_DEVICES_LIST]", "OutDevice="). The device
  // lines are UTF-8 whatever the log charset, ready for the configuration
  // file.
  void AudioConfigList();
  // For each name given: "Input sample rates for: " + name (the output
  // twin), then each of the 17 rates at which an input-only (output-only)
  // stream of one 16-bit channel and 40-ms buffers opens, right-aligned in
  // 6 characters. An unknown name gives "ERROR: Input audio device not
  // found: " + name (or its output twin) and the other direction still
  // runs; ExitCode 3 then. Both names empty: the two "no device specified"
  // errors and ExitCode 3.
  void CheckRates(const std::u16string& input_name, const std::u16string& output_name);
  // Times the device layer's start and restart, then the audio thread's
  // capture start and stop and its playback start and stop on the [Audio]
  // devices, and writes the timing and latency lines of each direction
  // that worked. The audio thread's texts become console lines ("ERROR: ",
  // "WARNING: ", "DEBUG: "). Every wait is bounded: the thread must start
  // within 5 s ("ERROR: Audio thread did not start in time") and end
  // within 2 s of being told to ("ERROR: Audio thread did not stop in
  // time"); either miss sets ExitCode 3, and so does a direction that
  // could not be measured or an error of the audio thread. A thread that did not end is left
  // with everything it uses, the pool included, for the rest of the
  // process.
  void AudioSpeedConfig(const TZUVCfgAudioParams& audio, const TZUVSystemParameters& system);
  // The level meters: MeterWidth := width, every capture level of the
  // engine becomes a meter line, the engine runs until it ends (a stop
  // signal), then its radio lines are switched off. AudioLevel shows the
  // device's own level (gain factor 1.0) unless gain keeps [Audio]
  // InGainK; ServerLevel shows the level of the blocks as the server would
  // get them (the engine's meter mode: filter and gain control applied).
  // Need the engine made with CaptureLevelEvents; raise EZUVRunError
  // without an engine.
  void AudioLevel(int32_t width, bool gain);
  void ServerLevel(int32_t width);
  // One meter line of level at MeterWidth (AppendMeterLine).
  void ShowMeterLine(uint32_t level);

  TZUVManager* Manager() { return manager_.get(); }
  TZUVEventQueue& Events() { return events_; }

  // ---- Fields the main program sets after creation.
  std::u16string ConfigFileName;
  std::u16string ProgramPath;
  std::u16string CommandWord;
  int32_t ProcessId = 0;
  bool DebugMode = false;
  // The backup server known from the backup-server file.
  bool HasBackupServer = false;
  std::u16string BackupServerHost;
  int32_t BackupServerPort = 0;
  // Set by the local system-manager commands.
  bool SystemManagerRequest = false;
  // The exit code a system-manager handler chose; -1 undecided.
  int32_t ExitCode = -1;
  uint32_t RunFlags = 0;
  int32_t MeterWidth = 0;
  bool MeterLogScale = false;
  // The log file's text buffer, attached again after a reopen.
  char* OutputBuffer = nullptr;
  int32_t OutputBufferSize = 0;
  // The main program's hard-kill callback.
  std::function<void()> OnHardKill;
  // Called by Run on the main thread once the engine thread and its workers
  // run and the radio lines are active, before "ZUV engine started": the
  // daemon's proof of life goes to its starter only then, so that a start
  // that fails before (a thread refused, the radio lines' configuration) is
  // reported as failed. What it raises stops the engine, switches the lines
  // off and leaves Run.
  std::function<void()> OnEngineRunning;
  // The last privilege the login handlers logged.
  TZUVClientPrivilege Privilege = clpr_USER;

 private:
  static constexpr int32_t kStampLength = 25;

  TZUVRun(const TZUVSetupData& setup, std::string engine_text, TZUVRunSeams seams);
  void CreateEngine(uint32_t run_flags);
  // Runs the posted calls; a call that raises is logged and the rest run.
  int32_t RunEvents();
  // The radio lines off after the engine thread has ended (or never ran).
  void RadioOff() noexcept;
  // Steps of Run.
  void HandOverSettings();
  void WaitRadioActive();
  void WaitEngineEnded();
  void ReportEnd();
  void WriteText(std::u16string_view text);
  // The line builder emptied for a new line, and its text.
  TStringBldU& NewLine();
  std::u16string_view LineText() const;
  // The one-shot mode's end: the exit code, then the engine aborted.
  void EndSystemManagerRequest(int32_t exit_code, const std::u16string& reason);
  // The local commands' run of the engine: before_start (unless a stop came
  // first), the engine started, then waited for until it has ended; a
  // failure on the way stops it before it travels on. A fatal exception of
  // the engine is logged.
  void RunEngineUntilEnded(const std::function<void()>& before_start);
  // The meters' run: every capture level a meter line of width until the
  // engine has ended.
  void RunMeter(int32_t width);
  // The account block of register and dynpass.
  void AccountLines();
  // The sender's or receiver's fields of a message line.
  void AddClientFields(const TZUVClientRec& client);
  void ListCount(const char16_t* title, size_t count);
  // Starts a program through the engine's process runner and logs "EXEC: "
  // + its command line (with [System] LogExec) or the failure.
  void StartProgram(const std::u16string& program, const std::vector<std::u16string>& arguments);
  // A traffic line: the title, then ": " + the timing text with LogTiming.
  void TrafficLine(const char16_t* title, uint32_t duration, uint32_t audio_ms, uint32_t passes,
                   uint32_t waits);

  const TZUVSetupData* setup_;
  const std::string engine_text_;
  TZUVRunSeams seams_;
  TTextFile* output_ = nullptr;
  std::unique_ptr<TAnsiUnicodeConverter> converter_;
  // The stamp and the parts it shows.
  char stamp_[kStampLength + 1] = {};
  uint16_t stamp_parts_[7] = {};
  // The conversion buffer every line reuses.
  std::string text_bytes_;
  // The line builder of the handlers, and the line OnLog pops into.
  TStringBldU line_;
  std::u16string popped_;

  // The dynamic-password file is read on the engine thread (the search)
  // and written on the main thread (a new password): one at a time.
  std::mutex dynpass_file_lock_;

  std::atomic<bool> terminating_{false};
  mutable std::mutex terminate_lock_;
  std::u16string terminate_reason_;

  int wake_fd_ = -1;
  std::function<void()> wake_handler_;

  // Destroyed in reverse: the engine first (it posts on the queue and its
  // link attributes point at the server entry and the login record), then
  // those two, the factory and the queue.
  TZUVEventQueue events_;
  std::unique_ptr<TZUVAppWorkerFactory> factory_;
  std::unique_ptr<TZUVServer> server_;
  std::unique_ptr<TZUVLoginInfo> login_info_;
  std::unique_ptr<TZUVManager> manager_;
};
