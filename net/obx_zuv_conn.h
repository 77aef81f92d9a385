// The abstract connection to a Zuv server or to the system manager: a
// 16384-byte receive buffer with line reads, exact reads and whole writes,
// each bounded by a time-out and interruptible from another thread. The
// protocol thread, the dynamic-password client and the server checker talk
// through it; everything that touches a socket is a virtual operation of the
// concrete class (TZUVConnSNPS), which connections are made of.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/waiters/obx_types.h"

// Result of one Recv or Send.
enum TZUVIoResult : uint8_t {
  zior_OK = 0,          // done (possibly 0 bytes: nothing was waiting or no room)
  zior_PeerClosed = 1,  // the peer closed or reset the connection
  zior_Error = 2,       // any other socket failure
};

// What a connection is configured from before every connect; filled by the
// connection maker. Times in milliseconds.
struct TZUVLinkSettings {
  std::u16string ProxyHost;
  std::u16string ProxyUserName;
  std::u16string ProxyPassword;
  std::u16string ProxyCharsetName;  // charset of the proxy's reply texts
  int32_t CharsetOptions = 0;       // handed to the converter's SetOptions
  uint32_t ConnectTimeout = 0;
  uint32_t ProxyConnectTimeout = 0;
  uint32_t ReadTimeout = 0;
  uint32_t WriteTimeout = 0;
  int32_t ProxyPort = 0;
  // Resolved: never ZUV_PROXY_TYPE_SYSTEM here.
  TZUVProxyType ProxyType = ZUV_PROXY_TYPE_NONE;
  uint8_t PreferIPV4 = 0;
  uint8_t OnlyPrefered = 0;
  uint8_t Reserved1 = 0;  // copied along, unused
  uint8_t Reserved2 = 0;
};

// Size of the receive buffer inside every connection.
constexpr int32_t kZuvConnRecvBufferSize = 16384;
// Read and write time-out of a new connection, in milliseconds.
constexpr uint32_t kZuvConnDefaultTimeout = 8000;

// Events of a connection (set by the owner before it connects).
using TZUVConnNotifyEvent = std::function<void()>;
using TZUVConnTextEvent = std::function<void(const std::u16string& text)>;
using TZUVConnResolveEvent = std::function<void(const std::u16string& host, int32_t port)>;
using TZUVConnProxyConnectingEvent =
    std::function<void(TZUVProxyType type, const std::u16string& host, int32_t port)>;
using TZUVConnProxyErrorEvent = std::function<void(uint8_t code, const std::u16string& text)>;

// One connection. Belongs to one owner thread, which connects, reads, writes,
// waits and closes; any other thread may call only Wake, Abort and
// AbortShutdown. Failures raise the EZUVErrorConnection classes; every error
// path closes the connection before it raises, while a time-out raises
// without closing and leaves the buffer as it is.
//
// Thread rule for subclasses: Close and InterruptIo may meet (the owner
// closes while another thread interrupts), so a subclass guards its
// descriptor with one small lock taken by both; InterruptIo then never hits a
// descriptor number that was closed and reused. TZUVConnSNPS does the same
// around its socket's handle.
class TZUVConnection {
 public:
  // A closed connection with an empty buffer and 8000-ms time-outs. With
  // raise_on_peer_close, a peer close seen by a read raises
  // EZUVErrorPeerDisconnected (after closing); without it the read returns
  // what it has.
  explicit TZUVConnection(bool raise_on_peer_close);
  // Frees the converter. Subclasses close their descriptor in their own
  // destructor: this one cannot reach their Close.
  virtual ~TZUVConnection();
  TZUVConnection(const TZUVConnection&) = delete;
  TZUVConnection& operator=(const TZUVConnection&) = delete;

  // ---- Reads and writes (owner thread).

  // One Recv into the free end of the buffer, when it has room; the result
  // becomes LastRecvResult. Peer closed with raise on peer close: Close, then
  // EZUVErrorPeerDisconnected with the receive error text; error: Close,
  // then EZUVErrorRead "Read error: " + that text. While aborted, neither
  // raises nor closes.
  void FillBuffer();
  // FillBuffer, then the count of unread buffered bytes (never negative).
  int32_t BytesAvailable();
  // One LF-terminated line into buffer (room for max bytes): at most max
  // bytes kept, the rest of the line consumed and dropped, then one trailing
  // CR removed. A peer close, an abort or a time-out with OnReadTimeout set
  // ends it with what was collected. Returns the count kept. Raises
  // EZUVErrorReadTimedout after the read time-out when OnReadTimeout is unset.
  int32_t ReadLineBuf(char* buffer, int32_t max);
  // The same into s (cleared first; its capacity is reused), except that a
  // peer close with raise on peer close set closes and raises "Peer
  // disconnected".
  void ReadLine(std::string& s, int32_t max);
  // Exactly n bytes into buffer, unless an abort, a peer close or a time-out
  // with OnReadTimeout set ends it early. Returns the count read (0 at once
  // for n below 1). A peer close with raise on peer close set closes and
  // raises "Peer disconnected".
  int32_t ReadExact(void* buffer, int32_t n);
  // All n bytes within the write time-out, or EZUVErrorWriteTimedout "Write
  // timed out" (not closed). A peer close closes and raises "Peer
  // disconnected"; an error closes and raises "Write error: " + the send
  // error text. An abort ends it quietly.
  void WriteAll(const void* buffer, int32_t n);
  // Raises EZUVErrorReadTimedout "Read timed out" when the last read timed out.
  void CheckReadTimeout() const;

  // ---- Stopping.

  // Sets the aborted flag, so every read and write ends at once until Reset.
  // On the owner thread Abort then closes (Close resets the flag again) and
  // AbortShutdown calls Shutdown. On any other thread, or before an owner is
  // known, both only call InterruptIo and Wake: the owner alone closes.
  void Abort();
  void AbortShutdown();
  bool Aborted() const { return aborted_.load(std::memory_order_acquire) != 0; }

  // ---- Forwarding wrappers: each records the calling thread as the owner,
  // then runs the virtual operation of the same name with a Do prefix.

  // Opens the connection (blocking). The base operation only resets.
  void Connect();
  // Starts a non-blocking connect: 0 connected, 1 failed, 2 in progress.
  uint8_t BeginConnect();
  // Waits for a wake only, for readability, for writability or for the given
  // interest set (kWaitReadBits / kWaitWriteBits), at most ms milliseconds.
  TWaiterResult WaitWake(uint32_t ms);
  TWaiterResult WaitReadable(uint32_t ms);
  TWaiterResult WaitWritable(uint32_t ms);
  TWaiterResult WaitEvents(uint32_t ms, uint8_t interest);

  // ---- Virtual operations.

  // The code in decimal.
  virtual std::u16string ErrorText(int32_t code);
  virtual bool IsOpen() = 0;

  // The twelve events. The connection itself fires only OnReadTimeout; the
  // concrete class fires the connect and proxy events. A write time-out has
  // no event: it always raises.
  virtual void SetOnResolve(TZUVConnResolveEvent e);
  virtual void SetOnConnected(TZUVConnNotifyEvent e);
  virtual void SetOnConnectError(TZUVConnTextEvent e);
  virtual void SetOnProxyConnecting(TZUVConnProxyConnectingEvent e);
  virtual void SetOnProxyConnected(TZUVConnNotifyEvent e);
  virtual void SetOnProxyError(TZUVConnProxyErrorEvent e);
  // Set: a read that times out returns with what it has (CheckReadTimeout
  // raises later). Unset: the read raises EZUVErrorReadTimedout.
  virtual void SetOnReadTimeout(TZUVConnNotifyEvent e);
  virtual void SetOnReadError(TZUVConnTextEvent e);
  virtual void SetOnWriteError(TZUVConnTextEvent e);
  virtual void SetOnPeerDisconnected(TZUVConnNotifyEvent e);
  virtual void SetOnDisconnected(TZUVConnNotifyEvent e);
  virtual void SetOnFatalError(TZUVConnTextEvent e);

  virtual void SetHost(const std::u16string& host);
  virtual void SetPort(int32_t port);
  // Owner thread: clears the aborted flag, drains a pending wake, empties the
  // buffer and forgets the last receive result.
  virtual void Reset();
  // Texts of the last send and receive errors (base: ErrorText of
  // LastErrorCode).
  virtual std::u16string LastSendErrorText();
  virtual std::u16string LastRecvErrorText();
  // One non-blocking receive or send; count is what was moved (0..size).
  virtual TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) = 0;
  virtual TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) = 0;
  // Closes the descriptor and resets (owner thread). Never raises.
  virtual void Close() = 0;
  // The owner's half of AbortShutdown (base: nothing).
  virtual void Shutdown() {}
  // Called after writes (base: nothing).
  virtual void Flush() {}
  // The peer's address text (base: "not detected").
  virtual std::u16string PeerText();
  // Any thread: makes the owner's current or next wait return wr_Interrupt.
  virtual void Wake() = 0;
  // Owner thread: drops a pending wake.
  virtual void ResetWake() = 0;
  virtual int32_t LastErrorCode() = 0;
  // The steps of a non-blocking connect after BeginConnect (owner thread):
  // poll (0 connected, 1 failed, 2 in progress), the time check (1 timed
  // out, 2 wait more), finish, abort with an error code, and what to wait
  // for in between (milliseconds and interest set).
  virtual uint8_t PollConnect(uint32_t tick) = 0;
  virtual uint8_t ConnectTimeCheck(uint32_t tick) = 0;
  virtual void FinishConnect() = 0;
  virtual void AbortConnect(int32_t code) = 0;
  virtual uint32_t PendingWaitTime() = 0;
  virtual uint8_t PendingInterest() = 0;
  // Copies the record, hands CharsetOptions to the converter and binds it to
  // ProxyCharsetName (an unknown name raises the converter's exception, the
  // record already copied).
  virtual void CopySettings(const TZUVLinkSettings& settings);

  // ---- State.

  void SetConnectPollMode(uint8_t mode) { connect_poll_mode_ = mode; }
  uint8_t ConnectPollMode() const { return connect_poll_mode_; }
  void SetRaiseOnPeerClose(bool raise) { raise_on_peer_close_ = raise; }
  bool RaiseOnPeerClose() const { return raise_on_peer_close_; }
  bool ReadTimedOut() const { return read_timed_out_ != 0; }
  bool WriteTimedOut() const { return write_timed_out_ != 0; }
  TZUVIoResult LastRecvResult() const { return last_recv_result_; }
  // Unread bytes lie between BufferPosition and BufferFill;
  // 0 <= position <= fill <= 16384, both 0 when drained.
  int32_t BufferFill() const { return fill_; }
  int32_t BufferPosition() const { return pos_; }
  const std::u16string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  const TZUVLinkSettings& LinkSettings() const { return link_; }
  TAnsiUnicodeConverter& Converter() { return converter_; }

 protected:
  // The virtual halves of the forwarding wrappers (owner thread).
  virtual void DoConnect() { Reset(); }
  virtual uint8_t DoBeginConnect() = 0;
  virtual TWaiterResult DoWaitWake(uint32_t ms) = 0;
  virtual TWaiterResult DoWaitReadable(uint32_t ms) = 0;
  virtual TWaiterResult DoWaitWritable(uint32_t ms) = 0;
  virtual TWaiterResult DoWaitEvents(uint32_t ms, uint8_t interest) = 0;
  // Any thread (through Abort and AbortShutdown): makes a blocked or later
  // socket call of the owner return, e.g. shutdown(fd, SHUT_RDWR), without
  // closing or unregistering anything. Base: nothing.
  virtual void InterruptIo() {}

  // True on the thread that last connected or waited.
  bool OnOwnerThread() const;

  TZUVConnResolveEvent OnResolve;
  TZUVConnNotifyEvent OnConnected;
  TZUVConnTextEvent OnConnectError;
  TZUVConnProxyConnectingEvent OnProxyConnecting;
  TZUVConnNotifyEvent OnProxyConnected;
  TZUVConnProxyErrorEvent OnProxyError;
  TZUVConnNotifyEvent OnReadTimeout;
  TZUVConnTextEvent OnReadError;
  TZUVConnTextEvent OnWriteError;
  TZUVConnNotifyEvent OnPeerDisconnected;
  TZUVConnNotifyEvent OnDisconnected;
  TZUVConnTextEvent OnFatalError;

 private:
  enum TLineEnd : uint8_t { le_Found, le_Aborted, le_PeerClosed, le_TimedOut };
  // The start of a read's or write's time budget.
  class TStartTick {
   public:
    // Milliseconds since the first call (0 on the first call).
    uint32_t Elapsed();

   private:
    uint32_t start_ = 0;
    bool taken_ = false;
  };

  void NoteOwnerThread();
  void Drain() { fill_ = pos_ = 0; }
  template <typename Sink>
  TLineEnd ReadLineCore(Sink& out, int32_t max);
  // One wait of a read: false when a time-out with OnReadTimeout set ends it.
  bool ReadWaitStep(TStartTick& start);
  void WriteWaitStep(TStartTick& start);

  // The only fields other threads touch.
  std::atomic<uint8_t> aborted_{0};
  std::atomic<std::thread::id> owner_{};

  TZUVIoResult last_recv_result_ = zior_OK;
  uint8_t read_timed_out_ = 0;
  uint8_t write_timed_out_ = 0;
  uint8_t connect_poll_mode_ = 0;
  bool raise_on_peer_close_;
  TAnsiUnicodeConverter converter_;
  int32_t fill_ = 0;
  int32_t pos_ = 0;
  std::u16string host_;
  int32_t port_ = 0;
  TZUVLinkSettings link_;
  alignas(8) uint8_t recv_buf_[kZuvConnRecvBufferSize];
};
