#include "config/types/obx_zuv_command_common.h"

#include <initializer_list>
#include <iterator>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/text/obx_types.h"

namespace {

inline uint8_t Byte(char c) {
  return static_cast<uint8_t>(c);
}

inline bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Decodes bytes that IsChannelUtf8 accepted.
std::u16string DecodeChannelUtf8(const char* p, int32_t n) {
  std::u16string out;
  out.reserve(static_cast<size_t>(n));
  int32_t i = 0;
  while (i < n) {
    const uint8_t b = Byte(p[i]);
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if (b < 0xE0) {
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (Byte(p[i + 1]) & 0x3F)));
      i += 2;
    } else {
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((Byte(p[i + 1]) & 0x3F) << 6) |
                                          (Byte(p[i + 2]) & 0x3F)));
      i += 3;
    }
  }
  return out;
}

// The parse position inside the arguments of one request line.
struct TCursor {
  const char* P;
  int32_t Remaining;

  bool Literal(std::string_view bytes) {
    if (Remaining < static_cast<int32_t>(bytes.size())) return false;
    if (std::string_view(P, bytes.size()) != bytes) return false;
    P += bytes.size();
    Remaining -= static_cast<int32_t>(bytes.size());
    return true;
  }

  // A field: its header must not promise more than the line holds. The
  // value is trimmed; a value of blanks only is empty (is_empty), any other
  // must pass IsChannelUtf8.
  bool Field(std::u16string* value, bool& is_empty) {
    int32_t n = 0;
    if (!ReadHexLengthChecked(P, Remaining, n)) return false;
    const char* v = P;
    int32_t len = n;
    P += n;
    Remaining -= n;
    TrimPtr(v, len);
    is_empty = len == 0;
    if (is_empty) {
      if (value != nullptr) value->clear();
      return true;
    }
    if (!IsChannelUtf8(v, len)) return false;
    if (value != nullptr) *value = DecodeChannelUtf8(v, len);
    return true;
  }
  bool Field(std::u16string* value) {
    bool is_empty = false;
    return Field(value, is_empty);
  }
  bool EmptyField() {
    bool is_empty = false;
    return Field(nullptr, is_empty) && is_empty;
  }
  bool NonEmptyField(std::u16string& value) {
    bool is_empty = false;
    return Field(&value, is_empty) && !is_empty;
  }

  // A field of decimal digits; empty means 0.
  bool DecimalField(int32_t& value) {
    int32_t n = 0;
    if (!ReadHexLengthChecked(P, Remaining, n)) return false;
    const char* v = P;
    int32_t len = n;
    P += n;
    Remaining -= n;
    TrimPtr(v, len);
    int64_t x = 0;
    for (int32_t i = 0; i < len; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      x = x * 10 + (v[i] - '0');
      if (x > kZUVChannelMaxTime) return false;
    }
    value = static_cast<int32_t>(x);
    return true;
  }

  // The one byte that ends the line, one of the given ones.
  bool LastByte(std::string_view allowed, char& c) {
    if (Remaining != 1 || allowed.find(*P) == std::string_view::npos) return false;
    c = *P;
    ++P;
    Remaining = 0;
    return true;
  }

  // Exactly the remaining bytes, one of the given texts; returns its index.
  int32_t OneOf(std::initializer_list<std::string_view> texts) {
    int32_t i = 0;
    for (const std::string_view t : texts) {
      if (std::string_view(P, static_cast<size_t>(Remaining)) == t) return i;
      ++i;
    }
    return -1;
  }
};

int32_t OnOff(char c) {
  return c == '1' ? 1 : 0;
}

bool ParseArguments(char letter, TCursor& c, TZUVChannelRequest& r) {
  char suffix = '\0';
  switch (letter) {
    case 'B':
    case 'C':
    case 'M':
    case 'R':
    case 'X':
      // Whatever follows the two zeros is ignored.
      return c.Literal("00");
    case 'J':
    case 'f':
    case 'g':
    case 'n':
      return c.OneOf({"00"}) == 0;
    case 'T':
      return c.OneOf({"0000"}) == 0;
    case 'D':
    case 'E':
      if (!c.EmptyField() || !c.DecimalField(r.Time) || !c.Field(&r.ClientId)) return false;
      if (!c.LastByte("01", suffix)) return false;
      r.Param = OnOff(suffix);
      return true;
    case 'F':
      if (!c.EmptyField() || !c.Field(&r.ClientId) || !c.LastByte("01", suffix)) return false;
      r.Param = OnOff(suffix);
      return true;
    case 'G':
    case 'H':
      if (!c.EmptyField() || !c.Field(&r.Email) || !c.LastByte("01", suffix)) return false;
      r.Param = OnOff(suffix);
      return true;
    case 'I':
      return c.EmptyField() && c.Field(&r.Text) && c.Remaining == 0;
    case 'K':
    case 'L':
      if (!c.EmptyField() || !c.LastByte("10?", suffix)) return false;
      r.Param = suffix == '1' ? 1 : suffix == '0' ? 0 : -1;
      return true;
    case 'S': {
      if (!c.NonEmptyField(r.ClientId) || !c.EmptyField() || !c.NonEmptyField(r.Network)) {
        return false;
      }
      // With fewer than two bytes left there is no number: the time is 0.
      if (c.Remaining >= 2) {
        int32_t t = 0;
        if (!ReadHexLengthCmd(c.P, c.Remaining, t)) return false;
        r.Time = t;
      }
      return c.Remaining == 0;
    }
    case 'U':
      if (!c.EmptyField() || !c.Field(&r.Recipient) || !c.Field(&r.Text)) return false;
      // A trailing number header (of an older sender) is allowed and ignored,
      // so is anything after it; it must be a header all the same.
      if (c.Remaining >= 2) {
        int32_t ignored = 0;
        return ReadHexLengthCmd(c.P, c.Remaining, ignored);
      }
      return true;
    case 'W':
      // One field; whatever follows is ignored.
      return c.Field(&r.Text);
    case 'a': {
      const int32_t i = c.OneOf({"00", "01"});
      r.Param = i;
      return i >= 0;
    }
    case 'e': {
      static constexpr int32_t kCodes[] = {0x01, 0x02, 0x03, 0x41, 0x42, 0x43, 0x81, 0x82, 0x83};
      const int32_t i = c.OneOf({"01", "02", "03", "41", "42", "43", "81", "82", "83"});
      if (i < 0) return false;
      r.Param = kCodes[i];
      return true;
    }
    case 'h': {
      const int32_t i = c.OneOf({"00", "01", "02"});
      r.Param = i;
      return i >= 0;
    }
    default:
      return false;
  }
}

}  // namespace

bool IsChannelUtf8(const char* bytes, int32_t length) {
  if (bytes == nullptr || length < 1) return true;
  int32_t i = 0;
  while (i < length) {
    const uint8_t b = Byte(bytes[i]);
    if (b < 0x80) {
      i += 1;
      continue;
    }
    // C0 and C1 could only start overlong forms; F0 and up start 4-byte
    // sequences (characters above U+FFFF) or are not UTF-8 at all.
    if (b < 0xC2 || b > 0xEF) return false;
    if (b < 0xE0) {
      if (length - i < 2 || !IsContinuation(Byte(bytes[i + 1]))) return false;
      i += 2;
      continue;
    }
    if (length - i < 3) return false;
    const uint8_t b1 = Byte(bytes[i + 1]);
    const uint8_t b2 = Byte(bytes[i + 2]);
    if (!IsContinuation(b1) || !IsContinuation(b2)) return false;
    if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
    if (b == 0xED && b1 > 0x9F) return false;  // U+D800..U+DFFF
    i += 3;
  }
  return true;
}

bool ParseChannelRequest(std::string_view line, TZUVChannelRequest& request) {
  request = TZUVChannelRequest();
  const int64_t size = static_cast<int64_t>(line.size());
  if (size < kZUVChannelMinRequestLength || size > kZUVChannelMaxRequestLength) return false;
  if (HasControlChars(line.data(), static_cast<int32_t>(size))) return false;
  if (line[0] != '0' || line[1] != '0' || line[3] != ':') return false;
  const char letter = line[2];
  TCursor cursor{line.data() + 4, static_cast<int32_t>(size - 4)};
  TZUVChannelRequest parsed;
  parsed.Letter = letter;
  if (!ParseArguments(letter, cursor, parsed)) return false;
  request = std::move(parsed);
  return true;
}

bool ParseAnswerText(std::string_view line, TZUVChannelCommandAnswer& answer) {
  for (size_t i = 0; i < std::size(ZUVChannelAnswerWords); ++i) {
    const std::string_view word = ZUVChannelAnswerWords[i];
    if (!word.empty() && word == line) {
      answer = static_cast<TZUVChannelCommandAnswer>(i);
      return true;
    }
  }
  return false;
}

namespace {

std::string_view TrimView(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && Byte(s[begin]) <= 32) ++begin;
  while (end > begin && Byte(s[end - 1]) <= 32) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

TZUVChannelCommandAnswer ClassifyOneLineAnswer(std::string_view first_line) {
  const std::string_view line = TrimView(first_line);
  if (line.empty()) return fsca_NoAnswer;
  if (line[0] == '+') return fsca_OK;
  TZUVChannelCommandAnswer answer = fsca_Unknown;
  return ParseAnswerText(line, answer) ? answer : fsca_Unknown;
}

TZUVChannelCommandAnswer ClassifyCountedAnswer(std::string_view first_line, int32_t& count) {
  count = 0;
  const std::string_view line = TrimView(first_line);
  if (line.empty()) return fsca_NoAnswer;
  if (line[0] == '-') {
    TZUVChannelCommandAnswer answer = fsca_Unknown;
    return ParseAnswerText(line, answer) ? answer : fsca_Unknown;
  }
  if (line[0] != '+') return fsca_Unknown;
  int32_t n = 0;
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), n)) return fsca_Unknown;
  // The count sizes what the client reads and keeps: a daemon's word is not
  // enough reason to make room for millions of lines.
  if (n < 0 || n > kZUVChannelMaxAnswerCount) return fsca_Unknown;
  count = n;
  return fsca_OK;
}

int64_t ChannelCountedAnswerTimeMs(int32_t count) {
  return static_cast<int64_t>(count < 0 ? 0 : count) * 10 + 2000;
}

uint8_t ChannelAnswerExitCode(int32_t answer) {
  if (answer < 0 || answer >= TZUVEnumCount<TZUVChannelCommandAnswer>::Value) {
    return ZUVChannelAnswerExitCodes[fsca_Unknown];
  }
  return ZUVChannelAnswerExitCodes[answer];
}

std::string ChannelUptimeLine(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // The duration text is ASCII (digits and unit letters).
  return "Client uptime: " + NarrowLatin1(SecondsToDurationText(seconds)) + " / " +
         Int64ToStrA(seconds) + " seconds";
}

std::string ChannelUptimeAnswer(int64_t seconds) {
  return "+1\r\n" + ChannelUptimeLine(seconds) + "\r\n";
}
