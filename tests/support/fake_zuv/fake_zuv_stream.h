// Framing of what a Zuv client sends, as the fake Zuv server sees it: lines
// ending in LF (a CR before it dropped), and the two speech packets, "TX1"
// plus 325 bytes and "TX8" plus 65 bytes. The fake's connections feed every
// received chunk through a StreamParser; tests may also feed one directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fakezuv {

using Clock = std::chrono::steady_clock;

// Bytes that follow the "TX1" and "TX8" lines: five and one 65-byte GSM pairs.
constexpr size_t kTx1PayloadBytes = 325;
constexpr size_t kTx8PayloadBytes = 65;
// A line longer than this is handed out unfinished, so a client that never
// sends LF cannot make the fake grow without bound.
constexpr size_t kMaxLineBytes = 1 << 20;

// The filler a client sends to keep a quiet link busy: "U" and 49 "N",
// without a line end.
constexpr size_t kFillerBytes = 50;

enum class ItemKind { Line, Tx1, Tx8, Filler };

// One item of the client's stream.
struct ClientItem {
  ItemKind kind = ItemKind::Line;
  std::string line;        // the line without its CR LF ("TX1" or "TX8" for packets; the
                           // 50 bytes of a filler)
  std::string payload;     // the 325 or 65 bytes after a packet line; empty for lines
  std::string bytes;       // every byte of the item as received (line end included)
  Clock::time_point time;  // when the item's last byte arrived
  uint64_t offset = 0;     // offset of its first byte in the client's stream
  size_t index = 0;        // position among the connection's items, from 0
};

// One received chunk (one successful recv) with the time it arrived.
struct Chunk {
  std::string bytes;
  Clock::time_point time;
  uint64_t offset = 0;  // offset of its first byte in the stream
};

// Splits a byte stream into ClientItems across arbitrary chunk borders. Only
// the framing separates items: packet payloads may hold CR and LF bytes.
class StreamParser {
 public:
  // Feeds the next bytes, received at time t; appends each item completed by
  // them to out.
  void Feed(const char* data, size_t n, Clock::time_point t, std::vector<ClientItem>& out);
  // Bytes of an item not yet complete.
  size_t PendingBytes() const { return current_.bytes.size(); }
  // Total bytes fed.
  uint64_t Offset() const { return offset_; }

 private:
  void Finish(Clock::time_point t, std::vector<ClientItem>& out);

  ClientItem current_;
  size_t payload_needed_ = 0;  // > 0 while a packet's payload is read
  uint64_t offset_ = 0;
  size_t next_index_ = 0;
};

// A readable form of bytes for failure messages: printable ASCII as is,
// CR as \r, LF as \n, other bytes as \xNN; cut after max_bytes.
std::string Escape(const std::string& bytes, size_t max_bytes = 200);
// One line per item (index, offset, kind, escaped line), for failure messages.
std::string Describe(const std::vector<ClientItem>& items);

}  // namespace fakezuv
