// The local radio and system-manager commands of the runner (radio, down,
// checkinput, register, dynpass) and the main program's way to a runner for
// a local command.
#include "app/obx_zuv_cli_run_local.h"

#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/obx_zuv_cli_cmdline.h"
#include "app/obx_zuv_cli_daemon.h"
#include "config/state/obx_zuv_cli_dynpass_file.h"
#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_logininfo.h"
#include "radio/check/obx_zuv_cli_run_checkinp.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"

namespace {

// The exit codes of down.
constexpr int32_t kLineNotBuiltExit = 2;
// Used only when every configured line was built; a line that could not be built takes precedence
// with its own code.
constexpr int32_t kDeviceFailedExit = 3;
// The one-shot requests' code until a handler decides.
constexpr int32_t kRequestUndecidedExit = 3;

// The text of what() is taken to be in the system charset and is converted for the log.
std::u16string MessageOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

std::u16string WireAccessText(uint8_t flags) {
  const bool in = (flags & ZUV_WIRE_INPUT) != 0;
  const bool out = (flags & ZUV_WIRE_OUTPUT) != 0;
  if (in && out) return u"Input/Output";
  if (in) return u"Input";
  if (out) return u"Output";
  return u"no access";
}

// The interface owner of the input check: the engine's carrier flag, which
// the command channel sets (the CTRL type reads it). No test tone: the
// check opens no output.
class TCheckInputOwner : public TZUVRadioIfcOwner {
 public:
  // Keeps only a reference, so the core must outlive this owner.
  explicit TCheckInputOwner(TZUVManagerCore& core) : core_(core) {}
  // The acquire load pairs with release stores of the flag, since it may be set on another thread
  // than the one that polls it.
  bool GetCtrlCarrier() override { return core_.CarrierFlag.load(std::memory_order_acquire); }
  void ClearCtrlCarrier() override { core_.CarrierFlag.store(false, std::memory_order_release); }
  void SetTestTone(bool) override {}

 private:
  TZUVManagerCore& core_;
};

}  // namespace

// ==== The operations =========================================================

void TZUVRun::ListRadioInterfaces() {
  // Needs no configuration: each available type is created once just to ask for its wires, then
  // freed at the end of its loop pass.
  ConsoleLine(u"Names of radio interface types and names of their wires for config:");
  // Walks the enum by number, so it relies on the values being contiguous and on rit_CM108 being
  // the last. A type added after it needs a new bound here.
  for (int32_t t = rit_UNKNOWN; t <= rit_CM108; ++t) {
    if (!ZUVRadioIfcTypeAvailable(t)) continue;
    const auto type = static_cast<TZUVRadioIfcType>(t);
    // Printed before the interface is created, so a type that cannot be made is still listed, only
    // without wires.
    ConsoleLine(ZUVRadioIfcTypeNameOf(t));
    std::unique_ptr<TZUVRadioIfc> ifc;
    try {
      ifc = CreateRadioIfc(nullptr, type, u"0", u"0");
    } catch (const std::exception&) {
      // A type that cannot be made has no wires to list.
      continue;
    }
    for (const TZUVIfcWireRecord& wire : ifc->GetInputWires()) {
      ConsoleLine(u"  " + wire.Name + u" - " + WireAccessText(wire.Flags));
    }
  }
}

// Switches the configured output lines off: each is built, set to false and freed in turn. A
// failure is logged and noted in one of two flags, and the work goes on, so one bad line does not
// leave the others on. The flags become the exit code at the end.
void TZUVRun::LinesDown() {
  const TZUVCfgRadioParams& radio = setup_->Radio;
  bool not_built = false;
  // Declared before the signaler, because its OnError callback holds a reference to this flag and
  // must not outlive it.
  bool device_failed = false;
  TZUVSignaler signaler;
  // Device errors come through here (they do not raise): an open or a write
  // that failed.
  signaler.OnError = [this, &device_failed](const std::u16string& text) {
    device_failed = true;
    LogLineFlush(u"ERROR: Radio: " + text);
  };
  signaler.OnInfo = [this](const std::u16string& text) { LogLineFlush(text); };

  // COS is not in this table, so it is neither built nor driven here.
  const std::pair<TZUVIfcSignalType, const std::u16string*> outputs[] = {
      {ist_PTT, &radio.PTT},
      {ist_LIGHT, &radio.LIGHT},
      {ist_CONNECT, &radio.CONNECT},
  };
  for (const auto& [signal, spec] : outputs) {
    if (spec->empty()) continue;
    const std::u16string prefix =
        u"ERROR: Radio: " + std::u16string(ZUVIfcSignalName(signal)) + u": ";
    // Stays false both when the call refuses the line and when it raises, so the two cases share
    // the handling below.
    bool built = false;
    try {
      std::u16string error;
      built = signaler.SetSignalLine(nullptr, signal, *spec, error);
      if (!built) LogLineFlush(prefix + error);
    } catch (const std::exception& e) {
      LogLineFlush(prefix + MessageOf(e));
    }
    if (!built) {
      not_built = true;
      continue;
    }
    // A separate try block from the building above, because a failure from here on counts as a
    // device error and gives a different exit code.
    try {
      signaler.SetSignal(signal, false, GetTickMs());
      // Skipped if switching off raises; the line then stays with the signaler until FreeLines at
      // the end.
      signaler.FreeSignalLine(signal);
    } catch (const std::exception& e) {
      device_failed = true;
      LogLineFlush(prefix + MessageOf(e));
    }
  }

  if (!radio.STATIC.empty()) {
    TZUVIfcErrorList errors;
    std::u16string raised;
    bool has_raised = false;
    try {
      signaler.AddStaticLines(nullptr, radio.STATIC, errors);
    } catch (const std::exception& e) {
      raised = MessageOf(e);
      has_raised = true;
    }
    // Item errors are logged before the exception text, and each marks the run as not built.
    // Numbers start at 1, so index 0 is STATIC[1].
    for (size_t i = 0; i < errors.size(); ++i) {
      if (errors[i].ErrorText.empty()) continue;
      not_built = true;
      LogLineFlush(u"ERROR: Radio: STATIC[" + IntToStrU(static_cast<int32_t>(i + 1)) + u"]: " +
                   errors[i].ErrorText);
    }
    if (has_raised) {
      not_built = true;
      LogLineFlush(u"ERROR: Radio: STATIC: " + raised);
    }
    // The lines made before a spec error go off all the same.
    try {
      signaler.SetStaticLines(false, GetTickMs());
      signaler.ClearStaticLines();
    } catch (const std::exception& e) {
      device_failed = true;
      LogLineFlush(u"ERROR: Radio: STATIC: " + MessageOf(e));
    }
  }
  // Releases what an exception above left behind. It runs before the flags are read, so an error
  // reported through OnError during the release still counts.
  signaler.FreeLines();
  // A line that was not built outranks a device failure: if PTT cannot be built and LIGHT fails on
  // writing, the code is 2, not 3.
  if (not_built) {
    ExitCode = kLineNotBuiltExit;
  } else if (device_failed) {
    ExitCode = kDeviceFailedExit;
  } else {
    ExitCode = 0;
  }
}

// Runs the engine for one command and returns only after it has ended, which lets callers hand it
// callbacks that refer to their own local objects. before_start may be empty; it is called on this
// thread, just before the engine starts.
void TZUVRun::RunEngineUntilEnded(const std::function<void()>& before_start) {
  TZUVManager& m = *manager_;
  try {
    // A stop asked for meanwhile: the engine is aborted and never starts.
    if (!Terminating()) {
      // The request is filled in while the engine thread does not run yet
      // (its results wait in the engine's queue until it does).
      if (before_start) before_start();
      StartEngine();
    }
    // After an early stop no thread exists, and there is nothing to wait for.
    if (m.ThreadStarted()) WaitEngineEnded();
  } catch (...) {
    // The engine is told to stop and is waited for before the exception moves on, because the
    // callers' locals, which its handlers may use, go away as the stack unwinds.
    m.Abort();
    try {
      WaitEngineEnded();
    } catch (...) {
    }
    // Rethrows the first exception; one raised by the wait itself has been swallowed above.
    throw;
  }
  // Read once the engine has ended. A fatal error is logged rather than thrown, so the caller
  // carries on normally.
  const std::string fatal = m.FatalMessage();
  if (!fatal.empty()) {
    LogLineFlush(u"ZUV engine terminated with fatal exception: " + SystemToUnicode(fatal));
  }
}

void TZUVRun::CheckInputCommand(const std::u16string& spec) {
  if (!manager_) throw EZUVRunError("The engine is not created");
  TZUVManager& m = *manager_;
  // Declared before the check: its interface may ask the owner until it is
  // freed.
  TCheckInputOwner owner(m.Core());
  // A spec, bind or open error raises here, before anything starts.
  TZUVRunCheckInput check(&owner, spec, GetTickMs());
  check.SetOnError([this](const std::u16string& text) { LogLineFlush(u"ERROR: " + text); });
  // The handler refers to the local check object, so it must be removed on every way out of this
  // method.
  CaptureLevelHandler = [this, &check](uint32_t level) {
    // Levels are unsigned 32-bit but Check is given a signed value, so larger ones are capped:
    // 3000000000 becomes 2147483647 instead of turning negative.
    const int32_t shown = level > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                              ? std::numeric_limits<int32_t>::max()
                              : static_cast<int32_t>(level);
    // A failed reading is logged and dropped here, so it neither reaches the code that delivers
    // the level nor ends the check.
    try {
      LogLineFlush(check.Check(shown));
    } catch (const std::exception& e) {
      LogLineFlush(u"ERROR: " + MessageOf(e));
    }
  };
  try {
    RunEngineUntilEnded(nullptr);
  } catch (...) {
    // The handler goes first, so no level event can reach the check once its device is closed. The
    // normal path below keeps the same order.
    CaptureLevelHandler = nullptr;
    check.CloseDevice();
    throw;
  }
  CaptureLevelHandler = nullptr;
  check.CloseDevice();
}

// Shared by both password requests. It prints the effective values rather than the raw account
// fields.
void TZUVRun::AccountLines() {
  const TZUVAccount& account = setup_->Auth;
  ConsoleLine(u"CallsignOpname: " + AccountEffectiveCallsignOperator(account));
  ConsoleLine(u"EMail: " + AccountEffectiveEMail(account));
  ConsoleLine(u"BandChannel: " + EffectiveBandChannel(account));
  ConsoleLine(u"Description: " + AccountEffectiveDescription(account));
  ConsoleLine(u"Country: " + AccountEffectiveCountry(account));
  ConsoleLine(u"CityCityPart: " + AccountEffectiveCity(account));
}

void TZUVRun::RegisterAccount() {
  if (!manager_) throw EZUVRunError("The engine is not created");
  const TZUVSetupData& s = *setup_;
  TZUVManager& m = *manager_;
  ConsoleLine(u"Getting new static password for:");
  AccountLines();
  ConsoleLine(u"Manager: " +
              FormatHostPort(s.Manager.ManagerAddress, IntToStrU(s.Manager.ManagerPort)));

  // Comes before the engine runs, so the exit code is already set to undecided when a handler gets
  // to change it.
  BeginSystemManagerRequest(kRequestUndecidedExit);
  m.SetManagerAddress(s.Manager.ManagerAddress, s.Manager.ManagerPort);
  m.SetInternetSettings(s.Internet);
  // Capturing by reference is fine because the callback is called within this call. After an early
  // stop it is not called, and no request is made.
  RunEngineUntilEnded([&m, &s] { m.StartSystemManagerRequest(s.Auth); });
}

void TZUVRun::RequestDynamicPassword() {
  if (!manager_) throw EZUVRunError("The engine is not created");
  const TZUVSetupData& s = *setup_;
  TZUVManager& m = *manager_;
  ConsoleLine(u"Getting new dynamic password for:");
  AccountLines();
  ConsoleLine(u"Server: " +
              FormatHostPort(s.ServerConn.ServerAddress, IntToStrU(s.ServerConn.ServerPort)));
  ConsoleLine(u"Manager: " +
              FormatHostPort(s.Manager.ManagerAddress, IntToStrU(s.Manager.ManagerPort)));

  // The passwords kept for the account and this server, as a login would
  // hold them.
  login_info_ = std::make_unique<TZUVLoginInfo>(s.Auth);
  std::u16string for_email;
  std::u16string for_server;
  // The lookup uses the e-mail as the login info reports it, together with the server address, and
  // fills one password for each.
  LoadDynamicPasswords(s.System, login_info_->GetEMail(), s.ServerConn.ServerAddress, for_email,
                       for_server);
  login_info_->SetEMailDynPassword(for_email);
  login_info_->SetServerDynPassword(for_server);
  // Set after both passwords are in place and before the engine starts, so the request begins with
  // complete login data.
  m.SetLoginInfo(login_info_.get());

  BeginSystemManagerRequest(kRequestUndecidedExit);
  m.SetManagerAddress(s.Manager.ManagerAddress, s.Manager.ManagerPort);
  m.SetInternetSettings(s.Internet);
  // Unlike registration, this request also names the server, since the password is asked for that
  // address and port.
  RunEngineUntilEnded([&m, &s] {
    m.StartDynamicPasswordRequest(s.Auth, s.ServerConn.ServerAddress, s.ServerConn.ServerPort);
  });
}

// ==== The main program's path ================================================

TZUVLocalCommand RadioLocalCommand(uint8_t code, const std::u16string& word1) {
  TZUVLocalCommand c;
  switch (code) {
    case cmd_Radio:
      c.Operation = [](TZUVRun& run) { run.ListRadioInterfaces(); };
      c.QuietStderr = true;
      break;
    case cmd_Down:
      c.Operation = [](TZUVRun& run) { run.LinesDown(); };
      break;
    case cmd_CheckInput:
      // The word is captured by value because the operation runs after this function has returned
      // and its reference parameter may be gone.
      c.Operation = [word1](TZUVRun& run) { run.CheckInputCommand(word1); };
      c.CaptureLevelEvents = true;
      c.QuietStderr = true;
      break;
    case cmd_Register:
      c.Operation = [](TZUVRun& run) { run.RegisterAccount(); };
      break;
    case cmd_DynPass:
      c.Operation = [](TZUVRun& run) { run.RequestDynamicPassword(); };
      break;
    // An unknown code gives a command with no operation; RunLocalCommand then creates the runner
    // but has nothing to call.
    default:
      break;
  }
  return c;
}

// Creates a runner, prepares it, runs one command and hands back its exit code. If creation fails,
// the error is reported and Created keeps its initial value, which tells the caller that no
// command ran.
TZUVEngineRunResult RunLocalCommand(TZUVEngineRunRequest& request, bool light,
                                    const TZUVLocalCommand& command, TZUVRunSeams seams) {
  TZUVEngineRunResult result;
  // Either side can ask for level events; a command that does not need them leaves the caller's
  // choice alone.
  seams.CaptureLevelEvents = seams.CaptureLevelEvents || command.CaptureLevelEvents;
  std::unique_ptr<TZUVRun> run;
  try {
    // Converted inside the try block so that a failure here is reported like any other failure to
    // create the runner.
    const std::string init_text = UnicodeToSystem(request.InitText);
    if (light) {
      run = TZUVRun::CreateLogOnly(request.Setup, &request.Output, 0, init_text, std::move(seams));
    } else {
      run = TZUVRun::Create(request.RunMode, request.Setup, request.ConfigFile, &request.Output,
                            request.DebugMarker, 0, init_text, std::move(seams));
    }
  } catch (const std::exception& e) {
    ReportRunnerNotCreated(request, e);
    return result;
  }
  result.Created = true;
  SetRunnerFields(*run, request);
  run->DebugMode = request.DebugMarker;
  // The caller's hook sees a runner with its fields already set, and runs before BeforeCommand and
  // the command itself.
  if (request.Prepared) request.Prepared(*run);
  if (!light) run->BeforeCommand();
  // The value -1 stands for not redirected. RestoreStderr is called with it on each path below, so
  // the exits need no case of their own.
  const int saved_stderr = command.QuietStderr ? RedirectStderrToNull() : -1;
  try {
    if (command.Operation) command.Operation(*run);
  } catch (const EThreadStartError& e) {
    // A thread the command starts (the engine's, a test's audio thread)
    // ends it as one started with the runner does.
    RestoreStderr(saved_stderr);
    // Reported after stderr is restored, so the message is not written while it still points to
    // nowhere. Created stays true here, with exit code 1.
    ReportRunnerNotCreated(request, e);
    result.ExitCode = 1;
    return result;
  } catch (...) {
    // Other exceptions go on to the caller, but not before stderr is back, as the redirection
    // affects the whole process.
    RestoreStderr(saved_stderr);
    throw;
  }
  RestoreStderr(saved_stderr);
  TextFlush(request.Output);
  // Copied out now because the runner is destroyed when this function returns.
  result.ExitCode = run->ExitCode;
  return result;
}
