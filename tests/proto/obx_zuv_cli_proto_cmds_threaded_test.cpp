// The running protocol thread logged in at the fake Zuv server: client
// commands, the command channel's requests and text messages queued from the
// test's thread arrive at the fake byte for byte (the filler as an item of
// its own), and the answers reach the engine's stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_mq.h"
#include "tests/proto/login_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::ItemKind;
using fakezuv::LoginAnswer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using logintest::SameBytes;
using prototest::ProtoRig;
using std::chrono::milliseconds;
using TA = TZUVProtocolTestAccess;

// Limit for one wait, not for a whole test: the login below can spend it twice, once on the
// server's stage and once on the client's flag.
constexpr milliseconds kBound(5000);

// The port is known only once a fake server exists, so the text is built at run time. CharsetName
// matters to the byte checks below: it decides the first of the two text copies in a notice.
std::string Ini(uint16_t port) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
         "Password = secret\nCity = Springfield\nCountry = US\nCharsetName = CP1251\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(port) + "\nNetwork = TEST\n";
}

// A protocol logged in at the fake with the given answer line.
struct LoggedIn {
  // Runs the whole login before a test body starts. A failed login does not throw; it records a
  // failure with the event dump and leaves ok false, so each test has to assert ok before it goes
  // on.
  explicit LoggedIn(const std::string& answer_line) {
    LoginAnswer a;
    a.second = answer_line;
    // The answer is set and the responder attached before the protocol starts, so the first
    // connection already meets the scripted login.
    Responder.SetAnswer(a);
    Responder.Attach(Server);
    Rig = std::make_unique<ProtoRig>(Ini(Server.Port()));
    Rig->LoginInfo->SetPasswordInUse(Rig->Setup.Auth.Password, u"127.0.0.1", Server.Port());
    P = &Rig->Make();
    P->SetConnectTarget(u"127.0.0.1", Server.Port(), u"TEST", kZuvProxyModeDirect);
    P->SetPretendAsVersion(Rig->Setup.ServerWork.PretendAsVersion);
    P->Start();
    P->Connect();
    // Both ends are waited for. The server reaching Done does not mean that the client's thread
    // has processed the answer yet, and a command queued in that gap would not meet a logged-in
    // protocol. If the first wait fails, the second is skipped.
    ok = Responder.WaitStage(0, LoginStage::Done, kBound) &&
         testsupport::WaitUntil([&] { return P->IsLoggedIn(); }, kBound);
    C = Server.Connection(0);
    if (!ok) ADD_FAILURE() << "events:\n" << Rig->Recorded.Dump();
  }
  // Destroys the protocol first, while the rest of the rig, the responder and the server it talks
  // to still exist.
  ~LoggedIn() { Rig->Proto.reset(); }

  // Hands one command record to the protocol thread. The record and its optional message are moved
  // into the queue, so the test must not touch them afterwards.
  void Queue(uint8_t code, uint8_t flag, int32_t param, const std::u16string& text,
             std::unique_ptr<TZUVMessage> message = nullptr) {
    auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
    r->Code = code;
    r->Flag = flag;
    r->Param = param;
    r->Text = text;
    r->Obj = std::move(message);
    r->Requester = this;
    // Counts up before use, so the first record queued is number 1.
    r->RequestNo = ++request_no;
    P->EnqueueRecord(std::move(r));
  }

  // Members are destroyed in reverse order, so the server outlives the responder attached to it
  // and the rig.
  FakeZuvServer Server;
  LoginResponder Responder;
  std::unique_ptr<ProtoRig> Rig;
  // Not owned: it points at the rig's protocol and dangles once the destructor has reset that.
  TZUVProtocol* P = nullptr;
  FakeConnection* C = nullptr;
  bool ok = false;
  int32_t request_no = 0;
};

TEST(ZuvCommandsThreaded, CommandsArriveByteForByte) {
  LoggedIn l("<SV>2014004</SV><SEF>264</SEF><AL>OWNER</AL>");  // 0x108: UTF-8 texts, timed mutes
  ASSERT_TRUE(l.ok);
  ASSERT_NE(l.C, nullptr);

  l.Queue(kZuvProtoCodeFiller, 0, 0, u"");
  auto filler = l.C->WaitItem(fakezuv::IsPacket(ItemKind::Filler), kBound, "filler");
  ASSERT_TRUE(filler);
  // Fifty bytes in all, with no line end, which is why it is awaited as a packet and not as a
  // line.
  EXPECT_EQ(filler->bytes, "U" + std::string(49, 'N'));

  l.Queue(kZuvProtoCodeAdmin, 1, 0, u"17");
  auto admin = l.C->WaitLine("AA:<IP>17</IP>", kBound);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->bytes, "AA:<IP>17</IP>\r\n");
  // The filler stands alone: the next line is not glued to it.
  EXPECT_EQ(admin->index, filler->index + 1);

  l.Queue(kZuvProtoCodeNotice, 0, 0, u"Привет");
  auto notice = l.C->WaitItem(fakezuv::LineStartsWith("AIU:"), kBound, "notice");
  ASSERT_TRUE(notice);
  // The text goes out twice, each copy behind its byte count as two hex digits. Six letters are 6
  // bytes in CP1251 (06) and 12 bytes in UTF-8 (0C).
  EXPECT_TRUE(SameBytes(notice->bytes,
                        "AIU:06\xcf\xf0\xe8\xe2\xe5\xf2"
                        "0C"
                        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n"));

  l.Queue(kZuvProtoCodeChannelMute, 1, 600, u"17");
  ASSERT_TRUE(l.C->WaitLine("MC:<IP>17</IP><TI>600</TI>", kBound));
  // The filler, admin and notice records produce no answer ahead of this one: the first answer to
  // arrive carries request number 4.
  ASSERT_TRUE(l.Rig->Engine.WaitCount(1));
  const auto answers = l.Rig->Engine.Answers();
  EXPECT_EQ(answers[0].Code, fsca_OK);
  EXPECT_EQ(answers[0].Requester, &l);
  EXPECT_EQ(answers[0].RequestNo, 4);  // the fourth record queued

  // A parameter of -1 is written as an unsigned 32-bit number: 2^32 - 1 = 4294967295.
  l.Queue(kZuvProtoCodeChannelBlock, 1, -1, u"17");
  ASSERT_TRUE(l.C->WaitLine("BC:<IP>17</IP><TI>4294967295</TI>", kBound));
  // The count is cumulative: the mute's answer is the first, the block's the second.
  ASSERT_TRUE(l.Rig->Engine.WaitCount(2));
}

TEST(ZuvCommandsThreaded, MessagesArriveInBothForms) {
  LoggedIn l("<SV>2014004</SV><SEF>8</SEF><AL>OK</AL>");
  ASSERT_TRUE(l.ok);
  ASSERT_NE(l.C, nullptr);
  // Pushing only stores the messages. The single record queued after them makes the thread send
  // both, in the order pushed.
  TA::OutMessages(*l.P).Push(CreateMessage(0, u"", u"Hello"));
  TA::OutMessages(*l.P).Push(CreateMessage(0, u"17", u"away"));
  l.Queue(kZuvProtoCodeSendMessages, 0, 0, u"");
  // Three counted fields: receiver, then the text in both forms. An empty receiver is 00, so this
  // reads 00, 05 Hello, 05 Hello; the next line reads 02 17, 04 away, 04 away. ASCII text has the
  // same bytes in both charsets, so the copies match.
  ASSERT_TRUE(l.C->WaitLine("TME:0005Hello05Hello", kBound));
  ASSERT_TRUE(l.C->WaitLine("TME:021704away04away", kBound));

  // Here the message travels inside the record instead of through the outgoing queue, and this
  // path also raises an event with the receiver and answers the engine.
  l.Queue(kZuvProtoCodeChannelMessage, 0, 0, u"", CreateMessage(1, u"17", u"hi"));
  ASSERT_TRUE(l.C->WaitLine("TME:021702hi02hi", kBound));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnChannelMessage", 1));
  EXPECT_EQ(l.Rig->Recorded.Named("OnChannelMessage")[0].Args, "17");
  ASSERT_TRUE(l.Rig->Engine.WaitCount(1));
  EXPECT_EQ(l.Rig->Engine.Answers()[0].Code, fsca_OK);
}

TEST(ZuvCommandsThreaded, RequestsWhileDisconnectedAreAnsweredAtOnce) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  // The thread runs but Connect is never called, so a request has to be refused by the queue
  // handling itself, not held back until a login.
  p.Start();
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = kZuvProtoCodeChannelClients;
  r->RequestNo = 9;
  p.EnqueueRecord(std::move(r));
  auto m = std::make_unique<TZUVCLIManagerQueueRecord>();
  m->Code = kZuvProtoCodeChannelMessage;
  m->RequestNo = 10;
  m->Obj = CreateMessage(1, u"17", u"hi");
  p.EnqueueRecord(std::move(m));
  ASSERT_TRUE(rig.Engine.WaitCount(2));
  const auto answers = rig.Engine.Answers();
  // Answers come in the order of the records, so the request numbers 9 and 10 can be checked by
  // position.
  EXPECT_EQ(answers[0].Code, fsca_NotConnectedToServer);
  EXPECT_EQ(answers[0].RequestNo, 9);
  EXPECT_EQ(answers[1].Code, fsca_NotConnectedToServer);
  EXPECT_EQ(answers[1].RequestNo, 10);
  rig.Proto.reset();
}

}  // namespace
