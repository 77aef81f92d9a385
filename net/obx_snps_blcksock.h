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

// Results of the staged (non-blocking) connect.
enum TAsyncConnectResult : uint8_t {
  acr_Connected = 0,   // done: the connection is up
  acr_Failed = 1,      // LastError holds the code
  acr_InProgress = 2,  // wait for AsyncWaitEvents up to AsyncWaitRemaining ms, then check
};
// What the caller of a staged connect waits for (AsyncWaitEvents).
constexpr uint8_t kAsyncWaitReadable = 1;
constexpr uint8_t kAsyncWaitWritable = 8;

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

  // ---- State of a staged connect (see AsyncConnectStart).
  uint8_t AsyncWaitEvents = 0;      // kAsyncWaitReadable or kAsyncWaitWritable
  uint32_t AsyncStartTick = 0;      // tick of the start (of the current stage)
  uint32_t AsyncWaitRemaining = 0;  // ms the caller may wait before checking again
  uint8_t AsyncConnecting = 0;      // 1 while a direct staged connect runs

  // Both bandwidth limits at once.
  void SetMaxBandwidth(uint32_t bytes_per_second);

  // ---- State.
  int32_t Handle() const { return handle_; }
  int32_t LastError() const { return last_error_; }
  const std::u16string& LastErrorText() const;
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

  // ---- Staged connect, for a caller that waits on the handle itself. The
  // handle must be in non-blocking mode (SetNonBlockMode(true) before the
  // start), else the start raises Exception "Async connect not allowed with
  // blocking mode". Results are TAsyncConnectResult values; on acr_InProgress
  // the caller waits for AsyncWaitEvents at most AsyncWaitRemaining ms, then
  // calls AsyncConnectCheck (or a time check when the wait ran out), until
  // acr_Connected or acr_Failed; then AsyncConnectEnd, or AsyncConnectFail
  // with the error. The whole connect is bounded by ConnectionTimeout (a
  // value below 1 fails at once with 110). Time differences are wrap-safe.
  virtual uint8_t AsyncConnectStart(const std::u16string& ip, const std::u16string& port);
  // After the wait: the connect's outcome (tick: now). A check while no
  // direct staged connect runs raises "Invalid mode for direct async
  // connection".
  virtual uint8_t AsyncConnectCheck();
  virtual uint8_t AsyncConnectCheckAt(uint32_t tick);
  // After a wait that ran out: acr_Failed (110) past the deadline, else
  // acr_InProgress with the rest of the time.
  virtual uint8_t AsyncConnectTimeCheck();
  virtual uint8_t AsyncConnectTimeCheckAt(uint32_t tick);
  // Ends the staged connect (success or not).
  virtual void AsyncConnectEnd();
  // Ends it after a failure: OnStatus (HR_Error, the socket error text of err).
  virtual void AsyncConnectFail(int32_t err);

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

  // ---- Receiving. Reads other than PeekBuffer and RecvDatagramFrom take
  // what the receive buffer holds first.
  // Up to len bytes: those the receive buffer holds (left there by a line
  // read or a proxy's answer), else one recv. The count (0 on error; a
  // closed peer gives 104).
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
  // Bytes received but not yet handed out. A caller that waits on the
  // handle itself reads these first: they will not make it readable.
  int32_t BufferedByteCount() const;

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
  // One recv from the handle (stop test, bandwidth limit, counters, hooks):
  // the count, 0 on error (104 when the peer closed). Every read goes
  // through it.
  virtual int32_t RecvPacket(void* buffer, int32_t len);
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
  void RefreshErrorText();
  void DropLineEndPartner(std::string& data, size_t offset);
  // Moves up to len buffered or received bytes into sink, packet by packet.
  size_t ReceiveCore(size_t len, int32_t timeout,
                     const std::function<void(const char*, size_t)>& sink);
  void RecvStreamSize(TSynaStream& stream, int32_t timeout, int64_t size);

  int32_t last_error_ = 0;
  // The text of last_error_text_code_. Built only when the code changes, so
  // a read that keeps finding an empty socket allocates nothing.
  std::u16string last_error_text_;
  int32_t last_error_text_code_ = 0;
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

// ---- Proxy tunnels ---------------------------------------------------------

struct TZUVLinkSettings;

// The SOCKS protocol a SOCKS proxy speaks. ST_Socks4 sends a host name in
// the SOCKS4a form by itself.
enum TSocksType : uint8_t { ST_Socks5 = 0, ST_Socks4 = 1 };

// Which proxy OnProxyStatus speaks of.
enum TSocketProxyType : uint8_t { spt_NoProxy = 0, spt_HttpProxy = 1, spt_SocksProxy = 2 };

// A block socket with the SOCKS client: SOCKS5 (no authentication or
// user/password), SOCKS4 and SOCKS4a. The TCP socket below is the class to
// instantiate; this one holds the SOCKS fields and exchanges. Texts are
// UTF-16; user name and password go out in the system charset, host names
// in their ASCII form.
class TSocksBlockSocket : public TBlockSocket {
 public:
  // Longest user name, password or host name a SOCKS5 length byte can count.
  static constexpr size_t kMaxSocksField = 255;

  TSocksBlockSocket() = default;

  std::u16string SocksIP;  // proxy host; empty = no SOCKS proxy
  std::u16string SocksPort = u"1080";
  int32_t SocksTimeout = 60000;  // ms: each read, and the proxy stage of a staged connect
  std::u16string SocksUsername;  // non-empty: user/password authentication
  std::u16string SocksPassword;
  bool SocksActive = false;        // negotiated: addresses come from the fields below
  bool SocksResolver = true;       // false: host names are resolved here first
  int32_t SocksLastError = 0;      // reply code of the last reply, -1 while awaited
  std::u16string SocksResponseIP;  // address and port of the last reply
  std::u16string SocksResponsePort;
  std::u16string SocksLocalIP;  // our side as the proxy reports it
  std::u16string SocksLocalPort;
  std::u16string SocksRemoteIP;  // the target reached through the proxy
  std::u16string SocksRemotePort;
  TSocksType SocksType = ST_Socks5;

  // On a socket connected to the proxy: the SOCKS5 greeting and, when the
  // proxy asks for it, user/password authentication (each read within
  // SocksTimeout); true when the proxy accepted, SocksActive then true. For
  // SOCKS4 nothing is exchanged (true, SocksActive true).
  bool SocksGreeting();
  // Sends the request (command 1 CONNECT, 2 BIND) for host and port; true
  // when sent.
  bool SocksSendRequest(uint8_t command, const std::u16string& host, const std::u16string& port);
  // Reads and checks one reply (each read within SocksTimeout); true on
  // success (code 0 for SOCKS5, 90 for SOCKS4), with SocksResponseIP and
  // SocksResponsePort decoded. SocksLastError holds the reply code.
  bool SocksReadReply();
  // The target part of a request for SocksType: SOCKS5 the address type and
  // address, then the port; SOCKS4 the port, the address, the user name and
  // a zero byte, plus the name and a zero byte in the SOCKS4a form. Without
  // SocksResolver a name is resolved here first.
  std::string SocksEncodeTarget(const std::u16string& host, const std::u16string& port);
  // Fills SocksResponseIP and SocksResponsePort ("0" to start with) from a
  // reply; a reply too short for its kind leaves them.
  void SocksDecodeReply(const std::string& reply);
  // False when a field cannot go on the wire as it is (a SOCKS5 user name,
  // password or host name over kMaxSocksField bytes, a SOCKS4 user name or
  // name with a zero byte): the exchange would come apart, so nothing is
  // sent.
  bool SocksFieldsFit(const std::u16string& host);

 protected:
  // Connects to the proxy and through it to ip:port (blocking).
  void ConnectViaSocks(const std::u16string& ip, const std::u16string& port);
  // The TCP connect to SocksIP:SocksPort of ConnectViaSocks; the TCP socket
  // reports it through its proxy hook.
  virtual void ConnectToSocksProxy();
  // The greeting bytes for the credentials held.
  std::string SocksGreetingBytes() const;
  // The user/password request.
  std::string SocksAuthBytes() const;
  // Exactly len bytes within one budget of timeout ms ("" on an error).
  std::string RecvExactWithin(int32_t len, int32_t timeout);
  // The reply reader: each read within SocksTimeout, or, with a budget
  // (budget_ms >= 0), all of them within budget_ms of start.
  bool SocksReadReplyCore(uint32_t start, int64_t budget_ms);
  // The reply to the greeting: 0 accepted without authentication, 2
  // user/password wanted, -1 anything else. Reads within timeout.
  int32_t SocksReadGreetingReply(int32_t timeout);
};

using THookAfterConnect = std::function<void(TBlockSocket* sender)>;
// Progress and errors of the proxy stage: the proxy kind, the reason and a
// text (the proxy's host:port, the target, or the socket error text).
using THookSocketProxyStatus =
    std::function<void(TBlockSocket* sender, TSocketProxyType proxy_type, THookSocketReason reason,
                       const std::u16string& value)>;
// The HTTP proxy's status line: the code (-1 when unreadable) and the
// reason text, blanks and CR trimmed.
using THookHTTPTunnelConnectAnswer =
    std::function<void(TBlockSocket* sender, int32_t answer_code, const std::string& answer_text)>;

// The TCP socket of the whole system: reaches its peer directly, through a
// SOCKS proxy (SocksIP set) or through an HTTP proxy with CONNECT
// (HTTPTunnelIP set); SOCKS wins when both are set. Connect does it all
// blocking; AsyncConnectStart and the checks do it in stages, never
// blocking longer than the stage's time. After a proxied connect the
// address queries name the target, and bytes the target sent along with the
// proxy's answer wait in the receive buffer (BufferedByteCount). The TLS
// slot holds a TSSLNone. One owner thread.
class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  // Limits of an HTTP proxy's answer: bytes of one line, header lines after
  // the status line. Beyond either the connect fails with 111.
  static constexpr int32_t kMaxTunnelLine = 8192;
  static constexpr int32_t kMaxTunnelHeaderLines = 100;

  TTCPBlockSocket();
  // With the plug-in that ssl_class makes (the system always uses TSSLNone).
  explicit TTCPBlockSocket(const TSSLClass& ssl_class);
  ~TTCPBlockSocket() override;

  THookAfterConnect OnAfterConnect;  // after every successful connect
  THookSocketProxyStatus OnProxyStatus;
  THookHTTPTunnelConnectAnswer OnHTTPTunnelConnectAnswer;

  std::u16string HTTPTunnelIP;  // proxy host; empty = no HTTP proxy
  std::u16string HTTPTunnelPort;
  bool HTTPTunnelActive = false;      // CONNECT accepted: the remote address is the target
  std::u16string HTTPTunnelRemoteIP;  // target as sent (IPv6 in brackets)
  std::u16string HTTPTunnelRemotePort;
  std::u16string HTTPTunnelUser;  // non-empty: Proxy-Authorization Basic
  std::u16string HTTPTunnelPass;
  // ms: the whole answer of a blocking CONNECT from the moment it was sent,
  // and the proxy stage of a staged connect.
  int32_t HTTPTunnelTimeout = 30000;

  // State of a staged proxy connect.
  std::u16string AsyncTargetHost;
  uint16_t AsyncTargetPort = 0;
  THookSocketStatus SavedOnStatus;  // the owner's OnStatus while the proxy stage runs
  uint8_t HttpAsyncStage = 0;       // 0 idle, 1 connecting to the proxy, 2 CONNECT sent
  uint8_t SocksAsyncStage =
      0;  // 0 idle, 1 connecting, 2 greeting, 3 authentication, 4 request sent
  int32_t SavedConnectionTimeout = 0;

  TCustomSSL* SSL() const { return ssl_.get(); }
  // The way a connect takes now: spt_SocksProxy, spt_HttpProxy or spt_NoProxy.
  TSocketProxyType ProxyWay() const;

  // Shuts the sending side down and drops pending input (when no error is
  // pending), then closes.
  void CloseSocket() override;
  // By ProxyWay: through the SOCKS proxy, the HTTP proxy, or directly;
  // OnAfterConnect when it succeeded.
  void Connect(const std::u16string& ip, const std::u16string& port) override;

  uint8_t AsyncConnectStart(const std::u16string& ip, const std::u16string& port) override;
  uint8_t AsyncConnectCheck() override;
  uint8_t AsyncConnectCheckAt(uint32_t tick) override;
  // Through SOCKS this form raises "Not implemented": use the At form.
  uint8_t AsyncConnectTimeCheck() override;
  uint8_t AsyncConnectTimeCheckAt(uint32_t tick) override;
  // Ends the staged connect: OnStatus and ConnectionTimeout are what they
  // were before the start; OnAfterConnect when it succeeded.
  void AsyncConnectEnd() override;
  // Ends it after a failure; through a proxy OnProxyStatus (HR_Error) is
  // told instead of OnStatus.
  void AsyncConnectFail(int32_t err) override;

  // The staged connect through each proxy kind (AsyncConnectStart and the
  // checks choose them).
  uint8_t HttpProxyAsyncStart(const std::u16string& ip, const std::u16string& port);
  uint8_t SocksAsyncStart(const std::u16string& ip, const std::u16string& port);
  uint8_t HttpProxyAsyncCheck(uint32_t tick);
  uint8_t SocksAsyncCheck(uint32_t tick);

  // Through SOCKS: binds at the proxy (BIND); SocksLocalIP/SocksLocalPort
  // are the address to announce. Otherwise the block socket's.
  void Listen(int32_t backlog = kDefaultListenBacklog) override;
  // Through SOCKS: waits for the proxy's second reply (the peer's address
  // in SocksRemoteIP/SocksRemotePort) and returns this socket's own handle.
  int32_t Accept() override;

  int32_t SendBuffer(const void* buffer, int32_t length) override;
  int32_t PendingByteCount() override;

  // With SocksActive the SOCKS fields, with HTTPTunnelActive the tunnel's
  // target (without brackets), else the handle's own addresses.
  std::u16string LocalAddressText() override;
  std::string LocalAddressBytes() override;
  std::u16string RemoteAddressText() override;
  std::string RemoteAddressTextA() override;
  std::string RemoteAddressBytes() override;
  int32_t LocalPortNumber() override;
  int32_t RemotePortNumber() override;

  int32_t SocketTypeCode() const override;      // 1 (stream)
  int32_t SocketProtocolCode() const override;  // 6 (TCP)
  // The block socket's text; for -2 the plug-in's when it holds an error.
  std::u16string ErrorTextOf() const override;

 protected:
  int32_t RecvPacket(void* buffer, int32_t len) override;
  // The connect to the SOCKS proxy, told through OnProxyStatus as with the
  // HTTP proxy: the owner's OnStatus hears of the target only.
  void ConnectToSocksProxy() override;
  // Connects to the HTTP proxy and through it to ip:port (blocking).
  void ConnectViaHttpTunnel(const std::u16string& ip, const std::u16string& port);
  // CONNECT and its answer on a socket connected to the HTTP proxy
  // (blocking; the answer within HTTPTunnelTimeout of the request).
  void HttpTunnelExchange(const std::u16string& ip, uint16_t port);

 private:
  void ProxyStageStatus(THookSocketReason reason, const std::u16string& value);
  void InstallProxyStageStatus();
  void RestoreOwnerStatus();
  void EndProxyStage();
  bool ProxyStageRunning() const { return HttpAsyncStage != 0 || SocksAsyncStage != 0; }
  // Starts the TCP connect to the proxy for a staged connect.
  uint8_t ProxyAsyncStartCore(const std::u16string& ip, const std::u16string& port,
                              const std::u16string& proxy_host, const std::u16string& proxy_port,
                              int32_t proxy_timeout);
  // Stage 1 of both kinds: whether the TCP connect to the proxy is done.
  uint8_t ProxyLinkCheck(uint32_t tick);
  uint8_t StageTimeCheck(uint32_t tick, int64_t budget_ms, uint8_t events, bool raise);
  uint8_t ProxyTimeCheck(uint32_t tick);
  bool StageTimeLeft(uint32_t tick, int64_t budget_ms, uint32_t& left) const;
  uint8_t SocksAsyncSendRequest();
  uint8_t HttpAsyncReadAnswer();
  // CONNECT request bytes for host (bracketed for IPv6) and port.
  std::string HttpConnectRequest(const std::u16string& host, uint16_t port) const;
  // One answer line (up to LF) within budget_ms of start, at most
  // kMaxTunnelLine bytes (else 111); false with LastError set.
  bool ReadTunnelLine(uint32_t start, int64_t budget_ms, std::string& line);
  // The header lines up to the empty one; false with LastError set.
  bool ReadTunnelHeaders(uint32_t start, int64_t budget_ms);
  // Decodes a status line; the code -1 when it is not one.
  static void ParseTunnelStatus(const std::string& line, int32_t& code, std::string& text);

  std::unique_ptr<TCustomSSL> ssl_;
  bool proxy_status_installed_ = false;  // OnStatus is the proxy-stage handler
  bool async_connected_ = false;         // the staged connect reached acr_Connected
};

// Copies a connection's link settings onto the socket before a connect:
// connect time-out, address-family preference (for the target and the
// proxy alike), RaiseExcept false, StopFlag false, and the proxy of
// ProxyType (HTTP, SOCKS4 or SOCKS5 with host, port, credentials and the
// proxy time-out); any other type connects directly.
void ApplyProxySettings(TTCPBlockSocket& socket, const TZUVLinkSettings& settings);
