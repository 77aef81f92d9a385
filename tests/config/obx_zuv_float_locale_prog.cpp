// Switches the process to the German locale (decimal comma) and prints what
// the float helpers read and write there, on one line:
//   decimal=<locale's separator> parse(1,5)=<value|no> parse(1.5)=... write(1.5)=...
// Exit code 77 when the locale is not installed.
#include <clocale>
#include <cstdio>
#include <string>

#include "config/types/obx_zuv_shared_helpers.h"

namespace {

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::string Parsed(const std::u16string& text) {
  double v = 0;
  if (!TryParseFloatDot(text, v)) return "no";
  return Narrow(FloatToStrDot(v));
}

}  // namespace

int main() {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return 77;
  std::printf("decimal=%s parse(1,5)=%s parse(1.5)=%s write(1.5)=%s write(1234567.25)=%s\n",
              std::localeconv()->decimal_point, Parsed(u"1,5").c_str(), Parsed(u"1.5").c_str(),
              Narrow(FloatToStrDot(1.5)).c_str(), Narrow(FloatToStrDot(1234567.25)).c_str());
  return 0;
}
