// What the charset targets ask of every UTF-16 text the converters give:
// no lone or reversed surrogate.
#pragma once

#include <cstddef>
#include <string>

inline bool ValidUtf16(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}
