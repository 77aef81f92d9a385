// Server choice, reconnects and login failures: which address, network,
// proxy use and password each login attempt gets, when a dynamic password
// is fetched from the system manager first, how the refusals of one round
// of password cycles are judged, when the main and the backup address
// change places, and the ways a link ends (silence, the session limit, a
// loss after login, a disconnect), each followed by the reconnect pause.
//
// A round is what lies between two reconnect pauses: it starts with the
// static password and steps through the dynamic ones at once; the pause
// that ends it puts the cycle back to static.
#include <unistd.h>

#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_texts.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_process.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"

// ==== Settings ===============================================================

void TZUVManager::CopyServerSettings() {
  const TZUVSetupData& s = core_->Settings;
  const TZUVServerWorkParams& w = s.ServerWork;
  backup_server_mode_ = w.BackupServerMode;
  main_use_proxy_ = w.MainServerUseProxy;
  backup_use_proxy_ = w.BackupServerUseProxy;
  forced_use_proxy_ = w.ForcedBackupServerUseProxy;
  forced_address_ = w.ForcedBackupServerAddress;
  forced_port_ = w.ForcedBackupServerPort;
  forced_network_ = w.ForcedBackupServerNetwork;
  dyn_password_mode_ = s.Manager.DynamicPasswordMode;
  manager_address_ = s.Manager.ManagerAddress;
  manager_port_ = s.Manager.ManagerPort;
  manager_latency_ms_ = ClampManagerLatency(s.Manager.Latency);
  manager_interval_ms_ = s.Manager.Interval;
  session_max_s_ = w.SessionMaxTime;
  failure_script_.clear();
  if (!w.InvalidStaticPasswordScript.empty()) {
    failure_script_ = ResolveRelativePath(w.InvalidStaticPasswordScript, s.System.BaseDir);
  }
  static_password_guard_ms_ = static_cast<uint32_t>(static_password_guard_min_) * 60000u;
}

TZUVServer& TZUVManager::ServerEntry() const {
  TZUVServer* server = core_->LinkAttr.Server();
  if (server == nullptr) throw Exception("server is not assigned");
  return *server;
}

TZUVLoginInfo& TZUVManager::LoginRecord() const {
  TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  if (login == nullptr) throw Exception("login info is not assigned");
  return *login;
}

// ==== The address ============================================================

TZUVBackupMode TZUVManager::GetBackupMode() const {
  const TZUVServer* server = core_->LinkAttr.Server();
  if (server == nullptr || !server->BackupLock()) return bm_MAIN;
  switch (backup_server_mode_) {
    case bsm_YES:
      return bm_BACKUP;
    case bsm_FORCED:
      return bm_FORCED;
    default:
      return bm_MAIN;
  }
}

void TZUVManager::ApplyServerAddress() {
  ApplyServerAddressFor(GetBackupMode());
}

void TZUVManager::ApplyServerAddressFor(TZUVBackupMode mode) {
  TZUVServer& server = ServerEntry();
  const TZUVServerSnapshot entry = server.Snapshot();
  std::u16string network = core_->LinkAttr.NetworkName();
  std::u16string host = entry.Host;
  int32_t port = entry.Port;
  uint8_t proxy = main_use_proxy_;
  switch (mode) {
    case bm_MAIN:
      break;
    case bm_BACKUP:
      // An announced address that is incomplete is no address: main it is.
      if (entry.BackupHost.empty() || entry.BackupPort < 1) {
        server.SetBackupLock(false);
      } else {
        host = entry.BackupHost;
        port = entry.BackupPort;
        proxy = backup_use_proxy_;
      }
      break;
    case bm_FORCED:
      if (forced_address_.empty()) {
        server.SetBackupLock(false);
      } else {
        host = forced_address_;
        if (forced_port_ >= 1) port = forced_port_;
        if (!forced_network_.empty()) network = forced_network_;
        proxy = forced_use_proxy_;
      }
      break;
    default:
      throw Exception("Unknown backup server mode");
  }
  protocol_port_->SetConnectTarget(host, port, network, proxy);
}

// ==== One attempt ============================================================

void TZUVManager::ReconnectAttempt() {
  if (TZUVLoginInfo* login = core_->LinkAttr.LoginInfo()) {
    const std::u16string password =
        dyn_password_mode_ == dpm_NO ? login->GetPassword() : login->EMailDynPassword();
    login->SetPasswordInUse(password, login->Host(), login->Port());
  }
  ChooseServer();
}

void TZUVManager::SearchDynamicPassword(TZUVLoginInfo& login) {
  if (!events_.OnSearchDynamicPassword) return;
  // On this thread: the handler fills the login record, read right after.
  events_.OnSearchDynamicPassword(login.GetEMail(), protocol_port_->ConnectTarget().Host, login);
}

void TZUVManager::ChooseServer() {
  const uint8_t state = LinkState();
  // A late password or manager report while a login runs or the link is
  // up changes nothing (the disconnect sound of that link stays due).
  if (state != LINK_DISCONNECTED && state != LINK_PASSWORD_WAIT) return;
  was_logged_in_ = false;
  TZUVServer& server = ServerEntry();
  TZUVLoginInfo& login = LoginRecord();
  const bool cycle_on = dyn_password_mode_ != dpm_NO;

  if (cycle_on && password_cycle_ != dpc_Static && login.EMailDynPassword().empty()) {
    SearchDynamicPassword(login);
    if (login.EMailDynPassword().empty()) {
      StartConnect();
      return;
    }
  }
  ClearFlatQueue();

  const bool was_on_backup = server.BackupLock();
  // "<= 0": a round may count more than one failure (a link error and a
  // refusal), and the toggle must still come.
  if (attempts_left_ <= 0) {
    if (backup_server_mode_ == bsm_NO) {
      server.SetBackupLock(false);
    } else {
      server.InvertBackupLock();
    }
    attempts_left_ = reconnect_count_;
  }
  ApplyServerAddress();
  const bool on_backup = server.BackupLock();
  if (on_backup != was_on_backup) {
    Fire(events_.OnBackupServerMode, on_backup);
    if (on_backup) {
      checker_port_->SetServerContext(&core_->LinkAttr);
      checker_port_->StartCheck();
    } else {
      checker_port_->StopCheck();
    }
  }

  std::u16string password;
  if (!cycle_on) {
    password = login.GetPassword();
  } else {
    const TZUVConnectTarget target = protocol_port_->ConnectTarget();
    if (login.PasswordInUse().empty() || login.Host() != target.Host) {
      // The held passwords belong to another server (or none was looked
      // for yet): those kept for this one are loaded.
      SearchDynamicPassword(login);
      login.SetPasswordInUse(login.PasswordInUse(), target.Host, target.Port);
    } else if (login.EMailDynPassword().empty() && login.ServerDynPassword().empty()) {
      StartConnect();
      return;
    }
    switch (password_cycle_) {
      case dpc_Static:
        password = login.GetPassword();
        break;
      case dpc_DynEMailOnly:
        password = login.GetDynPasswordEMail();
        break;
      case dpc_DynEMailServer:
        password = login.GetDynPasswordServer();
        break;
      default:
        throw Exception("Unknown password cycle");
    }
  }
  login.SetPasswordInUse(password, login.Host(), login.Port());
  SetLinkState(LINK_LOGIN);
  protocol_port_->Connect();
}

void TZUVManager::StartConnect() {
  SetLinkState(LINK_PASSWORD_WAIT);
  TZUVLoginInfo& login = LoginRecord();
  TZUVDynPassPort& d = *dynpass_port_;
  d.SetManagerHost(manager_address_);
  d.SetManagerPort(manager_port_);
  d.SetEA(login.GetEMail());
  d.SetPW(login.GetPassword());
  d.SetCharset(login.CharsetName());
  d.SetResultDelay(manager_latency_ms_);
  ApplyServerAddress();
  const TZUVConnectTarget target = protocol_port_->ConnectTarget();
  d.SetServerHost(target.Host);
  d.SetServerPort(target.Port);
  password_request_host_ = target.Host;
  password_request_port_ = target.Port;
  d.QueuePasswordRequest();
  Fire(events_.OnSystemManagerRequestStart);
}

// ==== Refusals ===============================================================

int32_t TZUVManager::HighestCycle() const {
  if (dyn_password_mode_ == dpm_NO) return dpc_Static;
  const TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  if (login == nullptr) return dpc_Static;
  const std::u16string email = login->EMailDynPassword();
  if (email.empty()) return dpc_Static;
  const std::u16string server = login->ServerDynPassword();
  if (server.empty() || server == email) return dpc_DynEMailOnly;
  return dpc_DynEMailServer;
}

void TZUVManager::HandleLoginFailure(uint8_t kind) {
  SetLinkState(LINK_DISCONNECTED);
  const int32_t highest = HighestCycle();
  const int32_t cycle = password_cycle_ <= dpc_DynEMailServer ? password_cycle_ : dpc_Static;
  cycle_results_[static_cast<size_t>(cycle)] = kind;

  const auto failure = [this](const std::u16string& text) {
    last_login_failure_text_ = text;
    Fire(events_.OnProtocolError, text, server_failure_detail_);
  };
  switch (kind) {
    case 0:
      Fire(events_.OnServerAnswer, MsgUnknownServerError());
      failure(MsgUnknownServerError());
      break;
    case 1:
      Fire(events_.OnServerAnswer, MsgAccountIsBlocked());
      failure(MsgAccountIsBlocked());
      break;
    case 2:
      Fire(events_.OnWrongPassword, std::u16string(ZUVPasswordCycleNames[cycle]),
           server_failure_detail_);
      break;
    case 3:
      Fire(events_.OnServerAnswer, MsgAccountIsAlreadyConnected());
      failure(MsgAccountIsAlreadyConnected());
      break;
    default:
      break;
  }

  if (cycle < highest) {
    // The next password of the round, at once.
    password_cycle_ = static_cast<TZUVPasswordCycle>(cycle + 1);
    if (WorkOn()) ChooseServer();
    return;
  }

  bool blocked = false;
  bool duplicate = false;
  bool dynamic_wrong = false;
  for (int32_t i = 0; i <= highest; ++i) {
    const uint8_t r = cycle_results_[static_cast<size_t>(i)];
    blocked = blocked || r == 1;
    duplicate = duplicate || r == 3;
    if (i > 0) dynamic_wrong = dynamic_wrong || r == 2;
  }
  const bool static_wrong = cycle_results_[0] == 2;
  const auto counted_pause = [this] {
    if (!WorkOn()) return;
    --attempts_left_;
    StartReconnectPause();
  };
  if (blocked) {
    failure(MsgAccountIsBlocked());
    if (WorkOn()) StartReconnectPause();
    return;
  }
  if (duplicate) {
    failure(MsgAccountIsAlreadyConnected());
    if (WorkOn()) StartReconnectPause();
    return;
  }
  if (static_wrong && core_->LinkAttr.Server() != nullptr &&
      core_->LinkAttr.Server()->BackupLock()) {
    failure(MsgAccountBlockedOrInvalidPassword());
    counted_pause();
    return;
  }
  server_failure_detail_.clear();
  if (!static_wrong && !dynamic_wrong) {
    failure(MsgUnknownServerError());
    counted_pause();
    return;
  }
  std::u16string which;
  if (static_wrong && dynamic_wrong) {
    which = MsgStatic() + u" & " + MsgDynamic();
  } else {
    which = static_wrong ? MsgStatic() : MsgDynamic();
  }
  failure(MsgWrongAuthDataOrPassword() + u": " + which);
  if (!WorkOn()) return;
  if (static_wrong) {
    RunFailureScript();
    counted_pause();
    return;
  }
  // Only dynamic passwords were refused: a new one is fetched at once, once
  // per round; refused again, the round ends as a static refusal does.
  if (!dynamic_refetch_done_) {
    dynamic_refetch_done_ = true;
    StartConnect();
    return;
  }
  counted_pause();
}

void TZUVManager::RunFailureScript() {
  if (failure_script_.empty()) return;
  // The operator's script acts on the account (it may ask for a new
  // password by mail): once per guard time is enough.
  if (failure_script_started_ &&
      TicksElapsed(failure_script_tick_, now_) < static_password_guard_ms_) {
    return;
  }
  const TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  const std::u16string email = login != nullptr ? login->GetEMail() : std::u16string();
  const TZUVConnectTarget target = protocol_port_->ConnectTarget();
  const std::u16string manager_port = IntToStrU(manager_port_);
  const std::u16string server_port = IntToStrU(target.Port);
  const std::u16string pid = IntToStrU(static_cast<int32_t>(getpid()));
  const std::vector<std::u16string> arguments = {
      u"C",        manager_address_, manager_port,      email,
      target.Host, server_port,      config_file_name_, pid};
  std::u16string error;
  int32_t result = -1;
  try {
    result = process_starter_->RunProcess(failure_script_, arguments, error);
  } catch (const std::exception& e) {
    error = SystemToUnicode(e.what());
    result = -1;
  }
  if (result != 0) {
    Log(u"ERROR: EXEC: " + FormatExecError(failure_script_, error));
    return;
  }
  failure_script_started_ = true;
  failure_script_tick_ = now_;
  if (core_->Settings.System.LogExec) {
    Log(u"EXEC: " + failure_script_ + u" C " + QuoteArgument(manager_address_) + u" " +
        manager_port + u" " + QuoteArgument(email) + u" " + QuoteArgument(target.Host) + u" " +
        server_port + u" " + QuoteArgument(config_file_name_) + u" " + pid);
  }
}

// ==== The system manager's reports ===========================================

void TZUVManager::UseEMailDynamicPassword() {
  if (dyn_password_mode_ == dpm_NO) return;
  TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  if (login == nullptr) return;
  const std::u16string stored = login->EMailDynPassword();
  if (stored.empty()) {
    dynpass_port_->Cancel();
    EnterDisconnected();
    StartReconnectPause();
  } else {
    login->SetPasswordInUse(stored, login->Host(), login->Port());
  }
}

void TZUVManager::ChooseServerAfterManagerLog() {
  if (!WorkOn() || dyn_password_mode_ == dpm_NO) return;
  const TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  if (login == nullptr || login->PasswordInUse().empty()) return;
  // The pause this report has just begun holds: a login now would skip it
  // and, refused, come straight back here.
  if (pause_active_) return;
  ChooseServer();
}

void TZUVManager::DynamicPasswordReceived(const std::u16string& password) {
  dynpass_port_->Cancel();
  TZUVLoginInfo* login = core_->LinkAttr.LoginInfo();
  if (login != nullptr) {
    login->SetPasswordInUse(password, login->Host(), login->Port());
    // The local command asked for this password itself: it is kept and the
    // command ends whatever the mode (which only says whether a login uses
    // one); with dpm_NO it would otherwise wait for an event that never
    // comes.
    if (dyn_password_mode_ != dpm_NO || local_sm_command_) {
      // The password belongs to the server it was asked for (the local
      // command asks for one it does not connect to).
      const std::u16string& host = password_request_host_;
      if (password == login->EMailDynPassword() && login->Host() == host) {
        if (local_sm_command_) password_state_ = 1;
        Fire(events_.OnGotDynamicPassword, password, password_state_ == 1);
      } else {
        login->SetEMailDynPassword(password);
        login->SetServerDynPassword(password);
        login->SetPasswordInUse(password, host, password_request_port_);
        if (local_sm_command_) password_state_ = 2;
        Fire(events_.OnGotDynamicPassword, password, password_state_ == 1);
        Fire(events_.OnSaveDynamicPassword, login->GetEMail(), host, password,
             password_state_ == 2);
      }
    }
  }
  if (WorkOn()) ChooseServer();
}

// ==== The checker's report ===================================================

void TZUVManager::MainServerOnline() {
  TZUVServer* server = core_->LinkAttr.Server();
  if (server == nullptr || !server->BackupLock()) {
    // On the main address the report is stale: the link stays.
    checker_port_->StopCheck();
    return;
  }
  server->SetBackupLock(false);
  Fire(events_.OnBackupServerMode, false);
  checker_port_->StopCheck();
  Disconnect();
  StartReconnectPause();
}

// ==== Login and the ways a link ends =========================================

void TZUVManager::OnLoggedIn() {
  attempts_left_ = reconnect_count_;
  SetLinkState(LINK_IDLE);
  SetConnect(true);
  logged_in_ = true;
  login_done_ = false;
  own_id_ = protocol_port_->GetOwnId();
  last_own_id_ = own_id_;
  network_name_ = protocol_port_->GetNetworkName();
  was_logged_in_ = true;
  if (session_max_s_ >= 1) {
    session_left_s_ = session_max_s_;
    session_mark_ = now_;
  } else {
    session_left_s_ = 0;
  }
  const TZUVLinkReport link = LinkReport();
  Fire(events_.OnProtocolInitiated, link);
  FireAccessInfo(*link.Published);
  if (player_->IsSoundEnabled(csnd_Connect)) {
    if (!core_->Settings.Sounds.ConnectSoundSupremacy) protocol_port_->EnableAudioReceive();
    // The connect sequence's end (however it ends, at once when the sound
    // does not start) enables reception and checks a waiting carrier.
    StartConnectSound();
    return;
  }
  protocol_port_->EnableAudioReceive();
  // A waiting carrier asks when the login is done (OnLoginDone).
}

void TZUVManager::OnLoginDone() {
  Fire(events_.OnLoggedInPhase3);
  // A late report of a login already left behind changes nothing.
  if (!logged_in_) return;
  login_done_ = true;
  // During the connect sequence its end asks for the carrier.
  if (local_carrier_ && !connect_sequence_) CheckWaitingCarrier();
}

TZUVLinkReport TZUVManager::LinkReport() const {
  TZUVLinkReport link;
  link.BackupMode = GetBackupMode();
  const TZUVConnectTarget target = protocol_port_->ConnectTarget();
  link.Host = target.Host;
  link.Port = target.Port;
  link.Network = GetNetworkName();
  link.Published = protocol_port_->Published();
  if (!link.Published) link.Published = std::make_shared<const TZUVProtocolPublished>();
  return link;
}

void TZUVManager::FireAccessInfo(const TZUVProtocolPublished& published) {
  if (!published.Login.AccessInfo.empty()) Fire(events_.OnAccessInfo, published.Login.AccessInfo);
}

void TZUVManager::ServerInformation() {
  const TZUVLinkReport link = LinkReport();
  Fire(events_.OnNetworkChanged, link);
  FireAccessInfo(*link.Published);
}

void TZUVManager::OnLinkLost(int32_t code, const std::u16string& text,
                             const std::u16string& detail) {
  const bool was = was_logged_in_;
  was_logged_in_ = false;
  failure_code_ = code;
  if (LinkState() < LINK_IDLE) {
    LinkError(text);
    return;
  }
  EndLinkTraffic();
  bool sound = false;
  if (was && !Terminated() && player_->IsSoundEnabled(csnd_Disconnect)) {
    sound = PlayServiceSoundNow(csnd_Disconnect);
  }
  if (!sound) StopAll();
  EnterDisconnected(true);
  last_login_failure_text_ = text;
  server_failure_detail_ = detail;
  Fire(events_.OnProtocolError, text, detail);
  StartReconnectPause();
}

void TZUVManager::OnPasswordUsage(uint8_t usage) {
  password_usage_ = usage;
  Fire(events_.OnPasswordUsage, usage);
}

void TZUVManager::TrTimeout() {
  // The own transmission ends while its state is still known: EndTx and
  // "TXSTOP" go out before the link leaves it.
  EndLinkTraffic();
  // From an online state this stops everything, a sound sent into the
  // network included.
  EnterDisconnected();
  tx_result_ = 1;  // no connection
  const bool was = was_logged_in_;
  was_logged_in_ = false;
  if (was && !Terminated() && player_->IsSoundEnabled(csnd_Disconnect)) {
    PlayServiceSoundNow(csnd_Disconnect);
  }
  Fire(events_.OnServerTimedOut);
  StopLinkTraffic();
}

void TZUVManager::TrSessionExpired() {
  tx_result_ = 1;
  // A sound sent into the network has no playback of its own to stop.
  if (SoundMode() == msm_Transit) {
    StopAll();
  } else {
    TrPlayStop();
  }
  Fire(events_.OnSessionExpired);
}

void TZUVManager::StopLinkTraffic() {
  ClearFlatQueue();
  const uint8_t state = LinkState();
  if (state == LINK_TX || state == LINK_TX_ENDING) TxStop();
  protocol_port_->Disconnect();
}

void TZUVManager::Disconnect() {
  protocol_port_->ResetFailureCounters();
  const uint8_t state = LinkState();
  if (state == LINK_DISCONNECTED || state == LINK_DISCONNECTING) return;
  // An own transmission, a request and a reception end while the state
  // still says which.
  EndLinkTraffic();
  SetLinkState(LINK_DISCONNECTING);
  SetConnect(false);
  logged_in_ = false;
  login_done_ = false;
  session_left_s_ = 0;
  ProtoOutDisconnecting();
  StopLinkTraffic();
  ProtoOutDisconnected();
}
