/*
 * Asks a manager server for a password or sends it a registration, on a worker thread that owns
 * the whole exchange. Setters fill a locked settings block, the queue calls set a want flag and
 * wake the thread, and each pass turns a flag into a running state. The request then copies the
 * settings, connects, sends one line, reads one line and classifies the answer. Outcomes come back
 * as events raised on the worker thread, so handlers should be in place before a request is
 * queued. Two locks split the shared state: one guards settings and the received password, the
 * other the changes of request state.
 */
#include "proto/obx_zuv_dyn_pass.h"

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_punycode.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/waiters/obx_waiter2_base.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"

namespace {

// Byte limits of the tagged fields, in the manager's charset.
constexpr int32_t kEmailBytes = 100;
constexpr int32_t kPasswordBytes = 100;
constexpr int32_t kCallsignBytes = 37;
constexpr int32_t kBandChannelBytes = 22;
constexpr int32_t kDescriptionBytes = 50;
constexpr int32_t kCountryBytes = 64;
constexpr int32_t kCityBytes = 43;

// Trimmed, cut to n units (never inside a surrogate pair), trimmed again.
std::u16string TrimCutTrim(const std::u16string& s, size_t n) {
  // Trimming first keeps leading blanks from using up the limit. The second trim removes a blank
  // that the cut has left at the end.
  std::u16string t = TrimU(s);
  if (t.size() > n) {
    // With n = 50, a high surrogate at index 49 would lose its partner at index 50, so the text is
    // cut to 49 units instead.
    if (n > 0 && t[n - 1] >= 0xD800 && t[n - 1] <= 0xDBFF) --n;
    t.resize(n);
  }
  return TrimU(t);
}

// The limit counts encoded bytes, not characters, so in a multi-byte charset fewer characters fit.
std::string Limited(TAnsiUnicodeConverter& converter, const char* tag, int32_t bytes,
                    const std::u16string& text) {
  return TaggedField(tag, EncodeTextLimited(converter, bytes, text));
}

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

std::u16string MessageOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

}  // namespace

// Sends the texts twice: as tagged fields in the manager's charset, cut to byte limits, and as
// UTF-8 values gathered in U8TF. EA and PW go into U8TF without the 100-byte cut, so a long value
// or one the charset cannot express is still whole there.
std::string BuildPasswordRequestLine(const TZUVDynPassFields& f, TAnsiUnicodeConverter& converter) {
  const std::string port = std::to_string(f.ServerPort);
  std::string u8tf = Utf8TlvField('0', f.EA);
  u8tf += Utf8TlvField('1', f.PW);
  u8tf += Utf8TlvField('D', f.ServerHost);
  u8tf += TlvField('E', port);
  std::string line = "DP:";
  line += Limited(converter, "EA", kEmailBytes, f.EA);
  line += Limited(converter, "PW", kPasswordBytes, f.PW);
  line += TaggedField("Sr", HostToAscii(f.ServerHost));
  line += TaggedField("Pt", port);
  line += TaggedField("U8TF", u8tf);
  return line;
}

// The two copies of a text have separate limits: ON may take 50 UTF-16 units in U8TF but 37 bytes
// in its tagged field, so a 45-letter ASCII value is whole in the first and cut in the second. EA
// is the one value put into U8TF without a trim or cut.
std::string BuildRegistrationLine(const TZUVDynPassFields& f, TAnsiUnicodeConverter& converter) {
  std::string u8tf = Utf8TlvField('0', f.EA);
  u8tf += Utf8TlvField('2', TrimCutTrim(f.ON, 50));
  u8tf += Utf8TlvField('3', TrimCutTrim(f.BC, 36));
  u8tf += Utf8TlvField('4', TrimCutTrim(f.DS, 70));
  u8tf += Utf8TlvField('5', TrimCutTrim(f.NN, 64));
  u8tf += Utf8TlvField('6', TrimCutTrim(f.CT, 64));
  std::string line = "IG:";
  line += Limited(converter, "ON", kCallsignBytes, f.ON);
  line += Limited(converter, "EA", kEmailBytes, f.EA);
  line += Limited(converter, "BC", kBandChannelBytes, f.BC);
  line += Limited(converter, "DS", kDescriptionBytes, f.DS);
  line += Limited(converter, "NN", kCountryBytes, f.NN);
  line += Limited(converter, "CT", kCityBytes, f.CT);
  line += TaggedField("U8TF", u8tf);
  return line;
}

// Expects an answer already trimmed by the caller. Empty or "-" counts as a manager error; a
// single "A", or a text with a character outside ASCII letters and digits, is a rejection; the
// rest is the password itself. So "Ab12" is a password, while "A" and "Ab 12" are rejected.
TZUVManagerOutcome ClassifyPasswordAnswer(const std::u16string& answer) {
  TZUVManagerOutcome out;
  if (answer.empty() || answer == u"-") {
    out.Kind = TZUVManagerOutcome::mo_ManagerError;
    out.Code = kManagerErrorNoAnswer;
    out.Text = u"no answer";
    out.Answer = answer;
    return out;
  }
  // "A" would pass the alphanumeric test below, so it has to be ruled out here first.
  bool word = answer != u"A";
  for (const char16_t c : answer) word = word && IsAsciiAlnum(c);
  out.Kind = word ? TZUVManagerOutcome::mo_Password : TZUVManagerOutcome::mo_Rejected;
  if (word) out.Text = answer;
  return out;
}

// The comparison is exact and case-sensitive: "ok" or an empty line ends up as an unknown answer.
// The callsign is used only for the text of the "NU" error.
TZUVManagerOutcome ClassifyRegistrationAnswer(const std::u16string& answer,
                                              const std::u16string& callsign) {
  TZUVManagerOutcome out;
  out.Answer = answer;
  if (answer == u"OK") {
    out.Kind = TZUVManagerOutcome::mo_Registered;
    return out;
  }
  out.Kind = TZUVManagerOutcome::mo_ManagerError;
  if (answer == u"NU") {
    out.Code = kManagerErrorInUse;
    out.Text = u"Callsign/User \"" + callsign + u"\" already in use by someone else";
  } else if (answer == u"NOK") {
    out.Code = kManagerErrorWrongAuth;
    out.Text = u"Wrong auth value(s) or user is online";
  } else {
    out.Code = kManagerErrorUnknownAnswer;
    out.Text = u"got unknown answer";
    // The quotes make an empty or odd answer visible in the event.
    out.Answer = u"\"" + answer + u"\"";
  }
  return out;
}

// ---- The thread.

TZUVDynamicPassword::TZUVDynamicPassword(const TZUVConnectionMaker& maker, uint32_t retry_pause_ms)
    : maker_(maker),
      retry_pause_ms_(retry_pause_ms),
      connection_(maker.MakeConnection(false, "Dynamic password connection")) {
  converter_.SetOptions(maker.CharsetOptions());
  // Relays of the connection's events. A cancel or stop asked for just
  // before the connect's own reset (which drains a pending wake) would be
  // lost: when the connect starts, wake it again.
  connection_->SetOnResolve([this](const std::u16string& host, int32_t port) {
    if (StopRequested()) connection_->Wake();
    if (OnResolve) OnResolve(host, port);
  });
  connection_->SetOnConnected([this] {
    if (OnConnected) OnConnected();
  });
  connection_->SetOnConnectError([this](const std::u16string& text) {
    if (OnConnectError) OnConnectError(text);
  });
  connection_->SetOnProxyConnecting(
      [this](TZUVProxyType type, const std::u16string& host, int32_t port) {
        if (OnProxyConnecting) OnProxyConnecting(type, host, port);
      });
  connection_->SetOnProxyConnected([this] {
    if (OnProxyConnected) OnProxyConnected();
  });
  // Started last, because the new thread may run at once and needs the converter and the relays
  // set up. It touches no request until the first wake.
  thread_ = StartWorkerThread("Dynamic password", "dynpass", [this] {
    SetCurrentThreadName("dynpass");
    Execute();
  });
}

// Blocks until the worker has ended, so it must not run inside one of the events: a thread cannot
// join itself.
TZUVDynamicPassword::~TZUVDynamicPassword() {
  if (!finished_.load(std::memory_order_acquire)) Terminate();
  if (thread_.joinable()) thread_.join();
}

void TZUVDynamicPassword::SetCharset(const std::u16string& name) {
  // Checked here, so the caller hears of a bad name; the thread binds its
  // own converter when a request starts.
  CheckCharsetName(name, std::u16string(), 0);
  std::lock_guard<std::mutex> hold(fields_lock_);
  settings_.Charset = name;
}

std::u16string TZUVDynamicPassword::CharsetName() const {
  std::lock_guard<std::mutex> hold(fields_lock_);
  return settings_.Charset;
}

// A running request works on its own copy, so a change made meanwhile counts from the next request
// on, or from the next attempt if the current one is repeated after an error.
template <typename F>
void TZUVDynamicPassword::SetField(F&& set) {
  std::lock_guard<std::mutex> hold(fields_lock_);
  set(settings_);
}

void TZUVDynamicPassword::SetEA(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.EA = v; });
}
void TZUVDynamicPassword::SetON(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.ON = v; });
}
void TZUVDynamicPassword::SetBC(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.BC = v; });
}
void TZUVDynamicPassword::SetDS(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.DS = v; });
}
void TZUVDynamicPassword::SetNN(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.NN = v; });
}
void TZUVDynamicPassword::SetCT(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.CT = v; });
}
void TZUVDynamicPassword::SetPW(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.PW = v; });
}
void TZUVDynamicPassword::SetManagerHost(const std::u16string& v) {
  SetField([&](TSettings& s) { s.ManagerHost = v; });
}
void TZUVDynamicPassword::SetManagerPort(int32_t v) {
  SetField([&](TSettings& s) { s.ManagerPort = v; });
}
void TZUVDynamicPassword::SetUseProxy(uint8_t v) {
  SetField([&](TSettings& s) { s.UseProxy = v; });
}
void TZUVDynamicPassword::SetServerHost(const std::u16string& v) {
  SetField([&](TSettings& s) { s.Fields.ServerHost = v; });
}
void TZUVDynamicPassword::SetServerPort(int32_t v) {
  SetField([&](TSettings& s) { s.Fields.ServerPort = v; });
}
void TZUVDynamicPassword::SetResultDelay(int32_t ms) {
  SetField([&](TSettings& s) { s.ResultDelay = ms; });
}

// Empty from the start of a password request until that request succeeds; a registration leaves
// the value alone.
std::u16string TZUVDynamicPassword::ReceivedPassword() const {
  std::lock_guard<std::mutex> hold(fields_lock_);
  return received_;
}

// Raises "busy" once the thread has taken a request and not finished it. Before that the state is
// still idle, so a password request and a registration can both be pending, and queuing the same
// kind twice gives one request.
void TZUVDynamicPassword::Queue(std::atomic<bool>& wanted) {
  std::lock_guard<std::mutex> hold(request_lock_);
  if (state_.load(std::memory_order_acquire) != dps_Idle) throw Exception("busy");
  wanted.store(true, std::memory_order_release);
  // Under the lock: the thread drains pending wakes only after it took the
  // request under the same lock, so this wake can never abort the connect
  // of a request that started before it.
  connection_->Wake();
}

void TZUVDynamicPassword::QueuePasswordRequest() {
  Queue(want_password_);
}
void TZUVDynamicPassword::QueueRegistration() {
  Queue(want_registration_);
}

void TZUVDynamicPassword::Cancel() {
  {
    // With nothing running or pending the call does nothing. A flag set then would stay behind and
    // make the next request drop out as cancelled.
    std::lock_guard<std::mutex> hold(request_lock_);
    if (state_.load(std::memory_order_acquire) == dps_Idle &&
        !want_password_.load(std::memory_order_acquire) &&
        !want_registration_.load(std::memory_order_acquire)) {
      return;
    }
    cancel_.store(true, std::memory_order_release);
  }
  // A wake alone ends a connect or a wait but not a read: abort as well
  // (from this thread that only interrupts; the owner closes).
  connection_->Abort();
}

void TZUVDynamicPassword::Terminate() {
  // Both flags are set before the connection is interrupted, so that the thread finds them when
  // its wait or read ends. This one is never cleared again.
  terminated_.store(true, std::memory_order_release);
  cancel_.store(true, std::memory_order_release);
  connection_->AbortShutdown();
  connection_->Wake();
}

bool TZUVDynamicPassword::StopRequested() const {
  return cancel_.load(std::memory_order_acquire) || terminated_.load(std::memory_order_acquire);
}

// Called before the outcome event is raised, so a handler can queue the next request without
// getting "busy". State and flag change under one lock, so Cancel cannot see a half-finished
// change.
void TZUVDynamicPassword::FinishRequest() {
  std::lock_guard<std::mutex> hold(request_lock_);
  state_.store(dps_Idle, std::memory_order_release);
  cancel_.store(false, std::memory_order_release);
}

// One step of the worker loop: settle a cancel, take a pending request, then run it or sleep. If
// no flag is pending, the state left by a request that ended in an exception is still there, and
// that request runs again.
void TZUVDynamicPassword::Pass() {
  TZUVDynPassState state;
  {
    std::lock_guard<std::mutex> hold(request_lock_);
    // Cleans up for a cancelled request, which returns early with its state still set. Pending
    // requests are dropped with it. After Terminate the flag stays, so everything keeps seeing the
    // stop.
    if (cancel_.load(std::memory_order_acquire) && !terminated_.load(std::memory_order_acquire)) {
      cancel_.store(false, std::memory_order_release);
      want_password_.store(false, std::memory_order_release);
      want_registration_.store(false, std::memory_order_release);
      state_.store(dps_Idle, std::memory_order_release);
    }
    // Registration goes first. With both flags set, this pass runs the registration and leaves the
    // password flag; once that is finished, the next pass finds the flag and needs no new wake.
    if (want_registration_.exchange(false, std::memory_order_acq_rel)) {
      state_.store(dps_Registration, std::memory_order_release);
    } else if (want_password_.exchange(false, std::memory_order_acq_rel)) {
      state_.store(dps_Password, std::memory_order_release);
    }
    state = state_.load(std::memory_order_acquire);
  }
  switch (state) {
    case dps_Idle:
      // Returns after a wake without doing anything; the next pass picks up the flag. Queue sets
      // the flag before it wakes, so a wake means the request can already be seen.
      connection_->WaitWake(kWaitInfinite);
      break;
    case dps_Password:
    case dps_Registration:
      RunRequest(state);
      break;
    default:
      state_.store(dps_Idle, std::memory_order_release);
      break;
  }
}

// Failures split in two. A connect error of the types caught below finishes the request and is
// reported once; an exception from a later step leaves the state set and goes up to Execute, which
// pauses and repeats the request.
void TZUVDynamicPassword::RunRequest(TZUVDynPassState kind) {
  const bool password = kind == dps_Password;
  TSettings s;
  {
    std::lock_guard<std::mutex> hold(fields_lock_);
    s = settings_;
    // Cleared with the copy under one lock, so an older password cannot be taken for the result of
    // this request.
    if (password) received_.clear();
  }
  if (!s.Charset.empty()) converter_.SetCharset(s.Charset);

  // Wakes left from the queue calls (both requests queued, say) must not
  // abort this connect; a cancel or stop is seen through its flag.
  connection_->ResetWake();
  // This and the later early returns skip FinishRequest and raise no outcome event; the next pass
  // resets the state.
  if (StopRequested()) return;
  try {
    connection_->SetHost(s.ManagerHost);
    connection_->SetPort(s.ManagerPort);
    maker_.ApplyConnectionSettings(*connection_, s.UseProxy);
    connection_->SetRaiseOnPeerClose(password);
    connection_->Connect();
  } catch (const EZUVErrorConnectionProxy& e) {
    connection_->Abort();
    if (StopRequested()) return;
    FinishRequest();
    if (OnProxyError) OnProxyError(e.Code(), MessageOf(e));
    return;
  } catch (const Exception& e) {
    connection_->Abort();
    // A connect ended by Cancel or Terminate is no failure of the manager.
    if (StopRequested()) return;
    FinishRequest();
    if (OnConnectError) OnConnectError(MessageOf(e));
    return;
  }

  std::string answer;
  try {
    const std::string line = password ? BuildPasswordRequestLine(s.Fields, converter_)
                                      : BuildRegistrationLine(s.Fields, converter_);
    // Shows the line as decoded back from the manager's charset, so cut texts appear as they are
    // sent. It is raised before the write, while the registration event waits until the flush is
    // done.
    if (password && OnPasswordRequestSent) OnPasswordRequestSent(converter_.AnsiToUnicode(line));
    const std::string wire = line + "\r\n";
    connection_->WriteAll(wire.data(), static_cast<int32_t>(wire.size()));
    connection_->Flush();
    if (!password && OnRegistrationSent) OnRegistrationSent(converter_.AnsiToUnicode(line));
    connection_->ReadLine(answer, kDynPassAnswerLineMax);
  } catch (...) {
    // Closes the socket before the exception leaves, so the repeated attempt starts from a closed
    // connection.
    connection_->Abort();
    throw;
  }
  // Closed before anything else: the result delay waits on the connection's
  // waiter, which refuses while the socket is registered.
  connection_->Abort();
  // An abort ends the read with what it had: that is no answer to judge.
  if (StopRequested()) return;

  const std::u16string text = converter_.AnsiToUnicode(TrimA(answer));
  if (!password) {
    const TZUVManagerOutcome out = ClassifyRegistrationAnswer(text, s.Fields.ON);
    FinishRequest();
    if (out.Kind == TZUVManagerOutcome::mo_Registered) {
      if (OnRegistered) OnRegistered();
    } else if (OnManagerError) {
      OnManagerError(out.Code, out.Text, out.Answer);
    }
    return;
  }
  const TZUVManagerOutcome out = ClassifyPasswordAnswer(text);
  if (out.Kind == TZUVManagerOutcome::mo_ManagerError) {
    FinishRequest();
    if (OnManagerError) OnManagerError(out.Code, out.Text, out.Answer);
    return;
  }
  if (out.Kind == TZUVManagerOutcome::mo_Rejected) {
    FinishRequest();
    if (OnPasswordRejected) OnPasswordRejected(s.Fields.PW);
    return;
  }
  // Zero or a negative delay hands the password over at once. The state is still busy here, so new
  // requests are refused, and a cancel during the wait discards the password before it is stored.
  if (s.ResultDelay > 0) {
    connection_->WaitWake(static_cast<uint32_t>(s.ResultDelay));
    if (StopRequested()) return;
  }
  {
    // Stored before the state turns idle and the event fires, so a handler that calls
    // ReceivedPassword already gets the new value.
    std::lock_guard<std::mutex> hold(fields_lock_);
    received_ = out.Text;
  }
  FinishRequest();
  if (OnPasswordReceived) OnPasswordReceived(out.Text);
}

void TZUVDynamicPassword::Execute() {
  running_.store(true, std::memory_order_release);
  try {
    // Sleeps until the first request or Terminate, which leaves the owner time to set events and
    // fields after construction.
    connection_->WaitWake(kWaitInfinite);
    while (!terminated_.load(std::memory_order_acquire)) {
      try {
        Pass();
      } catch (const std::exception& e) {
        connection_->Abort();
        // A failure brought on by Cancel or Terminate is none of the manager's.
        if (StopRequested()) continue;
        if (OnThreadError) OnThreadError(MessageOf(e));
        // The request is made again, but not at once: a manager that
        // accepts and closes must not get a storm of connections.
        if (state_.load(std::memory_order_acquire) != dps_Idle && !StopRequested()) {
          // Skipped when the state is idle: the exception then came after the request was
          // finished, for instance from an outcome handler, and there is nothing to repeat. A wake
          // ends the pause early.
          connection_->WaitWake(retry_pause_ms_);
        }
      }
    }
  } catch (...) {
    // Anything else ends the thread.
  }
  connection_->Abort();
  running_.store(false, std::memory_order_release);
  // Set last, after the connection is closed; the destructor reads it to decide whether the thread
  // still has to be told to stop.
  finished_.store(true, std::memory_order_release);
}
