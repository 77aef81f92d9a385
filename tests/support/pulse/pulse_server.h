// A PulseAudio server of a test's own, for audio that must be paced: the
// ALSA file and null plugins deliver capture at CPU speed, a PulseAudio null
// sink's monitor delivers it in real time. The whole-program tests start one
// per test.
//
// What it is. PulseServer runs `pulseaudio -n -F <script> --daemonize=no
// --exit-idle-time=-1` (warnings only, to a log file) as a child of the test
// in a process group of its own, with its home, runtime and state
// directories inside the directory it is given, so servers of tests running
// in parallel share nothing. The script loads, in this order, two mono null
// sinks at 48000 Hz and the native protocol on a socket in the runtime
// directory (anonymous clients allowed): once that socket accepts, both
// sinks exist.
//   "zuvrx"  the program under test plays into it; its monitor is
//            "zuvrx.monitor";
//   "zuvtx"  the test plays into it (paplay -d zuvtx); the program under test
//            captures "zuvtx.monitor".
// A third sink, "zuvidle", takes loopbacks from both monitors, which keep
// the two sinks at a low latency: a new stream on a monitor then gets its
// first data at once, as from a sound card (see the source for why).
// Clients find it only through what ClientEnv() gives them: PULSE_SERVER,
// and PULSE_CLIENTCONFIG naming a client.conf with autospawn off, so a
// client never starts or reaches any other server.
//
// How tests use it.
//   testsupport::TempDir dir;
//   testsupport::PulseServer pulse(dir.path() + "/pulse");
//   ASSERT_TRUE(pulse.Ok()) << pulse.Log();
//   ... start paplay/parec or a program with pulse.ClientEnv() added ...
//   // the destructor stops it: SIGTERM, then SIGKILL, by its PID; reaped.
//
// Promises: the constructor waits at most its bound; a server that does not
// come up fails the test (with its log) and Ok() is false. Stop() and the
// destructor never wait longer than their bound and always reap. One thread
// uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class PulseServer {
 public:
  // dir is created if missing; the socket path must fit a unix address.
  explicit PulseServer(const std::string& dir,
                       std::chrono::milliseconds ready_bound = std::chrono::milliseconds(10000));
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Started, and both sinks were listed by the server.
  bool Ok() const { return ok_; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }
  // <dir>/runtime/native
  const std::string& SocketPath() const { return socket_; }
  // "unix:" + SocketPath(), for PULSE_SERVER and the ALSA pulse plugin.
  std::string ServerString() const { return "unix:" + socket_; }
  const std::string& ClientConfigPath() const { return client_conf_; }
  // PULSE_SERVER=..., PULSE_CLIENTCONFIG=...: add these to a client's
  // environment.
  std::vector<std::string> ClientEnv() const;
  // What the server wrote (warnings and errors).
  std::string Log() const;

  // True while the server has not ended (an ended server is reaped).
  bool Running();
  // SIGTERM, then SIGKILL after bound; reaps. Safe to call again.
  void Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  // A sound server that dies or hangs under its clients:
  // Kill() ends it with SIGKILL at once (no goodbye to its clients) and
  // reaps it; Restart() stops a running one and starts a new server on the
  // same directory, socket and sinks, waiting for it as the constructor
  // does (its PID is a new one); Pause() and Resume() send SIGSTOP and
  // SIGCONT. Ok() tells whether the last start came up.
  void Kill();
  bool Restart(std::chrono::milliseconds ready_bound = std::chrono::milliseconds(10000));
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }

  // Runs a PulseAudio client tool (pactl ...) against this server, at most
  // bound; its standard output, or nothing when it failed or timed out.
  bool RunClient(const std::vector<std::string>& argv, std::string& out,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;

 private:
  bool Launch(std::chrono::milliseconds ready_bound);
  bool WaitReady(std::chrono::milliseconds bound);

  std::string dir_;
  std::string socket_;
  std::string client_conf_;
  std::string log_;
  std::string script_;  // empty until the directory was set up
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = true;
  bool ok_ = false;
  bool paused_ = false;
};

}  // namespace testsupport
