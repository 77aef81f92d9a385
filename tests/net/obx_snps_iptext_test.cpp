/*
 * Checks the conversion of IPv4 and IPv6 texts to network-order bytes and back, and the
 * normalizing of a text that may be an address or a host name. The parsers are run on accepted and
 * refused spellings, in narrow and UTF-16 strings. Accepted IPv6 texts are mostly compared through
 * IPv6ToText, so a fault in the formatter can also fail the parser's test; one case compares raw
 * bytes. The formatter has its own table built from group values.
 */
#include "net/obx_snps_iptext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Wraps the bytes in a string so that EXPECT_EQ compares contents; two raw arrays would be
// compared by address.
std::string Bytes4(const uint8_t (&b)[4]) {
  return std::string(reinterpret_cast<const char*>(b), 4);
}
std::string Bytes16(const uint8_t (&b)[16]) {
  return std::string(reinterpret_cast<const char*>(b), 16);
}

// A part is limited by its value, not its number of digits: twenty digits that amount to 1 are
// accepted.
TEST(TextToIPv4, AcceptsFourDecimalParts) {
  struct Case {
    const char* text;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {"10.1.0.1", {10, 1, 0, 1}},
      {"010.001.000.001", {10, 1, 0, 1}},  // leading zeros are decimal, not octal
      {"255.255.255.255", {255, 255, 255, 255}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"00000000000000000001.2.3.4", {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // The preset 9 occurs in no expected address, so a byte the parser leaves unwritten shows up
    // as a mismatch.
    uint8_t got[4] = {9, 9, 9, 9};
    ASSERT_TRUE(TextToIPv4(std::string(c.text), got)) << c.text;
    EXPECT_EQ(Bytes4(got), Bytes4(c.bytes)) << c.text;
  }
}

TEST(TextToIPv4, RefusesOtherTexts) {
  // Exactly four parts of digits are accepted, each at most 255, with no sign, blank or trailing
  // dot. The last entry exceeds 32 bits, so a value that wraps round while being added up must not
  // slip through.
  const char* cases[] = {"1.2.3",    "1.2.3.4.5", "1.2.3.256", "1..3.4",   "1.2.3.4 ",
                         " 1.2.3.4", "a.b.c.d",   "",          "1.2.3.-4", "1.2.3.4.",
                         ".1.2.3",   "1.2.3.4a",  "1,2,3,4",   "+1.2.3.4", "1.2.3.999999999999999"};
  for (const char* text : cases) {
    uint8_t got[4] = {9, 9, 9, 9};
    EXPECT_FALSE(TextToIPv4(std::string(text), got)) << text;
    // Most of these texts begin with a valid part, so a parser that stored parts as it read them
    // would have overwritten the 9 here.
    EXPECT_EQ(got[0], 9) << "untouched on failure: " << text;
  }
  uint8_t got[4];
  EXPECT_TRUE(TextToIPv4(std::u16string(u"127.0.0.1"), got));
  EXPECT_FALSE(TextToIPv4(std::u16string(u"127.0.0.\u0661"), got));  // Arabic-Indic one
}

TEST(TextToIPv6, AcceptsGroupsAndOneGap) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The double colon may stand for a single zero group: 1:2:3:4:5:6:7:: is valid, and comes back
  // with a plain 0 because one zero is not compressed. Hex digits may be in either case, and the
  // result is lower case.
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::", "fe80::"},
      {"0db8:0000:0::FFFF", "db8::ffff"},
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
      {"0:0:0:0:0:FFFF:1.2.3.4", "::ffff:102:304"},
      {"0::ffff:1.2.3.4", "::ffff:102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
  };
  for (const Case& c : cases) {
    uint8_t got[16];
    ASSERT_TRUE(TextToIPv6(std::string(c.text), got)) << c.text;
    EXPECT_EQ(IPv6ToText(got), c.canonical) << c.text;
  }
  uint8_t mapped[16];
  ASSERT_TRUE(TextToIPv6(std::string("::ffff:10.0.0.1"), mapped));
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  EXPECT_EQ(Bytes16(mapped), Bytes16(expected));
}

TEST(TextToIPv6, RefusesOtherTexts) {
  // With eight groups written out, a double colon has nothing left to stand for, so
  // 1:2:3:4::5:6:7:8 is refused. Zone suffixes and brackets are not part of the address text
  // either.
  const char* cases[] = {"1:2:3:4:5:6:7:8:9",
                         "1::2::3",
                         ":::",
                         "::1.2.3.4",  // a dotted tail only after ::ffff:
                         "64:ff9b::1.2.3.4",
                         "::fffe:1.2.3.4",
                         "1::ffff:1.2.3.4",
                         "::ffff:1.2.3",
                         "::ffff:1.2.3.4:1",
                         "12345::",
                         ":1:2:3:4:5:6:7",
                         "1:2:3:4:5:6:7:",
                         "1:2:3:4::5:6:7:8",
                         "1:2:3:4:5:6:7",
                         "g::",
                         "fe80::1%eth0",
                         "[::1]",
                         " ::1",
                         "",
                         ":",
                         "1.2.3.4"};
  for (const char* text : cases) {
    uint8_t got[16];
    EXPECT_FALSE(TextToIPv6(std::string(text), got)) << text;
  }
  uint8_t got[16];
  EXPECT_TRUE(TextToIPv6(std::u16string(u"::1"), got));
  EXPECT_FALSE(TextToIPv6(std::u16string(u"::\uFF11"), got));  // full-width one
}

TEST(IPv6ToText, CompressesOnlyRunsOfTwoOrMore) {
  struct Case {
    uint16_t groups[8];
    const char* text;
  };
  const Case cases[] = {
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},       // the longest run
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},     // the first of equal runs
      {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},  // single zeros stay
      {{0xABCD, 0x0DB8, 0, 0, 0, 0, 0, 0}, "abcd:db8::"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}, "::ffff:a00:1"},
  };
  for (const Case& c : cases) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      // High byte first, as in network order: 0x0DB8 is stored as 0x0D, 0xB8 and printed as db8,
      // without its leading zero.
      bytes[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(IPv6ToText(bytes), c.text);
  }
  const uint8_t v4[4] = {192, 168, 0, 10};
  EXPECT_EQ(IPv4ToText(v4), "192.168.0.10");
}

TEST(NormalizeIpText, Table) {
  struct Case {
    const char16_t* text;
    // Decides only the form of an IPv4-mapped address: false reduces it to dotted IPv4 with family
    // 4, true keeps it as IPv6 with hex groups and family 6.
    bool keep_mapped;
    const char16_t* result;
    // 4 or 6 for a recognized address, 0 for other text, including the empty one.
    int32_t family;
  };
  const Case cases[] = {
      {u"::ffff:10.0.0.1", false, u"10.0.0.1", 4},
      {u"::ffff:10.0.0.1", true, u"::ffff:a00:1", 6},
      {u"010.001.000.001", false, u"10.1.0.1", 4},
      {u"2001:DB8:0:0:0:0:0:1", false, u"2001:db8::1", 6},
      {u"2001:db8:0:1:1:1:1:1", true, u"2001:db8:0:1:1:1:1:1", 6},
      {u"Host.Example", false, u"host.example", 0},
      {u"", false, u"", 0},
      // Not addresses: the text with only A..Z lower-cased.
      {u"1.2.3", false, u"1.2.3", 0},
      {u"1.2.3.4.5", false, u"1.2.3.4.5", 0},
      {u"1.2.3.256", false, u"1.2.3.256", 0},
      {u"1:2:3:4:5:6:7:8:9", false, u"1:2:3:4:5:6:7:8:9", 0},
      {u"1::2::3", false, u"1::2::3", 0},
      {u"::1.2.3.4", false, u"::1.2.3.4", 0},
      {u"M\u00dcNCHEN.Example", false, u"m\u00dcnchen.example", 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that is no valid result, so the call must set the family even when the
    // text is not an address.
    int32_t family = -1;
    EXPECT_EQ(NormalizeIpText(c.text, c.keep_mapped, family), c.result);
    EXPECT_EQ(family, c.family);
  }
}

}  // namespace
