/*
 * Builds records and payloads by plain appending: line builders make one record, payload builders
 * add the count line and CR LF, and values go in unescaped.
 */
#include "tests/support/fake_zuv/fake_zuv_lists.h"

namespace fakezuv {

std::string HexLengthHeader(uint64_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (n < 128) {
    out += kHex[n >> 4];
    out += kHex[n & 15];
    return out;
  }
  // Counts the bytes n needs: 300 is 0x12C, so two bytes and "82012C". The bound of 8 also
  // prevents a shift by 64, which is undefined.
  int bytes = 1;
  while (bytes < 8 && (n >> (8 * bytes)) != 0) ++bytes;
  out += '8';
  out += kHex[bytes];
  for (int i = bytes - 1; i >= 0; --i) {
    const auto b = static_cast<unsigned>((n >> (8 * i)) & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string TaggedLine(const TextFields& fields) {
  std::string out;
  for (const auto& f : fields) out += "<" + f.first + ">" + f.second + "</" + f.first + ">";
  return out;
}

std::string TlvLine(char charset_flag, char second, const TlvFields& fields) {
  std::string out{charset_flag, second};
  for (const auto& f : fields) {
    out += f.first;
    // The length counts bytes, not characters; an empty value still gets its "00".
    out += HexLengthHeader(f.second.size());
    out += f.second;
  }
  return out;
}

std::string ListPayloadCounted(const std::string& count_line,
                               const std::vector<std::string>& lines) {
  std::string out = count_line + "\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string ListPayload(const std::vector<std::string>& lines) {
  return ListPayloadCounted(std::to_string(lines.size()), lines);
}

std::string LoginUpdatePayload(const TextFields& fields) {
  return TaggedLine(fields) + "\r\n";
}

}  // namespace fakezuv
