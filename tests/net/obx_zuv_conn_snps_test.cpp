// The socket connection without a peer thread: a new connection's state,
// connect failures (refused port, unknown name, TCP_NODELAY), the
// send-size rule and the wake-only wait.
#include "net/obx_zuv_conn_snps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/types/obx_zuv_exception.h"
#include "tests/net/zuv_conn_snps_util.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_fixtures.h"

namespace {

using namespace snpstest;

void Configure(TZUVConnection& c, const std::u16string& host, uint16_t port) {
  TZUVLinkSettings s;
  s.ConnectTimeout = 5000;
  s.ProxyConnectTimeout = 5000;
  s.ReadTimeout = 5000;
  s.WriteTimeout = 5000;
  s.PreferIPV4 = 1;
  s.ProxyCharsetName = u"UTF-8";
  c.CopySettings(s);
  c.SetHost(host);
  c.SetPort(port);
}

// Makes the TCP_NODELAY step fail as the system would refuse it.
class TNoDelayFails : public TZUVConnSNPS {
 public:
  using TZUVConnSNPS::TZUVConnSNPS;

 protected:
  int32_t EnableNoDelay() override { return 22; }
};

TEST(ZuvConnSnps, NewConnectionIsClosed) {
  TZUVConnSNPS c(true);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(c.PeerText(), u"");
  EXPECT_EQ(c.LinkSettings().ReadTimeout, 8000u);
  int32_t count = 7;
  EXPECT_EQ(c.Send("x", 0, count), zior_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(c.WaitWake(0), wr_Timeout);
  c.Wake();
  EXPECT_EQ(c.WaitWake(1000), wr_Interrupt);
  c.Close();
}

TEST(ZuvConnSnps, ConnectFailures) {
  const uint16_t closed = testsupport::FreeLoopbackPort({"127.0.0.1"});
  struct Case {
    std::u16string host;
    uint16_t port;
    std::string message;
  };
  const Case cases[] = {
      {u"127.0.0.1", closed, "Socket error (111): Connection refused"},
      {u"nosuchhost.invalid", 10024, "Socket error: Host not found"},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " " + c.message);
      TZUVConnSNPS conn(true);
      Configure(conn, c.host, c.port);
      bool connected = false;
      conn.SetOnConnected([&connected] { connected = true; });
      if (mode == Mode::Blocking) {
        const Raised r = Catch([&] { conn.Connect(); });
        EXPECT_EQ(r.cls, "ConnectError");
        EXPECT_EQ(r.message, c.message);
      } else {
        // The staged caller turns the failure into its own message.
        EXPECT_EQ(DriveStaged(conn), acr_Failed);
        EXPECT_NE(conn.LastErrorCode(), 0);
        conn.Close();
      }
      EXPECT_FALSE(conn.IsOpen());
      EXPECT_FALSE(connected);
    }
  }
}

TEST(ZuvConnSnps, NoDelayFailureClosesAndRaises) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TNoDelayFails conn(true);
  Configure(conn, u"127.0.0.1", peer.Port());
  bool connected = false;
  conn.SetOnConnected([&connected] { connected = true; });
  const Raised r = Catch([&] { conn.Connect(); });
  EXPECT_EQ(r.cls, "ConnectError");
  EXPECT_EQ(r.message, "SynaSock.TcpNoDelay: Socket error (22): Invalid argument");
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_FALSE(connected);
}

TEST(ZuvConnSnps, WaitWakeRefusesWhileTheSocketIsRegistered) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TZUVConnSNPS conn(true);
  Configure(conn, u"127.0.0.1", peer.Port());
  conn.Connect();
  ASSERT_TRUE(conn.IsOpen());
  EXPECT_THROW(conn.WaitWake(0), EWaiterTooManyResources);
  conn.Close();
  EXPECT_EQ(conn.WaitWake(0), wr_Timeout);
}

TEST(ZuvConnSnps, ShutdownStopsTheSocket) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TZUVConnSNPS conn(false);
  Configure(conn, u"127.0.0.1", peer.Port());
  conn.Connect();
  conn.Shutdown();
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_TRUE(conn.Socket().StopFlag.load());
  // The next connect starts afresh.
  conn.Connect();
  EXPECT_TRUE(conn.IsOpen());
  conn.Close();
}

}  // namespace

// The protocol thread polls an idle socket on every pass: finding it empty
// again and again must not build an error text each time.
TEST(ZuvConnSnps, RepeatedEmptyReadsAllocateNothing) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TZUVConnSNPS c(false);
  Configure(c, u"127.0.0.1", peer.Port());
  c.Connect();
  ASSERT_TRUE(c.IsOpen());
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);
  char buf[64];
  int32_t count = -1;
  ASSERT_EQ(c.Recv(buf, sizeof buf, count), zior_OK);  // the first builds its text
  EXPECT_EQ(count, 0);
  EXPECT_EQ(c.BytesAvailable(), 0);
  const long before = testsupport::AllocCount();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(c.Recv(buf, sizeof buf, count), zior_OK);
    ASSERT_EQ(count, 0);
    ASSERT_EQ(c.BytesAvailable(), 0);
  }
  EXPECT_EQ(testsupport::AllocCount() - before, 0);
  // A byte in between still reads, and the empty reads after it stay free.
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_TRUE(c.WaitReadable(5000) == wr_Descriptor);
  ASSERT_EQ(c.Recv(buf, sizeof buf, count), zior_OK);
  EXPECT_EQ(count, 1);
  const long after_byte = testsupport::AllocCount();
  ASSERT_EQ(c.Recv(buf, sizeof buf, count), zior_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(testsupport::AllocCount() - after_byte, 0);
  c.Close();
  ::close(fd);
}
