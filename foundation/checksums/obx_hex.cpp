/*
 * Decodes hex text through a 256-entry value table built at compile time. The string and stream
 * decoders all end in HexDecodeBuf, which checks the digits and writes the bytes, so they fail
 * with the same exceptions. HexTextToStream first sends its input through FilterHexDigits and
 * collects the digits until a buffer is full. TryHexToCardinal reads the table directly and
 * reports bad input by its result instead of raising.
 */
#include "foundation/checksums/obx_hex.h"

#include <array>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Digit values stop at 15, so 0xFF cannot be mistaken for one.
constexpr uint8_t kNotHex = 0xFF;

constexpr std::array<uint8_t, 256> MakeHexValues() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}

constexpr std::array<uint8_t, 256> kHexValue = MakeHexValues();

constexpr int32_t kDecodeSliceChars = 32768;
constexpr int32_t kTextBufferChars = 8192;

// The cast matters where char is signed: a byte such as 0xE9 would otherwise become a negative
// index.
inline uint8_t HexValue(char c) {
  return kHexValue[static_cast<uint8_t>(c)];
}

}  // namespace

EInvalidHexCharacterError::EInvalidHexCharacterError()
    : EInvalidHexError("Invalid HEX character") {}

EInvalidHexLengthError::EInvalidHexLengthError() : EInvalidHexError("Invalid HEX length") {}

void THexStringStream::Write(const uint8_t* buf, size_t len) {
  target_.append(reinterpret_cast<const char*>(buf), len);
}

uint8_t* HexDecodeBuf(uint8_t* dest, const char* hex, int32_t count) {
  if (count < 1) return dest;
  if ((count & 1) != 0) throw EInvalidHexLengthError();
  for (int32_t i = 0; i < count; i += 2) {
    const uint8_t hi = HexValue(hex[i]);
    const uint8_t lo = HexValue(hex[i + 1]);
    if (hi == kNotHex || lo == kNotHex) throw EInvalidHexCharacterError();
    *dest++ = static_cast<uint8_t>((hi << 4) | lo);
  }
  return dest;
}

std::string HexDecodeToString(const char* hex, int32_t count) {
  if (count < 1) return std::string();
  if ((count & 1) != 0) throw EInvalidHexLengthError();
  std::string out(static_cast<size_t>(count / 2), '\0');
  HexDecodeBuf(reinterpret_cast<uint8_t*>(out.data()), hex, count);
  return out;
}

std::string HexDecodeString(const std::string& hex) {
  // A text longer than a counted buffer can hold is not a hex field anyone
  // sends; refuse it rather than decode a truncated prefix.
  if (hex.size() > static_cast<size_t>(INT32_MAX)) throw EInvalidHexLengthError();
  return HexDecodeToString(hex.data(), static_cast<int32_t>(hex.size()));
}

void HexDecodeToStream(const char* hex, int32_t count, THexOutStream& stream) {
  if (count < 1) return;
  // Checked before the first slice, so an odd count writes nothing.
  if ((count & 1) != 0) throw EInvalidHexLengthError();
  // Both the slice size and the checked count are even, so no slice splits a pair. 40000
  // characters go out as slices of 32768 and 7232, that is 16384 and 3616 bytes.
  uint8_t bytes[kDecodeSliceChars / 2];
  while (count > 0) {
    const int32_t slice = count < kDecodeSliceChars ? count : kDecodeSliceChars;
    const uint8_t* end = HexDecodeBuf(bytes, hex, slice);
    stream.Write(bytes, static_cast<size_t>(end - bytes));
    hex += slice;
    count -= slice;
  }
}

// The write position never gets ahead of the read position, so dest may be src itself.
char* StripBlanks(char* dest, const char* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint8_t>(src[i]);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) continue;
    *dest++ = static_cast<char>(c);
  }
  return dest;
}

int32_t FilterHexDigits(char* dest, const char* src, int32_t count) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint8_t>(src[i]);
    if (c <= 0x20) continue;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      dest[kept++] = static_cast<char>(c);
    } else if (c >= 'a' && c <= 'f') {
      dest[kept++] = static_cast<char>(c - ('a' - 'A'));
    } else {
      throw EInvalidHexCharacterError();
    }
  }
  return kept;
}

void HexTextToStream(const char* text, int32_t count, THexOutStream& stream) {
  char digits[kTextBufferChars];
  uint8_t bytes[kTextBufferChars / 2];
  int32_t filled = 0;
  // Decodes the digits collected so far and empties the buffer; with none collected it writes
  // nothing to the stream.
  auto flush = [&] {
    const uint8_t* end = HexDecodeBuf(bytes, digits, filled);
    if (end != bytes) stream.Write(bytes, static_cast<size_t>(end - bytes));
    filled = 0;
  };
  while (count > 0) {
    // A slice never exceeds the room left, because filtering only shrinks.
    const int32_t room = kTextBufferChars - filled;
    const int32_t slice = count < room ? count : room;
    filled += FilterHexDigits(digits + filled, text, slice);
    text += slice;
    count -= slice;
    // 8192 is even, so a full buffer holds whole pairs, and a pair split by blanks or by a slice
    // border is rejoined in digits. An odd total therefore shows up just in the last flush.
    if (filled == kTextBufferChars) flush();
  }
  flush();
}

std::string ByteToHex(uint8_t b) {
  const char s[2] = {kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
  return std::string(s, 2);
}

std::string HexByteA(uint8_t b) {
  return ByteToHex(b);
}

bool TryHexToCardinal(const std::u16string& s, uint32_t& value) {
  size_t i = 0;
  while (i < s.size() && s[i] <= u' ') ++i;
  if (i == s.size()) return false;
  uint32_t v = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    // Keeps the index inside the 256-entry table, since a char16_t can reach 0xFFFF.
    if (c > 0x7F) return false;
    const uint8_t d = kHexValue[c];
    if (d == kNotHex) return false;
    // A value above this already uses its top four bits, and the shift would lose them.
    // "1FFFFFFFF" reaches 0x1FFFFFFF after eight digits and is refused at the ninth, while leading
    // zeros keep v at 0 and pass.
    if (v > 0x0FFFFFFFu) return false;
    v = (v << 4) | d;
  }
  value = v;
  return true;
}

// The entries are matched to the fields by position. The last two have the same signature, so
// swapping them would still compile.
const THexDecoderTable HexDecoders = {
    HexDecodeBuf,    StripBlanks,       FilterHexDigits, HexDecodeToString,
    HexDecodeString, HexDecodeToStream, HexTextToStream,
};
