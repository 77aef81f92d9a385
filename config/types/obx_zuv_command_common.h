// The local command channel's wire format, shared by the daemon's command
// thread (which parses request lines and writes answers) and the client
// commands (which build requests and classify answers): the answer codes,
// the request parser, the answer parsers and the uptime answer. The answer
// words, client texts and exit codes are tables in
// obx_zuv_shared_constants.h. Pure functions, callable from any thread.
//
// A request is one line: "00", a command letter, ':' and the letter's
// arguments, ended by CR LF. A field is a hex length header (HexEncodeLength)
// followed by that many bytes of UTF-8; the move request ends in a bare
// header holding its time in seconds; mute and block carry their time as a
// field of decimal digits; several letters end in a one-byte sub-code ("1",
// "0" or "?") or carry two or four fixed digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/types/obx_zuv_types_base.h"

enum TZUVChannelCommandAnswer : uint8_t {
  fsca_OK,
  fsca_NoAnswer,
  fsca_Unknown,
  fsca_NoNetwork,
  fsca_InvalidParameter,
  fsca_NotSupported,
  fsca_NoClientOnline,
  fsca_Fake,
  fsca_Denied,
  fsca_Busy,
  fsca_NotConnectedToServer,
  fsca_AnswerTimeout,
  fsca_NotAdmin,
  fsca_NotOwner,
  fsca_NoListMode,
  fsca_OperationError,
  fsca_NoManager,
  fsca_TooManyManagers,
  fsca_WrongText,
  fsca_WrongEmail,
  fsca_NotRegistered,
  fsca_NoSpeaker,
  fsca_WrongFlags,
  fsca_WrongMode,
  fsca_NoInRelase,
  fsca_SameNetwork,
  fsca_NoVar,
  fsca_WrongInside
};
template <>
struct TZUVEnumCount<TZUVChannelCommandAnswer> {
  static constexpr int Value = 28;
};

// ---- Requests.

// Bytes of a request line without its LF, a CR before it included; the
// command thread's line reader stops there.
constexpr int32_t kZUVChannelMaxRequestLength = 2500;
// Shortest request line: "00", letter, ':' and two bytes.
constexpr int32_t kZUVChannelMinRequestLength = 6;
// Longest time a request may carry, in seconds: what the 32-bit parameter
// of the engine's queue holds without turning negative.
constexpr int64_t kZUVChannelMaxTime = 2147483647;

// One valid request, typed. Which members a letter fills:
//   B C J M R T X f g n  nothing but Letter
//   D E   Param 1 (mute, block) or 0 (unmute, unblock); ClientId; Time
//         (0 = for good)
//   F     Param 1 (add) or 0 (remove); ClientId
//   G H   Param 1 (add, mark) or 0 (remove, unmark); Email
//   I     Text (the notice)
//   K L   Param 1 (enable), 0 (disable) or -1 (status)
//   S     ClientId, Network, Time (0 = for good)
//   U     Recipient (empty: public message), Text
//   W     Text
//   a     Param 1 (carrier on) or 0 (off)
//   e     Param 0x01, 0x02, 0x03 (status of PTT, COS, both), 0x41, 0x42,
//         0x43 (enable), 0x81, 0x82, 0x83 (disable)
//   h     Param 0 (stop work), 1 (start work), 2 (status)
// Texts are the fields' values trimmed of bytes up to 32 and decoded from
// UTF-8; a value of blanks only is empty.
struct TZUVChannelRequest {
  char Letter = '\0';
  int32_t Param = 0;
  int32_t Time = 0;  // seconds, 0..kZUVChannelMaxTime
  std::u16string ClientId;
  std::u16string Network;
  std::u16string Recipient;
  std::u16string Email;
  std::u16string Text;
};

// Checks a request line (without its CR LF) against the channel's format:
// 6 to 2500 bytes, no byte below 32 but TAB, "00", a known letter (case
// counts), ':', and exactly the arguments that letter takes. True with the
// request filled; false (request reset) for anything else. Field headers
// must not overrun the line; a field value must be well-formed UTF-8 of
// characters up to U+FFFF (no overlong form, no surrogate); a decimal time
// must be digits only, at most kZUVChannelMaxTime. Never raises for any
// input; reads only the given bytes.
bool ParseChannelRequest(std::string_view line, TZUVChannelRequest& request);

// True when the bytes are well-formed UTF-8 made only of sequences of 1 to
// 3 bytes: no overlong form, no encoded surrogate, no 4-byte sequence. The
// rule every text field of a request obeys.
bool IsChannelUtf8(const char* bytes, int32_t length);

// ---- Answers.

// Greatest line count a counted answer may announce (the client list's
// bound); a larger count is not an answer the client accepts.
constexpr int32_t kZUVChannelMaxAnswerCount = 65535;

// The code whose wire name equals the whole line (byte for byte, case
// counts), first match in ordinal order; codes without a wire name never
// match. The caller trims the line first. False, answer untouched, for no
// match.
bool ParseAnswerText(std::string_view line, TZUVChannelCommandAnswer& answer);

// The answer to a request that is answered with one line: the line trimmed
// of bytes up to 32; empty -> fsca_NoAnswer; beginning with '+' ->
// fsca_OK, whatever follows; a wire name -> its code; else fsca_Unknown.
TZUVChannelCommandAnswer ClassifyOneLineAnswer(std::string_view first_line);

// The first line of a counted answer, trimmed: empty -> fsca_NoAnswer;
// '-' and a wire name -> its code (fsca_Unknown for another name); '+' and
// a decimal count -> fsca_OK with count set (0: no lines follow), where the
// whole line must be the count with its sign and the count at most
// kZUVChannelMaxAnswerCount, else fsca_Unknown (so "+OK" is fsca_Unknown);
// anything else fsca_Unknown. count is 0 unless fsca_OK.
TZUVChannelCommandAnswer ClassifyCountedAnswer(std::string_view first_line, int32_t& count);

// Milliseconds the client allows for the lines of a counted answer of
// count lines: count x 10 + 2000 (a negative count counts as 0).
int64_t ChannelCountedAnswerTimeMs(int32_t count);

// The client's exit code for an answer; 3 (an unknown answer's) for a value
// outside the enumeration.
uint8_t ChannelAnswerExitCode(int32_t answer);

// "Client uptime: " + SecondsToDurationText + " / " + seconds + " seconds";
// a negative uptime counts as 0 ("Client uptime: 1h02m03s / 3723 seconds").
std::string ChannelUptimeLine(int64_t seconds);
// The whole counted answer of the uptime request: "+1", CR LF, the uptime
// line, CR LF.
std::string ChannelUptimeAnswer(int64_t seconds);
