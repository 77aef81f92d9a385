/*
 * Carries client lists through an untyped pointer FIFO by boxing each one on the heap: Push
 * allocates the box, and Pop or FreeItem deletes it.
 */
#include "engine/obx_zuv_clq.h"

#include <memory>

TZUVClientListQueue::TZUVClientListQueue(int32_t block_size) : TFifoThreadSafe(block_size) {}

TZUVClientListQueue::~TZUVClientListQueue() {
  // Must happen here: once this destructor has finished, a virtual call no longer reaches this
  // class's FreeItem.
  Clear();
}

void TZUVClientListQueue::Push(const TZUVClientsArray& list) {
  auto item = std::make_unique<TZUVClientsArray>(list);
  TFifoThreadSafe::Push(item.get());
  // Given up only after the base has the pointer, so a throwing push still frees the box.
  item.release();
}

bool TZUVClientListQueue::Pop(TZUVClientsArray& list) {
  void* item = nullptr;
  if (!TFifoThreadSafe::Pop(item)) return false;
  std::unique_ptr<TZUVClientsArray> held(static_cast<TZUVClientsArray*>(item));
  list = std::move(*held);
  return true;
}

bool TZUVClientListQueue::TakeLatest(TZUVClientsArray& list) {
  bool any = false;
  TZUVClientsArray next;
  while (Pop(next)) {
    list = std::move(next);
    any = true;
  }
  return any;
}

void TZUVClientListQueue::FreeItem(void* item) {
  delete static_cast<TZUVClientsArray*>(item);
}
