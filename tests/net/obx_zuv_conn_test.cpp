// The server connection's reads, writes, time-outs, peer closes and error
// paths, over real sockets and a real eventfd waiter. The cases where
// another thread wakes or aborts are in obx_zuv_conn_threaded_test.cpp.
#include "net/obx_zuv_conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/test_support.h"

namespace {

using zuvconntest::CloseWithReset;
using zuvconntest::MakeSocketPair;
using zuvconntest::MakeTcpPair;
using zuvconntest::PeerRead;
using zuvconntest::PeerWrite;

// A connection over a socketpair, the test holding the peer end.
class ZuvConnTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }
  // Closes only the peer end, and only if PeerClose has not done so already. The other descriptor
  // was handed to conn_ in Open, and no test closes it directly.
  void TearDown() override {
    if (peer_ != -1) close(peer_);
  }
  // Can be called again in the middle of a test, as the table loops do. A new connection object
  // replaces the old one, so counters such as Waits, RecvCalls and Closes start afresh for each
  // case. Only the two time-outs differ from a default settings record.
  void Open(bool raise_on_peer_close, uint32_t read_timeout = 5000) {
    conn_ = std::make_unique<TZUVTestConn>(raise_on_peer_close);
    if (peer_ != -1) close(peer_);
    int mine = -1;
    MakeSocketPair(mine, peer_);
    conn_->ConnectFd(mine);
    TZUVLinkSettings s;
    s.ReadTimeout = read_timeout;
    s.WriteTimeout = 5000;
    conn_->CopySettings(s);
  }
  // ASSERT_TRUE returns from this helper alone. A failed write marks the test as failed, but the
  // calling test still runs on.
  void PeerSend(const std::string& bytes) { ASSERT_TRUE(PeerWrite(peer_, bytes)); }
  void PeerClose() {
    close(peer_);
    // Marks the descriptor as gone, so that neither Open nor TearDown closes the number a second
    // time, when it may already belong to another file.
    peer_ = -1;
  }

  std::unique_ptr<TZUVTestConn> conn_;
  int peer_ = -1;
};

uint32_t MsSince(uint32_t start) {
  return TicksElapsed(start, GetTickMs());
}

TEST(ZuvConnState, NewConnectionIsClosedWithDefaults) {
  TZUVTestConn conn(true);
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.LinkSettings().ReadTimeout, 8000u);
  EXPECT_EQ(conn.LinkSettings().WriteTimeout, 8000u);
  EXPECT_EQ(conn.BufferFill(), 0);
  EXPECT_EQ(conn.BufferPosition(), 0);
  EXPECT_FALSE(conn.Aborted());
  EXPECT_FALSE(conn.ReadTimedOut());
  EXPECT_FALSE(conn.WriteTimedOut());
  EXPECT_EQ(conn.LastRecvResult(), zior_OK);
  EXPECT_TRUE(conn.RaiseOnPeerClose());
  EXPECT_EQ(conn.PeerText(), u"not detected");
  EXPECT_EQ(conn.ErrorText(104), u"104");
  EXPECT_EQ(conn.ErrorText(-7), u"-7");
  conn.SetRaiseOnPeerClose(false);
  EXPECT_FALSE(conn.RaiseOnPeerClose());
  conn.SetConnectPollMode(1);
  EXPECT_EQ(conn.ConnectPollMode(), 1);
  conn.SetHost(u"zuv.example");
  conn.SetPort(5200);
  EXPECT_EQ(conn.Host(), u"zuv.example");
  EXPECT_EQ(conn.Port(), 5200);
}

TEST(ZuvConnState, CopySettingsCopiesTheRecordAndBindsTheConverter) {
  TZUVTestConn conn(true);
  TZUVLinkSettings s;
  s.ProxyHost = u"proxy.example";
  s.ProxyUserName = u"user";
  s.ProxyPassword = u"secret";
  // Lower case on purpose for the check below: the converter reports the name as "CP1251".
  s.ProxyCharsetName = u"cp1251";
  s.CharsetOptions = 7;
  s.ConnectTimeout = 10000;
  s.ProxyConnectTimeout = 5000;
  s.ReadTimeout = 3000;
  s.WriteTimeout = 4000;
  s.ProxyPort = 3128;
  s.ProxyType = ZUV_PROXY_TYPE_HTTP;
  s.PreferIPV4 = 1;
  s.OnlyPrefered = 1;
  s.Reserved1 = 2;
  s.Reserved2 = 3;
  conn.CopySettings(s);
  const TZUVLinkSettings& c = conn.LinkSettings();
  EXPECT_EQ(c.ProxyHost, u"proxy.example");
  EXPECT_EQ(c.ProxyUserName, u"user");
  EXPECT_EQ(c.ProxyPassword, u"secret");
  EXPECT_EQ(c.ReadTimeout, 3000u);
  EXPECT_EQ(c.WriteTimeout, 4000u);
  EXPECT_EQ(c.ProxyPort, 3128);
  EXPECT_EQ(c.ProxyType, ZUV_PROXY_TYPE_HTTP);
  EXPECT_EQ(c.Reserved2, 3);
  EXPECT_EQ(conn.Converter().CharsetName(), "CP1251");
  // Byte 0xC0 is U+0410, the Cyrillic capital A, in code page 1251, while Latin-1 would give
  // U+00C0. The check therefore shows that the converter decodes with the new charset and does not
  // merely carry its name.
  EXPECT_EQ(conn.Converter().AnsiToUnicode("\xC0"), u"\u0410");

  // An unknown charset raises the converter's exception; the record is
  // already in place.
  s.ProxyCharsetName = u"NO-SUCH-CHARSET";
  // Differs from the 3000 copied earlier, so reading 1234 back after the exception proves that the
  // record was stored before the charset was looked up.
  s.ReadTimeout = 1234;
  EXPECT_THROW(conn.CopySettings(s), EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_EQ(conn.LinkSettings().ReadTimeout, 1234u);
}

// ---- Lines.

struct LineCase {
  const char* name;
  std::string input;
  // Limits the bytes kept from a line, not the bytes consumed: the rest of a longer line is read
  // and dropped up to its LF.
  int32_t max;
  // Its length also sets how many reads a case makes, so it needs one entry for each line in the
  // input, or bytes stay in the buffer and the fill check in ReadLineTable fails.
  std::vector<std::string> lines;  // read one after the other
};

// Shared by the ReadLine and ReadLineBuf tests, so both must cut lines alike. The limit applies
// before the CR is stripped: "A\rBC" with max 2 keeps "A\r", then loses the CR and gives "A". Only
// one CR is stripped, so "AB\r\r\n" gives "AB\r". The case with a zero byte passes an explicit
// length, since a plain literal would end at that byte.
const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"plain", "abc\ndef\n", 100, {"abc", "def"}},
      {"crlf", "abc\r\nxyz\r\n", 100, {"abc", "xyz"}},
      {"cut at max consumes the line", "ABC\r\nDEF\r\n", 2, {"AB", "DE"}},
      {"kept CR at max goes", "A\rBC\n", 2, {"A"}},
      {"only one CR goes", "AB\r\r\n", 100, {"AB\r"}},
      {"empty lines", "\n\r\n", 100, {"", ""}},
      {"max zero", "XYZ\nQ\n", 0, {"", ""}},
      {"negative max keeps nothing", "XYZ\n", -5, {""}},
      {"bytes pass unchanged",
       std::string("\x00\xff\t\x01z\n", 6),
       100,
       {std::string("\x00\xff\t\x01z", 5)}},
      {"line of exactly max", "12345\n6\n", 5, {"12345", "6"}},
  };
  return cases;
}

TEST_F(ZuvConnTest, ReadLineTable) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    Open(true);
    PeerSend(c.input);
    // Old content shows that ReadLine replaces the caller's string and does not append to it, even
    // where the expected line is empty.
    std::string line = "stale";
    for (const std::string& want : c.lines) {
      conn_->ReadLine(line, c.max);
      EXPECT_EQ(line, want);
    }
    // Fill and position both return to 0 once the last byte is consumed. A cut line that left its
    // tail behind would show up here.
    EXPECT_EQ(conn_->BufferFill(), 0);
    EXPECT_EQ(conn_->BufferPosition(), 0);
  }
}

TEST_F(ZuvConnTest, ReadLineBufTable) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    Open(true);
    PeerSend(c.input);
    for (const std::string& want : c.lines) {
      // One byte more than max, filled with '#', serves as a guard. A negative max counts as 0, so
      // max -5 still gets a one-byte buffer whose only byte must survive.
      std::vector<char> buf(static_cast<size_t>(std::max(c.max, 0)) + 1, '#');
      const int32_t n = conn_->ReadLineBuf(buf.data(), c.max);
      // The string is built from the returned length because ReadLineBuf writes no terminator:
      // "12345" with max 5 returns 5 and leaves the guard byte as it was. The length also keeps
      // embedded zero bytes.
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want);
      // Nothing is written past max.
      EXPECT_EQ(buf.back(), '#');
    }
  }
}

TEST_F(ZuvConnTest, ReadLineReusesTheCallersCapacity) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += "line number " + std::to_string(i) + "\r\n";
  PeerSend(input);
  std::string line;
  line.reserve(128);
  // The first read stays outside the count, so that any one-time allocation it makes is not
  // charged to the 199 reads that follow.
  conn_->ReadLine(line, 100);
  const long before = testsupport::AllocCount();
  for (int i = 1; i < 200; ++i) conn_->ReadLine(line, 100);
  // Taken before the checks below, because the test macros may allocate themselves.
  const long allocs = testsupport::AllocCount() - before;
  EXPECT_EQ(line, "line number 199");
  EXPECT_EQ(allocs, 0);
}

TEST_F(ZuvConnTest, LineLongerThanTheBufferIsAssembledAcrossFills) {
  std::string big(40000, 'x');
  // A repeating alphabet instead of a single letter makes chunks joined in the wrong order
  // visible, which a run of equal bytes would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Everything is sent before the first read on the same thread, so the socket has to hold all of
  // the roughly 80,000 bytes.
  PeerSend(big + "\r\nnext\n" + big + "\nlast\n");
  std::string line;
  conn_->ReadLine(line, 50000);
  EXPECT_EQ(line, big);
  conn_->ReadLine(line, 50000);
  EXPECT_EQ(line, "next");
  // Cut at 20000: the other 20000 bytes are consumed and dropped.
  conn_->ReadLine(line, 20000);
  EXPECT_EQ(line, big.substr(0, 20000));
  conn_->ReadLine(line, 50000);
  EXPECT_EQ(line, "last");
  EXPECT_GE(conn_->RecvCalls(), 3);  // 40000 bytes need at least three fills
}

TEST_F(ZuvConnTest, LinesReadAcrossTrickledWrites) {
  const std::string text = "first line\r\nsecond\nthird one\r\n";
  std::thread writer([&] {
    // One byte per write lets a CR and its LF arrive in separate receives, so the reader cannot
    // rely on seeing the line ending in one piece.
    for (char ch : text) {
      if (!PeerWrite(peer_, std::string(1, ch))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not synchronisation
    }
  });
  std::string a, b, c;
  conn_->ReadLine(a, 100);
  conn_->ReadLine(b, 100);
  conn_->ReadLine(c, 100);
  writer.join();
  EXPECT_EQ(a, "first line");
  EXPECT_EQ(b, "second");
  EXPECT_EQ(c, "third one");
}

// ---- Exact reads.

TEST_F(ZuvConnTest, ReadExactMixesWithLinesAndConservesBytes) {
  std::string payload(30000, '\0');
  // The step 7 is odd, so the low byte runs through all 256 values, LF, CR and zero among them.
  // ReadExact must pass these through as data and must not stop at a line ending.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  PeerSend("HDR\r\n" + payload + "tail\n");
  std::string line;
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "HDR");
  std::string got(payload.size(), '\0');
  EXPECT_EQ(conn_->ReadExact(got.data(), static_cast<int32_t>(got.size())),
            static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, payload);
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "tail");
}

TEST_F(ZuvConnTest, ReadExactOfNothingReturnsAtOnce) {
  Open(true, 5000);
  char b = 'q';
  const uint32_t start = GetTickMs();
  EXPECT_EQ(conn_->ReadExact(&b, 0), 0);
  EXPECT_EQ(conn_->ReadExact(&b, -3), 0);
  EXPECT_LT(MsSince(start), 1000u);
  // With nothing sent, a single wait would last until the 5-second time-out, so a count of zero or
  // less has to return before the waiter is reached.
  EXPECT_EQ(conn_->Waits(), 0);
  EXPECT_EQ(b, 'q');
  EXPECT_FALSE(conn_->ReadTimedOut());
}

// ---- Time-outs.

TEST_F(ZuvConnTest, ReadTimeoutRaisesWithoutClosing) {
  Open(true, 300);
  PeerSend("partial");
  std::string line;
  const uint32_t start = GetTickMs();
  try {
    conn_->ReadLine(line, 100);
    FAIL() << "no time-out";
  } catch (const EZUVErrorReadTimedout& e) {
    EXPECT_STREQ(e.what(), "Read timed out");
  }
  // Asks for 290 ms, not the full 300, to leave room for the coarseness of the tick count.
  EXPECT_GE(MsSince(start), 290u);
  EXPECT_TRUE(conn_->ReadTimedOut());
  EXPECT_TRUE(conn_->IsOpen());
  EXPECT_EQ(conn_->Closes(), 0);
  // The check raises from the stored flag, so it keeps raising until a later read clears that
  // flag.
  EXPECT_THROW(conn_->CheckReadTimeout(), EZUVErrorReadTimedout);

  // The link goes on: a later line is read whole and clears the flag.
  PeerSend("whole line\r\n");
  conn_->ReadLine(line, 100);
  // The line is not "partialwhole line": the bytes taken by the read that timed out are gone, and
  // a caller that goes on after the exception cannot get them back.
  EXPECT_EQ(line, "whole line");
  EXPECT_FALSE(conn_->ReadTimedOut());
  EXPECT_NO_THROW(conn_->CheckReadTimeout());

  char buf[8];
  EXPECT_THROW(conn_->ReadExact(buf, 8), EZUVErrorReadTimedout);
  EXPECT_TRUE(conn_->ReadTimedOut());
  EXPECT_TRUE(conn_->IsOpen());
}

TEST_F(ZuvConnTest, ReadTimeoutHandlerReturnsWhatTheReadHas) {
  Open(true, 300);
  int fired = 0;
  // With a handler set, a timed-out read calls it once and returns what it has instead of raising.
  // The flag is still set, so a caller can tell a short result from a whole one by ReadTimedOut or
  // CheckReadTimeout.
  conn_->SetOnReadTimeout([&] { ++fired; });
  PeerSend("par\r");
  std::string line = "x";
  EXPECT_NO_THROW(conn_->ReadLine(line, 100));
  EXPECT_EQ(line, "par");  // the trailing CR goes here too
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(conn_->ReadTimedOut());
  EXPECT_THROW(conn_->CheckReadTimeout(), EZUVErrorReadTimedout);

  PeerSend("abc");
  char buf[10] = {};
  EXPECT_EQ(conn_->ReadExact(buf, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(fired, 2);

  char lb[10];
  EXPECT_EQ(conn_->ReadLineBuf(lb, 10), 0);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(conn_->IsOpen());
}

TEST_F(ZuvConnTest, ReadTimeoutKeepsBufferedBytes) {
  // A time-out of an exact read leaves the rest of the buffer for the next
  // read.
  Open(true, 200);
  // An empty handler is enough to suppress the exception, which lets the short count below be
  // returned.
  conn_->SetOnReadTimeout([] {});
  PeerSend("12345");
  char b[3];
  EXPECT_EQ(conn_->ReadExact(b, 3), 3);
  // Of the five bytes sent, the first read took three, so "45" is left. The next read asks for
  // four, gets these two and returns them after its time-out.
  EXPECT_EQ(conn_->BytesAvailable(), 2);
  char more[4];
  EXPECT_EQ(conn_->ReadExact(more, 4), 2);
  EXPECT_EQ(std::string(more, 2), "45");
}

// ---- Peer close.

enum ReadKind { kLine, kLineBuf, kExact };

struct PeerCloseCase {
  const char* name;
  ReadKind kind;
  // Passed to Open as the raise setting, and also the expected outcome: the read must raise
  // exactly when this is true.
  bool raise;
};

TEST_F(ZuvConnTest, PeerCloseDuringEachReadKind) {
  const PeerCloseCase cases[] = {
      {"ReadLine, raise", kLine, true},       {"ReadLine, no raise", kLine, false},
      {"ReadLineBuf, raise", kLineBuf, true}, {"ReadLineBuf, no raise", kLineBuf, false},
      {"ReadExact, raise", kExact, true},     {"ReadExact, no raise", kExact, false},
  };
  for (const PeerCloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.raise, 5000);
    // The peer sends part of a line, then closes while the read waits.
    std::thread closer([&] {
      PeerWrite(peer_, "part");
      // Holds the close back until the reader has started to wait, so the close has to end a read
      // in progress and not one that has yet to begin.
      testsupport::WaitUntil([&] { return conn_->Waits() >= 1; });
      PeerClose();
    });
    const uint32_t start = GetTickMs();
    std::string line;
    char buf[64];
    int32_t n = -1;
    bool raised = false;
    try {
      if (c.kind == kLine) conn_->ReadLine(line, 100);
      if (c.kind == kLineBuf) n = conn_->ReadLineBuf(buf, 100);
      if (c.kind == kExact) n = conn_->ReadExact(buf, 10);
    } catch (const EZUVErrorPeerDisconnected& e) {
      raised = true;
      // Raised by the buffer fill with the receive error text.
      EXPECT_EQ(std::string(e.what()).rfind("Socket error (104): ", 0), 0u) << e.what();
      EXPECT_FALSE(conn_->IsOpen());  // closed before raising
      EXPECT_EQ(conn_->Closes(), 1);
    } catch (const Exception& e) {
      ADD_FAILURE() << "unexpected: " << e.what();
    }
    // Must come before the next round, because the closer changes peer_, which Open also reads and
    // closes.
    closer.join();
    EXPECT_EQ(raised, c.raise);
    EXPECT_LT(MsSince(start), 2500u);   // well within the 5-s time-out
    EXPECT_LT(conn_->RecvCalls(), 20);  // no spinning on the readable close
    EXPECT_FALSE(conn_->ReadTimedOut());
    if (!c.raise) {
      if (c.kind == kLine) {
        EXPECT_EQ(line, "part");
      } else {
        EXPECT_EQ(n, 4);
        EXPECT_EQ(std::string(buf, 4), "part");
      }
      // Without raising, the connection stays open after the peer has gone, so the owner has to
      // look at LastRecvResult to learn of the close and do the closing itself.
      EXPECT_TRUE(conn_->IsOpen());
      EXPECT_EQ(conn_->LastRecvResult(), zior_PeerClosed);
      // Later reads end at once with nothing.
      const uint32_t again = GetTickMs();
      conn_->ReadLine(line, 100);
      EXPECT_EQ(line, "");
      EXPECT_EQ(conn_->ReadExact(buf, 5), 0);
      EXPECT_LT(MsSince(again), 1000u);
    }
  }
}

TEST_F(ZuvConnTest, LinesBufferedBeforeThePeerCloseAreStillDelivered) {
  Open(false);
  PeerSend("one\r\ntwo\nrest");
  PeerClose();
  std::string line;
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "one");
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "two");
  // The last bytes have no LF; the peer's close ends the line in its place.
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "rest");
  // The end of the stream reads as an empty line, the same text a real empty line gives, so the
  // text alone does not tell them apart.
  conn_->ReadLine(line, 100);
  EXPECT_EQ(line, "");
}

TEST_F(ZuvConnTest, SeenPeerCloseRaisesOnceRaisingIsSwitchedOn) {
  // The protocol clears raise on peer close while it connects and sets it
  // again before it reads: a close seen in between raises "Peer
  // disconnected" from the next line or exact read.
  for (ReadKind kind : {kLine, kExact}) {
    Open(false);
    PeerClose();
    // Makes the connection notice the close while raising is off, so it is only recorded in
    // LastRecvResult and nothing is thrown yet.
    EXPECT_EQ(conn_->BytesAvailable(), 0);
    EXPECT_EQ(conn_->LastRecvResult(), zior_PeerClosed);
    conn_->SetRaiseOnPeerClose(true);
    std::string line;
    char buf[4];
    try {
      if (kind == kLine) conn_->ReadLine(line, 10);
      if (kind == kExact) conn_->ReadExact(buf, 4);
      FAIL() << "no raise";
    } catch (const EZUVErrorPeerDisconnected& e) {
      // The bare text, without a socket error number, sets this raise apart from the one made when
      // a buffer fill itself meets the close.
      EXPECT_STREQ(e.what(), "Peer disconnected");
    }
    EXPECT_FALSE(conn_->IsOpen());
    // ReadLineBuf returns what it has instead.
    Open(false);
    PeerClose();
    EXPECT_EQ(conn_->BytesAvailable(), 0);
    conn_->SetRaiseOnPeerClose(true);
    char lb[8];
    EXPECT_EQ(conn_->ReadLineBuf(lb, 8), 0);
    EXPECT_TRUE(conn_->IsOpen());
  }
}

// ---- Errors close before they raise.

TEST_F(ZuvConnTest, ReadErrorClosesAndRaises) {
  PeerSend("x");  // readable, so the read calls Recv, which fails
  // EIO is a plain failure and not a disconnect, so it must surface as EZUVErrorRead and not as
  // EZUVErrorPeerDisconnected.
  conn_->FailNextRecv(EIO);
  std::string line;
  try {
    conn_->ReadLine(line, 10);
    FAIL() << "no raise";
  } catch (const EZUVErrorRead& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Read error: Socket error (5): ", 0), 0u) << e.what();
    EXPECT_FALSE(conn_->IsOpen());
    EXPECT_EQ(conn_->Closes(), 1);
  }
  // A closed connection starts clean.
  EXPECT_EQ(conn_->BufferFill(), 0);
  EXPECT_EQ(conn_->LastRecvResult(), zior_OK);
}

TEST_F(ZuvConnTest, WriteErrorClosesAndRaises) {
  // Our own end no longer sends: send fails with EPIPE, a plain error.
  ASSERT_EQ(shutdown(conn_->Fd(), SHUT_WR), 0);
  try {
    conn_->WriteAll("hello", 5);
    FAIL() << "no raise";
  } catch (const EZUVErrorWrite& e) {
    // rfind from position 0 tests for a prefix only. The system's own wording follows the number
    // 32 and may vary, so it is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Write error: Socket error (32): ", 0), 0u) << e.what();
    EXPECT_FALSE(conn_->IsOpen());
    EXPECT_EQ(conn_->Closes(), 1);
  }
}

TEST(ZuvConnTcp, SendRefusedByPeerResetRaisesPeerDisconnected) {
  int mine = -1, peer = -1;
  MakeTcpPair(mine, peer);
  TZUVTestConn conn(true);
  conn.ConnectFd(mine);
  CloseWithReset(peer);
  // Wait until the reset has arrived (the socket reports an error or hang-up).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // poll reports POLLERR and POLLHUP even though only POLLIN is asked for. Without this wait the
    // one-byte send could be accepted by the kernel before the reset arrives, and nothing would be
    // raised.
    pollfd p{conn.Fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }));
  try {
    conn.WriteAll("x", 1);
    FAIL() << "no raise";
  } catch (const EZUVErrorPeerDisconnected& e) {
    EXPECT_STREQ(e.what(), "Peer disconnected");
  }
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.Closes(), 1);
}

TEST(ZuvConnTcp, WriteAllOfSeveralMegabytesToASlowReader) {
  int mine = -1, peer = -1;
  MakeTcpPair(mine, peer, 65536);
  TZUVTestConn conn(true);
  conn.ConnectFd(mine);
  std::string data(4 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  for (char& ch : data) {
    // The fixed seed gives the same bytes on each run. The top byte is used because the low bits
    // of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  std::string got;
  std::thread reader([&] {
    // Small reads: the writer keeps running into a full send buffer.
    char buf[4096];
    while (got.size() < data.size()) {
      pollfd p{peer, POLLIN, 0};
      // Ten seconds without data end the reader, so the join below cannot hang if the writer stops
      // early.
      if (poll(&p, 1, 10000) != 1) return;
      const ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      if (r == 0) return;
    }
  });
  EXPECT_NO_THROW(conn.WriteAll(data.data(), static_cast<int32_t>(data.size())));
  // Has to precede the comparison, since the reader thread appends to got without a lock.
  reader.join();
  EXPECT_FALSE(conn.WriteTimedOut());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(got == data);
  EXPECT_GT(conn.Waits(), 0);  // the writer had to wait for room
  close(peer);
}

TEST(ZuvConnTcp, WriteTimesOutAgainstAPeerThatDoesNotRead) {
  int mine = -1, peer = -1;
  MakeTcpPair(mine, peer, 4096);
  int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TZUVTestConn conn(true);
  conn.ConnectFd(mine);
  TZUVLinkSettings s;
  s.ReadTimeout = 300;
  s.WriteTimeout = 300;
  conn.CopySettings(s);
  // Far more than the small socket buffers can take while nobody reads, so the write is bound to
  // stall.
  std::string data(8 * 1024 * 1024, 'w');
  const uint32_t start = GetTickMs();
  try {
    conn.WriteAll(data.data(), static_cast<int32_t>(data.size()));
    FAIL() << "no time-out";
  } catch (const EZUVErrorWriteTimedout& e) {
    EXPECT_STREQ(e.what(), "Write timed out");
  }
  EXPECT_GE(MsSince(start), 290u);
  EXPECT_TRUE(conn.WriteTimedOut());
  // As with reads, a time-out leaves closing to the caller. Part of the data may already have been
  // sent, and the exception's checked text does not say how much.
  EXPECT_TRUE(conn.IsOpen());
  EXPECT_EQ(conn.Closes(), 0);
  close(peer);
}

// ---- Abort on the owner's own thread.

TEST_F(ZuvConnTest, OwnAbortClosesAtOnce) {
  PeerSend("buffered\n");
  // Also pulls the bytes into the connection's own buffer, so the empty buffer checked at the end
  // is the work of the close.
  EXPECT_GT(conn_->BytesAvailable(), 0);
  conn_->Abort();
  EXPECT_FALSE(conn_->IsOpen());
  EXPECT_EQ(conn_->Closes(), 1);
  // On the owner's thread the abort closes directly. Interrupts are counted when another thread
  // aborts, where the closing is left to the owner.
  EXPECT_EQ(conn_->Interrupts(), 0);
  // Close resets: the flag is clear again and the buffer empty.
  EXPECT_FALSE(conn_->Aborted());
  EXPECT_EQ(conn_->BufferFill(), 0);
}

TEST_F(ZuvConnTest, OwnAbortShutdownKeepsTheFlagUntilReset) {
  PeerSend("line\n");
  conn_->AbortShutdown();
  EXPECT_TRUE(conn_->Aborted());
  EXPECT_EQ(conn_->Closes(), 1);  // the subclass's Shutdown closes its descriptor
  std::string line = "x";
  const uint32_t start = GetTickMs();
  conn_->ReadLine(line, 10);
  EXPECT_EQ(line, "");
  char b[4];
  EXPECT_EQ(conn_->ReadExact(b, 4), 0);
  // An aborted write returns without sending and without raising, so a caller has to check Aborted
  // before it takes the data as sent.
  EXPECT_NO_THROW(conn_->WriteAll("abc", 3));
  EXPECT_EQ(conn_->SendCalls(), 0);
  EXPECT_LT(MsSince(start), 1000u);
  EXPECT_TRUE(conn_->Aborted());
  // The next connect resets.
  int mine = -1, peer = -1;
  MakeSocketPair(mine, peer);
  // This pair is local to the test and separate from peer_, which is why its peer end is closed by
  // hand below.
  conn_->ConnectFd(mine);
  EXPECT_FALSE(conn_->Aborted());
  ASSERT_TRUE(PeerWrite(peer, "fresh\n"));
  conn_->ReadLine(line, 10);
  EXPECT_EQ(line, "fresh");
  close(peer);
}

TEST_F(ZuvConnTest, WriteAllRoundTrip) {
  conn_->WriteAll("hello\r\n", 7);
  EXPECT_EQ(PeerRead(peer_, 7), "hello\r\n");
  conn_->WriteAll("", 0);
  // A null pointer is allowed here because a length of zero or less returns before the data is
  // touched.
  conn_->WriteAll(nullptr, -1);
  EXPECT_FALSE(conn_->WriteTimedOut());
}

}  // namespace
