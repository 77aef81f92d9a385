// The recorder's two FIFOs: what their DeleteData says of a kind it does
// not know, that every item they still hold is released with them, that
// the hold-back FIFO drops its oldest items, and that Data items come back
// as spares.
#include "audio/recorder/obx_zuv_sound_writer_q.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TZUVSoundWriterDataItem* DataItem(TZUVSoundWriterSpares& spares, int32_t size) {
  TZUVSoundWriterDataItem* d = spares.Acquire();
  d->Size = size;
  d->Data[0] = static_cast<uint8_t>(size);
  return d;
}

TZUVSoundWriterPrepareItem* PrepareItem() {
  auto* p = new TZUVSoundWriterPrepareItem();
  // Texts long enough to live on the heap: a leak would show.
  p->BandChannel = std::u16string(100, u'b');
  p->Country = std::u16string(100, u'c');
  p->TalkerId = std::u16string(100, u't');
  return p;
}

TEST(SoundWriterQueue, UnknownKindsAreFreedAndNamed) {
  TZUVSoundWriterSpares spares;
  TZUVSoundWriterQueue queue(&spares);
  try {
    queue.DeleteData(new TZUVSoundWriterItem(5));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "SoundWriter: Dispose: Unknown command");
  }
  TZUVSoundWriterDempher held(&spares);
  for (uint8_t kind : {uint8_t{swc_Prepare}, uint8_t{swc_Finish}, uint8_t{200}}) {
    TZUVSoundWriterItem* item = kind == swc_Prepare ? PrepareItem() : new TZUVSoundWriterItem(kind);
    try {
      held.DeleteData(item);
      ADD_FAILURE() << "no exception for kind " << int(kind);
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "TZUVSoundWriterDempher.DeleteData: Unknown command");
    }
  }
}

TEST(SoundWriterQueue, EveryKindIsReleasedWhenTheQueueGoes) {
  TZUVSoundWriterSpares spares;
  {
    TZUVSoundWriterQueue queue(&spares);
    queue.Push(PrepareItem());
    queue.Push(new TZUVSoundWriterItem(swc_Approve));
    queue.Push(DataItem(spares, 640));
    queue.Push(new TZUVSoundWriterItem(swc_Discard));
    queue.Push(new TZUVSoundWriterItem(swc_Finish));
    queue.Push(new TZUVSoundWriterItem(77));
    TZUVSoundWriterItem* first = queue.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Kind, swc_Prepare);
    queue.DeleteData(first);
    EXPECT_EQ(queue.Count(), 5);
  }
  // The Data item went back as a spare.
  EXPECT_EQ(spares.Count(), 1u);
}

TEST(SoundWriterQueue, HeldAudioDropsItsOldest) {
  TZUVSoundWriterSpares spares;
  TZUVSoundWriterDempher held(&spares);
  for (int32_t i = 1; i <= 300; ++i) held.Push(DataItem(spares, i));
  held.DropOldest(290);
  EXPECT_EQ(held.Count(), 10);
  TZUVSoundWriterItem* items[20];
  ASSERT_EQ(held.PopArray(items, 20), 10);
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(static_cast<TZUVSoundWriterDataItem*>(items[i])->Size, 291 + i);
    held.DeleteData(items[i]);
  }
  held.DropOldest(5);  // nothing left: nothing happens
  EXPECT_EQ(held.Count(), 0);
}

TEST(SoundWriterQueue, SparesAreReusedUpToTheirCapacity) {
  TZUVSoundWriterSpares spares;
  TZUVSoundWriterDataItem* a = spares.Acquire();
  a->Size = 640;
  spares.Release(a);
  TZUVSoundWriterDataItem* b = spares.Acquire();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->Size, 0);
  spares.Release(b);
  std::vector<TZUVSoundWriterDataItem*> many;
  for (size_t i = 0; i < TZUVSoundWriterSpares::kCapacity + 10; ++i)
    many.push_back(spares.Acquire());
  for (TZUVSoundWriterDataItem* d : many) spares.Release(d);
  EXPECT_EQ(spares.Count(), TZUVSoundWriterSpares::kCapacity);
}

}  // namespace
