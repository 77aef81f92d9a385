#include "engine/obx_zuv_event_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/base/obx_exception.h"

TZUVEventQueue::TZUVEventQueue() {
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
  std::deque<TCall> batch;
  {
    std::lock_guard<std::mutex> hold(lock_);
    batch.swap(calls_);
  }
  int32_t ran = 0;
  while (!batch.empty()) {
    TCall call = std::move(batch.front());
    batch.pop_front();
    try {
      call();
    } catch (...) {
      // The calls not run yet go back in front of anything posted meanwhile.
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) calls_.push_front(std::move(*it));
      if (!calls_.empty()) Wake();
      throw;
    }
    ++ran;
  }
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
