/*
 * Keeps byte-string keys in a sorted array searched by halving, next to a plain pointer list and
 * conversions between durations and text. Keys are first padded to whole 8-byte words so that they
 * can be compared a word at a time. Both lists hold a count and a capacity beside their vector,
 * grow by one shared rule, and must change the count together with the vector. Duration text is
 * parsed into separate units, while seconds are split into days and smaller units for display.
 */
#include "foundation/containers/obx_zuv_classes.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/base/obx_format.h"
#include "foundation/text/obx_types.h"

namespace {

constexpr int32_t kMinCapacity = 4;
// Far above any list the program keeps; growth past it is refused.
constexpr int32_t kMaxCapacity = 1 << 28;

[[noreturn]] void RaiseIndexError(int32_t index) {
  throw EObxObjectException(Format("List index out of bounds (%d)", index));
}

// The copy avoids an unaligned read, and the little-endian conversion gives the same key order on
// every host.
uint64_t WordAt(const std::string& key, size_t word) {
  uint64_t v;
  std::memcpy(&v, key.data() + word * 8, 8);
  return le64toh(v);
}

}  // namespace

// ---- Word keys

std::string MakeWordKey(const std::string& text) {
  // The padding is zero bytes, so texts that differ only in zero bytes within the last word get
  // the same key: "ab" and "ab" plus one zero byte are one key.
  std::string key = text;
  const size_t rest = key.size() % 8;
  if (rest != 0) key.append(8 - rest, '\0');
  return key;
}

std::string MakeWordKeyBuf(const void* bytes, int32_t length) {
  if (length < 1 || bytes == nullptr) return std::string();
  return MakeWordKey(std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// Both keys must already be padded, since bytes past the last whole word are not compared. The
// order is not alphabetical: the last byte of a word weighs most, so "ba" (0x6162) comes before
// "ab" (0x6261). When the shared words are equal, the shorter key comes first.
int32_t CompareWordKeys(const std::string& a, const std::string& b) {
  const size_t words = std::min(a.size(), b.size()) / 8;
  for (size_t i = 0; i < words; ++i) {
    const uint64_t x = WordAt(a, i);
    const uint64_t y = WordAt(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  const int64_t d = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  // Clamped because a size difference beyond 32 bits could change its sign in the cast.
  return static_cast<int32_t>(std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// ---- TZUVCounterClass

int32_t TZUVCounterClass::GrownCapacity(int32_t capacity) {
  // Starting from 4 the steps are 8, 12, 28, 44, 60, 76, 95. The sum is done in 64 bits, and a
  // step past the limit is cut to the limit once; growing from there raises EOutOfMemory.
  int64_t c = capacity;
  if (c < 9) {
    c += 4;
  } else if (c <= 64) {
    c += 16;
  } else {
    c += c / 4;
  }
  if (c > kMaxCapacity) {
    if (capacity >= kMaxCapacity) throw EOutOfMemory();
    c = kMaxCapacity;
  }
  return static_cast<int32_t>(c);
}

// ---- TZUVSortedAnsiStringList

TZUVSortedAnsiStringList::TZUVSortedAnsiStringList(int32_t initial_capacity) {
  SetCapacity(initial_capacity);
}

void TZUVSortedAnsiStringList::SetCapacity(int32_t n) {
  // The capacity never falls below the entries present or below kMinCapacity, and an oversized
  // request is cut to kMaxCapacity without an error.
  const int32_t c = std::min(std::max({n, count_, kMinCapacity}), std::max(kMaxCapacity, count_));
  if (c == capacity_) return;
  if (c < capacity_) {
    // A vector's reserve never shrinks, so the spare storage is given up before the smaller
    // capacity is reserved.
    entries_.shrink_to_fit();
  }
  entries_.reserve(static_cast<size_t>(c));
  capacity_ = c;
}

void TZUVSortedAnsiStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= count_) RaiseIndexError(index);
}

bool TZUVSortedAnsiStringList::Find(const std::string& key, int32_t& index) const {
  int32_t lo = 0;
  int32_t hi = count_ - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t c = CompareWordKeys(entries_[static_cast<size_t>(mid)].Key, key);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  // On a miss lo is the place where the key would keep the order, which Add and AddIfNew pass on
  // to Insert.
  index = lo;
  return false;
}

int32_t TZUVSortedAnsiStringList::IndexOf(const std::string& key) const {
  int32_t index = 0;
  return Find(key, index) ? index : -1;
}

void* TZUVSortedAnsiStringList::GetValue(const std::string& key) const {
  int32_t index = 0;
  return Find(key, index) ? entries_[static_cast<size_t>(index)].Value : nullptr;
}

// The order of the keys is not checked here: an index other than the one Find gave would break
// later binary searches.
void TZUVSortedAnsiStringList::Insert(int32_t index, const std::string& key, void* value) {
  if (index < 0 || index > count_) RaiseIndexError(index);
  if (count_ == capacity_) SetCapacity(GrownCapacity(capacity_));
  entries_.insert(entries_.begin() + index, TEntry{key, value});
  ++count_;
}

int32_t TZUVSortedAnsiStringList::Add(const std::string& key, void* value) {
  int32_t index = 0;
  if (Find(key, index)) throw EObxObjectDuplicateString();
  Insert(index, key, value);
  return index;
}

int32_t TZUVSortedAnsiStringList::AddIfNew(const std::string& key, void* value) {
  int32_t index = 0;
  // A present key is reported as a negative number, shifted by one so that index 0 stays distinct:
  // 0 gives -1 and 2 gives -3. The value passed in is not stored.
  if (Find(key, index)) return -(index + 1);
  Insert(index, key, value);
  return index;
}

void TZUVSortedAnsiStringList::Delete(int32_t index) {
  CheckIndex(index);
  entries_.erase(entries_.begin() + index);
  --count_;
}

void TZUVSortedAnsiStringList::Clear() {
  if (count_ == 0) return;
  entries_.clear();
  // The count must be zero before SetCapacity, which would otherwise keep room for the old
  // entries; the capacity then drops to kMinCapacity.
  count_ = 0;
  SetCapacity(0);
}

// The reference points into the array, so adding or deleting entries can invalidate it.
const std::string& TZUVSortedAnsiStringList::Key(int32_t index) const {
  CheckIndex(index);
  return entries_[static_cast<size_t>(index)].Key;
}

void* TZUVSortedAnsiStringList::Value(int32_t index) const {
  CheckIndex(index);
  return entries_[static_cast<size_t>(index)].Value;
}

// ---- TZUVObjectList

TZUVObjectList::TZUVObjectList(int32_t initial_capacity) {
  SetCapacity(initial_capacity);
}

void TZUVObjectList::SetCapacity(int32_t n) {
  const int32_t c = std::min(std::max({n, count_, kMinCapacity}), std::max(kMaxCapacity, count_));
  if (c == capacity_) return;
  if (c < capacity_) items_.shrink_to_fit();
  items_.reserve(static_cast<size_t>(c));
  capacity_ = c;
}

int32_t TZUVObjectList::Add(void* item) {
  if (count_ == capacity_) SetCapacity(GrownCapacity(capacity_));
  items_.push_back(item);
  return count_++;
}

int32_t TZUVObjectList::IndexOf(const void* item) const {
  // Add accepts the same pointer twice, and searching from the end finds the one added last.
  for (int32_t i = count_ - 1; i >= 0; --i) {
    if (items_[static_cast<size_t>(i)] == item) return i;
  }
  return -1;
}

void TZUVObjectList::Delete(int32_t index) {
  if (index < 0 || index >= count_) RaiseIndexError(index);
  items_.erase(items_.begin() + index);
  --count_;
}

// ---- Durations

bool ParseDuration(const std::u16string& text, TDurationParts& parts) {
  parts = TDurationParts();
  int32_t whole = 0;
  if (TryParseIntW(text, whole)) {
    if (whole < 0) return false;
    parts.Seconds = static_cast<uint32_t>(whole);
    return true;
  }
  uint32_t* const slots[] = {&parts.Years, &parts.Months,  &parts.Days,
                             &parts.Hours, &parts.Minutes, &parts.Seconds};
  enum { kYears, kMonths, kDays, kHours, kMinutes, kSeconds };
  bool given[6] = {false, false, false, false, false, false};
  bool any = false;
  uint32_t value = 0;
  int32_t digits = 0;
  // Stores the pending number into a unit; false when the unit was given or
  // no digit precedes it.
  auto put = [&](int unit) {
    if (digits == 0 || given[unit]) return false;
    *slots[unit] = value;
    given[unit] = true;
    any = true;
    value = 0;
    digits = 0;
    return true;
  };
  for (const char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      // Nine digits always fit 32 bits.
      if (++digits > 9) return false;
      // Leading zeros count toward the nine digits too.
      value = value * 10 + static_cast<uint32_t>(c - u'0');
      continue;
    }
    if (c < 33) {
      // A space after a number closes it as seconds, so "5 m" fails: the 5 is stored as seconds
      // and the letter finds no digits.
      if (digits > 0 && !put(kSeconds)) return false;
      continue;
    }
    int unit;
    switch (c) {
      case u'y':
      case u'Y':
        unit = kYears;
        break;
      case u'o':
      case u'O':
        // Months use the letter o because m means minutes; "3mo" is refused, as no digit precedes
        // the o.
        unit = kMonths;
        break;
      case u'd':
      case u'D':
        unit = kDays;
        break;
      case u'h':
      case u'H':
        unit = kHours;
        break;
      case u'm':
      case u'M':
        unit = kMinutes;
        break;
      case u's':
      case u'S':
        unit = kSeconds;
        break;
      default:
        return false;
    }
    if (!put(unit)) return false;
  }
  if (digits > 0) return put(kSeconds);
  // Still false for text that held no number, such as one made of spaces.
  return any;
}

bool DurationIsSecondsOnly(const TDurationParts& parts) {
  return parts.Years == 0 && parts.Months == 0 && parts.Days == 0 && parts.Hours == 0 &&
         parts.Minutes == 0;
}

// A year counts as 365.24 days and a month as exactly a twelfth of it, so 12 months equal 1 year.
int64_t DurationToSeconds(const TDurationParts& parts) {
  // Each part is below 2^32, so every product and the sum stay far below
  // 2^63.
  return static_cast<int64_t>(parts.Years) * 31556736 +
         static_cast<int64_t>(parts.Months) * 2629728 + static_cast<int64_t>(parts.Days) * 86400 +
         static_cast<int64_t>(parts.Hours) * 3600 + static_cast<int64_t>(parts.Minutes) * 60 +
         static_cast<int64_t>(parts.Seconds);
}

// Years and Months stay 0, so larger spans show up as days: 2629728 seconds, one month above,
// become 30 days, 10 hours, 28 minutes and 48 seconds. Zero or negative input gives all zeros.
void SecondsToParts(int64_t seconds, TDurationParts& parts) {
  parts = TDurationParts();
  if (seconds <= 0) return;
  parts.Days = static_cast<uint32_t>(
      std::min<int64_t>(seconds / 86400, std::numeric_limits<uint32_t>::max()));
  int64_t rest = seconds % 86400;
  parts.Hours = static_cast<uint32_t>(rest / 3600);
  rest %= 3600;
  parts.Minutes = static_cast<uint32_t>(rest / 60);
  parts.Seconds = static_cast<uint32_t>(rest % 60);
}

// Units above the largest nonzero one are left out, and those below it are padded to two digits: 5
// gives "5s", 65 gives "1m05s", 3605 gives "1h00m05s".
std::u16string SecondsToDurationText(int64_t seconds) {
  TDurationParts p;
  SecondsToParts(seconds, p);
  auto number = [](uint32_t v, bool two_digits) {
    std::u16string s = Int64ToStrU(v);
    if (two_digits && s.size() < 2) s.insert(s.begin(), u'0');
    return s;
  };
  std::u16string out;
  if (p.Days > 0) out += number(p.Days, false) + u'd';
  if (p.Days != 0 || p.Hours != 0) out += number(p.Hours, p.Days != 0) + u'h';
  const bool big = p.Days != 0 || p.Hours != 0;
  if (big || p.Minutes != 0) out += number(p.Minutes, big) + u'm';
  // Seconds are written even when zero, so the text is never empty: 0 gives "0s".
  out += number(p.Seconds, big || p.Minutes != 0) + u's';
  return out;
}
