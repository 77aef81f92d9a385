/*
 * Exercises a bounded ring queue of playback records (start, data, stop and client list) together
 * with the block pool its data records draw from. A successful put empties the producer's record
 * and makes the queue the holder of its block or list; a take moves the contents on to the
 * consumer, while dropping and clearing send blocks back to the pool. The small builders give
 * fields distinct values so that a mixed-up field shows, and allocation counts taken before and
 * after reveal leaked texts or hidden copies. The last test runs two producers and one consumer
 * over a shared pool and then accounts for its blocks.
 */
#include "foundation/containers/obx_zuv_queue_cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "foundation/containers/obx_pool_buffers.h"
#include "tests/support/alloc_counter.h"

namespace {

// Texts long enough to live on the heap.
std::u16string LongText(char16_t c) {
  // The allocation counts and the comparison of data pointers after a move rely on this length: a
  // text kept inside the string object would not allocate and would change address when moved.
  return std::u16string(40, c);
}

// The six texts use consecutive letters, so StartRecord(u'a') has an ID of a's and a DS of f's.
// Checking the first and last of them is enough to see which record arrived.
TZUVQueueFlatRecord StartRecord(char16_t c) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_PLAY_START;
  r.Talker.ID = LongText(c);
  r.Talker.ON = LongText(c + 1);
  r.Talker.NN = LongText(c + 2);
  r.Talker.CT = LongText(c + 3);
  r.Talker.BC = LongText(c + 4);
  r.Talker.DS = LongText(c + 5);
  r.Talker.Status = 2;
  r.Talker.Muted = true;
  r.Talker.LO = true;
  r.Talker.ClientType = 1;
  r.Talker.UTF8 = true;
  return r;
}

// The record only carries the pointer. Whoever calls this still has to give the block back if the
// queue refuses it.
TZUVQueueFlatRecord DataRecord(void* block) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_PLAY_DATA;
  r.Block = block;
  return r;
}

// Consecutive values make swapped counters visible: StopRecord(100) carries 100, 101, 102 and 103.
TZUVQueueFlatRecord StopRecord(uint32_t base) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_PLAY_STOP;
  r.Duration = base;
  r.AudioMs = base + 1;
  r.Passes = base + 2;
  r.Waits = base + 3;
  return r;
}

// Put empties the record it accepts, so it needs a modifiable one. Taking the record by value lets
// a test pass a temporary; tests that look at the record after the put call Put directly.
bool PutCopy(TZUVQueueFlat& q, TZUVQueueFlatRecord r) {
  return q.Put(r);
}

TEST(ZuvQueueFlat, KindTexts) {
  const struct {
    TZUVQueueCommandType kind;
    const char* text;
  } cases[] = {{QCMD_NONE, "NONE"},
               {QCMD_PLAY_START, "PLAY_START"},
               {QCMD_PLAY_STOP, "PLAY_STOP"},
               {QCMD_PLAY_DATA, "PLAY_DATA"},
               {QCMD_CLIENTSLIST, "CLIENT_LIST"},
               {static_cast<TZUVQueueCommandType>(5), ""}};
  for (const auto& c : cases) EXPECT_EQ(ZUVQueueCommandTypeText(c.kind), c.text);
  // The numeric values are pinned as well as the texts, so reordering the kinds fails here.
  EXPECT_EQ(QCMD_PLAY_START, 1);
  EXPECT_EQ(QCMD_CLIENTSLIST, 4);
}

TEST(ZuvQueueFlat, CapacityZeroAcceptsNothing) {
  // A negative capacity must behave exactly like zero, including a Capacity() of 0.
  for (const int32_t cap : {0, -3}) {
    TZUVQueueFlat q(cap, nullptr);
    EXPECT_EQ(q.Capacity(), 0);
    TZUVQueueFlatRecord r = StopRecord(1);
    EXPECT_FALSE(q.Put(r));
    TZUVQueueFlatRecord out;
    EXPECT_FALSE(q.Get(out));
    // Starts at a nonzero value to prove that PeekRun writes 0 on an empty queue instead of
    // leaving the argument alone.
    int32_t run = 7;
    EXPECT_EQ(q.PeekRun(run), nullptr);
    EXPECT_EQ(run, 0);
    EXPECT_EQ(q.GetArray(&out, 4), 0);
    q.Drop(5);
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.PlayStopCount(), 0);
  }
}

TEST(ZuvQueueFlat, FreeCountFollowsPutsAndTakes) {
  TZUVQueueFlat zero(0, nullptr);
  EXPECT_EQ(zero.FreeCount(), 0);
  TZUVQueueFlat q(3, nullptr);
  EXPECT_EQ(q.FreeCount(), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    TZUVQueueFlatRecord r = StopRecord(i);
    ASSERT_TRUE(q.Put(r));
    // After the put with i = 0 two slots are free, after i = 2 none.
    EXPECT_EQ(q.FreeCount(), 2 - static_cast<int32_t>(i));
  }
  TZUVQueueFlatRecord r = StopRecord(9);
  EXPECT_FALSE(q.Put(r));
  EXPECT_EQ(q.FreeCount(), 0);
  TZUVQueueFlatRecord out;
  ASSERT_TRUE(q.Get(out));
  EXPECT_EQ(q.FreeCount(), 1);
  q.Clear();
  EXPECT_EQ(q.FreeCount(), 3);
}

TEST(ZuvQueueFlat, PeekRunAndMoveOut) {
  TObxPoolBuffers pool(64, 8);
  void* blocks[3];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 3), 3);
  TZUVQueueFlat q(10, &pool);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  for (void* b : blocks) ASSERT_TRUE(PutCopy(q, DataRecord(b)));
  ASSERT_TRUE(PutCopy(q, StopRecord(100)));
  EXPECT_EQ(q.Count(), 5);
  EXPECT_EQ(q.PlayStartCount(), 1);
  EXPECT_EQ(q.PlayStopCount(), 1);

  int32_t run = 0;
  const TZUVQueueFlatRecord* head = q.PeekRun(run);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Kind, QCMD_PLAY_START);
  // A run counts the records of one kind from the head on. The start is followed by data, so its
  // run is 1; once it is taken, the three data records form a run of 3.
  EXPECT_EQ(run, 1);

  // Begins as a data record so that Get has to replace the kind too, not just fill in the talker.
  TZUVQueueFlatRecord out = DataRecord(nullptr);
  ASSERT_TRUE(q.Get(out));
  EXPECT_EQ(out.Kind, QCMD_PLAY_START);
  EXPECT_EQ(out.Talker.ID, LongText(u'a'));
  EXPECT_EQ(out.Talker.DS, LongText(u'f'));
  EXPECT_EQ(out.Talker.Status, 2);
  EXPECT_TRUE(out.Talker.Muted);
  EXPECT_TRUE(out.Talker.LO);
  EXPECT_EQ(out.Talker.ClientType, 1);
  EXPECT_TRUE(out.Talker.UTF8);
  EXPECT_EQ(q.PlayStartCount(), 0);

  head = q.PeekRun(run);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Kind, QCMD_PLAY_DATA);
  EXPECT_EQ(head->Block, blocks[0]);
  EXPECT_EQ(run, 3);

  TZUVQueueFlatRecord got[8];
  // Asks for more than is left: the three data records and the stop are delivered across the
  // change of kind, and the return value tells how many entries are valid.
  ASSERT_EQ(q.GetArray(got, 8), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Kind, QCMD_PLAY_DATA);
    EXPECT_EQ(got[i].Block, blocks[i]);
    EXPECT_TRUE(got[i].Talker.ID.empty());
  }
  EXPECT_EQ(got[3].Kind, QCMD_PLAY_STOP);
  EXPECT_EQ(got[3].Duration, 100u);
  EXPECT_EQ(got[3].AudioMs, 101u);
  EXPECT_EQ(got[3].Passes, 102u);
  EXPECT_EQ(got[3].Waits, 103u);
  EXPECT_EQ(got[3].Block, nullptr);
  EXPECT_EQ(q.PlayStopCount(), 0);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.PeekRun(run), nullptr);
  EXPECT_FALSE(q.Get(out));
}

TEST(ZuvQueueFlat, RingWrapsAround) {
  TZUVQueueFlat q(4, nullptr);
  // Rounds of 1 to 3 stops and a start: the indexes move by 2 to 4 per
  // round, so runs and GetArray cross the end of the ring.
  for (uint32_t round = 0; round < 12; ++round) {
    const uint32_t stops = 1 + round % 3;
    for (uint32_t i = 0; i < stops; ++i) ASSERT_TRUE(PutCopy(q, StopRecord(round * 10 + i)));
    ASSERT_TRUE(PutCopy(q, StartRecord(u'k')));
    EXPECT_EQ(q.PlayStopCount(), static_cast<int32_t>(stops));
    int32_t run = 0;
    ASSERT_NE(q.PeekRun(run), nullptr);
    // A run is counted across the end of the ring. Rounds 0 to 3 pass 2 + 3 + 4 + 2 = 11 records,
    // so in a ring of four the two stops of round 4 sit at positions 3 and 0, and the run must
    // still be 2.
    EXPECT_EQ(run, static_cast<int32_t>(stops));
    TZUVQueueFlatRecord got[4];
    const int32_t first = q.GetArray(got, 1);
    ASSERT_EQ(first, 1);
    EXPECT_EQ(got[0].Duration, round * 10);
    // One stop is already gone, so stops - 1 stops and the start remain, which is again stops
    // records. That also shifts the index below: with three stops, got[0] and got[1] hold the
    // second and third, and got[2] the start.
    ASSERT_EQ(q.GetArray(got, 4), static_cast<int32_t>(stops));
    for (uint32_t i = 1; i < stops; ++i) EXPECT_EQ(got[i - 1].Duration, round * 10 + i);
    EXPECT_EQ(got[stops - 1].Kind, QCMD_PLAY_START);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.PlayStartCount(), 0);
    EXPECT_EQ(q.PlayStopCount(), 0);
  }
  // A null destination is accepted when nothing is asked for.
  EXPECT_EQ(q.GetArray(nullptr, 0), 0);
}

// A stop says whether the link cut its reception off: the mark travels with
// the record, and neither the producer's record nor the emptied slot keeps
// it for the next stop.
TEST(ZuvQueueFlat, AStopKeepsItsCutOffMark) {
  TZUVQueueFlat q(2, nullptr);
  for (int round = 0; round < 3; ++round) {
    TZUVQueueFlatRecord cut = StopRecord(1);
    cut.CutOff = true;
    ASSERT_TRUE(q.Put(cut));
    EXPECT_FALSE(cut.CutOff);
    ASSERT_TRUE(PutCopy(q, StopRecord(2)));
    TZUVQueueFlatRecord out;
    out.CutOff = round == 2;  // what the caller's record held is replaced
    ASSERT_TRUE(q.Get(out));
    EXPECT_EQ(out.Duration, 1u);
    EXPECT_TRUE(out.CutOff);
    TZUVQueueFlatRecord got[1];
    // Preset to true, so the false expected below can only come from the queued record.
    got[0].CutOff = true;
    ASSERT_EQ(q.GetArray(got, 1), 1);
    EXPECT_EQ(got[0].Duration, 2u);
    EXPECT_FALSE(got[0].CutOff);
  }
}

TEST(ZuvQueueFlat, FullQueueRefusesAndLeavesTheRecordWhole) {
  TObxPoolBuffers pool(64, 4);
  void* blocks[2];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 2), 2);
  TZUVQueueFlat q(3, &pool);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  ASSERT_TRUE(PutCopy(q, DataRecord(blocks[0])));
  ASSERT_TRUE(PutCopy(q, StopRecord(5)));

  // These records are named variables because their state after the refusal is what counts: a
  // producer must still find its block or texts in them to give back or try again.
  TZUVQueueFlatRecord data = DataRecord(blocks[1]);
  EXPECT_FALSE(q.Put(data));
  EXPECT_EQ(data.Kind, QCMD_PLAY_DATA);
  EXPECT_EQ(data.Block, blocks[1]);  // still the producer's, to give back
  TZUVQueueFlatRecord start = StartRecord(u'p');
  EXPECT_FALSE(q.Put(start));
  EXPECT_EQ(start.Talker.ID, LongText(u'p'));
  EXPECT_EQ(start.Talker.DS, LongText(u'u'));
  TZUVQueueFlatRecord stop = StopRecord(9);
  EXPECT_FALSE(q.Put(stop));
  EXPECT_EQ(stop.Waits, 12u);

  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.PlayStartCount(), 1);
  EXPECT_EQ(q.PlayStopCount(), 1);
  // The indexes did not move: the queue still yields its own three in order,
  // and the next put lands after them.
  TZUVQueueFlatRecord out;
  ASSERT_TRUE(q.Get(out));
  EXPECT_EQ(out.Talker.ID, LongText(u'a'));
  // The very record that was refused above is put again now that Get has freed a slot, which shows
  // that it was still complete.
  ASSERT_TRUE(q.Put(data));
  EXPECT_EQ(data.Block, nullptr);  // the queue owns it now
  EXPECT_EQ(data.Kind, QCMD_NONE);
  TZUVQueueFlatRecord got[3];
  ASSERT_EQ(q.GetArray(got, 3), 3);
  EXPECT_EQ(got[0].Block, blocks[0]);
  EXPECT_EQ(got[1].Duration, 5u);
  EXPECT_EQ(got[2].Block, blocks[1]);
}

TEST(ZuvQueueFlat, DropReturnsBlocksAndStops) {
  TObxPoolBuffers pool(64, 400);
  TZUVQueueFlat q(500, &pool);
  void* blocks[4];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 4), 4);
  for (void* b : blocks) ASSERT_TRUE(PutCopy(q, DataRecord(b)));
  // Asking to drop more than is queued empties the queue and stops there.
  q.Drop(10);
  EXPECT_EQ(pool.FreeList.Count(), 400);
  EXPECT_EQ(q.Count(), 0);

  // Mixed records: Drop counts records, keeps the counters right, and stops
  // after n.
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 2), 2);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  ASSERT_TRUE(PutCopy(q, DataRecord(blocks[0])));
  ASSERT_TRUE(PutCopy(q, StopRecord(1)));
  ASSERT_TRUE(PutCopy(q, DataRecord(blocks[1])));
  q.Drop(3);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.PlayStartCount(), 0);
  EXPECT_EQ(q.PlayStopCount(), 0);
  // Two of the 400 blocks were out. The three dropped records are the start, the first data and
  // the stop, so one block returns and 399 are free; the second block is still queued.
  EXPECT_EQ(pool.FreeList.Count(), 399);
  // Zero and negative counts drop nothing.
  q.Drop(0);
  q.Drop(-4);
  EXPECT_EQ(q.Count(), 1);
  q.Drop(1);
  EXPECT_EQ(pool.FreeList.Count(), 400);

  // More blocks than one batch: all come back.
  std::vector<void*> many(300);
  ASSERT_EQ(pool.FreeList.GetArray(many.data(), 300), 300);
  for (void* b : many) ASSERT_TRUE(PutCopy(q, DataRecord(b)));
  q.Drop(1000);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(pool.FreeList.Count(), 400);
}

// Stands in for a pool user whose high-mark handler calls back into the queue. It records how
// often it ran and what PeekRun reported at that moment; run starts at -1, which no peek on this
// queue yields.
struct PeekFromHandler {
  TZUVQueueFlat* queue;
  int calls = 0;
  int32_t run = -1;
  static void High(void* data) {
    auto* self = static_cast<PeekFromHandler*>(data);
    ++self->calls;
    // Takes the queue's lock: this would hang if Drop still held it.
    self->queue->PeekRun(self->run);
  }
};

TEST(ZuvQueueFlat, DropReturnsBlocksOutsideTheQueueLock) {
  TObxPoolBuffers pool(64, 8);  // high mark 6
  TZUVQueueFlat q(10, &pool);
  PeekFromHandler h{&q};
  pool.SetOnFreeHigh(&PeekFromHandler::High, &h);
  void* blocks[8];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 8), 8);
  for (void* b : blocks) ASSERT_TRUE(PutCopy(q, DataRecord(b)));
  // The free count goes from 0 to 7 and passes the high mark of 6 once, hence one call. The run of
  // 1 shows that all seven records had left the queue before the handler ran.
  q.Drop(7);
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.run, 1);  // one record left, seen from inside the handler
}

TEST(ZuvQueueFlat, ClearReleasesTextsListsAndBlocks) {
  TObxPoolBuffers pool(64, 4);
  TZUVQueueFlat q(8, &pool);
  auto list = std::make_shared<std::vector<TZUVClientRec>>(3);
  (*list)[0].ID = LongText(u'z');
  const TZUVClientsArray shared = list;
  // Leaves shared as the sole owner, so the use counts below read 2 while the queue holds the list
  // and 1 after Clear.
  list.reset();

  // Taken after the pool, the queue and the list exist, so only what the queued records hold can
  // raise the count.
  const long live_before = testsupport::LiveAllocs();
  void* blocks[2];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 2), 2);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  ASSERT_TRUE(PutCopy(q, DataRecord(blocks[0])));
  TZUVQueueFlatRecord lr;
  lr.Kind = QCMD_CLIENTSLIST;
  lr.Clients = shared;
  ASSERT_TRUE(q.Put(lr));
  EXPECT_EQ(lr.Clients, nullptr);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'b')));
  ASSERT_TRUE(PutCopy(q, DataRecord(blocks[1])));
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_GT(testsupport::LiveAllocs(), live_before);  // the queued texts

  q.Clear();
  EXPECT_EQ(testsupport::LiveAllocs(), live_before);  // every text released
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.PlayStartCount(), 0);
  EXPECT_EQ(q.PlayStopCount(), 0);
  EXPECT_EQ(pool.FreeList.Count(), 4);
}

// A list of n entries whose first ID names it.
TZUVClientsArray NamedList(char16_t name, size_t n = 1) {
  // n must be at least 1, since the first entry is written next. The ID is a single character
  // because Drain prints just that one.
  auto list = std::make_shared<std::vector<TZUVClientRec>>(n);
  (*list)[0].ID = std::u16string(1, name);
  return list;
}

// Offers a list through PutClientList and checks the state of the record for both outcomes, so the
// tests only have to assert the result. The local record shares the caller's array, and on refusal
// that extra reference ends with this function.
bool PutList(TZUVQueueFlat& q, const TZUVClientsArray& list, int32_t keep_free = 0) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_CLIENTSLIST;
  r.Clients = list;
  const bool ok = q.PutClientList(r, keep_free);
  // Taken: the record is emptied as by Put; refused: left whole.
  EXPECT_EQ(r.Kind, ok ? QCMD_NONE : QCMD_CLIENTSLIST);
  EXPECT_EQ(r.Clients == nullptr, ok);
  return ok;
}

// The queue's records as letters: S start, E stop, D data, and the first ID
// of each list.
std::string Drain(TZUVQueueFlat& q) {
  // Takes records until Get fails, so the queue is empty afterwards. Blocks of data records are
  // not given back to a pool; the tests that use this have queues without one. A list must have a
  // first entry with a nonempty ID.
  std::string out;
  TZUVQueueFlatRecord r;
  while (q.Get(r)) {
    switch (r.Kind) {
      case QCMD_PLAY_START:
        out += 'S';
        break;
      case QCMD_PLAY_STOP:
        out += 'E';
        break;
      case QCMD_PLAY_DATA:
        out += 'D';
        break;
      case QCMD_CLIENTSLIST:
        out += static_cast<char>((*r.Clients)[0].ID[0]);
        break;
      default:
        out += '?';
    }
  }
  return out;
}

TEST(ZuvQueueFlat, NewerClientListReplacesTheOneWaitingBehindTheHead) {
  TZUVQueueFlat q(8, nullptr);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  TZUVClientsArray older = NamedList(u'a', 1000);
  ASSERT_TRUE(PutList(q, older));
  ASSERT_TRUE(PutCopy(q, StopRecord(1)));
  // One reference is the test's, the other the queue's. It drops to 1 when the next list takes
  // over the slot.
  EXPECT_EQ(older.use_count(), 2);
  ASSERT_TRUE(PutList(q, NamedList(u'b')));
  // The older array is released at once, and no slot was used.
  EXPECT_EQ(older.use_count(), 1);
  EXPECT_EQ(q.Count(), 3);
  ASSERT_TRUE(PutList(q, NamedList(u'c')));
  EXPECT_EQ(q.Count(), 3);
  // The replacement keeps the place of the list it replaces, ahead of the stop that was queued
  // later, so the order is start, c, stop.
  EXPECT_EQ(Drain(q), "ScE");
  // The waiting list was taken: the next one is a record of its own.
  ASSERT_TRUE(PutCopy(q, StopRecord(2)));
  ASSERT_TRUE(PutList(q, NamedList(u'd')));
  ASSERT_TRUE(PutList(q, NamedList(u'e')));
  EXPECT_EQ(Drain(q), "Ee");
}

TEST(ZuvQueueFlat, ClientListAtTheHeadIsNeverChanged) {
  TZUVQueueFlat q(8, nullptr);
  const TZUVClientsArray first = NamedList(u'a');
  ASSERT_TRUE(PutList(q, first));
  int32_t run = 0;
  const TZUVQueueFlatRecord* head = q.PeekRun(run);
  ASSERT_NE(head, nullptr);
  // The list at the head may be in use through a peeked pointer, so b becomes a record of its own.
  // c then finds b waiting behind the head and replaces it, which leaves two records.
  ASSERT_TRUE(PutList(q, NamedList(u'b')));
  ASSERT_TRUE(PutList(q, NamedList(u'c')));
  // The consumer's peeked record still holds its list.
  EXPECT_EQ(head->Clients, first);
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(Drain(q), "ac");
}

TEST(ZuvQueueFlat, ClientListRoomRules) {
  // A new record needs more than keep_free free slots; a replacement needs
  // none, even in a full queue.
  TZUVQueueFlat q(3, nullptr);
  ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
  // Two slots are free and keep_free is 2, so there is no room beyond the reserve. With keep_free
  // 1 the next call passes, as 2 is more than 1.
  EXPECT_FALSE(PutList(q, NamedList(u'a'), 2));
  ASSERT_TRUE(PutList(q, NamedList(u'b'), 1));
  ASSERT_TRUE(PutCopy(q, StopRecord(1)));
  EXPECT_EQ(q.FreeCount(), 0);
  ASSERT_TRUE(PutList(q, NamedList(u'c'), 2));
  EXPECT_EQ(Drain(q), "ScE");
  // Full, with the only list at the head: refused.
  for (char16_t n : {u'd', u'e', u'f'}) ASSERT_TRUE(PutList(q, NamedList(n)));
  // d went to the head, e was added behind it and f replaced e.
  EXPECT_EQ(q.Count(), 2);
  ASSERT_TRUE(PutCopy(q, StopRecord(2)));
  TZUVQueueFlatRecord taken;
  // Taking d moves f to the head, where it may no longer be replaced. The next stop fills the last
  // slot, so g can neither replace f nor get a slot of its own.
  ASSERT_TRUE(q.Get(taken));
  ASSERT_TRUE(PutCopy(q, StopRecord(3)));
  EXPECT_EQ(q.FreeCount(), 0);
  EXPECT_FALSE(PutList(q, NamedList(u'g')));
  EXPECT_EQ(Drain(q), "fEE");
}

TEST(ZuvQueueFlat, RingKeepsNoMemoryOfTakenRecords) {
  TZUVQueueFlat q(2, nullptr);
  const long live_before = testsupport::LiveAllocs();
  {
    TZUVQueueFlatRecord out = StartRecord(u'b');  // the consumer's record holds texts
    // Counted while out holds its six texts. After the put and the get it holds six others, so an
    // equal count means the old ones were freed; had Get swapped them into the slot, the count
    // would be higher.
    const long with_out = testsupport::LiveAllocs();
    ASSERT_TRUE(PutCopy(q, StartRecord(u'a')));
    ASSERT_TRUE(q.Get(out));
    EXPECT_EQ(out.Talker.ID, LongText(u'a'));
    // The old texts of out are gone, not parked in the ring slot.
    EXPECT_EQ(testsupport::LiveAllocs(), with_out);
    // A record of another kind empties the receiver's texts.
    TZUVQueueFlatRecord stop = StopRecord(4);
    ASSERT_TRUE(q.Put(stop));
    ASSERT_TRUE(q.Get(out));
    EXPECT_EQ(out.Kind, QCMD_PLAY_STOP);
    EXPECT_TRUE(out.Talker.ID.empty());
    EXPECT_TRUE(out.Talker.DS.empty());
    EXPECT_FALSE(out.Talker.Muted);
    EXPECT_EQ(out.Waits, 7u);
  }
  // The queue is still alive here, so its slots must hold no texts either.
  EXPECT_EQ(testsupport::LiveAllocs(), live_before);
}

TEST(ZuvQueueFlat, RecordsMoveWithoutAllocating) {
  TZUVQueueFlat q(4, nullptr);
  TZUVQueueFlatRecord start = StartRecord(u'a');
  TZUVQueueFlatRecord list;
  list.Kind = QCMD_CLIENTSLIST;
  list.Clients = std::make_shared<const std::vector<TZUVClientRec>>(2);
  const TZUVClientRec* const list_data = list.Clients->data();
  const char16_t* const id_data = start.Talker.ID.data();
  TZUVQueueFlatRecord out_start;
  TZUVQueueFlatRecord out_list;

  const long news_before = testsupport::AllocCount();
  // Results are kept in variables and checked later, so that only the queue calls lie between the
  // two counter readings.
  const bool put1 = q.Put(start);
  const bool put2 = q.Put(list);
  const bool got1 = q.Get(out_start);
  const bool got2 = q.GetArray(&out_list, 1) == 1;
  const long news = testsupport::AllocCount() - news_before;

  EXPECT_TRUE(put1 && put2 && got1 && got2);
  EXPECT_EQ(news, 0);
  EXPECT_EQ(out_start.Talker.ID.data(), id_data);  // the same storage, moved
  EXPECT_EQ(out_list.Clients->data(), list_data);
  // A count of 1 shows that neither the producer's record nor a ring slot still shares the list.
  EXPECT_EQ(out_list.Clients.use_count(), 1);
  EXPECT_TRUE(start.Talker.ID.empty());
}

TEST(ZuvQueueFlat, BlocksChangeHandsWithoutAllocating) {
  TObxPoolBuffers pool(BlockSizeForRate(48000), 750);
  TObxPoolFifo fifo(&pool, 250);
  TZUVQueueFlat q(1500, &pool);
  void* blocks[5];
  fifo.PushArray(blocks, 0);  // the FIFO's first storage block exists already
  const long news_before = testsupport::AllocCount();
  for (int round = 0; round < 100; ++round) {
    const int32_t n = pool.FreeList.GetArray(blocks, 5);
    for (int32_t i = 0; i < n; ++i) {
      TZUVQueueFlatRecord r = DataRecord(blocks[i]);
      q.Put(r);
    }
    // Each round queues five blocks; three go back to the pool here, and the other two travel
    // through the FIFO and return with PutArray. The pool is therefore full again at the end.
    q.Drop(3);
    TZUVQueueFlatRecord r;
    while (q.Get(r)) fifo.Push(r.Block);
    void* back[5];
    const int32_t m = fifo.PopArray(back, 5);
    pool.FreeList.PutArray(back, m);
  }
  const long news = testsupport::AllocCount() - news_before;
  EXPECT_EQ(news, 0);
  EXPECT_EQ(pool.FreeList.Count(), 750);
}

// Two producers and one consumer pass blocks of one pool through a flat
// queue and a pool FIFO. Each block carries its producer and a running
// number; the consumer checks that every producer's numbers only grow along
// each path, which fails when a block is handed to a second user while the
// first still holds it (the later number shows up twice). A mark per block
// catches two users working on it at the same moment.
TEST(ZuvQueueFlatThreaded, BlocksAreConserved) {
  constexpr int32_t kBlocks = 750;
  constexpr int kRuns = 1500;
  TObxPoolBuffers pool(BlockSizeForRate(8000), kBlocks);
  // Much smaller than the number of records the producers offer, so puts can be refused and the
  // path back to the pool is used too.
  TZUVQueueFlat queue(64, &pool);
  // Held by pointer so that it can be destroyed, and its blocks returned, before the pool is
  // counted.
  auto fifo = std::make_unique<TObxPoolFifo>(&pool, 16);
  std::vector<std::atomic<int>> marks(kBlocks);
  std::atomic<int> producers_left{2};
  // The worker threads only set this flag; it is checked after they have been joined.
  std::atomic<bool> failed{false};

  auto index_of = [&](void* b) {
    // The byte offset divided by the block size. With blocks of 1296 bytes, the address Memory +
    // 2592 gives index 2.
    return static_cast<size_t>((static_cast<uint8_t*>(b) - pool.Memory) / pool.BlockSize);
  };
  // Claims the block for user (1, 2: producers, 3: consumer) while it works
  // on it, and gives the claim up afterwards.
  auto claim = [&](void* b, int user) {
    int expected = 0;
    // The exchange succeeds only from 0, so a block that another user is working on is detected
    // instead of overwritten.
    if (!marks[index_of(b)].compare_exchange_strong(expected, user)) failed = true;
  };
  auto unclaim = [&](void* b, int user) {
    int expected = user;
    if (!marks[index_of(b)].compare_exchange_strong(expected, 0)) failed = true;
  };
  auto stamp = [](void* b) {
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  };

  auto producer = [&](int id) {
    uint64_t seq = 0;
    void* taken[8];
    for (int run = 0; run < kRuns; ++run) {
      TZUVQueueFlatRecord start = StartRecord(id == 1 ? u'a' : u'n');
      queue.Put(start);
      // Cycles through 1 to 8, the size of taken. The pool may hand out fewer or none, so
      // everything below goes by n.
      const int32_t want = 1 + run % 8;
      const int32_t n = pool.FreeList.GetArray(taken, want);
      for (int32_t i = 0; i < n; ++i) {
        claim(taken[i], id);
        // The producer's id fills the upper 32 bits and its running number the lower: producer 2's
        // fifth block gets 0x200000005. Numbers start at 1, above the 0 that last begins with.
        const uint64_t v = (static_cast<uint64_t>(id) << 32) | ++seq;
        std::memcpy(taken[i], &v, sizeof v);
        std::memset(static_cast<uint8_t*>(taken[i]) + 8, id, 56);
        // The claim has to end before the block is passed on, or the consumer's own claim would
        // fail on a correct handover.
        unclaim(taken[i], id);
      }
      // Every third run goes through the FIFO, the others through the queue. The consumer may see
      // the two paths in any relative order, which is why it tracks the numbers for each path
      // separately.
      if (run % 3 == 0) {
        fifo->PushArray(taken, n);
      } else {
        for (int32_t i = 0; i < n; ++i) {
          TZUVQueueFlatRecord data = DataRecord(taken[i]);
          if (!queue.Put(data)) pool.FreeList.Put(data.Block);  // refused: back to the pool
        }
      }
      TZUVQueueFlatRecord stop = StopRecord(static_cast<uint32_t>(run));
      queue.Put(stop);
    }
    // Comes after the producer's last put, so a count of 0 means that nothing more will be added.
    producers_left.fetch_sub(1);
  };

  uint64_t last[2][3] = {};  // [path][producer]
  auto check = [&](void* b, int path) {
    claim(b, 3);
    const uint64_t v = stamp(b);
    const int id = static_cast<int>(v >> 32);
    const uint64_t seq = v & 0xffffffffu;
    // Numbers must grow but may skip: blocks that were refused, dropped or sent along the other
    // path leave gaps. The id is tested first, so a damaged stamp does not index outside last.
    if (id < 1 || id > 2 || seq <= last[path][id]) failed = true;
    if (id >= 1 && id <= 2) last[path][id] = seq;
    for (int k = 8; k < 64; ++k) {
      if (static_cast<uint8_t*>(b)[k] != id) failed = true;
    }
    unclaim(b, 3);
  };

  auto consumer = [&] {
    TZUVQueueFlatRecord recs[16];
    void* back[32];
    for (uint64_t pass = 0;; ++pass) {
      // Must be read before looking at the queue and the FIFO. Read afterwards, it could turn true
      // just after a last record arrived behind an empty look, and the loop would end with work
      // left.
      const bool done = producers_left.load() == 0;
      bool worked = false;
      int32_t run = 0;
      const TZUVQueueFlatRecord* head = queue.PeekRun(run);
      if (head != nullptr) {
        worked = true;
        int32_t got = 0;
        // Passes rotate through the ways of taking: a single get, one run, a mixed batch and a
        // drop. Using head after PeekRun has returned works because this thread alone removes
        // records.
        switch (pass % 4) {
          case 0:
            got = queue.Get(recs[0]) ? 1 : 0;
            break;
          case 1:
            got = queue.GetArray(recs, std::min(run, 16));
            break;
          case 2:
            got = queue.GetArray(recs, 16);
            break;
          default:
            // Drops either the whole data run or up to three records of mixed kinds. The queue
            // itself returns these blocks to the pool, so got stays 0 and nothing is checked.
            queue.Drop(head->Kind == QCMD_PLAY_DATA ? run : 3);
            break;
        }
        int32_t nback = 0;
        for (int32_t i = 0; i < got; ++i) {
          if (recs[i].Kind != QCMD_PLAY_DATA) continue;
          check(recs[i].Block, 0);
          back[nback++] = recs[i].Block;
          // The record is reused in later passes and should not keep naming a block that is about
          // to go back to the pool.
          recs[i].Block = nullptr;
        }
        if (pass % 2 == 0) {
          for (int32_t i = 0; i < nback; ++i) pool.FreeList.Put(back[i]);
        } else if (nback > 0) {
          pool.FreeList.PutArray(back, nback);
        }
      }
      const int32_t popped = fifo->PopArray(back, 32);
      if (popped > 0) {
        worked = true;
        for (int32_t i = 0; i < popped; ++i) check(back[i], 1);
        pool.FreeList.PutArray(back, popped);
      }
      if (!worked) {
        // Ends only when the producers had finished before this pass and the pass found both paths
        // empty.
        if (done) break;
        std::this_thread::yield();
      }
    }
  };

  std::thread p1(producer, 1);
  std::thread p2(producer, 2);
  std::thread c(consumer);
  p1.join();
  p2.join();
  c.join();

  EXPECT_FALSE(failed.load());
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(queue.PlayStartCount(), 0);
  EXPECT_EQ(queue.PlayStopCount(), 0);
  fifo.reset();  // returns anything it still holds
  ASSERT_EQ(pool.FreeList.Count(), kBlocks);

  std::vector<void*> all(kBlocks + 1);
  // Asks for one block too many, so a surplus would show up in the returned count. The unused last
  // entry is then removed.
  ASSERT_EQ(pool.FreeList.GetArray(all.data(), kBlocks + 1), kBlocks);
  all.pop_back();
  std::set<void*> distinct;
  for (void* b : all) {
    const auto off = static_cast<uint8_t*>(b) - pool.Memory;
    ASSERT_GE(off, 0);
    ASSERT_LT(off, static_cast<ptrdiff_t>(kBlocks) * pool.BlockSize);
    ASSERT_EQ(off % pool.BlockSize, 0);
    distinct.insert(b);
  }
  // The right count alone could hide one block returned twice and another lost; distinct addresses
  // rule that out.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kBlocks));
  for (const auto& m : marks) EXPECT_EQ(m.load(), 0);
}

}  // namespace
