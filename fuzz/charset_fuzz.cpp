// Random bytes through the 8-bit to UTF-16 loop for UTF-8 and KOI8-R: the
// output is always valid UTF-16, and what converted without error converts
// back to the same bytes. The same bytes read as UTF-16 units go the other
// way without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_utf16.h"

namespace {

void OneCharset(const char* charset, const uint8_t* data, size_t size) {
  static TAnsiUnicodeConverter utf8;
  static TAnsiUnicodeConverter koi8;
  static const bool bound = (utf8.SetCharset(u"UTF-8"), koi8.SetCharset(u"KOI8-R"), true);
  (void)bound;
  const bool is_utf8 = std::strcmp(charset, "UTF-8") == 0;
  TAnsiUnicodeConverter& conv = is_utf8 ? utf8 : koi8;

  std::u16string text;
  const int32_t r = CharsetBufToUnicode(data, static_cast<int32_t>(size), text, charset);
  FUZZ_CHECK(ValidUtf16(text));
  const std::u16string kept = conv.BufToUnicode(data, static_cast<int32_t>(size));
  FUZZ_CHECK(ValidUtf16(kept));
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (r == 0) {
    FUZZ_CHECK(kept == text);
    FUZZ_CHECK(conv.UnicodeToAnsi(text) == bytes);
  }
  if (!is_utf8) FUZZ_CHECK(r == 0 && text.size() == size);  // every KOI8-R byte is a character
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  OneCharset("UTF-8", data, size);
  OneCharset("KOI8-R", data, size);

  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(&units[0], data, units.size() * 2);
  std::string out;
  FUZZ_CHECK(UnicodeToCharset(units, out, "UTF-8") == 0);
  FUZZ_CHECK(UnicodeToCharset(units, out, "KOI8-R") == 0);
  return 0;
}
