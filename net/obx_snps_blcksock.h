// The block socket: one socket handle with blocking operations bounded by
// time-outs in milliseconds, a receive buffer for line and block reads,
// options that may be set before the handle exists, name resolution over
// IPv4 and IPv6, hooks for every step, and errors kept in LastError (raised
// as ESynapseError only when RaiseExcept is set). The TLS plug-in slot
// (always TSSLNone: the system has no TLS) lives here too. The TCP socket
// classes derive from TBlockSocket; the listener binds, listens and accepts
// with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "net/obx_snps_bytetext.h"
#include "net/obx_snps_ssfpc.h"

class TBlockSocket;
class TCustomSSL;

// The address family a socket asks for; SF_Any lets resolution choose.
enum TSocketFamily : uint8_t { SF_Any = 0, SF_IP4 = 1, SF_IP6 = 2 };

// What OnStatus is told, with the value it gets:
enum THookSocketReason : uint8_t {
  HR_ResolvingBegin = 0,  // host + ":" + port to resolve
  HR_ResolvingEnd = 1,    // resolved address + "," + port
  HR_SocketCreate = 2,    // "IPv4" or "IPv6"
  HR_SocketClose = 3,     // empty
  HR_Bind = 4,            // address + ":" + port
  HR_Connect = 5,         // host + ":" + port
  HR_CanRead = 6,         // empty
  HR_CanWrite = 7,        // empty
  HR_Listen = 8,          // empty
  HR_Accept = 9,          // empty
  HR_ReadCount = 10,      // bytes received, decimal
  HR_WriteCount = 11,     // bytes sent, decimal
  HR_Wait = 12,           // milliseconds the bandwidth limit waits
  HR_Error = 13,          // the socket error text of the code
};

// The hooks. A hook that needs data of its owner captures it.
using THookSocketStatus = std::function<void(TBlockSocket* sender, THookSocketReason reason,
                                             const std::u16string& value)>;
// Replaces a readiness wait: wait up to timeout ms (0xFFFFFFFF = no limit),
// true when ready; err (0 on entry) receives the error code of a failed wait.
using THookExtWaitFor = std::function<bool(TBlockSocket* sender, uint32_t timeout, int32_t& err)>;
using THookExtSocketCreated = std::function<void(TBlockSocket* sender, int32_t handle)>;
// May rewrite (shorten) each block just received.
using THookDataFilter = std::function<void(TBlockSocket* sender, std::string& value)>;
using THookCreateSocket = std::function<void(TBlockSocket* sender)>;
// Sees every buffer sent (writing true) and received.
using THookMonitor =
    std::function<void(TBlockSocket* sender, bool writing, const void* buffer, int32_t len)>;
using THookHeartbeat = std::function<void(TBlockSocket* sender)>;

// The kinds of socket option a TSynaOption sets.
enum TSynaOptionKind : uint8_t {
  SOT_Linger = 0,          // SO_LINGER {Enabled, Value div 1000 s}
  SOT_RecvBuff = 1,        // SO_RCVBUF = Value
  SOT_SendBuff = 2,        // SO_SNDBUF = Value
  SOT_NonBlock = 3,        // non-blocking mode = Enabled (FIONBIO)
  SOT_RecvTimeout = 4,     // SO_RCVTIMEO = Value ms
  SOT_SendTimeout = 5,     // SO_SNDTIMEO = Value ms
  SOT_TcpNoDelay = 6,      // TCP_NODELAY = Enabled
  SOT_Reuse = 7,           // SO_REUSEADDR = Enabled
  SOT_TTL = 8,             // IPV6_UNICAST_HOPS or IP_TTL = Value
  SOT_Broadcast = 9,       // SO_BROADCAST = Enabled
  SOT_MulticastTTL = 10,   // IPV6_MULTICAST_HOPS or IP_MULTICAST_TTL = Value
  SOT_MulticastLoop = 11,  // IPV6_MULTICAST_LOOP or IP_MULTICAST_LOOP = Enabled
  SOT_IPv6Only = 12,       // IPV6_V6ONLY = Enabled
  SOT_TOS = 13,            // IPV6_TCLASS or IP_TOS = Value
};

// One socket option, applied at once or kept until the handle exists.
struct TSynaOption {
  TSynaOptionKind Option = SOT_Linger;
  bool Enabled = false;
  int32_t Value = 0;
};

// A socket failure raised when RaiseExcept is set. The message is the
// socket error text ("Socket error (111): Connection refused", "Socket
// error: Host not found"); ErrorCode the code; ErrorMessage the system's
// own message for it.
class ESynapseError : public Exception {
 public:
  ESynapseError(int32_t code, std::string message, std::string error_message);
  int32_t ErrorCode() const noexcept { return code_; }
  const std::string& ErrorMessage() const noexcept { return *error_message_; }

 private:
  int32_t code_;
  std::shared_ptr<const std::string> error_message_;
};

// ---- TLS plug-in slot --------------------------------------------------

enum TSSLType : uint8_t { LT_all, LT_SSLv2, LT_SSLv3, LT_TLSv1, LT_TLSv1_1, LT_TLSv1_2, LT_SSHv2 };

using THookVerifyCert = std::function<bool(TCustomSSL* sender)>;

// The TLS plug-in interface of a socket. This system has no TLS: every
// operation that would do TLS work fails with LastError -1 and
// "SSL/TLS support is not compiled!", and TLS is never enabled, so the
// socket always runs plain TCP. Belongs to its socket's thread.
class TCustomSSL {
 public:
  explicit TCustomSSL(TBlockSocket* socket);
  virtual ~TCustomSSL() = default;
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // Copies every setting below from other (not the hook, the socket or the
  // error state).
  virtual void Assign(const TCustomSSL& other);

  // Operations that would do TLS work: false (the connect family), -1
  // (send, receive) or 0 (pending bytes), with the error set.
  virtual bool Connect();
  virtual bool Accept();
  virtual bool Shutdown();
  virtual bool BiShutdown();
  virtual int32_t SendBuffer(const void* buffer, int32_t len);
  virtual int32_t RecvBuffer(void* buffer, int32_t len);
  virtual int32_t WaitingData();

  // Peer certificate and cipher: empty texts, serial -1, numbers 0.
  virtual std::u16string GetSSLVersion();
  virtual std::u16string GetPeerSubject();
  virtual std::u16string GetPeerIssuer();
  virtual std::u16string GetPeerName();
  virtual std::u16string GetPeerFingerprint();
  virtual std::u16string GetCertInfo();
  virtual std::u16string GetCipherName();
  virtual int32_t GetPeerSerialNo();
  virtual int32_t GetCipherBits();
  virtual int32_t GetCipherAlgBits();
  virtual int32_t GetVerifyCert();
  virtual bool CreateSelfSignedCert(const std::u16string& host);
  // Library version and name: empty here.
  virtual std::u16string LibVersion();
  virtual std::u16string LibName();

  TBlockSocket* Socket() const { return socket_; }
  bool SSLEnabled() const { return ssl_enabled_; }
  int32_t LastError() const { return last_error_; }
  const std::u16string& LastErrorDesc() const { return last_error_desc_; }

  TSSLType SSLType = LT_all;
  std::u16string KeyPassword;
  std::u16string Ciphers;
  std::u16string CertificateFile;
  std::u16string PrivateKeyFile;
  std::string Certificate;
  std::string PrivateKey;
  std::string PFX;
  std::u16string PFXfile;
  std::string CertCA;
  std::u16string CertCAFile;
  std::string TrustCertificate;
  std::u16string TrustCertificateFile;
  bool VerifyCert = false;
  std::u16string Username;
  std::u16string Password;
  std::u16string SSHChannelType;
  std::u16string SSHChannelArg1;
  std::u16string SSHChannelArg2;
  int32_t CertComplianceLevel = -1;
  std::u16string SNIHost;
  THookVerifyCert OnVerifyCert;

 protected:
  // Sets the error -1 "SSL/TLS support is not compiled!".
  void ReturnError();

  TBlockSocket* socket_;
  bool ssl_enabled_ = false;
  int32_t last_error_ = 0;
  std::u16string last_error_desc_;
};

// The plug-in every socket of this system uses.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  std::u16string LibVersion() override;  // "Without SSL support"
  std::u16string LibName() override;     // "ssl_none"
};

// How a socket makes its plug-in: the plug-in class, given the socket.
using TSSLClass = std::function<std::unique_ptr<TCustomSSL>(TBlockSocket* socket)>;
// The factory of TSSLNone.
TSSLClass SSLNoneClass();

// ---- The block socket --------------------------------------------------

// One socket handle (-1 when none) with blocking operations. A socket object
// belongs to one thread; StopFlag is the one member other threads may write.
// Time-outs are in milliseconds, -1 (any negative value) waiting without
// limit. Results are in LastError: system error numbers and the codes the
// socket sets itself: 103 (stopped), 104 (peer closed), 105 (line too long),
// 110 (timed out), -7 (host not found).
class TBlockSocket {
 public:
  static constexpr int32_t kDefaultListenBacklog = 1024;
  // Longest line RecvUntilTerminator collects when MaxLineLength is 0.
  static constexpr size_t kMaxUnlimitedLine = 64u << 20;
  // Longest block RecvLengthBlock accepts from a peer's length prefix.
  static constexpr int32_t kMaxLengthBlock = 64 << 20;

  TBlockSocket();
  // Closes the handle without calling any hook.
  virtual ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // ---- Hooks (all optional).
  THookSocketStatus OnStatus;
  THookExtWaitFor OnExtCanRead;              // replaces the wait for reading
  THookExtWaitFor OnExtCanWrite;             // replaces the wait for writing
  THookExtWaitFor OnExtCanConnect;           // replaces the wait for a connect
  THookExtSocketCreated OnExtSocketCreated;  // told a new handle at once
  THookDataFilter OnReadFilter;
  THookCreateSocket OnCreateSocket;  // after a new handle got its options
  THookMonitor OnMonitor;
  THookHeartbeat OnHeartbeat;  // between slices of waits when HeartbeatRate != 0

  // ---- Settings.
  uint32_t Tag = 0;
  void* Owner = nullptr;
  bool RaiseExcept = true;        // RaiseIfError raises ESynapseError
  int32_t MaxLineLength = 0;      // longest line RecvUntilTerminator takes; 0 = no limit
  uint32_t MaxSendBandwidth = 0;  // bytes per second; 0 = no limit
  uint32_t MaxRecvBandwidth = 0;
  bool ConvertLineEnd = false;          // RecvString takes CR, LF, CR LF and LF CR as line ends
  bool PreferIP4 = true;                // resolution tries IPv4 first
  bool OnlyPrefered = false;            // resolution tries the preferred family only
  bool InterPacketTimeout = true;       // false: a read's time-out is one budget for all packets
  int32_t SendMaxChunk = 65536;         // largest piece of one send call; stream block size
  std::atomic<bool> StopFlag{false};    // set from any thread to end waits and transfers
  int32_t NonblockSendTimeout = 15000;  // wait for room on a non-blocking handle
  int32_t HeartbeatRate = 0;            // slice length of waits; 0 = no heartbeat
  int32_t ConnectionTimeout = 0;        // limit of Connect; below 1 = the system's own

  // Both bandwidth limits at once.
  void SetMaxBandwidth(uint32_t bytes_per_second);

  // ---- State.
  int32_t Handle() const { return handle_; }
  int32_t LastError() const { return last_error_; }
  const std::u16string& LastErrorText() const { return last_error_text_; }
  // LastError 0, LastErrorText empty.
  void ClearLastError();
  bool NonBlockMode() const { return nonblock_mode_; }
  bool TcpNoDelay() const { return tcp_nodelay_; }
  TSocketFamily Family() const { return family_; }
  bool IP6Used() const { return ip6_used_; }
  bool Bound() const { return bound_; }
  uint64_t RecvCounter() const { return recv_counter_; }
  uint64_t SendCounter() const { return send_counter_; }

  // ---- Options: applied at once when a handle exists, else kept and
  // applied right after the next handle is created, in the order set.
  // setsockopt results are not checked.
  void QueueOption(const TSynaOption& option);
  void SetLinger(bool enable, int32_t linger_ms);
  void SetNonBlockMode(bool value);
  void SetTcpNoDelay(bool value);
  void SetReuseAddr(bool value);
  void SetIPv6Only(bool value);

  // Sets Family and the family restored when the handle is closed.
  virtual void SetFamily(TSocketFamily family);
  // Takes over an existing handle (an accepted connection): a different
  // handle held before is closed, the counters and the receive buffer are
  // reset, both addresses and the non-blocking mode are read from the handle,
  // and waiting options are applied.
  virtual void AdoptHandle(int32_t handle);
  // Closes the handle (through AbortSocket).
  virtual void CloseSocket();
  // Closes the handle, drops waiting options, restores Family; HR_SocketClose.
  virtual void AbortSocket();

  // ---- Connections. Host texts are UTF-16 (resolved in their ASCII form),
  // ports are numbers or service names.
  // Binds (creating the handle); with no handle and SF_Any, binding
  // "0.0.0.0" or "::0" to port "0" does nothing.
  void Bind(const std::u16string& ip, const std::u16string& port);
  // Resolves, creates the handle and connects. With ConnectionTimeout > 0
  // the connect runs non-blocking and waits at most that long (110 when it
  // does not complete); the handle's blocking mode is restored in every case.
  virtual void Connect(const std::u16string& ip, const std::u16string& port);
  virtual void Listen(int32_t backlog = kDefaultListenBacklog);
  // The accepted handle (close-on-exec; the caller owns it), -1 on failure.
  // The peer's address becomes this socket's remote address.
  virtual int32_t Accept();

  // ---- Sending. Every send passes MSG_NOSIGNAL and goes in pieces of at
  // most SendMaxChunk bytes; a set StopFlag makes it fail with 103 and send
  // nothing.
  // Bytes sent; short only on an error.
  virtual int32_t SendBuffer(const void* buffer, int32_t length);
  virtual void SendByte(uint8_t value);
  virtual void SendString(const std::string& data);
  virtual void SendInt32(int32_t value);  // little-endian
  // A 4-byte little-endian length, then the data.
  virtual void SendLengthBlock(const std::string& data);
  // The rest of the stream as it is, with a little-endian or a big-endian
  // 4-byte length before it.
  virtual void SendStreamUnframed(TSynaStream& stream);
  virtual void SendStreamWithLength(TSynaStream& stream);
  virtual void SendStreamBigEndianLength(TSynaStream& stream);
  // A datagram to the remote address.
  virtual int32_t SendDatagramTo(const void* buffer, int32_t length);

  // ---- Receiving. Reads other than RecvBuffer, PeekBuffer and
  // RecvDatagramFrom take what the receive buffer holds first.
  // One recv of at most len bytes: the count (0 on error; a closed peer
  // gives 104).
  virtual int32_t RecvBuffer(void* buffer, int32_t len);
  // Up to len bytes, packet by packet; the count. What a packet brings
  // beyond len stays in the receive buffer.
  virtual int32_t RecvBufferWithTimeout(void* buffer, int32_t len, int32_t timeout);
  // Exactly len bytes, or "" on an error (the bytes that did come stay in
  // the receive buffer for the next read).
  virtual std::string RecvExactText(int32_t len, int32_t timeout);
  virtual uint8_t RecvByte(int32_t timeout);
  virtual int32_t RecvInt32(int32_t timeout);  // little-endian
  // The line before CR LF (with ConvertLineEnd: before CR, LF, CR LF or
  // LF CR); "" on an error.
  virtual std::string RecvString(int32_t timeout);
  // The text before the terminator; what follows it stays buffered. A line
  // longer than MaxLineLength gives 105; "" on an error, the bytes kept.
  virtual std::string RecvUntilTerminator(int32_t timeout, const std::string& terminator);
  // Whatever is buffered, or one packet (at most 65536 bytes).
  virtual std::string RecvAvailable(int32_t timeout);
  // A little-endian length (0 .. kMaxLengthBlock, else 90), then the data.
  virtual std::string RecvLengthBlock(int32_t timeout);
  // Packets into the stream until an error (a peer close ends it with 104).
  virtual void RecvStreamUnframed(TSynaStream& stream, int32_t timeout);
  // A little-endian or big-endian length, then that many bytes into the
  // stream in SendMaxChunk pieces.
  virtual void RecvStreamWithLength(TSynaStream& stream, int32_t timeout);
  virtual void RecvStreamBigEndianLength(TSynaStream& stream, int32_t timeout);
  // recv with MSG_PEEK.
  virtual int32_t PeekBuffer(void* buffer, int32_t len);
  // The next byte a read would return, left in place.
  virtual uint8_t PeekByte(int32_t timeout);
  // A datagram; its sender becomes the remote address.
  virtual int32_t RecvDatagramFrom(void* buffer, int32_t len);
  // Bytes waiting in the system (FIONREAD), at most 65536; 0 on failure.
  virtual int32_t PendingByteCount();
  // Drops what is buffered and waiting now; LastError cleared.
  void DiscardPending();

  // ---- Waits (poll, or the OnExt hooks when set). With HeartbeatRate the
  // wait is sliced: OnHeartbeat before each slice, and a set StopFlag is
  // cleared and ends the wait as not ready.
  virtual bool SelectReadable(int32_t timeout);
  virtual bool CanRead(int32_t timeout);
  // True at once when the receive buffer holds data.
  virtual bool CanReadBuffered(int32_t timeout);
  virtual bool CanWrite(int32_t timeout);
  virtual bool CanConnect(int32_t timeout);

  // ---- Errors.
  // Clears LastError; result -1 sets it to errno. Returns LastError.
  virtual int32_t CheckSocketResult(int32_t result);
  // Refreshes LastErrorText; a code other than 0, 115 and 11 is told to
  // OnStatus (HR_Error) and raised as ESynapseError when RaiseExcept is set.
  void RaiseIfError();
  // The text of LastError.
  virtual std::u16string ErrorTextOf() const;
  // The text of an error code ("" for 0, "Other socket error (n)" for a code
  // without a text of its own).
  static std::u16string ErrorTextOfCode(int32_t code);

  // ---- Addresses.
  virtual std::u16string LocalAddressText();
  virtual std::string LocalAddressBytes();  // 4 or 16 bytes; a mapped IPv4 gives 4
  virtual std::u16string RemoteAddressText();
  virtual std::string RemoteAddressTextA();
  virtual std::string RemoteAddressBytes();
  virtual int32_t LocalPortNumber();
  virtual int32_t RemotePortNumber();
  // The machine's host name; "127.0.0.1" when it has none.
  std::u16string LocalHostName();
  // The first address of name for Family; "" and LastError -7 when the name
  // does not resolve.
  std::u16string ResolveFirstAddress(const std::u16string& name);
  // Every address of name (resolved in its ASCII form) for Family; empty
  // when the name does not resolve.
  void ResolveAllAddresses(const std::u16string& name, std::vector<std::u16string>& list);
  // A port number or service name as a number; 0 when unknown.
  uint16_t ResolvePortNumber(const std::u16string& port);

  // Socket type and protocol of new handles; 0 and 0 here, stream and TCP in
  // the TCP socket.
  virtual int32_t SocketTypeCode() const;
  virtual int32_t SocketProtocolCode() const;

 protected:
  // Bytes received but not yet handed out, read from head on.
  struct TLineBuffer {
    std::string data;
    size_t head = 0;
    bool empty() const { return head >= data.size(); }
    size_t size() const { return data.size() - head; }
    void clear() {
      data.clear();
      head = 0;
    }
    void consume(size_t n);
    std::string take();
  };

  void DoStatus(THookSocketReason reason, const std::u16string& value);
  void SetLastError(int32_t code);
  // HR_ResolvingBegin, resolution of ip and port into sin with the family
  // rule of the socket, HR_ResolvingEnd. Returns LastError (0 or -7).
  int32_t ResolveTarget(const std::u16string& ip, const std::u16string& port, TSockAddr& sin);
  // Creates the handle for sin's family unless one exists, applies waiting
  // options; true when a handle exists without error.
  bool CreateHandle(const TSockAddr& sin);
  // Reads the local and the remote address from the handle.
  void ReadAddresses();
  // StopFlag test before a transfer: false (LastError 103) when it was set.
  bool StopTest();
  // Waits before a transfer of length bytes so that max_bps is kept.
  void LimitBandwidth(int32_t length, uint32_t max_bps, uint32_t& next_tick, bool& next_valid);
  virtual void SendStreamCore(TSynaStream& stream, bool with_size, bool big_endian);

  int32_t handle_ = -1;
  TSockAddr local_sin_;
  TSockAddr remote_sin_;
  TLineBuffer line_buffer_;
  bool last_cr_ = false;
  bool last_lf_ = false;

 private:
  enum class WaitKind { Read, Write, Connect };
  bool WaitOnce(WaitKind kind, int32_t timeout);
  bool WaitSliced(WaitKind kind, int32_t timeout);
  void ApplyOption(const TSynaOption& option);
  void ProcessDelayedOptions();
  // Reads one packet from the handle and appends it to dest, dropping the
  // partner of a lone line end seen last. False with LastError set (110 when
  // nothing came, 104 when the peer closed).
  bool FetchPacketAppend(int32_t timeout, std::string& dest);
  // The same rule for data about to be taken from the receive buffer.
  void ApplyLineEndPartnerToBuffer();
  void DropLineEndPartner(std::string& data, size_t offset);
  // Moves up to len buffered or received bytes into sink, packet by packet.
  size_t ReceiveCore(size_t len, int32_t timeout,
                     const std::function<void(const char*, size_t)>& sink);
  void RecvStreamSize(TSynaStream& stream, int32_t timeout, int64_t size);

  int32_t last_error_ = 0;
  std::u16string last_error_text_;
  bool nonblock_mode_ = false;
  bool tcp_nodelay_ = false;
  bool bound_ = false;
  TSocketFamily family_ = SF_Any;
  TSocketFamily saved_family_ = SF_Any;
  bool ip6_used_ = false;
  std::vector<TSynaOption> delayed_options_;
  uint64_t recv_counter_ = 0;
  uint64_t send_counter_ = 0;
  uint32_t next_send_tick_ = 0;
  uint32_t next_recv_tick_ = 0;
  bool next_send_valid_ = false;
  bool next_recv_valid_ = false;
};
