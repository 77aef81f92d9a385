/*
 * Cuts a client's byte stream into items and renders bytes and items as readable text. Feed
 * gathers bytes in current_, which survives between calls together with payload_needed_, so an
 * item may span chunks; Finish stamps it, hands it out and clears it. Chunks must therefore be fed
 * in stream order, and one parser must not be fed from two threads at once.
 */
#include "tests/support/fake_zuv/fake_zuv_stream.h"

#include <cstdio>

namespace fakezuv {

namespace {

bool IsFiller(const std::string& bytes) {
  if (bytes.size() != kFillerBytes || bytes[0] != 'U') return false;
  return bytes.find_first_not_of('N', 1) == std::string::npos;
}

}  // namespace

void StreamParser::Feed(const char* data, size_t n, Clock::time_point t,
                        std::vector<ClientItem>& out) {
  size_t i = 0;
  while (i < n) {
    if (current_.bytes.empty()) current_.offset = offset_ + i;
    // Payload is taken by count, before the framing checks, as it may hold LF. If 100 of 325 bytes
    // come in this chunk, 225 stay needed and the next Feed resumes here.
    if (payload_needed_ > 0) {
      const size_t take = std::min(payload_needed_, n - i);
      current_.payload.append(data + i, take);
      current_.bytes.append(data + i, take);
      payload_needed_ -= take;
      i += take;
      if (payload_needed_ == 0) Finish(t, out);
      continue;
    }
    const char c = data[i++];
    current_.bytes.push_back(c);
    // A filler has no line end, so it is recognised at its 50th byte; whatever follows starts a
    // new item.
    if (current_.bytes.size() == kFillerBytes && IsFiller(current_.bytes)) {
      current_.kind = ItemKind::Filler;
      current_.line = current_.bytes;
      Finish(t, out);
      continue;
    }
    if (c != '\n') {
      if (current_.bytes.size() >= kMaxLineBytes) {
        current_.line = current_.bytes;
        Finish(t, out);
      }
      continue;
    }
    std::string line = current_.bytes.substr(0, current_.bytes.size() - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    current_.line = line;
    // The item stays open after a packet line and is handed out only with its whole payload.
    if (line == "TX1") {
      current_.kind = ItemKind::Tx1;
      payload_needed_ = kTx1PayloadBytes;
    } else if (line == "TX8") {
      current_.kind = ItemKind::Tx8;
      payload_needed_ = kTx8PayloadBytes;
    } else {
      Finish(t, out);
    }
  }
  offset_ += n;
}

void StreamParser::Finish(Clock::time_point t, std::vector<ClientItem>& out) {
  current_.time = t;
  current_.index = next_index_++;
  out.push_back(std::move(current_));
  // A moved-from string may keep content, and Feed takes empty bytes as the start of an item.
  current_ = ClientItem();
}

std::string Escape(const std::string& bytes, size_t max_bytes) {
  std::string out;
  // The limit counts input bytes, so the escaped text can be up to four times as long.
  for (size_t i = 0; i < bytes.size() && i < max_bytes; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c < 127) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > max_bytes) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string Describe(const std::vector<ClientItem>& items) {
  if (items.empty()) return "  (no items)\n";
  std::string out;
  for (const ClientItem& it : items) {
    const char* kind = it.kind == ItemKind::Line     ? "line"
                       : it.kind == ItemKind::Tx1    ? "TX1"
                       : it.kind == ItemKind::Filler ? "filler"
                                                     : "TX8";
    out += "  #" + std::to_string(it.index) + " @" + std::to_string(it.offset) + " " + kind +
           " \"" + Escape(it.line) + "\"";
    if (!it.payload.empty()) out += " + " + std::to_string(it.payload.size()) + " bytes";
    out += "\n";
  }
  return out;
}

}  // namespace fakezuv
