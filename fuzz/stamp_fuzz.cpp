// Stamp parser on arbitrary bytes: no crash, an error position inside the
// input (or just past it), and a parsed value that formats and parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/time/obx_datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto len = static_cast<int32_t>(size);
  TDateTime value = -1;
  int32_t error_pos = -1;
  ParseStampBuf(reinterpret_cast<const char*>(data), len, value, error_pos);
  if (error_pos < 0 || error_pos > len + 1) std::abort();
  if (error_pos != 0) {
    if (value != -1) std::abort();  // untouched on failure
    return 0;
  }
  const std::string s17 = DateTimeToStamp17(value);
  if (s17.size() != 17) std::abort();
  DateTimeToTextU(value);
  TDateTime back = 0;
  // A fraction can carry past 23:59:59.999 into year 10000, which has no
  // stamp; every other parsed moment comes back.
  if (s17 != "00000000000000000") {
    if (!TryParseStampBuf(s17.data(), 17, back)) std::abort();
    if (DateTimeToStamp17(back) != s17) std::abort();
  }
  return 0;
}
