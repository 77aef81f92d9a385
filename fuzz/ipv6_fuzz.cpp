// IPv6 address texts from outside (host settings, proxy targets, SOCKS
// replies printed back): the test, the conversion and the expansion must
// agree, never read outside the text, and round-trip through the printer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/system/obx_ipaddr_tmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t bytes[16];
  const bool valid = IsIPv6Text(text);
  if (IPv6TextToBytes(text, bytes) != valid) std::abort();
  if (!valid) {
    for (uint8_t b : bytes) {
      if (b != 0) std::abort();  // never a half-filled address
    }
  }
  const std::string expanded = ExpandIPv6Text(text);
  if (valid) {
    // The expanded text is the same address, written with eight groups.
    uint8_t again[16];
    if (!IPv6TextToBytes(expanded, again) || std::memcmp(bytes, again, 16) != 0) std::abort();
    const std::string addr = expanded.substr(0, expanded.find('%'));
    if (addr.find("::") != std::string::npos) std::abort();
    // The printer's text parses back to the same bytes.
    const std::string printed = IPv6BytesToText(bytes);
    if (!IPv6TextToBytes(printed, again) || std::memcmp(bytes, again, 16) != 0) std::abort();
  }
  // The zero-terminated form stops at the first NUL.
  const std::string upto_nul = text.substr(0, text.find('\0'));
  if (IsIPv6TextP(upto_nul.c_str()) != IsIPv6Text(upto_nul)) std::abort();
  IsIPv4Text(text);
  IPv4TextToBytes(text);
  return 0;
}
