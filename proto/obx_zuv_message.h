// A public or private text message of the Zuv network and the factory of
// outgoing ones. The protocol thread makes received messages (ReadMessage),
// the engine and the command channel make outgoing ones (CreateMessage);
// they travel between threads as std::unique_ptr<TZUVMessage> through
// TZUVMessageQueue, so each message has exactly one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/containers/obx_zuv_client_rec.h"

// Bytes of the raw text a message keeps (the loop locker's key).
constexpr int32_t kZuvMessageRawMax = 200;
// Characters of an outgoing message's text.
constexpr int32_t kZuvMessageTextMax = 500;

class TZUVMessage {
 public:
  // Kind as given; every other field empty or off.
  explicit TZUVMessage(uint8_t kind = 0) : Kind(kind) {}
  // Virtual so that a message made by a derived class is freed whole
  // through the owning pointers of the queues and records.
  virtual ~TZUVMessage() = default;
  TZUVMessage(const TZUVMessage&) = default;
  TZUVMessage& operator=(const TZUVMessage&) = default;
  TZUVMessage(TZUVMessage&&) = default;
  TZUVMessage& operator=(TZUVMessage&&) = default;

  // Empties the receiver, the raw text and the lines, and clears the sender and the receiver record
  // (empty texts, available, PC, flags off; its sequence stays). Kind,
  // Private and AutoReplyAllowed stay.
  void Clear();
  // Appends the first bytes of p[0..len) that keep the raw text within 200
  // bytes; a length below 1 appends nothing.
  void AppendRaw(const char* p, int32_t len);
  void AppendRaw(const std::string& bytes);
  void AddLine(const std::u16string& line);
  int32_t LineCount() const { return static_cast<int32_t>(lines_.size()); }
  // The line at 0-based index; ERangeError "Invalid line index" below 0 or
  // from LineCount on.
  const std::u16string& GetLine(int32_t index) const;
  // The received text lines' bytes as they came, joined, at most 200 bytes.
  const std::string& RawText() const { return raw_; }

  // 0 received, 1 from the command channel, 3 automatic private reply. Set by
  // the creator; the message itself never reads it.
  uint8_t Kind = 0;
  // The receiver's client ID of an outgoing private message; empty when public.
  std::u16string Receiver;
  // The sender of a received message as far as known; at least its ID.
  TZUVClientRec Sender;
  bool Private = false;
  // A received private message that the loop locker let through.
  bool AutoReplyAllowed = false;
  // An outgoing private message: the receiver's texts and flags as the
  // protocol knew them when it sent the message (ReceiverKnown), for the
  // line that reports the sent message.
  TZUVClientRec ReceiverRec;
  bool ReceiverKnown = false;

 private:
  std::string raw_;
  std::vector<std::u16string> lines_;
};

// An outgoing message of one line: the receiver trimmed (private when it is
// not empty); the text without any "</MS>", trimmed, cut to its first 500
// characters (a surrogate pair is never split) and trimmed again.
std::unique_ptr<TZUVMessage> CreateMessage(int32_t kind, const std::u16string& receiver,
                                           const std::u16string& text);
