// The [Radio] DtmfCommands text from arbitrary bytes (decoded as the INI
// reader decodes UTF-8): parsed into the table as the engine loads it, each
// entry rendered as the log shows it, then the input's bytes keyed as
// decoded digits through the collection's tail match.
//
// Checked: no crash; no exception but "Unknown DTMF command" out of the
// parse and none out of a rendering; every entry has digits, a known code
// other than STATUS and the fields its command needs (an absolute program
// path, a port 1..65535); no entry's digits lie inside another's; a match
// is the first entry whose digits end the collection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/obx_zuv_dtmf_commands.h"
#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"
#include "fuzz/fuzz_check.h"

namespace {

void CheckEntry(const TZUVCLIDtmfCommand& e) {
  FUZZ_CHECK(!e.Digits.empty());
  switch (e.Code) {
    case dcc_RESET:
      break;
    case dcc_NETWORK:
      FUZZ_CHECK(!e.Network.empty());
      break;
    case dcc_EXECUTE:
    case dcc_PLAY:
      FUZZ_CHECK(!e.Path.empty() && e.Path[0] == u'/');
      break;
    case dcc_CONNECT:
      FUZZ_CHECK(!e.Host.empty() && !e.Network.empty() && e.Port >= 1 && e.Port <= 65535);
      break;
    default:
      std::abort();
  }
  const std::u16string text = DtmfCommandToText(e);
  FUZZ_CHECK(text.size() > e.Digits.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = Utf8BufToUnicode(data, static_cast<int32_t>(size));
  TZUVCLIDtmfCommands table;
  try {
    ParseDtmfCommands(text, u"/opt/zuv", table);
  } catch (const Exception& e) {
    FUZZ_CHECK(std::strcmp(e.what(), "Unknown DTMF command") == 0);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    CheckEntry(table[i]);
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(table[i].Digits.find(table[j].Digits) == std::string::npos);
      FUZZ_CHECK(table[j].Digits.find(table[i].Digits) == std::string::npos);
    }
  }

  // The input keyed digit by digit, kept as the engine keeps a collection.
  const size_t keep = LongestDtmfDigits(table);
  std::string collected;
  for (size_t i = 0; i < size; ++i) {
    collected.push_back(NarrowDtmfDigit(static_cast<char16_t>(data[i])));
    if (collected.size() > keep) collected.erase(0, collected.size() - keep);
    const int32_t match = MatchDtmfCommand(table, collected);
    for (int32_t k = 0; k < static_cast<int32_t>(table.size()); ++k) {
      const std::string& d = table[static_cast<size_t>(k)].Digits;
      const bool ends = d.size() <= collected.size() &&
                        collected.compare(collected.size() - d.size(), d.size(), d) == 0;
      if (k < match || match < 0) FUZZ_CHECK(!ends);
      if (k == match) FUZZ_CHECK(ends);
    }
    if (match >= 0) collected.clear();
  }
  return 0;
}
