// The client-list queue: client lists on their way from the engine thread to
// the runner, which shows only the newest. The engine pushes each list it
// takes from the flat play queue; the runner's handler takes the latest on
// the main thread.
#pragma once

#include <cstdint>

#include "foundation/containers/obx_fifo_ts.h"
#include "foundation/containers/obx_zuv_client_rec.h"

class TZUVClientListQueue : private TFifoThreadSafe {
 public:
  // block_size: lists per storage block (the engine uses 16).
  explicit TZUVClientListQueue(int32_t block_size);
  // Releases every reference still held.
  ~TZUVClientListQueue() override;

  // Any thread: holds a counted reference to the list (an empty reference is
  // queued as it is).
  void Push(const TZUVClientsArray& list);
  // The oldest list into list; false (list untouched) when empty.
  bool Pop(TZUVClientsArray& list);
  // Pops until empty, each list replacing the previous one in list: the
  // caller ends with the newest and the older ones are released. False (list
  // untouched) when the queue was empty.
  bool TakeLatest(TZUVClientsArray& list);
  using TFifoThreadSafe::Clear;
  using TFifoThreadSafe::Count;

 protected:
  void FreeItem(void* item) override;
};
