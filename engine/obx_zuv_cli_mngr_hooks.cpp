// External programs of the engine: the RX and TX hook script (fire and
// forget, through the process starter, reaped by the pass) and the scripts
// of the hour, informer and connect sequences (through the executor, one
// job at a time, their names read when the job has ended).
//
// The hook's command line: the word ("RXSTART", "RXSTOP", "TXSTART",
// "TXSTOP"), the configuration file, the daemon's PID, the station's
// callsign and operator name, city, country, band and channel,
// description and client identifier (the speaker's for RX, the own
// account's for TX), and a number (0 at the start; at the stop the speech
// of the reception, or the speech sent, in ms). Each start is logged as
// "EXEC: " + the quoted command line (under [System] LogExec); a start
// that fails always as "ERROR: EXEC: " + FormatExecError.
#include <unistd.h>

#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_process.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_logininfo.h"

namespace {

// The hook calls kept for the tests ("RXSTART 0", "TXSTOP 1200", ...).
constexpr size_t kMngrEventScriptCallsKept = 256;

std::u16string PidText() {
  return Int64ToStrU(static_cast<int64_t>(::getpid()));
}

}  // namespace

// ==== Fire and forget ========================================================

bool TZUVManager::RunHookProgram(const std::u16string& program,
                                 const std::vector<std::u16string>& arguments) {
  std::u16string error;
  if (process_starter_->RunProcess(program, arguments, error) != 0) {
    Log(u"ERROR: EXEC: " + FormatExecError(program, error));
    return false;
  }
  if (core_->Settings.System.LogExec) Log(u"EXEC: " + ExecCommandLine(program, arguments));
  return true;
}

void TZUVManager::RunEventScript(bool tx, bool start, uint32_t number) {
  if (event_script_calls_.size() >= kMngrEventScriptCallsKept) event_script_calls_.pop_front();
  std::string call = tx ? "TX" : "RX";
  call += start ? "START " : "STOP ";
  event_script_calls_.push_back(call + std::to_string(number));
  // Every end of a reception or an own transmission comes here once.
  if (!start) NoteTraffic(number);

  const std::u16string script = TrimU(core_->Settings.ServerConn.RxTxHookScript);
  if (script.empty()) return;
  std::vector<std::u16string> args;
  args.reserve(10);
  args.push_back(tx ? (start ? u"TXSTART" : u"TXSTOP") : (start ? u"RXSTART" : u"RXSTOP"));
  args.push_back(seams_.ConfigFileName);
  args.push_back(PidText());
  if (tx) {
    // The own account as the login sends it.
    const TZUVLoginInfo* held = core_->LinkAttr.LoginInfo();
    const TZUVLoginInfo own(held != nullptr ? held->Account() : core_->Settings.Auth);
    args.push_back(own.GetCallsignName());
    args.push_back(own.GetCity());
    args.push_back(own.GetCountry());
    args.push_back(own.GetBandChannel());
    args.push_back(own.GetDescription());
    args.push_back(protocol_port_->GetOwnId());
  } else {
    args.push_back(speaker_.ON);
    args.push_back(speaker_.CT);
    args.push_back(speaker_.NN);
    args.push_back(speaker_.BC);
    args.push_back(speaker_.DS);
    args.push_back(speaker_.ID);
  }
  args.push_back(Int64ToStrU(static_cast<int64_t>(number)));
  RunHookProgram(ResolveRelativePath(script, core_->Settings.System.BaseDir), args);
}

void TZUVManager::NoteTraffic(uint32_t speech_ms) {
  if (static_cast<int64_t>(speech_ms) >= static_cast<int64_t>(informer_.SilenceTime)) {
    last_traffic_tick_ = now_;
  }
}

// ==== The executor's jobs ====================================================

bool TZUVManager::StartScriptJob(TZUVSoundMode mode, const std::u16string& script,
                                 const std::u16string& ext_temp_dir, const std::u16string& arg1,
                                 const std::u16string& arg2) {
  CancelScriptJob();
  const TZUVSetupData& s = core_->Settings;
  const std::u16string program = TrimU(script);
  if (program.empty()) return false;
  const std::u16string temp = TrimU(ext_temp_dir);
  try {
    executor_->SetTempDir(temp.empty() ? GetTempDir(s.System)
                                       : ResolveRelativePath(temp, s.System.BaseDir));
    executor_->StartJob(ResolveRelativePath(program, s.System.BaseDir), arg1, arg2);
  } catch (const std::exception& e) {
    // The sequence plays its own file all the same.
    Log(u"ERROR: EXEC: " + SystemToUnicode(e.what()));
    return false;
  }
  job_mode_ = mode;
  output_wait_ = false;
  return true;
}

void TZUVManager::CancelScriptJob() {
  output_wait_ = false;
  if (job_mode_ == msm_Normal) return;
  job_mode_ = msm_Normal;
  executor_->Cancel();
}
