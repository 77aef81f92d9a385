/*
 * Sends one command to the daemon on this machine over a loopback TCP connection and turns the
 * answer into console text and an exit code. A builder makes the request line, one of the
 * SendChannelCommand functions creates a communicator for it, and Exchange checks the line,
 * connects, sends, reads the answer and closes. A builder returns an empty string for a parameter
 * it does not accept, and the send functions turn that into -1 before a socket is made. Two
 * results travel side by side: the socket error, and the daemon's answer, which counts only when
 * the socket error is 0.
 */
#include "app/obx_zuv_command_client.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_blcksock.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_clients.h"

namespace {

// Negative, so it cannot be mistaken for one of the errno codes it is tested beside in
// FamilyUnavailable.
constexpr int32_t kHostNotFound = -7;
constexpr int32_t kExitSocketError = 16;
constexpr int32_t kExitClientList = 17;
constexpr char16_t kClientListTemplate[] = u"VMLOCBDNI";

std::string Field(const std::u16string& text) {
  // The text becomes UTF-8 before it gets its length prefix, so the prefix is made from the bytes
  // that go out and not from the UTF-16 units.
  return HexLengthPrefixed(UnicodeToUtf8Iconv(text));
}

const char* OnOffSuffix(bool on) {
  return on ? "1" : "0";
}

// Mute and block share their form.
std::string TimedRequest(const char* prefix, const std::u16string& client, int32_t time,
                         bool on) {
  // Muting for 60 gives "00D:00", the length-prefixed decimal text "60", the client field and "1".
  // Unmuting gives "00D:00", "00", the client field and "0".
  std::string line = std::string(prefix) + "00";
  // A time counts only when switching on; switching off, or a time below 1, sends the empty field
  // "00", so the client field keeps its place in the order.
  if (on && time >= 1) {
    line += HexLengthPrefixed(std::to_string(time));
  } else {
    line += "00";
  }
  return line + Field(client) + OnOffSuffix(on);
}

// A code by which the other address family is the better report: the
// preferred one is not there at all on this machine.
bool FamilyUnavailable(int32_t code) {
  // A refused connection is not in this list on purpose of the rule above: it shows that the
  // address family works, so Connect keeps it as the error to report.
  return code == kHostNotFound || code == EAFNOSUPPORT || code == EADDRNOTAVAIL ||
         code == ENETUNREACH;
}

// Lines read from the communicator's socket.
class TSocketLines : public TZUVAnswerLineSource {
 public:
  // Holds a reference only, so the source must not outlive the socket; Exchange makes it on the
  // stack for one answer.
  explicit TSocketLines(TTCPBlockSocket& socket) : socket_(socket) {}
  int32_t ReadLine(int32_t timeout_ms, std::string& line) override {
    // The text is of use only when the returned code is 0; both readers below check the code
    // before they look at the line.
    line = socket_.RecvString(timeout_ms);
    return socket_.LastError();
  }
  // ReadChannelAnswer takes its time from the source and not from the system, so another source
  // can bring its own clock for the time limit.
  uint32_t Now() override { return GetTickMs(); }

 private:
  TTCPBlockSocket& socket_;
};

}  // namespace

// ==== Request lines ==========================================================

std::u16string CutChannelText(const std::u16string& text, int32_t max) {
  // The limit counts UTF-16 units, not bytes or visible characters, and a negative one is taken as
  // 0, which gives an empty text.
  if (max < 0) max = 0;
  if (text.size() <= static_cast<size_t>(max)) return text;
  // With max 3 and the units a, b, high surrogate, low surrogate, c, the cut would fall inside the
  // pair; n drops to 2 and the result is "ab".
  size_t n = static_cast<size_t>(max);
  // A high surrogate as the last unit would lose its partner.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return text.substr(0, n);
}

std::string ChannelMessageRequest(const std::u16string& recipient, const std::u16string& text) {
  // Recipient and text that are too long are shortened without notice, not refused.
  return "00U:00" + Field(CutChannelText(recipient, kZUVChannelRecipientMax)) +
         Field(CutChannelText(text, kZUVChannelTextMax));
}

std::string ChannelCarrierRequest(bool on) {
  return on ? "00a:01" : "00a:00";
}

namespace {

std::string SwitchRequest(const char* prefix, int32_t param) {
  // For the prefix "00K:" the results are "00K:001", "00K:000" and, for -1, "00K:00?". Any other
  // value gives an empty line, which is never sent.
  switch (param) {
    case 1:
      return std::string(prefix) + "001";
    case 0:
      return std::string(prefix) + "000";
    case -1:
      return std::string(prefix) + "00?";
    default:
      return std::string();
  }
}

}  // namespace

std::string ChannelConnRequest(int32_t param) {
  return SwitchRequest("00K:", param);
}

std::string ChannelTalkRequest(int32_t param) {
  return SwitchRequest("00L:", param);
}

std::string ChannelNoticeSetRequest(const std::u16string& text) {
  // The notice is not shortened here, so one that is too long for a request line ends in Exchange
  // with fsca_InvalidParameter.
  return "00I:00" + Field(text);
}

std::string ChannelRadioRequest(int32_t sub) {
  // The low six bits hold the function and the bits above them the action. For 0x42 the function
  // is 2 and the action 0x40, which gives "00e:42".
  const int32_t function = sub & 0x3F;
  const int32_t action = sub & ~0x3F;
  // With these limits the largest value let through is 0x83, so two hex digits are enough below.
  // Negative values and 0xC1 or 0x101 fail on the action or the function.
  if (function < 1 || function > 3 || (action != 0 && action != 0x40 && action != 0x80)) {
    return std::string();
  }
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("00e:") + kHex[(sub >> 4) & 15] + kHex[sub & 15];
}

std::string ChannelWorkRequest(int32_t param) {
  // The range keeps the number to one digit, which the fixed "0" in front of it relies on.
  if (param < 0 || param > 2) return std::string();
  return "00h:0" + std::to_string(param);
}

std::string ChannelMoveRequest(const std::u16string& client, const std::u16string& network,
                               int32_t time) {
  // Here the client field comes straight after the prefix, and the time goes last through
  // HexEncodeLength, not as decimal text as in TimedRequest. A negative time is sent as 0.
  return "00S:" + Field(client) + "00" + Field(network) +
         HexEncodeLength(time < 0 ? 0 : time);
}

std::string ChannelRightRequest(const std::u16string& email, bool add) {
  return "00G:00" + Field(email) + OnOffSuffix(add);
}

std::string ChannelRightMarkRequest(const std::u16string& email, bool mark) {
  return "00H:00" + Field(email) + OnOffSuffix(mark);
}

std::string ChannelAdminRequest(const std::u16string& client, bool add) {
  return "00F:00" + Field(client) + OnOffSuffix(add);
}

std::string ChannelMuteRequest(const std::u16string& client, int32_t time, bool on) {
  return TimedRequest("00D:", client, time, on);
}

std::string ChannelBlockRequest(const std::u16string& client, int32_t time, bool on) {
  return TimedRequest("00E:", client, time, on);
}

std::string ChannelLogTextRequest(const std::u16string& text) {
  return "00W:" + Field(CutChannelText(text, kZUVChannelTextMax));
}

std::string ChannelPlainRequest(char letter) {
  // Letters are case-sensitive, and those that need parameters are missing from this list, so
  // asking for one of them here gives an empty line and not a half-built request.
  switch (letter) {
    case 'B':
    case 'C':
    case 'J':
    case 'M':
    case 'R':
    case 'X':
    case 'f':
    case 'g':
    case 'n':
      return std::string("00") + letter + ":00";
    case 'T':
      return "00T:0000";
    default:
      return std::string();
  }
}

std::string ChannelRequestLine(const TZUVChannelRequest& q) {
  // Only 1 means on; 0, -1 and all other values mean off for the letters that use this flag. K, L,
  // e and h get the raw Param because they know more than two states.
  const bool on = q.Param == 1;
  switch (q.Letter) {
    case 'D':
      return ChannelMuteRequest(q.ClientId, q.Time, on);
    case 'E':
      return ChannelBlockRequest(q.ClientId, q.Time, on);
    case 'F':
      return ChannelAdminRequest(q.ClientId, on);
    case 'G':
      return ChannelRightRequest(q.Email, on);
    case 'H':
      return ChannelRightMarkRequest(q.Email, on);
    case 'I':
      return ChannelNoticeSetRequest(q.Text);
    case 'K':
      return ChannelConnRequest(q.Param);
    case 'L':
      return ChannelTalkRequest(q.Param);
    case 'S':
      return ChannelMoveRequest(q.ClientId, q.Network, q.Time);
    case 'U':
      return ChannelMessageRequest(q.Recipient, q.Text);
    case 'W':
      return ChannelLogTextRequest(q.Text);
    case 'a':
      return ChannelCarrierRequest(on);
    case 'e':
      return ChannelRadioRequest(q.Param);
    case 'h':
      return ChannelWorkRequest(q.Param);
    default:
      return ChannelPlainRequest(q.Letter);
  }
}

// ==== Reading an answer ======================================================

int32_t ReadChannelAnswer(TZUVAnswerLineSource& source, bool counted, int32_t first_timeout_ms,
                          TZUVChannelCommandAnswer& answer, std::vector<std::string>& lines) {
  // Both results are reset first, so a return with a socket error leaves no lines or answer from
  // an earlier call.
  lines.clear();
  answer = fsca_NoAnswer;
  std::string first;
  int32_t error = source.ReadLine(first_timeout_ms, first);
  // A timeout on the first line is returned as a socket error; a timeout on a later line becomes
  // fsca_AnswerTimeout with return value 0, since the daemon did answer.
  if (error != 0) return error;
  if (!counted) {
    answer = ClassifyOneLineAnswer(first);
    return 0;
  }
  int32_t count = 0;
  answer = ClassifyCountedAnswer(first, count);
  // A refusal or an empty list has no lines to follow, and waiting for one would only run into the
  // timeout.
  if (answer != fsca_OK || count <= 0) return 0;
  // The count is at most kZUVChannelMaxAnswerCount, so the total fits.
  const int64_t total = ChannelCountedAnswerTimeMs(count);
  const uint32_t start = source.Now();
  // Lines are gathered here and handed over only when all have come, so the caller never gets part
  // of a list.
  std::vector<std::string> got;
  for (int32_t i = 0; i < count; ++i) {
    // All lines share one time budget that starts after the count line. With a total of 5000 ms
    // and 1200 ms gone, the next read may take 3800 ms; at 5000 the loop stops, so a read is never
    // started with 0 or less.
    const int64_t elapsed = TicksElapsed(start, source.Now());
    if (elapsed >= total) {
      answer = fsca_AnswerTimeout;
      return 0;
    }
    std::string line;
    error = source.ReadLine(static_cast<int32_t>(total - elapsed), line);
    if (error == kZUVSocketTimedOut) {
      answer = fsca_AnswerTimeout;
      return 0;
    }
    if (error != 0) return error;
    got.push_back(std::move(line));
  }
  lines = std::move(got);
  return 0;
}

int32_t ReadChannelAnswerWithReason(TZUVAnswerLineSource& source, int32_t first_timeout_ms,
                                    int32_t reason_timeout_ms, TZUVChannelCommandAnswer& answer,
                                    std::string& reason) {
  reason.clear();
  std::vector<std::string> none;
  const int32_t error = ReadChannelAnswer(source, false, first_timeout_ms, answer, none);
  // Only fsca_OperationError is followed by a reason line; for other answers a second read would
  // wait for nothing.
  if (error != 0 || answer != fsca_OperationError) return error;
  std::string line;
  // The daemon's verdict is already known, so a failed read here is not an error: the reason just
  // stays empty.
  if (source.ReadLine(reason_timeout_ms, line) == 0) reason = std::move(line);
  return 0;
}

// ==== The exchange ===========================================================

TZUVCommandCommunicator::TZUVCommandCommunicator(const TZUVCommandParams& settings)
    : port_(settings.CommandPort),
      prefer_ipv4_(settings.CommandConnectPreferIPv4),
      ip_version_(settings.CommandListenIPVersion),
      socket_(std::make_unique<TTCPBlockSocket>()) {
  // The socket leaves its waiting to waiter_, so a new handle must be registered before a wait can
  // work. A registration of an earlier handle goes first, and its pointer is cleared before
  // Unregister, so it is not used again if that call throws. The callbacks capture this, so the
  // object must stay at its address while the socket lives.
  socket_->OnExtSocketCreated = [this](TBlockSocket*, int32_t handle) {
    if (registration_ != nullptr) {
      TWaitResource* old = registration_;
      registration_ = nullptr;
      waiter_.Unregister(old);
    }
    registration_ = waiter_.Register(nullptr, handle);
  };
  socket_->OnExtCanRead = [this](TBlockSocket*, uint32_t timeout, int32_t& err) {
    return WaitReady(kWaitReadBits, timeout, err);
  };
  socket_->OnExtCanWrite = [this](TBlockSocket*, uint32_t timeout, int32_t& err) {
    return WaitReady(kWaitWriteBits, timeout, err);
  };
  // A pending connect is finished when the socket becomes writable, so the write wait serves for
  // it too.
  socket_->OnExtCanConnect = socket_->OnExtCanWrite;
}

TZUVCommandCommunicator::~TZUVCommandCommunicator() {
  // An exception leaving a destructor would end the program, so errors while closing are dropped.
  try {
    CloseSocket();
  } catch (...) {
  }
}

bool TZUVCommandCommunicator::WaitReady(uint8_t interest, uint32_t timeout, int32_t& err) {
  // Each return of false sets err to a non-zero code, as the socket would otherwise have no cause
  // to report.
  if (registration_ == nullptr) {
    err = EINVAL;
    return false;
  }
  bool ready = false;
  TWaiterResult result = wr_Error;
  try {
    waiter_.SetInterest(registration_, interest);
    TWaitParams params;
    // An infinite wait is passed on as it is; a finite one is held to kWaitMaxTimeout.
    params.Timeout = timeout == kWaitInfinite ? kWaitInfinite : std::min(timeout, kWaitMaxTimeout);
    params.OnEvent = [&ready, interest](TWaitEvent& e) {
      // Only the bits asked for count as ready. A wait that ends with other events alone falls to
      // the default case below and gives EINVAL.
      if ((e.ReadySet & interest) != 0) ready = true;
    };
    result = waiter_.Wait(params);
    waiter_.SetInterest(registration_, 0);
  } catch (const std::exception&) {
    err = EINVAL;
    return false;
  }
  if (ready) return true;
  switch (result) {
    case wr_Timeout:
      err = kZUVSocketTimedOut;
      break;
    case wr_Interrupt:
      err = EINTR;
      break;
    case wr_Error:
      err = waiter_.LastError() != 0 ? waiter_.LastError() : EINVAL;
      break;
    default:
      err = EINVAL;
      break;
  }
  return false;
}

void TZUVCommandCommunicator::CloseSocket() {
  // The handle leaves the waiter before it is closed, because the system may give the same number
  // to a new descriptor. Calling this again is harmless, since both steps check that there is
  // something to release.
  if (registration_ != nullptr) {
    TWaitResource* old = registration_;
    registration_ = nullptr;
    waiter_.Unregister(old);
  }
  if (socket_->Handle() >= 0) {
    socket_->SetReuseAddr(true);
    socket_->CloseSocket();
  }
}

int32_t TZUVCommandCommunicator::ConnectTo(bool ipv6) {
  // Drops what an earlier attempt left, so Connect can try the second address family on the same
  // socket object.
  CloseSocket();
  TZUVLinkSettings link;
  link.ConnectTimeout = kConnectTimeoutMs;
  link.PreferIPV4 = ipv6 ? 0 : 1;
  link.OnlyPrefered = 1;
  ApplyProxySettings(*socket_, link);
  socket_->SetFamily(ipv6 ? SF_IP6 : SF_IP4);
  socket_->SetReuseAddr(true);
  socket_->SetTcpNoDelay(true);
  // Errors from setting the options above are forgotten here, so the code returned at the end
  // comes from the steps that follow.
  socket_->ClearLastError();
  socket_->SetNonBlockMode(false);
  // One budget for a whole answer line, however it is split.
  socket_->InterPacketTimeout = false;
  // Numeric loopback addresses need no name lookup, and they reach only a daemon on this machine.
  socket_->Connect(ipv6 ? u"::1" : u"127.0.0.1", IntToStrU(port_));
  return socket_->LastError();
}

int32_t TZUVCommandCommunicator::Connect() {
  switch (ip_version_) {
    case ipver_4:
      return ConnectTo(false);
    case ipver_6:
      return ConnectTo(true);
    default:
      break;
  }
  // Any setting other than a fixed version tries both families, the preferred one first.
  const bool first_ipv6 = !prefer_ipv4_;
  const int32_t first = ConnectTo(first_ipv6);
  if (first == 0) return 0;
  const int32_t second = ConnectTo(!first_ipv6);
  if (second == 0) return 0;
  // If IPv6 is preferred but gives EAFNOSUPPORT and IPv4 is refused, the refusal is reported. If
  // the preferred family was itself refused, its error stays, whatever the second attempt gave.
  return FamilyUnavailable(first) ? second : first;
}

int32_t TZUVCommandCommunicator::Exchange(const std::string& request, TAnswerForm form,
                                          TZUVChannelCommandAnswer& answer,
                                          std::vector<std::string>& lines) {
  lines.clear();
  answer = fsca_NoAnswer;
  // The daemon closes without a word on a request it cannot read; the user
  // is told so here instead of seeing a socket error. Its limit counts the
  // CR that goes out with the line.
  TZUVChannelRequest parsed;
  if (request.size() + 1 > static_cast<size_t>(kZUVChannelMaxRequestLength) ||
      !ParseChannelRequest(request, parsed)) {
    // Returns 0 because no socket failed; the fault is in the answer, and no connection has been
    // opened.
    answer = fsca_InvalidParameter;
    return 0;
  }
  int32_t error = Connect();
  if (error == 0) {
    socket_->SendString(request + "\r\n");
    error = socket_->LastError();
  }
  if (error == 0) {
    TSocketLines source(*socket_);
    if (form == TAnswerForm::WithReason) {
      std::string reason;
      error =
          ReadChannelAnswerWithReason(source, kAnswerTimeoutMs, kAnswerTimeoutMs, answer, reason);
      if (!reason.empty()) lines.push_back(std::move(reason));
    } else {
      error =
          ReadChannelAnswer(source, form == TAnswerForm::Counted, kAnswerTimeoutMs, answer, lines);
    }
  }
  // The connection serves one request only. The error is already in a local variable, so closing
  // cannot change what is returned.
  CloseSocket();
  return error;
}

int32_t TZUVCommandCommunicator::Execute(const std::string& request,
                                         TZUVChannelCommandAnswer& answer) {
  std::vector<std::string> lines;
  return Exchange(request, TAnswerForm::OneLine, answer, lines);
}

int32_t TZUVCommandCommunicator::ExecuteList(const std::string& request,
                                             TZUVChannelCommandAnswer& answer,
                                             std::vector<std::string>& lines) {
  return Exchange(request, TAnswerForm::Counted, answer, lines);
}

int32_t TZUVCommandCommunicator::ExecuteWithReason(const std::string& request,
                                                   TZUVChannelCommandAnswer& answer,
                                                   std::string& reason) {
  std::vector<std::string> lines;
  const int32_t error = Exchange(request, TAnswerForm::WithReason, answer, lines);
  // Exchange has no separate result for the reason and passes it as the single entry of lines; no
  // entry means that none came.
  reason = lines.empty() ? std::string() : lines.front();
  return error;
}

int32_t SendChannelCommand(const TZUVCommandParams& settings, const std::string& request,
                           TZUVChannelCommandAnswer& answer) {
  // On -1 the answer is left as the caller had it, so the return value must be checked first.
  if (request.empty()) return -1;
  TZUVCommandCommunicator c(settings);
  return c.Execute(request, answer);
}

int32_t SendChannelCommandList(const TZUVCommandParams& settings, const std::string& request,
                               TZUVChannelCommandAnswer& answer, std::vector<std::string>& lines) {
  lines.clear();
  if (request.empty()) return -1;
  TZUVCommandCommunicator c(settings);
  return c.ExecuteList(request, answer, lines);
}

int32_t SendChannelCommandWithReason(const TZUVCommandParams& settings, const std::string& request,
                                     TZUVChannelCommandAnswer& answer, std::string& reason) {
  reason.clear();
  if (request.empty()) return -1;
  TZUVCommandCommunicator c(settings);
  return c.ExecuteWithReason(request, answer, reason);
}

// ==== Reporting and printing =================================================

int32_t ReportChannelAnswer(int32_t socket_error, TZUVChannelCommandAnswer answer,
                            const std::u16string& caption, TTextFile& error_target,
                            TAnsiUnicodeConverter& converter, const std::u16string& reason) {
  // Success prints nothing and gives exit code 0; text goes out only for a failure.
  if (socket_error == 0 && answer == fsca_OK) return 0;
  std::u16string text = caption + u": ";
  if (socket_error == 0) {
    text += ZUVChannelAnswerText(answer);
  } else {
    text += SocketErrorText(socket_error);
  }
  if (!reason.empty()) text += u": " + reason;
  TextWriteLnFlush(error_target, converter.UnicodeToAnsi(text));
  // A socket failure ends with 16 whatever the answer holds; otherwise the daemon's answer decides
  // the code.
  return socket_error == 0 ? ChannelAnswerExitCode(answer) : kExitSocketError;
}

void PrintAnswerLines(const std::vector<std::string>& lines, TTextFile& output,
                      TAnsiUnicodeConverter& converter) {
  for (const std::string& line : lines) {
    // An empty line skips the conversion but is still printed, so the output keeps one line for
    // each line received.
    TextWriteLn(output, line.empty() ? std::string()
                                     : converter.UnicodeToAnsi(Utf8ToUnicodeIconv(line)));
  }
  TextFlush(output);
}

int32_t PrintClientList(const std::vector<std::string>& lines, char16_t separator,
                        TTextFile& output, TTextFile& error_target,
                        TAnsiUnicodeConverter& converter) {
  try {
    TStringBldU builder;
    builder.Init(200);
    for (const std::string& line : lines) {
      // A fresh record for each line, so a field missing from one client's line cannot show the
      // value of the client before.
      TZUVClientRec client;
      ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), client, nullptr);
      // Setting the length back reuses the buffer; without it each row would begin with all the
      // rows before it.
      builder.Len = 0;
      AppendClientFields(builder, client, separator, std::u16string(kClientListTemplate));
      TextWriteLn(output, converter.UnicodeToAnsi(builder.ToString()));
    }
    TextFlush(output);
    return 0;
  } catch (const std::exception& e) {
    // Rows written before the failure stay in the output and are flushed first, so they come
    // before the error text when both go to the same terminal.
    TextFlush(output);
    TextWriteLnFlush(error_target, std::string("ERROR: list: ") + e.what());
    return kExitClientList;
  }
}
