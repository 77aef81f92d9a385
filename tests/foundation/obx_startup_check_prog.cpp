// Child process of the start-up tests. Modes:
//   check    run the start-up check as the main program does; print "ok" and
//            give 0 when it passes, else give its exit code.
//   charset  print SystemCharset and SystemCharsetCopy, one per line.
//   convert  print in hex: UnicodeToSystem, UnicodeToEnvCharset and
//            UnicodeToExceptionText of "\u0416\u00E9", then the UTF-16 units
//            of SystemToUnicode of the bytes F6 E9, one per line.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_startup_check.h"

namespace {

template <typename Text>
void PrintHex(const Text& text) {
  std::string line;
  for (auto unit : text) {
    char buf[8];
    std::snprintf(buf, sizeof buf, line.empty() ? "%02X" : " %02X",
                  static_cast<unsigned>(static_cast<std::make_unsigned_t<decltype(unit)>>(unit)));
    line += buf;
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
    const int rc = CheckStartupBindings();
    if (rc != 0) return rc;
    std::printf("ok\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "charset") == 0) {
    std::printf("%s\n%s\n", SystemCharset().c_str(), SystemCharsetCopy().c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "convert") == 0) {
    const std::u16string text = u"\u0416\u00E9";
    PrintHex(UnicodeToSystem(text));
    PrintHex(UnicodeToEnvCharset(text));
    PrintHex(UnicodeToExceptionText(text));
    PrintHex(SystemToUnicode("\xF6\xE9"));
    return 0;
  }
  std::fprintf(stderr, "usage: %s check|charset|convert\n", argv[0]);
  return 1;
}
