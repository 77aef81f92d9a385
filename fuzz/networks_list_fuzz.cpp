// The networks payload of marker 5 from arbitrary bytes, served by an
// in-memory connection in chunks. The first input byte picks UTF-8 names or
// the server charset and the chunk size; the rest is the payload.
//
// Checked: only the reader's and the connection's errors come out; a list
// holds 1..10000 names; nothing is sized from the count line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/client_list_test_util.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TAnsiUnicodeConverter* converter = [] {
    auto* c = new TAnsiUnicodeConverter();
    c->SetCharset(u"CP1251");
    return c;
  }();
  const bool utf8 = (data[0] & 1) != 0;
  const int32_t chunk = 1 + (data[0] >> 1);
  std::vector<int32_t> chunks(64, chunk);
  clienttest::TZUVMemoryConn conn(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                  chunks);
  TZUVLinkSettings link;
  link.ReadTimeout = 1000;
  link.WriteTimeout = 1000;
  conn.CopySettings(link);
  try {
    const auto list = ReadZuvNetworks(conn, utf8, *converter);
    FUZZ_CHECK(list != nullptr);
    FUZZ_CHECK(!list->empty() && list->size() <= static_cast<size_t>(kZuvMaxListCount));
  } catch (const EZUVError&) {
    // Invalid responses and cut-off payloads.
  }
  return 0;
}
