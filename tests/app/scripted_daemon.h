// A stand-in for the daemon's command channel in the client tests: a
// LoopbackPeer whose session reads one request line, keeps it, writes the
// answer the test scripted and then either closes at once or holds the
// connection until the client closes it.
//
//   testsupport::ScriptedDaemon d("127.0.0.1");
//   d.Answer("+1\r\n4242\r\n");
//   ... the client connects to d.Port() ...
//   EXPECT_EQ(d.Requests(), std::vector<std::string>{"00X:00\r\n"});
//
// Promises: every read of the session is bounded; the peer thread is joined
// with the object; Requests and Connections are safe from any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace testsupport {

class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const std::string& host = "127.0.0.1") : peer_(host) {
    if (!peer_.Listening()) return;
    peer_.Start([this](int fd) { Serve(fd); });
  }

  bool Listening() const { return peer_.Listening(); }
  uint16_t Port() const { return peer_.Port(); }
  std::string PortText() const { return std::to_string(peer_.Port()); }

  // What the next sessions write after the request line; close: end the
  // connection right after it (else wait for the client's close).
  void Answer(std::string bytes, bool close = false) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = std::move(bytes);
    close_ = close;
  }
  // Every request line received, its line end included.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
    connections_ = 0;
  }

 private:
  void Serve(int fd) {
    std::string answer;
    bool close = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++connections_;
      answer = answer_;
      close = close_;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.empty() || line.back() != '\n') {
      const std::string byte = ReadExactFd(fd, 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
      if (byte.empty()) break;
      line += byte;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(line);
    }
    if (!answer.empty()) WriteAllFd(fd, answer);
    if (!close) ReadUntilClosedFd(fd, std::chrono::seconds(10));
  }

  mutable std::mutex lock_;
  std::string answer_;
  bool close_ = false;
  std::vector<std::string> requests_;
  int connections_ = 0;
  LoopbackPeer peer_;  // last: its thread stops before the fields above go
};

}  // namespace testsupport
