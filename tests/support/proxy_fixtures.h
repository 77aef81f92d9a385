// Proxies for socket tests: an echo target, raw helpers for scripted proxy
// peers (connect, relay), and the real proxies (danted, microsocks,
// tinyproxy) started as child processes on a free loopback port with their
// configuration in a temporary directory, and stopped by their own process
// id. Used by the proxy tunnel tests and the connection tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace testsupport {

// A loopback server that sends back every byte it receives, one connection
// after another, until the client closes it.
class EchoServer {
 public:
  explicit EchoServer(const std::string& host);
  bool Listening() const { return peer_.Listening(); }
  const std::string& Host() const { return peer_.Host(); }
  uint16_t Port() const { return peer_.Port(); }
  std::u16string HostU() const { return peer_.HostU(); }
  std::u16string PortU() const { return peer_.PortU(); }

 private:
  LoopbackPeer peer_;
};

// What a peer thread read, handed to the test thread.
class ScriptRecorder {
 public:
  void Add(const std::string& bytes);
  // The session ended.
  void Finish();
  std::string Data();
  // Waits (bounded) until the session ended, then returns what it read;
  // a session that does not end fails the test.
  std::string DataWhenDone();

 private:
  std::mutex mutex_;
  std::string data_;
  bool done_ = false;
};

// Reads until the bytes end with terminator, the peer closed, the bound
// passed or limit bytes came.
std::string ReadUntilFd(int fd, const std::string& terminator, size_t limit = 65536,
                        std::chrono::milliseconds bound = std::chrono::seconds(10));

// One step of a scripted proxy's session.
struct ScriptStep {
  enum Kind { kRead, kReadUntil, kWrite, kRelay, kDrain, kCall };
  Kind kind;
  size_t n = 0;
  std::string bytes;
  std::function<void(int fd)> call;

  // Reads n bytes (recorded).
  static ScriptStep Read(size_t n);
  // Reads up to and including the empty line that ends an HTTP request.
  static ScriptStep ReadRequest();
  static ScriptStep Write(std::string bytes);
  // Connects to the echo server and carries bytes both ways until both
  // ends closed (not recorded).
  static ScriptStep Relay();
  // Reads whatever else comes until the client closes (recorded).
  static ScriptStep Drain();
  // Anything else, on the session's descriptor.
  static ScriptStep Call(std::function<void(int fd)> f);
};

// A proxy on a loopback address that plays its steps on every connection,
// one connection after another, records what it read, and closes the
// connection at the end of the steps.
class ScriptedProxy {
 public:
  // echo may be nullptr when no step relays.
  ScriptedProxy(std::vector<ScriptStep> steps, const EchoServer* echo,
                const std::string& host = "127.0.0.1");
  bool Listening() const { return peer_.Listening(); }
  uint16_t Port() const { return peer_.Port(); }
  std::u16string HostU() const { return peer_.HostU(); }
  std::u16string PortU() const { return peer_.PortU(); }
  ScriptRecorder& Recorded() { return recorder_; }

 private:
  void Session(int fd);

  std::vector<ScriptStep> steps_;
  const EchoServer* echo_;
  ScriptRecorder recorder_;
  LoopbackPeer peer_;  // last: its thread stops before the rest goes
};

// True when a socket can listen on ::1 here.
bool LoopbackIPv6Available();

// A TCP connection to host:port ("127.0.0.1", "::1"); -1 when it does not
// come within the bound. Close-on-exec; the caller owns it.
int ConnectTcpFd(const std::string& host, uint16_t port,
                 std::chrono::milliseconds bound = std::chrono::seconds(10));

// Copies bytes both ways between a and b until both directions have ended
// (a close on one side is passed on as a shutdown of the other's sending
// side) or nothing moved for idle_bound. Closes neither descriptor.
void RelayFds(int a, int b, std::chrono::milliseconds idle_bound = std::chrono::seconds(30));

// A port that was free on every one of the hosts a moment ago.
uint16_t FreeLoopbackPort(const std::vector<std::string>& hosts);

// Where a program is found (PATH, then /usr/sbin and /sbin); "" when absent.
std::string FindProgram(const std::string& name);

// A proxy program running as a child in its own process group, with
// output in a log file. Stop() (also run by the destructor) ends it by its
// process id, reaps it and whatever it left behind in its group.
class ProxyProcess {
 public:
  ProxyProcess() = default;
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Runs argv[0] (a path) with the arguments, then waits until every host
  // accepts a connection on port. False (the process stopped again) when
  // it ended or did not accept within the bound.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& hosts,
             uint16_t port, const std::string& log_path,
             std::chrono::milliseconds bound = std::chrono::seconds(15));
  void Stop();

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  uint16_t Port() const { return port_; }
  std::u16string PortU() const;
  // What the program wrote so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

// The real proxies. Each writes its configuration into dir, takes a free
// port and starts the program; nullptr with skip set when the program is
// not installed; nullptr with the reason in failure (and a test failure
// added) when it is installed but will not start.
//
// danted: SOCKS4 and SOCKS5 without authentication, CONNECT only, on
// 127.0.0.1 (and ::1 with ipv6) from loopback clients to any target.
std::unique_ptr<ProxyProcess> StartDanted(const TempDir& dir, bool ipv6, std::string& skip);
// microsocks: SOCKS5 on host, with user/password when user is not empty.
std::unique_ptr<ProxyProcess> StartMicrosocks(const TempDir& dir, const std::string& host,
                                              const std::string& user, const std::string& pass,
                                              std::string& skip);
// tinyproxy: HTTP CONNECT to any port on host, Basic authentication with
// user and pass (letters and digits only).
std::unique_ptr<ProxyProcess> StartTinyproxy(const TempDir& dir, const std::string& host,
                                             const std::string& user, const std::string& pass,
                                             std::string& skip);

}  // namespace testsupport
