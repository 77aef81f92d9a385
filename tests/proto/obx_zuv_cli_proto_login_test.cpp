// The login's steps without the thread: the login answer, the choice of the
// version strategy, the control value of phase 1, the announced backup
// server, the networks reader and the published snapshot, run through the
// test access on a created protocol. The thread's login against the fake
// server is in obx_zuv_cli_proto_login_threaded_test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"

namespace {

using prototest::DefaultIni;
using prototest::ProtoRig;
using prototest::U8;
using TA = TZUVProtocolTestAccess;

// What a call raised: class name and message, or "" when nothing.
template <typename F>
std::string Raised(F&& f) {
  // Only exceptions derived from std::exception become text; anything else passes through and
  // fails the calling test.
  try {
    f();
  } catch (const std::exception& e) {
    return ExceptionClassName(e) + ": " + e.what();
  }
  return std::string();
}

// ---- The login answer.

TEST(ZuvProtocolLogin, AccessLevelWords) {
  struct TCase {
    const char* Level;
    TZUVClientPrivilege Want;
  };
  // Case and surrounding blanks do not count, but the whole word must match: OWNERS is not OWNER.
  // A word that is neither a known level nor a refusal still logs in, with the lowest level in
  // this table, clpr_USER.
  const TCase cases[] = {{"ok", clpr_USER},         {" admin ", clpr_ADMIN},
                         {"OWNER", clpr_SERVOWNER}, {"NETOWNER", clpr_NETOWNER},
                         {"OWNERS", clpr_USER},     {"Whatever", clpr_USER}};
  for (const TCase& c : cases) {
    ProtoRig rig;
    TZUVProtocol& p = rig.Make();
    TA::ParseLoginAnswer(p, std::string("<SV>2014004</SV><AL>") + c.Level + "</AL>");
    EXPECT_EQ(TA::LoginValues(p).Privilege, c.Want) << c.Level;
    // The parse has to publish as well: p.Privilege() shows what other threads would read, while
    // LoginValues shows the protocol's own copy.
    EXPECT_EQ(p.Privilege(), c.Want) << "published: " << c.Level;
  }
}

TEST(ZuvProtocolLogin, RefusalsRaiseTheirClassesWithTheServerText) {
  struct TCase {
    const char* Level;
    const char* Class;
    const char* Message;
  };
  const TCase cases[] = {
      {"WRONG", "EZUVErrorProtocolAnswerWrong", "WRONG AUTH DATA OR PASSWORD"},
      {"BLOCK", "EZUVErrorProtocolAnswerBlocked", "ACCOUNT IS BLOCKED"},
      {"DUPL", "EZUVErrorProtocolAnswerDupl", "ACCOUNT IS ALREADY CONNECTED"},
      {"ERROR", "EZUVErrorProtocolAnswerError", "UNKNOWN SERVER ERROR"},
  };
  for (const TCase& c : cases) {
    ProtoRig rig;
    // Differs from the configured password on purpose, so that the check of text1 shows which of
    // the two the exception carries.
    rig.LoginInfo->SetPasswordInUse(u"pw in use", u"h", 1);
    TZUVProtocol& p = rig.Make();
    const std::string line =
        std::string("<SV>2014004</SV><MT> go away </MT><AL>") + c.Level + "</AL>";
    std::u16string text1, text2;
    // Typed handlers are needed here because Raised keeps only the class and message and drops the
    // extra texts. A class without a handler escapes and fails the test.
    try {
      TA::ParseLoginAnswer(p, line);
      ADD_FAILURE() << c.Level << " raised nothing";
    } catch (const EZUVErrorProtocolAnswerWrong& e) {
      text1 = e.Text1();
      text2 = e.Text2();
      EXPECT_EQ(std::string(e.what()), c.Message);
    } catch (const EZUVErrorProtocolAnswerBlocked& e) {
      text2 = e.Text();
      EXPECT_EQ(std::string(e.what()), c.Message);
    } catch (const EZUVErrorProtocolAnswerDupl& e) {
      text2 = e.Text();
      EXPECT_EQ(std::string(e.what()), c.Message);
    } catch (const EZUVErrorProtocolAnswerError& e) {
      text2 = e.Text();
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    // This second parse of the same line is the reason the queue check below expects two records.
    EXPECT_EQ(Raised([&] { TA::ParseLoginAnswer(p, line); }).substr(0, std::strlen(c.Class)),
              c.Class);
    EXPECT_EQ(text2, u"go away") << c.Level;
    const bool wrong = std::string(c.Level) == "WRONG";
    // Only the WRONG refusal carries a password next to the server's text; for the other three
    // text1 stays empty.
    EXPECT_EQ(text1, wrong ? u"pw in use" : u"") << c.Level;
    // WRONG leaves one disconnect request per refusal (two parses here).
    EXPECT_EQ(TA::CommandQueue(p).Count(), wrong ? 2 : 0) << c.Level;
    if (wrong) {
      auto rec = TA::CommandQueue(p).Pop();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code, kZuvProtoCodeDisconnect);
    }
  }
}

TEST(ZuvProtocolLogin, MissingAccessLevelIsAnInvalidResponse) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  // The message quotes the complete answer line, so a log entry shows what the server really sent.
  EXPECT_EQ(Raised([&] { TA::ParseLoginAnswer(p, "<SV>2014004</SV>"); }),
            "EZUVErrorInvalidServerResponse: Invalid server response: No access level tag: "
            "\"<SV>2014004</SV>\"");
}

TEST(ZuvProtocolLogin, FeatureWordAndTransmitDigit) {
  struct TCase {
    const char* Sef;
    uint32_t Want;
    char Digit;
  };
  // The digit follows the bit of value 16 in the feature word: 24 is 16 + 8 and gives '8', 16
  // alone also gives '8', but 8 alone gives '1'. A word that is no number counts as 0, so no
  // feature is on.
  const TCase cases[] = {{"24", 24, '8'}, {"x", 0, '1'}, {" 8 ", 8, '1'}, {"16", 16, '8'}};
  for (const TCase& c : cases) {
    ProtoRig rig;
    TZUVProtocol& p = rig.Make();
    TA::ParseLoginAnswer(p, std::string("<SEF>") + c.Sef + "</SEF><AL>OK</AL>");
    EXPECT_EQ(TA::LoginValues(p).Sef, c.Want) << c.Sef;
    EXPECT_EQ(TA::PacketDigit(p), c.Digit) << c.Sef;
    EXPECT_EQ(p.ServerFeatures(), c.Want) << c.Sef;
  }
}

TEST(ZuvProtocolLogin, ServerTextByCharsetAndCut) {
  // The account's charset is CP1251: "\xcf\xf0\xe8" reads as "При".
  const std::string cp1251 = "\xcf\xf0\xe8";
  std::string zh600;  // 600 two-byte characters in UTF-8
  // Makes 1200 bytes. A cut at 500 bytes would leave 250 characters, so the expected 500 prove
  // that MTU is cut by characters.
  for (int i = 0; i < 600; ++i) zh600 += "\xd0\xb6";
  const std::string b600(600, 'b');
  struct TCase {
    const char* Name;
    std::string Line;
    std::u16string Want;
  };
  // MTU is used only when the feature word has 8, and then it wins over MT. MT is read in the
  // account's charset even with that feature on. The limit of 500 applies to either field, and
  // blanks at the ends are dropped.
  const TCase cases[] = {
      {"MT in the charset without UTF-8", "<AL>OK</AL><MT> " + cp1251 + " </MT>", u"При"},
      {"UTF-8 without MTU still converts MT", "<SEF>8</SEF><AL>OK</AL><MT>" + cp1251 + "</MT>",
       u"При"},
      {"MTU with UTF-8", "<SEF>8</SEF><AL>OK</AL><MT>x</MT><MTU>\xd0\x9f\xd1\x80\xd0\xb8</MTU>",
       u"При"},
      {"MTU ignored without UTF-8", "<AL>OK</AL><MT>x</MT><MTU>y</MTU>", u"x"},
      {"MTU cut to 500 characters", "<SEF>8</SEF><AL>OK</AL><MTU>" + zh600 + "</MTU>",
       std::u16string(500, u'ж')},
      {"MT cut to 500 bytes", "<AL>OK</AL><MT>" + b600 + "</MT>", std::u16string(500, u'b')},
      {"blank MT", "<AL>OK</AL><MT>   </MT>", u""},
  };
  ProtoRig rig(
      "[Auth]\nCallsign = N0CALL\nPassword = secret\nCharsetName = CP1251\n"
      "[Server]\nServerAddress = 127.0.0.1\nServerPort = 1\nNetwork = TEST\n");
  for (const TCase& c : cases) {
    TZUVProtocol& p = rig.Make();
    // Set directly on the protocol, after every Make(), because no login step runs here that could
    // choose the charset.
    TA::SetCharset(p, u"CP1251");
    TA::ParseLoginAnswer(p, c.Line);
    EXPECT_EQ(TA::LoginValues(p).AccessInfo, c.Want) << c.Name;
    EXPECT_EQ(p.AccessInfo(), c.Want) << c.Name;
  }
}

TEST(ZuvProtocolLogin, ValuesAfterTheAccessLevel) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  // The uptime of 123456789012 does not fit in 32 bits, so this also guards the width of the
  // field. The blanks around the network and the id must be trimmed away.
  TA::ParseLoginAnswer(p,
                       "<SEF>8</SEF><AL>OK</AL><NT> Main </NT><ID> 7 </ID><TT>120</TT>"
                       "<AVR>Srv 1.0</AVR><EM>light</EM><UT>123456789012</UT>");
  TZUVLoginValues v = TA::LoginValues(p);
  EXPECT_EQ(v.Network, u"Main");
  EXPECT_EQ(v.OwnId, u"7");
  EXPECT_EQ(v.OwnIdCopy, u"7");
  EXPECT_EQ(v.SpeechLimit, 120);
  EXPECT_EQ(v.ServerVersionText, u"Srv 1.0");
  EXPECT_EQ(v.ManagerMode, smm_Light);
  EXPECT_EQ(v.Uptime, 123456789012);
  // Values that do not parse leave the earlier ones; blank texts empty them.
  TA::ParseLoginAnswer(p, "<AL>OK</AL><NT> </NT><TT>abc</TT><EM>Q</EM><UT>1x</UT>");
  v = TA::LoginValues(p);
  EXPECT_EQ(v.Network, u"");
  // The second answer has no ID field at all, and the own id is still emptied: a missing id counts
  // as a blank one.
  EXPECT_EQ(v.OwnId, u"");
  EXPECT_EQ(v.SpeechLimit, 120);
  // The version text behaves differently from the id: without an AVR field the earlier text stays.
  EXPECT_EQ(v.ServerVersionText, u"Srv 1.0");
  EXPECT_EQ(v.ManagerMode, smm_Light);
  EXPECT_EQ(v.Uptime, 123456789012);
  // A single letter and a whole word are both accepted, in either case. The numbers are the stored
  // mode values, compared as text.
  const std::string modes[][2] = {{"s", "0"}, {"Notify", "1"}, {"Z", "3"}};
  for (const auto& m : modes) {
    TA::ParseLoginAnswer(p, "<AL>OK</AL><EM>" + m[0] + "</EM>");
    EXPECT_EQ(std::to_string(TA::LoginValues(p).ManagerMode), m[1]) << m[0];
  }
}

TEST(ZuvProtocolLogin, RefusalLeavesTheLaterValuesAsTheyWere) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  // An accepted login first puts distinct values in place, so that anything the refused answer
  // overwrites would show.
  TA::ParseLoginAnswer(p, "<AL>ADMIN</AL><NT>A</NT><ID>1</ID><TT>5</TT>");
  // What counts is the parser's order of steps: the feature word and the server's text are taken,
  // then the access level raises, and the network, id and limit after it are never reached.
  EXPECT_THROW(TA::ParseLoginAnswer(p,
                                    "<SEF>24</SEF><MT>no</MT><AL>BLOCK</AL><NT>B</NT>"
                                    "<ID>2</ID><TT>9</TT>"),
               EZUVErrorProtocolAnswerBlocked);
  const TZUVLoginValues v = TA::LoginValues(p);
  EXPECT_EQ(v.Privilege, clpr_ADMIN);
  EXPECT_EQ(v.Network, u"A");
  EXPECT_EQ(v.OwnId, u"1");
  EXPECT_EQ(v.SpeechLimit, 5);
  // The steps before the access level were taken.
  EXPECT_EQ(v.Sef, 24u);
  EXPECT_EQ(v.AccessInfo, u"no");
}

TEST(ZuvProtocolLogin, AcceptedLoginResetsTheRecordCacheAndPublishes) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  EXPECT_EQ(TA::Clients(p).CacheSize(), 0);
  EXPECT_EQ(p.CacheSize(), 0);
  TA::ParseLoginAnswer(p, "<AL>OK</AL><NT>N</NT><ID>me</ID>");
  // Must stop the test when the size is wrong, since the loop below reads entries 0 to 31 by
  // index.
  ASSERT_EQ(TA::Clients(p).CacheSize(), 32);
  for (int32_t i = 0; i < 32; ++i) EXPECT_FALSE(TA::Clients(p).CacheEntrySet(i)) << i;
  // Holding this pointer across the reset lets the last check prove that publishing puts a new
  // snapshot in place instead of altering the old one.
  const auto snap = p.Published();
  EXPECT_EQ(snap->CacheSize, 32);
  EXPECT_EQ(snap->Login.Network, u"N");
  EXPECT_EQ(snap->Login.OwnId, u"me");
  // Reset publishes the cleared values.
  TA::Reset(p);
  const auto cleared = p.Published();
  EXPECT_EQ(cleared->CacheSize, 0);
  EXPECT_EQ(cleared->Login.Network, u"");
  // The cleared mode is -1, not 0, because 0 is a real mode: the answer "s" gives it.
  EXPECT_EQ(cleared->Login.ManagerMode, -1);
  // The earlier snapshot never changes.
  EXPECT_EQ(snap->Login.Network, u"N");
}

// ---- The version strategies.

TEST(ZuvProtocolLogin, StrategyChoice) {
  struct TCase {
    int32_t S;
    int32_t V;
    TZuvProtoKind Want;
  };
  // The choice is no simple threshold. 2012000 gets its own strategy while 2012001 falls back to
  // zpk_2010002, and 2013999 falls back while 2014000 does not. For server 2013002 the client's
  // version decides: 2011002 falls back, 2014004 does not. For server 2014004 the client version
  // 2011002 changes nothing.
  const TCase cases[] = {
      {2012000, 2014004, zpk_2012000}, {2013002, 2011002, zpk_2010002},
      {2013002, 2014004, zpk_2012000}, {2014000, 2014004, zpk_2012000},
      {2013999, 2014004, zpk_2010002}, {2012001, 2014004, zpk_2010002},
      {2010002, 2014004, zpk_2010002}, {0, 2014004, zpk_2010002},
      {2014001, 2014004, zpk_2012000}, {2014004, 2011002, zpk_2012000},
  };
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  for (const TCase& c : cases) {
    EXPECT_EQ(ChooseZuvProtoKind(c.S, c.V), c.Want) << c.S << " " << c.V;
    // Must precede ChooseStrategy, which is given only the server's version and takes the client's
    // from the protocol. Both ways of choosing have to agree on every row.
    p.SetPretendAsVersion(c.V);
    EXPECT_EQ(TA::ChooseStrategy(p, c.S), c.Want) << c.S << " " << c.V;
  }
}

TEST(ZuvProtocolLogin, PlainStrategyPhasesRaise) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  // The base strategy can be created, but its phases raise with their own name, so a derived
  // strategy that forgets to override one fails loudly instead of skipping a login step.
  TZuvProtoCustom plain(p);
  TAnsiUnicodeConverter conv;
  TTaggedFields tags;
  EXPECT_EQ(Raised([&] { plain.LoginPhase1(false, conv, tags); }),
            "Exception: Empty method TZuvProtoCustom.LoginPhase1");
  EXPECT_EQ(Raised([&] { plain.LoginPhase2(); }),
            "Exception: Empty method TZuvProtoCustom.LoginPhase2");
}

TEST(ZuvProtocolLogin, ControlValueOfPhase1) {
  struct TCase {
    const char* Kp;  // nullptr: no KP field
    const char* Error;
    const char* Challenge;
  };
  // After trimming, the value needs exactly six characters that read as a number. A sign counts as
  // one of them, so "+12345" passes and is kept with its plus, while "12345" is too short,
  // "1234567" too long and "12345a" no number.
  const TCase cases[] = {
      {"123456", "", "123456"},
      {" 654321 ", "", "654321"},
      {"+12345", "", "+12345"},
      {nullptr, "No control value tag", ""},
      {"12345", "Invalid control value", ""},
      {"12345a", "Invalid control value", ""},
      {"1234567", "Invalid control value", ""},
  };
  for (const TCase& c : cases) {
    ProtoRig rig;
    TZUVProtocol& p = rig.Make();
    std::string line = "<SV>2010002</SV><AL>OK</AL>";
    if (c.Kp != nullptr) line += std::string("<KP>") + c.Kp + "</KP>";
    // Phase 1 runs on the strategy chosen last, so the choice comes first. It also makes the cast
    // to TZuvProto2010002 below valid.
    ASSERT_EQ(TA::ChooseStrategy(p, 2010002), zpk_2010002);
    const std::string raised = Raised([&] { TA::LoginPhase1(p, line); });
    if (*c.Error == 0) {
      EXPECT_EQ(raised, "") << line;
      EXPECT_EQ(static_cast<TZuvProto2010002*>(TA::Strategy(p))->Challenge(), c.Challenge);
    } else {
      EXPECT_EQ(raised, std::string("EZUVErrorInvalidServerResponse: Invalid server response: ") +
                            c.Error + ": \"" + line + "\"");
    }
    // The 2012000 strategy does not look at "KP".
    ASSERT_EQ(TA::ChooseStrategy(p, 2012000), zpk_2012000);
    // The same line is used again, so the rows that failed above now have to pass.
    EXPECT_EQ(Raised([&] { TA::LoginPhase1(p, line); }), "") << line;
  }
}

TEST(ZuvProtocolLogin, ChallengeAnswerPlaceholderIsFiveDigits) {
  // The signed value is included because phase 1 accepts it as a challenge, so the answer must be
  // made of digits for it too.
  for (const char* c : {"123456", "000000", "+12345", "999999"}) {
    const std::string a = ZuvChallengeAnswerPlaceholder(c);
    ASSERT_EQ(a.size(), 5u) << c;
    for (char d : a) EXPECT_TRUE(d >= '0' && d <= '9') << c << " -> " << a;
    // The same challenge has to give the same answer on a second call, so nothing random or
    // time-based may enter it.
    EXPECT_EQ(a, ZuvChallengeAnswerPlaceholder(c));
  }
}

// ---- The announced backup server.

TEST(ZuvProtocolLogin, AnnouncedBackupServer) {
  struct TCase {
    std::string Fields;
    bool Utf8;
    const char16_t* Host;  // nullptr: the handler is not called
    int32_t Port;
  };
  // The host is normalised before it is stored: lower case, xn-- labels decoded, IPv6 shortened
  // (2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1). A label that cannot be decoded is kept as it came.
  // The port must be a number in range: 65535 passes, 0 and 70000 do not. If either the host or
  // the port is unusable, the whole announcement is dropped.
  const TCase cases[] = {
      {"<BN>Backup.Example.NET</BN><BP>5301</BP>", false, u"backup.example.net", 5301},
      {"<BN>xn--bcher-kva.example</BN><BP> 80 </BP>", false, u"bücher.example", 80},
      {"<BN>2001:DB8:0:0:0:0:0:1</BN><BP>65535</BP>", false, u"2001:db8::1", 65535},
      {"<BN>b\xc3\xbc.example</BN><BP>7</BP>", true, u"bü.example", 7},
      {"<BN>B\xfc.example</BN><BP>7</BP>", false, u"bь.example", 7},  // CP1251 0xFC
      {"<BN>xn--zz-!!.example</BN><BP>9</BP>", false, u"xn--zz-!!.example", 9},
      {"<BN>h.example</BN><BP>0</BP>", false, nullptr, 0},
      {"<BN>h.example</BN><BP>70000</BP>", false, nullptr, 0},
      {"<BN>h.example</BN><BP></BP>", false, nullptr, 0},
      {"<BN>h.example</BN><BP>abc</BP>", false, nullptr, 0},
      {"<BN>h.example</BN>", false, nullptr, 0},
      {"<BN>   </BN><BP>5301</BP>", false, nullptr, 0},
      {"<BP>5301</BP>", false, nullptr, 0},
      // A control character makes no host name, in any charset.
      {"<BN>h\x01.example</BN><BP>5301</BP>", false, nullptr, 0},
      {"<BN>h\x1b[2J.example</BN><BP>5301</BP>", true, nullptr, 0},
      {"<BN>h\x7f.example</BN><BP>5301</BP>", false, nullptr, 0},
  };
  for (const TCase& c : cases) {
    ProtoRig rig;
    std::vector<std::pair<std::u16string, int32_t>> calls;
    // The handler stands for the stored address: it is expected to run only when the backup
    // address changes, so the number of calls tells whether something was stored.
    rig.Server.SetOnBackupChange([&](const std::u16string&, const std::u16string& backup, int32_t,
                                     int32_t port) { calls.emplace_back(backup, port); });
    TZUVProtocol& p = rig.Make();
    TA::SetCharset(p, u"CP1251");
    // The UTF-8 flag is passed in and not read from the line, so the same kind of field can be
    // tried in both charsets.
    TA::ApplyAnnouncedServer(p, "<SV>2014004</SV>" + c.Fields + "<AL>OK</AL>", c.Utf8);
    if (c.Host == nullptr) {
      EXPECT_TRUE(calls.empty()) << c.Fields;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.Fields;
    EXPECT_EQ(U8(calls[0].first), U8(c.Host)) << c.Fields;
    EXPECT_EQ(calls[0].second, c.Port) << c.Fields;
    // The same announcement again leaves the stored address alone.
    TA::ApplyAnnouncedServer(p, "<SV>2014004</SV>" + c.Fields + "<AL>OK</AL>", c.Utf8);
    EXPECT_EQ(calls.size(), 1u) << c.Fields;
  }
}

// ---- The networks reader.

TEST(ZuvProtocolLogin, NetworksReader) {
  struct TCase {
    std::string Payload;
    bool Utf8;
    std::vector<std::u16string> Want;
    const char* Error;
  };
  // The first line is the number of names that follow, one per line. Zero and negative counts are
  // reported as an empty list. Counts such as 10001 are refused before any name is read: those
  // payloads end after the count, yet the error is an invalid response and not a lost connection.
  // In the last row the count promises three names and only one arrives, so the reader runs into
  // the end of the data.
  const TCase cases[] = {
      {"2\r\nTEST\r\nOther\r\n", false, {u"TEST", u"Other"}, ""},
      {"1\r\n\xcf\xf0\xe8\r\n", false, {u"При"}, ""},
      {"1\r\n\xd0\x9f\r\n", true, {u"П"}, ""},
      {"0\r\n",
       false,
       {},
       "EZUVErrorInvalidServerResponse: Invalid server response: networks: \"empty network list\""},
      {"-3\r\n",
       false,
       {},
       "EZUVErrorInvalidServerResponse: Invalid server response: networks: \"empty network list\""},
      {"abc\r\n",
       false,
       {},
       "EZUVErrorInvalidServerResponse: Invalid server response: networks: \"abc\""},
      {"10001\r\n",
       false,
       {},
       "EZUVErrorInvalidServerResponse: Invalid server response: networks: \"10001\""},
      {"2000000000\r\n",
       false,
       {},
       "EZUVErrorInvalidServerResponse: Invalid server response: networks: \"2000000000\""},
      {"3\r\nA\r\n", false, {}, "EZUVErrorPeerDisconnected: "},
  };
  for (const TCase& c : cases) {
    TAnsiUnicodeConverter conv;
    // Needed for the rows without UTF-8, whose names are converted from this charset; the flag
    // passed to the reader picks between the two.
    conv.SetCharset(u"CP1251");
    clienttest::TZUVMemoryConn conn(c.Payload, {});
    std::string raised;
    // Stays null when the reader raises, so the list is looked at only in rows without an error.
    std::shared_ptr<const TZUVNetworksArray> list;
    try {
      list = ReadZuvNetworks(conn, c.Utf8, conv);
    } catch (const std::exception& e) {
      raised = ExceptionClassName(e) + ": " + e.what();
    }
    // A cut-off payload carries the connection's receive error text.
    if (*c.Error == 0) {
      EXPECT_EQ(raised, "") << c.Payload;
    } else {
      // Compares only the start of the text, because the wording after the class name in the
      // cut-off row belongs to the connection.
      EXPECT_EQ(raised.compare(0, std::strlen(c.Error), c.Error), 0) << raised;
    }
    if (*c.Error == 0) {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(*list, c.Want);
    }
  }
}

}  // namespace
