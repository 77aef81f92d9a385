// Parsers of the configuration words of the Zuv enumerations, the extender
// flag word as text, floats with '.' whatever the locale, and the field
// encodings of the server protocol, the system-manager protocol and the
// command channel (hex length headers, TLV fields, tagged fields) with the
// byte-level text functions applied to fields; the status lines of the
// runner's log (server and proxy connects, password requests), line output
// to a text file, and two number checks. Used by the settings loader, the
// protocol, the command channel, the runner and the front end. Stateless:
// callable from any thread (a converter or a file argument belongs to the
// calling thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"

class TAnsiUnicodeConverter;
struct TTextFile;

// An arithmetic result does not fit its type ("Integer overflow").
class EOverflow : public Exception {
 public:
  EOverflow() : Exception("Integer overflow") {}
  using Exception::Exception;
};

// An index lies outside the items it selects (a message's "Invalid line
// index").
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// ---- Configuration words. No parser raises; a rejected text returns false
// and leaves the output as it was.

// True when keyword and text agree over the shorter of their two lengths
// and that length is at least max(minLength, 1). Exact comparison: callers
// upper-case the text first. So "SY" matches SYSTEM and "NONEXYZ" matches NONE.
bool MatchAbbreviation(std::u16string_view keyword, std::u16string_view text, int32_t minLength);

// Upper-cased, not trimmed: CROSSLINK, CL, PCONLY, GATEWAY, GW (each from 1 char).
bool ParseClientType(const std::u16string& text, TZUVClientType& value);
// Trimmed, upper-cased: NONE, SYSTEM (2), HTTP, SOCKS4 (6), S4 (2), SOCKS5 (6), S5 (2).
bool ParseProxyType(const std::u16string& text, TZUVProxyType& value);
// Trimmed "46" or "64" -> ipver_46, "4" -> ipver_4, "6" -> ipver_6.
bool ParseIPVersion(const std::u16string& text, TSynapseListenerIPVersions& value);
// Trimmed, upper-cased: a number 0..2 is that status, any other number
// vs_Available; else AVAILABLE AV NOTAVAILABLE NA ABSENT AB AS exactly;
// anything else vs_Available.
TZUVVisibleStatus ParseVisibleStatus(const std::u16string& text);
// Trimmed, upper-cased: YES, NONE -> bsm_NO, FORCED.
bool TryParseBackupServerMode(const std::u16string& text, TZUVBackupServerMode& value);
// Upper-cased, not trimmed: YES, NO, SOFT.
bool TryParseDynamicPasswordMode(const std::u16string& text, TZUVDynamicPasswordMode& value);
// Trimmed, upper-cased: NONE -> fplf_NOLIST, DIFFERENCIAL -> fplf_DIFF, or
// the numbers 1 and 3 (0 and 2 are refused).
bool TryParseProtoListFormat(const std::u16string& text, TZUVProtoListFormat& value);
// Upper-cased, not trimmed, exact against the 23 spellings (N, NO, NONE,
// YYYY/MM/DD, Y-M-D, YM_D, YMD, Y/MD ...).
bool TryParseWriterSubdirMode(const std::u16string& text, TZUVWriterSubdirMode& value);
// Trimmed, upper-cased: LONG, SHORT.
bool TryParseFileNameFormat(const std::u16string& text, TZUVWriterFileNameFormat& value);
// Trimmed, upper-cased: SEQUENCE, RANDOM.
bool TryParseInformerMode(const std::u16string& text, TZUVCLIInformerMode& value);
// Trimmed, upper-cased: NONE (2), OFF (2), ON (2), YES, NUMBER (2), FULL, ID.
bool TryParseClientListShowMode(const std::u16string& text, TZUVClientListShowMode& value);
// Trimmed, upper-cased: a 64-bit integer (not 0 -> wim_INVERTED, 0 ->
// wim_NORMAL), else INVERTED, NORMAL (each from 1 char).
bool TryParseWireInvertedMode(const std::u16string& text, TZUVWireInvertedMode& value);
// Trimmed, upper-cased, exactly one of COM VOX FILE CTRL SINUS CM108.
bool TryParseRadioIfcType(const std::u16string& text, TZUVRadioIfcType& value);

// Trimmed, upper-cased: a decimal number 0 or 1 gives that signal
// (rls_SIGUSR1, rls_SIGUSR2), any other number false; else SIGUSR1 (7),
// USR1 (4), U1 (2) -> rls_SIGUSR1, SIGUSR2 (7), USR2 (4), U2 (2) ->
// rls_SIGUSR2. The [System] reader takes rls_SIGUSR1 when it returns false.
bool ParseReopenLogSignal(const std::u16string& text, TZUVReopenLogSignal& value);

// A delimiter option: "" -> def; "\t" -> TAB; "\x3B" or "\ux003B" (hex) and
// "\59" (decimal) -> that character; "\\" -> '\'; a text not starting with
// '\' -> its first character. A number that does not parse or lies outside
// 0..65535 gives def.
char16_t ParseDelimiterChar(const std::u16string& text, char16_t def);

// Names of the set extender flags joined by ", ": list format (when not 0),
// UTF8, SoundAck, ShortFrames, NoMessagesFromServer, SpeakerInfo/Cache,
// TempMuteBlock, NetChangeInfo, MoveClient, Extender1.
std::u16string ExtendersToText(int32_t flags);
// The flags usable with the chosen list format: format 0 keeps 0x57 only;
// a list format without UTF8 drops 0x6A80.
int32_t MaskExtenders(int32_t flags);

// ---- Floats as the settings write them: '.' as decimal separator, no
// thousands separator, whatever the process locale.

// Optional blanks (below 33) around an optional sign, digits with an
// optional '.', an optional exponent. Finite values only. False (value
// untouched) for anything else, "1,5" included.
bool TryParseFloatDot(const std::u16string& text, double& value);
// The shortest text that reads back as the same value ("1.5", "0.1", "100").
std::u16string FloatToStrDot(double value);

// ---- Field encodings (8-bit texts; hex digits written upper-case).

// Hex length header of n: "00".."7F" below 128, else "81".."84" followed by
// 1 to 4 bytes of n, most significant first. n below 1 gives "00".
std::string HexEncodeLength(int32_t n);
// The same for an unsigned n, without a clamp (0xFFFFFFFF -> "84FFFFFFFF").
std::string HexEncodeLengthUnsigned(uint32_t n);
// Header of value's byte count, then the value's bytes; "" -> "00".
std::string HexLengthPrefixed(std::string_view value);
// Tag byte, header of the value's byte count, value's bytes; "" -> "" (no field).
std::string TlvField(uint8_t tag, std::string_view value);
// TlvField of the UTF-8 form of text.
std::string Utf8TlvField(uint8_t tag, const std::u16string& text);
// "<tag>value</tag>"; an empty tag gives "". The value is written as given:
// removing end tags from a user's text is the caller's job.
std::string TaggedField(std::string_view tag, std::string_view value);
// TaggedField with the single byte c as value.
std::string TaggedCharField(std::string_view tag, uint8_t c);

// Header readers. Digits of either case. Each fails for a count byte above
// 0x84, for a value above 2147483647 and for a header that does not lie
// wholly in the input. On success the cursor stands after the header; on
// failure cursor and remaining are unchanged. They never raise.
//
// Bounded by end only; "80" reads as 128; the value is not compared with
// what follows.
bool ReadHexLengthUnbounded(const char*& cursor, const char* end, int32_t& value);
// remaining counts the bytes from cursor and loses the header's size; "80"
// reads as 128; the value is not compared with what remains.
bool ReadHexLength(const char*& cursor, int32_t& remaining, int32_t& value);
// Identical to ReadHexLength (list payloads and command-channel answers).
bool ReadHexLengthCmd(const char*& cursor, int32_t& remaining, int32_t& value);
// As ReadHexLength, but "80" fails and so does a value larger than what
// remains after the header.
bool ReadHexLengthChecked(const char*& cursor, int32_t& remaining, int32_t& value);

// count hex digits of either case as one number; count below 1 gives 0. A
// non-hex character returns false, value untouched. Raises EOverflow
// "Integer overflow" when any character follows a value above 0x0FFFFFFF
// (more than eight significant digits), before that character is looked at.
bool HexToUInt32(const char* chars, int32_t count, uint32_t& value);

// One parsed tagged field; both pointers point into the parsed text.
struct TTaggedField {
  const char* Tag;
  const char* Value;
  int32_t TagLength;
  int32_t ValueLength;
};

// Parse record: the caller sets Items (its array) and Capacity (the array's
// size) before ParseTaggedFields, which sets Text, Length and Count.
struct TTaggedFields {
  TTaggedField* Items = nullptr;
  const char* Text = nullptr;
  int32_t Length = 0;
  int32_t Capacity = 0;
  int32_t Count = 0;
};

// Splits a sequence of "<tag>value</tag>" fields (TAB and blank between
// them). Stores up to Capacity entries, parses the rest without storing.
// Returns Count, or -1 for a format error (the entries stored before it
// stay). No copies, no allocation.
int32_t ParseTaggedFields(TTaggedFields& record, const char* buffer, int32_t length);
// First stored entry whose tag equals the given bytes (case-sensitive), or nullptr.
const TTaggedField* FindTaggedField(const TTaggedFields& record, const char* tag,
                                    int32_t tagLength);

// ---- Byte-level texts of fields.

// text in the converter's charset, at most maxBytes bytes: while it is too
// long, the last character (a code point) is dropped and the rest trimmed
// at both ends. A text that fits comes back untrimmed; a cut text never
// ends in a blank.
std::string EncodeTextLimited(TAnsiUnicodeConverter& converter, int32_t maxBytes,
                              const std::u16string& text);
// text without U+0000..U+0008 and U+000A..U+001F (TAB stays), whatever the
// converter's charset.
std::u16string StripControlChars(const std::u16string& text, TAnsiUnicodeConverter& converter);
// Every byte below 32 becomes a blank, in place.
void ReplaceControlChars(char* buffer, int32_t length);
// 'a'..'z' become 'A'..'Z' in place; every other byte stays.
void UpperCaseAsciiBytes(char* buffer, int32_t length);

// ---- Status lines of the log (UTF-16).

// "Backup server mode: ON" or "Backup server mode: OFF".
std::u16string BackupServerModeText(bool on);
// "Connecting to ZUV Server: " + FormatHostPort(address, port) + " ...".
std::u16string ConnectingToServerText(const std::u16string& address, int32_t port);
// "Connecting to proxy-server: " + the type's name (NONE, SYSTEM, HTTP,
// SOCKS4, SOCKS5) + ":" + FormatHostPort(address, port) + " ...".
std::u16string ConnectingToProxyText(TZUVProxyType proxy_type, const std::u16string& address,
                                     int32_t port);
// "Dynamic password is requested", + ": " + detail when with_detail.
std::u16string DynamicPasswordRequestedText(bool with_detail, const std::u16string& detail);
// "Static password is requested", + ": " + detail when with_detail.
std::u16string StaticPasswordRequestedText(bool with_detail, const std::u16string& detail);

// ---- Line output to an open text file. Each returns 0 or the error
// number of the first failed write or flush.

// The text's bytes, then a line feed (10); an empty text writes the line
// feed alone. When writing the text fails, no line feed is written.
int32_t TextWriteLn(TTextFile& file, const std::string& text);
// TextWriteLn, then the file's buffer is written out (also after a failed
// write, so that what was taken is not held back).
int32_t TextWriteLnFlush(TTextFile& file, const std::string& text);
// Writes the file's buffer out.
int32_t TextFlush(TTextFile& file);

// ---- Number checks.

// True exactly for 1..65535.
bool IsPortNumber(int32_t value);
// False for a negative value, which stays; a value above 2147483647
// becomes 2147483647; true otherwise.
bool LimitToInt32(int64_t& value);
