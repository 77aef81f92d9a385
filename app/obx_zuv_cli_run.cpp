/*
 * Carries one engine run from construction to its reported end and writes the timestamped log on
 * the way. Create prepares the log first and the engine second; Run then switches the radio lines
 * on, hands over the settings, starts the engine thread and stays in PumpEvents until that thread
 * is done and the queue is empty. Calls posted by other threads are executed here on the main
 * thread, which is why the stamp, the conversion buffer and the output carry no lock. Once the
 * lines have been switched on, both the normal and the failing way out of Run switch them off.
 */
#include "app/obx_zuv_cli_run.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "app/obx_zuv_app_factory.h"
#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "engine/obx_zuv_dtmf_commands.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_datetime.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "radio/signaler/obx_crash_release.h"

namespace {

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The remainder lets a caller pass a whole year: 2024 gives 24, so the two bytes at offset 48 of
// the table, "24", are copied. No zero byte is written.
inline void PutPair(char* at, uint32_t value) {
  std::memcpy(at, kDigitPairs + 2 * (value % 100), 2);
}

// The stamp's parts: year, month, day, hour, minute, second, millisecond.
constexpr uint16_t kInitialParts[7] = {9999, 99, 99, 99, 99, 99, 999};

// The run's waits: the radio-active poll and the wait for the engine's end
// (the engine's end wakes the queue, so the latter is only a bound).
constexpr int32_t kRadioActivePollMs = 10;
// Being only a bound, this value does not delay the end of a run; a lost wake would cost at most
// one second.
constexpr int32_t kEngineWaitMs = 1000;

int32_t ClampedLength(size_t n) {
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(n);
}

// The settings hold unsigned times but the engine's carrier times are signed. A plain cast could
// turn a huge value negative; here 3000000000 becomes 2147483647.
int32_t AsSignedMs(uint32_t ms) {
  return ms > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(ms);
}

}  // namespace

// ==== Construction ===========================================================

TZUVRun::TZUVRun(const TZUVSetupData& setup, std::string engine_text, TZUVRunSeams seams)
    : setup_(&setup), engine_text_(std::move(engine_text)), seams_(std::move(seams)) {
  // Only empty seams are filled, so a caller may replace one and keep the other. After the
  // constructor both can be called without a check.
  if (!seams_.DecodeNow) seams_.DecodeNow = [](uint16_t(&parts)[7]) { DecodeNowParts(parts); };
  if (!seams_.Write) {
    seams_.Write = [](TTextFile& file, const void* bytes, int32_t count) {
      return TextWriteBuf(file, bytes, count);
    };
  }
}

std::unique_ptr<TZUVRun> TZUVRun::Create(uint32_t run_flags, const TZUVSetupData& setup,
                                         const std::u16string& config_file_name, TTextFile* output,
                                         bool debug_mode, int32_t converter_options,
                                         const std::string& engine_text, TZUVRunSeams seams) {
  // The constructor is private, so make_unique cannot reach it. The unique_ptr frees the
  // half-built runner when a later step raises.
  std::unique_ptr<TZUVRun> run(new TZUVRun(setup, engine_text, std::move(seams)));
  run->InitLog(setup, output, converter_options);
  run->line_.Init(200);
  run->ExitCode = -1;
  run->DebugMode = debug_mode;
  run->RunFlags = run_flags;
  // Must come before CreateEngine, which copies this name into the engine's seams when the caller
  // gave none there.
  run->ConfigFileName = config_file_name;
  if ((run_flags & kRunFlagNoEngine) == 0) run->CreateEngine(run_flags);
  return run;
}

std::unique_ptr<TZUVRun> TZUVRun::CreateLogOnly(const TZUVSetupData& setup, TTextFile* output,
                                                int32_t converter_options,
                                                const std::string& engine_text,
                                                TZUVRunSeams seams) {
  std::unique_ptr<TZUVRun> run(new TZUVRun(setup, engine_text, std::move(seams)));
  run->InitLog(setup, output, converter_options);
  run->line_.Init(200);
  // With no engine, manager_ stays null; the methods that use it test for that, raise, or are
  // reached only after such a test.
  run->RunFlags = kRunFlagNoEngine;
  return run;
}

void TZUVRun::CreateEngine(uint32_t run_flags) {
  TZUVWorkerFactory* factory = seams_.Factory;
  if (factory == nullptr) {
    factory_ = std::make_unique<TZUVAppWorkerFactory>(engine_text_);
    factory = factory_.get();
  }
  // The hook gets the engine by reference because manager_ is assigned only after the engine's
  // constructor has returned. The runner's handlers go in first, so a seam's hook can still
  // replace them.
  auto created = [this](TZUVManager& manager, TZUVManagerEvents& events) {
    HookEngineEvents(manager, events);
    if (seams_.Created) seams_.Created(manager, events);
  };
  // The scripts and hooks get the configuration file's path as an argument.
  TZUVManagerSeams manager_seams = seams_.ManagerSeams;
  if (manager_seams.ConfigFileName.empty()) manager_seams.ConfigFileName = ConfigFileName;
  manager_ = std::make_unique<TZUVManager>(run_flags, *setup_, setup_->System.BaseDir, *factory,
                                           events_, seams_.Clock, manager_seams, created);
}

TZUVRun::~TZUVRun() {
  // The engine first: it may still post on the queue while it stops.
  manager_.reset();
  // The output belongs to the caller, who may close it once the runner is gone, so its descriptor
  // must not stay registered.
  SetCrashLogDescriptor(-1);
}

// ==== The log ================================================================

void TZUVRun::InitLog(const TZUVSetupData& setup, TTextFile* output, int32_t converter_options) {
  setup_ = &setup;
  output_ = output;
  SetCrashLogDescriptor(output != nullptr ? output->Handle : -1);
  // The remembered parts and the text in stamp_ must agree from the start, because RefreshStamp
  // rewrites only the parts that differ. A mismatch here would leave stale digits in the log. The
  // text built below is "9999-99-99 99:99:99.999: ".
  for (int i = 0; i < 7; ++i) stamp_parts_[i] = kInitialParts[i];
  PutPair(stamp_ + 0, kInitialParts[0] / 100);
  PutPair(stamp_ + 2, kInitialParts[0]);
  stamp_[4] = '-';
  PutPair(stamp_ + 5, kInitialParts[1]);
  stamp_[7] = '-';
  PutPair(stamp_ + 8, kInitialParts[2]);
  stamp_[10] = ' ';
  PutPair(stamp_ + 11, kInitialParts[3]);
  stamp_[13] = ':';
  PutPair(stamp_ + 14, kInitialParts[4]);
  stamp_[16] = ':';
  PutPair(stamp_ + 17, kInitialParts[5]);
  stamp_[19] = '.';
  PutPair(stamp_ + 20, kInitialParts[6] / 10);
  stamp_[22] = static_cast<char>('0' + kInitialParts[6] % 10);
  stamp_[23] = ':';
  stamp_[24] = ' ';
  stamp_[25] = '\0';
  converter_ = std::make_unique<TAnsiUnicodeConverter>();
  converter_->SetOptions(converter_options);
}

void TZUVRun::SetLogCharset(const std::u16string& name) {
  converter_->SetCharset(name);
}

// Compares the time now with the parts the stamp shows and touches only the changed characters;
// the separators are never rewritten. Each part is remembered right after its digits are stored,
// which keeps text and parts in step.
void TZUVRun::RefreshStamp() {
  uint16_t now[7];
  seams_.DecodeNow(now);
  uint16_t* const was = stamp_parts_;
  if (now[0] != was[0]) {
    PutPair(stamp_ + 0, now[0] / 100u);
    PutPair(stamp_ + 2, now[0]);
    was[0] = now[0];
  }
  // Month, day, hour, minute and second: one pair each, at 5, 8, 11, 14, 17.
  for (int i = 1; i <= 5; ++i) {
    if (now[i] == was[i]) continue;
    PutPair(stamp_ + 2 + 3 * i, now[i]);
    was[i] = now[i];
  }
  // Three digits are a pair and a single: 47 ms gives 47 / 10 = 4, written "04", then 7, so the
  // stamp shows "047".
  if (now[6] != was[6]) {
    PutPair(stamp_ + 20, now[6] / 10u);
    stamp_[22] = static_cast<char>('0' + now[6] % 10);
    was[6] = now[6];
  }
}

// Despite its name this writes nothing to the output: it replaces the contents of text_bytes_,
// which the caller must use before the next line is converted. The system charset serves as long
// as no converter exists.
void TZUVRun::WriteText(std::u16string_view text) {
  if (converter_) {
    converter_->UnicodeToAnsiInto(text.data(), text.size(), text_bytes_);
  } else {
    text_bytes_ = UnicodeToSystem(std::u16string(text));
  }
}

void TZUVRun::LogLineSameStamp(std::u16string_view text) {
  if (output_ == nullptr) return;
  seams_.Write(*output_, stamp_, kStampLength);
  WriteText(text);
  // Starting at 0 lets an empty text skip its write and still get the line feed. After a failed
  // text write the line feed is left out.
  int32_t r = 0;
  if (!text_bytes_.empty()) {
    r = seams_.Write(*output_, text_bytes_.data(), ClampedLength(text_bytes_.size()));
  }
  if (r == 0) seams_.Write(*output_, "\n", 1);
}

void TZUVRun::LogLine(std::u16string_view text) {
  if (output_ == nullptr) return;
  RefreshStamp();
  LogLineSameStamp(text);
}

void TZUVRun::LogFlush() {
  if (output_ != nullptr) TextFlush(*output_);
}

void TZUVRun::LogLineFlush(std::u16string_view text) {
  LogLine(text);
  LogFlush();
}

int32_t TZUVRun::LogLineChecked(std::u16string_view text) {
  if (output_ == nullptr) return EBADF;
  TTextFile& out = *output_;
  // What earlier lines left in the buffer goes first: then the buffer holds
  // this line alone and can give it back.
  int32_t code = TextFlush(out);
  // An earlier line that cannot be flushed ends the call before the new line enters the buffer, so
  // there is nothing to take back.
  if (code != 0) return code;
  RefreshStamp();
  code = seams_.Write(out, stamp_, kStampLength);
  // Converted even when the stamp's write failed, since the length computed below needs this
  // line's bytes and not those of the previous one.
  WriteText(text);
  if (code == 0 && !text_bytes_.empty()) {
    code = seams_.Write(out, text_bytes_.data(), ClampedLength(text_bytes_.size()));
  }
  if (code == 0) code = seams_.Write(out, "\n", 1);
  if (code == 0) code = TextFlush(out);
  // The caller is told the line was not written: it must not come out with
  // a later flush. A line that reached the file in part stays, so that it
  // is completed rather than joined with the next one.
  const int64_t whole = kStampLength + static_cast<int64_t>(text_bytes_.size()) + 1;
  // A text of 10 bytes makes whole 25 + 10 + 1 = 36. The buffer was empty before, so a position of
  // 36 after a failure means that the complete line is still there and none of it reached the
  // file; setting the position to 0 drops it.
  if (code != 0 && out.BufPos == whole) out.BufPos = 0;
  return code;
}

void TZUVRun::ConsoleLine(std::u16string_view text) {
  if (output_ == nullptr) return;
  WriteText(text);
  int32_t r = 0;
  if (!text_bytes_.empty()) {
    r = seams_.Write(*output_, text_bytes_.data(), ClampedLength(text_bytes_.size()));
  }
  if (r == 0) seams_.Write(*output_, "\n", 1);
  LogFlush();
}

void TZUVRun::ConsoleLineUtf8(std::u16string_view text) {
  if (output_ == nullptr) return;
  // Converts into a string of its own, so neither the log converter's charset nor text_bytes_ is
  // involved.
  const std::string bytes = UnicodeToUtf8Iconv(std::u16string(text));
  int32_t r = 0;
  if (!bytes.empty()) r = seams_.Write(*output_, bytes.data(), ClampedLength(bytes.size()));
  if (r == 0) seams_.Write(*output_, "\n", 1);
  LogFlush();
}

// ==== Radio lines ============================================================

bool TZUVRun::CheckManagerAddress(const TZUVSetupData& setup) {
  // Both checks run even when the first fails, so one start reports both mistakes.
  bool ok = true;
  if (setup.Manager.ManagerAddress.empty()) {
    LogLineFlush(u"Error: ZUVSystemManager address is empty");
    ok = false;
  }
  if (!IsPortNumber(setup.Manager.ManagerPort)) {
    LogLineFlush(u"Error: ZUVSystemManager port is invalid");
    ok = false;
  }
  return ok;
}

bool TZUVRun::ConfigureRadioSignals() {
  if (!manager_) return false;
  const TZUVCfgRadioParams& radio = setup_->Radio;
  const std::pair<TZUVIfcSignalType, const std::u16string*> singles[] = {
      {ist_PTT, &radio.PTT},
      {ist_COS, &radio.COS},
      {ist_LIGHT, &radio.LIGHT},
      {ist_CONNECT, &radio.CONNECT},
  };
  // A failure only clears this flag and the loop goes on, so the remaining lines are still tried.
  // The error texts are dropped here.
  bool ok = true;
  for (const auto& [signal, spec] : singles) {
    if (spec->empty()) continue;
    try {
      std::u16string error;
      if (!manager_->SetSignalLine(signal, *spec, error)) ok = false;
    } catch (...) {
      ok = false;
    }
  }
  if (!radio.STATIC.empty()) {
    try {
      TZUVIfcErrorList errors;
      manager_->SetStaticLines(radio.STATIC, errors);
      for (const TZUVIfcErrorRec& e : errors) {
        // An entry with an empty text does not count as an error; only one that carries a text
        // makes the configuration fail.
        if (!e.ErrorText.empty()) ok = false;
      }
    } catch (...) {
      ok = false;
    }
  }
  // Skipped when a radio line has already failed, so the address errors appear only with a usable
  // radio setup.
  if (ok && setup_->Manager.DynamicPasswordMode != dpm_NO) ok = CheckManagerAddress(*setup_);
  return ok;
}

void TZUVRun::ShowRadioStatus() {
  if (!manager_) return;
  for (const std::u16string& line : manager_->RadioStatusLines()) LogLine(line);
  LogFlush();
}

// ==== Events =================================================================

int32_t TZUVRun::RunEvents() {
  // Repeats until one pass over the queue ends without an exception. A raising call is logged and
  // counted, and the next pass takes up the calls behind it, so one bad handler cannot block the
  // rest.
  int32_t ran = 0;
  for (;;) {
    try {
      ran += events_.RunPending();
      return ran;
    } catch (const std::exception& e) {
      LogLineFlush(u"ERROR: ZUV main loop: " + SystemToUnicode(e.what()));
    } catch (...) {
      LogLineFlush(u"ERROR: ZUV main loop: unknown exception");
    }
    // The call that raised is gone; the ones after it were put back.
    ++ran;
  }
}

int32_t TZUVRun::PumpEvents(int32_t timeout_ms) {
  pollfd fds[2] = {};
  fds[0].fd = events_.EventFd();
  fds[0].events = POLLIN;
  nfds_t count = 1;
  if (wake_fd_ >= 0) {
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    count = 2;
  }
  // Calls already queued must not wait for the timeout, so poll then only looks at the descriptors
  // and returns at once.
  if (events_.Count() > 0) timeout_ms = 0;
  // A negative timeout would make poll wait without end; it is taken as 0 instead.
  if (poll(fds, count, timeout_ms < 0 ? 0 : timeout_ms) < 0) {
    // EINTR (a signal) is a wake like any other.
    fds[1].revents = 0;
  }
  const int32_t ran = RunEvents();
  // Hang-up and error count as readable too, so the handler gets to see a closed wake descriptor.
  // It runs after the posted calls.
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && wake_handler_) {
    wake_handler_();
  }
  return ran;
}

void TZUVRun::SetWakeDescriptor(int fd, std::function<void()> handler) {
  wake_fd_ = fd;
  wake_handler_ = std::move(handler);
}

void TZUVRun::BeforeCommand() {
  if (manager_) manager_->BeforeCommand();
}

// ==== Any thread =============================================================

void TZUVRun::Terminate(const std::u16string& reason) {
  {
    std::lock_guard<std::mutex> hold(terminate_lock_);
    if (terminate_reason_.empty()) terminate_reason_ = reason;
  }
  // Set after the reason is stored, so whoever sees Terminating() true can already read the
  // reason. The flag goes up before the engine is aborted, and the waiting loop in WaitRadioActive
  // tests it.
  terminating_.store(true, std::memory_order_release);
  if (manager_) manager_->Abort(reason);
}

std::u16string TZUVRun::TerminateReason() const {
  std::lock_guard<std::mutex> hold(terminate_lock_);
  return terminate_reason_;
}

void TZUVRun::ReopenLog() {
  if (manager_) manager_->PostReopenLog();
}

void TZUVRun::PostLogLine(std::u16string line) {
  if (manager_) {
    manager_->PostLogLine(std::move(line));
  } else {
    LogLineFlush(line);
  }
}

// ==== The run ================================================================

void TZUVRun::StartEngine() {
  if (!manager_) throw EZUVRunError("The engine is not created");
  manager_->Start();
  manager_->WaitThreadsStarted();
}

void TZUVRun::RadioOff() noexcept {
  try {
    // The engine thread has ended (or never ran): the switch is ours.
    manager_->SetRadioActiveNow(false);
  } catch (const std::exception& e) {
    // Logging the failure can itself raise, and an exception leaving this noexcept method would
    // end the process, so that one is swallowed.
    try {
      LogLineFlush(u"ERROR: Radio lines off: " + SystemToUnicode(e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

// Must be complete before StartEngine. The engine receives plain pointers to the login record and
// the server entry, which the runner owns and must keep until the engine is freed.
void TZUVRun::HandOverSettings() {
  const TZUVSetupData& s = *setup_;
  TZUVManager& m = *manager_;
  // The login record starts with no password in use, no host and port 0.
  login_info_ = std::make_unique<TZUVLoginInfo>(s.Auth);
  m.SetLoginInfo(login_info_.get());

  server_ = std::make_unique<TZUVServer>();
  server_->SetHost(s.ServerConn.ServerAddress);
  server_->SetPort(s.ServerConn.ServerPort);
  server_->SetMainServerUseProxy(s.ServerWork.MainServerUseProxy);
  server_->SetBackupServerUseProxy(s.ServerWork.MainServerUseProxy);
  if (HasBackupServer) server_->SetBackupAddress(BackupServerHost, BackupServerPort);
  // Called on the protocol thread: the values go to the main thread, which
  // alone writes the log and the state files.
  server_->SetOnBackupChange([this](const std::u16string& host, const std::u16string& backup_host,
                                    int32_t port, int32_t backup_port) {
    // Host names and ports are captured by value: the references belong to the protocol thread's
    // call and may be gone when the main thread runs this.
    events_.Post([this, host, backup_host, port, backup_port] {
      OnBackupServerSaved(host, backup_host, port, backup_port);
    });
  });

  m.SetVisibleStatus(s.ServerWork.VisibleStatus);
  m.SetPretendAsVersion(s.ServerWork.PretendAsVersion);
  m.SetNetwork(s.ServerConn.Network);
  m.SetServer(server_.get());
  m.SetServerReconnectCount(s.ServerWork.ServerReconnectCount);
  m.SetServerReconnectInterval(s.ServerWork.ServerReconnectInterval);
  m.SetInvalidStaticPasswordGuardTime(s.ServerWork.InvalidStaticPasswordGuardTime);
  m.SetTxStartGap(s.ServerConn.TxStartGap);
  m.SetInternetSettings(s.Internet);
  m.SetPttEnabledAtStart(s.Radio.PttEnabled);
  // The setting says enabled and the engine's switch says disabled, hence the negation.
  m.SetCarrierDetectionDisabledAtStart(!s.Radio.CosEnabled);
  // "Unknown DTMF command" (a STATUS entry) ends the run: the caller stops
  // the engine and switches the lines off before the error is reported.
  m.LoadDtmfCommands(s.Radio.DtmfCommands);
  m.SetDtmfTimeout(s.Radio.DtmfTimeout);
  m.SetDtmfCommandReconnectInterval(s.Radio.DtmfCommandReconnectInterval);
  m.SetResetCosDetectorOnTxReject(s.Radio.ResetCosDetectorOnTxReject,
                                  s.Radio.ResetCosDetectorOnTxRejectDelay);
  m.SetCourtesyDelay(s.Radio.CourtesyDelay);
  m.SetSquelchSettlingTime(s.Radio.SquelchSettlingTime);
  m.SetCTCSSWakeTime(s.Radio.CTCSSWakeTime);
  m.SetCarrierTimes(AsSignedMs(s.Radio.CarrierCatchTime), AsSignedMs(s.Radio.CarrierLostTime));
  m.SetSkipShortTime(s.Radio.SkipShortTime);
  m.SetDynamicPasswordMode(s.Manager.DynamicPasswordMode);
  m.SetManagerInterval(s.Manager.Interval);
  m.SetManagerAddress(s.Manager.ManagerAddress, s.Manager.ManagerPort);
  m.SetManagerLatency(s.Manager.Latency);
  // An argument of the script a refused static password starts.
  m.SetConfigFileName(ConfigFileName);
  if (!m.DtmfCommands().empty()) {
    LogLine(u"DTMF commands:");
    for (const TZUVCLIDtmfCommand& entry : m.DtmfCommands()) {
      LogLine(u" " + DtmfCommandToText(entry));
    }
    LogFlush();
  }
  // With 0 the setter is not called, and the engine keeps the value it was built with.
  if (s.Radio.InitCarrierProtectTime != 0) {
    m.SetInitCarrierProtectTime(s.Radio.InitCarrierProtectTime);
  }
}

// May return with the lines still inactive, when the engine has finished or a stop was asked for,
// so Run tests RadioActive again before it reports the start.
void TZUVRun::WaitRadioActive() {
  TZUVManager& m = *manager_;
  if (m.RadioActive()) return;
  m.PostRadioActive(true);
  while (!m.RadioActive() && !m.Finished() && !Terminating()) PumpEvents(kRadioActivePollMs);
}

void TZUVRun::WaitEngineEnded() {
  // ThreadDone is set after the engine's last post, so once it holds, an
  // empty queue means every call has run.
  TZUVManager& m = *manager_;
  // A thread that never started ends the loop at once. Otherwise both conditions must hold
  // together: a finished thread may have left calls in the queue, and an empty queue says nothing
  // while the thread still runs.
  while (m.ThreadStarted() && !(m.ThreadDone() && events_.Count() == 0)) {
    PumpEvents(kEngineWaitMs);
  }
  RunEvents();
}

// Both lines can appear, the fatal one first. With neither a fatal message nor a reason, only the
// flush happens.
void TZUVRun::ReportEnd() {
  const std::string fatal = manager_->FatalMessage();
  if (!fatal.empty()) {
    LogLine(u"ZUV engine terminated with fatal exception: " + SystemToUnicode(fatal));
  }
  const std::u16string reason = manager_->AbortReason();
  if (!reason.empty()) LogLine(u"Aborted [" + reason + u"]");
  LogFlush();
}

void TZUVRun::Run() {
  if (Terminating()) {
    const std::u16string reason = TerminateReason();
    if (!reason.empty()) LogLine(u"Aborted [" + reason + u"]");
    LogFlush();
    return;
  }
  if (!manager_) throw EZUVRunError("The engine is not created");
  TZUVManager& m = *manager_;

  if (!ConfigureRadioSignals()) {
    // This path returns normally and without ReportEnd, so the abort reason stays in the engine
    // and ExitCode is left as it was.
    m.Abort(u"Configuration error");
    RadioOff();
    // What the engine's workers logged while the lines were built.
    m.ReleaseLogLines();
    OnLog();
    LogFlush();
    return;
  }

  try {
    m.SetRadioActiveNow(true);
    m.ReleaseLogLines();
    OnLog();
    ShowRadioStatus();
    HandOverSettings();
    // A stop asked for meanwhile: the engine is aborted and never starts.
    if (!Terminating()) StartEngine();
    // False when a stop kept the engine from starting; control then falls through to switching the
    // lines off and reporting the abort.
    if (m.ThreadStarted()) {
      WaitRadioActive();
      if (m.RadioActive() && !m.Finished()) {
        if (OnEngineRunning) OnEngineRunning();
        LogLineFlush(u"ZUV engine started");
        m.PostWork(setup_->ServerConn.ConnectOnStart);
      }
      WaitEngineEnded();
    }
  } catch (...) {
    // The lines never stay on: stop the engine, wait for its end, switch
    // them off, then let the failure travel on.
    m.Abort();
    // A second failure while waiting must not replace the first, which the rethrow below passes
    // on.
    try {
      WaitEngineEnded();
    } catch (...) {
    }
    RadioOff();
    throw;
  }
  // Comes before the report, so an exception raised while logging cannot leave the lines on.
  RadioOff();
  ReportEnd();
}
