// Punycode and host names on arbitrary bytes: no crash; whatever decodes
// encodes again and decodes back to the same units; the host conversions
// never raise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/text/obx_punycode.h"

namespace {

std::u16string DecodeAll(const char* p, int32_t len, TPunycodeStatus& st) {
  int32_t count = 0;
  st = PunycodeDecode(len, p, count, nullptr, nullptr);
  if (st != punycode_success) return std::u16string();
  if (count > len) std::abort();  // never more units than bytes
  std::u16string out(static_cast<size_t>(count), u'\0');
  int32_t written = count;
  st = PunycodeDecode(len, p, written, out.data(), nullptr);
  if (st != punycode_success || written != count) std::abort();
  return out;
}

std::string EncodeAll(const std::u16string& u, TPunycodeStatus& st) {
  int32_t len = 0;
  const auto n = static_cast<int32_t>(u.size());
  st = PunycodeEncode(n, u.data(), len, nullptr, nullptr);
  if (st != punycode_success) return std::string();
  std::string out(static_cast<size_t>(len), '\0');
  int32_t written = len;
  st = PunycodeEncode(n, u.data(), written, out.data(), nullptr);
  if (st != punycode_success || written != len) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const auto* p = reinterpret_cast<const char*>(data);
  const auto len = static_cast<int32_t>(size);

  TPunycodeStatus st;
  const std::u16string decoded = DecodeAll(p, len, st);
  if (st == punycode_success) {
    const std::string again = EncodeAll(decoded, st);
    if (st != punycode_success) std::abort();
    TPunycodeStatus st2;
    if (DecodeAll(again.data(), static_cast<int32_t>(again.size()), st2) != decoded) std::abort();
    if (st2 != punycode_success) std::abort();
  }

  // The same bytes as UTF-16 units: every unit sequence encodes and decodes
  // back.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string enc = EncodeAll(units, st);
  if (st == punycode_success) {
    TPunycodeStatus st2;
    if (DecodeAll(enc.data(), static_cast<int32_t>(enc.size()), st2) != units) std::abort();
  }

  const std::u16string host = HostToUnicode(std::string(p, size));
  HostToAscii(host);
  HostToAscii(units);
  return 0;
}
