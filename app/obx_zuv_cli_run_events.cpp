// The runner's handlers of the engine's events: each turns its event into
// log lines, a few also act (the one-shot system-manager mode, the log
// reopen, the backup-server file, the automatic private reply, the message
// hook and the audio-dead scripts). All run on the main thread, in
// PumpEvents.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/obx_zuv_cli_run.h"
#include "config/state/obx_zuv_cli_backup_file.h"
#include "config/state/obx_zuv_cli_dynpass_file.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "engine/obx_zuv_process.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_message.h"
#include "radio/signaler/obx_crash_release.h"

namespace {

// The exit code of a one-shot request that failed in a way the system
// manager gave no code for.
constexpr int32_t kSystemManagerFailureExit = 3;
// Reaches EndSystemManagerRequest through OnInvalidStaticPassword and OnSystemManagerError. It is
// at least 1, so it is kept as it is and the caller of the program can tell this refusal from the
// general failure code 3.
constexpr int32_t kInvalidStaticPasswordExit = 15;

std::u16string OnOff(bool on, const char16_t* yes, const char16_t* no) {
  return on ? yes : no;
}

}  // namespace

// ==== Installing =============================================================

void TZUVRun::HookEngineEvents(TZUVManager& manager, TZUVManagerEvents& events) {
  (void)manager;
  // The settings tested below are read once, at hooking: a slot left empty here stays empty until
  // this method runs again, whatever the settings become later. Handlers that test setup_->System
  // themselves follow the values at the time of the event.
  const TZUVSystemParameters& sys = setup_->System;
  // The lambdas capture nothing but this, so the runner must stay alive at the same address for as
  // long as the engine can fire an event.
  events.OnLog = [this] { OnLog(); };
  events.OnClientList = [this](const TZUVClientsArray& list) { OnClientList(list); };
  events.OnAudioDead = [this] { OnAudioDead(); };
  events.OnServerTimeoutHard = [this] { OnServerTimeoutHard(); };
  events.OnPtt = [this](bool keyed) { OnPtt(keyed); };
  events.OnWork = [this](bool on) { OnWork(on); };
  events.OnReopenLog = [this] { OnReopenLog(); };
  events.OnLogText = [this](const std::u16string& text, const void* requester, int32_t request_no) {
    OnLogText(text, requester, request_no);
  };
  events.OnMessageSent = [this](const std::shared_ptr<TZUVMessage>& m) { OnMessageSent(m); };
  events.OnMessageReceived = [this] { OnMessageReceived(); };
  events.OnProxyConnecting = [this](uint8_t type, const std::u16string& host, int32_t port) {
    OnProxyConnecting(type, host, port);
  };
  events.OnProxyConnected = [this] { OnProxyConnected(); };
  events.OnProxyConnectError = [this](uint8_t code, const std::u16string& text) {
    OnProxyConnectError(code, text);
  };
  events.OnServerConnecting = [this](const std::u16string& host, int32_t port) {
    OnServerConnecting(host, port);
  };
  events.OnServerConnected = [this] { OnServerConnected(); };
  events.OnServerConnectError = [this](const std::u16string& t) { OnServerConnectError(t); };
  events.OnServerConnectionError = [this](const std::u16string& t) { OnServerConnectionError(t); };
  events.OnHandshakeRequest = [this](int32_t version, const std::u16string& text) {
    OnHandshakeRequest(version, text);
  };
  events.OnHandshaked = [this](int32_t client, int32_t server, const std::u16string& text) {
    OnHandshaked(client, server, text);
  };
  events.OnLoginPhase1 = [this] { OnLoginPhase1(); };
  events.OnLoggedInPhase1 = [this](uint8_t privilege) { OnLoggedInPhase1(privilege); };
  events.OnLoginPhase2 = [this] { OnLoginPhase2(); };
  events.OnLoggedInPhase2 = [this] { OnLoggedInPhase2(); };
  events.OnLoginPhase3 = [this] { OnLoginPhase3(); };
  events.OnLoggedInPhase3 = [this] { OnLoggedInPhase3(); };
  events.OnUnknownMarker = [this](int32_t marker) { OnUnknownMarker(marker); };
  events.OnProtocolError = [this](const std::u16string& text, const std::u16string& detail) {
    OnProtocolError(text, detail);
  };
  events.OnWrongPassword = [this](const std::u16string& kind, const std::u16string& detail) {
    OnWrongPassword(kind, detail);
  };
  // One slot serves the three other refusals (unknown error, blocked,
  // already connected).
  events.OnServerAnswer = [this](const std::u16string& text) { OnServerAnswer(text); };
  events.OnProtocolInitiated = [this](const TZUVLinkReport& link) { OnProtocolInitiated(link); };
  events.OnNetworkChanged = [this](const TZUVLinkReport& link) { OnNetworkChanged(link); };
  events.OnAccessInfo = [this](const std::u16string& text) { OnAccessInfo(text); };
  events.OnServerTimedOut = [this] { OnServerTimedOut(); };
  events.OnSessionExpired = [this] { OnSessionExpired(); };
  events.OnBackupServerMode = [this](bool on) { OnBackupServerMode(on); };
  events.OnSystemManagerRequestStart = [this] { OnSystemManagerRequestStart(); };
  // login is passed on by reference and filled by the handler before it returns, so the event is
  // answered on the spot, on the thread that fires it. The handler must therefore keep off the
  // line builder and the log output, which belong to the main thread.
  events.OnSearchDynamicPassword = [this](const std::u16string& email, const std::u16string& host,
                                          TZUVLoginInfo& login) {
    OnSearchDynamicPassword(email, host, login);
  };
  // The argument of the seven list events is dropped: the handlers ask the manager for the list
  // itself and count that, so the number logged is the one held when the handler runs.
  events.OnBlockedList = [this](int32_t) { OnBlockedList(); };
  events.OnMutedList = [this](int32_t) { OnMutedList(); };
  events.OnAdminsList = [this](int32_t) { OnAdminsList(); };
  events.OnAccessList = [this](int32_t) { OnAccessList(); };
  events.OnModesList = [this](int32_t) { OnModesList(); };
  events.OnNoticesList = [this](int32_t) { OnNoticesList(); };
  events.OnNetworksList = [this](int32_t) { OnNetworksList(); };
  // Fired for every packet sent: without its line to write, each would
  // only wake the main thread for nothing.
  if (sys.LogTx && sys.LogTxDataWritten) {
    events.OnTxDataWritten = [this](int32_t count) { OnTxDataWritten(count); };
  }
  events.OnRxPoolUnderflow = [this] { OnRxPoolUnderflow(); };
  events.OnSystemManagerConnecting = [this](const std::u16string& host, int32_t port) {
    OnSystemManagerConnecting(host, port);
  };
  events.OnSystemManagerConnected = [this] { OnSystemManagerConnected(); };
  events.OnSystemManagerError = [this](int32_t code, const std::u16string& text,
                                       const std::u16string& detail) {
    OnSystemManagerError(code, text, detail);
  };
  events.OnDynamicPasswordRequested = [this](const std::u16string& d) {
    OnDynamicPasswordRequested(d);
  };
  events.OnStaticPasswordRequested = [this](const std::u16string& d) {
    OnStaticPasswordRequested(d);
  };
  events.OnStaticPasswordSent = [this] { OnStaticPasswordSent(); };
  events.OnInvalidStaticPassword = [this](const std::u16string& d) { OnInvalidStaticPassword(d); };
  events.OnGotDynamicPassword = [this](const std::u16string& password, bool stop) {
    OnGotDynamicPassword(password, stop);
  };
  events.OnSaveDynamicPassword = [this](const std::u16string& email, const std::u16string& host,
                                        const std::u16string& password, bool stop) {
    OnSaveDynamicPassword(email, host, password, stop);
  };
  // Filled only when the seam asks for level events. CaptureLevelHandler is tested at each event
  // and not here, so it can be set or cleared after hooking.
  if (seams_.CaptureLevelEvents) {
    events.OnCaptureLevel = [this](uint32_t level) {
      if (CaptureLevelHandler) CaptureLevelHandler(level);
    };
  }
  events.OnCheckServer = [this](uint8_t which, const std::u16string& host, int32_t port,
                                bool online, const std::u16string& reason) {
    OnCheckServer(which, host, port, online, reason);
  };
  events.OnAudioPoolUnderflow = [this] { OnAudioPoolUnderflow(); };
  events.OnSkippedAudio = [this] { OnSkippedAudio(); };
  events.OnPlayedSound = [this](int32_t blocks) { OnPlayedSound(blocks); };
  events.OnAudioReinitialized = [this] { OnAudioReinitialized(); };
  // OnPlayBufferEmpty has no test of its own: this condition is the only thing that keeps its line
  // out of the log.
  if (sys.LogGotEmptyBuffer) events.OnPlayBufferEmpty = [this] { OnPlayBufferEmpty(); };
  events.OnCarrierOn = [this] { OnCarrierOn(); };
  events.OnCarrierOff = [this] { OnCarrierOff(); };
  // OnTxRequested, OnTxRequestDiscarded, OnTxRejected and OnTxSoundEnded write their line without
  // looking at LogTx, so they depend on this block. A new transmission event that should obey
  // LogTx belongs inside it, or needs its own test.
  if (sys.LogTx) {
    events.OnTxRequested = [this] { OnTxRequested(); };
    events.OnTxRequestDiscarded = [this] { OnTxRequestDiscarded(); };
    events.OnTxRejected = [this] { OnTxRejected(); };
    events.OnTxStarted = [this] { OnTxStarted(); };
    events.OnTxSoundEnded = [this] { OnTxSoundEnded(); };
    events.OnTxStopped = [this](uint32_t d, uint32_t a, uint32_t p, uint32_t w) {
      OnTxStopped(d, a, p, w);
    };
    events.OnTxAbortedByServer = [this](uint32_t d, uint32_t a, uint32_t p, uint32_t w) {
      OnTxAbortedByServer(d, a, p, w);
    };
  }
  events.OnRxStarted = [this](const TZUVClientRec& speaker) { OnRxStarted(speaker); };
  events.OnRxStopped = [this](uint32_t d, uint32_t a, uint32_t p, uint32_t w) {
    OnRxStopped(d, a, p, w);
  };
  events.OnRxWaitingPlayStop = [this] { OnRxWaitingPlayStop(); };
  events.OnServiceSoundStarted = [this](TZUVServiceSound sound) { OnServiceSoundStarted(sound); };
  events.OnServiceSoundStopped = [this] { OnServiceSoundStopped(); };
  events.OnExternalSoundStarted = [this] { OnExternalSoundStarted(); };
  events.OnExternalSoundStopped = [this] { OnExternalSoundStopped(); };
  events.OnExternalSoundAborted = [this] { OnExternalSoundAborted(); };
  events.OnDisconnecting = [this] { OnDisconnecting(); };
  events.OnDisconnected = [this] { OnDisconnected(); };
  events.OnServerDisconnected = [this] { OnServerDisconnected(); };
}

// Stores the failure code in advance: if the run ends without reaching EndSystemManagerRequest,
// the program still leaves with this code and not with a success.
void TZUVRun::BeginSystemManagerRequest(int32_t exit_code_until_success) {
  SystemManagerRequest = true;
  ExitCode = exit_code_until_success;
}

// Ends a one-shot request with its result. Outside that mode it does nothing, which is why the
// handlers call it without a test of their own: in a normal run a proxy error, for example, is
// just logged and the engine goes on.
void TZUVRun::EndSystemManagerRequest(int32_t exit_code, const std::u16string& reason) {
  if (!SystemManagerRequest) return;
  // The code is stored before Abort, so it is already in place when the engine starts to shut
  // down. The request flag stays set, so a later call in the same request replaces the code: the
  // last one counts.
  ExitCode = exit_code;
  if (manager_) manager_->Abort(reason);
}

// ==== Helpers ================================================================

TStringBldU& TZUVRun::NewLine() {
  // Only the length is reset, the buffer is kept for the next line. There is one builder for all
  // handlers: a second NewLine wipes a text that has not been logged yet, so build a line, log it,
  // then start the next. Main thread only.
  line_.Len = 0;
  return line_;
}

// A view into the builder's buffer, not a copy: it holds only until the builder is next changed,
// so pass it to the log at once and do not store it.
std::u16string_view TZUVRun::LineText() const {
  return std::u16string_view(line_.Buffer.data(), static_cast<size_t>(line_.Len));
}

// Appends to the line in progress, so NewLine and the line's lead text must come first. LogRxLong
// chooses between six fields and two; the received and sent message lines share this choice with
// the line for a started reception.
void TZUVRun::AddClientFields(const TZUVClientRec& client) {
  const TZUVSystemParameters& sys = setup_->System;
  ::AppendClientFields(line_, client, sys.LogRxDelimiter, sys.LogRxLong ? u"O C B D N I" : u"O C");
}

// Writes one line of title and number: ListCount(u"Muted clients", 3) gives "Muted clients: 3".
// The shared builder is used, so no other line may be in progress.
void TZUVRun::ListCount(const char16_t* title, size_t count) {
  TStringBldU& l = NewLine();
  l.Add(title);
  l.AddColonSpace();
  l.AddInt64(static_cast<int64_t>(count));
  LogLineFlush(LineText());
}

// ==== The log ================================================================

void TZUVRun::OnLog() {
  if (!manager_) return;
  bool any = false;
  // Takes out all waiting lines, so one event can serve several of them and an event that finds
  // the queue empty does no harm. popped_ is a member, which lets its storage be used again from
  // line to line.
  while (manager_->PopLogLine(popped_)) {
    LogLine(popped_);
    any = true;
  }
  // One flush for the whole batch rather than one for each line, and none when nothing was taken
  // out.
  if (any) LogFlush();
}

// Logs a text on behalf of a requester and reports back whether the write worked. requester and
// request_no are not looked into, only handed back with the answer so that the manager can match
// it to the request.
void TZUVRun::OnLogText(const std::u16string& text, const void* requester, int32_t request_no) {
  const int32_t code = LogLineChecked(text);
  if (!manager_) return;
  // A write code of 0 means the line was written, and the answer is the plain OK. Any other code
  // goes on to the text answer below. Without a manager there is nobody to answer through, but the
  // line has been logged by then.
  if (code == 0) {
    manager_->PostChannelAnswer(fsca_OK, requester, request_no);
    return;
  }
  const std::string name =
      output_ == nullptr || output_->Name.empty() ? std::string("standard output") : output_->Name;
  std::string reason;
  // The raise is used only to get the wording: the helper turns code and file name into a message,
  // which is caught here at once and kept as text.
  try {
    RaiseFileWriteError(code, name);
  } catch (const Exception& e) {
    reason = e.Message();
  }
  // One line of UTF-8, whatever the file's name holds.
  const std::string line = UnicodeToUtf8Iconv(EscapeControlChars(SystemToUnicode(reason)));
  // The answer is the "-ERROR" line and one line of reason, each ended by CR LF. Because control
  // characters were escaped first, a line break in the reason cannot add a third line for the
  // receiver to misread.
  manager_->PostChannelAnswerText(requester, request_no, "-ERROR\r\n" + line + "\r\n");
}

namespace {

// Moves an open text file into another object: the descriptor, the name,
// the buffer and its state. from is left closed (its destructor does
// nothing).
void AdoptTextFile(TTextFile& into, TTextFile& from) {
  // The fields of into are overwritten without being released, so its own file must be closed
  // before this call, as OnReopenLog does; otherwise its descriptor would be lost.
  into.Handle = from.Handle;
  into.Name = std::move(from.Name);
  into.Mode = from.Mode;
  into.OwnsHandle = from.OwnsHandle;
  // Buffer is a plain pointer that may point into the storage held by OwnBuffer. Both have to move
  // together, along with the positions, so that bytes already buffered stay readable and are
  // written later.
  into.Buffer = from.Buffer;
  into.BufSize = from.BufSize;
  into.BufPos = from.BufPos;
  into.BufEnd = from.BufEnd;
  into.OwnBuffer = std::move(from.OwnBuffer);
  // From here on from must look closed. If it kept the handle and the ownership, its destructor
  // would close the descriptor that into now uses.
  from.Handle = -1;
  from.Mode = tfmClosed;
  from.OwnsHandle = false;
  from.Buffer = nullptr;
  from.BufSize = 0;
  from.BufPos = 0;
  from.BufEnd = 0;
}

}  // namespace

void TZUVRun::OnReopenLog() {
  // Opens the log under its name again, so that after the file has been renamed or removed,
  // writing goes on in a file of the configured name. The steps below are ordered so that there is
  // an open log at each point where a line may be written.
  if (output_ == nullptr) return;
  TTextFile& out = *output_;
  // The console is not reopened: it stays the output.
  if (out.Name.empty() || !out.OwnsHandle) return;
  // The new file is opened before the old one is closed. If opening fails, the old one is still in
  // place and takes the error line, and logging goes on there.
  TTextFile fresh;
  try {
    AppendOrRewriteTextRaise(fresh, out.Name);
  } catch (const std::exception& e) {
    LogLineFlush(u"ERROR: " + SystemToUnicode(e.what()));
    return;
  }
  // Lines still in the buffer belong to the old file and must be written out before it is closed.
  LogFlush();
  // The crash line must never go to a descriptor number that is closed
  // (or already reused).
  SetCrashLogDescriptor(-1);
  CloseTextFileCode(out);
  AdoptTextFile(out, fresh);
  // Set only after the new handle has been taken over. Between the reset to -1 and this line the
  // crash output has no file to write to, which is better than a descriptor number that may by now
  // belong to something else.
  SetCrashLogDescriptor(out.Handle);
  RefreshCrashStampZone();
  // Gives the file the runner's own buffer again, as the new file came with a different one. This
  // is done only while nothing is buffered: with BufPos above 0, changing the buffer would lose
  // the bytes waiting in it. OwnBuffer is released last, when Buffer no longer points there.
  if (OutputBuffer != nullptr && OutputBufferSize > 0 && out.BufPos == 0) {
    out.Buffer = OutputBuffer;
    out.BufSize = OutputBufferSize;
    out.OwnBuffer.reset();
  }
}

// ==== Connection and login ===================================================

void TZUVRun::OnProxyConnecting(uint8_t type, const std::u16string& host, int32_t port) {
  LogLineFlush(ConnectingToProxyText(static_cast<TZUVProxyType>(type), host, port));
}

void TZUVRun::OnProxyConnected() {
  LogLineFlush(u"Connected to proxy-server: OK");
}

void TZUVRun::OnProxyConnectError(uint8_t code, const std::u16string& text) {
  (void)code;
  LogLineFlush(u"Error of connecting to proxy-server: " + text);
  // In a one-shot request the proxy failure is final: the program ends with code 3. In a normal
  // run this call returns at once and only the line above remains.
  EndSystemManagerRequest(kSystemManagerFailureExit, u"Proxy connect error");
}

void TZUVRun::OnServerConnecting(const std::u16string& host, int32_t port) {
  LogLineFlush(ConnectingToServerText(host, port));
}

void TZUVRun::OnServerConnected() {
  LogLineFlush(u"Connected to ZUV Server: OK");
}

void TZUVRun::OnServerConnectError(const std::u16string& text) {
  LogLineFlush(u"Error of connecting to ZUV Server: " + text);
}

void TZUVRun::OnServerConnectionError(const std::u16string& text) {
  LogLineFlush(u"Server connection error: " + text);
}

void TZUVRun::OnHandshakeRequest(int32_t version, const std::u16string& text) {
  TStringBldU& l = NewLine();
  l.Add(u"Handshake request as ");
  l.AddInt(version);
  l.Add(u" client version");
  if (DebugMode) {
    const std::u16string shown = EscapeControlChars(text);
    if (!shown.empty()) {
      l.AddColonSpace();
      l.Add(shown);
    }
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnHandshaked(int32_t client_version, int32_t server_version,
                           const std::u16string& text) {
  TStringBldU& l = NewLine();
  l.Add(u"Handshaked: client last version ");
  l.AddInt(client_version);
  l.Add(u"; server version ");
  l.AddInt(server_version);
  if (DebugMode && !text.empty()) {
    l.Add(u"; ");
    // Text that comes from the server is escaped before it is logged, so that a line break or
    // another control character in it cannot split the entry or look like a separate log line.
    l.Add(EscapeControlChars(text));
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnLoginPhase1() {
  LogLineFlush(u"Login phase 1 ...");
}

void TZUVRun::OnLoggedInPhase1(uint8_t privilege) {
  // The number comes from the server and is checked before the cast, so Privilege holds only
  // values of the enum's range. A number above clpr_SERVOWNER leaves Privilege as it was, while
  // the log line still names what was received.
  if (privilege <= clpr_SERVOWNER) Privilege = static_cast<TZUVClientPrivilege>(privilege);
  LogLineFlush(u"Logged in at phase 1 as " + std::u16string(ZUVPrivilegeName(privilege)));
}

void TZUVRun::OnLoginPhase2() {
  LogLineFlush(u"Login phase 2 ...");
}

void TZUVRun::OnLoggedInPhase2() {
  LogLineFlush(u"Logged in at phase 2");
}

void TZUVRun::OnLoginPhase3() {
  LogLineFlush(u"Login phase 3 ...");
}

void TZUVRun::OnLoggedInPhase3() {
  LogLineFlush(u"Logged in at phase 3");
}

void TZUVRun::OnUnknownMarker(int32_t marker) {
  LogLineFlush(u"Unknown marker " + IntToStrU(marker));
}

void TZUVRun::OnProtocolError(const std::u16string& text, const std::u16string& detail) {
  TStringBldU& l = NewLine();
  l.Add(u"ZUV server protocol error");
  if (!text.empty()) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(text));
  }
  if (DebugMode && !detail.empty()) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(detail));
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnWrongPassword(const std::u16string& kind, const std::u16string& detail) {
  TStringBldU& l = NewLine();
  l.Add(u"ZUV server answer: WRONG AUTH DATA OR PASSWORD: ");
  l.Add(kind);
  if (DebugMode) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(detail));
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnServerAnswer(const std::u16string& text) {
  LogLineFlush(u"ZUV server answer: " + EscapeControlChars(text));
}

namespace {

// The list format a server's feature word carries in its low bits.
TZUVProtoListFormat ListFormatOf(uint32_t features) {
  // The other bits of the feature word are feature flags and must be masked off first; with them
  // left in, the cast would give a value that is no list format.
  return static_cast<TZUVProtoListFormat>(features & ZUV_EXT_LIST_FORMAT_MASK);
}

}  // namespace

// Logs one to three lines about the new session. link.Published is used without a test, so the
// event must come with its published login values.
void TZUVRun::OnProtocolInitiated(const TZUVLinkReport& link) {
  const TZUVLoginValues& login = link.Published->Login;
  // The value kept here is what OnNetworkChanged later compares with to decide whether the
  // privilege is new.
  Privilege = login.Privilege;
  LogLine(FormatProtocolInitiatedText(link.BackupMode, link.Host,
                                      EscapeControlChars(link.Published->PeerText), link.Port,
                                      EscapeControlChars(link.Network)));
  const int32_t features = static_cast<int32_t>(login.Sef);
  // The extensions line appears only if the server sent something for it: a feature bit, an own id
  // or a speech limit above 0.
  if (features != 0 || !login.OwnId.empty() || login.SpeechLimit > 0) {
    LogLine(FormatProtocolExtensionsText(features, ListFormatOf(login.Sef),
                                         EscapeControlChars(login.OwnId), login.SpeechLimit));
  }
  // A negative ManagerMode or Uptime stands for "not given", while 0 is a real value: an Uptime of
  // 0 brings the line, -1 alone does not.
  if (login.ManagerMode >= 0 || !login.ServerVersionText.empty() || login.Uptime >= 0) {
    LogLine(FormatServerInfoText(EscapeControlChars(login.ServerVersionText), login.ManagerMode,
                                 login.Uptime));
  }
  LogFlush();
}

void TZUVRun::OnNetworkChanged(const TZUVLinkReport& link) {
  const TZUVLoginValues& login = link.Published->Login;
  LogLine(u"Network is changed by server: " + EscapeControlChars(link.Network));
  // The privilege is logged only when it differs from the one in force, and stored first, so a
  // second change of network with the same privilege adds no line.
  if (login.Privilege != Privilege) {
    Privilege = login.Privilege;
    LogLine(u"New privilege: " + std::u16string(ZUVPrivilegeName(Privilege)));
  }
  const int32_t features = static_cast<int32_t>(login.Sef);
  // The limits differ from those at the start of a session: Uptime must be at least 1 here, so an
  // Uptime of 0 brings no line by itself, while a ManagerMode of 0 still does.
  if (features != 0 || login.SpeechLimit >= 1 || login.ManagerMode >= 0 || login.Uptime >= 1) {
    LogLine(FormatProtocolExtensionsUpdateText(features, login.ManagerMode, login.Uptime,
                                               login.SpeechLimit, ListFormatOf(login.Sef)));
  }
  LogFlush();
}

void TZUVRun::OnAccessInfo(const std::u16string& text) {
  LogLineFlush(FormatAccessInfoText(EscapeControlChars(text)));
}

void TZUVRun::OnServerTimedOut() {
  LogLineFlush(u"Server timed out");
}

void TZUVRun::OnServerTimeoutHard() {
  LogLineFlush(u"Server timeout HARD");
}

void TZUVRun::OnSessionExpired() {
  LogLineFlush(u"Session expired");
}

void TZUVRun::OnBackupServerMode(bool on) {
  if (setup_->System.LogBackupServerMode) LogLineFlush(BackupServerModeText(on));
}

void TZUVRun::OnWork(bool on) {
  LogLineFlush(OnOff(on, u"Work: Started", u"Work: Stopped"));
}

void TZUVRun::OnCheckServer(uint8_t which, const std::u16string& host, int32_t port, bool online,
                            const std::u16string& reason) {
  if (!setup_->System.LogCheckServer) return;
  LogLineFlush(FormatCheckServerText(which, host, port, online, reason));
}

// ==== Server lists ===========================================================

void TZUVRun::OnBlockedList() {
  // The seven list handlers work alike: without a manager they do nothing, otherwise they take the
  // manager's current list and log only its size. The result of the getter is used at once, so it
  // must point to a list even when that list is empty.
  if (manager_) ListCount(u"Blocked clients", manager_->GetBlockedList()->size());
}

void TZUVRun::OnMutedList() {
  if (manager_) ListCount(u"Muted clients", manager_->GetMutedList()->size());
}

void TZUVRun::OnAdminsList() {
  if (manager_) ListCount(u"Administrators", manager_->GetAdminsList()->size());
}

void TZUVRun::OnAccessList() {
  if (manager_) ListCount(u"Access list", manager_->GetAccessList()->size());
}

void TZUVRun::OnModesList() {
  if (manager_) ListCount(u"Modes", manager_->GetModesList()->size());
}

void TZUVRun::OnNoticesList() {
  if (manager_) ListCount(u"Notices", manager_->GetNoticesList()->size());
}

void TZUVRun::OnNetworksList() {
  if (manager_) ListCount(u"Networks", manager_->GetNetworksList()->size());
}

void TZUVRun::OnClientList(const TZUVClientsArray& list) {
  const TZUVSystemParameters& sys = setup_->System;
  const char16_t* templ = nullptr;
  switch (sys.LogClientList) {
    case clsm_NONE:
      return;
    case clsm_NUMBER:
      break;
    case clsm_FULL:
      templ = u"VMLBDOCN";
      break;
    case clsm_ID:
      templ = u"VMLBDOCNI";
      break;
    default:
      // Reached only with a value outside the four known modes. A new mode needs a case of its own
      // here, or each client list event will end in this exception.
      throw Exception("Unknown client list mode");
  }
  // list may be null, which counts as an empty list and logs "Clients: 0".
  const size_t count = list ? list->size() : 0;
  // The time is taken once and the lines below reuse it, so the whole list shows one stamp and can
  // be recognised as one block. With three clients in clsm_FULL that makes four lines and a single
  // flush.
  RefreshStamp();
  TStringBldU& l = NewLine();
  l.Add(u"Clients: ");
  l.AddInt64(static_cast<int64_t>(count));
  LogLineSameStamp(LineText());
  if (templ != nullptr && count > 0) {
    for (const TZUVClientRec& client : *list) {
      NewLine().Add(u"Client: ");
      ::AppendClientFields(line_, client, sys.LogClientListDelimiter, templ);
      LogLineSameStamp(LineText());
    }
  }
  LogFlush();
}

// ==== Messages ===============================================================

void TZUVRun::OnMessageReceived() {
  if (!manager_) return;
  const std::u16string& reply = setup_->Message.PrivateAutoResponse;
  // Empties the queue, so several messages can be handled on one event. Each message goes through
  // all the steps, log, reply and hook, before the next is taken out.
  while (std::unique_ptr<TZUVMessage> m = manager_->PopReceivedMessage()) {
    TStringBldU& l = NewLine();
    l.Add(m->Private ? u"Private" : u"Public");
    l.Add(u" message from: ");
    AddClientFields(m->Sender);
    RefreshStamp();
    LogLineSameStamp(LineText());
    // Each line of the message gets its own log line, marked with "> " and escaped, under the
    // stamp of the heading. A message without lines leaves just the heading.
    for (int32_t i = 0; i < m->LineCount(); ++i) {
      LogLineSameStamp(u"> " + EscapeControlChars(m->GetLine(i)));
    }
    // The reply needs both the mark on the message and a configured text. It goes to the sender's
    // ID only, and its log line shares the stamp of the message it answers.
    if (m->AutoReplyAllowed && !reply.empty()) {
      manager_->SendMessage(CreateMessage(3, m->Sender.ID, reply));
      LogLineSameStamp(u"Automatic private reply is sent");
    }
    // Flushed before the hook is started, so a script that reads the log already finds the message
    // there.
    LogFlush();
    RunMessageHook(*m);
  }
}

void TZUVRun::OnMessageSent(const std::shared_ptr<TZUVMessage>& message) {
  if (!message) return;
  TStringBldU& l = NewLine();
  // An empty Receiver means a public message. For a private one the receiver's fields are shown if
  // its record is known, otherwise the receiver text as it was given.
  if (!message->Receiver.empty()) {
    l.Add(u"Sent private message to: ");
    if (message->ReceiverKnown) {
      AddClientFields(message->ReceiverRec);
    } else {
      l.Add(message->Receiver);
    }
  } else {
    l.Add(u"Sent public message: ");
  }
  RefreshStamp();
  LogLineSameStamp(LineText());
  if (message->LineCount() > 0) LogLineSameStamp(u">> " + EscapeControlChars(message->GetLine(0)));
  LogFlush();
}

// ==== Transmission and audio =================================================

void TZUVRun::OnTxDataWritten(int32_t count) {
  // Tests again what HookEngineEvents tested, so the line also stops if the settings are changed
  // after hooking.
  if (!setup_->System.LogTx || !setup_->System.LogTxDataWritten) return;
  LogLineFlush(u"TX data written: " + IntToStrU(count));
}

void TZUVRun::OnRxPoolUnderflow() {
  LogLineFlush(u"RX: Buffer pool underflow");
}

void TZUVRun::OnAudioPoolUnderflow() {
  LogLineFlush(u"Audio: Buffer pool underflow");
}

void TZUVRun::OnSkippedAudio() {
  if (!manager_) return;
  // Taken even when not logged, so the next report counts from here.
  int32_t by_limit = 0;
  int32_t by_overflow = 0;
  manager_->TakeSkippedAudio(by_limit, by_overflow);
  if (!setup_->System.LogSkippedBlocks) return;
  if (by_limit < 1 && by_overflow < 1) return;
  TStringBldU& l = NewLine();
  l.Add(u"Skipped play audio: ");
  if (by_limit > 0) {
    // One block is 40 ms of sound. With by_limit 3 and by_overflow 2 the line reads "Skipped play
    // audio: 120 ms with limit; 80ms with overflow". The count is widened before multiplying, as
    // the product would leave 32 bits above 53687091 blocks.
    l.AddInt64(static_cast<int64_t>(by_limit) * 40);
    l.Add(u" ms with limit");
  }
  if (by_limit > 0 && by_overflow > 0) l.Add(u"; ");
  if (by_overflow > 0) {
    l.AddInt64(static_cast<int64_t>(by_overflow) * 40);
    l.Add(u"ms with overflow");
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnPlayedSound(int32_t blocks) {
  if (!setup_->System.LogPlayedSound) return;
  TStringBldU& l = NewLine();
  l.Add(u"Played sound: ");
  // Blocks of 40 ms again: 25 blocks are logged as "Played sound: 1000 ms".
  l.AddInt64(static_cast<int64_t>(blocks) * 40);
  l.Add(u" ms");
  LogLineFlush(LineText());
}

void TZUVRun::OnAudioReinitialized() {
  if (!setup_->System.LogReinitAudioEngine) return;
  LogLineFlush(u"Audio engine was reinitialized");
}

void TZUVRun::OnPlayBufferEmpty() {
  LogLineFlush(u"Play buffer is empty");
}

void TZUVRun::OnAudioDead() {
  LogLineFlush(u"FATAL: Audio is not responding: check your sound card or power supply");
  const std::u16string& script = setup_->Audio.AudioDeadScript;
  if (script.empty()) return;
  const std::u16string path = ResolveRelativePath(script, setup_->System.BaseDir);
  struct stat st {};
  // Checked beforehand so that a wrong path gives a clear "not found" line with the resolved path
  // in it. The test covers existence only; a file that exists but cannot be run is reported by
  // StartProgram.
  if (stat(UnicodeToSystem(path).c_str(), &st) != 0) {
    LogLineFlush(u"ERROR: EXEC: " + QuoteArgument(path) + u" not found");
    return;
  }
  // The script gets its arguments by position: process id, program path, command word and
  // configuration file. Changing the order would break scripts that are already in use.
  StartProgram(path, {IntToStrU(ProcessId), ProgramPath, CommandWord, ConfigFileName});
}

void TZUVRun::StartProgram(const std::u16string& program,
                           const std::vector<std::u16string>& arguments) {
  if (!manager_) return;
  std::u16string error;
  // RunProcess returns 0 when the program was started and otherwise fills error. A success is
  // logged only with LogExec, a failure in any case.
  if (manager_->ProcessStarter().RunProcess(program, arguments, error) == 0) {
    if (setup_->System.LogExec) LogLineFlush(u"EXEC: " + ExecCommandLine(program, arguments));
    return;
  }
  // The command line names what failed, the error says why.
  LogLineFlush(u"ERROR: EXEC: " + FormatExecError(ExecCommandLine(program, arguments), error));
}

void TZUVRun::RunMessageHook(const TZUVMessage& message) {
  const std::u16string& script = setup_->Message.MessageHookScript;
  if (script.empty() || !manager_) return;
  const TZUVClientRec& from = message.Sender;
  // Ten arguments by position. A message without lines passes an empty first argument instead of
  // leaving it out, so the others keep their places. Only the first line of a longer message is
  // handed over; P marks a private message, A a public one.
  StartProgram(ResolveRelativePath(script, setup_->System.BaseDir),
               {message.LineCount() > 0 ? message.GetLine(0) : std::u16string(),
                message.Private ? u"P" : u"A", from.ON, from.CT, from.BC, from.DS, from.NN, from.ID,
                manager_->GetNetworkName(), IntToStrU(ProcessId)});
}

void TZUVRun::OnPtt(bool keyed) {
  if (!setup_->System.LogPtt) return;
  LogLineFlush(OnOff(keyed, u"PTT: ON", u"PTT: OFF"));
}

void TZUVRun::OnCarrierOn() {
  if (setup_->System.LogCarrier) LogLineFlush(u"Carrier ON");
}

void TZUVRun::OnCarrierOff() {
  if (setup_->System.LogCarrier) LogLineFlush(u"Carrier OFF");
}

void TZUVRun::TrafficLine(const char16_t* title, uint32_t duration, uint32_t audio_ms,
                          uint32_t passes, uint32_t waits) {
  TStringBldU& l = NewLine();
  l.Add(title);
  // Without LogTiming the title stands alone and the four figures are dropped. The stop and abort
  // lines of transmission and reception all come through here, so they keep the same form.
  if (setup_->System.LogTiming) {
    l.AddColonSpace();
    l.Add(TZUVManager::FormatTimingStats(duration, audio_ms, passes, waits));
  }
  LogLineFlush(LineText());
}

void TZUVRun::OnTxRequested() {
  LogLineFlush(u"TX is requested");
}

void TZUVRun::OnTxRequestDiscarded() {
  LogLineFlush(u"TX request is discarded");
}

void TZUVRun::OnTxRejected() {
  LogLineFlush(u"TX is rejected");
}

void TZUVRun::OnTxStarted() {
  if (setup_->System.LogTx) LogLineFlush(u"TX is approved and started");
}

void TZUVRun::OnTxSoundEnded() {
  LogLineFlush(u"TX sound ended");
}

void TZUVRun::OnTxStopped(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits) {
  if (setup_->System.LogTx) TrafficLine(u"TX is stopped", duration, audio_ms, passes, waits);
}

void TZUVRun::OnTxAbortedByServer(uint32_t duration, uint32_t audio_ms, uint32_t passes,
                                  uint32_t waits) {
  if (!setup_->System.LogTx) return;
  TrafficLine(u"TX have been aborted by server", duration, audio_ms, passes, waits);
}

void TZUVRun::OnRxStarted(const TZUVClientRec& speaker) {
  if (!setup_->System.LogRx) return;
  NewLine().Add(u"RX is started: ");
  AddClientFields(speaker);
  LogLineFlush(LineText());
}

void TZUVRun::OnRxStopped(uint32_t duration, uint32_t audio_ms, uint32_t passes, uint32_t waits) {
  if (setup_->System.LogRx) TrafficLine(u"RX is stopped", duration, audio_ms, passes, waits);
}

void TZUVRun::OnRxWaitingPlayStop() {
  if (setup_->System.LogRxWaitsPlayStop) LogLineFlush(u"RX is waiting play stop");
}

void TZUVRun::OnServiceSoundStarted(TZUVServiceSound sound) {
  if (!setup_->System.LogControlSound) return;
  std::u16string file = manager_ ? manager_->GetServiceSoundFile(sound) : std::u16string();
  // INTERNAL stands for a sound that has no file, and also for the case that there is no manager
  // to ask for the name.
  if (file.empty()) file = u"INTERNAL";
  TStringBldU& l = NewLine();
  l.Add(u"Service sound is started: ");
  l.Add(ZUVServiceSoundName(sound));
  l.Add(u" [");
  l.Add(file);
  l.Add(u"]");
  LogLineFlush(LineText());
}

void TZUVRun::OnServiceSoundStopped() {
  if (setup_->System.LogControlSound) LogLineFlush(u"Service sound is stopped");
}

void TZUVRun::OnExternalSoundStarted() {
  if (!manager_) return;
  std::u16string name;
  // The names are taken out even when they are not logged; otherwise they would pile up in the
  // manager's queue and come out late.
  while (manager_->PopExternalSoundName(name)) {
    if (setup_->System.LogExternalSound) LogLineFlush(u"External sound is started: " + name);
  }
}

void TZUVRun::OnExternalSoundStopped() {
  if (setup_->System.LogExternalSound) LogLineFlush(u"External sound is stopped");
}

void TZUVRun::OnExternalSoundAborted() {
  if (setup_->System.LogExternalSound) LogLineFlush(u"External sound is aborted");
}

void TZUVRun::OnDisconnecting() {
  LogLineFlush(u"Disconnecting ...");
}

void TZUVRun::OnDisconnected() {
  LogLineFlush(u"Disconnected OK");
}

void TZUVRun::OnServerDisconnected() {
  LogLineFlush(u"Server disconnected");
}

// ==== System manager =========================================================

void TZUVRun::OnSystemManagerRequestStart() {
  LogLineFlush(u"Start request to ZUV System manager");
}

void TZUVRun::OnSystemManagerConnecting(const std::u16string& host, int32_t port) {
  LogLineFlush(u"Connecting to ZUV System Manager: " + FormatHostPort(host, IntToStrU(port)) +
               u" ...");
}

void TZUVRun::OnSystemManagerConnected() {
  LogLineFlush(u"Connected to ZUV System Manager: OK");
}

void TZUVRun::OnSystemManagerError(int32_t code, const std::u16string& text,
                                   const std::u16string& detail) {
  TStringBldU& l = NewLine();
  l.Add(u"ZUV System Manager error: ");
  l.Add(EscapeControlChars(text));
  if (DebugMode && !detail.empty()) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(detail));
  }
  LogLineFlush(LineText());
  // A code of 1 or more becomes the exit code; 0 and negative codes become 3, so that a failed
  // request cannot end the program with 0. Code 7 gives 7, code 0 gives 3.
  EndSystemManagerRequest(code >= 1 ? code : kSystemManagerFailureExit, u"Internal error");
}

void TZUVRun::OnInvalidStaticPassword(const std::u16string& detail) {
  // Treated as a system manager error with a text and an exit code of its own, so the log line,
  // the debug detail and the end of the request are handled in one place.
  OnSystemManagerError(kInvalidStaticPasswordExit, u"invalid static password", detail);
}

void TZUVRun::OnDynamicPasswordRequested(const std::u16string& detail) {
  // The request line carries the account's password: only in debug mode.
  LogLineFlush(DynamicPasswordRequestedText(DebugMode && !detail.empty(), detail));
}

void TZUVRun::OnStaticPasswordRequested(const std::u16string& detail) {
  LogLineFlush(StaticPasswordRequestedText(DebugMode && !detail.empty(), detail));
}

void TZUVRun::OnStaticPasswordSent() {
  LogLineFlush(u"A new static password was sent to the email: " +
               AccountEffectiveEMail(setup_->Auth));
  // The mail is on its way, so the one-shot request has done its work and ends with 0.
  EndSystemManagerRequest(0, std::u16string());
}

void TZUVRun::OnGotDynamicPassword(const std::u16string& password, bool stop) {
  TStringBldU& l = NewLine();
  l.Add(u"Got dynamic password");
  if (DebugMode) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(password));
  }
  LogLineFlush(LineText());
  // stop tells whether the password was the aim of the run. Without it the line is all that
  // happens and the engine goes on.
  if (stop) EndSystemManagerRequest(0, std::u16string());
}

void TZUVRun::OnSearchDynamicPassword(const std::u16string& email, const std::u16string& host,
                                      TZUVLoginInfo& login) {
  // The engine thread: no line builder, no log output; the line goes
  // through the engine's log-line FIFO.
  std::u16string by_email;
  std::u16string for_host;
  std::u16string failure;
  try {
    // The same lock is held by OnSaveDynamicPassword on the main thread, so this read cannot
    // overlap with a write of the file. It ends with the try block and is not held while lines are
    // posted.
    std::lock_guard<std::mutex> hold(dynpass_file_lock_);
    LoadDynamicPasswords(setup_->System, email, host, by_email, for_host);
  } catch (const std::exception& e) {
    // Nothing known for this server: the engine asks the system manager.
    by_email.clear();
    // Both are emptied because the load may have filled one before it failed; login gets either
    // the full result or nothing.
    for_host.clear();
    failure = SystemToUnicode(e.what());
  }
  // login is filled before the manager is tested: the caller needs the result even when no line
  // can be posted.
  login.SetEMailDynPassword(by_email);
  login.SetServerDynPassword(for_host);
  if (!manager_) return;
  // After a failed load two lines follow: this one with the cause, and then the usual search line
  // ending in "not found", as by_email was emptied.
  if (!failure.empty()) manager_->PostLogLine(u"ERROR: Search for dynamic password: " + failure);
  std::u16string line = u"Search for dynamic password";
  if (DebugMode) line += u": " + FormatDynPassKeyText(email, host);
  if (by_email.empty()) {
    line += u": not found";
  } else {
    line += u": found";
    // The passwords themselves appear in the log only in debug mode; otherwise the line just says
    // that one was found.
    if (DebugMode) {
      line += u": " + EscapeControlChars(by_email);
      if (!for_host.empty()) line += u", " + EscapeControlChars(for_host);
    }
  }
  manager_->PostLogLine(std::move(line));
}

void TZUVRun::OnSaveDynamicPassword(const std::u16string& email, const std::u16string& host,
                                    const std::u16string& password, bool stop) {
  try {
    // Shuts out the engine thread's search for the time of the write. The lock is released at the
    // end of the try block, before anything is logged.
    std::lock_guard<std::mutex> hold(dynpass_file_lock_);
    SaveDynamicPasswords(setup_->System, email, host, password);
  } catch (const std::exception& e) {
    LogLineFlush(u"saving dynamic password: " + SystemToUnicode(e.what()));
    // Not kept: the request did not reach its aim.
    if (stop) EndSystemManagerRequest(kSystemManagerFailureExit, std::u16string());
    // The "is saved" line must not follow a failure. If stop is not set, the run goes on and the
    // error line is the only trace.
    return;
  }
  TStringBldU& l = NewLine();
  l.Add(u"New dynamic password is saved");
  if (DebugMode) {
    l.AddColonSpace();
    l.Add(EscapeControlChars(password));
  }
  LogLineFlush(LineText());
  if (stop) EndSystemManagerRequest(0, std::u16string());
}

// ==== State files ============================================================

void TZUVRun::OnBackupServerSaved(const std::u16string& main_host,
                                  const std::u16string& backup_host, int32_t main_port,
                                  int32_t backup_port) {
  // The new server is taken into the runner's state before the file is written, so it is known for
  // the rest of this run even if saving fails below.
  BackupServerHost = backup_host;
  BackupServerPort = backup_port;
  HasBackupServer = true;
  const TZUVSystemParameters& sys = setup_->System;
  try {
    SaveBackupServers(sys, main_host, backup_host, main_port, backup_port);
  } catch (const std::exception& e) {
    LogLineFlush(u"Saving backup server info: " + SystemToUnicode(e.what()));
    // Leaves out the success line, since nothing was stored for the next start; the values set
    // above remain.
    return;
  }
  LogLineFlush(u"New Backup server " + FormatHostPort(backup_host, IntToStrU(backup_port)) +
               u" for main server " + FormatHostPort(main_host, IntToStrU(main_port)) +
               u" saved in file \"" + WriteDirFileName(sys.BackupServersFileName, sys) + u"\"");
}
