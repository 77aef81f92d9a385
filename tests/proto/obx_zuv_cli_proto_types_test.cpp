/*
 * Checks the plain building blocks of the protocol client as table and scope tests, without
 * sockets or threads of their own. Records go from a small builder into a block-based queue by
 * unique_ptr, so whoever holds the pointer last releases the descriptor and the message the record
 * owns. That release is observed from outside, by asking the kernel whether a descriptor number is
 * still open. The state names, the wait after a loop pass and the event slots are compared with
 * fixed tables whose order follows the numbering in the code under test.
 */
#include "proto/obx_zuv_cli_proto_types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "proto/obx_zuv_message.h"

namespace {

// The kernel answers F_GETFD for an open number and fails with EBADF for one that is not open, so
// a failure with another errno still counts as open. The answer is about the number, not the file:
// it holds as long as nothing else was opened in between, since a freed number is handed out
// again.
bool FdOpen(int fd) {
  errno = 0;
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The check is a non-fatal EXPECT because the fatal ASSERT form needs a void function; on failure
// -1 goes back to the caller and the test goes on.
int OpenDevNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// ---- Records.

TEST(ZuvQueueRecord, DefaultRecordIsEmptyWithNoDescriptor) {
  TZUVCLIManagerQueueRecord rec;
  EXPECT_EQ(rec.Handle, -1);
  EXPECT_EQ(rec.Code, 0);
  EXPECT_EQ(rec.Flag, 0);
  EXPECT_EQ(rec.Param, 0);
  EXPECT_EQ(rec.RequestNo, 0);
  EXPECT_EQ(rec.Requester, nullptr);
  EXPECT_EQ(rec.Obj, nullptr);
  EXPECT_TRUE(rec.AnswerText.empty());
  EXPECT_TRUE(rec.Text.empty());
  EXPECT_TRUE(rec.Text2.empty());
}

// Codes 41 and 42 close. The table puts both neighbours, 40 and 43, and the ends of the byte
// range, 0 and 255, next to them. The inner block ends the record's life before the descriptor is
// looked at.
TEST(ZuvQueueRecord, ConnectionCodesCloseTheirDescriptorOthersDoNot) {
  struct TCase {
    uint8_t Code;
    bool Closes;
  };
  const TCase cases[] = {{41, true},  {42, true},  {0, false},  {26, false},
                         {40, false}, {43, false}, {255, false}};
  for (const TCase& c : cases) {
    const int fd = OpenDevNull();
    {
      TZUVCLIManagerQueueRecord rec;
      rec.Code = c.Code;
      rec.Handle = fd;
    }
    EXPECT_EQ(FdOpen(fd), !c.Closes) << "code " << int{c.Code};
    // A record with another code leaves the descriptor to its maker, so the test closes it; after
    // a closing code the number is already free and must not be closed again.
    if (!c.Closes) ::close(fd);
  }
}

TEST(ZuvQueueRecord, ConnectionCodeWithoutDescriptorClosesNothing) {
  // Descriptor 0 stays open: a default record holds -1, not 0.
  for (uint8_t code : {uint8_t{41}, uint8_t{42}}) {
    {
      TZUVCLIManagerQueueRecord rec;
      rec.Code = code;
    }
    EXPECT_TRUE(FdOpen(0));
  }
}

TEST(ZuvQueueRecord, MessageIsFreedOnceWithTheRecordOrNotAtAllWhenTakenOver) {
  // Under ASan/LSan a double free or a leak fails the run.
  {
    TZUVCLIManagerQueueRecord rec;
    rec.Code = 26;
    rec.Obj = CreateMessage(1, u"R1", u"hello");
  }
  std::unique_ptr<TZUVMessage> kept;
  {
    TZUVCLIManagerQueueRecord rec;
    rec.Code = 26;
    rec.Obj = CreateMessage(1, u"R1", u"kept");
    // Moving out leaves Obj null, so the record's destructor finds nothing to free and the message
    // lives on in kept.
    kept = std::move(rec.Obj);
  }
  ASSERT_NE(kept, nullptr);
  // Reading the text after the record's scope has ended would touch freed memory if the record had
  // released the message too.
  EXPECT_EQ(kept->GetLine(0), u"kept");
}

// ---- The queue.

std::unique_ptr<TZUVCLIManagerQueueRecord> Rec(uint8_t code, int32_t param = 0) {
  // Param serves as a serial number in the order checks; Handle and Obj keep their empty defaults
  // unless the caller fills them.
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  r->Param = param;
  return r;
}

TEST(ZuvManagerQueue, PushPopInOrder) {
  TZUVCLIManagerQueue q(64);
  EXPECT_EQ(q.Pop(), nullptr);
  q.Push(nullptr);
  EXPECT_EQ(q.Count(), 0);
  // One hundred records in blocks of 64 cross a block border once, 64 in the first and 36 in the
  // second, so the order is checked over the change of block as well.
  for (int i = 0; i < 100; ++i) q.Push(Rec(7, i));
  EXPECT_EQ(q.Count(), 100);
  for (int i = 0; i < 100; ++i) {
    auto r = q.Pop();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Param, i);
  }
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(ZuvManagerQueue, PopArrayTakesFromTheHeadBlockOnly) {
  TZUVCLIManagerQueue q(64);
  // The calls take 0 to 31 and 32 to 63 from the first block, then 64 to 95 and the last four, 96
  // to 99, from the second. Since 32 divides 64, each batch here lies within one block. The return
  // value says how many slots were filled, and slots past it do not belong to the batch.
  for (int i = 0; i < 100; ++i) q.Push(Rec(7, i));
  TZUVCLIManagerQueue::TRecordPtr batch[32];
  EXPECT_EQ(q.PopArray(batch, 32), 32);
  EXPECT_EQ(batch[0]->Param, 0);
  EXPECT_EQ(batch[31]->Param, 31);
  EXPECT_EQ(q.PopArray(batch, 32), 32);
  EXPECT_EQ(batch[0]->Param, 32);
  // The first block of 64 is used up; the second block follows.
  EXPECT_EQ(q.PopArray(batch, 32), 32);
  EXPECT_EQ(batch[0]->Param, 64);
  EXPECT_EQ(q.PopArray(batch, 32), 4);
  EXPECT_EQ(batch[3]->Param, 99);
  EXPECT_EQ(q.PopArray(batch, 32), 0);
  EXPECT_EQ(q.PopArray(batch, 0), 0);
}

TEST(ZuvManagerQueue, RecordsLeftAreFreedByClearAndByTheDestructor) {
  // Messages and descriptors held by queued records are released with them.
  const int fd1 = OpenDevNull();
  const int fd2 = OpenDevNull();
  {
    TZUVCLIManagerQueue q(16);
    auto a = Rec(41);
    a->Handle = fd1;
    q.Push(std::move(a));
    auto m = Rec(26);
    m->Obj = CreateMessage(0, u"", u"public");
    q.Push(std::move(m));
    // Clear must release what the records own at once, while the queue itself lives on and takes
    // new records afterwards.
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_FALSE(FdOpen(fd1));
    auto b = Rec(42);
    b->Handle = fd2;
    q.Push(std::move(b));
    auto m2 = Rec(26);
    m2->Obj = CreateMessage(1, u"X", u"private");
    q.Push(std::move(m2));
    // With the two records before them these make 42 in blocks of 16, so the destructor has more
    // than one block to go through.
    for (int i = 0; i < 40; ++i) q.Push(Rec(3));
  }
  EXPECT_FALSE(FdOpen(fd2));
}

// ---- States.

TEST(ZuvProtocolState, NamesAndLoggedIn) {
  // The position in this array is the numeric value of the state, so a state added or moved in the
  // enum has to be moved here too.
  const char16_t* names[] = {u"PROTO_STATE_DISCONNECTED", u"PROTO_STATE_DISCONNECTING",
                             u"PROTO_STATE_CONNECTING",   u"PROTO_STATE_CONNECTING_IN_PROGRESS",
                             u"PROTO_STATE_HANDSHAKING",  u"PROTO_STATE_LOGIN_P1",
                             u"PROTO_STATE_LOGIN_P2",     u"PROTO_STATE_LOGIN_SEQ",
                             u"PROTO_STATE_RX",           u"PROTO_STATE_TX_REQ_WAITS_APPROVE",
                             u"PROTO_STATE_TX",           u"PROTO_STATE_IDLE"};
  for (int i = 0; i < 12; ++i) {
    const auto s = static_cast<TZUVProtocolState>(i);
    EXPECT_EQ(ProtocolStateName(s), names[i]);
    // Logged in starts at value 8, PROTO_STATE_RX; value 7, PROTO_STATE_LOGIN_SEQ, is still part
    // of the login. The comparison relies on the order of the enum.
    EXPECT_EQ(IsLoggedInState(s), i > 7) << i;
  }
  EXPECT_EQ(ProtocolStateName(static_cast<TZUVProtocolState>(12)), u"");
  EXPECT_EQ(ProtocolStateName(static_cast<TZUVProtocolState>(255)), u"");
}

// ---- The wait after a pass.

TEST(ZuvLoopWait, TableOfStatesAndTicksAlsoAcrossTheWrap) {
  constexpr uint32_t T = 8000;  // read time-out
  struct TCase {
    const char* What;
    TZUVProtocolState State;
    uint32_t Now;  // pass tick, relative to the base
    bool First;
    uint32_t Budget;       // relative to the base
    uint32_t Left;         // blocks the packet being filled lacks
    uint32_t LastReceive;  // relative to the base
    TZUVLoopWaitKind Kind;
    uint32_t Ms;
    bool Quiet = false;  // captured blocks need not wake the thread
  };
  const uint32_t B = 1000000;  // a base far from both ends
  // For the two sending states, after the first packet, the rows follow one rule. With d = now -
  // budget and the missing blocks counted as at least 1, the wait is 40 times the missing blocks
  // minus d while that is above zero, and captured blocks need not wake the thread. After that the
  // wait runs to the next 40-ms step, and a captured block does wake it. Three missing at d = 50
  // give 120 - 50 = 70; two missing at d = 85 are past 80, so the wait is 40 - 5 = 35.
  const TCase cases[] = {
      {"disconnected", PROTO_STATE_DISCONNECTED, B, false, B, 5, B, lwk_Idle, 0},
      {"disconnecting", PROTO_STATE_DISCONNECTING, B, false, B, 5, B, lwk_None, 0},
      {"connect pending", PROTO_STATE_CONNECTING_IN_PROGRESS, B, false, B, 5, B, lwk_ConnectPoll,
       0},
      // Transmitting: the first packet is awaited in 40-ms steps.
      {"tx req first", PROTO_STATE_TX_REQ_WAITS_APPROVE, B, true, B + 500, 5, B, lwk_Readable, 40},
      {"tx first", PROTO_STATE_TX, B, true, B - 500, 5, B, lwk_Readable, 40},
      // One block left (or short frames), d = now - budget: 0, 39, 40 and -15
      // give 40, 1, 40 and 55: the step that lets the block go.
      {"tx d=0", PROTO_STATE_TX, B, false, B, 1, B, lwk_Readable, 40, true},
      {"tx d=39", PROTO_STATE_TX, B + 39, false, B, 1, B, lwk_Readable, 1, true},
      {"tx d=40", PROTO_STATE_TX, B + 40, false, B, 1, B, lwk_Readable, 40},
      {"tx d=-15", PROTO_STATE_TX, B, false, B + 15, 1, B, lwk_Readable, 55, true},
      {"tx req d=41", PROTO_STATE_TX_REQ_WAITS_APPROVE, B + 41, false, B, 1, B, lwk_Readable, 39},
      // A packet just sent: the next is due five steps on, not one; blocks
      // captured until then are taken then, without a wake of their own.
      {"tx packet sent", PROTO_STATE_TX, B, false, B, 5, B, lwk_Readable, 200, true},
      {"tx packet sent, late pass", PROTO_STATE_TX, B + 7, false, B, 5, B, lwk_Readable, 193, true},
      {"tx 2 pairs in, d=50", PROTO_STATE_TX, B + 50, false, B, 3, B, lwk_Readable, 70, true},
      {"tx budget ahead", PROTO_STATE_TX, B, false, B + 15, 5, B, lwk_Readable, 215, true},
      // Due but short of captured blocks: the next step bounds the wait.
      {"tx due, d=85", PROTO_STATE_TX, B + 85, false, B, 2, B, lwk_Readable, 35},
      {"tx due, d=200", PROTO_STATE_TX, B + 200, false, B, 5, B, lwk_Readable, 40},
      {"tx left 0 counts as 1", PROTO_STATE_TX, B + 10, false, B, 0, B, lwk_Readable, 30, true},
      // The link's states wait for the rest of the read time-out.
      {"connecting", PROTO_STATE_CONNECTING, B, false, B, 5, B, lwk_Readable, T},
      {"handshaking", PROTO_STATE_HANDSHAKING, B + 100, false, B, 5, B, lwk_Readable, T - 100},
      {"login p1", PROTO_STATE_LOGIN_P1, B, false, B, 5, B, lwk_Readable, T},
      {"login p2", PROTO_STATE_LOGIN_P2, B, false, B, 5, B, lwk_Readable, T},
      {"login seq", PROTO_STATE_LOGIN_SEQ, B, false, B, 5, B, lwk_Readable, T},
      {"rx", PROTO_STATE_RX, B, false, B, 5, B, lwk_Readable, T},
      {"idle T-1", PROTO_STATE_IDLE, B + T - 1, false, B, 5, B, lwk_Readable, 1},
      {"idle T", PROTO_STATE_IDLE, B + T, false, B, 5, B, lwk_ServerSilent, 0},
      {"idle T+1", PROTO_STATE_IDLE, B + T + 1, false, B, 5, B, lwk_ServerSilent, 0},
      {"rx T", PROTO_STATE_RX, B + T, false, B, 5, B, lwk_ServerSilent, 0},
      // A last-receive tick after the pass tick counts as long ago.
      {"idle receive ahead", PROTO_STATE_IDLE, B, false, B, 5, B + 5, lwk_ServerSilent, 0},
  };
  // Every case as given, then with all ticks shifted so that they lie on both
  // sides of 2^32.
  for (uint32_t shift : {0u, 0u - B - 20u, 0u - B - T / 2u, 0u - B + 1u, 0u - B - 100u}) {
    // The shifts move the base to 20, 4000 or 100 ticks before 2^32, or to 1 just after it. With
    // the first of these a budget of B and a pass at B + 39 become 2^32 - 20 and 19, and the
    // difference must still come out as 39, which unsigned subtraction gives.
    for (const TCase& c : cases) {
      const TZUVLoopWait w = ComputeLoopWait(c.State, c.Now + shift, c.First, c.Budget + shift,
                                             c.Left, c.LastReceive + shift, T);
      EXPECT_EQ(w.Kind, c.Kind) << c.What << " shift " << shift;
      // The time has a meaning for this kind of wait alone, so the zeros in the other rows are not
      // compared.
      if (c.Kind == lwk_Readable) {
        EXPECT_EQ(w.Ms, c.Ms) << c.What << " shift " << shift;
      }
      EXPECT_EQ(w.CaptureWakes, !c.Quiet) << c.What << " shift " << shift;
    }
  }
}

// ---- Events.

TEST(ZuvProtocolEvents, SlotsInOrderWithTheOptionalOnes) {
  const std::vector<std::string> names = {"OnError",
                                          "OnProxyConnecting",
                                          "OnProxyConnected",
                                          "OnProxyError",
                                          "OnResolve",
                                          "OnConnected",
                                          "OnConnectFailed",
                                          "OnProtocolError",
                                          "OnLoginWrong",
                                          "OnLoginBlocked",
                                          "OnLoginError",
                                          "OnLoginDuplicate",
                                          "OnPeerDisconnected",
                                          "OnDisconnecting",
                                          "OnDisconnected",
                                          "OnLoginRequest",
                                          "OnHandshakeAnswer",
                                          "OnNetworksChanged",
                                          "OnLoginPhase1",
                                          "OnLoginPhase1Done",
                                          "OnLoginPhase2",
                                          "OnLoginPhase2Done",
                                          "OnLoggedIn",
                                          "OnNetworksFirst",
                                          "OnLoginDone",
                                          "OnUnknownMarker",
                                          "OnClientListQueued",
                                          "OnBanListChanged",
                                          "OnBanList2Changed",
                                          "OnAdminsChanged",
                                          "OnAccessListChanged",
                                          "OnAccessModeChanged",
                                          "OnNoticesChanged",
                                          "OnKeepAlive",
                                          "OnPlayData",
                                          "OnBytesSent",
                                          "OnTxRequestPending",
                                          "OnPlayStart",
                                          "OnPlayStop",
                                          "OnReceptionAborted",
                                          "OnMessageReceived",
                                          "OnServerSilent",
                                          "OnNetworksListed",
                                          "OnTxRefused",
                                          "OnTxApproved",
                                          "OnChannelMessage",
                                          "OnTxEndedByServer",
                                          "OnLateAudioSkipped",
                                          "OnPoolEmpty",
                                          "OnCacheRecordStored",
                                          "OnCacheTalker",
                                          "OnCacheMessenger",
                                          "OnTalkerRecord",
                                          "OnMessengerRecord",
                                          "OnTxDrained",
                                          "OnTxPacketSent",
                                          "OnWarning"};
  ASSERT_EQ(names.size(), 57u);
  // Slot numbers of the events that may stay unset.
  const std::vector<int> optional = {4, 7, 9, 10, 11, 12, 46, 49, 50, 51, 52, 53, 54, 57};

  TZUVProtocolEvents events;
  const auto empty = ProtocolEventSlots(events);
  // The index runs from 0 while the slot numbers in the optional list and in the messages run from
  // 1, hence the i + 1.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(empty[i].Name, names[i]) << "slot " << i + 1;
    EXPECT_FALSE(empty[i].Set);
    const bool opt =
        std::find(optional.begin(), optional.end(), static_cast<int>(i + 1)) != optional.end();
    EXPECT_EQ(empty[i].Optional, opt) << names[i];
  }
  // Setting a member shows in its own slot only.
  events.OnTxApproved = [] {};
  events.OnCacheTalker = [](int32_t, const TZUVClientRec&) {};
  const auto some = ProtocolEventSlots(events);
  for (size_t i = 0; i < names.size(); ++i) {
    // Slot 45 is OnTxApproved and slot 51 is OnCacheTalker; the second also shows that an optional
    // event reports Set like a required one.
    EXPECT_EQ(some[i].Set, i + 1 == 45 || i + 1 == 51) << names[i];
  }
}

}  // namespace
