// The client-list line parsers, the list queries, and the payload handlers
// over a real loopback TCP connection: list payloads, the edit table, the
// record cache with its events, delivery one byte at a time, a stall, a peer
// close, a full play queue and hostile payloads. The peer end is written by
// the test (or by a peer thread); the connection's read time-out is 300 ms.
#include "proto/obx_zuv_clients.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/support/test_support.h"

namespace {

using clienttest::WriteClientLineTLV;
using zuvconntest::MakeTcpPair;
using zuvconntest::PeerWrite;

// ---- Records as expected values.

TZUVClientRec Rec(std::u16string id, std::u16string on, uint8_t status, bool lo, bool muted,
                  uint8_t type, bool utf8) {
  // The remaining texts and the sequence number keep their defaults; a case that needs NN, CT, BC
  // or DS sets them on the result.
  TZUVClientRec r;
  r.ID = std::move(id);
  r.ON = std::move(on);
  r.Status = status;
  r.LO = lo;
  r.Muted = muted;
  r.ClientType = type;
  r.UTF8 = utf8;
  return r;
}

bool SameRec(const TZUVClientRec& a, const TZUVClientRec& b) {
  return a.ID == b.ID && a.ON == b.ON && a.NN == b.NN && a.CT == b.CT && a.BC == b.BC &&
         a.DS == b.DS && a.Sequence == b.Sequence && a.Status == b.Status && a.Muted == b.Muted &&
         a.LO == b.LO && a.ClientType == b.ClientType && a.UTF8 == b.UTF8;
}

std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // test texts are ASCII
}

std::string Describe(const TZUVClientRec& r) {
  return "{ID=" + Narrow(r.ID) + " ON=" + Narrow(r.ON) + " NN=" + Narrow(r.NN) +
         " CT=" + Narrow(r.CT) + " BC=" + Narrow(r.BC) + " DS=" + Narrow(r.DS) +
         " seq=" + std::to_string(r.Sequence) + " st=" + std::to_string(r.Status) +
         " mu=" + std::to_string(r.Muted) + " lo=" + std::to_string(r.LO) +
         " ty=" + std::to_string(r.ClientType) + " u8=" + std::to_string(r.UTF8) + "}";
}

// A macro keeps the caller's line in the failure report. The arguments are expanded twice, and the
// second time is reached on a mismatch only, so an argument with a side effect, such as a read
// from the connection, belongs in a variable first.
#define EXPECT_REC(a, b) EXPECT_TRUE(SameRec(a, b)) << Describe(a) << " vs " << Describe(b)

// Turns the outcome of f into a text that can be compared: the message when an E or a class
// derived from it was raised, the message with a prefix for another std::exception, and a fixed
// phrase when nothing was raised. The clause for E must stand first, or the general one would
// catch it.
template <typename E, typename F>
std::string RaisedText(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other class: ") + e.what();
  }
  return "nothing raised";
}

// ---- DecodeClientStatus.

TEST(DecodeClientStatus, Pairs) {
  struct Case {
    const char* pair;
    bool ok;
    uint8_t status;
    bool lo, muted;
    uint8_t type;
    bool utf8;
  };
  // The pair is one byte in hex, upper or lower case. As the rows show, the low two bits are the
  // status, 0x04 is LO, 0x08 is Muted, the next two bits are the client type and 0x80 is UTF8;
  // 0x40 has no effect. A5 is 1010 0101: UTF8 set, type 2, Muted clear, LO set, status 1. The
  // value 3 is refused both as a status and as a client type.
  const Case cases[] = {
      {"A5", true, 1, true, false, clt_PC, true},
      {"a5", true, 1, true, false, clt_PC, true},
      {"90", true, vs_Available, false, false, clt_GATEWAY, true},
      {"0C", true, vs_Available, true, true, clt_CROSSLINK, false},
      {"0c", true, vs_Available, true, true, clt_CROSSLINK, false},
      {"40", true, vs_Available, false, false, clt_CROSSLINK, false},
      {"22", true, vs_Absent, false, false, clt_PC, false},
      {"87", false, 0, false, false, 0, false},  // status 3
      {"30", false, 0, false, false, 0, false},  // client type 3
      {"4x", false, 0, false, false, 0, false},
      {"G0", false, 0, false, false, 0, false},
      {" 0", false, 0, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    // The start values differ from the defaults, so a field that is written on refusal, or a text
    // that is touched on success, shows in the comparison.
    TZUVClientRec r = Rec(u"keep", u"me", vs_NotAvailable, true, true, clt_GATEWAY, false);
    const TZUVClientRec before = r;
    ASSERT_EQ(DecodeClientStatus(c.pair, r), c.ok);
    if (!c.ok) {
      EXPECT_REC(r, before);
      continue;
    }
    TZUVClientRec want = before;
    want.Status = c.status;
    want.LO = c.lo;
    want.Muted = c.muted;
    want.ClientType = c.type;
    want.UTF8 = c.utf8;
    EXPECT_REC(r, want);
  }
}

// ---- ParseClientLineText.

class TextLineTest : public ::testing::Test {
 protected:
  void SetUp() override { conv_.SetCharset(u"UTF-8"); }
  // The start record comes by value, so the caller's own record stays as it was, and the default
  // is an empty one. Whatever the line does not change is visible in the result.
  TZUVClientRec Parse(const std::string& line, TZUVClientRec start = TZUVClientRec()) {
    ParseClientLineText(line, start, conv_);
    return start;
  }
  TAnsiUnicodeConverter conv_;
};

TEST_F(TextLineTest, StatusField) {
  struct Case {
    const char* line;
    uint8_t status;
    bool lo;
  };
  // Values 0 to 2 are the status itself, and 5 to 7 are the same with LO set: 6 gives 6 - 5 = 1. A
  // value outside both ranges, 3 or empty here, ends as status 2 with LO, while a line without the
  // field gives status 0 without LO. In 1x the leading digit counts.
  const Case cases[] = {
      {"<S>0</S>", 0, false},   {"<S>1</S>", 1, false}, {"<S>2</S>", 2, false},
      {"<S>5</S>", 0, true},    {"<S>6</S>", 1, true},  {"<S>7</S>", 2, true},
      {"<S>3</S>", 2, true},    {"<S></S>", 2, true},   {"<S>1x</S>", 1, false},
      {"<ON>x</ON>", 0, false},  // no S field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TZUVClientRec r = Parse(c.line, Rec(u"", u"", 1, true, false, 0, true));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.LO, c.lo);
    EXPECT_FALSE(r.UTF8);
  }
}

TEST_F(TextLineTest, MutedField) {
  // The first character decides: 0 means not muted even with more behind it, as in 01, and another
  // character means muted. An empty or absent field clears the flag, which each case starts with
  // set.
  const std::pair<const char*, bool> cases[] = {
      {"<M>0</M>", false}, {"<M>1</M>", true},   {"<M>x</M>", true},
      {"<M></M>", false},  {"<M>01</M>", false}, {"<ON>a</ON>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Parse(c.first, Rec(u"", u"", 0, false, true, 0, false)).Muted, c.second);
  }
}

TEST_F(TextLineTest, BandChannelAndClField) {
  struct Case {
    const char* line;
    uint8_t start_type;
    uint8_t type;
    const char16_t* bc;
  };
  // The band text is compared exactly after trimming, so crosslink in lower case counts as an
  // ordinary channel name and gives a gateway. CL wins over BC in whichever order the two stand: 0
  // is a crosslink, 1 a gateway, and 7 gives a PC. An empty BC or CL leaves the type as it was.
  const Case cases[] = {
      {"<BC>Crosslink</BC>", clt_PC, clt_CROSSLINK, u"Crosslink"},
      {"<BC> Crosslink\t</BC>", clt_PC, clt_CROSSLINK, u"Crosslink"},  // trimmed first
      {"<BC>PC Only</BC>", clt_GATEWAY, clt_PC, u"PC Only"},
      {"<BC>Parrot</BC>", clt_GATEWAY, clt_PC, u"Parrot"},
      {"<BC>145.500FM #88</BC>", clt_PC, clt_GATEWAY, u"145.500FM #88"},
      {"<BC>crosslink</BC>", clt_PC, clt_GATEWAY, u"crosslink"},
      {"<BC></BC>", clt_PC, clt_PC, u""},  // empty: type left alone
      {"<BC>Parrot</BC><CL>1</CL>", clt_PC, clt_GATEWAY, u"Parrot"},
      {"<CL>1</CL><BC>Parrot</BC>", clt_PC, clt_GATEWAY, u"Parrot"},  // CL overrides BC
      {"<CL>0</CL>", clt_PC, clt_CROSSLINK, u""},
      {"<BC>Parrot</BC><CL>7</CL>", clt_CROSSLINK, clt_PC, u"Parrot"},
      {"<CL></CL>", clt_GATEWAY, clt_GATEWAY, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TZUVClientRec r = Parse(c.line, Rec(u"", u"", 0, false, false, c.start_type, false));
    EXPECT_EQ(r.ClientType, c.type);
    EXPECT_EQ(r.BC, c.bc);
  }
}

TEST_F(TextLineTest, ExampleLineGivesGateway) {
  const TZUVClientRec r = Parse(
      "<S>0</S><M>0</M><NN>US</NN><CT>Springfield</CT><BC>145.500FM #88</BC>"
      "<ON>N0CALL, Joe</ON><ID>17</ID><DS>Test</DS>");
  TZUVClientRec want = Rec(u"17", u"N0CALL, Joe", vs_Available, false, false, clt_GATEWAY, false);
  want.NN = u"US";
  want.CT = u"Springfield";
  want.BC = u"145.500FM #88";
  want.DS = u"Test";
  EXPECT_REC(r, want);
}

TEST_F(TextLineTest, TextsAreBlankedTrimmedAndConverted) {
  // Control bytes turn into blanks before the trim: the outer ones vanish with it, and the one
  // between A and B stays as a blank. The literal is split because B is a hex digit and would
  // otherwise become part of the escape.
  EXPECT_EQ(Parse("<ON>\x01 A\x02"
                  "B \x03</ON>")
                .ON,
            u"A B");
  EXPECT_EQ(Parse("<DS>  two  words\t</DS>").DS, u"two  words");
  EXPECT_EQ(Parse("<CT>\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2</CT>").CT, u"\u041A\u0438\u0435\u0432");
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  TZUVClientRec r;
  ParseClientLineText("<NN>\xD0\xF4</NN>", r, cp1251);
  EXPECT_EQ(r.NN, u"\u0420\u0444");
}

TEST_F(TextLineTest, EmptyAndMalformedLines) {
  // A new zeroed entry stays zeroed without fields, and gets only its
  // callsign from a line whose only field is ON.
  EXPECT_REC(Parse(""), TZUVClientRec());
  EXPECT_REC(Parse("   "), TZUVClientRec());
  EXPECT_REC(Parse("<ON>N0CALL</ON>"), Rec(u"", u"N0CALL", 0, false, false, 0, false));
  // Malformed: texts emptied, everything else as it was.
  TZUVClientRec start = Rec(u"1", u"X", vs_Absent, true, true, clt_PC, true);
  start.DS = u"d";
  // A broken line counts as a whole: in the fourth one below the ON field is complete, but the
  // open S behind it empties ON as well. The status, the flags and the type are kept, even UTF8,
  // which a well-formed line clears.
  const TZUVClientRec want = Rec(u"", u"", vs_Absent, true, true, clt_PC, true);
  for (const char* bad : {"<ON>x</OX>", "</ON>", "plain text", "<ON>x</ON><S>1", "<O N>1</O N>"}) {
    SCOPED_TRACE(bad);
    EXPECT_REC(Parse(bad, start), want);
  }
}

TEST_F(TextLineTest, AtMostThirtyFieldsAreLookedAt) {
  std::string line;
  // Unknown fields count towards the thirty, so ON is found as the first of 31 and missed as the
  // 31st.
  for (int i = 0; i < 30; ++i) line += "<X>1</X>";
  EXPECT_EQ(Parse(line + "<ON>late</ON>").ON, u"");
  EXPECT_EQ(Parse("<ON>early</ON>" + line).ON, u"early");
}

// ---- ParseClientLineTLV.

TEST(ParseClientLineTLV, Lines) {
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  struct Case {
    const char* name;
    std::string line;
    TAnsiUnicodeConverter* conv;
    std::u16string on;
    bool utf8;
  };
  // After the two status digits a line is a run of fields: one tag character, the length in hex,
  // the value. The length can also begin with a byte that says how many length bytes follow, so
  // 8103 means one length byte with the value 3. It counts bytes, not characters: two Cyrillic
  // letters in UTF-8 have the length 04. With UTF8 set in the status the converter is ignored;
  // without it the bytes go through the converter, or count as Latin-1 when it is null.
  const Case cases[] = {
      {"utf8",
       std::string("80"
                   "2"
                   "04"
                   "\xD0\x90\xD0\x91"),
       nullptr, u"\u0410\u0411", true},
      {"utf8 ignores converter",
       std::string("80"
                   "2"
                   "04"
                   "\xD0\x90\xD0\x91"),
       &cp1251, u"\u0410\u0411", true},
      {"cp1251",
       std::string("00"
                   "2"
                   "02"
                   "\xC0\xC1"),
       &cp1251, u"\u0410\u0411", false},
      {"latin1",
       std::string("00"
                   "2"
                   "02"
                   "\xC0\xC1"),
       nullptr, u"\u00C0\u00C1", false},
      {"skipped tags",
       std::string("00"
                   "0"
                   "03abc"
                   "7"
                   "01x"
                   "Z"
                   "00"
                   "2"
                   "01Q"
                   "1"
                   "8101x"),
       nullptr, u"Q", false},
      {"repeated tag",
       std::string("00"
                   "2"
                   "01a"
                   "2"
                   "01b"),
       nullptr, u"b", false},
      {"control bytes",
       std::string("00"
                   "2"
                   "04a\x01\x1f"
                   "b"),
       nullptr, u"a  b", false},
      {"long header",
       std::string("00"
                   "2"
                   "8103abc"),
       nullptr, u"abc", false},
      {"lower-case hex",
       std::string("a0"
                   "2"
                   "0a0123456789"),
       nullptr, u"0123456789", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZUVClientRec r;
    ParseClientLineTLV(c.line.data(), static_cast<int32_t>(c.line.size()), r, c.conv);
    EXPECT_EQ(r.ON, c.on);
    EXPECT_EQ(r.UTF8, c.utf8);
  }
}

TEST(ParseClientLineTLV, ExampleLine) {
  // Read piece by piece: 90 is UTF-8, gateway, available; tag 2 with length 0B is the 11 bytes of
  // the callsign and name; tag 8 with length 02 is 17; tag 4 with length 04 is Test.
  const std::string line = "9020BN0CALL, Joe80217404Test";
  TZUVClientRec r;
  ClearClientRec(r);
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), r, nullptr);
  TZUVClientRec want = Rec(u"17", u"N0CALL, Joe", vs_Available, false, false, clt_GATEWAY, true);
  want.DS = u"Test";
  EXPECT_REC(r, want);
}

TEST(ParseClientLineTLV, AbsentFieldsKeepTheirTexts) {
  TZUVClientRec r = Rec(u"7", u"OLD", vs_Absent, true, true, clt_PC, false);
  r.DS = u"desc";
  r.Sequence = 9;
  const std::string line =
      "A5"
      "2"
      "03NEW";
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), r, nullptr);
  // The status digits have to be there, so Status, LO, Muted, the type and UTF8 are overwritten
  // from A5, while ID, DS and Sequence, for which this line has no field, survive.
  TZUVClientRec want = Rec(u"7", u"NEW", 1, true, false, clt_PC, true);
  want.DS = u"desc";
  want.Sequence = 9;
  EXPECT_REC(r, want);
}

TEST(ParseClientLineTLV, ErrorsLeaveTheRecordUntouched) {
  // Invalid TLV means that the length itself could not be read: cut off, not hex, out of range or
  // with more than four length bytes. Invalid format client line means that the length was read
  // but the value would run past the end, as with 7F, 127 bytes, where two are left. In the last
  // two cases a good ON field comes first, and it must not reach the record either.
  const std::pair<std::string, const char*> cases[] = {
      {"", "Data is too short"},
      {"9", "Data is too short"},
      {"87", "Invalid status"},
      {"30"
       "2"
       "01a",
       "Invalid status"},
      {"9x", "Invalid status"},
      {"902", "Invalid TLV"},   // a tag without a header
      {"9020", "Invalid TLV"},  // a cut header
      {"902ZZ", "Invalid TLV"},
      {"902"
       "84FFFFFFFF",
       "Invalid TLV"},  // above the Int32 range
      {"902"
       "850000000001",
       "Invalid TLV"},  // count byte above 0x84
      {"902"
       "83FFFF",
       "Invalid TLV"},  // header past the end
      {"902"
       "7F"
       "ab",
       "Invalid format client line"},
      {"902"
       "051234",
       "Invalid format client line"},
      {"902"
       "01a"
       "4"
       "8101",
       "Invalid format client line"},
      {"902"
       "01a"
       "4",
       "Invalid TLV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TZUVClientRec r = Rec(u"id", u"on", vs_NotAvailable, true, false, clt_PC, false);
    const TZUVClientRec before = r;
    EXPECT_EQ(RaisedText<Exception>([&] {
                ParseClientLineTLV(c.first.data(), static_cast<int32_t>(c.first.size()), r,
                                   nullptr);
              }),
              c.second);
    EXPECT_REC(r, before);
  }
}

TEST(ParseClientLineTLV, WriterRoundTrip) {
  TZUVClientRec r =
      Rec(u"12345", u"N0CALL, \u0416\u0435\u043D\u044F", vs_Absent, true, true, clt_GATEWAY, true);
  r.NN = u"Country";
  r.CT = u"City \u00E9";
  r.BC = u"145.500";
  // 200 characters are more than 7F, the largest one-byte length, so this text makes the round
  // trip use the longer length form.
  r.DS = std::u16string(200, u'd');
  const std::string line = WriteClientLineTLV(r);
  TZUVClientRec back;
  ClearClientRec(back);
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), back, nullptr);
  EXPECT_REC(back, r);
}

// ---- FindClientByKey.

TEST(FindClientByKey, Cases) {
  // Because 100 stands before 10, a search that compared just the first characters would stop at
  // the wrong entry.
  std::vector<TZUVClientRec> list = {
      Rec(u"100", u"a", 0, false, false, 0, false), Rec(u"10", u"b", 0, false, false, 0, false),
      Rec(u"10", u"c", 0, false, false, 0, false), Rec(u"", u"d", 0, false, false, 0, false)};
  EXPECT_EQ(FindClientByKey(list, u""), nullptr);  // not the entry with an empty ID
  EXPECT_EQ(FindClientByKey(std::vector<TZUVClientRec>(), u"10"), nullptr);
  ASSERT_NE(FindClientByKey(list, u"10"), nullptr);
  EXPECT_EQ(FindClientByKey(list, u"10")->ON, u"b");  // the first of two
  EXPECT_EQ(FindClientByKey(list, u"1"), nullptr);    // a prefix is not equal
  EXPECT_EQ(FindClientByKey(list, u"1000"), nullptr);
  EXPECT_EQ(FindClientByKey(list, u"100")->ON, u"a");
}

// ---- Handlers over a loopback TCP connection.

// Payload builders; the marker byte itself is read by the dispatcher.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}
std::string ListPayload(const std::vector<std::string>& lines) {
  // Two header bytes stand before the count in the text, full and diff payloads, and the
  // count-only payload has none. The count comes from the vector, so an empty line must be given
  // as an element of its own to be counted.
  return "xy" + std::to_string(lines.size()) + "\r\n" + Lines(lines);
}
std::string TlvLine(const std::u16string& id, const std::u16string& on = u"") {
  // These values make the status digits 90, UTF-8 and gateway, so the texts are not converted with
  // the fixture's CP1251.
  return WriteClientLineTLV(Rec(id, on, vs_Available, false, false, clt_GATEWAY, true));
}

class ClientListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conv_.SetCharset(u"CP1251");
    conn_ = std::make_unique<TZUVTestConn>(false);
    int mine = -1;
    MakeTcpPair(mine, peer_);
    ASSERT_NE(mine, -1);
    conn_->ConnectFd(mine);
    TZUVLinkSettings s;
    s.ReadTimeout = 300;
    s.WriteTimeout = 2000;
    conn_->CopySettings(s);
    queue_ = std::make_unique<TZUVQueueFlat>(16, nullptr);
    lists_ = std::make_unique<TZUVClientLists>(*conn_, conv_, *queue_);
    lists_->OnClientListQueued = [this] { ++queued_events_; };
  }
  void TearDown() override {
    // A test that closes the peer end itself sets peer_ to -1, or the number would be closed a
    // second time here.
    if (peer_ != -1) close(peer_);
  }
  void Send(const std::string& bytes) { ASSERT_TRUE(PeerWrite(peer_, bytes)); }
  // Every list handed over so far, oldest first.
  std::vector<TZUVClientsArray> TakeQueued() {
    std::vector<TZUVClientsArray> out;
    TZUVQueueFlatRecord r;
    // Emptying the queue is part of the check: a later call returns just what was handed over
    // since, and the arrays stay alive through the returned handles.
    while (queue_->Get(r)) {
      EXPECT_EQ(r.Kind, QCMD_CLIENTSLIST);
      out.push_back(r.Clients);
    }
    return out;
  }
  // A full TLV list of entries with the given IDs, handed over and taken.
  void Seed(const std::vector<std::u16string>& ids) {
    // The start list goes through the real handler and is taken off the queue, so an empty queue
    // later means that the payload under test handed nothing over. The event counter does count
    // this list.
    std::vector<std::string> lines;
    for (const auto& id : ids) lines.push_back(TlvLine(id));
    Send(ListPayload(lines));
    lists_->ReadClientListFull();
    TakeQueued();
  }
  std::vector<std::u16string> Ids() const {
    std::vector<std::u16string> out;
    for (const TZUVClientRec& r : lists_->Clients()) out.push_back(r.ID);
    return out;
  }

  TAnsiUnicodeConverter conv_;
  std::unique_ptr<TZUVTestConn> conn_;
  int peer_ = -1;
  std::unique_ptr<TZUVQueueFlat> queue_;
  // Declared after the connection, the converter and the queue it was built on, so it is destroyed
  // before them.
  std::unique_ptr<TZUVClientLists> lists_;
  int queued_events_ = 0;
};

TEST_F(ClientListsTest, TextListIsParsedAndHandedOver) {
  // The empty second line is an entry too and yields a zeroed record, so positions in the list
  // match the order of the lines.
  Send(ListPayload(
      {"<S>1</S><ON>N0CALL</ON><ID>17</ID><BC>Parrot</BC>", "", "<ON>\xD0\xF4</ON><ID>18</ID>"}));
  lists_->ReadClientListText();
  const auto queued = TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0]->size(), 3u);
  TZUVClientRec want0 = Rec(u"17", u"N0CALL", 1, false, false, clt_PC, false);
  want0.BC = u"Parrot";
  EXPECT_REC((*queued[0])[0], want0);
  EXPECT_REC((*queued[0])[1], TZUVClientRec());
  EXPECT_REC((*queued[0])[2], Rec(u"18", u"\u0420\u0444", 0, false, false, 0, false));
  EXPECT_EQ(queued_events_, 1);
  // The current list and the handed-over one are the same array; no copy is made at hand-over,
  // which is why later edits have to copy.
  EXPECT_EQ(&lists_->Clients(), queued[0].get());
}

TEST_F(ClientListsTest, CountZeroAndCountOnlyLists) {
  Send(ListPayload({}));
  lists_->ReadClientListText();
  auto queued = TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0]->empty());
  Send("3\r\n");
  lists_->ReadClientListCount();
  queued = TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0]->size(), 3u);
  for (const TZUVClientRec& r : *queued[0]) EXPECT_REC(r, TZUVClientRec());
  Send(ListPayload({}));
  lists_->ReadClientListFull();
  queued = TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0]->empty());
  EXPECT_EQ(queued_events_, 3);
}

// The engine has not drained the play queue: the list at its head stays
// (the engine may be looking at it), every later list replaces the one
// waiting behind it, and each hand-over still raises its event.
TEST_F(ClientListsTest, ListsWaitingInThePlayQueueCollapseToTheNewest) {
  Send("1\r\n");
  lists_->ReadClientListCount();
  std::vector<const std::vector<TZUVClientRec>*> handed;
  for (const char* count : {"2\r\n", "3\r\n", "4\r\n"}) {
    Send(count);
    lists_->ReadClientListCount();
    handed.push_back(&lists_->Clients());
  }
  Send(ListPayload({"0004+" + TlvLine(u"ZZ")}));
  lists_->ReadClientListDiff();
  EXPECT_EQ(queued_events_, 5);
  const auto queued = TakeQueued();
  // Five hand-overs leave two lists: the one from the first call at the head, and the result of
  // the edit, which took the place of the lists of 2, 3 and 4 entries in turn.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->size(), 1u);
  ASSERT_EQ(queued[1]->size(), 5u);
  EXPECT_EQ(queued[1].get(), &lists_->Clients());
  EXPECT_EQ((*queued[1])[4].ID, u"ZZ");
}

TEST_F(ClientListsTest, FullListUsesTheProtocolConverter) {
  Send(ListPayload({"9020BN0CALL, Joe80217404Test", std::string("00"
                                                                "2"
                                                                "02"
                                                                "\xC0\xC1")}));
  lists_->ReadClientListFull();
  ASSERT_EQ(lists_->Clients().size(), 2u);
  EXPECT_EQ(lists_->Clients()[0].ON, u"N0CALL, Joe");
  EXPECT_EQ(lists_->Clients()[0].ClientType, clt_GATEWAY);
  EXPECT_EQ(lists_->Clients()[1].ON, u"\u0410\u0411");
}

TEST_F(ClientListsTest, FailedFullListKeepsThePreviousList) {
  Seed({u"1", u"2"});
  const TZUVClientRec* before = lists_->Clients().data();
  // The first line is good and the second fails with status 3; the entry already parsed is dropped
  // with it. The equal data pointer below shows that the old array was kept and not rebuilt.
  Send(ListPayload({TlvLine(u"9"), "87"}));
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->ReadClientListFull(); }), "Invalid status");
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1", u"2"}));
  EXPECT_EQ(lists_->Clients().data(), before);
  EXPECT_TRUE(TakeQueued().empty());
}

struct EditCase {
  const char* line;
  const char* error;  // nullptr: no error
  std::vector<std::u16string> ids;
};

TEST_F(ClientListsTest, EditTable) {
  // A line is four hex digits of index, a command character and its data: star sets the status
  // digits, plus inserts before the index, minus deletes, one entry when no count is given, and
  // the equals sign replaces. Insert accepts an index equal to the size, 0003 here; the others
  // need an existing entry. 0001-2 removes entries 2 and 3, while 0001-3 reaches past the end and
  // fails. A count of 0 changes nothing but still hands the list over. The pair 87, status 3,
  // raises in an insert but not in a status edit.
  const EditCase cases[] = {
      {"0001*87", nullptr, {u"1", u"2", u"3"}},
      {"0001*", "Wrong length", {u"1", u"2", u"3"}},
      {"0001*0", "Wrong length", {u"1", u"2", u"3"}},
      {"000", "Wrong length", {u"1", u"2", u"3"}},
      {"0003*90", "Wrong index", {u"1", u"2", u"3"}},
      {"00G1-", "Wrong index", {u"1", u"2", u"3"}},
      {"0003+90206N0CALL", nullptr, {u"1", u"2", u"3", u""}},
      {"0000+90206N0CALL", nullptr, {u"", u"1", u"2", u"3"}},
      {"0004+90206N0CALL", "Invalid index", {u"1", u"2", u"3"}},
      {"0003+87", "Invalid status", {u"1", u"2", u"3"}},
      {"0000-", nullptr, {u"2", u"3"}},
      {"0000-2", nullptr, {u"3"}},
      {"0001-2", nullptr, {u"1"}},
      {"0000-x", "Wrong delete count", {u"1", u"2", u"3"}},
      {"0000-0", nullptr, {u"1", u"2", u"3"}},
      {"0000--5", "Invalid delete count", {u"1", u"2", u"3"}},
      {"0001-3", "Invalid delete count", {u"1", u"2", u"3"}},
      {"0003-", "Invalid index", {u"1", u"2", u"3"}},
      {"0001=9080211", nullptr, {u"1", u"11", u"3"}},
      {"0003=9080211", "Wrong index", {u"1", u"2", u"3"}},
      {"0001=9027Fab", "Invalid format client line", {u"1", u"2", u"3"}},
      {"0001?", "Wrong command", {u"1", u"2", u"3"}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.line);
    Seed({u"1", u"2", u"3"});
    const std::vector<TZUVClientRec> before = lists_->Clients();
    Send(ListPayload({c.line}));
    const std::string raised = RaisedText<Exception>([&] { lists_->ReadClientListDiff(); });
    const auto queued = TakeQueued();
    if (c.error == nullptr) {
      EXPECT_EQ(raised, "nothing raised");
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].get(), &lists_->Clients());
    } else {
      EXPECT_EQ(raised, std::string("Unknown client list format: ") + c.error + ": " + c.line);
      EXPECT_TRUE(queued.empty());
      // A failed line changes nothing.
      ASSERT_EQ(lists_->Clients().size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) EXPECT_REC(lists_->Clients()[i], before[i]);
    }
    EXPECT_EQ(Ids(), c.ids);
  }
}

TEST_F(ClientListsTest, EditResults) {
  Seed({u"1", u"2", u"3"});
  // Each line works on the result of the one before. The edits at 1 and 2 hit the entries with the
  // IDs 2 and 3; the insert at 0 then moves them to the places 2 and 3 checked below.
  Send(ListPayload({"0001*0C",
                    "0002=A5"
                    "2"
                    "03NEW",
                    "0000+90206N0CALL"}));
  lists_->ReadClientListDiff();
  const auto& c = lists_->Clients();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_REC(c[0], Rec(u"", u"N0CALL", vs_Available, false, false, clt_GATEWAY, true));
  EXPECT_REC(c[1], Rec(u"1", u"", vs_Available, false, false, clt_GATEWAY, true));
  EXPECT_REC(c[2], Rec(u"2", u"", vs_Available, true, true, clt_CROSSLINK, false));
  EXPECT_REC(c[3], Rec(u"", u"NEW", 1, true, false, clt_PC, true));  // replaced: ID gone
}

TEST_F(ClientListsTest, FailedEditKeepsEarlierLinesAndHandsNothingOver) {
  Seed({u"1", u"2", u"3"});
  const TZUVClientRec* shared = lists_->Clients().data();
  Send(ListPayload({"0000-", "0001?\x01\\\xE9", "0000-"}));
  // The line in the message: control characters and '\' escaped, other
  // bytes taken as Latin-1 characters.
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->ReadClientListDiff(); }),
            UnicodeToExceptionText(
                u"Unknown client list format: Wrong command: 0001?\\x0001\\x005C\u00E9"));
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"2", u"3"}));
  EXPECT_NE(lists_->Clients().data(), shared);  // the handed-over array was not edited
  EXPECT_TRUE(TakeQueued().empty());
  // The connection is still in step: the third line is read as the next
  // payload's count line would be.
  std::string rest;
  conn_->ReadLine(rest, 100);
  EXPECT_EQ(rest, "0000-");
}

TEST_F(ClientListsTest, HandedOverArraysNeverChange) {
  Seed({u"1", u"2"});
  // The result of this edit waits in the queue while the next one runs; the second edit must not
  // touch that array, since a reader may hold it.
  Send(ListPayload({"0000-"}));
  lists_->ReadClientListDiff();
  Send(ListPayload({"0000*0C"}));
  lists_->ReadClientListDiff();
  const auto queued = TakeQueued();
  ASSERT_EQ(queued.size(), 2u);
  ASSERT_EQ(queued[0]->size(), 1u);
  EXPECT_EQ((*queued[0])[0].ID, u"2");
  EXPECT_EQ((*queued[0])[0].Muted, false);  // the second edit went to a copy
  EXPECT_EQ((*queued[1])[0].Muted, true);
  EXPECT_NE(queued[0].get(), queued[1].get());
}

TEST_F(ClientListsTest, InsertsNeverPassTheCap) {
  Send("65535\r\n");
  lists_->ReadClientListCount();
  TakeQueued();
  Send(ListPayload({"0000+90206N0CALL", "FFFF+90206N0CALL"}));
  // Index 0000 is within the list, yet the insert fails because the list already holds 65535
  // entries.
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->ReadClientListDiff(); }),
            "Unknown client list format: Invalid index: 0000+90206N0CALL");
  EXPECT_EQ(lists_->Clients().size(), 65535u);
  std::string rest;
  conn_->ReadLine(rest, 100);  // the second line was never read
  EXPECT_EQ(rest, "FFFF+90206N0CALL");
  // The deletion leaves 65534 entries, FFFE in hex, so the insert goes to the end and fills the
  // list up to the cap again.
  Send(ListPayload({"0000-", "FFFE+90206N0CALL"}));
  lists_->ReadClientListDiff();
  EXPECT_EQ(lists_->Clients().size(), 65535u);
  EXPECT_EQ(lists_->Clients().back().ON, u"N0CALL");
}

TEST_F(ClientListsTest, FullPlayQueueKeepsTheListCurrent) {
  queue_ = std::make_unique<TZUVQueueFlat>(1, nullptr);
  // The old object was tied to the queue just replaced, so a new one is needed, and the event has
  // to be set again on it.
  lists_ = std::make_unique<TZUVClientLists>(*conn_, conv_, *queue_);
  lists_->OnClientListQueued = [this] { ++queued_events_; };
  TZUVQueueFlatRecord stop;
  stop.Kind = QCMD_PLAY_STOP;
  // A record of another kind takes the one place, so the list finds neither room nor a waiting
  // list to replace.
  ASSERT_TRUE(queue_->Put(stop));
  Send(ListPayload({TlvLine(u"1"), TlvLine(u"2")}));
  lists_->ReadClientListFull();  // refused: no event, still current
  EXPECT_EQ(queued_events_, 0);
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1", u"2"}));
  TZUVQueueFlatRecord r;
  ASSERT_TRUE(queue_->Get(r));
  EXPECT_EQ(r.Kind, QCMD_PLAY_STOP);
  // Index 0002 is valid only if the refused list of two entries became the current one; the edit
  // then hands over all three together.
  Send(ListPayload({"0002+90206N0CALL"}));
  lists_->ReadClientListDiff();
  EXPECT_EQ(queued_events_, 1);
  const auto queued = TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0]->size(), 3u);
  EXPECT_EQ((*queued[0])[1].ID, u"2");
  EXPECT_EQ((*queued[0])[2].ON, u"N0CALL");
}

TEST_F(ClientListsTest, StallPastTheTimeOut) {
  Seed({u"1"});
  // Three lines are announced and one is sent, so the read of the second waits until the 300 ms
  // are over. The entry already parsed must not reach the current list.
  Send("xy3\r\n" + TlvLine(u"5") + "\r\n");
  EXPECT_EQ(RaisedText<EZUVErrorReadTimedout>([&] { lists_->ReadClientListFull(); }),
            "Read timed out");
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1"}));
  EXPECT_TRUE(TakeQueued().empty());
}

TEST_F(ClientListsTest, PeerCloseInsideAPayload) {
  Seed({u"1"});
  Send("xy3\r\n" + TlvLine(u"5") + "\r\n" + TlvLine(u"6").substr(0, 4));
  close(peer_);
  peer_ = -1;
  EXPECT_NE(RaisedText<EZUVErrorPeerDisconnected>([&] { lists_->ReadClientListFull(); }),
            "nothing raised");
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1"}));
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_FALSE(conn_->IsOpen());
}

TEST_F(ClientListsTest, PeerCloseInsideTheHeaderBytes) {
  Send("x");
  close(peer_);
  peer_ = -1;
  EXPECT_NE(RaisedText<EZUVErrorPeerDisconnected>([&] { lists_->ReadClientListText(); }),
            "nothing raised");
  EXPECT_TRUE(TakeQueued().empty());
}

TEST_F(ClientListsTest, DeliveryOneByteAtATime) {
  TZUVLinkSettings s;
  s.ReadTimeout = 5000;  // one byte per round trip; the pace is not what is tested
  s.WriteTimeout = 2000;
  conn_->CopySettings(s);
  const std::string payload =
      ListPayload({"<S>6</S><ON>A1</ON><ID>1</ID>", "<M>1</M><BC>Crosslink</BC><ID>2</ID>"}) +
      ListPayload({"0000-", "0000*A5"});
  // Fetched before the thread starts, so the thread works with the number and does not touch the
  // connection object the main thread is reading from.
  const int conn_fd = conn_->Fd();
  std::atomic<bool> ok{true};
  std::thread peer([&] {
    for (char c : payload) {
      if (!PeerWrite(peer_, std::string(1, c))) ok = false;
      // The next byte goes out only once the reader has taken this one.
      const bool drained = testsupport::WaitUntil([&] {
        // FIONREAD gives the number of received bytes not read yet; the wait ends when it reports
        // zero.
        int n = 0;
        return ioctl(conn_fd, FIONREAD, &n) == 0 && n == 0;
      });
      if (!drained) ok = false;
    }
  });
  lists_->ReadClientListText();
  lists_->ReadClientListDiff();
  peer.join();
  EXPECT_TRUE(ok);
  const auto queued = TakeQueued();
  ASSERT_EQ(queued.size(), 2u);
  ASSERT_EQ(queued[0]->size(), 2u);
  EXPECT_REC((*queued[0])[0], Rec(u"1", u"A1", 1, true, false, 0, false));
  ASSERT_EQ(queued[1]->size(), 1u);
  // A5 overwrites what the text line had set: Muted from M and the crosslink type from BC are
  // gone, while the BC text itself stays.
  TZUVClientRec want = Rec(u"2", u"", 1, true, false, clt_PC, true);
  want.BC = u"Crosslink";
  EXPECT_REC((*queued[1])[0], want);
}

TEST_F(ClientListsTest, HostilePayloadsAreRefusedAndTheNextListParses) {
  struct Case {
    const char* name;
    std::string payload;
    void (TZUVClientLists::*handler)();
    std::string error;
  };
  // The cap is 65535, so 65536 is the first count above it. Each payload is a single line, which
  // the handler has read fully when it raises; nothing of it is left to be mistaken for the next
  // payload.
  const Case cases[] = {
      {"huge count", "2000000000\r\n", &TZUVClientLists::ReadClientListCount,
       "invalid number of lines at list of client"},
      {"negative count", "-5\r\n", &TZUVClientLists::ReadClientListCount,
       "invalid number of lines at list of client"},
      {"count above cap", "65536\r\n", &TZUVClientLists::ReadClientListCount,
       "invalid number of lines at list of client"},
      {"huge count text list", "xy2000000000\r\n", &TZUVClientLists::ReadClientListText,
       "invalid number of lines at list of client"},
      {"huge count full list", "xy65536\r\n", &TZUVClientLists::ReadClientListFull,
       "invalid number of lines at list of client"},
      {"count not a number", "xy1e3\r\n", &TZUVClientLists::ReadClientListDiff,
       "invalid number of lines at list of client"},
      {"huge TLV length",
       ListPayload({"802"
                    "84FFFFFFFF"}),
       &TZUVClientLists::ReadClientListFull, "Invalid TLV"},
      {"value past the line",
       ListPayload({"902"
                    "7F"
                    "ab"}),
       &TZUVClientLists::ReadClientListFull, "Invalid format client line"},
      {"five length bytes",
       ListPayload({"902"
                    "85"
                    "0123456789"}),
       &TZUVClientLists::ReadClientListFull, "Invalid TLV"},
      {"negative delete", ListPayload({"0000--5"}), &TZUVClientLists::ReadClientListDiff,
       "Unknown client list format: Invalid delete count: 0000--5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed({u"1", u"2"});
    Send(c.payload);
    EXPECT_EQ(RaisedText<Exception>([&] { (lists_.get()->*c.handler)(); }), c.error);
    EXPECT_TRUE(TakeQueued().empty());
    EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1", u"2"}));
    Send(ListPayload({TlvLine(u"7", u"GOOD")}));
    lists_->ReadClientListFull();
    ASSERT_EQ(lists_->Clients().size(), 1u);
    EXPECT_EQ(lists_->Clients()[0].ON, u"GOOD");
    EXPECT_EQ(TakeQueued().size(), 1u);
  }
}

// ---- Record cache and selected records.

struct EventLog {
  std::vector<std::string> entries;
  // The callbacks pass -1 for events without a cache index. The number is taken from the record
  // given to the event, not from the lists object, so the log shows what a receiver sees.
  void Add(const std::string& kind, int32_t index, const TZUVClientRec& r) {
    entries.push_back(kind + " " + std::to_string(index) + " seq " + std::to_string(r.Sequence) +
                      " " + Narrow(r.ID) + "/" + Narrow(r.ON) + "/" + Narrow(r.DS));
  }
};

class RecordCacheTest : public ClientListsTest {
 protected:
  void SetUp() override {
    ClientListsTest::SetUp();
    // A cache that is not prepared has no entries, which puts each index out of range, and with
    // the switch off no record event is raised; so both calls come before the first payload.
    lists_->PrepareRecordCache();
    lists_->SetRecordEvents(true);
    SetEvents();
  }
  void SetEvents() {
    lists_->OnTalkerRecord = [this](const TZUVClientRec& r) { log_.Add("talker", -1, r); };
    lists_->OnMessengerRecord = [this](const TZUVClientRec& r) { log_.Add("messenger", -1, r); };
    lists_->OnCacheRecordStored = [this](int32_t i, const TZUVClientRec& r) {
      log_.Add("stored", i, r);
    };
    lists_->OnCacheTalker = [this](int32_t i, const TZUVClientRec& r) {
      log_.Add("cache talker", i, r);
    };
    lists_->OnCacheMessenger = [this](int32_t i, const TZUVClientRec& r) {
      log_.Add("cache messenger", i, r);
    };
  }
  EventLog log_;
};

TEST_F(RecordCacheTest, ASequenceWithItsEvents) {
  EXPECT_EQ(lists_->CacheSize(), 32);
  for (int32_t i = 0; i < 32; ++i) EXPECT_FALSE(lists_->CacheEntrySet(i));
  Send(
      "A5"
      "2"
      "04TALK"
      "\r\n");
  lists_->ReadTalkerRecord();
  // The first two digits, 05, are the cache index, and the rest is an ordinary TLV line with tags
  // 2 and 8.
  Send("0590206N0CALL80217\r\n");
  lists_->StoreCachedRecord();
  Send("05\r\n");
  lists_->SelectTalkerFromCache();
  Send(
      "05A0"
      "4"
      "01x\r\n");  // over the previous texts; the talker follows
  // The line brings DS as its one text, so ID and ON stay from the earlier record of entry 5. No
  // talker event is raised, yet the talker selected from that entry shows the new DS afterwards.
  lists_->StoreCachedRecord();
  Send(
      "1f90"
      "8"
      "0299\r\n");
  lists_->StoreCachedRecord();
  Send("1F\r\n");
  lists_->SelectMessengerFromCache();
  Send(
      "80"
      "2"
      "04MESS\r\n");
  // Tag 2 alone is sent, so ON changes and the ID 99 of the selected messenger stays: the line is
  // read over the record in use.
  lists_->ReadMessengerRecord();
  const std::vector<std::string> want = {
      "talker -1 seq 1 /TALK/",      "stored 5 seq 2 17/N0CALL/", "cache talker 5 seq 3 17/N0CALL/",
      "stored 5 seq 4 17/N0CALL/x",  "stored 31 seq 5 99//",      "cache messenger 31 seq 6 99//",
      "messenger -1 seq 7 99/MESS/",
  };
  EXPECT_EQ(log_.entries, want);
  // Talker, messenger and cache events share one counter, so the seven events leave it at 7.
  EXPECT_EQ(lists_->Sequence(), 7);
  // Stored records keep their own number.
  EXPECT_EQ(lists_->TalkerRecord().Sequence, 0);
  EXPECT_EQ(lists_->CacheEntry(5).Sequence, 0);
  EXPECT_TRUE(lists_->TalkerValid());
  EXPECT_EQ(lists_->TalkerCacheIndex(), 5);
  EXPECT_EQ(lists_->TalkerRecord().DS, u"x");
  EXPECT_EQ(lists_->TalkerRecord().ClientType, clt_PC);
  EXPECT_EQ(lists_->MessengerCacheIndex(), 31);
  EXPECT_EQ(lists_->MessengerRecord().ON, u"MESS");
  EXPECT_TRUE(lists_->CacheEntrySet(5));
  EXPECT_TRUE(lists_->CacheEntrySet(31));
  EXPECT_FALSE(lists_->CacheEntrySet(6));
}

TEST_F(RecordCacheTest, IndexErrors) {
  // 20 in hex is 32, the first index past the 32 entries. A missing, cut, non-hex or doubled
  // header ends in the same message. 8105 is the index 5 in the long length form: it is in range
  // and fails later, because entry 5 was not stored.
  const std::pair<std::string, void (TZUVClientLists::*)()> range_cases[] = {
      {"2090206N0CALL", &TZUVClientLists::StoreCachedRecord},  // 32
      {"8090206N0CALL", &TZUVClientLists::StoreCachedRecord},  // 128
      {"zz90", &TZUVClientLists::StoreCachedRecord},
      {"0", &TZUVClientLists::StoreCachedRecord},
      {"20", &TZUVClientLists::SelectTalkerFromCache},
      {"0500", &TZUVClientLists::SelectTalkerFromCache},  // more than one header
      {"", &TZUVClientLists::SelectMessengerFromCache},
      {"8105",
       &TZUVClientLists::SelectMessengerFromCache},  // 5, long form, but the line is one header
  };
  for (const auto& c : range_cases) {
    SCOPED_TRACE(c.first);
    Send(c.first + "\r\n");
    const std::string got = RaisedText<Exception>([&] { (lists_.get()->*c.second)(); });
    if (c.first == "8105") {
      EXPECT_EQ(got, "Cache value is not set");
    } else {
      EXPECT_EQ(got, "Cache index is out of cache range");
    }
  }
  Send("06\r\n");
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->SelectTalkerFromCache(); }),
            "Cache value is not set");
  Send("0687\r\n");  // a bad TLV line leaves the entry unset
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->StoreCachedRecord(); }), "Invalid status");
  EXPECT_FALSE(lists_->CacheEntrySet(6));
  EXPECT_FALSE(lists_->TalkerValid());
  EXPECT_EQ(lists_->TalkerCacheIndex(), -1);
  EXPECT_TRUE(log_.entries.empty());
  EXPECT_EQ(lists_->Sequence(), 0);
}

TEST_F(RecordCacheTest, SwitchOffOrNoCallbackRaisesAndCountsNothing) {
  // The switch affects events only: the records are still read, stored and selected, and entry 1
  // stored here is selected again later in the test.
  lists_->SetRecordEvents(false);
  Send(
      "A5"
      "2"
      "01a\r\n"
      "0190\r\n"
      "01\r\n");
  lists_->ReadTalkerRecord();
  lists_->StoreCachedRecord();
  lists_->SelectTalkerFromCache();
  EXPECT_TRUE(log_.entries.empty());
  EXPECT_EQ(lists_->Sequence(), 0);
  lists_->SetRecordEvents(true);
  // An event without a callback takes no number. Of the three calls that follow, the store is the
  // one that still has a callback, so it gets number 1, not 3.
  lists_->OnTalkerRecord = nullptr;
  lists_->OnCacheTalker = nullptr;
  Send(
      "A5"
      "2"
      "01b\r\n"
      "01\r\n"
      "0290\r\n");
  lists_->ReadTalkerRecord();
  lists_->SelectTalkerFromCache();
  lists_->StoreCachedRecord();
  ASSERT_EQ(log_.entries.size(), 1u);
  EXPECT_EQ(log_.entries[0], "stored 2 seq 1 //");
  EXPECT_EQ(lists_->Sequence(), 1);
}

TEST_F(RecordCacheTest, ResetAndLogin) {
  Send(
      "0390"
      "2"
      "01a\r\n"
      "03\r\n"
      "A5"
      "2"
      "01m\r\n");
  lists_->StoreCachedRecord();
  lists_->SelectTalkerFromCache();
  lists_->ReadMessengerRecord();
  // Clearing drops both selections with the entries, the talker chosen from the cache as well as
  // the messenger that was sent directly.
  lists_->ClearRecordCache();
  EXPECT_EQ(lists_->CacheSize(), 0);
  EXPECT_FALSE(lists_->TalkerValid());
  EXPECT_FALSE(lists_->MessengerValid());
  EXPECT_EQ(lists_->TalkerCacheIndex(), -1);
  EXPECT_EQ(lists_->MessengerCacheIndex(), -1);
  Send("00\r\n");
  EXPECT_EQ(RaisedText<Exception>([&] { lists_->SelectTalkerFromCache(); }),
            "Cache index is out of cache range");
  lists_->PrepareRecordCache();
  EXPECT_EQ(lists_->CacheSize(), 32);
  EXPECT_FALSE(lists_->CacheEntrySet(3));
  EXPECT_EQ(lists_->CacheEntry(3).ON, u"");
  // Entries already there stay.
  Send(
      "0490"
      "2"
      "01z\r\n");
  lists_->StoreCachedRecord();
  // Preparing a cache that already has its entries keeps them; a rebuild would lose entry 4.
  lists_->PrepareRecordCache();
  EXPECT_TRUE(lists_->CacheEntrySet(4));
  EXPECT_EQ(lists_->CacheEntry(4).ON, u"z");
}

// ---- The current talker.

TEST_F(RecordCacheTest, CurrentTalker) {
  Seed({u"1", u"2"});
  struct Case {
    uint32_t sef;
    int32_t index;
    bool talker_valid;
    const char16_t* id;  // expected ID; u"" for the empty record
  };
  // The rows fit this order of choice. When the bits 0x1 and 0x2 are both set or both clear and
  // the index lies in the list, the list entry is taken, even with a valid talker record.
  // Otherwise the talker record is taken if it is valid and 0x80 or 0x800 is set, as for 0x883
  // with index 5 in a list of two. What remains gives the empty record.
  const Case cases[] = {
      {0x0, 0, false, u"1"},  {0x3, 1, false, u"2"},   {0x3, 1, true, u"2"},
      {0x0, 2, false, u""},   {0x0, -1, true, u""},    {0x0, 2, true, u""},
      {0x80, 2, true, u"T"},  {0x800, -1, true, u"T"}, {0x883, 5, true, u"T"},
      {0x1, 0, false, u""},   {0x2, 0, false, u""},    {0x81, 0, true, u"T"},
      {0x882, 0, true, u"T"}, {0x882, 0, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "sef " << c.sef << " index " << c.index << " valid " << c.talker_valid);
    lists_->ClearRecordCache();
    if (c.talker_valid) {
      Send(
          "90"
          "8"
          "01T\r\n");
      lists_->ReadTalkerRecord();
    }
    EXPECT_EQ(lists_->CurrentTalker(c.index, c.sef).ID, c.id);
  }
}

}  // namespace
