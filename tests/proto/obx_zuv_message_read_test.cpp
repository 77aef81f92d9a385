// The message payload reader over a real loopback TCP connection: the test
// writes the server's bytes, ReadMessage reads them with the protocol's
// fields (converter, flags word, client lists seeded by the real list
// handler, loop locker), and the next line read afterwards shows exactly how
// much of the stream the reader took. Also the sender lookup by list format,
// the control-character mend, long messages, the loop protection, a
// stall, a peer close and a payload cut short; after a failure no message
// is left on the heap.
#include "proto/obx_zuv_message_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_payload_read.h"
#include "tests/proto/message_read_test_util.h"
#include "tests/support/alloc_counter.h"

namespace {

using msgtest::Client;

constexpr char kNext[] = "NEXT LINE";

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

bool SameSender(const TZUVClientRec& a, const TZUVClientRec& b) {
  return a.ID == b.ID && a.ON == b.ON && a.NN == b.NN && a.CT == b.CT && a.BC == b.BC &&
         a.DS == b.DS && a.Status == b.Status && a.Muted == b.Muted && a.LO == b.LO &&
         a.ClientType == b.ClientType && a.UTF8 == b.UTF8;
}

TZUVClientRec OnlyId(const std::u16string& id) {
  TZUVClientRec r;
  r.ID = id;
  return r;
}

// The list entries come back with the UTF-8 flag their TLV lines carried.
TZUVClientRec Listed(const std::u16string& id, const std::u16string& on) {
  TZUVClientRec r = Client(id, on);
  r.UTF8 = true;
  return r;
}

class ReadMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conv_.SetCharset(u"UTF-8");
    conn_ = std::make_unique<TZUVTestConn>(false);
    msgtest::ConnectLoopback(listener_, *conn_, peer_, 300);
    ASSERT_NE(peer_, -1);
    queue_ = std::make_unique<TZUVQueueFlat>(4, nullptr);
    lists_ = std::make_unique<TZUVClientLists>(*conn_, conv_, *queue_);
    Send(msgtest::SeedListPayload());
    lists_->ReadClientListFull();
    locker_ = std::make_unique<TZUVCLILoopLocker>(TZUVMessageParams());
  }
  void TearDown() override {
    if (peer_ != -1) close(peer_);
  }
  void Send(const std::string& bytes) { ASSERT_TRUE(testsupport::WriteAllFd(peer_, bytes)); }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  std::unique_ptr<TZUVMessage> Read(uint32_t sef = 0, bool utf8_lines = false,
                                    bool loop_protection = false, uint32_t now = 1000) {
    return ReadMessage(*conn_, conv_, sef, *lists_, *locker_, loop_protection, now, utf8_lines);
  }
  std::string NextLine() {
    std::string line;
    ReadPayloadLine(*conn_, line);
    return line;
  }
  // Reads a payload that must fail: the exception's text (or the class
  // mismatch). live_after_failure_ tells how many allocations outlived the
  // failure once the exception is gone: none may, so no message is left.
  template <typename E>
  std::string Failure(uint32_t sef = 0, bool utf8_lines = false, bool loop_protection = false) {
    std::string text = "nothing raised";
    text.reserve(200);  // assigned inside the handler without allocating
    const long live = testsupport::LiveAllocs();
    try {
      std::unique_ptr<TZUVMessage> m = Read(sef, utf8_lines, loop_protection);
      (void)m;
    } catch (const E& e) {
      text.assign(e.what());
    } catch (const std::exception& e) {
      text.assign("other class: ").append(e.what());
    }
    live_after_failure_ = testsupport::LiveAllocs() - live;
    return text;
  }

  testsupport::LoopbackPeer listener_{"127.0.0.1"};
  TAnsiUnicodeConverter conv_;
  std::unique_ptr<TZUVTestConn> conn_;
  int peer_ = -1;
  std::unique_ptr<TZUVQueueFlat> queue_;
  std::unique_ptr<TZUVClientLists> lists_;
  std::unique_ptr<TZUVCLILoopLocker> locker_;
  // Allocations made by the last failed read and still alive after it (a
  // close may free some of the connection's own).
  long live_after_failure_ = 0;
};

struct TRow {
  const char* name;
  uint32_t sef;
  bool utf8_lines;  // marker 0x85
  const char16_t* charset;
  std::string payload;  // after the marker
  bool has_message;
  bool priv;
  TZUVClientRec sender;
  std::vector<std::u16string> lines;
  std::string raw;
};

TEST_F(ReadMessageTest, PayloadTable) {
  const std::string l150(150, 'a');
  const std::string l100(100, 'b');
  const TRow rows[] = {
      {"private from a listed client",
       0,
       false,
       u"UTF-8",
       "3\r\n17\r\nHi\r\nP\r\n",
       true,
       true,
       Listed(u"17", u"N0CALL"),
       {u"Hi"},
       "Hi"},
      {"public without lines",
       0,
       false,
       u"UTF-8",
       "2\r\n17\r\nA\r\n",
       true,
       false,
       Listed(u"17", u"N0CALL"),
       {},
       ""},
      {"count 1", 0, false, u"UTF-8", "1\r\n", false, false, {}, {}, ""},
      {"count 0", 0, false, u"UTF-8", "0\r\n", false, false, {}, {}, ""},
      {"negative count", 0, false, u"UTF-8", "-3\r\n", false, false, {}, {}, ""},
      {"count not a number", 0, false, u"UTF-8", "3x\r\n", false, false, {}, {}, ""},
      {"empty count line", 0, false, u"UTF-8", "\r\n", false, false, {}, {}, ""},
      {"unknown sender",
       0,
       false,
       u"UTF-8",
       "3\r\n99\r\nHi\r\nA\r\n",
       true,
       false,
       OnlyId(u"99"),
       {u"Hi"},
       "Hi"},
      // A listed ID is matched exactly, not as a prefix or trimmed.
      {"prefix of a listed ID",
       0,
       false,
       u"UTF-8",
       "2\r\n1\r\nA\r\n",
       true,
       false,
       OnlyId(u"1"),
       {},
       ""},
      {"listed ID with a blank",
       0,
       false,
       u"UTF-8",
       "2\r\n17 \r\nA\r\n",
       true,
       false,
       OnlyId(u"17 "),
       {},
       ""},
      {"empty sender finds no entry",
       0,
       false,
       u"UTF-8",
       "2\r\n\r\nA\r\n",
       true,
       false,
       OnlyId(u""),
       {},
       ""},
      {"diff format looks up the list",
       3,
       false,
       u"UTF-8",
       "2\r\n170\r\nP\r\n",
       true,
       true,
       Listed(u"170", u"OTHER"),
       {},
       ""},
      {"no-list format without a messenger record",
       1,
       false,
       u"UTF-8",
       "2\r\n17\r\nA\r\n",
       true,
       false,
       OnlyId(u"17"),
       {},
       ""},
      {"count format without a messenger record",
       2,
       false,
       u"UTF-8",
       "2\r\n17\r\nA\r\n",
       true,
       false,
       OnlyId(u"17"),
       {},
       ""},
      {"marker 4, SEF 8, CP1251",
       8,
       false,
       u"CP1251",
       "3\r\n\xD0\x96\x31\r\n\xCF\xF0\xE8\xE2\xE5\xF2\r\nA\r\n",
       true,
       false,
       OnlyId(u"\u04161"),
       {u"\u041f\u0440\u0438\u0432\u0435\u0442"},
       "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"marker 4, SEF 0, CP1251",
       0,
       false,
       u"CP1251",
       "3\r\n\xC6\x31\r\n\xCF\xF0\xE8\r\nA\r\n",
       true,
       false,
       OnlyId(u"\u04161"),
       {u"\u041f\u0440\u0438"},
       "\xCF\xF0\xE8"},
      {"marker 0x85, SEF 8, CP1251",
       8,
       true,
       u"CP1251",
       "3\r\n\xD0\x96\x31\r\n\xD0\x9F\xD1\x80\xD0\xB8\r\nA\r\n",
       true,
       false,
       OnlyId(u"\u04161"),
       {u"\u041f\u0440\u0438"},
       "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"raw text stops at 200 bytes",
       0,
       false,
       u"UTF-8",
       "4\r\n99\r\n" + l150 + "\r\n" + l100 + "\r\nA\r\n",
       true,
       false,
       OnlyId(u"99"),
       {std::u16string(150, u'a'), std::u16string(100, u'b')},
       l150 + l100.substr(0, 50)},
      {"empty text lines",
       0,
       false,
       u"UTF-8",
       "4\r\n99\r\n\r\n\r\nA\r\n",
       true,
       false,
       OnlyId(u"99"),
       {u"", u""},
       ""},
      {"LF without CR",
       0,
       false,
       u"UTF-8",
       "3\n99\nHi\nP\n",
       true,
       true,
       OnlyId(u"99"),
       {u"Hi"},
       "Hi"},
      // Control characters are blanked in what is shown, kept in the raw text.
      {"control characters",
       0,
       false,
       u"UTF-8",
       "3\r\n9\x07\x31\r\nHi\x1b[2J\x07there\r\nA\r\n",
       true,
       false,
       OnlyId(u"9 1"),
       {u"Hi [2J there"},
       "Hi\x1b[2J\x07there"},
      {"control characters, UTF-8 lines",
       8,
       true,
       u"CP1251",
       "3\r\n\x1b\xD0\x96\r\n\t\x7f\x01\xD0\x96\r\nA\r\n",
       true,
       false,
       OnlyId(u" \u0416"),
       {u" \u007f \u0416"},
       "\t\x7f\x01\xD0\x96"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.name);
    conv_.SetCharset(r.charset);
    Send(r.payload + kNext + "\r\n");
    std::unique_ptr<TZUVMessage> m = Read(r.sef, r.utf8_lines);
    EXPECT_EQ(NextLine(), kNext);
    if (!r.has_message) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Kind, 0);
    EXPECT_EQ(m->Private, r.priv);
    EXPECT_FALSE(m->AutoReplyAllowed);
    EXPECT_TRUE(m->Receiver.empty());
    EXPECT_TRUE(SameSender(m->Sender, r.sender))
        << Narrow(m->Sender.ID) << " " << Narrow(m->Sender.ON);
    ASSERT_EQ(m->LineCount(), static_cast<int32_t>(r.lines.size()));
    for (size_t i = 0; i < r.lines.size(); ++i) {
      EXPECT_EQ(m->GetLine(static_cast<int32_t>(i)), r.lines[i]) << i;
    }
    EXPECT_EQ(m->RawText(), r.raw);
  }
}

TEST_F(ReadMessageTest, FlagLineMustBeAOrP) {
  for (const char* flag : {"p", "PP", "", "a", " A", "A ", "AP", "1"}) {
    SCOPED_TRACE(flag);
    Send(std::string("3\r\n17\r\nHi\r\n") + flag + "\r\n" + kNext + "\r\n");
    EXPECT_EQ(Failure<Exception>(), "Invalid message's private flag");
    EXPECT_LE(live_after_failure_, 0);
    EXPECT_EQ(NextLine(), kNext);  // the flag line was taken, no more
  }
}

// The messenger record (list formats 1 and 2) is the sender when it is
// valid, whatever ID the sender line holds; its sequence number is not
// taken over.
TEST_F(ReadMessageTest, MessengerRecordWithNoListFormats) {
  TZUVClientRec rec = Client(u"42", u"MESSENGER");
  rec.DS = u"desc";
  rec.NN = u"Country";
  rec.BC = u"Parrot";
  rec.Muted = true;
  lists_->SetRecordEvents(true);
  lists_->OnMessengerRecord = [](const TZUVClientRec&) {};
  Send(clienttest::WriteClientLineTLV(rec) + "\r\n");
  lists_->ReadMessengerRecord();
  ASSERT_TRUE(lists_->MessengerValid());
  rec.UTF8 = true;
  for (uint32_t sef : {1u, 2u, 0x0881u, 0x0802u}) {
    SCOPED_TRACE(sef);
    Send("3\r\n17\r\nHi\r\nA\r\n");
    std::unique_ptr<TZUVMessage> m = Read(sef);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SameSender(m->Sender, rec)) << Narrow(m->Sender.ID);
    EXPECT_EQ(m->Sender.Sequence, 0);
  }
  // Formats 0 and 3 ignore it.
  for (uint32_t sef : {0u, 3u}) {
    Send("3\r\n42\r\nHi\r\nA\r\n");
    std::unique_ptr<TZUVMessage> m = Read(sef);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SameSender(m->Sender, OnlyId(u"42")));
  }
}

// Every announced line is read, however many: the first 100 are kept, the
// rest discarded, the stream stays in step for what follows, and what the
// reader holds stays bounded by the kept lines, not by the payload.
TEST_F(ReadMessageTest, LongMessagesKeepTheirFirstHundredLines) {
  const struct {
    int lines;
    size_t length;  // bytes of each text line (at most 2500 are kept)
  } cases[] = {{100, 8}, {101, 8}, {1000, 8}, {5000, 2600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of " + std::to_string(c.length));
    std::string payload = std::to_string(c.lines + 2) + "\r\n17\r\n";
    std::string raw;
    for (int i = 0; i < c.lines; ++i) {
      std::string line = std::to_string(i) + ":";
      line.resize(c.length, 'x');
      payload += line + "\r\n";
      if (raw.size() < 200) raw += line.substr(0, 2500);
    }
    payload += std::string("P\r\n") + kNext + "\r\n";
    // The socket holds less than the payload: the peer writes while the
    // reader reads.
    std::thread writer([&] { Send(payload); });
    testsupport::ResetPeakLiveBytes();
    const long long before = testsupport::LiveBytes();
    std::unique_ptr<TZUVMessage> m = Read();
    const long long held = testsupport::PeakLiveBytes() - before;
    writer.join();
    ASSERT_NE(m, nullptr);
    const int kept = std::min(c.lines, 100);
    ASSERT_EQ(m->LineCount(), kept);
    EXPECT_EQ(m->GetLine(0).substr(0, 2), u"0:");
    EXPECT_EQ(m->GetLine(kept - 1).substr(0, 3), WidenLatin1(std::to_string(kept - 1) + ":"));
    EXPECT_EQ(m->GetLine(kept - 1).size(), std::min<size_t>(c.length, 2500));
    EXPECT_EQ(m->RawText(), raw.substr(0, 200));
    EXPECT_TRUE(m->Private);
    EXPECT_EQ(NextLine(), kNext);
    // 100 kept lines of at most 2500 units, and a line buffer.
    EXPECT_LT(held, 100LL * 2500 * 2 + (256LL << 10));
  }
}

// A line longer than 2500 bytes keeps its first 2500; the rest of it is
// dropped, not taken for the next line.
TEST_F(ReadMessageTest, LongLinesAreCut) {
  Send("3\r\n17\r\n" + std::string(2600, 'z') + "\r\nA\r\n" + kNext + "\r\n");
  std::unique_ptr<TZUVMessage> m = Read();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->LineCount(), 1);
  EXPECT_EQ(m->GetLine(0), std::u16string(2500, u'z'));
  EXPECT_EQ(m->RawText(), std::string(200, 'z'));
  EXPECT_EQ(NextLine(), kNext);
}

// With loop protection on, a private message is marked by the locker: the
// first is, the same again within the lock time is not, another text is.
// Public messages and protection off never mark and never touch the locker.
TEST_F(ReadMessageTest, LoopProtection) {
  struct Step {
    std::string payload;
    bool protection;
    uint32_t now;
    bool marked;
    int32_t keys;
  };
  const uint32_t t = 0xFFFF0000u;  // the lock time runs across the tick's wrap
  const Step steps[] = {
      {"3\r\n17\r\nHi\r\nP\r\n", true, t, true, 1},
      {"3\r\n17\r\nHi\r\nP\r\n", true, t + 5000, false, 1},
      {"3\r\n17\r\nHi there\r\nP\r\n", true, t + 6000, true, 2},
      {"3\r\n99\r\nHi\r\nP\r\n", true, t + 7000, true, 3},  // another sender
      {"3\r\n17\r\nHi\r\nA\r\n", true, t + 8000, false, 3},
      {"3\r\n17\r\nNew\r\nP\r\n", false, t + 9000, false, 3},
      {"3\r\n17\r\nHi\r\nP\r\n", true, t + 60000, true, 3},  // lock time over
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.payload + std::to_string(s.now - t));
    Send(s.payload);
    std::unique_ptr<TZUVMessage> m = Read(0, false, s.protection, s.now);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->AutoReplyAllowed, s.marked);
    EXPECT_EQ(locker_->Count(), s.keys);
  }
}

// The locker's key is the sender line's ID and the raw bytes, also when the
// sender record comes from the messenger record.
TEST_F(ReadMessageTest, LockerKeyUsesTheSenderLineAndRawBytes) {
  Send("3\r\n17\r\nHi\x07\r\nP\r\n");
  std::unique_ptr<TZUVMessage> m = Read(0, false, true, 5000);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->AutoReplyAllowed);
  EXPECT_NE(locker_->Find(u"17", "Hi\x07"), nullptr);
  EXPECT_EQ(locker_->Find(u"17", "Hi "), nullptr);
}

TEST_F(ReadMessageTest, StallAfterTheSenderLine) {
  Send("3\r\n17\r\n");
  EXPECT_EQ(Failure<EZUVErrorReadTimedout>(), "Read timed out");
  EXPECT_LE(live_after_failure_, 0);
  EXPECT_EQ(locker_->Count(), 0);
}

// A payload cut short by the peer's close raises, whatever the
// connection's own switch says: a whole flag line must end in LF.
TEST_F(ReadMessageTest, PeerCloseInsideThePayload) {
  const std::string cuts[] = {"3", "3\r\n17", "3\r\n17\r\nHi\r\n", "3\r\n17\r\nHi\r\nP",
                              "3\r\n17\r\nHi\r\nP\r"};
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut);
    conn_->Close();
    msgtest::ConnectLoopback(listener_, *conn_, peer_, 2000);
    Send(cut);
    ClosePeer();
    EXPECT_FALSE(conn_->RaiseOnPeerClose());
    // The text is the socket's receive error; the class is what matters.
    const std::string text = Failure<EZUVErrorPeerDisconnected>(0, false, true);
    EXPECT_EQ(text.find("other class"), std::string::npos) << text;
    EXPECT_NE(text, "nothing raised");
    EXPECT_LE(live_after_failure_, 0);
    EXPECT_FALSE(conn_->IsOpen());
    EXPECT_FALSE(conn_->RaiseOnPeerClose());
    EXPECT_EQ(locker_->Count(), 0);
  }
}

}  // namespace
