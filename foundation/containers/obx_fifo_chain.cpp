/*
 * Queues pointers in a linked list of equal-sized blocks, each used as its own ring. Pushes fill
 * the tail block and link another when it is full; pops drain the head block and step to the next
 * when it is empty. An emptied block is kept as the spare for the next link or handed to the
 * caller to free. Nothing here locks, so callers must serialise their calls.
 */
#include "foundation/containers/obx_fifo_chain.h"

#include <cstring>
#include <new>

static_assert(sizeof(TFifoBlockChain::Block) % alignof(void*) == 0, "items must stay aligned");

TFifoBlockChain::TFifoBlockChain(int32_t block_size)
    : block_size_(block_size < 1 ? 1 : block_size) {
  head_ = tail_ = NewBlock();
}

// Frees the blocks only; whatever the items point to must be released by the owner first.
TFifoBlockChain::~TFifoBlockChain() {
  FreeBlock(spare_);
  while (head_ != nullptr) {
    Block* next = head_->Next;
    FreeBlock(head_);
    head_ = next;
  }
}

TFifoBlockChain::Block* TFifoBlockChain::NewBlock() const {
  const size_t bytes = sizeof(Block) + static_cast<size_t>(block_size_) * sizeof(void*);
  void* memory = ::operator new(bytes);
  Block* block = new (memory) Block{nullptr, 0, 0, 0};
  return block;
}

void TFifoBlockChain::FreeBlock(Block* block) {
  if (block != nullptr) ::operator delete(block);
}

void TFifoBlockChain::LinkNewTail() {
  Block* block = spare_;
  if (block != nullptr) {
    spare_ = nullptr;
    *block = Block{nullptr, 0, 0, 0};
  } else {
    // If this throws, no link has changed yet and the chain still holds all its items.
    block = NewBlock();
  }
  tail_->Next = block;
  tail_ = block;
}

void TFifoBlockChain::PushArray(void* const* items, int32_t n) {
  const uint32_t size = static_cast<uint32_t>(block_size_);
  while (n > 0) {
    if (tail_->Count == size) LinkNewTail();
    Block* t = tail_;
    // Copy the contiguous run up to the end of the ring or the free room.
    uint32_t room = size - t->Count;
    // With size 16, WriteIndex 12 and Count 6 the room is 10, but only 4 slots lie before the end:
    // pushing 10 copies 4, wraps to 0, then copies 6.
    const uint32_t to_end = size - t->WriteIndex;
    if (room > to_end) room = to_end;
    const uint32_t take = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    std::memcpy(t->Items() + t->WriteIndex, items, take * sizeof(void*));
    t->WriteIndex += take;
    if (t->WriteIndex == size) t->WriteIndex = 0;
    t->Count += take;
    count_ += take;
    items += take;
    n -= static_cast<int32_t>(take);
  }
}

TFifoBlockChain::Block* TFifoBlockChain::SettleHead() {
  Block* h = head_;
  if (h->Count != 0) return nullptr;
  if (h != tail_) {
    head_ = h->Next;
    return Retire(h);
  }
  // The last block stays linked, so head_ and tail_ are never null; rewinding it lets the next
  // push start at slot 0.
  h->WriteIndex = 0;
  h->ReadIndex = 0;
  return nullptr;
}

int32_t TFifoBlockChain::PopArray(void** items, int32_t n, Block*& freed) {
  freed = nullptr;
  if (n < 1) return 0;
  Block* h = head_;
  const uint32_t size = static_cast<uint32_t>(block_size_);
  // Capped at the head block: with 3 items there and 5 in the next, asking for 8 gives 3, then 5.
  uint32_t want = static_cast<uint32_t>(n) < h->Count ? static_cast<uint32_t>(n) : h->Count;
  const uint32_t taken = want;
  while (want > 0) {
    const uint32_t to_end = size - h->ReadIndex;
    const uint32_t run = want < to_end ? want : to_end;
    std::memcpy(items, h->Items() + h->ReadIndex, run * sizeof(void*));
    h->ReadIndex += run;
    if (h->ReadIndex == size) h->ReadIndex = 0;
    items += run;
    want -= run;
  }
  h->Count -= taken;
  count_ -= taken;
  freed = SettleHead();
  return static_cast<int32_t>(taken);
}
