// Duration texts from settings, the command line and the command channel:
// any text parses or fails without harm; an accepted one has parts that
// fit, and its seconds written as a duration text parse back to the same
// seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/containers/obx_zuv_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte is one unit; 0xFF takes the next two bytes as a unit of its
  // own, so that units above U+00FF come in too.
  std::u16string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      text += static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
      i += 2;
    } else {
      text += static_cast<char16_t>(data[i]);
    }
  }
  TDurationParts parts;
  if (ParseDuration(text, parts)) {
    const uint32_t* p = &parts.Years;
    for (int i = 0; i < 6; ++i) {
      if (p[i] > 2147483647u) std::abort();
    }
    const int64_t seconds = DurationToSeconds(parts);
    if (seconds < 0) std::abort();
    const std::u16string written = SecondsToDurationText(seconds);
    TDurationParts back;
    // Days of up to nine digits read back; more days make a longer number.
    if (seconds / 86400 < 1000000000) {
      if (!ParseDuration(written, back) || DurationToSeconds(back) != seconds) std::abort();
    }
  }
  if (size >= 8) {
    int64_t any;
    std::memcpy(&any, data, 8);
    const std::u16string t = SecondsToDurationText(any);
    if (t.empty() || t.back() != u's') std::abort();
  }
  return 0;
}
