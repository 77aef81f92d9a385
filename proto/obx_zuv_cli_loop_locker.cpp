/*
 * Each sender and text pair becomes one key in a sorted list, whose value is a heap record owned
 * by the locker. CheckAndLock creates or relocks records as messages come in, while Expire must be
 * called repeatedly to move them from locked to unlocked to deleted. Both measure age from the
 * record's single Time field.
 */
#include "proto/obx_zuv_cli_loop_locker.h"

#include <memory>

#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/time/obx_tick.h"

namespace {

uint32_t SecondsToMs(int32_t seconds) {
  if (seconds <= 0) return 0;
  // Widened before multiplying, since 32 bits would overflow; from 4294968 seconds up the result
  // is capped at UINT32_MAX.
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  return ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

TZUVCLILoopLocker::TZUVCLILoopLocker(const TZUVMessageParams& message)
    : entries_(8),
      hold_time_(SecondsToMs(message.LoopDetectionTime)),
      lock_time_(SecondsToMs(message.LoopProtectionTime)),
      detection_count_(message.LoopDetectionCount) {}

TZUVCLILoopLocker::~TZUVCLILoopLocker() {
  for (int32_t i = 0; i < entries_.Count(); ++i) {
    delete static_cast<TZUVCLILoopLockerData*>(entries_.Value(i));
  }
}

std::string TZUVCLILoopLocker::MakeKey(const std::u16string& sender, const std::string& raw) {
  std::string key = UnicodeToRawBytes(sender);
  key.reserve(key.size() + 1 + raw.size() + 8);
  key += '\x03';
  key += raw;
  return MakeWordKey(key);
}

bool TZUVCLILoopLocker::CheckAndLock(const std::u16string& sender, const std::string& raw,
                                     uint32_t now) {
  std::string key = MakeKey(sender, raw);
  int32_t index;
  if (!entries_.Find(key, index)) {
    if (entries_.Count() >= kLoopLockerMaxEntries) return false;
    auto data = std::make_unique<TZUVCLILoopLockerData>();
    data->Owner = this;
    data->Count = 1;
    data->Locked = true;
    data->Time = now;
    // The unique_ptr keeps ownership until the insert has succeeded, so a throw here leaks
    // nothing.
    entries_.Insert(index, key, data.get());
    data.release();
    return true;
  }
  auto* data = static_cast<TZUVCLILoopLockerData*>(entries_.Value(index));
  if (!data->Locked) {
    data->Locked = true;
    data->Time = now;
    return true;
  }
  // A refusal leaves Time alone, so repeats don't prolong the lock: locked at 1000 with 5000 ms,
  // 5999 is refused and 6000 passes.
  if (TicksElapsed(data->Time, now) < lock_time_) return false;
  data->Time = now;
  return true;
}

void TZUVCLILoopLocker::Expire(uint32_t now) {
  // Backwards, so a deletion doesn't shift entries still to be visited.
  for (int32_t i = entries_.Count() - 1; i >= 0; --i) {
    auto* data = static_cast<TZUVCLILoopLockerData*>(entries_.Value(i));
    const uint32_t age = TicksElapsed(data->Time, now);
    if (!data->Locked) {
      if (age >= hold_time_) {
        entries_.Delete(i);
        delete data;
      }
    } else if (age >= lock_time_) {
      data->Locked = false;
      // Restarting the clock gives the unlocked entry a full hold time before a later call deletes
      // it.
      data->Time = now;
      data->Count = 1;
    }
  }
}

const TZUVCLILoopLockerData* TZUVCLILoopLocker::Find(const std::u16string& sender,
                                                     const std::string& raw) const {
  return static_cast<const TZUVCLILoopLockerData*>(entries_.GetValue(MakeKey(sender, raw)));
}
