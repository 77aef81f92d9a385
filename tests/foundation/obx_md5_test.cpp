/*
 * Checks MD5 digests and Base64 text against published vectors, and the rules around them. The
 * digest tests follow one order: Md5Init, any number of updates, then Md5Final, which fills the
 * digest that Hex turns into text. Splitting the same data over several updates must not change
 * the result. The Base64 tests cover the standard alphabet and ones supplied by the caller, where
 * the length of the alphabet decides about padding.
 */
#include "foundation/checksums/obx_md5.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/base/obx_exception.h"
#include "foundation/checksums/obx_hex.h"

namespace {

std::string Hex(const TMd5Digest& d) {
  std::string s;
  for (uint8_t b : d) s += ByteToHex(b);
  return s;
}

std::string Md5Hex(const std::string& s) {
  TMd5Context ctx;
  Md5Init(ctx);
  Md5UpdateA(ctx, s);
  TMd5Digest d;
  Md5Final(ctx, d);
  return Hex(d);
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
}

TEST(Md5, PieceByPieceEqualsWhole) {
  // Lengths around the 56- and 64-byte edges of padding and blocks.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 13 + 1));
    const std::string whole = Md5Hex(data);
    // For 64 bytes the cuts are 1, 7, 32 and 63, so the second update starts with a partly filled
    // block.
    for (size_t cut : {size_t{1}, size_t{7}, n / 2, n - 1}) {
      TMd5Context ctx;
      Md5Init(ctx);
      Md5Update(ctx, data.data(), static_cast<int32_t>(cut));
      // A null pointer with a length, or a length of 0, must leave the context as it was;
      // otherwise the digest below would differ from the whole.
      Md5Update(ctx, nullptr, 5);      // ignored
      Md5Update(ctx, data.data(), 0);  // ignored
      Md5UpdateA(ctx, data.substr(cut));
      TMd5Digest d;
      Md5Final(ctx, d);
      EXPECT_EQ(Hex(d), whole) << n << " cut " << cut;
    }
  }
}

TEST(Md5, DigestToTextCopiesTheBytes) {
  TMd5Context ctx;
  Md5Init(ctx);
  Md5UpdateA(ctx, "abc");
  TMd5Digest d;
  Md5Final(ctx, d);
  const std::string text = Md5DigestToText(d);
  ASSERT_EQ(text.size(), 16u);
  // The text holds the 16 raw bytes, not hex digits: the digest of "abc" begins with 90 and ends
  // with 72. The cast is needed because a signed char would turn 0x90 into a negative number.
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x90);
  EXPECT_EQ(static_cast<uint8_t>(text[15]), 0x72);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pa\xC3\x9F", "dXNlcjpwYcOf"},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

// The bytes FB FF split into the 6-bit values 62, 63 and 60, the last one filled up with two zero
// bits. They pick '-', '_' and '8'.
TEST(Base64, OwnAlphabet) {
  const std::string url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 64 characters: no pad at all.
  EXPECT_EQ(Base64EncodeWith(std::string("\xFB\xFF", 2), url64), "-_8");
  EXPECT_EQ(Base64EncodeWith("a", url64), "YQ");
  // The 65th character is the pad.
  EXPECT_EQ(Base64EncodeWith("a", url64 + "*"), "YQ**");
  EXPECT_EQ(Base64EncodeWith("ab", url64 + "*"), "YWI*");
}

TEST(Base64, ShortAlphabetIsRefused) {
  // One character short of the 64 that 6-bit values can select, so value 63 would have no
  // character.
  const std::string alphabet63(kBase64Alphabet, 63);
  EXPECT_THROW(Base64EncodeWith("abc", alphabet63), EConvertError);
  EXPECT_THROW(Base64EncodeWith("", ""), EConvertError);
}
