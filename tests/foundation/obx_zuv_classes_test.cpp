/*
 * Pins zero-padded word keys, the two lists built for them and for plain pointers, and the
 * duration text functions. Keys made by MakeWordKey are ordered by CompareWordKeys, and the sorted
 * list keeps its entries in that order so that Find can give a position for hits and misses. The
 * duration tests go from text to parts to seconds and back again. Expected values are written out
 * by hand, except in the random-key and round-trip tests.
 */
#include "foundation/containers/obx_zuv_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a string from byte values, zeros included, at which a plain C literal would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (const int c : b) s += static_cast<char>(c);
  return s;
}

// ---- Word keys

TEST(WordKeys, PaddingToWholeWords) {
  EXPECT_EQ(MakeWordKey(""), "");
  EXPECT_EQ(MakeWordKey("abc"), std::string("abc\0\0\0\0\0", 8));
  // A text that already fills whole words gets no padding, and an empty text gives no word at all;
  // nine bytes grow to sixteen.
  EXPECT_EQ(MakeWordKey("abcdefgh"), "abcdefgh");
  EXPECT_EQ(MakeWordKey("abcdefghi"), std::string("abcdefghi\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(MakeWordKeyBuf("xyz", 3), std::string("xyz\0\0\0\0\0", 8));
  EXPECT_EQ(MakeWordKeyBuf("xyz", 0), "");
  EXPECT_EQ(MakeWordKeyBuf("xyz", -4), "");
  // A zero byte inside the text stays.
  EXPECT_EQ(MakeWordKeyBuf("a\0b", 3), std::string("a\0b\0\0\0\0\0", 8));
}

TEST(WordKeys, WordsCompareAsLittleEndianNumbers) {
  // Differing only in the last byte of the word: that byte decides first,
  // against the byte-wise order of the first one.
  const std::string a = Bytes({2, 0, 0, 0, 0, 0, 0, 1});
  const std::string b = Bytes({1, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_GT(a, b);  // byte-wise
  // As little-endian numbers a is 0x0100000000000002 and b is 0x0200000000000001, so a is the
  // smaller one.
  EXPECT_EQ(CompareWordKeys(a, b), -1);
  EXPECT_EQ(CompareWordKeys(b, a), 1);
  EXPECT_EQ(CompareWordKeys(a, a), 0);
  // High bit bytes are unsigned.
  EXPECT_EQ(CompareWordKeys(MakeWordKey("\xFF"), MakeWordKey("\x01")), 1);
  // Equal words: the lengths decide.
  const std::string one = MakeWordKey("abcdefgh");
  const std::string two = MakeWordKey("abcdefgh12");
  // The padded keys are 8 and 16 bytes long with an equal first word, so the result is the length
  // difference, 8 - 16. Callers can rely on the sign but not on the size of the result.
  EXPECT_EQ(CompareWordKeys(one, two), -8);
  EXPECT_EQ(CompareWordKeys(two, one), 8);
  EXPECT_EQ(CompareWordKeys("", one), -8);
}

// ---- Sorted list

TEST(SortedAnsiStringList, AddKeepsTheWordOrder) {
  TZUVSortedAnsiStringList list(1);
  // A requested capacity of 1 is raised to the minimum of 4.
  EXPECT_EQ(list.Capacity(), 4);
  std::vector<std::string> keys;
  // The fixed seed gives the same keys on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string text(1 + rng() % 20, ' ');
    // Takes the low byte of each number, so keys can hold zero and high-bit bytes.
    for (char& c : text) c = static_cast<char>(rng());
    keys.push_back(MakeWordKey(text));
  }
  // Byte order differs from the list's word order; it serves here to bring equal keys together for
  // unique, since Add throws on a duplicate.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Sized before the first Add, so the element addresses stored in the list stay valid.
  std::vector<int> values(shuffled.size());
  for (size_t i = 0; i < shuffled.size(); ++i) {
    list.Add(shuffled[i], &values[i]);
    EXPECT_GE(list.Capacity(), list.Count());
  }
  ASSERT_EQ(list.Count(), static_cast<int32_t>(keys.size()));
  for (int32_t i = 1; i < list.Count(); ++i) {
    EXPECT_LT(CompareWordKeys(list.Key(i - 1), list.Key(i)), 0) << i;
  }
  for (size_t i = 0; i < shuffled.size(); ++i) {
    const int32_t at = list.IndexOf(shuffled[i]);
    ASSERT_GE(at, 0);
    EXPECT_EQ(list.Key(at), shuffled[i]);
    EXPECT_EQ(list.GetValue(shuffled[i]), &values[i]);
    EXPECT_EQ(list.Value(at), &values[i]);
  }
  EXPECT_EQ(list.IndexOf(MakeWordKey("not there at all, surely")), -1);
  EXPECT_EQ(list.GetValue(MakeWordKey("not there at all, surely")), nullptr);
}

TEST(SortedAnsiStringList, DuplicatesAndAddIfNew) {
  TZUVSortedAnsiStringList list(8);
  int a = 1, b = 2, c = 3, d = 4;
  list.Add(MakeWordKey("A"), &a);
  list.Add(MakeWordKey("B"), &b);
  list.Add(MakeWordKey("C"), &c);
  ASSERT_EQ(list.IndexOf(MakeWordKey("C")), 2);
  try {
    list.Add(MakeWordKey("B"), &d);
    ADD_FAILURE() << "no exception";
  } catch (const EObxObjectDuplicateString& e) {
    EXPECT_STREQ(e.what(), "Duplicate string");
  }
  // C is at index 2 and comes back as -(2 + 1). The added one keeps a match at index 0 apart from
  // a successful insert at 0.
  EXPECT_EQ(list.AddIfNew(MakeWordKey("C"), &d), -3);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetValue(MakeWordKey("C")), &c);
  EXPECT_EQ(list.AddIfNew(MakeWordKey("D"), &d), 3);
  EXPECT_EQ(list.Count(), 4);
}

TEST(SortedAnsiStringList, FindGivesTheInsertPosition) {
  TZUVSortedAnsiStringList list(4);
  // A null value is accepted. GetValue also gives nullptr for a missing key, so Find or IndexOf
  // must be used to tell the two apart.
  for (const char* k : {"b", "d", "f"}) list.Add(MakeWordKey(k), nullptr);
  int32_t index = -1;
  EXPECT_FALSE(list.Find(MakeWordKey("a"), index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(list.Find(MakeWordKey("e"), index));
  // "e" belongs between "d" at 1 and "f" at 2, so it would be inserted at 2.
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find(MakeWordKey("g"), index));
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(list.Find(MakeWordKey("d"), index));
  EXPECT_EQ(index, 1);
}

TEST(SortedAnsiStringList, DeleteClearAndIndexErrors) {
  TZUVSortedAnsiStringList list(4);
  for (const char* k : {"a", "b", "c", "d", "e", "f"}) list.Add(MakeWordKey(k), nullptr);
  list.Delete(0);
  // After the first delete the entries are b to f, so index 4 is "f".
  list.Delete(4);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Key(0), MakeWordKey("b"));
  EXPECT_EQ(list.Key(3), MakeWordKey("e"));
  EXPECT_THROW(list.Delete(4), EObxObjectException);
  EXPECT_THROW(list.Key(-1), EObxObjectException);
  // With four entries the append position is 4, so 5 would leave a gap and is refused.
  EXPECT_THROW(list.Insert(5, MakeWordKey("z"), nullptr), EObxObjectException);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear also gives back the room that six entries had needed.
  EXPECT_EQ(list.Capacity(), 4);
  EXPECT_EQ(list.IndexOf(MakeWordKey("b")), -1);
  list.SetCapacity(100);
  EXPECT_EQ(list.Capacity(), 100);
  list.SetCapacity(0);
  EXPECT_EQ(list.Capacity(), 4);
}

// ---- Object list

TEST(ZuvObjectList, AppendsSearchesBackwardsAndDeletes) {
  TZUVObjectList list(8);
  EXPECT_EQ(list.Capacity(), 8);
  // Left uninitialized because the list handles the addresses and never reads the ints.
  int items[100];
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list.Add(&items[i]), i);
  EXPECT_EQ(list.Add(&items[5]), 100);  // the same item twice
  EXPECT_EQ(list.Count(), 101);
  EXPECT_GE(list.Capacity(), 101);
  EXPECT_EQ(list.IndexOf(&items[5]), 100);  // from the end backwards
  EXPECT_EQ(list.IndexOf(&items[6]), 6);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  list.Delete(100);
  EXPECT_EQ(list.IndexOf(&items[5]), 5);
  // Later entries move down by one, so the second item is now at index 0.
  list.Delete(0);
  EXPECT_EQ(list.Get(0), &items[1]);
  EXPECT_EQ(list.Count(), 99);
  EXPECT_THROW(list.Delete(99), EObxObjectException);
  TZUVObjectList small(0);
  EXPECT_EQ(small.Capacity(), 4);
}

// ---- Durations

TEST(Durations, ParseTable) {
  // The first row is 86400 + 7200 + 180 + 4 = 93784. A number without a unit at the end counts as
  // seconds, so 1h30 is 3630. Nine digits before a unit pass and ten fail, while a bare 2147483647
  // is accepted. Failing rows hold a 0 that is not compared.
  const struct {
    const char16_t* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {u"1d02h03m04s", true, 93784},
      {u"90", true, 90},
      {u" 90", true, 90},
      {u"90 ", true, 90},
      {u"1h30", true, 3630},
      {u"2H 15", true, 7215},
      {u"1y1o", true, 34186464},
      {u"1Y 1O", true, 34186464},
      {u"0s", true, 0},
      {u"5 m", false, 0},   // the blank makes 5 seconds, then 'm' has no digits
      {u"1s 2", false, 0},  // seconds twice
      {u"999999999s", true, 999999999},
      {u"2147483647", true, 2147483647},
      {u"-5", false, 0},
      {u"1h1h", false, 0},
      {u"h", false, 0},
      {u"1234567890s", false, 0},
      {u"1x", false, 0},
      {u"", false, 0},
      {u"   ", false, 0},
      {u"1d\u00A0", false, 0},  // a no-break space is no blank here
      {u"1h-5m", false, 0},
  };
  for (const auto& c : cases) {
    TDurationParts parts;
    const std::u16string text = c.text;
    EXPECT_EQ(ParseDuration(text, parts), c.ok) << std::string(text.begin(), text.end());
    if (c.ok) {
      EXPECT_EQ(DurationToSeconds(parts), c.seconds) << std::string(text.begin(), text.end());
    }
  }
}

TEST(Durations, PartsAndSecondsOnly) {
  TDurationParts parts;
  ASSERT_TRUE(ParseDuration(u"1d02h03m04s", parts));
  EXPECT_EQ(parts.Days, 1u);
  EXPECT_EQ(parts.Hours, 2u);
  EXPECT_EQ(parts.Minutes, 3u);
  EXPECT_EQ(parts.Seconds, 4u);
  EXPECT_FALSE(DurationIsSecondsOnly(parts));
  ASSERT_TRUE(ParseDuration(u"45s", parts));
  EXPECT_TRUE(DurationIsSecondsOnly(parts));
  // A failed parse keeps what was filled so far.
  EXPECT_FALSE(ParseDuration(u"3h7q", parts));
  EXPECT_EQ(parts.Hours, 3u);
  // The parse before this one left 45 here, so a zero shows that the parts are reset at the start
  // and that the 7 with the unknown unit was not stored.
  EXPECT_EQ(parts.Seconds, 0u);
  // The largest parts stay far inside 64 bits.
  TDurationParts max;
  max.Years = max.Months = max.Days = max.Hours = max.Minutes = max.Seconds = 0xFFFFFFFFu;
  // The factors add up to 34276525 seconds, and the product is about 1.5e17 against a limit of
  // about 9.2e18.
  EXPECT_EQ(DurationToSeconds(max), 4294967295LL * (31556736LL + 2629728 + 86400 + 3600 + 60 + 1));

  SecondsToParts(93784, parts);
  // Splitting seconds goes no higher than days, so years stay 0 however large the value is.
  EXPECT_EQ(parts.Years, 0u);
  EXPECT_EQ(parts.Days, 1u);
  EXPECT_EQ(parts.Hours, 2u);
  EXPECT_EQ(parts.Minutes, 3u);
  EXPECT_EQ(parts.Seconds, 4u);
  SecondsToParts(-1, parts);
  EXPECT_EQ(DurationToSeconds(parts), 0);
}

TEST(Durations, FormatTable) {
  // The highest unit that is not zero starts the text without padding, and each lower unit follows
  // with two digits, even when zero. Days are not turned into months or years, hence 400d;
  // negative input is treated as 0.
  const struct {
    int64_t seconds;
    const char16_t* text;
  } cases[] = {
      {93784, u"1d02h03m04s"},
      {3723, u"1h02m03s"},
      {63, u"1m03s"},
      {5, u"5s"},
      {0, u"0s"},
      {86400, u"1d00h00m00s"},
      {36000, u"10h00m00s"},
      {600, u"10m00s"},
      {-7, u"0s"},
      {86400LL * 400 + 59, u"400d00h00m59s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondsToDurationText(c.seconds), std::u16string(c.text)) << c.seconds;
  }
}

TEST(Durations, FormattedTextParsesBack) {
  // Covers both sides of the minute, hour and day steps. The last value prints nine digits of
  // days, the longest number the parser accepts before a unit.
  for (const int64_t s : {0LL, 1LL, 59LL, 60LL, 3599LL, 3600LL, 86399LL, 86400LL, 93784LL,
                          999999999LL, 86400LL * 999999999}) {
    TDurationParts parts;
    ASSERT_TRUE(ParseDuration(SecondsToDurationText(s), parts)) << s;
    EXPECT_EQ(DurationToSeconds(parts), s);
  }
}

}  // namespace
