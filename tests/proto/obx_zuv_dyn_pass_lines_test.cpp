// The request lines and the answer tables of the system-manager client,
// without a thread.
#include <gtest/gtest.h>

#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_dyn_pass.h"
#include "tests/proto/login_test_util.h"

namespace {

using logintest::FieldOf;
using logintest::SameBytes;

// Checks the exact bytes of the two system-manager request lines and how the manager's one-word
// answers are classified, with no connection or thread involved. One sample field set feeds both
// line builders, and a test that needs another value changes its own copy. Each line carries the
// values twice: as tagged fields in the converter's charset, and inside U8TF as UTF-8 items with a
// tag character and a hex length. The two forms have different length limits, so the tests check
// them separately. The answer tests run tables through the classifiers and compare kind, code and
// text.
TZUVDynPassFields JoeFields() {
  TZUVDynPassFields f;
  f.EA = u"joe@example.org";
  f.PW = u"secret";
  f.ON = u"N0CALL, Joe";
  f.BC = u"145.500FM #88";
  f.DS = u"Test gateway";
  f.NN = u"US";
  f.CT = u"Springfield";
  f.ServerHost = u"zuv.example.net";
  f.ServerPort = 5300;
  return f;
}

// gtest builds a new fixture for each test, so the converter starts afresh and SetUp gives it
// UTF-8 before a line is built. With this charset the tagged fields and the U8TF items hold the
// same bytes unless a limit, trimming or Punycode makes them differ.
class DynPassLines : public ::testing::Test {
 protected:
  void SetUp() override { utf8_.SetCharset(u"UTF-8"); }
  TAnsiUnicodeConverter utf8_;
};

TEST_F(DynPassLines, PasswordRequestIsExact) {
  EXPECT_TRUE(SameBytes(BuildPasswordRequestLine(JoeFields(), utf8_),
                        "DP:<EA>joe@example.org</EA><PW>secret</PW><Sr>zuv.example.net</Sr>"
                        "<Pt>5300</Pt><U8TF>00Fjoe@example.org106secretD0Fzuv.example.net"
                        "E045300</U8TF>"));
}

TEST_F(DynPassLines, RegistrationIsExact) {
  // The registration items run through tags 0, 2, 3, 4, 5 and 6. Tag 1, the password, is not among
  // them, and the line has no PW field either.
  EXPECT_TRUE(SameBytes(BuildRegistrationLine(JoeFields(), utf8_),
                        "IG:<ON>N0CALL, Joe</ON><EA>joe@example.org</EA><BC>145.500FM #88</BC>"
                        "<DS>Test gateway</DS><NN>US</NN><CT>Springfield</CT><U8TF>00Fjoe@"
                        "example.org20BN0CALL, Joe30D145.500FM #8840CTest gateway502US60B"
                        "Springfield</U8TF>"));
}

TEST_F(DynPassLines, InternationalServerGoesAsPunycodeAndAsEntered) {
  TZUVDynPassFields f = JoeFields();
  f.ServerHost = u"b\u00fccher.example";
  const std::string line = BuildPasswordRequestLine(f, utf8_);
  EXPECT_EQ(FieldOf(line, "Sr"), "xn--bcher-kva.example");
  EXPECT_NE(FieldOf(line, "U8TF")
                .find("D0Fb\xc3\xbc"
                      "cher.example"),
            std::string::npos)
      << line;
}

TEST_F(DynPassLines, LongEmailIsCutInTheTagOnlyAndEmptyPasswordSendsNoTlv) {
  TZUVDynPassFields f = JoeFields();
  f.EA = std::u16string(140, u'a') + u"@b.example";  // 150 one-byte characters
  f.PW.clear();
  const std::string line = BuildPasswordRequestLine(f, utf8_);
  // The tag keeps the first 100 bytes, so the "@b.example" part is lost there, while the U8TF item
  // below still holds all 150.
  EXPECT_EQ(FieldOf(line, "EA"), std::string(100, 'a'));
  EXPECT_EQ(FieldOf(line, "PW"), "");
  const std::string u8tf = FieldOf(line, "U8TF");
  EXPECT_EQ(u8tf.substr(0, 5), "08196");  // tag 0, length 150 as "8196"
  // The value starts at offset 5, after one tag character and four length characters, so the next
  // item starts at 5 + 150 = 155.
  EXPECT_EQ(u8tf.substr(5, 150), std::string(140, 'a') + "@b.example");
  // Right after the e-mail comes the server: no '1' field.
  EXPECT_EQ(u8tf.substr(155, 3), "D0F");
}

TEST_F(DynPassLines, CallsignIsTrimmedInTheTlvOnly) {
  TZUVDynPassFields f = JoeFields();
  f.ON = u"   N0CALL";
  const std::string line = BuildRegistrationLine(f, utf8_);
  EXPECT_EQ(FieldOf(line, "ON"), "   N0CALL");
  // Without its three leading spaces the callsign is 6 bytes long, hence "206". The closing "3" is
  // the tag of the next item and shows that the value ends there.
  EXPECT_NE(FieldOf(line, "U8TF").find("206N0CALL3"), std::string::npos) << line;
}

TEST_F(DynPassLines, RegistrationFieldsKeepTheirByteAndCharacterLimits) {
  TZUVDynPassFields f = JoeFields();
  f.ON = std::u16string(60, u'C');
  f.BC = std::u16string(40, u'B');
  f.DS = std::u16string(80, u'D');
  f.NN = std::u16string(70, u'N');
  f.CT = std::u16string(70, u'T');
  const std::string line = BuildRegistrationLine(f, utf8_);
  // Each input is longer than both of its limits, so every field is cut in both forms. The
  // callsign of 60, for example, becomes 37 in the tag and 50 in the U8TF item.
  EXPECT_EQ(FieldOf(line, "ON"), std::string(37, 'C'));
  EXPECT_EQ(FieldOf(line, "BC"), std::string(22, 'B'));
  EXPECT_EQ(FieldOf(line, "DS"), std::string(50, 'D'));
  EXPECT_EQ(FieldOf(line, "NN"), std::string(64, 'N'));
  EXPECT_EQ(FieldOf(line, "CT"), std::string(43, 'T'));
  const std::string u8tf = FieldOf(line, "U8TF");
  // Hex 32 is 50, and the "3" after the run of C is the next tag, so a value that is one character
  // too long or too short would not match. CT is the last item and has no tag after it.
  EXPECT_NE(u8tf.find("232" + std::string(50, 'C') + "3"), std::string::npos);
  EXPECT_NE(u8tf.find("324" + std::string(36, 'B') + "4"), std::string::npos);
  EXPECT_NE(u8tf.find("446" + std::string(70, 'D') + "5"), std::string::npos);
  EXPECT_NE(u8tf.find("540" + std::string(64, 'N') + "6"), std::string::npos);
  EXPECT_NE(u8tf.find("640" + std::string(64, 'T')), std::string::npos);
}

// The tagged fields go in the manager's charset, the U8TF value in UTF-8.
TEST(DynPassLinesCp1251, TagsInTheCharsetTlvsInUtf8) {
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  TZUVDynPassFields f = JoeFields();
  f.ON = u"\u0418\u0432\u0430\u043d";  // Ivan in Cyrillic
  f.CT = u"\u041a\u0438\u0435\u0432";  // Kiev in Cyrillic
  const std::string line = BuildRegistrationLine(f, cp1251);
  // The callsign is 4 bytes in CP1251 but 8 in UTF-8, so its item begins with "208". The literals
  // are split after \xbd because the following "3" is a hex digit and would join the escape.
  EXPECT_TRUE(SameBytes(line,
                        "IG:<ON>\xc8\xe2\xe0\xed</ON><EA>joe@example.org</EA><BC>145.500FM #88</BC>"
                        "<DS>Test gateway</DS><NN>US</NN><CT>\xca\xe8\xe5\xe2</CT><U8TF>00Fjoe@"
                        "example.org208\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"
                        "30D145.500FM #8840CTest "
                        "gateway502US608\xd0\x9a\xd0\xb8\xd0\xb5\xd0\xb2</U8TF>"));
}

TEST(DynPassAnswers, PasswordTable) {
  struct TCase {
    std::u16string Answer;
    TZUVManagerOutcome::TKind Kind;
  };
  // Accepted words consist of ASCII letters and digits only, and a single "z" or "0" is enough.
  // The lone "A" is the exception and means rejected. One other character, such as the "!" in
  // "ERROR!", also makes the word a rejection.
  const TCase cases[] = {
      {u"A1", TZUVManagerOutcome::mo_Password},        {u"Abc123", TZUVManagerOutcome::mo_Password},
      {u"z", TZUVManagerOutcome::mo_Password},         {u"0", TZUVManagerOutcome::mo_Password},
      {u"A", TZUVManagerOutcome::mo_Rejected},         {u"ab-12", TZUVManagerOutcome::mo_Rejected},
      {u"ab 12", TZUVManagerOutcome::mo_Rejected},     {u"--", TZUVManagerOutcome::mo_Rejected},
      {u"p\u00e4ss", TZUVManagerOutcome::mo_Rejected}, {u"ERROR!", TZUVManagerOutcome::mo_Rejected},
  };
  for (const TCase& c : cases) {
    const TZUVManagerOutcome out = ClassifyPasswordAnswer(c.Answer);
    EXPECT_EQ(out.Kind, c.Kind) << std::string(c.Answer.begin(), c.Answer.end());
    if (c.Kind == TZUVManagerOutcome::mo_Password) {
      EXPECT_EQ(out.Text, c.Answer);
    }
  }
  // An empty word and a single "-" count as no answer, with code 11, while "--" in the table above
  // is a rejection.
  for (const char16_t* none : {u"", u"-"}) {
    const TZUVManagerOutcome out = ClassifyPasswordAnswer(none);
    EXPECT_EQ(out.Kind, TZUVManagerOutcome::mo_ManagerError);
    EXPECT_EQ(out.Code, 11);
    EXPECT_EQ(out.Text, u"no answer");
    EXPECT_EQ(out.Answer, none);
  }
}

TEST(DynPassAnswers, RegistrationTable) {
  struct TCase {
    std::u16string Answer;
    TZUVManagerOutcome::TKind Kind;
    uint8_t Code;
    std::u16string Text;
    std::u16string AnswerArg;
  };
  // The comparison is case-sensitive, so "ok" is unknown. Known error words are passed on bare,
  // unknown ones in double quotes, which makes an empty answer visible as two quotes.
  const TCase cases[] = {
      {u"OK", TZUVManagerOutcome::mo_Registered, 0, u"", u"OK"},
      {u"NU", TZUVManagerOutcome::mo_ManagerError, 13,
       u"Callsign/User \"N0CALL, Joe\" already in use by someone else", u"NU"},
      {u"NOK", TZUVManagerOutcome::mo_ManagerError, 14, u"Wrong auth value(s) or user is online",
       u"NOK"},
      {u"XYZ", TZUVManagerOutcome::mo_ManagerError, 12, u"got unknown answer", u"\"XYZ\""},
      {u"ok", TZUVManagerOutcome::mo_ManagerError, 12, u"got unknown answer", u"\"ok\""},
      {u"", TZUVManagerOutcome::mo_ManagerError, 12, u"got unknown answer", u"\"\""},
  };
  for (const TCase& c : cases) {
    const TZUVManagerOutcome out = ClassifyRegistrationAnswer(c.Answer, u"N0CALL, Joe");
    const std::string name(c.Answer.begin(), c.Answer.end());
    EXPECT_EQ(out.Kind, c.Kind) << name;
    // Code, text and answer are compared for the error rows alone.
    if (c.Kind != TZUVManagerOutcome::mo_ManagerError) continue;
    EXPECT_EQ(out.Code, c.Code) << name;
    EXPECT_EQ(out.Text, c.Text) << name;
    EXPECT_EQ(out.Answer, c.AnswerArg) << name;
  }
}

}  // namespace
