// Helpers of the login-line and link-attribute tests: byte comparison with a
// hex dump, field extraction, and loading a configuration file written into
// a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/support/test_support.h"

namespace logintest {

// The client version text the protocol thread announces.
inline const std::u16string kClientVersion = u"Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";

// Sixteen bytes a row: offset, hex, printable bytes.
inline std::string HexDump(const std::string& bytes) {
  std::string out;
  char buf[24];
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::snprintf(buf, sizeof buf, "%04zx ", row);
    out += buf;
    std::string text;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::snprintf(buf, sizeof buf, " %02x", c);
        out += buf;
        text += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  " + text + "\n";
  }
  return out;
}

// Byte-exact comparison; the failure shows both sides as hex dumps.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes:\n"
                                       << HexDump(got) << "want " << want.size() << " bytes:\n"
                                       << HexDump(want);
}

// The value between the first "<tag>" and the "</tag>" after it, or
// "(absent)" when there is no such field.
inline std::string FieldOf(const std::string& line, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const size_t b = line.find(open);
  if (b == std::string::npos) return "(absent)";
  const size_t v = b + open.size();
  const size_t e = line.find(close, v);
  if (e == std::string::npos) return "(absent)";
  return line.substr(v, e - v);
}

// Writes the configuration text (UTF-8) and loads it, the system and proxy
// charsets left untried so the result does not depend on the environment.
inline TZUVSetupData LoadSetup(const std::string& ini) {
  testsupport::TempDir dir;
  const std::string path = dir.File("zuv.cfg");
  testsupport::WriteFile(path, ini);
  TZUVSetupData setup;
  TSetupWarningsArray warnings;
  LoadConfig(Utf8ToUnicodeIconv(path), setup, u"/", u"/", 0,
             ZUV_LOAD_SKIP_SYSTEM_CHARSET | ZUV_LOAD_SKIP_PROXY_CHARSET, warnings);
  return setup;
}

}  // namespace logintest
