#include "tests/support/pulse/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tied_spawn.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string EnvValue(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.good()) ADD_FAILURE() << "cannot write " << path;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for pid (through its pidfd) at most until end; true when reaped,
// with its wait status in *status.
bool ReapBy(pid_t pid, int pidfd, Clock::time_point end, int* status = nullptr) {
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = r == pid ? st : -1;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void KillAndReap(pid_t pid, int pidfd, std::chrono::milliseconds term_bound) {
  ::kill(pid, SIGTERM);
  if (ReapBy(pid, pidfd, Clock::now() + term_bound)) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool SocketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PulseServer::PulseServer(const std::string& dir, std::chrono::milliseconds ready_bound)
    : dir_(dir) {
  std::error_code ec;
  const std::string runtime = dir_ + "/runtime";
  const std::string home = dir_ + "/home";
  std::filesystem::create_directories(runtime, ec);
  std::filesystem::create_directories(home, ec);
  ::chmod(runtime.c_str(), 0700);
  socket_ = runtime + "/native";
  client_conf_ = dir_ + "/client.conf";
  log_ = dir_ + "/pulseaudio.log";
  if (socket_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    ADD_FAILURE() << "PulseAudio socket path too long for a unix address (" << socket_.size()
                  << " bytes): " << socket_ << "; use a shorter TMPDIR";
    return;
  }
  // The sinks first, the protocol last: a socket that accepts means both
  // sinks are there.
  //
  // A null sink that nothing asks for low latency renders in blocks of up
  // to two seconds, and a new stream on its monitor waits for the next
  // block: over ALSA's pulse plugin PortAudio's blocking read spins a core
  // for all of that wait. A sound card delivers its first period at once;
  // so that the sinks do too, a loopback from each monitor into a third,
  // unused sink keeps them at a 20-ms latency (about 3 % of a core), and a
  // suspend and resume drops the long block each sink began with.
  const std::string sink = " format=s16le rate=48000 channels=1 channel_map=mono";
  const std::string loop = " sink=zuvidle latency_msec=20 source_dont_move=true sink_dont_move=true";
  const std::string script = dir_ + "/server.pa";
  std::string text;
  for (const char* name : {"zuvrx", "zuvtx", "zuvidle"}) {
    text += "load-module module-null-sink sink_name=" + std::string(name) + sink + "\n";
  }
  for (const char* name : {"zuvrx", "zuvtx"}) {
    text += "load-module module-loopback source=" + std::string(name) + ".monitor" + loop + "\n";
    text += "suspend-sink " + std::string(name) + " 1\nsuspend-sink " + name + " 0\n";
  }
  text += "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n";
  WriteText(script, text);
  // No shared memory between the server and its clients (see Launch).
  WriteText(client_conf_,
            "autospawn = no\nenable-shm = no\ndefault-server = " + ServerString() + "\n");
  WriteText(log_, "");
  script_ = script;
  ok_ = Launch(ready_bound);
}

bool PulseServer::Launch(std::chrono::milliseconds ready_bound) {
  const std::string& script = script_;
  const std::string runtime = dir_ + "/runtime";
  const std::string home = dir_ + "/home";
  const std::vector<std::string> argv = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         script,
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--log-level=warning",
                                         "--log-target=stderr",
                                         "--log-meta=no",
                                         "--realtime=no",
                                         "--high-priority=no",
                                         "--use-pid-file=no",
                                         "--system=no",
                                         // Blocks go through the socket. With shared
                                         // pools, a stream closed after the server was
                                         // stopped and continued could make it abort on
                                         // its count of imported blocks, or warn that a
                                         // pool was never registered with a client.
                                         "--disable-shm=yes"};
  const std::vector<std::string> env = {"PATH=" + EnvValue("PATH", "/usr/bin:/bin"),
                                        "LANG=C.UTF-8",
                                        "HOME=" + home,
                                        "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_RUNTIME_DIR=" + runtime,
                                        "PULSE_RUNTIME_PATH=" + runtime,
                                        "PULSE_STATE_PATH=" + dir_ + "/state",
                                        "PULSE_CLIENTCONFIG=" + client_conf_};
  // Killed with the test process if that ends first.
  testsupport::SpawnActions actions;
  actions.Open(0, "/dev/null", O_RDONLY);
  // A restarted server writes after the log of the one before.
  actions.Open(1, log_, O_WRONLY | O_CREAT | O_APPEND, 0644);
  actions.Dup2(1, 2);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  const int rc =
      testsupport::SpawnTied(&pid_, "pulseaudio", true, actions, true, true, args.data(), envp.data());
  if (rc != 0) {
    ADD_FAILURE() << "cannot start pulseaudio (is the pulseaudio package installed?): "
                  << std::strerror(rc);
    pid_ = -1;
    return false;
  }
  reaped_ = false;
  paused_ = false;
  pidfd_ = ::pidfd_open(pid_, 0);
  const bool ok = WaitReady(ready_bound);
  if (!ok) ADD_FAILURE() << "PulseAudio server in " << dir_ << " did not come up:\n" << Log();
  return ok;
}

void PulseServer::Kill() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ReapBy(pid_, pidfd_, Clock::now() + std::chrono::milliseconds(5000));
    reaped_ = true;
  }
  paused_ = false;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool PulseServer::Restart(std::chrono::milliseconds ready_bound) {
  Stop();
  // The dead server's socket file is left behind; the new one binds anew.
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  ok_ = !script_.empty() && Launch(ready_bound);
  return ok_;
}

void PulseServer::Pause() {
  if (!reaped_ && pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void PulseServer::Resume() {
  if (!reaped_ && pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

PulseServer::~PulseServer() {
  Stop();
}

bool PulseServer::WaitReady(std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  // No waiter to sleep on: the socket's appearance is polled, briefly.
  for (;;) {
    if (!Running()) return false;
    if (SocketAccepts(socket_)) break;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string sinks;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (!RunClient({"pactl", "list", "short", "sinks"}, sinks,
                 std::max(left, std::chrono::milliseconds(1000)))) {
    return false;
  }
  return sinks.find("zuvrx\t") != std::string::npos && sinks.find("zuvtx\t") != std::string::npos;
}

std::vector<std::string> PulseServer::ClientEnv() const {
  return {"PULSE_SERVER=" + ServerString(), "PULSE_CLIENTCONFIG=" + client_conf_};
}

std::string PulseServer::Log() const {
  std::ifstream f(log_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool PulseServer::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
  }
  return !reaped_;
}

void PulseServer::Stop(std::chrono::milliseconds bound) {
  if (!reaped_ && pid_ > 0) {
    // A stopped server would hold SIGTERM until its bound ran out.
    Resume();
    KillAndReap(pid_, pidfd_, bound);
    reaped_ = true;
  }
  paused_ = false;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool PulseServer::RunClient(const std::vector<std::string>& argv, std::string& out,
                            std::chrono::milliseconds bound) const {
  out.clear();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> env = ClientEnv();
  env.push_back("LANG=C.UTF-8");
  env.push_back("HOME=" + dir_ + "/home");
  testsupport::SpawnActions actions;
  actions.Open(0, "/dev/null", O_RDONLY);
  actions.Dup2(pipe_fds[1], 1);
  actions.Open(2, log_, O_WRONLY | O_APPEND);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = -1;
  const int rc =
      testsupport::SpawnTied(&pid, argv[0], true, actions, true, true, args.data(), envp.data());
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return false;
  }
  const int pidfd = ::pidfd_open(pid, 0);
  const auto end = Clock::now() + bound;
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof = true;
    }
  }
  ::close(pipe_fds[0]);
  int status = -1;
  const bool reaped = eof && ReapBy(pid, pidfd, end, &status);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  const bool ok = reaped && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) out.clear();
  return ok;
}

}  // namespace testsupport
