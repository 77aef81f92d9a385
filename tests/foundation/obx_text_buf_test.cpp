/*
 * Checks a growable byte buffer handled through free functions on a TTextBuf record. The record
 * may start zeroed or go through TextBufInit; the append calls grow it on demand, and TextBufFree
 * returns it to the zeroed state. While it has storage, Length stays below Capacity and a NUL
 * follows the last byte, which ExpectTerminated checks after many of the steps. Other tests pin
 * the capacity arithmetic, tagged and length-prefixed output, the size limit and the transfer of
 * ownership on a move.
 */
#include "foundation/text/obx_text_buf.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/base/obx_exception.h"

namespace {

// Copies by Length rather than up to the first NUL, so bytes after an embedded NUL are compared
// too.
std::string Text(const TTextBuf& b) {
  return std::string(b.Data, static_cast<size_t>(b.Length));
}

// The invariant every operation keeps on a buffer with storage.
void ExpectTerminated(const TTextBuf& b) {
  ASSERT_NE(b.Data, nullptr);
  EXPECT_LT(b.Length, b.Capacity);
  EXPECT_EQ(b.Data[b.Length], '\0');
}

}  // namespace

// Requests below 64 count as 64; then 31 is added and the sum rounded down to a multiple of 16.
// For 65 that is exactly 96, for 1000 it is 1031, down to 1024.
TEST(TextBuf, InitCapacity) {
  struct Case {
    int32_t n, capacity;
  } const cases[] = {{0, 80}, {-3, 80}, {64, 80}, {65, 96}, {256, 272}, {1000, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    TTextBuf b;
    TextBufInit(b, c.n);
    EXPECT_EQ(b.Capacity, c.capacity);
    EXPECT_EQ(b.Length, 0);
    ExpectTerminated(b);
  }
}

TEST(TextBuf, GrowthRule) {
  TTextBuf b;
  TextBufInit(b, 0);
  const char* before = b.Data;
  for (int i = 0; i < 79; ++i) TextBufAppendChar(b, 'a');
  EXPECT_EQ(b.Capacity, 80);  // 79 bytes and the NUL fit
  EXPECT_EQ(b.Data, before);
  TextBufAppendChar(b, 'b');  // 80 + 20 + 31 = 131, down to 128
  EXPECT_EQ(b.Capacity, 128);
  EXPECT_EQ(Text(b), std::string(79, 'a') + "b");
  ExpectTerminated(b);
  // The argument is the total length to hold, not an amount to add to the 80 bytes already there.
  TextBufGrow(b, 1000);  // 1000 + 250 + 31 = 1281, down to 1280
  EXPECT_EQ(b.Capacity, 1280);
  EXPECT_EQ(Text(b), std::string(79, 'a') + "b");
  TextBufGrow(b, 10);  // never shrinks
  EXPECT_EQ(b.Capacity, 1280);
}

TEST(TextBuf, ZeroedRecordGrowsOnFirstUse) {
  TTextBuf b;
  EXPECT_EQ(b.Data, nullptr);
  TextBufClear(b);
  TextBufDropTrailingCR(b);
  TextBufAppend(b, "abc", 3);
  EXPECT_EQ(b.Capacity, 32);  // 3 + 0 + 31 = 34, down to 32
  EXPECT_EQ(Text(b), "abc");
  ExpectTerminated(b);

  TTextBuf c;
  // Even a length of 0 makes a zeroed record allocate, since the closing NUL needs a byte to live
  // in. TextBufClear above leaves Data null instead.
  TextBufSetLength(c, 0);
  ExpectTerminated(c);
  EXPECT_EQ(c.Length, 0);
}

TEST(TextBuf, LengthOperations) {
  TTextBuf b;
  TextBufInit(b, 0);
  TextBufAppend(b, "hello", 5);
  // Shortening writes the NUL at index 3, over the second l. That is why the text reads hel, NUL,
  // o once the length is 5 again.
  TextBufSetLength(b, 3);
  EXPECT_EQ(Text(b), "hel");
  ExpectTerminated(b);
  TextBufSetLength(b, 5);  // the bytes in between stay, the NUL at 3 included
  EXPECT_EQ(Text(b), std::string("hel\0o", 5));
  // 200 is beyond the capacity of 80, so the block is replaced and the old bytes must be carried
  // over. The bytes after them are not checked.
  TextBufSetLength(b, 200);
  EXPECT_EQ(b.Length, 200);
  ExpectTerminated(b);
  EXPECT_EQ(std::string(b.Data, 5), std::string("hel\0o", 5));
  TextBufSetLength(b, -4);
  EXPECT_EQ(b.Length, 0);
  ExpectTerminated(b);

  // TextBufExtend adds room at the end and counts it in Length at once; the caller then fills the
  // bytes. Zero and negative amounts change nothing.
  TextBufExtend(b, 3);
  EXPECT_EQ(b.Length, 3);
  ExpectTerminated(b);
  b.Data[0] = 'x';
  b.Data[1] = 'y';
  b.Data[2] = 'z';
  TextBufExtend(b, 0);
  TextBufExtend(b, -7);
  EXPECT_EQ(Text(b), "xyz");

  const int32_t cap = b.Capacity;
  TextBufClear(b);
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.Capacity, cap);
  ExpectTerminated(b);

  TextBufFree(b);
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0);
  EXPECT_EQ(b.Length, 0);
  TextBufInit(b, 10);
  TextBufZero(b);
  EXPECT_EQ(b.Data, nullptr);
}

TEST(TextBuf, Appends) {
  TTextBuf b;
  TextBufInit(b, 0);
  // INT32_MIN has no positive counterpart in 32 bits, so it is the value that plain negation would
  // get wrong.
  TextBufAppendInt(b, INT32_MIN);
  TextBufAppendChar(b, ' ');
  TextBufAppendInt(b, 0);
  TextBufAppendChar(b, ' ');
  TextBufAppendInt(b, 42);
  TextBufAppend(b, "ignored", 0);
  TextBufAppend(b, "ignored", -1);
  TextBufAppendCRLF(b);
  EXPECT_EQ(Text(b), "-2147483648 0 42\r\n");
  TextBufClear(b);

  TextBufAppend(b, "line\r\r", 6);
  // Each call removes at most one CR, so two calls are needed here and the third finds nothing to
  // remove.
  TextBufDropTrailingCR(b);
  EXPECT_EQ(Text(b), "line\r");
  TextBufDropTrailingCR(b);
  EXPECT_EQ(Text(b), "line");
  TextBufDropTrailingCR(b);
  EXPECT_EQ(Text(b), "line");
  ExpectTerminated(b);

  // Embedded NULs are bytes like any other.
  TextBufClear(b);
  TextBufAppend(b, "a\0b", 3);
  EXPECT_EQ(Text(b), std::string("a\0b", 3));
}

TEST(TextBuf, Tagged) {
  TTextBuf b;
  // The value is copied as it is, without escaping < or &.
  TextBufAppendTagged(b, "ID", "a<b>&c");
  EXPECT_EQ(Text(b), "<ID>a<b>&c</ID>");
  TextBufClear(b);
  TextBufAppendTagged(b, "MS", "");
  EXPECT_EQ(Text(b), "<MS></MS>");
  TextBufClear(b);
  // The tag is packed with its first character in the low byte, so V in bits 0 to 7 and X in bits
  // 8 to 15 give VX. The three-letter form puts its third character in bits 16 to 23.
  TextBufAppendTagged2(b, static_cast<uint16_t>('V' | ('X' << 8)), "1.2");
  EXPECT_EQ(Text(b), "<VX>1.2</VX>");
  TextBufClear(b);
  TextBufAppendTagged3(b, 'A' | ('B' << 8) | ('C' << 16), "v");
  EXPECT_EQ(Text(b), "<ABC>v</ABC>");
  ExpectTerminated(b);
}

// The header is the size in hex text. Below 128 it is two digits; from 128 on, the first byte is
// 80 hex plus the number of size bytes, which follow with the highest first. So 300, or 012C hex,
// needs two bytes and gives 82012C.
TEST(TextBuf, TlvHeaders) {
  struct Case {
    size_t size;
    const char* header;
  } const cases[] = {
      {0, "00"},
      {5, "05"},
      {127, "7F"},
      {128, "8180"},
      {200, "81C8"},
      {255, "81FF"},
      {256, "820100"},
      {300, "82012C"},
      {65535, "82FFFF"},
      {65536, "83010000"},
      {16777215, "83FFFFFF"},
      {16777216, "8401000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string value(c.size, '\0');
    // A repeating alphabet makes a shifted or shortened copy visible, which a uniform fill would
    // hide.
    for (size_t i = 0; i < c.size; ++i) value[i] = static_cast<char>('a' + i % 26);
    TTextBuf b;
    TextBufAppendChar(b, '>');
    TextBufAppendTlv(b, 'N', value);
    EXPECT_EQ(Text(b), ">N" + std::string(c.header) + value);
    ExpectTerminated(b);
  }
}

TEST(TextBuf, LimitRaisesAndLeavesBufferUnchanged) {
  TTextBuf b;
  EXPECT_THROW(TextBufInit(b, kTextBufMaxLength + 1), EOutOfMemory);
  EXPECT_EQ(b.Data, nullptr);
  TextBufAppend(b, "abc", 3);
  const char* data = b.Data;
  const int32_t cap = b.Capacity;
  // In 32-bit arithmetic these sums wrap; they must fail before anything
  // changes.
  EXPECT_THROW(TextBufExtend(b, INT32_MAX), EOutOfMemory);
  // Length is 3 here, so the sum is kTextBufMaxLength + 1, the smallest total that must be
  // refused.
  EXPECT_THROW(TextBufExtend(b, kTextBufMaxLength - 2), EOutOfMemory);
  EXPECT_THROW(TextBufGrow(b, INT32_MAX), EOutOfMemory);
  EXPECT_THROW(TextBufSetLength(b, INT32_MAX), EOutOfMemory);
  // The source holds far fewer bytes than the stated count, so the limit has to be checked before
  // anything is read from it.
  EXPECT_THROW(TextBufAppend(b, "x", INT32_MAX), EOutOfMemory);
  EXPECT_EQ(b.Data, data);
  EXPECT_EQ(b.Capacity, cap);
  EXPECT_EQ(Text(b), "abc");
  ExpectTerminated(b);
  // A corrupted negative Length is refused instead of writing before Data.
  b.Length = -2;
  EXPECT_THROW(TextBufAppendChar(b, 'x'), EOutOfMemory);
  b.Length = 3;
}

TEST(TextBuf, MoveTransfersStorage) {
  TTextBuf a;
  TextBufAppend(a, "moved", 5);
  const char* data = a.Data;
  TTextBuf b(std::move(a));
  EXPECT_EQ(a.Data, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Length, 0);
  EXPECT_EQ(b.Data, data);
  EXPECT_EQ(Text(b), "moved");
  TTextBuf c;
  TextBufAppend(c, "old", 3);
  c = std::move(b);
  EXPECT_EQ(c.Data, data);
  EXPECT_EQ(b.Data, nullptr);  // NOLINT(bugprone-use-after-move)
  // a and b are empty and c owns the block; ASan reports a double free or a
  // leak otherwise.
}
