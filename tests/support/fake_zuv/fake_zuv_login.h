// The fake Zuv server's login responder: a connection script that plays the
// server's side of the handshake and login. It answers the client's "CT:" line
// with the two answer lines the test gave, takes the five-digit control answer
// when its answer carried "KP", takes "ST:d" lines before "RX0", and after
// "RX0" sends marker 5 with the networks list. A "CT:" line with <EA>@</EA>
// is a checker's probe and gets the probe answer lines. It records what it
// accepted per connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_zuv/fake_zuv_server.h"

namespace fakezuv {

// What the responder answers a login with.
struct LoginAnswer {
  std::string first = "2014004";                       // first answer line
  std::string second = "<SV>2014004</SV><AL>OK</AL>";  // tagged answer line
  std::vector<std::string> networks = {"TEST"};        // names after marker 5, as bytes
  bool send_networks = true;  // false: the login stops after the ready line
  // Speech once the login is done. approve_index not 0: every "TX0" line is
  // approved at once with marker 1 and this talker index (on the wire, from
  // 1); 0: the test approves itself (FakeConnection::SendTalkerIndex).
  uint16_t approve_index = 0;
  // Every "TX1" and "TX8" packet is answered with marker 0x89.
  bool ack_packets = false;
  // Not 0: once the login is done, marker 0 every interval, as a live server
  // keeps an idle link up; 0: the fake sends nothing unasked, and the client
  // takes the link for dead after its read time-out.
  Millis keepalive_every{0};
};

// Where a connection's login stands at the fake.
enum class LoginStage {
  AwaitRequest,  // nothing accepted yet
  AwaitControl,  // answer with "KP" sent; waits for five digits
  AwaitReady,    // waits for "ST:d" lines and "RX0"
  Done,          // networks list sent (or not asked for), or a probe answered
  Failed         // an item came out of order; the responder is silent from then on
};

// What the responder accepted on one connection.
struct LoginRecord {
  size_t connection = 0;
  LoginStage stage = LoginStage::AwaitRequest;
  bool probe = false;          // the "CT:" line was a probe (<EA>@</EA>)
  std::string request;         // the "CT:" line
  std::string control_answer;  // the five digits, when "KP" was sent
  std::string status;          // the digit of the last "ST:d" before "RX0"
  bool ready = false;          // "RX0" came
  bool networks_sent = false;
  size_t approvals = 0;               // "TX0" lines approved
  size_t acks = 0;                    // packets acknowledged with 0x89
  std::vector<std::string> accepted;  // every accepted line, in order
  std::vector<std::string> rejected;  // the item that broke the order
  Clock::time_point answer_time;      // when the answer lines were written
};

// A login responder for one server's connections (each has its own record).
// The state lives in shared storage that its scripts hold, so it may be
// destroyed before the server. Thread-safe.
class LoginResponder {
 public:
  explicit LoginResponder(LoginAnswer answer = LoginAnswer());

  // The answer of every connection without its own.
  void SetAnswer(LoginAnswer answer);
  // The answer of connection n (given before the client connects).
  void SetAnswerFor(size_t connection, LoginAnswer answer);
  // The two lines a probe gets; by default those of a healthy server.
  void SetProbeAnswer(std::string first, std::string second);

  // This responder as a connection script.
  ConnectionScript Script() const;
  // Makes it the default script of the server.
  void Attach(FakeZuvServer& server) const { server.SetDefaultScript(Script()); }

  // The record of connection n, when it sent anything the responder took.
  std::optional<LoginRecord> Record(size_t connection) const;
  std::vector<LoginRecord> Records() const;
  size_t ProbeCount() const;
  // Until connection n reaches the stage (Done: login complete at the fake);
  // a miss adds a test failure showing the record.
  bool WaitStage(size_t connection, LoginStage stage, Millis bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

const char* LoginStageName(LoginStage stage);

}  // namespace fakezuv
