// The bounded flat queue of play records through which the protocol thread
// hands received speech (start, audio blocks, stop) and client lists to the
// engine. Like the FIFOs it wakes nobody: the producer wakes the consumer
// after each put.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/obx_zuv_client_rec.h"

class TObxPoolBuffers;

enum TZUVQueueCommandType : uint8_t {
  QCMD_NONE = 0,
  QCMD_PLAY_START = 1,
  QCMD_PLAY_STOP = 2,
  QCMD_PLAY_DATA = 3,
  QCMD_CLIENTSLIST = 4,
};

// "NONE", "PLAY_START", "PLAY_STOP", "PLAY_DATA", "CLIENT_LIST"; an empty
// text for a value outside the enumeration.
std::string ZUVQueueCommandTypeText(TZUVQueueCommandType kind);

// One record; the fields of other kinds stay zero (empty).
struct TZUVQueueFlatRecord {
  TZUVQueueCommandType Kind = QCMD_NONE;
  // QCMD_PLAY_START: the talking client (six texts and five bytes are set).
  TZUVClientRec Talker;
  // QCMD_PLAY_DATA: one block of the queue's pool, owned by the record.
  void* Block = nullptr;
  // QCMD_PLAY_STOP: statistics of the ended reception.
  uint32_t Duration = 0;  // end tick - start tick, ms
  uint32_t AudioMs = 0;   // blocks x 40
  uint32_t Passes = 0;    // main-loop passes of the protocol thread
  uint32_t Waits = 0;     // main-loop waits of the protocol thread
  // The reception was cut off by the link's loss rather than ended by the
  // server: its end is the loss's to handle (no end-of-reception sound).
  bool CutOff = false;
  // QCMD_CLIENTSLIST: the list, shared by reference.
  TZUVClientsArray Clients;
};

// A ring of records allocated once. Any thread may call any operation; each
// takes the queue's lock. Lock order: the queue's lock, then the pool's free
// list. Records are moved in and out, never copied. Blocks still queued when
// the queue is destroyed are not returned to the pool: Clear it first.
class TZUVQueueFlat {
 public:
  // A capacity below 0 becomes 0. The pool is not owned and must outlive
  // every Drop and Clear.
  TZUVQueueFlat(int32_t capacity, TObxPoolBuffers* pool);
  TZUVQueueFlat(const TZUVQueueFlat&) = delete;
  TZUVQueueFlat& operator=(const TZUVQueueFlat&) = delete;

  // Moves the record in when there is room and returns true: the fields of
  // its kind go into the queue (talker texts, block, counters or list), and
  // the caller's record is left with kind QCMD_NONE and those fields empty.
  // A refused record is left whole with the caller (block and texts
  // included), so the producer can give the block back to the pool.
  bool Put(TZUVQueueFlatRecord& record);

  // Hands over a client list (record.Kind QCMD_CLIENTSLIST). Only the newest
  // list matters to the consumer, so when the last list put still waits
  // behind the head, that record takes this list in its place (no slot is
  // used, the order of the other records stays) and the older array's
  // reference is released before the call returns. The head record is never
  // changed, since the consumer may be reading it through PeekRun; a list
  // at the head, or none waiting, gets a new record, put only while more
  // than keep_free slots are free. True when the list went in (the record is
  // then emptied as by Put); false leaves the record whole with the caller.
  bool PutClientList(TZUVQueueFlatRecord& record, int32_t keep_free = 0);

  // The head record and the number of records from the head that share its
  // kind; nullptr and 0 when empty. The pointer stays valid until the
  // consumer takes or drops that record (one consumer only).
  const TZUVQueueFlatRecord* PeekRun(int32_t& run);

  // Moves the head record into record (fields of other kinds are emptied);
  // false when empty.
  bool Get(TZUVQueueFlatRecord& record);
  // Moves up to n records from the head into records under one lock hold;
  // returns how many.
  int32_t GetArray(TZUVQueueFlatRecord* records, int32_t n);

  // Discards up to n records from the head. Blocks go back to the pool in
  // batches of up to 128, with one PutArray after each lock hold.
  void Drop(int32_t n);
  // Discards every record, one per lock hold; blocks go back with Put
  // (which raises when the pool's free list is already full).
  void Clear();

  int32_t Capacity() const { return capacity_; }
  // Snapshots, readable from any thread.
  int32_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Slots still free (capacity - count), a snapshot. A sole producer may rely
  // on it: only the consumer changes the count meanwhile, and it only frees.
  int32_t FreeCount() const { return capacity_ - count_.load(std::memory_order_acquire); }
  int32_t PlayStartCount() const { return play_start_count_.load(std::memory_order_relaxed); }
  int32_t PlayStopCount() const { return play_stop_count_.load(std::memory_order_relaxed); }

 private:
  // Put with the lock held.
  bool PutLocked(TZUVQueueFlatRecord& record);
  // Takes the head record out of the ring into out (lock held).
  void TakeHead(TZUVQueueFlatRecord& out);

  // Written under lock_, read without it.
  std::atomic<int32_t> play_start_count_{0};
  std::atomic<int32_t> play_stop_count_{0};
  std::atomic<int32_t> count_{0};
  const int32_t capacity_;
  std::vector<TZUVQueueFlatRecord> records_;
  int32_t write_index_ = 0;
  int32_t read_index_ = 0;
  // The slot of the last client list put, -1 once it was taken.
  int32_t last_list_index_ = -1;
  TObxPoolBuffers* const pool_;
  std::mutex lock_;
};
