// Raises one exception of the config types in a process whose environment
// the test chooses (the system charset comes from LANG), and prints the
// exception's class and its 8-bit message in hex:  <class> <HEX>
// Usage: obx_zuv_exception_prog <kind> <argument in hex>
//   kind response|connect|halt|run: the argument is UTF-16 code units, four
//   hex digits each; kind version|answer: the argument is bytes, two hex
//   digits each (answer raises an invalid response with detail "d").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/types/obx_zuv_cli_run_types.h"
#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_types.h"

namespace {

unsigned long HexValue(const std::string& s, size_t pos, size_t digits) {
  return std::strtoul(s.substr(pos, digits).c_str(), nullptr, 16);
}

std::u16string UnitsFromHex(const std::string& hex) {
  std::u16string out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    out += static_cast<char16_t>(HexValue(hex, i, 4));
  }
  return out;
}

std::string BytesFromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 2 <= hex.size(); i += 2) {
    out += static_cast<char>(HexValue(hex, i, 2));
  }
  return out;
}

void Print(const char* cls, const std::string& message) {
  std::printf("%s ", cls);
  for (unsigned char c : message) std::printf("%02X", c);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string kind = argv[1];
  const std::string hex = argv[2];
  try {
    if (kind == "response") RaiseZuvInvalidServerResponse(UnitsFromHex(hex), "");
    if (kind == "answer") RaiseZuvInvalidServerResponse(u"d", BytesFromHex(hex));
    if (kind == "version") RaiseZuvInvalidServerVersion(BytesFromHex(hex));
    if (kind == "connect") RaiseZuvConnectError(UnitsFromHex(hex));
    if (kind == "halt") throw EZUVHaltException(7, UnitsFromHex(hex));
    if (kind == "run") throw EZUVRunError(UnitsFromHex(hex));
  } catch (const EZUVErrorInvalidServerResponse& e) {
    Print("response", e.Message());
    return 0;
  } catch (const EZUVErrorInvalidServerVersion& e) {
    Print("version", e.Message());
    return 0;
  } catch (const EZUVErrorConnectError& e) {
    Print("connect", e.Message());
    return 0;
  } catch (const EZUVHaltException& e) {
    Print("halt", e.Message());
    return 0;
  } catch (const EZUVRunError& e) {
    Print("run", e.Message());
    return 0;
  }
  return 3;
}
