/*
 * Accepts loopback TCP connections and plays the server's side of each by script, while tests
 * send, wait and inspect from their own threads. An acceptor thread gives each new socket a
 * FakeConnection, whose reader thread receives bytes, parses them into items, calls the script's
 * handlers and serves the keep-alive and trickle timers. Any thread may send: write_mu_ keeps each
 * message whole, and mu_ guards the records and flags. Where both are needed write_mu_ is taken
 * first, and no send starts with mu_ held. The reader thread closes its own socket when it ends;
 * eventfds wake the polling threads for stops, resets and new timers.
 */
#include "tests/support/fake_zuv/fake_zuv_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace fakezuv {

namespace {

// A write that cannot finish in this time fails: the client stopped reading.
constexpr Millis kWriteBound{10000};

// Shared by all servers and connections of the process, and atomic because waits on several
// threads read it. Off, a missed wait only returns its false, null or empty result.
std::atomic<bool> g_miss_adds_failure{true};

// Rounds down, so with less than a millisecond left the timer loop polls without waiting and looks
// again. The upper clamp keeps the value within poll's int.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void DrainEventFd(int fd) {
  uint64_t value;
  // A read returns the whole counter and sets it to zero. The descriptor is non-blocking, so the
  // next read fails and ends the loop instead of hanging.
  while (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  // A full counter still leaves the descriptor readable, which is all we need.
  (void)!write(fd, &one, sizeof one);
}

// High byte first: 17 gives 0x00 0x11, and 300 gives 0x01 0x2C.
std::string TalkerBytes(uint16_t talker) {
  return std::string{static_cast<char>(talker >> 8), static_cast<char>(talker & 0xFF)};
}

}  // namespace

void SetMissAddsFailure(bool on) {
  g_miss_adds_failure.store(on);
}

bool MissAddsFailure() {
  return g_miss_adds_failure.load();
}

ItemPredicate IsLine(const std::string& text) {
  return [text](const ClientItem& it) { return it.kind == ItemKind::Line && it.line == text; };
}

ItemPredicate LineStartsWith(const std::string& prefix) {
  return [prefix](const ClientItem& it) {
    // A line shorter than the prefix does not match, and an empty prefix matches every line.
    return it.kind == ItemKind::Line && it.line.compare(0, prefix.size(), prefix) == 0;
  };
}

ItemPredicate IsPacket(ItemKind kind) {
  return [kind](const ClientItem& it) { return it.kind == kind; };
}

bool DecodeClientSpeech(const std::vector<ClientItem>& items, std::vector<int16_t>& samples) {
  // One decoder for the whole list, because GSM decoding carries state from frame to frame; the
  // items must therefore be in the order they arrived. Lines are skipped, and a list without
  // packets gives true.
  GsmDecoder decoder;
  for (const ClientItem& it : items) {
    const bool packet = it.kind == ItemKind::Tx1 || it.kind == ItemKind::Tx8;
    if (packet && !decoder.DecodePayload(it.payload, samples)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// FakeConnection

FakeConnection::FakeConnection(size_t number, int fd, ConnectionScript script)
    : number_(number), fd_(fd), accept_time_(Clock::now()), script_(std::move(script)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("fake Zuv server: eventfd failed");
  const int one = 1;
  // Small writes leave at once; with Nagle's algorithm a marker could be held back for an
  // acknowledgement and blur the timing a test measures.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    // The port lies in a different structure for each family, so the family field decides which
    // view is read.
    local_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
}

// Must not run on the reader thread, which would then join itself. The close here serves a
// connection that was never started and is otherwise a no-op; wake_fd_ goes last, since the reader
// polls it.
FakeConnection::~FakeConnection() {
  if (reader_.joinable()) {
    RequestStop();
    reader_.join();
  }
  CloseDescriptor();
  close(wake_fd_);
}

// Kept out of the constructor, so that the thread meets a finished object.
void FakeConnection::Start() {
  reader_ = std::thread([this] { Run(); });
}

void FakeConnection::Wake() {
  SignalEventFd(wake_fd_);
}

void FakeConnection::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the wake: a reader that drains the signal first and checks the flag after it
    // cannot go back to sleep without seeing it.
    stop_ = true;
  }
  Wake();
}

void FakeConnection::Run() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lets Reset tell a call from this connection's own script from a call by a test.
    reader_id_ = std::this_thread::get_id();
  }
  try {
    // An exception that left the thread would end the whole test program, so it becomes a test
    // failure and the connection goes on.
    if (script_.on_accept) script_.on_accept(*this);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fake connection #" << number_ << ": on_accept threw: " << e.what();
  }
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Tested at the top of each round, after the eventfd was drained, so a request made during a
      // handler or a timer is seen before the next poll.
      if (stop_ || reset_requested_) break;
    }
    // Sends what is due and sets the timeout until the next timer, or leaves it at -1 to sleep
    // until a descriptor is ready.
    RunTimers(Clock::now(), timeout_ms);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = poll(p, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "fake connection #" << number_ << ": poll failed: " << std::strerror(errno);
      break;
    }
    if (p[1].revents != 0) DrainEventFd(wake_fd_);
    // Any event counts, not just POLLIN: a hang-up or an error is then reported by recv.
    if (p[0].revents != 0 && !ReadSome()) break;
  }
  CloseDescriptor();
}

// Takes one chunk and returns false once the connection is over. Handlers run here on the reader
// thread, so nothing more is received and no timer fires until they return.
bool FakeConnection::ReadSome() {
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  // Nothing to read after all is no end of the connection.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  const Clock::time_point now = Clock::now();
  if (n <= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      peer_closed_ = true;
      // 0 stands for an orderly FIN; otherwise it is the socket error, such as ECONNRESET.
      peer_error_ = n < 0 ? errno : 0;
      peer_closed_time_ = now;
    }
    cv_.notify_all();
    try {
      if (script_.on_peer_closed) script_.on_peer_closed(*this);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "fake connection #" << number_ << ": on_peer_closed threw: " << e.what();
    }
    // The client's close also ends the fake's side, as the reader then closes the descriptor.
    return false;
  }
  std::vector<ClientItem> fresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The offset is read before Feed sees the chunk, so it marks where the chunk begins.
    chunks_.push_back(Chunk{std::string(buf, static_cast<size_t>(n)), now, parser_.Offset()});
    received_ += static_cast<size_t>(n);
    parser_.Feed(buf, static_cast<size_t>(n), now, fresh);
    items_.insert(items_.end(), fresh.begin(), fresh.end());
  }
  cv_.notify_all();
  // Called with mu_ released, so handlers can send and query the connection. The items are already
  // stored, so a waiting test may see one before the script has answered it.
  if (script_.on_item) {
    for (const ClientItem& it : fresh) {
      try {
        script_.on_item(*this, it);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "fake connection #" << number_ << ": on_item threw: " << e.what();
      }
    }
  }
  return true;
}

// Decides under mu_ what is due, sends with mu_ released, since a send takes write_mu_ and then
// mu_, and then works out the next deadline.
void FakeConnection::RunTimers(Clock::time_point now, int& timeout_ms) {
  bool keepalive_due = false;
  char trickle_byte = 0;
  bool trickle_due = false;
  size_t trickle_gen_pos = 0;
  std::string trickle_gen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keepalive_interval_.count() > 0 && now >= next_keepalive_) {
      keepalive_due = true;
      // Counts from now, so a late reader sends one keep-alive and not one for each interval it
      // missed.
      next_keepalive_ = now + keepalive_interval_;
    }
    if (trickle_pos_ < trickle_.size() && now >= next_trickle_) {
      trickle_due = true;
      trickle_byte = trickle_[trickle_pos_];
      trickle_gen_pos = trickle_pos_;
      // The text and the position are copied to recognise, after the send, whether the same
      // trickle is still running.
      trickle_gen = trickle_;
      next_trickle_ = Clock::time_point::max();  // set again once the byte is out
    }
  }
  // Raw, not through SendMarker: these keep-alives leave the speech encoder's state alone.
  if (keepalive_due) SendRaw(std::string(1, '\0'));
  if (trickle_due) {
    SendRaw(std::string(1, trickle_byte));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A new Trickle() meanwhile starts over; this byte belonged to the old one.
      if (trickle_ == trickle_gen && trickle_pos_ == trickle_gen_pos) {
        ++trickle_pos_;
        // Spacing counts from the end of this write, so no two bytes leave
        // closer than the interval.
        next_trickle_ = Clock::now() + trickle_interval_;
      }
    }
    cv_.notify_all();
  }
  // Read afresh, because the sends took time and other threads may have changed the timers
  // meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point next = Clock::time_point::max();
  if (keepalive_interval_.count() > 0) next = std::min(next, next_keepalive_);
  if (trickle_pos_ < trickle_.size()) next = std::min(next, next_trickle_);
  timeout_ms = next == Clock::time_point::max() ? -1 : MillisLeft(next);
}

// May be called twice: fd_closed_ lets the descriptor be closed once.
void FakeConnection::CloseDescriptor() {
  {
    std::lock_guard<std::mutex> wlock(write_mu_);
    if (!fd_closed_) {
      bool reset;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reset = reset_requested_;
      }
      if (reset) {
        // Linger 0 turns the close into a reset (RST) instead of a FIN.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      // Closed under write_mu_, so no sender can be using the number when the system gives it to
      // another socket.
      close(fd_);
      fd_closed_ = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set after the close, so whoever this wakes finds the descriptor already gone.
    ended_ = true;
  }
  cv_.notify_all();
}

// Needs write_mu_ held. True means every byte was handed to the socket; on false a part may have
// left, and nothing is recorded in sent_.
bool FakeConnection::SendLocked(const std::string& bytes) {
  if (fd_closed_ || write_closed_ || silent_) return false;
  const auto deadline = Clock::now() + kWriteBound;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, and MSG_DONTWAIT
    // leaves the waiting to poll, which knows the deadline.
    const ssize_t n =
        send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    // The deadline covers the whole message: a client that reads a little at a time does not
    // extend it.
    if (poll(&p, 1, MillisLeft(deadline)) != 1) return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The offset is the position in the sent stream: messages of 3 and 5 bytes get 0 and 3, and
    // the next one 8. With write_mu_ held the records keep the order of the wire.
    sent_.push_back(Chunk{bytes, Clock::now(), sent_offset_});
    sent_offset_ += bytes.size();
  }
  return true;
}

bool FakeConnection::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> wlock(write_mu_);
  return SendLocked(bytes);
}

bool FakeConnection::SendLine(const std::string& line) {
  return SendRaw(line + "\r\n");
}

bool FakeConnection::SendAnswerLines(const std::string& first, const std::string& second) {
  // One send for both lines, so no keep-alive or other sender's bytes get between them.
  return SendRaw(first + "\r\n" + second + "\r\n");
}

bool FakeConnection::SendMarker(uint8_t marker, const std::string& payload) {
  std::lock_guard<std::mutex> wlock(write_mu_);
  // Marker 0 ends the floor's speech: a talker's next over comes from an
  // encoder that starts afresh, as a client's does at each transmission.
  if (marker == 0x00) encoder_.Restart();
  return SendLocked(std::string(1, static_cast<char>(marker)) + payload);
}

bool FakeConnection::SendSpeech(uint16_t talker, const std::array<GsmPair, 5>& pairs) {
  std::string payload = TalkerBytes(talker);
  for (const GsmPair& p : pairs) payload += PairBytes(p);
  return SendMarker(0x02, payload);
}

bool FakeConnection::SendShortSpeech(uint16_t talker, const GsmPair& pair) {
  return SendMarker(0x81, TalkerBytes(talker) + PairBytes(pair));
}

bool FakeConnection::SendTalkerIndex(uint16_t index) {
  return SendMarker(0x01, TalkerBytes(index));
}

bool FakeConnection::SendSpeechPcm(uint16_t talker, const int16_t* samples) {
  // Taken before encoding: the encoder keeps state, so packets must leave in the order they were
  // encoded. Hence SendLocked, as SendRaw would lock the same mutex again. samples must hold five
  // pairs.
  std::lock_guard<std::mutex> wlock(write_mu_);
  std::string bytes = "\x02" + TalkerBytes(talker);
  for (size_t i = 0; i < 5; ++i) bytes += PairBytes(encoder_.Encode(samples + i * kSamplesPerPair));
  return SendLocked(bytes);
}

bool FakeConnection::SendShortSpeechPcm(uint16_t talker, const int16_t* samples) {
  std::lock_guard<std::mutex> wlock(write_mu_);
  return SendLocked("\x81" + TalkerBytes(talker) + PairBytes(encoder_.Encode(samples)));
}

bool FakeConnection::SendGarbage(size_t n, uint32_t seed) {
  // The shifts and XORs would keep a zero state at zero for ever, so seed 0 gives the same bytes
  // as seed 1. From 1 the first state is 270369 (0x42021), whose top byte, 0, is the first byte
  // sent. A seed thus repeats its bytes exactly.
  uint32_t x = seed == 0 ? 1 : seed;
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return SendRaw(bytes);
}

void FakeConnection::StartKeepAlives(Millis interval) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Zero means off in this field, so an interval of zero or less becomes 1 ms.
    keepalive_interval_ = interval.count() > 0 ? interval : Millis(1);
    next_keepalive_ = Clock::now();
  }
  // The reader may be asleep without a timeout and would not notice the new timer.
  Wake();
}

// Needs no wake: the reader's poll runs out at most once for the old deadline and then finds
// nothing due.
void FakeConnection::StopKeepAlives() {
  std::lock_guard<std::mutex> lock(mu_);
  keepalive_interval_ = Millis(0);
}

// Replaces a trickle still under way. The first byte is due at once: "abc" at 100 ms sends a now
// and b at least 100 ms after a was written.
void FakeConnection::Trickle(const std::string& bytes, Millis interval) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    trickle_ = bytes;
    trickle_pos_ = 0;
    trickle_interval_ = interval;
    next_trickle_ = Clock::now();
  }
  Wake();
}

bool FakeConnection::WaitTrickleDone(Millis bound) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool done =
      cv_.wait_for(lock, bound, [&] { return trickle_pos_ >= trickle_.size() || ended_; });
  // A connection that ended with bytes left wakes the wait too, but counts as a miss.
  if (!done || trickle_pos_ < trickle_.size()) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake connection #" << number_ << ": trickle not done within "
                    << bound.count() << " ms (" << trickle_pos_ << " of " << trickle_.size()
                    << " bytes written)" << (ended_ ? ", connection ended" : "");
    }
    return false;
  }
  return true;
}

void FakeConnection::GoSilent() {
  {
    std::lock_guard<std::mutex> wlock(write_mu_);
    // Under write_mu_, so a message being written is finished first and later sends return false.
    // The socket stays open and the reader goes on receiving.
    silent_ = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  keepalive_interval_ = Millis(0);
  trickle_.clear();
  trickle_pos_ = 0;
}

// Closes the sending half only: the client gets a FIN, while its own bytes are still read until it
// closes as well. A second call does nothing.
void FakeConnection::Close() {
  std::lock_guard<std::mutex> wlock(write_mu_);
  if (fd_closed_ || write_closed_) return;
  shutdown(fd_, SHUT_WR);
  write_closed_ = true;
}

// Only asks for the reset; the reader leaves its loop and closes with linger 0. A call from
// another thread returns once that has happened.
void FakeConnection::Reset() {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_) return;
  reset_requested_ = true;
  const bool own_script = std::this_thread::get_id() == reader_id_;
  lock.unlock();
  Wake();
  // The script runs on the reader thread itself, which would otherwise wait for its own end.
  if (own_script) return;
  lock.lock();
  cv_.wait(lock, [&] { return ended_; });
}

std::vector<ClientItem> FakeConnection::Items() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

std::vector<Chunk> FakeConnection::Chunks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chunks_;
}

std::string FakeConnection::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string all;
  all.reserve(received_);
  for (const Chunk& c : chunks_) all += c.bytes;
  return all;
}

std::vector<Chunk> FakeConnection::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

bool FakeConnection::PeerClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_closed_;
}

// Has a meaning only once PeerClosed() is true.
Clock::time_point FakeConnection::PeerClosedTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_closed_time_;
}

int FakeConnection::PeerError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_error_;
}

bool FakeConnection::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

std::string FakeConnection::State() const {
  // Called with mu_ held.
  std::string s = "fake connection #" + std::to_string(number_) + ": " + std::to_string(received_) +
                  " bytes received in " + std::to_string(chunks_.size()) + " chunks";
  if (parser_.PendingBytes() > 0) {
    s += ", " + std::to_string(parser_.PendingBytes()) + " bytes of an unfinished item";
  }
  if (peer_closed_) s += peer_error_ != 0 ? ", client reset" : ", client closed";
  if (ended_) s += ", ended";
  return s + "; items:\n" + Describe(items_);
}

std::optional<ClientItem> FakeConnection::WaitItem(const ItemPredicate& pred, Millis bound,
                                                   const std::string& what) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t from = cursor_;
  size_t scanned = cursor_;
  std::optional<size_t> found;
  // The predicate runs with mu_ held, so it must not call methods of this connection that lock it.
  // scanned outlives each wake-up, so an item is tested once per call.
  cv_.wait_for(lock, bound, [&] {
    for (; scanned < items_.size(); ++scanned) {
      if (pred(items_[scanned])) {
        found = scanned;
        return true;
      }
    }
    // Ends the wait early, as no more items can come from a closed connection.
    return ended_;
  });
  if (!found) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake connection #" << number_ << ": no " << what << " after item #" << from
                    << " within " << bound.count() << " ms\n"
                    << State();
    }
    return std::nullopt;
  }
  // Items passed over are not offered again: after a match of item 4 the next wait starts at 5. A
  // miss leaves the cursor, so a second wait sees the same items.
  cursor_ = *found + 1;
  return items_[*found];
}

std::optional<ClientItem> FakeConnection::WaitLine(const std::string& text, Millis bound) {
  return WaitItem(IsLine(text), bound, "line \"" + Escape(text) + "\"");
}

// n counts from the start of the connection, not from the last call.
bool FakeConnection::WaitReceivedBytes(size_t n, Millis bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return received_ >= n; })) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake connection #" << number_ << ": " << n
                    << " bytes did not arrive within " << bound.count() << " ms\n"
                    << State();
    }
    return false;
  }
  return true;
}

bool FakeConnection::WaitPeerClosed(Millis bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return peer_closed_; })) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake connection #" << number_ << ": the client did not close within "
                    << bound.count() << " ms\n"
                    << State();
    }
    return false;
  }
  return true;
}

// Broader than WaitPeerClosed: a Reset or a stop by the server ends the connection as well,
// without the client closing.
bool FakeConnection::WaitEnded(Millis bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, bound, [&] { return ended_; })) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake connection #" << number_ << ": did not end within " << bound.count()
                    << " ms\n"
                    << State();
    }
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// FakeZuvServer

int FakeZuvServer::Listen(int family, uint16_t port, uint16_t& bound_port, bool listen_now) {
  // Returns a socket bound to the family's loopback address, or -1. Port 0 lets the system choose,
  // and bound_port is set only on success. With listen_now false the socket merely holds the port.
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets StartAccepting bind the port again while connections accepted on
  // it are still open or in TIME_WAIT, and lets StopAccepting hold the port
  // with a second socket before the listener closes.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse);
  if (family == AF_INET6) {
    const int one = 1;
    // Keeps this socket to IPv6, apart from the IPv4 listener with the same port number.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // getsockname comes last to learn the port the system chose when 0 was asked for.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listen_now && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  bound_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

FakeZuvServer::FakeZuvServer() {
  listen4_ = Listen(AF_INET, 0, port4_);
  if (listen4_ < 0) {
    throw std::runtime_error(std::string("fake Zuv server: cannot listen on 127.0.0.1: ") +
                             std::strerror(errno));
  }
  // The same number as IPv4 is tried first, so that one port serves both addresses; failing that
  // any free one, and without IPv6 port6_ is 0.
  listen6_ = Listen(AF_INET6, port4_, port6_);
  if (listen6_ < 0) listen6_ = Listen(AF_INET6, 0, port6_);
  if (listen6_ < 0) port6_ = 0;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(listen4_);
    if (listen6_ >= 0) close(listen6_);
    throw std::runtime_error("fake Zuv server: eventfd failed");
  }
  // Started last, because Run uses the listeners and the eventfd at once.
  acceptor_ = std::thread([this] { Run(); });
}

FakeZuvServer::~FakeZuvServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  SignalEventFd(wake_fd_);
  // Joined before the connections are taken, so none can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<FakeConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out so the readers are joined with mu_ free; a script that asks the server something
    // would otherwise block on it and never end.
    connections.swap(connections_);
  }
  // Ask every reader to stop first, so the joins overlap.
  for (auto& c : connections) c->RequestStop();
  connections.clear();
  if (hold4_ >= 0) close(hold4_);
  if (hold6_ >= 0) close(hold6_);
  close(wake_fd_);
}

void FakeZuvServer::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || stop_accepting_) break;
    }
    pollfd p[3] = {{wake_fd_, POLLIN, 0}, {listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}};
    // Without an IPv6 listener only two entries are polled, and the third stays without events.
    const int r = poll(p, listen6_ >= 0 ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "fake Zuv server: poll failed: " << std::strerror(errno);
      break;
    }
    if (p[0].revents != 0) DrainEventFd(wake_fd_);
    for (int i = 1; i < 3; ++i) {
      if (p[i].fd < 0 || (p[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      const size_t number = connections_.size();
      auto it = scripts_.find(number);
      // The number is the place in the order of accepts over both listeners. The script is copied
      // now, so a later SetScript for this number changes nothing here.
      ConnectionScript script = it != scripts_.end() ? it->second : default_script_;
      connections_.emplace_back(new FakeConnection(number, fd, std::move(script)));
      // Before the notify and under mu_, so WaitConnection hands out a connection whose reader has
      // been started.
      connections_.back()->Start();
      cv_.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    close(listen4_);
    if (listen6_ >= 0) close(listen6_);
    listen4_ = listen6_ = -1;
    // Tells StopAccepting and StartAccepting that this thread touches the listeners no more.
    listeners_closed_ = true;
  }
  cv_.notify_all();
}

void FakeZuvServer::SetScript(size_t number, ConnectionScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[number] = std::move(script);
}

void FakeZuvServer::SetDefaultScript(ConnectionScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  default_script_ = std::move(script);
}

FakeConnection* FakeZuvServer::WaitConnection(size_t number, Millis bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // Numbers start at 0, so connection 2 needs three accepts. The pointer belongs to the server and
  // holds until the server is destroyed.
  if (!cv_.wait_for(lock, bound, [&] { return connections_.size() > number; })) {
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake Zuv server (port " << port4_ << "): no connection #" << number
                    << " within " << bound.count() << " ms; " << connections_.size() << " accepted"
                    << (listeners_closed_ ? ", no longer accepting" : "");
    }
    return nullptr;
  }
  return connections_[number].get();
}

FakeConnection* FakeZuvServer::Connection(size_t number) const {
  std::lock_guard<std::mutex> lock(mu_);
  return number < connections_.size() ? connections_[number].get() : nullptr;
}

size_t FakeZuvServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

std::vector<Clock::time_point> FakeZuvServer::AcceptTimes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Clock::time_point> times;
  for (const auto& c : connections_) times.push_back(c->AcceptTime());
  return times;
}

void FakeZuvServer::StopAccepting() {
  // Hold the ports first: a SYN finds no listener among them and is
  // refused, and nothing else can bind them before StartAccepting.
  uint16_t held = 0;
  // A holder that cannot be bound stays -1, and Relisten then binds the port anew. A second call
  // finds the holders in place and returns at once.
  if (hold4_ < 0) hold4_ = Listen(AF_INET, port4_, held, false);
  if (hold6_ < 0 && port6_ != 0) hold6_ = Listen(AF_INET6, port6_, held, false);
  std::unique_lock<std::mutex> lock(mu_);
  stop_accepting_ = true;
  lock.unlock();
  SignalEventFd(wake_fd_);
  lock.lock();
  // On return the listeners are closed; connections accepted before go on.
  cv_.wait(lock, [&] { return listeners_closed_; });
}

// Takes the descriptor out of hold, so it has one owner whatever happens. The held socket is
// turned into the listener if possible, which leaves no moment with the port free; otherwise a new
// one is bound.
int FakeZuvServer::Relisten(int& hold, int family, uint16_t port) {
  int fd = hold;
  hold = -1;
  if (fd >= 0 && listen(fd, 64) == 0) return fd;
  if (fd >= 0) close(fd);
  uint16_t bound = 0;
  return Listen(family, port, bound);
}

bool FakeZuvServer::StartAccepting() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Already accepting, so there is nothing to do.
    if (!stop_accepting_) return true;
    cv_.wait(lock, [&] { return listeners_closed_; });
  }
  // The acceptor has closed the listeners and ended; only this thread
  // touches the descriptors until the next one starts.
  if (acceptor_.joinable()) acceptor_.join();
  const int fd4 = Relisten(hold4_, AF_INET, port4_);
  const int fd6 = port6_ != 0 ? Relisten(hold6_, AF_INET6, port6_) : -1;
  // Both families come back or neither does. The flags stay as they were, so the call can be
  // repeated.
  if (fd4 < 0 || (port6_ != 0 && fd6 < 0)) {
    if (fd4 >= 0) close(fd4);
    if (fd6 >= 0) close(fd6);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    listen4_ = fd4;
    listen6_ = fd6;
    // Cleared before the thread starts, which would otherwise see the stop and end in its first
    // round.
    stop_accepting_ = false;
    listeners_closed_ = false;
  }
  acceptor_ = std::thread([this] { Run(); });
  return true;
}

}  // namespace fakezuv
