/*
 * Parses IPv4 and IPv6 texts into bytes in network order and prints such bytes in one canonical
 * spelling. NormalizeIpText joins the two halves: it tries IPv4, then IPv6, prints whichever
 * parsed, and treats anything else as a host name. The IPv6 parser splits at "::", gives each side
 * to ParseGroups and uses the IPv4 parser for a dotted tail. The parsers write to the caller's
 * array only on success.
 */
#include "net/obx_snps_iptext.h"

#include <cstring>

#include "foundation/text/obx_types.h"

namespace {

// Narrows a UTF-16 text that holds only ASCII; false for any other unit,
// since no address text holds one.
bool NarrowAscii(const std::u16string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (char16_t c : text) {
    // out then keeps the characters narrowed so far, so it may be used only after a true result.
    if (c >= 0x80) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ':'-separated groups of [p, end); the last element may be a dotted
// IPv4 address when dotted_ok is set (it then fills two groups and dotted
// is set). An empty range gives no groups. False for an empty group, a
// group of more than four digits, a non-hex character or more than max
// groups.
bool ParseGroups(const char* p, const char* end, bool dotted_ok, uint16_t* groups, int max,
                 int& count, bool& dotted) {
  count = 0;
  dotted = false;
  if (p == end) return true;
  for (;;) {
    const char* sep = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    const char* group_end = sep != nullptr ? sep : end;
    if (group_end == p) return false;
    if (sep == nullptr && dotted_ok && std::memchr(p, '.', static_cast<size_t>(end - p))) {
      uint8_t v4[4];
      if (!TextToIPv4(std::string(p, end), v4)) return false;
      if (count + 2 > max) return false;
      groups[count++] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
      groups[count++] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
      dotted = true;
      return true;
    }
    // Four hex digits at most keep value within 16 bits, so the narrowing below loses nothing; the
    // count test keeps writes inside the caller's array.
    if (group_end - p > 4 || count >= max) return false;
    uint32_t value = 0;
    for (const char* q = p; q < group_end; ++q) {
      const int h = HexValue(*q);
      if (h < 0) return false;
      value = value * 16 + static_cast<uint32_t>(h);
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (sep == nullptr) return true;
    p = sep + 1;
    if (p == end) return false;  // a trailing single ':'
  }
}

}  // namespace

bool TextToIPv4(const std::string& text, uint8_t (&bytes)[4]) {
  uint8_t out[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      // Testing after each digit keeps value at 2559 or less (255 * 10 + 9), so a long run of
      // digits cannot overflow it.
      if (value > 255) return false;
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  // Refuses leftovers such as a trailing blank or a fifth part.
  if (i != text.size()) return false;
  std::memcpy(bytes, out, 4);
  return true;
}

bool TextToIPv4(const std::u16string& text, uint8_t (&bytes)[4]) {
  std::string narrow;
  return NarrowAscii(text, narrow) && TextToIPv4(narrow, bytes);
}

bool TextToIPv6(const std::string& text, uint8_t (&bytes)[16]) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  uint16_t head[8];
  uint16_t tail[8];
  int head_count = 0;
  int tail_count = 0;
  bool head_dotted = false;
  bool tail_dotted = false;
  uint16_t groups[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool dotted = false;

  const size_t gap = text.find("::");
  if (gap == std::string::npos) {
    if (!ParseGroups(begin, end, true, head, 8, head_count, head_dotted)) return false;
    if (head_count != 8) return false;
    std::memcpy(groups, head, sizeof groups);
    dotted = head_dotted;
  } else {
    // The search restarts one character on, not two, so the overlapping pair in "1:::2" is found
    // and refused as well.
    if (text.find("::", gap + 1) != std::string::npos) return false;
    // The "::" stands for at least one zero group, so at most seven remain.
    if (!ParseGroups(begin, begin + gap, false, head, 7, head_count, head_dotted)) return false;
    if (!ParseGroups(begin + gap + 2, end, true, tail, 7, tail_count, tail_dotted)) return false;
    // Each side may hold seven groups on its own, so the sum needs its own test; it also keeps the
    // two copies below from overlapping.
    if (head_count + tail_count > 7) return false;
    for (int i = 0; i < head_count; ++i) groups[i] = head[i];
    // The tail is aligned to the end and the gap keeps its zeros: "1::2:3" puts 2 and 3 in groups
    // 6 and 7, giving 1:0:0:0:0:0:2:3.
    for (int i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
    dotted = tail_dotted;
  }
  if (dotted) {
    for (int i = 0; i < 5; ++i) {
      if (groups[i] != 0) return false;
    }
    if (groups[5] != 0xFFFF) return false;
  }
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

bool TextToIPv6(const std::u16string& text, uint8_t (&bytes)[16]) {
  std::string narrow;
  return NarrowAscii(text, narrow) && TextToIPv6(narrow, bytes);
}

std::string IPv4ToText(const uint8_t (&bytes)[4]) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
  return out;
}

std::string IPv6ToText(const uint8_t (&bytes)[16]) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For 1:0:0:2:0:0:0:3 the run at 1
    // (length 2) gives way to the one at 4 (length 3).
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // With -1 the printing loop meets no run start, so a lone zero group is printed as "0".
  if (best_len < 2) best_start = -1;

  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i adds the last step: a run at 4 of length 3 sets i to 6, and printing
      // goes on at group 7.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    const uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xF;
      // Skips leading zeros but keeps inner ones, so 0x0A0B prints "a0b"; the last nibble is
      // printed regardless, which gives "0" for a zero group.
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

bool IsIPv4MappedAddress(const uint8_t (&bytes)[16]) {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

std::u16string NormalizeIpText(const std::u16string& text, bool keep_mapped, int32_t& family) {
  family = 0;
  if (text.empty()) return std::u16string();
  std::string narrow;
  if (NarrowAscii(text, narrow)) {
    uint8_t v4[4];
    if (TextToIPv4(narrow, v4)) {
      family = 4;
      return WidenLatin1(IPv4ToText(v4));
    }
    uint8_t v6[16];
    if (TextToIPv6(narrow, v6)) {
      if (!keep_mapped && IsIPv4MappedAddress(v6)) {
        const uint8_t embedded[4] = {v6[12], v6[13], v6[14], v6[15]};
        family = 4;
        return WidenLatin1(IPv4ToText(embedded));
      }
      family = 6;
      return WidenLatin1(IPv6ToText(v6));
    }
  }
  // Reached by texts with non-ASCII units and by those neither parser accepted; family is still 0
  // from the top.
  return AsciiLowerCaseU(text);
}
