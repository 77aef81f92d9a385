// The fake Zuv server's connection machinery: a listener on 127.0.0.1 and
// (where it can be bound) ::1 on ports chosen at run time, whose accepted
// connections are numbered from 0, each served by its own reader thread that
// records the client's bytes, parses them into items and runs the script
// given for that connection. Tests send, wait and end connections through
// FakeConnection. See fake_zuv.h for how tests use it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_zuv/fake_zuv_gsm.h"
#include "tests/support/fake_zuv/fake_zuv_stream.h"

namespace fakezuv {

using Millis = std::chrono::milliseconds;

class FakeConnection;

// Whether a wait of the fake that misses its bound adds a GoogleTest failure
// (on, the default) or only returns its miss (off), for a program that
// reports misses itself. Process-wide; every wait of the fake (connections,
// items, bytes, closes, login stages, manager requests) follows it.
void SetMissAddsFailure(bool on);
bool MissAddsFailure();

// What a connection does by itself. Every handler runs on the connection's
// reader thread; it may send and end the connection, but must not wait for
// items of its own connection (nobody would read them).
struct ConnectionScript {
  std::function<void(FakeConnection&)> on_accept;                   // right after accept
  std::function<void(FakeConnection&, const ClientItem&)> on_item;  // each parsed item
  std::function<void(FakeConnection&)> on_peer_closed;              // client's EOF or reset
};

// A predicate over client items, for the waits.
using ItemPredicate = std::function<bool(const ClientItem&)>;
// The item is a line equal to text.
ItemPredicate IsLine(const std::string& text);
// The item is a line that begins with prefix.
ItemPredicate LineStartsWith(const std::string& prefix);
// The item is a "TX1" or a "TX8" packet.
ItemPredicate IsPacket(ItemKind kind);

// Decodes the speech of the client's "TX1" and "TX8" items in order with one
// decoder (the WAV49 chain runs across packets), appending 320 samples per
// pair; lines are skipped. False when a pair is refused.
bool DecodeClientSpeech(const std::vector<ClientItem>& items, std::vector<int16_t>& samples);

// One accepted connection. Owned by its FakeZuvServer; the reference stays
// valid until the server is destroyed. Every method may be called from any
// thread, also from the connection's own script.
class FakeConnection {
 public:
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // Number of the connection on its server, from 0 in order of accept.
  size_t Number() const { return number_; }
  Clock::time_point AcceptTime() const { return accept_time_; }
  // Local port the client reached (tells the IPv4 and IPv6 listeners apart).
  uint16_t LocalPort() const { return local_port_; }

  // --- Sending. Each call is one write of all its bytes (bounded to 10 s);
  // false when the connection is closed for writing or the write failed.
  bool SendRaw(const std::string& bytes);
  // The line followed by CR LF.
  bool SendLine(const std::string& line);
  // The two answer lines of a handshake in one write: first CR LF second CR LF.
  bool SendAnswerLines(const std::string& first, const std::string& second);
  // A marker byte followed by its payload.
  bool SendMarker(uint8_t marker, const std::string& payload = std::string());
  // Marker 0x02: talker index on the wire (2 bytes, high byte first) and the
  // five pairs (325 bytes).
  bool SendSpeech(uint16_t talker, const std::array<GsmPair, 5>& pairs);
  // Marker 0x81: talker index and one pair (65 bytes).
  bool SendShortSpeech(uint16_t talker, const GsmPair& pair);
  // As SendSpeech from 1600 samples, coded by this connection's own encoder.
  bool SendSpeechPcm(uint16_t talker, const int16_t* samples);
  // As SendShortSpeech from 320 samples, coded by this connection's encoder.
  bool SendShortSpeechPcm(uint16_t talker, const int16_t* samples);
  // Marker 1 with a talker index (on the wire, from 1): the server names
  // the talker, or approves a transmit request.
  bool SendTalkerIndex(uint16_t index);
  // n pseudo-random bytes from seed (the same seed gives the same bytes).
  bool SendGarbage(size_t n, uint32_t seed = 1);

  // Sends 0x00 now and then every interval until StopKeepAlives (or the end).
  void StartKeepAlives(Millis interval);
  void StopKeepAlives();
  // From now on every send is dropped (and returns false) while the
  // connection stays open and still records what arrives: a server that
  // hangs without closing. Keep-alives and trickles end with it.
  void GoSilent();

  // Sends bytes one at a time, the first now and then one every interval.
  void Trickle(const std::string& bytes, Millis interval);
  // True once the whole trickle is written (false at the bound or the end).
  bool WaitTrickleDone(Millis bound);

  // --- Ending.
  // FIN: shuts the sending side down; the fake still records what comes.
  void Close();
  // RST: SO_LINGER 0 and close; returns when the descriptor is closed (at
  // once when called from the connection's own script).
  void Reset();

  // --- Records.
  std::vector<ClientItem> Items() const;
  std::vector<Chunk> Chunks() const;
  // Everything received so far, in one string.
  std::string Received() const;
  // Every write of the fake on this connection, with the time it completed.
  std::vector<Chunk> Sent() const;
  // The client closed (EOF) or reset the connection.
  bool PeerClosed() const;
  // When the client's close was seen; only meaningful after PeerClosed().
  Clock::time_point PeerClosedTime() const;
  // errno of a failed read (ECONNRESET when the client reset), 0 for EOF.
  int PeerError() const;
  // The reader thread has ended and the descriptor is closed.
  bool Ended() const;

  // --- Waits. A miss adds a GoogleTest failure that shows what arrived.
  // The next item (after the last one a WaitItem returned) that matches
  // pred; what names it in the failure message.
  std::optional<ClientItem> WaitItem(const ItemPredicate& pred, Millis bound,
                                     const std::string& what = "matching item");
  // WaitItem(IsLine(text)).
  std::optional<ClientItem> WaitLine(const std::string& text, Millis bound);
  // Until n bytes in total have arrived.
  bool WaitReceivedBytes(size_t n, Millis bound);
  // Until the client closed or reset the connection.
  bool WaitPeerClosed(Millis bound);
  // Until the reader thread has ended.
  bool WaitEnded(Millis bound);

 private:
  friend class FakeZuvServer;
  FakeConnection(size_t number, int fd, ConnectionScript script);
  void Start();
  void Run();
  bool ReadSome();
  void RunTimers(Clock::time_point now, int& timeout_ms);
  bool SendLocked(const std::string& bytes);
  void CloseDescriptor();
  void RequestStop();
  void Wake();
  std::string State() const;

  const size_t number_;
  const int fd_;  // closed only by the reader thread, under write_mu_
  int wake_fd_ = -1;
  uint16_t local_port_ = 0;
  Clock::time_point accept_time_;
  ConnectionScript script_;
  std::thread reader_;

  // Lock order: write_mu_, then mu_.
  mutable std::mutex write_mu_;
  bool fd_closed_ = false;     // under write_mu_
  bool write_closed_ = false;  // under write_mu_
  bool silent_ = false;        // under write_mu_
  GsmEncoder encoder_;         // under write_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  StreamParser parser_;                 // under mu_ (fed by the reader thread)
  std::thread::id reader_id_;           // under mu_
  std::vector<ClientItem> items_;       // under mu_
  std::vector<Chunk> chunks_;           // under mu_
  std::vector<Chunk> sent_;             // under mu_
  uint64_t sent_offset_ = 0;            // under mu_
  size_t received_ = 0;                 // under mu_
  size_t cursor_ = 0;                   // under mu_: next item WaitItem looks at
  bool peer_closed_ = false;            // under mu_
  int peer_error_ = 0;                  // under mu_
  Clock::time_point peer_closed_time_;  // under mu_
  bool ended_ = false;                  // under mu_
  bool stop_ = false;                   // under mu_
  bool reset_requested_ = false;        // under mu_
  Millis keepalive_interval_{0};        // under mu_; 0 = off
  Clock::time_point next_keepalive_;    // under mu_
  std::string trickle_;                 // under mu_
  size_t trickle_pos_ = 0;              // under mu_
  Millis trickle_interval_{0};          // under mu_
  Clock::time_point next_trickle_;      // under mu_
};

// The listener. Scripts are given ahead of the connects they serve; a
// connection without a script of its own or a default script stays silent.
class FakeZuvServer {
 public:
  // Listens on 127.0.0.1 and tries ::1 (on the same port number when free).
  FakeZuvServer();
  // Stops accepting, ends every connection (closing its descriptor) and joins
  // every thread the fake started.
  ~FakeZuvServer();
  FakeZuvServer(const FakeZuvServer&) = delete;
  FakeZuvServer& operator=(const FakeZuvServer&) = delete;

  static constexpr const char* kHost4 = "127.0.0.1";
  static constexpr const char* kHost6 = "::1";
  uint16_t Port() const { return port4_; }
  // 0 when ::1 could not be bound.
  uint16_t Port6() const { return port6_; }
  bool HasIpv6() const { return port6_ != 0; }

  // The script of connection number n (0 = the first accepted).
  void SetScript(size_t number, ConnectionScript script);
  // The script of every connection that has none of its own.
  void SetDefaultScript(ConnectionScript script);

  // Connection n once accepted; nullptr (and a test failure) at the bound.
  FakeConnection* WaitConnection(size_t number, Millis bound);
  // Connection n, or nullptr when it has not been accepted (no failure).
  FakeConnection* Connection(size_t number) const;
  size_t ConnectionCount() const;
  std::vector<Clock::time_point> AcceptTimes() const;

  // Closes the listeners, so that a later connect is refused; returns when
  // they are closed. Accepted connections go on. The port numbers stay
  // held by bound sockets that do not listen, so no other program can take
  // them meanwhile.
  void StopAccepting();
  // Listens again on the same port numbers after StopAccepting (nothing to
  // do while accepting); connection numbers go on. False when a port could
  // not be bound again.
  bool StartAccepting();

 private:
  void Run();
  // A socket bound to the loopback address and port (0: any), listening
  // when listen_now; -1 on failure.
  int Listen(int family, uint16_t port, uint16_t& bound_port, bool listen_now = true);
  // Listens on the socket holding the port, or binds the port anew.
  int Relisten(int& hold, int family, uint16_t port);

  int listen4_ = -1;
  int listen6_ = -1;
  // Bound, not listening: the ports held while not accepting (owner thread).
  int hold4_ = -1;
  int hold6_ = -1;
  uint16_t port4_ = 0;
  uint16_t port6_ = 0;
  int wake_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<FakeConnection>> connections_;  // under mu_
  std::map<size_t, ConnectionScript> scripts_;                // under mu_
  ConnectionScript default_script_;                           // under mu_
  bool stop_accepting_ = false;                               // under mu_
  bool listeners_closed_ = false;                             // under mu_
  bool stop_ = false;                                         // under mu_
};

}  // namespace fakezuv
