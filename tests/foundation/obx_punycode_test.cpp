/*
 * Checks Punycode encoding and decoding, and the host name conversions that apply it label by
 * label. The helpers Encode and Decode call the tested functions twice, first without an output
 * buffer to learn the size and then to fill one. The RFC samples serve as shared data for the
 * round trips, both bare and as part of a host name. Further tests fix buffer limits, case flags,
 * refused input and the bias calculation.
 */
#include "foundation/text/obx_punycode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns a list of hexadecimal words into UTF-16 units, one unit for each word: "0033 5E74" gives
// two.
std::u16string Units(const char* hex_list) {
  std::u16string s;
  std::istringstream in(hex_list);
  std::string word;
  while (in >> word) s.push_back(static_cast<char16_t>(std::stoul(word, nullptr, 16)));
  return s;
}

// The length is passed both ways: capacity on entry, characters needed or written on return. With
// a null output the first call only measures, and its result is the exact capacity for the second.
// If measuring fails, an empty string is returned and the reason is left in status.
std::string Encode(const std::u16string& u, TPunycodeStatus* status = nullptr) {
  int32_t len = 0;
  TPunycodeStatus st =
      PunycodeEncode(static_cast<int32_t>(u.size()), u.data(), len, nullptr, nullptr);
  if (st == punycode_success) {
    std::string out(static_cast<size_t>(len), '\0');
    st = PunycodeEncode(static_cast<int32_t>(u.size()), u.data(), len, out.data(), nullptr);
    out.resize(static_cast<size_t>(len));
    if (status) *status = st;
    return out;
  }
  if (status) *status = st;
  return std::string();
}

// Works like Encode, with the count in UTF-16 units. When the measuring call fails, out keeps its
// earlier content.
TPunycodeStatus Decode(const std::string& p, std::u16string& out) {
  int32_t count = 0;
  TPunycodeStatus st =
      PunycodeDecode(static_cast<int32_t>(p.size()), p.data(), count, nullptr, nullptr);
  if (st != punycode_success) return st;
  out.assign(static_cast<size_t>(count), u'\0');
  st = PunycodeDecode(static_cast<int32_t>(p.size()), p.data(), count, out.data(), nullptr);
  out.resize(static_cast<size_t>(count));
  return st;
}

// units is a list for Units, punycode the text it must encode to, and name labels a failure.
struct Sample {
  const char* name;
  const char* units;
  const char* punycode;
};

// RFC 3492 section 7.1.
const Sample kRfcSamples[] = {
    {"A Arabic",
     "0644 064A 0647 0645 0627 0628 062A 0643 0644 0645 0648 0634 0639 0631 0628 064A 061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"B Chinese simplified", "4ED6 4EEC 4E3A 4EC0 4E48 4E0D 8BF4 4E2D 6587",
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"C Chinese traditional", "4ED6 5011 7232 4EC0 9EBD 4E0D 8AAA 4E2D 6587",
     "ihqwctvzc91f659drss3x8bo0yb"},
    {"D Czech",
     "0050 0072 006F 010D 0070 0072 006F 0073 0074 011B 006E 0065 006D 006C 0075 0076 00ED 010D "
     "0065 0073 006B 0079",
     "Proprostnemluvesky-uyb24dma41a"},
    {"E Hebrew",
     "05DC 05DE 05D4 05D4 05DD 05E4 05E9 05D5 05D8 05DC 05D0 05DE 05D3 05D1 05E8 05D9 05DD 05E2 "
     "05D1 05E8 05D9 05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F Hindi",
     "092F 0939 0932 094B 0917 0939 093F 0928 094D 0926 0940 0915 094D 092F 094B 0902 0928 0939 "
     "0940 0902 092C 094B 0932 0938 0915 0924 0947 0939 0948 0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G Japanese",
     "306A 305C 307F 3093 306A 65E5 672C 8A9E 3092 8A71 3057 3066 304F 308C 306A 3044 306E 304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H Korean",
     "C138 ACC4 C758 BAA8 B4E0 C0AC B78C B4E4 C774 D55C AD6D C5B4 B97C C774 D574 D55C B2E4 BA74 "
     "C5BC B9C8 B098 C88B C744 AE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I Russian",
     "043F 043E 0447 0435 043C 0443 0436 0435 043E 043D 0438 043D 0435 0433 043E 0432 043E 0440 "
     "044F 0442 043F 043E 0440 0443 0441 0441 043A 0438",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"J Spanish",
     "0050 006F 0072 0071 0075 00E9 006E 006F 0070 0075 0065 0064 0065 006E 0073 0069 006D 0070 "
     "006C 0065 006D 0065 006E 0074 0065 0068 0061 0062 006C 0061 0072 0065 006E 0045 0073 0070 "
     "0061 00F1 006F 006C",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K Vietnamese",
     "0054 1EA1 0069 0073 0061 006F 0068 1ECD 006B 0068 00F4 006E 0067 0074 0068 1EC3 0063 0068 "
     "1EC9 006E 00F3 0069 0074 0069 1EBF 006E 0067 0056 0069 1EC7 0074",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L", "0033 5E74 0042 7D44 91D1 516B 5148 751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M",
     "5B89 5BA4 5948 7F8E 6075 002D 0077 0069 0074 0068 002D 0053 0055 0050 0045 0052 002D 004D "
     "004F 004E 004B 0045 0059 0053",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N",
     "0048 0065 006C 006C 006F 002D 0041 006E 006F 0074 0068 0065 0072 002D 0057 0061 0079 002D "
     "305D 308C 305E 308C 306E 5834 6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O", "3072 3068 3064 5C4B 6839 306E 4E0B 0032", "2-u9tlzr9756bt3uc0v"},
    {"P", "004D 0061 006A 0069 3067 004B 006F 0069 3059 308B 0035 79D2 524D",
     "MajiKoi5-783gue6qz075azm5e"},
    {"Q", "30D1 30D5 30A3 30FC 0064 0065 30EB 30F3 30D0", "de-jg4avhby1noc0d"},
    {"R", "305D 306E 30B9 30D4 30FC 30C9 3067", "d9juau41awczczp"},
    {"S", "002D 003E 0020 0024 0031 002E 0030 0030 0020 003C 002D", "-> $1.00 <--"},
};

}  // namespace

// Sample S is pure ASCII: its characters are copied and the delimiter '-' follows, which is why
// the encoded text ends in two hyphens.
TEST(Punycode, Rfc3492SamplesRoundTrip) {
  for (const auto& s : kRfcSamples) {
    const std::u16string u = Units(s.units);
    // Starts as an error so that a status never written by Encode would be noticed.
    TPunycodeStatus st = punycode_overflow;
    EXPECT_EQ(Encode(u, &st), s.punycode) << s.name;
    EXPECT_EQ(st, punycode_success) << s.name;
    std::u16string back;
    EXPECT_EQ(Decode(s.punycode, back), punycode_success) << s.name;
    EXPECT_EQ(back, u) << s.name;
  }
}

TEST(Punycode, CaseFlags) {
  // RFC 3492 sample I writes the first Cyrillic letter upper case: the
  // flag shows in the last digit of that letter's delta.
  const std::u16string u = Units(kRfcSamples[8].units);
  // One flag for each unit. Setting the first changes a single character of the output: the 'd' of
  // "badot" in the plain sample becomes 'D'.
  std::vector<uint8_t> flags(u.size(), 0);
  flags[0] = 1;
  char out[64];
  int32_t len = sizeof(out);
  ASSERT_EQ(PunycodeEncode(static_cast<int32_t>(u.size()), u.data(), len, out, flags.data()),
            punycode_success);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "b1abfaaepdrnnbgefbaDotcwatmq2g4l");

  char16_t units[64];
  uint8_t got[64];
  int32_t count = 64;
  const std::string p = "b1abfaaepdrnnbgefbaDotcwatmq2g4l";
  ASSERT_EQ(PunycodeDecode(static_cast<int32_t>(p.size()), p.data(), count, units, got),
            punycode_success);
  EXPECT_EQ(std::u16string(units, static_cast<size_t>(count)), u);
  // Decoding must give back the flags as well as the letters: the capital digit sets the flag of
  // the first letter and no other.
  EXPECT_EQ(std::vector<uint8_t>(got, got + count), flags);

  // Basic letters follow their flags both ways.
  const std::u16string mixed = u"ab\u00FC";
  // For a basic letter the flag changes the letter itself, so 'a' is written as 'A'. On the way
  // back 'A' stays in the text and its flag is 1, while the unflagged 'b' is unchanged.
  const uint8_t mixed_flags[] = {1, 0, 0};
  len = sizeof(out);
  ASSERT_EQ(PunycodeEncode(3, mixed.data(), len, out, mixed_flags), punycode_success);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "Ab-yka");
  count = 64;
  ASSERT_EQ(PunycodeDecode(6, "Ab-yka", count, units, got), punycode_success);
  EXPECT_EQ(std::u16string(units, static_cast<size_t>(count)), u"Ab\u00FC");
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 0);
}

TEST(Punycode, MeasureAndBufferLimits) {
  // The five basic letters and the delimiter make "bcher-". The delta for U+00FC is (0xFC - 0x80)
  // * 6 + 1 = 745, six being the basic letters plus one and the last 1 the letter before it. Its
  // digits are 10, 21 and 0, written "kva", for 9 characters in all.
  const std::u16string u = u"b\u00FCcher";
  // An arbitrary value: with a null output the incoming length is not used as a limit.
  int32_t len = 12345;
  ASSERT_EQ(PunycodeEncode(6, u.data(), len, nullptr, nullptr), punycode_success);
  EXPECT_EQ(len, 9);  // "bcher-kva"
  char out[16];
  // Each capacity below the needed 9 must be refused, including 0 and 8, which is one short. A
  // fresh copy is passed each time because the parameter is also an output.
  for (int32_t cap = 0; cap < 9; ++cap) {
    int32_t l = cap;
    EXPECT_EQ(PunycodeEncode(6, u.data(), l, out, nullptr), punycode_big_output) << cap;
  }
  len = 9;
  ASSERT_EQ(PunycodeEncode(6, u.data(), len, out, nullptr), punycode_success);
  EXPECT_EQ(std::string(out, 9), "bcher-kva");

  int32_t count = -7;
  ASSERT_EQ(PunycodeDecode(9, "bcher-kva", count, nullptr, nullptr), punycode_success);
  EXPECT_EQ(count, 6);
  char16_t units[8];
  // The same limit when decoding, counted in units: "bücher" needs 6.
  for (int32_t cap = 0; cap < 6; ++cap) {
    int32_t c = cap;
    EXPECT_EQ(PunycodeDecode(9, "bcher-kva", c, units, nullptr), punycode_big_output) << cap;
  }
  // With a count of 0 the input pointer may be null, and the length is still set to 0.
  int32_t empty = 5;
  EXPECT_EQ(PunycodeEncode(0, nullptr, empty, nullptr, nullptr), punycode_success);
  EXPECT_EQ(empty, 0);
}

// Malformed text and a number too large are told apart by their status. Decode reports them from
// its measuring call already, before any buffer is involved.
TEST(Punycode, BadInputAndOverflow) {
  struct Case {
    std::string input;
    TPunycodeStatus status;
  };
  const Case cases[] = {
      {"bcher-kv!", punycode_bad_input},      // not a digit
      {"bcher-k", punycode_bad_input},        // integer cut off
      {"b\xC3\xBC-kva", punycode_bad_input},  // non-basic byte before the delimiter
      {"99999999999a", punycode_overflow},    // integer wider than 32 bits
      {"-", punycode_bad_input},              // the delimiter is consumed only after basic points
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(Decode(c.input, out), c.status) << c.input;
  }
}

TEST(Punycode, CodePointAboveFFFFIsBadInputNotTruncated) {
  // U+1F600 alone is "e28h" in Punycode; as 16-bit units it cannot be one
  // code point, so it must not come back as U+F600.
  std::u16string out;
  EXPECT_EQ(Decode("e28h", out), punycode_bad_input);
  // U+FFFF itself still decodes.
  const std::u16string top = u"\uFFFF";
  // The largest code point one unit can hold, so this and the case above stand on either side of
  // the limit.
  const std::string enc = Encode(top);
  ASSERT_FALSE(enc.empty());
  EXPECT_EQ(Decode(enc, out), punycode_success);
  EXPECT_EQ(out, top);
}

// The arguments are the delta, the number of code points so far and whether this is the first
// adaptation. The limit 455 is 35 * 26 div 2; only the second case exceeds it and enters the
// scaling loop.
TEST(Punycode, AdaptFollowsTheRfc) {
  // First call: delta div 700; no scaling loop for small deltas.
  EXPECT_EQ(PunycodeAdapt(0, 1, true), 0u);
  // delta 700*456=319200 first: 456 -> +456 div 1 = 912 > 455: 912 div 35 = 26, k = 36;
  // 36 + 36*26 div (26+38) = 36 + 14 = 50.
  EXPECT_EQ(PunycodeAdapt(319200, 1, true), 50u);
  // Not first: delta div 2 = 100; + 100 div 4 = 125; 36*125 div 163 = 27.
  EXPECT_EQ(PunycodeAdapt(200, 4, false), 27u);
}

// Each label between dots is handled alone. One with a character above 0x7F becomes "xn--" plus
// its Punycode, the others are copied with their case unchanged.
TEST(HostNames, ToAscii) {
  struct Case {
    std::u16string host;
    std::string ascii;
  };
  // U+00A0 to U+00A4 sit where the digit count changes. The delta of a lone character is its code
  // minus 0x80: 0xA3 gives 35, the largest that ends after two digits, "9a"; 0xA4 gives 36 and
  // needs three, "bba".
  const Case cases[] = {
      {u"", ""},
      {u"zuv.example.org", "zuv.example.org"},
      {u"MiXeD-Case.Example", "MiXeD-Case.Example"},
      {u"b\u00FCcher.example", "xn--bcher-kva.example"},
      {u"\u00FC.\u00FC", "xn--tda.xn--tda"},
      {u"a..b", "a..b"},  // an empty label stays empty
      {u"a.", "a."},      // a final empty part adds nothing
      {u".a", ".a"},
      {u"\u00A0.host", "xn--6a.host"},  // encodes to 2 characters: still not ASCII
      {u"\u00A1", "xn--7a"},
      {u"\u00A3", "xn--9a"},
      {u"\u0080a", "xn--a-a"},  // encodes to label length + 1
      {u"\u00A4", "xn--bba"},
      {u"\u4E2D\u6587.example", "xn--fiq228c.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostToAscii(c.host), c.ascii);
}

// A label is decoded only behind a lower-case "xn--". If decoding fails the whole label stays as
// it was, prefix included, and the other labels are not affected. No error is reported, so a
// caller cannot tell a refused label from an ordinary one. Bytes of plain labels are widened one
// to one: 0xE9 becomes U+00E9.
TEST(HostNames, ToUnicode) {
  struct Case {
    std::string host;
    std::u16string unicode;
  };
  const Case cases[] = {
      {"", u""},
      {"zuv.example.org", u"zuv.example.org"},
      {"xn--bcher-kva.example", u"b\u00FCcher.example"},
      {"XN--BCHER-KVA.example", u"XN--BCHER-KVA.example"},  // upper-case prefix: not decoded
      {"Xn--bcher-kva", u"Xn--bcher-kva"},
      {"xn--bcher-kv!.example", u"xn--bcher-kv!.example"},  // invalid digits: bytes kept
      {"xn--e28h", u"xn--e28h"},                            // above U+FFFF: bytes kept
      {"xn--", u"xn--"},                                    // nothing after the prefix
      {"xn--6a.host", u"\u00A0.host"},
      {"a..b", u"a..b"},
      {"caf\xE9.fr", u"caf\u00E9.fr"},  // 8-bit bytes are widened
      {"xn--fiq228c.example", u"\u4E2D\u6587.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostToUnicode(c.host), c.unicode) << c.host;
}

// Shows that the two conversions undo each other, also for samples that mix capitals, digits and
// hyphens with other scripts.
TEST(HostNames, RoundTripOfTheRfcSamples) {
  for (const auto& s : kRfcSamples) {
    const std::u16string u = Units(s.units);
    // Sample S contains "1.00"; its dot would end a label there, and the test would no longer be
    // about the sample as one label.
    if (u.find(u'.') != std::u16string::npos) continue;  // a dot splits the host
    const std::u16string host = u + u".example";
    EXPECT_EQ(HostToUnicode(HostToAscii(host)), host) << s.name;
  }
}
