/*
 * Recycles audio Data items and settles how each command item in the two FIFOs is freed. Acquire
 * hands out a spare or a new item; releases from either FIFO go through SoundWriterReleaseItem,
 * which returns Data items to the spares for a later Acquire. The FIFOs hold a plain pointer to
 * the spares and use it while clearing, so that object must outlive both.
 */
#include "audio/recorder/obx_zuv_sound_writer_q.h"

#include "foundation/base/obx_exception.h"

// ---- Spares.

TZUVSoundWriterSpares::TZUVSoundWriterSpares() {
  spares_.reserve(kCapacity);
}

TZUVSoundWriterSpares::~TZUVSoundWriterSpares() {
  for (TZUVSoundWriterDataItem* item : spares_) delete item;
}

TZUVSoundWriterDataItem* TZUVSoundWriterSpares::Acquire() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!spares_.empty()) {
      TZUVSoundWriterDataItem* item = spares_.back();
      spares_.pop_back();
      // Only the length is reset; the sample bytes of the earlier use stay in Data.
      item->Size = 0;
      return item;
    }
  }
  return new TZUVSoundWriterDataItem();
}

void TZUVSoundWriterSpares::Release(TZUVSoundWriterDataItem* item) noexcept {
  if (item == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The room was reserved at construction: keeping a spare never
    // allocates, so it cannot throw.
    if (spares_.size() < kCapacity) {
      spares_.push_back(item);
      return;
    }
  }
  delete item;
}

size_t TZUVSoundWriterSpares::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spares_.size();
}

bool SoundWriterReleaseItem(TZUVSoundWriterItem* item, TZUVSoundWriterSpares* spares) noexcept {
  if (item == nullptr) return true;
  switch (item->Kind) {
    case swc_Prepare:
      // The item type has no virtual destructor, so the cast is what gets the strings of a Prepare
      // destroyed.
      delete static_cast<TZUVSoundWriterPrepareItem*>(item);
      return true;
    case swc_Data: {
      auto* data = static_cast<TZUVSoundWriterDataItem*>(item);
      if (spares != nullptr) {
        spares->Release(data);
      } else {
        delete data;
      }
      return true;
    }
    case swc_Approve:
    case swc_Discard:
    case swc_Finish:
      delete item;
      return true;
    default:
      // Only a bare item can carry a kind outside the five.
      delete item;
      return false;
  }
}

// ---- Command queue.

TZUVSoundWriterQueue::TZUVSoundWriterQueue(TZUVSoundWriterSpares* spares)
    : TFifoThreadSafe(128), spares_(spares) {}

TZUVSoundWriterQueue::~TZUVSoundWriterQueue() {
  // Cleared here because once the base destructor runs, virtual calls no longer reach this class's
  // FreeItem.
  Clear();
}

TZUVSoundWriterItem* TZUVSoundWriterQueue::Pop() {
  void* item = nullptr;
  return TFifoThreadSafe::Pop(item) ? static_cast<TZUVSoundWriterItem*>(item) : nullptr;
}

void TZUVSoundWriterQueue::DeleteData(TZUVSoundWriterItem* item) {
  if (!SoundWriterReleaseItem(item, spares_)) {
    throw Exception("SoundWriter: Dispose: Unknown command");
  }
}

void TZUVSoundWriterQueue::FreeItem(void* item) {
  SoundWriterReleaseItem(static_cast<TZUVSoundWriterItem*>(item), spares_);
}

// ---- Hold-back FIFO.

TZUVSoundWriterDempher::TZUVSoundWriterDempher(TZUVSoundWriterSpares* spares)
    : TFifoThreadUnSafe(250), spares_(spares) {}

TZUVSoundWriterDempher::~TZUVSoundWriterDempher() {
  Clear();
}

void TZUVSoundWriterDempher::DropOldest(int64_t n) {
  TZUVSoundWriterItem* batch[64];
  while (n > 0) {
    const int32_t want = n > 64 ? 64 : static_cast<int32_t>(n);
    // One call takes from a single block, so got may fall short of want; only 0 ends the loop
    // early.
    const int32_t got = PopArray(batch, want);
    if (got == 0) return;
    // The cast picks the void* overload, which does not throw: an odd kind cannot stop the loop
    // and leak the rest of the batch.
    for (int32_t i = 0; i < got; ++i) DeleteData(static_cast<void*>(batch[i]));
    n -= got;
  }
}

void TZUVSoundWriterDempher::DeleteData(TZUVSoundWriterItem* item) {
  if (item == nullptr) return;
  if (item->Kind == swc_Data) {
    SoundWriterReleaseItem(item, spares_);
    return;
  }
  // Freed before the throw, so the caller must not touch the item after catching.
  SoundWriterReleaseItem(item, nullptr);
  throw Exception("TZUVSoundWriterDempher.DeleteData: Unknown command");
}

void TZUVSoundWriterDempher::DeleteData(void* item) {
  SoundWriterReleaseItem(static_cast<TZUVSoundWriterItem*>(item), spares_);
}
