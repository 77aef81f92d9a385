// Address texts from outside (configured hosts, proxy targets): the strict
// parsers never read outside the text, the printers' texts parse back to the
// same bytes, and normalising is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/obx_snps_iptext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t v4[4];
  if (TextToIPv4(text, v4)) {
    uint8_t again[4];
    if (!TextToIPv4(IPv4ToText(v4), again) || std::memcmp(v4, again, 4) != 0) std::abort();
  }
  uint8_t v6[16];
  if (TextToIPv6(text, v6)) {
    uint8_t again[16];
    const std::string printed = IPv6ToText(v6);
    if (!TextToIPv6(printed, again) || std::memcmp(v6, again, 16) != 0) std::abort();
  }
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2)
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  for (bool keep : {false, true}) {
    int32_t family = -1;
    const std::u16string once = NormalizeIpText(wide, keep, family);
    if (family != 0 && family != 4 && family != 6) std::abort();
    int32_t family2 = -1;
    if (NormalizeIpText(once, keep, family2) != once || family2 != family) std::abort();
  }
  return 0;
}
