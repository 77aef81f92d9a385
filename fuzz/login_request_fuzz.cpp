// Builds the login request line from an account, a password in use and a
// network made of outside bytes (any UTF-16 units, lone surrogates
// included), in UTF-8, CP1251, ASCII or byte-for-byte, with any extender
// word. The line must always split into its tagged fields in the fixed
// order, each limited field within its byte limit, whatever the texts hold.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_logininfo.h"

namespace {

// Takes the next text: a length byte, then that many UTF-16 units of two
// bytes each (as many as remain).
std::u16string TakeText(const uint8_t*& p, const uint8_t* end) {
  std::u16string s;
  if (p >= end) return s;
  size_t n = *p++;
  while (n-- > 0 && end - p >= 2) {
    s += static_cast<char16_t>(p[0] | (p[1] << 8));
    p += 2;
  }
  return s;
}

TAnsiUnicodeConverter* Converter(int which) {
  static TAnsiUnicodeConverter converters[4];
  static bool ready = false;
  if (!ready) {
    converters[0].SetCharset(u"UTF-8");
    converters[1].SetCharset(u"CP1251");
    converters[2].SetCharset(u"ASCII");
    converters[3].SetCharset(u"BIN");
    ready = true;
  }
  return &converters[which & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  const uint8_t mode = *p++;
  const uint32_t word = static_cast<uint32_t>(p[0] | (p[1] << 8));
  p += 2;

  TZUVAccount account;
  account.ClientType = static_cast<TZUVClientType>(mode % 3);
  account.Callsign = TakeText(p, end);
  account.OperatorName = TakeText(p, end);
  account.EMailAddress = TakeText(p, end);
  account.City = TakeText(p, end);
  account.CityPart = TakeText(p, end);
  account.Country = TakeText(p, end);
  account.Description = TakeText(p, end);
  account.BandChannel = TakeText(p, end);
  const std::u16string password = TakeText(p, end);
  const std::u16string network = TakeText(p, end);
  TZUVLoginInfo info(account);
  info.SetPasswordInUse(password, u"zuv.example.org", 5100);

  std::optional<std::u16string> client_version;
  if (mode & 0x10) client_version = u"Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";
  const std::string line =
      BuildLoginRequest(2014004, info, network, word, *Converter(mode >> 2), client_version);

  FUZZ_CHECK(line.size() >= 5 && line.compare(0, 3, "CT:") == 0);
  FUZZ_CHECK(line.compare(line.size() - 2, 2, "\r\n") == 0);
  TTaggedField items[16];
  TTaggedFields fields;
  fields.Items = items;
  fields.Capacity = 16;
  const int32_t count =
      ParseTaggedFields(fields, line.data() + 3, static_cast<int32_t>(line.size() - 5));
  std::vector<std::string> want = {"VX", "EA", "PW", "ON", "CL", "BC", "DS", "NN", "CT", "NT"};
  if (client_version) want.push_back("AVR");
  if (word != 0) want.push_back("CEF");
  if (word & 0x08) want.push_back("U8TF");
  FUZZ_CHECK(count == static_cast<int32_t>(want.size()));
  const int32_t limits[] = {-1, -1, -1, 37, 1, 22, 50, 64, 43, 20};
  for (int32_t i = 0; i < count; ++i) {
    const TTaggedField& f = items[i];
    FUZZ_CHECK(std::string(f.Tag, static_cast<size_t>(f.TagLength)) ==
               want[static_cast<size_t>(i)]);
    if (i < 10 && limits[i] >= 0) FUZZ_CHECK(f.ValueLength <= limits[i]);
  }
  FUZZ_CHECK(items[4].ValueLength == 1 && items[4].Value[0] == '0' + mode % 3);
  return 0;
}
