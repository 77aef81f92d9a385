#include "engine/obx_zuv_event_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/base/obx_exception.h"

namespace {
// Room for the calls of a busy moment without growing.
constexpr size_t kReservedCalls = 64;
}  // namespace

TZUVEventQueue::TZUVEventQueue() {
  calls_.reserve(kReservedCalls);
  batch_.reserve(kReservedCalls);
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    throw Exception(std::string("event queue: eventfd: ") + std::strerror(errno));
  }
}

TZUVEventQueue::~TZUVEventQueue() {
  if (event_fd_ >= 0) close(event_fd_);
}

void TZUVEventQueue::Post(TCall call) {
  if (!call) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  // A full counter (never reached) only means the descriptor stays readable.
  Wake();
}

void TZUVEventQueue::Wake() {
  const uint64_t one = 1;
  ssize_t r = write(event_fd_, &one, sizeof one);
  (void)r;
}

void TZUVEventQueue::Drain() {
  uint64_t value = 0;
  ssize_t r = read(event_fd_, &value, sizeof value);
  (void)r;
}

int32_t TZUVEventQueue::RunPending() {
  Drain();
  std::vector<TCall> nested;
  const bool outer = !running_;
  std::vector<TCall>& batch = outer ? batch_ : nested;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The pending calls become the batch; the queue keeps the batch's
    // (empty) buffer for the next posts.
    batch.swap(calls_);
  }
  running_ = true;
  int32_t ran = 0;
  size_t next = 0;
  try {
    while (next < batch.size()) {
      TCall call = std::move(batch[next]);
      ++next;
      call();
      ++ran;
    }
  } catch (...) {
    // The calls not run yet go back in front of anything posted meanwhile.
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.insert(calls_.begin(), std::make_move_iterator(batch.begin() + next),
                    std::make_move_iterator(batch.end()));
      if (!calls_.empty()) Wake();
    }
    batch.clear();
    if (outer) running_ = false;
    throw;
  }
  batch.clear();
  if (outer) running_ = false;
  return ran;
}

bool TZUVEventQueue::WaitPosted(int32_t timeout_ms) {
  if (Count() > 0) return true;
  pollfd p{};
  p.fd = event_fd_;
  p.events = POLLIN;
  int r = poll(&p, 1, timeout_ms);
  (void)r;
  return Count() > 0;
}

void TZUVEventQueue::RunUntil(const std::function<bool()>& done, int32_t poll_ms) {
  for (;;) {
    RunPending();
    // done() first: a call posted just before done turned true is still seen
    // by the Count() that follows.
    if (done() && Count() == 0) return;
    WaitPosted(poll_ms);
  }
}

int32_t TZUVEventQueue::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(calls_.size());
}
