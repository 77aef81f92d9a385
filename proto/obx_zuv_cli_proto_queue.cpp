// The protocol thread's command queue: the records other threads queue are
// carried out here, on the protocol thread, one batch per pass: state
// changes, the one-line client commands, the command channel's requests with
// their answers, and the outgoing text messages.
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_mq.h"

namespace {

// text without end_tag, removed until none is left (removing one may join
// the text around it into another).
std::u16string WithoutEndTag(std::u16string text, const std::u16string& end_tag) {
  // The search starts from the beginning each time: "</I</ID>D>" without "</ID>" first becomes
  // "</ID>" and then empty. Each erase shortens the text, so the loop ends; end_tag must not be
  // empty, since an empty one would be found again and again.
  for (size_t at = text.find(end_tag); at != std::u16string::npos; at = text.find(end_tag)) {
    text.erase(at, end_tag.size());
  }
  return text;
}

// Widens tag byte by byte, so it must be plain ASCII and zero-terminated: "ID" gives u"</ID>".
std::u16string EndTagOf(const char* tag) {
  std::u16string t = u"</";
  for (const char* p = tag; *p != 0; ++p) t.push_back(static_cast<char16_t>(*p));
  t.push_back(u'>');
  return t;
}

// The first 500 characters of text, a surrogate pair never split.
std::u16string FirstCharacters(const std::u16string& text, size_t max) {
  if (text.size() <= max) return text;
  // The text is longer than max here, so text[cut] exists; max must be at least 1 for text[cut -
  // 1]. With max 500, a surrogate pair at 499 and 500 gives 499 units.
  size_t cut = max;
  const char16_t last = text[cut - 1];
  if (last >= 0xD800 && last <= 0xDBFF && text[cut] >= 0xDC00 && text[cut] <= 0xDFFF) --cut;
  return text.substr(0, cut);
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// The bits RunAnswered tests a request against: an admin passes bit 1 alone, both owner kinds pass
// 1, 2 and 4, and a value outside the switch passes none.
uint32_t ZuvPermissionMask(TZUVClientPrivilege privilege) {
  switch (privilege) {
    case clpr_USER:
      return 0;
    case clpr_ADMIN:
      return 1;
    case clpr_NETOWNER:
    case clpr_SERVOWNER:
      return 7;
  }
  return 0;
}

// ==== The batch ===============================================================

bool TZUVProtocol::ProcessCommandQueue() {
  // The batch owns its records: every one is freed when it goes out of
  // scope, also when a handler raises half-way.
  std::array<TZUVCLIManagerQueue::TRecordPtr, kZuvCommandBatch> batch;
  // At most kZuvCommandBatch records are taken; those behind them stay queued for a later call.
  const int32_t n = cmd_queue_.PopArray(batch.data(), kZuvCommandBatch);
  bool failed = false;
  for (int32_t i = 0; i < n; ++i) {
    // Each record under its own guard: a failed send must not swallow the
    // records behind it (a connect, an end of transmission, a request whose
    // client would wait for its time-out). They meet the dropped link.
    try {
      HandleCommand(*batch[static_cast<size_t>(i)]);
    } catch (const std::exception& e) {
      ReportPassException(e);
      failed = true;
    }
  }
  // As after a failed pass: a record that keeps failing cannot make the
  // loop spin.
  if (failed) PauseAfterError();
  return !failed;
}

// Plain client commands are dropped without a word when there is no login, as nobody waits for
// them. The channel requests go through RunAnswered or HandleChannelMessage instead, which answer
// the requester on a missing link too.
void TZUVProtocol::HandleCommand(TZUVCLIManagerQueueRecord& record) {
  TZUVCLIManagerQueueRecord& r = record;
  switch (r.Code) {
    case kZuvProtoCodeDisconnect:
      // Relies on the order of the state values: a link already disconnecting, or in a state below
      // that, is left as it is.
      if (State() > PROTO_STATE_DISCONNECTING) SetState(PROTO_STATE_DISCONNECTING);
      break;
    case kZuvProtoCodeReady:
      SendReady();
      break;
    case kZuvProtoCodeVisibleStatus: {
      // The status is kept without a login too; only the line needs one.
      visible_status_ = static_cast<uint8_t>(r.Param);
      if (IsLoggedIn()) {
        // The remainder keeps the status to one digit, so 13 goes out as '3'. The array has no
        // terminating zero, hence the explicit length.
        const char line[6] = {'S',  'T', ':', static_cast<char>('0' + visible_status_ % 10),
                              '\r', '\n'};
        SendCommand(line, 6);
      }
      break;
    }
    case kZuvProtoCodeConnect:
      // A connect in any other state is ignored. Reset comes before the state change, so the new
      // attempt starts from cleared fields.
      if (State() == PROTO_STATE_DISCONNECTED) {
        Reset();
        SetState(PROTO_STATE_CONNECTING);
      }
      break;

    // ==== Client commands without answer =====================================
    case kZuvProtoCodeFiller:
      if (IsLoggedIn()) {
        std::array<char, 50> filler;
        filler.fill('N');
        filler[0] = 'U';
        SendCommand(filler.data(), static_cast<int32_t>(filler.size()));
      }
      break;
    case kZuvProtoCodeAdmin:
      if (IsLoggedIn()) SendAdminLine(r);
      break;
    case kZuvProtoCodeMute:
      if (IsLoggedIn() && conn_->IsOpen()) SendMuteLine(r, "MC:", "UM:");
      break;
    case kZuvProtoCodeBlock:
      if (IsLoggedIn()) SendMuteLine(r, "BC:", "UC:");
      break;
    case kZuvProtoCodeNotice:
      if (IsLoggedIn()) SendNoticeLine(r);
      break;
    case kZuvProtoCodeTxRight:
      if (IsLoggedIn()) SendLine(r.Flag != 0 ? "TXR:1\r\n" : "TXR:0\r\n");
      break;
    case kZuvProtoCodeTxEnable:
      if (IsLoggedIn()) SendLine(r.Flag != 0 ? "ENA:1\r\n" : "ENA:0\r\n");
      break;
    case kZuvProtoCodeEmailRight:
      if (IsLoggedIn()) SendEmailLine(r, "AT:", "DT:");
      break;
    case kZuvProtoCodeEmailTxRight:
      if (IsLoggedIn()) SendEmailLine(r, "ETX:", "RTX:");
      break;
    case kZuvProtoCodeMove:
      if (IsLoggedIn()) SendMoveLine(r);
      break;
    case kZuvProtoCodeFixedMessage:
      if (IsLoggedIn()) SendLine("TM:<ID>Rk7vQm2TzLp9WxHc4NbYs8Ud</ID><MS></MS>\r\n");
      break;
    case kZuvProtoCodeSendMessages:
      // Called without a login check on purpose: the message queue has to be emptied even when
      // nothing can be sent.
      SendQueuedMessages();
      break;

    // ==== Command-channel requests with answer ===============================
    case kZuvProtoCodeChannelMessage:
      HandleChannelMessage(r);
      break;
    case kZuvProtoCodeChannelClients:
      // Bit 0 asks for no privilege, so the denied code is not used here. The body returns -1
      // because AnswerText has already answered; list formats 1 and 2 get a refusal instead of a
      // list.
      RunAnswered(r, 0, fsca_OK, [&]() -> int {
        const uint32_t format = sef_ & 3;
        if (format == 1 || format == 2) return fsca_NoListMode;
        AnswerText(r, ChannelClientListText());
        return -1;
      });
      break;
    case kZuvProtoCodeChannelMute:
      RunAnswered(r, 1, fsca_NotAdmin, [&]() -> int {
        // Only a mute with a time needs server bit 0x100; clearing a mute, or setting one with
        // Param below 1, goes out without it.
        if (r.Flag != 0 && r.Param >= 1 && (sef_ & 0x100) == 0) return fsca_NotSupported;
        SendMuteLine(r, "MC:", "UM:");
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelBlock:
      RunAnswered(r, 1, fsca_NotAdmin, [&]() -> int {
        // Only 0 means "no time" here, unlike in SendMuteLine, where anything below 1 does: a
        // Param of -1 is sent as 4294967295.
        if (r.Flag == 0 || r.Param == 0) {
          SendMuteLine(r, "BC:", "UC:");
          return fsca_OK;
        }
        if ((sef_ & 0x100) == 0) return fsca_NotSupported;
        // Any time but 0, read as an unsigned 32-bit number of the server's.
        SendLine("BC:" + CommandTagged("IP", r.Text) + "<TI>" +
                 std::to_string(static_cast<uint32_t>(r.Param)) + "</TI>\r\n");
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelAdmin:
      // Bit 2 is in the owners' mask (7) but not in the admin's (1), so an admin gets
      // fsca_NotOwner.
      RunAnswered(r, 2, fsca_NotOwner, [&]() -> int {
        SendAdminLine(r);
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelEmailRight:
      RunAnswered(r, 4, fsca_NotOwner, [&]() -> int {
        SendEmailLine(r, "AT:", "DT:");
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelEmailTxRight:
      RunAnswered(r, 4, fsca_NotOwner, [&]() -> int {
        SendEmailLine(r, "ETX:", "RTX:");
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelTxEnable:
    case kZuvProtoCodeChannelTxRight: {
      const bool enable = r.Code == kZuvProtoCodeChannelTxEnable;
      RunAnswered(r, 4, fsca_NotOwner, [&]() -> int {
        // -1 is a query: it is answered from the state held here, and nothing is sent to the
        // server. The answer has the shape of the client list, a "+" with the number of lines and
        // then the lines.
        if (r.Param == -1) {
          const bool on = enable ? tx_enabled_ : rx_enabled_;
          AnswerText(r, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
          return -1;
        }
        // Only 0 and 1 get past this, which keeps '0' + r.Param a single valid digit.
        if (r.Param != 0 && r.Param != 1) return fsca_NotSupported;
        SendLine(std::string(enable ? "ENA:" : "TXR:") + static_cast<char>('0' + r.Param) + "\r\n");
        return fsca_OK;
      });
      break;
    }
    case kZuvProtoCodeChannelMove:
      RunAnswered(r, 4, fsca_NotOwner, [&]() -> int {
        if ((sef_ & 0x400) == 0) return fsca_NotSupported;
        SendMoveLine(r);
        return fsca_OK;
      });
      break;
    case kZuvProtoCodeChannelNotice:
      RunAnswered(r, 4, fsca_NotOwner, [&]() -> int {
        SendNoticeLine(r);
        return fsca_OK;
      });
      break;
    default:
      // The transmission and audio commands are handled by the speech part; a code it does not
      // know either is an error.
      if (!HandleSpeechCommand(record)) UnknownQueueCommand();
      break;
  }
}

void TZUVProtocol::UnknownQueueCommand() {
  if (events_.OnError) events_.OnError(u"Unknown protocol queue command");
  conn_->Abort();
}

// ==== Building the command lines ==============================================

std::string TZUVProtocol::CommandText(const std::u16string& text) {
  // Bit 0x08 of sef_ decides the charset of the whole command: UTF-8 with it, the converter's
  // charset without.
  return (sef_ & 0x08) != 0 ? UnicodeToUtf8Iconv(text) : converter_->UnicodeToAnsi(text);
}

// The value's own end tag is taken out before it is converted, so a value cannot close its field
// early: for tag "IP", "1</IP>2" is sent as "12".
std::string TZUVProtocol::CommandTagged(const char* tag, const std::u16string& value) {
  return TaggedField(tag, CommandText(WithoutEndTag(value, EndTagOf(tag))));
}

void TZUVProtocol::SendAdminLine(const TZUVCLIManagerQueueRecord& r) {
  SendLine((r.Flag != 0 ? "AA:" : "DA:") + CommandTagged("IP", r.Text) + "\r\n");
}

// Shared by mute and block, which differ in their prefixes. Flag 0 sends the clear prefix and
// ignores Param; otherwise a Param of 30 adds "<TI>30</TI>", and one below 1 sends the set prefix
// without a time.
void TZUVProtocol::SendMuteLine(const TZUVCLIManagerQueueRecord& r, const char* set,
                                const char* clear) {
  if (r.Flag == 0) {
    SendLine(clear + CommandTagged("IP", r.Text) + "\r\n");
  } else if (r.Param < 1) {
    SendLine(set + CommandTagged("IP", r.Text) + "\r\n");
  } else {
    SendLine(set + CommandTagged("IP", r.Text) + "<TI>" + std::to_string(r.Param) + "</TI>\r\n");
  }
}

void TZUVProtocol::SendNoticeLine(const TZUVCLIManagerQueueRecord& r) {
  // Without bit 0x08 the text goes in a tagged field; with it, the same text goes twice, in the
  // converter's charset and in UTF-8. Those fields are not tagged, so no end tag is removed from
  // them.
  if ((sef_ & 0x08) == 0) {
    SendLine("AI:" + CommandTagged("SMS", r.Text) + "\r\n");
  } else {
    SendLine("AIU:" + HexLengthPrefixed(converter_->UnicodeToAnsi(r.Text)) +
             HexLengthPrefixed(UnicodeToUtf8Iconv(r.Text)) + "\r\n");
  }
}

void TZUVProtocol::SendEmailLine(const TZUVCLIManagerQueueRecord& r, const char* set,
                                 const char* clear) {
  // "EA" always goes in the server charset; "EAU" follows only with UTF-8.
  const std::u16string ea = WithoutEndTag(r.Text, u"</EA>");
  // The two fields close with different tags, so each copy is stripped of its own end tag from the
  // original text.
  std::string line =
      std::string(r.Flag != 0 ? set : clear) + TaggedField("EA", converter_->UnicodeToAnsi(ea));
  if ((sef_ & 0x08) != 0) {
    line += TaggedField("EAU", UnicodeToUtf8Iconv(WithoutEndTag(r.Text, u"</EAU>")));
  }
  SendLine(line + "\r\n");
}

void TZUVProtocol::SendMoveLine(const TZUVCLIManagerQueueRecord& r) {
  SendLine("MVU:" + HexLengthPrefixed(CommandText(r.Text)) +
           HexLengthPrefixed(CommandText(r.Text2)) + HexEncodeLength(r.Param) + "\r\n");
}

// ==== Answers =================================================================

void TZUVProtocol::Answer(const TZUVCLIManagerQueueRecord& r, TZUVChannelCommandAnswer code) {
  engine_.PostChannelAnswer(code, r.Requester, r.RequestNo);
}

void TZUVProtocol::AnswerText(const TZUVCLIManagerQueueRecord& r, const std::string& text) {
  engine_.PostChannelAnswerText(r.Requester, r.RequestNo, text);
}

// Guards a request that must be answered: first the link, then the privilege, then the body. The
// body returns an answer code of 0 or more to have it posted here, or -1 when it has posted its
// answer itself; returning a code after AnswerText would answer twice.
void TZUVProtocol::RunAnswered(const TZUVCLIManagerQueueRecord& r, uint32_t bit,
                               TZUVChannelCommandAnswer denied, const std::function<int()>& body) {
  if (!IsLoggedIn() || !conn_->IsOpen()) {
    Answer(r, fsca_NotConnectedToServer);
    return;
  }
  if (bit != 0 && (ZuvPermissionMask(privilege_) & bit) == 0) {
    Answer(r, denied);
    return;
  }
  int result = fsca_OK;
  try {
    result = body();
  } catch (...) {
    // A failed send is answered like a missing link, then raised again so that ProcessCommandQueue
    // reports it and pauses.
    Answer(r, fsca_NotConnectedToServer);
    throw;
  }
  if (result >= 0) Answer(r, static_cast<TZUVChannelCommandAnswer>(result));
}

std::string TZUVProtocol::ChannelClientListText() const {
  const std::vector<TZUVClientRec>& clients = clients_->Clients();
  std::string text = "+" + std::to_string(clients.size()) + "\r\n";
  for (const TZUVClientRec& c : clients) {
    // The flags become two hex digits. Bit 0x80 is set in every line, so the first digit is 8 or
    // higher: a muted client of type 2 with status 1, LO not set, gives 0x80 + 0x08 + 0x20 + 0x01
    // = 0xA9, sent as "A9".
    const unsigned b = 0x80u | (c.Muted ? 0x08u : 0u) | (c.LO ? 0x04u : 0u) |
                       ((c.ClientType & 3u) << 4) | (c.Status & 3u);
    text += kHex[b >> 4];
    text += kHex[b & 15];
    text += Utf8TlvField('5', c.NN);
    text += Utf8TlvField('6', c.CT);
    text += Utf8TlvField('3', c.BC);
    text += Utf8TlvField('2', c.ON);
    text += Utf8TlvField('8', c.ID);
    text += Utf8TlvField('4', c.DS);
    text += "\r\n";
  }
  return text;
}

// ==== Text messages ===========================================================

void TZUVProtocol::FillReceiverDetails(TZUVMessage& m) const {
  const std::u16string& id = m.Receiver;
  const TZUVClientRec* found = nullptr;
  if ((sef_ & 0x80) != 0) {
    if (clients_->TalkerValid() && clients_->TalkerRecord().ID == id) {
      found = &clients_->TalkerRecord();
    } else if (clients_->MessengerValid() && clients_->MessengerRecord().ID == id) {
      found = &clients_->MessengerRecord();
    }
  } else if ((sef_ & 0x800) != 0) {
    for (int32_t i = 0; i < clients_->CacheSize(); ++i) {
      if (clients_->CacheEntrySet(i) && clients_->CacheEntry(i).ID == id) {
        found = &clients_->CacheEntry(i);
        break;
      }
    }
  } else if ((sef_ & 3) == 0 || (sef_ & 3) == 3) {
    found = FindClientByKey(id);
  }
  if (found == nullptr) return;
  // Copying the found record overwrites the whole ReceiverRec, so the message's own sequence
  // number is saved and put back.
  const int32_t sequence = m.ReceiverRec.Sequence;
  m.ReceiverRec = *found;
  m.ReceiverRec.Sequence = sequence;
  m.ReceiverKnown = true;
}

void TZUVProtocol::HandleChannelMessage(TZUVCLIManagerQueueRecord& r) {
  // Taken out first: from here each path frees it once or hands it on.
  std::unique_ptr<TZUVMessage> message = std::move(r.Obj);
  if (!IsLoggedIn() || !conn_->IsOpen()) {
    Answer(r, fsca_NotConnectedToServer);
    return;
  }
  bool sent = false;
  try {
    // The details are filled in before sending, so the message handed to OnChannelMessage below
    // carries them. A missing message is let through to SendTextMessage, which reports it and
    // returns false.
    if (message != nullptr && message->Kind == 1 && message->Private) FillReceiverDetails(*message);
    sent = SendTextMessage(message.get());
  } catch (...) {
    Answer(r, fsca_NotConnectedToServer);
    throw;
  }
  if (!sent) {
    Answer(r, fsca_WrongText);
    return;
  }
  // The message is given away here and must not be touched afterwards; without a handler, or with
  // another Kind, it is freed on return.
  if (message->Kind == 1 && events_.OnChannelMessage) {
    events_.OnChannelMessage(std::move(message));
  }
  Answer(r, fsca_OK);
}

void TZUVProtocol::SendQueuedMessages() {
  // Every message is taken; once the link is gone (or was never up) the rest
  // is freed unsent, so nothing goes out stale after a reconnect.
  bool failed = false;
  std::exception_ptr first_error;
  while (std::unique_ptr<TZUVMessage> m = out_messages_->Pop()) {
    // Popping goes on after a failure; the message taken is freed by the next round of the loop.
    if (failed || !IsLoggedIn() || !conn_->IsOpen()) continue;
    try {
      // A false return means SendTextMessage has aborted the link, so nothing more may be sent.
      if (!SendTextMessage(m.get())) failed = true;
    } catch (...) {
      failed = true;
      first_error = std::current_exception();
    }
  }
  // Raised only once the queue is empty; thrown from inside the loop, it would leave the remaining
  // messages queued.
  if (first_error) std::rethrow_exception(first_error);
}

// Checks, cleans and sends one message, which stays the caller's. A null message, a private one
// without receiver or a public one with a receiver is reported, aborts the link and returns false;
// a failing send raises instead.
bool TZUVProtocol::SendTextMessage(const TZUVMessage* message) {
  if (message == nullptr) {
    events_.OnError(u"not assigned message object");
    conn_->Abort();
    return false;
  }
  // Trimming comes last, so an id of nothing but spaces or end tags counts as empty in the two
  // checks below.
  const std::u16string id =
      TrimU(WithoutEndTag(StripControlChars(message->Receiver, *converter_), u"</ID>"));
  if (message->Private && id.empty()) {
    events_.OnError(u"Private message without recevier id");
    conn_->Abort();
    return false;
  }
  if (!message->Private && !id.empty()) {
    events_.OnError(u"Public message with receiver id");
    conn_->Abort();
    return false;
  }
  std::u16string text;
  // Only the first line is sent; a message without lines goes out with an empty text.
  if (message->LineCount() > 0) {
    text = TrimRightU(WithoutEndTag(StripControlChars(message->GetLine(0), *converter_), u"</MS>"));
    // Trimmed again because the cut can leave spaces at the new end.
    text = TrimRightU(FirstCharacters(text, kZuvMessageTextMax));
  }
  std::string line;
  if ((sef_ & 0x08) == 0) {
    line = "TM:" + TaggedField("ID", converter_->UnicodeToAnsi(id)) +
           TaggedField("MS", converter_->UnicodeToAnsi(text)) + "\r\n";
  } else {
    line = "TME:" + HexLengthPrefixed(UnicodeToUtf8Iconv(id)) +
           HexLengthPrefixed(converter_->UnicodeToAnsi(text)) +
           HexLengthPrefixed(UnicodeToUtf8Iconv(text)) + "\r\n";
  }
  SendRaw(line.data(), static_cast<int32_t>(line.size()));
  AfterSend();
  last_send_tick_ = GetTickMs();
  events_.OnBytesSent(static_cast<int32_t>(line.size()));
  return true;
}
