// The loop locker: decides, for each received private message, whether an
// automatic reply is allowed, so that two auto-answering clients cannot
// answer each other without end. The same text from the same sender is let
// through once and then refused for the lock time. Owned and used by the
// protocol thread only (no lock).
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_zuv_classes.h"

class TZUVCLILoopLocker;

// Most keys the locker holds. Entries are removed only by Expire, which the
// protocol thread does not reach while the server keeps sending, so a stream
// of distinct private messages would otherwise grow the locker without
// bound. A new key that finds it full is refused (no automatic reply).
constexpr int32_t kLoopLockerMaxEntries = 1024;

// One key's state.
struct TZUVCLILoopLockerData {
  TZUVCLILoopLocker* Owner = nullptr;
  int32_t Count = 1;  // 1 when made and when unlocked
  bool Locked = false;
  uint32_t Time = 0;  // tick of the last lock or unlock
};

class TZUVCLILoopLocker {
 public:
  // Hold time = LoopDetectionTime x 1000 ms, lock time = LoopProtectionTime
  // x 1000 ms (a negative time counts as 0); the detection count is kept but
  // no decision uses it.
  explicit TZUVCLILoopLocker(const TZUVMessageParams& message);
  ~TZUVCLILoopLocker();
  TZUVCLILoopLocker(const TZUVCLILoopLocker&) = delete;
  TZUVCLILoopLocker& operator=(const TZUVCLILoopLocker&) = delete;

  // The sender's UTF-16LE units as bytes, the byte 3 and the raw text,
  // padded with zero bytes to whole 8-byte words.
  static std::string MakeKey(const std::u16string& sender, const std::string& raw);

  // True when an automatic reply is allowed: a new key (stored locked, while
  // there is room), an unlocked key (locked again), or a locked key whose
  // lock time has passed (relocked at now). False for a locked key within
  // its lock time and for a new key when the locker is full. Ticks are
  // compared wrap-safely.
  bool CheckAndLock(const std::u16string& sender, const std::string& raw, uint32_t now);
  // Ages every entry: an unlocked one at least the hold time old is deleted;
  // a locked one at least the lock time old is unlocked (time := now).
  void Expire(uint32_t now);

  int32_t Count() const { return entries_.Count(); }
  uint32_t HoldTime() const { return hold_time_; }  // ms
  uint32_t LockTime() const { return lock_time_; }  // ms
  int32_t DetectionCount() const { return detection_count_; }
  // The entry of a key, or nullptr (owned by the locker).
  const TZUVCLILoopLockerData* Find(const std::u16string& sender, const std::string& raw) const;

 private:
  TZUVSortedAnsiStringList entries_;  // key -> TZUVCLILoopLockerData*, owned
  uint32_t hold_time_;
  uint32_t lock_time_;
  int32_t detection_count_;
};
