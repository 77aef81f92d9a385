#include "proto/obx_zuv_message_read.h"

#include <string>

#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_loop_locker.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_payload_read.h"

namespace {

constexpr uint32_t kSefUtf8 = 0x08;
constexpr uint32_t kListFormatNoList = 1;  // fplf_NOLIST
constexpr uint32_t kListFormatCount = 2;   // fplf_COUNT

std::u16string Decode(const std::string& bytes, bool utf8, TAnsiUnicodeConverter& converter) {
  const int32_t len = static_cast<int32_t>(bytes.size());
  std::u16string s =
      utf8 ? Utf8BufToUnicode(bytes.data(), len) : converter.BufToUnicode(bytes.data(), len);
  // The runner writes these texts to the log and the console: an escape
  // sequence, CR or BEL from the network must not reach the operator's screen.
  for (char16_t& c : s) {
    if (c < 32) c = u' ';
  }
  return s;
}

}  // namespace

std::unique_ptr<TZUVMessage> ReadMessage(TZUVConnection& conn, TAnsiUnicodeConverter& converter,
                                         uint32_t sef, const TZUVClientLists& lists,
                                         TZUVCLILoopLocker& locker, bool loop_protection,
                                         uint32_t now, bool utf8_lines) {
  std::string line;
  ReadPayloadLine(conn, line);
  int32_t count = 0;
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), count) || count < 2) {
    return nullptr;
  }
  auto message = std::make_unique<TZUVMessage>(0);
  ReadPayloadLine(conn, line);
  const std::u16string sender_id = Decode(line, (sef & kSefUtf8) != 0, converter);

  const uint32_t format = sef & 3;
  const TZUVClientRec* record = nullptr;
  if (format == kListFormatNoList || format == kListFormatCount) {
    if (lists.MessengerValid()) record = &lists.MessengerRecord();
  } else {
    record = FindClientByKey(lists.Clients(), sender_id);
  }
  if (record != nullptr) {
    CopyClientFields(*record, message->Sender);
  } else {
    message->Sender.ID = sender_id;
  }

  // Every announced line is read, so the stream stays in step however long
  // the message is; nothing is sized from the count, and only the first
  // kZuvMessageMaxLines lines are kept, so a long one costs no memory.
  for (int32_t i = 2; i < count; ++i) {
    ReadPayloadLine(conn, line);
    message->AppendRaw(line);
    if (message->LineCount() < kZuvMessageMaxLines) {
      message->AddLine(Decode(line, utf8_lines, converter));
    }
  }

  ReadPayloadLine(conn, line);
  if (line.size() != 1 || (line[0] != 'A' && line[0] != 'P')) {
    throw Exception("Invalid message's private flag");
  }
  message->Private = line[0] == 'P';
  if (message->Private && loop_protection) {
    message->AutoReplyAllowed = locker.CheckAndLock(sender_id, message->RawText(), now);
  }
  return message;
}
