/*
 * Exercises the blocking socket class and its TLS plug-in slot against real kernel sockets on
 * loopback, checking results both through the class and by asking the descriptor directly with
 * getsockopt, fcntl and ioctl. Most transfer tests use a fixture that pairs a connected client
 * with a raw accepted descriptor, so the test decides exactly which bytes arrive and when.
 * StatusLog records the status hook, letting tests compare the order and text of reported steps.
 * Errors are mostly read from LastError with RaiseExcept off; a few tests leave it on to check the
 * exception. Cases that depend on IPv6 or on kernel queue behaviour skip themselves where the
 * system lacks it.
 */
#include "net/obx_snps_blcksock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/obx_types.h"
#include "net/obx_sock.h"
#include "tests/net/blcksock_test_socket.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;
using testsupport::LoopbackPeer;
using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 149.9 ms reads as 149. Lower bounds in the tests
// therefore sit a little under the requested time-out, such as 140 for 150.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Widens byte by byte without decoding, so it is right only for ASCII such as addresses, port
// digits and plain host names.
std::u16string U(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

int GetIntOption(int fd, int level, int name) {
  // The start value of -1 differs from the 0 and 1 of a switch option, so a failed getsockopt
  // can't pass for a real setting. EXPECT is used because ASSERT can't appear in a function that
  // returns a value.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// Asks the kernel rather than the socket object, so a test can tell when NonBlockMode() and the
// real descriptor disagree. For a closed descriptor fcntl returns -1, which has every bit set, so
// the answer is then true.
bool HandleNonBlocking(int fd) {
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Records what OnStatus is told.
struct StatusLog {
  std::vector<std::pair<THookSocketReason, std::u16string>> events;
  // The hook keeps a pointer to this log, so the log must stay at the same address and outlive the
  // socket. Attaching replaces any OnStatus handler set before.
  void Attach(TBlockSocket& s) {
    s.OnStatus = [this](TBlockSocket*, THookSocketReason r, const std::u16string& v) {
      events.emplace_back(r, v);
    };
  }
  // Keeps the order of arrival and any repeats, so a test can check how often a step was reported
  // as well as its text. An empty result means the reason never came up.
  std::vector<std::u16string> Values(THookSocketReason reason) const {
    std::vector<std::u16string> out;
    for (const auto& e : events) {
      if (e.first == reason) out.push_back(e.second);
    }
    return out;
  }
};

// A client socket connected to a loopback listener, and the raw accepted
// descriptor as its peer (written and read by the test itself).
class BlockSocketPair : public ::testing::Test {
 protected:
  // One thread can play both sides because the kernel completes the handshake from the listen
  // queue: Connect returns before AcceptOne is called. RaiseExcept goes off first so that a failed
  // connect shows up in LastError instead of an exception.
  void SetUp() override {
    ASSERT_TRUE(peer_.Listening());
    client_.RaiseExcept = false;
    client_.Connect(peer_.HostU(), peer_.PortU());
    ASSERT_EQ(client_.LastError(), 0);
    server_ = peer_.AcceptOne();
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    // A test that closes server_ itself must set it to -1 afterwards. Otherwise this would close
    // the number a second time, and it may by then belong to another descriptor.
    if (server_ >= 0) close(server_);
  }
  void PeerWrite(const std::string& bytes) { ASSERT_TRUE(testsupport::WriteAllFd(server_, bytes)); }
  // Waits until the client's system buffer holds n bytes, so that one read
  // takes them as one packet.
  void WaitPending(int n) {
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      int count = 0;
      // FIONREAD counts what the kernel still holds, not what the client has already taken into
      // its own buffer. After "AB\r\nCD" was read in one go, waiting for the 3 bytes of "EF\r"
      // needs n = 3, not 5.
      return ioctl(client_.Handle(), FIONREAD, &count) == 0 && count >= n;
    }));
  }

  // Members are destroyed in reverse order, so the client closes first, then the log goes, and the
  // listener last.
  LoopbackPeer peer_{"127.0.0.1"};
  StatusLog log_;  // outlives client_, whose hook writes into it
  TTestTcpSocket client_;
  int server_ = -1;
};

// ---- TLS slot ------------------------------------------------------------

TEST(SSLNone, EveryTlsOperationFails) {
  TTestTcpSocket socket;
  std::unique_ptr<TCustomSSL> ssl = SSLNoneClass()(&socket);
  // The factory returns a base pointer, so the cast is what proves that the concrete plug-in is
  // TSSLNone.
  ASSERT_NE(dynamic_cast<TSSLNone*>(ssl.get()), nullptr);
  EXPECT_EQ(ssl->Socket(), &socket);
  EXPECT_FALSE(ssl->SSLEnabled());
  EXPECT_EQ(ssl->LastError(), 0);
  EXPECT_EQ(ssl->LastErrorDesc(), u"");

  const char16_t kText[] = u"SSL/TLS support is not compiled!";
  char buf[4] = {};
  // The lambdas capture the ssl variable by reference, not the object in it, so after the swap
  // below they act on the new plug-in. WaitingData is the odd one out: its return value of 0 looks
  // harmless, and only LastError shows the failure.
  const std::vector<std::pair<const char*, std::function<bool()>>> failing = {
      {"Connect", [&] { return !ssl->Connect(); }},
      {"Accept", [&] { return !ssl->Accept(); }},
      {"Shutdown", [&] { return !ssl->Shutdown(); }},
      {"BiShutdown", [&] { return !ssl->BiShutdown(); }},
      {"SendBuffer", [&] { return ssl->SendBuffer(buf, 4) == -1; }},
      {"RecvBuffer", [&] { return ssl->RecvBuffer(buf, 4) == -1; }},
      {"WaitingData", [&] { return ssl->WaitingData() == 0; }},
  };
  for (const auto& op : failing) {
    // A new plug-in for each operation starts with LastError 0, so the -1 checked below must come
    // from this operation and can't be left over from the one before.
    std::unique_ptr<TCustomSSL> fresh = SSLNoneClass()(&socket);
    ssl.swap(fresh);
    EXPECT_TRUE(op.second()) << op.first;
    EXPECT_EQ(ssl->LastError(), -1) << op.first;
    EXPECT_EQ(ssl->LastErrorDesc(), kText) << op.first;
  }

  // Queries answer with neutral values: empty texts and zeros, except the serial number, which is
  // -1.
  EXPECT_EQ(ssl->GetSSLVersion(), u"");
  EXPECT_EQ(ssl->GetPeerSubject(), u"");
  EXPECT_EQ(ssl->GetPeerIssuer(), u"");
  EXPECT_EQ(ssl->GetPeerName(), u"");
  EXPECT_EQ(ssl->GetPeerFingerprint(), u"");
  EXPECT_EQ(ssl->GetCertInfo(), u"");
  EXPECT_EQ(ssl->GetCipherName(), u"");
  EXPECT_EQ(ssl->GetPeerSerialNo(), -1);
  EXPECT_EQ(ssl->GetCipherBits(), 0);
  EXPECT_EQ(ssl->GetCipherAlgBits(), 0);
  EXPECT_EQ(ssl->GetVerifyCert(), 0);
  EXPECT_FALSE(ssl->CreateSelfSignedCert(u"host"));
  EXPECT_EQ(ssl->LibVersion(), u"Without SSL support");
  EXPECT_EQ(ssl->LibName(), u"ssl_none");

  // The base class leaves both names empty, which shows that the texts above come from TSSLNone
  // itself.
  TCustomSSL base(&socket);
  EXPECT_EQ(base.LibVersion(), u"");
  EXPECT_EQ(base.LibName(), u"");
}

TEST(SSLNone, DefaultsAndAssign) {
  // The settings can be held by a plug-in without a socket, which is how this one serves as a
  // plain source for Assign.
  TCustomSSL source(nullptr);
  EXPECT_EQ(source.SSLType, LT_all);
  EXPECT_EQ(source.CertComplianceLevel, -1);
  EXPECT_FALSE(source.VerifyCert);
  EXPECT_EQ(source.KeyPassword, u"");
  EXPECT_EQ(source.PFX, "");
  EXPECT_EQ(source.SNIHost, u"");
  EXPECT_FALSE(source.OnVerifyCert);

  // The values all differ from one another, so if Assign mixed up two fields, such as Certificate
  // and CertificateFile, a check below would fail. A field added to Assign needs a line here and
  // one among the checks.
  source.SSLType = LT_TLSv1_2;
  source.KeyPassword = u"kp";
  source.Ciphers = u"ci";
  source.CertificateFile = u"cf";
  source.PrivateKeyFile = u"pkf";
  source.Certificate = "cert";
  source.PrivateKey = "pk";
  source.PFX = "pfx";
  source.PFXfile = u"pfxf";
  source.CertCA = "ca";
  source.CertCAFile = u"caf";
  source.TrustCertificate = "tc";
  source.TrustCertificateFile = u"tcf";
  source.VerifyCert = true;
  source.Username = u"user";
  source.Password = u"pass";
  source.SSHChannelType = u"t";
  source.SSHChannelArg1 = u"a1";
  source.SSHChannelArg2 = u"a2";
  source.CertComplianceLevel = 3;
  source.SNIHost = u"sni";

  TTestTcpSocket socket;
  TSSLNone copy(&socket);
  copy.Assign(source);
  // Assign carries over settings but not the owner: source has a null socket, and the copy must
  // still point to its own.
  EXPECT_EQ(copy.Socket(), &socket);
  EXPECT_EQ(copy.SSLType, LT_TLSv1_2);
  EXPECT_EQ(copy.KeyPassword, u"kp");
  EXPECT_EQ(copy.Ciphers, u"ci");
  EXPECT_EQ(copy.CertificateFile, u"cf");
  EXPECT_EQ(copy.PrivateKeyFile, u"pkf");
  EXPECT_EQ(copy.Certificate, "cert");
  EXPECT_EQ(copy.PrivateKey, "pk");
  EXPECT_EQ(copy.PFX, "pfx");
  EXPECT_EQ(copy.PFXfile, u"pfxf");
  EXPECT_EQ(copy.CertCA, "ca");
  EXPECT_EQ(copy.CertCAFile, u"caf");
  EXPECT_EQ(copy.TrustCertificate, "tc");
  EXPECT_EQ(copy.TrustCertificateFile, u"tcf");
  EXPECT_TRUE(copy.VerifyCert);
  EXPECT_EQ(copy.Username, u"user");
  EXPECT_EQ(copy.Password, u"pass");
  EXPECT_EQ(copy.SSHChannelType, u"t");
  EXPECT_EQ(copy.SSHChannelArg1, u"a1");
  EXPECT_EQ(copy.SSHChannelArg2, u"a2");
  EXPECT_EQ(copy.CertComplianceLevel, 3);
  EXPECT_EQ(copy.SNIHost, u"sni");
}

// A socket that makes its plug-in through the factory it is given.
class TPluggedSocket : public TTestTcpSocket {
 public:
  // The base socket is fully constructed when ssl_ is initialised, so the factory receives a
  // pointer to a live TBlockSocket. As a member of the derived class, ssl_ is also destroyed
  // before that base, so the plug-in is gone before the socket it points to.
  explicit TPluggedSocket(const TSSLClass& ssl_class) : ssl_(ssl_class(this)) {}
  TCustomSSL& SSL() { return *ssl_; }

 private:
  std::unique_ptr<TCustomSSL> ssl_;
};

TEST(SSLNone, SocketCreatesItsPluginThroughTheFactory) {
  int made = 0;
  // TSSLClass accepts a lambda with captured state, so the factory can count its calls. A count of
  // 1 shows that the socket asks for its plug-in once, at construction.
  const TSSLClass counting = [&made](TBlockSocket* s) -> std::unique_ptr<TCustomSSL> {
    ++made;
    return std::make_unique<TSSLNone>(s);
  };
  TPluggedSocket socket(counting);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(socket.SSL().Socket(), &socket);
  EXPECT_EQ(socket.SSL().LibName(), u"ssl_none");
}

// ---- Defaults and error texts ---------------------------------------------

TEST(BlockSocket, Defaults) {
  // Built from the base class with no address given, so nothing here opens a handle. RaiseExcept
  // is on by default, which is why most other tests switch it off before the first call that may
  // fail.
  TBlockSocket s;
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_EQ(s.Tag, 0u);
  EXPECT_EQ(s.Owner, nullptr);
  EXPECT_TRUE(s.RaiseExcept);
  EXPECT_FALSE(s.NonBlockMode());
  EXPECT_FALSE(s.TcpNoDelay());
  EXPECT_EQ(s.MaxLineLength, 0);
  EXPECT_EQ(s.MaxSendBandwidth, 0u);
  EXPECT_EQ(s.MaxRecvBandwidth, 0u);
  EXPECT_FALSE(s.ConvertLineEnd);
  EXPECT_FALSE(s.Bound());
  EXPECT_EQ(s.Family(), SF_Any);
  EXPECT_FALSE(s.IP6Used());
  EXPECT_TRUE(s.PreferIP4);
  EXPECT_FALSE(s.OnlyPrefered);
  EXPECT_TRUE(s.InterPacketTimeout);
  EXPECT_EQ(s.RecvCounter(), 0u);
  EXPECT_EQ(s.SendCounter(), 0u);
  EXPECT_EQ(s.SendMaxChunk, 65536);
  EXPECT_FALSE(s.StopFlag.load());
  EXPECT_EQ(s.NonblockSendTimeout, 15000);
  EXPECT_EQ(s.HeartbeatRate, 0);
  EXPECT_EQ(s.ConnectionTimeout, 0);
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.LastErrorText(), u"");
  EXPECT_EQ(s.SocketTypeCode(), 0);
  EXPECT_EQ(s.SocketProtocolCode(), 0);
  // One call sets both directions; the two limits can still be changed separately through their
  // fields.
  s.SetMaxBandwidth(1234);
  EXPECT_EQ(s.MaxSendBandwidth, 1234u);
  EXPECT_EQ(s.MaxRecvBandwidth, 1234u);
}

TEST(BlockSocket, ErrorTextTable) {
  // Positive codes are mostly the Linux errno numbers, but 2 and 3 carry resolver texts instead of
  // the usual errno meanings. Negative codes are the library's own, such as the -7 that failed
  // name lookups report. The last three entries have no text of their own and check the fallback,
  // which puts the number in brackets, sign included.
  const std::pair<int32_t, const char16_t*> table[] = {
      {0, u""},
      {2, u"Non authoritative - host not found"},
      {3, u"Non recoverable error"},
      {4, u"Interrupted system call"},
      {9, u"Bad file descriptor"},
      {11, u"Operation would block"},
      {13, u"Permission denied"},
      {14, u"Bad address"},
      {22, u"Invalid argument"},
      {24, u"Too many open files"},
      {36, u"File name is too long"},
      {39, u"Directory is not empty"},
      {40, u"Too many levels of symbolic links"},
      {66, u"Too many levels of remote in path"},
      {87, u"Too many users"},
      {88, u"Socket operation on nonsocket"},
      {89, u"Destination address required"},
      {90, u"Message too long"},
      {91, u"Protocol wrong type for Socket"},
      {92, u"Protocol not available"},
      {93, u"Protocol not supported"},
      {94, u"Socket not supported"},
      {95, u"Operation not supported on Socket"},
      {96, u"Protocol family not supported"},
      {97, u"Address family not supported"},
      {98, u"Address already in use"},
      {99, u"Can't assign requested address"},
      {100, u"Network is down"},
      {101, u"Network is unreachable"},
      {102, u"Network dropped connection on reset"},
      {103, u"Software caused connection abort"},
      {104, u"Connection reset by peer"},
      {105, u"No Buffer space available"},
      {106, u"Socket is already connected"},
      {107, u"Socket is not connected"},
      {108, u"Can't send after Socket shutdown"},
      {109, u"Too many references:can't splice"},
      {110, u"Connection timed out"},
      {111, u"Connection refused"},
      {112, u"Host is down"},
      {113, u"No route to host"},
      {114, u"Operation already in progress"},
      {115, u"Operation now in progress"},
      {116, u"Stale NFS file handle"},
      {122, u"Disk quota exceeded"},
      {-1, u"Too many processes"},
      {-2, u"Network subsystem is unusable"},
      {-3, u"Winsock DLL cannot support this application"},
      {-4, u"Winsock not initialized"},
      {-5, u"Disconnect"},
      {-6, u"Valid name, no data record of requested type"},
      {-7, u"Host not found"},
      {4711, u"Other socket error (4711)"},
      {1, u"Other socket error (1)"},
      {-8, u"Other socket error (-8)"},
  };
  for (const auto& entry : table) {
    EXPECT_EQ(TBlockSocket::ErrorTextOfCode(entry.first), entry.second) << entry.first;
  }
}

// ---- Connect, listen, accept ------------------------------------------------

class ConnectListenAccept : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectListenAccept, AddressesPortsAndHandles) {
  const std::string host = GetParam();
  // The host text is both the address to use and the text expected back from the address getters,
  // so a new parameter has to be written in its canonical form.
  const bool v6 = host == "::1";
  TTestTcpSocket server;
  server.RaiseExcept = false;
  // Port 0 lets the kernel pick a free port, so parallel runs don't collide. The chosen number is
  // read back through LocalPortNumber.
  server.Bind(U(host), u"0");
  if (v6 && server.LastError() != 0) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(server.LastError(), 0);
  EXPECT_TRUE(server.Bound());
  server.Listen();
  ASSERT_EQ(server.LastError(), 0);
  const int32_t port = server.LocalPortNumber();
  ASSERT_GT(port, 0);
  EXPECT_EQ(server.LocalAddressText(), U(host));
  EXPECT_EQ(server.IP6Used(), v6);
  EXPECT_TRUE(testsupport::IsCloseOnExec(server.Handle()));

  // Declared before the client so that it is destroyed after it, since closing the client still
  // calls the hook.
  StatusLog log;
  TTestTcpSocket client;
  client.RaiseExcept = false;
  log.Attach(client);
  const std::u16string port_text = U(std::to_string(port));
  client.Connect(U(host), port_text);
  ASSERT_EQ(client.LastError(), 0);
  EXPECT_TRUE(testsupport::IsCloseOnExec(client.Handle()));
  EXPECT_EQ(client.IP6Used(), v6);
  EXPECT_EQ(client.RemoteAddressText(), U(host));
  EXPECT_EQ(client.RemoteAddressTextA(), host);
  EXPECT_EQ(client.RemotePortNumber(), port);
  EXPECT_EQ(client.LocalAddressText(), U(host));
  // The IPv4 literal needs the s suffix because it contains zero bytes: as a plain C string it
  // would end after the first byte and have length 1 instead of 4. The IPv6 form is fifteen zero
  // bytes followed by 1, sixteen in all.
  const std::string loopback_bytes = v6 ? std::string(15, '\0') + "\x01" : "\x7f\x00\x00\x01"s;
  EXPECT_EQ(client.RemoteAddressBytes(), loopback_bytes);
  EXPECT_EQ(client.LocalAddressBytes(), loopback_bytes);

  // The steps the client reported, in order.
  const std::vector<std::pair<THookSocketReason, std::u16string>> expected = {
      {HR_ResolvingBegin, U(host) + u":" + port_text},
      {HR_ResolvingEnd, U(host) + u"," + port_text},
      {HR_SocketCreate, v6 ? u"IPv6" : u"IPv4"},
      {HR_Connect, U(host) + u":" + port_text},
  };
  EXPECT_EQ(log.events, expected);

  const int32_t accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(testsupport::IsCloseOnExec(accepted));
  // The listening socket holds the address of the peer it accepted.
  EXPECT_EQ(server.RemoteAddressText(), U(host));
  EXPECT_EQ(server.RemotePortNumber(), client.LocalPortNumber());

  TTestTcpSocket conn;
  conn.RaiseExcept = false;
  // The new object has to work out family, addresses and ports from the descriptor alone. An
  // accepted connection shares the listener's port, so its local port is the listening one and its
  // remote port is the client's own.
  conn.AdoptHandle(accepted);
  EXPECT_EQ(conn.Handle(), accepted);
  EXPECT_EQ(conn.IP6Used(), v6);
  EXPECT_EQ(conn.LocalPortNumber(), port);
  EXPECT_EQ(conn.RemotePortNumber(), client.LocalPortNumber());
  EXPECT_EQ(conn.RemoteAddressBytes(), loopback_bytes);

  client.SendString("hello\r\n");
  EXPECT_EQ(conn.RecvString(5000), "hello");
  conn.SendString("back\r\n");
  EXPECT_EQ(client.RecvString(5000), "back");
  // The counters include the line ends that RecvString strips: "hello\r\n" is 7 bytes and
  // "back\r\n" is 6.
  EXPECT_EQ(client.SendCounter(), 7u);
  EXPECT_EQ(client.RecvCounter(), 6u);

  log.events.clear();
  client.CloseSocket();
  EXPECT_EQ(client.Handle(), -1);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].first, HR_SocketClose);
  // The peer sees the close.
  EXPECT_EQ(conn.RecvString(5000), "");
  // The client closed in an orderly way with nothing left unread, so the kernel reports a plain
  // end of data. The class turns that into 104, so callers see one code for an ended connection.
  EXPECT_EQ(conn.LastError(), 104);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectListenAccept, ::testing::Values("127.0.0.1", "::1"));

TEST(BlockSocket, MappedIPv4PeerOfADualStackListenerReadsAsIPv4) {
  TTestTcpSocket server;
  server.RaiseExcept = false;
  // Both settings come before Bind because the kernel doesn't let the IPv6-only flag change on a
  // bound socket.
  server.SetIPv6Only(false);
  server.SetFamily(SF_IP6);
  server.Bind(u"::", u"0");
  if (server.LastError() != 0) GTEST_SKIP() << "no IPv6 here";
  server.Listen();
  ASSERT_EQ(server.LastError(), 0);
  TTestTcpSocket client;
  client.RaiseExcept = false;
  // Where the IPv4 attempt is silently dropped, this bounds the wait so that the test can skip
  // instead of hanging.
  client.ConnectionTimeout = 5000;
  client.Connect(u"127.0.0.1", U(std::to_string(server.LocalPortNumber())));
  if (client.LastError() != 0) GTEST_SKIP() << "no dual-stack listening here";
  TTestTcpSocket conn;
  conn.AdoptHandle(server.Accept());
  EXPECT_TRUE(conn.IP6Used());
  EXPECT_EQ(conn.RemoteAddressText(), u"127.0.0.1");
  EXPECT_EQ(conn.RemoteAddressBytes(), "\x7f\x00\x00\x01"s);
}

TEST(BlockSocket, BindWildcardPortZeroWithoutHandleDoesNothing) {
  StatusLog log;
  TTestTcpSocket s;
  log.Attach(s);
  // RaiseExcept is left on, so an error in either call would throw and fail the test. Leaving the
  // handle at -1 also keeps the family open for whatever call comes next.
  s.Bind(u"0.0.0.0", u"0");
  s.Bind(u"::0", u"0");
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_TRUE(log.events.empty());
}

TEST(BlockSocket, BindFailures) {
  LoopbackPeer taken("127.0.0.1");
  ASSERT_TRUE(taken.Listening());
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.Bind(taken.HostU(), taken.PortU());
  EXPECT_EQ(s.LastError(), EADDRINUSE);
  EXPECT_EQ(s.LastErrorText(), u"Address already in use");
  EXPECT_FALSE(s.Bound());

  // A name that does not resolve is reported as such.
  TTestTcpSocket t;
  t.RaiseExcept = false;
  // The .invalid domain is reserved and never resolves. Lookup fails before a handle is created,
  // hence the -1 below, and the code is the library's -7 rather than an errno value.
  t.Bind(u"nosuchhost.invalid", u"0");
  EXPECT_EQ(t.LastError(), -7);
  EXPECT_EQ(t.Handle(), -1);
}

TEST(BlockSocket, ConnectToAClosedPortIsRefused) {
  // A bound socket that does not listen: its port stays ours and refuses.
  TTestTcpSocket holder;
  holder.RaiseExcept = false;
  holder.Bind(u"127.0.0.1", u"0");
  ASSERT_EQ(holder.LastError(), 0);
  const std::u16string port = U(std::to_string(holder.LocalPortNumber()));

  // Connecting without a time-out and with one are separate cases, since a timed connect has to
  // put the handle in non-blocking mode for a while. Both must end with the same error and the
  // handle back in blocking mode.
  for (int32_t timeout : {0, 2000}) {
    StatusLog log;
    TTestTcpSocket s;
    s.RaiseExcept = false;
    log.Attach(s);
    s.ConnectionTimeout = timeout;
    s.Connect(u"127.0.0.1", port);
    EXPECT_EQ(s.LastError(), ECONNREFUSED) << timeout;
    EXPECT_EQ(s.LastErrorText(), u"Connection refused");
    EXPECT_FALSE(s.NonBlockMode());
    // This also shows that the handle is still open after the refused connect, because
    // HandleNonBlocking returns true for a closed one.
    EXPECT_FALSE(HandleNonBlocking(s.Handle()));
    // Exactly one error event is expected, and HR_Connect is kept for a connect that succeeded.
    EXPECT_EQ(log.Values(HR_Error), std::vector<std::u16string>{SocketErrorText(ECONNREFUSED)});
    EXPECT_TRUE(log.Values(HR_Connect).empty());
  }

  TTestTcpSocket raising;
  try {
    raising.Connect(u"127.0.0.1", port);
    FAIL() << "no exception";
  } catch (const ESynapseError& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(e.ErrorMessage(), std::string(strerror(ECONNREFUSED)));
    // For a system error the text holds the number in brackets and the strerror text, so the
    // expected string is built with strerror too.
    EXPECT_EQ(std::string(e.what()), "Socket error (111): " + std::string(strerror(ECONNREFUSED)));
  }
}

TEST(BlockSocket, UnresolvableNamesFailWithHostNotFound) {
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.Connect(u"nosuchhost.invalid", u"80");
  EXPECT_EQ(s.LastError(), -7);
  EXPECT_EQ(s.LastErrorText(), u"Host not found");
  EXPECT_EQ(s.Handle(), -1);

  // The old entry proves that the list is emptied even when the lookup fails, so a caller can't
  // mistake earlier results for new ones.
  std::vector<std::u16string> list = {u"stale"};
  s.ResolveAllAddresses(u"nosuchhost.invalid", list);
  EXPECT_TRUE(list.empty());
  // Without this reset the -7 checked next could be the one left by the call before.
  s.ClearLastError();
  EXPECT_EQ(s.ResolveFirstAddress(u"nosuchhost.invalid"), u"");
  EXPECT_EQ(s.LastError(), -7);

  TTestTcpSocket raising;
  try {
    raising.Connect(u"nosuchhost.invalid", u"80");
    FAIL() << "no exception";
  } catch (const ESynapseError& e) {
    EXPECT_EQ(e.ErrorCode(), -7);
    // Unlike the refused connect, where 111 appears in the message, the library's own code -7 is
    // left out of the text and has to be read from ErrorCode().
    EXPECT_STREQ(e.what(), "Socket error: Host not found");
  }
}

TEST(BlockSocket, ResolutionForTheSocketFamily) {
  TTestTcpSocket s;
  std::vector<std::u16string> list;
  // The name is matched without regard to case, and IPv4 comes first because PreferIP4 is on by
  // default. The later calls reuse the same list, which shows that each lookup replaces the
  // contents instead of appending.
  s.ResolveAllAddresses(u"LOCALHOST", list);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"127.0.0.1", u"::1"}));
  s.SetFamily(SF_IP4);
  s.ResolveAllAddresses(u"localhost", list);
  EXPECT_EQ(list, std::vector<std::u16string>{u"127.0.0.1"});
  EXPECT_EQ(s.ResolveFirstAddress(u"localhost"), u"127.0.0.1");
  s.SetFamily(SF_IP6);
  s.ResolveAllAddresses(u"localhost", list);
  EXPECT_EQ(list, std::vector<std::u16string>{u"::1"});
  EXPECT_EQ(s.ResolvePortNumber(u"http"), 80);
  EXPECT_EQ(s.ResolvePortNumber(u"10022"), 10022);
  // These are the Arabic-Indic digits for 10. They are digits in Unicode but must not count as a
  // port number, so the result is 0.
  EXPECT_EQ(s.ResolvePortNumber(u"\u0661\u0660"), 0);
}

TEST(BlockSocket, LocalHostName) {
  char name[256] = {};
  // Passing one byte less than the size leaves the last byte zero, so the name is terminated even
  // if the system cuts it short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  TBlockSocket s;
  EXPECT_EQ(s.LocalHostName(), name[0] != 0 ? U(name) : u"127.0.0.1");
}

TEST(BlockSocket, ConnectWithTimeoutRestoresBlockingMode) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  // The mode the caller chose must survive the timed connect, whichever it was. Even in
  // non-blocking mode Connect returns with the connection made, not merely in progress.
  for (bool non_blocking : {false, true}) {
    TTestTcpSocket s;
    s.RaiseExcept = false;
    s.ConnectionTimeout = 3000;
    if (non_blocking) s.SetNonBlockMode(true);
    s.Connect(peer.HostU(), peer.PortU());
    ASSERT_EQ(s.LastError(), 0);
    EXPECT_EQ(s.NonBlockMode(), non_blocking);
    EXPECT_EQ(HandleNonBlocking(s.Handle()), non_blocking);
    const int fd = peer.AcceptOne();
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// A listener with backlog 0 that never accepts: once its queue is full,
// further SYNs are dropped and a connect to it hangs.
TEST(BlockSocket, ConnectToASilentPeerTimesOutWithBlockingModeKept) {
  LoopbackPeer peer("127.0.0.1", 0);
  ASSERT_TRUE(peer.Listening());
  std::vector<int> fillers;
  bool full = false;
  // Each filler either connects or stays pending. The first one that isn't writable within 500 ms
  // shows that the queue is full, and the descriptors stay open so that it remains full for the
  // real attempts.
  for (int i = 0; i < 8 && !full; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd p{fd, POLLOUT, 0};
    full = poll(&p, 1, 500) == 0;
  }
  if (!full) {
    for (int fd : fillers) close(fd);
    GTEST_SKIP() << "the accept queue never filled: SYNs are not dropped here";
  }
  for (bool non_blocking : {false, true}) {
    TTestTcpSocket s;
    s.RaiseExcept = false;
    s.ConnectionTimeout = 2000;
    if (non_blocking) s.SetNonBlockMode(true);
    const auto start = Clock::now();
    s.Connect(peer.HostU(), peer.PortU());
    const int64_t spent = MillisSince(start);
    EXPECT_EQ(s.LastError(), 110);
    EXPECT_EQ(s.LastErrorText(), u"Connection timed out");
    EXPECT_GE(spent, 1900);
    // The upper bound is generous for slow machines but far below the roughly two minutes that
    // Linux by default takes to give up by itself, so passing it shows that ConnectionTimeout
    // ended the wait.
    EXPECT_LT(spent, 15000);
    EXPECT_EQ(s.NonBlockMode(), non_blocking);
    EXPECT_EQ(HandleNonBlocking(s.Handle()), non_blocking);
  }
  for (int fd : fillers) close(fd);
}

TEST(BlockSocket, FamilyComesFromTheTextBeforeTheFirstHandle) {
  LoopbackPeer peer6("::1");
  if (!peer6.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.Connect(u"::1", peer6.PortU());
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_TRUE(s.IP6Used());

  // An IPv4 text makes an IPv4 handle even when IPv6 is preferred.
  LoopbackPeer peer4("127.0.0.1");
  TTestTcpSocket t;
  t.RaiseExcept = false;
  // The preference matters for names that have addresses of both families; a numeric address has
  // just one, so its text decides.
  t.PreferIP4 = false;
  t.Connect(u"127.0.0.1", peer4.PortU());
  ASSERT_EQ(t.LastError(), 0);
  EXPECT_FALSE(t.IP6Used());
  EXPECT_EQ(t.RemoteAddressText(), u"127.0.0.1");
}

// ---- Options -------------------------------------------------------------

TEST(BlockSocket, OptionsWaitForTheHandleAndApplyInOrder) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TTestTcpSocket s;
  s.RaiseExcept = false;
  int nodelay_at_creation = -1;
  int nodelay_after_options = -1;
  // The two hooks mark the moments around the queued options. The first runs on the bare handle,
  // with TCP_NODELAY still at 0; the second runs once the queue has been applied and reads 1.
  s.OnExtSocketCreated = [&](TBlockSocket*, int32_t h) {
    nodelay_at_creation = GetIntOption(h, IPPROTO_TCP, TCP_NODELAY);
  };
  s.OnCreateSocket = [&](TBlockSocket* sender) {
    nodelay_after_options = GetIntOption(sender->Handle(), IPPROTO_TCP, TCP_NODELAY);
  };
  s.SetTcpNoDelay(false);
  s.SetTcpNoDelay(true);  // the later setting wins
  s.SetReuseAddr(false);
  s.SetReuseAddr(true);
  s.SetLinger(true, 3000);
  // The opposite order to TCP_NODELAY: here the final value is off. Together the pairs show that
  // the queue is replayed first to last, not that "on" always wins.
  s.SetNonBlockMode(true);
  s.SetNonBlockMode(false);
  // While the option is only queued, the getter reports the state in force, not the one requested.
  EXPECT_FALSE(s.TcpNoDelay());
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  const int h = s.Handle();
  EXPECT_EQ(nodelay_at_creation, 0);
  EXPECT_EQ(nodelay_after_options, 1);
  EXPECT_EQ(GetIntOption(h, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_TRUE(s.TcpNoDelay());
  EXPECT_EQ(GetIntOption(h, SOL_SOCKET, SO_REUSEADDR), 1);
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(h, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  // SetLinger takes milliseconds while the kernel field is in seconds, so 3000 becomes 3.
  EXPECT_EQ(l.l_linger, 3);
  EXPECT_FALSE(s.NonBlockMode());
  EXPECT_FALSE(HandleNonBlocking(h));

  // With the handle there, options apply at once.
  s.SetTcpNoDelay(false);
  EXPECT_EQ(GetIntOption(h, IPPROTO_TCP, TCP_NODELAY), 0);
  s.SetNonBlockMode(true);
  EXPECT_TRUE(HandleNonBlocking(h));
  EXPECT_TRUE(s.NonBlockMode());
}

TEST(BlockSocket, OptionKindsReadBack) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TTestTcpSocket s;
  s.RaiseExcept = false;
  // An option carries both a flag and a number, and its kind decides which one counts:
  // SOT_Broadcast uses the flag, the others here the number.
  s.QueueOption(TSynaOption{SOT_TTL, false, 17});
  s.QueueOption(TSynaOption{SOT_TOS, false, 0x10});
  s.QueueOption(TSynaOption{SOT_Broadcast, true, 0});
  s.QueueOption(TSynaOption{SOT_RecvTimeout, false, 2500});
  s.QueueOption(TSynaOption{SOT_SendTimeout, false, 1200});
  s.QueueOption(TSynaOption{SOT_RecvBuff, false, 65536});
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  const int h = s.Handle();
  EXPECT_EQ(GetIntOption(h, IPPROTO_IP, IP_TTL), 17);
  EXPECT_EQ(GetIntOption(h, IPPROTO_IP, IP_TOS), 0x10);
  EXPECT_EQ(GetIntOption(h, SOL_SOCKET, SO_BROADCAST), 1);
  // Linux doubles the requested buffer size for its own bookkeeping, so the value read back is
  // larger than what was set and can only be checked from below.
  EXPECT_GE(GetIntOption(h, SOL_SOCKET, SO_RCVBUF), 65536);
  for (const auto& [name, ms] : {std::pair<int, int>{SO_RCVTIMEO, 2500}, {SO_SNDTIMEO, 1200}}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(h, SOL_SOCKET, name, &tv, &len), 0);
    // The kernel keeps the time in clock ticks.
    EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, ms, 10);
  }
}

TEST(BlockSocket, ClosingDropsWaitingOptions) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.SetTcpNoDelay(true);
  // There is no handle to close yet, but the call still empties the option queue. The connection
  // made afterwards has the system default, TCP_NODELAY off.
  s.CloseSocket();
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(GetIntOption(s.Handle(), IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(BlockSocket, IPv6OnlyBeforeBind) {
  TTestTcpSocket s;
  s.RaiseExcept = false;
  // Queued here and applied between the creation of the handle and the bind, the only stretch in
  // which the kernel accepts it.
  s.SetIPv6Only(true);
  s.Bind(u"::1", u"0");
  if (s.LastError() != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(GetIntOption(s.Handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

// ---- Sending and receiving ------------------------------------------------

TEST_F(BlockSocketPair, LineSplitAcrossPacketsKeepsTheRest) {
  PeerWrite("AB\r\nCD");
  WaitPending(6);
  EXPECT_EQ(client_.RecvString(5000), "AB");
  EXPECT_EQ(client_.LastError(), 0);
  PeerWrite("EF\r");
  WaitPending(3);
  // "CD" waited in the buffer; the line is not complete yet.
  EXPECT_EQ(client_.RecvString(100), "");
  EXPECT_EQ(client_.LastError(), 110);
  PeerWrite("\nGH\r\n");
  EXPECT_EQ(client_.RecvString(5000), "CDEF");
  EXPECT_EQ(client_.RecvString(5000), "GH");
  // Without ConvertLineEnd a lone CR is part of the line.
  PeerWrite("A\rB\r\n");
  EXPECT_EQ(client_.RecvString(5000), "A\rB");
}

TEST_F(BlockSocketPair, CustomTerminatorSplitAcrossPackets) {
  PeerWrite("xxEN");
  WaitPending(4);
  // "EN" could be the start of the terminator, so nothing is handed out and all four bytes stay
  // buffered. The "D" of the next packet completes the match, and "yy" after it is kept for the
  // following read.
  EXPECT_EQ(client_.RecvUntilTerminator(50, "END"), "");
  EXPECT_EQ(client_.LastError(), 110);
  PeerWrite("Dyy");
  EXPECT_EQ(client_.RecvUntilTerminator(5000, "END"), "xx");
  EXPECT_EQ(client_.RecvAvailable(5000), "yy");
  // An empty terminator yields an empty result without an error, so the call doesn't run into its
  // 5-second time-out.
  EXPECT_EQ(client_.RecvUntilTerminator(5000, ""), "");
  EXPECT_EQ(client_.LastError(), 0);
}

TEST_F(BlockSocketPair, ConvertLineEndTakesEveryLineEnd) {
  client_.ConvertLineEnd = true;
  // Covers the four line ends CR, LF, CRLF and LFCR. Either pair counts as one end; if it counted
  // as two, an empty line would turn up between "C" and "D" or between "D" and "E".
  PeerWrite("A\rB\nC\r\nD\n\rE\r\n");
  WaitPending(13);
  for (const char* line : {"A", "B", "C", "D", "E"}) EXPECT_EQ(client_.RecvString(5000), line);

  // A lone CR at the end of a packet, its LF at the start of the next.
  PeerWrite("AB\r");
  // The line is returned at once instead of waiting to see whether an LF follows. The socket must
  // therefore remember the CR and drop a partner LF if that is the next byte to arrive.
  EXPECT_EQ(client_.RecvString(5000), "AB");
  PeerWrite("\nCD\n");
  WaitPending(4);
  EXPECT_EQ(client_.RecvString(5000), "CD");
  // The same with LF then CR.
  PeerWrite("\rEF\r\n");
  WaitPending(5);
  EXPECT_EQ(client_.RecvString(5000), "EF");
  // A lone CR followed by an empty line ended by CR: both lines arrive.
  PeerWrite("GH\r");
  EXPECT_EQ(client_.RecvString(5000), "GH");
  PeerWrite("\rIJ\r\n");
  WaitPending(5);
  // The second CR is the same character as the one remembered, so it isn't a partner but the end
  // of an empty line.
  EXPECT_EQ(client_.RecvString(5000), "");
  EXPECT_EQ(client_.RecvString(5000), "IJ");
  // The partner LF alone in its packet: the next byte read is the next line.
  PeerWrite("KL\r");
  EXPECT_EQ(client_.RecvString(5000), "KL");
  PeerWrite("\n");
  WaitPending(1);
  // The lone LF is swallowed and nothing is left to return, so an empty result with LastError 0 is
  // possible here: it is neither a time-out nor a closed connection.
  EXPECT_EQ(client_.RecvAvailable(5000), "");
  EXPECT_EQ(client_.LastError(), 0);
  PeerWrite("M");
  EXPECT_EQ(client_.RecvByte(5000), 'M');
}

TEST_F(BlockSocketPair, MaxLineLength) {
  client_.MaxLineLength = 5;
  // A short line followed in the same packet by more than the limit is fine.
  PeerWrite("AB\r\n" + std::string(20, 'x'));
  // 4 bytes of line plus 20 of filler arrive together. The limit applies to the length of a line,
  // not to the amount buffered, so "AB" passes. The 20 bytes without a terminator then exceed 5
  // and fail.
  WaitPending(24);
  EXPECT_EQ(client_.RecvString(5000), "AB");
  EXPECT_EQ(client_.LastError(), 0);
  EXPECT_EQ(client_.RecvString(5000), "");
  EXPECT_EQ(client_.LastError(), 105);
  EXPECT_EQ(client_.LastErrorText(), u"No Buffer space available");

  TTestTcpSocket exact;
  LoopbackPeer peer("127.0.0.1");
  exact.RaiseExcept = false;
  exact.MaxLineLength = 5;
  exact.Connect(peer.HostU(), peer.PortU());
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);
  // Pins the boundary: a line of exactly 5 characters is accepted, terminator not counted, and one
  // of 6 is refused.
  ASSERT_TRUE(testsupport::WriteAllFd(fd, "12345\r\n123456\r\n"));
  EXPECT_EQ(exact.RecvString(5000), "12345");
  EXPECT_EQ(exact.RecvString(5000), "");
  EXPECT_EQ(exact.LastError(), 105);
  close(fd);
}

TEST_F(BlockSocketPair, ReceiveTimesOut) {
  const auto start = Clock::now();
  EXPECT_EQ(client_.RecvString(150), "");
  EXPECT_GE(MillisSince(start), 140);
  EXPECT_EQ(client_.LastError(), 110);
  EXPECT_EQ(client_.LastErrorText(), u"Connection timed out");
  // A time-out of 0 only polls, and finding nothing still counts as a time-out with code 110.
  EXPECT_EQ(client_.RecvAvailable(0), "");
  EXPECT_EQ(client_.LastError(), 110);
  client_.ClearLastError();
  EXPECT_EQ(client_.LastError(), 0);
  EXPECT_EQ(client_.LastErrorText(), u"");
  EXPECT_FALSE(client_.CanRead(0));
  EXPECT_TRUE(client_.CanWrite(0));
}

TEST_F(BlockSocketPair, PeerCloseGivesConnectionReset) {
  PeerWrite("partial");
  close(server_);
  server_ = -1;
  EXPECT_EQ(client_.RecvString(5000), "");
  EXPECT_EQ(client_.LastError(), 104);
  // The partial line is still there for whoever reads it.
  EXPECT_EQ(client_.RecvAvailable(0), "partial");
  char buf[4];
  // With the buffer drained, a direct read reports the closed connection as 0 bytes together with
  // the error code.
  EXPECT_EQ(client_.RecvBuffer(buf, sizeof buf), 0);
  EXPECT_EQ(client_.LastError(), 104);
  EXPECT_EQ(client_.LastErrorText(), u"Connection reset by peer");
  // Sending to a closed peer fails with an error code, never SIGPIPE.
  int32_t error = 0;
  // The first send after the close may well succeed, because the kernel just queues the data; the
  // peer's reset then makes a later one fail. Which of the two codes appears depends on timing, so
  // both are accepted.
  for (int i = 0; i < 100 && error == 0; ++i) {
    client_.SendString(std::string(1024, 'z'));
    error = client_.LastError();
  }
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST_F(BlockSocketPair, ExactReadsKeepPartialDataAfterATimeout) {
  PeerWrite("abc");
  WaitPending(3);
  // The 3 bytes that came stay in the buffer, so the repeated call needs only 2 more. A caller can
  // retry after a time-out without losing its place.
  EXPECT_EQ(client_.RecvExactText(5, 100), "");
  EXPECT_EQ(client_.LastError(), 110);
  PeerWrite("de");
  EXPECT_EQ(client_.RecvExactText(5, 5000), "abcde");
  EXPECT_EQ(client_.LastError(), 0);

  PeerWrite("0123456789");
  WaitPending(10);
  char buf[4];
  EXPECT_EQ(client_.RecvBufferWithTimeout(buf, 4, 5000), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Peeking leaves the byte in the buffer, so RecvByte returns the same '4'. A time-out of 0 is
  // enough because the whole packet was taken in by the first read, which handed out 4 bytes and
  // kept 6.
  EXPECT_EQ(client_.PeekByte(0), '4');
  EXPECT_EQ(client_.RecvByte(0), '4');
  EXPECT_EQ(client_.RecvAvailable(0), "56789");
  // A request for nothing returns without waiting for data.
  EXPECT_EQ(client_.RecvExactText(0, 0), "");
  EXPECT_EQ(client_.RecvBufferWithTimeout(buf, 0, 0), 0);
}

TEST_F(BlockSocketPair, InterPacketTimeoutFalseIsOneBudget) {
  // The time-out now covers the whole call instead of starting afresh with each packet, so the
  // arrival of "AB" doesn't extend the 200 ms.
  client_.InterPacketTimeout = false;
  PeerWrite("AB");
  const auto start = Clock::now();
  EXPECT_EQ(client_.RecvString(200), "");
  EXPECT_EQ(client_.LastError(), 110);
  EXPECT_LT(MillisSince(start), 5000);
  PeerWrite("CD\r\n");
  // A time-out of -1 waits without limit. It must not be treated as a budget already spent, even
  // in this mode. The "AB" of the timed-out call comes back with the rest of the line.
  EXPECT_EQ(client_.RecvString(-1), "ABCD");
  EXPECT_EQ(client_.LastError(), 0);
}

TEST_F(BlockSocketPair, NumbersBlocksAndStreams) {
  // Integers go out with the low byte first, so 0x01020304 arrives as 04 03 02 01.
  client_.SendInt32(0x01020304);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 4), "\x04\x03\x02\x01"s);
  client_.SendLengthBlock("hello");
  EXPECT_EQ(testsupport::ReadExactFd(server_, 9), "\x05\x00\x00\x00hello"s);
  client_.SendByte(0xFE);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 1), "\xFE"s);

  std::string source = "skipTHE DATA";
  // The stream starts at offset 4 of 12 bytes, and the length sent covers what remains: 8. Each
  // send gets its own stream so that it starts from that offset again.
  TSynaStringStream out(source, 4);
  client_.SendStreamWithLength(out);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 12), "\x08\x00\x00\x00THE DATA"s);
  TSynaStringStream out_be(source, 4);
  client_.SendStreamBigEndianLength(out_be);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 12), "\x00\x00\x00\x08THE DATA"s);
  TSynaStringStream out_raw(source, 4);
  client_.SendStreamUnframed(out_raw);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 8), "THE DATA");
  std::string empty;
  TSynaStringStream out_empty(empty);
  // An empty stream still sends its length, four zero bytes, so the receiver stays in step.
  client_.SendStreamWithLength(out_empty);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 4), "\x00\x00\x00\x00"s);
  EXPECT_EQ(client_.LastError(), 0);

  // The s suffix keeps the zero bytes in the strings. The payloads start with letters outside a to
  // f, since a hex digit straight after an escape would be read as part of it.
  PeerWrite("\xFF\xFF\xFF\x7F"s + "\x03\x00\x00\x00xyz"s + "\x00\x00\x00\x02pq"s +
            "\x04\x00\x00\x00wxyz"s);
  EXPECT_EQ(client_.RecvInt32(5000), 0x7FFFFFFF);
  EXPECT_EQ(client_.RecvLengthBlock(5000), "xyz");
  std::string sink;
  TSynaStringStream in(sink);
  client_.RecvStreamBigEndianLength(in, 5000);
  EXPECT_EQ(sink, "pq");
  // The 4-byte block is larger than the chunk size of 3, so it takes more than one read. The sink
  // already holds "pq", and the new data goes after it.
  client_.SendMaxChunk = 3;  // block size of stream reads
  client_.RecvStreamWithLength(in, 5000);
  EXPECT_EQ(sink, "pqwxyz");
  EXPECT_EQ(client_.LastError(), 0);

  // A length the peer cannot mean.
  PeerWrite("\xFF\xFF\xFF\xFF"s);
  EXPECT_EQ(client_.RecvLengthBlock(5000), "");
  EXPECT_EQ(client_.LastError(), 90);

  PeerWrite("tail");
  close(server_);
  server_ = -1;
  std::string all;
  TSynaStringStream raw(all);
  client_.RecvStreamUnframed(raw, 5000);
  EXPECT_EQ(all, "tail");
  // Without a length, the close by the peer is what ends the stream. Code 104 is thus the normal
  // outcome here, and the data received before it is kept.
  EXPECT_EQ(client_.LastError(), 104);
}

TEST_F(BlockSocketPair, SendsInPiecesOfSendMaxChunk) {
  log_.Attach(client_);
  client_.SendMaxChunk = 3;
  // 7 bytes in chunks of 3 go out as 3, 3 and 1, with one write event each, while the caller gets
  // the total.
  EXPECT_EQ(client_.SendBuffer("abcdefg", 7), 7);
  EXPECT_EQ(log_.Values(HR_WriteCount), (std::vector<std::u16string>{u"3", u"3", u"1"}));
  EXPECT_EQ(testsupport::ReadExactFd(server_, 7), "abcdefg");
  EXPECT_EQ(client_.SendBuffer("x", 0), 0);
  EXPECT_EQ(client_.LastError(), 0);
}

TEST_F(BlockSocketPair, StopFlagBeforeASendSendsNothing) {
  client_.StopFlag = true;
  EXPECT_EQ(client_.SendBuffer("x", 1), 0);
  EXPECT_EQ(client_.LastError(), 103);
  EXPECT_EQ(client_.LastErrorText(), u"Software caused connection abort");
  // The flag stops one operation and clears itself, so callers don't have to reset it before
  // carrying on.
  EXPECT_FALSE(client_.StopFlag.load());
  // The next send goes through, and it is the first thing the peer sees.
  client_.SendString("y");
  EXPECT_EQ(client_.LastError(), 0);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 1), "y");

  // A receive stops the same way once data is there to be read.
  PeerWrite("data\r\n");
  WaitPending(6);
  client_.StopFlag = true;
  EXPECT_EQ(client_.RecvString(5000), "");
  EXPECT_EQ(client_.LastError(), 103);
  // The stopped receive took nothing away: the line is still there for the next call.
  EXPECT_EQ(client_.RecvString(5000), "data");

  client_.RaiseExcept = true;
  client_.StopFlag = true;
  EXPECT_THROW(client_.SendString("z"), ESynapseError);
}

TEST_F(BlockSocketPair, PendingByteCountIsCapped) {
  PeerWrite(std::string(100000, 'p'));
  int raw = 0;
  // How much the kernel holds without a reader depends on its buffer sizes, so the test waits for
  // more than the cap and skips if that never comes.
  const bool many = testsupport::WaitUntil(
      [&] { return ioctl(client_.Handle(), FIONREAD, &raw) == 0 && raw > 65536; });
  if (!many) GTEST_SKIP() << "the system never held more than 65536 bytes";
  EXPECT_EQ(client_.PendingByteCount(), 65536);
  // One call takes no more than the cap even though more is waiting, so a caller has to loop to
  // drain the connection.
  EXPECT_EQ(client_.RecvAvailable(0).size(), 65536u);
}

TEST_F(BlockSocketPair, DiscardPending) {
  PeerWrite("AB\r\nrest");
  WaitPending(8);
  EXPECT_EQ(client_.RecvString(5000), "AB");
  // "rest" was already taken in together with "AB", so both the object's own buffer and the
  // kernel's must be emptied. Otherwise "new" would come back as "restnew".
  client_.DiscardPending();
  EXPECT_EQ(client_.LastError(), 0);
  EXPECT_FALSE(client_.CanReadBuffered(0));
  EXPECT_EQ(client_.PendingByteCount(), 0);
  PeerWrite("new\r\n");
  EXPECT_EQ(client_.RecvString(5000), "new");
}

TEST_F(BlockSocketPair, AdoptingAHandleDropsTheOldConnection) {
  PeerWrite("AB\r\nCD");
  WaitPending(6);
  EXPECT_EQ(client_.RecvString(5000), "AB");  // "CD" stays buffered
  const int old = client_.Handle();

  TTestTcpSocket other;
  other.RaiseExcept = false;
  other.Connect(peer_.HostU(), peer_.PortU());
  ASSERT_EQ(other.LastError(), 0);
  const int fresh = peer_.AcceptOne();
  ASSERT_GE(fresh, 0);
  client_.AdoptHandle(fresh);
  // The accepted descriptor was opened before the old one was closed, so the two numbers differ,
  // and nothing has been opened since that could reuse the old number.
  EXPECT_EQ(fcntl(old, F_GETFD), -1);  // closed, not leaked
  EXPECT_EQ(client_.RecvCounter(), 0u);
  other.SendString("EF\r\n");
  EXPECT_EQ(client_.RecvString(5000), "EF");  // no "CD" from the old peer
}

TEST_F(BlockSocketPair, HooksSeeAndFilterData) {
  std::vector<std::pair<bool, std::string>> seen;
  client_.OnMonitor = [&](TBlockSocket*, bool writing, const void* buf, int32_t len) {
    seen.emplace_back(writing,
                      std::string(static_cast<const char*>(buf), static_cast<size_t>(len)));
  };
  // The filter runs once per packet and here drops the first byte. WaitPending below makes sure
  // the 5 bytes are read as one packet; two packets would lose a byte each.
  client_.OnReadFilter = [](TBlockSocket*, std::string& value) { value.erase(0, 1); };
  log_.Attach(client_);
  client_.SendString("out");
  PeerWrite("#in\r\n");
  WaitPending(5);
  EXPECT_EQ(client_.RecvString(5000), "in");
  // The monitor sees the raw bytes, before the filter has changed them. The read count of 5
  // checked below is also taken from the unfiltered data.
  const std::vector<std::pair<bool, std::string>> expected = {{true, "out"}, {false, "#in\r\n"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log_.Values(HR_WriteCount), std::vector<std::u16string>{u"3"});
  EXPECT_EQ(log_.Values(HR_ReadCount), std::vector<std::u16string>{u"5"});
}

TEST_F(BlockSocketPair, ExternalWaitHooksReplaceTheWaits) {
  std::vector<uint32_t> timeouts;
  client_.OnExtCanRead = [&](TBlockSocket*, uint32_t timeout, int32_t& err) {
    timeouts.push_back(timeout);
    err = EINTR;  // as a wake-up from another thread reports it
    return false;
  };
  EXPECT_EQ(client_.RecvString(1234), "");
  EXPECT_EQ(client_.LastError(), EINTR);  // not turned into a time-out
  EXPECT_EQ(client_.RecvAvailable(-1), "");
  // The time-out reaches the hook as an unsigned number, so the endless wait of -1 becomes
  // 0xFFFFFFFF.
  EXPECT_EQ(timeouts, (std::vector<uint32_t>{1234u, 0xFFFFFFFFu}));

  client_.OnExtCanRead = [](TBlockSocket*, uint32_t, int32_t& err) {
    err = 0;
    return true;
  };
  PeerWrite("ok\r\n");
  // The hook claims readiness without waiting, so the data must already be there before the read
  // is tried.
  WaitPending(4);
  EXPECT_EQ(client_.RecvString(0), "ok");
  client_.OnExtCanWrite = [](TBlockSocket*, uint32_t, int32_t& err) {
    err = 0;
    return false;
  };
  EXPECT_FALSE(client_.CanWrite(10));
}

TEST_F(BlockSocketPair, HeartbeatSlicesLongWaits) {
  int beats = 0;
  client_.HeartbeatRate = 40;
  client_.OnHeartbeat = [&](TBlockSocket*) { ++beats; };
  // A heartbeat goes with each 40 ms slice: 10 + 4 x 40 = 170 gives 4 beats, and the odd 10 ms at
  // the start gives none.
  EXPECT_FALSE(client_.CanRead(170));  // 10 ms, then 4 slices of 40
  EXPECT_EQ(beats, 4);
  beats = 0;
  PeerWrite("x");
  WaitPending(1);
  EXPECT_TRUE(client_.CanRead(170));
  // Data that is already there is found in the first short wait, before any beat is due.
  EXPECT_EQ(beats, 0);
  EXPECT_EQ(client_.RecvByte(0), 'x');
  EXPECT_EQ(beats, 1);  // every transfer's stop test beats once
}

TEST_F(BlockSocketPair, BandwidthLimitWaitsBetweenSends) {
  log_.Attach(client_);
  client_.MaxSendBandwidth = 10000;
  client_.SendString(std::string(1000, 'b'));  // 1000 bytes at 10000 B/s: 100 ms
  // The first send isn't delayed; it only sets the earliest time for the next one, so the cost
  // falls on the one-byte send that follows.
  EXPECT_TRUE(log_.Values(HR_Wait).empty());
  const auto start = Clock::now();
  client_.SendString("c");
  const std::vector<std::u16string> waits = log_.Values(HR_Wait);
  ASSERT_EQ(waits.size(), 1u);
  int32_t ms = 0;
  ASSERT_TRUE(TryParseIntW(waits[0], ms));
  EXPECT_GT(ms, 0);
  // The wait is what remains of the 100 ms after the time already passed between the two calls, so
  // it can be shorter but not longer.
  EXPECT_LE(ms, 100);
  EXPECT_GE(MillisSince(start) + 5, ms);
  EXPECT_EQ(testsupport::ReadExactFd(server_, 1001).size(), 1001u);
}

TEST_F(BlockSocketPair, NonBlockingSendGivesUpWhenNoRoomComes) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  client_.QueueOption(TSynaOption{SOT_SendBuff, false, 4096});
  client_.SetNonBlockMode(true);
  client_.NonblockSendTimeout = 200;
  // 16 MiB is far more than the shrunken buffers on both sides can take, and the peer never reads,
  // so the send is bound to run out of room.
  const std::string big(16 << 20, 'n');
  const auto start = Clock::now();
  const int32_t sent = client_.SendBuffer(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(client_.LastError(), 110);
  // The count of bytes already accepted is returned along with the error, so the caller can tell
  // how far it got.
  EXPECT_LT(sent, static_cast<int32_t>(big.size()));
  EXPECT_GE(MillisSince(start), 190);
}

TEST(BlockSocket, CanReadOnAClosedSocketFailsAtOnce) {
  TTestTcpSocket s;
  s.RaiseExcept = false;
  const auto start = Clock::now();
  EXPECT_FALSE(s.CanRead(5000));
  // With no handle there is nothing to wait for, so the call reports a bad descriptor instead of
  // using up its 5 seconds.
  EXPECT_EQ(s.LastError(), EBADF);
  EXPECT_LT(MillisSince(start), 2500);
}

TEST(BlockSocket, Datagrams) {
  TTestUdpSocket receiver;
  receiver.RaiseExcept = false;
  receiver.Bind(u"127.0.0.1", u"0");
  ASSERT_EQ(receiver.LastError(), 0);
  TTestUdpSocket sender;
  sender.RaiseExcept = false;
  // For a datagram socket this sends nothing; it sets the destination and makes the kernel assign
  // the sender a local port, which is compared below.
  sender.Connect(u"127.0.0.1", U(std::to_string(receiver.LocalPortNumber())));
  ASSERT_EQ(sender.LastError(), 0);
  EXPECT_EQ(sender.SendDatagramTo("dgram", 5), 5);
  ASSERT_TRUE(receiver.CanRead(5000));
  char buf[16];
  EXPECT_EQ(receiver.RecvDatagramFrom(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "dgram");
  // Receiving records where the datagram came from as the remote address, although the receiver
  // never connected to anyone.
  EXPECT_EQ(receiver.RemotePortNumber(), sender.LocalPortNumber());
  EXPECT_EQ(receiver.RemoteAddressText(), u"127.0.0.1");
}

}  // namespace
