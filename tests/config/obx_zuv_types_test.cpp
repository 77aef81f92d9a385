/*
 * Checks the halt exception that pairs a message with an exit code, the reading of an account from
 * an INI section, and the texts and login fields built from an account. The INI tests go through a
 * fixture that writes a body to a temporary file, which TIniFileUTF8 opens and ReadAuthSection
 * turns into a TZUVAccount. Filled supplies an account with distinct values, used as the source of
 * a copy, as stale content to be overwritten and as input for the text functions. Many rules are
 * held in tables of input and expected output, so a new case is often just one more row.
 */
#include "config/types/obx_zuv_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "tests/support/test_support.h"

// Codes must pass through unchanged, zero and negative ones included. An empty message must come
// back as an empty string and not as a null pointer, which EXPECT_STREQ tells apart.
TEST(ZuvHaltException, CreateCarriesMessageAndExitCode) {
  const struct {
    int32_t code;
    const char* message;
  } cases[] = {{2, "Config: no file"}, {0, ""}, {-1, "m"}, {38, "iconv not found"}};
  for (const auto& c : cases) {
    try {
      throw EZUVHaltException(c.code, c.message);
    } catch (const EZUVHaltException& e) {
      EXPECT_EQ(e.ExitCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ZuvHaltException, Utf16MessageIsConverted) {
  const EZUVHaltException e(5, u"PID file: /var/run/zuvclient.pid");
  EXPECT_EQ(e.ExitCode(), 5);
  EXPECT_EQ(e.Message(), "PID file: /var/run/zuvclient.pid");
}

TEST(ZuvHaltException, CreateFmtFormatsThenSetsTheCode) {
  const EZUVHaltException e = EZUVHaltException::CreateFmt(2, "Config: %s", "bad key");
  EXPECT_EQ(e.ExitCode(), 2);
  EXPECT_STREQ(e.what(), "Config: bad key");

  // The directives consume the arguments from left to right, while "%%" takes none and gives a
  // single percent sign. The expected text also fixes that "%x" writes upper-case digits, so 255
  // becomes FF.
  const EZUVHaltException f =
      EZUVHaltException::CreateFmt(22, "fork failed [%d] %u%% %x", -12, 50u, 255);
  EXPECT_EQ(f.ExitCode(), 22);
  EXPECT_STREQ(f.what(), "fork failed [-12] 50% FF");

  const std::string text = "s";
  // The pointer from what() is used while the temporary exception still lives, that is, before the
  // full expression ends.
  EXPECT_STREQ(EZUVHaltException::CreateFmt(1, "%s", text).what(), "s");
}

// A wrong argument type in either direction, or too few arguments, must raise EConvertError
// instead of producing a halt exception with a damaged text.
TEST(ZuvHaltException, MismatchedDirectiveIsAClearError) {
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%d", "text"), EConvertError);
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%s", 5), EConvertError);
  EXPECT_THROW(EZUVHaltException::CreateFmt(2, "%s %s", "one"), EConvertError);
}

// Handlers are tried in order, so the EZUVError handler stands first: if the halt exception ever
// became a subclass of it, that handler would catch it and fail the test. Code that catches
// EZUVError must let a halt pass.
TEST(ZuvHaltException, IsNoZuvError) {
  try {
    throw EZUVHaltException::CreateFmt(3, "x");
  } catch (const EZUVError&) {
    ADD_FAILURE() << "caught as EZUVError";
  } catch (const EZUVHaltException& e) {
    EXPECT_EQ(e.ExitCode(), 3);
  }
}

// ---- Account

namespace {

// Writes an INI file with the given [Auth] body into a fresh directory.
class AuthTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a later call within one test replaces the body written by an
  // earlier one. ClientTypeWords relies on this in its loop.
  std::string Write(const std::string& body) {
    const std::string path = dir_.File("zuv.cfg");
    testsupport::WriteFile(path, body);
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so tests do not see one another's files.
  testsupport::TempDir dir_;
};

// The text values all differ, so a function that skips a field or swaps two of them is noticed.
// ClientType is clt_CROSSLINK because ClearAccount leaves clt_PC, and starting from that value
// would hide a missing reset.
TZUVAccount Filled() {
  TZUVAccount a;
  a.Callsign = u"R1ABC";
  a.OperatorName = u"Ivan";
  a.EMailAddress = u"a@b";
  a.City = u"Tver";
  a.CityPart = u"Centre";
  a.Country = u"Russia";
  a.Password = u"pw";
  a.DynamicPassword = u"dyn";
  a.Description = u"desc";
  a.BandChannel = u"145.500FM";
  a.CharsetName = u"CP1251";
  a.ClientType = clt_CROSSLINK;
  a.Spare = u"spare";
  return a;
}

TEST(ZuvAccount, ClearAndCopyTouchAllThirteenFields) {
  TZUVAccount a = Filled();
  TZUVAccount b;
  CopyAccount(b, a);
  EXPECT_EQ(b.Callsign, u"R1ABC");
  EXPECT_EQ(b.OperatorName, u"Ivan");
  EXPECT_EQ(b.EMailAddress, u"a@b");
  EXPECT_EQ(b.City, u"Tver");
  EXPECT_EQ(b.CityPart, u"Centre");
  EXPECT_EQ(b.Country, u"Russia");
  EXPECT_EQ(b.Password, u"pw");
  EXPECT_EQ(b.DynamicPassword, u"dyn");
  EXPECT_EQ(b.Description, u"desc");
  EXPECT_EQ(b.BandChannel, u"145.500FM");
  EXPECT_EQ(b.CharsetName, u"CP1251");
  EXPECT_EQ(b.ClientType, clt_CROSSLINK);
  EXPECT_EQ(b.Spare, u"spare");
  // Clearing the source after the copy serves two checks: the source must end up empty, and the
  // copy must keep its values.
  ClearAccount(a);
  // These twelve texts and ClientType make up the thirteen fields, so a new text field needs an
  // entry here, in Filled and in the copy checks above.
  for (const std::u16string* s : {&a.Callsign, &a.OperatorName, &a.EMailAddress, &a.City,
                                  &a.CityPart, &a.Country, &a.Password, &a.DynamicPassword,
                                  &a.Description, &a.BandChannel, &a.CharsetName, &a.Spare}) {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(a.ClientType, clt_PC);
  EXPECT_EQ(b.Callsign, u"R1ABC");  // a copy is independent
}

TEST_F(AuthTest, ReadAuthSectionTrimsAndUpperCases) {
  const std::string path = Write(
      "[Auth]\n"
      "Callsign = R1ABC \n"
      "OperatorName=\tIvan\n"
      "EMailAddress= a@b\n"
      "City=Tver\n"
      "CityPart=\n"
      "Country= Russia\n"
      "Password= pw \n"
      "DynamicPassword=dyn\n"
      "Description= A gateway \n"
      "BandChannel=145.500FM\n"
      "CharsetName= cp1251 \n"
      "ClientType= PC\n");
  TIniFileUTF8 ini(path, true);
  // Starting from a filled account shows that the reader overwrites old content: the empty
  // CityPart line must replace "Centre", and "PC" must replace clt_CROSSLINK.
  TZUVAccount a = Filled();
  TSetupWarningsArray warnings;
  ReadAuthSection(ini, u"Auth", a, clt_GATEWAY, 0, 0, warnings);
  EXPECT_EQ(a.Callsign, u"R1ABC");
  EXPECT_EQ(a.OperatorName, u"Ivan");
  EXPECT_EQ(a.EMailAddress, u"a@b");
  EXPECT_EQ(a.City, u"Tver");
  EXPECT_EQ(a.CityPart, u"");
  EXPECT_EQ(a.Country, u"Russia");
  EXPECT_EQ(a.Password, u"pw");
  EXPECT_EQ(a.DynamicPassword, u"dyn");
  EXPECT_EQ(a.Description, u"A gateway");
  EXPECT_EQ(a.BandChannel, u"145.500FM");
  EXPECT_EQ(a.CharsetName, u"CP1251");
  EXPECT_EQ(a.ClientType, clt_PC);
  EXPECT_TRUE(warnings.empty());
}

// Short and long words select a type, while an unknown word, an empty value and a missing key all
// fall back to the default passed in, here clt_GATEWAY. Each body sets CharsetName because an
// empty one would raise an exception before the type could be checked.
TEST_F(AuthTest, ClientTypeWords) {
  const struct {
    const char* line;
    TZUVClientType type;
  } cases[] = {
      {"ClientType=cl\n", clt_CROSSLINK}, {"ClientType= PC\n", clt_PC},
      {"ClientType=gw\n", clt_GATEWAY},   {"ClientType=Crosslink\n", clt_CROSSLINK},
      {"ClientType=pconly\n", clt_PC},    {"ClientType=toaster\n", clt_GATEWAY},
      {"ClientType=\n", clt_GATEWAY},     {"", clt_GATEWAY},
  };
  for (const auto& c : cases) {
    TIniFileUTF8 ini(Write(std::string("[Auth]\nCharsetName=UTF-8\n") + c.line), true);
    TZUVAccount a;
    TSetupWarningsArray warnings;
    ReadAuthSection(ini, u"Auth", a, clt_GATEWAY, 0, 0, warnings);
    EXPECT_EQ(a.ClientType, c.type) << c.line;
  }
}

// A CharsetName made of blanks counts as empty after trimming. With flags of 0 this raises an
// exception whose message ends in a blank; with ZUV_AUTH_ALLOW_EMPTY_CHARSET the same section
// loads and the field stays empty.
TEST_F(AuthTest, EmptyCharsetIsAnErrorUnlessAllowed) {
  TIniFileUTF8 ini(Write("[Auth]\nCallsign=R1ABC\nCharsetName=  \n"), true);
  TZUVAccount a;
  TSetupWarningsArray warnings;
  try {
    ReadAuthSection(ini, u"Auth", a, clt_GATEWAY, 0, 0, warnings);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ZUV ANSI charset is not set: parameter [Auth].CharsetName is empty ");
  }
  ReadAuthSection(ini, u"Auth", a, clt_GATEWAY, 0, ZUV_AUTH_ALLOW_EMPTY_CHARSET, warnings);
  EXPECT_EQ(a.Callsign, u"R1ABC");
  EXPECT_EQ(a.CharsetName, u"");
}

TEST(ZuvAccount, EffectiveTextsTable) {
  // This is 80 units long: 69 letters, a blank and 10 letters. The cut at 70 leaves the blank at
  // the end and the trim then drops it, which gives 69. Trimming first would leave a trailing
  // blank.
  const std::u16string desc80 = std::u16string(69, u'd') + u" " + std::u16string(10, u'e');
  const struct {
    const char* name;
    std::u16string got, expected;
  } cases[] = {
      {"city alone", EffectiveCity(u" Tver ", u""), u"Tver"},
      {"city part alone", EffectiveCity(u"", u"Centre"), u"Centre"},
      {"city and part", EffectiveCity(u"Tver", u" Centre "), u"Tver - Centre"},
      {"city tags", EffectiveCity(u"Tv</CT>er", u"C</U8TF>"), u"Tver - C"},
      {"city cut 64", EffectiveCity(std::u16string(70, u'c'), u""), std::u16string(64, u'c')},
      {"description cut then trim", EffectiveDescription(desc80), std::u16string(69, u'd')},
      {"description tags before the cut",
       EffectiveDescription(u"a</DS>b</U8TF>" + std::u16string(68, u'x')),
       u"ab" + std::u16string(68, u'x')},
      {"nested description tags", EffectiveDescription(u"</D</DS>S>"), u""},
      {"nested across lists", EffectiveDescription(u"</D</U8TF>S>"), u""},
      {"deeper nesting", EffectiveDescription(u"x</D</D</DS>S>S>y"), u"xy"},
      {"lower-case tag stays", EffectiveDescription(u"</ds>"), u"</ds>"},
      {"password keeps blanks", EffectivePassword(u" pw "), u" pw "},
      {"password tags", EffectivePassword(u"p</P</PW>W>w</U8TF>"), u"pw"},
      {"email", EffectiveEMail(u" a@b</EA>.c</EAU> "), u"a@b.c"},
      {"email nested", EffectiveEMail(u"</EA</EAU>>x"), u"x"},
      {"email cut 128", EffectiveEMail(std::u16string(130, u'e')), std::u16string(128, u'e')},
      {"callsign and operator", EffectiveCallsignOperator(u" R1ABC ", u" Ivan "), u"R1ABC, Ivan"},
      {"callsign alone", EffectiveCallsignOperator(u"R1ABC", u""), u"R1ABC"},
      {"operator alone, tags", EffectiveCallsignOperator(u"", u"Iv</ON>an "), u"Ivan"},
      {"callsign not cut", EffectiveCallsignOperator(std::u16string(100, u'r'), u""),
       std::u16string(100, u'r')},
      {"country", EffectiveCountry(u" Rus</NN>sia "), u"Russia"},
      {"country cut", EffectiveCountry(std::u16string(65, u'n')), std::u16string(64, u'n')},
      {"nt", EffectiveNT(u"</NT</NTU>>note</NT>"), u"note"},
      {"nt cut 32", EffectiveNT(std::u16string(31, u'n') + u" x"), std::u16string(31, u'n')},
      // A cut never splits a surrogate pair.
      {"pair at the cut", EffectiveNT(std::u16string(31, u'n') + u"\U0001F600"),
       std::u16string(31, u'n')},
  };
  // Tags are removed repeatedly until none is left: "</D</DS>S>" first becomes "</DS>" and then
  // nothing. The rows also fix the order of tag removal, cut and trim, and that passwords keep
  // their outer blanks.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(ZuvAccount, AccountFormsUseTheirFields) {
  TZUVAccount a = Filled();
  a.Description = u" desc</DS> ";
  a.Password = u" p</PW>w ";
  EXPECT_EQ(AccountEffectiveDescription(a), u"desc");
  EXPECT_EQ(AccountEffectivePassword(a), u" pw ");
  EXPECT_EQ(AccountEffectiveCity(a), u"Tver - Centre");
  EXPECT_EQ(AccountEffectiveEMail(a), u"a@b");
  EXPECT_EQ(AccountEffectiveCallsignOperator(a), u"R1ABC, Ivan");
  EXPECT_EQ(AccountEffectiveCountry(a), u"Russia");
}

// Crosslink and PC accounts send a fixed text whatever is stored. A gateway sends its own text cut
// to 36 units, but if that text equals one of the two reserved words after tags and blanks are
// removed, it is replaced by "000.000FM #00". The comparison is case-sensitive, so "pc only"
// passes.
TEST(ZuvAccount, EffectiveBandChannel) {
  TZUVAccount a;
  const struct {
    TZUVClientType type;
    std::u16string stored, sent;
  } cases[] = {
      {clt_CROSSLINK, u"anything", u"Crosslink"},
      {clt_PC, u"anything", u"PC Only"},
      {clt_GATEWAY, u" 145.500FM </BC>#1", u"145.500FM #1"},
      {clt_GATEWAY, u"PC Only", u"000.000FM #00"},
      {clt_GATEWAY, u" Cross</BC>link ", u"000.000FM #00"},
      {clt_GATEWAY, u"pc only", u"pc only"},
      {clt_GATEWAY, u"", u""},
      {clt_GATEWAY, std::u16string(40, u'b'), std::u16string(36, u'b')},
  };
  for (const auto& c : cases) {
    a.ClientType = c.type;
    a.BandChannel = c.stored;
    EXPECT_EQ(EffectiveBandChannel(a), c.sent);
  }
  // This value lies just past the three known types and must raise an exception instead of falling
  // into one of the branches.
  a.ClientType = static_cast<TZUVClientType>(3);
  try {
    EffectiveBandChannel(a);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Account.ClientType");
  }
}

TEST(ZuvAccount, Utf8LoginFields) {
  // The result is one digit for the client type, then for each field a tag digit, a two-digit
  // length and the text. Here "1" is the gateway, "003a@b" the e-mail, "102pw" the password and
  // "204X1YZ" the callsign text. Tags follow their numbers, not the parameter order, where the
  // password comes third.
  EXPECT_EQ(BuildUtf8LoginFields(clt_GATEWAY, u"a@b", u"X1YZ", u"pw", u"", u"", u"", u"", u""),
            "1003a@b102pw204X1YZ");
  // An empty password gives no tag '1'.
  EXPECT_EQ(BuildUtf8LoginFields(clt_PC, u"a@b", u"X1YZ", u"", u"", u"", u"", u"", u""),
            "2003a@b204X1YZ");
  // Every tag, UTF-8 lengths, trims and cuts.
  const std::string all = BuildUtf8LoginFields(
      clt_CROSSLINK, u" e ", u" " + std::u16string(60, u'c'), u" p ", u"bc", u"d\u00E9",
      u"\u0420\u0424", u"city", u" " + std::u16string(40, u'n') + u" ");
  EXPECT_EQ(all, "0003 e 103 p 232" + std::string(50, 'c') + "302bc403d\xC3\xA9" +
                     "504\xD0\xA0\xD0\xA4" + "604city720" + std::string(32, 'n'));
  // A text that is blank only after trimming gives no field either.
  EXPECT_EQ(BuildUtf8LoginFields(clt_GATEWAY, u"", u"  ", u"", u" ", u"", u"", u"", u""), "1");
}

// Words are matched exactly, so other letter case or a trailing blank gives a gateway. "Parrot"
// counts as a PC client.
TEST(ZuvAccount, ClientTypeFromBandChannel) {
  const struct {
    const char* text;
    TZUVClientType type;
  } cases[] = {
      {"Crosslink", clt_CROSSLINK}, {"PC Only", clt_PC},        {"Parrot", clt_PC},
      {"parrot", clt_GATEWAY},      {"", clt_GATEWAY},          {"PC Only ", clt_GATEWAY},
      {"crosslink", clt_GATEWAY},   {"145.500FM", clt_GATEWAY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientTypeFromBandChannel(c.text, static_cast<int32_t>(std::strlen(c.text))), c.type)
        << c.text;
  }
  // The length decides how much is read: zero makes the text empty even though the pointer leads
  // to a known word, and a null pointer with a negative length must also give the default.
  EXPECT_EQ(ClientTypeFromBandChannel("Parrot", 0), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandChannel(nullptr, -1), clt_GATEWAY);
}

// Every field starts with a value unlike its cleared one, so a forgotten reset shows up. Sequence
// is the exception: it must still hold 77 afterwards.
TEST(ZuvAccount, ClearClientRecKeepsTheSequence) {
  TZUVClientRec rec;
  rec.ID = u"id";
  rec.ON = u"R1ABC, Ivan";
  rec.NN = u"Russia";
  rec.CT = u"Tver";
  rec.BC = u"145.500FM";
  rec.DS = u"desc";
  rec.Sequence = 77;
  rec.Status = vs_Absent;
  rec.Muted = true;
  rec.LO = true;
  rec.ClientType = clt_CROSSLINK;
  rec.UTF8 = true;
  ClearClientRec(rec);
  for (const std::u16string* s : {&rec.ID, &rec.ON, &rec.NN, &rec.CT, &rec.BC, &rec.DS}) {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(rec.Sequence, 77);
  EXPECT_EQ(rec.Status, vs_Available);
  EXPECT_FALSE(rec.Muted);
  EXPECT_FALSE(rec.LO);
  EXPECT_EQ(rec.ClientType, clt_PC);
  EXPECT_FALSE(rec.UTF8);
}

}  // namespace
