// The queue of calls from the engine thread to the main thread. The engine
// never waits for the main thread: each event is posted as one call that
// carries its arguments by value, and the main thread runs the calls when it
// gets to them (the runner's wait loop). A stuck main thread therefore never
// holds the engine's watchdogs up.
//
// Posting and running allocate nothing once the queue has grown to its
// working size: a call keeps a small target inside itself (TZUVEventCall),
// and the pending calls and the batch being run are two vectors that keep
// their capacity.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/obx_zuv_event_call.h"

class TZUVEventQueue {
 public:
  using TCall = TZUVEventCall;

  // Raises Exception when the eventfd cannot be made.
  TZUVEventQueue();
  // Drops the calls not run. Never throws.
  ~TZUVEventQueue();
  TZUVEventQueue(const TZUVEventQueue&) = delete;
  TZUVEventQueue& operator=(const TZUVEventQueue&) = delete;

  // Any thread: appends a call and makes the eventfd readable. An empty
  // call is not posted.
  void Post(TCall call);
  // Any thread: makes a waiting WaitPosted or RunUntil look again.
  void Wake();
  // Main thread: runs the calls posted so far, oldest first, each outside
  // the lock (a call may post again; that one runs in a later RunPending).
  // Returns how many ran. An exception of a call passes on; the calls after
  // it stay queued.
  int32_t RunPending();
  // Main thread: waits up to timeout_ms for a post (or returns at once when
  // calls wait); true when calls wait.
  bool WaitPosted(int32_t timeout_ms);
  // Main thread: runs calls until done() is true and no call waits. done is
  // checked after each round; between rounds the thread sleeps on the
  // eventfd for at most poll_ms.
  void RunUntil(const std::function<bool()>& done, int32_t poll_ms = 100);
  // A descriptor that is readable while calls wait (close-on-exec).
  int EventFd() const { return event_fd_; }
  int32_t Count() const;

 private:
  void Drain();

  mutable std::mutex lock_;
  std::vector<TCall> calls_;
  // The calls RunPending runs now (main thread only); a RunPending called
  // from one of them uses a batch of its own.
  std::vector<TCall> batch_;
  bool running_ = false;
  int event_fd_ = -1;
};
