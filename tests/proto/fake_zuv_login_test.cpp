// Self-tests of the fake Zuv server's login responder and of the fake system
// manager, against a plain socket client.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/loopback_peer.h"

namespace {

using fakezuv::FakeConnection;
using fakezuv::FakeSystemManager;
using fakezuv::FakeZuvServer;
using fakezuv::LoginAnswer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using fakezuv::ManagerAnswer;
using fakezuv::ManagerAnswerKind;
using fakezuv::Millis;

// An upper limit for each wait, not a delay: a wait returns as soon as its condition holds, so
// only a failing test spends the full five seconds.
constexpr Millis kBound{5000};

// Kept without its line ending: the tests append "\r\n" when sending, and the same string then
// compares equal to the recorded request and to the first accepted line.
const std::string kRequest =
    "CT:<VX>2014004</VX><EA>joe@example.org</EA><PW>secret</PW><ON>N0CALL, Joe</ON><CL>1</CL>"
    "<BC>145.500FM #88</BC><DS>Test gateway</DS><NN>US</NN><CT>Springfield</CT><NT>TEST</NT>";
// The tests expect this request, with "@" as EA and an empty PW, to be recorded as a probe, and
// kRequest as a login.
const std::string kProbe =
    "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
    "<NN></NN><CT></CT><NT></NT>";

// Makes a blocking TCP connection to the loopback address and returns a descriptor the caller must
// close, or -1 when the connect fails.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A plain client descriptor, closed with the object.
struct Client {
  explicit Client(uint16_t port) : fd(Connect(port)) {}
  ~Client() {
    if (fd >= 0) close(fd);
  }
  bool Send(const std::string& s) { return testsupport::WriteAllFd(fd, s); }
  std::string Read(size_t n) { return testsupport::ReadExactFd(fd, n, kBound); }
  // True when nothing arrives within ms (for "the fake stays silent").
  bool SilentFor(int ms) {
    // poll returns 0 only on a time-out. A close or a reset by the peer also wakes it, so an ended
    // connection does not count as silent.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  int fd;
};

// --- Login responder -----------------------------------------------------------

struct LoginCase {
  const char* name;
  LoginAnswer answer;
  std::string client_after_answer;  // what the client sends after the two lines
  std::string expected_tail;        // what the fake sends after the two lines
  // The stage the responder must reach before its record is checked; Failed also selects the
  // checks that no network list went out.
  LoginStage stage;
  std::string control;
  std::string status;
  // Leaves out the request itself, which the loop puts in front. Empty for the failing cases,
  // where nothing after the request is accepted.
  std::vector<std::string> accepted_after_request;
};

LoginAnswer Answer(std::string second, std::vector<std::string> networks = {"TEST"}) {
  LoginAnswer a;
  a.second = std::move(second);
  a.networks = std::move(networks);
  return a;
}

TEST(FakeZuvLoginThreaded, ResponderTable) {
  const std::string ok = "<SV>2014004</SV><AL>OK</AL>";
  // The KP field makes the responder expect a control answer before anything else: 54321 is taken,
  // while a direct RX0 or the six-digit 123456 ends the login as Failed.
  const std::string kp = "<SV>2010002</SV><AL>OK</AL><KP>123456</KP>";
  // In the expected tails "\x05" and the digit are separate literals because a hex escape takes in
  // every hex digit after it: "\x051" would be the single byte 0x51. The digit is the number of
  // networks, followed by one line for each.
  const std::vector<LoginCase> cases = {
      {"ready only",
       Answer(ok),
       "RX0\r\n",
       "\x05"
       "1\r\nTEST\r\n",
       LoginStage::Done,
       "",
       "",
       {"RX0"}},
      {"status then ready",
       Answer(ok),
       "ST:2\r\nRX0\r\n",
       "\x05"
       "1\r\nTEST\r\n",
       LoginStage::Done,
       "",
       "2",
       {"ST:2", "RX0"}},
      {"two networks",
       Answer(ok, {"TEST", "Other net"}),
       "RX0\r\n",
       "\x05"
       "2\r\nTEST\r\nOther net\r\n",
       LoginStage::Done,
       "",
       "",
       {"RX0"}},
      {"control answer",
       Answer(kp),
       "54321\r\nST:1\r\nRX0\r\n",
       "\x05"
       "1\r\nTEST\r\n",
       LoginStage::Done,
       "54321",
       "1",
       {"54321", "ST:1", "RX0"}},
      {"control answer missing", Answer(kp), "RX0\r\n", "", LoginStage::Failed, "", "", {}},
      {"control answer of six digits",
       Answer(kp),
       "123456\r\n",
       "",
       LoginStage::Failed,
       "",
       "",
       {}},
      {"no control value asked",
       Answer(ok),
       "12345\r\nRX0\r\n",
       "",
       LoginStage::Failed,
       "",
       "",
       {}},
  };
  for (const LoginCase& tc : cases) {
    // Names the table row in failure messages. A failing ASSERT leaves the whole test, so later
    // rows do not run then.
    SCOPED_TRACE(tc.name);
    // A new server for each row, so the row's client is always connection 0.
    FakeZuvServer server;
    LoginResponder responder(tc.answer);
    responder.Attach(server);
    Client client(server.Port());
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(client.Send(kRequest + "\r\n"));
    const std::string lines = "2014004\r\n" + tc.answer.second + "\r\n";
    // Reads exactly the two answer lines, so that whatever follows stays in the socket for the
    // tail check below.
    EXPECT_EQ(client.Read(lines.size()), lines);
    ASSERT_TRUE(client.Send(tc.client_after_answer));
    // The record is filled while the server handles the client's lines, so it is read only after
    // the final stage is reached.
    ASSERT_TRUE(responder.WaitStage(0, tc.stage, kBound));
    if (!tc.expected_tail.empty()) {
      EXPECT_EQ(client.Read(tc.expected_tail.size()), tc.expected_tail);
    }
    const auto r = responder.Record(0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->probe);
    EXPECT_EQ(r->request, kRequest);
    EXPECT_EQ(r->control_answer, tc.control);
    EXPECT_EQ(r->status, tc.status);
    // For "status then ready" this gives kRequest, "ST:2", "RX0", in the order sent.
    std::vector<std::string> accepted = {kRequest};
    accepted.insert(accepted.end(), tc.accepted_after_request.begin(),
                    tc.accepted_after_request.end());
    EXPECT_EQ(r->accepted, accepted);
    if (tc.stage == LoginStage::Failed) {
      // One refused line ends the login: in "no control value asked" the client sends 12345 and
      // RX0, yet only one rejection is recorded.
      EXPECT_EQ(r->rejected.size(), 1u);
      EXPECT_FALSE(r->networks_sent);
      // Only the answer lines went out.
      FakeConnection* c = server.Connection(0);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->Sent().size(), 1u);
    } else {
      EXPECT_TRUE(r->ready);
      EXPECT_TRUE(r->networks_sent);
    }
  }
}

TEST(FakeZuvLoginThreaded, StatusAfterReadyIsNotTaken) {
  FakeZuvServer server;
  LoginResponder responder;
  responder.Attach(server);
  Client client(server.Port());
  ASSERT_TRUE(client.Send(kRequest + "\r\n"));
  // Skips the default answer: 7 + 2 bytes for the first line and 27 + 2 for the second make 38.
  client.Read(38);
  ASSERT_TRUE(client.Send("RX0\r\nST:1\r\n"));
  ASSERT_TRUE(responder.WaitStage(0, LoginStage::Done, kBound));
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // Done is already reached at RX0, possibly before ST:1 has come in. Without this wait the empty
  // status below could pass merely because the line was still on its way.
  ASSERT_TRUE(c->WaitLine("ST:1", kBound));
  const auto r = responder.Record(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "");
  EXPECT_EQ(r->accepted, (std::vector<std::string>{kRequest, "RX0"}));
}

TEST(FakeZuvLoginThreaded, AnswersPerConnectionAcrossReconnects) {
  FakeZuvServer server;
  LoginResponder responder;
  // Applies to connection 1 only; connections 0 and 2 get the default answer.
  responder.SetAnswerFor(1, Answer("<SV>2014004</SV><AL>WRONG</AL>"));
  responder.Attach(server);
  const std::vector<std::string> seconds = {"<SV>2014004</SV><AL>OK</AL>",
                                            "<SV>2014004</SV><AL>WRONG</AL>",
                                            "<SV>2014004</SV><AL>OK</AL>"};
  for (size_t n = 0; n < seconds.size(); ++n) {
    // Closed at the end of each pass, so pass n is a reconnect and becomes connection n.
    Client client(server.Port());
    ASSERT_TRUE(client.Send(kRequest + "\r\n"));
    const std::string lines = "2014004\r\n" + seconds[n] + "\r\n";
    EXPECT_EQ(client.Read(lines.size()), lines);
    // Reached for the WRONG answer too: the stage does not depend on what the second line says.
    ASSERT_TRUE(responder.WaitStage(n, LoginStage::AwaitReady, kBound));
  }
  EXPECT_EQ(responder.Records().size(), 3u);
}

TEST(FakeZuvLoginThreaded, ProbesOnMainAndBackupWhileALoginRuns) {
  FakeZuvServer main_server;
  FakeZuvServer backup_server;
  LoginResponder main_responder;
  LoginResponder backup_responder;
  backup_responder.SetProbeAnswer("2013002", "<SV>2013002</SV><AL>OK</AL><NT>B</NT>");
  main_responder.Attach(main_server);
  backup_responder.Attach(backup_server);

  // Stays open in mid-login while the probes run. Its answer is read before the probe connects,
  // which fixes the login as connection 0 and the probe as connection 1.
  Client login(main_server.Port());
  ASSERT_TRUE(login.Send(kRequest + "\r\n"));
  EXPECT_EQ(login.Read(38), "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n");

  Client probe_main(main_server.Port());
  ASSERT_TRUE(probe_main.Send(kProbe + "\r\n"));
  EXPECT_EQ(probe_main.Read(38), "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n");
  Client probe_backup(backup_server.Port());
  ASSERT_TRUE(probe_backup.Send(kProbe + "\r\n"));
  // Differs from the main server's answer, so a match shows which server replied.
  const std::string backup_lines = "2013002\r\n<SV>2013002</SV><AL>OK</AL><NT>B</NT>\r\n";
  EXPECT_EQ(probe_backup.Read(backup_lines.size()), backup_lines);

  ASSERT_TRUE(login.Send("RX0\r\n"));
  // Ten bytes: 0x05, "1" and a line end, then "TEST" and a line end. They show that the probe did
  // not disturb the waiting login.
  EXPECT_EQ(login.Read(10),
            "\x05"
            "1\r\nTEST\r\n");
  ASSERT_TRUE(main_responder.WaitStage(0, LoginStage::Done, kBound));
  ASSERT_TRUE(main_responder.WaitStage(1, LoginStage::Done, kBound));
  EXPECT_EQ(main_responder.ProbeCount(), 1u);
  EXPECT_EQ(backup_responder.ProbeCount(), 1u);
  EXPECT_FALSE(main_responder.Record(0)->probe);
  EXPECT_TRUE(main_responder.Record(1)->probe);
  EXPECT_EQ(main_responder.Record(1)->request, kProbe);
}

// --- Fake system manager ----------------------------------------------------------

TEST(FakeZuvManagerThreaded, AnswerTable) {
  struct Case {
    const char* name;
    ManagerAnswer answer;
    // False only for the close at accept, where the manager ends the connection without waiting
    // for a request.
    bool send_request;
    std::string expect_read;  // answer bytes, when any
    int expect_error;         // then: errno of the next read, 0 = EOF, -1 = silence, -2 = no check
  };
  // A line in a single-byte charset: bytes above 0x7f arrive as sent.
  const std::string request = "IG:<ON>\xd0\xf3\xf1</ON><EA>a@b.c</EA>";
  const std::vector<Case> cases = {
      {"word", {ManagerAnswerKind::Word, "A1B2"}, true, "A1B2\r\n", -2},
      {"nothing and close", {ManagerAnswerKind::CloseSilently, ""}, true, "", 0},
      {"silent and open", {ManagerAnswerKind::StaySilent, ""}, true, "", -1},
      {"close at accept", {ManagerAnswerKind::CloseAtAccept, ""}, false, "", 0},
      {"reset", {ManagerAnswerKind::Reset, ""}, true, "", ECONNRESET},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSystemManager manager;
    manager.SetAnswer(tc.answer);
    Client client(manager.Port());
    ASSERT_GE(client.fd, 0);
    if (tc.send_request) {
      ASSERT_TRUE(client.Send(request + "\r\n"));
      const auto r = manager.WaitRequest(0, kBound);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->line, request);
      // The line is stored without its ending, the bytes exactly as received.
      EXPECT_EQ(r->bytes, request + "\r\n");
      EXPECT_EQ(r->connection, 0u);
    }
    if (!tc.expect_read.empty()) {
      EXPECT_EQ(client.Read(tc.expect_read.size()), tc.expect_read);
    }
    if (tc.expect_error == -1) {
      EXPECT_TRUE(client.SilentFor(100));
      FakeConnection* c = manager.Server().Connection(0);
      ASSERT_NE(c, nullptr);
      // Silence at the client is not enough: the server side must also still hold the connection
      // open.
      EXPECT_FALSE(c->Ended());
    } else if (tc.expect_error >= 0) {
      pollfd p{client.fd, POLLIN, 0};
      // A close and a reset both wake poll, so the recv below does not block; a manager that does
      // neither fails here after five seconds.
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      char byte;
      errno = 0;
      const ssize_t n = recv(client.fd, &byte, 1, 0);
      // recv returns 0 after an orderly close, but -1 with ECONNRESET after a reset.
      if (tc.expect_error == 0) {
        EXPECT_EQ(n, 0);
      } else {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, tc.expect_error);
      }
    }
  }
}

TEST(FakeZuvManagerThreaded, AnswersPerConnectionAndCountsConnections) {
  FakeSystemManager manager;
  // The answer for connection 0 must survive the general answer set after it.
  manager.SetAnswerFor(0, {ManagerAnswerKind::CloseAtAccept, ""});
  manager.SetAnswer({ManagerAnswerKind::Word, "OK"});
  {
    Client first(manager.Port());
    EXPECT_EQ(first.Read(1), "");  // closed at once
  }
  for (int i = 0; i < 2; ++i) {
    Client client(manager.Port());
    ASSERT_TRUE(client.Send("DP:<EA>a@b.c</EA>\r\n"));
    EXPECT_EQ(client.Read(4), "OK\r\n");
  }
  // The index counts requests, not connections. Connection 0 sent none, so request 1 came in on
  // connection 2.
  ASSERT_TRUE(manager.WaitRequest(1, kBound));
  const auto requests = manager.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1u);
  EXPECT_EQ(requests[1].connection, 2u);
  EXPECT_LE(requests[0].time, requests[1].time);
  // The connection closed at accept counts too, though it left no request.
  EXPECT_EQ(manager.ConnectionTimes().size(), 3u);
  EXPECT_EQ(manager.MaxConnectionsPerSecond(), 3u);
}

}  // namespace
