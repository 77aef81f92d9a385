/*
 * Checks the hex decoders from both ends: the exact bytes they give for good input, and the
 * exception class and text for bad input. Buffers are filled with a marker value before a call, so
 * that bytes a failed call left alone can be told from bytes it wrote. RecordingStream does the
 * same job for the stream decoders by keeping each Write apart. The whole-text decoders also run
 * through the HexDecoders table, whose entries must be the very functions tested directly.
 */
#include "foundation/checksums/obx_hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Records each Write separately, to see how the stream decoders slice.
class RecordingStream : public THexOutStream {
 public:
  void Write(const uint8_t* buf, size_t len) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf), len);
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// Returns the text of the Exception that fn raises. An exception of another type passes through
// and fails the test, and a call that raises nothing yields a marker that matches no expected
// message.
template <typename Fn>
std::string MessageOf(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(Hex, DecodeString) {
  EXPECT_EQ(HexDecodeString("0a1B"), Bytes({0x0A, 0x1B}));
  EXPECT_EQ(HexDecodeString("00ffFF7f"), Bytes({0x00, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(HexDecodeString(""), "");
  // A count of zero or below gives an empty result, not an error.
  EXPECT_EQ(HexDecodeToString("0a1B", 0), "");
  EXPECT_EQ(HexDecodeToString("0a1B", -2), "");
  // The count is in hex characters, not bytes, so 2 takes "0a" and leaves "1B" unread.
  EXPECT_EQ(HexDecodeToString("0a1B", 2), Bytes({0x0A}));
}

TEST(Hex, DecodeErrorsCarryTheirClassAndText) {
  EXPECT_THROW(HexDecodeString("0a1"), EInvalidHexLengthError);
  EXPECT_EQ(MessageOf([] { HexDecodeString("0a1"); }), "Invalid HEX length");
  EXPECT_THROW(HexDecodeString("0g"), EInvalidHexCharacterError);
  EXPECT_EQ(MessageOf([] { HexDecodeString("0g"); }), "Invalid HEX character");
  // Both are EInvalidHexError and EConvertError.
  EXPECT_THROW(HexDecodeString("0 "), EInvalidHexError);
  EXPECT_THROW(HexDecodeString("0"), EConvertError);
  // Several of these sit right beside a valid range: ':' follows '9', '@' precedes 'A' and '`'
  // precedes 'a'. The "\x80" is a literal of its own because the escape would otherwise swallow
  // the '0' after it.
  for (const char* bad : {"g0", "0G", " 0", "0x", "-1",
                          "\x80"
                          "0",
                          "0:", "@0", "`0"}) {
    EXPECT_THROW(HexDecodeString(bad), EInvalidHexCharacterError) << bad;
  }
}

TEST(Hex, DecodeBufWritesUpToTheBadCharacter) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The result points just past the last byte written: four characters make two bytes, hence out +
  // 2.
  EXPECT_EQ(HexDecodeBuf(out, "0102", 4), out + 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  uint8_t out2[3] = {0xEE, 0xEE, 0xEE};
  // Pairs are decoded in order, so 0A and 0B are already stored when "zz" raises. A caller that
  // catches the error holds a partly filled buffer.
  EXPECT_THROW(HexDecodeBuf(out2, "0A0Bzz", 6), EInvalidHexCharacterError);
  EXPECT_EQ(out2[0], 0x0A);
  EXPECT_EQ(out2[1], 0x0B);
  EXPECT_EQ(out2[2], 0xEE);
  // An odd count is refused before anything is written.
  uint8_t out3[2] = {0xEE, 0xEE};
  EXPECT_THROW(HexDecodeBuf(out3, "0A0", 3), EInvalidHexLengthError);
  EXPECT_EQ(out3[0], 0xEE);
  EXPECT_EQ(HexDecodeBuf(out3, "0A", 0), out3);
}

TEST(Hex, DecodeToStreamSlicesAt32768Characters) {
  std::string hex;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // 20000 bytes give 40000 characters. The first slice of 32768 characters decodes to 16384
    // bytes, the other 7232 characters to 3616.
    hex += ByteToHex(static_cast<uint8_t>(i * 7));
    expected.push_back(static_cast<char>(i * 7));
  }
  RecordingStream s;
  HexDecodeToStream(hex.data(), static_cast<int32_t>(hex.size()), s);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[0].size(), 16384u);
  EXPECT_EQ(s.writes[1].size(), 20000u - 16384u);
  EXPECT_EQ(s.All(), expected);

  // An odd count writes nothing at all, even past the first slice.
  RecordingStream odd;
  // The length has to be checked before the first slice is decoded, or 16384 bytes would already
  // be in the stream when the error is raised.
  EXPECT_THROW(HexDecodeToStream(hex.data(), 40001, odd), EInvalidHexLengthError);
  EXPECT_TRUE(odd.writes.empty());
}

TEST(Hex, StripBlanks) {
  // The blanks are the space and 0x09 to 0x0D. Their neighbours 0x08 and 0x0E are in the text to
  // show that the range ends there.
  const std::string src = "a b\tc\nd\ve\ff\rg\x08h\x0Ei";
  std::string dst(src.size(), '\0');
  char* end = StripBlanks(dst.data(), src.data(), static_cast<int32_t>(src.size()));
  dst.resize(static_cast<size_t>(end - dst.data()));
  EXPECT_EQ(dst, "abcdefg\x08h\x0Ei");
}

TEST(Hex, FilterHexDigits) {
  // The explicit length keeps the leading null, which would otherwise end the text, and cuts off
  // the final line feed.
  const std::string src = std::string(
      "\x00 0a\x01"
      "Bf9\r\n",
      9);
  char dst[16];
  const int32_t kept = FilterHexDigits(dst, src.data(), static_cast<int32_t>(src.size()));
  EXPECT_EQ(std::string(dst, static_cast<size_t>(kept)), "0ABF9");
  // Control characters and the space are dropped, but from '!' upwards whatever is not a hex digit
  // raises.
  for (char bad : {'!', '/', ':', '@', 'G', '`', 'g', '\x7f', '\x80', '\xff'}) {
    EXPECT_THROW(FilterHexDigits(dst, &bad, 1), EInvalidHexCharacterError) << int(bad);
  }
}

TEST(Hex, TextToStream) {
  RecordingStream s;
  const std::string text = "0A 1b\r\n2C";
  HexTextToStream(text.data(), static_cast<int32_t>(text.size()), s);
  EXPECT_EQ(s.All(), Bytes({0x0A, 0x1B, 0x2C}));

  std::string out;
  THexStringStream sink(out);
  HexTextToStream("", 0, sink);
  EXPECT_EQ(out, "");
  // The length rule applies to the digits left once the blanks are gone: four characters, but
  // three digits.
  EXPECT_THROW(HexTextToStream("0A 1", 4, sink), EInvalidHexLengthError);
  EXPECT_THROW(HexTextToStream("0A,1B", 5, sink), EInvalidHexCharacterError);
}

TEST(Hex, TextToStreamAcrossTheBufferBoundary) {
  // 5000 bytes written as "HH " plus a line break every 16: many more than
  // the 8192 digits the decoder holds at once, with blanks everywhere.
  std::string text;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    text += ByteToHex(static_cast<uint8_t>(i * 31 + 5));
    text += (i % 16 == 15) ? "\r\n" : " ";
    expected.push_back(static_cast<char>(i * 31 + 5));
  }
  std::string out;
  THexStringStream sink(out);
  HexTextToStream(text.data(), static_cast<int32_t>(text.size()), sink);
  EXPECT_EQ(out, expected);
  // The same through the table of routines.
  std::string out2;
  THexStringStream sink2(out2);
  HexDecoders.HexTextToStream(text.data(), static_cast<int32_t>(text.size()), sink2);
  EXPECT_EQ(out2, expected);
}

TEST(Hex, DecoderTableHoldsTheRoutines) {
  // Comparing addresses proves that the table holds the functions themselves and not wrappers
  // around them.
  EXPECT_EQ(HexDecoders.HexDecodeBuf, &HexDecodeBuf);
  EXPECT_EQ(HexDecoders.StripBlanks, &StripBlanks);
  EXPECT_EQ(HexDecoders.FilterHexDigits, &FilterHexDigits);
  EXPECT_EQ(HexDecoders.HexDecodeToString, &HexDecodeToString);
  EXPECT_EQ(HexDecoders.HexDecodeString, &HexDecodeString);
  EXPECT_EQ(HexDecoders.HexDecodeToStream, &HexDecodeToStream);
  EXPECT_EQ(HexDecoders.HexTextToStream, &HexTextToStream);
  EXPECT_EQ(HexDecoders.HexDecodeString("7e"), "~");
}

TEST(Hex, ByteToHexIsUpperCase) {
  EXPECT_EQ(ByteToHex(0x00), "00");
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xBF), "BF");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
  EXPECT_EQ(HexByteA(0x7C), "7C");
}

TEST(Hex, TryHexToCardinal) {
  struct Case {
    std::u16string text;
    bool ok;
    uint32_t value;
  };
  // Leading zeros do not count towards the limit of eight digits, so "0000000000ffffffff" fits
  // while "100000000" overflows. Blanks are skipped in front but refused at the end.
  const Case cases[] = {
      {u"  ff", true, 255},
      {u"000000001", true, 1},
      {u"FFFFFFFF", true, 0xFFFFFFFFu},
      {u"0000000000ffffffff", true, 0xFFFFFFFFu},
      {u"\t\r\n7", true, 7},
      {u"aBcD", true, 0xABCD},
      {u"100000000", false, 0},
      {u"ff ", false, 0},
      {u"", false, 0},
      {u"   ", false, 0},
      {u"0x10", false, 0},
      {u"1g", false, 0},
      {u"\u00A0"
       u"1",
       false, 0},             // only units up to U+0020 are skipped
      {u"\uFF11", false, 0},  // a full-width digit is no hex digit
      {u"-1", false, 0},
  };
  for (const auto& c : cases) {
    // This marker shows that a failed conversion leaves the caller's variable as it was.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(TryHexToCardinal(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 0xDEADBEEFu);
  }
}
