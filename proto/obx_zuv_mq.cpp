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

int32_t TZUVMessageQueue::PushBounded(std::unique_ptr<TZUVMessage> message, int32_t max_count) {
  if (message == nullptr) return 0;
  const int64_t dropped = TFifoThreadSafe::PushBounded(message.get(), max_count);
  message.release();
  return static_cast<int32_t>(dropped);
}

std::unique_ptr<TZUVMessage> TZUVMessageQueue::Pop() {
  void* item = nullptr;
  if (!TFifoThreadSafe::Pop(item)) return nullptr;
  return std::unique_ptr<TZUVMessage>(static_cast<TZUVMessage*>(item));
}

void TZUVMessageQueue::FreeItem(void* item) {
  delete static_cast<TZUVMessage*>(item);
}
