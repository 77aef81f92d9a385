/*
 * Fills and empties text messages and builds outgoing ones. CreateMessage settles the receiver,
 * the private flag and one cleaned line in a single step, while AppendRaw and AddLine let a reader
 * collect a message piece by piece.
 */
#include "proto/obx_zuv_message.h"

#include <algorithm>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/text/obx_strutils.h"

void TZUVMessage::Clear() {
  Receiver.clear();
  raw_.clear();
  lines_.clear();
  ClearClientRec(Sender);
  ClearClientRec(ReceiverRec);
  ReceiverKnown = false;
}

void TZUVMessage::AppendRaw(const char* p, int32_t len) {
  // With 180 bytes held and 50 arriving, room is 20 and only the first 20 are kept.
  const int64_t room = kZuvMessageRawMax - static_cast<int64_t>(raw_.size());
  if (len < 1 || room <= 0) return;
  raw_.append(p, static_cast<size_t>(std::min<int64_t>(len, room)));
}

void TZUVMessage::AppendRaw(const std::string& bytes) {
  // Capped before the cast, so a size beyond int32_t cannot turn negative.
  AppendRaw(bytes.data(), static_cast<int32_t>(std::min<size_t>(bytes.size(), kZuvMessageRawMax)));
}

void TZUVMessage::AddLine(const std::u16string& line) {
  lines_.push_back(line);
}

const std::u16string& TZUVMessage::GetLine(int32_t index) const {
  if (index < 0 || index >= LineCount()) throw ERangeError("Invalid line index");
  return lines_[static_cast<size_t>(index)];
}

std::unique_ptr<TZUVMessage> CreateMessage(int32_t kind, const std::u16string& receiver,
                                           const std::u16string& text) {
  auto m = std::make_unique<TZUVMessage>(static_cast<uint8_t>(kind));
  m->Receiver = TrimU(receiver);
  // Tested after trimming, so a receiver of blanks makes a public message.
  m->Private = !m->Receiver.empty();
  std::u16string t = TrimU(StripMsTag(text));
  if (t.size() > static_cast<size_t>(kZuvMessageTextMax)) {
    size_t cut = kZuvMessageTextMax;
    // Half a surrogate pair would leave text that no charset can carry.
    const char16_t last = t[cut - 1];
    // t[cut] is in range because t is longer than cut. A pair at indexes 499 and 500 lowers cut to
    // 499, which drops both halves.
    if (last >= 0xD800 && last <= 0xDBFF && t[cut] >= 0xDC00 && t[cut] <= 0xDFFF) --cut;
    t.resize(cut);
    t = TrimU(t);
  }
  m->AddLine(t);
  return m;
}
