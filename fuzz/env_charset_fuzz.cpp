// The charset read from LANG, LANGUAGE and MM_CHARSET, with arbitrary
// values, and then used: the name is never empty and holds no "@modifier",
// the first set variable decides, and converting text to and from whatever
// it names never fails to give valid output (iconv refusing the name means
// the Latin-1 fallback, not a crash).
//
// Input: up to three NUL-separated values for LANG, LANGUAGE, MM_CHARSET (a
// missing piece leaves the variable unset); the bytes after the third NUL
// are the text converted.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_utf16.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;
  const char* const vars[] = {"LANG", "LANGUAGE", "MM_CHARSET"};
  std::vector<std::string> values;
  size_t pos = 0;
  while (values.size() < 3 && pos < size) {
    std::string v;
    while (pos < size && data[pos] != 0) v += static_cast<char>(data[pos++]);
    ++pos;  // the NUL
    values.push_back(v);
  }
  const std::string text = pos < size
                               ? std::string(reinterpret_cast<const char*>(data) + pos, size - pos)
                               : std::string();
  for (size_t i = 0; i < 3; ++i) {
    if (i < values.size()) {
      ::setenv(vars[i], values[i].c_str(), 1);
    } else {
      ::unsetenv(vars[i]);
    }
  }

  const std::string charset = CharsetFromEnvironment();
  FUZZ_CHECK(!charset.empty());
  FUZZ_CHECK(charset.find('@') == std::string::npos);
  for (const std::string& v : values) {
    if (v.empty()) continue;
    // The first set variable decides: its text after the first '.'.
    const size_t dot = v.find('.');
    FUZZ_CHECK(
        (dot == std::string::npos ? v : v.substr(dot + 1)).compare(0, charset.size(), charset) ==
            0 ||
        charset == "UTF-8");
    break;
  }

  std::u16string wide;
  CharsetBufToUnicode(text.data(), static_cast<int32_t>(text.size()), wide, charset);
  FUZZ_CHECK(ValidUtf16(wide));
  std::string narrow;
  CharsetToUnicode(text, wide, charset);
  FUZZ_CHECK(ValidUtf16(wide));
  UnicodeToCharset(wide, narrow, charset);
  TAnsiUnicodeConverter conv;
  try {
    conv.SetCharset(std::u16string(charset.begin(), charset.end()));
  } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
    // An unknown name: the converter stays on the Latin-1 fallback.
  }
  FUZZ_CHECK(ValidUtf16(conv.BufToUnicode(text.data(), static_cast<int32_t>(text.size()))));
  conv.UnicodeToAnsi(wide);
  return 0;
}
