/*
 * Cuts, trims and searches byte strings and converts integers to and from big-endian bytes. The
 * field cutters share one delimiter search and shorten the caller's string, so repeated calls walk
 * a delimited line from left to right. The string stream holds only a reference and a read
 * position: the string must outlive it, and bytes appended later become readable in turn.
 */
#include "net/obx_snps_bytetext.h"

#include <algorithm>
#include <cstring>

std::string EncodeUInt16BE(uint16_t value) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(value >> 8);
  out[1] = static_cast<char>(value & 0xFF);
  return out;
}

uint16_t DecodeUInt16BE(const std::string& text, int64_t index) {
  auto byte_at = [&text](int64_t pos) -> uint16_t {
    if (pos < 1 || static_cast<uint64_t>(pos) > text.size()) return 0;
    // The cast to uint8_t comes first because plain char may be signed: 0xFF would otherwise widen
    // to 0xFFFF and spoil the high byte in the combined value.
    return static_cast<uint8_t>(text[static_cast<size_t>(pos - 1)]);
  };
  return static_cast<uint16_t>((byte_at(index) << 8) | byte_at(index + 1));
}

std::string EncodeUInt32BE(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

uint32_t SwapBytes32(uint32_t value) {
  return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

std::string TrimBlanksLeft(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimBlanksRight(const std::string& text) {
  const size_t last = text.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string TrimBlanks(const std::string& text) {
  return TrimBlanksRight(TrimBlanksLeft(text));
}

namespace {

size_t FindDelimiter(const std::string& text, const std::string& delimiter) {
  // find() reports an empty needle at position 0, so without this test TakeField would cut nothing
  // and a loop that runs until text is empty would not end.
  if (delimiter.empty()) return std::string::npos;
  return text.find(delimiter);
}

}  // namespace

std::string TextLeftOfDelimiter(const std::string& text, const std::string& delimiter) {
  const size_t pos = FindDelimiter(text, delimiter);
  return pos == std::string::npos ? text : text.substr(0, pos);
}

std::string TextRightOfDelimiter(const std::string& text, const std::string& delimiter) {
  const size_t pos = FindDelimiter(text, delimiter);
  return pos == std::string::npos ? text : text.substr(pos + delimiter.size());
}

std::string TakeField(std::string& text, const std::string& delimiter) {
  const size_t pos = FindDelimiter(text, delimiter);
  std::string field;
  if (pos == std::string::npos) {
    field.swap(text);
    return field;
  }
  field = text.substr(0, pos);
  // The delimiter goes too: "a,b" leaves "b", while "a," leaves "", the same as after a last field
  // without a delimiter.
  text.erase(0, pos + delimiter.size());
  return field;
}

std::string FetchTrimmedField(std::string& text, const std::string& delimiter) {
  std::string field = TrimBlanks(TakeField(text, delimiter));
  text = TrimBlanks(text);
  return field;
}

std::string ReplaceAllA(const std::string& text, const std::string& search,
                        const std::string& replace) {
  if (search.empty() || text.empty()) return text;
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t pos = text.find(search, from);
    if (pos == std::string::npos) break;
    out.append(text, from, pos - from);
    out += replace;
    // Moves past the match in the source, so a replacement that contains search cannot loop; "aaa"
    // with "aa" replaced by "b" gives "ba".
    from = pos + search.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

size_t CountCharA(const std::string& text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

int64_t FindLineEnd(const std::string& text, std::string& terminator, size_t from) {
  terminator.clear();
  if (from >= text.size()) return -1;
  const size_t pos = text.find_first_of("\r\n", from);
  if (pos == std::string::npos) return -1;
  const char first = text[pos];
  // Only unlike characters pair up, so "\n\n" counts as two line ends.
  const char partner = first == '\r' ? '\n' : '\r';
  terminator.assign(1, first);
  if (pos + 1 < text.size() && text[pos + 1] == partner) terminator += partner;
  return static_cast<int64_t>(pos);
}

size_t TSynaStringStream::Read(uint8_t* buf, size_t len) {
  // The constructor does not check position_, so it may lie past the end; this test keeps the
  // subtraction below from wrapping.
  if (position_ >= data_.size()) return 0;
  const size_t n = std::min(len, data_.size() - position_);
  std::memcpy(buf, data_.data() + position_, n);
  position_ += n;
  return n;
}

void TSynaStringStream::Write(const uint8_t* buf, size_t len) {
  // Appending leaves position_ alone, so written bytes count as unread.
  data_.append(reinterpret_cast<const char*>(buf), len);
}

uint64_t TSynaStringStream::Remaining() const {
  return position_ >= data_.size() ? 0 : data_.size() - position_;
}

void WriteTextToStream(THexOutStream& stream, const std::string& text) {
  if (!text.empty()) stream.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
