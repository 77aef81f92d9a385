#include "foundation/containers/obx_zuv_queue_cmd.h"

#include <algorithm>
#include <utility>

#include "foundation/containers/obx_pool_buffers.h"

namespace {

// Blocks collected by Drop in one lock hold; they go back to the pool in one
// PutArray after the lock is released.
constexpr int32_t kDropBatch = 128;

}  // namespace

std::string ZUVQueueCommandTypeText(TZUVQueueCommandType kind) {
  switch (kind) {
    case QCMD_NONE:
      return "NONE";
    case QCMD_PLAY_START:
      return "PLAY_START";
    case QCMD_PLAY_STOP:
      return "PLAY_STOP";
    case QCMD_PLAY_DATA:
      return "PLAY_DATA";
    case QCMD_CLIENTSLIST:
      return "CLIENT_LIST";
  }
  return std::string();
}

TZUVQueueFlat::TZUVQueueFlat(int32_t capacity, TObxPoolBuffers* pool)
    : capacity_(std::max(capacity, 0)), records_(static_cast<size_t>(capacity_)), pool_(pool) {}

bool TZUVQueueFlat::Put(TZUVQueueFlatRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  const int32_t count = count_.load(std::memory_order_relaxed);
  if (count >= capacity_) return false;
  const TZUVQueueCommandType kind = record.Kind;
  records_[static_cast<size_t>(write_index_)] = std::move(record);
  record = TZUVQueueFlatRecord();  // the caller no longer owns block or list
  if (++write_index_ == capacity_) write_index_ = 0;
  count_.store(count + 1, std::memory_order_relaxed);
  if (kind == QCMD_PLAY_START) {
    play_start_count_.fetch_add(1, std::memory_order_relaxed);
  } else if (kind == QCMD_PLAY_STOP) {
    play_stop_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void TZUVQueueFlat::TakeHead(TZUVQueueFlatRecord& out) {
  TZUVQueueFlatRecord& head = records_[static_cast<size_t>(read_index_)];
  if (head.Kind == QCMD_PLAY_START) {
    play_start_count_.fetch_sub(1, std::memory_order_relaxed);
  } else if (head.Kind == QCMD_PLAY_STOP) {
    play_stop_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  out = std::move(head);
  // The slot keeps no block, list or text of the record that left it.
  head = TZUVQueueFlatRecord();
  if (++read_index_ == capacity_) read_index_ = 0;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

const TZUVQueueFlatRecord* TZUVQueueFlat::PeekRun(int32_t& run) {
  std::lock_guard<std::mutex> guard(lock_);
  run = 0;
  const int32_t count = count_.load(std::memory_order_relaxed);
  if (count == 0) return nullptr;
  const TZUVQueueFlatRecord* head = &records_[static_cast<size_t>(read_index_)];
  int32_t i = read_index_;
  do {
    ++run;
    if (++i == capacity_) i = 0;
  } while (run < count && records_[static_cast<size_t>(i)].Kind == head->Kind);
  return head;
}

bool TZUVQueueFlat::Get(TZUVQueueFlatRecord& record) {
  if (count_.load(std::memory_order_relaxed) == 0) return false;  // cheap early out
  std::lock_guard<std::mutex> guard(lock_);
  // Another consumer may have emptied the queue since the look above.
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  TakeHead(record);
  return true;
}

int32_t TZUVQueueFlat::GetArray(TZUVQueueFlatRecord* records, int32_t n) {
  if (n < 1) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  const int32_t take = std::min(n, count_.load(std::memory_order_relaxed));
  for (int32_t i = 0; i < take; ++i) TakeHead(records[i]);
  return take;
}

void TZUVQueueFlat::Drop(int32_t n) {
  void* blocks[kDropBatch];
  TZUVQueueFlatRecord taken;
  while (n > 0) {
    int32_t collected = 0;
    bool empty = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      while (n > 0 && collected < kDropBatch) {
        if (count_.load(std::memory_order_relaxed) == 0) {
          empty = true;
          break;
        }
        TakeHead(taken);
        --n;
        if (taken.Kind == QCMD_PLAY_DATA && taken.Block != nullptr)
          blocks[collected++] = taken.Block;
        taken = TZUVQueueFlatRecord();
      }
    }
    // Free-list lock after the queue's, and outside it.
    if (collected > 0 && pool_ != nullptr) pool_->FreeList.PutArray(blocks, collected);
    if (empty) break;
  }
}

void TZUVQueueFlat::Clear() {
  for (;;) {
    TZUVQueueFlatRecord taken;
    std::lock_guard<std::mutex> guard(lock_);
    if (count_.load(std::memory_order_relaxed) == 0) return;
    TakeHead(taken);
    // Lock order: queue, then the free list.
    if (taken.Kind == QCMD_PLAY_DATA && taken.Block != nullptr && pool_ != nullptr) {
      pool_->FreeList.Put(taken.Block);
    }
  }
}
