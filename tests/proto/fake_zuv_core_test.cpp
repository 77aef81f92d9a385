// Self-tests of the fake Zuv server's core against a plain socket client:
// framing of the client stream, recording times, connection numbers and
// scripts, the send forms, the endings, and the fake's GSM coder.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_zuv/fake_zuv_gsm.h"
#include "tests/support/fake_zuv/fake_zuv_lists.h"
#include "tests/support/fake_zuv/fake_zuv_scenario.h"
#include "tests/support/fake_zuv/fake_zuv_server.h"
#include "tests/support/loopback_peer.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::Clock;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::ItemKind;
using fakezuv::Millis;
using testsupport::ReadExactFd;
using testsupport::WriteAllFd;

// Upper limit for waits that are expected to succeed. Tests that expect a miss pass 20 or 30 ms
// instead, so a planned miss does not cost five seconds.
constexpr Millis kBound{5000};

// A plain TCP client: a connected descriptor, closed with the object.
class Client {
 public:
  // The socket is blocking, so the outcome of the connect is known when the constructor returns:
  // either fd() is a connected descriptor, or fd() is -1 and error() holds the errno. The refusal
  // tests rely on that second form.
  Client(const std::string& host, uint16_t port) {
    // A colon occurs in IPv6 literals but not in dotted IPv4 ones, so it is enough to pick the
    // address family.
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // errno is copied before close(), which may overwrite it.
      error_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  // Resetting fd_ makes a second call harmless: several tests close early and the destructor then
  // calls this again. Without the reset it could close a number that the server in this same
  // process has since been given.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int error() const { return error_; }
  bool Send(const std::string& bytes) { return WriteAllFd(fd_, bytes); }
  // The result may be compared whole, but tests that cut it up first assert its size, because
  // substr throws when its start lies past the end.
  std::string Read(size_t n) { return ReadExactFd(fd_, n, kBound); }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Repeats the pattern until at least n bytes are there, then cuts to n, so the last copy may be
// partial: 65 bytes of a two-byte pattern come from 33 copies (66 bytes) less the last one. The
// pattern must not be empty, or the loop would not end.
std::string Payload(size_t n, const std::string& pattern) {
  std::string s;
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

// --- Framing, fed directly -------------------------------------------------

TEST(FakeZuvStream, SplitsItemsAtEveryChunkSize) {
  // Both payloads are full of line ends, so the test passes only if a payload is taken by its
  // length (325 or 65 bytes) and not searched for CR LF. This one even ends in a lone CR, right
  // before the next header.
  const std::string tx1 = Payload(325, "\r\n\x01\x02");
  const std::string tx8 = Payload(65, "\n\r");
  // The last line ends in a bare LF, which must end a line just as CR LF does.
  const std::string stream =
      "CT:abc\r\n"
      "P\r\n"
      "TX1\r\n" +
      tx1 + "TX8\r\n" + tx8 +
      "RX0\r\n"
      "bare\n";
  struct Expected {
    ItemKind kind;
    std::string line;
    std::string payload;
    uint64_t offset;
    size_t last_byte;  // stream position of the item's last byte
  };
  // Offsets count from the start of the stream and take in header and line end. The TX1 item
  // starts at 11 and has 5 header bytes plus 325 payload bytes, 330 in all, so its last byte is at
  // 340 and TX8 starts at 341.
  const std::vector<Expected> expected = {
      {ItemKind::Line, "CT:abc", "", 0, 7},  {ItemKind::Line, "P", "", 8, 10},
      {ItemKind::Tx1, "TX1", tx1, 11, 340},  {ItemKind::Tx8, "TX8", tx8, 341, 410},
      {ItemKind::Line, "RX0", "", 411, 415}, {ItemKind::Line, "bare", "", 416, 420},
  };
  ASSERT_EQ(stream.size(), 421u);
  // Step 1 cuts inside every header and between CR and LF, the middle steps cut payloads at odd
  // places, and the last one feeds the whole stream at once. The items must come out the same.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, stream.size()}) {
    SCOPED_TRACE("chunk size " + std::to_string(step));
    fakezuv::StreamParser parser;
    std::vector<ClientItem> items;
    // A fixed base instead of the real clock lets the item times be compared exactly.
    const Clock::time_point base{};
    for (size_t at = 0; at < stream.size(); at += step) {
      const size_t n = std::min(step, stream.size() - at);
      // Each chunk gets its own time: its number of milliseconds.
      parser.Feed(stream.data() + at, n, base + Millis(at / step), items);
    }
    // This must be an ASSERT: the loop below indexes expected with the positions of items.
    ASSERT_EQ(items.size(), expected.size()) << fakezuv::Describe(items);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, expected[i].kind) << i;
      EXPECT_EQ(items[i].line, expected[i].line) << i;
      EXPECT_EQ(items[i].payload, expected[i].payload) << i;
      EXPECT_EQ(items[i].offset, expected[i].offset) << i;
      EXPECT_EQ(items[i].index, i);
      // An item's raw bytes must reach up to the next item's offset, the last one's up to the end
      // of the stream, so together the items cover the stream without a gap.
      const size_t end = i + 1 < expected.size() ? expected[i + 1].offset : stream.size();
      EXPECT_EQ(items[i].bytes, stream.substr(expected[i].offset, end - expected[i].offset)) << i;
      // An item carries the time of the chunk that completed it, not of the one that began it.
      // With step 64 the TX1 item begins in chunk 0, but its last byte 340 is in chunk 340 / 64 =
      // 5, so its time is base + 5 ms.
      EXPECT_EQ(items[i].time, base + Millis(expected[i].last_byte / step)) << i;
    }
    EXPECT_EQ(parser.PendingBytes(), 0u);
  }
}

TEST(FakeZuvStream, KeepsAnUnfinishedItemPending) {
  fakezuv::StreamParser parser;
  std::vector<ClientItem> items;
  // Five header bytes and three of the 325 payload bytes. A complete TX1 header must not come out
  // as a line of its own, and the pending count includes it, hence 8 and not 3.
  parser.Feed("TX1\r\nabc", 8, Clock::now(), items);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(parser.PendingBytes(), 8u);
}

TEST(FakeZuvStream, FillerIsAnItemOfItsOwn) {
  // The filler is 50 bytes long and has no line end, so what follows it starts directly after the
  // last N.
  const std::string filler = "U" + std::string(49, 'N');
  // A filler between lines, one that is not quite one, and commands that
  // begin with "U".
  const std::string stream = "P\r\n" + filler + "UM:<IP>1</IP>\r\n" + filler + filler + "U" +
                             std::string(48, 'N') + "x\r\nUC:\r\n";
  // The first filler starts at byte 3, so a step of 50 leaves 47 of its bytes in the first chunk.
  // The parser then has to hold back an undecided beginning until the rest arrives.
  for (size_t step : {size_t{1}, size_t{3}, size_t{50}, stream.size()}) {
    SCOPED_TRACE("chunk size " + std::to_string(step));
    fakezuv::StreamParser parser;
    std::vector<ClientItem> items;
    for (size_t at = 0; at < stream.size(); at += step) {
      parser.Feed(stream.data() + at, std::min(step, stream.size() - at), Clock::now(), items);
    }
    ASSERT_EQ(items.size(), 7u) << fakezuv::Describe(items);
    // The near miss is also 50 bytes long and differs from a filler in its last byte alone, so it
    // can be told apart no sooner than there. It must then come out as one ordinary line with none
    // of its bytes lost.
    const ItemKind kinds[] = {ItemKind::Line,   ItemKind::Filler, ItemKind::Line, ItemKind::Filler,
                              ItemKind::Filler, ItemKind::Line,   ItemKind::Line};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(items[i].kind, kinds[i]) << i;
    EXPECT_EQ(items[1].bytes, filler);
    EXPECT_EQ(items[2].line, "UM:<IP>1</IP>");
    EXPECT_EQ(items[5].line, "U" + std::string(48, 'N') + "x");
    EXPECT_EQ(items[6].line, "UC:");
  }
}

// --- List payloads ---------------------------------------------------------

TEST(FakeZuvLists, Builders) {
  // Lengths up to 127 are two hex digits. From 128 on, a first byte of 0x80 plus the number of
  // length bytes comes before the length itself, high byte first: 300 is 0x012C, two bytes, so 82
  // 01 2C. The values 127 and 128 test the border.
  EXPECT_EQ(fakezuv::HexLengthHeader(0), "00");
  EXPECT_EQ(fakezuv::HexLengthHeader(127), "7F");
  EXPECT_EQ(fakezuv::HexLengthHeader(128), "8180");
  EXPECT_EQ(fakezuv::HexLengthHeader(300), "82012C");
  EXPECT_EQ(fakezuv::HexLengthHeader(0xFFFFFFFFu), "84FFFFFFFF");
  EXPECT_EQ(fakezuv::TaggedLine({{"ON", "Joe"}, {"ID", ""}}), "<ON>Joe</ON><ID></ID>");
  // The two leading characters are followed by fields of tag, length and text: 2, 03, Joe and then
  // 8, 00 with no text. An empty text still gives a field here.
  EXPECT_EQ(fakezuv::TlvLine('1', '0', {{'2', "Joe"}, {'8', ""}}), "10203Joe800");
  EXPECT_EQ(fakezuv::ListPayload({"a", "b"}), "2\r\na\r\nb\r\n");
  EXPECT_EQ(fakezuv::ListPayload({}), "0\r\n");
  // The count is sent as given and need not match the lines, so a test can serve a list whose
  // count is wrong.
  EXPECT_EQ(fakezuv::ListPayloadCounted("-1", {"a"}), "-1\r\na\r\n");
  EXPECT_EQ(fakezuv::LoginUpdatePayload({{"AL", "OK"}}), "<AL>OK</AL>\r\n");
}

// --- GSM -------------------------------------------------------------------

TEST(FakeZuvGsm, ZeroSamplesGiveTheSilencePair) {
  fakezuv::GsmEncoder encoder;
  const std::vector<int16_t> zeros(320, 0);
  const fakezuv::GsmPair pair = encoder.Encode(zeros.data());
  EXPECT_EQ(fakezuv::Escape(fakezuv::PairBytes(pair), 1000),
            fakezuv::Escape(fakezuv::PairBytes(fakezuv::SilencePair()), 1000));
  // These fixed bytes, the first and the last of the 65-byte pair, tie the constant down
  // independently of the encoder, which the comparison above does not do.
  EXPECT_EQ(fakezuv::SilencePair()[0], 0x20);
  EXPECT_EQ(fakezuv::SilencePair()[64], 0x92);
}

TEST(FakeZuvGsm, ToneSurvivesEncodeAndDecode) {
  // Generator, encoder and decoder live across all ten rounds, because the coder builds each pair
  // on the ones before it. New objects in each round would bring the settling phase back every
  // time.
  fakezuv::ToneGenerator tone(1000, 8000);
  fakezuv::GsmEncoder encoder;
  fakezuv::GsmDecoder decoder;
  std::vector<int16_t> decoded;
  for (int i = 0; i < 10; ++i) {
    const std::vector<int16_t> pcm = tone.Next(320);
    const fakezuv::GsmPair pair = encoder.Encode(pcm.data());
    ASSERT_TRUE(decoder.DecodePayload(fakezuv::PairBytes(pair), decoded));
  }
  // Ten pairs of 320 samples. The tail checked below leaves out the first five pairs.
  ASSERT_EQ(decoded.size(), 3200u);
  // Past the coder's first frames the tone is back at about its level, and
  // a frequency that was not sent stays far below it.
  const int16_t* tail = decoded.data() + 1600;
  // The coding is lossy, so a floor well under the 8000 that went in is asked for instead of
  // equality.
  EXPECT_GT(fakezuv::ToneAmplitude(tail, 1600, 1000), 5000);
  EXPECT_LT(fakezuv::ToneAmplitude(tail, 1600, 2500), 800);
  std::vector<int16_t> out;
  // 64 bytes is one short of a pair, so the payload must be refused.
  EXPECT_FALSE(decoder.DecodePayload(std::string(64, '\0'), out));
}

TEST(FakeZuvGsm, ToneMeterReadsTheAmplitude) {
  fakezuv::ToneGenerator tone(1000, 10000);
  // 800 samples are 100 whole periods of 1000 Hz and 300 of 3000 Hz at 8 samples per 1000 Hz
  // period, so the meter reading is not blurred by a partial period.
  const std::vector<int16_t> pcm = tone.Next(800);
  EXPECT_NEAR(fakezuv::ToneAmplitude(pcm.data(), pcm.size(), 1000), 10000, 200);
  EXPECT_LT(fakezuv::ToneAmplitude(pcm.data(), pcm.size(), 3000), 200);
  // The RMS of a sine is its amplitude divided by the square root of 2, here about 7071.
  EXPECT_NEAR(fakezuv::Rms(pcm.data(), pcm.size()), 10000 / std::sqrt(2.0), 100);
}

// --- Over sockets ------------------------------------------------------------

TEST(FakeZuvServerThreaded, LineSplitOverManySmallWrites) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  ASSERT_GE(client.fd(), 0);
  // The kernel completes a connect before the server has accepted it, so the test has to wait
  // until the fake knows the connection.
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  const std::string line = "CT:<VX>2014004</VX>\r\n";
  // 21 separate one-byte writes. TCP may still join some of them, so the exact cutting is covered
  // by the parser test above and this one covers the way over a socket.
  for (char ch : line) ASSERT_TRUE(client.Send(std::string(1, ch)));
  const auto item = c->WaitLine("CT:<VX>2014004</VX>", kBound);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->bytes, line);
  EXPECT_EQ(item->offset, 0u);
  EXPECT_EQ(c->Received(), line);
}

TEST(FakeZuvServerThreaded, MarkerZeroStartsTheNextOverFromAFreshEncoder) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // 200 whole periods: the same samples again continue the tone seamlessly.
  fakezuv::ToneGenerator tone(1000, 10000);
  // 1600 samples are five pairs of 320, the content of one speech packet.
  const std::vector<int16_t> pcm = tone.Next(1600);
  ASSERT_TRUE(c->SendSpeechPcm(1, pcm.data()));
  ASSERT_TRUE(c->SendSpeechPcm(1, pcm.data()));
  ASSERT_TRUE(c->SendMarker(0x00));
  ASSERT_TRUE(c->SendSpeechPcm(1, pcm.data()));
  // One type byte, two index bytes and five pairs of 65 bytes: 328 in all.
  constexpr size_t kPacket = 3 + 325;
  // Three packets and the single marker byte between the second and the third, 985 bytes.
  const std::string got = client.Read(3 * kPacket + 1);
  ASSERT_EQ(got.size(), 3 * kPacket + 1);
  const std::string first = got.substr(0, kPacket);
  // The length is given because the prefix contains a zero byte, at which the plain constructor
  // would stop. The same form is used for the other prefixes with zeros in them.
  EXPECT_EQ(first.substr(0, 3), std::string("\x02\x00\x01", 3));
  // Inside an over the coder builds on what it coded before; after the end
  // of speech a talker's next over is coded as the first one was.
  EXPECT_NE(got.substr(kPacket, kPacket), first);
  // The marker sits at offset 656, right after two packets, so the third packet starts at 657.
  EXPECT_EQ(got[2 * kPacket], '\0');
  EXPECT_EQ(got.substr(2 * kPacket + 1, kPacket), first);
}

TEST(FakeZuvServerThreaded, SeveralItemsInOneWrite) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  const std::string tx8 = Payload(65, "\r\n");
  ASSERT_TRUE(client.Send("ST:2\r\nRX0\r\nTX8\r\n" + tx8 + "P\r\n"));
  // Waiting for the last line of the write means that the items before it are recorded when
  // Items() is read.
  ASSERT_TRUE(c->WaitLine("P", kBound));
  const std::vector<ClientItem> items = c->Items();
  ASSERT_EQ(items.size(), 4u) << fakezuv::Describe(items);
  EXPECT_EQ(items[0].line, "ST:2");
  EXPECT_EQ(items[1].line, "RX0");
  EXPECT_EQ(items[2].kind, ItemKind::Tx8);
  EXPECT_EQ(items[2].payload, tx8);
  EXPECT_EQ(items[3].line, "P");
  // ST:2 takes 6 bytes with its line end, RX0 takes 5 and the TX8 packet 5 + 65 = 70, so P starts
  // at 81.
  EXPECT_EQ(items[3].offset, 6u + 5u + 70u);
}

TEST(FakeZuvServerThreaded, Tx1PayloadWithLineEnds) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // 65 exact copies of a complete RX0 line. A parser that looked for lines inside the payload
  // would find 65 of them there.
  const std::string payload = Payload(325, "RX0\r\n");
  ASSERT_TRUE(client.Send("TX1\r\n" + payload + "RX0\r\n"));
  const auto packet = c->WaitItem(fakezuv::IsPacket(ItemKind::Tx1), kBound, "TX1 packet");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, payload);
  const auto rx0 = c->WaitLine("RX0", kBound);
  ASSERT_TRUE(rx0);
  // The real RX0 starts after 5 header and 325 payload bytes. With the count of 2 below, this
  // shows that no copy inside the payload was taken for a line.
  EXPECT_EQ(rx0->offset, 330u);
  EXPECT_EQ(c->Items().size(), 2u);
}

TEST(FakeZuvServerThreaded, TimestampsInOrderAndCloseToTheSend) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  Clock::time_point previous = c->AcceptTime();
  for (int i = 0; i < 5; ++i) {
    const std::string line = "L" + std::to_string(i);
    // The fake runs in this process and uses the same clock, so its recorded time can be bracketed
    // directly by one reading before the send and one after the wait.
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE(client.Send(line + "\r\n"));
    const auto item = c->WaitLine(line, kBound);
    const Clock::time_point after = Clock::now();
    ASSERT_TRUE(item);
    EXPECT_GE(item->time, before);
    EXPECT_LE(item->time, after);
    EXPECT_GE(item->time, previous);
    previous = item->time;
  }
  // TCP keeps no write boundaries, so the number of chunks is left open. What must hold is that
  // their times do not go back and that each one starts where the one before it ended.
  const std::vector<fakezuv::Chunk> chunks = c->Chunks();
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].time, chunks[i - 1].time);
    EXPECT_EQ(chunks[i].offset, chunks[i - 1].offset + chunks[i - 1].bytes.size());
  }
}

TEST(FakeZuvServerThreaded, ScriptsGivenAheadMeetReconnects) {
  FakeZuvServer server;
  auto greet = [](std::string text) {
    fakezuv::ConnectionScript s;
    // The text is captured by value: the script runs at accept time, long after greet has returned
    // and its parameter is gone.
    s.on_accept = [text](FakeConnection& c) { c.SendLine(text + std::to_string(c.Number())); };
    return s;
  };
  // Scripts are tied to the connection number and may be set before that connection exists.
  // Numbers 1 and 3 have none of their own and fall back to the default.
  server.SetScript(0, greet("zero "));
  server.SetScript(2, greet("two "));
  server.SetDefaultScript(greet("other "));
  const std::vector<std::string> expected = {"zero 0\r\n", "other 1\r\n", "two 2\r\n",
                                             "other 3\r\n"};
  for (size_t n = 0; n < expected.size(); ++n) {
    // The fourth connection uses IPv6 where there is one, which shows that both listeners share
    // one numbering and one set of scripts.
    const bool v6 = n == 3 && server.HasIpv6();
    Client client(v6 ? FakeZuvServer::kHost6 : FakeZuvServer::kHost4,
                  v6 ? server.Port6() : server.Port());
    ASSERT_GE(client.fd(), 0);
    EXPECT_EQ(client.Read(expected[n].size()), expected[n]);
    FakeConnection* c = server.WaitConnection(n, kBound);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Number(), n);
    client.Close();
    EXPECT_TRUE(c->WaitPeerClosed(kBound));
    // An orderly close leaves the error at 0. A reset by the client gives ECONNRESET, as
    // ClientResetIsRecorded checks.
    EXPECT_EQ(c->PeerError(), 0);
  }
  EXPECT_EQ(server.ConnectionCount(), 4u);
  const auto times = server.AcceptTimes();
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);
}

TEST(FakeZuvServerThreaded, ItemScriptAnswersEachLine) {
  FakeZuvServer server;
  fakezuv::ConnectionScript echo;
  echo.on_item = [](FakeConnection& c, const ClientItem& it) { c.SendLine("got " + it.line); };
  server.SetDefaultScript(echo);
  Client client(FakeZuvServer::kHost4, server.Port());
  ASSERT_TRUE(client.Send("a\r\nbb\r\n"));
  // 7 bytes for the first answer and 8 for the second. Reading them as one string also checks that
  // the answers keep the order of the items.
  EXPECT_EQ(client.Read(15), "got a\r\ngot bb\r\n");
}

TEST(FakeZuvServerThreaded, ResetIsSeenAsConnReset) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  c->Reset();
  EXPECT_TRUE(c->Ended());
  char byte;
  // Cleared so that a value left over from an earlier call cannot satisfy the check below. The
  // recv result of -1 tells a reset from an orderly close, which would give 0.
  errno = 0;
  EXPECT_EQ(recv(client.fd(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(FakeZuvServerThreaded, ResetFromTheScript) {
  FakeZuvServer server;
  fakezuv::ConnectionScript s;
  // Here the connection is ended from inside its own item callback, so Reset must work while an
  // item is being handed out.
  s.on_item = [](FakeConnection& c, const ClientItem&) { c.Reset(); };
  server.SetDefaultScript(s);
  Client client(FakeZuvServer::kHost4, server.Port());
  ASSERT_TRUE(client.Send("go\r\n"));
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // The script runs at a time the test does not control, so this waits for the end, where the test
  // before could ask Ended() straight after its own Reset().
  EXPECT_TRUE(c->WaitEnded(kBound));
  char byte;
  errno = 0;
  EXPECT_EQ(recv(client.fd(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(FakeZuvServerThreaded, StopAcceptingRefusesLaterConnects) {
  FakeZuvServer server;
  {
    Client first(FakeZuvServer::kHost4, server.Port());
    ASSERT_GE(first.fd(), 0);
    ASSERT_NE(server.WaitConnection(0, kBound), nullptr);
  }
  server.StopAccepting();
  Client refused(FakeZuvServer::kHost4, server.Port());
  // A refused connect leaves no descriptor, and the reason must be ECONNREFUSED and not a timeout.
  EXPECT_LT(refused.fd(), 0);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  if (server.HasIpv6()) {
    Client refused6(FakeZuvServer::kHost6, server.Port6());
    EXPECT_EQ(refused6.error(), ECONNREFUSED);
  }
  // The refused attempts must not use up connection numbers.
  EXPECT_EQ(server.ConnectionCount(), 1u);
  // The port stays the fake's while it does not accept: another program
  // cannot bind it, so accepting again always finds it free.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.Port());
  // The socket does not set SO_REUSEADDR, so it stands for an ordinary program that tries to take
  // the port.
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);
  ASSERT_TRUE(server.StartAccepting());
  Client again(FakeZuvServer::kHost4, server.Port());
  EXPECT_GE(again.fd(), 0);
}

TEST(FakeZuvServerThreaded, CloseSendsFinAndStillRecords) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  c->Close();
  // After Close the fake's sending side is finished, and a late send reports this by returning
  // false.
  EXPECT_FALSE(c->SendLine("late"));
  char byte;
  // A result of 0 is the end of the stream, so the close reached the client as a FIN and not as a
  // reset.
  EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0);
  // Just one direction is closed. What the client still sends must arrive and be recorded until
  // the client closes too.
  ASSERT_TRUE(client.Send("after\r\n"));
  EXPECT_TRUE(c->WaitLine("after", kBound));
  client.Close();
  EXPECT_TRUE(c->WaitPeerClosed(kBound));
}

TEST(FakeZuvServerThreaded, ClientResetIsRecorded) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // Linger on with a time of zero makes close() send a reset instead of a FIN. The fake must count
  // this as the peer being closed and keep the error.
  linger l{1, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  client.Close();
  EXPECT_TRUE(c->WaitPeerClosed(kBound));
  EXPECT_EQ(c->PeerError(), ECONNRESET);
}

TEST(FakeZuvServerThreaded, SendFormsGiveTheirBytes) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(c->SendAnswerLines("2014004", "<SV>2014004</SV><AL>OK</AL>"));
  // The first line takes 9 bytes with its line end, the second 16 + 11 + 2 = 29.
  EXPECT_EQ(client.Read(38), "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n");

  ASSERT_TRUE(c->SendMarker(5, "1\r\nTEST\r\n"));
  // The expected text is split after the marker byte because a hex escape takes in every hex digit
  // that follows: unsplit, the 1 would become part of it.
  EXPECT_EQ(client.Read(10),
            "\x05"
            "1\r\nTEST\r\n");

  const std::string silence = fakezuv::PairBytes(fakezuv::SilencePair());
  // An index with two different non-zero bytes shows the byte order: 0x0107 is sent as 01 07, high
  // byte first. With the type byte and one pair the packet has 1 + 2 + 65 = 68 bytes.
  ASSERT_TRUE(c->SendShortSpeech(0x0107, fakezuv::SilencePair()));
  EXPECT_EQ(client.Read(68), std::string("\x81\x01\x07") + silence);

  std::array<fakezuv::GsmPair, 5> pairs;
  // Each pair is filled with a value of its own, 0x10 to 0x14, so a swapped or repeated pair would
  // show in the check below.
  for (size_t i = 0; i < 5; ++i) pairs[i].fill(static_cast<uint8_t>(0x10 + i));
  ASSERT_TRUE(c->SendSpeech(2, pairs));
  const std::string packet = client.Read(328);
  ASSERT_EQ(packet.size(), 328u);
  EXPECT_EQ(packet.substr(0, 3), std::string("\x02\x00\x02", 3));
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(packet.substr(3 + 65 * i, 65), std::string(65, static_cast<char>(0x10 + i)));

  // The same second argument must give the same bytes again and another one different bytes, so a
  // failing run with garbage can be repeated.
  ASSERT_TRUE(c->SendGarbage(100, 7));
  const std::string garbage = client.Read(100);
  ASSERT_TRUE(c->SendGarbage(100, 7));
  EXPECT_EQ(client.Read(100), garbage);
  ASSERT_TRUE(c->SendGarbage(100, 8));
  EXPECT_NE(client.Read(100), garbage);

  const std::vector<fakezuv::Chunk> sent = c->Sent();
  // One chunk for each send call: answer lines, marker with its text, short speech, speech and
  // three times garbage. The two answer lines count as one, so the second chunk starts at 38.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1].offset, 38u);
}

TEST(FakeZuvServerThreaded, PcmSpeechGoesThroughTheEncoder) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  const std::vector<int16_t> zeros(1600, 0);
  ASSERT_TRUE(c->SendShortSpeechPcm(1, zeros.data()));
  const std::string silence = fakezuv::PairBytes(fakezuv::SilencePair());
  // A short packet carries one pair, and zero samples must code to the silence pair here as they
  // do with a bare encoder.
  EXPECT_EQ(client.Read(68), std::string("\x81\x00\x01", 3) + silence);

  fakezuv::ToneGenerator tone(800, 6000);
  fakezuv::GsmDecoder decoder;
  std::vector<int16_t> decoded;
  for (int packet = 0; packet < 3; ++packet) {
    const std::vector<int16_t> pcm = tone.Next(1600);
    ASSERT_TRUE(c->SendSpeechPcm(3, pcm.data()));
    const std::string bytes = client.Read(328);
    ASSERT_EQ(bytes.substr(0, 3), std::string("\x02\x00\x03", 3));
    // Without the 3 header bytes, 325 bytes or five whole pairs remain. The decoder is kept from
    // packet to packet, as a real listener's would be.
    ASSERT_TRUE(decoder.DecodePayload(bytes.substr(3), decoded));
  }
  ASSERT_EQ(decoded.size(), 4800u);
  // The first packet's 1600 samples are left out while the coder settles, and the remaining 3200
  // are measured.
  EXPECT_GT(fakezuv::ToneAmplitude(decoded.data() + 1600, 3200, 800), 3500);
}

TEST(FakeZuvServerThreaded, DecodesTheClientsSpeech) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  // The plain client codes a tone with a coder of its own: 2 packets of five
  // pairs, then 2 short packets, with a line between them.
  fakezuv::ToneGenerator tone(600, 7000);
  fakezuv::GsmEncoder encoder;
  std::string stream;
  for (int packet = 0; packet < 4; ++packet) {
    // Packets 0 and 1 carry five pairs each and packets 2 and 3 one each: 12 pairs, or 3840
    // samples.
    const size_t pairs = packet < 2 ? 5 : 1;
    stream += pairs == 5 ? "TX1\r\n" : "TX8\r\n";
    for (size_t i = 0; i < pairs; ++i) {
      stream += fakezuv::PairBytes(encoder.Encode(tone.Next(320).data()));
    }
    // The line between the packets must be passed over by the decoding without disturbing the
    // speech on either side.
    if (packet == 1) stream += "P\r\n";
  }
  ASSERT_TRUE(client.Send(stream));
  // Waits for the whole stream by its byte count, 2 * 330 + 2 * 70 + 3 = 803, so that the last
  // packet is complete when the items are read.
  ASSERT_TRUE(c->WaitReceivedBytes(stream.size(), kBound));
  std::vector<int16_t> samples;
  ASSERT_TRUE(fakezuv::DecodeClientSpeech(c->Items(), samples));
  ASSERT_EQ(samples.size(), 12u * 320u);
  EXPECT_GT(fakezuv::ToneAmplitude(samples.data() + 1600, samples.size() - 1600, 600), 4000);
}

TEST(FakeZuvServerThreaded, KeepAlivesUntilStopped) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  c->StartKeepAlives(Millis(10));
  // Keep-alives are single zero bytes. Reading three proves that they repeat before they are
  // stopped.
  EXPECT_EQ(client.Read(3), std::string(3, '\0'));
  c->StopKeepAlives();
  const size_t after_stop = c->Sent().size();
  // A trickle of 3 bytes 40 ms apart spans well over the keep-alive period.
  c->Trickle("xyz", Millis(40));
  ASSERT_TRUE(c->WaitTrickleDone(kBound));
  const std::vector<fakezuv::Chunk> sent = c->Sent();
  // At most one keep-alive was already on its way when StopKeepAlives ran.
  EXPECT_LE(sent.size(), after_stop + 1 + 3);
  // The last chunk is the end of the trickle, so no keep-alive came after it.
  EXPECT_EQ(sent.back().bytes, "z");
}

TEST(FakeZuvServerThreaded, TrickleSpacesItsBytes) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  c->Trickle("abcd", Millis(15));
  EXPECT_EQ(client.Read(4), "abcd");
  ASSERT_TRUE(c->WaitTrickleDone(kBound));
  const std::vector<fakezuv::Chunk> sent = c->Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes.size(), 1u);
    // Only the lower limit is checked: a busy machine may stretch a gap, but must not shorten it.
    EXPECT_GE(sent[i].time - sent[i - 1].time, Millis(15));
  }
}

TEST(FakeZuvServerThreaded, SilentAcceptAndAMissShowsWhatArrived) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(client.Send("hello\r\n"));
  ASSERT_TRUE(c->WaitLine("hello", kBound));
  // Nothing is sent by a connection without a script.
  pollfd p{client.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The miss reports a test failure by itself. The reporter catches it, for this thread alone,
    // so it can be inspected instead of failing this test.
    EXPECT_FALSE(c->WaitLine("never", Millis(30)));
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  // The message has to name what was waited for and also what did arrive, so that a failed wait
  // can be understood from the log.
  EXPECT_NE(message.find("line \"never\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"hello\""), std::string::npos) << message;
}

// Restores the failure switch at the end of a test, also when it fails.
struct MissFailuresOff {
  // The switch is shared by the whole process, so leaving it off would let later tests in the run
  // miss without a failure. The destructor sets it to true and not to its former value, so these
  // objects must not be nested.
  MissFailuresOff() { fakezuv::SetMissAddsFailure(false); }
  ~MissFailuresOff() { fakezuv::SetMissAddsFailure(true); }
};

TEST(FakeZuvServerThreaded, MissesOnlyReturnWhenFailuresAreSwitchedOff) {
  FakeZuvServer server;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Declared after the reporter and so destroyed before it: the switch is on again by the time
    // the block ends.
    MissFailuresOff off;
    EXPECT_FALSE(fakezuv::MissAddsFailure());
    // No client exists yet, so this wait has to miss. The waits on the open but idle connection
    // below miss for the same reason: nothing happens there.
    EXPECT_EQ(server.WaitConnection(0, Millis(20)), nullptr);
    Client client(FakeZuvServer::kHost4, server.Port());
    FakeConnection* c = server.WaitConnection(0, kBound);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->WaitLine("never", Millis(20)));
    EXPECT_FALSE(c->WaitPeerClosed(Millis(20)));
    EXPECT_FALSE(c->WaitReceivedBytes(1, Millis(20)));
  }
  // Failures of the other checks in the block were collected here as well, so this also proves
  // that those checks passed.
  EXPECT_EQ(failures.size(), 0);
  // Switched on again, a miss is a failure as before.
  EXPECT_TRUE(fakezuv::MissAddsFailure());
  // Only connection 0 was made, so waiting for number 1 misses.
  EXPECT_NONFATAL_FAILURE(server.WaitConnection(1, Millis(20)), "no connection #1");
}

TEST(FakeZuvServerThreaded, StartAcceptingListensAgainOnTheSamePorts) {
  FakeZuvServer server;
  const uint16_t port = server.Port();
  {
    Client first(FakeZuvServer::kHost4, port);
    ASSERT_NE(server.WaitConnection(0, kBound), nullptr);
    server.StopAccepting();
    Client refused(FakeZuvServer::kHost4, port);
    EXPECT_EQ(refused.error(), ECONNREFUSED);
    // The first connection is still open while the port is bound again.
    ASSERT_TRUE(server.StartAccepting());
    EXPECT_TRUE(server.StartAccepting());  // already accepting: nothing to do
  }
  EXPECT_EQ(server.Port(), port);
  Client again(FakeZuvServer::kHost4, port);
  ASSERT_GE(again.fd(), 0);
  // The new connection is number 1: the numbering goes on after the restart, and the refused
  // attempt in between was not counted.
  FakeConnection* c = server.WaitConnection(1, kBound);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->LocalPort(), port);
  if (server.HasIpv6()) {
    Client again6(FakeZuvServer::kHost6, server.Port6());
    EXPECT_GE(again6.fd(), 0);
    EXPECT_NE(server.WaitConnection(2, kBound), nullptr);
  }
}

TEST(FakeZuvServerThreaded, SilentConnectionDropsSendsAndStillRecords) {
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  c->StartKeepAlives(Millis(5));
  // Proves that the keep-alives are running before they are cut off. Otherwise the silence checked
  // below could mean that they never started.
  EXPECT_EQ(client.Read(1), std::string(1, '\0'));
  c->GoSilent();
  const size_t sent = c->Sent().size();
  // A dropped send reports false, as after Close, but here the client gets no FIN.
  EXPECT_FALSE(c->SendLine("late"));
  ASSERT_TRUE(client.Send("after\r\n"));
  EXPECT_TRUE(c->WaitLine("after", kBound));
  // Drain what was on its way before the switch, then nothing more comes
  // within a window of many keep-alive periods.
  char buf[64];
  // MSG_DONTWAIT ends the loop with -1 once the buffer is empty, where a blocking recv would hang
  // on the silent connection.
  while (recv(client.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  pollfd p{client.fd(), POLLIN, 0};
  // 100 ms are 20 keep-alive periods of 5 ms. A result of 0 also rules out a close, because a FIN
  // would make the descriptor readable.
  EXPECT_EQ(poll(&p, 1, 100), 0);
  EXPECT_LE(c->Sent().size(), sent + 1);
  EXPECT_FALSE(c->PeerClosed());
}

TEST(FakeZuvServerThreaded, ScenarioTakesStepsAndFloorRulesWhileRunning) {
  FakeZuvServer server;
  fakezuv::Scenario sc;
  // Attached to number 0 before the client connects, so that the scenario is in place when that
  // connection is accepted.
  sc.Attach(server, 0);
  Client client(FakeZuvServer::kHost4, server.Port());
  ASSERT_NE(server.WaitConnection(0, kBound), nullptr);
  ASSERT_TRUE(sc.WaitDone(kBound));  // no steps yet

  fakezuv::SpeechBurst burst;
  burst.talker = 3;
  burst.count = 2;
  burst.pace = Millis(20);
  // The step is added after the scenario had already run out of steps, so its thread must take up
  // new work.
  sc.Speech(burst);
  // Two packets of 328 bytes and one zero byte that ends the over: 657 bytes.
  const std::string speech = client.Read(2 * 328 + 1);
  ASSERT_EQ(speech.size(), 2u * 328u + 1u);
  EXPECT_EQ(speech.substr(0, 3), std::string("\x02\x00\x03", 3));
  EXPECT_EQ(speech.substr(328, 3), std::string("\x02\x00\x03", 3));
  EXPECT_EQ(speech.back(), '\0');
  EXPECT_TRUE(sc.WaitDone(kBound));

  fakezuv::FloorOptions floor;
  floor.tx0 = fakezuv::Tx0Policy::Refuse;
  floor.approve_index = 7;
  // Rules set while the connection is running must apply to the next TX0.
  sc.SetFloor(floor);
  ASSERT_TRUE(client.Send("TX0\r\n"));
  // A refusal looks like another talker's over: one speech packet with index 7 that begins with
  // the silence pair, then the end marker. It must not be counted as an approval.
  const std::string refusal = client.Read(328 + 1);
  ASSERT_EQ(refusal.size(), 329u);
  EXPECT_EQ(refusal.substr(0, 3), std::string("\x02\x00\x07", 3));
  EXPECT_EQ(refusal.substr(3, 65), fakezuv::PairBytes(fakezuv::SilencePair()));
  EXPECT_EQ(refusal.back(), '\0');
  EXPECT_EQ(sc.Approvals(), 0u);
}

// A TX0 that arrives while a step has the scenario's lock released (here an
// action that waits for it) is still approved: the step thread looks again
// before it sleeps.
TEST(FakeZuvServerThreaded, ScenarioApprovesATx0ThatArrivesDuringAStep) {
  FakeZuvServer server;
  fakezuv::Scenario sc;
  sc.Attach(server, 0);
  Client client(FakeZuvServer::kHost4, server.Port());
  ASSERT_NE(server.WaitConnection(0, kBound), nullptr);
  fakezuv::FloorOptions floor;
  floor.tx0 = fakezuv::Tx0Policy::Approve;
  floor.approve_index = 9;
  sc.SetFloor(floor);

  // Written on the scenario's thread through the reference capture, and read here after WaitDone
  // has reported the step as finished.
  bool seen = false;
  // The TX0 is sent from inside the step, and the step does not end until it has been seen, so the
  // arrival is sure to fall within the step and does not depend on timing.
  sc.Do([&](FakeConnection&) { seen = client.Send("TX0\r\n") && sc.WaitTx0Seen(1, kBound); });
  ASSERT_TRUE(sc.WaitDone(kBound));
  EXPECT_TRUE(seen);
  // An approval is the type byte 01 and the index in two bytes, here 9.
  EXPECT_EQ(client.Read(3), std::string("\x01\x00\x09", 3));
  EXPECT_EQ(sc.Approvals(), 1u);
}

// The descriptors of the process, other than the listing's own.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // Opening the directory takes a descriptor that appears in its own listing and is gone once
    // the directory is closed, so it is left out.
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

TEST(FakeZuvServerThreaded, EveryDescriptorIsCloseOnExec) {
  // Taken before the server exists, so descriptors that the process already held are not judged.
  const std::vector<int> before = OpenDescriptors();
  FakeZuvServer server;
  Client client(FakeZuvServer::kHost4, server.Port());
  // The accepted socket and its wake exist only after the accept, so the listing has to wait for
  // it.
  ASSERT_NE(server.WaitConnection(0, kBound), nullptr);
  size_t fresh = 0;
  for (int fd : OpenDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++fresh;
    EXPECT_TRUE(testsupport::IsCloseOnExec(fd)) << "descriptor " << fd;
  }
  // Listener(s), their wake, the accepted socket and its wake, the client.
  EXPECT_GE(fresh, 5u);
}

}  // namespace
