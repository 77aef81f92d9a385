/*
 * Pins down the wording of the text functions and shared constants declared in the included
 * header, so that a change to a single character shows up as a failing test. A table pairs
 * function pointers with their expected literals, and three of the tests walk it: one compares
 * results directly, one checks that altering a result leaves later calls unaffected, and one
 * searches the results for a list of required texts. The function that takes an argument does not
 * fit the table and is called by hand wherever it matters. A changed wording may therefore have to
 * be updated in several places here, not only in the table.
 */
#include "config/types/obx_zuv_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of expectations. Rows are filled by position, so the order of the fields must match the
// order used in the tables below.
struct TextCase {
  // Used only to label a failure; the tests never look a function up by it, so it has to be kept
  // equal to the function beside it by hand.
  const char* name;
  // The signature takes no parameters and returns by value, so a function with an argument, such
  // as MsgStaticPasswordSentToEmail, cannot be put in a row and needs checks of its own.
  std::u16string (*fn)();
  // Points at a string literal, which lives for the whole program, so copying or keeping a row is
  // fine without owning the text.
  const char16_t* text;
};

// Every argument-less text function with the exact text it must return.
const TextCase kTexts[] = {
    {"MsgWrongAuthDataOrPassword", MsgWrongAuthDataOrPassword, u"WRONG AUTH DATA OR PASSWORD"},
    {"MsgAccountIsBlocked", MsgAccountIsBlocked, u"ACCOUNT IS BLOCKED"},
    {"MsgAccountIsAlreadyConnected", MsgAccountIsAlreadyConnected, u"ACCOUNT IS ALREADY CONNECTED"},
    {"MsgAccountBlockedOrInvalidPassword", MsgAccountBlockedOrInvalidPassword,
     u"ACCOUNT IS BLOCKED or INVALID PASSWORD"},
    {"MsgUnknownServerError", MsgUnknownServerError, u"UNKNOWN SERVER ERROR"},
    {"MsgStatic", MsgStatic, u"Static"},
    {"MsgDynamic", MsgDynamic, u"Dynamic"},
    {"MsgNoServerVersionTag", MsgNoServerVersionTag, u"No server version tag"},
    {"MsgInvalidServerVersion", MsgInvalidServerVersion, u"Invalid server version"},
    {"MsgNoAccessLevelTag", MsgNoAccessLevelTag, u"No access level tag"},
    {"MsgNoControlValueTag", MsgNoControlValueTag, u"No control value tag"},
    {"MsgInvalidControlValue", MsgInvalidControlValue, u"Invalid control value"},
    {"MsgInvalidServerResponse", MsgInvalidServerResponse, u"Invalid server response"},
    {"MsgInvalidDefaultProxy", MsgInvalidDefaultProxy, u"Invalid default proxy"},
    {"MsgInvalidProxyType", MsgInvalidProxyType, u"Invalid proxy type"},
    {"MsgPeerDisconnected", MsgPeerDisconnected, u"Peer disconnected"},
    {"MsgReadTimedOut", MsgReadTimedOut, u"Read timed out"},
    {"MsgWriteTimedOut", MsgWriteTimedOut, u"Write timed out"},
    {"MsgConnectionAborted", MsgConnectionAborted, u"Connection aborted"},
    {"MsgConnectingToProxy", MsgConnectingToProxy, u"Connecting to proxy-server"},
    {"MsgConnectedToProxy", MsgConnectedToProxy, u"Connected to proxy-server"},
    {"MsgProxyConnectError", MsgProxyConnectError, u"Error of connecting to proxy-server"},
    {"MsgConnectingToSystemManager", MsgConnectingToSystemManager,
     u"Connecting to ZUV System Manager"},
    {"MsgConnectedToSystemManager", MsgConnectedToSystemManager,
     u"Connected to ZUV System Manager"},
    {"MsgSystemManagerError", MsgSystemManagerError, u"ZUV System Manager error"},
    {"MsgConnectingToServer", MsgConnectingToServer, u"Connecting to ZUV Server"},
    {"MsgConnectedToServer", MsgConnectedToServer, u"Connected to ZUV Server"},
    {"MsgServerConnectError", MsgServerConnectError, u"Error of connecting to ZUV Server"},
    {"MsgServerConnectionError", MsgServerConnectionError, u"Server connection error"},
    {"MsgDisconnecting", MsgDisconnecting, u"Disconnecting ..."},
    {"MsgDisconnectedOK", MsgDisconnectedOK, u"Disconnected OK"},
    {"MsgServerDisconnected", MsgServerDisconnected, u"Server disconnected"},
    {"MsgZuvServerProtocolError", MsgZuvServerProtocolError, u"ZUV server protocol error"},
    {"MsgZuvServerAnswer", MsgZuvServerAnswer, u"ZUV server answer"},
    {"MsgZuvProtocolInitiated", MsgZuvProtocolInitiated, u"ZUV protocol is initiated"},
    {"MsgZuvProtocolExtensions", MsgZuvProtocolExtensions, u"ZUV protocol extensions"},
    {"MsgReconnectPause", MsgReconnectPause, u"Reconnect pause (ms): "},
    {"MsgServerTimedOut", MsgServerTimedOut, u"Server timed out"},
    {"MsgServerTimeoutHard", MsgServerTimeoutHard, u"Server timeout HARD"},
    {"MsgSessionExpired", MsgSessionExpired, u"Session expired"},
    {"MsgRxStarted", MsgRxStarted, u"RX is started: "},
    {"MsgRxStopped", MsgRxStopped, u"RX is stopped"},
    {"MsgRxAborted", MsgRxAborted, u"RX is aborted"},
    {"MsgRxWaitingPlayStop", MsgRxWaitingPlayStop, u"RX is waiting play stop"},
    {"MsgTxRequested", MsgTxRequested, u"TX is requested"},
    {"MsgTxRequestDiscarded", MsgTxRequestDiscarded, u"TX request is discarded"},
    {"MsgTxRejected", MsgTxRejected, u"TX is rejected"},
    {"MsgTxApprovedAndStarted", MsgTxApprovedAndStarted, u"TX is approved and started"},
    {"MsgTxStopped", MsgTxStopped, u"TX is stopped"},
    {"MsgTxDataWritten", MsgTxDataWritten, u"TX data written"},
    {"MsgTxAbortedByServer", MsgTxAbortedByServer, u"TX have been aborted by server"},
    {"MsgTxStartedWaitSoundEnd", MsgTxStartedWaitSoundEnd, u"TX started wait end of TX sound"},
    {"MsgTxSoundEnded", MsgTxSoundEnded, u"TX sound ended"},
    {"MsgCarrierOn", MsgCarrierOn, u"Carrier ON"},
    {"MsgCarrierOff", MsgCarrierOff, u"Carrier OFF"},
    {"MsgAudioEngineReinitialized", MsgAudioEngineReinitialized, u"Audio engine was reinitialized"},
    {"MsgServiceSoundStarted", MsgServiceSoundStarted, u"Service sound is started"},
    {"MsgServiceSoundStopped", MsgServiceSoundStopped, u"Service sound is stopped"},
    {"MsgExternalSoundStarted", MsgExternalSoundStarted, u"External sound is started"},
    {"MsgExternalSoundStopped", MsgExternalSoundStopped, u"External sound is stopped"},
    {"MsgExternalSoundAborted", MsgExternalSoundAborted, u"External sound is aborted"},
    {"MsgInternal", MsgInternal, u"INTERNAL"},
    {"MsgPlayBufferEmpty", MsgPlayBufferEmpty, u"Play buffer is empty"},
    {"MsgSilentBlockInserted", MsgSilentBlockInserted, u"Silent block is inserted"},
    {"MsgRxBufferPoolUnderflow", MsgRxBufferPoolUnderflow, u"RX: Buffer pool underflow"},
    {"MsgAudioBufferPoolUnderflow", MsgAudioBufferPoolUnderflow, u"Audio: Buffer pool underflow"},
    {"MsgAudioNotResponding", MsgAudioNotResponding,
     u"FATAL: Audio is not responding: check your sound card or power supply"},
    {"MsgRecorderFileWritten", MsgRecorderFileWritten, u"RECORDER: file is written"},
    {"MsgNetworks", MsgNetworks, u"Networks"},
    {"MsgBlockedClients", MsgBlockedClients, u"Blocked clients"},
    {"MsgMutedClients", MsgMutedClients, u"Muted clients"},
    {"MsgAdministrators", MsgAdministrators, u"Administrators"},
    {"MsgAccessList", MsgAccessList, u"Access list"},
    {"MsgModes", MsgModes, u"Modes"},
    {"MsgNotices", MsgNotices, u"Notices: "},
    {"MsgPublic", MsgPublic, u"Public"},
    {"MsgPrivate", MsgPrivate, u"Private"},
    {"MsgMessageFrom", MsgMessageFrom, u"message from"},
    {"MsgSentPrivateMessageTo", MsgSentPrivateMessageTo, u"Sent private message to"},
    {"MsgSentPublicMessage", MsgSentPublicMessage, u"Sent public message"},
    {"MsgAutoPrivateReplySent", MsgAutoPrivateReplySent, u"Automatic private reply is sent"},
    {"MsgWorkStarted", MsgWorkStarted, u"Work: Started"},
    {"MsgWorkStopped", MsgWorkStopped, u"Work: Stopped"},
    {"MsgInvalidRadioIfcConfig", MsgInvalidRadioIfcConfig,
     u"Invalid radio interface configuration"},
    {"MsgInvalidRadioIfcType", MsgInvalidRadioIfcType, u"Invalid radio interface type"},
    {"MsgInvalidWireMode", MsgInvalidWireMode, u"Invalid wire mode"},
};

std::string AsciiOf(const std::u16string& s) {
  std::string out;
  // The limit keeps 0x7F and replaces everything from 0x80 up. Casting without this check would
  // normally keep just the low byte, so 0x4E2D would show up as 0x2D, a plausible but wrong '-'.
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

TEST(ZuvTexts, EveryFunctionGivesItsExactText) {
  for (const TextCase& c : kTexts) {
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every wrong text. The
    // streamed part is evaluated only on failure, which means the text in the message comes from a
    // second call to the function.
    EXPECT_EQ(c.fn(), std::u16string(c.text)) << c.name << " gave \"" << AsciiOf(c.fn()) << "\"";
  }
}

// The comparison covers the full length, so the final blank counts: "Notices: " has nine code
// units, and a result of "Notices:" with eight would fail.
TEST(ZuvTexts, PrefixesKeepTheirTrailingBlank) {
  EXPECT_EQ(MsgRxStarted(), u"RX is started: ");
  EXPECT_EQ(MsgNotices(), u"Notices: ");
  EXPECT_EQ(MsgReconnectPause(), u"Reconnect pause (ms): ");
}

TEST(ZuvTexts, StaticPasswordSentToEmail) {
  // An empty argument still yields the whole prefix, including the blank after the colon.
  EXPECT_EQ(MsgStaticPasswordSentToEmail(u""), u"A new static password was sent to the email: ");
  EXPECT_EQ(MsgStaticPasswordSentToEmail(u"op@example.org"),
            u"A new static password was sent to the email: op@example.org");
  // Code units outside ASCII must come through unchanged. U+4E2D does not fit in one byte, so
  // building the text through single-byte characters would fail here.
  EXPECT_EQ(MsgStaticPasswordSentToEmail(u"\u00e9\u4e2d"),
            u"A new static password was sent to the email: \u00e9\u4e2d");
}

// Changes the returned string and then calls the function again. For "Modes" the local string
// becomes "#odestail", while the second call must still give "Modes". This would catch a function
// whose later results depend on earlier calls, for example one that moves its text out of a static
// variable.
TEST(ZuvTexts, EveryCallReturnsANewText) {
  for (const TextCase& c : kTexts) {
    std::u16string first = c.fn();
    // Needs a non-empty result, since writing another character at the end position of an empty
    // string is undefined. Every text in the table has at least one character, and none starts
    // with '#', so the write really changes the string.
    first[0] = u'#';
    first += u"tail";
    EXPECT_EQ(c.fn(), std::u16string(c.text)) << c.name;
  }
  // The same check for the function that has no table row, this time emptying the first result and
  // repeating the call with an equal argument.
  std::u16string s = MsgStaticPasswordSentToEmail(u"a");
  s.clear();
  EXPECT_EQ(MsgStaticPasswordSentToEmail(u"a"), u"A new static password was sent to the email: a");
}

TEST(ZuvTexts, SharedConstants) {
  // Wrapping the constant in a string makes the comparison go by content; two bare character
  // pointers would be compared by address.
  EXPECT_EQ(std::u16string(TxtLogReopenLog), u"LogReopenLog");
  EXPECT_EQ(std::u16string(TxtStopCommand), u"STOP COMMAND");
  EXPECT_EQ(std::u16string(TxtAborting), u"Aborting ...");
}

// The engine, the audio and radio subsystems and the front end rely on these
// texts being among the text functions, word for word.
TEST(ZuvTexts, TextsTheRunningHalfReliesOnExist) {
  // Order does not matter here, because each entry is searched for separately. These literals are
  // separate from the table, so if "RX is stopped" were reworded in its function and in the table
  // alone, this test would still fail.
  const char16_t* const needed[] = {
      u"Connecting to ZUV Server",
      u"Error of connecting to ZUV Server",
      u"Server connection error",
      u"Connected to ZUV Server",
      u"Disconnecting ...",
      u"Disconnected OK",
      u"Server disconnected",
      u"Connected to proxy-server",
      u"Error of connecting to proxy-server",
      u"Connecting to ZUV System Manager",
      u"Connected to ZUV System Manager",
      u"ZUV System Manager error",
      u"ZUV server protocol error",
      u"ZUV server answer",
      u"WRONG AUTH DATA OR PASSWORD",
      u"RX is started: ",
      u"RX is stopped",
      u"RX is aborted",
      u"TX is requested",
      u"TX request is discarded",
      u"TX is rejected",
      u"TX is approved and started",
      u"TX is stopped",
      u"TX data written",
      u"TX have been aborted by server",
      u"TX sound ended",
      u"Audio engine was reinitialized",
      u"Carrier ON",
      u"Carrier OFF",
      u"Service sound is started",
      u"Service sound is stopped",
      u"External sound is started",
      u"External sound is stopped",
      u"External sound is aborted",
      u"INTERNAL",
      u"Work: Started",
      u"Work: Stopped",
      u"Networks",
      u"Automatic private reply is sent",
      u"Public",
      u"Private",
      u"message from",
      u"Sent private message to",
      u"Sent public message",
      u"RX: Buffer pool underflow",
      u"Audio: Buffer pool underflow",
      u"FATAL: Audio is not responding: check your sound card or power supply",
      u"Server timed out",
      u"Session expired",
      u"Server timeout HARD",
      u"Blocked clients",
      u"Muted clients",
      u"Administrators",
      u"Modes",
      u"Notices: ",
      u"Play buffer is empty",
      u"Silent block is inserted",
      u"RX is waiting play stop",
      u"Access list",
  };
  for (const char16_t* text : needed) {
    bool found = false;
    // Compares with what the functions return, not with the table's expected text, and the
    // string's own == compares content. Once a match is found, the || skips further calls for this
    // entry. Only functions with a table row are searched, so removing a row can fail this test
    // even though the function still exists.
    for (const TextCase& c : kTexts) found = found || c.fn() == text;
    EXPECT_TRUE(found) << "no function returns \"" << AsciiOf(text) << "\"";
  }
  // The ones named with their function.
  const TextCase named[] = {
      {"MsgInvalidRadioIfcConfig", MsgInvalidRadioIfcConfig,
       u"Invalid radio interface configuration"},
      {"MsgInvalidRadioIfcType", MsgInvalidRadioIfcType, u"Invalid radio interface type"},
      {"MsgInvalidWireMode", MsgInvalidWireMode, u"Invalid wire mode"},
      {"MsgInternal", MsgInternal, u"INTERNAL"},
      {"MsgUnknownServerError", MsgUnknownServerError, u"UNKNOWN SERVER ERROR"},
      {"MsgAccountIsBlocked", MsgAccountIsBlocked, u"ACCOUNT IS BLOCKED"},
      {"MsgAccountIsAlreadyConnected", MsgAccountIsAlreadyConnected,
       u"ACCOUNT IS ALREADY CONNECTED"},
      {"MsgAccountBlockedOrInvalidPassword", MsgAccountBlockedOrInvalidPassword,
       u"ACCOUNT IS BLOCKED or INVALID PASSWORD"},
      {"MsgWrongAuthDataOrPassword", MsgWrongAuthDataOrPassword, u"WRONG AUTH DATA OR PASSWORD"},
      {"MsgStatic", MsgStatic, u"Static"},
      {"MsgDynamic", MsgDynamic, u"Dynamic"},
      {"MsgReconnectPause", MsgReconnectPause, u"Reconnect pause (ms): "},
      {"MsgRecorderFileWritten", MsgRecorderFileWritten, u"RECORDER: file is written"},
  };
  // The search above accepts a text from any function, so it would not notice "INTERNAL" coming
  // from the wrong one. This loop ties each text to its function, and it also covers texts absent
  // from the search list, such as "Static" and "Invalid wire mode".
  for (const TextCase& c : named) EXPECT_EQ(c.fn(), std::u16string(c.text)) << c.name;
  // Checked separately because its parameter keeps it out of the rows above; the argument must
  // follow the prefix directly, with nothing added after it.
  EXPECT_EQ(MsgStaticPasswordSentToEmail(u"x@y"),
            u"A new static password was sent to the email: x@y");
}
