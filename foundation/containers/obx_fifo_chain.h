// The chain of fixed-size blocks under the FIFOs of obx_fifo_ts and
// obx_fifo_tus: an unbounded queue of 8-byte items without any lock. The
// FIFO classes wrap it with their lock and their item release.
#pragma once

#include <cstddef>
#include <cstdint>

class TFifoBlockChain {
 public:
  // One block: a small header followed by block-size item slots used as a
  // ring. Counters and indexes are 32-bit so that any block size works.
  struct Block {
    Block* Next;
    uint32_t WriteIndex;
    uint32_t ReadIndex;
    uint32_t Count;
    void** Items() { return reinterpret_cast<void**>(this + 1); }
  };

  // block_size must be at least 1; one empty block is made at once.
  explicit TFifoBlockChain(int32_t block_size);
  ~TFifoBlockChain();
  TFifoBlockChain(const TFifoBlockChain&) = delete;
  TFifoBlockChain& operator=(const TFifoBlockChain&) = delete;

  int32_t BlockSize() const { return block_size_; }
  int64_t Count() const { return count_; }

  // Appends one item; links the spare or a new block when the tail is full
  // (the only allocation, raising std::bad_alloc when memory runs out).
  void Push(void* item) {
    if (tail_->Count == static_cast<uint32_t>(block_size_)) LinkNewTail();
    Block* t = tail_;
    t->Items()[t->WriteIndex] = item;
    if (++t->WriteIndex == static_cast<uint32_t>(block_size_)) t->WriteIndex = 0;
    ++t->Count;
    ++count_;
  }
  // Appends n items (nothing for n below 1).
  void PushArray(void* const* items, int32_t n);

  // Takes the oldest item; false when empty. A head block that empties and is
  // not the tail is unlinked: it becomes the spare block when there is none,
  // else it is handed back through freed (the caller frees it with
  // FreeBlock, outside its lock); otherwise freed is nullptr.
  bool Pop(void*& item, Block*& freed) {
    freed = nullptr;
    Block* h = head_;
    if (h->Count == 0) return false;
    item = h->Items()[h->ReadIndex];
    if (++h->ReadIndex == static_cast<uint32_t>(block_size_)) h->ReadIndex = 0;
    --count_;
    if (--h->Count == 0) {
      if (h != tail_) {
        head_ = h->Next;
        freed = Retire(h);
      } else {
        h->WriteIndex = 0;
        h->ReadIndex = 0;
      }
    }
    return true;
  }
  // Takes up to n items from the head block only; same rule for freed.
  int32_t PopArray(void** items, int32_t n, Block*& freed);

  static void FreeBlock(Block* block);

  // Test access: the blocks from head to tail.
  const Block* Head() const { return head_; }
  const Block* Tail() const { return tail_; }
  const Block* Spare() const { return spare_; }

 private:
  Block* NewBlock() const;
  // Keeps an unlinked block as the spare for the next tail, so that a
  // backlog that keeps crossing a block edge does not allocate and free a
  // block each time; returns the block to free when a spare is held already.
  Block* Retire(Block* block) {
    if (spare_ != nullptr) return block;
    spare_ = block;
    return nullptr;
  }
  void LinkNewTail();
  // After items were taken from the head: unlink it when empty and not the
  // tail, or rewind its indexes when it is the only block.
  Block* SettleHead();

  Block* spare_ = nullptr;  // at most one unlinked block, freed with the chain
  Block* head_;
  Block* tail_;
  int64_t count_ = 0;
  int32_t block_size_;
};
