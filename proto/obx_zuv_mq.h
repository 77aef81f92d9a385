// The queue of text messages between the protocol thread and the engine: the
// protocol owns two (received and outgoing). A thread-safe FIFO that owns
// the messages it holds; like every FIFO it wakes nobody, so a producer
// pushes and then wakes the consumer.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/containers/obx_fifo_ts.h"
#include "proto/obx_zuv_message.h"

// Messages the incoming queue holds at most while the engine lags behind:
// a server cannot grow the process by sending faster than it is read.
constexpr int32_t kZuvIncomingMessageMax = 256;

class TZUVMessageQueue : private TFifoThreadSafe {
 public:
  // Block size 16.
  TZUVMessageQueue();
  // Frees every message still held.
  ~TZUVMessageQueue() override;

  // Takes the message over (nothing for nullptr). Any thread. When memory
  // runs out (std::bad_alloc) the message is freed.
  void Push(std::unique_ptr<TZUVMessage> message);
  // Push that first frees the oldest messages until fewer than max_count are
  // held (max_count below 1 counts as 1); returns how many were freed. Any
  // thread. Nothing is freed for nullptr.
  int32_t PushBounded(std::unique_ptr<TZUVMessage> message, int32_t max_count);
  // The oldest message, handed over to the caller; nullptr when empty. Any
  // thread.
  std::unique_ptr<TZUVMessage> Pop();
  // Frees every message held. Any thread.
  using TFifoThreadSafe::Clear;
  // Messages held; a snapshot.
  using TFifoThreadSafe::Count;

 protected:
  void FreeItem(void* item) override;
};
