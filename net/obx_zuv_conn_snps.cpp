#include "net/obx_zuv_conn_snps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "net/obx_sock.h"

namespace {

constexpr int32_t kSocksFailed = -2;
constexpr int32_t kStopped = 103;
constexpr int32_t kPeerClosed = 104;

int32_t PortNumber(const std::u16string& text) {
  int64_t value = 0;
  if (text.empty() || text.size() > 5) return 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value <= 65535 ? static_cast<int32_t>(value) : 0;
}

std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::u16string DecimalU(int64_t value) {
  return Widen(std::to_string(value));
}

}  // namespace

TZUVConnSNPS::TZUVConnSNPS(bool raise_on_peer_close, const char* owner)
    : TZUVConnection(raise_on_peer_close), waiter_(CreateEventWaiter(1, owner)) {
  socket_.RaiseExcept = false;
  socket_.OnStatus = [this](TBlockSocket*, THookSocketReason reason, const std::u16string&) {
    HookStatus(reason);
  };
  socket_.OnExtSocketCreated = [this](TBlockSocket*, int32_t handle) { HookSocketCreated(handle); };
  socket_.OnExtCanRead = [this](TBlockSocket*, uint32_t timeout, int32_t& err) {
    return HookWait(timeout, 1, err);
  };
  socket_.OnExtCanWrite = [this](TBlockSocket*, uint32_t timeout, int32_t& err) {
    return HookWait(timeout, 2, err);
  };
  socket_.OnExtCanConnect = [this](TBlockSocket*, uint32_t timeout, int32_t& err) {
    return HookWait(timeout, 8, err);
  };
  socket_.OnProxyStatus = [this](TBlockSocket*, TSocketProxyType kind, THookSocketReason reason,
                                 const std::u16string& value) {
    HookProxyStatus(kind, reason, value);
  };
  socket_.OnHTTPTunnelConnectAnswer = [this](TBlockSocket*, int32_t code, const std::string& text) {
    HookTunnelAnswer(code, text);
  };
  ApplySocketSettings();
}

TZUVConnSNPS::~TZUVConnSNPS() {
  CloseSocket();
  try {
    waiter_->Close();
  } catch (...) {
    // A destructor never throws; the waiter's own destructor frees the rest.
  }
}

// ---- Socket life (owner thread) -----------------------------------------------

void TZUVConnSNPS::CloseSocket() {
  std::lock_guard<std::mutex> lock(io_lock_);
  if (socket_res_ != nullptr) {
    try {
      waiter_->Unregister(socket_res_);
    } catch (...) {
      // Only refused inside a wait, which the owner is not in here.
    }
    socket_res_ = nullptr;
  }
  fd_ = -1;
  try {
    socket_.SetReuseAddr(true);
    socket_.CloseSocket();
  } catch (...) {
    // Closing is best effort; the handle is gone either way.
  }
}

void TZUVConnSNPS::ApplySocketSettings() {
  ApplyProxySettings(socket_, LinkSettings());
  // Send never waits inside the socket layer: WriteAll waits for room on the
  // connection's waiter, within the write time-out, and a wake there is not
  // a send error.
  socket_.NonblockSendTimeout = 0;
}

void TZUVConnSNPS::ResetSocket() {
  CloseSocket();
  Reset();
  CloseSocket();
  ApplySocketSettings();
}

void TZUVConnSNPS::CopySettings(const TZUVLinkSettings& settings) {
  TZUVConnection::CopySettings(settings);
  ApplySocketSettings();
}

bool TZUVConnSNPS::IsOpen() {
  return socket_.Handle() != -1;
}

void TZUVConnSNPS::Close() {
  CloseSocket();
  Reset();
}

void TZUVConnSNPS::Shutdown() {
  CloseSocket();
  socket_.StopFlag.store(true);
}

void TZUVConnSNPS::InterruptIo() {
  std::lock_guard<std::mutex> lock(io_lock_);
  if (fd_ != -1) shutdown(fd_, SHUT_RDWR);
}

// ---- Reads and writes ------------------------------------------------------------

TZUVIoResult TZUVConnSNPS::Recv(void* buffer, int32_t size, int32_t& count) {
  count = 0;
  if (size < 1) return zior_OK;
  // RecvBuffer hands out what the socket's line buffer holds (bytes that
  // came with a proxy's answer) before it reads the descriptor.
  const int32_t got = socket_.RecvBuffer(buffer, size);
  last_recv_error_ = socket_.LastError();
  if (last_recv_error_ == 0) {
    count = std::clamp(got, 0, size);
    return zior_OK;
  }
  if (last_recv_error_ == EAGAIN) {
    last_recv_error_ = 0;
    return zior_OK;
  }
  if (last_recv_error_ == kPeerClosed) return zior_PeerClosed;
  return zior_Error;
}

TZUVIoResult TZUVConnSNPS::Send(const void* buffer, int32_t size, int32_t& count) {
  count = 0;
  if (size < 1) return zior_OK;
  const int32_t sent = socket_.SendBuffer(buffer, size);
  count = std::clamp(sent, 0, size);
  last_send_error_ = socket_.LastError();
  // With no send wait in the socket layer a full send buffer ends the call
  // with a time-out (or EAGAIN): what went out is reported and the caller
  // waits for room itself.
  if (last_send_error_ == 0 || last_send_error_ == EAGAIN || last_send_error_ == ETIMEDOUT) {
    return zior_OK;
  }
  if (last_send_error_ == kPeerClosed) return zior_PeerClosed;
  return zior_Error;
}

std::u16string TZUVConnSNPS::LastSendErrorText() {
  return SocketErrorText(last_send_error_);
}

std::u16string TZUVConnSNPS::LastRecvErrorText() {
  return SocketErrorText(last_recv_error_);
}

int32_t TZUVConnSNPS::LastErrorCode() {
  return socket_.LastError();
}

std::u16string TZUVConnSNPS::PeerText() {
  if (!socket_.SocksIP.empty() || !socket_.HTTPTunnelIP.empty()) return std::u16string();
  const int fd = socket_.Handle();
  if (fd == -1) return std::u16string();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::u16string();
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (ss.ss_family == AF_INET) {
    addr = &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
  } else if (ss.ss_family == AF_INET6) {
    addr = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  } else {
    return std::u16string();
  }
  if (inet_ntop(ss.ss_family, addr, text, sizeof text) == nullptr) return std::u16string();
  return Widen(text);
}

// ---- Waits -------------------------------------------------------------------------

void TZUVConnSNPS::Wake() {
  {
    std::lock_guard<std::mutex> lock(io_lock_);
    if (connecting_.load()) socket_.StopFlag.store(true);
  }
  waiter_->Wake();
}

void TZUVConnSNPS::ResetWake() {
  // The waiter drains its wake channel inside a wait; one that does not
  // block does it here.
  TWaitParams p;
  p.Timeout = 0;
  p.UserData = this;
  waiter_->Wait(p);
}

TWaiterResult TZUVConnSNPS::WaitSocket(uint32_t ms, uint8_t interest) {
  if (ms != kWaitInfinite && ms > kWaitMaxTimeout) ms = kWaitMaxTimeout;
  if (socket_res_ == nullptr) return waiter_->WaitWakeup(ms);
  waiter_->SetInterest(socket_res_, interest);
  TWaitParams p;
  p.Timeout = ms;
  p.UserData = this;
  return waiter_->Wait(p);
}

TWaiterResult TZUVConnSNPS::DoWaitWake(uint32_t ms) {
  return waiter_->WaitWakeup(ms);
}

TWaiterResult TZUVConnSNPS::DoWaitReadable(uint32_t ms) {
  // Bytes the socket buffered (they came with a proxy's answer) never make
  // the descriptor readable again.
  if (socket_.BufferedByteCount() > 0) return wr_Descriptor;
  return WaitSocket(ms, 1);
}

TWaiterResult TZUVConnSNPS::DoWaitWritable(uint32_t ms) {
  // Write interest only: with read interest too, a socket with unread input
  // would end every wait for room at once and the writer would spin.
  return WaitSocket(ms, 2);
}

TWaiterResult TZUVConnSNPS::DoWaitEvents(uint32_t ms, uint8_t interest) {
  if ((interest & kWaitReadBits) != 0 && socket_.BufferedByteCount() > 0) return wr_Descriptor;
  return WaitSocket(ms, interest);
}

// ---- Socket-layer hooks --------------------------------------------------------------

void TZUVConnSNPS::HookSocketCreated(int32_t handle) {
  std::lock_guard<std::mutex> lock(io_lock_);
  if (socket_res_ != nullptr) {
    waiter_->Unregister(socket_res_);
    socket_res_ = nullptr;
  }
  fd_ = handle;
  socket_res_ = waiter_->Register(this, handle);
}

bool TZUVConnSNPS::HookWait(uint32_t timeout, uint8_t interest, int32_t& err) {
  if (socket_res_ == nullptr) {
    err = EBADF;
    return false;
  }
  switch (WaitSocket(timeout, interest)) {
    case wr_Descriptor:
      err = 0;
      return true;
    case wr_Timeout:
      err = ETIMEDOUT;
      return false;
    case wr_Interrupt:
      err = EINTR;
      return false;
    case wr_Error:
      err = waiter_->LastError();
      return false;
  }
  err = EINVAL;
  return false;
}

void TZUVConnSNPS::HookStatus(THookSocketReason reason) {
  // The proxy's own resolution goes to the proxy hook: this is the target.
  if (reason == HR_ResolvingBegin && OnResolve) OnResolve(Host(), Port());
}

void TZUVConnSNPS::HookProxyStatus(TSocketProxyType kind, THookSocketReason reason,
                                   const std::u16string& value) {
  TZUVProxyType type = ZUV_PROXY_TYPE_NONE;
  std::u16string host;
  std::u16string port;
  if (kind == spt_HttpProxy) {
    type = ZUV_PROXY_TYPE_HTTP;
    host = socket_.HTTPTunnelIP;
    port = socket_.HTTPTunnelPort;
  } else if (kind == spt_SocksProxy) {
    type = socket_.SocksType == ST_Socks4 ? ZUV_PROXY_TYPE_SOCKS4 : ZUV_PROXY_TYPE_SOCKS5;
    host = socket_.SocksIP;
    port = socket_.SocksPort;
  }
  switch (reason) {
    case HR_ResolvingBegin:
      if (OnProxyConnecting) OnProxyConnecting(type, host, PortNumber(port));
      break;
    case HR_Connect:
      if (OnProxyConnected) OnProxyConnected();
      break;
    case HR_Error: {
      // A wake or stop during the blocking connect is an abort, reported by
      // Connect itself, not a proxy failure.
      const int32_t e = socket_.LastError();
      if (connecting_.load() && (e == EINTR || e == kStopped)) break;
      RaiseZuvProxyConnectError(type, value);
    }
    default:
      break;
  }
}

void TZUVConnSNPS::HookTunnelAnswer(int32_t code, const std::string& text) {
  if (code >= 200 && code <= 299) return;
  CloseSocket();
  const std::u16string message =
      u"HTTP Proxy error " + DecimalU(code) + u": " + Converter().AnsiToUnicode(text);
  if (code == 503 || code == 504) RaiseZuvConnectError(message);
  RaiseZuvProxyConnectError(ZUV_PROXY_TYPE_HTTP, message);
}

void TZUVConnSNPS::RaiseSocksRefusal() {
  const bool v4 = socket_.SocksType == ST_Socks4;
  const int32_t reply = socket_.SocksLastError;
  // A reply code other than success came from the proxy; anything else
  // (greeting, authentication, a malformed reply) has none.
  const bool has_code = reply >= 0 && reply != (v4 ? 90 : 0);
  const std::u16string name = v4 ? u"SOCKS4" : u"SOCKS5";
  const std::u16string message = has_code ? name + u" proxy error " + DecimalU(reply)
                                          : name + u" proxy error: negotiation failed";
  RaiseZuvProxyConnectError(v4 ? ZUV_PROXY_TYPE_SOCKS4 : ZUV_PROXY_TYPE_SOCKS5, message);
}

// ---- Blocking connect -----------------------------------------------------------------

void TZUVConnSNPS::DoConnect() {
  ResetSocket();
  socket_.SetNonBlockMode(true);
  // A reply code of an earlier connect must not be reported for this one.
  socket_.SocksLastError = -1;
  const bool saved_raise = socket_.RaiseExcept;
  TZUVConnTextEvent saved_event = std::move(OnConnectError);
  OnConnectError = nullptr;
  socket_.RaiseExcept = false;
  auto restore = [&] {
    {
      std::lock_guard<std::mutex> lock(io_lock_);
      connecting_.store(false);
      // A wake that came too late to stop anything must not fail the next
      // transfer with the stop code.
      socket_.StopFlag.store(false);
    }
    socket_.RaiseExcept = saved_raise;
    OnConnectError = std::move(saved_event);
  };
  connecting_.store(true);
  const std::u16string port = DecimalU(Port());
  int32_t err;
  try {
    socket_.Connect(Host(), port);
    // Read before restore clears the stop flag: the stop test of the proxy
    // exchange leaves 103 here.
    err = socket_.LastError();
  } catch (...) {
    restore();
    CloseSocket();
    throw;
  }
  restore();
  if (err == EINTR || err == kStopped) {
    // Woken: the connection is not up, and the caller decides what the wake
    // meant; it must never see this as a connect.
    CloseSocket();
    RaiseZuvConnectAborted();
  }
  if (err == kSocksFailed && socket_.ProxyWay() == spt_SocksProxy) {
    CloseSocket();
    RaiseSocksRefusal();
  }
  if (err != 0) {
    CloseSocket();
    RaiseZuvConnectError(SocketErrorText(err));
  }
  err = EnableNoDelay();
  if (err != 0) {
    const std::u16string text = SocketErrorText(err);
    CloseSocket();
    RaiseZuvConnectError(u"SynaSock.TcpNoDelay: " + text);
  }
  if (OnConnected) OnConnected();
}

int32_t TZUVConnSNPS::EnableNoDelay() {
  socket_.SetTcpNoDelay(true);
  return socket_.LastError();
}

// ---- Staged connect ----------------------------------------------------------------------

uint8_t TZUVConnSNPS::CheckStagedResult(uint8_t result) {
  if (result == acr_Failed && socket_.LastError() == kSocksFailed &&
      socket_.ProxyWay() == spt_SocksProxy) {
    socket_.AsyncConnectEnd();
    CloseSocket();
    RaiseSocksRefusal();
  }
  return result;
}

uint8_t TZUVConnSNPS::DoBeginConnect() {
  try {
    socket_.AsyncConnectEnd();
    ResetSocket();
    socket_.SetNonBlockMode(true);
    socket_.SocksLastError = -1;
    return CheckStagedResult(socket_.AsyncConnectStart(Host(), DecimalU(Port())));
  } catch (...) {
    // A hook raised inside the socket layer: the stage's handlers go back
    // and nothing stays open.
    socket_.AsyncConnectEnd();
    CloseSocket();
    throw;
  }
}

uint8_t TZUVConnSNPS::PollConnect(uint32_t tick) {
  try {
    const uint8_t result = ConnectPollMode() == 1 ? socket_.AsyncConnectCheck()
                                                  : socket_.AsyncConnectTimeCheckAt(tick);
    return CheckStagedResult(result);
  } catch (...) {
    socket_.AsyncConnectEnd();
    CloseSocket();
    throw;
  }
}

uint8_t TZUVConnSNPS::ConnectTimeCheck(uint32_t tick) {
  try {
    return CheckStagedResult(socket_.AsyncConnectTimeCheckAt(tick));
  } catch (...) {
    socket_.AsyncConnectEnd();
    CloseSocket();
    throw;
  }
}

void TZUVConnSNPS::FinishConnect() {
  socket_.AsyncConnectEnd();
}

void TZUVConnSNPS::AbortConnect(int32_t code) {
  try {
    socket_.AsyncConnectFail(code);
  } catch (...) {
    // The proxy hook raised on the failure: end the stage all the same.
    socket_.AsyncConnectEnd();
    CloseSocket();
    throw;
  }
}

uint32_t TZUVConnSNPS::PendingWaitTime() {
  return socket_.AsyncWaitRemaining;
}

uint8_t TZUVConnSNPS::PendingInterest() {
  return socket_.AsyncWaitEvents;
}
