// The server's administrator, access, ban, access-mode and notice lists: the
// six line parsers over tables of lines, and the protocol's list handlers
// reading payloads built by the fake Zuv server's builders from a socket
// pair, with the hostile counts and TLV headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_server_lists.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/fake_zuv/fake_zuv_lists.h"

namespace {

using fakezuv::ListPayload;
using fakezuv::ListPayloadCounted;
using fakezuv::TaggedLine;
using fakezuv::TlvLine;
using prototest::ProtoRig;
using TA = TZUVProtocolTestAccess;

// "При" in CP1251 and in UTF-8.
const std::string kPriCp1251 = "\xcf\xf0\xe8";
// The same three letters take one byte each in CP1251 and two each in UTF-8, so text decoded with
// the wrong charset cannot compare equal to the expected string.
const std::string kPriUtf8 = "\xd0\x9f\xd1\x80\xd0\xb8";

// Runs f and turns what it throws into "class: message", so one string comparison checks both the
// type and the text. An empty result means nothing was thrown, which is what the success cases
// compare with. A type not derived from std::exception is not caught here.
template <typename F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return ExceptionClassName(e) + ": " + e.what();
  }
  return std::string();
}

// Each test gets its own converter set to CP1251. The parsers take it as an argument, so a
// record's text depends only on the line and this charset.
class ServerListParsers : public ::testing::Test {
 protected:
  void SetUp() override { conv_.SetCharset(u"CP1251"); }
  TAnsiUnicodeConverter conv_;
};

// ---- Tagged text lines.

TEST_F(ServerListParsers, BanTextLines) {
  // The cases fill this struct by position, so the member order matters. ID is a byte string while
  // the five texts are UTF-16: the ban parser trims the ID but does not convert it.
  struct TCase {
    const char* Name;
    std::string Line;
    std::u16string AI, NN, CT, BC, ON;
    std::string ID;
    uint8_t Type;
    int64_t RT;
  };
  // Texts lose their outer blanks, and a control byte turns into a space first: "a", 0x01, "b",
  // tab becomes "a b " and then "a b". The literal is split because a hex escape takes in all hex
  // digits after it, so "\x01b" would be a single character. An RT that is no number reads as 0.
  const TCase cases[] = {
      {"all fields",
       TaggedLine({{"AI", "x"},
                   {"NN", "US"},
                   {"CT", kPriCp1251},
                   {"BC", "Crosslink"},
                   {"ON", " N0CALL "},
                   {"ID", " 17 "},
                   {"RT", "123"}}),
       u"x", u"US", u"При", u"Crosslink", u"N0CALL", "17", clt_CROSSLINK, 123},
      {"CM 5 keeps the type from BC", TaggedLine({{"BC", "Parrot"}, {"CM", "5"}}), u"", u"", u"",
       u"Parrot", u"", "", clt_PC, 0},
      {"CM 0 overrides BC", TaggedLine({{"BC", "Some rig"}, {"CM", "0"}}), u"", u"", u"",
       u"Some rig", u"", "", clt_CROSSLINK, 0},
      {"missing BC gives PC", TaggedLine({{"ON", "A"}}), u"", u"", u"", u"", u"A", "", clt_PC, 0},
      {"empty BC gives PC", TaggedLine({{"BC", " "}}), u"", u"", u"", u"", u"", "", clt_PC, 0},
      {"other BC gives gateway", TaggedLine({{"BC", "145.500"}}), u"", u"", u"", u"145.500", u"",
       "", clt_GATEWAY, 0},
      {"RT that is no number", TaggedLine({{"RT", "x1"}, {"ID", "\xcf"}}), u"", u"", u"", u"", u"",
       "\xcf", clt_PC, 0},
      {"control bytes blanked",
       TaggedLine({{"ON",
                    "a\x01"
                    "b\t"}}),
       u"", u"", u"", u"", u"a b", "", clt_PC, 0},
  };
  for (const TCase& c : cases) {
    // A new record for each case, so fields the line does not carry show their defaults and
    // nothing comes from the case before.
    TZUVBlockMuteRec r;
    ParseBlockMuteText(c.Line, r, conv_);
    EXPECT_EQ(r.AI, c.AI) << c.Name;
    EXPECT_EQ(r.NN, c.NN) << c.Name;
    EXPECT_EQ(r.CT, c.CT) << c.Name;
    EXPECT_EQ(r.BC, c.BC) << c.Name;
    EXPECT_EQ(r.ON, c.ON) << c.Name;
    EXPECT_EQ(r.ID, c.ID) << c.Name;
    EXPECT_EQ(r.ClientType, c.Type) << c.Name;
    EXPECT_EQ(r.RT, c.RT) << c.Name;
    EXPECT_EQ(r.CNum, 0) << c.Name;
  }
}

TEST_F(ServerListParsers, TextLineWithoutFieldsEmptiesTheTextsOnly) {
  // None of these lines has a complete field: one is empty, one has a tag that is not closed, one
  // has no tag, and one closes a different tag than it opened.
  for (const std::string& line :
       {std::string(), std::string("<AI>x"), std::string("plain"), std::string("<NN>a</CT>")}) {
    TZUVBlockMuteRec b;
    // Old values are put in first, because a default record could not tell a field that was
    // cleared from one that was left alone. Whoever reuses a record must expect RT and ClientType
    // to survive such a line.
    b.AI = b.NN = b.CT = b.BC = b.ON = u"old";
    b.ID = "old";
    b.RT = 5;
    b.ClientType = clt_GATEWAY;
    ParseBlockMuteText(line, b, conv_);
    // The joined string is empty only if each of the five texts is, so one check covers them all.
    EXPECT_EQ(b.AI + b.NN + b.CT + b.BC + b.ON, u"") << line;
    EXPECT_EQ(b.ID, "") << line;
    EXPECT_EQ(b.RT, 5) << line;
    EXPECT_EQ(b.ClientType, clt_GATEWAY) << line;

    TZUVRightRec r;
    r.ON = u"old";
    r.AIZero = true;
    ParseRightText(line, r, conv_);
    EXPECT_EQ(r.ON, u"") << line;
    EXPECT_TRUE(r.AIZero) << line;

    TZUVAdminRec a;
    // The admin ID is UTF-16, unlike the ban ID above. It is cleared with the other texts, while
    // the number CNum stays.
    a.ID = u"old";
    a.CNum = 3;
    ParseAdminText(line, a, conv_);
    EXPECT_EQ(a.ID, u"") << line;
    EXPECT_EQ(a.CNum, 3) << line;
  }
}

TEST_F(ServerListParsers, AdminTextLines) {
  TZUVAdminRec a;
  // Across the text tests a CM of 0 gives clt_CROSSLINK and 2 gives clt_PC, both over the BC text,
  // while 5 is not accepted and leaves the type that BC gave.
  ParseAdminText(TaggedLine({{"NN", "US"},
                             {"CT", "Town"},
                             {"BC", "Crosslink"},
                             {"CM", "2"},
                             {"ON", "Joe"},
                             {"ID", kPriCp1251},
                             {"AI", "7"}}),
                 a, conv_);
  EXPECT_EQ(a.NN, u"US");
  EXPECT_EQ(a.CT, u"Town");
  EXPECT_EQ(a.BC, u"Crosslink");
  EXPECT_EQ(a.ClientType, clt_PC);  // CM 2 over the BC text
  EXPECT_EQ(a.ON, u"Joe");
  EXPECT_EQ(a.ID, u"При");  // converted, unlike the bans' and the access list's
}

TEST_F(ServerListParsers, AccessTextLinesAndTheAiZeroFlag) {
  struct TCase {
    std::string Line;
    bool AIZero;
  };
  // The flag is true when AI is missing, empty, not a number or 0, so a failed conversion counts
  // as zero. Blanks around the number are allowed, and a negative number is not zero: " 12 " and
  // "-1" both give false.
  const TCase cases[] = {
      {TaggedLine({{"ON", "A"}}), true},     {TaggedLine({{"AI", ""}}), true},
      {TaggedLine({{"AI", "x"}}), true},     {TaggedLine({{"AI", "0"}}), true},
      {TaggedLine({{"AI", " 12 "}}), false}, {TaggedLine({{"AI", "-1"}}), false},
  };
  for (const TCase& c : cases) {
    TZUVRightRec r;
    ParseRightText(c.Line, r, conv_);
    EXPECT_EQ(r.AIZero, c.AIZero) << c.Line;
  }
  TZUVRightRec r;
  // The ID loses its blanks but keeps the raw byte 0xCF, which a conversion from CP1251 would have
  // turned into a letter.
  ParseRightText(TaggedLine({{"BC", "Crosslink"}, {"CM", "2"}, {"ID", " \xcf "}}), r, conv_);
  EXPECT_EQ(r.ClientType, clt_CROSSLINK);  // no "CM" in access lines
  EXPECT_EQ(r.ID, "\xcf");
}

TEST_F(ServerListParsers, FieldsBeyondTheLimitAreNotSeen) {
  // 32 fields are looked at in ban lines, 20 in admin lines.
  std::vector<std::pair<std::string, std::string>> fields;
  // Unknown tags use up the limit too. After X0 to X24 the ON field is the 26th: inside the 32 of
  // a ban line, outside the 20 of an admin line.
  for (int i = 0; i < 25; ++i) fields.push_back({"X" + std::to_string(i), "v"});
  fields.push_back({"ON", "late"});
  TZUVBlockMuteRec b;
  ParseBlockMuteText(TaggedLine(fields), b, conv_);
  EXPECT_EQ(b.ON, u"late");
  TZUVAdminRec a;
  ParseAdminText(TaggedLine(fields), a, conv_);
  EXPECT_EQ(a.ON, u"");
}

// ---- TLV lines.

TEST_F(ServerListParsers, BanTlvLines) {
  TZUVBlockMuteRec r;
  // The first character is the charset flag, where 1 means UTF-8, and the second is the client
  // type: 0 crosslink, 1 gateway, 2 PC. Tagged values follow, and an unknown tag such as "Z" is
  // skipped without an error.
  ParseBlockMuteTLV(TlvLine('1', '1',
                            {{'2', "Joe"},
                             {'3', "145"},
                             {'5', kPriUtf8},
                             {'6', "Town"},
                             {'8',
                              "\xcf"
                              "17"},
                             {'9', kPriCp1251},
                             {'A', "ai"},
                             {'B', "77"},
                             {'C', "12345678901"},
                             {'Z', "skipped"}}),
                    r, conv_);
  EXPECT_EQ(r.ON, u"Joe");
  EXPECT_EQ(r.BC, u"145");
  EXPECT_EQ(r.NN, u"При");
  EXPECT_EQ(r.CT, u"Town");
  EXPECT_EQ(r.ID,
            "\xcf"
            "17");
  EXPECT_EQ(r.AI, u"ai");  // "A" wins over "9"
  EXPECT_EQ(r.RT, 77);
  // This value does not fit 32 bits, so a narrower conversion on the way would show here.
  EXPECT_EQ(r.CNum, 12345678901LL);
  EXPECT_EQ(r.ClientType, clt_GATEWAY);

  TZUVBlockMuteRec e;
  // The type digit 2 gives clt_PC, and a "B" value that is no number leaves RT at 0 instead of
  // raising.
  ParseBlockMuteTLV(
      TlvLine('0', '2', {{'9', kPriCp1251}, {'A', ""}, {'6', kPriCp1251}, {'B', "x"}}), e, conv_);
  EXPECT_EQ(e.AI, u"При");  // an empty "A" keeps the "9" text
  EXPECT_EQ(e.CT, u"При");  // charset flag 0: the server charset
  EXPECT_EQ(e.RT, 0);
  EXPECT_EQ(e.ClientType, clt_PC);
}

TEST_F(ServerListParsers, AccessTlvLines) {
  struct TCase {
    std::string Line;
    bool AIZero;
    std::u16string ON;
    std::string ID;
  };
  // In access lines the second character is not a client type but sets AIZero: 0 gives true, 1
  // gives false. The ID comes from tag "0", and tag "8", which holds the ID in ban and admin
  // lines, is ignored. Blanks and control bytes at the ends are dropped, so " 17\x01 " gives "17".
  const TCase cases[] = {
      {TlvLine('0', '0', {{'0', "17"}, {'2', kPriCp1251}}), true, u"При", "17"},
      {TlvLine('0', '1', {{'0', " 17\x01 "}, {'2', "A"}}), false, u"A", "17"},
      {TlvLine('1', '1', {{'2', kPriUtf8}, {'8', "ignored"}}), false, u"При", ""},
      {TlvLine('1', '0',
               {{'2',
                 " a\x02"
                 "b "}}),
       true, u"a b", ""},
  };
  for (const TCase& c : cases) {
    TZUVRightRec r;
    ParseRightTLV(c.Line, r, conv_);
    EXPECT_EQ(r.AIZero, c.AIZero) << c.Line;
    EXPECT_EQ(r.ON, c.ON) << c.Line;
    EXPECT_EQ(r.ID, c.ID) << c.Line;
  }
}

TEST_F(ServerListParsers, AdminTlvLines) {
  TZUVAdminRec a;
  // Charset flag 1 makes the ID UTF-8, and the admin parser converts it to UTF-16 where the ban
  // parser would keep the bytes. Type digit 0 gives clt_CROSSLINK.
  ParseAdminTLV(TlvLine('1', '0', {{'5', " US\x01"}, {'8', kPriUtf8}, {'C', "9"}}), a, conv_);
  EXPECT_EQ(a.NN, u"US");
  EXPECT_EQ(a.ID, u"При");
  EXPECT_EQ(a.CNum, 9);
  EXPECT_EQ(a.ClientType, clt_CROSSLINK);
}

TEST_F(ServerListParsers, TlvErrors) {
  enum Kind { Ban, Admin, Access };
  struct TCase {
    Kind K;
    std::string Line;
    std::string Error;
  };
  // Flags "10", tag "5", then a length of 05 with only the two characters "US" left.
  const std::string past = std::string("10") + "5" + "05" + "US";          // value past the line
  // After 84 the length stands in eight hex digits. FFFFFFFF is 4294967295, more than a signed
  // 32-bit number holds, so it must be refused and not wrap to -1.
  const std::string huge = std::string("10") + "5" + "84FFFFFFFF" + "US";  // header above Int32
  // 7FFFFFFF is 2147483647, the largest signed 32-bit value. Adding it to any position above zero
  // would overflow in 32 bits, so the length has to be checked against what is left of the line.
  const std::string huge2 =
      std::string("10") + "5" + "847FFFFFFF" + "US";  // fits Int32, not the line
  const std::string no_header = std::string("10") + "5" + "Z";
  // The texts are compared whole and differ by parser. For a bad length the ban parser names the
  // tag, the admin parser repeats the line, and the access parser gives one general text. "102"
  // and "100" are too short: two flags and a tag with no length after it.
  const TCase cases[] = {
      {Ban, "102", "wrong length"},
      {Ban,
       "20"
       "5"
       "00",
       "wrong charset flag"},
      {Ban,
       "13"
       "5"
       "00",
       "wrong client type"},
      {Ban, past, "Invalid TLV for tag \"5\""},
      {Ban, huge, "Invalid TLV for tag \"5\""},
      {Ban, huge2, "Invalid TLV for tag \"5\""},
      {Ban, no_header, "Invalid TLV for tag \"5\""},
      {Admin, "102", "Unknown blocks/mutes list format: wrong length"},
      {Admin,
       "x0"
       "5"
       "00",
       "Unknown blocks/mutes list format: wrong charset flag"},
      {Admin,
       "1x"
       "5"
       "00",
       "Unknown blocks/mutes list format: wrong client type"},
      {Admin, past, "Unknown blocks/mutes list format: Invalid TLV: \"" + past + "\""},
      {Admin, huge, "Unknown blocks/mutes list format: Invalid TLV: \"" + huge + "\""},
      {Access, "100", "Unknown access list format"},
      {Access,
       "20"
       "5"
       "00",
       "Unknown access list format"},
      {Access,
       "12"
       "5"
       "00",
       "Unknown blocks/mutes list format: wrong client type"},
      {Access, past, "Unknown access list format"},
      {Access, huge2, "Unknown access list format"},
  };
  for (const TCase& c : cases) {
    std::string got;
    switch (c.K) {
      case Ban: {
        TZUVBlockMuteRec r;
        // The failing field is the first in each ban line, so a parser that cleared or filled ON
        // before raising would be noticed.
        r.ON = u"kept";
        got = Raised([&] { ParseBlockMuteTLV(c.Line, r, conv_); });
        EXPECT_EQ(r.ON, u"kept") << c.Line;
        break;
      }
      case Admin: {
        TZUVAdminRec r;
        got = Raised([&] { ParseAdminTLV(c.Line, r, conv_); });
        break;
      }
      case Access: {
        TZUVRightRec r;
        got = Raised([&] { ParseRightTLV(c.Line, r, conv_); });
        break;
      }
    }
    // The prefix requires the plain Exception class, not one derived from it. A line that is
    // accepted gives an empty string and fails here too.
    EXPECT_EQ(got, std::string("Exception: ") + c.Error) << c.Line;
  }
}

// ---- The protocol's list handlers over a socket pair.

class ServerListReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts at -1 so that the assertion below can tell whether the socket pair was made.
    int mine = -1;
    zuvconntest::MakeSocketPair(mine, peer_);
    ASSERT_NE(mine, -1);
    // The protocol owns the connection. This plain pointer is only for setting it up here, and it
    // is filled while Make runs, through the reference the lambda captures.
    TZUVTestConn* conn = nullptr;
    p_ = &rig_.Make(TZUVProtocolLoopTimes(), [&conn](TZUVConnectionMaker&) {
      auto c = std::make_unique<TZUVTestConn>(false);
      // The pointer has to be taken before the move on the next line, which leaves c empty.
      conn = c.get();
      return std::unique_ptr<TZUVConnection>(std::move(c));
    });
    // Connected once the protocol is made: its construction resets the link.
    conn->ConnectFd(mine);
    TZUVLinkSettings s;
    // With a finite time-out, a handler that asks for more lines than were sent ends in an
    // exception and does not hang the test.
    s.ReadTimeout = 2000;
    s.WriteTimeout = 2000;
    conn->CopySettings(s);
    // The charset for lines that do not say they are UTF-8; the CP1251 bytes in these tests rely
    // on it.
    TA::SetCharset(*p_, u"CP1251");
    // The handlers are called directly, without a login. Starting from idle also makes the change
    // to disconnected visible in the cut-off test.
    TA::SetState(*p_, PROTO_STATE_IDLE);
  }
  void TearDown() override {
    // The protocol goes first, and its connection with it, while the peer's end is still open.
    // After this p_ points to nothing valid.
    rig_.Proto.reset();
    // A test that closes the peer itself must set peer_ to -1. Otherwise this would close a
    // descriptor number that may already belong to something else.
    if (peer_ != -1) close(peer_);
  }
  // A fatal assertion only leaves the function it stands in, so after a failed write the test
  // fails but the caller still goes on.
  void Send(const std::string& bytes) { ASSERT_TRUE(zuvconntest::PeerWrite(peer_, bytes)); }
  // What the handler raised for the payload ("" for nothing).
  std::string Read(const std::string& payload, const std::function<void()>& handler) {
    // The bytes are written before the handler starts, on the same thread. What a handler leaves
    // unread stays in the socket and would be the start of the next payload.
    Send(payload);
    return Raised(handler);
  }

  ProtoRig rig_;
  // Not owned: the rig holds the protocol.
  TZUVProtocol* p_ = nullptr;
  int peer_ = -1;
};

TEST_F(ServerListReaders, AdminsInBothForms) {
  EXPECT_EQ(Read(ListPayload({TaggedLine({{"ON", "Joe"}, {"ID", "17"}}),
                              TaggedLine({{"ON", "Ann"}, {"BC", "Crosslink"}})}),
                 [&] { TA::ReadAdminsText(*p_); }),
            "");
  auto list = p_->Admins();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ON, u"Joe");
  EXPECT_EQ((*list)[0].ID, u"17");
  EXPECT_EQ((*list)[1].ClientType, clt_CROSSLINK);

  EXPECT_EQ(Read(ListPayload({TlvLine('1', '1', {{'2', kPriUtf8}, {'C', "4"}})}),
                 [&] { TA::ReadAdminsTLV(*p_); }),
            "");
  // Asked for again because a successful read puts a new list in place; the pointer in list still
  // refers to the first one.
  auto tlv = p_->Admins();
  ASSERT_EQ(tlv->size(), 1u);
  EXPECT_EQ((*tlv)[0].ON, u"При");
  EXPECT_EQ((*tlv)[0].CNum, 4);
  // The earlier snapshot is unchanged.
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(ServerListReaders, BanListsAreKeptApart) {
  // The bool selects the list: false fills BanList and true fills BanList2, whichever form the
  // lines have. The different IDs and sizes would show a read that went to the wrong one.
  EXPECT_EQ(
      Read(ListPayload({TaggedLine({{"ID", "1"}})}), [&] { TA::ReadBlockMuteText(*p_, false); }),
      "");
  EXPECT_EQ(Read(ListPayload({TlvLine('0', '1', {{'8', "2"}}), TlvLine('0', '1', {{'8', "3"}})}),
                 [&] { TA::ReadBlockMuteTLV(*p_, true); }),
            "");
  ASSERT_EQ(p_->BanList()->size(), 1u);
  EXPECT_EQ((*p_->BanList())[0].ID, "1");
  ASSERT_EQ(p_->BanList2()->size(), 2u);
  EXPECT_EQ((*p_->BanList2())[1].ID, "3");
}

TEST_F(ServerListReaders, AccessListAndModes) {
  EXPECT_EQ(
      Read(ListPayload({TlvLine('0', '0', {{'0', "17"}})}), [&] { TA::ReadAccessListTLV(*p_); }),
      "");
  ASSERT_EQ(p_->AccessList()->size(), 1u);
  EXPECT_TRUE((*p_->AccessList())[0].AIZero);
  // The text form replaces the list that the TLV form filled. AIZero goes from true to false
  // because AI is 3 here.
  EXPECT_EQ(Read(ListPayload({TaggedLine({{"AI", "3"}})}), [&] { TA::ReadAccessListText(*p_); }),
            "");
  EXPECT_FALSE((*p_->AccessList())[0].AIZero);

  // One signed number for each line, kept in order; a negative one is a valid mode although a
  // negative count is not.
  EXPECT_EQ(Read(ListPayload({"1", "0", "-7"}), [&] { TA::ReadAccessModes(*p_); }), "");
  EXPECT_EQ(*p_->AccessModes(), (TZUVAccessModesArray{1, 0, -7}));
}

TEST_F(ServerListReaders, NoticesByCharset) {
  // The bool says whether the lines are UTF-8; with false they are converted from the protocol's
  // charset. The same three letters come out of both byte forms.
  EXPECT_EQ(Read(ListPayload({kPriCp1251, "b"}), [&] { TA::ReadNotices(*p_, false); }), "");
  EXPECT_EQ(*p_->Notices(), (TZUVNoticesArray{u"При", u"b"}));
  EXPECT_EQ(Read(ListPayload({kPriUtf8}), [&] { TA::ReadNotices(*p_, true); }), "");
  EXPECT_EQ(*p_->Notices(), (TZUVNoticesArray{u"При"}));
  // A count of 0 is a valid answer and replaces the old notices with an empty list, unlike a
  // refused count, which keeps them.
  EXPECT_EQ(Read(ListPayload({}), [&] { TA::ReadNotices(*p_, true); }), "");
  EXPECT_TRUE(p_->Notices()->empty());
}

// Every hostile payload raises its exact error and leaves the list that was
// there; the stream stays usable for the next payload where the count line
// was the only line.
TEST_F(ServerListReaders, HostileCountsKeepTheOldList) {
  // Each list gets one entry first, so that a handler which emptied its list on a refused count
  // would be noticed.
  EXPECT_EQ(Read(ListPayload({TaggedLine({{"ON", "old"}})}), [&] { TA::ReadAdminsText(*p_); }), "");
  EXPECT_EQ(Read(ListPayload({"5"}), [&] { TA::ReadAccessModes(*p_); }), "");
  EXPECT_EQ(Read(ListPayload({"old"}), [&] { TA::ReadNotices(*p_, false); }), "");
  EXPECT_EQ(Read(ListPayload({TaggedLine({{"ON", "old"}})}), [&] { TA::ReadAccessListText(*p_); }),
            "");
  EXPECT_EQ(
      Read(ListPayload({TaggedLine({{"ON", "old"}})}), [&] { TA::ReadBlockMuteText(*p_, false); }),
      "");
  const auto admins = p_->Admins();
  const auto modes = p_->AccessModes();
  const auto notices = p_->Notices();
  const auto access = p_->AccessList();
  const auto bans = p_->BanList();

  struct THandler {
    std::function<void()> Run;
    // Empty for the notices handler, whose exception has another class and repeats the count; that
    // text is put together in the loop.
    std::string Error;  // for a count that is refused
  };
  const std::vector<THandler> handlers = {
      {[&] { TA::ReadAdminsText(*p_); }, "Exception: invalid number of lines at list of admins"},
      {[&] { TA::ReadAdminsTLV(*p_); }, "Exception: invalid number of lines at list of admins"},
      {[&] { TA::ReadAccessListText(*p_); }, "Exception: invalid number of lines at access list"},
      {[&] { TA::ReadAccessListTLV(*p_); }, "Exception: invalid number of lines at access list"},
      {[&] { TA::ReadBlockMuteText(*p_, false); },
       "Exception: invalid number of lines at list of bans"},
      {[&] { TA::ReadBlockMuteTLV(*p_, false); },
       "Exception: invalid number of lines at list of bans"},
      {[&] { TA::ReadAccessModes(*p_); }, "Exception: invalid number of lines at access mode"},
      {[&] { TA::ReadNotices(*p_, false); }, ""},
  };
  // Below zero, far too large, one over the limit of 10000, not a number, and an empty line.
  for (const char* count : {"-1", "2000000000", "10001", "x", ""}) {
    for (const THandler& h : handlers) {
      // For notices a count of 10001 gives a text ending in: notices: "10001". An empty count adds
      // neither colon nor quotes, so the text ends at "notices".
      const std::string want =
          h.Error.empty() ? std::string(
                                "EZUVErrorInvalidServerResponse: Invalid server response: "
                                "notices") +
                                (*count != 0 ? std::string(": \"") + count + "\"" : std::string())
                          : h.Error;
      // Only the count line is sent. All 40 refusals share one socket, so a handler that read too
      // little or too much would upset the ones after it.
      EXPECT_EQ(Read(ListPayloadCounted(count, {}), h.Run), want) << count;
    }
  }
  // These compare pointers, not contents: the very same list object must still be in place, not an
  // equal copy.
  EXPECT_EQ(p_->Admins(), admins);
  EXPECT_EQ(p_->AccessModes(), modes);
  EXPECT_EQ(p_->Notices(), notices);
  EXPECT_EQ(p_->AccessList(), access);
  EXPECT_EQ(p_->BanList(), bans);
}

// 10000 entries is the most a list may announce, and they are all read.
TEST(ServerListCounts, TheLimitItselfIsAccepted) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"CP1251");
  // The number of entries is exactly the limit; the test above has 10001 refused.
  std::vector<std::string> lines(10000, "7");
  clienttest::TZUVMemoryConn conn(ListPayload(lines));
  const auto modes = ReadZuvAccessModes(ZuvConnectionLineReader(conn));
  EXPECT_EQ(modes->size(), 10000u);
  std::vector<std::string> names(10000, "n");
  // The connection is used again with a second payload, so the first read must have ended cleanly
  // on its last line.
  conn.Serve(ListPayload(names));
  EXPECT_EQ(ReadZuvNotices(ZuvConnectionLineReader(conn), false, conv)->size(), 10000u);
}

TEST_F(ServerListReaders, BadLinesKeepTheOldList) {
  EXPECT_EQ(
      Read(ListPayload({TlvLine('0', '0', {{'0', "1"}})}), [&] { TA::ReadAccessListTLV(*p_); }),
      "");
  const auto before = p_->AccessList();
  // Tag "0" with a length of 05 and only "17" behind it, so the value would run past the line.
  const std::string past = std::string("00") + "0" + "05" + "17";
  // The first line is good and the second is not. The new list must be complete before it replaces
  // the old one, or the entry "2" would show up. The bad line is also the last, so nothing stays
  // unread for the next handler.
  EXPECT_EQ(Read(ListPayload({TlvLine('0', '0', {{'0', "2"}}), past}),
                 [&] { TA::ReadAccessListTLV(*p_); }),
            "Exception: Unknown access list format");
  EXPECT_EQ(p_->AccessList(), before);

  const std::string huge = std::string("10") + "8" + "84FFFFFFFF";
  EXPECT_EQ(Read(ListPayload({huge}), [&] { TA::ReadBlockMuteTLV(*p_, true); }),
            "Exception: Invalid TLV for tag \"8\"");
  // No read into this list has succeeded yet. It is an empty list and not a null pointer, so
  // callers can look into it at once.
  EXPECT_TRUE(p_->BanList2()->empty());

  // The count is fine and the first mode is valid, yet the bad second line discards both. Its
  // error text differs from the one for a refused count.
  EXPECT_EQ(Read(ListPayload({"1", "x"}), [&] { TA::ReadAccessModes(*p_); }),
            "Exception: invalid access mode(s)");
  EXPECT_TRUE(p_->AccessModes()->empty());
}

TEST_F(ServerListReaders, CutOffPayloadDropsTheLinkAndKeepsTheList) {
  EXPECT_EQ(Read(ListPayload({TaggedLine({{"ON", "old"}})}), [&] { TA::ReadAdminsText(*p_); }), "");
  const auto before = p_->Admins();
  // Three lines are announced but only one is sent before the close, so the reader has a good
  // entry in hand when the stream ends.
  Send("3\r\n" + TaggedLine({{"ON", "new"}}) + "\r\n");
  close(peer_);
  // Keeps TearDown from closing the descriptor a second time.
  peer_ = -1;
  // The 26 characters are the class name and its colon; the rest of the message is left open.
  EXPECT_EQ(Raised([&] { TA::ReadAdminsText(*p_); }).substr(0, 26), "EZUVErrorPeerDisconnected:");
  EXPECT_EQ(p_->Admins(), before);
  // A refused count leaves the link in use, but a payload cut short ends it: the handler itself
  // moves the protocol out of idle.
  EXPECT_EQ(p_->State(), PROTO_STATE_DISCONNECTED);
}

}  // namespace
