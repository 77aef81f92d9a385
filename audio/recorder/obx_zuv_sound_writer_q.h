// The recorder's two FIFOs of command items: the thread-safe command queue
// that every caller thread pushes into and the recorder thread drains, and
// the hold-back FIFO ("dempher") of Data items that the recorder thread
// alone keeps while a recording waits for approval. Both release items
// through DeleteData; Data items go back to a small store of spares, so a
// steady recording allocates nothing per block.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer_t.h"
#include "foundation/containers/obx_fifo_ts.h"

// Spare Data items, shared by the callers that make Data items and the
// recorder thread that releases them. Any thread. Keeps at most Capacity
// spares; more are freed.
class TZUVSoundWriterSpares {
 public:
  static constexpr size_t kCapacity = 64;

  TZUVSoundWriterSpares();
  ~TZUVSoundWriterSpares();
  TZUVSoundWriterSpares(const TZUVSoundWriterSpares&) = delete;
  TZUVSoundWriterSpares& operator=(const TZUVSoundWriterSpares&) = delete;

  // A Data item with Size 0, from the spares or new (std::bad_alloc).
  TZUVSoundWriterDataItem* Acquire();
  // Takes the item back; never throws.
  void Release(TZUVSoundWriterDataItem* item) noexcept;
  size_t Count() const;

 private:
  mutable std::mutex lock_;  // a leaf lock: taken under a FIFO's lock, takes none
  std::vector<TZUVSoundWriterDataItem*> spares_;
};

// Releases an item of a known kind (Data items to spares when given, else
// freed); false for any other kind, which is freed as a bare item.
bool SoundWriterReleaseItem(TZUVSoundWriterItem* item, TZUVSoundWriterSpares* spares) noexcept;

// The command queue: any thread pushes, the recorder thread pops. Block
// size 128.
class TZUVSoundWriterQueue : public TFifoThreadSafe {
 public:
  // spares may be nullptr (Data items are then freed).
  explicit TZUVSoundWriterQueue(TZUVSoundWriterSpares* spares);
  ~TZUVSoundWriterQueue() override;

  void Push(TZUVSoundWriterItem* item) { TFifoThreadSafe::Push(item); }
  // Takes the oldest item; nullptr when empty.
  TZUVSoundWriterItem* Pop();
  // Releases one item taken from the queue: the five texts of a Prepare go
  // with it, any of the five kinds is freed. Another kind is freed as well
  // and then raises Exception "SoundWriter: Dispose: Unknown command".
  void DeleteData(TZUVSoundWriterItem* item);

 protected:
  void FreeItem(void* item) override;

 private:
  TZUVSoundWriterSpares* spares_;
};

// The hold-back FIFO: the recorder thread only. Block size 250.
class TZUVSoundWriterDempher : public TFifoThreadUnSafe {
 public:
  explicit TZUVSoundWriterDempher(TZUVSoundWriterSpares* spares);
  ~TZUVSoundWriterDempher() override;

  void Push(TZUVSoundWriterDataItem* item) { TFifoThreadUnSafe::Push(item); }
  // Up to n of the oldest items (from one block: loop until it returns 0).
  int32_t PopArray(TZUVSoundWriterItem** items, int32_t n) {
    return TFifoThreadUnSafe::PopArray(reinterpret_cast<void**>(items), n);
  }
  // Frees the n oldest items (fewer when fewer are held).
  void DropOldest(int64_t n);
  // Releases a Data item; another kind is freed as well and then raises
  // Exception "TZUVSoundWriterDempher.DeleteData: Unknown command".
  void DeleteData(TZUVSoundWriterItem* item);

 protected:
  void DeleteData(void* item) override;

 private:
  TZUVSoundWriterSpares* spares_;
};
