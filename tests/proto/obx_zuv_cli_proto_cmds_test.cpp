// The client commands of the command queue, the command channel's requests
// with their answers, text-message sending, the per-record guard of a batch,
// the channel message's ownership and the login update, run through the
// test access on a created (not started) protocol whose connection is one
// end of a socket pair: the bytes a command sends are read at the other end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_mq.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/login_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/fake_zuv/fake_zuv_lists.h"

namespace {

using logintest::SameBytes;
using prototest::ProtoRig;
using prototest::RecordingEngine;
using TA = TZUVProtocolTestAccess;

// The same six-letter word in both charsets. CP1251 takes one byte per letter and UTF-8 takes two,
// so the length prefixes built from these strings are 06 and 0C. A line with the wrong charset or
// a length counted in characters therefore can't match.
const std::string kPrivetCp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
const std::string kPrivetUtf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";

// Runs f and turns an exception into "class: text", so a test can compare the type and the message
// in one string. An empty result means nothing was thrown; the two can't be confused because a
// caught exception yields at least the ": ".
template <typename F>
std::string Raised(F&& f) {
  // Only exceptions derived from std::exception are turned into text; any other type passes
  // through to the test framework.
  try {
    f();
  } catch (const std::exception& e) {
    return ExceptionClassName(e) + ": " + e.what();
  }
  return std::string();
}

// Messages that count how often they are freed.
std::atomic<int> g_freed{0};
// Freeing is seen from the destructor, so a leak leaves g_freed too low and a double free may push
// it too high. The counter is global and outlives each test, which is why the tests that read it
// set it to 0 first.
class CountedMessage : public TZUVMessage {
 public:
  using TZUVMessage::TZUVMessage;
  // Runs even when the message is deleted through a TZUVMessage pointer, which is how the queues
  // and records hold it.
  ~CountedMessage() override { g_freed.fetch_add(1); }
};
// Builds a one-line counted message. A non-empty receiver makes it private and an empty one
// public; tests that need the two to disagree set Private afterwards.
std::unique_ptr<TZUVMessage> Counted(uint8_t kind, const std::u16string& receiver,
                                     const std::u16string& text) {
  auto m = std::make_unique<CountedMessage>(kind);
  m->Receiver = receiver;
  m->Private = !receiver.empty();
  m->AddLine(text);
  return m;
}

// A socket-pair connection whose nth write (from 1) fails; 0: none fails.
class NthWriteFails : public TZUVTestConn {
 public:
  // With n = 0 no write fails: the counter is raised before the comparison, so the first write
  // already compares 1 with 0.
  explicit NthWriteFails(int n) : TZUVTestConn(false), fail_at_(n) {}
  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override {
    // Counts calls to Send, not bytes or protocol lines. Only the nth call fails; later ones reach
    // the socket again, so bytes seen after a failure would show that the protocol went on
    // sending.
    if (++writes_ == fail_at_) {
      // A failed write reports no byte as sent, and the peer indeed receives none.
      count = 0;
      return zior_Error;
    }
    return TZUVTestConn::Send(buffer, size, count);
  }

 private:
  int fail_at_;
  int writes_ = 0;
};

// A protocol on a socket pair, logged in (state IDLE) unless told otherwise,
// with the server charset CP1251.
class CmdRig {
 public:
  // fail_write is the number of the write that fails, with 0 for none. before_make gets the rig
  // before the protocol exists, which lets a test replace event handlers in time for the
  // protocol's construction.
  explicit CmdRig(int fail_write = 0, const std::function<void(ProtoRig&)>& before_make = nullptr) {
    int mine = -1;
    // The protocol's connection takes over the end in mine, while peer_ stays with this rig, which
    // reads and writes it as the server would.
    zuvconntest::MakeSocketPair(mine, peer_);
    if (before_make) before_make(rig);
    TZUVProtocolLoopTimes times;
    times.ErrorPauseMs = 1;
    // The maker lambda gives the protocol its connection and keeps a plain pointer to it. It has
    // to run before Make returns, because conn_ is used right after.
    P = &rig.Make(times, [this, fail_write](TZUVConnectionMaker&) {
      auto c = std::make_unique<NthWriteFails>(fail_write);
      // Taken before the move below, which leaves c empty; the object itself stays at the same
      // address.
      conn_ = c.get();
      return std::unique_ptr<TZUVConnection>(std::move(c));
    });
    // Connected once the protocol is made: its construction resets the link.
    conn_->ConnectFd(mine);
    TZUVLinkSettings s;
    s.ReadTimeout = 2000;
    s.WriteTimeout = 2000;
    conn_->CopySettings(s);
    TA::SetCharset(*P, u"CP1251");
    // Set by hand because no login takes place here. Tests for the offline cases overwrite it with
    // PROTO_STATE_DISCONNECTED.
    TA::SetState(*P, PROTO_STATE_IDLE);
  }
  ~CmdRig() {
    // The protocol goes first, while the peer end is still open, so nothing it does on its way
    // down meets a closed peer. P and conn_ are dangling from here on.
    rig.Proto.reset();
    if (peer_ != -1) close(peer_);
  }

  // Every byte that reached the peer so far (the writes are done by now).
  std::string Sent() {
    std::string out;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT keeps the read from blocking once the buffer is drained. Since reading
      // removes the bytes, a second call to Sent returns only what was written after the first.
      const ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        continue;
      }
      // A read broken off by a signal says nothing about the data, so it is repeated. Any other
      // error, an empty buffer or a closed far end finishes the collection.
      if (r < 0 && errno == EINTR) continue;
      return out;
    }
  }
  // Writes towards the protocol, so these bytes never show up in Sent. The assertion leaves only
  // this function when it fails; the calling test goes on.
  void Feed(const std::string& bytes) { ASSERT_TRUE(zuvconntest::PeerWrite(peer_, bytes)); }
  // Queues the record and runs one batch.
  bool Run(std::unique_ptr<TZUVCLIManagerQueueRecord> r) {
    TA::CommandQueue(*P).Push(std::move(r));
    // The result is false when a send in the batch failed. It stays true for refused requests and
    // even for an unknown code that closes the connection, so tests check the link separately with
    // Open.
    return TA::ProcessCommandQueue(*P);
  }
  std::vector<RecordingEngine::TAnswer> Answers() const { return rig.Engine.Answers(); }
  bool Open() { return conn_->IsOpen(); }
  // A list with one client: the gateway "N0CALL, Joe", id 17, US,
  // Springfield, "145.500FM #88", "Test", available (through the client
  // lists' own reader).
  void SeedClientList() {
    TZUVClientRec c;
    c.ID = u"17";
    c.ON = u"N0CALL, Joe";
    c.NN = u"US";
    c.CT = u"Springfield";
    c.BC = u"145.500FM #88";
    c.DS = u"Test";
    c.ClientType = clt_GATEWAY;
    // The bytes have to be in the socket before the reader is called: everything runs on this one
    // thread, so nobody could supply them while it waits.
    Feed("xy1\r\n" + clienttest::WriteClientLineTLV(c) + "\r\n");
    TA::Clients(*P).ReadClientListFull();
  }

  ProtoRig rig;
  // Not owned: it refers to the protocol held by rig and is valid until the destructor resets
  // that.
  TZUVProtocol* P = nullptr;

 private:
  // Not owned either; the protocol holds the connection, and this pointer only gives the rig
  // access to the test-side calls.
  NthWriteFails* conn_ = nullptr;
  int peer_ = -1;
};

// Builds a queue record with the fixed requester and number 77, so that an answer can be traced
// back to its request. The text defaults to id 17, the client that SeedClientList provides.
std::unique_ptr<TZUVCLIManagerQueueRecord> Rec(uint8_t code, uint8_t flag = 0, int32_t param = 0,
                                               const std::u16string& text = u"17",
                                               const std::u16string& text2 = u"") {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  r->Flag = flag;
  r->Param = param;
  r->Text = text;
  r->Text2 = text2;
  r->Requester = &g_freed;  // any address; compared, never used
  r->RequestNo = 77;
  return r;
}

// These two share an int column with the answer codes, which is why they are plain ints and the
// codes are cast before comparing.
constexpr int kNone = -1;  // no answer
constexpr int kText = -2;  // an answer text

// Renders the recorded answers for failure messages only, such as "code:3,text:+0"; no expectation
// depends on its format.
std::string AnswerOf(const std::vector<RecordingEngine::TAnswer>& a) {
  if (a.empty()) return "none";
  std::string out;
  for (const auto& x : a) {
    if (!out.empty()) out += ",";
    out += x.IsText ? "text:" + x.Text : "code:" + std::to_string(x.Code);
  }
  return out;
}

// ---- One table over the command rows.

TEST(ZuvProtocolCommands, RowTable) {
  // One row is one command on a fresh rig. Code to Text2 fill the queue record, Sef to LoggedIn
  // set the protocol up beforehand, and Bytes and Answer say what the peer and the requester must
  // see. Bytes is compared exactly, so an empty string demands that nothing was sent.
  struct TRow {
    const char* Name;
    uint8_t Code;
    uint8_t Flag;
    int32_t Param;
    std::u16string Text;
    std::u16string Text2;
    uint32_t Sef;
    TZUVClientPrivilege Level;
    bool LoggedIn;
    std::string Bytes;
    int Answer;  // a TZUVChannelCommandAnswer, kNone or kText
    std::string AnswerText;
  };
  // The filler is 50 bytes long and, unlike the other commands in the table, has no line end.
  const std::string filler = "U" + std::string(49, 'N');
  // With 8 in the Sef the text goes out twice, first in the server charset and then in UTF-8, each
  // behind its length in bytes as two hex digits: 06 for the CP1251 form and 0C for the UTF-8
  // form.
  const std::string cp1251_notice = "AIU:06" + kPrivetCp1251 + "0C" + kPrivetUtf8 + "\r\n";
  // Codes 8 to 20 give no answer and are sent at user level; offline they vanish silently. The
  // codes from 27 up answer exactly once. Mute and block (29, 30) are refused below admin, and 31
  // to 35 want an owner. End tags inside a value are removed until none is left: "1</</IP>IP>7"
  // becomes "1</IP>7" after one pass and "17" after the next. A move time of 300 appears as hex
  // 012C, and a negative one as 00.
  const TRow rows[] = {
      {"status", 8, 0, 2, u"", u"", 0, clpr_USER, true, "ST:2\r\n", kNone, ""},
      {"status offline", 8, 0, 2, u"", u"", 0, clpr_USER, false, "", kNone, ""},
      {"filler", 9, 0, 0, u"", u"", 0, clpr_USER, true, filler, kNone, ""},
      {"filler offline", 9, 0, 0, u"", u"", 0, clpr_USER, false, "", kNone, ""},
      {"admin add", 11, 1, 0, u"17", u"", 0, clpr_USER, true, "AA:<IP>17</IP>\r\n", kNone, ""},
      {"admin remove", 11, 0, 0, u"17", u"", 0, clpr_USER, true, "DA:<IP>17</IP>\r\n", kNone, ""},
      {"admin offline", 11, 1, 0, u"17", u"", 0, clpr_USER, false, "", kNone, ""},
      {"end tag in a value", 11, 1, 0, u"1</</IP>IP>7", u"", 0, clpr_USER, true,
       "AA:<IP>17</IP>\r\n", kNone, ""},
      {"mute", 12, 1, 0, u"17", u"", 0, clpr_USER, true, "MC:<IP>17</IP>\r\n", kNone, ""},
      {"mute negative", 12, 1, -4, u"17", u"", 0, clpr_USER, true, "MC:<IP>17</IP>\r\n", kNone, ""},
      {"mute timed", 12, 1, 600, u"17", u"", 0, clpr_USER, true, "MC:<IP>17</IP><TI>600</TI>\r\n",
       kNone, ""},
      {"unmute", 12, 0, 600, u"17", u"", 0, clpr_USER, true, "UM:<IP>17</IP>\r\n", kNone, ""},
      {"block", 13, 1, 0, u"17", u"", 0, clpr_USER, true, "BC:<IP>17</IP>\r\n", kNone, ""},
      {"block timed", 13, 1, 600, u"17", u"", 0, clpr_USER, true, "BC:<IP>17</IP><TI>600</TI>\r\n",
       kNone, ""},
      {"unblock", 13, 0, 0, u"17", u"", 0, clpr_USER, true, "UC:<IP>17</IP>\r\n", kNone, ""},
      {"notice", 14, 0, 0, u"Hello", u"", 0, clpr_USER, true, "AI:<SMS>Hello</SMS>\r\n", kNone, ""},
      {"notice UTF-8", 14, 0, 0, u"Hello", u"", 8, clpr_USER, true, "AIU:05Hello05Hello\r\n", kNone,
       ""},
      {"notice CP1251", 14, 0, 0, u"Привет", u"", 8, clpr_USER, true, cp1251_notice, kNone, ""},
      {"notice end tag", 14, 0, 0, u"a</</SMS>SMS>b", u"", 0, clpr_USER, true,
       "AI:<SMS>ab</SMS>\r\n", kNone, ""},
      {"tx right", 15, 1, 0, u"", u"", 0, clpr_USER, true, "TXR:1\r\n", kNone, ""},
      {"tx right off", 15, 0, 0, u"", u"", 0, clpr_USER, true, "TXR:0\r\n", kNone, ""},
      {"tx enable", 16, 1, 0, u"", u"", 0, clpr_USER, true, "ENA:1\r\n", kNone, ""},
      {"tx enable off", 16, 0, 0, u"", u"", 0, clpr_USER, true, "ENA:0\r\n", kNone, ""},
      {"email right", 17, 1, 0, u"a@b", u"", 0, clpr_USER, true, "AT:<EA>a@b</EA>\r\n", kNone, ""},
      {"email right UTF-8", 17, 1, 0, u"a@b", u"", 8, clpr_USER, true,
       "AT:<EA>a@b</EA><EAU>a@b</EAU>\r\n", kNone, ""},
      {"email right off", 17, 0, 0, u"a@b", u"", 0, clpr_USER, true, "DT:<EA>a@b</EA>\r\n", kNone,
       ""},
      {"email right end tags", 17, 1, 0, u"a</EA>@</EAU>b", u"", 8, clpr_USER, true,
       "AT:<EA>a@</EAU>b</EA><EAU>a</EA>@b</EAU>\r\n", kNone, ""},
      {"email tx right", 18, 1, 0, u"a@b", u"", 0, clpr_USER, true, "ETX:<EA>a@b</EA>\r\n", kNone,
       ""},
      {"email tx right off", 18, 0, 0, u"a@b", u"", 0, clpr_USER, true, "RTX:<EA>a@b</EA>\r\n",
       kNone, ""},
      {"move", 19, 0, 300, u"17", u"OTHER", 0, clpr_USER, true, "MVU:021705OTHER82012C\r\n", kNone,
       ""},
      {"move no time", 19, 0, -3, u"17", u"OTHER", 0, clpr_USER, true, "MVU:021705OTHER00\r\n",
       kNone, ""},
      {"fixed line", 20, 0, 0, u"", u"", 0, clpr_USER, true,
       "TM:<ID>Rk7vQm2TzLp9WxHc4NbYs8Ud</ID><MS></MS>\r\n", kNone, ""},
      {"fixed line offline", 20, 0, 0, u"", u"", 0, clpr_USER, false, "", kNone, ""},
      // With answers.
      {"block -1 as unsigned", 30, 1, -1, u"17", u"", 0x100, clpr_ADMIN, true,
       "BC:<IP>17</IP><TI>4294967295</TI>\r\n", fsca_OK, ""},
      {"block timed unsupported", 30, 1, 60, u"17", u"", 0, clpr_ADMIN, true, "", fsca_NotSupported,
       ""},
      {"block untimed", 30, 1, 0, u"17", u"", 0, clpr_ADMIN, true, "BC:<IP>17</IP>\r\n", fsca_OK,
       ""},
      {"unblock answered", 30, 0, 60, u"17", u"", 0, clpr_ADMIN, true, "UC:<IP>17</IP>\r\n",
       fsca_OK, ""},
      {"block by a user", 30, 1, 0, u"17", u"", 0, clpr_USER, true, "", fsca_NotAdmin, ""},
      {"mute by a user", 29, 1, 0, u"17", u"", 0, clpr_USER, true, "", fsca_NotAdmin, ""},
      {"mute by an owner", 29, 1, 0, u"17", u"", 0, clpr_SERVOWNER, true, "MC:<IP>17</IP>\r\n",
       fsca_OK, ""},
      {"mute timed unsupported", 29, 1, 600, u"17", u"", 0, clpr_ADMIN, true, "", fsca_NotSupported,
       ""},
      {"mute timed", 29, 1, 600, u"17", u"", 0x100, clpr_ADMIN, true,
       "MC:<IP>17</IP><TI>600</TI>\r\n", fsca_OK, ""},
      {"mute offline", 29, 1, 0, u"17", u"", 0, clpr_ADMIN, false, "", fsca_NotConnectedToServer,
       ""},
      {"admin by an admin", 31, 1, 0, u"17", u"", 0, clpr_ADMIN, true, "", fsca_NotOwner, ""},
      {"admin by a network owner", 31, 1, 0, u"17", u"", 0, clpr_NETOWNER, true,
       "AA:<IP>17</IP>\r\n", fsca_OK, ""},
      {"email right answered", 32, 0, 0, u"a@b", u"", 0, clpr_NETOWNER, true, "DT:<EA>a@b</EA>\r\n",
       fsca_OK, ""},
      {"email right by a user", 32, 1, 0, u"a@b", u"", 0, clpr_USER, true, "", fsca_NotOwner, ""},
      {"email tx right answered", 33, 1, 0, u"a@b", u"", 0, clpr_SERVOWNER, true,
       "ETX:<EA>a@b</EA>\r\n", fsca_OK, ""},
      {"tx enable asked", 34, 0, -1, u"", u"", 0, clpr_SERVOWNER, true, "", kText, "+1\r\n1\r\n"},
      {"tx enable set", 34, 0, 1, u"", u"", 0, clpr_SERVOWNER, true, "ENA:1\r\n", fsca_OK, ""},
      {"tx enable cleared", 34, 0, 0, u"", u"", 0, clpr_SERVOWNER, true, "ENA:0\r\n", fsca_OK, ""},
      {"tx enable 2", 34, 0, 2, u"", u"", 0, clpr_SERVOWNER, true, "", fsca_NotSupported, ""},
      {"tx enable by a user", 34, 0, 1, u"", u"", 0, clpr_USER, true, "", fsca_NotOwner, ""},
      {"tx right asked", 35, 0, -1, u"", u"", 0, clpr_SERVOWNER, true, "", kText, "+1\r\n0\r\n"},
      {"tx right set", 35, 0, 1, u"", u"", 0, clpr_SERVOWNER, true, "TXR:1\r\n", fsca_OK, ""},
      {"move unsupported", 36, 0, 300, u"17", u"OTHER", 0, clpr_SERVOWNER, true, "",
       fsca_NotSupported, ""},
      {"move answered", 36, 0, 300, u"17", u"OTHER", 0x400, clpr_SERVOWNER, true,
       "MVU:021705OTHER82012C\r\n", fsca_OK, ""},
      {"notice answered", 38, 0, 0, u"Hello", u"", 8, clpr_NETOWNER, true, "AIU:05Hello05Hello\r\n",
       fsca_OK, ""},
      {"notice offline", 38, 0, 0, u"Hello", u"", 8, clpr_NETOWNER, false, "",
       fsca_NotConnectedToServer, ""},
      {"clients in list format 1", 27, 0, 0, u"", u"", 1, clpr_USER, true, "", fsca_NoListMode, ""},
      {"clients in list format 2", 27, 0, 0, u"", u"", 2, clpr_USER, true, "", fsca_NoListMode, ""},
      {"clients offline", 27, 0, 0, u"", u"", 0, clpr_USER, false, "", fsca_NotConnectedToServer,
       ""},
  };
  // A new rig for each row keeps the login values, sent bytes and recorded answers of one row out
  // of the next.
  for (const TRow& row : rows) {
    CmdRig r;
    TA::SetSef(*r.P, row.Sef);
    TA::SetPrivilege(*r.P, row.Level);
    // The two flags differ on purpose of the check: the rows that ask for the current value expect
    // 1 for code 34 and 0 for code 35, so reading the wrong flag would show.
    TA::SetTxRxEnabled(*r.P, true, false);
    // The rig starts logged in, so only the offline rows need a change of state; the socket itself
    // stays connected.
    if (!row.LoggedIn) TA::SetState(*r.P, PROTO_STATE_DISCONNECTED);
    // True for refused and offline rows as well, since only a failed send makes a batch report
    // false.
    EXPECT_TRUE(r.Run(Rec(row.Code, row.Flag, row.Param, row.Text, row.Text2))) << row.Name;
    EXPECT_TRUE(SameBytes(r.Sent(), row.Bytes)) << row.Name;
    const auto answers = r.Answers();
    if (row.Answer == kNone) {
      EXPECT_TRUE(answers.empty()) << row.Name << ": " << AnswerOf(answers);
      continue;
    }
    // Has to be an assertion that stops the test, because the lines below index the first answer.
    ASSERT_EQ(answers.size(), 1u) << row.Name << ": " << AnswerOf(answers);
    EXPECT_EQ(answers[0].Requester, &g_freed) << row.Name;
    EXPECT_EQ(answers[0].RequestNo, 77) << row.Name;
    if (row.Answer == kText) {
      EXPECT_TRUE(answers[0].IsText) << row.Name;
      EXPECT_EQ(answers[0].Text, row.AnswerText) << row.Name;
    } else {
      EXPECT_FALSE(answers[0].IsText) << row.Name;
      EXPECT_EQ(static_cast<int>(answers[0].Code), row.Answer) << row.Name;
    }
    // A command that was sent raises one event for its whole line, and a refused one raises none.
    // Rows without an answer have already left the loop body.
    const size_t sent_events = r.rig.Recorded.Count("OnBytesSent");
    EXPECT_EQ(sent_events, row.Bytes.empty() ? 0u : 1u) << row.Name;
  }
}

// The admin line "AA:<IP>17</IP>" is 14 bytes and its line end 2 more, hence 16. The send tick
// must be the tick stored for the current pass, which is why a made-up 123456 comes back
// unchanged.
TEST(ZuvProtocolCommands, SentCommandsCountTheirBytesAndTheSendTick) {
  CmdRig r;
  TA::SetPassTick(*r.P, 123456);
  r.Run(Rec(kZuvProtoCodeAdmin, 1));
  EXPECT_EQ(r.rig.Recorded.Named("OnBytesSent").at(0).Args, "16");
  EXPECT_EQ(TA::LastSendTick(*r.P), 123456u);
}

// Two checks that look alike differ here: the mute tests the connection itself, while the block
// relies on the login state and reaches the send.
TEST(ZuvProtocolCommands, MuteNeedsAnOpenConnectionAndBlockOnlyTheLogin) {
  // The link state says logged in while the connection was already closed.
  CmdRig r;
  // Closes only the connection. The state stays PROTO_STATE_IDLE, which is the mismatch this test
  // needs.
  TA::Connection(*r.P).Close();
  r.Run(Rec(kZuvProtoCodeMute, 1));
  EXPECT_EQ(r.rig.Recorded.Count("OnError"), 0u);  // dropped silently
  // Code 13 goes to the send, which fails on the closed connection.
  EXPECT_FALSE(r.Run(Rec(kZuvProtoCodeBlock, 1)));
  // The count covers the whole test, so 1 also confirms that the mute before it added no error.
  EXPECT_EQ(r.rig.Recorded.Count("OnError"), 1u);
}

TEST(ZuvProtocolCommands, ChannelClientListText) {
  CmdRig r;
  r.SeedClientList();
  r.Run(Rec(kZuvProtoCodeChannelClients));
  const auto answers = r.Answers();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].IsText);
  // "+1" is the number of clients, followed by one line for each. Values carry their length in two
  // hex digits: 0B before the 11 characters of "Springfield" and 0D before the 13 of "145.500FM
  // #88".
  EXPECT_TRUE(
      SameBytes(answers[0].Text,
                "+1\r\n90502US60BSpringfield30D145.500FM #8820BN0CALL, Joe80217404Test\r\n"));
  // The request is answered from the list already held; the server is not asked.
  EXPECT_EQ(r.Sent(), "");

  // List format 3 lists too; an empty list is "+0".
  CmdRig empty;
  // The row table shows formats 1 and 2 refused with fsca_NoListMode, so 3 has to be told apart
  // from both of its bits taken singly.
  TA::SetSef(*empty.P, 3);
  empty.Run(Rec(kZuvProtoCodeChannelClients));
  ASSERT_EQ(empty.Answers().size(), 1u);
  EXPECT_EQ(empty.Answers()[0].Text, "+0\r\n");
}

TEST(ZuvProtocolCommands, UnknownCodesReportAndAbort) {
  // The values cover gaps between known codes and one far above them. They are ints narrowed to
  // uint8_t, so an added value has to stay below 256.
  for (uint8_t code : {22, 23, 24, 25, 28, 37, 39, 200}) {
    CmdRig r;
    // An unknown code closes the connection, yet the batch still counts as handled and returns
    // true.
    EXPECT_TRUE(r.Run(Rec(code))) << int(code);
    EXPECT_EQ(r.rig.Recorded.Named("OnError").at(0).Args, "Unknown protocol queue command")
        << int(code);
    EXPECT_FALSE(r.Open()) << int(code);
    EXPECT_TRUE(r.Answers().empty()) << int(code);
  }
}

// ---- A failed send in a batch.

TEST(ZuvProtocolCommands, FailedSendLeavesTheRestOfTheBatchHandled) {
  CmdRig r(1);  // the first write fails
  TA::SetPrivilege(*r.P, clpr_ADMIN);
  auto& q = TA::CommandQueue(*r.P);
  // Makes sure the flag is off at the start; otherwise its being set at the end would not prove
  // that the record behind the failure ran.
  ASSERT_FALSE(TA::AudioRxRequested(*r.P));
  // Ready comes first because its send is the one that fails. Behind it stand a request that would
  // have to send, two records that only change local state, and a request for the client list, so
  // each kind of follower is covered.
  q.Push(Rec(kZuvProtoCodeReady));
  q.Push(Rec(kZuvProtoCodeChannelMute, 1));
  q.Push(Rec(kZuvProtoCodeAudioRxOn));
  q.Push(Rec(kZuvProtoCodeDisconnect));
  q.Push(Rec(kZuvProtoCodeChannelClients));
  EXPECT_FALSE(TA::ProcessCommandQueue(*r.P));
  // The failure must not leave records behind, or they would run in a later batch, possibly on a
  // new connection.
  EXPECT_EQ(q.Count(), 0);
  const auto errors = r.rig.Recorded.Named("OnError");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the error text is free to vary.
  EXPECT_EQ(errors[0].Args.rfind("Proto thread execute: EZUVError", 0), 0u) << errors[0].Args;
  const auto answers = r.Answers();
  // The two answers belong to the channel mute and the client list. Both requesters hear that the
  // link is gone, and the three other records have nobody to answer.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Code, fsca_NotConnectedToServer);
  EXPECT_EQ(answers[1].Code, fsca_NotConnectedToServer);
  EXPECT_TRUE(TA::AudioRxRequested(*r.P));
  // The disconnect record took effect although it stood behind the failed send.
  EXPECT_EQ(r.P->State(), PROTO_STATE_DISCONNECTING);
  // Only the first write is set to fail, so an attempt by the mute would have reached the peer.
  // Together with the single error above, this shows that sending stopped.
  EXPECT_EQ(r.Sent(), "");
}

// The request passes its privilege check and fails while sending. The requester must get the
// failure alone, with neither an fsca_OK nor a second answer from the handling of the batch.
TEST(ZuvProtocolCommands, FailedSendOfAnAnsweredRequestAnswersOnce) {
  CmdRig r(1);
  TA::SetPrivilege(*r.P, clpr_SERVOWNER);
  EXPECT_FALSE(r.Run(Rec(kZuvProtoCodeChannelAdmin, 1)));
  const auto answers = r.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Code, fsca_NotConnectedToServer);
}

// ---- Text messages.

TEST(ZuvProtocolCommands, TextMessageLines) {
  // 600 characters with a blank as the 500th. Cutting to 500 leaves 499 letters and that blank,
  // and trimming the right end then removes it, which gives the 499 letters the table expects.
  std::u16string long_line(499, u'a');
  long_line += u' ';
  long_line += std::u16string(100, u'b');
  struct TCase {
    const char* Name;
    bool Private;
    std::u16string Receiver;
    std::vector<std::u16string> Lines;
    uint32_t Sef;
    std::string Want;
  };
  const TCase cases[] = {
      {"public", false, u"", {u"hello"}, 0, "TM:<ID></ID><MS>hello</MS>\r\n"},
      {"public UTF-8", false, u"", {u"Hello"}, 8, "TME:0005Hello05Hello\r\n"},
      {"private UTF-8", true, u"17", {u"away"}, 8, "TME:021704away04away\r\n"},
      {"private", true, u" 17 ", {u"away"}, 0, "TM:<ID>17</ID><MS>away</MS>\r\n"},
      {"empty text UTF-8", false, u"", {u""}, 8, "TME:000000\r\n"},
      {"no line", false, u"", {}, 0, "TM:<ID></ID><MS></MS>\r\n"},
      {"three lines", false, u"", {u"one", u"two", u"three"}, 0, "TM:<ID></ID><MS>one</MS>\r\n"},
      {"600 characters",
       false,
       u"",
       {long_line},
       0,
       "TM:<ID></ID><MS>" + std::string(499, 'a') + "</MS>\r\n"},
      {"blank receiver is public", false, u"   ", {u"x"}, 0, "TM:<ID></ID><MS>x</MS>\r\n"},
      {"end tags", true, u"1</</ID>ID>7", {u"a</</MS>MS>b"}, 0, "TM:<ID>17</ID><MS>ab</MS>\r\n"},
      {"control characters",
       false,
       u"",
       {u"he\u0001llo\tx \u001f "},
       0,
       "TM:<ID></ID><MS>hello\tx</MS>\r\n"},
      {"left blanks stay", false, u"", {u"  x  "}, 0, "TM:<ID></ID><MS>  x</MS>\r\n"},
      {"CP1251 and UTF-8",
       false,
       u"",
       {u"Привет"},
       8,
       "TME:0006" + kPrivetCp1251 + "0C" + kPrivetUtf8 + "\r\n"},
      {"CP1251 only",
       true,
       u"Ид",
       {u"Привет"},
       0,
       "TM:<ID>\xc8\xe4</ID><MS>" + kPrivetCp1251 + "</MS>\r\n"},
  };
  for (const TCase& c : cases) {
    CmdRig r;
    TA::SetSef(*r.P, c.Sef);
    // Lives on the stack, so SendTextMessage must only read it. Freeing a message is left to the
    // queue handling around it.
    TZUVMessage m(1);
    m.Private = c.Private;
    m.Receiver = c.Receiver;
    for (const auto& l : c.Lines) m.AddLine(l);
    EXPECT_TRUE(TA::SendTextMessage(*r.P, &m)) << c.Name;
    EXPECT_TRUE(SameBytes(r.Sent(), c.Want)) << c.Name;
    // The event reports the bytes written, line end included: "TM:<ID></ID><MS>hello</MS>" with
    // its line end gives 28.
    EXPECT_EQ(r.rig.Recorded.Named("OnBytesSent").at(0).Args, std::to_string(c.Want.size()))
        << c.Name;
  }
}

// A message that can't be sent as it stands is reported and ends the connection, with nothing
// written. The three cases are no message, a private one without a receiver and a public one with
// one.
TEST(ZuvProtocolCommands, TextMessageRefusals) {
  struct TCase {
    const char* Error;
    bool Given;
    bool Private;
    std::u16string Receiver;
  };
  // The receiver of the private case is only blanks and a control character. It is not an empty
  // string as given, so the check has to look at the cleaned value.
  const TCase cases[] = {
      {"not assigned message object", false, false, u""},
      {"Private message without recevier id", true, true, u" \u0001 "},
      {"Public message with receiver id", true, false, u"17"},
  };
  for (const TCase& c : cases) {
    CmdRig r;
    TZUVMessage m(1);
    m.Private = c.Private;
    m.Receiver = c.Receiver;
    m.AddLine(u"text");
    EXPECT_FALSE(TA::SendTextMessage(*r.P, c.Given ? &m : nullptr)) << c.Error;
    EXPECT_EQ(r.rig.Recorded.Named("OnError").at(0).Args, c.Error);
    EXPECT_FALSE(r.Open()) << c.Error;
    EXPECT_EQ(r.Sent(), "") << c.Error;
  }
}

// One send record empties the whole outgoing queue in the order the messages were pushed, whatever
// their kind.
TEST(ZuvProtocolCommands, QueuedMessagesGoOutWhileLoggedIn) {
  CmdRig r;
  g_freed = 0;
  auto& out = TA::OutMessages(*r.P);
  out.Push(Counted(0, u"", u"one"));
  out.Push(Counted(3, u"17", u"two"));
  r.Run(Rec(kZuvProtoCodeSendMessages));
  EXPECT_EQ(r.Sent(), "TM:<ID></ID><MS>one</MS>\r\nTM:<ID>17</ID><MS>two</MS>\r\n");
  // Checked while the rig is still alive, so the messages were freed by the sending and not by the
  // destruction of the queue.
  EXPECT_EQ(g_freed.load(), 2);
  EXPECT_EQ(out.Count(), 0);
}

// Three ways for queued messages to be lost: no login, a failed write and a refused message. In
// each one the whole queue is emptied and every message freed, so that stale text can't go out
// after a later login.
TEST(ZuvProtocolCommands, QueuedMessagesAreDroppedOfflineAndAfterAFailure) {
  {
    CmdRig r;
    g_freed = 0;
    TA::SetState(*r.P, PROTO_STATE_DISCONNECTED);
    TA::OutMessages(*r.P).Push(Counted(0, u"", u"stale"));
    TA::OutMessages(*r.P).Push(Counted(0, u"", u"stale too"));
    // Dropping messages offline is no failure, so the batch still returns true.
    EXPECT_TRUE(r.Run(Rec(kZuvProtoCodeSendMessages)));
    EXPECT_EQ(r.Sent(), "");
    EXPECT_EQ(g_freed.load(), 2);
    EXPECT_EQ(TA::OutMessages(*r.P).Count(), 0);
  }
  {
    CmdRig r(2);  // the second message's write fails
    g_freed = 0;
    for (const char16_t* t : {u"1", u"2", u"3", u"4"})
      TA::OutMessages(*r.P).Push(Counted(0, u"", t));
    EXPECT_FALSE(r.Run(Rec(kZuvProtoCodeSendMessages)));
    EXPECT_EQ(r.Sent(), "TM:<ID></ID><MS>1</MS>\r\n");
    // All four are freed: the one sent, the one whose write failed and the two that were never
    // tried.
    EXPECT_EQ(g_freed.load(), 4);
    EXPECT_EQ(TA::OutMessages(*r.P).Count(), 0);
    EXPECT_EQ(r.rig.Recorded.Count("OnError"), 1u);
  }
  {
    // A refused message ends the link: the ones behind it are not sent.
    CmdRig r;
    g_freed = 0;
    TA::OutMessages(*r.P).Push(Counted(0, u"", u"1"));
    auto bad = Counted(0, u"", u"2");
    // Private without a receiver passes the queue and is refused only when its turn to be sent
    // comes.
    bad->Private = true;
    TA::OutMessages(*r.P).Push(std::move(bad));
    TA::OutMessages(*r.P).Push(Counted(0, u"", u"3"));
    r.Run(Rec(kZuvProtoCodeSendMessages));
    EXPECT_EQ(r.Sent(), "TM:<ID></ID><MS>1</MS>\r\n");
    EXPECT_EQ(g_freed.load(), 3);
  }
}

// ---- The channel message: one free per message, one answer per request.

std::unique_ptr<TZUVCLIManagerQueueRecord> ChannelMessage(std::unique_ptr<TZUVMessage> m) {
  // The record keeps its default text and number; only the message in Obj matters for the
  // ownership tests.
  auto rec = Rec(kZuvProtoCodeChannelMessage);
  // The record owns the message from here. Whoever handles it either moves it on or lets it be
  // freed together with the record.
  rec->Obj = std::move(m);
  return rec;
}

// The count is checked twice, after the batch and after the rig is gone, so a second free during
// the destruction would show too.
TEST(ZuvProtocolCommands, ChannelMessageWhileDisconnectedIsFreedOnce) {
  g_freed = 0;
  {
    CmdRig r;
    TA::SetState(*r.P, PROTO_STATE_DISCONNECTED);
    EXPECT_TRUE(r.Run(ChannelMessage(Counted(1, u"17", u"hi"))));
    EXPECT_EQ(g_freed.load(), 1);
    ASSERT_EQ(r.Answers().size(), 1u);
    EXPECT_EQ(r.Answers()[0].Code, fsca_NotConnectedToServer);
    EXPECT_EQ(r.rig.Recorded.Count("OnChannelMessage"), 0u);
  }
  EXPECT_EQ(g_freed.load(), 1);
}

TEST(ZuvProtocolCommands, ChannelMessageWhoseSendFailsIsFreedOnce) {
  g_freed = 0;
  {
    CmdRig r(1);
    // The login is in order and the write itself fails, so the message is freed on the error path
    // rather than by an early refusal.
    EXPECT_FALSE(r.Run(ChannelMessage(Counted(1, u"17", u"hi"))));
    EXPECT_EQ(g_freed.load(), 1);
    ASSERT_EQ(r.Answers().size(), 1u);
    EXPECT_EQ(r.Answers()[0].Code, fsca_NotConnectedToServer);
    // A message that did not reach the server must not be handed to the handler, which would treat
    // it as sent.
    EXPECT_EQ(r.rig.Recorded.Count("OnChannelMessage"), 0u);
    EXPECT_EQ(r.rig.Recorded.Count("OnError"), 1u);
  }
  EXPECT_EQ(g_freed.load(), 1);
}

// The link state is fine here and the message is at fault, so the requester gets fsca_WrongText
// instead of the answer for a missing connection.
TEST(ZuvProtocolCommands, RefusedChannelMessageAnswersWrongText) {
  g_freed = 0;
  CmdRig r;
  auto m = Counted(1, u"", u"hi");
  m->Private = true;  // private without a receiver
  r.Run(ChannelMessage(std::move(m)));
  EXPECT_EQ(g_freed.load(), 1);
  ASSERT_EQ(r.Answers().size(), 1u);
  EXPECT_EQ(r.Answers()[0].Code, fsca_WrongText);
  EXPECT_EQ(r.rig.Recorded.Named("OnError").at(0).Args, "Private message without recevier id");
  EXPECT_EQ(r.Sent(), "");
}

TEST(ZuvProtocolCommands, ChannelMessagesAreHandedOnByKind) {
  g_freed = 0;
  // Declared outside the rig's scope: the handler stores into it by reference, and the message it
  // received has to survive the protocol.
  std::vector<std::unique_ptr<TZUVMessage>> handed;
  {
    CmdRig r(0, [&](ProtoRig& rig) {
      rig.Events.OnChannelMessage = [&](std::unique_ptr<TZUVMessage> m) {
        handed.push_back(std::move(m));
      };
    });
    r.Run(ChannelMessage(Counted(1, u"", u"public")));
    r.Run(ChannelMessage(Counted(0, u"", u"other kind")));
    EXPECT_EQ(r.Sent(), "TM:<ID></ID><MS>public</MS>\r\nTM:<ID></ID><MS>other kind</MS>\r\n");
    ASSERT_EQ(handed.size(), 1u);  // kind 1 only
    EXPECT_EQ(handed[0]->GetLine(0), u"public");
    // The message of kind 1 now belongs to handed and is still alive, so only the other one has
    // been counted.
    EXPECT_EQ(g_freed.load(), 1);  // the other kind, once sent
    const auto answers = r.Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].Code, fsca_OK);
    EXPECT_EQ(answers[1].Code, fsca_OK);
  }
  // Releases the message that was handed over. The total of 2 proves that the protocol kept no
  // claim on it when it was destroyed.
  handed.clear();
  EXPECT_EQ(g_freed.load(), 2);

  // Without a handler the message is freed after sending.
  g_freed = 0;
  {
    // Clears the handler before the protocol is made, so no one can take the message over.
    CmdRig r(0, [](ProtoRig& rig) { rig.Events.OnChannelMessage = nullptr; });
    r.Run(ChannelMessage(Counted(1, u"", u"x")));
    EXPECT_EQ(g_freed.load(), 1);
    EXPECT_EQ(r.Answers().at(0).Code, fsca_OK);
  }
}

// Before a private message is handed on, the receiver's id is looked up and the record found is
// copied into the message's ReceiverRec. An id that isn't found leaves ReceiverKnown false but
// doesn't stop the message.
TEST(ZuvProtocolCommands, PrivateChannelMessageCarriesTheReceiversDetails) {
  struct TCase {
    const char* Name;
    uint32_t Sef;
    bool Known;
  };
  const TCase cases[] = {
      {"list format 0", 0, true},
      {"list format 3", 3, true},
      {"list format 1 has no list to look in", 1, false},
  };
  for (const TCase& c : cases) {
    std::vector<std::unique_ptr<TZUVMessage>> handed;
    CmdRig r(0, [&](ProtoRig& rig) {
      rig.Events.OnChannelMessage = [&](std::unique_ptr<TZUVMessage> m) {
        handed.push_back(std::move(m));
      };
    });
    // The list is filled before the Sef changes. In the format 1 case the client is therefore
    // present in the list, and the miss comes from the format and not from an empty list.
    r.SeedClientList();
    TA::SetSef(*r.P, c.Sef);
    r.Run(ChannelMessage(CreateMessage(1, u"17", u"hi")));
    ASSERT_EQ(handed.size(), 1u) << c.Name;
    EXPECT_EQ(handed[0]->ReceiverKnown, c.Known) << c.Name;
    if (c.Known) {
      // Id 17 is the only client in the list, so these fields must equal those given in
      // SeedClientList.
      const TZUVClientRec& d = handed[0]->ReceiverRec;
      EXPECT_EQ(d.ID, u"17");
      EXPECT_EQ(d.ON, u"N0CALL, Joe");
      EXPECT_EQ(d.CT, u"Springfield");
      EXPECT_EQ(d.NN, u"US");
      EXPECT_EQ(d.BC, u"145.500FM #88");
      EXPECT_EQ(d.DS, u"Test");
      EXPECT_EQ(d.ClientType, clt_GATEWAY);
    }
    EXPECT_EQ(r.Answers().at(0).Code, fsca_OK) << c.Name;
  }
}

TEST(ZuvProtocolCommands, PrivateChannelMessageFromTheTalkerRecord) {
  std::vector<std::unique_ptr<TZUVMessage>> handed;
  CmdRig r(0, [&](ProtoRig& rig) {
    rig.Events.OnChannelMessage = [&](std::unique_ptr<TZUVMessage> m) {
      handed.push_back(std::move(m));
    };
  });
  // The low bits keep list format 1, in which the client list isn't consulted, so a match can only
  // come from the talker record that the 0x80 adds.
  TA::SetSef(*r.P, 0x80 | 1);
  TZUVClientRec talker;
  talker.ID = u"42";
  talker.ON = u"Talker";
  talker.ClientType = clt_PC;
  r.Feed(clienttest::WriteClientLineTLV(talker) + "\r\n");
  TA::Clients(*r.P).ReadTalkerRecord();
  r.Run(ChannelMessage(CreateMessage(1, u"42", u"hi")));
  // The counter-example: the id differs from the talker's, so the message is sent and handed on
  // without details.
  r.Run(ChannelMessage(CreateMessage(1, u"43", u"hi")));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed[0]->ReceiverKnown);
  EXPECT_EQ(handed[0]->ReceiverRec.ON, u"Talker");
  EXPECT_EQ(handed[0]->ReceiverRec.ClientType, clt_PC);
  EXPECT_FALSE(handed[1]->ReceiverKnown);
}

// With list format 1 and no talker record read, the cached record is what can supply the details.
// Its town is a value that appears nowhere else, which identifies the source.
TEST(ZuvProtocolCommands, PrivateChannelMessageFromTheRecordCache) {
  std::vector<std::unique_ptr<TZUVMessage>> handed;
  CmdRig r(0, [&](ProtoRig& rig) {
    rig.Events.OnChannelMessage = [&](std::unique_ptr<TZUVMessage> m) {
      handed.push_back(std::move(m));
    };
  });
  TA::ParseLoginAnswer(*r.P, "<SEF>2049</SEF><AL>OK</AL>");  // 0x800, list format 1
  TZUVClientRec cached;
  cached.ID = u"42";
  cached.CT = u"Cached town";
  r.Feed("05" + clienttest::WriteClientLineTLV(cached) + "\r\n");
  TA::Clients(*r.P).StoreCachedRecord();
  r.Run(ChannelMessage(CreateMessage(1, u"42", u"hi")));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0]->ReceiverKnown);
  EXPECT_EQ(handed[0]->ReceiverRec.CT, u"Cached town");
}

// ---- The login update.

TEST(ZuvProtocolCommands, LoginUpdateChangesOnlyWhatItCarries) {
  CmdRig r;
  // Gives every value checked below a known starting point, so that one left out of the update can
  // be told from one reset to a default.
  TA::ParseLoginAnswer(*r.P,
                       "<SEF>16</SEF><AL>ADMIN</AL><NT>TEST</NT><ID>5</ID><TT>120</TT><EM>S</EM>");
  ASSERT_EQ(TA::PacketDigit(*r.P), '8');
  ASSERT_EQ(r.P->CacheSize(), kZuvRecordCacheSize);
  // Carries only the privilege and the network. Everything else, including the Sef and the packet
  // digit that follows from it, has to keep its login value.
  r.Feed(fakezuv::LoginUpdatePayload({{"AL", "OK"}, {"NT", "OTHER"}}));
  EXPECT_EQ(Raised([&] { TA::ReadLoginUpdate(*r.P); }), "");
  const TZUVLoginValues v = TA::LoginValues(*r.P);
  EXPECT_EQ(TA::PacketDigit(*r.P), '8');  // short frames stay
  EXPECT_EQ(v.Sef, 16u);
  EXPECT_EQ(v.Privilege, clpr_USER);
  EXPECT_EQ(v.Network, u"OTHER");
  EXPECT_EQ(v.OwnId, u"5");
  EXPECT_EQ(v.SpeechLimit, 120);
  EXPECT_EQ(v.ManagerMode, smm_Standalone);
  EXPECT_EQ(r.P->ServerNetwork(), u"OTHER");  // published
  EXPECT_EQ(r.P->CacheSize(), kZuvRecordCacheSize);
  EXPECT_TRUE(r.Open());

  // No "AL": the privilege stays; the rest as given.
  r.Feed(fakezuv::LoginUpdatePayload(
      {{"SEF", "8"}, {"TT", "30"}, {"AVR", "v2"}, {"EM", "light"}, {"UT", "99"}, {"NT", " "}}));
  EXPECT_EQ(Raised([&] { TA::ReadLoginUpdate(*r.P); }), "");
  const TZUVLoginValues w = TA::LoginValues(*r.P);
  EXPECT_EQ(w.Sef, 8u);
  // The new Sef of 8 no longer contains the 16 from the login, and the digit falls from '8' to '1'
  // with it.
  EXPECT_EQ(TA::PacketDigit(*r.P), '1');  // the update turned short frames off
  EXPECT_EQ(w.Privilege, clpr_USER);
  EXPECT_EQ(w.SpeechLimit, 30);
  EXPECT_EQ(w.ServerVersionText, u"v2");
  EXPECT_EQ(w.ManagerMode, smm_Light);
  EXPECT_EQ(w.Uptime, 99);
  // The blank "NT" in the update counts as no value, so the name from the update before stays.
  EXPECT_EQ(w.Network, u"OTHER");
  // The published copy has to follow the update as well, not only the protocol's own values.
  EXPECT_EQ(r.P->Published()->Login.Uptime, 99);
  EXPECT_TRUE(r.Open());
}

TEST(ZuvProtocolCommands, LoginUpdateRefusalsRaiseAsAtLogin) {
  CmdRig r;
  TA::ParseLoginAnswer(*r.P, "<AL>OWNER</AL>");
  r.Feed(fakezuv::LoginUpdatePayload({{"AL", "BLOCK"}, {"MT", "go away"}}));
  // The refusal is thrown to the caller, with both the exception class and its text checked.
  EXPECT_EQ(Raised([&] { TA::ReadLoginUpdate(*r.P); }),
            "EZUVErrorProtocolAnswerBlocked: ACCOUNT IS BLOCKED");
  // The server's message is stored before the exception is raised, so it can be shown to the user
  // afterwards.
  EXPECT_EQ(TA::LoginValues(*r.P).AccessInfo, u"go away");
  // A refused update doesn't touch the privilege: the owner level from the login is still there.
  EXPECT_EQ(TA::LoginValues(*r.P).Privilege, clpr_SERVOWNER);
}

}  // namespace
