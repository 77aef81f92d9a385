// The events of the landed threads (protocol, system manager, server
// checker) as manager queue records, and the core's calls for the callbacks
// that post nothing. Every handler runs on its worker's thread, never blocks,
// touches no manager state and captures only the core (see the manager's
// design notes); the table of obx_zuv_cli_mngr_events.h says which record
// each event becomes.
#include <memory>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_message.h"

namespace {

// The tone query's record id and size (only the test-tone interface answers).
constexpr uint32_t kToneQueryId = 0x6F6A32FD;
constexpr int32_t kToneQuerySize = 12;

// Param of the system manager's connection and thread errors (code 64).
constexpr int32_t kManagerLinkErrorCode = 19;

// Gives a fresh record with just the code set. The handler fills the fields that its dispatch case
// reads and moves the record into Post, after which it must not touch it.
std::unique_ptr<TZUVCLIManagerQueueRecord> Record(uint8_t code) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  return r;
}

// Both log factories in ProtocolEvents, the cache one and the client one, build their text here,
// so a client's fields come in the same order and with the same separator in either kind of line.
std::u16string ClientFields(const TZUVClientRec& rec, char16_t separator) {
  TStringBldU b;
  b.Init(128);
  AppendClientFields(b, rec, separator, u"OCBDNI");
  return b.ToString();
}

}  // namespace

// ==== The core's peers =======================================================

void TZUVManagerCore::SetFeedPlayer(TZUVPlayerPort* player) {
  // FeedPause and ToneQuery hold this lock for their whole call into the peer. Once a setter has
  // returned, neither of them is still inside the old object, so an owner sets nullptr first and
  // destroys the player afterwards.
  std::lock_guard<std::mutex> hold(peers_lock_);
  feed_player_ = player;
}

void TZUVManagerCore::SetToneRadio(TZUVRadioPort* radio) {
  std::lock_guard<std::mutex> hold(peers_lock_);
  tone_radio_ = radio;
}

void TZUVManagerCore::SetToneAudio(TZUVAudioPort* audio) {
  // The tone audio has a lock of its own, so switching the test tone does not wait for a tone
  // query or a feed call that is inside another peer.
  std::lock_guard<std::mutex> hold(tone_lock_);
  tone_audio_ = audio;
}

void TZUVManagerCore::SetAbortHook(std::function<void(const std::u16string& reason)> hook) {
  // RequestAbort runs the hook under this same lock, so replacing the hook waits until a running
  // one has returned. The mutex is not recursive: a hook must not call SetAbortHook, RequestAbort
  // or ClearPeers itself.
  std::lock_guard<std::mutex> hold(abort_hook_lock_);
  abort_hook_ = std::move(hook);
}

void TZUVManagerCore::RequestAbort(const std::u16string& reason) {
  std::lock_guard<std::mutex> hold(abort_hook_lock_);
  // Without a hook the request is dropped; it is not kept for a hook installed later.
  if (abort_hook_) abort_hook_(reason);
}

void TZUVManagerCore::ClearPeers() {
  {
    // The three locks are taken one after another and never nested, so no lock order has to be
    // kept against the other methods. After the last one, later calls find null pointers and an
    // empty hook and do nothing.
    std::lock_guard<std::mutex> hold(peers_lock_);
    feed_player_ = nullptr;
    tone_radio_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(tone_lock_);
    tone_audio_ = nullptr;
  }
  std::lock_guard<std::mutex> hold(abort_hook_lock_);
  abort_hook_ = nullptr;
}

void TZUVManagerCore::SetTestTone(bool on) {
  std::lock_guard<std::mutex> hold(tone_lock_);
  if (tone_audio_ != nullptr) tone_audio_->SetTestTone(on);
}

void TZUVManagerCore::FeedPause(bool pause) {
  // The player's pace is held only while it plays a sound of the engine's.
  if (SoundMode.load(std::memory_order_acquire) == msm_Normal) return;
  // Both flags are atomics read before the lock, so the usual call in normal mode, or one during
  // shutdown, returns without waiting for a peer.
  if (Terminated.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(peers_lock_);
  if (feed_player_ == nullptr) return;
  if (pause) {
    feed_player_->PauseFeed();
  } else {
    feed_player_->ResumeFeed();
  }
}

bool TZUVManagerCore::ToneQuery(void* record, int32_t size) {
  // The radio is handed a buffer of exactly 12 bytes: a record of 12 passes, one of 8 or 16 is
  // refused before any lock is taken. False therefore means a bad buffer, no radio, or the radio's
  // own refusal.
  if (record == nullptr || size != kToneQuerySize) return false;
  std::lock_guard<std::mutex> hold(peers_lock_);
  if (tone_radio_ == nullptr) return false;
  return tone_radio_->QueryLine(ist_PTT, kToneQueryId, record, kToneQuerySize);
}

// ==== The protocol thread ====================================================

TZUVProtocolEvents TZUVManager::ProtocolEvents() {
  TZUVManagerCore* core = core_;
  // Copied once when the handlers are built, so they do not read the settings from the protocol
  // thread. A changed delimiter shows after the events have been built again.
  const char16_t separator = core->Settings.System.LogClientListDelimiter;
  // The outer lambda runs now and fixes the code; the inner one is the handler that runs later on
  // the protocol thread. code_only(88), for example, yields a handler without arguments that posts
  // code 88.
  auto code_only = [core](uint8_t code) { return [core, code] { core->PostCode(code); }; };
  auto param = [core](uint8_t code) {
    // The generic argument lets one factory serve events whose argument types differ; all are
    // widened or cut to the 32 bits of Param. The dispatch takes the low byte again where it wants
    // a small value, as for code 113.
    return [core, code](auto value) {
      auto r = core->TakeRecord(code);
      r->Param = static_cast<int32_t>(value);
      core->Post(std::move(r));
    };
  };
  auto text2 = [core](uint8_t code) {
    return [core, code](const std::u16string& text) {
      auto r = Record(code);
      // The server's message goes to Text2 because LoginRefused takes the failure detail from
      // there for all the login codes. Text stays free for code 91, which fills both.
      r->Text2 = text;
      core->Post(std::move(r));
    };
  };
  auto log = [core](const char16_t* prefix) {
    // The prefix is kept as a bare pointer, so it must outlive the handlers; the string literals
    // passed below do.
    return [core, prefix](const std::u16string& text) { core->PostLog(prefix + text); };
  };
  auto cache = [core, separator](const char16_t* prefix) {
    return [core, separator, prefix](int32_t index, const TZUVClientRec& rec) {
      // The prefix ends with the opening bracket and the closing one is added here: index 5 gives
      // "PROTO: got cache element [5]: " and then the client's fields.
      core->PostLog(prefix + IntToStrU(index) + u"]: " + ClientFields(rec, separator));
    };
  };
  auto client = [core, separator](const char16_t* prefix) {
    return [core, separator, prefix](const TZUVClientRec& rec) {
      core->PostLog(prefix + ClientFields(rec, separator));
    };
  };

  TZUVProtocolEvents e;
  e.OnError = log(u"ERROR: PROTO: ");
  e.OnWarning = log(u"WARNING: PROTO: ");
  e.OnProxyConnecting = [core](TZUVProxyType type, const std::u16string& host, int32_t port) {
    auto r = Record(78);
    r->Param = type;
    r->Text = host;
    // Param is already taken by the proxy type, so the port travels in RequestNo, and the dispatch
    // of code 78 reads it from there. OnResolve has no type to carry and puts its port in Param.
    r->RequestNo = port;
    core->Post(std::move(r));
  };
  e.OnProxyConnected = code_only(80);
  e.OnProxyError = [core](uint8_t code, const std::u16string& text) {
    auto r = Record(79);
    r->Param = code;
    r->Text = text;
    core->Post(std::move(r));
  };
  e.OnResolve = [core](const std::u16string& host, int32_t port) {
    auto r = Record(87);
    r->Text = host;
    r->Param = port;
    core->Post(std::move(r));
  };
  e.OnConnected = code_only(88);
  e.OnConnectFailed = [core](const std::u16string& text) {
    auto r = Record(90);
    r->Text = text;
    core->Post(std::move(r));
  };
  e.OnProtocolError = [core](int32_t code, const std::u16string& text,
                             const std::u16string& detail) {
    auto r = Record(81);
    r->Param = code;
    r->Text = text;
    r->Text2 = detail;
    core->Post(std::move(r));
  };
  e.OnLoginWrong = [core](const std::u16string& password, const std::u16string& message) {
    auto r = Record(91);
    r->Text = password;
    r->Text2 = message;
    core->Post(std::move(r));
  };
  e.OnLoginBlocked = text2(92);
  e.OnLoginDuplicate = text2(93);
  e.OnLoginError = text2(94);
  e.OnPeerDisconnected = code_only(84);
  e.OnDisconnecting = code_only(82);
  e.OnDisconnected = code_only(83);
  e.OnLoginRequest = [core](int32_t version, const std::u16string& line) {
    auto r = Record(85);
    r->Param = version;
    r->Text = line;
    core->Post(std::move(r));
  };
  e.OnHandshakeAnswer = [core](int32_t last, int32_t server, const std::u16string& answer) {
    auto r = Record(86);
    r->Param = last;
    // Two numbers have to travel here, so the second one borrows RequestNo. The dispatch passes
    // them on in the same order, and only while the link is still logging in.
    r->RequestNo = server;
    r->Text = answer;
    core->Post(std::move(r));
  };
  e.OnNetworksChanged = code_only(115);
  e.OnLoginPhase1 = code_only(105);
  e.OnLoginPhase1Done = param(113);
  e.OnLoginPhase2 = code_only(107);
  e.OnLoginPhase2Done = code_only(108);
  e.OnLoggedIn = code_only(111);
  e.OnNetworksFirst = code_only(109);
  e.OnLoginDone = code_only(110);
  e.OnUnknownMarker = param(117);
  // Code 116 is shared with the play data, play start and play stop events. The record carries no
  // data: each one just makes the engine thread call DrainFlatQueue.
  e.OnClientListQueued = code_only(116);
  e.OnBanListChanged = param(99);
  e.OnBanList2Changed = param(100);
  e.OnAdminsChanged = param(101);
  e.OnAccessListChanged = param(102);
  e.OnAccessModeChanged = param(103);
  e.OnNoticesChanged = param(104);
  e.OnKeepAlive = [] {};
  e.OnPlayData = code_only(116);
  // Per packet sent: it only stamps the server's activity (and may log),
  // which the next pass does in time for the activity watchdog.
  e.OnBytesSent = [core](int32_t bytes) {
    auto r = core->TakeRecord(119);
    r->Param = bytes;
    core->PostQuiet(std::move(r));
  };
  e.OnTxRequestPending = code_only(122);
  e.OnPlayStart = code_only(116);
  e.OnPlayStop = code_only(116);
  e.OnReceptionAborted = code_only(114);
  e.OnMessageReceived = code_only(98);
  e.OnServerSilent = code_only(89);
  e.OnNetworksListed = param(112);
  e.OnTxRefused = code_only(96);
  e.OnTxApproved = code_only(97);
  e.OnChannelMessage = [core](std::unique_ptr<TZUVMessage> message) {
    auto r = Record(28);
    // Ownership goes from the protocol thread to the record. The dispatch hands the message on to
    // the runner's handler, or it is freed together with the record.
    r->Obj = std::move(message);
    core->Post(std::move(r));
  };
  e.OnTxEndedByServer = code_only(120);
  // Only the number of skipped blocks is logged; the first argument is not used.
  e.OnLateAudioSkipped = [core](int32_t, int32_t blocks) {
    core->PostLog(u"PROTO: RX time align: skipped audio: " + IntToStrU(blocks));
  };
  e.OnPoolEmpty = code_only(77);
  e.OnCacheRecordStored = cache(u"PROTO: got cache element [");
  e.OnCacheTalker = cache(u"PROTO: speaker is cache element [");
  e.OnCacheMessenger = cache(u"PROTO: messenger is cache element [");
  e.OnTalkerRecord = client(u"PROTO: speaker: ");
  e.OnMessengerRecord = client(u"PROTO: messenger: ");
  e.OnTxDrained = code_only(121);
  e.OnTxPacketSent = [] {};
  return e;
}

// ==== The system-manager thread ==============================================

void TZUVManager::InstallDynPassEvents(TZUVDynamicPassword& d) {
  TZUVManagerCore* core = core_;
  const TZUVManagerParams& m = core->Settings.Manager;
  // Formatted once and copied into each link error handler, so no handler reaches back into the
  // settings from the worker's thread.
  const std::u16string address = FormatHostPort(m.ManagerAddress, IntToStrU(m.ManagerPort));
  // Connection and thread errors have no code or answer from the manager, so they carry the fixed
  // code and the address instead. OnManagerError posts the same code 64 with the manager's own
  // code and answer in those fields.
  auto link_error = [core, address](const char16_t* prefix) {
    return [core, address, prefix](const std::u16string& text) {
      auto r = Record(64);
      r->Text = prefix + text;
      r->Text2 = address;
      r->Param = kManagerLinkErrorCode;
      core->Post(std::move(r));
    };
  };
  auto request_sent = [core](uint8_t flag) {
    return [core, flag](const std::u16string& line) {
      auto r = Record(65);
      r->Text = line;
      // One queue code serves both requests; the flag picks the event in the dispatch: 0 reports a
      // requested dynamic password, 1 a static one.
      r->Flag = flag;
      core->Post(std::move(r));
    };
  };
  auto text = [core](uint8_t code) {
    return [core, code](const std::u16string& t) {
      auto r = Record(code);
      // Text and not Text2, unlike the login factory of the protocol events: the dispatch of codes
      // 67 and 68 reads Text.
      r->Text = t;
      core->Post(std::move(r));
    };
  };
  d.OnProxyConnecting = [core](TZUVProxyType type, const std::u16string& host, int32_t port) {
    auto r = Record(78);
    r->Param = type;
    r->Text = host;
    r->RequestNo = port;
    core->Post(std::move(r));
  };
  d.OnProxyError = [core](uint8_t code, const std::u16string& t) {
    // Not code 79, as for the protocol's proxy errors: 79 always drops the link, while 61 leaves
    // it alone during a local system-manager command.
    auto r = Record(61);
    r->Param = code;
    r->Text = t;
    core->Post(std::move(r));
  };
  d.OnProxyConnected = [core] { core->PostCode(80); };
  d.OnResolve = [core](const std::u16string& host, int32_t port) {
    auto r = Record(62);
    r->Text = host;
    r->Param = port;
    core->Post(std::move(r));
  };
  d.OnConnected = [core] { core->PostCode(63); };
  d.OnConnectError = link_error(u"CONNECT: ");
  d.OnThreadError = link_error(u"PROTOCOL: ");
  d.OnManagerError = [core](uint8_t code, const std::u16string& t, const std::u16string& answer) {
    auto r = Record(64);
    r->Text = u"PROTOCOL: " + t;
    r->Text2 = answer;
    r->Param = code;
    core->Post(std::move(r));
  };
  d.OnPasswordRequestSent = request_sent(0);
  d.OnRegistrationSent = request_sent(1);
  d.OnRegistered = [core] { core->PostCode(66); };
  d.OnPasswordReceived = text(67);
  d.OnPasswordRejected = text(68);
}

// ==== The server checker =====================================================

void TZUVManager::InstallCheckerEvents(TZUVCheckMain& c) {
  TZUVManagerCore* core = core_;
  c.OnCheckResult = [core](uint8_t side, const std::u16string& host, int32_t port, bool online,
                           const std::u16string& text) {
    auto r = Record(60);
    r->Param = side;
    r->Text = host;
    // The five arguments need every field of the record: the port goes to RequestNo and the online
    // state to Flag, where the dispatch of code 60 turns it back into a bool.
    r->RequestNo = port;
    r->Flag = online ? 1 : 0;
    r->Text2 = text;
    core->Post(std::move(r));
  };
  c.OnServerOnline = [core](uint8_t side) {
    auto r = Record(59);
    // The side decides what the dispatch does: 0 leads to MainServerOnline, 1 is accepted without
    // action, and any other value throws there.
    r->Param = side;
    core->Post(std::move(r));
  };
  c.OnError = [core](const std::u16string& t) { core->PostLog(u"ERROR: CHECKER: " + t); };
}
