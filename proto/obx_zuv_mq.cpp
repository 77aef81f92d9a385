#include "proto/obx_zuv_mq.h"

TZUVMessageQueue::TZUVMessageQueue() : TFifoThreadSafe(16) {}

TZUVMessageQueue::~TZUVMessageQueue() {
  // The base destructor cannot reach FreeItem of this class.
  Clear();
}

void TZUVMessageQueue::Push(std::unique_ptr<TZUVMessage> message) {
  if (message == nullptr) return;
  // Released only once the FIFO holds it: a failed push frees it here.
  TFifoThreadSafe::Push(message.get());
  message.release();
}

std::unique_ptr<TZUVMessage> TZUVMessageQueue::Pop() {
  void* item = nullptr;
  if (!TFifoThreadSafe::Pop(item)) return nullptr;
  return std::unique_ptr<TZUVMessage>(static_cast<TZUVMessage*>(item));
}

void TZUVMessageQueue::FreeItem(void* item) {
  delete static_cast<TZUVMessage*>(item);
}
