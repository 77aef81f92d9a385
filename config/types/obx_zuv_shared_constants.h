// Name tables of the Zuv enumerations, the served-signal and required-field
// tables of the radio interfaces, the command-channel answer words, and the
// shared key names and fixed texts. Read by the settings loader, the
// protocol, the engine, the radio subsystem and the front end.
// Texts shown to a user or matched as text are UTF-16; wire words are 8-bit.
// Every lookup by ordinal gives an empty text (or 0) outside its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_types.h"

// table[ordinal], or the empty value when ordinal lies outside the table.
template <typename T, size_t N>
constexpr T ZUVTableEntry(const T (&table)[N], int64_t ordinal) {
  // The sign is tested before the cast, which then allows a comparison with the unsigned N. With a
  // table of two rows, 1 gives the second row, while 2 and -1 give T{}: an empty view, 0, or a
  // struct with its members zeroed. An empty view made this way has a null data(), unlike one made
  // from the literal "", so callers should go by its size.
  return (ordinal >= 0 && static_cast<uint64_t>(ordinal) < N) ? table[ordinal] : T{};
}

// ---- Network-level enumerations.
inline constexpr std::u16string_view ZUVReopenLogSignalNames[] = {u"SIGUSR1", u"SIGUSR2"};
// The row position is the enumeration value, so a new name goes where its value stands. The checks
// at the end compare counts alone: two rows swapped by mistake would still compile.
inline constexpr std::u16string_view ZUVSystemManagerModeNames[] = {u"STANDALONE", u"NOTIFY",
                                                                    u"LIGHT", u"ZUV"};
// Parallel to the short names below: value 1 is "NOTAVAILABLE" here and "NA" there, so a change of
// order has to be made in both.
inline constexpr std::u16string_view ZUVVisibleStatusNames[] = {u"AVAILABLE", u"NOTAVAILABLE",
                                                                u"ABSENT"};
inline constexpr std::u16string_view ZUVVisibleStatusShortNames[] = {u"AV", u"NA", u"AB"};
// Here CROSSLINK is 0 and GATEWAY is 1, while in ZUVPrivilegeNames they are 4 and 5; a client type
// and a privilege byte cannot be looked up in each other's table.
inline constexpr std::u16string_view ZUVClientTypeNames[] = {u"CROSSLINK", u"GATEWAY", u"PC"};
// "PC" reads the same in the long and the short table, so that text alone does not tell which of
// them it came from.
inline constexpr std::u16string_view ZUVClientTypeShortNames[] = {u"CL", u"GW", u"PC"};
// By privilege byte: the four TZUVClientPrivilege values, then the two
// client kinds that a login can also report.
inline constexpr std::u16string_view ZUVPrivilegeNames[] = {u"USER",      u"ADMIN",     u"NETOWNER",
                                                            u"SERVOWNER", u"CROSSLINK", u"GATEWAY"};
inline constexpr std::u16string_view ZUVProxyTypeNames[] = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4",
                                                            u"SOCKS5"};
// All four formats keep their row, although the settings offer just NOLIST and DIFF: removing one
// would shift the names after it and fail the count check below.
inline constexpr std::u16string_view ZUVProtoListFormatNames[] = {u"ZUV", u"NOLIST", u"COUNT",
                                                                  u"DIFF"};
// Mixed case, unlike the upper-case tables around it; a plain comparison of views is
// case-sensitive.
inline constexpr std::u16string_view ZUVPasswordCycleNames[] = {u"Static", u"Dynamic/EMail",
                                                                u"Dynamic/Server"};
// Indexed by enumeration value and not by IP version number: 0 gives "46", 1 gives "4", 2 gives
// "6", and 4 or 6 give an empty text.
inline constexpr std::u16string_view ZUVIPVersionNames[] = {u"46", u"4", u"6"};

// This and the lookups after it take a plain int64_t, so a number that was read or received can be
// passed before anyone has checked that it is a valid enumeration value. The views point at string
// literals and stay valid for the whole run.
constexpr std::u16string_view ZUVReopenLogSignalName(int64_t v) {
  return ZUVTableEntry(ZUVReopenLogSignalNames, v);
}
constexpr std::u16string_view ZUVSystemManagerModeName(int64_t v) {
  return ZUVTableEntry(ZUVSystemManagerModeNames, v);
}
constexpr std::u16string_view ZUVVisibleStatusName(int64_t v) {
  return ZUVTableEntry(ZUVVisibleStatusNames, v);
}
constexpr std::u16string_view ZUVVisibleStatusShortName(int64_t v) {
  return ZUVTableEntry(ZUVVisibleStatusShortNames, v);
}
constexpr std::u16string_view ZUVClientTypeName(int64_t v) {
  return ZUVTableEntry(ZUVClientTypeNames, v);
}
constexpr std::u16string_view ZUVClientTypeShortName(int64_t v) {
  return ZUVTableEntry(ZUVClientTypeShortNames, v);
}
// Takes the privilege byte as reported: 3 gives "SERVOWNER", 4 "CROSSLINK" and 5 "GATEWAY", the
// last two lying past the enumeration's own values. From 6 on the text is empty.
constexpr std::u16string_view ZUVPrivilegeName(int64_t v) {
  return ZUVTableEntry(ZUVPrivilegeNames, v);
}
constexpr std::u16string_view ZUVProxyTypeName(int64_t v) {
  return ZUVTableEntry(ZUVProxyTypeNames, v);
}
// Gives a name for all four formats, including those that the settings do not offer.
constexpr std::u16string_view ZUVProtoListFormatName(int64_t v) {
  return ZUVTableEntry(ZUVProtoListFormatNames, v);
}
constexpr std::u16string_view ZUVPasswordCycleName(int64_t v) {
  return ZUVTableEntry(ZUVPasswordCycleNames, v);
}
// The argument is the enumeration value; passing the number 4 for IPv4 would give an empty text.
constexpr std::u16string_view ZUVIPVersionName(int64_t v) {
  return ZUVTableEntry(ZUVIPVersionNames, v);
}

// ---- Client and daemon enumerations.
inline constexpr std::u16string_view ZUVAudioConvertQualityNames[] = {u"NONE", u"LOW", u"MEDIUM",
                                                                      u"HIGH", u"SUPER"};
// In TZUVServiceSound order.
inline constexpr std::u16string_view ZUVServiceSoundNames[] = {u"COURTESY",
                                                               u"COURTESY EMPTY NETWORK",
                                                               u"ROGER (RADIO EOT)",
                                                               u"NO CONNECTION",
                                                               u"REJECT",
                                                               u"CONNECT",
                                                               u"ERROR",
                                                               u"RADIO BOT",
                                                               u"SERVER BOT",
                                                               u"SERVER EOT",
                                                               u"DISCONNECT"};
// Value 0 is the uninverted line.
inline constexpr std::u16string_view ZUVWireModeNames[] = {u"NORMAL", u"INVERTED"};
// Server kinds of the log texts, by TZUVBackupMode.
inline constexpr std::u16string_view ZUVBackupModeNames[] = {u"MAIN SERVER", u"BACKUP SERVER",
                                                             u"FORCED SERVER"};

// Signals: name, direction (1 = the interface writes the line, 0 = reads
// it) and the signal's bit in the served-signals masks below. The bits are
// not 1 << ordinal: STATIC has 4, LIGHT 8, CONNECT 16.
inline constexpr std::u16string_view ZUVIfcSignalNames[] = {u"PTT", u"COS", u"LIGHT", u"CONNECT",
                                                            u"STATIC"};
// In signal order, so COS in row 1 is the one line that is read; PTT, LIGHT, CONNECT and STATIC
// are written.
inline constexpr uint8_t ZUVIfcSignalDirections[] = {1, 0, 1, 1, 1};
// The five bits are distinct and add up to 1 + 2 + 8 + 16 + 4 = 31, the value in
// ZUVRadioIfcServedSignals for a type that serves every signal. A new signal needs a bit of its
// own here, and that bit in the row of each type that can serve it.
inline constexpr uint8_t ZUVIfcSignalMasks[] = {1, 2, 8, 16, 4};

// Radio interface types: name and whether the type is a real interface.
struct TZUVRadioIfcTypeName {
  std::u16string_view Name;
  // Set in every row of the table; null just in the empty row that ZUVTableEntry returns for an
  // ordinal outside it, so test it before calling.
  bool (*IsAvailable)();
};
// Stands in the table as a function pointer, so the signature must stay equal to that of
// IsAvailable.
inline bool ZUVRadioIfcAvailable() {
  return true;
}
// Used by the UNKNOWN row alone, which thereby keeps its printable name and still counts as no
// interface.
inline bool ZUVRadioIfcUnavailable() {
  return false;
}
// Shares its row order with ZUVRadioIfcRequiredFields and ZUVRadioIfcServedSignals: row 1 is COM
// in all three. A new type needs a row at the same position in each.
inline constexpr TZUVRadioIfcTypeName ZUVRadioIfcTypeNames[] = {
    {u"UNKNOWN", ZUVRadioIfcUnavailable}, {u"COM", ZUVRadioIfcAvailable},
    {u"VOX", ZUVRadioIfcAvailable},       {u"FILE", ZUVRadioIfcAvailable},
    {u"CTRL", ZUVRadioIfcAvailable},      {u"SINUS", ZUVRadioIfcAvailable},
    {u"CM108", ZUVRadioIfcAvailable}};

// Bits of the spec fields a radio interface type requires.
constexpr uint8_t ZUV_IFC_FIELD_PARAMETER = 1;
// Combined by OR: the 3 in the required-fields table is ZUV_IFC_FIELD_PARAMETER |
// ZUV_IFC_FIELD_WIRE, as COM and CM108 need both.
constexpr uint8_t ZUV_IFC_FIELD_WIRE = 2;
// No row of the required-fields table sets this bit or the two after it, so a spec without a wire
// mode or extras is not incomplete by that table.
constexpr uint8_t ZUV_IFC_FIELD_WIRE_MODE = 4;
constexpr uint8_t ZUV_IFC_FIELD_EXTRA1 = 8;
constexpr uint8_t ZUV_IFC_FIELD_EXTRA2 = 16;
// By TZUVRadioIfcType: required spec fields, and the signals (masks of
// ZUVIfcSignalMasks bits) that the type can serve.
inline constexpr uint8_t ZUVRadioIfcRequiredFields[] = {0, 3, 1, 1, 0, 0, 3};
// Read with the mask bits: COM, FILE and CM108 have 31 and serve all five signals, VOX and CTRL
// have 2 and serve COS alone, SINUS has 1 and serves PTT alone. UNKNOWN serves none.
inline constexpr uint8_t ZUVRadioIfcServedSignals[] = {0, 31, 2, 31, 2, 1, 31};

constexpr std::u16string_view ZUVAudioConvertQualityName(int64_t v) {
  return ZUVTableEntry(ZUVAudioConvertQualityNames, v);
}
// The names contain blanks and brackets, such as "ROGER (RADIO EOT)", so a reader that splits text
// at blanks would not get them back whole.
constexpr std::u16string_view ZUVServiceSoundName(int64_t v) {
  return ZUVTableEntry(ZUVServiceSoundNames, v);
}
constexpr std::u16string_view ZUVWireModeName(int64_t v) {
  return ZUVTableEntry(ZUVWireModeNames, v);
}
constexpr std::u16string_view ZUVBackupModeName(int64_t v) {
  return ZUVTableEntry(ZUVBackupModeNames, v);
}
constexpr std::u16string_view ZUVIfcSignalName(int64_t v) {
  return ZUVTableEntry(ZUVIfcSignalNames, v);
}
// Gives 0 both for COS, which is read, and for an ordinal outside the table. Where the ordinal may
// be invalid, check it separately before treating 0 as an input line.
constexpr uint8_t ZUVIfcSignalDirection(int64_t v) {
  return ZUVTableEntry(ZUVIfcSignalDirections, v);
}
// No valid signal has mask 0, so 0 means an ordinal outside the table. A bit test with it fails
// against every served-signals value.
constexpr uint8_t ZUVIfcSignalMask(int64_t v) {
  return ZUVTableEntry(ZUVIfcSignalMasks, v);
}
// Copies the row and takes its name without calling the function pointer, which lets this lookup
// stay constexpr. UNKNOWN has a name here, so a non-empty result does not prove that the interface
// is available; ZUVRadioIfcTypeAvailable tells that.
constexpr std::u16string_view ZUVRadioIfcTypeNameOf(int64_t v) {
  return ZUVTableEntry(ZUVRadioIfcTypeNames, v).Name;
}
// False for rit_UNKNOWN and for an ordinal outside the table.
inline bool ZUVRadioIfcTypeAvailable(int64_t v) {
  // Ordinal 0 finds the UNKNOWN row and gets false from its function. Ordinal 7 gets an empty row,
  // whose null pointer ends the test below before the call; the order of the two conditions is
  // what prevents a call through null.
  const TZUVRadioIfcTypeName row = ZUVTableEntry(ZUVRadioIfcTypeNames, v);
  return row.IsAvailable != nullptr && row.IsAvailable();
}
// A result of 0 means that no field is required, which holds for CTRL and SINUS as well as for
// UNKNOWN and an ordinal outside the table. It is therefore no test for a valid type.
constexpr uint8_t ZUVRadioIfcRequiredFieldsOf(int64_t v) {
  return ZUVTableEntry(ZUVRadioIfcRequiredFields, v);
}
// AND the result with ZUVIfcSignalMask to see whether a type serves a signal: for VOX and COS 2 &
// 2 is 2, so yes; for VOX and PTT 2 & 1 is 0, so no. Shifting 1 by the signal's ordinal instead
// would mix up LIGHT, CONNECT and STATIC. An unknown type or signal gives 0 and thus no.
constexpr uint8_t ZUVRadioIfcServedSignalsOf(int64_t v) {
  return ZUVTableEntry(ZUVRadioIfcServedSignals, v);
}

// ---- Command-channel answer words, by TZUVChannelCommandAnswer; values
// without a word (NoAnswer, Unknown, InvalidParameter, AnswerTimeout) are
// empty in both tables.
inline constexpr std::string_view ZUVChannelAnswerWords[] = {"+OK",
                                                             "",
                                                             "",
                                                             "-NONET",
                                                             "",
                                                             "-NOSUPPORT",
                                                             "-NOCLIENT",
                                                             "-FAKE",
                                                             "-DENIED",
                                                             "-BUSY",
                                                             "-NOTCONNECTED",
                                                             "",
                                                             "-NOTADMIN",
                                                             "-NOTOWNER",
                                                             "-NOLIST",
                                                             "-ERROR",
                                                             "-NOMANAGER",
                                                             "-TOOMANYMANAGERS",
                                                             "-WRONGTEXT",
                                                             "-WRONGEMAIL",
                                                             "-NOTREGISTERED",
                                                             "-NOSPEAKER",
                                                             "-WRONGFLAGS",
                                                             "-WRONGMODE",
                                                             "-NOINRELEASE",
                                                             "-SAMENET",
                                                             "-NOVAR",
                                                             "-WRONGINSIDE"};
// The same words each followed by CR LF, as the command thread writes them.
inline constexpr std::string_view ZUVChannelAnswerLines[] = {"+OK\r\n",
                                                             "",
                                                             "",
                                                             "-NONET\r\n",
                                                             "",
                                                             "-NOSUPPORT\r\n",
                                                             "-NOCLIENT\r\n",
                                                             "-FAKE\r\n",
                                                             "-DENIED\r\n",
                                                             "-BUSY\r\n",
                                                             "-NOTCONNECTED\r\n",
                                                             "",
                                                             "-NOTADMIN\r\n",
                                                             "-NOTOWNER\r\n",
                                                             "-NOLIST\r\n",
                                                             "-ERROR\r\n",
                                                             "-NOMANAGER\r\n",
                                                             "-TOOMANYMANAGERS\r\n",
                                                             "-WRONGTEXT\r\n",
                                                             "-WRONGEMAIL\r\n",
                                                             "-NOTREGISTERED\r\n",
                                                             "-NOSPEAKER\r\n",
                                                             "-WRONGFLAGS\r\n",
                                                             "-WRONGMODE\r\n",
                                                             "-NOINRELEASE\r\n",
                                                             "-SAMENET\r\n",
                                                             "-NOVAR\r\n",
                                                             "-WRONGINSIDE\r\n"};
// What the client prints after a command's caption for each answer, and the
// client's process exit code for it (several answers share 18 and 3).
inline constexpr std::u16string_view ZUVChannelAnswerTexts[] = {
    u"OK",
    u"No answer",
    u"Unknown answer",
    u"Wrong network",
    u"Wrong parameter(s)",
    u"Not supported",
    u"No client online",
    u"Fake",
    u"Operation denied",
    u"Resource busy",
    u"Not connected",
    u"Answer timed out",
    u"Not admin",
    u"Not owner",
    u"No clients list mode",
    u"Operation error",
    u"ZUV System Manager not found",
    u"Found too many ZUV System Managers",
    u"Wrong command parameters or text or value",
    u"Wrong email",
    u"Not registered",
    u"No speaker",
    u"Wrong flags or combination of flags",
    u"Wrong mode",
    u"Not supported in release build",
    u"Same network",
    u"No such variable",
    u"Wrong internal data"};
// In answer order, like the three tables above. 18 stands for denied, not admin and not owner; 3
// for an unknown answer and an operation error, so the exit code alone does not tell these apart.
// A lookup through ZUVTableEntry gives 0 outside the table, which is also the code of OK, so a
// caller has to check the range first.
inline constexpr uint8_t ZUVChannelAnswerExitCodes[] = {0,  24, 3,  25, 1,  20, 27, 26, 18, 21,
                                                        19, 28, 18, 18, 29, 3,  30, 31, 32, 33,
                                                        34, 36, 37, 39, 40, 41, 42, 43};
// An empty result can mean an answer that has no word, such as value 1, or a value outside the
// table; the result does not tell which.
constexpr std::string_view ZUVChannelAnswerWord(int64_t v) {
  return ZUVTableEntry(ZUVChannelAnswerWords, v);
}
// Ready to write as it stands, with no joining at run time. The line table repeats the word table
// by hand and nothing compares their contents, so change a word in both. Answers without a word
// give an empty text here too, with no bare CR LF.
constexpr std::string_view ZUVChannelAnswerLine(int64_t v) {
  return ZUVTableEntry(ZUVChannelAnswerLines, v);
}
// Every answer has a text, including those without a word: value 4 has an empty word but the text
// "Wrong parameter(s)". An empty result therefore means a value outside the table.
constexpr std::u16string_view ZUVChannelAnswerText(int64_t v) {
  return ZUVTableEntry(ZUVChannelAnswerTexts, v);
}

// ---- Configuration key names.
inline constexpr std::u16string_view ZUVSectionInternet = u"Internet";
// The name of a key without its section; a lookup needs ZUVSectionInternet along with it.
inline constexpr std::u16string_view ZUVKeyProxyType = u"ProxyType";
inline constexpr std::u16string_view ZUVKeyProxyAddress = u"ProxyAddress";
inline constexpr std::u16string_view ZUVKeyProxyPort = u"ProxyPort";
inline constexpr std::u16string_view ZUVKeyProxyCharsetName = u"ProxyCharsetName";
inline constexpr std::u16string_view ZUVKeyRxDelay = u"RxDelay";
inline constexpr std::u16string_view ZUVKeyTxDelay = u"TxDelay";
inline constexpr std::u16string_view ZUVKeyConnectTimeout = u"ConnectTimeout";
inline constexpr std::u16string_view ZUVKeyPreferIPV4 = u"PreferIPV4";
// The text is the key as it stands in configuration files, so a change of its spelling would leave
// the setting in existing files unread.
inline constexpr std::u16string_view ZUVKeyOnlyPrefered = u"OnlyPrefered";
inline constexpr std::u16string_view ZUVKeyProxyConnectTimeout = u"ProxyConnectTimeout";
inline constexpr std::u16string_view ZUVKeyProxyUsername = u"ProxyUsername";
inline constexpr std::u16string_view ZUVKeyProxyPassword = u"ProxyPassword";
inline constexpr std::u16string_view ZUVKeyActivityTimeout = u"ActivityTimeout";

// The five keys after this one belong to this section.
inline constexpr std::u16string_view ZUVSectionManager = u"Manager";
inline constexpr std::u16string_view ZUVKeyManagerAddress = u"ManagerAddress";
inline constexpr std::u16string_view ZUVKeyManagerPort = u"ManagerPort";
inline constexpr std::u16string_view ZUVKeyDynamicPasswordMode = u"DynamicPasswordMode";
// The constant's name carries the section because the key text is general: the hour and informer
// settings have an Interval too, in other units.
inline constexpr std::u16string_view ZUVKeyManagerInterval = u"Interval";
inline constexpr std::u16string_view ZUVKeyManagerLatency = u"Latency";

// One word, unlike the answer text "Not registered" and the answer word "-NOTREGISTERED"; none of
// the three can stand for another in a comparison.
inline constexpr std::u16string_view ZUVNameNotRegistered = u"NotRegistered";
inline constexpr std::u16string_view ZUVKeyLogChannelCommands = u"LogChannelCommands";
// The matching value names are in ZUVReopenLogSignalNames.
inline constexpr std::u16string_view ZUVKeyReopenLogSignal = u"ReopenLogSignal";

// ---- Extender names, as ExtendersToText writes them.
inline constexpr std::u16string_view ZUVExtNameSoundAck = u"SoundAck";
inline constexpr std::u16string_view ZUVExtNameUTF8 = u"UTF8";
inline constexpr std::u16string_view ZUVExtNameShortFrames = u"ShortFrames";
// Worded in the negative, while the settings record holds ProtoMessagesFromServer in the positive;
// code that goes from one to the other has to invert the value.
inline constexpr std::u16string_view ZUVExtNameNoMessagesFromServer = u"NoMessagesFromServer";
// The '/' is part of this single name, so it cannot also serve as a separator between names.
inline constexpr std::u16string_view ZUVExtNameSpeakerInfoCache = u"SpeakerInfo/Cache";
inline constexpr std::u16string_view ZUVExtNameTempMuteBlock = u"TempMuteBlock";
inline constexpr std::u16string_view ZUVExtNameNetChangeInfo = u"NetChangeInfo";
inline constexpr std::u16string_view ZUVExtNameMoveClient = u"MoveClient";
inline constexpr std::u16string_view ZUVExtNameExtender1 = u"Extender1";

// ---- Log prefixes of program runs.
inline constexpr std::u16string_view ZUVLogPrefixExec = u"EXEC: ";
// Contains the whole of ZUVLogPrefixExec. A search for "EXEC: " anywhere in a line finds both
// kinds; a test at the start of the line tells them apart.
inline constexpr std::u16string_view ZUVLogPrefixExecError = u"ERROR: EXEC: ";

// ---- Loopback address tag that the protocol sends, bare and as a line.
inline constexpr std::string_view ZUVLoopbackIPTag = "<IP>127.0.0.1</IP>";
// The tag above, 18 characters, plus CR LF, which makes 20. The two literals are independent, so
// change them together.
inline constexpr std::string_view ZUVLoopbackIPTagLine = "<IP>127.0.0.1</IP>\r\n";

// Every table has one row per value of its enumeration.
static_assert(std::size(ZUVReopenLogSignalNames) == TZUVEnumCount<TZUVReopenLogSignal>::Value);
// These checks turn a new enumeration value without a row into a compile error, where the lookup
// would otherwise give an empty text at run time. ZUVPrivilegeNames has no check because it holds
// six rows for four enumeration values.
static_assert(std::size(ZUVSystemManagerModeNames) == TZUVEnumCount<TZUVSystemManagerMode>::Value);
static_assert(std::size(ZUVVisibleStatusNames) == TZUVEnumCount<TZUVVisibleStatus>::Value);
static_assert(std::size(ZUVVisibleStatusShortNames) == TZUVEnumCount<TZUVVisibleStatus>::Value);
static_assert(std::size(ZUVClientTypeNames) == TZUVEnumCount<TZUVClientType>::Value);
static_assert(std::size(ZUVClientTypeShortNames) == TZUVEnumCount<TZUVClientType>::Value);
static_assert(std::size(ZUVProxyTypeNames) == TZUVEnumCount<TZUVProxyType>::Value);
static_assert(std::size(ZUVProtoListFormatNames) == TZUVEnumCount<TZUVProtoListFormat>::Value);
static_assert(std::size(ZUVPasswordCycleNames) == TZUVEnumCount<TZUVPasswordCycle>::Value);
static_assert(std::size(ZUVIPVersionNames) == TZUVEnumCount<TSynapseListenerIPVersions>::Value);
static_assert(std::size(ZUVAudioConvertQualityNames) ==
              TZUVEnumCount<TZUVAudioConvertQuality>::Value);
// Eleven sounds. TZUVSoundsParams sizes its file name and switch arrays by the same count, so a
// sound added at the end would also start there with an empty file name and switched off, unless
// its initialiser is extended.
static_assert(std::size(ZUVServiceSoundNames) == TZUVEnumCount<TZUVServiceSound>::Value);
static_assert(std::size(ZUVWireModeNames) == TZUVEnumCount<TZUVWireInvertedMode>::Value);
static_assert(std::size(ZUVBackupModeNames) == TZUVEnumCount<TZUVBackupMode>::Value);
// Name, direction and mask of a signal are looked up by the same ordinal, so the three tables must
// grow together. The masks are 8 bits wide and five bits are taken, which leaves room for three
// more signals.
static_assert(std::size(ZUVIfcSignalNames) == TZUVEnumCount<TZUVIfcSignalType>::Value);
static_assert(std::size(ZUVIfcSignalDirections) == TZUVEnumCount<TZUVIfcSignalType>::Value);
static_assert(std::size(ZUVIfcSignalMasks) == TZUVEnumCount<TZUVIfcSignalType>::Value);
// Seven types. The checks do not see whether a served-signals value uses bits that no signal has;
// values above 31 would pass.
static_assert(std::size(ZUVRadioIfcTypeNames) == TZUVEnumCount<TZUVRadioIfcType>::Value);
static_assert(std::size(ZUVRadioIfcRequiredFields) == TZUVEnumCount<TZUVRadioIfcType>::Value);
static_assert(std::size(ZUVRadioIfcServedSignals) == TZUVEnumCount<TZUVRadioIfcType>::Value);
// All four answer tables have 28 rows. A new answer needs a word, a line, a text and an exit code,
// with "" as word and line when it has none.
static_assert(std::size(ZUVChannelAnswerWords) == TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
static_assert(std::size(ZUVChannelAnswerLines) == TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
static_assert(std::size(ZUVChannelAnswerTexts) == TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
static_assert(std::size(ZUVChannelAnswerExitCodes) ==
              TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
