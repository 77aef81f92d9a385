/*
 * Builds and throws the exceptions for connection, protocol and proxy-setting failures. Each raise
 * helper composes its text in UTF-16, passes it through UnicodeToExceptionText and throws the
 * finished object, so control never returns to the caller. The login-refusal classes also carry
 * UTF-16 texts beside the 8-bit message, held behind shared pointers to const data. The helpers
 * keep no state between calls.
 */
#include "config/types/obx_zuv_exception.h"

#include "config/types/obx_zuv_texts.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"

// Both strings go into one shared allocation made here, before the object is thrown. Copying the
// exception later only raises a reference count, whereas copying a u16string member could run out
// of memory while the exception is in flight.
EZUVErrorProtocolAnswerWrong::EZUVErrorProtocolAnswerWrong(std::string message,
                                                           std::u16string text1,
                                                           std::u16string text2)
    : EZUVErrorZUVProtocol(std::move(message)),
      texts_(std::make_shared<const std::pair<std::u16string, std::u16string>>(std::move(text1),
                                                                               std::move(text2))) {}

EZUVErrorProtocolAnswerBlocked::EZUVErrorProtocolAnswerBlocked(std::string message,
                                                               std::u16string text)
    : EZUVErrorZUVProtocol(std::move(message)),
      text_(std::make_shared<const std::u16string>(std::move(text))) {}

EZUVErrorProtocolAnswerError::EZUVErrorProtocolAnswerError(std::string message, std::u16string text)
    : EZUVErrorZUVProtocol(std::move(message)),
      text_(std::make_shared<const std::u16string>(std::move(text))) {}

EZUVErrorProtocolAnswerDupl::EZUVErrorProtocolAnswerDupl(std::string message, std::u16string text)
    : EZUVErrorZUVProtocol(std::move(message)),
      text_(std::make_shared<const std::u16string>(std::move(text))) {}

namespace {

// ': "' + the 8-bit text widened byte for byte + '"'
std::u16string QuotedLatin1(const std::string& text) {
  // Quotes inside the text are not escaped; an empty text still yields a colon, a space and two
  // quotes.
  return u": \"" + WidenLatin1(text) + u"\"";
}

}  // namespace

// The code travels only in the exception object; the message shows it only if the caller wrote it
// there.
void RaiseZuvProxyConnectError(uint8_t code, const std::u16string& message) {
  throw EZUVErrorProxyConnectError(code, UnicodeToExceptionText(message));
}

void RaiseZuvConnectError(const std::u16string& message) {
  throw EZUVErrorConnectError(UnicodeToExceptionText(message));
}

void RaiseZuvReadTimedout() {
  throw EZUVErrorReadTimedout(UnicodeToExceptionText(MsgReadTimedOut()));
}

void RaiseZuvWriteTimedout() {
  throw EZUVErrorWriteTimedout(UnicodeToExceptionText(MsgWriteTimedOut()));
}

void RaiseZuvReadError(const std::u16string& text) {
  throw EZUVErrorRead(UnicodeToExceptionText(u"Read error: " + text));
}

void RaiseZuvWriteError(const std::u16string& text) {
  throw EZUVErrorWrite(UnicodeToExceptionText(u"Write error: " + text));
}

void RaiseZuvPeerDisconnected() {
  throw EZUVErrorPeerDisconnected(UnicodeToExceptionText(MsgPeerDisconnected()));
}

void RaiseZuvPeerDisconnectedMsg(const std::u16string& message) {
  throw EZUVErrorPeerDisconnected(UnicodeToExceptionText(message));
}

// This class derives from EZUVErrorConnectError, so a handler that must tell an abort from a
// failed connect has to come first.
void RaiseZuvConnectAborted() {
  throw EZUVErrorConnectAborted(UnicodeToExceptionText(MsgConnectAborted()));
}

void RaiseZuvReadAborted() {
  throw EZUVErrorReadAborted(UnicodeToExceptionText(MsgConnectionAborted()));
}

void RaiseZuvInvalidServerVersion(const std::string& version) {
  throw EZUVErrorInvalidServerVersion(
      UnicodeToExceptionText(MsgInvalidServerVersion() + QuotedLatin1(version)));
}

// With detail "no id" and answer "x", the base text is followed by : no id: "x"; an empty answer
// leaves out the quoted part, unlike an empty version above.
void RaiseZuvInvalidServerResponse(const std::u16string& detail, const std::string& answer) {
  std::u16string message = MsgInvalidServerResponse() + u": " + detail;
  if (!answer.empty()) message += QuotedLatin1(answer);
  throw EZUVErrorInvalidServerResponse(UnicodeToExceptionText(message));
}

// Only the message is converted to the system charset. Both texts stay UTF-16, so characters that
// charset lacks survive in them.
void RaiseZuvProtocolAnswerWrong(const std::u16string& message, const std::u16string& text1,
                                 const std::u16string& text2) {
  throw EZUVErrorProtocolAnswerWrong(UnicodeToExceptionText(message), text1, text2);
}

void RaiseZuvProtocolAnswerBlocked(const std::u16string& message, const std::u16string& text) {
  throw EZUVErrorProtocolAnswerBlocked(UnicodeToExceptionText(message), text);
}

void RaiseZuvProtocolAnswerError(const std::u16string& message, const std::u16string& text) {
  throw EZUVErrorProtocolAnswerError(UnicodeToExceptionText(message), text);
}

void RaiseZuvProtocolAnswerDupl(const std::u16string& message, const std::u16string& text) {
  throw EZUVErrorProtocolAnswerDupl(UnicodeToExceptionText(message), text);
}

// Derives directly from EZUVError, so a handler for EZUVErrorConnection does not catch it.
void RaiseZuvInvalidDefaultProxy() {
  throw EZUVErrorInvalidDefaultProxy(UnicodeToExceptionText(MsgInvalidDefaultProxy()));
}

void RaiseZuvInvalidProxyType() {
  throw EZUVErrorInvalidProxyType(UnicodeToExceptionText(MsgInvalidProxyType()));
}
