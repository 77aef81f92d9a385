// Loads one configuration file in the environment its parent chose (the
// system charset is fixed when a program starts) and prints the whole
// record (setup_dump.h), then one "Warning=..." line per warning; or one
// "Exception=<message>" line when the load raises.
//   obx_zuv_setup_golden_prog FILE FLAGS [REFUSED]
// FLAGS is LoadConfig's flag word in decimal; REFUSED, a comma-separated
// list of charset names that the charset check refuses as unknown.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings/obx_zuv_setup_loader.h"
#include "config/settings/obx_zuv_setup_sections.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/config/setup_dump.h"

namespace {

std::vector<std::u16string> g_refused;

void RefusingCheck(const std::u16string& name, const std::u16string& prefix, int32_t option) {
  for (const std::u16string& r : g_refused) {
    if (r == name) {
      throw EAnsiUnicodeConverterInvalidCharsetName("refused by the test: " +
                                                    UnicodeToUtf8Iconv(name));
    }
  }
  CheckCharsetName(name, prefix, option);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE FLAGS [REFUSED]\n", argv[0]);
    return 2;
  }
  if (argc > 3) {
    std::string list = argv[3];
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(',', pos);
      if (end == std::string::npos) end = list.size();
      g_refused.push_back(Utf8ToUnicodeIconv(list.substr(pos, end - pos)));
      pos = end + 1;
    }
    SetSetupCharsetCheck(RefusingCheck);
  }
  TZUVSetupData setup;
  TSetupWarningsArray warnings;
  try {
    LoadConfig(Utf8ToUnicodeIconv(argv[1]), setup, u"/cur", u"/prog", 0,
               static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), warnings);
  } catch (const Exception& e) {
    std::printf("Exception=%s\n", e.what());
    return 0;
  }
  std::string out = setupdump::DumpSetup(setup);
  for (const std::u16string& w : warnings) out += "Warning=" + UnicodeToUtf8Iconv(w) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
