/*
 * Checks the typed readers that turn the text values of an ini file into strings, numbers and
 * booleans. The fixture writes one file that mixes well formed, empty and malformed values and
 * opens it before each test. The tests then read single keys and compare the result with either
 * the parsed value or the default passed in the call. Absent keys are tried too, since a reader
 * has to treat them apart from present but empty ones.
 */
#include "config/settings/obx_zuv_setup_read.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "tests/support/test_support.h"

namespace {

// One section "S" whose keys are the cases' keys.
class ZuvSetupRead : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = dir_.File("read.cfg");
    // The blanks around some values are part of the test data. The key "Missing" is left out on
    // purpose, because the tests use it as the absent key.
    testsupport::WriteFile(name,
                           "[S]\n"
                           "Text=  some text  \n"
                           "Empty=\n"
                           "Blank=   \n"
                           "Int= 42 \n"
                           "IntBad=4x\n"
                           "UNeg=-1\n"
                           "UMax=4294967295\n"
                           "UOver=4294967296\n"
                           "UBig= 3000000000 \n"
                           "Port0=0\n"
                           "Port1= 1 \n"
                           "PortMax=65535\n"
                           "PortOver=65536\n"
                           "PortWord=http\n"
                           "BoolYes=yes\n"
                           "BoolOff=OFF\n"
                           "BoolNum=-7\n"
                           "BoolBad=maybe\n"
                           "BoolZero=0\n"
                           "Float=1.5\n"
                           "FloatComma=1,5\n"
                           "FloatNeg= -0.25 \n");
    ini_ = std::make_unique<TIniFileUTF8>(name, true);
  }

  // Declared before ini_, so it is destroyed after it and the directory outlives the open reader.
  testsupport::TempDir dir_;
  std::unique_ptr<TIniFileUTF8> ini_;
};

TEST_F(ZuvSetupRead, TextTrimmedOrAsStored) {
  const TIniFileUTF8& ini = *ini_;
  EXPECT_EQ(ReadIniText(ini, u"S", u"Text", u"d"), u"some text");
  EXPECT_EQ(ReadIniText(ini, u"S", u"Empty", u"d"), u"");
  // Three blanks trim to an empty string, but the key is present, so the default "d" is not used.
  EXPECT_EQ(ReadIniText(ini, u"S", u"Blank", u"d"), u"");
  // The default comes back untouched with its blanks; trimming applies to stored values.
  EXPECT_EQ(ReadIniText(ini, u"S", u"Missing", u" d "), u" d ");
  EXPECT_EQ(ReadIniText(ini, u"Other", u"Text", u"d"), u"d");
  EXPECT_EQ(ReadIniTextRaw(ini, u"S", u"Blank", u"d"), u"   ");
  EXPECT_EQ(ReadIniTextRaw(ini, u"S", u"Missing", u" d "), u" d ");
}

TEST_F(ZuvSetupRead, Numbers) {
  const TIniFileUTF8& ini = *ini_;
  struct IntCase {
    const char16_t* key;
    int32_t integer;  // ReadIniInt with default -9
    int32_t port;     // ReadIniInteger with default -1
  };
  // ReadIniInteger takes 1 to 65535 and gives the default for anything else: "0" and "65536"
  // become -1 here, while ReadIniInt returns them as 0 and 65536.
  const IntCase ints[] = {
      {u"Int", 42, 42},           {u"IntBad", -9, -1},      {u"Empty", -9, -1},
      {u"Missing", -9, -1},       {u"Port0", 0, -1},        {u"Port1", 1, 1},
      {u"PortMax", 65535, 65535}, {u"PortOver", 65536, -1}, {u"PortWord", -9, -1},
      {u"UNeg", -1, -1},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(ReadIniInt(ini, u"S", c.key, -9), c.integer);
    EXPECT_EQ(ReadIniInteger(ini, u"S", c.key, -1), c.port);
  }
  EXPECT_EQ(ReadIniInteger(ini, u"S", u"Missing", 10022), 10022);
  // A second default shows that a stored 0 is replaced by the caller's value, not by a fixed -1.
  EXPECT_EQ(ReadIniInteger(ini, u"S", u"Port0", 10022), 10022);

  // A minus sign is refused instead of wrapping around to 4294967295.
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"UNeg", 40), 40u);
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"UMax", 40), 4294967295u);
  // One above the 32-bit maximum gives the default, not the wrapped value 0.
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"UOver", 40), 40u);
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"UBig", 40), 3000000000u);
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"IntBad", 40), 40u);
  EXPECT_EQ(ReadIniUInt32(ini, u"S", u"Missing", 40), 40u);

  // 1.5, -0.25 and 0.5 are exact in binary, so comparing floats for equality works here.
  EXPECT_EQ(ReadIniFloat(ini, u"S", u"Float", 9.0f), 1.5f);
  // The comma makes the whole value invalid; it is not read as 1 with the rest ignored.
  EXPECT_EQ(ReadIniFloat(ini, u"S", u"FloatComma", 9.0f), 9.0f);
  EXPECT_EQ(ReadIniFloat(ini, u"S", u"FloatNeg", 9.0f), -0.25f);
  EXPECT_EQ(ReadIniFloat(ini, u"S", u"Missing", 0.5f), 0.5f);
}

TEST_F(ZuvSetupRead, Booleans) {
  const TIniFileUTF8& ini = *ini_;
  struct Case {
    const char16_t* key;
    bool boolean_false_default;
    bool boolean_true_default;
    int32_t raw;
    uint8_t tri;
  };
  // The raw reader gives 1, 0 or -1 for true, false and undecided, and the tri-state is that
  // number plus one. A nonzero number such as -7 counts as true. Unknown words, empty values and
  // absent keys are undecided, so there the two default columns differ.
  const Case cases[] = {
      {u"BoolYes", true, true, 1, 2},   {u"BoolOff", false, false, 0, 1},
      {u"BoolNum", true, true, 1, 2},   {u"BoolZero", false, false, 0, 1},
      {u"BoolBad", false, true, -1, 0}, {u"Missing", false, true, -1, 0},
      {u"Empty", false, true, -1, 0},
  };
  for (const Case& c : cases) {
    const std::string key = UnicodeToUtf8Iconv(c.key);
    EXPECT_EQ(ReadIniBool(ini, u"S", c.key, false), c.boolean_false_default) << key;
    EXPECT_EQ(ReadIniBool(ini, u"S", c.key, true), c.boolean_true_default) << key;
    EXPECT_EQ(ReadIniBoolRaw(ini, u"S", c.key), c.raw) << key;
    EXPECT_EQ(ReadIniTriState(ini, u"S", c.key), c.tri) << key;
  }
}

}  // namespace
