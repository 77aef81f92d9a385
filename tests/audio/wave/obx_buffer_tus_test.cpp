// The unlocked byte ring: capacity rounding, wrap-around copies, the two
// refusals with their texts, positions back to the start when it empties.
#include "audio/wave/obx_buffer_tus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ObxBufferTus, CapacityIsRaisedToEightAndRoundedUpToEight) {
  const struct {
    int32_t asked, got;
  } cases[] = {{-5, 8},  {0, 8},   {1, 8},           {8, 8},        {9, 16},
               {15, 16}, {16, 16}, {131072, 131072}, {16380, 16384}};
  for (const auto& c : cases) {
    TObxBufferThreadUnSafe ring(c.asked);
    EXPECT_EQ(ring.Capacity(), c.got) << c.asked;
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.Free(), c.got);
  }
}

// A script of writes and reads on a 16-byte ring: each step's count and
// positions afterwards. Bytes come out in the order they went in.
TEST(ObxBufferTus, WritesAndReadsWrapAroundTheEnd) {
  TObxBufferThreadUnSafe ring(16);
  const struct {
    char op;  // 'w' write, 'r' read
    int32_t n;
    int32_t count, read_pos, write_pos;
  } steps[] = {
      {'w', 10, 10, 0, 10},  //
      {'r', 6, 4, 6, 10},    //
      {'w', 9, 13, 6, 3},    // wraps: 6 bytes to the end, 3 at the start
      {'r', 12, 1, 2, 3},    // wraps while reading
      {'w', 0, 1, 2, 3},     // nothing
      {'r', -1, 1, 2, 3},    // nothing
      {'r', 1, 0, 0, 0},     // empty: both positions back to the start
      {'w', 16, 16, 0, 0},   // full
      {'r', 16, 0, 0, 0},
  };
  std::string in;
  std::string out;
  char next = 'a';
  for (const auto& s : steps) {
    if (s.op == 'w') {
      std::string bytes;
      for (int32_t i = 0; i < s.n; ++i) bytes += next++;
      ring.Write(bytes.data(), s.n);
      in += bytes;
    } else {
      std::string bytes(s.n > 0 ? static_cast<size_t>(s.n) : 0, '?');
      ring.Read(&bytes[0], s.n);
      out += bytes;
    }
    EXPECT_EQ(ring.Count(), s.count) << s.op << s.n;
    EXPECT_EQ(ring.ReadPos(), s.read_pos) << s.op << s.n;
    EXPECT_EQ(ring.WritePos(), s.write_pos) << s.op << s.n;
  }
  EXPECT_EQ(out, in);
}

TEST(ObxBufferTus, RefusesTooMuchWithItsTextsAndKeepsWhatItHolds) {
  TObxBufferThreadUnSafe ring(8);
  ring.Write("abcdef", 6);
  try {
    ring.Write("xyz", 3);
    FAIL() << "no exception";
  } catch (const EObxBufferNotEnoughtFreeSpace& e) {
    EXPECT_STREQ(e.what(), "Not enough free space in buffer");
  }
  char buf[8] = {};
  try {
    ring.Read(buf, 7);
    FAIL() << "no exception";
  } catch (const EObxBufferNotEnoughtData& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer");
  }
  EXPECT_EQ(ring.Count(), 6);
  ring.Read(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(ObxBufferTus, ClearEmptiesAndRewinds) {
  TObxBufferThreadUnSafe ring(8);
  ring.Write("abcde", 5);
  char buf[2];
  ring.Read(buf, 2);
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_EQ(ring.ReadPos(), 0);
  EXPECT_EQ(ring.WritePos(), 0);
  ring.Write("12345678", 8);
  char all[8];
  ring.Read(all, 8);
  EXPECT_EQ(std::string(all, 8), "12345678");
}

}  // namespace
