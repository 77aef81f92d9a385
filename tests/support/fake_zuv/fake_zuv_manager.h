// The fake system manager: a listener on the fake server's connection
// machinery that takes one request line per connection ("DP:..." or
// "IG:..."), records it with its time, and answers by script: a word, nothing
// and close, nothing while staying open, close at accept, or a reset. Used by
// the tests of the dynamic-password client.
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

enum class ManagerAnswerKind {
  Word,           // the word and CR LF; the connection stays open for the client to close
  CloseSilently,  // no answer; FIN after the request
  StaySilent,     // no answer; the connection stays open (the client's read times out)
  CloseAtAccept,  // FIN at once after accept, before any request
  Reset           // no answer; RST after the request
};

struct ManagerAnswer {
  ManagerAnswerKind kind = ManagerAnswerKind::Word;
  std::string word = "OK";  // bytes of the answer line for Word
};

// One request line as it arrived.
struct ManagerRequest {
  size_t connection = 0;
  std::string line;   // without CR LF
  std::string bytes;  // as received, line end included
  Clock::time_point time;
};

// A fake system manager on 127.0.0.1 (and ::1 where bindable). Thread-safe.
class FakeSystemManager {
 public:
  FakeSystemManager();
  // Ends every connection and joins the fake's threads.
  ~FakeSystemManager() = default;

  uint16_t Port() const { return server_.Port(); }
  FakeZuvServer& Server() { return server_; }

  // The answer of every connection without its own; may change between
  // connections (each connection reads it when the request arrives).
  void SetAnswer(ManagerAnswer answer);
  // The answer of connection n (from 0).
  void SetAnswerFor(size_t connection, ManagerAnswer answer);

  std::vector<ManagerRequest> Requests() const;
  // Request number index (from 0, over all connections); nullopt and a test
  // failure listing the requests at the bound.
  std::optional<ManagerRequest> WaitRequest(size_t index, Millis bound);
  // Accept times of every connection, in order.
  std::vector<Clock::time_point> ConnectionTimes() const { return server_.AcceptTimes(); }
  // The most connections accepted within any one second.
  size_t MaxConnectionsPerSecond() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  FakeZuvServer server_;  // after shared_: its threads end before shared_ goes
};

}  // namespace fakezuv
