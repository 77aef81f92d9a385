// The two small containers of the Zuv code and the duration texts.
// TZUVSortedAnsiStringList maps 8-bit word keys to pointers by binary search
// (the loop locker, the protocol's no-play list, text list files);
// TZUVObjectList is an unsorted list of pointers (the radio interfaces'
// lines). ParseDuration and SecondsToDurationText read and write texts such
// as "1d02h03m04s" for the settings, the command line, the server-info texts
// and the command channel. One owner, one thread at a time; the duration
// routines are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"

// Failures of the Zuv containers.
class EObxObjectException : public Exception {
 public:
  using Exception::Exception;
};
// Add of a key that is already there: "Duplicate string".
class EObxObjectDuplicateString : public EObxObjectException {
 public:
  EObxObjectDuplicateString() : EObxObjectException("Duplicate string") {}
  using EObxObjectException::EObxObjectException;
};

// ---- Word keys: whole numbers of 8-byte words.

// The text padded with zero bytes to the next multiple of 8 (unchanged when
// it already is one; "" stays "").
std::string MakeWordKey(const std::string& text);
// The same from a buffer; a length below 1 gives "".
std::string MakeWordKeyBuf(const void* bytes, int32_t length);
// Compares the first min(length a, length b) / 8 words of both keys, each
// read as an unsigned 64-bit little-endian number (so within a word the
// last byte weighs most): -1 or 1 at the first unequal word; when all are
// equal, length a - length b.
int32_t CompareWordKeys(const std::string& a, const std::string& b);

// Count and capacity of the Zuv containers; SetCapacity is each one's own.
class TZUVCounterClass {
 public:
  virtual ~TZUVCounterClass() = default;
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  virtual void SetCapacity(int32_t n) = 0;

 protected:
  // The capacity after one step of growth: +4 below 9, +16 up to 64, then
  // a quarter more.
  static int32_t GrownCapacity(int32_t capacity);

  int32_t count_ = 0;
  int32_t capacity_ = 0;
};

// Word keys (built with MakeWordKey) with one pointer each, sorted by
// CompareWordKeys. The list never owns the pointers.
class TZUVSortedAnsiStringList : public TZUVCounterClass {
 public:
  explicit TZUVSortedAnsiStringList(int32_t initial_capacity);

  // max(n, Count()), at least 4.
  void SetCapacity(int32_t n) override;
  // Index of the key, or -1.
  int32_t IndexOf(const std::string& key) const;
  // The key's pointer, or nullptr.
  void* GetValue(const std::string& key) const;
  // True with the key's index, or false with the index where it would go.
  bool Find(const std::string& key, int32_t& index) const;
  // Inserts at index (0 .. Count(), else EObxObjectException), moving later
  // entries up. The caller keeps the order (Find gives the place).
  void Insert(int32_t index, const std::string& key, void* value);
  // Inserts in order and returns the index; a present key raises
  // EObxObjectDuplicateString and changes nothing.
  int32_t Add(const std::string& key, void* value);
  // Inserts in order and returns the index (>= 0); for a present key
  // returns -(its index + 1) and changes nothing.
  int32_t AddIfNew(const std::string& key, void* value);
  // Removes the entry at index (else EObxObjectException).
  void Delete(int32_t index);
  // Removes every entry; the capacity goes back to 4.
  void Clear();

  // The entry at index (0 .. Count() - 1, else EObxObjectException).
  const std::string& Key(int32_t index) const;
  void* Value(int32_t index) const;

 private:
  struct TEntry {
    std::string Key;
    void* Value;
  };
  void CheckIndex(int32_t index) const;

  std::vector<TEntry> entries_;
};

// Pointers in insertion order; the list never owns them.
class TZUVObjectList : public TZUVCounterClass {
 public:
  explicit TZUVObjectList(int32_t initial_capacity);

  // max(n, Count(), 4).
  void SetCapacity(int32_t n) override;
  // The item at index; the caller keeps index within 0 .. Count() - 1.
  void* Get(int32_t index) const { return items_[static_cast<size_t>(index)]; }
  // Appends; returns the index.
  int32_t Add(void* item);
  // Index of the item, searching from the last one backwards, or -1.
  int32_t IndexOf(const void* item) const;
  // Removes the item at index (else EObxObjectException), moving later ones down.
  void Delete(int32_t index);

 private:
  std::vector<void*> items_;
};

// ---- Durations

// Counts of a duration, in this order.
struct TDurationParts {
  uint32_t Years = 0;
  uint32_t Months = 0;
  uint32_t Days = 0;
  uint32_t Hours = 0;
  uint32_t Minutes = 0;
  uint32_t Seconds = 0;
};

// A whole decimal number (TryParseIntW) is seconds, a negative one fails.
// Otherwise numbers of up to 9 digits, each followed by its unit y, o
// (months), d, h, m or s (either case) or by a blank (seconds); blanks
// between them are skipped; digits at the end are seconds. A unit given
// twice, a unit without digits, a tenth digit or any other character fails,
// and so does a text without any number. The parts start at 0; on failure
// they keep what was filled so far.
bool ParseDuration(const std::u16string& text, TDurationParts& parts);
// Years, months, days, hours and minutes are all 0.
bool DurationIsSecondsOnly(const TDurationParts& parts);
// years x 31556736 + months x 2629728 + days x 86400 + hours x 3600 +
// minutes x 60 + seconds (a year is 365.24 days, a month a twelfth of it).
int64_t DurationToSeconds(const TDurationParts& parts);
// Days, hours, minutes and seconds (years and months 0). A negative count
// gives all 0; days stop at 4294967295.
void SecondsToParts(int64_t seconds, TDurationParts& parts);
// "1d02h03m04s": leading zero units left out, the first unit unpadded, the
// later ones two digits; the seconds always ("0s", "5s", "1m03s").
std::u16string SecondsToDurationText(int64_t seconds);
