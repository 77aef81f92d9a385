/*
 * Tests the login line sent to the server and the TZUVLoginInfo that supplies its fields. One
 * golden line is the reference: variants change an input, and the expected line is derived from
 * the golden one by text replacement. The line carries most values twice, first as tagged fields
 * in the link's charset, cut to byte limits, then in the U8TF field as UTF-8 with length prefixes.
 * The last part builds the same lines from configuration text, through the link attributes and
 * MaskExtenders, and expects the same bytes as the direct route.
 */
#include "proto/obx_zuv_logininfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_link_attr.h"
#include "tests/proto/login_test_util.h"

using logintest::FieldOf;
using logintest::kClientVersion;
using logintest::SameBytes;

namespace {

// Lets the tables spell non-ASCII text as UTF-8 while the account stores UTF-16. A character such
// as U+1F600 becomes two code units there, so a cut has to keep the pair together.
std::u16string U(const std::string& utf8) {
  return Utf8ToUnicodeIconv(utf8);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sets no Password: BuildLine hands the password over separately, through SetPasswordInUse.
TZUVAccount GoldenAccount() {
  TZUVAccount a;
  a.Callsign = u"N0CALL";
  a.OperatorName = u"Joe";
  a.EMailAddress = u"joe@example.org";
  a.City = u"Springfield";
  a.Country = u"US";
  a.Description = u"Test gateway";
  a.BandChannel = u"145.500FM #88";
  a.CharsetName = u"UTF-8";
  a.ClientType = clt_GATEWAY;
  return a;
}

// The value starts with the client type digit, here 1. Each part after it is a field digit, two
// hex digits of length and the text: 00F is field 0 with 15 bytes, 20B is field 2 with the 11
// bytes of "N0CALL, Joe". The length counts UTF-8 bytes, not characters, so a change to a value
// must also change its prefix.
const std::string kGoldenU8tf =
    "<U8TF>100Fjoe@example.org106secret20BN0CALL, Joe30D145.500FM #8840CTest "
    "gateway502US60BSpringfield704TEST</U8TF>";
// Has to stay below kGoldenU8tf: constants of this kind in one source file are initialized in the
// order they are written, and this one copies the other.
const std::string kGoldenLine =
    "CT:<VX>2014004</VX><EA>joe@example.org</EA><PW>secret</PW><ON>N0CALL, Joe</ON><CL>1</CL>"
    "<BC>145.500FM #88</BC><DS>Test gateway</DS><NN>US</NN><CT>Springfield</CT><NT>TEST</NT>"
    "<AVR>Tarvolix-Client-r7920(2026-04-11)-Linux-amd64</AVR><CEF>1869</CEF>" +
    kGoldenU8tf + "\r\n";

// The golden line with each `from` (which must occur exactly once) replaced.
std::string GoldenWith(const std::vector<std::pair<std::string, std::string>>& edits) {
  // Edits run in order on the already edited line, so a later `from` is searched in the result of
  // the earlier ones.
  std::string line = kGoldenLine;
  for (const auto& [from, to] : edits) {
    const size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Calling replace with npos would throw, so a missing text is only recorded as a failure and
    // the remaining edits still run. ASSERT_NE can't be used, as it needs a function that returns
    // void.
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.find(from, at + 1), std::string::npos) << from;
    line.replace(at, from.size(), to);
  }
  return line;
}

// The defaults reproduce the golden line, so a case needs to set only what differs.
// GoldenAccount() runs for each new object, which keeps edits from reaching the next case.
struct TLineArgs {
  TZUVAccount Account = GoldenAccount();
  std::u16string Password = u"secret";
  std::u16string Network = u"TEST";
  uint32_t Word = 1869;
  bool WithClientVersion = true;
  std::u16string Charset = u"UTF-8";
};

std::string BuildLine(const TLineArgs& args) {
  TZUVLoginInfo info(args.Account);
  // The request takes its password from here. Host and port don't appear in the line.
  info.SetPasswordInUse(args.Password, u"zuv.example.org", 5100);
  TAnsiUnicodeConverter converter;
  // The charset comes from the arguments, not from the account, so the CP1251 cases change only
  // the converter while the account still says UTF-8.
  converter.SetCharset(args.Charset);
  std::optional<std::u16string> cv;
  if (args.WithClientVersion) cv = kClientVersion;
  return BuildLoginRequest(2014004, info, args.Network, args.Word, converter, cv);
}

TEST(ZuvLoginRequest, GoldenLine) {
  // Checks the reference itself first: a slip while editing the literal stops here instead of
  // showing up as a wrong builder.
  ASSERT_EQ(kGoldenLine.size(), 360u);
  EXPECT_TRUE(SameBytes(BuildLine(TLineArgs()), kGoldenLine));
}

TEST(ZuvLoginRequest, VariantsOfTheGoldenAccount) {
  const std::string avr = "<AVR>Tarvolix-Client-r7920(2026-04-11)-Linux-amd64</AVR>";
  struct TCase {
    const char* Name;
    std::function<void(TLineArgs&)> Edit;
    std::vector<std::pair<std::string, std::string>> Edits;
  };
  // A changed value usually needs two edits, one for the tagged field and one for its U8TF copy,
  // with a new length: "PC Only" has 7 bytes, so 30D becomes 307. Bit 0x8 of the word decides on
  // U8TF, and a word of 0 drops CEF as well. Without a network the NT tag stays but is empty,
  // while U8TF leaves out part 7 altogether. Removing "</DS>" once from "</D</DS>S>x" leaves
  // "</DS>x", so the removal must repeat until only "x" remains.
  const TCase cases[] = {
      {"no client version", [](TLineArgs& a) { a.WithClientVersion = false; }, {{avr, ""}}},
      {"word 1871", [](TLineArgs& a) { a.Word = 1871; }, {{"<CEF>1869</CEF>", "<CEF>1871</CEF>"}}},
      {"word 0: neither CEF nor U8TF",
       [](TLineArgs& a) { a.Word = 0; },
       {{"<CEF>1869</CEF>", ""}, {kGoldenU8tf, ""}}},
      {"word 8: CEF and U8TF",
       [](TLineArgs& a) { a.Word = 8; },
       {{"<CEF>1869</CEF>", "<CEF>8</CEF>"}}},
      {"word 4: CEF without U8TF",
       [](TLineArgs& a) { a.Word = 4; },
       {{"<CEF>1869</CEF>", "<CEF>4</CEF>"}, {kGoldenU8tf, ""}}},
      {"PC client",
       [](TLineArgs& a) { a.Account.ClientType = clt_PC; },
       {{"<CL>1</CL><BC>145.500FM #88</BC>", "<CL>2</CL><BC>PC Only</BC>"},
        {"<U8TF>1", "<U8TF>2"},
        {"30D145.500FM #88", "307PC Only"}}},
      {"crosslink",
       [](TLineArgs& a) { a.Account.ClientType = clt_CROSSLINK; },
       {{"<CL>1</CL><BC>145.500FM #88</BC>", "<CL>0</CL><BC>Crosslink</BC>"},
        {"<U8TF>1", "<U8TF>0"},
        {"30D145.500FM #88", "309Crosslink"}}},
      {"gateway posing as PC",
       [](TLineArgs& a) { a.Account.BandChannel = u"PC Only"; },
       {{"<BC>145.500FM #88</BC>", "<BC>000.000FM #00</BC>"},
        {"30D145.500FM #88", "30D000.000FM #00"}}},
      {"no operator name",
       [](TLineArgs& a) { a.Account.OperatorName.clear(); },
       {{"<ON>N0CALL, Joe</ON>", "<ON>N0CALL</ON>"}, {"20BN0CALL, Joe", "206N0CALL"}}},
      {"password with a trailing blank",
       [](TLineArgs& a) { a.Password = u"pw "; },
       {{"<PW>secret</PW>", "<PW>pw </PW>"}, {"106secret", "103pw "}}},
      {"password holding its closing tag",
       [](TLineArgs& a) { a.Password = u"a</PW>b"; },
       {{"<PW>secret</PW>", "<PW>ab</PW>"}, {"106secret", "102ab"}}},
      {"description closing tags removed until none is left",
       [](TLineArgs& a) { a.Account.Description = u"</D</DS>S>x"; },
       {{"<DS>Test gateway</DS>", "<DS>x</DS>"}, {"40CTest gateway", "401x"}}},
      {"no network",
       [](TLineArgs& a) { a.Network.clear(); },
       {{"<NT>TEST</NT>", "<NT></NT>"}, {"704TEST", ""}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLineArgs args;
    c.Edit(args);
    EXPECT_TRUE(SameBytes(BuildLine(args), GoldenWith(c.Edits)));
  }
}

TEST(ZuvLoginRequest, ByteLimitsCutWholeCharacters) {
  const std::string zhe = "\xD0\x96";  // U+0416 in UTF-8
  struct TCase {
    const char* Name;
    std::function<void(TLineArgs&)> Edit;
    const char* Tag;
    std::string Value;
    std::string U8tfPart;  // must occur in the U8TF value ("" : not checked)
  };
  // The DS limit is 50 bytes in the link's charset: 25 letters in UTF-8, 50 in CP1251. After 48
  // ASCII bytes a four-byte character would end at 52, so it goes completely. The network is cut
  // at 20 bytes, since its next letter would make 22. U8TF is not cut at these points: prefix 478
  // announces 0x78, or 120, bytes for all 60 letters.
  const TCase cases[] = {
      {"60 two-byte letters: 25 fit in 50 bytes",
       [](TLineArgs& a) { a.Account.Description = U(Repeat("\xD0\x96", 60)); }, "DS",
       Repeat(zhe, 25), "478" + Repeat(zhe, 60)},
      {"the same in CP1251: 50 letters in 50 bytes",
       [](TLineArgs& a) {
         a.Account.Description = U(Repeat("\xD0\x96", 60));
         a.Charset = u"CP1251";
       },
       "DS", std::string(50, '\xC6'), "478" + Repeat(zhe, 60)},
      {"a four-byte character is dropped whole",
       [](TLineArgs& a) { a.Account.Description = U(std::string(48, 'A') + "\xF0\x9F\x98\x80"); },
       "DS", std::string(48, 'A'), ""},
      {"callsign and a long name",
       [](TLineArgs& a) {
         // Callsign and name are joined before the cut. "R1ABC, Иван Петрович Си" takes 37 bytes,
         // and the next letter would bring it to 39.
         a.Account.Callsign = u"R1ABC";
         a.Account.OperatorName = U("Иван Петрович Сидорович");
       },
       "ON", "R1ABC, Иван Петрович Си", ""},
      {"city and city part: the cut lands on a blank, which goes",
       [](TLineArgs& a) {
         a.Account.City = U("Санкт-Петербург");
         a.Account.CityPart = U("Лахта Ольгино");
       },
       "CT", "Санкт-Петербург - Лахта", "639Санкт-Петербург - Лахта Ольгино"},
      {"city and city part in CP1251 fit whole",
       [](TLineArgs& a) {
         // In CP1251 the joined text takes 31 bytes, one for each character, so the same input
         // that is cut in UTF-8 passes whole.
         a.Account.City = U("Санкт-Петербург");
         a.Account.CityPart = U("Лахта Ольгино");
         a.Charset = u"CP1251";
       },
       "CT",
       "\xD1\xE0\xED\xEA\xF2-\xCF\xE5\xF2\xE5\xF0\xE1\xF3\xF0\xE3 - \xCB\xE0\xF5\xF2\xE0 "
       "\xCE\xEB\xFC\xE3\xE8\xED\xEE",
       "639Санкт-Петербург - Лахта Ольгино"},
      {"network", [](TLineArgs& a) { a.Network = U("Сеть-Тест-Длинная"); }, "NT", "Сеть-Тест-Д",
       "720Сеть-Тест-Длинная"},
      {"CP1251 description; U8TF stays UTF-8",
       [](TLineArgs& a) {
         a.Account.Description = U("Тестовый шлюз");
         a.Charset = u"CP1251";
       },
       "DS", "\xD2\xE5\xF1\xF2\xEE\xE2\xFB\xE9\x20\xF8\xEB\xFE\xE7", "419Тестовый шлюз"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLineArgs args;
    c.Edit(args);
    const std::string line = BuildLine(args);
    EXPECT_TRUE(SameBytes(FieldOf(line, c.Tag), c.Value));
    if (!c.U8tfPart.empty()) {
      EXPECT_NE(FieldOf(line, "U8TF").find(c.U8tfPart), std::string::npos)
          << logintest::HexDump(FieldOf(line, "U8TF"));
    }
  }
}

TEST(ZuvLoginRequest, CityCutIsTrimmedBelowTheLimit) {
  TLineArgs args;
  args.Account.City = U("Санкт-Петербург");
  args.Account.CityPart = U("Лахта Ольгино");
  const std::string ct = FieldOf(BuildLine(args), "CT");
  // The city takes 29 bytes, the separator 3 and the first word of the city part 10, which makes
  // 42. Trimming has to come after the cut, because the blank is at the end only once the rest is
  // gone.
  EXPECT_EQ(ct.size(), 42u);  // 43 with the blank the cut ends on
}

// A login with hardly any data: word 0 leaves out CEF and U8TF, nullopt leaves out AVR, and PW is
// empty because SetPasswordInUse is never called. The cleared account still counts as a PC client,
// hence CL 2 and "PC Only".
TEST(ZuvLoginRequest, AnonymousProbe) {
  TZUVAccount account;
  ClearAccount(account);
  account.EMailAddress = u"@";
  account.CharsetName = u"ASCII";
  TZUVLoginInfo info(account);
  TAnsiUnicodeConverter converter;
  converter.SetCharset(info.CharsetName());
  const std::string want =
      "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
      "<NN></NN><CT></CT><NT></NT>\r\n";
  ASSERT_EQ(want.size(), 111u);
  EXPECT_TRUE(SameBytes(BuildLoginRequest(2014004, info, u"", 0, converter, std::nullopt), want));
}

TEST(ZuvLoginRequest, UnknownClientTypeRaisesAndBuildsNothing) {
  TZUVAccount account = GoldenAccount();
  // A value outside the three client types used in these tests. The builder must raise instead of
  // returning a line with a made-up CL digit.
  account.ClientType = static_cast<TZUVClientType>(3);
  TZUVLoginInfo info(account);
  TAnsiUnicodeConverter converter;
  converter.SetCharset(u"UTF-8");
  try {
    BuildLoginRequest(2014004, info, u"TEST", 1869, converter, std::nullopt);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Account.ClientType");
  }
}

// The account is changed after construction to show that the copy was taken then. The dynamic
// password getters checked here return only what was set on the object, so they are empty although
// the account has one.
TEST(ZuvLoginInfo, StartsEmptyAndKeepsItsOwnAccountCopy) {
  TZUVAccount account = GoldenAccount();
  account.DynamicPassword = u"dyn";
  TZUVLoginInfo info(account);
  account.Callsign = u"CHANGED";
  EXPECT_EQ(info.Account().Callsign, u"N0CALL");
  EXPECT_EQ(info.CharsetName(), u"UTF-8");
  EXPECT_EQ(info.ServerDynPassword(), u"");
  EXPECT_EQ(info.EMailDynPassword(), u"");
  EXPECT_EQ(info.PasswordInUse(), u"");
  EXPECT_EQ(info.Host(), u"");
  EXPECT_EQ(info.Port(), 0);

  info.SetPasswordInUse(u"pw", u"zuv.example.org", 5100);
  EXPECT_EQ(info.PasswordInUse(), u"pw");
  EXPECT_EQ(info.Host(), u"zuv.example.org");
  EXPECT_EQ(info.Port(), 5100);
}

// Closing tags are removed so that a value can't end its own field early; the description loses
// "</U8TF>" too, since it is also sent inside that field. Blanks at the ends are trimmed after the
// removal: " US </NN>" first becomes " US " and then "US". The password is the exception and keeps
// its blanks.
TEST(ZuvLoginInfo, Getters) {
  TZUVAccount a;
  a.Callsign = u" N0CALL ";
  a.OperatorName = u"Joe</ON>";
  a.EMailAddress = u"joe@example.org</EA>";
  a.City = u"Springfield";
  a.CityPart = u"North</CT>";
  a.Country = u" US </NN>";
  a.Password = u" secret</PW> ";
  a.Description = u"Test</U8TF> gateway ";
  a.BandChannel = u"145.500FM</BC>";
  a.ClientType = clt_GATEWAY;
  TZUVLoginInfo info(a);
  EXPECT_EQ(info.GetEMail(), u"joe@example.org");
  EXPECT_EQ(info.GetPassword(), u" secret ");
  EXPECT_EQ(info.GetCallsignName(), u"N0CALL, Joe");
  EXPECT_EQ(info.GetBandChannel(), u"145.500FM");
  EXPECT_EQ(info.GetDescription(), u"Test gateway");
  EXPECT_EQ(info.GetCountry(), u"US");
  EXPECT_EQ(info.GetCity(), u"Springfield - North");
}

// Each of the two getters uses its own value when that is not empty and the account's
// DynamicPassword otherwise. Closing tags are stripped on reading, so the plain accessors still
// return the text as it was set.
TEST(ZuvLoginInfo, DynamicPasswordsFallBackToTheAccount) {
  TZUVAccount account = GoldenAccount();
  account.DynamicPassword = u"acc</PW>dyn";
  TZUVLoginInfo info(account);
  EXPECT_EQ(info.GetDynPasswordEMail(), u"accdyn");
  EXPECT_EQ(info.GetDynPasswordServer(), u"accdyn");

  info.SetEMailDynPassword(u"mail</U8TF>pw ");
  EXPECT_EQ(info.GetDynPasswordEMail(), u"mailpw ");
  EXPECT_EQ(info.GetDynPasswordServer(), u"accdyn");

  info.SetServerDynPassword(u"srv");
  EXPECT_EQ(info.GetDynPasswordServer(), u"srv");
  EXPECT_EQ(info.ServerDynPassword(), u"srv");
  EXPECT_EQ(info.EMailDynPassword(), u"mail</U8TF>pw ");

  // Setting an empty string is the way back to the account's password.
  info.SetServerDynPassword(u"");
  EXPECT_EQ(info.GetDynPasswordServer(), u"accdyn");
}

// ---- The same lines from configuration files, built the way the engine and
// the protocol thread will: the account from [Auth], the static password in
// use, the word from [Server] through the link attributes and MaskExtenders,
// the client version when ProtoClientVersion is on.

std::string ConfigText(const std::map<std::string, std::string>& auth_edits,
                       const std::string& server_extra) {
  // The charset is in lower case here, unlike in GoldenAccount, and must still lead to the same
  // bytes.
  std::map<std::string, std::string> auth = {
      {"Callsign", "N0CALL"},
      {"OperatorName", "Joe"},
      {"EMailAddress", "joe@example.org"},
      {"Password", "secret"},
      {"City", "Springfield"},
      {"Country", "US"},
      {"Description", "Test gateway"},
      {"BandChannel", "145.500FM #88"},
      {"CharsetName", "utf-8"},
      {"ClientType", "GATEWAY"},
  };
  // An edit replaces the default or adds a key. An empty value is still written as a line, so the
  // key is present but blank.
  for (const auto& [key, value] : auth_edits) auth[key] = value;
  std::string text = "[Auth]\n";
  for (const auto& [key, value] : auth) text += key + " = " + value + "\n";
  text += "[Server]\nServerAddress = zuv.example.org\nServerPort = 5100\nNetwork = TEST\n";
  // Must come last, while [Server] is the open section.
  text += server_extra;
  return text;
}

std::string LineFromConfig(const std::string& ini) {
  const TZUVSetupData setup = logintest::LoadSetup(ini);
  // Declared before attr, which keeps only a pointer to it and reads it back further down.
  TZUVLoginInfo info(setup.Auth);
  // GetPassword has already removed closing tags, so the password in use is the cleaned form of
  // the one in the file.
  info.SetPasswordInUse(info.GetPassword(), setup.ServerConn.ServerAddress,
                        setup.ServerConn.ServerPort);
  TZUVLinkAttr attr;
  ApplyServerWorkSettings(attr, setup.ServerWork);
  attr.SetLoginInfo(&info);
  attr.SetNetworkName(setup.ServerConn.Network);
  // No configuration in these tests sets the version, so the golden 2014004 also pins the default
  // of PretendAsVersion.
  attr.SetVersion(setup.ServerWork.PretendAsVersion);
  TAnsiUnicodeConverter converter;
  converter.SetCharset(attr.LoginInfo()->CharsetName());
  std::optional<std::u16string> cv;
  if (setup.ServerWork.ProtoClientVersion) cv = kClientVersion;
  const uint32_t word =
      static_cast<uint32_t>(MaskExtenders(static_cast<int32_t>(attr.Extenders())));
  return BuildLoginRequest(attr.Version(), *attr.LoginInfo(), attr.NetworkName(), word, converter,
                           cv);
}

// Only the input side differs from VariantsOfTheGoldenAccount; the edits are the same. The empty
// "defaults" case fixes the configuration defaults: word 1869 and the client version switched on.
TEST(ZuvLoginRequestFromConfig, GoldenLineAndVariants) {
  const std::string avr = "<AVR>Tarvolix-Client-r7920(2026-04-11)-Linux-amd64</AVR>";
  struct TCase {
    const char* Name;
    std::map<std::string, std::string> Auth;
    std::string Server;
    std::vector<std::pair<std::string, std::string>> Edits;
  };
  const TCase cases[] = {
      {"defaults", {}, "", {}},
      {"no client version", {}, "ProtoClientVersion = false\n", {{avr, ""}}},
      {"difference list format",
       {},
       "ProtoListFormat = DIFF\n",
       {{"<CEF>1869</CEF>", "<CEF>1871</CEF>"}}},
      {"PC client",
       {{"ClientType", "PC"}},
       "",
       {{"<CL>1</CL><BC>145.500FM #88</BC>", "<CL>2</CL><BC>PC Only</BC>"},
        {"<U8TF>1", "<U8TF>2"},
        {"30D145.500FM #88", "307PC Only"}}},
      {"crosslink",
       {{"ClientType", "CROSSLINK"}},
       "",
       {{"<CL>1</CL><BC>145.500FM #88</BC>", "<CL>0</CL><BC>Crosslink</BC>"},
        {"<U8TF>1", "<U8TF>0"},
        {"30D145.500FM #88", "309Crosslink"}}},
      {"gateway posing as PC",
       {{"BandChannel", "PC Only"}},
       "",
       {{"<BC>145.500FM #88</BC>", "<BC>000.000FM #00</BC>"},
        {"30D145.500FM #88", "30D000.000FM #00"}}},
      {"no operator name",
       {{"OperatorName", ""}},
       "",
       {{"<ON>N0CALL, Joe</ON>", "<ON>N0CALL</ON>"}, {"20BN0CALL, Joe", "206N0CALL"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(SameBytes(LineFromConfig(ConfigText(c.Auth, c.Server)), GoldenWith(c.Edits)));
  }
}

}  // namespace
