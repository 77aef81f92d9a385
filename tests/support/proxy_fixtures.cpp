/*
 * Gives socket tests peers to talk to: in-process ones that echo or play a list of steps, and real
 * proxy programs run as children. The in-process peers hand a session function to a LoopbackPeer,
 * and a scripted session leaves what it read in a mutex-guarded recorder for the test thread. The
 * real proxies share one path: find the program, probe for a free port, build the arguments, fork,
 * and poll until the port accepts. Stopping relies on each proxy leading its own process group and
 * on this process adopting orphans, so that helpers can be reaped as well.
 */
#include "tests/support/proxy_fixtures.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0, which callers take as expired. The cast truncates, so a remainder of 0.9 ms already
// counts as 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A colon in host selects IPv6. Only numeric addresses pass, since inet_pton does no name lookup:
// "localhost" gives false. On success len is the size of the address form chosen, as bind and
// connect need it.
bool FillAddress(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
}

// Binds host:port (0 = any free one); the port bound, 0 when it failed.
uint16_t TryBind(const std::string& host, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!FillAddress(host, port, ss, len)) return 0;
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (ss.ss_family == AF_INET6) {
    const int one = 1;
    // Keeps the IPv6 socket out of the IPv4 port space, so each family is probed by itself.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  uint16_t bound = 0;
  // With port 0 the kernel picks the port at bind, so getsockname must read the address back into
  // ss before the port is known.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // The socket never listened or connected, so closing it frees the port at once for the proxy to
  // bind.
  close(fd);
  return bound;
}

// Returns on end of stream, on an error, or after 30 seconds without input, so a client that goes
// quiet cannot hold the peer thread forever. The descriptor is left open for the caller.
void EchoSession(int fd) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    // MSG_DONTWAIT keeps the wait inside poll: if the readiness turns out false, recv gives EAGAIN
    // and the loop polls again.
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (!WriteAllFd(fd, std::string(buf, static_cast<size_t>(got)))) return;
  }
}

// Children that the proxies leave behind when their parent ends come to
// this process, which reaps them, instead of lingering elsewhere.
void BecomeSubreaper() {
  // The static initialiser makes the prctl call run once per process, however many proxies start.
  // Adopted orphans become children of this process, which is what lets the waitpid in GroupGone
  // reap them.
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

// Polls without blocking, and reaps the process when it has ended. ECHILD also counts as exited:
// the process was already reaped elsewhere, and waiting longer could not change that.
bool Exited(pid_t pid) {
  int status = 0;
  const pid_t rc = waitpid(pid, &status, WNOHANG);
  return rc == pid || (rc < 0 && errno == ECHILD);
}

// Reaps every member of the group; true once none is left.
bool GroupGone(pid_t group) {
  // Reaping has to come before the probe below, because a zombie is still a member of its group
  // and would keep kill from reporting ESRCH. Signal 0 delivers nothing and only asks whether a
  // member exists.
  while (waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  return kill(-group, 0) != 0 && errno == ESRCH;
}

// Keeps two outcomes apart: a missing program sets skip and adds no failure, while an installed
// one that fails three attempts adds a test failure with the last log. make_argv runs once per
// attempt, since the port and any configuration holding it change each time.
std::unique_ptr<ProxyProcess> StartOnFreePort(
    const std::string& program, const std::vector<std::string>& hosts, const TempDir& dir,
    const std::string& name, std::string& skip,
    const std::function<std::vector<std::string>(uint16_t port)>& make_argv) {
  const std::string path = FindProgram(program);
  if (path.empty()) {
    skip = program + " is not installed (the set-up script installs it)";
    return nullptr;
  }
  std::string last_log;
  // The port may be taken between the probe and the proxy's bind: try a
  // few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeLoopbackPort(hosts);
    if (port == 0) continue;
    std::vector<std::string> argv = make_argv(port);
    // make_argv supplies only the options; the path found goes in front because Start executes
    // argv[0].
    argv.insert(argv.begin(), path);
    auto proc = std::make_unique<ProxyProcess>();
    // Each attempt has its own log, such as danted.0.log and then danted.1.log.
    const std::string log = dir.File(name + "." + std::to_string(attempt) + ".log");
    if (proc->Start(argv, hosts, port, log)) return proc;
    last_log = proc->Log();
  }
  ADD_FAILURE() << program << " did not start; its output:\n" << last_log;
  return nullptr;
}

}  // namespace

void ScriptRecorder::Add(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_ += bytes;
}

void ScriptRecorder::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
}

std::string ScriptRecorder::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::string ScriptRecorder::DataWhenDone() {
  // The predicate takes the lock itself and drops it on return. Data() locks again afterwards, so
  // the lock must not be held across that call, as std::mutex is not recursive. The flag is never
  // reset: once one session has finished, later calls no longer wait.
  EXPECT_TRUE(WaitUntil([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  })) << "the scripted peer did not finish";
  return Data();
}

std::string ReadUntilFd(int fd, const std::string& terminator, size_t limit,
                        std::chrono::milliseconds bound) {
  std::string out;
  const auto deadline = Clock::now() + bound;
  // The size test guards the subtraction in compare: with a four-byte terminator, nothing is
  // compared until four bytes have come. An empty terminator matches at once and reads nothing.
  while (out.size() < limit &&
         (out.size() < terminator.size() ||
          out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0)) {
    // Each read gets only the time that remains, so a peer that trickles bytes cannot stretch the
    // total past the bound.
    const int left = MillisLeft(deadline);
    if (left == 0) break;
    // One byte at a time: what follows the terminator is not ours to take.
    const std::string one = ReadExactFd(fd, 1, std::chrono::milliseconds(left));
    if (one.empty()) break;
    out += one;
  }
  return out;
}

ScriptStep ScriptStep::Read(size_t n) {
  return ScriptStep{kRead, n, {}, {}};
}

ScriptStep ScriptStep::ReadRequest() {
  return ScriptStep{kReadUntil, 0, "\r\n\r\n", {}};
}

ScriptStep ScriptStep::Write(std::string bytes) {
  return ScriptStep{kWrite, 0, std::move(bytes), {}};
}

ScriptStep ScriptStep::Relay() {
  return ScriptStep{kRelay, 0, {}, {}};
}

ScriptStep ScriptStep::Drain() {
  return ScriptStep{kDrain, 0, {}, {}};
}

ScriptStep ScriptStep::Call(std::function<void(int fd)> f) {
  return ScriptStep{kCall, 0, {}, std::move(f)};
}

ScriptedProxy::ScriptedProxy(std::vector<ScriptStep> steps, const EchoServer* echo,
                             const std::string& host)
    : steps_(std::move(steps)), echo_(echo), peer_(host) {
  // Starting comes last, when the steps and the recorder that Session uses are already built. If
  // the address could not be bound, no thread starts and Listening() tells the test.
  if (peer_.Listening()) peer_.Start([this](int fd) { Session(fd); });
}

void ScriptedProxy::Session(int fd) {
  // The steps run in order whatever each read or write achieved. A client that leaves early
  // therefore does not cut the script short, and Finish is still reached to release a waiting
  // test.
  for (const ScriptStep& step : steps_) {
    switch (step.kind) {
      case ScriptStep::kRead:
        recorder_.Add(ReadExactFd(fd, step.n));
        break;
      case ScriptStep::kReadUntil:
        recorder_.Add(ReadUntilFd(fd, step.bytes));
        break;
      case ScriptStep::kWrite:
        WriteAllFd(fd, step.bytes);
        break;
      case ScriptStep::kRelay: {
        // Without an echo server, or when connecting to it fails, target is -1 and the script goes
        // on with its next step.
        const int target = echo_ != nullptr ? ConnectTcpFd(echo_->Host(), echo_->Port()) : -1;
        if (target >= 0) {
          RelayFds(fd, target);
          close(target);
        }
        break;
      }
      case ScriptStep::kDrain:
        recorder_.Add(ReadUntilClosedFd(fd, std::chrono::seconds(20)));
        break;
      case ScriptStep::kCall:
        step.call(fd);
        break;
    }
  }
  recorder_.Finish();
}

EchoServer::EchoServer(const std::string& host) : peer_(host) {
  if (peer_.Listening()) peer_.Start(EchoSession);
}

bool LoopbackIPv6Available() {
  // Port 0 asks for any port, so a result of 0 can only mean that ::1 could not be bound.
  return TryBind("::1", 0) != 0;
}

int ConnectTcpFd(const std::string& host, uint16_t port, std::chrono::milliseconds bound) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!FillAddress(host, port, ss, len)) return -1;
  // The socket starts non-blocking so that poll, and not the kernel's own connect timeout, limits
  // the wait.
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    // Writability only says that the attempt is over. SO_ERROR tells how it ended: 0 for
    // connected, otherwise the reason, such as ECONNREFUSED.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t err_len = sizeof err;
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  // Back to blocking mode, so callers get an ordinary descriptor and need not handle EAGAIN on
  // plain reads and writes.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The two directions end independently. If a finishes sending, b gets a shutdown of its incoming
// stream while bytes from b still flow to a, so a reply that follows the request's end is not
// lost.
void RelayFds(int a, int b, std::chrono::milliseconds idle_bound) {
  bool open_ab = true;  // a -> b still carries data
  bool open_ba = true;
  char buf[16384];
  while (open_ab || open_ba) {
    // A direction that has ended asks for no input events, while its descriptor stays in the array
    // so that index 0 is still a and index 1 still b.
    pollfd p[2] = {{a, static_cast<short>(open_ab ? POLLIN : 0), 0},
                   {b, static_cast<short>(open_ba ? POLLIN : 0), 0}};
    const int rc = poll(p, 2, static_cast<int>(idle_bound.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    for (int side = 0; side < 2; ++side) {
      if (p[side].revents == 0) continue;
      const int from = side == 0 ? a : b;
      const int to = side == 0 ? b : a;
      bool& open = side == 0 ? open_ab : open_ba;
      const ssize_t got = recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // End of stream, a read error and a failed write all end this direction alone. The shutdown
      // passes the end on to the receiver, and the outer loop stops when both flags are false.
      if (got <= 0 || !WriteAllFd(to, std::string(buf, static_cast<size_t>(got)))) {
        open = false;
        shutdown(to, SHUT_WR);
      }
    }
  }
}

uint16_t FreeLoopbackPort(const std::vector<std::string>& hosts) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (hosts.empty()) return 0;
    const uint16_t port = TryBind(hosts.front(), 0);
    if (port == 0) return 0;
    bool all = true;
    for (size_t i = 1; i < hosts.size() && all; ++i) all = TryBind(hosts[i], port) == port;
    if (all) return port;
  }
  return 0;
}

std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::stringstream list(path != nullptr ? path : "");
  for (std::string dir; std::getline(list, dir, ':');) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  // Daemons are often installed in the sbin directories, which an ordinary user's PATH may lack.
  // They come after PATH, so a program found there wins.
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  dirs.push_back("/usr/bin");
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

ProxyProcess::~ProxyProcess() {
  Stop();
}

std::u16string ProxyProcess::PortU() const {
  const std::string p = std::to_string(port_);
  // Decimal digits are ASCII, so widening each char gives the right UTF-16 text.
  return std::u16string(p.begin(), p.end());
}

std::string ProxyProcess::Log() const {
  std::ifstream f(log_path_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns true only once every host has accepted a connection. The parent-death signal set in the
// child is tied to the thread that forks, so call this from a thread that outlives the proxy.
bool ProxyProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& hosts, uint16_t port,
                         const std::string& log_path, std::chrono::milliseconds bound) {
  // One object owns at most one process, so an earlier one is ended before pid_ and the log path
  // are replaced.
  Stop();
  BecomeSubreaper();
  port_ = port;
  log_path_ = log_path;
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which stay alive through the fork. execv takes a
  // mutable pointer type but does not write to them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Both descriptors are close-on-exec. The dup2 copies on 0, 1 and 2 do not inherit that flag, so
  // the program keeps just its standard streams from these two.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return false;
  }
  // Taken before the fork, so the child can compare it with getppid() and notice a parent that has
  // already died.
  const pid_t spawner = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, as either may run first: the child must have it before
    // exec, and the parent before it may signal the group.
    setpgid(0, 0);
    // Should the test process die, the proxy goes with it (at once, when it
    // died before the request took effect).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != spawner) _exit(127);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the flushing of buffers
    // copied from the test process.
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  if (pid < 0) return false;
  setpgid(pid, pid);  // also from here, so that Stop never misses the group
  pid_ = pid;
  // One deadline covers all hosts together, not each host separately.
  const auto deadline = Clock::now() + bound;
  for (const std::string& host : hosts) {
    for (;;) {
      // Checked before each connect, so a program that quits early, for example because the port
      // was taken, fails at once instead of using up the whole bound.
      if (Exited(pid_)) {
        pid_ = -1;
        // pid_ is already cleared, so Stop would return early; the local copy is used to reap
        // group members that have ended.
        GroupGone(pid);
        return false;
      }
      const int fd = ConnectTcpFd(host, port, std::chrono::milliseconds(200));
      if (fd >= 0) {
        close(fd);
        break;
      }
      if (MillisLeft(deadline) == 0) {
        Stop();
        return false;
      }
      // Not listening yet: a refused connect returns at once, so pause
      // before the next try.
      poll(nullptr, 0, 20);
    }
  }
  return true;
}

// Ends the leader first, by SIGTERM and after ten seconds by SIGKILL, then gives the rest of the
// group five seconds before killing it. Members that survive even that fail the test.
void ProxyProcess::Stop() {
  // Guards the kill calls below: 0 would signal the test's own group, and -1 every process it may
  // signal.
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Cleared before the waiting starts, so a second call, such as the destructor's after an
  // explicit Stop, does nothing.
  pid_ = -1;
  kill(pid, SIGTERM);
  if (!WaitUntil([pid] { return Exited(pid); }, std::chrono::seconds(10))) {
    kill(pid, SIGKILL);
    WaitUntil([pid] { return Exited(pid); }, std::chrono::seconds(10));
  }
  // Helpers it forked end with it; any that did not are ended here.
  if (!WaitUntil([pid] { return GroupGone(pid); }, std::chrono::seconds(5))) {
    kill(-pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([pid] { return GroupGone(pid); }, std::chrono::seconds(10)))
        << "processes of group " << pid << " are still running";
  }
}

std::unique_ptr<ProxyProcess> StartDanted(const TempDir& dir, bool ipv6, std::string& skip) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (ipv6) hosts.push_back("::1");
  // Capturing by reference works because StartOnFreePort calls the lambda only before it returns.
  return StartOnFreePort("danted", hosts, dir, "danted", skip, [&](uint16_t port) {
    const std::string p = std::to_string(port);
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        p + "\n";
    if (ipv6) conf += "internal: ::1 port = " + p + "\n";
    conf +=
        "external: lo\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        "user.unprivileged: nobody\n";
    const char* froms[] = {"127.0.0.0/8", "::1/128"};
    const char* tos[] = {"0.0.0.0/0", "::/0"};
    // Each nest pairs two sources with two targets, giving four rules. The client rules decide who
    // may connect, the socks rules which requests are served, and a request needs both.
    for (const char* from : froms) {
      for (const char* to : tos) {
        conf += std::string("client pass { from: ") + from + " to: " + to + " }\n";
      }
    }
    for (const char* from : froms) {
      for (const char* to : tos) {
        conf += std::string("socks pass { from: ") + from + " to: " + to + " command: connect }\n";
      }
    }
    // Written again for each attempt, before the program starts, because the text contains the
    // port.
    WriteFile(dir.File("danted.conf"), conf);
    return std::vector<std::string>{"-f", dir.File("danted.conf"), "-p", dir.File("danted.pid")};
  });
}

std::unique_ptr<ProxyProcess> StartMicrosocks(const TempDir& dir, const std::string& host,
                                              const std::string& user, const std::string& pass,
                                              std::string& skip) {
  return StartOnFreePort("microsocks", {host}, dir, "microsocks", skip, [&](uint16_t port) {
    std::vector<std::string> args = {"-i", host, "-p", std::to_string(port)};
    // Both options are left out for an empty user, and the proxy then asks for no credentials;
    // pass is ignored in that case.
    if (!user.empty()) {
      args.insert(args.end(), {"-u", user, "-P", pass});
    }
    return args;
  });
}

std::unique_ptr<ProxyProcess> StartTinyproxy(const TempDir& dir, const std::string& host,
                                             const std::string& user, const std::string& pass,
                                             std::string& skip) {
  return StartOnFreePort("tinyproxy", {host}, dir, "tinyproxy", skip, [&](uint16_t port) {
    // User and password go into the BasicAuth line unquoted and separated by a blank, so neither
    // may contain blanks or line breaks.
    const std::string conf = "Port " + std::to_string(port) +
                             "\n"
                             "Listen " +
                             host +
                             "\n"
                             "Allow 127.0.0.1\n"
                             "Allow ::1\n"
                             "BasicAuth " +
                             user + " " + pass +
                             "\n"
                             "DisableViaHeader Yes\n"
                             "Timeout 30\n"
                             "User nobody\n"
                             "Group nogroup\n";
    WriteFile(dir.File("tinyproxy.conf"), conf);
    // -d keeps tinyproxy in the foreground. If it became a daemon, the process started here would
    // exit and Start would take that as a failure.
    return std::vector<std::string>{"-d", "-c", dir.File("tinyproxy.conf")};
  });
}

}  // namespace testsupport
