// The message object (raw-text cap, line access and its range error, Clear)
// and the factory of outgoing messages (receiver, privacy, tag removal, trims
// and the 500-character cut).
#include "proto/obx_zuv_message.h"

#include <gtest/gtest.h>

#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"

namespace {

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

TEST(ZuvMessage, NewMessageIsEmpty) {
  const TZUVMessage m(3);
  EXPECT_EQ(m.Kind, 3);
  EXPECT_EQ(m.LineCount(), 0);
  EXPECT_TRUE(m.RawText().empty());
  EXPECT_TRUE(m.Receiver.empty());
  EXPECT_TRUE(m.Sender.ID.empty());
  EXPECT_FALSE(m.Private);
  EXPECT_FALSE(m.AutoReplyAllowed);
}

TEST(ZuvMessage, RawTextStopsAt200Bytes) {
  struct Case {
    std::vector<size_t> pieces;
    size_t raw;
  };
  const Case cases[] = {
      {{150, 100}, 200}, {{200}, 200}, {{199, 1, 1}, 200}, {{0, 10}, 10}, {{500}, 200}, {{}, 0},
  };
  for (const Case& c : cases) {
    TZUVMessage m;
    std::string joined;
    char fill = 'a';
    for (size_t n : c.pieces) {
      const std::string piece(n, fill++);
      joined += piece;
      m.AppendRaw(piece);
    }
    EXPECT_EQ(m.RawText(), joined.substr(0, c.raw));
  }
  TZUVMessage m;
  m.AppendRaw("abc", 0);
  m.AppendRaw("abc", -5);
  m.AppendRaw("abc", 2);
  EXPECT_EQ(m.RawText(), "ab");
}

TEST(ZuvMessage, LinesAndInvalidIndex) {
  TZUVMessage m;
  m.AddLine(u"one");
  m.AddLine(u"");
  m.AddLine(u"three");
  ASSERT_EQ(m.LineCount(), 3);
  EXPECT_EQ(m.GetLine(0), u"one");
  EXPECT_EQ(m.GetLine(1), u"");
  EXPECT_EQ(m.GetLine(2), u"three");
  for (int32_t bad : {-1, 3, 1000, INT32_MIN}) {
    try {
      m.GetLine(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "Invalid line index");
    }
  }
  const TZUVMessage empty;
  EXPECT_THROW(empty.GetLine(0), ERangeError);
  EXPECT_THROW(empty.GetLine(-1), Exception);  // under the root class
}

TEST(ZuvMessage, ClearEmptiesTextsAndSender) {
  TZUVMessage m(1);
  m.Receiver = u"17";
  m.AppendRaw("raw");
  m.AddLine(u"x");
  m.Sender.ID = u"17";
  m.Sender.ON = u"N0CALL";
  m.Sender.Status = 2;
  m.Sender.Muted = true;
  m.Sender.ClientType = 1;
  m.Sender.Sequence = 9;
  m.Private = true;
  m.Clear();
  EXPECT_TRUE(m.Receiver.empty());
  EXPECT_TRUE(m.RawText().empty());
  EXPECT_EQ(m.LineCount(), 0);
  EXPECT_TRUE(m.Sender.ID.empty());
  EXPECT_TRUE(m.Sender.ON.empty());
  EXPECT_EQ(m.Sender.Status, vs_Available);
  EXPECT_FALSE(m.Sender.Muted);
  EXPECT_EQ(m.Sender.ClientType, clt_PC);
  EXPECT_EQ(m.Sender.Sequence, 9);
  EXPECT_EQ(m.Kind, 1);
}

TEST(ZuvCreateMessage, Table) {
  struct Case {
    int32_t kind;
    std::u16string receiver;
    std::u16string text;
    bool priv;
    std::u16string want_receiver;
    std::u16string line;
  };
  const std::u16string x499(499, u'x');
  const std::u16string x500(500, u'x');
  const Case cases[] = {
      {1, u"", u"hello", false, u"", u"hello"},
      {3, u"  17 ", u" hi ", true, u"17", u"hi"},
      {3, u"", u"hi", false, u"", u"hi"},  // the kind does not make it private
      {1, u" \t\u00a0\u3000 ", u"x", false, u"", u"x"},
      {1, u"", std::u16string(600, u'x'), false, u"", x500},
      {1, u"", x499 + u" " + std::u16string(100, u'y'), false, u"", x499},
      {1, u"", u"  " + x500 + u"zz", false, u"", x500},  // trimmed before the cut
      {1, u"", u"Hello</MS> world</MS>", false, u"", u"Hello world"},
      // Removing one tag may join the text into another: removed until none.
      {1, u"", u"a</</MS>MS>b", false, u"", u"ab"},
      {1, u"", u"</MS>  hi  </MS>", false, u"", u"hi"},
      {1, u"", u"lower </ms> stays", false, u"", u"lower </ms> stays"},
      {1, u"", u"", false, u"", u""},
      {1, u"", u"   ", false, u"", u""},
      {1, u"", u"two\r\nlines", false, u"", u"two\r\nlines"},  // still one line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text).substr(0, 40));
    const std::unique_ptr<TZUVMessage> m = CreateMessage(c.kind, c.receiver, c.text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Kind, c.kind);
    EXPECT_EQ(m->Private, c.priv);
    EXPECT_EQ(m->Receiver, c.want_receiver);
    ASSERT_EQ(m->LineCount(), 1);
    EXPECT_EQ(m->GetLine(0), c.line);
    EXPECT_TRUE(m->RawText().empty());
    EXPECT_FALSE(m->AutoReplyAllowed);
  }
}

// Removal goes on until no tag is left, so the MS field of the request line
// cannot be ended early by a tag that a removal put together.
TEST(ZuvCreateMessage, MsTagRemovedUntilNoneIsLeft) {
  EXPECT_EQ(StripMsTag(u"a</</MS>MS>b"), u"ab");
  EXPECT_EQ(StripMsTag(u"</</</MS>MS>MS>"), u"");
  EXPECT_EQ(CreateMessage(1, u"", u"x</</</MS>MS>MS>y")->GetLine(0), u"xy");
}

TEST(ZuvCreateMessage, CutNeverSplitsASurrogatePair) {
  const std::u16string pair = u"\U0001F600";
  // The pair would straddle the cut: it goes whole.
  std::unique_ptr<TZUVMessage> m = CreateMessage(1, u"", std::u16string(499, u'x') + pair + u"y");
  EXPECT_EQ(m->GetLine(0), std::u16string(499, u'x'));
  // Within the 500 units it stays.
  m = CreateMessage(1, u"", std::u16string(498, u'x') + pair + u"y");
  EXPECT_EQ(m->GetLine(0), std::u16string(498, u'x') + pair);
}

}  // namespace
