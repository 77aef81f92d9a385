// The engine thread's dispatch: what each manager queue code does. Rows
// whose work belongs to the state machine, the server choice, the speech
// paths, the sounds, the DTMF commands or the control interface call the
// operations declared for them (empty until those parts are built).
#include <sys/socket.h>

#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "net/obx_sock.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_server.h"

namespace {

// Sub-codes of radio control (code 43).
constexpr uint8_t kRadioStatusPtt = 0x01;
constexpr uint8_t kRadioStatusCos = 0x02;
constexpr uint8_t kRadioStatusBoth = 0x03;
constexpr uint8_t kRadioEnable = 0x40;   // | 1 PTT, | 2 COS, | 3 both
constexpr uint8_t kRadioDisable = 0x80;  // the same functions

void CloseHandle(TZUVCLIManagerQueueRecord& record) {
  // The handle is set to -1 after the close, so whoever still holds the record does not find a
  // number that the system may already have given to another socket.
  int fd = record.Handle;
  SockCloseReuseVar(fd);
  record.Handle = -1;
}

}  // namespace

// ==== The table ==============================================================

void TZUVManager::DispatchRecord(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  // The tap looks before the switch, while the record still has all its fields: several cases
  // below move it or its contents away.
  if (dispatch_tap_) dispatch_tap_(*record);
  // A case may move the record on to another thread. After such a move this reference must not be
  // used any more, which is why those cases break at once; a record that nobody took stays with
  // the caller.
  TZUVCLIManagerQueueRecord& r = *record;
  switch (r.Code) {
    case 3:
      // Cleared before the request, so that an approval left from an earlier transmission does not
      // stand for the new one.
      tx_approved_ = false;
      RequestTx(r.Flag);
      break;
    case 4:
      Disconnect();
      StartReconnectPause();
      break;
    case 22:
      CommandThreadStopped();
      break;
    case 23:
      Log(u"ERROR: Command thread: " + r.Text);
      break;
    case 24:
      AnswerCode(r, static_cast<TZUVChannelCommandAnswer>(r.Param & 0xFF));
      break;
    case 25:
      // An answer goes to the command thread only while its request is still the current one;
      // otherwise it stays in the record and is freed with it.
      if (IsCurrentRequest(r)) {
        r.Code = 25;
        ActiveCommand()->PostRecord(std::move(record));
      }
      break;
    // The run leaves out 28 and 37, which the engine handles itself. The codes in it are passed to
    // the protocol port when logged in and are refused otherwise.
    case 26:
    case 27:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 38:
      ServerRequest(record);
      break;
    case 28:
      // The handler shares the message; without one it goes with the record.
      if (events_.OnMessageSent && r.Obj) {
        std::shared_ptr<TZUVMessage> message(std::move(r.Obj));
        Fire(events_.OnMessageSent, std::move(message));
      }
      break;
    case 37:
      core_->CarrierFlag.store(r.Flag != 0, std::memory_order_release);
      break;
    case 39:
      LogTextRequest(r);
      break;
    case 40:
      if (core_->Settings.System.LogReopenLog) Log(u"Reopen log file");
      Fire(events_.OnReopenLog);
      break;
    case kZuvQueueCodeAmplitudeConnection:
    case kZuvQueueCodeCommandConnection:
      NewChannelConnection(record);
      break;
    case 43:
      RadioControl(record);
      break;
    case 44:
      NetworkQuery(record);
      break;
    case 45:
      NetworkList(record);
      break;
    case 46:
      AnswerText(record, WorkOn() ? "+1\r\nWork: Started\r\n" : "+1\r\nWork: Stopped\r\n");
      break;
    case 47:
      AnswerText(record, "+1\r\n" + std::to_string(core_->Pool.FreeList.Count()) + "\r\n");
      break;
    case 48:
    case 49:
      LevelReport(r);
      break;
    case 50:
    case 51:
      StreamStartStop(r);
      break;
    case 53:
      if (audio_) audio_->ClearQueue();
      Fire(events_.OnAudioPoolUnderflow);
      break;
    case 54:
      Fire(events_.OnSkippedAudio);
      break;
    case 55:
      Fire(events_.OnPlayedSound, r.Param);
      break;
    case 56:
      DtmfDigitHandler(static_cast<char16_t>(r.Param & 0xFF));
      break;
    case 57:
      MarkAudioAlive();
      break;
    case 58:
      Fire(events_.OnAudioReinitialized);
      break;
    case 59:
      ServerOnlineReport(r);
      break;
    case 60:
      Fire(events_.OnCheckServer, static_cast<uint8_t>(r.Param & 0xFF), r.Text, r.RequestNo,
           r.Flag != 0, r.Text2);
      break;
    case 61:
      SystemManagerFailure(r);
      break;
    case 62:
      Fire(events_.OnSystemManagerConnecting, r.Text, r.Param);
      break;
    case 63:
      Fire(events_.OnSystemManagerConnected);
      break;
    case 64:
      SystemManagerLog(r);
      break;
    case 65:
      if (r.Flag == 0) {
        Fire(events_.OnDynamicPasswordRequested, r.Text);
      } else {
        Fire(events_.OnStaticPasswordRequested, r.Text);
      }
      break;
    case 66:
      Fire(events_.OnStaticPasswordSent);
      break;
    case 67:
      DynamicPasswordReceived(r.Text);
      break;
    case 68:
      DynamicPasswordRefused(r);
      break;
    case 69:
      // A whole carrier in one record: its start and end run back to back, without the detector
      // taking part.
      LocalCarrierBegins();
      EndLocalCarrier();
      break;
    case 70:
      // The flag says enabled and the member says disabled, so the value is turned round. While it
      // is set, ReadCos returns false and the detector sees a quiet line.
      carrier_detection_disabled_ = r.Flag == 0;
      break;
    case 71:
      ChangePttPolicy(static_cast<uint8_t>(r.Param & 0xFF));
      break;
    case 72:
      SetRadioActive(r.Flag != 0);
      break;
    case 73:
      WorkSwitch(r.Flag != 0);
      break;
    case 74:
      player_->QueueFile(r.Text);
      break;
    case 75:
      StartQueuedFiles(msm_ExtFile);
      break;
    case 76:
      AnnounceHour(r.Text);
      break;
    case 77:
      Fire(events_.OnRxPoolUnderflow);
      break;
    case 78:
      Fire(events_.OnProxyConnecting, static_cast<uint8_t>(r.Param & 0xFF), r.Text, r.RequestNo);
      break;
    case 79:
      ConnectionFailure(r);
      break;
    case 80:
      Fire(events_.OnProxyConnected);
      break;
    case 81:
      OnLinkLost(r.Param, r.Text, r.Text2);
      break;
    case 82:
      ProtoOutDisconnecting();
      break;
    case 83:
      // Posted once the protocol thread has closed the link: a server
      // switch's pause runs its interval from here (the tick read now may
      // have begun before the close: the count begins with the next one).
      if (pause_from_close_) {
        // Cleared before the pause is moved, so one server switch shifts its pause once, and a
        // later close report leaves a running pause alone.
        pause_from_close_ = false;
        HoldPauseFrom(core_->Clock() + 1);
      }
      ProtoOutDisconnected();
      break;
    case 84:
      ProtoOutPeerDisconnected();
      break;
    case 85:
      Fire(events_.OnHandshakeRequest, r.Param, r.Text);
      break;
    case 86:
      // A handshake answer that is dispatched after the link has left the login state is dropped.
      if (LinkState() == LINK_LOGIN) Fire(events_.OnHandshaked, r.Param, r.RequestNo, r.Text);
      break;
    case 87:
      Fire(events_.OnServerConnecting, r.Text, r.Param);
      break;
    case 88:
      // The flat queue and the client count belong to the previous connection. Both are emptied
      // before the event, so its handler does not meet the old server's data.
      ClearFlatQueue();
      client_count_.store(0, std::memory_order_release);
      Fire(events_.OnServerConnected);
      break;
    case 89:
      ProtocolTimeout();
      break;
    case 90:
      LinkError(r.Text);
      break;
    case 91:
      // Saved before LoginRefused runs the failure handling. The kinds do not follow the order of
      // the codes: 91 gives 2, 92 gives 1, 93 gives 3 and 94 gives 0.
      last_login_failure_text_ = r.Text;
      LoginRefused(r, 2);
      break;
    case 92:
      LoginRefused(r, 1);
      break;
    case 93:
      LoginRefused(r, 3);
      break;
    case 94:
      LoginRefused(r, 0);
      break;
    case 95:
    case 118:
      // No runner handler is left for these reports.
      break;
    case 96:
      TxRefused();
      break;
    case 97:
      TxApproved();
      break;
    case 98:
      Fire(events_.OnMessageReceived);
      break;
    case 99:
      Fire(events_.OnBlockedList, r.Param);
      break;
    case 100:
      Fire(events_.OnMutedList, r.Param);
      break;
    case 101:
      Fire(events_.OnAdminsList, r.Param);
      break;
    case 102:
      Fire(events_.OnAccessList, r.Param);
      break;
    case 103:
      Fire(events_.OnModesList, r.Param);
      break;
    case 104:
      Fire(events_.OnNoticesList, r.Param);
      break;
    case 105:
      Fire(events_.OnLoginPhase1);
      break;
    case 106:
      OnPasswordUsage(static_cast<uint8_t>(r.Param & 0xFF));
      break;
    case 107:
      Fire(events_.OnLoginPhase2);
      break;
    case 108:
      Fire(events_.OnLoggedInPhase2);
      break;
    case 109:
      Fire(events_.OnLoginPhase3);
      break;
    case 110:
      OnLoginDone();
      break;
    case 111:
      OnLoggedIn();
      break;
    case 112:
      Fire(events_.OnNetworksList, r.Param);
      break;
    case 113:
      Fire(events_.OnLoggedInPhase1, static_cast<uint8_t>(r.Param & 0xFF));
      break;
    case 114:
      RxEndOnWire();
      break;
    case 115:
      ServerInformation();
      break;
    case 116:
      DrainFlatQueue();
      break;
    case 117:
      Fire(events_.OnUnknownMarker, r.Param);
      break;
    case 119:
      MarkServerActivity();
      Fire(events_.OnTxDataWritten, r.Param);
      break;
    case 120:
      ProtoOutTxAbortedByServer();
      break;
    case 121:
      TxEndConfirmed();
      break;
    case 122:
      TxSecondAnswer();
      break;
    case 123:
      PlayerDataReady();
      break;
    case 124:
      PlayerEndOfSource();
      break;
    case 125:
      ServiceSoundStarted(static_cast<TZUVServiceSound>(r.Param & 0xFF));
      break;
    case 126:
      PlayerStarted();
      break;
    case 127:
      SoundPlayerError(r.Text);
      break;
    case 129:
      LogEventRow();
      break;
    default:
      UnknownQueueCommand(r.Code);
  }
}

void TZUVManager::DispatchShutdownRecord(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  // After the loop has ended, the records around the command thread, sent messages and log rows
  // are still served in full. A new connection is closed instead of being handed on, so its socket
  // does not stay open.
  switch (record->Code) {
    case 22:
    case 23:
    case 24:
    case 25:
    case 28:
    case 39:
    case 129:
      DispatchRecord(record);
      break;
    case kZuvQueueCodeAmplitudeConnection:
    case kZuvQueueCodeCommandConnection:
      CloseHandle(*record);
      break;
    default:
      break;  // freed unhandled: nothing starts once the loop has ended
  }
}

// ==== The command channel ====================================================

TZUVCommandPort* TZUVManager::ActiveCommand() const {
  // While a release is pending the thread object still exists, but everybody who asks here gets
  // null, so no new work or answer reaches a thread that is on its way out.
  return command_release_pending_ ? nullptr : command_.get();
}

bool TZUVManager::IsCurrentRequest(const TZUVCLIManagerQueueRecord& record) const {
  const TZUVCommandPort* c = ActiveCommand();
  // The identity tells which command thread asked and the number which of its requests. A record
  // stamped 7 no longer matches once that thread is at request 8, so a late answer cannot reach
  // the wrong request.
  return c != nullptr && record.Requester == c->Identity() && record.RequestNo == c->RequestNo();
}

void TZUVManager::AnswerText(std::unique_ptr<TZUVCLIManagerQueueRecord>& record, std::string text) {
  if (!IsCurrentRequest(*record)) return;
  record->AnswerText = std::move(text);
  // The request's own record becomes the answer: it keeps its requester and number and changes
  // only its code and text. If the request is no longer current, the record is left with the
  // caller.
  record->Code = 25;
  ActiveCommand()->PostRecord(std::move(record));
}

void TZUVManager::LogTextRequest(const TZUVCLIManagerQueueRecord& record) {
  if (!events_.OnLogText) {
    Log(record.Text);
    AnswerCode(record, fsca_OK);
    return;
  }
  // With a handler set nothing is answered here; the requester and number go along so that the
  // answer can be matched to its request.
  Fire(events_.OnLogText, record.Text, record.Requester, record.RequestNo);
}

void TZUVManager::AnswerCode(const TZUVCLIManagerQueueRecord& record,
                             TZUVChannelCommandAnswer answer) {
  if (!IsCurrentRequest(record)) return;
  // The record itself is not consumed: only the code and the request number are queued, so callers
  // may pass a record that they keep.
  ActiveCommand()->QueueAnswerCode(answer, record.RequestNo);
}

void TZUVManager::CommandThreadStopped() {
  if (!command_ || Terminated()) return;
  // A thread stuck in a write must not hold the engine (and its watchdogs,
  // with PTT keyed): it is freed by the first pass that finds it finished.
  command_release_pending_ = true;
  ReleaseFinishedCommandThread();
}

void TZUVManager::ReleaseFinishedCommandThread() {
  if (!command_release_pending_) return;
  // May be called on every pass: it returns at once when nothing is pending, and leaves the flag
  // set while the thread still runs. Destroying the object before it has finished could make the
  // engine wait for it.
  if (command_ && !command_->Finished()) return;
  command_.reset();
  command_release_pending_ = false;
}

void TZUVManager::NewChannelConnection(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  TZUVCommandPort* c = ActiveCommand();
  if (c == nullptr) {
    // Closed before the throw, because the exception leaves nobody behind who would take over the
    // descriptor.
    CloseHandle(*record);
    throw Exception("Command thread does not exist");
  }
  // The two kinds are counted apart, so one amplitude and one command connection can be open side
  // by side.
  const bool busy = record->Code == kZuvQueueCodeAmplitudeConnection ? c->HasAmplitudeConnection()
                                                                     : c->HasCommandConnection();
  if (busy) {
    // The first connection of the kind stays; the second is told why it
    // goes, before anything of it is read.
    static constexpr char kBusy[] = "-BUSY\r\n";
    int32_t sent = 0;
    // Seven bytes go out: sizeof counts eight with the closing zero. MSG_DONTWAIT keeps a peer
    // that does not read from blocking the engine, and the socket is closed whether or not the
    // text was taken.
    SockSendNoWait(record->Handle, kBusy, static_cast<int32_t>(sizeof(kBusy) - 1), MSG_DONTWAIT,
                   sent);
    CloseHandle(*record);
    return;
  }
  // The number must be set before the move, since the record then belongs to the command thread.
  // Later requests are compared with it in IsCurrentRequest.
  record->RequestNo = ++channel_request_counter_;
  c->PostRecord(std::move(record));
}

void TZUVManager::ServerRequest(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  if (protocol_port_->IsLoggedIn()) {
    protocol_port_->EnqueueRecord(std::move(record));
  } else {
    // Refused at once, so the requester is not left waiting for a server that is not there.
    AnswerCode(*record, fsca_NotConnectedToServer);
  }
}

void TZUVManager::RadioControl(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  const uint8_t sub = static_cast<uint8_t>(record->Param & 0xFF);
  const auto line = [](const char* name, bool enabled) {
    return std::string(name) + (enabled ? ": Enabled\r\n" : ": Disabled\r\n");
  };
  const bool ptt = PttEnabled();
  const bool cos = !carrier_detection_disabled_;
  switch (sub) {
    case kRadioStatusPtt:
      AnswerText(record, "+1\r\n" + line("PTT", ptt));
      return;
    case kRadioStatusCos:
      AnswerText(record, "+1\r\n" + line("COS", cos));
      return;
    case kRadioStatusBoth:
      // The number after the plus sign is the count of lines that follow, hence +2 here and +1 for
      // a single function. NetworkList counts its names in the same way.
      AnswerText(record, "+2\r\n" + line("COS", cos) + line("PTT", ptt));
      return;
    default:
      break;
  }
  // The two top bits are the action and the low six the functions. 0x42 splits into 0x40 and 2 and
  // enables COS; 0x83 splits into 0x80 and 3 and disables both. 0xC1 has both action bits and 0x40
  // has no function, so either is logged as unknown.
  const uint8_t action = sub & 0xC0;
  const uint8_t functions = sub & 0x3F;
  if ((action != kRadioEnable && action != kRadioDisable) || functions < 1 || functions > 3) {
    LogLoopError("Unknown radio control sub-code: " + std::to_string(sub));
    return;
  }
  const bool enable = action == kRadioEnable;
  if ((functions & 2) != 0) carrier_detection_disabled_ = !enable;
  // PTT goes through its setter because the line may have to change at once; for COS the flag is
  // enough, as ReadCos looks at it on each reading.
  if ((functions & 1) != 0) SetPttEnabled(enable);
}

void TZUVManager::SetPttEnabled(bool enabled) {
  if (enabled == PttEnabled()) return;
  ptt_enabled_.store(enabled, std::memory_order_release);
  // The line follows at once: a disabled PTT is released while keyed.
  if (RadioActive()) {
    // The keyed mark itself is not touched: disabling drops the line, and enabling again while
    // still keyed raises it again.
    radio_->SetSignal(ist_PTT, ptt_keyed_ && enabled, now_);
    ptt_refresh_ = now_;
  }
}

void TZUVManager::NetworkQuery(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  if (!protocol_port_->IsLoggedIn()) {
    AnswerCode(*record, fsca_NotConnectedToServer);
    return;
  }
  AnswerText(record, "+1\r\n" + UnicodeToUtf8Iconv(protocol_port_->GetNetworkName()) + "\r\n");
}

void TZUVManager::NetworkList(std::unique_ptr<TZUVCLIManagerQueueRecord>& record) {
  // AnswerText would make the same test, but asking first saves building the whole list for a
  // request that is gone.
  if (!IsCurrentRequest(*record)) return;
  // The shared pointer keeps this list alive through the loop, even if the protocol port takes up
  // a new one meanwhile.
  const std::shared_ptr<const TZUVNetworksArray> networks = protocol_port_->Networks();
  // No list counts as an empty one and gives "+0". Two networks A and B give "+2", then A and B,
  // each on its own line.
  std::string text = "+" + std::to_string(networks ? networks->size() : 0) + "\r\n";
  if (networks) {
    for (const std::u16string& name : *networks) text += UnicodeToUtf8Iconv(name) + "\r\n";
  }
  AnswerText(record, std::move(text));
}

// ==== Audio ==================================================================

void TZUVManager::LevelReport(const TZUVCLIManagerQueueRecord& record) {
  // A level report of either direction shows that the audio thread is running, so it counts as a
  // sign of life like code 57.
  MarkAudioAlive();
  const uint32_t level = static_cast<uint32_t>(record.Param);
  if (record.Code == 48) {
    CaptureLevel(level);
  } else {
    PlaybackLevel(level);
  }
  // Comes after the level has been handled, so the lines are refreshed from the state that this
  // report led to.
  RefreshLines(now_);
}

void TZUVManager::StreamStartStop(const TZUVCLIManagerQueueRecord& record) {
  const bool started = record.Code == 50;
  // Set before the log setting is looked at, because the tick is needed whether or not starts are
  // logged. A stop leaves it as it was.
  if (started) stream_tick_ = now_;
  if (!core_->Settings.System.LogAudioStreamStartStop) return;
  Log((started ? u"Audio stream started: " : u"Audio stream stopped: ") +
      AudioModeName(record.RequestNo & 0xFF));
}

void TZUVManager::SoundPlayerError(const std::u16string& text) {
  Log(u"ERROR: READER: " + text);
}

// ==== Server, system manager and work ========================================

void TZUVManager::ServerOnlineReport(const TZUVCLIManagerQueueRecord& record) {
  switch (record.Param) {
    case 0:
      MainServerOnline();
      break;
    // A report for side 1 is valid but asks for nothing.
    case 1:
      break;
    default:
      throw Exception("Invalid server type for \"Server online\" event");
  }
}

void TZUVManager::SystemManagerFailure(const TZUVCLIManagerQueueRecord& record) {
  // A local system-manager command of the runner has no link to drop.
  if (!local_sm_command_) {
    // The event below is fired in either case; the local command only spares the link and its
    // pause.
    EnterDisconnected();
    StartReconnectPause();
  }
  Fire(events_.OnProxyConnectError, static_cast<uint8_t>(record.Param & 0xFF), record.Text);
}

void TZUVManager::SystemManagerLog(const TZUVCLIManagerQueueRecord& record) {
  UseEMailDynamicPassword();
  // The runner hears of the error between the two steps, that is, before another server is chosen.
  Fire(events_.OnSystemManagerError, record.Param, record.Text, record.Text2);
  ChooseServerAfterManagerLog();
}

void TZUVManager::DynamicPasswordRefused(const TZUVCLIManagerQueueRecord& record) {
  dynpass_port_->Cancel();
  // The link state changes before the event, so the runner's handler already finds the link down;
  // the pause starts after the handler has been called.
  EnterDisconnected();
  Fire(events_.OnInvalidStaticPassword, record.Text);
  StartReconnectPause();
}

void TZUVManager::ConnectionFailure(const TZUVCLIManagerQueueRecord& record) {
  EnterDisconnected();
  Fire(events_.OnProxyConnectError, static_cast<uint8_t>(record.Param & 0xFF), record.Text);
  StartReconnectPause();
}

void TZUVManager::ProtocolTimeout() {
  // Set before the online test, so the result is also recorded when there is no online link to
  // time out.
  tx_result_ = 1;  // no connection
  if ((LinkStateFlags(LinkState()) & kLinkFlagOnline) == 0) return;
  TrTimeout();
  StartReconnectPause();
}

void TZUVManager::LinkError(const std::u16string& text) {
  // Read once, before EnterDisconnected changes it. A state below LINK_IDLE means the connection
  // was never completed, so the failure is reported as a connect error and otherwise as a broken
  // connection.
  const uint8_t state = LinkState();
  if (state < LINK_IDLE) {
    Fire(events_.OnServerConnectError, text);
  } else {
    Fire(events_.OnServerConnectionError, text);
  }
  // A second error for a link that is already down is reported, but it costs no further attempt
  // and does not restart the pause.
  if (state == LINK_DISCONNECTED) return;
  EnterDisconnected();
  // Counted before the pause starts, so StartReconnectPause already finds the reduced number: with
  // 3 attempts left it sees 2.
  --attempts_left_;
  StartReconnectPause();
}

void TZUVManager::LoginRefused(const TZUVCLIManagerQueueRecord& record, uint8_t kind) {
  // Stored first, so the server's message is in place when the failure handling runs.
  server_failure_detail_ = record.Text2;
  HandleLoginFailure(kind);
}

void TZUVManager::WorkSwitch(bool on) {
  if (on == WorkOn()) return;
  // The transmitter and the light are released in both directions, so neither is carried over into
  // the new state.
  if (ptt_keyed_) SetPtt(false);
  SetLight(false);
  if (on) {
    // Switching on begins afresh: earlier failures, spent attempts, a running pause and the place
    // in the password cycle are all forgotten.
    protocol_port_->ResetFailureCounters();
    attempts_left_ = reconnect_count_;
    pause_active_ = false;
    password_cycle_ = dpc_Static;
    // Back to the main server.
    if (TZUVServer* server = core_->LinkAttr.Server()) server->SetBackupLock(false);
  } else {
    // The helpers are stopped before the link is dropped, so a password request or server check
    // under way does not go on once work is off.
    dynpass_port_->Cancel();
    checker_port_->StopCheck();
  }
  // Stored before the event, so a handler that asks for the work state gets the new one. The
  // disconnect comes last and only when switching off; switching on starts no connection here.
  work_on_.store(on, std::memory_order_release);
  Fire(events_.OnWork, on);
  if (!on) Disconnect();
}

