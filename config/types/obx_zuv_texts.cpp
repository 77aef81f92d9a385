/*
 * Builds the operator, log and exception wordings as UTF-16 strings, each from a literal in its
 * own function body. Nothing is cached or shared: a call constructs a fresh string that the caller
 * owns, so calls need no order and no lock. Except for the email notice, which appends its
 * argument, the functions take no input and give the same text each time. The functions neither
 * write to a log nor raise an error of their own; what happens to a text is decided by the caller.
 */
#include "config/types/obx_zuv_texts.h"

std::u16string MsgWrongAuthDataOrPassword() {
  return u"WRONG AUTH DATA OR PASSWORD";
}
std::u16string MsgAccountIsBlocked() {
  return u"ACCOUNT IS BLOCKED";
}
std::u16string MsgAccountIsAlreadyConnected() {
  return u"ACCOUNT IS ALREADY CONNECTED";
}
// One text for two possible causes, so a reader cannot tell a block from a bad password;
// MsgAccountIsBlocked names the block alone. The lower-case "or" is part of the wording and
// matters to an exact comparison.
std::u16string MsgAccountBlockedOrInvalidPassword() {
  return u"ACCOUNT IS BLOCKED or INVALID PASSWORD";
}
std::u16string MsgUnknownServerError() {
  return u"UNKNOWN SERVER ERROR";
}
std::u16string MsgStatic() {
  return u"Static";
}
std::u16string MsgDynamic() {
  return u"Dynamic";
}
// The address is appended exactly as given, without trimming or a format check. With an empty
// address the result still ends in a colon and a blank.
std::u16string MsgStaticPasswordSentToEmail(const std::u16string& email) {
  return u"A new static password was sent to the email: " + email;
}

std::u16string MsgNoServerVersionTag() {
  return u"No server version tag";
}
std::u16string MsgInvalidServerVersion() {
  return u"Invalid server version";
}
std::u16string MsgNoAccessLevelTag() {
  return u"No access level tag";
}
std::u16string MsgNoControlValueTag() {
  return u"No control value tag";
}
std::u16string MsgInvalidControlValue() {
  return u"Invalid control value";
}
std::u16string MsgInvalidServerResponse() {
  return u"Invalid server response";
}
std::u16string MsgInvalidDefaultProxy() {
  return u"Invalid default proxy";
}
std::u16string MsgInvalidProxyType() {
  return u"Invalid proxy type";
}
std::u16string MsgPeerDisconnected() {
  return u"Peer disconnected";
}
std::u16string MsgReadTimedOut() {
  return u"Read timed out";
}
std::u16string MsgWriteTimedOut() {
  return u"Write timed out";
}
std::u16string MsgConnectionAborted() {
  return u"Connection aborted";
}
// Differs from MsgConnectionAborted only in "Connect" against "Connection"; the two stay separate
// texts, so a log search for one does not find the other.
std::u16string MsgConnectAborted() {
  return u"Connect aborted";
}

std::u16string MsgConnectingToProxy() {
  return u"Connecting to proxy-server";
}
std::u16string MsgConnectedToProxy() {
  return u"Connected to proxy-server";
}
std::u16string MsgProxyConnectError() {
  return u"Error of connecting to proxy-server";
}
std::u16string MsgConnectingToSystemManager() {
  return u"Connecting to ZUV System Manager";
}
std::u16string MsgConnectedToSystemManager() {
  return u"Connected to ZUV System Manager";
}
std::u16string MsgSystemManagerError() {
  return u"ZUV System Manager error";
}
// Has no colon or trailing blank, unlike the line of ConnectingToServerText, which starts with the
// same words and goes on with ": " and the host and port.
std::u16string MsgConnectingToServer() {
  return u"Connecting to ZUV Server";
}
std::u16string MsgConnectedToServer() {
  return u"Connected to ZUV Server";
}
std::u16string MsgServerConnectError() {
  return u"Error of connecting to ZUV Server";
}
std::u16string MsgServerConnectionError() {
  return u"Server connection error";
}
// The blank and the three dots belong to the text, so a caller adds none.
std::u16string MsgDisconnecting() {
  return u"Disconnecting ...";
}
std::u16string MsgDisconnectedOK() {
  return u"Disconnected OK";
}
std::u16string MsgServerDisconnected() {
  return u"Server disconnected";
}
std::u16string MsgZuvServerProtocolError() {
  return u"ZUV server protocol error";
}
std::u16string MsgZuvServerAnswer() {
  return u"ZUV server answer";
}
std::u16string MsgZuvProtocolInitiated() {
  return u"ZUV protocol is initiated";
}
std::u16string MsgZuvProtocolExtensions() {
  return u"ZUV protocol extensions";
}
// The unit stands in the prefix, so the caller appends a bare number as text: 5000 gives
// "Reconnect pause (ms): 5000".
std::u16string MsgReconnectPause() {
  return u"Reconnect pause (ms): ";
}
std::u16string MsgServerTimedOut() {
  return u"Server timed out";
}
std::u16string MsgServerTimeoutHard() {
  return u"Server timeout HARD";
}
std::u16string MsgSessionExpired() {
  return u"Session expired";
}

// Ends in a blank so that the appended text follows directly; the stopped and aborted texts below
// are complete as they stand.
std::u16string MsgRxStarted() {
  return u"RX is started: ";
}
std::u16string MsgRxStopped() {
  return u"RX is stopped";
}
std::u16string MsgRxAborted() {
  return u"RX is aborted";
}
std::u16string MsgRxWaitingPlayStop() {
  return u"RX is waiting play stop";
}
std::u16string MsgTxRequested() {
  return u"TX is requested";
}
std::u16string MsgTxRequestDiscarded() {
  return u"TX request is discarded";
}
std::u16string MsgTxRejected() {
  return u"TX is rejected";
}
std::u16string MsgTxApprovedAndStarted() {
  return u"TX is approved and started";
}
std::u16string MsgTxStopped() {
  return u"TX is stopped";
}
std::u16string MsgTxDataWritten() {
  return u"TX data written";
}
std::u16string MsgTxAbortedByServer() {
  return u"TX have been aborted by server";
}
std::u16string MsgTxStartedWaitSoundEnd() {
  return u"TX started wait end of TX sound";
}
std::u16string MsgTxSoundEnded() {
  return u"TX sound ended";
}
std::u16string MsgCarrierOn() {
  return u"Carrier ON";
}
std::u16string MsgCarrierOff() {
  return u"Carrier OFF";
}

std::u16string MsgAudioEngineReinitialized() {
  return u"Audio engine was reinitialized";
}
std::u16string MsgServiceSoundStarted() {
  return u"Service sound is started";
}
std::u16string MsgServiceSoundStopped() {
  return u"Service sound is stopped";
}
std::u16string MsgExternalSoundStarted() {
  return u"External sound is started";
}
std::u16string MsgExternalSoundStopped() {
  return u"External sound is stopped";
}
std::u16string MsgExternalSoundAborted() {
  return u"External sound is aborted";
}
std::u16string MsgInternal() {
  return u"INTERNAL";
}
std::u16string MsgPlayBufferEmpty() {
  return u"Play buffer is empty";
}
std::u16string MsgSilentBlockInserted() {
  return u"Silent block is inserted";
}
// The "RX: " prefix is what separates this text from the "Audio: " one below; without it the two
// log lines would be identical.
std::u16string MsgRxBufferPoolUnderflow() {
  return u"RX: Buffer pool underflow";
}
std::u16string MsgAudioBufferPoolUnderflow() {
  return u"Audio: Buffer pool underflow";
}
// "FATAL: " is only wording: calling this function stops nothing and raises nothing.
std::u16string MsgAudioNotResponding() {
  return u"FATAL: Audio is not responding: check your sound card or power supply";
}
std::u16string MsgRecorderFileWritten() {
  return u"RECORDER: file is written";
}

std::u16string MsgNetworks() {
  return u"Networks";
}
std::u16string MsgBlockedClients() {
  return u"Blocked clients";
}
std::u16string MsgMutedClients() {
  return u"Muted clients";
}
std::u16string MsgAdministrators() {
  return u"Administrators";
}
std::u16string MsgAccessList() {
  return u"Access list";
}
std::u16string MsgModes() {
  return u"Modes";
}
// Already carries its colon and blank, while the neighbouring headings, such as "Modes", are bare;
// a shared routine adding ": " to them would double it here.
std::u16string MsgNotices() {
  return u"Notices: ";
}
std::u16string MsgPublic() {
  return u"Public";
}
std::u16string MsgPrivate() {
  return u"Private";
}
// Starts in lower case and has no blank at either end, so whatever is joined before or after it
// needs its own separator.
std::u16string MsgMessageFrom() {
  return u"message from";
}
std::u16string MsgSentPrivateMessageTo() {
  return u"Sent private message to";
}
std::u16string MsgSentPublicMessage() {
  return u"Sent public message";
}
std::u16string MsgAutoPrivateReplySent() {
  return u"Automatic private reply is sent";
}

// The colon here sits inside a complete text; nothing is to be appended, unlike the texts that end
// in a colon and a blank.
std::u16string MsgWorkStarted() {
  return u"Work: Started";
}
std::u16string MsgWorkStopped() {
  return u"Work: Stopped";
}
std::u16string MsgInvalidRadioIfcConfig() {
  return u"Invalid radio interface configuration";
}
std::u16string MsgInvalidRadioIfcType() {
  return u"Invalid radio interface type";
}
std::u16string MsgInvalidWireMode() {
  return u"Invalid wire mode";
}
