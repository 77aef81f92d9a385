// Hex text reader on arbitrary bytes: no crash; when it succeeds, it wrote
// exactly the bytes that the text's hex digits spell.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/checksums/obx_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto* p = reinterpret_cast<const char*>(data);
  const auto len = static_cast<int32_t>(size);
  std::string out;
  THexStringStream sink(out);
  bool ok = true;
  try {
    HexTextToStream(p, len, sink);
  } catch (const EInvalidHexError&) {
    ok = false;
  }
  if (!ok) return 0;
  std::string digits;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] > 0x20) digits.push_back(static_cast<char>(data[i]));
  }
  std::string expected;
  try {
    expected = HexDecodeString(digits);
  } catch (const EInvalidHexError&) {
    std::abort();  // the reader accepted what the strict decoder refuses
  }
  if (out != expected) std::abort();
  return 0;
}
