// The Zuv connection and protocol failures: one class tree under EZUVError
// and one raise helper per class, so each message is worded in one place.
// Raised by the server connection, the connection maker, the handshake, the
// login-answer parser and the list handlers; caught by the protocol thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/obx_exception.h"

// Root of the tree; never raised itself. Messages are 8-bit texts in the
// system charset; copies share them and never throw.
class EZUVError : public Exception {
 public:
  using Exception::Exception;
};

// ---- Connection failures.

// Any failure of the link itself; protocol failures are not among them.
class EZUVErrorConnection : public EZUVError {
 public:
  using EZUVError::EZUVError;
};

// A proxy failure, carrying the proxy's type or error code as Code.
class EZUVErrorConnectionProxy : public EZUVErrorConnection {
 public:
  EZUVErrorConnectionProxy(uint8_t code, std::string message)
      : EZUVErrorConnection(std::move(message)), code_(code) {}
  uint8_t Code() const noexcept { return code_; }

 private:
  uint8_t code_;
};

// The proxy refused or failed the tunnel.
class EZUVErrorProxyConnectError : public EZUVErrorConnectionProxy {
 public:
  using EZUVErrorConnectionProxy::EZUVErrorConnectionProxy;
};
// The connect failed (socket error, name not found, proxy busy).
class EZUVErrorConnectError : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// A blocking connect ended by a wake or a stop request before it was up;
// the connection is closed.
class EZUVErrorConnectAborted : public EZUVErrorConnectError {
 public:
  using EZUVErrorConnectError::EZUVErrorConnectError;
};
// No data within the read time-out.
class EZUVErrorReadTimedout : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// The peer took no data within the write time-out.
class EZUVErrorWriteTimedout : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// Receiving failed with a socket error.
class EZUVErrorRead : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// Sending failed with a socket error.
class EZUVErrorWrite : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// The peer closed the connection.
class EZUVErrorPeerDisconnected : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};
// A read of a payload ended because the connection was aborted (from
// another thread, or before the read began); what it got is not whole.
class EZUVErrorReadAborted : public EZUVErrorConnection {
 public:
  using EZUVErrorConnection::EZUVErrorConnection;
};

// ---- Protocol failures.
// The server answered something the protocol cannot use, or refused the login.
class EZUVErrorZUVProtocol : public EZUVError {
 public:
  using EZUVError::EZUVError;
};
// The announced server version is no number.
class EZUVErrorInvalidServerVersion : public EZUVErrorZUVProtocol {
 public:
  using EZUVErrorZUVProtocol::EZUVErrorZUVProtocol;
};
// A server answer lacks a field or holds an unusable value.
class EZUVErrorInvalidServerResponse : public EZUVErrorZUVProtocol {
 public:
  using EZUVErrorZUVProtocol::EZUVErrorZUVProtocol;
};

// The server refused the login's password: Text1 is the refused password,
// Text2 the server's own text.
class EZUVErrorProtocolAnswerWrong : public EZUVErrorZUVProtocol {
 public:
  EZUVErrorProtocolAnswerWrong(std::string message, std::u16string text1, std::u16string text2);
  const std::u16string& Text1() const noexcept { return texts_->first; }
  const std::u16string& Text2() const noexcept { return texts_->second; }

 private:
  std::shared_ptr<const std::pair<std::u16string, std::u16string>> texts_;
};

// The other login refusals keep the server's own text beside the message.
// The account is blocked.
class EZUVErrorProtocolAnswerBlocked : public EZUVErrorZUVProtocol {
 public:
  EZUVErrorProtocolAnswerBlocked(std::string message, std::u16string text);
  const std::u16string& Text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::u16string> text_;
};

// The server failed on its side.
class EZUVErrorProtocolAnswerError : public EZUVErrorZUVProtocol {
 public:
  EZUVErrorProtocolAnswerError(std::string message, std::u16string text);
  const std::u16string& Text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::u16string> text_;
};

// The account is already connected.
class EZUVErrorProtocolAnswerDupl : public EZUVErrorZUVProtocol {
 public:
  EZUVErrorProtocolAnswerDupl(std::string message, std::u16string text);
  const std::u16string& Text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::u16string> text_;
};

// ---- Proxy settings that cannot be used.
// The system proxy (HTTP_PROXY) names no host or port.
class EZUVErrorInvalidDefaultProxy : public EZUVError {
 public:
  using EZUVError::EZUVError;
};
// The configured proxy type is none the connection knows.
class EZUVErrorInvalidProxyType : public EZUVError {
 public:
  using EZUVError::EZUVError;
};

// ---- Raise helpers: each builds its message in UTF-16, converts it into the
// system charset (characters it lacks become '?') and raises its class.
// 8-bit arguments are widened byte for byte (Latin-1) first.

// EZUVErrorProxyConnectError with the message as given and Code = code.
[[noreturn]] void RaiseZuvProxyConnectError(uint8_t code, const std::u16string& message);
// EZUVErrorConnectError with the message as given.
[[noreturn]] void RaiseZuvConnectError(const std::u16string& message);
// EZUVErrorConnectAborted "Connect aborted".
[[noreturn]] void RaiseZuvConnectAborted();
// EZUVErrorReadTimedout "Read timed out".
[[noreturn]] void RaiseZuvReadTimedout();
// EZUVErrorWriteTimedout "Write timed out".
[[noreturn]] void RaiseZuvWriteTimedout();
// EZUVErrorRead "Read error: " + text.
[[noreturn]] void RaiseZuvReadError(const std::u16string& text);
// EZUVErrorWrite "Write error: " + text.
[[noreturn]] void RaiseZuvWriteError(const std::u16string& text);
// EZUVErrorPeerDisconnected "Peer disconnected".
[[noreturn]] void RaiseZuvPeerDisconnected();
// EZUVErrorPeerDisconnected with the message as given.
[[noreturn]] void RaiseZuvPeerDisconnectedMsg(const std::u16string& message);
// EZUVErrorReadAborted "Connection aborted".
[[noreturn]] void RaiseZuvReadAborted();
// EZUVErrorInvalidServerVersion: Invalid server version: "<version>".
[[noreturn]] void RaiseZuvInvalidServerVersion(const std::string& version);
// EZUVErrorInvalidServerResponse: "Invalid server response: " + detail, then
// ': "<answer>"' when the answer is not empty.
[[noreturn]] void RaiseZuvInvalidServerResponse(const std::u16string& detail,
                                                const std::string& answer);
// The login refusals: the message as given, the texts kept in the exception.
[[noreturn]] void RaiseZuvProtocolAnswerWrong(const std::u16string& message,
                                              const std::u16string& text1,
                                              const std::u16string& text2);
[[noreturn]] void RaiseZuvProtocolAnswerBlocked(const std::u16string& message,
                                                const std::u16string& text);
[[noreturn]] void RaiseZuvProtocolAnswerError(const std::u16string& message,
                                              const std::u16string& text);
[[noreturn]] void RaiseZuvProtocolAnswerDupl(const std::u16string& message,
                                             const std::u16string& text);
// EZUVErrorInvalidDefaultProxy "Invalid default proxy".
[[noreturn]] void RaiseZuvInvalidDefaultProxy();
// EZUVErrorInvalidProxyType "Invalid proxy type".
[[noreturn]] void RaiseZuvInvalidProxyType();
