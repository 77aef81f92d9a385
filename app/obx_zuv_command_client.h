// The client side of the local command channel: the client commands of the
// front end each send one request line to the running daemon and end with
// an exit code derived from the answer. Here: the request builders (one per
// request letter), TZUVCommandCommunicator, which connects to the daemon on
// the loopback, sends a request and reads and classifies its answer, the
// senders, ReportChannelAnswer and the printers of counted answers. The
// wire format itself (request parser, answer tables and classifications)
// is config/types/obx_zuv_command_common. Main thread only.
//
// Readings decided here:
// - The daemon listens on the literal loopback addresses, so the client
//   connects to 127.0.0.1 and ::1 (by the command listen IP version), not
//   to whatever the name "localhost" resolves to: a host whose "localhost"
//   has no IPv6 entry still reaches a daemon that listens on ::1 only. With
//   both versions the preferred one is tried first and the other after it.
// - Every request is checked with ParseChannelRequest before anything is
//   sent: a request the daemon would close without an answer (a control
//   character, a character above U+FFFF, more than 2500 bytes) ends as
//   fsca_InvalidParameter ("Wrong parameter(s)", exit 1) and the daemon is
//   not contacted.
// - A counted answer's lines must all come within count x 10 + 2000 ms;
//   a read that runs out of that time is fsca_AnswerTimeout, not a socket
//   error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/waiters/obx_waiter2_linux.h"

class TAnsiUnicodeConverter;
class TTCPBlockSocket;
struct TTextFile;

// ---- Request lines (without their CR LF), as the daemon reads them. Texts
// are sent as UTF-8; a message's recipient is cut to its first 128
// characters and a message or log text to its first 500 (a surrogate pair is
// never split).
constexpr int32_t kZUVChannelRecipientMax = 128;
constexpr int32_t kZUVChannelTextMax = 500;

// "00U:" F() F(recipient) F(text): a private message, or public with an
// empty recipient.
std::string ChannelMessageRequest(const std::u16string& recipient, const std::u16string& text);
// "00a:01" / "00a:00".
std::string ChannelCarrierRequest(bool on);
// "00K:" F() and "1", "0" or "?" for param 1, 0, -1 (any other: "").
std::string ChannelConnRequest(int32_t param);
// "00L:" likewise.
std::string ChannelTalkRequest(int32_t param);
// "00I:00" F(text).
std::string ChannelNoticeSetRequest(const std::u16string& text);
// "00e:" and two hex digits for sub 0x01..0x03, 0x41..0x43, 0x81..0x83;
// "" for any other sub-code.
std::string ChannelRadioRequest(int32_t sub);
// "00h:00", "00h:01", "00h:02" for param 0, 1, 2; "" otherwise.
std::string ChannelWorkRequest(int32_t param);
// "00S:" F(client) F() F(network) and the time as a number header (a
// negative time as 0).
std::string ChannelMoveRequest(const std::u16string& client, const std::u16string& network,
                               int32_t time);
// "00G:" / "00H:" / "00F:" F() F(value) and "1" or "0".
std::string ChannelRightRequest(const std::u16string& email, bool add);
std::string ChannelRightMarkRequest(const std::u16string& email, bool mark);
std::string ChannelAdminRequest(const std::u16string& client, bool add);
// "00D:" / "00E:" F() F(time) F(client) "1" (the time field holds the
// decimal time when it is at least 1, else it is empty), or F() F()
// F(client) "0" to unmute / unblock.
std::string ChannelMuteRequest(const std::u16string& client, int32_t time, bool on);
std::string ChannelBlockRequest(const std::u16string& client, int32_t time, bool on);
// "00W:" F(text).
std::string ChannelLogTextRequest(const std::u16string& text);
// The requests without arguments: "00" + letter + ":00" (B C J M R X f g
// n), "00T:0000".
std::string ChannelPlainRequest(char letter);
// The builder of the request's letter, fed with its fields; "" for a
// letter without one.
std::string ChannelRequestLine(const TZUVChannelRequest& request);

// The first max characters of text, a surrogate pair kept whole.
std::u16string CutChannelText(const std::u16string& text, int32_t max);

// ---- Reading an answer.

// Where answer lines come from.
class TZUVAnswerLineSource {
 public:
  virtual ~TZUVAnswerLineSource() = default;
  // One line up to CR LF (without it) within timeout_ms: 0, or a socket
  // error code (110 when the time ran out, 104 when the peer closed).
  virtual int32_t ReadLine(int32_t timeout_ms, std::string& line) = 0;
  // The millisecond tick.
  virtual uint32_t Now() = 0;
};

// The socket layer's codes the reader gives meaning to.
constexpr int32_t kZUVSocketTimedOut = 110;
constexpr int32_t kZUVSocketPeerClosed = 104;

// Reads one answer: the first line within first_timeout_ms, classified for
// a one-line request (ClassifyOneLineAnswer) or a counted one
// (ClassifyCountedAnswer); for a count above 0 exactly that many further
// lines within ChannelCountedAnswerTimeMs(count) in all. Returns 0 when an
// answer was read (answer set, lines filled for a counted fsca_OK), else
// the socket error code (lines empty). Lines that do not all come in time
// give fsca_AnswerTimeout and no lines. Never raises for any input.
int32_t ReadChannelAnswer(TZUVAnswerLineSource& source, bool counted, int32_t first_timeout_ms,
                          TZUVChannelCommandAnswer& answer, std::vector<std::string>& lines);
// A one-line answer that may give its reason: as ReadChannelAnswer for a
// one-line request; when the answer is fsca_OperationError, the daemon's
// reason may follow as one more line, read within reason_timeout_ms (the
// daemon sends both at once; without it the reason stays empty and the
// answer stands).
int32_t ReadChannelAnswerWithReason(TZUVAnswerLineSource& source, int32_t first_timeout_ms,
                                    int32_t reason_timeout_ms, TZUVChannelCommandAnswer& answer,
                                    std::string& reason);

// ---- The exchange.

// One connection to the daemon: connect, send one request, read its answer,
// close. Waits go through its own eventfd waiter.
class TZUVCommandCommunicator {
 public:
  // Connect time-out and first-answer time-out, in milliseconds.
  static constexpr int32_t kConnectTimeoutMs = 3000;
  static constexpr int32_t kAnswerTimeoutMs = 2000;

  explicit TZUVCommandCommunicator(const TZUVCommandParams& settings);
  // Closes the socket (SO_REUSEADDR first). Never throws.
  ~TZUVCommandCommunicator();
  TZUVCommandCommunicator(const TZUVCommandCommunicator&) = delete;
  TZUVCommandCommunicator& operator=(const TZUVCommandCommunicator&) = delete;

  // request: the line without CR LF. Returns 0 when the exchange took place
  // (answer tells the result) or the socket error code.
  int32_t Execute(const std::string& request, TZUVChannelCommandAnswer& answer);
  int32_t ExecuteList(const std::string& request, TZUVChannelCommandAnswer& answer,
                      std::vector<std::string>& lines);
  // A one-line request whose failure may come with the daemon's reason
  // (ReadChannelAnswerWithReason).
  int32_t ExecuteWithReason(const std::string& request, TZUVChannelCommandAnswer& answer,
                            std::string& reason);

 private:
  enum class TAnswerForm { OneLine, Counted, WithReason };
  int32_t Exchange(const std::string& request, TAnswerForm form, TZUVChannelCommandAnswer& answer,
                   std::vector<std::string>& lines);
  int32_t Connect();
  int32_t ConnectTo(bool ipv6);
  void CloseSocket();
  bool WaitReady(uint8_t interest, uint32_t timeout, int32_t& err);

  const int32_t port_;
  const bool prefer_ipv4_;
  const TSynapseListenerIPVersions ip_version_;
  std::unique_ptr<TTCPBlockSocket> socket_;
  TWaiter2LinuxEventfd waiter_{1, "Command channel client"};
  TWaitResource* registration_ = nullptr;
};

// One exchange each with a communicator of their own.
int32_t SendChannelCommand(const TZUVCommandParams& settings, const std::string& request,
                           TZUVChannelCommandAnswer& answer);
int32_t SendChannelCommandList(const TZUVCommandParams& settings, const std::string& request,
                               TZUVChannelCommandAnswer& answer, std::vector<std::string>& lines);
int32_t SendChannelCommandWithReason(const TZUVCommandParams& settings, const std::string& request,
                                     TZUVChannelCommandAnswer& answer, std::string& reason);

// ---- Reporting and printing.

// 0 and nothing written for an exchange answered fsca_OK. Otherwise caption
// + ": " + the answer's client text (socket error 0) or the socket error
// text (SocketErrorText), then ": " + reason when the daemon gave one,
// converted, and a line feed to error_target (flushed); the result is the
// answer's exit code, or 16 for a socket error.
int32_t ReportChannelAnswer(int32_t socket_error, TZUVChannelCommandAnswer answer,
                            const std::u16string& caption, TTextFile& error_target,
                            TAnsiUnicodeConverter& converter,
                            const std::u16string& reason = std::u16string());
// Each line decoded from UTF-8 and converted; an empty line gives only its
// line feed. The output is flushed at the end.
void PrintAnswerLines(const std::vector<std::string>& lines, TTextFile& output,
                      TAnsiUnicodeConverter& converter);
// Each line a client entry of the binary client-line form, written as the
// fields "VMLOCBDNI" joined by separator. 0 when every line was written;
// 17 after "ERROR: list: " + the message on error_target when a line cannot
// be read (the lines before it are written).
int32_t PrintClientList(const std::vector<std::string>& lines, char16_t separator,
                        TTextFile& output, TTextFile& error_target,
                        TAnsiUnicodeConverter& converter);
