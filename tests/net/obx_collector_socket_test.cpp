// The socket line collector over real descriptors: Unix socket pairs for the
// line rules, a loopback TCP pair for the idle probe.
#include "net/obx_collector_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "tests/support/test_support.h"

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of a stream; the test writes into Peer and the collector reads
// Own. Own stays in blocking mode on purpose: the collector must not block.
struct StreamPair {
  int own = -1;
  int peer = -1;
  ~StreamPair() {
    CloseFd(own);
    CloseFd(peer);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void ClosePeer() { CloseFd(peer); }
};

void MakeUnixPair(StreamPair& p) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  p.own = sv[0];
  p.peer = sv[1];
}

void MakeTcpPair(StreamPair& p) {
  const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(p.peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.own = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(srv);
  ASSERT_GE(p.own, 0);
}

// Counts the reads, to show where a line comes from the buffer alone.
class CountingCollector : public TCollectorSocket {
 public:
  using TCollectorSocket::TCollectorSocket;
  int reads = 0;

 protected:
  TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) override {
    ++reads;
    return TCollectorSocket::ReadSource(buf, size, count);
  }
};

// Polls until the result is not pending (each Poll never blocks, so a result
// that comes from the peer may need a few).
TCollectorStepResult PollUntilDone(TCollectorBase& col) {
  TCollectorStepResult r = colsr_Pending;
  testsupport::WaitUntil([&] { return (r = col.Poll()) != colsr_Pending; },
                         std::chrono::milliseconds(5000));
  return r;
}

TEST(CollectorSocket, TwoLinesInOneWriteComeOutOneByOne) {
  StreamPair p;
  MakeUnixPair(p);
  CountingCollector col(p.own, 1);
  col.Timeout = kCollectorNoTimeout;
  p.Write("AB\r\nCD\n");
  col.BeginRead(GetTickMs(), 100);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "AB");
  const int reads = col.reads;
  col.BeginRead(GetTickMs(), 100);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "CD");
  EXPECT_EQ(col.reads, reads);  // the second line came from the buffer
  EXPECT_EQ(col.TotalReceived(), 7u);
}

TEST(CollectorSocket, OverlongLineUnderEachPolicy) {
  for (uint8_t policy : {colop_Cut, colop_EndRead, colop_Raise}) {
    SCOPED_TRACE(static_cast<int>(policy));
    StreamPair p;
    MakeUnixPair(p);
    TCollectorSocket col(p.own, 1);
    col.Timeout = kCollectorNoTimeout;
    col.OverflowPolicy = policy;
    p.Write("ABCDEF\n");
    col.BeginRead(GetTickMs(), 3);
    if (policy == colop_Cut) {
      ASSERT_EQ(col.Poll(), colsr_Line);
      EXPECT_EQ(col.Line(), "ABC");
      EXPECT_TRUE(col.LineCut());
    } else if (policy == colop_EndRead) {
      EXPECT_EQ(col.Poll(), colsr_TooLong);
      EXPECT_FALSE(col.Reading());
    } else {
      try {
        col.Poll();
        FAIL() << "no exception";
      } catch (const ECollectorExceededStringLength& e) {
        EXPECT_STREQ(e.what(), "Collector got too long string");
      }
      EXPECT_FALSE(col.Reading());
    }
  }
}

// Policy 1 ends the read once and drops the rest of the long line, also when
// its LF comes later, so the next read starts after that LF.
TEST(CollectorSocket, TooLongIsReportedOnceAndTheNextReadStartsAfterTheLine) {
  const std::vector<std::vector<std::string>> feeds = {
      {"ABCDEF\nOK\n"},
      {"ABCDEF", "GH\nOK\n"},
      {"ABCD", "EF", "GH", "\nOK\n"},
  };
  for (const auto& feed : feeds) {
    SCOPED_TRACE(feed.size());
    StreamPair p;
    MakeUnixPair(p);
    TCollectorSocket col(p.own, 1);
    col.Timeout = kCollectorNoTimeout;
    col.OverflowPolicy = colop_EndRead;
    col.BeginRead(GetTickMs(), 3);
    p.Write(feed[0]);
    ASSERT_EQ(col.Poll(), colsr_TooLong);
    // Reported once: idle polls do not repeat it.
    EXPECT_EQ(col.Poll(), colsr_Pending);
    EXPECT_EQ(col.Poll(), colsr_Pending);
    col.BeginRead(GetTickMs(), 3);
    TCollectorStepResult r = col.Poll();
    for (size_t i = 1; i < feed.size(); ++i) {
      EXPECT_EQ(r, colsr_Pending);
      p.Write(feed[i]);
      r = col.Poll();
    }
    ASSERT_EQ(r, colsr_Line);
    EXPECT_EQ(col.Line(), "OK");
    EXPECT_FALSE(col.LineCut());
  }
}

TEST(CollectorSocket, PeerCloseDeliversTheLastLineThenTheEnd) {
  {
    StreamPair p;
    MakeUnixPair(p);
    TCollectorSocket col(p.own, 1);
    col.Timeout = kCollectorNoTimeout;
    p.Write("XY");
    p.ClosePeer();
    col.BeginRead(GetTickMs(), 10);
    ASSERT_EQ(col.Poll(), colsr_Line);
    EXPECT_EQ(col.Line(), "XY");
    EXPECT_TRUE(col.EndSeen());
    EXPECT_FALSE(col.LfSeen());
    col.BeginRead(GetTickMs(), 10);
    EXPECT_EQ(col.Poll(), colsr_EndOfStream);
    EXPECT_EQ(col.Poll(), colsr_EndOfStream);  // idle probe sees it too
  }
  {
    StreamPair p;
    MakeUnixPair(p);
    TCollectorSocket col(p.own, 1);
    col.Timeout = kCollectorNoTimeout;
    p.ClosePeer();
    col.BeginRead(GetTickMs(), 10);
    EXPECT_EQ(col.Poll(), colsr_EndOfStream);
  }
}

TEST(CollectorSocket, TimeoutZeroWithoutACompleteLineTimesOut) {
  StreamPair p;
  MakeUnixPair(p);
  TCollectorSocket col(p.own, 1);
  col.Timeout = 0;
  p.Write("partial");
  col.BeginRead(GetTickMs(), 100);
  EXPECT_EQ(col.Poll(), colsr_TimedOut);
  EXPECT_FALSE(col.Reading());
  // A line that is complete at once is delivered before the time-out test.
  p.Write(" done\nnext\n");
  col.BeginRead(GetTickMs(), 100);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), " done");
}

TEST(CollectorSocket, TrickledBytesGiveTheSameLinesAsOneWrite) {
  const std::string input = "first\r\nsecond line\n\nthird\r\r\n\tlast\r\n";
  auto collect = [](const std::string& text, bool trickle) {
    StreamPair p;
    MakeUnixPair(p);
    TCollectorSocket col(p.own, 1);
    col.Timeout = kCollectorNoTimeout;
    std::vector<std::string> lines;
    col.BeginRead(GetTickMs(), 64);
    auto drain = [&] {
      for (;;) {
        const TCollectorStepResult r = col.Poll();
        if (r != colsr_Line) {
          EXPECT_EQ(r, colsr_Pending);
          return;
        }
        lines.push_back(col.Line());
        col.BeginRead(GetTickMs(), 64);
      }
    };
    if (trickle) {
      for (char c : text) {
        p.Write(std::string(1, c));
        drain();
      }
    } else {
      p.Write(text);
      drain();
    }
    return lines;
  };
  const std::vector<std::string> expected = {"first", "second line", "", "third\r", "\tlast"};
  EXPECT_EQ(collect(input, false), expected);
  EXPECT_EQ(collect(input, true), expected);
}

TEST(CollectorSocket, BytesAfterTheLineFeedWaitForTheNextRead) {
  StreamPair p;
  MakeUnixPair(p);
  TCollectorSocket col(p.own, 1);
  col.Timeout = kCollectorNoTimeout;
  p.Write("A\nB");
  col.BeginRead(GetTickMs(), 10);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "A");
  EXPECT_EQ(col.Unread(), 1);
  col.BeginRead(GetTickMs(), 10);
  EXPECT_EQ(col.Poll(), colsr_Pending);
  p.Write("C\n");
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "BC");
}

TEST(CollectorSocket, SourceErrorKeepsTheErrnoAndItsText) {
  // recv on a pipe fails with ENOTSOCK.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  TCollectorSocket col(fds[0], 1);
  col.Timeout = kCollectorNoTimeout;
  col.BeginRead(GetTickMs(), 10);
  EXPECT_EQ(col.Poll(), colsr_Error);
  EXPECT_EQ(col.LastError(), ENOTSOCK);
  EXPECT_EQ(col.ErrorText(), strerror(ENOTSOCK));
  EXPECT_FALSE(col.Reading());
  EXPECT_EQ(col.Poll(), colsr_Error);  // the idle probe fails the same way
  ::close(fds[0]);
  ::close(fds[1]);
}

// A zero-size receive cannot tell a live TCP peer from a closed one; the
// idle probe must.
TEST(CollectorSocket, IdleProbeOnTcpSeesOnlyARealClose) {
  StreamPair p;
  MakeTcpPair(p);
  TCollectorSocket col(p.own, 1);
  col.Timeout = kCollectorNoTimeout;
  EXPECT_EQ(col.Poll(), colsr_Pending);  // open and silent
  EXPECT_EQ(col.Poll(), colsr_Pending);

  // Data waiting on an open connection is not the end, and is not consumed.
  p.Write("hello\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    char b;
    return ::recv(p.own, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  EXPECT_EQ(col.Poll(), colsr_Pending);
  EXPECT_EQ(col.TotalReceived(), 0u);
  col.BeginRead(GetTickMs(), 10);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "hello");

  p.ClosePeer();
  EXPECT_EQ(PollUntilDone(col), colsr_EndOfStream);
  EXPECT_TRUE(col.EndSeen());
}

TEST(CollectorSocket, IdleProbeReportsARestartedDeadlineOnceItPasses) {
  StreamPair p;
  MakeTcpPair(p);
  TCollectorSocket col(p.own, 1);
  col.Timeout = 150;
  const uint32_t start = GetTickMs();
  col.RestartTimeout();
  EXPECT_EQ(col.Poll(), colsr_Pending);
  const TCollectorStepResult r = PollUntilDone(col);
  const uint32_t waited = TicksElapsed(start, GetTickMs());
  EXPECT_EQ(r, colsr_TimedOut);
  EXPECT_GE(waited, 150u);
  EXPECT_EQ(col.RemainingTime(), 0u);
}

}  // namespace
