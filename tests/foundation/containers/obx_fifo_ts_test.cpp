/*
 * Tests FIFOs that grow by chaining blocks of a fixed size, in a locked and an unlocked form, plus
 * a locked one that owns texts. Items enter at the tail block and leave from the head block; a
 * drained head is unlinked while another block follows it. TFifoTestPeer looks at that chain, so a
 * test can tell reuse of a block from growth, which the public calls do not reveal. The recording
 * descendants turn the release hooks into lists, which shows that discarded items are released
 * once each and oldest first.
 */
#include "foundation/containers/obx_fifo_ts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Reads the block chain behind a FIFO (befriended by the FIFO classes).
class TFifoTestPeer {
 public:
  static const TFifoBlockChain& Chain(const TFifoThreadSafe& f) { return f.chain_; }
  static const TFifoBlockChain& Chain(const TFifoThreadUnSafe& f) { return f.chain_; }
  static int Blocks(const TFifoBlockChain& c) {
    int n = 0;
    // Follows the links from the head, so a block set aside as the spare is not counted.
    for (const TFifoBlockChain::Block* b = c.Head(); b != nullptr; b = b->Next) ++n;
    return n;
  }
};

namespace {

void* Item(uintptr_t v) {
  return reinterpret_cast<void*>(v);
}
uintptr_t Value(void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// A FIFO that records what it releases.
class RecordingFifo : public TFifoThreadSafe {
 public:
  explicit RecordingFifo(int32_t block_size) : TFifoThreadSafe(block_size) {}
  // Clear() has to be called here: once the base destructor runs, virtual calls no longer reach
  // this class's FreeItem(). The list it fills is still alive during this body.
  ~RecordingFifo() override { Clear(); }
  std::vector<uintptr_t> freed;

 protected:
  void FreeItem(void* item) override { freed.push_back(Value(item)); }
};

class RecordingUnSafe : public TFifoThreadUnSafe {
 public:
  explicit RecordingUnSafe(int32_t block_size) : TFifoThreadUnSafe(block_size) {}
  ~RecordingUnSafe() override { Clear(); }
  std::vector<uintptr_t> deleted;

 protected:
  // The unlocked FIFO names its release hook differently; an override of FreeItem() would not fit
  // here.
  void DeleteData(void* item) override { deleted.push_back(Value(item)); }
};

std::vector<uintptr_t> Range(uintptr_t from, uintptr_t to) {
  std::vector<uintptr_t> v;
  for (uintptr_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(FifoThreadSafe, BlockSizeIsClamped) {
  // Both forms raise small or negative sizes to 16. Only the locked one has an upper limit, so
  // 5000 becomes 4096 there and stays 5000 in the other.
  const struct {
    int32_t asked;
    int32_t locked;
    int32_t unlocked;
  } cases[] = {{10, 16, 16}, {-3, 16, 16}, {16, 16, 16}, {250, 250, 250}, {5000, 4096, 5000}};
  for (const auto& c : cases) {
    EXPECT_EQ(TFifoThreadSafe(c.asked).BlockSize(), c.locked) << c.asked;
    EXPECT_EQ(TFifoThreadUnSafe(c.asked).BlockSize(), c.unlocked) << c.asked;
  }
}

TEST(FifoThreadSafe, SecondBlockComesAndFirstGoes) {
  TFifoThreadSafe f(16);
  const TFifoBlockChain& chain = TFifoTestPeer::Chain(f);
  const TFifoBlockChain::Block* first = chain.Head();
  // Sixteen items fill the first block and the 17th forces a second.
  for (uintptr_t i = 1; i <= 17; ++i) f.Push(Item(i));
  EXPECT_EQ(TFifoTestPeer::Blocks(chain), 2);
  EXPECT_EQ(f.Count(), 17);
  const TFifoBlockChain::Block* second = chain.Tail();
  for (uintptr_t i = 1; i <= 17; ++i) {
    void* p = nullptr;
    ASSERT_TRUE(f.Pop(p));
    EXPECT_EQ(Value(p), i);
  }
  void* p;
  EXPECT_FALSE(f.Pop(p));
  // The first block left the chain (kept as the one spare block); the second
  // remains with its indexes back at 0.
  EXPECT_EQ(TFifoTestPeer::Blocks(chain), 1);
  EXPECT_EQ(chain.Head(), second);
  EXPECT_EQ(chain.Spare(), first);
  EXPECT_EQ(second->ReadIndex, 0u);
  EXPECT_EQ(second->WriteIndex, 0u);
  EXPECT_EQ(f.Count(), 0);
  // The spare becomes the next tail.
  for (uintptr_t i = 1; i <= 17; ++i) f.Push(Item(i));
  // The second block takes the first 16 items again, and the 17th then needs a new tail, for which
  // the spare is used instead of a fresh block.
  EXPECT_EQ(chain.Tail(), first);
  EXPECT_EQ(chain.Spare(), nullptr);
}

TEST(FifoThreadSafe, PopArrayTakesTheHeadBlockOnly) {
  TFifoThreadSafe f(16);
  for (uintptr_t i = 0; i < 40; ++i) f.Push(Item(i));
  void* out[100];
  std::vector<uintptr_t> got;
  std::vector<int32_t> sizes;
  for (int call = 0; call < 4; ++call) {
    // 40 items lie in blocks of 16, 16 and 8, and a call does not go past the head block. A short
    // result therefore does not mean the FIFO is empty; a caller that wants everything repeats
    // until it gets 0.
    const int32_t n = f.PopArray(out, 100);
    sizes.push_back(n);
    for (int32_t i = 0; i < n; ++i) got.push_back(Value(out[i]));
  }
  EXPECT_EQ(sizes, (std::vector<int32_t>{16, 16, 8, 0}));
  EXPECT_EQ(got, Range(0, 40));
  f.Push(Item(1));
  EXPECT_EQ(f.PopArray(out, 0), 0);
  // A zero or negative limit takes nothing, even with an item waiting.
  EXPECT_EQ(f.PopArray(out, -1), 0);
  EXPECT_EQ(f.Count(), 1);
}

TEST(FifoThreadSafe, RingWrapsInsideOneBlock) {
  TFifoThreadSafe f(16);
  std::vector<uintptr_t> got;
  uintptr_t next = 0;
  // Keep 5 items in flight (at most 12 held) so the indexes wrap many times
  // inside the one block.
  for (int i = 0; i < 5; ++i) f.Push(Item(next++));
  for (int round = 0; round < 50; ++round) {
    void* batch[7];
    for (int i = 0; i < 7; ++i) batch[i] = Item(next++);
    f.PushArray(batch, 7);
    void* out[7];
    ASSERT_EQ(f.PopArray(out, 7), 7);
    for (void* p : out) got.push_back(Value(p));
  }
  // 355 items went through 16 slots, yet no block was added: freed slots are reused as long as the
  // block has room.
  EXPECT_EQ(TFifoTestPeer::Blocks(TFifoTestPeer::Chain(f)), 1);
  EXPECT_EQ(got, Range(0, 350));
  EXPECT_EQ(f.Count(), 5);
}

TEST(FifoThreadSafe, PushArraySpansBlocks) {
  TFifoThreadSafe f(16);
  std::vector<void*> in;
  for (uintptr_t i = 0; i < 50; ++i) in.push_back(Item(i));
  f.PushArray(in.data(), 50);
  f.PushArray(in.data(), 0);
  EXPECT_EQ(f.Count(), 50);
  // 50 = 3 * 16 + 2, so four blocks. An array push has no count to return, because the chain grows
  // until everything fits.
  EXPECT_EQ(TFifoTestPeer::Blocks(TFifoTestPeer::Chain(f)), 4);
  std::vector<uintptr_t> got;
  void* p;
  while (f.Pop(p)) got.push_back(Value(p));
  EXPECT_EQ(got, Range(0, 50));
}

TEST(FifoThreadSafe, DiscardsGoThroughFreeItemOncePerItem) {
  RecordingFifo f(16);
  for (uintptr_t i = 0; i < 40; ++i) f.Push(Item(i));
  // DropTo() names how many to keep, DropOldest() how many to remove. Keeping 35 of 40 releases 0
  // to 4; removing 20 more releases 5 to 24 and leaves 15.
  f.DropTo(35);
  EXPECT_EQ(f.freed, Range(0, 5));
  f.DropOldest(20);
  EXPECT_EQ(f.freed, Range(0, 25));
  EXPECT_EQ(f.Count(), 15);
  f.DropOldest(100);  // more than held: empties and stops
  EXPECT_EQ(f.freed, Range(0, 40));
  EXPECT_EQ(f.Count(), 0);

  f.freed.clear();
  for (uintptr_t i = 0; i < 100; ++i) f.Push(Item(i));
  f.DropTo(0);
  EXPECT_EQ(f.freed, Range(0, 100));
  f.freed.clear();
  for (uintptr_t i = 0; i < 100; ++i) f.Push(Item(i));
  // A negative target acts like 0 and empties the FIFO; the DropOldest(0) after it must release
  // nothing more.
  f.DropTo(-4);
  f.DropOldest(0);
  EXPECT_EQ(f.freed, Range(0, 100));
  f.freed.clear();
  for (uintptr_t i = 0; i < 150; ++i) f.Push(Item(i));
  f.Clear();
  EXPECT_EQ(f.freed, Range(0, 150));
  // 150 items had filled ten blocks. Clearing shrinks the chain to one, which must still accept
  // and return items.
  EXPECT_EQ(TFifoTestPeer::Blocks(TFifoTestPeer::Chain(f)), 1);
  f.Push(Item(9));
  void* p;
  ASSERT_TRUE(f.Pop(p));
  EXPECT_EQ(Value(p), 9u);
}

TEST(FifoThreadSafe, DestroyingADescendantReleasesItsItems) {
  std::vector<uintptr_t> seen;
  {
    // Only the descendant's own destructor can call its FreeItem.
    class Probe : public TFifoThreadSafe {
     public:
      explicit Probe(std::vector<uintptr_t>& out) : TFifoThreadSafe(16), out_(out) {}
      ~Probe() override { Clear(); }

     protected:
      void FreeItem(void* item) override { out_.push_back(Value(item)); }

     private:
      std::vector<uintptr_t>& out_;
    } probe(seen);
    // Twenty items span two blocks, so the release at destruction has to follow the chain beyond
    // the head.
    for (uintptr_t i = 0; i < 20; ++i) probe.Push(Item(i));
  }
  EXPECT_EQ(seen, Range(0, 20));
}

TEST(FifoStringThreadSafeU, MovesTextsInAndOut) {
  TFifoStringThreadSafeU f(16);
  // The text must be long enough to live on the heap. A short one would be stored inside the
  // string object, and its address would change with each move.
  std::u16string line(200, u'x');
  const char16_t* buffer = line.data();
  f.Push(std::move(line));
  f.Push(u"second");
  EXPECT_EQ(f.Count(), 2);
  std::u16string out;
  ASSERT_TRUE(f.Pop(out));
  EXPECT_EQ(out.data(), buffer);  // the same buffer: nothing was copied
  EXPECT_EQ(out, std::u16string(200, u'x'));
  ASSERT_TRUE(f.Pop(out));
  EXPECT_EQ(out, u"second");
  out = u"kept";
  // A failed Pop() leaves the caller's text as it was.
  EXPECT_FALSE(f.Pop(out));
  EXPECT_EQ(out, u"kept");
}

// Every discarded text is released (the leak checker of the sanitizer build
// watches the texts left in the FIFO at destruction as well).
TEST(FifoStringThreadSafeU, DiscardedAndLeftTextsAreReleased) {
  TFifoStringThreadSafeU f(16);
  for (int i = 0; i < 100; ++i) f.Push(std::u16string(100, char16_t(u'a' + i % 26)));
  f.DropTo(60);
  f.DropOldest(10);
  EXPECT_EQ(f.Count(), 50);
  std::u16string out;
  ASSERT_TRUE(f.Pop(out));
  // The first drop removes texts 0 to 39 and the second 40 to 49, so text 50 is next: 50 % 26 =
  // 24, the letter 'y'.
  EXPECT_EQ(out, std::u16string(100, char16_t(u'a' + 50 % 26)));
  f.Clear();
  EXPECT_EQ(f.Count(), 0);
  // These stay in the FIFO on purpose, so that its destructor has texts to release.
  for (int i = 0; i < 30; ++i) f.Push(std::u16string(50, u'z'));
}

TEST(FifoThreadUnSafe, KeepsOrderAndDeletesOnClear) {
  RecordingUnSafe f(16);
  for (uintptr_t i = 0; i < 40; ++i) f.Push(Item(i));
  void* out[100];
  EXPECT_EQ(f.PopArray(out, 100), 16);
  EXPECT_EQ(Value(out[0]), 0u);
  EXPECT_EQ(f.PopArray(out, 0), 0);
  EXPECT_EQ(f.Count(), 24);
  f.Clear();
  // Only 16 to 39 are deleted. The 16 items popped before belong to the caller and must not pass
  // through the hook.
  EXPECT_EQ(f.deleted, Range(16, 40));
  EXPECT_EQ(f.Count(), 0);
}

// Block sizes beyond the old 16-bit counters work.
TEST(FifoThreadUnSafe, LargeBlocksKeepTheirCounts) {
  // 32768 is just beyond a signed 16-bit counter and 70000 is beyond an unsigned one.
  const int32_t sizes[] = {5000, 32768, 70000};
  for (int32_t size : sizes) {
    TFifoThreadUnSafe f(size);
    for (uintptr_t i = 0; i < static_cast<uintptr_t>(size) + 3; ++i) f.Push(Item(i));
    EXPECT_EQ(TFifoTestPeer::Blocks(TFifoTestPeer::Chain(f)), 2) << size;
    std::vector<void*> out(static_cast<size_t>(size) + 10);
    // The buffer has room for more than was pushed, so the read stops at size because the head
    // block ends there. The three items of the second block need another call.
    EXPECT_EQ(f.PopArray(out.data(), size + 10), size);
    EXPECT_EQ(Value(out[static_cast<size_t>(size) - 1]), static_cast<uintptr_t>(size) - 1);
    EXPECT_EQ(f.PopArray(out.data(), size + 10), 3);
    EXPECT_EQ(Value(out[0]), static_cast<uintptr_t>(size));
    EXPECT_EQ(f.Count(), 0);
  }
}

}  // namespace
