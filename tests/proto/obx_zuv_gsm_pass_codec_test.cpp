// The GSM transit frame and its extractor: the frame of a known pair byte
// for byte, CRCs against zlib's, the sample-to-byte rule at the clamp edges
// and around every embedded value, round trips with shifted samples, frames
// split across feeds at every offset, damaged frames, and the overflow.
#include "proto/obx_zuv_gsm_pass_codec.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"

namespace {

using TPair = std::vector<uint8_t>;
using TBlock = std::vector<int16_t>;

// zlib's crc32, loaded at run time so the test needs no extra link library.
using ZlibCrc32Fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);
ZlibCrc32Fn LoadZlibCrc32() {
  void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<ZlibCrc32Fn>(dlsym(lib, "crc32"));
}

TPair RandomPair(std::mt19937& rng) {
  TPair p(kGsmTransitPairSize);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

TBlock Embedded(const TPair& pair, int shift = 0) {
  TBlock b(kGsmTransitBlockSamples);
  GsmTransitEmbed(pair.data(), b.data());
  for (int16_t& s : b) s = static_cast<int16_t>(s + shift);
  return b;
}

// The samples of a byte stream, each byte as b x 32 (which reads back as b).
TBlock SamplesOf(const std::vector<uint8_t>& bytes) {
  TBlock b;
  for (uint8_t v : bytes) b.push_back(static_cast<int16_t>(v * 32));
  return b;
}

std::vector<uint8_t> FrameOf(const TPair& pair) {
  std::vector<uint8_t> f(kGsmTransitFrameSize);
  GsmTransitFrame(pair.data(), f.data());
  return f;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

TEST(GsmTransitFrame, ZeroPair) {
  const TPair zero(kGsmTransitPairSize, 0);
  const std::vector<uint8_t> f = FrameOf(zero);
  EXPECT_EQ(Hex(f.data(), 8), "0A 00 FE 00 87 00 12 00");
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 8, f.begin() + 73), zero);
  EXPECT_EQ(Hex(f.data() + 73, 4), "A1 D7 D3 A6");

  const TBlock b = Embedded(zero);
  EXPECT_EQ(b[120], -7872);
  EXPECT_EQ(b[121], 8192);
  EXPECT_EQ(b[122], -64);
  EXPECT_EQ(b[123], 8192);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(b[i], 0) << i;
  for (int i = 197; i < 320; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(GsmTransitFrame, RandomPairsAgainstZlibAndSampleRanges) {
  const ZlibCrc32Fn zlib_crc32 = LoadZlibCrc32();
  ASSERT_NE(zlib_crc32, nullptr) << "libz.so.1 not found";
  std::mt19937 rng(4711);
  for (int n = 0; n < 200; ++n) {
    const TPair pair = RandomPair(rng);
    const std::vector<uint8_t> f = FrameOf(pair);
    const uint32_t crc = static_cast<uint32_t>(zlib_crc32(0x71BC4C4Dul, f.data(), 73));
    EXPECT_EQ(f[73] | (f[74] << 8) | (f[75] << 16) | (static_cast<uint32_t>(f[76]) << 24), crc);
    const TBlock b = Embedded(pair);
    for (int k = 0; k < kGsmTransitFrameSize; ++k) {
      const int16_t s = b[120 + k];
      if (k % 2 == 0) {
        EXPECT_EQ(s, f[k] * 32 - 8192);
        EXPECT_TRUE(s >= -8192 && s <= -32) << s;
      } else {
        EXPECT_EQ(s, f[k] * 32 + 8192);
        EXPECT_TRUE(s >= 8192 && s <= 16352) << s;
      }
    }
  }
}

TEST(GsmTransitSampleByte, ClampEdgesAndSmallValues) {
  struct Case {
    int16_t sample;
    uint8_t byte;
  };
  const Case cases[] = {
      {0, 0x00},      {15, 0x00},     {16, 0x01},     {-1, 0x00},     {-15, 0x00},
      {-16, 0xFF},    {-32, 0xFF},    {32, 0x01},     {47, 0x01},     {48, 0x02},
      {32767, 0xFF},  {32751, 0xFF},  {32750, 0xFF},  {32720, 0xFF},  {32719, 0xFE},
      {-32768, 0x01}, {-32751, 0x01}, {-32750, 0x01}, {-32720, 0x01}, {-32719, 0x02},
      {8160, 0xFF},   {-8192, 0x00},  {16352, 0xFF},  {8192, 0x00},   {-7872, 0x0A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GsmTransitSampleByte(c.sample), c.byte) << c.sample;
  }
}

// Every embedded value, at either parity, reads back as its byte when moved
// by anything from -15 to +15.
TEST(GsmTransitSampleByte, FifteenAroundEveryEmbeddedValue) {
  for (int b = 0; b < 256; ++b) {
    for (int base : {b * 32 - 8192, b * 32 + 8192}) {
      for (int d = -15; d <= 15; ++d) {
        ASSERT_EQ(GsmTransitSampleByte(static_cast<int16_t>(base + d)), b)
            << "byte " << b << " sample " << base + d;
      }
    }
  }
}

TEST(GsmPassExtractor, NewAndSilence) {
  TGsmPassExtractor x;
  EXPECT_EQ(x.Fill(), 0);
  EXPECT_FALSE(x.NeedsMore());
  EXPECT_EQ(x.Take(), nullptr);
  EXPECT_TRUE(x.NeedsMore());

  TGsmPassExtractor y;
  const TBlock silence(kGsmTransitBlockSamples, 0);
  y.Feed(silence.data());
  EXPECT_EQ(y.Fill(), 320);
  EXPECT_TRUE(y.NeedsMore());
  EXPECT_EQ(y.Take(), nullptr);
  EXPECT_EQ(y.Fill(), 0);
  EXPECT_TRUE(y.NeedsMore());
}

TEST(GsmPassExtractor, RoundTripWithShiftedSamples) {
  std::mt19937 rng(99);
  for (int shift : {0, 15, -15, 7, -8}) {
    for (int n = 0; n < 20; ++n) {
      const TPair pair = n == 0 ? TPair(kGsmTransitPairSize, 0) : RandomPair(rng);
      TGsmPassExtractor x;
      const TBlock b = Embedded(pair, shift);
      x.Feed(b.data());
      const uint8_t* got = x.Take();
      ASSERT_NE(got, nullptr) << "shift " << shift;
      EXPECT_EQ(TPair(got, got + kGsmTransitPairSize), pair);
      // The 123 samples after the frame are zeros: dropped at the next Take.
      EXPECT_EQ(x.Fill(), 123);
      EXPECT_TRUE(x.NeedsMore());
      EXPECT_EQ(x.Take(), nullptr);
      EXPECT_EQ(x.Fill(), 0);
    }
  }
}

// The embedded block delayed by d samples in a stream of two blocks: a frame
// that ends inside the first block comes out of the first Take, any other
// (split across the two, or wholly in the second) out of the Take after the
// second Feed; no Take yields it twice.
TEST(GsmPassExtractor, FrameAtEveryDelayAcrossTwoFeeds) {
  std::mt19937 rng(7);
  const TPair pair = RandomPair(rng);
  const TBlock block = Embedded(pair);
  for (int d = 0; 120 + d + kGsmTransitFrameSize <= 640; ++d) {
    SCOPED_TRACE(d);
    TBlock stream(640, 0);
    for (int i = 0; i < 320 && d + i < 640; ++i) stream[d + i] = block[i];
    TGsmPassExtractor x;
    EXPECT_EQ(x.Take(), nullptr);
    ASSERT_TRUE(x.NeedsMore());
    x.Feed(stream.data());
    const uint8_t* first = x.Take();
    const bool in_first = 120 + d + kGsmTransitFrameSize <= 320;
    EXPECT_EQ(first != nullptr, in_first);
    if (first != nullptr) {
      EXPECT_EQ(TPair(first, first + kGsmTransitPairSize), pair);
    }
    ASSERT_TRUE(x.NeedsMore());
    x.Feed(stream.data() + 320);
    const uint8_t* second = x.Take();
    EXPECT_EQ(second != nullptr, !in_first);
    if (second != nullptr) {
      EXPECT_EQ(TPair(second, second + kGsmTransitPairSize), pair);
    }
    EXPECT_EQ(x.Take(), nullptr);
    EXPECT_EQ(x.Fill(), 0);
  }
}

TEST(GsmPassExtractor, DamagedFrameThenGoodOne) {
  std::mt19937 rng(3);
  const TPair bad_pair = RandomPair(rng);
  const TPair good_pair = RandomPair(rng);
  std::vector<uint8_t> bad = FrameOf(bad_pair);
  bad[73] ^= 0x01;  // the CRC no longer holds
  const std::vector<uint8_t> good = FrameOf(good_pair);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> one = {0x0A, 0x0A, 0x00, 0xFE};  // false starts
  one.insert(one.end(), bad.begin(), bad.end());
  one.insert(one.end(), good.begin(), good.end());
  // A good frame that begins inside a damaged one (a cut-off frame).
  std::vector<uint8_t> nested(bad.begin(), bad.begin() + 30);
  nested.insert(nested.end(), good.begin(), good.end());
  // Magics with a damaged pair byte, then the good frame right after.
  std::vector<uint8_t> body = FrameOf(good_pair);
  body[20] ^= 0x80;
  body.insert(body.end(), good.begin(), good.end());
  const Case cases[] = {{"bad then good", one}, {"good inside bad", nested}, {"bad pair", body}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    bytes.resize(320, 0);
    const TBlock samples = SamplesOf(bytes);
    TGsmPassExtractor x;
    x.Feed(samples.data());
    const uint8_t* got = x.Take();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(TPair(got, got + kGsmTransitPairSize), good_pair);
    EXPECT_EQ(x.Take(), nullptr);
  }
}

TEST(GsmPassExtractor, SeveralFramesInOneFeed) {
  std::mt19937 rng(11);
  std::vector<TPair> pairs;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(RandomPair(rng));
    const std::vector<uint8_t> f = FrameOf(pairs.back());
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  bytes.resize(320, 0);
  const TBlock samples = SamplesOf(bytes);
  TGsmPassExtractor x;
  x.Feed(samples.data());
  for (const TPair& p : pairs) {
    const uint8_t* got = x.Take();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(TPair(got, got + kGsmTransitPairSize), p);
  }
  EXPECT_EQ(x.Take(), nullptr);
}

// A frame's head left at the end of the buffer (fewer than 8 bytes, or
// magics without the rest) waits for the next feed.
TEST(GsmPassExtractor, PartialHeadWaitsAtTheStart) {
  std::mt19937 rng(5);
  const TPair pair = RandomPair(rng);
  const std::vector<uint8_t> f = FrameOf(pair);
  for (int head : {1, 5, 7, 8, 40, 76}) {
    SCOPED_TRACE(head);
    std::vector<uint8_t> first(320 - head, 0x55);  // no 0x0A: dropped
    first.insert(first.end(), f.begin(), f.begin() + head);
    std::vector<uint8_t> second(f.begin() + head, f.end());
    second.resize(320, 0);
    TGsmPassExtractor x;
    x.Feed(SamplesOf(first).data());
    EXPECT_EQ(x.Take(), nullptr);
    EXPECT_EQ(x.Fill(), head);
    EXPECT_TRUE(x.NeedsMore());
    x.Feed(SamplesOf(second).data());
    const uint8_t* got = x.Take();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(TPair(got, got + kGsmTransitPairSize), pair);
  }
}

TEST(GsmPassExtractor, OverflowOnAThirdFeedWithoutTake) {
  const TBlock silence(kGsmTransitBlockSamples, 0);
  TGsmPassExtractor x;
  x.Feed(silence.data());
  EXPECT_TRUE(x.NeedsMore());
  x.Feed(silence.data());  // at 320 the feed is still taken
  EXPECT_EQ(x.Fill(), 640);
  EXPECT_FALSE(x.NeedsMore());
  try {
    x.Feed(silence.data());
    ADD_FAILURE() << "no overflow";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "GSM extractor overflow");
  }
  EXPECT_EQ(x.Fill(), 640);
  EXPECT_EQ(x.Take(), nullptr);
  EXPECT_EQ(x.Fill(), 0);
}

}  // namespace
