// The login answer line from arbitrary bytes. The first input byte picks the
// server charset (CP1251 or UTF-8) and whether the feature word is forced to
// UTF-8 texts; the rest is the tagged answer line, parsed into a table of at
// most 64 fields and read by ParseZuvLoginAnswer, then by the version
// strategies' control-value check.
//
// Checked: only the answer's own errors come out; the server text stays
// within 500 characters; the transmit digit is '1' or '8'; the manager mode
// stays within -1..3; a refusal leaves the values after the access level.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_cli_proto.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TAnsiUnicodeConverter* cp1251 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"CP1251");
    return c;
  }();
  static TAnsiUnicodeConverter* utf8 = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"UTF-8");
    return c;
  }();
  TAnsiUnicodeConverter& converter = (data[0] & 1) != 0 ? *utf8 : *cp1251;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  TTaggedField items[kZuvAnswerTagsMax];
  TTaggedFields tags;
  tags.Items = items;
  tags.Capacity = kZuvAnswerTagsMax;
  ParseTaggedFields(tags, line.data(), static_cast<int32_t>(line.size()));

  TZUVLoginValues v;
  v.Network = u"before";
  v.SpeechLimit = 7;
  if ((data[0] & 2) != 0) v.Sef = 8;
  try {
    ParseZuvLoginAnswer(tags, converter, u"pw", v);
  } catch (const EZUVErrorZUVProtocol&) {
    // No access level, or a refusal.
    Check(v.Network == u"before" && v.SpeechLimit == 7);
  }
  Check(v.TxDigit == '1' || v.TxDigit == '8');
  Check(v.AccessInfo.size() <= static_cast<size_t>(2 * kZuvServerTextMax));
  Check(v.ManagerMode >= -1 && v.ManagerMode <= 3);
  Check(v.OwnId == v.OwnIdCopy);
  return 0;
}
