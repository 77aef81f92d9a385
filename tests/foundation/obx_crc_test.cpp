/*
 * Checks the CRC-16 and CRC-32 functions against fixed check values, empty, null and
 * negative-length input, UTF-16 text, and zlib. The first argument is a seed or the result of an
 * earlier call, so a long text can be hashed in pieces, and the tests hold both uses to the same
 * answers. The fixed cases pin the exact results. The random comparison then covers many lengths,
 * start offsets and seeds, with zlib's own function fetched at run time.
 */
#include "foundation/checksums/obx_crc.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// zlib's crc32, loaded at run time so the test needs no extra link library.
using ZlibCrc32Fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);

ZlibCrc32Fn LoadZlibCrc32() {
  void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  // A missing library and a missing symbol both come out as null, so the caller needs one check.
  // The handle stays open, which keeps the returned pointer valid.
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<ZlibCrc32Fn>(dlsym(lib, "crc32"));
}

const std::string kCheck = "123456789";

}  // namespace

TEST(Crc16, CheckValues) {
  struct Case {
    uint16_t initial;
    std::string data;
    uint16_t expected;
  };
  const Case cases[] = {
      {0, kCheck, 0xBB3D},      // CRC-16/ARC check value
      {0xB745, "abc", 0xB25E},  // the start-status record's seed
      {0xB745, "", 0xB745},
      {0x1234, "", 0x1234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc16(c.initial, c.data.data(), static_cast<int32_t>(c.data.size())), c.expected)
        << c.data;
  }
}

TEST(Crc16, EmptyOrNullKeepsInitial) {
  EXPECT_EQ(Crc16(0xABCD, nullptr, 5), 0xABCD);
  EXPECT_EQ(Crc16(0xABCD, "x", 0), 0xABCD);
  EXPECT_EQ(Crc16(0xABCD, "x", -3), 0xABCD);
}

TEST(Crc32, CheckValueAndContinuation) {
  EXPECT_EQ(Crc32(0, kCheck.data(), 9), 0xCBF43926u);
  // The text is split 4 + 5: "1234" gives the first result and "56789" continues from it, which
  // must equal one pass over all nine bytes.
  const uint32_t first = Crc32(0, kCheck.data(), 4);
  EXPECT_EQ(Crc32(first, kCheck.data() + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32A(0, kCheck), 0xCBF43926u);
  EXPECT_EQ(Crc32A(Crc32A(0, "1234"), "56789"), 0xCBF43926u);
}

TEST(Crc32, EmptyOrNullKeepsPrevious) {
  EXPECT_EQ(Crc32(0x71BC4C4D, nullptr, 10), 0x71BC4C4Du);
  EXPECT_EQ(Crc32(0x71BC4C4D, "abc", 0), 0x71BC4C4Du);
  EXPECT_EQ(Crc32(0x71BC4C4D, "abc", -1), 0x71BC4C4Du);
  EXPECT_EQ(Crc32A(0xFFFFFFFF, ""), 0xFFFFFFFFu);
  EXPECT_EQ(Crc32U(5, u""), 5u);
}

TEST(Crc32, Utf16TextIsHashedAsLittleEndianBytes) {
  // "1" U+4E2D as UTF-16LE: 31 00 2D 4E.
  const unsigned char bytes[] = {0x31, 0x00, 0x2D, 0x4E};
  EXPECT_EQ(Crc32U(0, u"1\u4E2D"), Crc32(0, bytes, 4));
  EXPECT_EQ(Crc32U(0xFFFFFFFF, u"1\u4E2D"), Crc32(0xFFFFFFFF, bytes, 4));
  // The length 6 is given because the text holds zero bytes, at which a plain C string would end
  // after "1". The pieces are separate literals since \0 followed by the digit 2 would be read as
  // one octal escape.
  const std::string wide_check(
      "1\0"
      "2\0"
      "3\0",
      6);
  EXPECT_EQ(Crc32U(0, u"123"), Crc32A(0, wide_check));
}

TEST(Crc32, EqualsZlibOnRandomBuffers) {
  const ZlibCrc32Fn zcrc = LoadZlibCrc32();
  ASSERT_NE(zcrc, nullptr) << "libz.so.1 not loadable";
  std::mt19937 rng(20240229);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 5000);
  std::uniform_int_distribution<int> offset(0, 7);
  // The longest length, 5000, plus the largest offset, 7, still lies within the 5008 bytes.
  std::vector<uint8_t> buf(5000 + 8);
  for (int round = 0; round < 300; ++round) {
    for (auto& b : buf) b = static_cast<uint8_t>(byte(rng));
    // The first 20 rounds take the lengths 0 to 19 in turn, so the short tails are certain to be
    // covered; later rounds draw the length at random.
    const int len = round < 20 ? round : length(rng);
    const uint8_t* p = buf.data() + offset(rng);  // unaligned starts too
    // Every third round starts from zero; the others start from a random previous value and so
    // test continuation as well.
    const uint32_t seed = round % 3 == 0 ? 0u : static_cast<uint32_t>(rng());
    const auto expected = static_cast<uint32_t>(zcrc(seed, p, static_cast<unsigned>(len)));
    EXPECT_EQ(Crc32(seed, p, len), expected) << "len " << len << " seed " << seed;
  }
}
