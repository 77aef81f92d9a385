// Decodes arbitrary bytes as UTF-8 and measures prefixes: the result must be
// well-formed UTF-16 that re-encodes to a prefix of the input, and nothing is
// read past the input (the bytes are copied to an exact-size heap block, so
// ASan reports any read beyond it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"

namespace {

// Standard UTF-8 encoding of well-formed UTF-16.
std::string Encode(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const auto len = static_cast<int32_t>(size);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);

  const std::u16string text = Utf8BufToUnicode(exact.get(), len);
  FUZZ_CHECK(text.size() <= size);
  // Well-formed UTF-16: every high surrogate is followed by a low one and
  // no low surrogate stands alone.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      FUZZ_CHECK(i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF);
      ++i;
    } else {
      FUZZ_CHECK(c < 0xDC00 || c > 0xDFFF);
    }
  }
  // What was decoded is the valid start of the input, byte for byte.
  const std::string again = Encode(text);
  FUZZ_CHECK(again.size() <= size && std::memcmp(again.data(), data, again.size()) == 0);
  FUZZ_CHECK(Utf8LengthU(text) == static_cast<int64_t>(again.size()));

  int32_t last = 0;
  for (int32_t n = 0; n <= 8; ++n) {
    const int32_t p = Utf8PrefixBytes(exact.get(), len, n);
    FUZZ_CHECK(p >= last && p <= len);
    last = p;
  }
  FUZZ_CHECK(Utf8PrefixBytes(exact.get(), len, INT32_MAX) == len || len == 0);
  return 0;
}
