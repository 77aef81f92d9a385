#include "net/obx_snps_listen_thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_sock.h"

namespace {

constexpr int32_t kHostNotFound = -7;

std::string SystemErrorText(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  return text != nullptr ? std::string(text) : std::string();
}

std::string ErrorText(int32_t code) {
  return SocketErrorTextA(code, code == kHostNotFound ? std::string() : SystemErrorText(code));
}

// Numeric text and port of a socket address; an IPv4-mapped IPv6 address is
// given as its dotted IPv4 form. Empty text for a family it does not know.
void AddressOf(const sockaddr_storage& sa, std::string& text, int32_t& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  text.clear();
  port = 0;
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    if (inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf) != nullptr) text = buf;
    port = ntohs(a.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      if (inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr) text = buf;
    } else if (inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf) != nullptr) {
      text = buf;
    }
    port = ntohs(a.sin6_port);
  }
}

// Closes a descriptor on every way out of the set-up unless released.
class TFdGuard {
 public:
  explicit TFdGuard(int fd) : fd_(fd) {}
  ~TFdGuard() {
    if (fd_ >= 0) SockCloseVar(fd_);
  }
  TFdGuard(const TFdGuard&) = delete;
  TFdGuard& operator=(const TFdGuard&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// ---- TSynapseBinding

TSynapseBinding::TSynapseBinding(std::string name, std::string address, std::string port, bool ipv6,
                                 bool ipv6_only, TSynapseAcceptHandler on_accept)
    : Name(std::move(name)),
      Address(std::move(address)),
      Port(std::move(port)),
      IPv6(ipv6 ? 1 : 0),
      IPv6Only(ipv6_only ? 1 : 0),
      OnAccept(std::move(on_accept)) {}

TSynapseBinding::~TSynapseBinding() {
  SockCloseReuseVar(socket_);
}

// ---- TSynapseListenerThread

TSynapseListenerThread::TSynapseListenerThread(uint32_t options)
    : Options(options), waiter_(CreateEventWaiter(kListenerWaiterCapacity, "Listener")) {}

TSynapseListenerThread::~TSynapseListenerThread() {
  if (thread_.joinable()) {
    Terminate();
    thread_.join();
  }
}

void TSynapseListenerThread::AddBinding(std::unique_ptr<TSynapseBinding> binding) {
  if (listening_.load()) throw Exception("Already listening");
  std::lock_guard<std::mutex> lock(bindings_mutex_);
  bindings_.push_back(std::move(binding));
}

void TSynapseListenerThread::AddBinding(const std::string& name, const std::string& address,
                                        const std::string& port, bool ipv6, bool ipv6_only,
                                        TSynapseAcceptHandler on_accept) {
  AddBinding(std::make_unique<TSynapseBinding>(name, address, port, ipv6, ipv6_only,
                                               std::move(on_accept)));
}

void TSynapseListenerThread::AddLoopbackBindings(const std::string& name, const std::string& port,
                                                 TSynapseListenerIPVersions versions,
                                                 TSynapseAcceptHandler on_accept) {
  if (versions == ipver_46 || versions == ipver_6) {
    AddBinding(name, "::1", port, true, true, on_accept);
  }
  if (versions == ipver_46 || versions == ipver_4) {
    AddBinding(name, "127.0.0.1", port, false, false, on_accept);
  }
}

size_t TSynapseListenerThread::BindingCount() const {
  std::lock_guard<std::mutex> lock(bindings_mutex_);
  return bindings_.size();
}

const TSynapseBinding& TSynapseListenerThread::BindingAt(size_t index) const {
  std::lock_guard<std::mutex> lock(bindings_mutex_);
  return *bindings_.at(index);
}

std::vector<TSynapseBinding*> TSynapseListenerThread::BindingsSnapshot() {
  std::lock_guard<std::mutex> lock(bindings_mutex_);
  std::vector<TSynapseBinding*> list;
  list.reserve(bindings_.size());
  for (auto& b : bindings_) list.push_back(b.get());
  return list;
}

void TSynapseListenerThread::Start() {
  if (thread_.joinable() || finished_.load()) return;
  thread_ = StartWorkerThread("Listener", "listener", [this] {
    SetCurrentThreadName("listener");
    Execute();
  });
}

void TSynapseListenerThread::StartListening() {
  start_requested_.store(true);
  waiter_->Wake();
}

void TSynapseListenerThread::StopListening() {
  stop_requested_.store(true);
  waiter_->Wake();
}

void TSynapseListenerThread::Terminate() {
  terminated_.store(true);
  waiter_->Wake();
}

void TSynapseListenerThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TSynapseListenerThread::SetStoppedCallback(TEvent callback) {
  std::lock_guard<std::mutex> lock(stopped_mutex_);
  on_stopped_ = std::move(callback);
}

void TSynapseListenerThread::FireStopped() {
  TEvent callback;
  {
    std::lock_guard<std::mutex> lock(stopped_mutex_);
    callback.swap(on_stopped_);
  }
  if (callback) callback(*this);
}

// The error handler's own failures must not take the thread down: it is
// called from the paths that recover from failures.
void TSynapseListenerThread::ReportError(const std::string& text) {
  if (!OnError) return;
  try {
    OnError(*this, text);
  } catch (...) {
  }
}

void TSynapseListenerThread::ReportBinding(const TBindingEvent& handler, const TSynapseBinding& b) {
  if ((Options & kListenerReportBindings) == 0 || !handler) return;
  handler(*this, b);
  // A dual-stack wildcard also takes IPv4 peers, so it is reported a second
  // time as the IPv4 wildcard.
  if (b.IPv6 != 0 && b.IPv6Only == 0 && b.Address == "::0") {
    TSynapseBinding companion(b.Name, "0.0.0.0", b.Port, false, false, nullptr);
    handler(*this, companion);
  }
}

void TSynapseListenerThread::Execute() {
  running_.store(true);
  while (!terminated_.load()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      RestartAfterError(e.what());
    } catch (...) {
      RestartAfterError("unknown exception");
    }
  }
  // The sockets are closed here rather than when the bindings are freed, so a
  // thread that has ended no longer holds its ports.
  try {
    StopBindings();
  } catch (...) {
  }
  listening_.store(false);
  restart_pending_.store(false);
  finished_.store(true);
  try {
    FireStopped();
    if (OnThreadEnded) OnThreadEnded(*this);
  } catch (...) {
  }
}

void TSynapseListenerThread::Pass() {
  if (!listening_.load()) {
    if (start_requested_.load()) {
      StartPass(false);
    } else if (stop_requested_.exchange(false)) {
      CancelRestart();
      FireStopped();
    } else if (restart_pending_.load()) {
      const uint32_t elapsed = TicksElapsed(restart_from_, GetTickMs());
      if (elapsed >= pause_ms_) {
        StartPass(true);
      } else {
        waiter_->WaitWakeup(pause_ms_ - elapsed);
      }
    } else {
      waiter_->WaitWakeup(kWaitInfinite);
    }
    return;
  }
  ListenPass();
  if (!listening_.load() || terminated_.load()) return;  // a failure restarted it
  if (stop_requested_.load()) {
    StopPass();
  } else if (restart_pending_.load() && TicksElapsed(restart_from_, GetTickMs()) >= pause_ms_) {
    StartPass(true);
  }
}

bool TSynapseListenerThread::SetupBinding(TSynapseBinding& b, std::string& error) {
  auto fail = [&](const char* step, int32_t code) {
    error = std::string(step) + ": " + ErrorText(code);
    return false;
  };
  addrinfo hints = {};
  hints.ai_family = b.IPv6 != 0 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const char* node = b.Address.empty() ? nullptr : b.Address.c_str();
  const int rc = getaddrinfo(node, b.Port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    // A system failure (out of descriptors, say) is not an unknown host.
    const int32_t code = rc == EAI_SYSTEM && errno != 0 ? errno : kHostNotFound;
    if (found != nullptr) freeaddrinfo(found);
    return fail("Bind", code);
  }
  sockaddr_storage addr = {};
  const socklen_t addr_len = std::min<socklen_t>(found->ai_addrlen, sizeof addr);
  memcpy(&addr, found->ai_addr, addr_len);
  freeaddrinfo(found);

  // The socket itself is made as part of the bind, as the address decides
  // its family.
  TFdGuard fd(::socket(hints.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.Get() < 0) return fail("Bind", errno);
  if (b.IPv6 != 0 && b.IPv6Only != 0) {
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  int32_t code = SetNonBlocking(fd.Get());
  if (code != 0) return fail("Setting nonblocking mode", code);
  const int on = 1;
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("Reuse", errno);
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return fail("Bind", errno);
  }
  const linger off = {0, 0};
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
    return fail("Linger", errno);
  }
  if (::listen(fd.Get(), Backlog) != 0) return fail("Listen", errno);
  b.socket_ = fd.Release();
  return true;
}

// Sets up every binding (only_retry false: an owner's start) or the bindings
// waiting for a retry after a failure, registers the new listening sockets
// and schedules another retry for those that still cannot listen.
void TSynapseListenerThread::StartPass(bool only_retry) {
  in_start_ = true;
  const bool was_listening = listening_.load();
  for (TSynapseBinding* b : BindingsSnapshot()) {
    if (b->socket_ >= 0) continue;
    if (only_retry && b->retry_ == 0) continue;
    std::string error;
    if (!SetupBinding(*b, error)) {
      if (OnSetupFailed) OnSetupFailed(*this, *b, error);
      continue;
    }
    b->retry_ = 0;
    active_.push_back(b);
    ReportBinding(OnBindingStarted, *b);
  }
  for (TSynapseBinding* b : active_) {
    if (b->wait_record_ != nullptr) continue;
    b->wait_record_ = waiter_->Register(b, b->socket_);
    waiter_->SetInterest(b->wait_record_, 4);
  }
  if (!active_.empty()) listening_.store(true);
  start_requested_.store(false);
  in_start_ = false;
  ScheduleRetries();
  if (listening_.load() && !was_listening && OnListeningStarted) {
    OnListeningStarted(*this);
  }
}

void TSynapseListenerThread::ScheduleRetries() {
  bool missing = false;
  for (TSynapseBinding* b : BindingsSnapshot()) missing |= b->retry_ != 0;
  if (!missing) {
    CancelRestart();
    return;
  }
  if (restart_pending_.load()) {
    pause_ms_ = std::min(pause_ms_ * 2, kListenerMaxRestartPauseMs);
  }
  restart_from_ = GetTickMs();
  restart_pending_.store(true);
}

void TSynapseListenerThread::CancelRestart() {
  for (TSynapseBinding* b : BindingsSnapshot()) b->retry_ = 0;
  pause_ms_ = kListenerRestartPauseMs;
  restart_pending_.store(false);
}

void TSynapseListenerThread::ListenPass() {
  TWaitParams params;
  params.OnEvent = [](TWaitEvent& e) {
    static_cast<TSynapseBinding*>(e.Resource->UserData)->ready_ = 1;
  };
  params.UserData = this;
  params.Passes = 1;
  TWaiterResult r = wr_Timeout;
  while (!stop_requested_.load() && !terminated_.load()) {
    params.Timeout = kWaitMaxTimeout;
    if (restart_pending_.load()) {
      const uint32_t elapsed = TicksElapsed(restart_from_, GetTickMs());
      if (elapsed >= pause_ms_) return;
      params.Timeout = std::min(pause_ms_ - elapsed, kWaitMaxTimeout);
    }
    r = waiter_->Wait(params);
    if (r != wr_Timeout) break;
  }
  switch (r) {
    case wr_Descriptor:
      // A failure in AcceptOn empties the active list and ends the loop.
      for (size_t i = 0; i < active_.size(); ++i) {
        TSynapseBinding* b = active_[i];
        if (b->ready_ == 0) continue;
        b->ready_ = 0;
        if (!AcceptOn(*b)) return;
      }
      break;
    case wr_Error:
      RestartAfterError("wait: " + ErrorText(waiter_->LastError()));
      break;
    case wr_Timeout:
    case wr_Interrupt:
      break;
  }
}

// Accepts until the binding's queue is empty. False when a failure has
// stopped the listener for a restart.
bool TSynapseListenerThread::AcceptOn(TSynapseBinding& b) {
  for (;;) {
    sockaddr_storage remote = {};
    socklen_t remote_len = sizeof remote;
    int fd = ::accept4(b.socket_, reinterpret_cast<sockaddr*>(&remote), &remote_len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == 0) return true;
      if (code == EINTR) continue;
      if (code == ECONNABORTED) {
        ReportError("accept: got already closed connection: " + ErrorText(code));
        continue;
      }
      // Typically EMFILE or ENFILE: the queued connection stays, so the
      // socket stays readable and retrying at once would spin.
      RestartAfterError("accept: " + ErrorText(code));
      return false;
    }
    TAcceptInfo info;
    info.BindingName = b.Name;
    AddressOf(remote, info.RemoteAddress, info.RemotePort);
    if (info.RemoteAddress.empty() || info.RemotePort < 1) {
      SockCloseReuseVar(fd);
      if (OnRejectedConnection) OnRejectedConnection(*this, info);
      continue;
    }
    sockaddr_storage local = {};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      const int code = errno;
      SockCloseReuseVar(fd);
      ReportError("getsockname: " + ErrorText(code));
      continue;
    }
    AddressOf(local, info.LocalAddress, info.LocalPort);
    if (b.OnAccept) {
      b.OnAccept(fd, info);
    } else {
      SockCloseReuseVar(fd);
    }
  }
}

// Closes every listening socket, reporting each binding's stop.
void TSynapseListenerThread::StopBindings() {
  while (!active_.empty()) {
    TSynapseBinding* b = active_.front();
    active_.erase(active_.begin());
    if (b->wait_record_ != nullptr) {
      waiter_->Unregister(b->wait_record_);
      b->wait_record_ = nullptr;
    }
    b->ready_ = 0;
    SockCloseReuseVar(b->socket_);
    try {
      ReportBinding(OnBindingStopped, *b);
    } catch (const std::exception& e) {
      ReportError(e.what());
    } catch (...) {
    }
  }
  listening_.store(false);
}

// An owner's stop: no restart follows, whatever failure came before.
void TSynapseListenerThread::StopPass() {
  StopBindings();
  start_requested_.store(false);
  stop_requested_.store(false);
  CancelRestart();
  FireStopped();
}

// Reports a failure once, stops listening and schedules the bindings that
// were listening (all of them when a start was under way) to be set up again
// after the pause. Never throws.
void TSynapseListenerThread::RestartAfterError(const std::string& text) {
  // Pending before the report, so a handler that looks sees the restart.
  restart_pending_.store(true);
  start_requested_.store(false);
  ReportError(text);
  const bool all = in_start_;
  in_start_ = false;
  try {
    for (TSynapseBinding* b : active_) b->retry_ = 1;
    if (all) {
      for (TSynapseBinding* b : BindingsSnapshot()) b->retry_ = 1;
    }
    StopBindings();
  } catch (...) {
    // Unregister cannot fail outside a wait; nothing else here raises.
  }
  // The pause is doubled only by a restart that fails, so an error after a
  // successful restart waits the current pause again.
  restart_from_ = GetTickMs();
}
