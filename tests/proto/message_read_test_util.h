// Test-only fixture pieces of the message-reader tests: a TZUVTestConn
// connected over loopback TCP to a peer descriptor that the test writes as
// the server, a client list seeded through the real list handler, and the
// loop locker with the default times. Header only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "net/obx_sock.h"
#include "proto/obx_zuv_cli_loop_locker.h"
#include "proto/obx_zuv_clients.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/support/loopback_peer.h"

namespace msgtest {

// conn connected to a fresh loopback peer; peer_fd is the server's end
// (blocking, close-on-exec). The read time-out is read_timeout_ms.
inline void ConnectLoopback(testsupport::LoopbackPeer& listener, TZUVTestConn& conn, int& peer_fd,
                            uint32_t read_timeout_ms) {
  peer_fd = -1;
  ASSERT_TRUE(listener.Listening());
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(c, -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peer_fd = listener.AcceptOne();
  ASSERT_NE(peer_fd, -1);
  ASSERT_EQ(SetNonBlocking(c), 0);
  conn.ConnectFd(c);
  TZUVLinkSettings s;
  s.ReadTimeout = read_timeout_ms;
  s.WriteTimeout = 2000;
  conn.CopySettings(s);
}

// The server's client list used by the tests: 17 (twice, the first one
// wins), 170, and an entry without an ID.
inline TZUVClientRec Client(const std::u16string& id, const std::u16string& on) {
  TZUVClientRec r;
  r.ID = id;
  r.ON = on;
  r.CT = u"Springfield";
  r.Status = 1;
  r.LO = true;
  r.ClientType = 1;
  return r;
}
inline std::vector<TZUVClientRec> SeedClients() {
  return {Client(u"17", u"N0CALL"), Client(u"170", u"OTHER"), Client(u"17", u"SECOND"),
          Client(u"", u"NOID")};
}
// The full-list payload (after its marker) of SeedClients.
inline std::string SeedListPayload() {
  const std::vector<TZUVClientRec> clients = SeedClients();
  std::string s = "xy" + std::to_string(clients.size()) + "\r\n";
  for (const TZUVClientRec& r : clients) s += clienttest::WriteClientLineTLV(r) + "\r\n";
  return s;
}

}  // namespace msgtest
