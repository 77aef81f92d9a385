#include "proto/obx_zuv_cli_checkmain.h"

#include <cxxabi.h>

#include <cstdlib>
#include <optional>
#include <typeinfo>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/waiters/obx_waiter2_base.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"

namespace {

// The class name of an exception as the program spells it ("EZUVError...").
std::u16string ClassNameOf(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::u16string out = WidenLatin1(status == 0 && name != nullptr ? name : mangled);
  std::free(name);
  return out;
}

std::u16string MessageOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

}  // namespace

std::string BuildCheckRequest(int32_t version, TAnsiUnicodeConverter& converter) {
  TZUVAccount account;
  ClearAccount(account);
  account.EMailAddress = u"@";
  account.CharsetName = u"ASCII";
  account.ClientType = clt_PC;
  const TZUVLoginInfo anonymous(account);
  return BuildLoginRequest(version, anonymous, std::u16string(), 0, converter, std::nullopt);
}

void ValidateCheckAnswer(const std::string& line1, const std::string& line2) {
  int32_t number = 0;
  if (!TryParseIntA(line1, number)) {
    RaiseZuvInvalidServerResponse(u"Invalid last client version", line1);
  }
  TTaggedField items[kCheckTagTableSize];
  TTaggedFields table;
  table.Items = items;
  table.Capacity = kCheckTagTableSize;
  // A format error counts as no field: such a line is no Zuv server's.
  const int32_t count = ParseTaggedFields(table, line2.data(), static_cast<int32_t>(line2.size()));
  if (count < 1 || FindTaggedField(table, "SV", 2) == nullptr ||
      FindTaggedField(table, "AL", 2) == nullptr) {
    RaiseZuvInvalidServerResponse(u"Could be not ZUV server", line2);
  }
}

TZUVCheckMain::TZUVCheckMain(const TZUVConnectionMaker& maker, const TZUVSetupData& settings,
                             uint32_t pause_ms, uint32_t interval_unit_ms)
    : maker_(maker),
      pause_ms_(pause_ms),
      interval_unit_ms_(interval_unit_ms),
      connection_(maker.MakeConnection(true, "Server checker connection")) {
  SetInterval(settings.ServerWork.CheckServerInterval);
  converter_.SetOptions(maker.CharsetOptions());
  // A command queued or a stop asked for between the check of the queue and
  // the connect's own reset (which drains a pending wake) would be lost;
  // the connect tells us when it starts, and we wake it again then.
  connection_->SetOnResolve([this](const std::u16string&, int32_t) {
    if (terminated_.load(std::memory_order_acquire) || queue_.Count() > 0) connection_->Wake();
  });
  thread_ = StartWorkerThread("Server checker", "checker", [this] {
    SetCurrentThreadName("checker");
    Execute();
  });
}

TZUVCheckMain::~TZUVCheckMain() {
  if (!finished_.load(std::memory_order_acquire)) Terminate();
  if (thread_.joinable()) thread_.join();
}

void TZUVCheckMain::SetInterval(int32_t seconds) {
  const int32_t s = ClampCheckServerInterval(seconds);
  interval_sec_.store(s, std::memory_order_relaxed);
  interval_ms_.store(static_cast<uint32_t>(s) * interval_unit_ms_, std::memory_order_relaxed);
}

void TZUVCheckMain::SetServerContext(TZUVLinkAttr* attr) {
  link_attr_.store(attr, std::memory_order_release);
}

void TZUVCheckMain::Queue(TZUVCheckerCommandKind kind) {
  queue_.PushCommand(kind);
  connection_->Wake();
}

void TZUVCheckMain::StartCheck(uint8_t) {
  Queue(chk_CheckMain);
}
void TZUVCheckMain::StartAlternateCheck() {
  Queue(chk_Alternate);
}
void TZUVCheckMain::StopCheck() {
  Queue(chk_Stop);
}

void TZUVCheckMain::Terminate() {
  terminated_.store(true, std::memory_order_release);
  connection_->Abort();
  connection_->AbortShutdown();
  connection_->Wake();
}

void TZUVCheckMain::SetMode(TZUVCheckMode mode) {
  if (mode_.load(std::memory_order_relaxed) == mode) return;
  mode_.store(mode, std::memory_order_release);
  counter_.store(kCheckSuccessesNeeded, std::memory_order_release);
  side_.store(chks_Main, std::memory_order_release);
}

void TZUVCheckMain::ApplyCommands() {
  TZUVCheckerCommandKind kinds[kCheckerCommandsPerPass];
  const int32_t n = queue_.TakeCommands(kinds, kCheckerCommandsPerPass);
  for (int32_t i = 0; i < n; ++i) {
    switch (kinds[i]) {
      case chk_CheckMain:
        SetMode(chkm_Main);
        break;
      case chk_Alternate:
        SetMode(chkm_Alternate);
        break;
      case chk_Stop:
        mode_.store(chkm_Idle, std::memory_order_release);
        break;
    }
  }
}

void TZUVCheckMain::FlipSideInAlternateMode() {
  if (mode_.load(std::memory_order_relaxed) != chkm_Alternate) return;
  const TZUVCheckSide side = side_.load(std::memory_order_relaxed);
  side_.store(side == chks_Main ? chks_Backup : chks_Main, std::memory_order_release);
}

TZUVCheckMain::TCheckOutcome TZUVCheckMain::RunCheck() {
  TZUVLinkAttr* attr = link_attr_.load(std::memory_order_acquire);
  TZUVServer* server = attr != nullptr ? attr->Server() : nullptr;
  if (server == nullptr) throw Exception("server is not assigned");
  // One consistent view per check: the protocol thread may change the
  // backup address or the version at any moment.
  const TZUVServerSnapshot entry = server->Snapshot();
  const int32_t version = attr->Version();
  const TZUVLoginInfo* info = attr->LoginInfo();
  const std::u16string charset =
      info != nullptr && !info->CharsetName().empty() ? info->CharsetName() : u"ASCII";

  const TZUVCheckSide side = side_.load(std::memory_order_relaxed);
  const bool main = side == chks_Main;
  const std::u16string host = main ? entry.Host : entry.BackupHost;
  const int32_t port = main ? entry.Port : entry.BackupPort;
  const uint8_t use_proxy = main ? entry.MainServerUseProxy : entry.BackupServerUseProxy;

  try {
    connection_->SetHost(host);
    connection_->SetPort(port);
    maker_.ApplyConnectionSettings(*connection_, use_proxy);
    connection_->Connect();
    const int32_t code = connection_->LastErrorCode();
    if (code != 0) RaiseZuvConnectError(SocketErrorText(code));

    converter_.SetCharset(charset);
    const std::string request = BuildCheckRequest(version, converter_);
    connection_->WriteAll(request.data(), static_cast<int32_t>(request.size()));
    connection_->Flush();
    std::string line1;
    std::string line2;
    connection_->ReadLine(line1, kCheckAnswerLineMax);
    connection_->ReadLine(line2, kCheckAnswerLineMax);
    if (terminated_.load(std::memory_order_acquire)) {
      connection_->Abort();
      return cho_Dropped;
    }
    ValidateCheckAnswer(line1, line2);
  } catch (const EZUVErrorConnectAborted&) {
    // Only this checker wakes its connection (a command or a stop): such a
    // connect says nothing about the server. The next pass applies the
    // commands and, while still checking, probes again at once.
    connection_->Abort();
    return cho_Dropped;
  } catch (const Exception& e) {
    connection_->Abort();
    if (terminated_.load(std::memory_order_acquire)) return cho_Dropped;
    if (OnCheckResult) OnCheckResult(side, host, port, false, MessageOf(e));
    FlipSideInAlternateMode();
    counter_.store(kCheckSuccessesNeeded, std::memory_order_release);
    return cho_Interval;
  }

  connection_->Abort();
  if (OnCheckResult) OnCheckResult(side, host, port, true, u"OK");
  int32_t counter = counter_.load(std::memory_order_relaxed);
  if (counter > 0) counter_.store(--counter, std::memory_order_release);
  if (counter != 0) return cho_Pause;
  if (OnServerOnline) OnServerOnline(side);
  FlipSideInAlternateMode();
  return cho_Interval;
}

void TZUVCheckMain::WaitUnlessQueued(uint32_t ms) {
  // One wake announces any number of commands, and a pass takes at most 16:
  // with more queued, the wake is already spent, so do not sleep on it.
  if (queue_.Count() > 0) return;
  connection_->WaitWake(ms);
}

void TZUVCheckMain::Execute() {
  running_.store(true, std::memory_order_release);
  try {
    connection_->WaitWake(kWaitInfinite);
    while (!terminated_.load(std::memory_order_acquire)) {
      try {
        ApplyCommands();
        if (mode_.load(std::memory_order_relaxed) == chkm_Idle) {
          WaitUnlessQueued(kWaitInfinite);
          continue;
        }
        const TCheckOutcome outcome = RunCheck();
        if (terminated_.load(std::memory_order_acquire)) break;
        if (outcome == cho_Interval) {
          WaitUnlessQueued(interval_ms_.load(std::memory_order_relaxed));
        } else if (outcome == cho_Pause) {
          WaitUnlessQueued(pause_ms_);
        }
      } catch (const std::exception& e) {
        // The connection may still be open: close it, so the wait below is
        // allowed, and pause rather than fail again at once.
        connection_->Abort();
        if (OnError) OnError(ClassNameOf(e) + u": " + MessageOf(e));
        if (!terminated_.load(std::memory_order_acquire)) connection_->WaitWake(pause_ms_);
      }
    }
  } catch (...) {
    // Anything else ends the thread.
  }
  connection_->Abort();
  finished_.store(true, std::memory_order_release);
}
