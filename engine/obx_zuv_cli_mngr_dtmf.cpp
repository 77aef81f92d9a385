// DTMF commands in the engine thread: digits from the audio thread's
// decoder (queue code 56) are collected and matched against the table the
// runner loaded; EXECUTE programs start at once, NETWORK, PLAY and CONNECT
// wait as the one deferred command until a local transmission or a sound
// ends. The table itself is obx_zuv_dtmf_commands.
#include <unistd.h>

#include <string>
#include <vector>

#include "config/state/obx_zuv_cli_backup_file.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_texts.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_process.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_server.h"

// ==== Settings (the runner, before Start) ====================================

void TZUVManager::LoadDtmfCommands(const std::u16string& text) {
  EnsureConfigurable("LoadDtmfCommands");
  dtmf_commands_.clear();
  dtmf_deferred_pending_ = false;
  dtmf_deferred_ = TZUVCLIDtmfCommand();
  dtmf_active_ = false;
  dtmf_digits_.clear();
  ParseDtmfCommands(text, core_->Settings.System.BaseDir, dtmf_commands_);
}

// ==== Digits =================================================================

void TZUVManager::DropDtmf() {
  dtmf_active_ = false;
}

void TZUVManager::DtmfDigitHandler(char16_t digit) {
  const TZUVSystemParameters& sys = core_->Settings.System;
  if (sys.LogDtmfTones) Log(u"DTMF tone: " + std::u16string(1, digit));
  if (!dtmf_active_) {
    // The age limit counts from here, the first digit, not from the last.
    dtmf_active_ = true;
    dtmf_start_ = now_;
    dtmf_digits_.clear();
  }
  dtmf_digits_.push_back(NarrowDtmfDigit(digit));
  // Only the tail can match: a collection keyed for a minute stays small.
  const size_t keep = LongestDtmfDigits(dtmf_commands_);
  if (dtmf_digits_.size() > keep) dtmf_digits_.erase(0, dtmf_digits_.size() - keep);

  const int32_t index = MatchDtmfCommand(dtmf_commands_, dtmf_digits_);
  if (index < 0) return;
  const TZUVCLIDtmfCommand& entry = dtmf_commands_[static_cast<size_t>(index)];
  if (sys.LogDtmfCommands) Log(u"Detected DTMF command: " + DtmfCommandToText(entry));
  dtmf_active_ = false;
  switch (entry.Code) {
    case dcc_RESET:
      return;
    case dcc_EXECUTE:
      RunDtmfProgram(entry.Path, entry.Digits);
      return;
    case dcc_NETWORK:
    case dcc_PLAY:
    case dcc_CONNECT: {
      TZUVCLIDtmfCommand deferred = entry;
      if (entry.Code == dcc_NETWORK) {
        // The network changes on the server in use now.
        const TZUVServer* server = core_->LinkAttr.Server();
        if (server == nullptr) throw Exception("server is not assigned");
        deferred.Host = server->Host();
        deferred.Port = server->Port();
      }
      protocol_port_->DisableAudioReceive();
      if (sys.LogDtmfCommands) Log(u"Deffered DTMF command: " + DtmfCommandToText(deferred));
      // A second deferrable command replaces the first.
      dtmf_deferred_ = std::move(deferred);
      dtmf_deferred_pending_ = true;
      return;
    }
    default:
      throw Exception("Invalid DTMF command code");
  }
}

// ==== What a command does ====================================================

void TZUVManager::RunDtmfProgram(const std::u16string& path, const std::string& digits) {
  const std::u16string keyed = WidenLatin1(digits);
  const std::u16string pid = IntToStrU(static_cast<int32_t>(::getpid()));
  std::u16string error;
  const int32_t result = process_starter_->RunProcess(path, {keyed, config_file_name_, pid}, error);
  if (result != 0) {
    Log(u"ERROR: EXEC: " + FormatExecError(path, error));
    return;
  }
  if (core_->Settings.System.LogExec) {
    Log(u"EXEC: " + QuoteArgument(path) + u" " + QuoteArgument(keyed) + u" " +
        QuoteArgument(config_file_name_) + u" " + pid);
  }
}

bool TZUVManager::ExecuteDeferredDtmf() {
  if (!dtmf_deferred_pending_) return false;
  if (core_->Settings.System.LogDtmfCommands) {
    Log(u"Execute deffered DTMF command: " + DtmfCommandToText(dtmf_deferred_));
  }
  // Cleared first: what the command starts (a disconnect sound, its end)
  // finds nothing pending.
  dtmf_deferred_pending_ = false;
  const TZUVCLIDtmfCommand command = dtmf_deferred_;
  switch (command.Code) {
    case dcc_NETWORK:
    case dcc_CONNECT:
      SwitchServer(command.Host, command.Port, command.Network);
      break;
    case dcc_PLAY:
      try {
        RunDtmfProgram(command.Path, command.Digits);
      } catch (...) {
        protocol_port_->EnableAudioReceive();
        throw;
      }
      protocol_port_->EnableAudioReceive();
      break;
    default:
      break;
  }
  return true;
}

void TZUVManager::SwitchServer(const std::u16string& host, int32_t port,
                               const std::u16string& network) {
  TZUVServer* server = core_->LinkAttr.Server();
  if (server == nullptr) throw Exception("server is not assigned");
  Fire(events_.OnServerSwitch, host, port, network);
  std::u16string backup_host;
  int32_t backup_port = 0;
  if (LoadBackupServers(core_->Settings.System, host, port, backup_host, backup_port)) {
    server->SetBackupAddress(backup_host, backup_port);
  } else {
    server->SetBackupAddress(host, port);
  }
  server->SetHost(host);
  server->SetPort(port);
  core_->LinkAttr.SetNetworkName(network);
  // The switch's pause has a length of its own: it replaces one that runs
  // and is in place before the disconnect, whose own pause step (of
  // ServerReconnectInterval) then finds it running and starts none.
  // Nothing starts once the thread is terminating.
  const uint8_t before = LinkState();
  pause_active_ = false;
  StartReconnectPause(static_cast<uint32_t>(dtmf_reconnect_interval_ms_));
  Disconnect();
  if (Terminated()) return;
  // The pause runs its interval after the link is down, so that the old
  // server sees the whole interval between the close and the next attempt.
  // Counted from the start of this pass, the steps before (events, each
  // run in the main thread) and the protocol thread's close that follows
  // would eat into it. So it runs from now, and again from the protocol's
  // report of the close when a link was open. The tick the link went down
  // in has partly passed already: the count begins with the next one.
  if (pause_active_) {
    HoldPauseFrom(core_->Clock() + 1);
    pause_from_close_ = before != LINK_DISCONNECTED && before != LINK_DISCONNECTING;
  }
  // The first attempt after the pause goes to the keyed host: not to a
  // backup address, and not after a main/backup toggle.
  if (server->BackupLock()) {
    server->SetBackupLock(false);
    Fire(events_.OnBackupServerMode, false);
    checker_port_->StopCheck();
  }
  attempts_left_ = reconnect_count_;
}
