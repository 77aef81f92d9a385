#include "app/obx_zuv_cli_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/obx_zuv_cli_cfgedit.h"
#include "app/obx_zuv_cli_client_cmd.h"
#include "app/obx_zuv_cli_cmdline.h"
#include "app/obx_zuv_cli_daemon.h"
#include "app/obx_zuv_cli_main_run.h"
#include "app/obx_zuv_cli_run.h"
#include "app/obx_zuv_cli_run_audio.h"
#include "app/obx_zuv_cli_run_listings.h"
#include "app/obx_zuv_cli_run_local.h"
#include "app/obx_zuv_cli_usage.h"
#include "config/settings/obx_zuv_setup_loader.h"
#include "config/state/obx_zuv_cli_backup_file.h"
#include "config/state/obx_zuv_cli_dynpass_file.h"
#include "config/types/obx_zuv_cli_aliases.h"
#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_file_lock.h"
#include "foundation/files/obx_file_mover.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_startup_check.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr int32_t kOutputBufferSize = 2048;
constexpr char16_t kDefaultConfigName[] = u"zuvconsole.cfg.unix";
constexpr char16_t kLegacyBackupFileName[] = u"backupserver.dat";
constexpr char16_t kWriteProbeName[] = u"checking_write_permissinos";
constexpr char16_t kDebugMarkerName[] = u".debug";

// The PID-file commands' waits: the poll step and the bound.
constexpr uint32_t kPidPollMs = 30;
constexpr uint32_t kPidWaitMs = 1500;

// A halt whose text is already written (or has none): only its exit code
// counts.
class EZUVQuietHalt : public EZUVHaltException {
 public:
  explicit EZUVQuietHalt(int32_t exit_code) : EZUVHaltException(exit_code, std::string()) {}
};

void SleepMs(uint32_t ms) {
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool NameExists(const std::u16string& name) {
  struct stat st;
  return ::lstat(UnicodeToSystem(name).c_str(), &st) == 0;
}

std::u16string Decimal(int32_t value) {
  return SystemToUnicode(Int32ToStrA(value));
}

[[noreturn]] void RaiseHalt(int32_t code, const std::u16string& text) {
  throw EZUVHaltException(code, text);
}

[[noreturn]] void RaiseConfigError(const std::u16string& text) {
  throw EZUVHaltException(2, u"Config: " + text);
}

// The commands whose own parts are not in this program yet.
[[noreturn]] void RaiseNotBuilt(const std::u16string& name) {
  throw EZUVRunError(u"Command is not built yet: " + name);
}

// The directory part of a path: everything before its last '/' ("" for a
// bare name).
std::u16string DirectoryPart(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool FileExists(const std::u16string& name) {
  uint32_t attr = 0;
  return FileGetAttrCode(UnicodeToSystem(name), attr) == 0 && AttrIsFile(attr);
}

// Points an open output file at the caller's buffer. Only right after an
// open, while nothing is buffered.
void AttachBuffer(TTextFile& file, char* buffer, int32_t size) {
  TextFlush(file);
  file.Buffer = buffer;
  file.BufSize = size;
  file.BufPos = 0;
}

class TZUVFrontEnd {
 public:
  int32_t Main(int argc, const char* const* argv);

 private:
  bool Flag(uint64_t bit) const { return (flags_ & bit) != 0; }
  // "ERROR: "/"Error: " + an exception's message, and the status it gives.
  void ReportFailure(const char* prefix, const std::exception& e);

  void StartUp(int argc, const char* const* argv);
  void ChooseConfigFile();
  void LoadAndCheckConfig();
  void CheckAccount();
  void CheckServer();
  void CheckManager();
  void CheckProxy();
  void CheckWriteDirs();
  void CheckCommandChannel();
  void LoadBackupServer();
  void CheckLogFile();

  void RunPhase();
  void OpenOutput();
  // False when a start-up listing failed (exit status 2 set).
  bool WriteHeaders();
  // True when the command is finished here.
  bool FirstDispatch();
  void SecondDispatch();
  void WriteCommandList();
  void PrintName(const std::u16string& name);
  // What every runner of the program is given, from the command line and
  // the start-up steps.
  void FillRunRequest(TZUVEngineRunRequest& request) const;
  void RunEngine();
  // A local command on the runner its row asks for (obx_zuv_cli_run_local).
  void RunLocal(const TZUVLocalCommand& command);

  // The PID file and the daemon.
  bool UsePidFile() const;
  void StartDaemonAndCheckPidFile();
  // With take_lock (the process that will run), first the PID file's lock:
  // exit 4 when another instance holds it. Exit 4 when the PID file names a
  // running daemon (the text's head: "ZUV client already running? (check "
  // or the daemon's), the stale warning when it names none; then the PID
  // directory's probe (exit 5), and exit 5 when the lock could not be
  // taken for another reason.
  void CheckPidFileAtStart(const char16_t* running_head, bool take_lock);
  void InstallSignals();
  // Carries out what the signal handlers recorded, on the main thread.
  void DeliverSignals(TZUVRun& run);
  // After the runner is created: the wake descriptor, a pending stop, the
  // PID file and the daemon's record.
  void RunnerPrepared(TZUVRun& run);
  void ErasePidFile();
  // The PID-file commands.
  bool ReadPidFileFor(int32_t& pid, bool require_safe);
  void ShowPid();
  void SignalDaemon(int signal, const char16_t* what);
  void StopDaemon();
  void ReopenDaemonLog();
  void DeletePidFile();

  int32_t status_ = -1;

  TZUVCLICommandLineOptions options_;
  int32_t argument_count_ = 0;
  uint8_t code_ = cmd_None;
  std::u16string name_;
  uint64_t flags_ = 0;
  uint32_t run_mode_ = 0;
  bool light_runner_ = false;
  bool load_config_ = false;
  bool uses_log_ = false;

  std::u16string config_file_;
  std::u16string program_path_;
  std::u16string program_dir_;
  std::u16string current_dir_;
  std::u16string log_file_;
  std::u16string pid_file_;

  TZUVSetupData setup_;
  TSetupWarningsArray warnings_;
  bool has_backup_server_ = false;
  std::u16string backup_host_;
  int32_t backup_port_ = 0;
  bool debug_marker_ = false;

  // Output and error target: the console, or the log file (run phase).
  TTextFile console_;
  TTextFile log_;
  TTextFile* output_ = &console_;
  char console_buffer_[kOutputBufferSize];
  char log_buffer_[kOutputBufferSize];
  std::u16string output_charset_;
  std::unique_ptr<TAnsiUnicodeConverter> converter_;
  bool run_returned_ = false;

  int32_t own_pid_ = 0;
  // The PID file's lock: held by the instance that runs, from before its
  // check of the PID file until the process ends, so that of the starts
  // over one PID file (stale or missing) only one gets past the check.
  TFileLock pid_lock_;
  bool is_daemon_ = false;
  int status_write_fd_ = -1;
  bool pid_file_written_ = false;
};

void TZUVFrontEnd::ReportFailure(const char* prefix, const std::exception& e) {
  if (dynamic_cast<const EZUVQuietHalt*>(&e) == nullptr) {
    TextWriteLnFlush(*output_, std::string(prefix) + e.what());
  }
  if (status_ > 0) return;
  const auto* halt = dynamic_cast<const EZUVHaltException*>(&e);
  status_ = halt != nullptr ? halt->ExitCode() : 3;
}

int32_t TZUVFrontEnd::Main(int argc, const char* const* argv) {
  status_ = -1;
  // Before anything is written: a write past the file-size limit fails and
  // is reported like any failed write (start-up rewrites the backup-server
  // file), instead of killing the process midway.
  InstallFileSizeSignalHandler();
  const int binding = CheckStartupBindings();
  if (binding != 0) return binding;
  CloseInheritedFiles();
  ResetStopSignal();
  ResetHardKillRequest();

  RewriteTextBufCode(console_, console_buffer_, kOutputBufferSize);
  own_pid_ = static_cast<int32_t>(::getpid());
  try {
    StartUp(argc, argv);
    if (status_ == -1) StartDaemonAndCheckPidFile();
  } catch (const std::exception& e) {
    ReportFailure("ERROR: ", e);
    return status_;
  } catch (...) {
    TextWriteLnFlush(*output_, "ERROR: unknown exception");
    if (status_ <= 0) status_ = 3;
    return status_;
  }
  if (status_ != -1) return status_;

  RunPhase();
  return status_;
}

// ---- Start-up.

void TZUVFrontEnd::StartUp(int argc, const char* const* argv) {
  options_ = TZUVCLICommandLineOptions();
  bool ok = ParseCommandLine(argc, argv, argument_count_, options_);
  if (ok) ok = FindCommand(argument_count_, options_, code_, name_, flags_);
  if (!ok || code_ == cmd_None) {
    ShowCommandError(*output_, nullptr, ZUVVersionText(), options_.ErrorText);
    status_ = 1;
    return;
  }

  light_runner_ = Flag(kCmdLightRunner);
  load_config_ = Flag(kCmdLoadConfig);
  uses_log_ = Flag(kCmdLogFile);
  static constexpr int kRunModeFlagBits[] = {3, 6, 7, 8, 18, 19, 20, 37};
  run_mode_ = 0;
  for (int i = 0; i < 8; ++i) {
    if (Flag(CmdFlagBit(kRunModeFlagBits[i]))) run_mode_ |= 1u << i;
  }

  program_path_ = SystemToUnicode(GetProgramPath());
  program_dir_ = SystemToUnicode(GetProgramDirNoSlash());
  char cwd[4096];
  current_dir_ = ::getcwd(cwd, sizeof(cwd)) != nullptr ? SystemToUnicode(cwd) : std::u16string();
  ChooseConfigFile();

  has_backup_server_ = false;
  debug_marker_ = false;
  if (load_config_) {
    LoadAndCheckConfig();
    if (status_ != -1) return;
  } else {
    SetAudioCfgDefaults(setup_.Audio);
  }

  log_file_ = DefaultLogFileName(setup_.System);
  if (uses_log_) CheckLogFile();
  pid_file_ = DefaultPidFileName(setup_.System);
}

void TZUVFrontEnd::ChooseConfigFile() {
  // Flag bits 11, 12, 17 and 35 name words 1 to 4; FindCommand has set the
  // index (counted from 1) of the one given.
  config_file_.clear();
  const int32_t index = options_.ConfigWordIndex;
  if (index >= 2 && index <= 5) config_file_ = options_.Words[index - 1];
  // -c names the file when the command line gives no configuration word;
  // FindCommand has already refused the two together.
  if (config_file_.empty()) config_file_ = options_.ConfigOption;
  if (config_file_.empty()) config_file_ = program_dir_ + u"/" + kDefaultConfigName;
  config_file_ = ResolveRelativePath(config_file_, program_dir_);
}

void TZUVFrontEnd::LoadAndCheckConfig() {
  uint32_t load_options = 0;
  if (Flag(kCmdLoadOption0)) load_options |= ZUV_LOAD_ALLOW_EMPTY_CHARSET;
  if (Flag(kCmdLoadOption1)) load_options |= ZUV_LOAD_SKIP_SYSTEM_CHARSET;
  try {
    LoadConfig(config_file_, setup_, current_dir_, program_dir_, load_options, warnings_);
  } catch (...) {
    if (status_ <= 0) status_ = 2;
    throw;
  }
  if (options_.DelimiterGiven) setup_.System.LogClientListDelimiter = options_.Delimiter;

  if (code_ == cmd_CommandPort || code_ == cmd_AmplitudePort) {
    const int32_t port =
        code_ == cmd_CommandPort ? setup_.Command.CommandPort : setup_.Command.AmplitudePort;
    TextWriteLnFlush(console_, std::to_string(port));
    status_ = 0;
    return;
  }

  if (Flag(kCmdAccountChecks)) CheckAccount();
  if (!Flag(kCmdSkipServerChecks)) CheckServer();
  if (!Flag(kCmdSkipManagerChecks) &&
      (Flag(kCmdForceManagerChecks) || setup_.Manager.DynamicPasswordMode != dpm_NO)) {
    CheckManager();
  }
  if (!Flag(kCmdSkipProxyChecks)) CheckProxy();
  if (!Flag(kCmdSkipWriteChecks)) CheckWriteDirs();
  CheckCommandChannel();
  LoadBackupServer();
  debug_marker_ = FileExists(program_dir_ + u"/" + kDebugMarkerName);
}

void TZUVFrontEnd::CheckAccount() {
  TAnsiUnicodeConverter converter;
  converter.SetCharset(setup_.Auth.CharsetName);
  const TZUVAccount source = setup_.Auth;
  SanitizeAccountFields(setup_.Auth, source, converter);
  const TZUVAccount& a = setup_.Auth;
  const struct {
    const char16_t* what;
    std::u16string text;
  } checks[] = {
      {u"Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty "
       u"or wrong: ",
       AccountEffectiveCallsignOperator(a)},
      {u"Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: ",
       AccountEffectiveCity(a)},
      {u"Effective [Auth].Country: Country is empty or wrong: ", AccountEffectiveCountry(a)},
      {u"Effective [Auth].EMailAddress: E-mail address is empty or wrong: ",
       AccountEffectiveEMail(a)},
      {u"Effective [Auth].Password: static password is empty or wrong: ",
       AccountEffectivePassword(a)},
      {u"Effective [Auth].BandChannel: Band & Channel is empty or wrong: ",
       EffectiveBandChannel(a)},
  };
  for (const auto& check : checks) {
    if (CountAlnumCharsU(check.text) < 1) {
      RaiseConfigError(check.what + (u"\"" + check.text + u"\""));
    }
  }
}

void TZUVFrontEnd::CheckServer() {
  const TZUVServerConnParams& conn = setup_.ServerConn;
  if (conn.ServerAddress.empty()) {
    RaiseConfigError(u"[Server].ServerAddress: ZUV server address is not defined");
  }
  if (conn.ServerPort < 1) RaiseConfigError(u"[Server].ServerPort: ZUV server port is not defined");
  const TZUVServerWorkParams& work = setup_.ServerWork;
  if (work.BackupServerMode == bsm_FORCED) {
    if (work.ForcedBackupServerAddress.empty()) {
      RaiseConfigError(
          u"[Server].ForcedBackupServerAddress: Forced backup server address is not defined");
    }
    if (work.ForcedBackupServerPort < 1) {
      RaiseConfigError(
          u"[Server].ForcedBackupServerPort: Forced backup server port is not defined");
    }
  }
}

void TZUVFrontEnd::CheckManager() {
  if (setup_.Manager.ManagerAddress.empty()) {
    RaiseConfigError(u"[Manager].ManagerAddress: ZUVSystemManager address is not defined");
  }
  if (setup_.Manager.ManagerPort < 1) {
    RaiseConfigError(u"[Manager].ManagerPort: ZUVSystemManager port is not defined");
  }
}

void TZUVFrontEnd::CheckProxy() {
  const TZUVInternetParams& net = setup_.Internet;
  if (net.ProxyType != ZUV_PROXY_TYPE_HTTP && net.ProxyType != ZUV_PROXY_TYPE_SOCKS4 &&
      net.ProxyType != ZUV_PROXY_TYPE_SOCKS5) {
    return;
  }
  if (net.ProxyAddress.empty())
    RaiseConfigError(u"[Internet]: Proxy server address is not defined");
  if (net.ProxyPort < 1) RaiseConfigError(u"[Internet]: Proxy server port is not defined");
}

void TZUVFrontEnd::CheckWriteDirs() {
  const std::u16string write_dir = GetWriteDir(setup_.System);
  std::u16string error_text;
  if (!CheckDirWritable(WriteDirFileName(kWriteProbeName, setup_.System), error_text) ||
      !CheckWorkDirWritable(write_dir, error_text)) {
    RaiseHalt(18, u"Checking write permissions for working directory \"" + write_dir + u"\": " +
                      error_text);
  }
}

void TZUVFrontEnd::CheckCommandChannel() {
  TZUVCommandParams& command = setup_.Command;
  if (Flag(kCmdNeedsChannel) && !command.CommandEnabled) {
    RaiseHalt(35, u"Command channel is disabled in section [Command] of configuration file \"" +
                      config_file_ + u"\"");
  }
  if (Flag(kCmdChannelsOff)) {
    command.CommandEnabled = false;
    command.AmplitudeEnabled = false;
  }
  if (Flag(kCmdCheckPorts)) {
    if (command.CommandEnabled && command.CommandPort < 1) {
      RaiseHalt(35, u"Invalid command port value in section [Command]");
    }
    if (command.AmplitudeEnabled && command.AmplitudePort < 1) {
      RaiseHalt(35, u"Invalid amplitude port value in section [Command]");
    }
    if (command.CommandEnabled && command.AmplitudeEnabled &&
        command.CommandPort == command.AmplitudePort) {
      RaiseHalt(35, u"Command port and amplitude port are equal in section [Command]");
    }
  }
}

void TZUVFrontEnd::LoadBackupServer() {
  const TZUVServerConnParams& conn = setup_.ServerConn;
  std::string rewrite_error;
  has_backup_server_ = LoadBackupServers(setup_.System, conn.ServerAddress, conn.ServerPort,
                                         backup_host_, backup_port_, nullptr, &rewrite_error);
  if (!rewrite_error.empty()) {
    // The file is as it was. A start that cannot write its state files
    // (a full disk, a file-size limit) says so now, naming the file, rather
    // than when the engine next saves it. A short command (stop, pid ...)
    // only warns: a full disk must not keep anyone from stopping a daemon.
    const std::string text =
        "Rewriting backup-server file \"" +
        UnicodeToSystem(WriteDirFileName(setup_.System.BackupServersFileName, setup_.System)) +
        "\": " + rewrite_error;
    if (code_ == cmd_Run || code_ == cmd_Debug || code_ == cmd_Daemon) throw Exception(text);
    TextWriteLnFlush(*output_, "WARNING: " + text);
  }
  if (has_backup_server_) return;
  if (MigrateLegacyBackupFile(setup_, kLegacyBackupFileName, backup_host_, backup_port_)) {
    has_backup_server_ = true;
    SaveBackupServers(setup_.System, conn.ServerAddress, backup_host_, conn.ServerPort,
                      backup_port_);
    DeleteLegacyBackupFile(setup_, kLegacyBackupFileName);
  }
}

void TZUVFrontEnd::CheckLogFile() {
  std::u16string error_text;
  if (!CheckDirWritable(log_file_, error_text)) {
    RaiseHalt(6, u"Checking write permissions for LOG directory: " + DirectoryPart(log_file_) +
                     u": " + error_text);
  }
  // One open proves the file itself usable before anything starts; a log
  // that cannot be opened is the log's failure, whatever the reason.
  TTextFile probe;
  const std::string name = UnicodeToSystem(log_file_);
  const int32_t code = AppendOrRewriteTextNamedCode(probe, name);
  if (code != 0) {
    try {
      RaiseFileOpenOrCreateError(code, name);
    } catch (const Exception& e) {
      throw EZUVHaltException(6, e.what());
    }
  }
  CloseTextFileCode(probe);
}

// ---- Run phase.

void TZUVFrontEnd::RunPhase() {
  try {
    InstallSignals();
    OpenOutput();
    if (status_ != -1) return;
    if (!WriteHeaders()) return;
    if (!FirstDispatch()) SecondDispatch();
  } catch (const std::exception& e) {
    ReportFailure("Error: ", e);
  } catch (...) {
    TextWriteLnFlush(*output_, "Error: unknown exception");
    if (status_ <= 0) status_ = 3;
  }
  converter_.reset();
  TextFlush(*output_);
  if (log_.IsOpen()) {
    output_ = &console_;
    CloseTextFileCode(log_);
  }
  if (!run_returned_) return;
  if (HardKillRequested()) ::kill(::getpid(), SIGKILL);
  if (!StopSignalSeen()) status_ = 7;
}

void TZUVFrontEnd::OpenOutput() {
  if (uses_log_) {
    const std::string name = UnicodeToSystem(log_file_);
    const int32_t code = AppendOrRewriteTextNamedCode(log_, name);
    if (code != 0) {
      // The start-up check opened it a moment ago: say what differs now
      // (a descriptor limit the signal descriptor took the last of).
      try {
        RaiseFileOpenOrCreateError(code, name);
      } catch (const Exception& e) {
        TextWriteLnFlush(*output_, std::string("ERROR: ") + e.what());
      }
      status_ = 6;
      return;
    }
    AttachBuffer(log_, log_buffer_, kOutputBufferSize);
    output_ = &log_;
  }
  if (options_.Utf8Output) {
    output_charset_ = u"UTF-8";
  } else if (load_config_) {
    output_charset_ = setup_.System.CharsetName;
  } else {
    output_charset_ = SystemToUnicode(SystemCharset());
  }
  converter_ = std::make_unique<TAnsiUnicodeConverter>();
  converter_->SetCharset(output_charset_);
}

bool TZUVFrontEnd::WriteHeaders() {
  if (Flag(kCmdBanner)) ShowBanner(*output_, converter_.get(), ZUVVersionText());
  if (Flag(kCmdRadioCheck) && load_config_ &&
      !CheckRadioConfiguration(*output_, converter_.get(), setup_)) {
    status_ = 2;
    return false;
  }
  if (Flag(kCmdNoSoundIdCheck) && load_config_) {
    const std::u16string& list = setup_.Radio.IdNoSoundListFileName;
    if (!list.empty()) {
      const std::u16string path = ResolveRelativePath(list, setup_.System.BaseDir);
      if (!FileExists(path)) AddSetupWarning(warnings_, u"NoSoundIdList file not found: " + path);
    }
  }
  if (Flag(kCmdConfigListing) && load_config_ &&
      !ShowConfiguration(*output_, converter_.get(), setup_, warnings_)) {
    status_ = 2;
    return false;
  }
  return true;
}

bool TZUVFrontEnd::FirstDispatch() {
  switch (code_) {
    case cmd_Help:
      ShowUsage(*output_, converter_.get());
      return true;
    case cmd_Version:
      return true;
    case cmd_ShowCmds:
      WriteCommandList();
      status_ = 0;
      return true;
    default:
      break;
  }
  if (IsConfigEditCommand(code_)) {
    status_ = RunConfigEditCommand(code_, options_.Words, config_file_, *output_, *output_,
                                   converter_.get());
    return true;
  }
  if (!Flag(kCmdNeedsChannel)) return false;

  // Client commands: one request to the running daemon.
  std::u16string& text = options_.Words[1];
  if (code_ == cmd_NoticeSet) {
    if (StripSmsTags(text) != text) {
      TextWriteLnFlush(*output_, "ERROR: set access info notice: invalid substring on text");
      status_ = 1;
      return true;
    }
    text = TrimRightU(text);
  } else if (code_ == cmd_Public || code_ == cmd_LogText) {
    text = LimitMessageText(TrimU(text));
  } else if (code_ == cmd_Private) {
    options_.Words[2] = LimitMessageText(TrimU(options_.Words[2]));
  }
  status_ = RunChannelClientCommand(code_, options_, setup_, *output_, *converter_);
  return true;
}

void TZUVFrontEnd::SecondDispatch() {
  switch (code_) {
    case cmd_LogFileName:
      PrintName(log_file_);
      return;
    case cmd_PidFileName:
      PrintName(pid_file_);
      return;
    case cmd_DynPassFileName:
      PrintName(DynPassFileName(setup_.System));
      return;
    case cmd_BackupFileName:
      PrintName(WriteDirFileName(setup_.System.BackupServersFileName, setup_.System));
      return;
    case cmd_Pid:
      ShowPid();
      return;
    case cmd_Stop:
      StopDaemon();
      return;
    case cmd_ReopenLog:
      ReopenDaemonLog();
      return;
    case cmd_DeletePidFile:
      DeletePidFile();
      return;
    case cmd_Run:
    case cmd_Debug:
    case cmd_Daemon:
      RunEngine();
      return;
    case cmd_Radio:
    case cmd_Down:
    case cmd_CheckInput:
    case cmd_Register:
    case cmd_DynPass:
      RunLocal(RadioLocalCommand(code_, options_.Words[1]));
      return;
    case cmd_Audio:
    case cmd_InAudio:
    case cmd_OutAudio:
    case cmd_AudioConfig:
    case cmd_CheckRate:
    case cmd_CheckRateConfig:
    case cmd_AudioSpeedConfig:
    case cmd_AudioLevel:
    case cmd_AudioLevelGain:
    case cmd_ServerLevel:
      RunLocal(AudioLocalCommand(code_, options_.Words[1], options_.Width, setup_));
      return;
    default:
      RaiseNotBuilt(name_);
  }
}

void TZUVFrontEnd::WriteCommandList() {
  for (const std::u16string& line : CommandListLines()) {
    TextWriteLn(*output_, converter_->UnicodeToAnsi(line));
  }
  TextFlush(*output_);
}

void TZUVFrontEnd::PrintName(const std::u16string& name) {
  TextWriteLnFlush(*output_, UnicodeToSystem(name));
}

void TZUVFrontEnd::FillRunRequest(TZUVEngineRunRequest& request) const {
  request.RunMode = run_mode_;
  request.ConfigFile = config_file_;
  request.DebugMarker = debug_marker_;
  request.InitText = options_.InitText;
  request.OutputCharset = output_charset_;
  request.OutputBuffer = output_->Buffer;
  request.OutputBufferSize = output_->BufSize;
  request.ProgramPath = program_path_;
  request.CommandName = name_;
  request.ProcessId = own_pid_;
}

void TZUVFrontEnd::RunEngine() {
  TZUVEngineRunRequest request(setup_, *output_, warnings_);
  FillRunRequest(request);
  request.HasBackupServer = has_backup_server_;
  request.BackupServerHost = backup_host_;
  request.BackupServerPort = backup_port_;
  request.Prepared = [this](TZUVRun& run) { RunnerPrepared(run); };
  TestDelayStep("runner");
  TZUVEngineRunResult result;
  try {
    result = RunEngineCommand(request);
  } catch (...) {
    ErasePidFile();
    throw;
  }
  ErasePidFile();
  if (!result.Created) {
    TextFlush(*output_);
    status_ = 1;
    return;
  }
  run_returned_ = result.RunReturned;
  if (result.ExitCode > 0) status_ = result.ExitCode;
}

void TZUVFrontEnd::RunLocal(const TZUVLocalCommand& command) {
  TZUVEngineRunRequest request(setup_, *output_, warnings_);
  FillRunRequest(request);
  request.Prepared = [this](TZUVRun& run) { RunnerPrepared(run); };
  const TZUVEngineRunResult result = RunLocalCommand(request, light_runner_, command);
  if (!result.Created) {
    status_ = 1;
    return;
  }
  if (result.ExitCode > 0) status_ = result.ExitCode;
}

// ---- The PID file, the daemon and the signals.

bool TZUVFrontEnd::UsePidFile() const {
  if (code_ == cmd_Daemon) return true;
  return (code_ == cmd_Run || code_ == cmd_Debug) && !options_.NoPidFile;
}

void TZUVFrontEnd::StartDaemonAndCheckPidFile() {
  if (code_ == cmd_Daemon) {
    // The starting process only looks: the daemon takes the lock itself,
    // since the lock must live as long as the process that runs.
    CheckPidFileAtStart(u"ZUV client daemon already running? (check ", false);
    if (status_ != -1) return;
    // fork copies what the buffers hold: nothing may be written twice.
    TextFlush(console_);
    std::fflush(nullptr);
    TZUVDaemonStart start;
    Daemonize(start);
    if (!start.IsDaemon) {
      TextWriteLnFlush(console_,
                       UnicodeToSystem(FormatDaemonStarted(config_file_, start.Pid, pid_file_)));
      status_ = 0;
      return;
    }
    own_pid_ = static_cast<int32_t>(::getpid());
    is_daemon_ = true;
    status_write_fd_ = start.WriteFd;
    TestDelayStep("daemon-pidcheck");
  }
  if (!UsePidFile()) return;
  CheckPidFileAtStart(u"ZUV client already running? (check ", true);
}

void TZUVFrontEnd::CheckPidFileAtStart(const char16_t* running_head, bool take_lock) {
  // Only a regular file (or a link, replaced like one) can be a PID file
  // left behind; anything else under the name is a wrong PidFile setting.
  struct stat st;
  if (::lstat(UnicodeToSystem(pid_file_).c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    RaiseHalt(5, u"PID-file [" + pid_file_ +
                     (S_ISDIR(st.st_mode) ? u"] is a directory" : u"] is not a regular file"));
  }
  // Whether the file is stale and its replacement are decided under the
  // lock only: two starts that both found a stale file (or none) would
  // otherwise both replace it and both run.
  int32_t lock_error = 0;
  if (take_lock) {
    lock_error = pid_lock_.TryAcquire(LockFileNameFor(UnicodeToSystem(pid_file_)));
    if (lock_error == EWOULDBLOCK) {
      TextWriteLnFlush(*output_, UnicodeToSystem(running_head + pid_file_ + u")"));
      status_ = 4;
      return;
    }
  }
  if (NameExists(pid_file_)) {
    int32_t pid = 0;
    bool valid = false;
    try {
      valid = ReadPidFile(pid_file_, pid);
    } catch (const std::exception&) {
      valid = false;
    }
    if (valid && PidIsRunningDaemon(pid)) {
      TextWriteLnFlush(*output_, UnicodeToSystem(running_head + pid_file_ + u")"));
      status_ = 4;
      return;
    }
    // Left by a process that ended without removing it: the PID names
    // nobody, or another program that got the number since.
    TextWriteLnFlush(*output_,
                     UnicodeToSystem(u"WARNING: stale PID-file [" + pid_file_ + u"] is replaced"));
  }
  std::u16string error_text;
  if (!CheckDirWritable(pid_file_, error_text)) {
    RaiseHalt(5, u"Checking write permissions for PID directory: " + DirectoryPart(pid_file_) +
                     u": " + error_text);
  }
  if (lock_error != 0) {
    RaiseHalt(5, u"Locking PID-file [" + pid_file_ + u"]: " +
                     SystemToUnicode(pid_lock_.Path() + ": " + SysErrorText(lock_error)));
  }
}

void TZUVFrontEnd::InstallSignals() {
  const bool runs_engine = code_ == cmd_Run || code_ == cmd_Debug || code_ == cmd_Daemon;
  TZUVHangupAction hangup = hup_Default;
  if (code_ == cmd_Daemon) {
    hangup = hup_Nothing;
  } else if (runs_engine) {
    // A closed terminal ends run and debug through the engine's shutdown,
    // so no radio line stays keyed.
    hangup = hup_Stop;
  }
  InstallSignalHandlers(runs_engine ? ReopenSignalNumber(setup_.System.ReopenLogSignal) : 0,
                        hangup);
}

void TZUVFrontEnd::DeliverSignals(TZUVRun& run) {
  ClearSignalWake();
  const int32_t stop = TakeStopSignal();
  if (stop != 0) run.Terminate(SignalName(stop));
  if (TakeReopenRequest()) {
    TestCrashOnReopen();
    run.ReopenLog();
  }
  const int32_t other = TakeOtherUserSignal();
  if (other != 0) {
    run.PostLogLine(u"WARNING: " + SignalName(other) + u" ignored (ReopenLogSignal is " +
                    SignalName(ReopenSignalNumber(setup_.System.ReopenLogSignal)) + u")");
  }
}

void TZUVFrontEnd::RunnerPrepared(TZUVRun& run) {
  run.SetWakeDescriptor(SignalWakeDescriptor(), [this, &run] { DeliverSignals(run); });
  // A stop that came while the runner was being made.
  DeliverSignals(run);
  if (UsePidFile()) {
    try {
      WritePidFile(pid_file_, own_pid_, 0);
    } catch (const EPidFileExists&) {
      // Another start got the file first.
      TextWriteLnFlush(*output_,
                       UnicodeToSystem((is_daemon_ ? u"ZUV client daemon already running? (check "
                                                   : u"ZUV client already running? (check ") +
                                       pid_file_ + u")"));
      throw EZUVQuietHalt(4);
    }
    pid_file_written_ = true;
  }
  if (is_daemon_) {
    // The starter learns that the daemon runs once its engine does: a
    // daemon that ends before (a thread that cannot be started, radio lines
    // that cannot be configured, a stop) closes the pipe unwritten, which
    // the starter reports as "daemon did not start".
    run.OnEngineRunning = [this] {
      TestDelayStep("start-status");
      const bool sent = SendStartStatus(status_write_fd_, own_pid_);
      ::close(status_write_fd_);
      status_write_fd_ = -1;
      // Nobody waits for this daemon any more (the starting process gave
      // up): it ends before it goes on the air.
      if (!sent) throw EZUVQuietHalt(1);
    };
  }
  if (code_ == cmd_Run || code_ == cmd_Debug || code_ == cmd_Daemon || code_ == cmd_DynPass) {
    // Work directories of state-file rewrites whose process was killed.
    const std::string write_dir = UnicodeToSystem(GetWriteDir(setup_.System));
    for (const std::string& line :
         FileMoverLeftoverLines(FileMoverRemoveOwnerless(write_dir, "tmp"))) {
      run.LogLineFlush(SystemToUnicode(line));
    }
  }
}

void TZUVFrontEnd::ErasePidFile() {
  if (!pid_file_written_) return;
  pid_file_written_ = false;
  // Only while it still names this process.
  int32_t pid = 0;
  try {
    if (!ReadPidFile(pid_file_, pid) || pid != own_pid_) return;
  } catch (const std::exception&) {
    return;
  }
  ::unlink(UnicodeToSystem(pid_file_).c_str());
}

bool TZUVFrontEnd::ReadPidFileFor(int32_t& pid, bool require_safe) {
  try {
    if (ReadPidFile(pid_file_, pid, require_safe)) return true;
  } catch (const std::exception& e) {
    TextWriteLnFlush(*output_,
                     UnicodeToSystem(u"ERROR: read PID-file [" + pid_file_ + u"]: ") + e.what());
  }
  status_ = 5;
  return false;
}

void TZUVFrontEnd::ShowPid() {
  int32_t pid = 0;
  if (!ReadPidFileFor(pid, false)) return;
  TextWriteLnFlush(console_, Int32ToStrA(pid));
}

void TZUVFrontEnd::SignalDaemon(int signal, const char16_t* what) {
  int32_t pid = 0;
  if (!ReadPidFileFor(pid, true)) return;
  // A PID file left behind may name any process by now.
  if (!PidIsRunningDaemon(pid)) {
    TextWriteLnFlush(*output_,
                     UnicodeToSystem(u"ERROR: " + std::u16string(what) + u": PID " + Decimal(pid) +
                                     u" of PID-file [" + pid_file_ + u"] is not a running daemon"));
    status_ = 5;
    return;
  }
  if (::kill(pid, signal) != 0) {
    const int code = errno;
    TextWriteLnFlush(*output_, UnicodeToSystem(u"ERROR: " + std::u16string(what) + u": kill(" +
                                               Decimal(pid) + u"): ") +
                                   SysErrorText(code));
    status_ = 3;
    return;
  }
  status_ = 0;
}

void TZUVFrontEnd::StopDaemon() {
  SignalDaemon(SIGTERM, u"stop");
  if (status_ != 0) return;
  const uint32_t start = GetTickMs();
  while (TicksElapsed(start, GetTickMs()) < kPidWaitMs && NameExists(pid_file_)) {
    SleepMs(kPidPollMs);
  }
  SleepMs(kPidPollMs);
}

void TZUVFrontEnd::ReopenDaemonLog() {
  SignalDaemon(ReopenSignalNumber(setup_.System.ReopenLogSignal), u"reopenlog");
  if (status_ != 0) return;
  const uint32_t start = GetTickMs();
  do {
    SleepMs(kPidPollMs);
  } while (!NameExists(log_file_) && TicksElapsed(start, GetTickMs()) < kPidWaitMs);
  SleepMs(kPidPollMs);
}

void TZUVFrontEnd::DeletePidFile() {
  const std::string name = UnicodeToSystem(pid_file_);
  const int32_t code = EraseFileCode(name);
  if (code == 0 || code == ENOENT) return;
  TextWriteLnFlush(*output_, "ERROR: delete PID-file: " + FileDeleteErrorText(code, name));
  status_ = 5;
}

}  // namespace

int ProcessExitCode(int32_t status) {
  if (status <= 0) return 0;
  return status > 255 ? 255 : static_cast<int>(status);
}

std::vector<std::u16string> CommandListLines() {
  std::vector<std::u16string> lines;
  lines.reserve(ZUVCLICommandCount);
  for (size_t r = 0; r < ZUVCLICommandCount; ++r) {
    const TZUVCLICommandRow& row = ZUVCLICommands[r];
    std::u16string line = row.Name;
    std::vector<std::u16string_view> seen{row.Name};
    for (size_t a = 0; a < CommandAliasCount; ++a) {
      const TZUVCommandAlias& alias = CommandAliases[a];
      if (alias.Code != row.Code) continue;
      bool known = false;
      for (const std::u16string_view s : seen) known = known || s == alias.Alias;
      if (known) continue;
      line += seen.size() == 1 ? u": " : u", ";
      line += alias.Alias;
      seen.push_back(alias.Alias);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int RunZUVConsole(int argc, const char* const* argv) {
  // The front end holds two 2-KiB buffers and the settings: on the heap, so
  // the main thread's stack stays small.
  auto front_end = std::make_unique<TZUVFrontEnd>();
  return ProcessExitCode(front_end->Main(argc, argv));
}
