#include "net/obx_zuv_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/types/obx_zuv_exception.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "foundation/waiters/obx_waiter2_base.h"

namespace {

constexpr char16_t kPeerNotDetected[] = u"not detected";

// Where ReadLineCore puts the kept bytes of a line.
class TStringSink {
 public:
  explicit TStringSink(std::string& s) : s_(s) { s_.clear(); }
  int32_t Size() const { return static_cast<int32_t>(s_.size()); }
  void Append(const uint8_t* p, int32_t n) {
    if (n > 0) s_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  void DropTrailingCR() {
    if (!s_.empty() && s_.back() == '\r') s_.pop_back();
  }

 private:
  std::string& s_;
};

class TBufferSink {
 public:
  explicit TBufferSink(char* buffer) : buffer_(buffer) {}
  int32_t Size() const { return len_; }
  void Append(const uint8_t* p, int32_t n) {
    if (n <= 0) return;
    std::memcpy(buffer_ + len_, p, static_cast<size_t>(n));
    len_ += n;
  }
  void DropTrailingCR() {
    if (len_ > 0 && buffer_[len_ - 1] == '\r') --len_;
  }

 private:
  char* buffer_;
  int32_t len_ = 0;
};

std::u16string DecimalU(int32_t code) {
  const std::string a = std::to_string(code);
  return std::u16string(a.begin(), a.end());
}

}  // namespace

TZUVConnection::TZUVConnection(bool raise_on_peer_close)
    : raise_on_peer_close_(raise_on_peer_close) {
  link_.ReadTimeout = kZuvConnDefaultTimeout;
  link_.WriteTimeout = kZuvConnDefaultTimeout;
}

TZUVConnection::~TZUVConnection() = default;

// ---- Owner thread.

void TZUVConnection::NoteOwnerThread() {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) != me) owner_.store(me, std::memory_order_release);
}

bool TZUVConnection::OnOwnerThread() const {
  // A default id (no owner yet) never equals a running thread's id.
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TZUVConnection::Connect() {
  NoteOwnerThread();
  DoConnect();
}

uint8_t TZUVConnection::BeginConnect() {
  NoteOwnerThread();
  return DoBeginConnect();
}

TWaiterResult TZUVConnection::WaitWake(uint32_t ms) {
  NoteOwnerThread();
  return DoWaitWake(ms);
}

TWaiterResult TZUVConnection::WaitReadable(uint32_t ms) {
  NoteOwnerThread();
  return DoWaitReadable(ms);
}

TWaiterResult TZUVConnection::WaitWritable(uint32_t ms) {
  NoteOwnerThread();
  return DoWaitWritable(ms);
}

TWaiterResult TZUVConnection::WaitEvents(uint32_t ms, uint8_t interest) {
  NoteOwnerThread();
  return DoWaitEvents(ms, interest);
}

// ---- Stopping.

void TZUVConnection::Abort() {
  // The flag goes first: once InterruptIo has made the owner's socket call
  // fail, the owner must already see why.
  aborted_.store(1, std::memory_order_seq_cst);
  if (OnOwnerThread()) {
    Close();
    return;
  }
  // Another thread never closes: the owner may be inside a wait or a socket
  // call on this very descriptor, and the number could be reused at once.
  InterruptIo();
  Wake();
}

void TZUVConnection::AbortShutdown() {
  aborted_.store(1, std::memory_order_seq_cst);
  if (OnOwnerThread()) {
    Shutdown();
    return;
  }
  InterruptIo();
  Wake();
}

// ---- Virtual operations with a base behaviour.

std::u16string TZUVConnection::ErrorText(int32_t code) {
  return DecimalU(code);
}

void TZUVConnection::SetOnResolve(TZUVConnResolveEvent e) {
  OnResolve = std::move(e);
}
void TZUVConnection::SetOnConnected(TZUVConnNotifyEvent e) {
  OnConnected = std::move(e);
}
void TZUVConnection::SetOnConnectError(TZUVConnTextEvent e) {
  OnConnectError = std::move(e);
}
void TZUVConnection::SetOnProxyConnecting(TZUVConnProxyConnectingEvent e) {
  OnProxyConnecting = std::move(e);
}
void TZUVConnection::SetOnProxyConnected(TZUVConnNotifyEvent e) {
  OnProxyConnected = std::move(e);
}
void TZUVConnection::SetOnProxyError(TZUVConnProxyErrorEvent e) {
  OnProxyError = std::move(e);
}
void TZUVConnection::SetOnReadTimeout(TZUVConnNotifyEvent e) {
  OnReadTimeout = std::move(e);
}
void TZUVConnection::SetOnReadError(TZUVConnTextEvent e) {
  OnReadError = std::move(e);
}
void TZUVConnection::SetOnWriteError(TZUVConnTextEvent e) {
  OnWriteError = std::move(e);
}
void TZUVConnection::SetOnPeerDisconnected(TZUVConnNotifyEvent e) {
  OnPeerDisconnected = std::move(e);
}
void TZUVConnection::SetOnDisconnected(TZUVConnNotifyEvent e) {
  OnDisconnected = std::move(e);
}
void TZUVConnection::SetOnFatalError(TZUVConnTextEvent e) {
  OnFatalError = std::move(e);
}

void TZUVConnection::SetHost(const std::u16string& host) {
  host_ = host;
}

void TZUVConnection::SetPort(int32_t port) {
  port_ = port;
}

void TZUVConnection::Reset() {
  aborted_.store(0, std::memory_order_seq_cst);
  ResetWake();
  Drain();
  last_recv_result_ = zior_OK;
}

std::u16string TZUVConnection::LastSendErrorText() {
  return ErrorText(LastErrorCode());
}

std::u16string TZUVConnection::LastRecvErrorText() {
  return ErrorText(LastErrorCode());
}

std::u16string TZUVConnection::PeerText() {
  return kPeerNotDetected;
}

void TZUVConnection::CopySettings(const TZUVLinkSettings& settings) {
  link_ = settings;
  converter_.SetOptions(link_.CharsetOptions);
  converter_.SetCharset(link_.ProxyCharsetName);
}

// ---- Reads.

uint32_t TZUVConnection::TStartTick::Elapsed() {
  const uint32_t now = GetTickMs();
  if (!taken_) {
    // Taken when the operation first has to wait rather than at its entry:
    // reading the clock for every buffered line would cost more than the
    // line, and what lies between is a copy out of memory.
    start_ = now;
    taken_ = true;
  }
  return TicksElapsed(start_, now);
}

void TZUVConnection::FillBuffer() {
  const int32_t room = kZuvConnRecvBufferSize - fill_;
  if (room <= 0) return;
  int32_t count = 0;
  const TZUVIoResult r = Recv(recv_buf_ + fill_, room, count);
  last_recv_result_ = r;
  if (r == zior_OK) {
    // A subclass that reports more than it was given room for must not move
    // the fill past the buffer.
    fill_ += std::clamp(count, 0, room);
    return;
  }
  // While aborted, the failure is most likely the interruption itself, and
  // only the owner closes: the read ends through the flag.
  if (Aborted()) return;
  if (r == zior_PeerClosed) {
    if (!raise_on_peer_close_) return;
    const std::u16string text = LastRecvErrorText();
    Close();
    RaiseZuvPeerDisconnectedMsg(text);
  }
  const std::u16string text = LastRecvErrorText();
  Close();
  RaiseZuvReadError(text);
}

int32_t TZUVConnection::BytesAvailable() {
  FillBuffer();
  return std::max(0, fill_ - pos_);
}

bool TZUVConnection::ReadWaitStep(TStartTick& start) {
  const uint32_t limit = link_.ReadTimeout;
  const uint32_t elapsed = start.Elapsed();
  TWaiterResult r = wr_Timeout;
  if (elapsed <= limit) {
    const uint32_t remaining = limit - elapsed;
    // A wait accepts at most kWaitMaxTimeout; a longer limit waits in steps.
    const bool clamped = remaining > kWaitMaxTimeout;
    r = WaitReadable(clamped ? kWaitMaxTimeout : remaining);
    if (r == wr_Timeout && clamped) return true;
  }
  switch (r) {
    case wr_Timeout:
      read_timed_out_ = 1;
      if (OnReadTimeout) {
        OnReadTimeout();
        return false;
      }
      RaiseZuvReadTimedout();
    case wr_Interrupt:
      // A wake alone ends nothing: the loop ends only when the aborted flag
      // came with it.
      ResetWake();
      return true;
    default:
      // Ready, or the wait itself failed: the socket call then tells what
      // is wrong, and a wait that keeps failing is still bounded by the
      // time-out.
      FillBuffer();
      return true;
  }
}

template <typename Sink>
TZUVConnection::TLineEnd TZUVConnection::ReadLineCore(Sink& out, int32_t max) {
  read_timed_out_ = 0;
  if (max < 0) max = 0;
  TStartTick start;
  for (;;) {
    if (Aborted()) return le_Aborted;
    if (pos_ < fill_) {
      const uint8_t* p = recv_buf_ + pos_;
      const int32_t unread = fill_ - pos_;
      const char* lf = FindLF(p, unread);
      if (lf != nullptr) {
        const int32_t before = static_cast<int32_t>(reinterpret_cast<const uint8_t*>(lf) - p);
        out.Append(p, std::min(before, max - out.Size()));
        pos_ += before + 1;
        if (pos_ == fill_) Drain();
        return le_Found;
      }
      out.Append(p, std::min(unread, max - out.Size()));
      Drain();
    }
    // Tested on every pass: a closed socket stays readable, so waiting on
    // would spin until the time-out.
    if (last_recv_result_ == zior_PeerClosed) return le_PeerClosed;
    if (!ReadWaitStep(start)) return le_TimedOut;
  }
}

int32_t TZUVConnection::ReadLineBuf(char* buffer, int32_t max) {
  TBufferSink sink(buffer);
  ReadLineCore(sink, max);
  sink.DropTrailingCR();
  return sink.Size();
}

void TZUVConnection::ReadLine(std::string& s, int32_t max) {
  TStringSink sink(s);
  if (ReadLineCore(sink, max) == le_PeerClosed && raise_on_peer_close_ && !Aborted()) {
    Close();
    RaiseZuvPeerDisconnected();
  }
  sink.DropTrailingCR();
}

int32_t TZUVConnection::ReadExact(void* buffer, int32_t n) {
  read_timed_out_ = 0;
  if (n < 1) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int32_t got = 0;
  TStartTick start;
  for (;;) {
    if (Aborted()) return got;
    const int32_t take = std::min(n - got, fill_ - pos_);
    if (take > 0) {
      std::memcpy(out + got, recv_buf_ + pos_, static_cast<size_t>(take));
      pos_ += take;
      got += take;
      if (pos_ == fill_) Drain();
    }
    if (got == n) return got;
    if (last_recv_result_ == zior_PeerClosed) {
      // The caller asked for exactly n bytes: with raise on peer close a
      // short result would pass for a whole one.
      if (raise_on_peer_close_ && !Aborted()) {
        Close();
        RaiseZuvPeerDisconnected();
      }
      return got;
    }
    if (!ReadWaitStep(start)) return got;
  }
}

void TZUVConnection::CheckReadTimeout() const {
  if (read_timed_out_ != 0) RaiseZuvReadTimedout();
}

// ---- Writes.

void TZUVConnection::WriteWaitStep(TStartTick& start) {
  const uint32_t limit = link_.WriteTimeout;
  const uint32_t elapsed = start.Elapsed();
  TWaiterResult r = wr_Timeout;
  if (elapsed <= limit) {
    const uint32_t remaining = limit - elapsed;
    const bool clamped = remaining > kWaitMaxTimeout;
    r = WaitWritable(clamped ? kWaitMaxTimeout : remaining);
    if (r == wr_Timeout && clamped) return;
  }
  if (r == wr_Timeout) {
    write_timed_out_ = 1;
    RaiseZuvWriteTimedout();
  }
  if (r == wr_Interrupt) ResetWake();
}

void TZUVConnection::WriteAll(const void* buffer, int32_t n) {
  write_timed_out_ = 0;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  TStartTick start;
  while (n >= 1 && !Aborted()) {
    int32_t count = 0;
    const TZUVIoResult r = Send(p, n, count);
    if (r == zior_OK) {
      count = std::clamp(count, 0, n);
      p += count;
      n -= count;
      if (n < 1) return;
      WriteWaitStep(start);
      continue;
    }
    // The interruption of an abort shows up as a failed send; only the owner
    // closes.
    if (Aborted()) return;
    if (r == zior_PeerClosed) {
      Close();
      RaiseZuvPeerDisconnected();
    }
    const std::u16string text = LastSendErrorText();
    Close();
    RaiseZuvWriteError(text);
  }
}
