// The engine thread TZUVManager: the heart of the daemon. It owns every
// worker (through the ports of obx_zuv_cli_mngr_ports.h), the block pool and
// all queues; workers report to it only by posting a queue record and waking
// its waiter; it reports to the runner only by posting calls on the runner's
// event queue, so it never waits for the main thread.
//
// Life: the runner constructs it (nothing runs yet), configures it (every
// setter begins with EnsureConfigurable), calls Start (the protocol thread,
// then the engine thread with a 4-MiB stack), WaitThreadsStarted, and then
// runs the event queue until ThreadDone(). Abort from any thread ends the
// loop; the loop switches the lines off and stops the workers one by one,
// each wait bounded.
//
// The class is spread over sources by concern: construction, start, abort
// and shutdown (obx_zuv_cli_mngr.cpp), the queues, posting and the flat
// play queue (obx_zuv_cli_mngr_queue.cpp), the dispatch of every queue code
// (obx_zuv_cli_mngr_dispatch.cpp), the workers' callbacks that post the
// records (obx_zuv_cli_mngr_callbacks.cpp), the main loop with its timers,
// watchdogs and lines (obx_zuv_cli_mngr_loop.cpp), the radio lines' setters
// and the radio's active switch (obx_zuv_cli_mngr_radio.cpp), the link,
// receive and transmit state machine (obx_zuv_cli_mngr_link.cpp), its sounds
// (obx_zuv_cli_mngr_sounds.cpp: service sounds, runs of files, the player's
// reports, the connect sound and the tables' overrides), the hour
// announcements and the informer (obx_zuv_cli_mngr_hours.cpp), the hook
// script and the executor's jobs (obx_zuv_cli_mngr_hooks.cpp), the speech
// and level paths (obx_zuv_cli_mngr_speech.cpp), local carrier detection
// (obx_zuv_cli_mngr_carrier.cpp, decisions in obx_zuv_carrier_detector.h),
// the server choice, reconnects and login failures
// (obx_zuv_cli_mngr_server.cpp) with the setters they read
// (obx_zuv_cli_mngr_server_setters.cpp), and the DTMF commands
// (obx_zuv_cli_mngr_dtmf.cpp). Which worker
// event becomes which queue code and runner event is the table of
// obx_zuv_cli_mngr_events.h.
//
// Readings decided here:
// - The carrier-protect period that reception, transmission and sounds
//   reload is [Radio] SquelchSettlingTime through ClampSquelchSettlingTime.
//   While it runs (radio active) a capture level resets the carrier detector
//   instead of feeding it; the first level after it sets it to 0.
// - ResetCarrierDetector clears the detector's last reading, pending catch
//   and loss, refusal and carrier, and the local-carrier mark with them; it
//   runs neither the carrier's start nor its end. A carrier still there is
//   a new rise at the next reading.
// - The capture amplitude factor is [Audio] InGainK (default 1.0): the only
//   float of the input block besides the gain-control and filter values, and
//   read nowhere else. The staged capture level is amplitude x InGainK,
//   saturated to 0..16777215; with the capture filter or gain control on,
//   the largest peak of the blocks processed for the protocol replaces it.
// - The filter and gain states are reset (the next block of either
//   direction starts them afresh) by a transmit request, by a second answer
//   after the carrier went, and by the start of a new reception; a playback
//   start loads the playback filter set and initialises the playback gain
//   control. Sound-player blocks to the radio pass the playback filter only
//   while it is loaded (no gain control).
// - Only the start of network speech returns the sound mode to normal; the
//   playback start of a sound keeps the sound's mode, so its end ends it.
// - A carrier that breaks in on network speech (states 9 and 10, logged in,
//   [Radio] RxCarrierDetection) sends the bare transmit request when COS
//   rises and then at most once per kMngrBreakInRepeatMs while it stays,
//   not at every playback report.
// - The amplitude client gets "C"/"B" (capture, full or background) and
//   "R"/"P" (playback in states 9 and 10, or otherwise) through the command
//   thread while it has an amplitude connection. The level events
//   (OnCaptureLevel, OnPlayLevel, OnPlayBufferEmpty under [System]
//   LogGotEmptyBuffer, OnAllAudioOut) are posted only when installed.
// - A refusal re-arm delay below 0 ([Radio]
//   ResetCosDetectorOnTxRejectDelay) resets the detector at once, as 0 does.
// - The level that COS (a VOX line) is read with is the capture report's
//   amplitude, the low 24 bits of the level word.
// - The loop's server-time-out event is OnServerTimeoutHard; the event of
//   the time-out transition itself (_tr_Timeout) is OnServerTimedOut.
// - Queue code 41 is a new amplitude connection, 42 a new command
//   connection.
// - The PTT policy has no configuration key: it is 0 until code 71 changes
//   it.
// - OnTxSoundEnded is the confirmation of code 121 (under [System]
//   LogTxSoundEnded); OnTxRequestDiscarded is a carrier that ends while its
//   request waits, without the protocol's second answer; OnRxWaitingPlayStop
//   is the entry into state 9; OnTxRequested fires under [System] LogTx.
//   The sound-end events: OnExternalSoundStopped for the announcement and
//   file modes, OnServiceSoundStopped for the others (a sound cut off by
//   network speech: OnExternalSoundAborted or OnServiceSoundStopped).
// - A request that waits (state 8) may be made again (the protocol's second
//   answer, code 3); it goes out with its begin sound quiet. A request in
//   any other state without flag bit 3 is refused (result 3).
// - The protocol reports the login (code 111) when it has sent its ready
//   line, and takes a transmit request only once the server's networks list
//   has ended the login (code 110); until then it would refuse the request
//   itself, with no server asked. So a local carrier asks at code 110 (or
//   at the end of the connect sequence, whichever comes later), never at
//   code 111; one that begins in between waits like a carrier offline
//   (result 1, background capture) and asks at code 110 if it is still
//   there. A request (code 3) in that window gets result 1 as offline.
// - The bare transmit request (break-in, code 3 with its flag) is the
//   protocol's RequestTx without resetting the counters, line only (0, 1);
//   the full request resets them (1, 0).
// - An approval (code 97) met in states 6 and 7 changes nothing; one met in
//   state 8 after the carrier went ends the request (state 5).
// - A stop of network speech while more flat-queue records wait ends the
//   reception at once (no roger sound; the next start is a new speaker).
//   A stop while the audio still plays enters state 9; the reception ends
//   when all audio is out. The reception's end at code 114 without a stop
//   on the wire is the end of one that stopped.
// - A start of network speech in states 1 to 4 is dropped; the drain holds
//   in states 6 and 7 as in state 9.
// - The courtesy sound of a confirmed transmission is due CourtesyDelay
//   later; it is dropped when the link leaves state 5 or a sound plays
//   first (carrier protect reloaded, background capture when nothing plays).
// - The transmission's four counters (TXSTOP's number: the audio sent, ms)
//   are the protocol's GetTxCounters; the reception's are the sum of its
//   stop records' (RXSTOP's number: the second, audio ms).
// - Background capture is not asked for while the audio thread plays (it
//   would cut the playback off) nor when it already runs.
// - Player reports met in the normal sound mode (of a sound that was cut
//   off) key nothing and end nothing.
// - Code 119 comes from the protocol's OnBytesSent: the client writes only
//   in answer to the server's markers, except its own speech, so the
//   activity stamp follows the server; during an own transmission the
//   packets stamp it.
// - Radio control (code 43) on COS: "disable COS" sets the carrier-
//   detection-disabled switch, "enable" clears it, and the status says
//   "COS: Enabled" while it is clear; 0x83 switches both functions off.
// - The first ban list (markers 8 and 0x86) is the blocked list, the
//   second (9 and 0x87) the muted list.
// - The protocol's record events (talker, messenger and cache lines) are
//   switched by [System] LogCache.
// - The system manager's address in the records of its connection and
//   thread errors (code 64, Text2) is [Manager] ManagerAddress and
//   ManagerPort of the settings.
// - The audio thread's notification hook calls nothing: the runner has no
//   handler for it. The pool's low- and high-water handlers would do
//   nothing and are not installed.
// - An unknown radio-control sub-code is logged as a loop error; the batch
//   goes on.
// - DTMF commands (obx_zuv_cli_mngr_dtmf.cpp; the table's own readings are
//   in obx_zuv_dtmf_commands.h): a deferred PLAY runs its program as an
//   EXECUTE entry would (same arguments, same log lines) and then enables
//   network audio reception at the protocol again, so a PLAY entry never
//   leaves reception off; NETWORK and CONNECT regain reception through the
//   login that follows their reconnect. The runner's server-switch handler
//   is the posted event OnServerSwitch.
// - A deferred DTMF command waits for the end of the next transmission when
//   a new carrier cuts a courtesy delay short: the switch it may make
//   would otherwise drop the link under the request that carrier starts.
// - Hour slot: t := the local time - ([Hours] Correction - the CTCSS output
//   delay while the radio lines are active), as written: a positive
//   Correction announces later, the CTCSS delay earlier. The CTCSS output
//   delay is [Radio] CTCSSWakeTime through ClampCtcssWakeTime (the lead the
//   playback starts with). slot := (hours x 60 + minutes of t) div the
//   period; a slot is told apart by its day too, so a period of a whole day
//   announces every day.
// - The informer lists the regular files of its directory (hidden names
//   left out) sorted by name in byte order, so "in sequence" is stable; its
//   CRC-32 is Crc32U over the file name without the directory. Its two
//   times start when the engine starts (no informer at once at start).
// - Directories: the hour and informer directories and their scripts'
//   directories (ExtDir) resolve against the program directory; the connect
//   script's names against [Sounds] ConnectSoundExtDir, else SoundsDir, else
//   "sounds", resolved against the [System] base directory as the player
//   resolves its sounds. Scripts and a relative ExtTempDir resolve against
//   the base directory; an empty ExtTempDir is the [System] temporary
//   directory (GetTempDir). The fixed times of sounds and scripts are
//   TZUVScriptTimes (obx_zuv_executor.h), through TZUVManagerSeams.
// - The CONNECT script gets no second argument; the HOURS script the slot's
//   name.
// - OnSearchDynamicPassword is the one event called on the engine thread,
//   not posted: the server choice reads its result at once. Its handler
//   only reads the dynamic-password file and writes the login record, hands
//   its log line to the log-line FIFO, and never waits for the main thread.
// - A local carrier present at login asks for the transmit turn at once
//   only when the connect sound is off; with the sound on, the request
//   follows the end of the connect sequence.
// - [System] GuardTimeFileName names a file of no known format: the failure
//   script's guard time is kept in memory and nothing is written there.
// - The server-information event of code 115 is OnNetworkChanged; it and
//   the login's OnProtocolInitiated carry the link's values as they are when
//   the event fires (TZUVLinkReport), and each is followed by OnAccessInfo
//   with the server's message text when the protocol holds one.
// - The login-failure event is OnProtocolError (text, detail); the other
//   refusal answers of a login (unknown server error, blocked, already
//   connected) fire OnServerAnswer with their fixed text.
// - Of the two password events of code 67, OnGotDynamicPassword carries
//   stop when the local command's password-state byte is 1,
//   OnSaveDynamicPassword when it is 2.
// - A dynamic password is kept for the server it was asked for (the
//   protocol's address at StartConnect; the local command's own server).
// - A password the local command asked for is handled as with the password
//   cycle on, whatever DynamicPasswordMode says: its events fire, so the
//   command keeps it and ends (with dpm_NO it would wait for ever).
// - ChooseServer clears the was-logged-in flag only when it acts (states 1
//   and 3): a late password or manager report while logged in leaves the
//   disconnect sound of that link due.
// - The configuration file's path (an argument of the failure script) comes
//   through SetConfigFileName; [Manager] Interval is stored and not read.
//
// Design notes:
// - The DTMF server switch (SwitchServer) starts its own pause of
//   DtmfCommandReconnectInterval in place of any that runs (the password
//   cycle back to static) just before Disconnect, whose own pause step
//   (ServerReconnectInterval) then finds one running and the switch's
//   length holds; after it the server entry's on-backup mark is cleared
//   (OnBackupServerMode(false), the checker stopped) and the attempts
//   reloaded, so the first attempt after the pause goes to the host that
//   was keyed, whichever address was in use before.
// - Everything a worker is given (settings, pool, FIFOs, queues, maker, link
//   attributes, the waiter and the posting switch) lives in one heap block,
//   the core. Worker callbacks capture the core, never the manager. A worker
//   that does not finish within its shutdown bound is never freed, and then
//   neither is the core: both stay allocated until the process ends (marked
//   for the leak checker), so the hung thread never touches freed memory.
// - Each step of a pass and each watchdog runs under its own guard; an
//   error is logged as "ERROR: ZUV main loop: " + message, and a line
//   identical to one logged less than kMngrErrorRepeatMs ago is not
//   repeated.
// - The audio watchdog releases PTT whenever no report came for the dead
//   time-out, during the restart grace too; outside the grace it also marks
//   the audio hung (the stream restarts), starts the grace and fires
//   OnAudioDead. The grace lasts its own length from its start and then
//   clears the hung mark. A report in a later pass than the one that marked
//   the audio hung clears the mark too.
// - While the workers stop, the manager queue is still dispatched in
//   shutdown mode: only codes 129, 22 to 25 and 28 run their rows; 41 and 42
//   have their descriptors closed; every other record is freed unhandled,
//   so nothing keys PTT or starts a login once the loop has ended.
// - Every path that empties the flat play queue calls ClearFlatQueue.
// - A pass takes at most kMngrBatch manager records, so that a burst cannot
//   starve the timers; one that took a full batch and left records runs the
//   next pass without waiting. Records posted without a wake-up would
//   otherwise be taken one batch per kMngrWaitMs, and a worker posting them
//   faster (a sound device running at CPU speed) would bury every other
//   record behind them: the link's events, new channel connections, the
//   log lines.
// - A capture level wakes the engine only when something waits on it
//   (TZUVManagerCore::LevelWakeFloor); the others are taken by the next
//   pass, at most kMngrWaitMs later, which then stamps the audio as alive
//   and reads a COS line that ignores the level. A carrier seen there makes
//   the detector decide, and from then on every level wakes the engine.
// - A playback level that is only an amplitude waits for the next pass too,
//   unless someone follows the levels or a reception's break-in check reads
//   COS with each (TZUVManagerCore::PlayLevelWakes); every report that says
//   more (all out, silence, the card lost or back) wakes it. "Draining"
//   (the queue empty while the card still sounds, between the packets of
//   an over) wakes it only when its log line is asked for ([System]
//   LogGotEmptyBuffer).
// - What the protocol sent (code 119, five times a second while
//   transmitting) wakes the engine neither: the next pass stamps the
//   server's activity, before its watchdog looks at it.
// - The engine never waits for the command thread: when it reports its end
//   (code 22), a finished thread is freed at once; otherwise it is marked
//   and freed by the first pass that finds it finished. A marked thread
//   counts as absent: new connections are refused ("Command thread does
//   not exist") and no answer goes to it.
// - An answer to a command-channel request goes only to the command thread
//   that is current (the record's Requester is its identity) with the
//   request number it holds now; any other answer is dropped.
// - The transmitter is released on every way out: the end of the loop
//   (Abort, or a raise that leaves it) keys PTT off, switches every output
//   off by force (a device that failed less than 3000 ms ago is reopened at
//   once for it), stops the workers, switches off again and frees the lines;
//   making the radio inactive switches off by force too; dead audio
//   releases PTT; a silent server's time-out stops the link's traffic.
// - Every way a link ends (silence, the session limit, a disconnect, a
//   loss) first ends an own transmission while its state still says so
//   (EndTx, "TXSTOP"); a sound sent into the network is stopped with
//   everything else, so the event and the pause always follow.
// - A round of password cycles runs from one reconnect pause to the next.
//   Within it a refused fresh dynamic password is fetched anew once; the
//   attempts left toggle the address when they reach 0 or below (a round
//   may count two failures); the failure script starts at most once per
//   guard time on the engine's tick; a system-manager report that starts
//   the pause does not also start a login.
// - The checker's "main server online" on the main address is stale: the
//   checker stops and the link stays.
// - A sound that ends while the link is down drops the flat records the
//   lost link left behind, so it ends as with nothing waiting.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/dsp/obx_agc.h"
#include "audio/dsp/obx_hpf.h"
#include "audio/tables/obx_zuv_cli_net_sound_obj.h"
#include "config/types/obx_zuv_setup_types.h"
#include "engine/obx_zuv_carrier_detector.h"
#include "engine/obx_zuv_cli_mngr_events.h"
#include "engine/obx_zuv_cli_mngr_ports.h"
#include "engine/obx_zuv_cli_mngr_types.h"
#include "engine/obx_zuv_clq.h"
#include "engine/obx_zuv_dtmf_commands.h"
#include "engine/obx_zuv_event_queue.h"
#include "engine/obx_zuv_executor.h"
#include "foundation/containers/obx_fifo_string_u_ts.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/time/obx_datetime.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_checkmain.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_dyn_pass.h"
#include "proto/obx_zuv_link_attr.h"

class TSynapseListenerThread;
class TZUVManagerTestAccess;

// The engine's clock: the 32-bit millisecond tick (default GetTickMs).
using TZUVManagerClock = std::function<uint32_t()>;

// Times and makers handed on to the landed threads; tests shorten them.
struct TZUVManagerSeams {
  TZUVProtocolLoopTimes ProtocolTimes;
  TZUVConnectionFactory ProtocolConnectionFactory;  // nullptr: the maker's
  uint32_t DynPassRetryPauseMs = kDynPassRetryPauseMs;
  uint32_t CheckerPauseMs = kCheckPauseMs;
  uint32_t CheckerIntervalUnitMs = 1000;
  // The longest wait for one worker while stopping (real time).
  uint32_t ShutdownStepMs = kMngrShutdownStepMs;
  // The fixed times of the scripts and sounds (a sound that never starts,
  // a script's output after its first file).
  TZUVScriptTimes ScriptTimes;
  // The local date and time of the hour and informer schedule (empty:
  // Now()).
  std::function<TDateTime()> LocalNow;
  // The configuration file's path, the argument the scripts and hooks get
  // (the runner's; given to the workers' context).
  std::u16string ConfigFileName;
};

// The blocks and queues every worker may be given. One heap block, see the
// design notes above.
struct TZUVManagerCore {
  TZUVManagerCore(const TZUVSetupData& settings, const TZUVManagerClock& clock);
  ~TZUVManagerCore();
  TZUVManagerCore(const TZUVManagerCore&) = delete;
  TZUVManagerCore& operator=(const TZUVManagerCore&) = delete;

  // Any thread. After Terminate nothing is queued; a descriptor of codes 41
  // and 42 is closed (SO_REUSEADDR first). Otherwise push, then wake.
  void Post(std::unique_ptr<TZUVCLIManagerQueueRecord> record);
  // A record with only a code.
  void PostCode(uint8_t code);
  // A capture level report (code 48) from the audio thread: posted and the
  // engine woken when its blocks wait for the protocol (kLevelBlocksOut) or
  // its amplitude reaches LevelWakeFloor; otherwise queued without a
  // wake-up, for the engine's next pass (at most kMngrWaitMs away).
  void PostCaptureLevel(uint32_t level, uint8_t mode);
  // A playback level report (code 49): posted and the engine woken when it
  // carries more than the amplitude (all out, device lost or back, silence;
  // draining with [System] LogGotEmptyBuffer on) or PlayLevelWakes is set;
  // otherwise queued without a wake-up, for the engine's next pass.
  void PostPlayLevel(uint32_t level, uint8_t mode);
  // A level record (code 48 or 49) from a reused record: posted with a
  // wake-up, or quietly.
  void PostLevel(uint8_t code, uint32_t level, uint8_t mode, bool wake);
  // A record nothing waits on (no descriptor, no answer): queued without a
  // wake-up, for the engine's next pass (at most kMngrWaitMs away). Any
  // thread; after Terminate nothing is queued.
  void PostQuiet(std::unique_ptr<TZUVCLIManagerQueueRecord> record);
  // A cleared record with code set: a dispatched one kept for reuse when
  // there is one, so the workers' steady traffic (levels, packet events,
  // plain codes) allocates nothing. Any thread.
  std::unique_ptr<TZUVCLIManagerQueueRecord> TakeRecord(uint8_t code);
  // Keeps a dispatched record for TakeRecord when it holds no message and no
  // descriptor and there is room (kMngrSpareRecords); otherwise frees it.
  // Any thread.
  void GiveBackRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record);
  // A worker's log line: into the log-line FIFO, then code 129.
  void PostLog(std::u16string line);

  const TZUVSetupData Settings;
  const TZUVManagerClock Clock;
  TWaiter2LinuxEventfd Waiter{0, "Engine"};
  TZUVCLIManagerQueue Queue{kMngrQueueBlock};
  TFifoStringThreadSafeU LogLines{kMngrLogFifoBlock};
  TObxPoolBuffers Pool{BlockSizeForRate(kMngrPoolRate), kMngrPoolBlocks};
  TObxPoolFifo Fifo1{&Pool, kMngrPoolFifoItems};
  TObxPoolFifo Fifo2{&Pool, kMngrPoolFifoItems};
  TObxPoolFifo Fifo3{&Pool, kMngrPoolFifoItems};  // captured blocks to the protocol
  TZUVQueueFlat Flat{kMngrFlatCapacity, &Pool};
  TZUVClientListQueue ClientLists{kMngrClientListBlock};
  TZUVConnectionMaker Maker;
  TZUVLinkAttr LinkAttr;
  // Records kept for reuse (capacity reserved at start, so keeping one never
  // allocates).
  std::mutex SpareLock;
  std::vector<std::unique_ptr<TZUVCLIManagerQueueRecord>> SpareRecords;
  // Set by Abort (and the end of the loop); posters read it.
  std::atomic<bool> Terminated{false};
  // Set by the executor's done callback.
  std::atomic<bool> ExecutorDone{false};
  // The sound mode: the engine thread writes it, the audio thread's feed
  // callbacks read it.
  std::atomic<TZUVSoundMode> SoundMode{msm_Normal};
  // Code 37: the carrier flag that the CTRL radio interface reads as its
  // input wire and clears on reset.
  std::atomic<bool> CarrierFlag{false};
  // The audio device's playback rate from its rate-change callback (0 before
  // the first); the output delays are computed from it.
  std::atomic<int32_t> AudioRate{0};
  // The lowest capture amplitude that must wake the engine: 0 (every level)
  // while someone follows the levels or the carrier detector decides,
  // a VOX line's threshold while COS reads the level, else kLevelWakeNever.
  // The engine publishes it at the end of every pass.
  std::atomic<uint32_t> LevelWakeFloor{0};
  // Whether a plain playback level (an amplitude and no other bit) wakes the
  // engine: while someone follows the levels or a reception's break-in
  // check reads COS with them. Published at the end of every pass.
  std::atomic<bool> PlayLevelWakes{true};

  // ---- The workers that the callbacks which post nothing call: the sound
  // player (feed pause and resume, from the audio thread) and the radio
  // lines (the tone query, from the audio thread). Set once made, cleared
  // before either is freed, so a worker that outlives the manager finds
  // none. Lock order: the peers' lock, then the player's or signaler's own.
  void SetFeedPlayer(TZUVPlayerPort* player);
  void SetToneRadio(TZUVRadioPort* radio);
  void SetToneAudio(TZUVAudioPort* audio);
  // The manager's Abort for workers that may stop the daemon (the command
  // channel's stop request); cleared with the peers, so a worker that
  // outlives the manager stops nothing.
  void SetAbortHook(std::function<void(const std::u16string& reason)> hook);
  void RequestAbort(const std::u16string& reason);
  void ClearPeers();
  // While the sound mode is not msm_Normal and the engine is not
  // terminating: the player's PauseFeed (pause) or ResumeFeed.
  void FeedPause(bool pause);
  // The PTT line's tone query with its 12-byte record; false when no line
  // answered or the record has another size.
  bool ToneQuery(void* record, int32_t size);
  // A SINUS output's switch: the audio thread's test tone, as written (the
  // audio thread applies the line's inversion). Nothing without an audio
  // thread. It runs under the radio lines' lock, so it takes a lock of its
  // own, never the peers' lock, which the tone query holds around the
  // lines' lock (lock order: the lines, then this one, then the audio
  // thread's own).
  void SetTestTone(bool on);
  // The answer operations the protocol thread is given: codes 24 and 25.
  class TAnswers : public TZUVEngineAnswers {
   public:
    explicit TAnswers(TZUVManagerCore& core) : core_(core) {}
    void PostChannelAnswer(TZUVChannelCommandAnswer answer, const void* requester,
                           int32_t request_no) override;
    void PostChannelAnswerText(const void* requester, int32_t request_no,
                               const std::string& text) override;

   private:
    TZUVManagerCore& core_;
  };
  TAnswers Answers{*this};

 private:
  std::mutex peers_lock_;
  TZUVPlayerPort* feed_player_ = nullptr;
  TZUVRadioPort* tone_radio_ = nullptr;
  std::mutex tone_lock_;
  TZUVAudioPort* tone_audio_ = nullptr;
  std::mutex abort_hook_lock_;
  std::function<void(const std::u16string& reason)> abort_hook_;
};

class TZUVManager : public TZUVEngineAnswers {
 public:
  // Called once during construction with the new object and its events,
  // which the hook fills; they never change afterwards.
  using TCreatedHook = std::function<void(TZUVManager& manager, TZUVManagerEvents& events)>;

  // Builds every object (core first, then the workers in the table's order
  // through the factory) and puts the link into state 1. No thread of the
  // engine runs yet; the landed system-manager and checker threads run from
  // their construction. The factory is used only here; the event queue must
  // outlive the manager. options: the kMngrOpt... bits.
  TZUVManager(uint32_t options, const TZUVSetupData& settings, const std::u16string& program_dir,
              TZUVWorkerFactory& factory, TZUVEventQueue& event_queue,
              TZUVManagerClock clock = nullptr, const TZUVManagerSeams& seams = TZUVManagerSeams(),
              TCreatedHook created = nullptr);
  // Stops what still runs (Abort and join the engine thread; the workers as
  // in the shutdown when it never ran), switches the radio outputs off and
  // frees everything except a worker that has not finished and what it was
  // given (see the notes at the top of this header). Never throws.
  ~TZUVManager() override;
  TZUVManager(const TZUVManager&) = delete;
  TZUVManager& operator=(const TZUVManager&) = delete;

  // ---- Life (the runner's thread).

  // Starts the protocol thread, then the engine thread (4-MiB stack).
  // Raises Exception "Engine thread already started" the second time.
  void Start();
  // Polls up to 500 times, 10 ms apart, until every worker runs (the audio
  // thread only when present); then raises EZUVRunError "Threads are not
  // started in time". Returns at once once the engine has been aborted.
  void WaitThreadsStarted();
  // Any thread: keeps the first non-empty reason, then (unless already
  // terminated) tells the thread to end and wakes it.
  void Abort(const std::u16string& reason = std::u16string());
  // Does nothing.
  void BeforeCommand() {}
  // Raises EZUVRunError "<name>: the engine thread runs; settings are taken
  // only before Start" when called from another thread while the engine
  // thread runs. Every setter begins with it.
  void EnsureConfigurable(const char* name) const;
  // The carrier-catch time now in force.
  void SetInitCarrierProtectTime(uint32_t ms);
  // Meter mode (any thread): each capture report stages the peak of the
  // processed captured blocks, which go back to the pool instead of to the
  // protocol.
  void SetMeterMode(bool on) { meter_mode_.store(on, std::memory_order_release); }
  bool MeterMode() const { return meter_mode_.load(std::memory_order_acquire); }
  // The runner's local system-manager commands (no server link): fill the
  // system-manager thread's request from the account and queue the
  // registration ("IG:") / the password request ("DP:" for host and port).
  // Exception "busy" while a request runs.
  void StartSystemManagerRequest(const TZUVAccount& account);
  void StartDynamicPasswordRequest(const TZUVAccount& account, const std::u16string& host,
                                   int32_t port);

  // ---- DTMF commands (the runner, before Start; EnsureConfigurable first;
  // obx_zuv_cli_mngr_dtmf.cpp; the timeout and the switch's pause are set
  // with the other settings below).
  // Rebuilds the table from the [Radio] DtmfCommands text (program paths
  // against [System] BaseDir) and forgets a deferred command. Raises
  // "Unknown DTMF command" at a STATUS entry; the entries before it stay.
  void LoadDtmfCommands(const std::u16string& text);
  // The table, in load order (the runner lists it).
  const TZUVCLIDtmfCommands& DtmfCommands() const { return dtmf_commands_; }

  // ---- Server, account and system-manager settings (the runner, before
  // Start; each begins with EnsureConfigurable;
  // obx_zuv_cli_mngr_server_setters.cpp). The server entry and the login
  // record are the runner's and must outlive the engine.
  // Stored in the link attributes the protocol and the checker read.
  void SetServer(TZUVServer* server);
  void SetLoginInfo(TZUVLoginInfo* info);
  // The configured network (the link attributes' network too).
  void SetNetwork(const std::u16string& network);
  // Clamped 2..10 (the attempts left are reloaded); 3000..300000 ms.
  void SetServerReconnectCount(int32_t count);
  void SetServerReconnectInterval(uint32_t ms);
  // Minutes through ClampStaticPasswordGuardTime; only a change is stored.
  void SetInvalidStaticPasswordGuardTime(int32_t minutes);
  // Forwarded to the protocol thread (its announced version, its visible
  // status; the transmit-start gap does nothing there).
  void SetPretendAsVersion(int32_t version);
  void SetVisibleStatus(TZUVVisibleStatus status);
  void SetTxStartGap(int32_t ms);
  // [Manager]: the password mode, the interval, the address, the latency
  // (ClampManagerLatency).
  void SetDynamicPasswordMode(TZUVDynamicPasswordMode mode);
  void SetManagerInterval(uint32_t ms);
  void SetManagerAddress(const std::u16string& host, int32_t port);
  void SetManagerLatency(int32_t ms);
  // The configuration file's path, an argument of the failure script and
  // of the DTMF programs.
  void SetConfigFileName(const std::u16string& name);
  // Any thread: the address now in use: bm_BACKUP with BackupServerMode
  // YES on the backup address, bm_FORCED with FORCED on it, else bm_MAIN.
  TZUVBackupMode GetBackupMode() const;

  // ---- Radio lines (the runner, before Start; each begins with
  // EnsureConfigurable).
  // Builds the line of PTT, COS, LIGHT or CONNECT from a spec text; false
  // and the text in error when its wire cannot be bound (the old line
  // stays). A malformed spec raises Exception with the parser's text.
  bool SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec, std::u16string& error);
  // Replaces the STATIC lines by those of a ';' list (see
  // TZUVRadioPort::AddStaticLines).
  void SetStaticLines(const std::u16string& list, TZUVIfcErrorList& errors);
  void ClearStaticLines();
  void FreeSignalLine(TZUVIfcSignalType signal);
  // STATIC, then PTT, COS, LIGHT, CONNECT.
  void FreeRadioLines();
  // The runner's switch of the radio lines, while the engine thread does
  // not run (before Start, after it ended); at any other time the switch
  // goes through queue code 72. Acts only on a change. Off: every output
  // off by force, then the devices closed. On: the devices opened, STATIC
  // on, PTT keyed AND enabled, LIGHT and CONNECT as they are.
  void SetRadioActiveNow(bool on);
  // The runner's wait: runs the event queue until the engine thread has
  // ended and no call waits.
  void RunEventsUntilEnded();
  // The radio lines' status listing on the runner's thread before Start:
  // "Radio interface status:", then one line per signal and STATIC line
  // (TZUVRadioPort::StatusLines).
  std::vector<std::u16string> RadioStatusLines() const;

  // ---- Settings the runner hands over before Start
  // (obx_zuv_cli_mngr_settings.cpp). Each begins with EnsureConfigurable,
  // then clamps by the settings' own rule and stores, or forwards to the
  // worker that keeps the value.
  // The [Internet] values of every later connection (proxy, time-outs,
  // address family), copied into the connection maker.
  void SetInternetSettings(const TZUVInternetParams& internet);
  // The PTT switch (a disabled PTT never keys) and the carrier-detection
  // switch as the configuration starts them.
  void SetPttEnabledAtStart(bool enabled);
  void SetCarrierDetectionDisabledAtStart(bool disabled);
  // Whether a refused transmit request resets the carrier detector, and
  // after how many ms (the detector keeps both; a delay of 0 or below
  // resets at once).
  void SetResetCosDetectorOnTxReject(bool on, int32_t delay_ms);
  // Seconds: negative 15, else 1..60; kept in s and ms.
  void SetDtmfTimeout(int32_t seconds);
  // ms: negative 2000, else 500..300000.
  void SetDtmfCommandReconnectInterval(int32_t ms);
  // ms: 0..2000, the pause before the courtesy sound.
  void SetCourtesyDelay(int32_t ms);
  // ms: 1..10000, the carrier-protect period.
  void SetSquelchSettlingTime(int32_t ms);
  // ms: at most 1000; only a change is stored, and then the current hour
  // slot is taken again (the hour's lead depends on it).
  void SetCTCSSWakeTime(uint32_t ms);
  // The carrier detector's catch time (in force and configured) and its
  // lost time, each ClampCarrierTime (0..5000 ms).
  void SetCarrierTimes(int32_t catch_ms, int32_t lost_ms);
  // ms: 0..5000 rounded to a multiple of 40; kept in ms and in 40-ms
  // blocks.
  void SetSkipShortTime(int32_t ms);
  // The capture amplitude factor in place of [Audio] InGainK (the input
  // meter reads the device's own level with 1.0).
  void SetCaptureGainFactor(float factor);

  // ---- Posting (any thread).

  // Queues a record for the engine thread and wakes it; after Abort nothing
  // is queued and a descriptor of codes 41 and 42 is closed.
  void PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record);
  // A log line of a worker: into the log-line FIFO, then code 129.
  void PostLogLine(std::u16string line);
  // The runner's requests: a text for the log (code 129), the log reopen
  // (40), the radio's active switch (72, Flag) and the work switch (73,
  // Flag).
  void PostLogText(std::u16string text) { PostLogLine(std::move(text)); }
  void PostReopenLog();
  void PostRadioActive(bool on);
  void PostWork(bool on);
  // Codes 24 and 25 (TZUVEngineAnswers).
  void PostChannelAnswer(TZUVChannelCommandAnswer answer, const void* requester,
                         int32_t request_no) override;
  void PostChannelAnswerText(const void* requester, int32_t request_no,
                             const std::string& text) override;

  // ---- Queries (any thread).

  // Start has made the engine thread.
  bool ThreadStarted() const { return thread_started_.load(std::memory_order_acquire); }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // The engine thread has posted its last call.
  bool ThreadDone() const { return thread_done_.load(std::memory_order_acquire); }
  bool Terminated() const { return core_->Terminated.load(std::memory_order_acquire); }
  std::u16string AbortReason() const;
  // The exception that left the main loop ("" when none).
  std::string FatalMessage() const;
  // The oldest released log line; false when none (the runner's OnLog).
  // Each OnLog call releases the lines written before it was posted, so a
  // line never overtakes an event posted before it was written.
  bool PopLogLine(std::u16string& line);
  // Releases every waiting log line at once: for the runner, for what the
  // workers logged before the engine thread runs.
  void ReleaseLogLines();
  uint8_t LinkState() const { return link_state_.load(std::memory_order_acquire); }
  bool WorkOn() const { return work_on_.load(std::memory_order_acquire); }
  bool RadioActive() const { return radio_active_.load(std::memory_order_acquire); }
  TZUVSoundMode SoundMode() const { return core_->SoundMode.load(std::memory_order_acquire); }
  // Code 37's carrier flag.
  bool CarrierFlag() const { return core_->CarrierFlag.load(std::memory_order_acquire); }
  int32_t ClientCount() const { return client_count_.load(std::memory_order_acquire); }
  bool PttEnabled() const { return ptt_enabled_.load(std::memory_order_acquire); }
  // Passes of the main loop so far.
  uint64_t PassCount() const { return pass_count_.load(std::memory_order_acquire); }
  // The tick of the latest pass.
  uint32_t PassNow() const { return pass_now_.load(std::memory_order_acquire); }
  uint32_t Options() const { return options_; }

  // ---- What the runner's handlers read (main thread, also while the
  // engine runs; obx_zuv_cli_mngr_settings.cpp).
  // The oldest received message, handed over; nullptr when none.
  std::unique_ptr<TZUVMessage> PopReceivedMessage();
  // The server's lists as the protocol last received them (never null):
  // the first ban list is the blocked one, the second the muted one.
  std::shared_ptr<const TZUVBlockMuteArray> GetBlockedList() const;
  std::shared_ptr<const TZUVBlockMuteArray> GetMutedList() const;
  std::shared_ptr<const TZUVAdminsArray> GetAdminsList() const;
  std::shared_ptr<const TZUVRightsArray> GetAccessList() const;
  std::shared_ptr<const TZUVAccessModesArray> GetModesList() const;
  std::shared_ptr<const TZUVNoticesArray> GetNoticesList() const;
  std::shared_ptr<const TZUVNetworksArray> GetNetworksList() const;
  // What the server told at login (or in a later update), each from one
  // snapshot the protocol published: the network chosen there while logged
  // in (else the configured one), the feature word, the speech time limit,
  // the record cache's size, the server's text, the own privilege, the
  // system-manager mode (negative: not given), the server's uptime
  // (negative: not given) and its version text.
  std::u16string GetNetworkName() const;
  uint32_t GetServerFeatures() const;
  int32_t GetSpeechLimitTime() const;
  int32_t GetCacheSize() const;
  std::u16string GetAccessInfo() const;
  TZUVClientPrivilege GetPrivilege() const;
  int32_t GetSystemManagerMode() const;
  int64_t GetServerUptime() const;
  std::u16string GetServerVersionText() const;
  // The address the protocol connects to (the engine's last choice), and
  // the server's address text once connected.
  std::u16string GetServerHost() const;
  int32_t GetServerPort() const;
  std::u16string GetServerPeerText() const;
  // The audio thread's skipped-block counters, zeroed by the call (both 0
  // without an audio thread).
  void TakeSkippedAudio(int32_t& by_limit, int32_t& by_overflow);
  // While the link is online, the message goes into the protocol's
  // outgoing queue; otherwise it is dropped.
  void SendMessage(std::unique_ptr<TZUVMessage> message);
  // The next queued file whose playing has started; false when none
  // (obx_zuv_cli_mngr_sounds.cpp).
  bool PopExternalSoundName(std::u16string& name);
  // The file a service sound was last played from: empty when the sound is
  // disabled or played from the built-in sound (obx_zuv_cli_mngr_sounds.cpp).
  std::u16string GetServiceSoundFile(TZUVServiceSound sound) const;
  // The timing text of a reception or transmission: T = elapsed / 1000 and
  // S = |second| / 1000 (seconds); "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f"
  // of count1 / T, count2 / T, T and S when T is at least 0.001, else
  // "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f"; '.' as the decimal separator.
  static std::u16string FormatTimingStats(uint32_t elapsed_ms, int64_t second_ms, uint32_t count1,
                                          uint32_t count2);

  // ---- The objects, for adapters and tests (engine thread, or before Start).
  TZUVManagerCore& Core() { return *core_; }
  TObxPoolBuffers& Pool() { return core_->Pool; }
  TZUVQueueFlat& FlatQueue() { return core_->Flat; }
  TZUVProtocolPort& ProtocolPort() { return *protocol_port_; }
  TZUVDynPassPort& DynPassPort() { return *dynpass_port_; }
  TZUVCheckerPort& CheckerPort() { return *checker_port_; }
  TZUVAudioPort* AudioPort() { return audio_.get(); }  // nullptr with the no-audio bit
  TZUVRadioPort& RadioPort() { return *radio_; }
  TZUVPlayerPort& PlayerPort() { return *player_; }
  TZUVRecorderPort& RecorderPort() { return *recorder_; }
  TZUVExecutorPort& ExecutorPort() { return *executor_; }
  TZUVProcessStarter& ProcessStarter() { return *process_starter_; }
  TZUVCommandPort* CommandPort() { return command_.get(); }  // nullptr without the channels
  TSynapseListenerThread* Listener() { return listener_.get(); }

 private:
  friend class TZUVManagerTestAccess;

  // ---- Construction (obx_zuv_cli_mngr.cpp).
  void CopySettings();
  // The server choice's own settings (obx_zuv_cli_mngr_server.cpp).
  void CopyServerSettings();
  void CreateObjects(TZUVWorkerFactory& factory);
  TZUVWorkerContext WorkerContext() const;
  TZUVAudioCallbacks AudioCallbacks();
  TZUVRadioCallbacks RadioCallbacks();
  TZUVPlayerCallbacks PlayerCallbacks();
  TZUVRecorderCallbacks RecorderCallbacks();
  TZUVExecutorCallbacks ExecutorCallbacks();
  TZUVCommandCallbacks CommandCallbacks();
  void FillAccountRequest(const TZUVAccount& account);

  // ---- The landed threads' events (obx_zuv_cli_mngr_callbacks.cpp): every
  // handler posts one record or one log line and captures only the core.
  TZUVProtocolEvents ProtocolEvents();
  // Installed right after the thread is made, before its first request.
  void InstallDynPassEvents(TZUVDynamicPassword& dynpass);
  void InstallCheckerEvents(TZUVCheckMain& checker);

  // ---- The thread.
  static void* ThreadEntry(void* self);
  void Execute();
  // Stops the workers in order, each wait bounded (steps 1 to 10).
  void ShutdownWorkers();
  // Waits (real time, at most ShutdownStepMs) until done(), keeping the
  // queue and the log lines moving; false (and the error line) when the
  // worker did not stop in time.
  bool WaitStopped(const char* name, const std::function<bool()>& done);
  // One step of keeping the manager alive while it stops a worker.
  void KeepAlive(uint32_t wait_ms);
  void ForwardLogLines();
  // Hands the waiting log lines to an OnLog post: they are released when
  // the runner runs that call.
  void PostLogEvent();
  // Moves the waiting log lines behind the posted ones; how many.
  int64_t MoveLogLines();
  // Frees what finished; keeps (never frees) a worker still running and,
  // then, the core.
  void ReleaseWorkers() noexcept;

  // ---- Queues (obx_zuv_cli_mngr_queue.cpp).
  // One batch of up to kMngrBatch records, in order; a handler that hands a
  // record on moves it out; every record still held is freed after the
  // batch, also after a raise.
  void DispatchQueue();
  void DispatchRecord(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  // The shutdown form of a record: only the rows that keep the runner
  // informed run.
  void DispatchShutdownRecord(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  [[noreturn]] static void UnknownQueueCommand(uint8_t code);

  // ---- The rows (obx_zuv_cli_mngr_dispatch.cpp), engine thread.
  // The command thread, unless it is marked for freeing.
  TZUVCommandPort* ActiveCommand() const;
  // The record asks for the active command thread's current request.
  bool IsCurrentRequest(const TZUVCLIManagerQueueRecord& record) const;
  // The answers: a prepared text (the record goes back as code 25) or an
  // answer code; nothing for a request that is not current.
  void AnswerText(std::unique_ptr<TZUVCLIManagerQueueRecord>& record, std::string text);
  void AnswerCode(const TZUVCLIManagerQueueRecord& record, TZUVChannelCommandAnswer answer);
  // Codes 22 (the command thread ended), 41 and 42 (new connections).
  void CommandThreadStopped();
  void ReleaseFinishedCommandThread();
  void NewChannelConnection(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  // Codes 26, 27, 29 to 36, 38: to the protocol while logged in.
  void ServerRequest(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  void RadioControl(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  // Code 43's PTT switch: on a change while the radio is active the line is
  // written at once (keyed AND enabled) and its refresh time stamped.
  void SetPttEnabled(bool enabled);
  void NetworkQuery(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  void NetworkList(std::unique_ptr<TZUVCLIManagerQueueRecord>& record);
  // Code 39: a client's log line goes to the runner, which answers it once
  // written; without a runner's handler it is logged and answered at once.
  void LogTextRequest(const TZUVCLIManagerQueueRecord& record);
  void LevelReport(const TZUVCLIManagerQueueRecord& record);
  void StreamStartStop(const TZUVCLIManagerQueueRecord& record);
  void ServerOnlineReport(const TZUVCLIManagerQueueRecord& record);
  void SystemManagerFailure(const TZUVCLIManagerQueueRecord& record);
  void SystemManagerLog(const TZUVCLIManagerQueueRecord& record);
  void DynamicPasswordRefused(const TZUVCLIManagerQueueRecord& record);
  void WorkSwitch(bool on);
  void ConnectionFailure(const TZUVCLIManagerQueueRecord& record);
  void ProtocolTimeout();
  // Code 90, also the link-error step of a link lost before login.
  void LinkError(const std::u16string& text);
  void LoginRefused(const TZUVCLIManagerQueueRecord& record, uint8_t kind);
  void SoundPlayerError(const std::u16string& text);
  // Code 57 (and the level reports): the audio is alive.
  void MarkAudioAlive();
  // Code 119: the server is active.
  void MarkServerActivity();
  // Code 129: the log event, or the FIFO cleared when there is none.
  void LogEventRow();
  // The flat play queue (Part of every pass while it holds records).
  void DrainFlatQueue();
  // The state or the sound mode holds the drain (client lists still go).
  bool FlatDrainHeld() const;
  bool ProcessFlatItem();
  void TakeClientLists();
  void HandleClientList(const TZUVClientsArray& list);
  void AfterClientLists();
  // Every path that empties the flat play queue comes here.
  void ClearFlatQueue();
  // First forms, filled by the state machine: the records are released.
  void FlatPlayStart(TZUVQueueFlatRecord& record);
  // A stop the link cut off ends the reception without a sound of its own.
  void FlatPlayStop(TZUVQueueFlatRecord& record);
  void FlatPlayData(int32_t run);

  // ---- Events and log lines (engine thread).
  void Log(std::u16string line);
  // "ERROR: ZUV main loop: " + message, not repeated within
  // kMngrErrorRepeatMs.
  void LogLoopError(const std::string& message);
  template <typename F>
  void Guarded(F&& step);
  template <typename... Args, typename... Values>
  void Fire(const std::function<void(Args...)>& event, Values&&... values);

  // ---- The main loop (obx_zuv_cli_mngr_loop.cpp).
  void MainLoop();
  void BeforeFirstPass(uint32_t now);
  // The listener's handlers and bindings, set at construction before its
  // thread starts (a handler never changes while the thread runs).
  void InstallListenerHandlers();
  // Steps 2 to 11 of one pass at now.
  void Pass(uint32_t now);
  // The wait of a pass: kMngrWaitMs, or less when a step registered a
  // nearer due time; none when the pass took a full batch and records
  // still wait (the batch bound keeps the timers running between batches,
  // it does not ration the queue).
  uint32_t WaitTime() const;
  void NoteDue(uint32_t due);
  // What the capture levels must wake the engine for, from the state at the
  // end of a pass (TZUVManagerCore::LevelWakeFloor).
  uint32_t LevelWakeFloor() const;
  // Whether plain playback levels must wake the engine, from the state at
  // the end of a pass (TZUVManagerCore::PlayLevelWakes).
  bool PlayLevelWakes() const;
  void AfterLoop();
  void CountSeconds(uint32_t now);
  void AgeDtmf(uint32_t now);
  void RefreshLines(uint32_t now);
  void RefreshLine(uint32_t& last, uint32_t now, const std::function<void()>& resend);
  void LinkWatchdog(uint32_t now);
  void AudioWatchdog(uint32_t now);
  void SessionWatchdog(uint32_t now);
  // Reconnect pause: cycle static, start now, active with length; logged
  // under LogReconnectPause while working. Nothing while a pause runs or
  // the thread is terminating.
  void StartReconnectPause(uint32_t length_ms = 0);
  // The running pause ends no sooner than its interval after tick (which
  // must not lie before the pause's start); it is only ever lengthened.
  void HoldPauseFrom(uint32_t tick);
  void ReloadCarrierProtect();

  // Lines: each acts only on a change (event posted, line written, refresh
  // stamped). PTT is written only while the radio is active, as keyed AND
  // enabled.
  void SetPtt(bool keyed);
  void SetLight(bool on);
  void SetConnect(bool on);

  // ---- Radio (obx_zuv_cli_mngr_radio.cpp).
  // Code 72 on the engine thread: SetRadioActiveNow's switch at the pass's
  // now.
  void SetRadioActive(bool on);
  void ApplyRadioActive(bool on, uint32_t now);
  // Frees the lines: STATIC, then PTT, COS, LIGHT, CONNECT.
  void ReleaseRadioLines();
  // The switch-off at the end of the loop and in the destructor: every
  // output off by force, only while the radio is active (the devices of an
  // inactive radio are closed).
  void FinalOutputsOff(uint32_t now);

  // ---- Server choice, reconnects and login failures
  // (obx_zuv_cli_mngr_server.cpp).
  // The next connection attempt of state 1 once no pause runs: the password
  // in use (static, or the held e-mail password), then ChooseServer.
  void ReconnectAttempt();
  // The server was silent: an own transmission ends first, then state 1
  // with result 1, the disconnect sound (after a login) or the playback
  // stopped, OnServerTimedOut and the link's traffic stopped.
  void TrTimeout();
  // The session limit: result 1, the playback stopped, OnSessionExpired.
  void TrSessionExpired();
  // State 2 and back to 1 through the protocol's disconnect steps; an own
  // transmission ends first. Nothing in states 1 and 2.
  void Disconnect();
  // One login attempt (states 1 and 3 only): the password cycle's
  // password, the main/backup toggle when the attempts are used up, the
  // address, the checker, state 4 and the protocol's connect. Raises
  // "server is not assigned" and "Unknown password cycle".
  void ChooseServer();
  // The address of the backup mode into the protocol's connect target; a
  // backup without host or port, or a forced one without address, clears
  // the on-backup flag and uses the main address. An unknown mode raises
  // "Unknown backup server mode".
  void ApplyServerAddress();
  void ApplyServerAddressFor(TZUVBackupMode mode);
  // State 3: a dynamic password is asked of the system manager for the
  // address in use ("busy" passes up).
  void StartConnect();
  // The highest password cycle worth trying: 0 without the cycle or an
  // e-mail password, 1 without a distinct server password, else 2.
  int32_t HighestCycle() const;
  // Flat queue cleared, an own transmission (states 6, 7) ended, the
  // protocol told to disconnect.
  void StopLinkTraffic();
  // The failure script of a refused static password, at most once per
  // guard time.
  void RunFailureScript();
  // The stored-password event, on this thread.
  void SearchDynamicPassword(TZUVLoginInfo& login);
  // The entries the runner handed over; raise when missing.
  TZUVServer& ServerEntry() const;
  TZUVLoginInfo& LoginRecord() const;
  // State 1: CONNECT off, network name, logged-in mark and session limit
  // cleared. From an online state the link's traffic ends first and, unless
  // the caller has taken the radio (stopped it itself or started the
  // disconnect sound), everything stops (StopAll).
  void EnterDisconnected(bool radio_taken = false);
  // Code 59 with Param 0: the checker found the main server online.
  void MainServerOnline();
  // Code 64, before its event: the stored e-mail dynamic password is looked
  // at (none: the request is cancelled and the link paused; else it is the
  // password in use) ...
  void UseEMailDynamicPassword();
  // ... and after it: the server choice while working with a password.
  void ChooseServerAfterManagerLog();
  // Code 67: a new dynamic password.
  void DynamicPasswordReceived(const std::u16string& password);
  // Code 81: the link was lost after login, or a connect failed.
  void OnLinkLost(int32_t code, const std::u16string& text, const std::u16string& detail);
  // Codes 94, 92, 91, 93: refusal kinds 0 to 3; the detail texts are stored.
  void HandleLoginFailure(uint8_t kind);
  // Code 106.
  void OnPasswordUsage(uint8_t usage);
  // Code 111.
  void OnLoggedIn();
  // Code 110: the login's last phase is done; a carrier that waited asks.
  void OnLoginDone();
  // What the login and network-change events carry, read now.
  TZUVLinkReport LinkReport() const;
  // OnAccessInfo with the server's message text, when it holds one.
  void FireAccessInfo(const TZUVProtocolPublished& published);

  // The link, receive and transmit state machine
  // (obx_zuv_cli_mngr_link.cpp):
  // Code 3 (after the approval flag is cleared): the transmit request.
  void RequestTx(uint8_t request_only);
  // Code 69: a momentary local carrier begins and ends.
  void LocalCarrierBegins();
  void EndLocalCarrier();
  // Codes 82, 83, 84.
  void ProtoOutDisconnecting();
  void ProtoOutDisconnected();
  void ProtoOutPeerDisconnected();
  // Codes 96, 97, 122, 121, 120, 114.
  void TxRefused();
  void TxApproved();
  void TxSecondAnswer();
  void TxEndConfirmed();
  void ProtoOutTxAbortedByServer();
  void RxEndOnWire();
  // The sound player: 123 data ready, 124 end of source, 125 a service
  // sound of a kind started, 126 started.
  void PlayerDataReady();
  void PlayerEndOfSource();
  void ServiceSoundStarted(TZUVServiceSound sound);
  void PlayerStarted();

  // The state machine's own steps.
  void SetLinkState(uint8_t state) { link_state_.store(state, std::memory_order_release); }
  uint16_t LinkFlags() const { return LinkStateFlags(LinkState()); }
  void SetSoundMode(TZUVSoundMode mode) { core_->SoundMode.store(mode, std::memory_order_release); }
  // The transmit-request step of a carrier that begins.
  void CheckWaitingCarrier();
  // States 6 and 7 end the transmission, state 8 the request; false when
  // nothing was done.
  bool EndTxOrRequest();
  // State 6 to 7: capture flushed, the end sound, EndCapture.
  void TxEnd();
  // The confirmed end of an own transmission (state 7 to 5), with its
  // counters, "TXSTOP" and the courtesy sound.
  void FinishTx();
  // The transmission ends at once (state 5, EndTx, StopAll, "TXSTOP").
  void TxStop();
  // Fetches the protocol's counters of the last own transmission, fires
  // its event and runs "TXSTOP" when a transmission is open.
  void TxStatistics(bool aborted);
  // The courtesy sound waiting for its delay: played in the pass that
  // reaches it while the link is idle and no sound plays, else dropped.
  void CourtesyDue(uint32_t now);
  // run_deferred false: a new transmission cut the delay short, and the
  // deferred DTMF command waits for its end.
  void DropCourtesy(bool run_deferred = true);
  // Network speech: reception start and stop (flat queue records).
  void ReceptionStart(TZUVQueueFlatRecord& record);
  void ReceptionStop();
  // The play stream still has blocks to sound: queued, or given to the card
  // since the audio thread last told all is out.
  bool PlaybackSounding() const;
  // The end of a reception, once: COS input reset, the event with the
  // counters, "RXSTOP", counters cleared, the compared speaker forgotten.
  void RxEnd();
  // The end of playback in state 9 (empty flat queue: state 5, the RX end
  // and the roger sound; else state 10 and the queue drained again).
  void DrainedPlayStop();
  // The roger (end-of-reception) sound, or tr_PlayStop when it is off.
  void PlayRoger();
  void TrPlayStop();
  // Everything stops; clear_flat false leaves the flat queue alone.
  void StopAll(bool clear_flat = true);
  // An own transmission and a reception end before the link goes.
  void EndLinkTraffic();
  // PTT as the policy wants it for the sound mode (and the state).
  bool PttSuppressed(TZUVSoundMode mode) const;
  void KeyPttByPolicy(TZUVSoundMode mode);
  // Background capture, unless the audio thread plays.
  void RequestBackgroundCapture();
  // The capture stops when the audio thread captures.
  void StopCapture();
  // The sound that plays is stopped (event by its kind), mode normal.
  void InterruptSound();

  // Sounds (obx_zuv_cli_mngr_sounds.cpp).
  bool PlaySound(TZUVSoundMode mode, TZUVServiceSound sound, bool quiet = false);
  bool PlayServiceSoundNow(TZUVServiceSound sound);
  bool PlayServiceSoundChecked(TZUVServiceSound sound);
  bool PlaySoundChecked(TZUVSoundMode mode, TZUVServiceSound sound);
  // Codes 125 and 126: the radio playback of a sound.
  void SetupSoundPlayback();
  void ReaderData();
  void OnSoundEnd();
  void EndSoundSequence();
  // The sound-end event by the mode that ends.
  void FireSoundEnded(TZUVSoundMode mode);
  // The connect sound after a login: the table's override, the CONNECT
  // script, then csnd_Connect; reception is enabled when its sequence ends
  // (at once when the sound does not start). The login step calls it.
  void StartConnectSound();
  // The player's overrides from the tables (or none): the connect sound by
  // server and network, the roger sound by the last talker.
  void SetConnectOverride();
  void SetRogerOverride();
  // Files of a sequence's kind playing now (a run the player would join).
  bool FilesPlaying() const;
  // The start watch of a sound or a run of files (until its first block or
  // its end): sound is the service sound, or -1 for queued files.
  void WatchSoundStart(int32_t sound);
  // Each pass: the start watch, the script output wait, the script of a
  // sequence that went, the connect sequence's end.
  void SoundWatch(uint32_t now);
  void SoundStartTimedOut();
  // The begin sound before network speech is over: the speech plays.
  void RadioBotEnded();
  // The first file of an hour, informer or connect sequence has played:
  // the script's files follow (waiting for its output a while), or the
  // sequence ends.
  void FirstFileEnded(TZUVSoundMode mode);
  void FinishFirstFile(TZUVSoundMode mode);
  // Once per connect sequence: reception on at the protocol while online.
  void EndConnectSequence();

  // Hours and informer (obx_zuv_cli_mngr_hours.cpp).
  // The local time less the lead, in milliseconds of its day.
  struct THourTime {
    int64_t Day = 0;
    int32_t MsOfDay = 0;
    int32_t Hour = 0;
    int32_t Minute = 0;
  };
  THourTime HourTimeNow() const;
  // The lead of the hour slots: [Hours] Correction less the CTCSS output
  // delay while the radio lines are active.
  int32_t HourLeadMs() const;
  // Before the first pass: the current hour slot counts as announced and
  // the informer's times start now.
  void InitAnnouncements(uint32_t now);
  // With the hours on, the current slot counts as announced (also when the
  // lead changes with the radio's active switch).
  void StoreCurrentHourSlot();
  void ScheduleAnnouncements(uint32_t now);
  void StartInformer();

  // Hooks and scripts (obx_zuv_cli_mngr_hooks.cpp).
  // A fire-and-forget program with its "EXEC: " line (under LogExec) or its
  // "ERROR: EXEC: " line; true when started.
  bool RunHookProgram(const std::u16string& program, const std::vector<std::u16string>& arguments);
  // The script of a sequence (msm_Hour, msm_Annon, msm_Conn) through the
  // executor; false when none is set or it did not start ("ERROR: EXEC: ").
  bool StartScriptJob(TZUVSoundMode mode, const std::u16string& script,
                      const std::u16string& ext_temp_dir, const std::u16string& arg1,
                      const std::u16string& arg2);
  // Stops the script of the sequence (its output is discarded).
  void CancelScriptJob();
  // A transmission or reception of this much speech has ended: traffic for
  // the informer's silence interval.
  void NoteTraffic(uint32_t speech_ms);
  // A kind's directory of the files its script names.
  std::u16string ScriptFileDir(TZUVSoundMode mode) const;

  // Speech and level paths (obx_zuv_cli_mngr_speech.cpp).
  // The filter designs and gain-control records of both directions, from
  // the [Audio] settings and the option bits, at construction.
  void ConfigureSpeechPaths();
  // The next block of either direction starts the filter and the gain
  // control afresh (a new transmission or reception).
  void ResetSpeechStates();
  // Runs the capture (set 1) or playback (set 2) filter and gain control,
  // each when switched on, over count pool blocks in place; the debug line
  // is logged per block under [System] LogHpf while a filter runs. Returns
  // the largest block peak, or -1 when neither runs (peak_always: the peak
  // is taken anyway).
  int32_t ProcessSpeech(void* const* blocks, int32_t count, bool capture,
                        const char16_t* debug_line, bool peak_always = false);
  // network: network speech (the speaker is copied, "RXSTART" for a new
  // one); otherwise a sound starts playing and its sound mode stays.
  void StartPlayback(bool network, const TZUVClientRec* speaker, bool ptt_was_keyed);
  // Up to 64 captured blocks through the capture processing into the
  // protocol's capture FIFO, then CaptureQueued.
  void CopyCaptureToProto();
  // Meter mode: up to 64 captured blocks processed for their peak, then
  // back to the pool.
  void MeterCapture();
  // The bare transmit request of a carrier that breaks in on network speech
  // (at its rise, then at most once per kMngrBreakInRepeatMs while it stays).
  void BreakInCheck(uint32_t amplitude);
  // The amplitude client's line, while one is connected.
  void QueueAmplitude(char letter, uint32_t value);

  // Hooks and DTMF, first forms.
  void RunEventScript(bool tx, bool start, uint32_t number);

  // Local carrier detection (obx_zuv_cli_mngr_carrier.cpp, decisions in
  // obx_zuv_carrier_detector.h).
  // The detector's times from the [Radio] settings.
  void ConfigureCarrierDetector();
  // False when COS is disabled or the radio inactive; else the COS line's
  // value for the level at the pass's now.
  bool ReadCos(int32_t level);
  // One step of the detector over a reading of COS, and what it decides.
  void CheckCos(int32_t level);
  // The capture level's carrier step: fed, or reset while the link state, a
  // sound or the carrier-protect period keeps levels away.
  void FeedCarrierDetector(uint32_t level);
  // The detector forgets everything, and so does the local-carrier mark;
  // neither transition runs.
  void ResetCarrierDetector();

  // Speech and level paths: the level steps of codes 48 and 49 (the level
  // word of the audio thread).
  void CaptureLevel(uint32_t level);
  void PlaybackLevel(uint32_t level);

  // The control interface: 71 the PTT policy, 75 the queued files in the
  // external-file mode, 115 server information (72 is SetRadioActive).
  // ChangePttPolicy (obx_zuv_cli_mngr_link.cpp) acts only on a change: 0
  // keys PTT for what plays and unmutes the output; 1 does the same unless
  // the policy suppresses what plays, which then goes on muted with PTT
  // released; 2 (and any higher value) mutes and releases PTT and LIGHT.
  void ChangePttPolicy(uint8_t policy);
  void StartQueuedFiles(TZUVSoundMode mode);
  // OnNetworkChanged, then OnAccessInfo (obx_zuv_cli_mngr_server.cpp).
  void ServerInformation();

  // DTMF commands (obx_zuv_cli_mngr_dtmf.cpp).
  // Code 56 with the digit: logged (LogDtmfTones), collected (a collection
  // starts at the first digit), matched against the table's tails; a match
  // ends the collection and runs (EXECUTE) or defers (NETWORK, PLAY,
  // CONNECT, with network audio reception stopped) its command.
  void DtmfDigitHandler(char16_t digit);
  // A transmit request drops the collection.
  void DropDtmf();
  // Runs the deferred command once; false when none was pending. Called
  // where a local transmission or a sound ends.
  bool ExecuteDeferredDtmf();
  // The server switch of a deferred NETWORK or CONNECT command (see the
  // design notes).
  void SwitchServer(const std::u16string& host, int32_t port, const std::u16string& network);
  // An EXECUTE (or deferred PLAY) program with the digits, the
  // configuration file and the process ID; the EXEC line (LogExec) or the
  // error line.
  void RunDtmfProgram(const std::u16string& path, const std::string& digits);
  // Hour announcements: code 76 with the file's name.
  void AnnounceHour(const std::u16string& name);

  // ==== Fields ===============================================================

  const uint32_t options_;
  const std::u16string program_dir_;
  TZUVEventQueue& event_queue_;
  const TZUVManagerSeams seams_;
  TZUVManagerEvents events_;
  // The core: owned, unless a hung worker keeps it (then never freed).
  TZUVManagerCore* core_ = nullptr;

  // Workers. The landed threads first, each behind its port.
  std::unique_ptr<TZUVProtocol> protocol_;
  std::unique_ptr<TZUVProtocolPort> protocol_port_;
  std::unique_ptr<TZUVDynamicPassword> dynpass_;
  std::unique_ptr<TZUVDynPassPort> dynpass_port_;
  std::unique_ptr<TZUVCheckMain> checker_;
  std::unique_ptr<TZUVCheckerPort> checker_port_;
  std::unique_ptr<TZUVPlayerPort> player_;
  std::unique_ptr<TZUVRadioPort> radio_;
  std::unique_ptr<TZUVExecutorPort> executor_;
  std::unique_ptr<TZUVProcessStarter> process_starter_;
  std::unique_ptr<TZUVRecorderPort> recorder_;
  std::unique_ptr<TSynapseListenerThread> listener_;
  std::unique_ptr<TZUVCommandPort> command_;
  std::unique_ptr<TZUVAudioPort> audio_;

  // The thread.
  pthread_t thread_{};
  std::atomic<bool> thread_started_{false};
  bool thread_joined_ = false;
  bool shutdown_done_ = false;
  bool shutting_down_ = false;  // engine thread: the loop has ended
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> thread_done_{false};
  std::atomic<uint64_t> pass_count_{0};
  std::atomic<uint32_t> pass_now_{0};
  // Log lines handed to an OnLog post, in the order written, and how many
  // of them OnLog calls have released to PopLogLine so far. The lock keeps
  // two posts from interleaving their moves (nothing else is taken under
  // it).
  std::mutex release_lock_;
  TFifoStringThreadSafeU posted_log_{kMngrLogFifoBlock};
  std::atomic<int64_t> released_log_{0};
  // Abort reason and fatal message (lock order: nothing else is taken under
  // it).
  mutable std::mutex abort_lock_;
  std::u16string abort_reason_;
  std::string fatal_message_;

  // ---- Shared with other threads (atomics).
  std::atomic<uint8_t> link_state_{LINK_NONE};
  std::atomic<bool> work_on_{false};
  std::atomic<bool> radio_active_{false};
  std::atomic<int32_t> client_count_{0};
  std::atomic<bool> ptt_enabled_{true};
  std::atomic<bool> meter_mode_{false};

  // ---- The loop (engine thread).
  uint32_t now_ = 0;
  bool last_wait_timed_out_ = false;
  uint32_t second_mark_ = 0;
  uint64_t uptime_s_ = 0;
  uint32_t audio_alive_tick_ = 0;
  uint32_t server_activity_tick_ = 0;
  uint32_t dtmf_timeout_ms_ = 15000;
  bool dtmf_active_ = false;
  uint32_t dtmf_start_ = 0;
  // The collected digits (8-bit; at most the table's longest digits).
  std::string dtmf_digits_;
  uint32_t audio_dead_ms_ = kMngrDefaultAudioDeadMs;
  uint32_t audio_grace_ms_ = kMngrDefaultAudioGraceMs;
  bool audio_grace_active_ = false;
  uint32_t audio_grace_start_ = 0;
  uint64_t hung_set_pass_ = 0;  // the pass that marked the audio hung (0: none)
  bool pause_active_ = false;
  uint32_t pause_start_ = 0;
  uint32_t pause_length_ = 0;
  uint32_t pause_interval_ = 0;  // the length the running pause was started with
  // A server switch's pause runs its interval from the protocol's report
  // that the old link is closed (code 83): the protocol thread closes it
  // after the engine's disconnect, not with it.
  bool pause_from_close_ = false;
  int32_t session_left_s_ = 0;  // armed while at least 1
  uint32_t session_mark_ = 0;
  // The nearest due time registered during a pass (remaining ms).
  uint32_t due_in_ms_ = kMngrWaitMs;
  // This pass's batch was full: records posted without a wake-up may be
  // waiting behind it.
  bool batch_full_ = false;
  // Recent loop errors with the tick they were logged at.
  std::vector<std::pair<std::string, uint32_t>> recent_errors_;

  // ---- Lines (engine thread).
  bool ptt_keyed_ = false;
  // PTT was keyed when the playback card failed; it keys again when the
  // card writes again within the same playback.
  bool card_lost_keyed_ = false;
  bool light_on_ = false;
  bool connect_on_ = false;
  uint32_t static_refresh_ = 0;
  uint32_t ptt_refresh_ = 0;
  uint32_t light_refresh_ = 0;
  uint32_t connect_refresh_ = 0;
  bool carrier_detection_disabled_ = false;
  // The audio stream's last start (code 50).
  uint32_t stream_tick_ = 0;
  uint8_t ptt_policy_ = 0;  // 0 key for all, 1 not for network speech, 2 never
  uint32_t carrier_protect_ms_ = 0;
  uint32_t carrier_protect_start_ = 0;
  TZUVCarrierDetector carrier_;

  // ---- Settings the runner handed over (obx_zuv_cli_mngr_settings.cpp);
  // CopySettings starts them from the settings record, so an engine that is
  // not configured (tests) works on the configured values. The carrier
  // times and the reset on a refusal live in carrier_; the server and
  // system-manager values with the server choice's fields.
  std::u16string configured_network_;
  int32_t dtmf_timeout_s_ = 15;
  int32_t dtmf_reconnect_interval_ms_ = 2000;
  int32_t courtesy_delay_ms_ = 0;
  int32_t squelch_settling_ms_ = 1;
  uint32_t ctcss_wake_ms_ = 0;
  int32_t skip_short_ms_ = 0;
  int32_t skip_short_blocks_ = 0;

  // ---- Link, reception and transmission (engine thread).
  uint8_t tx_result_ = 0;  // 0 none, 1 no connection, 2 requested, 3 refused
  bool local_carrier_ = false;
  bool tx_approved_ = false;
  bool logged_in_ = false;
  // The protocol's login sequence has ended (code 110) since the last login
  // (code 111): only then does the protocol take a transmit request; before
  // it, it refuses one without asking the server.
  bool login_done_ = false;
  bool was_logged_in_ = false;
  std::array<uint32_t, 4> rx_counters_{};  // the flat queue's stop statistics
  std::u16string last_talker_key_;
  std::u16string speaker_text_;
  std::u16string network_name_;
  // The speaker of the reception (compared with the next one while known),
  // and the speaker of a reception whose begin sound plays.
  TZUVClientRec speaker_;
  bool speaker_known_ = false;
  TZUVClientRec pending_speaker_;
  uint32_t rx_start_tick_ = 0;
  // A reception ran "RXSTART" and has not ended; a transmission "TXSTART".
  bool rx_open_ = false;
  bool tx_open_ = false;
  // The carrier that began could not request while online: its end plays
  // no sound.
  bool carrier_quiet_end_ = false;
  // The end of the transmission was confirmed while its end sound went to
  // the network; the sound's end finishes it.
  bool tx_confirm_pending_ = false;
  bool courtesy_pending_ = false;
  uint32_t courtesy_due_ = 0;
  TZUVServiceSound courtesy_sound_ = csnd_Courtesy;
  // End reports the player still owes for the sounds it was given: one per
  // sound; only the last one ends the sound that plays now.
  int32_t sound_ends_owed_ = 0;
  // The hook scripts asked for ("RXSTART 0", "TXSTOP 1200", ...).
  std::deque<std::string> event_script_calls_;
  std::array<TZUVQueueFlatRecord, kMngrFlatDataBatch> data_batch_;
  std::array<void*, kMngrFlatDataBatch> block_batch_{};

  // ---- Sounds, hours and informer.
  bool player_started_ = false;
  bool player_finished_ = false;
  bool sound_pending_ = false;
  int32_t transit_budget_ = 0;
  // Blocks of the sound played into the radio (the reader's stop line).
  uint32_t played_blocks_ = 0;
  // The start watch: a sound (or -1, queued files) asked for at the tick
  // that has delivered no block and not ended yet.
  bool start_watch_ = false;
  int32_t start_watch_sound_ = -1;
  uint32_t start_watch_tick_ = 0;
  // The sequence whose script runs in the executor (msm_Normal: none), and
  // the wait for its output after the first file.
  TZUVSoundMode job_mode_ = msm_Normal;
  bool output_wait_ = false;
  uint32_t output_wait_tick_ = 0;
  // A connect sequence runs; reception is enabled once it ends.
  bool connect_sequence_ = false;
  int32_t hour_period_min_ = 60;
  int32_t hour_period_s_ = 3600;
  int32_t hour_pre_time_s_ = 120;
  // The last announced slot: day x 1440 + the slot of its day (-1 none).
  int64_t last_hour_slot_ = -1;
  // The start of the last announced slot, minutes of its day.
  int32_t hour_slot_start_ = 0;
  TZUVInformerWorkParams informer_;
  int32_t informer_index_ = -1;
  uint32_t informer_crc_ = 0;
  uint32_t last_informer_tick_ = 0;
  uint32_t last_traffic_tick_ = 0;
  std::minstd_rand informer_random_;
  // The connect and roger tables (nullptr when switched off).
  std::unique_ptr<TZUVConnectSounds> connect_sounds_;
  std::unique_ptr<TZUVRogerSounds> roger_sounds_;

  // ---- Speech paths (engine thread). One filter state and one gain-control
  // state serve both directions; each is loaded again only when the other
  // direction needs it.
  THpfState hpf_;
  std::array<THpfDesign, 2> hpf_design_{};  // [0] capture (set 1), [1] playback (set 2)
  std::array<double, 2> hpf_gain_{{1.0, 1.0}};
  std::array<bool, 2> hpf_on_{};
  std::array<TAgcNormParams, 2> agc_params_{};
  uint8_t hpf_loaded_set_ = 0;  // 0 none, 1 capture, 2 playback
  TAgcState agc_;
  bool agc_init_capture_ = false;
  bool agc_init_play_ = false;
  float capture_amp_factor_ = 1.0f;
  uint32_t staged_level_ = 0;
  // The break-in request: COS was up at the last playback report, a request
  // went out since it rose, and when.
  bool break_in_cos_ = false;
  bool break_in_sent_ = false;
  uint32_t break_in_tick_ = 0;
  std::array<void*, kMngrFlatDataBatch> capture_batch_{};

  // ---- Server choice: attempts, reconnect pauses and the password cycle.
  int32_t attempts_left_ = 0;
  int32_t reconnect_count_ = 3;
  uint32_t reconnect_interval_ms_ = 5000;
  TZUVPasswordCycle password_cycle_ = dpc_Static;
  std::array<uint8_t, 3> cycle_results_{};
  std::u16string last_login_failure_text_;
  std::u16string server_failure_detail_;
  int32_t failure_code_ = 0;
  int32_t static_password_guard_min_ = 20;
  bool local_sm_command_ = false;  // a local system-manager command runs
  uint8_t password_state_ = 0;
  TZUVBackupServerMode backup_server_mode_ = bsm_YES;
  // [Server] proxy use of each address: 0 not given, 1 direct, 2 proxy.
  uint8_t main_use_proxy_ = 0;
  uint8_t backup_use_proxy_ = 0;
  uint8_t forced_use_proxy_ = 0;
  std::u16string forced_address_;
  int32_t forced_port_ = -1;
  std::u16string forced_network_;
  TZUVDynamicPasswordMode dyn_password_mode_ = dpm_YES;
  std::u16string manager_address_;
  int32_t manager_port_ = 0;
  int32_t manager_latency_ms_ = 0;
  uint32_t manager_interval_ms_ = 1000;
  int32_t session_max_s_ = 0;
  // Absolute, empty: none.
  std::u16string failure_script_;
  std::u16string config_file_name_;
  uint32_t static_password_guard_ms_ = 20u * 60000u;
  // The failure script's last start on the engine's tick.
  bool failure_script_started_ = false;
  uint32_t failure_script_tick_ = 0;
  // A refused dynamic password was fetched anew in this round (from one
  // reconnect pause to the next).
  bool dynamic_refetch_done_ = false;
  // The server and port the last dynamic password was asked for.
  std::u16string password_request_host_;
  int32_t password_request_port_ = 0;
  uint8_t password_usage_ = pu_Unknown;
  // The own client identifier at the last login, current and last.
  std::u16string own_id_;
  std::u16string last_own_id_;

  // ---- DTMF commands (engine thread; the table is built before Start).
  TZUVCLIDtmfCommands dtmf_commands_;
  // The deferred command: NETWORK also holds the host and port of the
  // server in use when it was keyed.
  bool dtmf_deferred_pending_ = false;
  TZUVCLIDtmfCommand dtmf_deferred_;

  // The batch of the flat queue's client lists.
  std::array<TZUVQueueFlatRecord, kMngrClientListBatch> list_batch_;

  // ---- The command channel (engine thread).
  // The command thread reported its end and is freed once it has finished.
  bool command_release_pending_ = false;
  // The last number given to a new connection.
  int32_t channel_request_counter_ = 0;

  // Tests: sees every record before its row (set before Start).
  std::function<void(const TZUVCLIManagerQueueRecord&)> dispatch_tap_;
};

template <typename... Args, typename... Values>
inline void TZUVManager::Fire(const std::function<void(Args...)>& event, Values&&... values) {
  if (!event) return;
  // event = event: a plain copy, not a const one, so that the call moves
  // without copying and stays inside the posted call.
  event_queue_.Post([event = event, values...] { event(values...); });
}

template <typename F>
inline void TZUVManager::Guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    try {
      LogLoopError(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      LogLoopError("unknown exception");
    } catch (...) {
    }
  }
}
