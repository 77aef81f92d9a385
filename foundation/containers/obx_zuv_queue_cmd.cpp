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

namespace {

// Moves a text and leaves the source empty. A string's move may hand the
// target's old buffer to the source; that buffer is freed, so that a ring
// slot never keeps memory of a record that left it.
const size_t kBareTextCapacity = std::u16string().capacity();

void MoveText(std::u16string& to, std::u16string& from) {
  to = std::move(from);
  if (from.capacity() > kBareTextCapacity) {
    std::u16string().swap(from);
  } else {
    from.clear();
  }
}

void MoveTalker(TZUVClientRec& to, TZUVClientRec& from) {
  MoveText(to.ID, from.ID);
  MoveText(to.ON, from.ON);
  MoveText(to.NN, from.NN);
  MoveText(to.CT, from.CT);
  MoveText(to.BC, from.BC);
  MoveText(to.DS, from.DS);
  to.Sequence = from.Sequence;
  to.Status = from.Status;
  to.Muted = from.Muted;
  to.LO = from.LO;
  to.ClientType = from.ClientType;
  to.UTF8 = from.UTF8;
  from.Sequence = 0;
  from.Status = 0;
  from.Muted = false;
  from.LO = false;
  from.ClientType = 0;
  from.UTF8 = false;
}

// Empties the talker of a caller's record that receives another kind.
void ClearTalker(TZUVClientRec& t) {
  if (!t.ID.empty() || !t.ON.empty() || !t.NN.empty() || !t.CT.empty() || !t.BC.empty() ||
      !t.DS.empty()) {
    t.ID.clear();
    t.ON.clear();
    t.NN.clear();
    t.CT.clear();
    t.BC.clear();
    t.DS.clear();
  }
  t.Sequence = 0;
  t.Status = 0;
  t.Muted = false;
  t.LO = false;
  t.ClientType = 0;
  t.UTF8 = false;
}

// The counters are written only under the queue's lock, so a plain
// load-and-store is enough; readers outside the lock see a snapshot.
void Bump(std::atomic<int32_t>& counter, int32_t delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

}  // namespace

// Every slot of the ring is empty (kind QCMD_NONE, no texts, no block, no
// list) except for the fields of the kind it holds; records move field by
// field, only the fields of their kind.
bool TZUVQueueFlat::Put(TZUVQueueFlatRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  return PutLocked(record);
}

bool TZUVQueueFlat::PutLocked(TZUVQueueFlatRecord& record) {
  if (count_.load(std::memory_order_relaxed) >= capacity_) return false;
  TZUVQueueFlatRecord& slot = records_[static_cast<size_t>(write_index_)];
  const TZUVQueueCommandType kind = record.Kind;
  slot.Kind = kind;
  switch (kind) {
    case QCMD_PLAY_START:
      MoveTalker(slot.Talker, record.Talker);
      Bump(play_start_count_, 1);
      break;
    case QCMD_PLAY_STOP:
      slot.Duration = record.Duration;
      slot.AudioMs = record.AudioMs;
      slot.Passes = record.Passes;
      slot.Waits = record.Waits;
      slot.CutOff = record.CutOff;
      record.Duration = 0;
      record.AudioMs = 0;
      record.Passes = 0;
      record.Waits = 0;
      record.CutOff = false;
      Bump(play_stop_count_, 1);
      break;
    case QCMD_PLAY_DATA:
      slot.Block = record.Block;
      record.Block = nullptr;  // the queue owns the block now
      break;
    case QCMD_CLIENTSLIST:
      slot.Clients = std::move(record.Clients);
      last_list_index_ = write_index_;
      break;
    default:
      break;
  }
  record.Kind = QCMD_NONE;
  if (++write_index_ == capacity_) write_index_ = 0;
  Bump(count_, 1);
  return true;
}

bool TZUVQueueFlat::PutClientList(TZUVQueueFlatRecord& record, int32_t keep_free) {
  if (record.Kind != QCMD_CLIENTSLIST) return false;
  TZUVClientsArray older;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_list_index_ < 0 || last_list_index_ == read_index_) {
      if (capacity_ - count_.load(std::memory_order_relaxed) <= keep_free) return false;
      return PutLocked(record);
    }
    TZUVQueueFlatRecord& waiting = records_[static_cast<size_t>(last_list_index_)];
    older = std::move(waiting.Clients);
    waiting.Clients = std::move(record.Clients);
    record.Kind = QCMD_NONE;
  }
  // The older array, which may be large, is freed outside the lock.
  older.reset();
  return true;
}

void TZUVQueueFlat::TakeHead(TZUVQueueFlatRecord& out) {
  TZUVQueueFlatRecord& head = records_[static_cast<size_t>(read_index_)];
  const TZUVQueueCommandType kind = head.Kind;
  out.Kind = kind;
  if (kind == QCMD_PLAY_START) {
    MoveTalker(out.Talker, head.Talker);
    Bump(play_start_count_, -1);
  } else {
    ClearTalker(out.Talker);
    if (kind == QCMD_PLAY_STOP) Bump(play_stop_count_, -1);
  }
  out.Block = head.Block;
  out.Duration = head.Duration;
  out.AudioMs = head.AudioMs;
  out.Passes = head.Passes;
  out.Waits = head.Waits;
  out.CutOff = head.CutOff;
  if (kind == QCMD_CLIENTSLIST) {
    out.Clients = std::move(head.Clients);
  } else {
    out.Clients.reset();
  }
  if (read_index_ == last_list_index_) last_list_index_ = -1;
  head.Kind = QCMD_NONE;
  head.Block = nullptr;  // the block has changed hands
  head.Duration = 0;
  head.AudioMs = 0;
  head.Passes = 0;
  head.Waits = 0;
  head.CutOff = false;
  if (++read_index_ == capacity_) read_index_ = 0;
  Bump(count_, -1);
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
