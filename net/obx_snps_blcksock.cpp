/*
 * Runs a TCP socket in three layers: TBlockSocket owns the handle, options, waits and buffered
 * reads, TSocksBlockSocket adds the SOCKS4 and SOCKS5 exchange, and TTCPBlockSocket chooses
 * between a direct connection, SOCKS and an HTTP tunnel and can route bytes through a TLS plug-in.
 * A connect resolves the target, creates the handle, applies the options queued before it existed
 * and then connects. It does this either in one blocking call or in stages, which the caller
 * drives with a start, repeated checks and an end or fail call. Line, exact and length-prefixed
 * reads share one receive buffer, which is used up before the handle is read again. Outcomes land
 * in last_error_, and RaiseIfError turns them into a status event and, with RaiseExcept on, an
 * exception.
 */
#include "net/obx_snps_blcksock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_md5.h"
#include "foundation/system/obx_ipaddr_tmp.h"
#include "foundation/text/obx_punycode.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_iptext.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"

namespace {

// Negative codes lie outside the errno range, so a failed lookup cannot be mistaken for a system
// error. ErrorTextOfCode has texts of its own for them.
constexpr int32_t kHostNotFound = -7;
constexpr int32_t kStopped = 103;        // ECONNABORTED
constexpr int32_t kPeerClosed = 104;     // ECONNRESET
constexpr int32_t kLineTooLong = 105;    // ENOBUFS
constexpr int32_t kTimedOut = 110;       // ETIMEDOUT
constexpr int32_t kMessageTooLong = 90;  // EMSGSIZE
// Upper bound of what TBlockSocket::PendingByteCount reports, and so of the room FetchPacketAppend
// makes for one plain packet. RecvExactText also caps its first reservation with it.
constexpr int32_t kMaxPending = 65536;
// Stands in when SendMaxChunk is 0 or negative. The chunk loops would otherwise work with empty
// pieces and make no progress.
constexpr int32_t kDefaultSendMaxChunk = 65536;
// A peer that keeps sending must not hold a close forever: DiscardPending
// reads at most this many packets (65536 bytes each).
constexpr int kMaxDiscardPackets = 64;
// SendString hands texts longer than this to SendBuffer in pieces, since a
// buffer length is 32-bit.
constexpr size_t kMaxSendCall = 1u << 30;

const char16_t kSslNotCompiled[] = u"SSL/TLS support is not compiled!";

// Every pause of the socket layer.
void SocketSleep(uint32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The GNU strerror_r may return a pointer to a constant text and leave buf untouched, so the
// returned pointer has to be read, not buf.
std::string SystemErrorMessage(int32_t code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  return text != nullptr ? std::string(text) : std::string();
}

// The timeout a wait hook receives: no limit is 0xFFFFFFFF.
uint32_t HookTimeout(int32_t timeout) {
  return timeout < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(timeout);
}

// Succeeds only when each character is in 1..127. On false, out holds the part before the
// offending character and must not be used.
bool NarrowAsciiText(const std::u16string& text, std::string& out) {
  out.clear();
  for (char16_t c : text) {
    if (c >= 0x80 || c == 0) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// SF_Any falls to the default: AF_UNSPEC lets the resolver return either family.
int32_t FamilyToAF(TSocketFamily family) {
  switch (family) {
    case SF_IP4:
      return AF_INET;
    case SF_IP6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

// Builds the bytes by shifting, so the result does not depend on the byte order of the machine:
// 513 gives 01 02 00 00. RecvInt32 is the inverse.
std::string LittleEndian32(uint32_t value) {
  std::string out(4, '\0');
  for (size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

std::u16string DecimalU(uint64_t value) {
  return WidenLatin1(std::to_string(value));
}

// Milliseconds left of a budget of timeout from start; -1 for no limit, 0
// when it has run out.
int32_t TimeLeft(int32_t timeout, uint32_t start) {
  // With a time-out of 1000 and 300 ms spent this gives 700. A negative time-out comes back as -1,
  // which the waits read as no limit, so callers must compare with 0 and not with "less than 1".
  if (timeout < 0) return -1;
  const uint32_t spent = TicksElapsed(start, GetTickMs());
  if (spent >= static_cast<uint32_t>(timeout)) return 0;
  return timeout - static_cast<int32_t>(spent);
}

}  // namespace

// ---- ESynapseError -------------------------------------------------------

ESynapseError::ESynapseError(int32_t code, std::string message, std::string error_message)
    : Exception(std::move(message)),
      code_(code),
      error_message_(std::make_shared<const std::string>(std::move(error_message))) {}

// ---- TLS plug-in ---------------------------------------------------------

TCustomSSL::TCustomSSL(TBlockSocket* socket) : socket_(socket) {}

// Copies the configuration only. The socket the plug-in belongs to and its last error stay as they
// are, so settings can be moved between plug-ins of different sockets.
void TCustomSSL::Assign(const TCustomSSL& other) {
  SSLType = other.SSLType;
  KeyPassword = other.KeyPassword;
  Ciphers = other.Ciphers;
  CertificateFile = other.CertificateFile;
  PrivateKeyFile = other.PrivateKeyFile;
  Certificate = other.Certificate;
  PrivateKey = other.PrivateKey;
  PFX = other.PFX;
  PFXfile = other.PFXfile;
  CertCA = other.CertCA;
  CertCAFile = other.CertCAFile;
  TrustCertificate = other.TrustCertificate;
  TrustCertificateFile = other.TrustCertificateFile;
  VerifyCert = other.VerifyCert;
  Username = other.Username;
  Password = other.Password;
  SSHChannelType = other.SSHChannelType;
  SSHChannelArg1 = other.SSHChannelArg1;
  SSHChannelArg2 = other.SSHChannelArg2;
  CertComplianceLevel = other.CertComplianceLevel;
  SNIHost = other.SNIHost;
}

// The base class has no TLS of its own: its connect, accept, shutdown and transfer methods end
// here and report failure, so a plug-in that leaves one of them out fails visibly instead of
// sending plain bytes.
void TCustomSSL::ReturnError() {
  last_error_ = -1;
  last_error_desc_ = kSslNotCompiled;
}

bool TCustomSSL::Connect() {
  ReturnError();
  return false;
}

bool TCustomSSL::Accept() {
  ReturnError();
  return false;
}

bool TCustomSSL::Shutdown() {
  ReturnError();
  return false;
}

bool TCustomSSL::BiShutdown() {
  ReturnError();
  return false;
}

// The -1 makes TTCPBlockSocket::SendBuffer record an error, whose text then comes from the
// description ReturnError stored.
int32_t TCustomSSL::SendBuffer(const void*, int32_t) {
  ReturnError();
  return -1;
}

int32_t TCustomSSL::RecvBuffer(void*, int32_t) {
  ReturnError();
  return -1;
}

int32_t TCustomSSL::WaitingData() {
  ReturnError();
  return 0;
}

std::u16string TCustomSSL::GetSSLVersion() {
  return std::u16string();
}
std::u16string TCustomSSL::GetPeerSubject() {
  return std::u16string();
}
std::u16string TCustomSSL::GetPeerIssuer() {
  return std::u16string();
}
std::u16string TCustomSSL::GetPeerName() {
  return std::u16string();
}
std::u16string TCustomSSL::GetPeerFingerprint() {
  return std::u16string();
}
std::u16string TCustomSSL::GetCertInfo() {
  return std::u16string();
}
std::u16string TCustomSSL::GetCipherName() {
  return std::u16string();
}
// -1 marks "no serial number", since 0 could be read as a real one; the bit counts below use 0 for
// "none".
int32_t TCustomSSL::GetPeerSerialNo() {
  return -1;
}
int32_t TCustomSSL::GetCipherBits() {
  return 0;
}
int32_t TCustomSSL::GetCipherAlgBits() {
  return 0;
}
int32_t TCustomSSL::GetVerifyCert() {
  return 0;
}
bool TCustomSSL::CreateSelfSignedCert(const std::u16string&) {
  return false;
}
std::u16string TCustomSSL::LibVersion() {
  return std::u16string();
}
std::u16string TCustomSSL::LibName() {
  return std::u16string();
}

std::u16string TSSLNone::LibVersion() {
  return u"Without SSL support";
}
std::u16string TSSLNone::LibName() {
  return u"ssl_none";
}

// Returns a factory rather than an object, because the plug-in needs the socket it serves and
// TTCPBlockSocket calls the factory with itself during construction.
TSSLClass SSLNoneClass() {
  return [](TBlockSocket* socket) -> std::unique_ptr<TCustomSSL> {
    return std::make_unique<TSSLNone>(socket);
  };
}

// ---- Receive buffer --------------------------------------------------------

void TBlockSocket::TLineBuffer::consume(size_t n) {
  // Reading moves head forward instead of erasing from the front, so taking many short lines out
  // of one large packet does not shift the remaining bytes each time. Once all is read the storage
  // is reset, which keeps head at or below the data size.
  head += n;
  if (head >= data.size()) clear();
}

// Hands over all unread bytes and leaves the buffer empty. With nothing consumed yet the text is
// swapped out without a copy; otherwise only the part from head on is copied.
std::string TBlockSocket::TLineBuffer::take() {
  std::string out;
  if (head == 0) {
    out.swap(data);
  } else {
    out.assign(data, head, std::string::npos);
  }
  clear();
  return out;
}

// ---- Construction ----------------------------------------------------------

TBlockSocket::TBlockSocket() {
  // A zeroed address has family 0, which AdoptHandle reads as "address not known".
  std::memset(&local_sin_, 0, sizeof local_sin_);
  std::memset(&remote_sin_, 0, sizeof remote_sin_);
}

TBlockSocket::~TBlockSocket() {
  // No hooks here: what they capture may already be gone while the socket
  // is destroyed as a member of its owner.
  if (handle_ != -1) ::CloseSocket(handle_);
}

void TBlockSocket::SetMaxBandwidth(uint32_t bytes_per_second) {
  MaxSendBandwidth = bytes_per_second;
  MaxRecvBandwidth = bytes_per_second;
}

// Resets the code only. The cached text stays with the code it was built for, so the same error
// coming again needs no new text.
void TBlockSocket::ClearLastError() {
  last_error_ = 0;
}

void TBlockSocket::SetLastError(int32_t code) {
  last_error_ = code;
  RefreshErrorText();
}

// Builds the text only when the code differs from the one the cached text belongs to. ErrorTextOf
// is asked rather than ErrorTextOfCode, so that TTCPBlockSocket can supply the TLS plug-in's
// description.
void TBlockSocket::RefreshErrorText() {
  if (last_error_ == 0 || last_error_ == last_error_text_code_) return;
  last_error_text_ = ErrorTextOf();
  last_error_text_code_ = last_error_;
}

// Returns a reference, either to a shared empty text or to the cached one. The cached one changes
// with the next error of a different code, so a caller that keeps it longer needs a copy.
const std::u16string& TBlockSocket::LastErrorText() const {
  static const std::u16string kNoError;
  return last_error_ == 0 ? kNoError : last_error_text_;
}

void TBlockSocket::DoStatus(THookSocketReason reason, const std::u16string& value) {
  if (OnStatus) OnStatus(this, reason, value);
}

// ---- Options ---------------------------------------------------------------

void TBlockSocket::QueueOption(const TSynaOption& option) {
  // An option set before the handle exists waits in the list until CreateHandle or AdoptHandle
  // applies it, in the order of the calls. With a handle present it takes effect at once.
  // AbortSocket drops what is still waiting.
  if (handle_ != -1) {
    ApplyOption(option);
  } else {
    delayed_options_.push_back(option);
  }
}

void TBlockSocket::SetLinger(bool enable, int32_t linger_ms) {
  QueueOption(TSynaOption{SOT_Linger, enable, linger_ms});
}

void TBlockSocket::SetNonBlockMode(bool value) {
  QueueOption(TSynaOption{SOT_NonBlock, value, 0});
}

void TBlockSocket::SetTcpNoDelay(bool value) {
  QueueOption(TSynaOption{SOT_TcpNoDelay, value, 0});
}

void TBlockSocket::SetReuseAddr(bool value) {
  QueueOption(TSynaOption{SOT_Reuse, value, 0});
}

void TBlockSocket::SetIPv6Only(bool value) {
  QueueOption(TSynaOption{SOT_IPv6Only, value, 0});
}

// Needs a valid handle_, and ip6_used_ must already be right, since the hop limit, multicast and
// traffic class options exist separately for IPv4 and IPv6. What SetSockOpt returns is not looked
// at here, so a refused option does not set last_error_.
void TBlockSocket::ApplyOption(const TSynaOption& option) {
  const int32_t h = handle_;
  const int flag = option.Enabled ? 1 : 0;
  const int value = option.Value;
  auto set_int = [h](int level, int name, int v) { SetSockOpt(h, level, name, &v, sizeof v); };
  auto set_time = [h](int name, int32_t ms) {
    timeval tv;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    SetSockOpt(h, SOL_SOCKET, name, &tv, sizeof tv);
  };
  switch (option.Option) {
    case SOT_Linger: {
      linger l;
      l.l_onoff = flag;
      // The system counts linger time in whole seconds, so the division rounds down: 1500 ms
      // becomes 1.
      l.l_linger = option.Value / 1000;
      SetSockOpt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case SOT_RecvBuff:
      set_int(SOL_SOCKET, SO_RCVBUF, value);
      break;
    case SOT_SendBuff:
      set_int(SOL_SOCKET, SO_SNDBUF, value);
      break;
    case SOT_NonBlock: {
      // The mode is remembered because Connect must put it back after its timed wait and
      // AsyncConnectStart refuses to run without it.
      nonblock_mode_ = option.Enabled;
      int arg = flag;
      IoctlSocket(h, FIONBIO, arg);
      break;
    }
    case SOT_RecvTimeout:
      set_time(SO_RCVTIMEO, option.Value);
      break;
    case SOT_SendTimeout:
      set_time(SO_SNDTIMEO, option.Value);
      break;
    case SOT_TcpNoDelay:
      tcp_nodelay_ = option.Enabled;
      set_int(IPPROTO_TCP, TCP_NODELAY, flag);
      break;
    case SOT_Reuse:
      set_int(SOL_SOCKET, SO_REUSEADDR, flag);
      break;
    case SOT_TTL:
      if (ip6_used_) {
        set_int(IPPROTO_IPV6, IPV6_UNICAST_HOPS, value);
      } else {
        set_int(IPPROTO_IP, IP_TTL, value);
      }
      break;
    case SOT_Broadcast:
      set_int(SOL_SOCKET, SO_BROADCAST, flag);
      break;
    case SOT_MulticastTTL:
      if (ip6_used_) {
        set_int(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, value);
      } else {
        set_int(IPPROTO_IP, IP_MULTICAST_TTL, value);
      }
      break;
    case SOT_MulticastLoop:
      if (ip6_used_) {
        set_int(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, flag);
      } else {
        set_int(IPPROTO_IP, IP_MULTICAST_LOOP, flag);
      }
      break;
    case SOT_IPv6Only:
      set_int(IPPROTO_IPV6, IPV6_V6ONLY, flag);
      break;
    case SOT_TOS:
      if (ip6_used_) {
        set_int(IPPROTO_IPV6, IPV6_TCLASS, value);
      } else {
        set_int(IPPROTO_IP, IP_TOS, value);
      }
      break;
  }
}

void TBlockSocket::ProcessDelayedOptions() {
  // The list is emptied before the options run, so each one is applied to a single handle and is
  // not repeated on a later one.
  std::vector<TSynaOption> options;
  options.swap(delayed_options_);
  for (const TSynaOption& option : options) ApplyOption(option);
}

// ---- Handle life -----------------------------------------------------------

void TBlockSocket::SetFamily(TSocketFamily family) {
  // saved_family_ keeps the caller's choice; AbortSocket copies it back into family_ so that the
  // next connection starts from it.
  family_ = family;
  saved_family_ = family;
}

void TBlockSocket::ReadAddresses() {
  GetSockName(handle_, local_sin_);
  GetPeerName(handle_, remote_sin_);
}

// Takes ownership of a handle made elsewhere, for example one returned by Accept. Counters,
// buffered bytes and line-end flags start afresh. The addresses are read before ip6_used_ is
// worked out, and both come before the queued options, because ApplyOption chooses its option
// level by ip6_used_.
void TBlockSocket::AdoptHandle(int32_t handle) {
  // The object owns its handle: one it held before would otherwise leak.
  if (handle_ != -1 && handle_ != handle) ::CloseSocket(handle_);
  handle_ = handle;
  recv_counter_ = 0;
  send_counter_ = 0;
  // Bytes of an earlier connection must never appear on this one.
  line_buffer_.clear();
  last_cr_ = false;
  last_lf_ = false;
  ReadAddresses();
  // The peer's family decides. A handle without a peer has family 0 there, and then the local
  // address is used instead.
  ip6_used_ = remote_sin_.Addr.sa_family == AF_INET6 ||
              (remote_sin_.Addr.sa_family == 0 && local_sin_.Addr.sa_family == AF_INET6);
  // The mode is read from the descriptor itself, since whoever made the handle may already have
  // switched it to non-blocking. A failed query counts as blocking.
  const int flags = handle >= 0 ? fcntl(handle, F_GETFL) : -1;
  nonblock_mode_ = flags != -1 && (flags & O_NONBLOCK) != 0;
  if (handle_ != -1) ProcessDelayedOptions();
}

void TBlockSocket::CloseSocket() {
  AbortSocket();
}

// Closes at once, without a shutdown or a drain. It may be called with no handle open: the state
// is still reset and HR_SocketClose is still reported.
void TBlockSocket::AbortSocket() {
  if (handle_ != -1) ::CloseSocket(handle_);
  handle_ = -1;
  // What the closed connection left unread must not reach the next reader.
  line_buffer_.clear();
  last_cr_ = false;
  last_lf_ = false;
  delayed_options_.clear();
  family_ = saved_family_;
  DoStatus(HR_SocketClose, std::u16string());
}

// Fills sin and returns 0, or records and returns an error code. HR_ResolvingEnd is sent on
// failure too, so an observer sees a begin and an end for each call.
int32_t TBlockSocket::ResolveTarget(const std::u16string& ip, const std::u16string& port,
                                    TSockAddr& sin) {
  DoStatus(HR_ResolvingBegin, ip + u":" + port);
  ClearLastError();
  TSocketFamily family = family_;
  // While no handle fixes the family yet, a literal address decides it for this call alone;
  // family_ itself stays SF_Any, so the next target may be of the other family.
  if (handle_ == -1 && family_ == SF_Any) {
    uint8_t v4[4];
    uint8_t v6[16];
    if (TextToIPv4(ip, v4)) {
      family = SF_IP4;
    } else if (TextToIPv6(ip, v6)) {
      family = SF_IP6;
    }
  }
  std::string port_ascii;
  int32_t rc = kHostNotFound;
  // Zeroed first so that a failed lookup, or a port text that is not plain ASCII and never reaches
  // the resolver, leaves a defined empty address for the status text below.
  std::memset(&sin, 0, sizeof sin);
  if (NarrowAsciiText(port, port_ascii)) {
    rc = ::ResolveToSockAddr(sin, HostToAscii(ip), port_ascii, FamilyToAF(family),
                             SocketProtocolCode(), SocketTypeCode(), PreferIP4, OnlyPrefered);
  }
  if (rc != 0) SetLastError(rc);
  DoStatus(HR_ResolvingEnd, WidenLatin1(SockAddrToText(sin)) + u"," + DecimalU(SockAddrPort(sin)));
  return last_error_;
}

// Does nothing when a handle already exists, so a Bind followed by a Connect uses one and the same
// handle. Otherwise it clears what belonged to an earlier connection, creates the handle in the
// family of sin and applies the queued options. False means last_error_ holds the reason.
bool TBlockSocket::CreateHandle(const TSockAddr& sin) {
  if (handle_ != -1) return true;
  // A stop request concerns the connection that was running when it was made; a new handle begins
  // without one.
  StopFlag.store(false);
  recv_counter_ = 0;
  send_counter_ = 0;
  ClearLastError();
  line_buffer_.clear();
  last_cr_ = false;
  last_lf_ = false;
  bound_ = false;
  // Must be set before ProcessDelayedOptions below, which picks the IPv4 or IPv6 form of an option
  // by it.
  ip6_used_ = sin.Addr.sa_family == AF_INET6;
  // A new handle is blocking and without no-delay until its options say
  // otherwise.
  nonblock_mode_ = false;
  tcp_nodelay_ = false;
  const int32_t h = ::Socket(sin.Addr.sa_family, SocketTypeCode(), SocketProtocolCode());
  CheckSocketResult(h);
  if (h >= 0) {
    handle_ = h;
    if (OnExtSocketCreated) OnExtSocketCreated(this, h);
  }
  RaiseIfError();
  if (last_error_ != 0 || handle_ == -1) return false;
  DoStatus(HR_SocketCreate, ip6_used_ ? u"IPv6" : u"IPv4");
  // The queued options go in before OnCreateSocket runs, so the hook sees a configured handle and
  // can still override a setting. Both happen before the caller binds or connects.
  ProcessDelayedOptions();
  if (OnCreateSocket) OnCreateSocket(this);
  return true;
}

void TBlockSocket::Bind(const std::u16string& ip, const std::u16string& port) {
  // Any address with port 0 and no fixed family asks for nothing the system would not choose by
  // itself at connect time. Creating a handle here would tie the socket to one family before the
  // target is known.
  if (handle_ == -1 && family_ == SF_Any && (ip == u"0.0.0.0" || ip == u"::0") && port == u"0") {
    return;
  }
  TSockAddr sin;
  // A name that does not resolve must be reported as such, not as the
  // failure of a bind on a handle that could not be made.
  if (ResolveTarget(ip, port, sin) != 0) {
    RaiseIfError();
    return;
  }
  if (!CreateHandle(sin)) return;
  const int32_t rc = ::Bind(handle_, sin);
  CheckSocketResult(rc);
  // With port 0 the system picks the port, so the address is read back to learn the real one.
  GetSockName(handle_, local_sin_);
  line_buffer_.clear();
  if (last_error_ == 0) bound_ = true;
  RaiseIfError();
  DoStatus(HR_Bind, ip + u":" + port);
}

// With a ConnectionTimeout below 1 this is a plain blocking connect, bounded only by the system.
// Otherwise the handle is switched to non-blocking, the connect is started, and CanConnect waits
// for it for at most that many milliseconds.
void TBlockSocket::Connect(const std::u16string& ip, const std::u16string& port) {
  TSockAddr sin;
  if (ResolveTarget(ip, port, sin) == 0 && CreateHandle(sin)) {
    if (ConnectionTimeout < 1) {
      const int32_t rc = ::Connect(handle_, sin);
      CheckSocketResult(rc);
    } else {
      const bool previous = nonblock_mode_;
      // Acts on the handle at once, since CreateHandle has succeeded. The earlier mode is put back
      // on the normal path and in the catch block, because CanConnect may throw when RaiseExcept
      // is on.
      SetNonBlockMode(true);
      try {
        const int32_t rc = ::Connect(handle_, sin);
        CheckSocketResult(rc);
        if (last_error_ == EINPROGRESS || last_error_ == EWOULDBLOCK) {
          if (CanConnect(ConnectionTimeout)) {
            // Being writable only says that the attempt is over. The pending socket error tells
            // whether it succeeded, and if reading it fails, that failure counts as the error.
            int32_t pending = 0;
            const int32_t rc2 = GetSocketError(handle_, pending);
            SetLastError(rc2 != 0 ? rc2 : pending);
          } else if (last_error_ == 0) {
            // Not ready in time; a wait that failed keeps its own error
            // (a wake through the hooks reports EINTR, not a time-out).
            SetLastError(kTimedOut);
          }
        }
      } catch (...) {
        SetNonBlockMode(previous);
        throw;
      }
      SetNonBlockMode(previous);
    }
    if (last_error_ == 0) ReadAddresses();
  }
  // Nothing read before this point belongs to the new connection, and a remembered CR or LF would
  // swallow its first byte.
  line_buffer_.clear();
  last_cr_ = false;
  last_lf_ = false;
  RaiseIfError();
  if (last_error_ == 0) DoStatus(HR_Connect, ip + u":" + port);
}

void TBlockSocket::Listen(int32_t backlog) {
  const int32_t rc = ::Listen(handle_, backlog);
  CheckSocketResult(rc);
  ReadAddresses();
  RaiseIfError();
  DoStatus(HR_Listen, std::u16string());
}

// Returns the handle of the new connection and puts its peer into remote_sin_; this object keeps
// listening on its own handle. The caller has to adopt or close the result, which is -1 on failure
// when errors are not raised.
int32_t TBlockSocket::Accept() {
  const int32_t h = ::Accept(handle_, remote_sin_);
  CheckSocketResult(h);
  RaiseIfError();
  DoStatus(HR_Accept, std::u16string());
  return h;
}

// ---- Staged connect ----------------------------------------------------------

uint8_t TBlockSocket::AsyncConnectStart(const std::u16string& ip, const std::u16string& port) {
  AsyncConnecting = 0;
  TSockAddr sin;
  if (ResolveTarget(ip, port, sin) != 0 || !CreateHandle(sin)) {
    DoStatus(HR_Error, SocketErrorText(last_error_));
    return acr_Failed;
  }
  // Non-blocking mode has to be queued before the start, or set in OnCreateSocket, because a
  // blocking connect would hold up the thread that drives the stages. A wrong mode is a mistake in
  // the calling code, so it is thrown whatever RaiseExcept says.
  if (!nonblock_mode_) throw Exception("Async connect not allowed with blocking mode");
  line_buffer_.clear();
  last_cr_ = false;
  last_lf_ = false;
  // Unlike Connect, a staged connect has no unlimited form: 0 or less counts as already timed out.
  if (ConnectionTimeout <= 0) {
    SetLastError(kTimedOut);
    DoStatus(HR_Error, SocketErrorText(last_error_));
    return acr_Failed;
  }
  const int32_t rc = ::Connect(handle_, sin);
  CheckSocketResult(rc);
  if (last_error_ == EINPROGRESS || last_error_ == EWOULDBLOCK) {
    // "In progress" is the expected answer and not an error. The caller is told what to wait for
    // through AsyncWaitEvents and for how long through AsyncWaitRemaining, and then calls
    // AsyncConnectCheck.
    ClearLastError();
    AsyncStartTick = GetTickMs();
    AsyncWaitRemaining = static_cast<uint32_t>(ConnectionTimeout);
    AsyncWaitEvents = kAsyncWaitWritable;
    AsyncConnecting = 1;
    return acr_InProgress;
  }
  if (last_error_ == 0) {
    ReadAddresses();
    DoStatus(HR_Connect, ip + u"," + port);
    return acr_Connected;
  }
  DoStatus(HR_Error, SocketErrorText(last_error_));
  return acr_Failed;
}

uint8_t TBlockSocket::AsyncConnectCheck() {
  return AsyncConnectCheckAt(GetTickMs());
}

// Takes the time as a parameter so that the caller can use one clock reading for several checks.
// May be repeated while it returns acr_InProgress. On a time-out AsyncConnecting stays 1, and it
// is AsyncConnectEnd or AsyncConnectFail that clears it.
uint8_t TBlockSocket::AsyncConnectCheckAt(uint32_t tick) {
  if (AsyncConnecting != 1) throw Exception("Invalid mode for direct async connection");
  const uint32_t elapsed = TicksElapsed(AsyncStartTick, tick);
  // The deadline is tested before the socket, so a connect that completes only after its time is
  // still reported as failed.
  if (ConnectionTimeout <= 0 || elapsed >= static_cast<uint32_t>(ConnectionTimeout)) {
    SetLastError(kTimedOut);
    return acr_Failed;
  }
  int32_t pending = 0;
  const int32_t rc = GetSocketError(handle_, pending);
  const int32_t err = rc != 0 ? rc : pending;
  if (err == 0) {
    // A check before the connect completed (a wait that woke for another
    // reason) must not report a connection that is not there yet.
    TSockAddr peer;
    if (GetPeerName(handle_, peer) != 0 && errno == ENOTCONN) {
      ClearLastError();
      AsyncWaitEvents = kAsyncWaitWritable;
      AsyncWaitRemaining = static_cast<uint32_t>(ConnectionTimeout) - elapsed;
      return acr_InProgress;
    }
  }
  AsyncConnecting = 0;
  SetLastError(err);
  if (err != 0) return acr_Failed;
  ReadAddresses();
  return acr_Connected;
}

// The wait ran out or woke without an event: tests the clock alone and does not touch the socket,
// then refreshes how long the caller may go on waiting.
uint8_t TBlockSocket::AsyncConnectTimeCheck() {
  return AsyncConnectTimeCheckAt(GetTickMs());
}

uint8_t TBlockSocket::AsyncConnectTimeCheckAt(uint32_t tick) {
  if (AsyncConnecting != 1) throw Exception("Invalid mode for direct async connection");
  const uint32_t elapsed = TicksElapsed(AsyncStartTick, tick);
  if (ConnectionTimeout <= 0 || elapsed >= static_cast<uint32_t>(ConnectionTimeout)) {
    SetLastError(kTimedOut);
    return acr_Failed;
  }
  AsyncWaitRemaining = static_cast<uint32_t>(ConnectionTimeout) - elapsed;
  AsyncWaitEvents = kAsyncWaitWritable;
  return acr_InProgress;
}

void TBlockSocket::AsyncConnectEnd() {
  AsyncConnecting = 0;
}

void TBlockSocket::AsyncConnectFail(int32_t err) {
  DoStatus(HR_Error, SocketErrorText(err));
  AsyncConnecting = 0;
}

// ---- Stop test and bandwidth -------------------------------------------------

bool TBlockSocket::StopTest() {
  // The heartbeat runs before the flag is read, so a hook that sets StopFlag takes effect in this
  // very call.
  if (HeartbeatRate != 0 && OnHeartbeat) OnHeartbeat(this);
  // Reading the flag also clears it: one stop request ends one operation. That operation fails
  // with kStopped, and false tells a caller that does not use exceptions to return without
  // touching the handle.
  if (StopFlag.exchange(false)) {
    SetLastError(kStopped);
    RaiseIfError();
    return false;
  }
  return true;
}

// Paces by delaying the next call, not the present one: each call waits until the tick left by the
// one before and then books the time its own bytes are worth. The send and the receive side hold
// separate ticks.
void TBlockSocket::LimitBandwidth(int32_t length, uint32_t max_bps, uint32_t& next_tick,
                                  bool& next_valid) {
  if (max_bps == 0 || StopFlag.load()) return;
  if (next_valid) {
    const uint32_t ahead = TickDiff(next_tick, GetTickMs());
    // A next tick already passed reads as a difference above 2^31.
    if (ahead != 0 && ahead < 0x80000000u) {
      DoStatus(HR_Wait, DecimalU(ahead));
      // Sleeps in slices of at most 250 ms so that a stop request is noticed soon. For 1400 ms
      // that is 150 ms first and then five times 250 ms.
      SocketSleep(ahead % 250);
      for (uint32_t i = 0; i < ahead / 250 && !StopFlag.load(); ++i) SocketSleep(250);
    }
  }
  // The product is formed in 64 bits, since length times 1000 does not fit in 32. 1000 bytes at
  // 500 bytes per second book 2000 ms.
  const uint64_t ms = static_cast<uint64_t>(std::max(length, 0)) * 1000u / max_bps;
  // Capped below 2^31 because a larger distance would be taken for a tick already passed and would
  // not wait at all.
  next_tick = GetTickMs() + static_cast<uint32_t>(std::min<uint64_t>(ms, 0x7FFFFFFFu));
  next_valid = true;
}

// ---- Sending ---------------------------------------------------------------

int32_t TBlockSocket::SendBuffer(const void* buffer, int32_t length) {
  if (!StopTest()) return 0;
  ClearLastError();
  if (length < 1) return 0;
  // The monitor sees the whole buffer once, before any of it is sent.
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  const char* p = static_cast<const char*>(buffer);
  const int32_t chunk = SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk;
  int32_t sent = 0;
  while (sent < length) {
    const int32_t piece = std::min(length - sent, chunk);
    LimitBandwidth(piece, MaxSendBandwidth, next_send_tick_, next_send_valid_);
    int32_t rc = ::Send(handle_, p + sent, piece, MSG_NOSIGNAL);
    CheckSocketResult(rc);
    if (last_error_ == EWOULDBLOCK) {
      // The clock starts when a piece is blocked and starts anew for the next blocked one, so
      // NonblockSendTimeout limits how long the peer may stall and not how long the whole transfer
      // takes.
      const uint32_t start = GetTickMs();
      while (last_error_ == EWOULDBLOCK) {
        const int32_t left = TimeLeft(NonblockSendTimeout, start);
        // CanWrite returns false both when time runs out and when the wait fails. Only the first
        // leaves last_error_ at 0 and needs kTimedOut set here.
        if (left == 0 || !CanWrite(left)) {
          if (last_error_ == 0) SetLastError(kTimedOut);
          break;
        }
        rc = ::Send(handle_, p + sent, piece, MSG_NOSIGNAL);
        CheckSocketResult(rc);
      }
    }
    if (last_error_ != 0 || rc <= 0) break;
    // A short send (a non-blocking handle with little room) goes on with
    // the rest of the piece instead of dropping it.
    sent += rc;
    send_counter_ += static_cast<uint64_t>(rc);
    DoStatus(HR_WriteCount, DecimalU(static_cast<uint64_t>(rc)));
  }
  RaiseIfError();
  return sent;
}

void TBlockSocket::SendByte(uint8_t value) {
  SendBuffer(&value, 1);
}

void TBlockSocket::SendString(const std::string& data) {
  size_t offset = 0;
  // The body runs at least once, so an empty text still goes through SendBuffer with its stop test
  // and its reset of the last error.
  do {
    const size_t piece = std::min(data.size() - offset, kMaxSendCall);
    SendBuffer(data.data() + offset, static_cast<int32_t>(piece));
    offset += piece;
  } while (offset < data.size() && last_error_ == 0);
}

void TBlockSocket::SendInt32(int32_t value) {
  SendString(LittleEndian32(static_cast<uint32_t>(value)));
}

void TBlockSocket::SendLengthBlock(const std::string& data) {
  // The prefix is a signed 32-bit number on the reading side, so a longer text is refused before
  // anything is sent.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    SetLastError(kMessageTooLong);
    RaiseIfError();
    return;
  }
  // Prefix and data are joined into one text so that they go out together and not as a tiny first
  // packet of 4 bytes.
  SendString(LittleEndian32(static_cast<uint32_t>(data.size())) + data);
}

// Sends the rest of the stream from its present position, in chunks. The length prefix, when asked
// for, is put in front of the first chunk: 100 bytes go out as one text of 104. An empty stream
// sends just the 4 prefix bytes, or nothing at all without a prefix.
void TBlockSocket::SendStreamCore(TSynaStream& stream, bool with_size, bool big_endian) {
  ClearLastError();
  uint64_t remaining = stream.Remaining();
  std::string piece;
  if (with_size) {
    if (remaining > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      SetLastError(kMessageTooLong);
      RaiseIfError();
      return;
    }
    const uint32_t size = static_cast<uint32_t>(remaining);
    piece = big_endian ? EncodeUInt32BE(size) : LittleEndian32(size);
  }
  const size_t chunk = static_cast<size_t>(SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk);
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunk));
    const size_t header = piece.size();
    piece.resize(header + want);
    // A read may return less than was asked for, so the piece is cut to what really came before it
    // is sent.
    const size_t got = want > 0 ? stream.Read(reinterpret_cast<uint8_t*>(&piece[header]), want) : 0;
    piece.resize(header + got);
    if (piece.empty()) break;
    SendString(piece);
    if (last_error_ != 0) break;
    remaining -= std::min<uint64_t>(remaining, got);
    // A read that gives nothing ends the loop even if Remaining promised more; without this test
    // it would spin forever.
    if (got == 0 || remaining == 0) break;
    piece.clear();
  }
}

void TBlockSocket::SendStreamUnframed(TSynaStream& stream) {
  SendStreamCore(stream, false, false);
}

void TBlockSocket::SendStreamWithLength(TSynaStream& stream) {
  SendStreamCore(stream, true, false);
}

void TBlockSocket::SendStreamBigEndianLength(TSynaStream& stream) {
  SendStreamCore(stream, true, true);
}

// The receiver is remote_sin_, which RecvDatagramFrom sets to the last sender, so a reply needs no
// address. One datagram is one call: it is neither split nor retried.
int32_t TBlockSocket::SendDatagramTo(const void* buffer, int32_t length) {
  if (!StopTest()) return 0;
  ClearLastError();
  LimitBandwidth(length, MaxSendBandwidth, next_send_tick_, next_send_valid_);
  const int32_t rc = ::SendTo(handle_, buffer, length, MSG_NOSIGNAL, remote_sin_);
  CheckSocketResult(rc);
  RaiseIfError();
  if (rc <= 0) return 0;
  send_counter_ += static_cast<uint64_t>(rc);
  DoStatus(HR_WriteCount, DecimalU(static_cast<uint64_t>(rc)));
  return rc;
}

// ---- Receiving -------------------------------------------------------------

int32_t TBlockSocket::RecvBuffer(void* buffer, int32_t len) {
  // Must come before the emptiness test, because the buffer may hold nothing but the second half
  // of a line end and be empty once that is dropped.
  ApplyLineEndPartnerToBuffer();
  if (line_buffer_.empty()) return RecvPacket(buffer, len);
  // Bytes that came with a line or a proxy's answer are the stream's next
  // bytes: reading the handle past them would lose them.
  if (!StopTest()) return 0;
  ClearLastError();
  if (len < 1) return 0;
  // Returns what is buffered, up to len, and does not go on to the handle to fill the rest. A
  // short result is therefore normal; RecvBufferWithTimeout is the call that fills the buffer
  // completely.
  const size_t n = std::min(line_buffer_.size(), static_cast<size_t>(len));
  std::memcpy(buffer, line_buffer_.data.data() + line_buffer_.head, n);
  line_buffer_.consume(n);
  return static_cast<int32_t>(n);
}

int32_t TBlockSocket::BufferedByteCount() const {
  return static_cast<int32_t>(
      std::min(line_buffer_.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
}

// One read from the handle, past the line buffer, so callers must have used up that buffer first.
// It returns 0 with last_error_ set on failure or when the peer closed, provided errors are not
// raised.
int32_t TBlockSocket::RecvPacket(void* buffer, int32_t len) {
  if (!StopTest()) return 0;
  ClearLastError();
  // recv of 0 bytes would read as a closed peer.
  if (len < 1) return 0;
  // Charged for the room offered and not for the bytes that arrive, since those are not known yet.
  LimitBandwidth(len, MaxRecvBandwidth, next_recv_tick_, next_recv_valid_);
  int32_t rc = ::Recv(handle_, buffer, len, MSG_NOSIGNAL);
  // recv returns 0 when the peer has closed and sets no errno, so the code is supplied here.
  if (rc == 0) {
    SetLastError(kPeerClosed);
  } else {
    CheckSocketResult(rc);
  }
  RaiseIfError();
  if (rc <= 0) return 0;
  recv_counter_ += static_cast<uint64_t>(rc);
  DoStatus(HR_ReadCount, DecimalU(static_cast<uint64_t>(rc)));
  if (OnMonitor) OnMonitor(this, false, buffer, rc);
  if (OnReadFilter) {
    // The filter works on a copy and may change its size, so the result is copied back and cut to
    // the received length. It can shorten a block to 0 bytes without that being an error.
    std::string data(static_cast<const char*>(buffer), static_cast<size_t>(rc));
    OnReadFilter(this, data);
    // The filter may shorten the block, never lengthen it past the buffer.
    rc = static_cast<int32_t>(std::min(data.size(), static_cast<size_t>(rc)));
    if (rc > 0) std::memcpy(buffer, data.data(), static_cast<size_t>(rc));
  }
  return rc;
}

// The two halves of a line end can arrive in different packets. After a line that ended in a lone
// CR, a packet "\nabc" becomes "abc"; left alone, its LF would be read as an extra empty line.
// offset is where the new packet starts in data.
void TBlockSocket::DropLineEndPartner(std::string& data, size_t offset) {
  if (!ConvertLineEnd || data.size() <= offset) return;
  const char first = data[offset];
  if ((last_cr_ && first == '\n') || (last_lf_ && first == '\r')) data.erase(offset, 1);
  // Only the very next byte can be the partner, so both flags are cleared whether it matched or
  // not.
  last_cr_ = false;
  last_lf_ = false;
}

// The same rule as DropLineEndPartner for bytes that were already buffered when the line was
// taken. With an empty buffer the flags stay set and wait for the next packet.
void TBlockSocket::ApplyLineEndPartnerToBuffer() {
  if (!ConvertLineEnd || line_buffer_.empty()) return;
  const char first = line_buffer_.data[line_buffer_.head];
  if ((last_cr_ && first == '\n') || (last_lf_ && first == '\r')) line_buffer_.consume(1);
  last_cr_ = false;
  last_lf_ = false;
}

// Appends one packet to dest, waiting up to timeout if nothing is there yet. False means
// last_error_ is set. True does not promise new bytes, because a filter or a dropped line-end
// partner can leave the packet empty, so callers have to loop.
bool TBlockSocket::FetchPacketAppend(int32_t timeout, std::string& dest) {
  int32_t pending = PendingByteCount();
  if (pending == 0) {
    if (!CanRead(timeout)) {
      if (last_error_ == 0) SetLastError(kTimedOut);
      return false;
    }
    pending = PendingByteCount();
    if (pending == 0) {
      // Readable with nothing to read: the peer closed.
      SetLastError(kPeerClosed);
      return false;
    }
  }
  const size_t offset = dest.size();
  // Room for the pending bytes is made first, and the text is then cut back to what RecvPacket
  // delivered.
  dest.resize(offset + static_cast<size_t>(pending));
  const int32_t got = RecvPacket(&dest[offset], pending);
  dest.resize(offset + static_cast<size_t>(std::max(got, 0)));
  if (last_error_ != 0) return false;
  DropLineEndPartner(dest, offset);
  return true;
}

// Returns either the buffered bytes or one packet, never both: with something buffered it neither
// waits nor touches the handle. It suits callers that take data as it comes and need no particular
// length.
std::string TBlockSocket::RecvAvailable(int32_t timeout) {
  ClearLastError();
  std::string result;
  if (!line_buffer_.empty()) {
    ApplyLineEndPartnerToBuffer();
    result = line_buffer_.take();
  } else {
    FetchPacketAppend(timeout, result);
  }
  RaiseIfError();
  return result;
}

// Feeds exactly len bytes to sink in runs, or fewer when an error stops it, and returns the count.
// It does not raise; the callers do so after settling what to do with a partial result. What
// arrives beyond len stays in the line buffer for the next read.
size_t TBlockSocket::ReceiveCore(size_t len, int32_t timeout,
                                 const std::function<void(const char*, size_t)>& sink) {
  ClearLastError();
  if (len == 0) return 0;
  ApplyLineEndPartnerToBuffer();
  size_t got = 0;
  // The clock is read only when the time-out is one budget for all packets.
  const uint32_t start = InterPacketTimeout ? 0 : GetTickMs();
  bool first = true;
  for (;;) {
    if (!line_buffer_.empty()) {
      // Never passes on more than is still missing, which is what keeps later bytes in the buffer.
      const size_t n = std::min(line_buffer_.size(), len - got);
      sink(line_buffer_.data.data() + line_buffer_.head, n);
      line_buffer_.consume(n);
      got += n;
      if (got >= len) break;
    }
    int32_t left = timeout;
    if (!first && !InterPacketTimeout) {
      // With one budget for the whole read, a time-out of 1000 and a first packet after 300 ms
      // leave 700 ms for the next wait. The first wait skips this test, so a time-out of 0 still
      // looks once for data that is already there.
      left = TimeLeft(timeout, start);
      if (left == 0) {
        SetLastError(kTimedOut);
        break;
      }
    }
    first = false;
    line_buffer_.clear();
    if (!FetchPacketAppend(left, line_buffer_.data)) break;
  }
  return got;
}

// Copies straight into the caller's memory, which must hold len bytes. On an error that is not
// raised the count tells how much was filled; those bytes count as read and do not come again.
int32_t TBlockSocket::RecvBufferWithTimeout(void* buffer, int32_t len, int32_t timeout) {
  if (len < 1) {
    ClearLastError();
    return 0;
  }
  char* out = static_cast<char*>(buffer);
  const size_t got =
      ReceiveCore(static_cast<size_t>(len), timeout, [&out](const char* p, size_t n) {
        std::memcpy(out, p, n);
        out += n;
      });
  RaiseIfError();
  return static_cast<int32_t>(got);
}

// Gives the whole length or, on an error, an empty text with the partial data put back for the
// next read.
std::string TBlockSocket::RecvExactText(int32_t len, int32_t timeout) {
  std::string result;
  if (len < 1) {
    ClearLastError();
    return result;
  }
  // Grows with what arrives, so a large length asks for no memory that the
  // peer has not sent.
  result.reserve(std::min<size_t>(static_cast<size_t>(len), kMaxPending));
  ReceiveCore(static_cast<size_t>(len), timeout,
              [&result](const char* p, size_t n) { result.append(p, n); });
  if (last_error_ != 0) {
    // Keep what came for the next read instead of dropping it: a caller
    // that tries again must not lose its place in the stream.
    if (!result.empty()) {
      // What was taken goes in front of what is still buffered, which keeps the order of the
      // stream. If 3 of 4 bytes came before a time-out, the next call starts again with those 3.
      result.append(line_buffer_.data, line_buffer_.head, std::string::npos);
      line_buffer_.data.swap(result);
      line_buffer_.head = 0;
    }
    result.clear();
  }
  RaiseIfError();
  return result;
}

uint8_t TBlockSocket::RecvByte(int32_t timeout) {
  ClearLastError();
  ApplyLineEndPartnerToBuffer();
  // A packet may shrink to nothing when it held only the partner of a lone
  // line end: read on until a byte or an error.
  while (line_buffer_.empty() && last_error_ == 0) {
    line_buffer_.clear();
    FetchPacketAppend(timeout, line_buffer_.data);
  }
  uint8_t value = 0;
  if (last_error_ == 0 && !line_buffer_.empty()) {
    // The cast avoids a negative value for bytes from 128 on.
    value = static_cast<uint8_t>(line_buffer_.data[line_buffer_.head]);
    line_buffer_.consume(1);
  }
  RaiseIfError();
  return value;
}

int32_t TBlockSocket::RecvInt32(int32_t timeout) {
  const std::string bytes = RecvExactText(4, timeout);
  // A short result means an error that was not raised, so 0 is only a real value when LastError()
  // is 0.
  if (bytes.size() != 4) return 0;
  uint32_t value = 0;
  // The first byte is the lowest one, so the loop runs from the last byte down: 01 02 00 00 gives
  // 513.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  return static_cast<int32_t>(value);
}

std::string TBlockSocket::RecvString(int32_t timeout) {
  static const std::string kCrLf = "\r\n";
  return RecvUntilTerminator(timeout, kCrLf);
}

// Returns the text before the terminator and removes both from the buffer. It scans what is
// buffered, and when no terminator is there it appends one more packet and scans on. On a time-out
// or a close the unfinished line stays buffered, so a later call can complete it.
std::string TBlockSocket::RecvUntilTerminator(int32_t timeout, const std::string& terminator) {
  ClearLastError();
  std::string line;
  if (terminator.empty()) return line;
  // Only a CRLF terminator is widened to accept a lone CR or a lone LF as well; any other
  // terminator is matched literally, even with ConvertLineEnd on.
  const bool any_line_end = ConvertLineEnd && terminator == "\r\n";
  const size_t max_line =
      MaxLineLength > 0 ? static_cast<size_t>(MaxLineLength) : kMaxUnlimitedLine;
  ApplyLineEndPartnerToBuffer();
  size_t scanned = 0;  // bytes after head known to hold no terminator start
  // The clock is read only when the time-out is one budget for all packets.
  const uint32_t start = InterPacketTimeout ? 0 : GetTickMs();
  bool first = true;
  for (;;) {
    if (!line_buffer_.empty()) {
      const std::string& data = line_buffer_.data;
      const size_t head = line_buffer_.head;
      size_t pos = std::string::npos;
      size_t term_len = terminator.size();
      std::string found_term;
      if (any_line_end) {
        // The position counts from the start of data and not from head, like the result of find in
        // the other branch, so head is subtracted below.
        const int64_t p = FindLineEnd(data, found_term, head + scanned);
        if (p >= 0) {
          pos = static_cast<size_t>(p);
          term_len = found_term.size();
        }
      } else {
        pos = data.find(terminator, head + scanned);
      }
      if (pos != std::string::npos) {
        // A line of exactly max_line bytes is accepted. A longer one fails even though its end has
        // been found, and its bytes stay in the buffer.
        if (pos - head > max_line) {
          SetLastError(kLineTooLong);
          break;
        }
        line.assign(data, head, pos - head);
        line_buffer_.consume(pos - head + term_len);
        // A lone CR or LF may be half of a CRLF or LFCR pair whose other half has not arrived yet.
        // The flag lets the next read drop that half.
        if (any_line_end && term_len == 1) {
          if (found_term[0] == '\r') {
            last_cr_ = true;
          } else {
            last_lf_ = true;
          }
        }
        break;
      }
      // The line is at least as long as what holds no terminator yet.
      const size_t n = line_buffer_.size();
      // A terminator may be cut in two by a packet border, so its possible beginning is scanned
      // again. With a two-byte terminator and 10 bytes searched in vain, scanned becomes 9 and the
      // last byte is looked at once more. Single line ends have no such tail.
      const size_t tail = any_line_end ? 0 : terminator.size() - 1;
      scanned = n > tail ? n - tail : 0;
      // Stops a peer that never ends its line: the buffer cannot grow much beyond the limit plus
      // one packet.
      if (scanned > max_line) {
        SetLastError(kLineTooLong);
        break;
      }
    }
    int32_t left = timeout;
    if (!first && !InterPacketTimeout) {
      left = TimeLeft(timeout, start);
      if (left == 0) {
        SetLastError(kTimedOut);
        break;
      }
    }
    first = false;
    if (line_buffer_.empty()) {
      line_buffer_.clear();
    } else if (line_buffer_.head > 0) {
      // Moves the unread part to the front before appending, so consumed lines take no room.
      // scanned counts from head and therefore stays right.
      line_buffer_.data.erase(0, line_buffer_.head);
      line_buffer_.head = 0;
    }
    if (!FetchPacketAppend(left, line_buffer_.data)) break;
  }
  RaiseIfError();
  return line;
}

std::string TBlockSocket::RecvLengthBlock(int32_t timeout) {
  const int32_t len = RecvInt32(timeout);
  if (last_error_ != 0) return std::string();
  // The length comes from the peer. Negative values and values above the limit are refused before
  // any of the block is read.
  if (len < 0 || len > kMaxLengthBlock) {
    SetLastError(kMessageTooLong);
    RaiseIfError();
    return std::string();
  }
  return RecvExactText(len, timeout);
}

// Reads until an error, so the peer's close is the normal end of the stream. On return last_error_
// holds that reason, usually kPeerClosed; with RaiseExcept on it leaves as an exception once the
// data has been written.
void TBlockSocket::RecvStreamUnframed(TSynaStream& stream, int32_t timeout) {
  for (;;) {
    const std::string packet = RecvAvailable(timeout);
    if (last_error_ != 0) break;
    WriteTextToStream(stream, packet);
  }
}

// Writes size bytes to the stream in whole pieces: with a chunk of 65536, 150000 bytes arrive as
// 65536, 65536 and 18928. The time-out applies to each piece. After an error the stream holds the
// complete pieces received before it.
void TBlockSocket::RecvStreamSize(TSynaStream& stream, int32_t timeout, int64_t size) {
  if (size < 0) {
    SetLastError(kMessageTooLong);
    RaiseIfError();
    return;
  }
  const int64_t chunk = SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk;
  while (size > 0) {
    const int32_t piece = static_cast<int32_t>(std::min(size, chunk));
    const std::string data = RecvExactText(piece, timeout);
    if (last_error_ != 0) return;
    WriteTextToStream(stream, data);
    size -= piece;
  }
}

void TBlockSocket::RecvStreamWithLength(TSynaStream& stream, int32_t timeout) {
  // A negative prefix is passed on and refused by RecvStreamSize.
  const int32_t size = RecvInt32(timeout);
  if (last_error_ == 0) RecvStreamSize(stream, timeout, size);
}

void TBlockSocket::RecvStreamBigEndianLength(TSynaStream& stream, int32_t timeout) {
  // RecvInt32 reads the prefix with the lowest byte first, so it is swapped afterwards: 00 00 01
  // 00 is read as 65536 and becomes 256.
  const int32_t size = RecvInt32(timeout);
  if (last_error_ == 0) {
    RecvStreamSize(stream, timeout, static_cast<int32_t>(SwapBytes32(static_cast<uint32_t>(size))));
  }
}

// Looks at the handle only and knows nothing of bytes in the line buffer. A closed peer gives 0
// with no error set, which PeekByte turns into kPeerClosed.
int32_t TBlockSocket::PeekBuffer(void* buffer, int32_t len) {
  ClearLastError();
  if (len < 1) return 0;
  const int32_t rc = ::Recv(handle_, buffer, len, MSG_PEEK | MSG_NOSIGNAL);
  CheckSocketResult(rc);
  RaiseIfError();
  return std::max(rc, 0);
}

uint8_t TBlockSocket::PeekByte(int32_t timeout) {
  ClearLastError();
  // The next byte a read returns is the buffered one, if any.
  if (!line_buffer_.empty()) return static_cast<uint8_t>(line_buffer_.data[line_buffer_.head]);
  uint8_t value = 0;
  if (CanRead(timeout)) {
    // The handle is readable but has no byte to show, which means that the peer has closed.
    if (PeekBuffer(&value, 1) == 0 && last_error_ == 0) SetLastError(kPeerClosed);
  } else if (last_error_ == 0) {
    SetLastError(kTimedOut);
  }
  RaiseIfError();
  return last_error_ == 0 ? value : 0;
}

// Stores the sender in remote_sin_, where SendDatagramTo finds it. A result of 0 is not taken for
// a close here, because a datagram may be empty.
int32_t TBlockSocket::RecvDatagramFrom(void* buffer, int32_t len) {
  if (!StopTest()) return 0;
  ClearLastError();
  LimitBandwidth(len, MaxRecvBandwidth, next_recv_tick_, next_recv_valid_);
  const int32_t rc = ::RecvFrom(handle_, buffer, len, MSG_NOSIGNAL, remote_sin_);
  CheckSocketResult(rc);
  RaiseIfError();
  if (rc <= 0) return 0;
  recv_counter_ += static_cast<uint64_t>(rc);
  DoStatus(HR_ReadCount, DecimalU(static_cast<uint64_t>(rc)));
  return rc;
}

// A failed query counts as nothing pending, and FetchPacketAppend then goes on to wait. The cap
// keeps one packet buffer at 65536 bytes however much the system has queued.
int32_t TBlockSocket::PendingByteCount() {
  int count = 0;
  if (IoctlSocket(handle_, FIONREAD, count) != 0) return 0;
  return std::max(0, std::min(count, kMaxPending));
}

// Reads and throws away what has already arrived, pausing 1 ms first so that data just on its way
// can still come in. Used before a close; it does not wait for more and leaves no error behind.
void TBlockSocket::DiscardPending() {
  SocketSleep(1);
  try {
    for (int i = 0; i < kMaxDiscardPackets && (!line_buffer_.empty() || PendingByteCount() > 0);
         ++i) {
      RecvAvailable(0);
      if (last_error_ != 0) break;
    }
  } catch (...) {
    // Discarding is best effort on the way to a close.
  }
  ClearLastError();
}

// ---- Waits -----------------------------------------------------------------

bool TBlockSocket::WaitOnce(WaitKind kind, int32_t timeout) {
  // A hook, when set, replaces the system wait entirely and reports its own error through err,
  // which is how a caller can wait on more than this one handle.
  const THookExtWaitFor* hook = kind == WaitKind::Read    ? &OnExtCanRead
                                : kind == WaitKind::Write ? &OnExtCanWrite
                                                          : &OnExtCanConnect;
  if (*hook) {
    ClearLastError();
    int32_t err = 0;
    const bool ready = (*hook)(this, HookTimeout(timeout), err);
    SetLastError(err);
    return ready;
  }
  int32_t rc;
  if (handle_ < 0) {
    // poll() ignores a negative descriptor and would just sleep.
    errno = EBADF;
    rc = -1;
  } else {
    // Write and connect both wait for POLLOUT; they are separate kinds only so that each can have
    // its own hook.
    rc = PollHandle(handle_, kind == WaitKind::Read ? POLLIN : POLLOUT, timeout);
  }
  CheckSocketResult(rc);
  // A poll result of 0 is a time-out: the answer is false with last_error_ still 0. Callers use
  // this to tell it from a failed wait.
  return rc > 0 && last_error_ == 0;
}

// Cuts a long wait into slices so that the heartbeat hook can run and a stop request is noticed.
// The odd part comes first: 1050 ms at a rate of 250 waits 50 ms and then up to four times 250 ms.
// A wait without limit is not sliced.
bool TBlockSocket::WaitSliced(WaitKind kind, int32_t timeout) {
  if (HeartbeatRate <= 0 || timeout < 0) return WaitOnce(kind, timeout);
  const int32_t slices = timeout / HeartbeatRate;
  bool ready = WaitOnce(kind, timeout % HeartbeatRate);
  for (int32_t i = 0; i < slices && !ready && last_error_ == 0; ++i) {
    if (OnHeartbeat) OnHeartbeat(this);
    // The request is used up here and the wait ends with false and no error, which callers see the
    // same way as time running out.
    if (StopFlag.exchange(false)) return false;
    ready = WaitOnce(kind, HeartbeatRate);
  }
  return ready;
}

bool TBlockSocket::SelectReadable(int32_t timeout) {
  return WaitOnce(WaitKind::Read, timeout);
}

// Uses the same slices as WaitSliced, but goes through SelectReadable for each of them. Looks at
// the handle alone; CanReadBuffered also counts bytes that have already been fetched.
bool TBlockSocket::CanRead(int32_t timeout) {
  bool ready;
  if (HeartbeatRate <= 0 || timeout < 0) {
    ready = SelectReadable(timeout);
  } else {
    const int32_t slices = timeout / HeartbeatRate;
    ready = SelectReadable(timeout % HeartbeatRate);
    for (int32_t i = 0; i < slices && !ready && last_error_ == 0; ++i) {
      if (OnHeartbeat) OnHeartbeat(this);
      if (StopFlag.exchange(false)) {
        ready = false;
        break;
      }
      ready = SelectReadable(HeartbeatRate);
    }
  }
  RaiseIfError();
  if (ready) DoStatus(HR_CanRead, std::u16string());
  return ready;
}

bool TBlockSocket::CanReadBuffered(int32_t timeout) {
  // Bytes in the buffer are no longer visible to poll, so waiting on the handle could block
  // although a read would succeed at once.
  if (!line_buffer_.empty()) return true;
  return CanRead(timeout);
}

bool TBlockSocket::CanWrite(int32_t timeout) {
  const bool ready = WaitSliced(WaitKind::Write, timeout);
  RaiseIfError();
  if (ready) DoStatus(HR_CanWrite, std::u16string());
  return ready;
}

bool TBlockSocket::CanConnect(int32_t timeout) {
  const bool ready = WaitSliced(WaitKind::Connect, timeout);
  RaiseIfError();
  if (ready) DoStatus(HR_CanWrite, std::u16string());
  return ready;
}

// ---- Errors ----------------------------------------------------------------

int32_t TBlockSocket::CheckSocketResult(int32_t result) {
  // errno is saved before anything else runs, since a later call could overwrite it. Only -1 is a
  // failure; a handle, a byte count or 0 clears the error left by an earlier call.
  const int err = errno;
  ClearLastError();
  if (result == -1) SetLastError(err);
  return last_error_;
}

void TBlockSocket::RaiseIfError() {
  // Every read and write ends here: neither success nor a repeated error
  // builds a text.
  if (last_error_ == 0) return;
  RefreshErrorText();
  // "In progress" and "would block" mean "wait and try again". They are neither reported nor
  // thrown, but last_error_ keeps them for the send and connect code that tests for them.
  if (last_error_ == EINPROGRESS || last_error_ == EWOULDBLOCK) return;
  DoStatus(HR_Error, SocketErrorText(last_error_));
  // The status event is sent in both modes; the exception, which carries the code and the system's
  // own text, comes on top of it.
  if (RaiseExcept) {
    const std::string system = SystemErrorMessage(last_error_);
    throw ESynapseError(last_error_, SocketErrorTextA(last_error_, system), system);
  }
}

std::u16string TBlockSocket::ErrorTextOf() const {
  return ErrorTextOfCode(last_error_);
}

// The positive cases are Linux errno numbers and the negative ones this layer's own codes, -7
// being kHostNotFound. Unlisted codes still get a text containing the number.
std::u16string TBlockSocket::ErrorTextOfCode(int32_t code) {
  switch (code) {
    case 0:
      return std::u16string();
    case 2:
      return u"Non authoritative - host not found";
    case 3:
      return u"Non recoverable error";
    case 4:
      return u"Interrupted system call";
    case 9:
      return u"Bad file descriptor";
    case 11:
      return u"Operation would block";
    case 13:
      return u"Permission denied";
    case 14:
      return u"Bad address";
    case 22:
      return u"Invalid argument";
    case 24:
      return u"Too many open files";
    case 36:
      return u"File name is too long";
    case 39:
      return u"Directory is not empty";
    case 40:
      return u"Too many levels of symbolic links";
    case 66:
      return u"Too many levels of remote in path";
    case 87:
      return u"Too many users";
    case 88:
      return u"Socket operation on nonsocket";
    case 89:
      return u"Destination address required";
    case 90:
      return u"Message too long";
    case 91:
      return u"Protocol wrong type for Socket";
    case 92:
      return u"Protocol not available";
    case 93:
      return u"Protocol not supported";
    case 94:
      return u"Socket not supported";
    case 95:
      return u"Operation not supported on Socket";
    case 96:
      return u"Protocol family not supported";
    case 97:
      return u"Address family not supported";
    case 98:
      return u"Address already in use";
    case 99:
      return u"Can't assign requested address";
    case 100:
      return u"Network is down";
    case 101:
      return u"Network is unreachable";
    case 102:
      return u"Network dropped connection on reset";
    case 103:
      return u"Software caused connection abort";
    case 104:
      return u"Connection reset by peer";
    case 105:
      return u"No Buffer space available";
    case 106:
      return u"Socket is already connected";
    case 107:
      return u"Socket is not connected";
    case 108:
      return u"Can't send after Socket shutdown";
    case 109:
      return u"Too many references:can't splice";
    case 110:
      return u"Connection timed out";
    case 111:
      return u"Connection refused";
    case 112:
      return u"Host is down";
    case 113:
      return u"No route to host";
    case 114:
      return u"Operation already in progress";
    case 115:
      return u"Operation now in progress";
    case 116:
      return u"Stale NFS file handle";
    case 122:
      return u"Disk quota exceeded";
    case -1:
      return u"Too many processes";
    case -2:
      return u"Network subsystem is unusable";
    case -3:
      return u"Winsock DLL cannot support this application";
    case -4:
      return u"Winsock not initialized";
    case -5:
      return u"Disconnect";
    case -6:
      return u"Valid name, no data record of requested type";
    case -7:
      return u"Host not found";
    default:
      return u"Other socket error (" + WidenLatin1(std::to_string(code)) + u")";
  }
}

// ---- Addresses -------------------------------------------------------------

std::u16string TBlockSocket::LocalAddressText() {
  return HostToUnicode(SockAddrToText(local_sin_));
}

std::string TBlockSocket::LocalAddressBytes() {
  return SockAddrToAddrBytes(false, &local_sin_.Addr, sizeof local_sin_);
}

std::u16string TBlockSocket::RemoteAddressText() {
  return HostToUnicode(SockAddrToText(remote_sin_));
}

std::string TBlockSocket::RemoteAddressTextA() {
  return SockAddrToText(remote_sin_);
}

std::string TBlockSocket::RemoteAddressBytes() {
  return SockAddrToAddrBytes(false, &remote_sin_.Addr, sizeof remote_sin_);
}

int32_t TBlockSocket::LocalPortNumber() {
  return SockAddrPort(local_sin_);
}

int32_t TBlockSocket::RemotePortNumber() {
  return SockAddrPort(remote_sin_);
}

std::u16string TBlockSocket::LocalHostName() {
  const std::string name = GetHostName();
  // The loopback address stands in when the machine has no name to offer, so the result is never
  // empty for that reason.
  return name.empty() ? u"127.0.0.1" : HostToUnicode(name);
}

std::u16string TBlockSocket::ResolveFirstAddress(const std::u16string& name) {
  std::vector<std::u16string> list;
  ResolveAllAddresses(name, list);
  if (list.empty()) {
    // Falling back to this machine's own address would hand a connect for
    // an unknown host to whatever listens here.
    SetLastError(kHostNotFound);
    return std::u16string();
  }
  return list.front();
}

void TBlockSocket::ResolveAllAddresses(const std::u16string& name,
                                       std::vector<std::u16string>& list) {
  // The :: prefix picks the free function of the same name; without it the member would be looked
  // up instead. The list is replaced, not extended, and is empty when nothing was found.
  std::vector<std::string> found;
  ::ResolveAllAddresses(HostToAscii(name), FamilyToAF(family_), SocketProtocolCode(),
                        SocketTypeCode(), found);
  list.clear();
  for (const std::string& address : found) list.push_back(WidenLatin1(address));
}

uint16_t TBlockSocket::ResolvePortNumber(const std::u16string& port) {
  std::string ascii;
  // 0 stands for a port text that is not plain ASCII, since such a text cannot name a service.
  if (!NarrowAsciiText(port, ascii)) return 0;
  return ::ResolvePortNumber(ascii, FamilyToAF(family_), SocketProtocolCode(), SocketTypeCode());
}

// The base class leaves type and protocol open with 0. TTCPBlockSocket gives SOCK_STREAM and
// IPPROTO_TCP, and both values go into the lookup as well as into the creation of the handle.
int32_t TBlockSocket::SocketTypeCode() const {
  return 0;
}

int32_t TBlockSocket::SocketProtocolCode() const {
  return 0;
}

// ---- Proxy tunnels ---------------------------------------------------------

namespace {

// TTCPBlockSocket also uses this code for failed TLS transfers, and ErrorTextOf then asks the
// plug-in for the description.
constexpr int32_t kSocksFailed = -2;     // negotiation failed without a socket error
constexpr int32_t kSocksBindFailed = 3;  // BIND or its second reply failed
constexpr int32_t kRefused = 111;        // ECONNREFUSED

// Sets a member for the length of a scope and puts the old value back on
// every way out, exceptions included.
template <typename T>
class TScopedValue {
 public:
  // target is moved into saved_ before value is stored, so the old value is never copied. Several
  // of these in one block undo themselves in reverse order.
  TScopedValue(T& target, T value) : target_(target), saved_(std::move(target)) {
    target_ = std::move(value);
  }
  ~TScopedValue() { target_ = std::move(saved_); }
  TScopedValue(const TScopedValue&) = delete;
  TScopedValue& operator=(const TScopedValue&) = delete;

 private:
  T& target_;
  T saved_;
};

bool IsIPv4Text(const std::u16string& text) {
  uint8_t bytes[4];
  return TextToIPv4(text, bytes);
}

bool IsIPv6Text(const std::u16string& text) {
  uint8_t bytes[16];
  return TextToIPv6(text, bytes);
}

std::u16string DecimalI(int64_t value) {
  return WidenLatin1(std::to_string(value));
}

// "host:port", the host in brackets when it holds a ':'.
std::u16string JoinHostPort(const std::u16string& host, const std::u16string& port) {
  if (host.find(u':') != std::u16string::npos) return u"[" + host + u"]:" + port;
  return host + u":" + port;
}

// An IPv6 address text in brackets, any other host as it is.
std::u16string BracketIPv6(const std::u16string& host) {
  return IsIPv6Text(host) ? u"[" + host + u"]" : host;
}

std::u16string StripBrackets(const std::u16string& host) {
  if (host.size() >= 2 && host.front() == u'[' && host.back() == u']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// 4 bytes for an IPv4 text, 16 for an IPv6 text, else empty.
std::string AddressTextBytes(const std::u16string& text) {
  uint8_t v4[4];
  if (TextToIPv4(text, v4)) return std::string(reinterpret_cast<const char*>(v4), 4);
  uint8_t v6[16];
  if (TextToIPv6(text, v6)) return std::string(reinterpret_cast<const char*>(v6), 16);
  return std::string();
}

// A decimal port text as a number; 0 when it is not one.
int32_t PortTextNumber(const std::u16string& text) {
  // More than five characters cannot be a valid port, and the limit also keeps the sum far from an
  // overflow. 65535 passes and 65536 gives 0.
  if (text.empty() || text.size() > 5) return 0;
  int32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value <= 65535 ? value : 0;
}

// A host text that cannot be a host name on the wire: control bytes,
// blanks or a zero would let it break out of the request it goes into.
bool HostTextUnsafe(const std::string& ascii) {
  for (char c : ascii) {
    const auto b = static_cast<uint8_t>(c);
    if (b <= 32 || b == 127) return true;
  }
  return false;
}

std::string TrimControlAndBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<uint8_t>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<uint8_t>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

// Milliseconds of budget_ms left at now since start; false when none is
// (a budget below 1 never has any). A negative budget is no limit (-1).
bool BudgetLeft(uint32_t start, int64_t budget_ms, int32_t& left) {
  if (budget_ms < 0) {
    left = -1;
    return true;
  }
  const uint32_t spent = TicksElapsed(start, GetTickMs());
  if (static_cast<int64_t>(spent) >= budget_ms) return false;
  // The budget may be larger than a wait can take, since a stage can add two time-outs, so the
  // rest is capped at the largest 32-bit value.
  left = static_cast<int32_t>(
      std::min<int64_t>(budget_ms - spent, std::numeric_limits<int32_t>::max()));
  return true;
}

}  // namespace

// ---- TSocksBlockSocket -------------------------------------------------------

std::string TSocksBlockSocket::SocksGreetingBytes() const {
  // Version 5 and the methods on offer: only "none" (0) without a user name, else user/password
  // (2) and "none". SocksGreeting accepts method 2 only if it was offered here.
  if (SocksUsername.empty()) return std::string("\x05\x01\x00", 3);
  return std::string("\x05\x02\x02\x00", 4);
}

// Each field is preceded by its length in one byte: "bob" and "pw" give 01 03 bob 02 pw, 8 bytes
// in all. The lengths are not checked here, so SocksFieldsFit has to be asked before the exchange
// starts.
std::string TSocksBlockSocket::SocksAuthBytes() const {
  const std::string user = UnicodeToSystem(SocksUsername);
  const std::string pass = UnicodeToSystem(SocksPassword);
  std::string out;
  out.reserve(3 + user.size() + pass.size());
  out.push_back('\x01');
  out.push_back(static_cast<char>(user.size()));
  out += user;
  out.push_back(static_cast<char>(pass.size()));
  out += pass;
  return out;
}

// Checked before the proxy is contacted, because a field too long for its length byte, or a zero
// byte inside a SOCKS4 text, would shift all that follows and make the proxy read a different
// request.
bool TSocksBlockSocket::SocksFieldsFit(const std::u16string& host) {
  const std::string user = UnicodeToSystem(SocksUsername);
  // A name goes on the wire unless it is an address or is resolved here.
  const bool sends_name =
      SocksResolver && !IsIPv4Text(host) && !(SocksType == ST_Socks5 && IsIPv6Text(host));
  const std::string name = sends_name ? HostToAscii(host) : std::string();
  if (SocksType == ST_Socks5) {
    if (!SocksUsername.empty() &&
        (user.size() > kMaxSocksField || UnicodeToSystem(SocksPassword).size() > kMaxSocksField)) {
      return false;
    }
    return name.size() <= kMaxSocksField;
  }
  // SOCKS4 ends the user name and the name with a zero byte.
  return user.find('\0') == std::string::npos && name.find('\0') == std::string::npos;
}

// Encodes address and port in the order the version wants: SOCKS5 puts a type byte and the address
// first and the port last, SOCKS4 begins with the port and adds the user name. A name that fails
// to resolve here is left in last_error_, which the callers test before sending.
std::string TSocksBlockSocket::SocksEncodeTarget(const std::u16string& host,
                                                 const std::u16string& port) {
  const uint16_t port_number = ResolvePortNumber(port);
  std::u16string address = host;
  if (!SocksResolver && !IsIPv4Text(host) && !IsIPv6Text(host)) {
    address = ResolveFirstAddress(host);
  }
  uint8_t v4[4];
  uint8_t v6[16];
  const bool is_v4 = TextToIPv4(address, v4);
  std::string out;
  if (SocksType == ST_Socks5) {
    if (is_v4) {
      out.push_back('\x01');
      out.append(reinterpret_cast<const char*>(v4), 4);
    } else if (TextToIPv6(address, v6)) {
      out.push_back('\x04');
      out.append(reinterpret_cast<const char*>(v6), 16);
    } else {
      const std::string name = HostToAscii(address);
      out.push_back('\x03');
      // One length byte goes before the name, and the same limit cuts both so that they cannot
      // disagree. A name of 11 characters takes 1 + 1 + 11 bytes, and the port adds 2.
      out.push_back(static_cast<char>(std::min(name.size(), kMaxSocksField)));
      out.append(name, 0, kMaxSocksField);
    }
    out += EncodeUInt16BE(port_number);
    return out;
  }
  out = EncodeUInt16BE(port_number);
  const std::string user = UnicodeToSystem(SocksUsername);
  if (is_v4) {
    out.append(reinterpret_cast<const char*>(v4), 4);
    out += user;
    out.push_back('\0');
  } else {
    // SOCKS4a: the address 0.0.0.1 asks the proxy to resolve the name that
    // follows; an IPv6 text, which SOCKS4 cannot carry, goes the same way.
    out.append("\x00\x00\x00\x01", 4);
    out += user;
    out.push_back('\0');
    out += HostToAscii(address);
    out.push_back('\0');
  }
  return out;
}

// Stores the address and port of a complete reply in SocksResponseIP and SocksResponsePort. The
// size is tested before each field is touched, so a short reply leaves the port at "0" and reads
// nothing beyond its end.
void TSocksBlockSocket::SocksDecodeReply(const std::string& reply) {
  SocksResponsePort = u"0";
  auto byte = [&reply](size_t i) { return static_cast<uint8_t>(reply[i]); };
  auto dotted = [&](size_t i) {
    return DecimalI(byte(i)) + u"." + DecimalI(byte(i + 1)) + u"." + DecimalI(byte(i + 2)) + u"." +
           DecimalI(byte(i + 3));
  };
  if (SocksType == ST_Socks4) {
    if (reply.size() < 8) return;
    // DecodeUInt16BE counts positions from 1: the port lies at offset 2 and is asked for as 3.
    SocksResponsePort = DecimalI(DecodeUInt16BE(reply, 3));
    SocksResponseIP = dotted(4);
    return;
  }
  if (reply.size() < 4) return;
  switch (byte(3)) {
    case 1:
      if (reply.size() < 10) return;
      SocksResponseIP = dotted(4);
      SocksResponsePort = DecimalI(DecodeUInt16BE(reply, 9));
      break;
    case 3: {
      if (reply.size() < 5) return;
      const size_t n = byte(4);
      // Four header bytes, one length byte, n name bytes and two port bytes make n + 7. The port
      // starts at offset n + 5, which is position n + 6 when counting from 1.
      if (reply.size() < n + 7) return;
      SocksResponseIP = WidenLatin1(reply.substr(5, n));
      SocksResponsePort = DecimalI(DecodeUInt16BE(reply, static_cast<int64_t>(n) + 6));
      break;
    }
    case 4: {
      if (reply.size() < 22) return;
      uint8_t v6[16];
      std::memcpy(v6, reply.data() + 4, 16);
      SocksResponseIP = WidenLatin1(IPv6ToText(v6));
      SocksResponsePort = DecimalI(DecodeUInt16BE(reply, 21));
      break;
    }
    default:
      break;
  }
}

std::string TSocksBlockSocket::RecvExactWithin(int32_t len, int32_t timeout) {
  // The exchange reports its own outcome once, at its end: the reads stay
  // quiet, and a trickling proxy cannot stretch a read past its time.
  TScopedValue<THookSocketStatus> quiet(OnStatus, nullptr);
  TScopedValue<bool> no_raise(RaiseExcept, false);
  TScopedValue<bool> one_budget(InterPacketTimeout, false);
  return RecvExactText(len, timeout);
}

// Returns 0 for no authentication, 2 for user/password and -1 for anything else. A read error also
// gives -1, with LastError() telling the two apart.
int32_t TSocksBlockSocket::SocksReadGreetingReply(int32_t timeout) {
  const std::string reply = RecvExactWithin(2, timeout);
  if (LastError() != 0 || reply.size() != 2 || reply[0] != '\x05') return -1;
  if (reply[1] == '\x00') return 0;
  if (reply[1] == '\x02') return 2;
  return -1;
}

// Agrees on a method with a SOCKS5 proxy and logs in when asked to. SOCKS4 has no greeting and
// passes at once. SocksActive is already set on success, before the request is answered, so
// callers must clear it if a later step fails.
bool TSocksBlockSocket::SocksGreeting() {
  SocksActive = false;
  if (SocksType == ST_Socks4) {
    SocksActive = true;
    return true;
  }
  SendString(SocksGreetingBytes());
  if (LastError() != 0) return false;
  const int32_t method = SocksReadGreetingReply(SocksTimeout);
  if (method == 0) {
    SocksActive = true;
    return true;
  }
  // User/password only when it was offered.
  if (method != 2 || SocksUsername.empty()) return false;
  SendString(SocksAuthBytes());
  if (LastError() != 0) return false;
  const std::string reply = RecvExactWithin(2, SocksTimeout);
  if (LastError() != 0 || reply.size() != 2 || reply[1] != '\x00') return false;
  SocksActive = true;
  return true;
}

bool TSocksBlockSocket::SocksSendRequest(uint8_t command, const std::u16string& host,
                                         const std::u16string& port) {
  // Cleared so that the test after SocksEncodeTarget sees only an error from resolving the name.
  ClearLastError();
  std::string request;
  if (SocksType == ST_Socks5) {
    // Version, command and, for SOCKS5, a reserved zero byte. The command is 1 to connect and 2 to
    // bind.
    request = {'\x05', static_cast<char>(command), '\x00'};
  } else {
    request = {'\x04', static_cast<char>(command)};
  }
  request += SocksEncodeTarget(host, port);
  // A name that did not resolve here (SocksResolver off) is not sent.
  if (LastError() != 0) return false;
  SendString(request);
  return LastError() == 0;
}

bool TSocksBlockSocket::SocksReadReply() {
  // A negative budget means no common deadline: each part of the reply gets the full SocksTimeout.
  // Accept depends on this form as well.
  return SocksReadReplyCore(0, -1);
}

// Reads one reply piece by piece, since its length is known only after the address type.
// SocksLastError stays -1 until a header of the right version has come and then holds the proxy's
// reply code, also for a refusal. False with LastError() still 0 means the proxy refused or broke
// the protocol.
bool TSocksBlockSocket::SocksReadReplyCore(uint32_t start, int64_t budget_ms) {
  SocksResponseIP.clear();
  SocksResponsePort.clear();
  SocksLastError = -1;
  std::string reply;
  auto read = [&](int32_t n) {
    int32_t timeout = SocksTimeout;
    // With a budget each piece gets only what is left of it, so several slow pieces together
    // cannot outlast the deadline.
    if (budget_ms >= 0 && !BudgetLeft(start, budget_ms, timeout)) {
      SetLastError(kTimedOut);
      return false;
    }
    const std::string part = RecvExactWithin(n, timeout);
    if (LastError() != 0) return false;
    reply += part;
    return true;
  };
  bool ok;
  if (SocksType == ST_Socks5) {
    if (!read(4)) return false;
    // Only a reply of the protocol carries a reply code.
    if (reply[0] != '\x05') return false;
    SocksLastError = static_cast<uint8_t>(reply[1]);
    switch (static_cast<uint8_t>(reply[3])) {
      case 1:
        if (!read(4)) return false;
        break;
      case 3:
        // The length byte must be in reply before it can be used, which the order of the ||
        // operands ensures. A name of 11 bytes makes the whole reply 4 + 1 + 11 + 2 = 18 bytes.
        if (!read(1) || !read(static_cast<uint8_t>(reply[4]))) return false;
        break;
      case 4:
        if (!read(16)) return false;
        break;
      default:
        return false;
    }
    // The port is read even when the proxy refuses, so that no bytes of the reply are left in the
    // stream.
    if (!read(2)) return false;
    ok = reply[1] == '\x00';
  } else {
    if (!read(8)) return false;
    if (reply[0] != '\x00') return false;
    SocksLastError = static_cast<uint8_t>(reply[1]);
    // SOCKS4 reports success with 90, where SOCKS5 uses 0.
    ok = static_cast<uint8_t>(reply[1]) == 90;
  }
  if (ok) SocksDecodeReply(reply);
  return ok;
}

// Connects to the proxy and then asks it for the target. Fields that do not fit are refused before
// any connection is made. On success the local address is the one the proxy reported and the
// remote one is the target as the caller gave it.
void TSocksBlockSocket::ConnectViaSocks(const std::u16string& ip, const std::u16string& port) {
  SocksActive = false;
  if (!SocksFieldsFit(ip)) {
    SetLastError(kSocksFailed);
    RaiseIfError();
    return;
  }
  ConnectToSocksProxy();
  if (LastError() != 0) return;
  // From here on the target is concerned, as after an HTTP proxy's connect.
  DoStatus(HR_ResolvingBegin, ip + u":" + port);
  bool ok = false;
  try {
    // The && chain stops at the first failing step, so no request follows a refused greeting.
    ok = SocksGreeting() && SocksSendRequest(1, ip, port) && SocksReadReply();
  } catch (...) {
    SocksActive = false;
    throw;
  }
  if (ok) {
    SocksLocalIP = SocksResponseIP;
    SocksLocalPort = SocksResponsePort;
    SocksRemoteIP = ip;
    SocksRemotePort = port;
  } else {
    SocksActive = false;
    // A refusal by the proxy leaves no socket error, so one is set here; RaiseIfError would
    // otherwise see success.
    if (LastError() == 0) SetLastError(kSocksFailed);
  }
  RaiseIfError();
  if (LastError() == 0) DoStatus(HR_Connect, ip + u":" + port);
}

// Connects with the owner's hooks in place. TTCPBlockSocket has a version that redirects the
// status events first.
void TSocksBlockSocket::ConnectToSocksProxy() {
  TBlockSocket::Connect(SocksIP, SocksPort);
}

// ---- TTCPBlockSocket -----------------------------------------------------------

TTCPBlockSocket::TTCPBlockSocket() : TTCPBlockSocket(SSLNoneClass()) {}

// A factory that returns null is replaced by the plug-in without TLS, so ssl_ is set from here on
// and the transfer methods use it without a test.
TTCPBlockSocket::TTCPBlockSocket(const TSSLClass& ssl_class) : ssl_(ssl_class(this)) {
  if (!ssl_) ssl_ = std::make_unique<TSSLNone>(this);
}

TTCPBlockSocket::~TTCPBlockSocket() = default;

// SOCKS wins when both proxies are set. An empty address means that the proxy is not used, so
// clearing SocksIP and HTTPTunnelIP is enough for a direct connection.
TSocketProxyType TTCPBlockSocket::ProxyWay() const {
  if (!SocksIP.empty()) return spt_SocksProxy;
  if (!HTTPTunnelIP.empty()) return spt_HttpProxy;
  return spt_NoProxy;
}

// An orderly close: end TLS, shut down the sending side, drain what has arrived, then close the
// handle. Closing with unread data can make TCP reset the connection and lose bytes the peer has
// not read yet. After an error the shutdown and the drain are skipped.
void TTCPBlockSocket::CloseSocket() {
  if (ssl_->SSLEnabled()) ssl_->Shutdown();
  if (handle_ != -1 && LastError() == 0) {
    ::Shutdown(handle_, SHUT_WR);
    DiscardPending();
  }
  TBlockSocket::CloseSocket();
}

void TTCPBlockSocket::Connect(const std::u16string& ip, const std::u16string& port) {
  // Addresses of an earlier tunnel must not describe this connection.
  SocksActive = false;
  HTTPTunnelActive = false;
  switch (ProxyWay()) {
    case spt_SocksProxy:
      ConnectViaSocks(ip, port);
      break;
    case spt_HttpProxy:
      ConnectViaHttpTunnel(ip, port);
      break;
    default:
      TBlockSocket::Connect(ip, port);
      break;
  }
  // Runs for each kind of connection, but only once the target itself is reached and not merely
  // the proxy.
  if (LastError() == 0 && OnAfterConnect) OnAfterConnect(this);
}

// ---- HTTP tunnel (blocking) ------------------------------------------------------

std::string TTCPBlockSocket::HttpConnectRequest(const std::u16string& host, uint16_t port) const {
  // The port is sent as a number because a service name means nothing to the proxy. The
  // credentials are one Base64 text of user, colon and password, sent only when a user name is
  // set.
  std::string request =
      "CONNECT " + HostToAscii(host) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (!HTTPTunnelUser.empty()) {
    request += "Proxy-Authorization: Basic " +
               Base64Encode(UnicodeToSystem(HTTPTunnelUser + u":" + HTTPTunnelPass)) + "\r\n";
  }
  request += "\r\n";
  return request;
}

// Takes the code from fixed places: in "HTTP/1.1 200 OK" it is at offsets 9 to 11 and the phrase
// begins at 12. A line that is too short, does not start with "HTTP/" or lacks the three digits
// gives -1, which callers treat as a refusal.
void TTCPBlockSocket::ParseTunnelStatus(const std::string& line, int32_t& code, std::string& text) {
  code = -1;
  if (line.size() > 11 && line.compare(0, 5, "HTTP/") == 0) {
    int32_t value = 0;
    bool digits = true;
    for (size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (line[i] - '0');
    }
    if (digits) code = value;
  }
  // The reason phrase without the blank before it and the CR after it.
  text = line.size() > 12 ? TrimControlAndBlanks(line.substr(12)) : std::string();
}

// Reads one line of the proxy's answer up to LF; a CR before it stays in line, so callers have to
// allow for it. start and budget_ms describe one deadline that all lines of the answer share.
bool TTCPBlockSocket::ReadTunnelLine(uint32_t start, int64_t budget_ms, std::string& line) {
  line.clear();
  int32_t left = -1;
  if (!BudgetLeft(start, budget_ms, left)) {
    SetLastError(kTimedOut);
    return false;
  }
  {
    // A proxy that trickles or never ends a line must not hold the connect
    // or grow the buffer: one budget for the whole answer, a cap per line.
    TScopedValue<THookSocketStatus> quiet(OnStatus, nullptr);
    TScopedValue<bool> no_raise(RaiseExcept, false);
    TScopedValue<int32_t> cap(MaxLineLength, kMaxTunnelLine);
    TScopedValue<bool> one_budget(InterPacketTimeout, false);
    static const std::string kLf = "\n";
    line = RecvUntilTerminator(left, kLf);
  }
  // An over-long line is the proxy's misbehaviour, so it is reported as a refused connection and
  // not as a lack of buffer space.
  if (LastError() == kLineTooLong) SetLastError(kRefused);
  return LastError() == 0;
}

// Skips the header lines up to the blank one. They have to be consumed, since the target's first
// bytes follow right after and would otherwise be mixed up with them. The count limits a proxy
// that sends headers without end.
bool TTCPBlockSocket::ReadTunnelHeaders(uint32_t start, int64_t budget_ms) {
  std::string line;
  for (int32_t count = 0;;) {
    if (!ReadTunnelLine(start, budget_ms, line)) return false;
    if (line.empty() || line == "\r") return true;
    if (++count > kMaxTunnelHeaderLines) {
      SetLastError(kRefused);
      return false;
    }
  }
}

void TTCPBlockSocket::ConnectToSocksProxy() {
  // Without this the owner's OnStatus would take the proxy's address for
  // the target's, and the proxy hook would never hear of the proxy.
  TScopedValue<THookSocketStatus> saved(SavedOnStatus, OnStatus);
  TScopedValue<THookSocketStatus> stage(
      OnStatus, [this](TBlockSocket*, THookSocketReason reason, const std::u16string& value) {
        ProxyStageStatus(reason, value);
      });
  TBlockSocket::Connect(SocksIP, SocksPort);
}

void TTCPBlockSocket::ConnectViaHttpTunnel(const std::u16string& ip, const std::u16string& port) {
  HTTPTunnelActive = false;
  // Checked before connecting, because the host is written into the CONNECT request, where a line
  // break would start a new header.
  if (HostTextUnsafe(HostToAscii(ip))) {
    SetLastError(kHostNotFound);
    RaiseIfError();
    return;
  }
  const uint16_t port_number = ResolvePortNumber(port);
  {
    // The proxy's own connect reports through the proxy-stage handler; the
    // owner's hook comes back whatever happens.
    TScopedValue<THookSocketStatus> saved(SavedOnStatus, OnStatus);
    TScopedValue<THookSocketStatus> stage(
        OnStatus, [this](TBlockSocket*, THookSocketReason reason, const std::u16string& value) {
          ProxyStageStatus(reason, value);
        });
    TBlockSocket::Connect(HTTPTunnelIP, HTTPTunnelPort);
  }
  // The failed proxy connect has already been reported through the proxy-stage handler.
  if (LastError() != 0) return;
  HttpTunnelExchange(ip, port_number);
}

// Runs on an open connection to the proxy: sends the request, reads the status line and skips the
// headers. HTTPTunnelActive and the remote address are set only after the blank line, when the
// stream belongs to the target.
void TTCPBlockSocket::HttpTunnelExchange(const std::u16string& ip, uint16_t port) {
  HTTPTunnelActive = false;
  const std::u16string host = BracketIPv6(ip);
  DoStatus(HR_ResolvingBegin, host);
  SendString(HttpConnectRequest(host, port));
  if (LastError() != 0) return;
  // Status line and headers share one budget of HTTPTunnelTimeout that starts after the request is
  // sent.
  const uint32_t sent = GetTickMs();
  std::string line;
  ReadTunnelLine(sent, HTTPTunnelTimeout, line);
  DoStatus(HR_ResolvingEnd, host);
  if (LastError() == 0) {
    int32_t code = -1;
    std::string text;
    ParseTunnelStatus(line, code, text);
    if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(this, code, text);
    if (code < 200 || code > 299) {
      SetLastError(kRefused);
      // 504 means that the proxy worked but could not reach the target in time, so the event goes
      // to the owner's hook; other refusals are reported as proxy errors.
      if (code == 504) {
        DoStatus(HR_Error, ErrorTextOf());
      } else if (OnProxyStatus) {
        OnProxyStatus(this, spt_HttpProxy, HR_Error, ErrorTextOf());
      }
    } else if (ReadTunnelHeaders(sent, HTTPTunnelTimeout)) {
      HTTPTunnelActive = true;
      const std::u16string port_text = DecimalI(port);
      DoStatus(HR_Connect, host + u":" + port_text);
      HTTPTunnelRemoteIP = host;
      HTTPTunnelRemotePort = port_text;
    }
  }
  RaiseIfError();
}

// ---- Proxy-stage status ------------------------------------------------------------

void TTCPBlockSocket::ProxyStageStatus(THookSocketReason reason, const std::u16string& value) {
  // While a proxy is being reached, turns socket events into OnProxyStatus calls that name the
  // proxy. Other events, such as the creation of the handle, are dropped at this stage. An error
  // goes to the owner's saved hook when no proxy hook is set, so it is not lost.
  const TSocketProxyType kind = ProxyWay();
  switch (reason) {
    case HR_ResolvingBegin:
    case HR_Connect:
      if (kind == spt_NoProxy) {
        throw Exception("Proxy handlers can not be called on direct connections");
      }
      if (OnProxyStatus) {
        OnProxyStatus(this, kind, reason,
                      kind == spt_SocksProxy ? JoinHostPort(SocksIP, SocksPort)
                                             : JoinHostPort(HTTPTunnelIP, HTTPTunnelPort));
      }
      break;
    case HR_Error:
      if (kind != spt_NoProxy && OnProxyStatus) {
        OnProxyStatus(this, kind, HR_Error, value);
      } else if (SavedOnStatus) {
        SavedOnStatus(this, HR_Error, value);
      }
      break;
    default:
      break;
  }
}

void TTCPBlockSocket::InstallProxyStageStatus() {
  // A second install would save the stage handler as if it were the owner's hook, and
  // ProxyStageStatus would then forward errors to itself without end.
  if (proxy_status_installed_) return;
  SavedOnStatus = std::move(OnStatus);
  OnStatus = [this](TBlockSocket*, THookSocketReason reason, const std::u16string& value) {
    ProxyStageStatus(reason, value);
  };
  proxy_status_installed_ = true;
}

void TTCPBlockSocket::RestoreOwnerStatus() {
  if (!proxy_status_installed_) return;
  proxy_status_installed_ = false;
  // The owner's hook comes back even when it was unset, so that the
  // proxy-stage handler never outlives the stage.
  OnStatus = std::move(SavedOnStatus);
  SavedOnStatus = nullptr;
}

// Undoes all that a staged proxy connect changed: the hook, the time-out and the stage numbers.
// The time-out is put back before the numbers are zeroed, as the test for a running stage comes
// first. May be called when no stage is running.
void TTCPBlockSocket::EndProxyStage() {
  RestoreOwnerStatus();
  if (ProxyStageRunning()) ConnectionTimeout = SavedConnectionTimeout;
  HttpAsyncStage = 0;
  SocksAsyncStage = 0;
  TBlockSocket::AsyncConnectEnd();
}

// ---- Staged connect --------------------------------------------------------------------

bool TTCPBlockSocket::StageTimeLeft(uint32_t tick, int64_t budget_ms, uint32_t& left) const {
  // The time counts from AsyncStartTick. A budget of 0 or less has nothing left, unlike in
  // BudgetLeft, where a negative one means no limit.
  const uint32_t elapsed = TicksElapsed(AsyncStartTick, tick);
  if (budget_ms <= 0 || static_cast<int64_t>(elapsed) >= budget_ms) return false;
  left = static_cast<uint32_t>(budget_ms - elapsed);
  return true;
}

// Tests the stage's deadline and, while time remains, tells the caller what to wait for and for
// how long. raise selects whether a time-out also goes through RaiseIfError or is only recorded.
uint8_t TTCPBlockSocket::StageTimeCheck(uint32_t tick, int64_t budget_ms, uint8_t events,
                                        bool raise) {
  uint32_t left = 0;
  if (!StageTimeLeft(tick, budget_ms, left)) {
    SetLastError(kTimedOut);
    if (raise) RaiseIfError();
    return acr_Failed;
  }
  AsyncWaitEvents = events;
  AsyncWaitRemaining = left;
  return acr_InProgress;
}

// Common start for both kinds of proxy: connects to the proxy while keeping the real target for
// the later stage. The caller sets its stage number first, since EndProxyStage relies on a running
// stage to put the time-out back.
uint8_t TTCPBlockSocket::ProxyAsyncStartCore(const std::u16string& ip, const std::u16string& port,
                                             const std::u16string& proxy_host,
                                             const std::u16string& proxy_port,
                                             int32_t proxy_timeout) {
  // Saved because ConnectionTimeout is lent to the proxy's own connect below, which
  // TBlockSocket::AsyncConnectStart measures with it.
  SavedConnectionTimeout = ConnectionTimeout;
  AsyncTargetHost = ip;
  InstallProxyStageStatus();
  AsyncTargetPort = ResolvePortNumber(port);
  ConnectionTimeout = proxy_timeout;
  uint8_t result;
  try {
    result = TBlockSocket::AsyncConnectStart(proxy_host, proxy_port);
  } catch (...) {
    EndProxyStage();
    throw;
  }
  if (result == acr_Connected) {
    // The proxy is reached, the tunnel is not: the caller waits for the
    // handle to be writable and the check runs the exchange.
    AsyncStartTick = GetTickMs();
    AsyncWaitEvents = kAsyncWaitWritable;
    AsyncWaitRemaining = static_cast<uint32_t>(std::max(proxy_timeout, 0));
    result = acr_InProgress;
  }
  return result;
}

uint8_t TTCPBlockSocket::HttpProxyAsyncStart(const std::u16string& ip, const std::u16string& port) {
  // Ends a stage left over from an earlier attempt. Otherwise the proxy's time-out still in
  // ConnectionTimeout would be saved as the caller's own.
  EndProxyStage();
  SocksActive = false;
  HTTPTunnelActive = false;
  async_connected_ = false;
  if (HostTextUnsafe(HostToAscii(ip))) {
    SetLastError(kHostNotFound);
    DoStatus(HR_Error, SocketErrorText(LastError()));
    return acr_Failed;
  }
  HttpAsyncStage = 1;
  return ProxyAsyncStartCore(ip, port, HTTPTunnelIP, HTTPTunnelPort, HTTPTunnelTimeout);
}

uint8_t TTCPBlockSocket::SocksAsyncStart(const std::u16string& ip, const std::u16string& port) {
  EndProxyStage();
  SocksActive = false;
  HTTPTunnelActive = false;
  async_connected_ = false;
  if (!SocksFieldsFit(ip)) {
    SetLastError(kSocksFailed);
    DoStatus(HR_Error, SocketErrorText(LastError()));
    return acr_Failed;
  }
  SocksAsyncStage = 1;
  return ProxyAsyncStartCore(ip, port, SocksIP, SocksPort, SocksTimeout);
}

uint8_t TTCPBlockSocket::ProxyLinkCheck(uint32_t tick) {
  // A start that reached the proxy at once left nothing to check.
  if (AsyncConnecting != 1) return acr_Connected;
  return TBlockSocket::AsyncConnectCheckAt(tick);
}

// Stage 1 waits for the connection to the proxy and sends the request; stage 2 reads the answer. A
// call in any other stage breaks the order of calls and throws.
uint8_t TTCPBlockSocket::HttpProxyAsyncCheck(uint32_t tick) {
  switch (HttpAsyncStage) {
    case 1: {
      const uint8_t link = ProxyLinkCheck(tick);
      // Still connecting or failed: the link check has already set what the caller needs, and the
      // stage stays at 1.
      if (link != acr_Connected) return link;
      uint32_t left = 0;
      if (!StageTimeLeft(tick, HTTPTunnelTimeout, left)) {
        SetLastError(kTimedOut);
        RaiseIfError();
        return acr_Failed;
      }
      HTTPTunnelActive = false;
      const std::u16string host = BracketIPv6(AsyncTargetHost);
      if (OnProxyStatus) OnProxyStatus(this, spt_HttpProxy, HR_Connect, host);
      SendString(HttpConnectRequest(host, AsyncTargetPort));
      if (LastError() != 0) return acr_Failed;
      // The send itself may have taken time, so the clock is read again and not taken from tick.
      if (!StageTimeLeft(GetTickMs(), HTTPTunnelTimeout, left)) {
        SetLastError(kTimedOut);
        return acr_Failed;
      }
      // The owner hears of the target through the saved hook, because OnStatus still points to the
      // proxy-stage handler.
      if (SavedOnStatus) SavedOnStatus(this, HR_ResolvingBegin, host);
      HttpAsyncStage = 2;
      AsyncWaitEvents = kAsyncWaitReadable;
      AsyncWaitRemaining = left;
      return acr_InProgress;
    }
    case 2:
      return HttpAsyncReadAnswer();
    default:
      throw Exception("Invalid http proxy async status");
  }
}

uint8_t TTCPBlockSocket::HttpAsyncReadAnswer() {
  // ConnectionTimeout still holds the proxy's time-out in this stage, so the sum is twice
  // HTTPTunnelTimeout, counted from the start of the connect: with 5000 the answer may take until
  // 10000 ms.
  const int64_t budget = static_cast<int64_t>(ConnectionTimeout) + HTTPTunnelTimeout;
  const std::u16string host = BracketIPv6(AsyncTargetHost);
  uint32_t left = 0;
  if (!StageTimeLeft(GetTickMs(), budget, left)) {
    DoStatus(HR_ResolvingEnd, host);
    SetLastError(kTimedOut);
    RaiseIfError();
    return acr_Failed;
  }
  std::string line;
  ReadTunnelLine(AsyncStartTick, budget, line);
  // The proxy is done with, so the owner's hook comes back first; the events below concern the
  // target and would otherwise reach the proxy-stage handler.
  RestoreOwnerStatus();
  if (LastError() != 0) {
    DoStatus(HR_Error, SocketErrorText(LastError()));
    return acr_Failed;
  }
  int32_t code = -1;
  std::string text;
  ParseTunnelStatus(line, code, text);
  if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(this, code, text);
  if (code < 200 || code > 299) {
    SetLastError(kRefused);
    const std::u16string error = SocketErrorText(LastError());
    if (code == 504) {
      DoStatus(HR_Error, error);
    } else if (OnProxyStatus) {
      OnProxyStatus(this, spt_HttpProxy, HR_Error, error);
    }
    return acr_Failed;
  }
  if (!ReadTunnelHeaders(AsyncStartTick, budget)) {
    DoStatus(HR_Error, SocketErrorText(LastError()));
    return acr_Failed;
  }
  HTTPTunnelActive = true;
  DoStatus(HR_Connect, host);
  HTTPTunnelRemoteIP = host;
  HTTPTunnelRemotePort = DecimalI(AsyncTargetPort);
  // Only noted here. OnAfterConnect runs in AsyncConnectEnd, once the caller has finished the
  // staged connect.
  async_connected_ = true;
  return acr_Connected;
}

// Sends the connect request once the greeting is settled and moves to stage 4. All earlier steps
// had to fit into SocksTimeout from the start of the connect; from here on a new clock runs with
// the caller's own connect time-out.
uint8_t TTCPBlockSocket::SocksAsyncSendRequest() {
  ClearLastError();
  std::string request =
      SocksType == ST_Socks5 ? std::string("\x05\x01\x00", 3) : std::string("\x04\x01", 2);
  request += SocksEncodeTarget(AsyncTargetHost, DecimalI(AsyncTargetPort));
  if (LastError() != 0) return acr_Failed;
  SendString(request);
  if (LastError() != 0) return acr_Failed;
  uint32_t left = 0;
  if (!StageTimeLeft(GetTickMs(), SocksTimeout, left)) {
    SetLastError(kTimedOut);
    return acr_Failed;
  }
  // The target's own connect gets the connect time-out, from now.
  ConnectionTimeout = SavedConnectionTimeout;
  SocksAsyncStage = 4;
  AsyncStartTick = GetTickMs();
  AsyncWaitEvents = kAsyncWaitReadable;
  AsyncWaitRemaining = static_cast<uint32_t>(std::max(ConnectionTimeout, 0));
  return acr_InProgress;
}

// Stage 1 waits for the proxy, 2 reads the answer to the greeting, 3 the answer to the login and 4
// the reply to the request. SOCKS4 goes from 1 straight to 4, and a proxy that wants no login
// skips 3. Each stage handles one answer and then hands the wait back to the caller.
uint8_t TTCPBlockSocket::SocksAsyncCheck(uint32_t tick) {
  uint32_t left = 0;
  switch (SocksAsyncStage) {
    case 1: {
      const uint8_t link = ProxyLinkCheck(tick);
      if (link != acr_Connected) return link;
      if (!StageTimeLeft(tick, SocksTimeout, left)) {
        SetLastError(kTimedOut);
        return acr_Failed;
      }
      if (OnProxyStatus) OnProxyStatus(this, spt_SocksProxy, HR_Connect, AsyncTargetHost);
      SocksActive = false;
      if (SocksType == ST_Socks4) {
        SocksActive = true;
        return SocksAsyncSendRequest();
      }
      SendString(SocksGreetingBytes());
      if (LastError() != 0) return acr_Failed;
      if (SavedOnStatus) SavedOnStatus(this, HR_ResolvingBegin, AsyncTargetHost);
      SocksAsyncStage = 2;
      AsyncWaitEvents = kAsyncWaitReadable;
      AsyncWaitRemaining = left;
      return acr_InProgress;
    }
    case 2: {
      if (!StageTimeLeft(tick, SocksTimeout, left)) {
        SetLastError(kTimedOut);
        return acr_Failed;
      }
      // Becoming readable promises one byte, not the whole answer, so the read may still wait, but
      // for no longer than the stage has left.
      const int32_t method = SocksReadGreetingReply(
          static_cast<int32_t>(std::min<uint32_t>(left, std::numeric_limits<int32_t>::max())));
      if (LastError() != 0) return acr_Failed;
      if (method == 0) {
        SocksActive = true;
        return SocksAsyncSendRequest();
      }
      // A refused greeting ends it here: sending the request anyway would
      // turn the refusal into a read error later.
      if (method != 2 || SocksUsername.empty()) {
        SetLastError(kSocksFailed);
        return acr_Failed;
      }
      SendString(SocksAuthBytes());
      if (LastError() != 0) return acr_Failed;
      if (!StageTimeLeft(GetTickMs(), SocksTimeout, left)) {
        SetLastError(kTimedOut);
        return acr_Failed;
      }
      SocksAsyncStage = 3;
      AsyncWaitEvents = kAsyncWaitReadable;
      AsyncWaitRemaining = left;
      return acr_InProgress;
    }
    case 3: {
      if (!StageTimeLeft(tick, SocksTimeout, left)) {
        SetLastError(kTimedOut);
        return acr_Failed;
      }
      const std::string reply = RecvExactWithin(
          2, static_cast<int32_t>(std::min<uint32_t>(left, std::numeric_limits<int32_t>::max())));
      if (LastError() != 0) return acr_Failed;
      if (reply.size() != 2 || reply[1] != '\x00') {
        SetLastError(kSocksFailed);
        return acr_Failed;
      }
      SocksActive = true;
      return SocksAsyncSendRequest();
    }
    // The reply comes when the proxy has reached the target or given up, so this stage alone uses
    // the caller's connect time-out. A time-out of 0 or less becomes a budget of 0, which is
    // already spent, and not an unlimited wait.
    case 4: {
      // One deadline for the whole reply: ConnectionTimeout from the request.
      if (!SocksReadReplyCore(AsyncStartTick, std::max(ConnectionTimeout, 0))) {
        SocksActive = false;
        if (LastError() == 0) SetLastError(kSocksFailed);
        return acr_Failed;
      }
      SocksLocalIP = SocksResponseIP;
      SocksLocalPort = SocksResponsePort;
      SocksRemoteIP = AsyncTargetHost;
      SocksRemotePort = DecimalI(AsyncTargetPort);
      async_connected_ = true;
      return acr_Connected;
    }
    default:
      throw Exception("Invalid http proxy async status");
  }
}

uint8_t TTCPBlockSocket::AsyncConnectStart(const std::u16string& ip, const std::u16string& port) {
  switch (ProxyWay()) {
    case spt_SocksProxy:
      return SocksAsyncStart(ip, port);
    case spt_HttpProxy:
      return HttpProxyAsyncStart(ip, port);
    default: {
      // A stage left from an earlier proxy connect would otherwise keep its hook and time-out
      // during this direct one.
      EndProxyStage();
      SocksActive = false;
      HTTPTunnelActive = false;
      const uint8_t result = TBlockSocket::AsyncConnectStart(ip, port);
      async_connected_ = result == acr_Connected;
      return result;
    }
  }
}

uint8_t TTCPBlockSocket::AsyncConnectCheck() {
  return AsyncConnectCheckAt(GetTickMs());
}

uint8_t TTCPBlockSocket::AsyncConnectCheckAt(uint32_t tick) {
  switch (ProxyWay()) {
    case spt_SocksProxy:
      return SocksAsyncCheck(tick);
    case spt_HttpProxy:
      return HttpProxyAsyncCheck(tick);
    // Remembers a direct connect as well, so that AsyncConnectEnd can call OnAfterConnect for it
    // in the same way.
    default: {
      const uint8_t result = TBlockSocket::AsyncConnectCheckAt(tick);
      if (result == acr_Connected) async_connected_ = true;
      return result;
    }
  }
}

uint8_t TTCPBlockSocket::AsyncConnectTimeCheck() {
  if (ProxyWay() == spt_SocksProxy) throw Exception("Not implemented");
  return AsyncConnectTimeCheckAt(GetTickMs());
}

// Only the clock is tested, as in the base class. After a time-out both tunnel flags are cleared,
// so the address methods describe the plain socket again.
uint8_t TTCPBlockSocket::AsyncConnectTimeCheckAt(uint32_t tick) {
  const uint8_t result = ProxyTimeCheck(tick);
  // A tunnel that timed out does not stand.
  if (result == acr_Failed) {
    SocksActive = false;
    HTTPTunnelActive = false;
  }
  return result;
}

uint8_t TTCPBlockSocket::ProxyTimeCheck(uint32_t tick) {
  switch (ProxyWay()) {
    case spt_HttpProxy:
      switch (HttpAsyncStage) {
        case 1:
          return StageTimeCheck(tick, ConnectionTimeout, kAsyncWaitWritable, false);
        case 2:
          // The same sum as in HttpAsyncReadAnswer; a shorter one here would give up on an answer
          // that the check would still accept.
          return StageTimeCheck(tick, static_cast<int64_t>(ConnectionTimeout) + HTTPTunnelTimeout,
                                kAsyncWaitReadable, true);
        default:
          throw Exception("Invalid http proxy async status");
      }
    case spt_SocksProxy:
      switch (SocksAsyncStage) {
        case 1:
          return StageTimeCheck(tick, ConnectionTimeout, kAsyncWaitWritable, false);
        case 2:
        case 3:
          return StageTimeCheck(tick, SocksTimeout, kAsyncWaitReadable, true);
        case 4:
          // The same deadline as the check's: a reply that arrives in time is
          // never thrown away as a time-out.
          return StageTimeCheck(tick, ConnectionTimeout, kAsyncWaitReadable, true);
        default:
          throw Exception("Invalid http proxy async status");
      }
    default:
      return TBlockSocket::AsyncConnectTimeCheckAt(tick);
  }
}

// Puts the owner's settings back before OnAfterConnect runs, so the hook finds its own status
// handler and time-out in place. The connected mark is cleared first, so a second call does not
// run the hook again.
void TTCPBlockSocket::AsyncConnectEnd() {
  EndProxyStage();
  const bool connected = async_connected_;
  async_connected_ = false;
  if (connected && LastError() == 0 && OnAfterConnect) OnAfterConnect(this);
}

// Reports the failure once, to whoever is concerned: the owner for a direct connect, the proxy
// hook for a proxy stage. If the owner's hook is already back, the answer stage has done its own
// reporting and nothing is sent here.
void TTCPBlockSocket::AsyncConnectFail(int32_t err) {
  async_connected_ = false;
  SocksActive = false;
  HTTPTunnelActive = false;
  if (ProxyWay() == spt_NoProxy) {
    EndProxyStage();
    TBlockSocket::AsyncConnectFail(err);
    return;
  }
  if (proxy_status_installed_ && OnProxyStatus) {
    OnProxyStatus(this, ProxyWay(), HR_Error, SocketErrorText(err));
  }
  EndProxyStage();
}

// ---- Listening through SOCKS ------------------------------------------------------------

void TTCPBlockSocket::Listen(int32_t backlog) {
  // Through SOCKS the proxy listens in place of this machine: the socket connects to it and sends
  // a bind request (command 2). SocksLocalIP and SocksLocalPort then hold the address a peer has
  // to use, and Accept waits for the second reply.
  if (SocksIP.empty()) {
    TBlockSocket::Listen(backlog);
    return;
  }
  // Read before the connect to the proxy, which overwrites the local address with that of the
  // proxy link.
  std::u16string address = TBlockSocket::LocalAddressText();
  if (address == u"0.0.0.0") address = LocalHostName();
  const int32_t port = TBlockSocket::LocalPortNumber();
  SocksActive = false;
  HTTPTunnelActive = false;
  if (!SocksFieldsFit(address)) {
    SetLastError(kSocksFailed);
    RaiseIfError();
    return;
  }
  TBlockSocket::Connect(SocksIP, SocksPort);
  if (LastError() != 0) return;
  bool ok = false;
  try {
    ok = SocksGreeting() && SocksSendRequest(2, address, DecimalI(port)) && SocksReadReply();
  } catch (...) {
    SocksActive = false;
    throw;
  }
  if (ok) {
    // A proxy that answers with the wildcard address means its own, so the address it was reached
    // by is the one peers can use.
    SocksLocalIP = SocksResponseIP == u"0.0.0.0" ? SocksIP : SocksResponseIP;
    SocksLocalPort = SocksResponsePort;
    SocksRemoteIP.clear();
    SocksRemotePort.clear();
  } else {
    SocksActive = false;
    if (LastError() == 0) SetLastError(kSocksBindFailed);
  }
  RaiseIfError();
  if (LastError() == 0) DoStatus(HR_Listen, std::u16string());
}

int32_t TTCPBlockSocket::Accept() {
  // With a bind request pending, the peer is announced by a second SOCKS reply on the connection
  // that already exists.
  if (!SocksActive) return TBlockSocket::Accept();
  const bool ok = SocksReadReply();
  if (ok) {
    SocksRemoteIP = SocksResponseIP;
    SocksRemotePort = SocksResponsePort;
  } else if (LastError() == 0) {
    SetLastError(kSocksBindFailed);
  }
  RaiseIfError();
  if (!ok) return -1;
  DoStatus(HR_Accept, std::u16string());
  // No new handle is made: the peer's data flows over the link to the proxy, so the result is this
  // object's own handle and stays owned by it.
  return handle_;
}

// ---- Transfers and addresses ----------------------------------------------------------------

int32_t TTCPBlockSocket::SendBuffer(const void* buffer, int32_t length) {
  // Plain bytes take the base path with its chunks, pacing and stop test; with TLS on, the plug-in
  // gets the whole buffer in one call.
  if (!ssl_->SSLEnabled()) return TBlockSocket::SendBuffer(buffer, length);
  ClearLastError();
  const int32_t rc = ssl_->SendBuffer(buffer, length);
  if (rc < 0) SetLastError(kSocksFailed);
  RaiseIfError();
  return std::max(rc, 0);
}

// The buffered reads fetch their bytes through here, so lines and exact reads work the same way
// over TLS. A result of 0 from the plug-in counts as the peer's close.
int32_t TTCPBlockSocket::RecvPacket(void* buffer, int32_t len) {
  if (!ssl_->SSLEnabled()) return TBlockSocket::RecvPacket(buffer, len);
  ClearLastError();
  const int32_t rc = ssl_->RecvBuffer(buffer, len);
  if (rc < 0) SetLastError(kSocksFailed);
  if (rc == 0) SetLastError(kPeerClosed);
  RaiseIfError();
  return std::max(rc, 0);
}

// With TLS on, the bytes queued at the handle are encrypted and their number is of no use to a
// reader; the plug-in knows how many plain bytes are ready.
int32_t TTCPBlockSocket::PendingByteCount() {
  if (ssl_->SSLEnabled()) return ssl_->WaitingData();
  return TBlockSocket::PendingByteCount();
}

std::u16string TTCPBlockSocket::LocalAddressText() {
  if (SocksActive) return SocksLocalIP;
  return TBlockSocket::LocalAddressText();
}

std::string TTCPBlockSocket::LocalAddressBytes() {
  if (SocksActive) return AddressTextBytes(SocksLocalIP);
  return TBlockSocket::LocalAddressBytes();
}

std::u16string TTCPBlockSocket::RemoteAddressText() {
  if (SocksActive) return SocksRemoteIP;
  // The target as a direct connection would name it: "::1", not "[::1]".
  if (HTTPTunnelActive) return StripBrackets(HTTPTunnelRemoteIP);
  return TBlockSocket::RemoteAddressText();
}

std::string TTCPBlockSocket::RemoteAddressTextA() {
  // In a tunnel remote_sin_ holds the proxy's address, so the text is taken from the target that
  // was asked for.
  if (SocksActive || HTTPTunnelActive) return HostToAscii(RemoteAddressText());
  return TBlockSocket::RemoteAddressTextA();
}

std::string TTCPBlockSocket::RemoteAddressBytes() {
  // The result is empty when the target was given as a host name, since the proxy resolved it and
  // its address is not known here.
  if (SocksActive || HTTPTunnelActive) return AddressTextBytes(RemoteAddressText());
  return TBlockSocket::RemoteAddressBytes();
}

int32_t TTCPBlockSocket::LocalPortNumber() {
  if (SocksActive) return PortTextNumber(SocksLocalPort);
  return TBlockSocket::LocalPortNumber();
}

int32_t TTCPBlockSocket::RemotePortNumber() {
  // After a SOCKS connect the port text is the caller's own and may be a service name, so it is
  // looked up. The tunnel's port was stored as a number and needs only parsing.
  if (SocksActive) return ResolvePortNumber(SocksRemotePort);
  if (HTTPTunnelActive) return PortTextNumber(HTTPTunnelRemotePort);
  return TBlockSocket::RemotePortNumber();
}

int32_t TTCPBlockSocket::SocketTypeCode() const {
  return SOCK_STREAM;
}

int32_t TTCPBlockSocket::SocketProtocolCode() const {
  return IPPROTO_TCP;
}

std::u16string TTCPBlockSocket::ErrorTextOf() const {
  // The code for a failed negotiation also covers TLS transfers. If the plug-in has an error of
  // its own, its description says more than the general text.
  if (LastError() == kSocksFailed && ssl_ && ssl_->LastError() != 0) return ssl_->LastErrorDesc();
  return TBlockSocket::ErrorTextOf();
}

// ---- Settings --------------------------------------------------------------------------------

void ApplyProxySettings(TTCPBlockSocket& socket, const TZUVLinkSettings& settings) {
  // Settings count in unsigned milliseconds. 4000000000 cast directly would turn negative and mean
  // something else to the waits, so it is capped at 2147483647.
  auto ms = [](uint32_t value) {
    return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
  };
  // One family preference serves the target and the proxy alike.
  socket.PreferIP4 = settings.PreferIPV4 != 0;
  socket.OnlyPrefered = settings.OnlyPrefered != 0;
  socket.ConnectionTimeout = ms(settings.ConnectTimeout);
  // Callers of a socket set up here must look at LastError() after each step, since failures are
  // no longer thrown.
  socket.RaiseExcept = false;
  socket.StopFlag.store(false);
  // ProxyWay decides by which address is filled in, so values left from earlier settings would
  // choose the wrong proxy or send old credentials.
  socket.HTTPTunnelIP.clear();
  socket.HTTPTunnelUser.clear();
  socket.HTTPTunnelPass.clear();
  socket.SocksIP.clear();
  socket.SocksUsername.clear();
  socket.SocksPassword.clear();
  const std::u16string port = DecimalI(settings.ProxyPort);
  switch (settings.ProxyType) {
    case ZUV_PROXY_TYPE_HTTP:
      socket.HTTPTunnelIP = settings.ProxyHost;
      socket.HTTPTunnelPort = port;
      // Without a user name the password is not copied either, and no login is offered to the
      // proxy.
      if (!settings.ProxyUserName.empty()) {
        socket.HTTPTunnelUser = settings.ProxyUserName;
        socket.HTTPTunnelPass = settings.ProxyPassword;
      }
      socket.HTTPTunnelTimeout = ms(settings.ProxyConnectTimeout);
      break;
    case ZUV_PROXY_TYPE_SOCKS4:
    case ZUV_PROXY_TYPE_SOCKS5:
      socket.SocksType = settings.ProxyType == ZUV_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5;
      socket.SocksIP = settings.ProxyHost;
      socket.SocksPort = port;
      if (!settings.ProxyUserName.empty()) {
        socket.SocksUsername = settings.ProxyUserName;
        socket.SocksPassword = settings.ProxyPassword;
      }
      socket.SocksTimeout = ms(settings.ProxyConnectTimeout);
      // Names go to the proxy unresolved, so the lookup happens on its side of the network. A
      // plain SOCKS4 proxy then receives the SOCKS4a form for a name.
      socket.SocksResolver = true;
      break;
    default:
      // None, or the system proxy that the caller resolves before this.
      break;
  }
}
