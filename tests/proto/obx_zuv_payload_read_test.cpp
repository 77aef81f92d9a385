// The payload reading layer over a real socket pair and the connection's
// real waiter: whole lines, the 2500-byte cut, exact reads and count lines,
// and that a peer close, an abort or a time-out always raises instead of
// handing back part of a payload. The connection is made with raise on peer
// close off, as the protocol thread's is.
#include "proto/obx_zuv_payload_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "tests/net/zuv_test_conn.h"

namespace {

using zuvconntest::MakeSocketPair;
using zuvconntest::PeerWrite;

class PayloadReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<TZUVTestConn>(false);
    int mine = -1;
    MakeSocketPair(mine, peer_);
    conn_->ConnectFd(mine);
    TZUVLinkSettings s;
    s.ReadTimeout = 300;
    s.WriteTimeout = 2000;
    conn_->CopySettings(s);
  }
  void TearDown() override {
    if (peer_ != -1) close(peer_);
  }
  void Send(const std::string& bytes) { ASSERT_TRUE(PeerWrite(peer_, bytes)); }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  std::string Line() {
    std::string s;
    ReadPayloadLine(*conn_, s);
    return s;
  }

  std::unique_ptr<TZUVTestConn> conn_;
  int peer_ = -1;
};

// The message of what f raises, with its class checked.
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

TEST_F(PayloadReadTest, LinesDropOneCrAndKeepAtMost2500Bytes) {
  const std::string long_line(3000, 'x');
  Send("ABC\r\nA\r\r\n\n" + long_line + "\r\nnext\n");
  EXPECT_EQ(Line(), "ABC");
  EXPECT_EQ(Line(), "A\r");
  EXPECT_EQ(Line(), "");
  EXPECT_EQ(Line(), std::string(2500, 'x'));
  EXPECT_EQ(Line(), "next");
  EXPECT_FALSE(conn_->RaiseOnPeerClose());
}

TEST_F(PayloadReadTest, StallRaisesReadTimedOut) {
  Send("partial");
  EXPECT_EQ(RaisedText<EZUVErrorReadTimedout>([&] { Line(); }), "Read timed out");
}

TEST_F(PayloadReadTest, TimeOutWithHandlerStillRaises) {
  // A read-timeout handler makes the connection return quietly with what it
  // has; the payload layer must not take that for a line.
  int handler_calls = 0;
  conn_->SetOnReadTimeout([&] { ++handler_calls; });
  Send("part");
  EXPECT_EQ(RaisedText<EZUVErrorReadTimedout>([&] { Line(); }), "Read timed out");
  EXPECT_EQ(handler_calls, 1);
  char buf[4];
  EXPECT_EQ(RaisedText<EZUVErrorReadTimedout>([&] { ReadPayloadExact(*conn_, buf, 4); }),
            "Read timed out");
}

TEST_F(PayloadReadTest, PeerCloseInsideLineRaisesAndRestoresSwitch) {
  Send("whole\npart");
  ClosePeer();
  EXPECT_EQ(Line(), "whole");
  EXPECT_NE(RaisedText<EZUVErrorPeerDisconnected>([&] { Line(); }), "nothing raised");
  EXPECT_FALSE(conn_->IsOpen());
  EXPECT_FALSE(conn_->RaiseOnPeerClose());
}

TEST_F(PayloadReadTest, ExactReadsReturnTheCountOrRaise) {
  Send("abcdef");
  char buf[8] = {};
  EXPECT_EQ(ReadPayloadExact(*conn_, buf, 0), 0);
  EXPECT_EQ(ReadPayloadExact(*conn_, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ClosePeer();
  EXPECT_NE(RaisedText<EZUVErrorPeerDisconnected>([&] { ReadPayloadExact(*conn_, buf, 4); }),
            "nothing raised");
  EXPECT_FALSE(conn_->RaiseOnPeerClose());
}

TEST_F(PayloadReadTest, AbortedConnectionRaisesEvenWithBufferedData) {
  Send("line one\nline two\n");
  EXPECT_EQ(Line(), "line one");
  // The flag stays until Reset: every later read must raise, not return
  // the empty or partial text the connection ends with.
  conn_->AbortShutdown();
  EXPECT_EQ(RaisedText<EZUVErrorReadAborted>([&] { Line(); }), "Connection aborted");
  char buf[2];
  EXPECT_EQ(RaisedText<EZUVErrorReadAborted>([&] { ReadPayloadExact(*conn_, buf, 2); }),
            "Connection aborted");
  // Caught as a connection failure.
  EXPECT_NE(RaisedText<EZUVErrorConnection>([&] { Line(); }), "nothing raised");
}

TEST_F(PayloadReadTest, CountLines) {
  struct Case {
    std::string line;
    int32_t max;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", 65535, true, 0},
      {"17", 65535, true, 17},
      {"65535", 65535, true, 65535},
      {" 12", 65535, true, 12},
      {"65536", 65535, false, 0},
      {"-1", 65535, false, 0},
      {"2000000000", 65535, false, 0},
      {"x", 65535, false, 0},
      {"", 65535, false, 0},
      {"12 ", 65535, false, 0},
      {"99999999999", 65535, false, 0},
      {"3", 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Send(c.line + "\r\n");
    std::string scratch;
    if (c.ok) {
      EXPECT_EQ(ReadPayloadCount(*conn_, scratch, c.max, "bad count"), c.value);
    } else {
      EXPECT_EQ(
          RaisedText<Exception>([&] { ReadPayloadCount(*conn_, scratch, c.max, "bad count"); }),
          "bad count");
    }
  }
}

}  // namespace
