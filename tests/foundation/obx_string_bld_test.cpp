/*
 * Checks a UTF-16 string builder whose fields Buffer, Cap and Len are open to its callers. Init
 * sets a starting capacity, the Add calls write at Len and grow the buffer when needed, and
 * ToString copies out the first Len units. The tests pin the growth arithmetic, the text each
 * append gives, reuse of the storage by setting Len back to 0, and the refusal to pass the length
 * limit.
 */
#include "foundation/text/obx_string_bld.h"

#include <gtest/gtest.h>

#include "foundation/base/obx_exception.h"

// Requests below 64 count as 64, then the growth rule applies: n + n/2 + 63, rounded down to a
// multiple of 64. For 100 that is 100 + 50 + 63 = 213, down to 192.
TEST(StringBld, InitCapacity) {
  struct Case {
    int32_t capacity, cap;
  } const cases[] = {
      {0, 128},  {1, 128},   {64, 128},  {-5, 128},  {INT32_MIN, 128},
      {65, 128}, {100, 192}, {128, 192}, {200, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    TStringBldU b;
    b.Init(c.capacity);
    EXPECT_EQ(b.Cap, c.cap);
    EXPECT_EQ(b.Buffer.size(), static_cast<size_t>(c.cap));
    EXPECT_EQ(b.Len, 0);
    EXPECT_EQ(b.ToString(), u"");
  }
}

TEST(StringBld, GrowthRule) {
  TStringBldU b;
  b.Init(0);
  // No slot is kept for a terminator, so 128 characters fill a capacity of 128 without growth.
  for (int i = 0; i < 128; ++i) b.AddChar(u'a');
  EXPECT_EQ(b.Cap, 128);
  b.AddChar(u'b');  // the 129th character: 129 + 64 + 63 = 256
  EXPECT_EQ(b.Cap, 256);
  EXPECT_EQ(b.Len, 129);
  EXPECT_EQ(b.ToString(), std::u16string(128, u'a') + u"b");
  b.Add(std::u16string(300, u'c'));  // 429 + 214 + 63 = 706, down to 704
  EXPECT_EQ(b.Cap, 704);
  EXPECT_EQ(b.Len, 429);

  TStringBldU fresh;  // never initialised: the first append grows it
  // Without Init the minimum of 64 is not applied first: 2 + 1 + 63 = 66, down to 64.
  fresh.Add(u"xy");
  EXPECT_EQ(fresh.Cap, 64);
  EXPECT_EQ(fresh.ToString(), u"xy");
}

TEST(StringBld, Appends) {
  TStringBldU b;
  b.Init(0);
  b.Add(u"Server");
  b.AddColonSpace();
  b.Add(u"");
  b.AddInt(INT32_MIN);
  b.AddSpace();
  b.AddInt(0);
  b.AddSpaced(u"");
  b.AddSpaced(u"x");
  b.AddChar(u'|');
  // The value is 12884901893, whose low 32 bits are just 5, so a cut to 32 bits would show in the
  // text.
  b.AddInt64(4294967296LL * 3 + 5);
  b.AddChar(u'|');
  b.AddInt64(INT64_MIN);
  b.AddChar(u'|');
  b.AddInt(2147483647);
  EXPECT_EQ(b.ToString(), u"Server: -2147483648 0  x|12884901893|-9223372036854775808|2147483647");
  // ToString leaves the builder as it was.
  EXPECT_EQ(b.ToString(), b.ToString());
  EXPECT_EQ(b.Len, 68);
}

TEST(StringBld, ReuseKeepsStorage) {
  TStringBldU b;
  b.Init(200);
  b.Add(u"first line");
  const char16_t* storage = b.Buffer.data();
  const int32_t cap = b.Cap;
  for (int i = 0; i < 100; ++i) {
    // Setting Len to 0 is the whole reset. Old characters stay in Buffer, but ToString stops at
    // Len.
    b.Len = 0;
    b.Add(u"line ");
    b.AddInt(i);
    const std::string digits = std::to_string(i);
    EXPECT_EQ(b.ToString(), u"line " + std::u16string(digits.begin(), digits.end()));
  }
  EXPECT_EQ(b.Buffer.data(), storage);
  EXPECT_EQ(b.Cap, cap);
  b.Len = 0;
  b.AddInt(-12);
  EXPECT_EQ(b.ToString(), u"-12");
  // Init again with the same capacity keeps the allocation too.
  b.Init(200);
  EXPECT_EQ(b.Buffer.data(), storage);
}

TEST(StringBld, LimitRaisesAndLeavesBuilderUnchanged) {
  TStringBldU b;
  EXPECT_THROW(b.Init(kStringBldMaxLen + 1), EOutOfMemory);
  EXPECT_THROW(b.Init(INT32_MAX), EOutOfMemory);
  b.Init(0);
  b.Add(u"abc");
  // Pretend the builder is already at its limit: the next append must fail
  // before it allocates or writes.
  b.Len = kStringBldMaxLen;
  EXPECT_THROW(b.AddChar(u'x'), EOutOfMemory);
  EXPECT_THROW(b.AddSpaced(u"x"), EOutOfMemory);
  EXPECT_THROW(b.AddHostPort(u"h", u"1"), EOutOfMemory);
  EXPECT_EQ(b.Len, kStringBldMaxLen);
  EXPECT_EQ(b.Cap, 128);
  // A negative Len is refused instead of writing before the buffer.
  b.Len = -1;
  EXPECT_THROW(b.AddChar(u'x'), EOutOfMemory);
  b.Len = 3;
  EXPECT_EQ(b.ToString(), u"abc");
}

// A host containing a colon gets brackets unless it has them already, and the any-address ::0 is
// shortened to :: in both forms. An empty port still leaves the colon.
TEST(StringBld, HostPort) {
  struct Case {
    const char16_t* host;
    const char16_t* port;
    const char16_t* text;
  } const cases[] = {
      {u"::0", u"22", u"[::]:22"},          {u"[::0]", u"22", u"[::]:22"},
      {u"fe80::1", u"22", u"[fe80::1]:22"}, {u"[fe80::1]", u"22", u"[fe80::1]:22"},
      {u"::1", u"10022", u"[::1]:10022"},   {u"zuv.example.org", u"22", u"zuv.example.org:22"},
      {u"0.0.0.0", u"", u"0.0.0.0:"},       {u"", u"22", u":22"},
      {u"::00", u"1", u"[::00]:1"},  // only the exact any-address forms change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host, c.host + std::char_traits<char16_t>::length(c.host)));
    EXPECT_EQ(FormatHostPort(c.host, c.port), c.text);
    TStringBldU b;
    b.Init(0);
    b.Add(u"> ");
    b.AddHostPort(c.host, c.port);
    EXPECT_EQ(b.ToString(), std::u16string(u"> ") + c.text);
  }
  EXPECT_EQ(NormaliseAnyAddress(u"::0"), u"::");
  EXPECT_EQ(NormaliseAnyAddress(u"[::0]"), u"[::]");
  EXPECT_EQ(NormaliseAnyAddress(u"::"), u"::");
  EXPECT_EQ(NormaliseAnyAddress(u"host"), u"host");
}
