// The engine's events for the runner: one std::function member per handler
// of the runner, named after it. The runner fills them in the manager's
// created hook; they never change afterwards. The engine posts each event
// as one call on the event queue (obx_zuv_event_queue), carrying its
// arguments by value, so a handler runs on the main thread and the engine
// never waits for it. An event not installed is not posted. A handler reads
// only its arguments and the manager's thread-safe queries.
//
// How the workers' own events become manager queue records (the posters,
// obx_zuv_cli_mngr_callbacks.cpp) and which of the events below each record
// fires (the dispatch, obx_zuv_cli_mngr_dispatch.cpp). "log" posters push
// their prefixed line into the log-line FIFO and post 129 (OnLog). A dash:
// the record fires no event of its own; "engine" rows act in the engine
// (state machine, server choice, sounds) and fire what those parts fire.
//
//   protocol event (arguments)           code, fields                   runner event
//   OnError, OnWarning (text)            log "ERROR: PROTO: ",          OnLog
//                                        "WARNING: PROTO: "
//   OnCacheRecordStored,                 log "PROTO: got cache          OnLog
//   OnCacheTalker, OnCacheMessenger      element [i]: ", "PROTO:
//   (index, rec)                         speaker is cache element
//                                        [i]: ", "PROTO: messenger
//                                        is cache element [i]: " +
//                                        fields
//   OnMessengerRecord,                   log "PROTO: messenger: ",      OnLog
//   OnTalkerRecord (rec)                 "PROTO: speaker: " + fields
//   OnProxyConnecting (type, host,       78 Param type, Text host,      OnProxyConnecting
//   port)                                RequestNo port
//   OnProxyConnected                     80                             OnProxyConnected
//   OnProxyError (code, text)            79 Param, Text                 engine, then
//                                                                       OnProxyConnectError
//   OnResolve (host, port)               87 Text, Param                 OnServerConnecting
//   OnConnected                          88                             OnServerConnected
//   OnConnectFailed (text)               90 Text                        OnServerConnectError below
//                                                                       state 5, else
//                                                                       OnServerConnectionError
//   OnProtocolError (code, text,         81 Param, Text, Text2          engine
//   text2)
//   OnLoginWrong (password,              91 Text, Text2                 engine
//   message)
//   OnLoginBlocked,                      92, 93, 94 Text2               engine
//   OnLoginDuplicate, OnLoginError
//   (text)
//   OnPeerDisconnected,                  84, 82, 83                     engine
//   OnDisconnecting, OnDisconnected
//   OnLoginRequest (version, line)       85 Param, Text                 OnHandshakeRequest
//   OnHandshakeAnswer (last, server,     86 Param, RequestNo, Text      OnHandshaked (in state 4
//   text)                                                               only)
//   OnLoginPhase1, OnLoginPhase1Done     105, 113 Param, 107, 108, 109, OnLoginPhase1,
//   (privilege), OnLoginPhase2,          110                            OnLoggedInPhase1,
//   OnLoginPhase2Done,                                                  OnLoginPhase2,
//   OnNetworksFirst, OnLoginDone                                        OnLoggedInPhase2,
//                                                                       OnLoginPhase3,
//                                                                       OnLoggedInPhase3
//   OnLoggedIn; OnNetworksChanged        111; 115                       engine, then
//                                                                       OnProtocolInitiated;
//                                                                       OnNetworkChanged (each
//                                                                       then OnAccessInfo)
//   OnUnknownMarker (marker)             117 Param                      OnUnknownMarker
//   OnClientListQueued, OnPlayData,      116                            - (the flat queue is
//   OnPlayStart, OnPlayStop                                             drained)
//   OnBanListChanged,                    99 to 104 Param                OnBlockedList, OnMutedList,
//   OnBanList2Changed,                                                  OnAdminsList,
//   OnAdminsChanged,                                                    OnAccessList, OnModesList,
//   OnAccessListChanged,                                                OnNoticesList
//   OnAccessModeChanged,
//   OnNoticesChanged (tick)
//   OnNetworksListed (tick)              112 Param                      OnNetworksList
//   OnBytesSent (count)                  119 Param                      OnTxDataWritten
//   OnMessageReceived, OnPoolEmpty       98, 77                         OnMessageReceived,
//                                                                       OnRxPoolUnderflow
//   OnChannelMessage (message)           28 Obj                         OnMessageSent
//   OnServerSilent                       89                             engine
//   OnTxRefused, OnTxApproved,           96, 97, 120, 122, 121          engine
//   OnTxEndedByServer,
//   OnTxRequestPending,
//   OnTxDrained
//   OnReceptionAborted                   114                            engine
//   OnLateAudioSkipped (lag,             log "PROTO: RX time align:     OnLog
//   blocks)                              skipped audio: " + blocks
//   OnKeepAlive, OnTxPacketSent          nothing                        -
//       (fields: the record's texts by the letters "OCBDNI", joined by
//       [System] LogClientListDelimiter)
//
//   system-manager event                 code, fields                   runner event
//   OnProxyConnecting;                   78; 80 (as the protocol's)     as the protocol's
//   OnProxyConnected
//   OnProxyError (code, text)            61 Param, Text                 engine, then
//                                                                       OnProxyConnectError
//   OnResolve (host, port)               62 Text, Param                 OnSystemManagerConnecting
//   OnConnected                          63                             OnSystemManagerConnected
//   OnConnectError (text)                64 Text "CONNECT: " + text,    engine, then
//                                        Text2 the manager's address,   OnSystemManagerError
//                                        Param 19
//   OnThreadError (text)                 64 Text "PROTOCOL: " + text,   as above
//                                        Text2 the address, Param 19
//   OnManagerError (code, text,          64 Text "PROTOCOL: " + text,   as above
//   answer)                              Text2 answer, Param code
//   OnPasswordRequestSent,               65 Text, Flag 0 / 1            OnDynamicPasswordRequested,
//   OnRegistrationSent (line)                                           OnStaticPasswordRequested
//   OnRegistered                         66                             OnStaticPasswordSent
//   OnPasswordReceived (text)            67 Text                        engine
//   OnPasswordRejected (text)            68 Text                        engine, then
//                                                                       OnInvalidStaticPassword
//
//   server-checker event                 code, fields                   runner event
//   OnCheckResult (side, host,           60 Param, Text, RequestNo,     OnCheckServer
//   port, online, text)                  Flag, Text2
//   OnServerOnline (side)                59 Param                       engine (0), nothing (1),
//                                                                       else an error
//   OnError (text)                       log "ERROR: CHECKER: "         OnLog
//
//   audio event                          code, fields                   runner event
//   OnCaptureLevel, OnPlayLevel          48, 49 Param level,            engine, then
//   (level, mode)                        RequestNo mode                 OnCaptureLevel,
//                                                                       OnPlayLevel (and
//                                                                       OnPlayBufferEmpty,
//                                                                       OnAllAudioOut)
//   OnStreamOpened, OnStreamClosed       50, 51 RequestNo               a log line
//   (mode)                                                              (LogAudioStreamStartStop)
//   OnPoolShort, OnPlaySkipped           53, 54                         OnAudioPoolUnderflow,
//                                                                       OnSkippedAudio
//   OnPlayStopped (blocks)               55 Param                       OnPlayedSound
//   OnDtmfDigit (digit)                  56 Param                       engine
//   OnIdleTick; OnAudioReinitialized     57; 58                         -; OnAudioReinitialized
//   OnError, OnWarning, OnLog,           log "ERROR: AUDIO: ",          OnLog
//   OnDebug                              "WARNING: AUDIO: ", "AUDIO: ",
//                                        "DEBUG: AUDIO: "
//
//   sound player: OnLog 127 Text ("ERROR: READER: "), OnBlocksReady 123,
//   OnPlayFinished 124, OnServiceSoundStarted 125 Param, OnExternalFileStarted
//   126 (engine), OnDebug log "DEBUG: READER: ". Signaler: log "ERROR: RADIO: ",
//   "RADIO: ". Recorder: log "ERROR: RECORDER: ", "RECORDER: file is
//   written: " + name, "EXEC: " (LogExec). Executor: log "ERROR: EXECUTOR: ",
//   "EXEC: " (LogExec). Command thread: log as given, 23 Requester and Text
//   (log "ERROR: Command thread: "), 22 Requester (engine), 24 and 25 the
//   answers. Listener: log lines, 41 and 42 Handle (engine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "foundation/containers/obx_zuv_client_rec.h"

class TZUVLoginInfo;
class TZUVMessage;
struct TZUVProtocolPublished;

// What the lines of a login and of a network change show, taken on the
// engine thread when the event fires: the handler runs later, when the link
// may already be another one (or gone), so it reads this and not the
// protocol.
struct TZUVLinkReport {
  TZUVBackupMode BackupMode = bm_MAIN;  // the address in use
  std::u16string Host;                  // the address the protocol connected to
  int32_t Port = 0;
  std::u16string Network;  // the network in use (the server's while logged in)
  // The protocol's values of the login (features, privilege, own ID, speech
  // limit, manager mode, uptime, version text, access text) and its peer
  // text; never null.
  std::shared_ptr<const TZUVProtocolPublished> Published;
};

struct TZUVManagerEvents {
  // Log lines wait in the manager's log-line FIFO; each call releases the
  // lines written before it was posted and the handler drains the released
  // ones (TZUVManager::PopLogLine), so a line comes after every event
  // posted before it was written.
  std::function<void()> OnLog;
  // The newest client list (the older ones are dropped on the way).
  std::function<void(const TZUVClientsArray& list)> OnClientList;
  // No level report came for the audio dead time-out; the audio stream is
  // restarted.
  std::function<void()> OnAudioDead;
  // The server was silent for the activity time-out; the link is dropped.
  std::function<void()> OnServerTimeoutHard;
  // The output lines changed (keyed / on).
  std::function<void(bool keyed)> OnPtt;
  std::function<void(bool on)> OnLight;
  std::function<void(bool on)> OnConnect;
  // The engine thread has ended (the last call it posts).
  std::function<void()> OnThreadEnded;

  // ---- Queue records, by the table above.

  // The work switch changed.
  std::function<void(bool on)> OnWork;
  // The log file is to be reopened.
  std::function<void()> OnReopenLog;
  // A line a client asked to be written to the log (code 39): the handler
  // writes it and then answers the request it came with through
  // TZUVManager::PostChannelAnswer ("+OK") or PostChannelAnswerText
  // ("-ERROR" and the reason), so a line that could not be written is not
  // reported as written.
  std::function<void(const std::u16string& text, const void* requester, int32_t request_no)>
      OnLogText;
  // A message the protocol sent on a channel request; the handler shares it.
  std::function<void(const std::shared_ptr<TZUVMessage>& message)> OnMessageSent;
  std::function<void()> OnMessageReceived;
  // Connecting through the proxy (proxy type, proxy host, proxy port).
  std::function<void(uint8_t type, const std::u16string& host, int32_t port)> OnProxyConnecting;
  std::function<void()> OnProxyConnected;
  std::function<void(uint8_t code, const std::u16string& text)> OnProxyConnectError;
  std::function<void(const std::u16string& host, int32_t port)> OnServerConnecting;
  std::function<void()> OnServerConnected;
  std::function<void(const std::u16string& text)> OnServerConnectError;
  std::function<void(const std::u16string& text)> OnServerConnectionError;
  std::function<void(int32_t version, const std::u16string& text)> OnHandshakeRequest;
  std::function<void(int32_t client_version, int32_t server_version, const std::u16string& text)>
      OnHandshaked;
  std::function<void()> OnLoginPhase1;
  std::function<void(uint8_t privilege)> OnLoggedInPhase1;
  std::function<void()> OnLoginPhase2;
  std::function<void()> OnLoggedInPhase2;
  std::function<void()> OnLoginPhase3;
  std::function<void()> OnLoggedInPhase3;
  std::function<void(int32_t marker)> OnUnknownMarker;
  // The server's lists changed (the protocol's tick of the change).
  std::function<void(int32_t tick)> OnBlockedList;
  std::function<void(int32_t tick)> OnMutedList;
  std::function<void(int32_t tick)> OnAdminsList;
  std::function<void(int32_t tick)> OnAccessList;
  std::function<void(int32_t tick)> OnModesList;
  std::function<void(int32_t tick)> OnNoticesList;
  std::function<void(int32_t tick)> OnNetworksList;
  // Bytes the protocol wrote.
  std::function<void(int32_t count)> OnTxDataWritten;
  std::function<void()> OnRxPoolUnderflow;
  // System manager.
  std::function<void(const std::u16string& host, int32_t port)> OnSystemManagerConnecting;
  std::function<void()> OnSystemManagerConnected;
  std::function<void(int32_t code, const std::u16string& text, const std::u16string& detail)>
      OnSystemManagerError;
  std::function<void(const std::u16string& detail)> OnDynamicPasswordRequested;
  std::function<void(const std::u16string& detail)> OnStaticPasswordRequested;
  std::function<void()> OnStaticPasswordSent;
  std::function<void(const std::u16string& detail)> OnInvalidStaticPassword;
  // Server checker: which server (0 main, 1 backup), its address, the result.
  std::function<void(uint8_t which, const std::u16string& host, int32_t port, bool online,
                     const std::u16string& reason)>
      OnCheckServer;
  // Audio.
  std::function<void()> OnAudioPoolUnderflow;
  std::function<void()> OnSkippedAudio;
  std::function<void(int32_t blocks)> OnPlayedSound;
  std::function<void()> OnAudioReinitialized;
  // The level reports: the staged capture level (24 bits) and the playback
  // amplitude, 25 times a second each while the audio runs.
  std::function<void(uint32_t level)> OnCaptureLevel;
  std::function<void(uint32_t level)> OnPlayLevel;
  // The playback queue ran empty while the device still sounds (only under
  // [System] LogGotEmptyBuffer).
  std::function<void()> OnPlayBufferEmpty;
  // All audio is out of the playback device.
  std::function<void()> OnAllAudioOut;

  // ---- The link, reception and transmission.
  // The four counters of a reception or an own transmission: duration (ms),
  // audio (ms), and the protocol thread's passes and waits.
  using TTrafficEvent =
      std::function<void(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits)>;
  std::function<void()> OnCarrierOn;
  std::function<void()> OnCarrierOff;
  // A transmit request went out (first entry into the pending request;
  // only under [System] LogTx).
  std::function<void()> OnTxRequested;
  // The carrier ended while the request waited, without a second answer.
  std::function<void()> OnTxRequestDiscarded;
  std::function<void()> OnTxRejected;
  std::function<void()> OnTxStarted;
  // The protocol confirmed the end of the own transmission (only under
  // [System] LogTxSoundEnded).
  std::function<void()> OnTxSoundEnded;
  TTrafficEvent OnTxStopped;
  TTrafficEvent OnTxAbortedByServer;
  std::function<void(const TZUVClientRec& speaker)> OnRxStarted;
  TTrafficEvent OnRxStopped;
  // The reception ended on the wire; its last blocks still play.
  std::function<void()> OnRxWaitingPlayStop;
  std::function<void(TZUVServiceSound sound)> OnServiceSoundStarted;
  std::function<void()> OnServiceSoundStopped;
  // A queued file started (the names: TZUVPlayerPort::PopStartedExternalFile
  // through the manager), an announcement ended or was cut off.
  std::function<void()> OnExternalSoundStarted;
  std::function<void()> OnExternalSoundStopped;
  std::function<void()> OnExternalSoundAborted;
  std::function<void()> OnDisconnecting;
  std::function<void()> OnDisconnected;
  std::function<void()> OnServerDisconnected;

  // ---- DTMF commands.
  // A deferred DTMF command switches to this server and network.
  std::function<void(const std::u16string& host, int32_t port, const std::u16string& network)>
      OnServerSwitch;
  // ---- Server choice, reconnects and login failures.
  // A dynamic password is asked of the system manager for a login.
  std::function<void()> OnSystemManagerRequestStart;
  // The server refused a password: "Static", "Dynamic/EMail" or
  // "Dynamic/Server", and the server's wording.
  std::function<void(const std::u16string& kind, const std::u16string& detail)> OnWrongPassword;
  // The server's other refusals ("UNKNOWN SERVER ERROR", "ACCOUNT IS
  // BLOCKED", "ACCOUNT IS ALREADY CONNECTED").
  std::function<void(const std::u16string& text)> OnServerAnswer;
  // A login failed or the link was lost: the failure text and its detail.
  std::function<void(const std::u16string& text, const std::u16string& detail)> OnProtocolError;
  // The backup address came into use (on) or went out of use.
  std::function<void(bool on)> OnBackupServerMode;
  // The link ended by the server's silence; by the session limit.
  std::function<void()> OnServerTimedOut;
  std::function<void()> OnSessionExpired;
  // A login completed (code 111); the server changed what it told at login
  // (code 115, after the new networks list: the network, the privilege, the
  // features, its information). Each is followed by OnAccessInfo with the
  // server's message text when it holds one.
  std::function<void(const TZUVLinkReport& link)> OnProtocolInitiated;
  std::function<void(const TZUVLinkReport& link)> OnNetworkChanged;
  std::function<void(const std::u16string& text)> OnAccessInfo;
  // A dynamic password arrived; it is new and to be kept for (e-mail,
  // host). stop: the local system-manager command is done with it.
  std::function<void(const std::u16string& password, bool stop)> OnGotDynamicPassword;
  std::function<void(const std::u16string& email, const std::u16string& host,
                     const std::u16string& password, bool stop)>
      OnSaveDynamicPassword;
  // The one event called on the engine thread itself (not posted): the
  // handler loads the passwords kept for (e-mail, host) into the login
  // record's two dynamic-password fields at once, because the server choice
  // reads them right after. It must not wait for the main thread; its log
  // line goes through the log-line FIFO (TZUVManager::PostLogLine).
  std::function<void(const std::u16string& email, const std::u16string& host, TZUVLoginInfo& login)>
      OnSearchDynamicPassword;
  // The server reported which password it accepted (TZUVPasswordSuccessUsage).
  std::function<void(uint8_t usage)> OnPasswordUsage;
};
