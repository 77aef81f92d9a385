/*
 * Checks, byte for byte, the help, usage, error and banner texts that the command-line program
 * prints. Written runs one printing function on a fresh file and returns what arrived there, and
 * the tests compare that with the expected text. Replace puts the program's name where an expected
 * text has @PROG@. The converter argument is tried as null, UTF-8 and CP1251, to show where it
 * changes the bytes and where it must not.
 */
#include "app/obx_zuv_cli_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/obx_zuv_banner_config.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

namespace {

// Must equal what ProgramFileName returns inside this test, so it has to follow the name under
// which the test binary is built.
const char kProgram[] = "app_obx_zuv_cli_usage_test";
const char kVersion[] = "Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched text is not replaced again. The searched text must not be empty: it would match at
  // every position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What a writer puts into a fresh file.
std::string Written(const std::function<void(TTextFile&)>& write) {
  testsupport::TempDir dir;
  const std::string name = dir.File("out.txt");
  TTextFile file;
  EXPECT_EQ(RewriteTextFileNamedCode(file, name), 0);
  write(file);
  // Every writer flushes: the bytes are in the file before it is closed.
  const std::string before_close = testsupport::ReadFile(name);
  EXPECT_EQ(CloseTextFileCode(file), 0);
  // Closing would write out bytes still held in the buffer, so a function that forgot to flush
  // makes the file longer here and fails the comparison.
  EXPECT_EQ(testsupport::ReadFile(name), before_close);
  return before_close;
}

const char kFormatBlock[] =
    "Command line format:\n"
    "  @PROG@ [flags ...] command [parameters ...]\n"
    "Use commands \"debug\", \"run\" or \"daemon\" to start the program. Examples:\n"
    "  @PROG@ run\n"
    "  ./@PROG@ debug\n";

TEST(ZuvCliUsage, NamesOfProgramAndVersion) {
  // sizeof counts the closing zero of the array, hence the minus 1. Widening char by char is
  // correct because the names are plain ASCII.
  EXPECT_EQ(ProgramFileName(), std::u16string(kProgram, kProgram + sizeof(kProgram) - 1));
  EXPECT_EQ(ZUVVersionText(), std::u16string(kVersion, kVersion + sizeof(kVersion) - 1));
}

TEST(ZuvCliUsage, UsageMatchesGolden) {
  const std::string golden =
      testsupport::ReadFile(testsupport::TestSourceDir() + "/app/golden/usage.txt");
  const std::string expected = Replace(golden, "@PROG@", kProgram);
  EXPECT_EQ(Written([](TTextFile& f) { ShowUsage(f, nullptr); }), expected);
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  // With a UTF-8 converter the result must be the same as without one.
  EXPECT_EQ(Written([&](TTextFile& f) { ShowUsage(f, &utf8); }), expected);
}

TEST(ZuvCliUsage, Blocks) {
  EXPECT_EQ(Written([](TTextFile& f) { ShowCommandLineFormat(f, nullptr); }),
            Replace(kFormatBlock, "@PROG@", kProgram));
  EXPECT_EQ(Written([](TTextFile& f) { ShowHelpHint(f, nullptr); }),
            "Use \"help\" command for full help\n");
  EXPECT_EQ(Written([](TTextFile& f) { ShowParameterCommandsHelp(f, nullptr); }),
            " setparameter <section> <parameter> \"new text value\" [config] - set \"new text "
            "value\" for <parameter> in <section>\n"
            " clearparameter <section> <parameter> [config] - clear <parameter> in <section>\n"
            " deleteparameter <section> <parameter> [config] - delete <parameter> from "
            "<section>\n"
            " getparameter <section> <parameter> [config] - get text value of <parameter> from "
            "<section>\n");
  const std::string daemon = Written([](TTextFile& f) { ShowDaemonCommandsHelp(f, nullptr); });
  EXPECT_EQ(daemon.substr(0, daemon.find('\n')),
            " daemon [config] - run program as daemon with output to log file");
  // The block ends in a line feed, so the search starts one character before it and finds the end
  // of the line above. For "a\nb\n", of size 4, it starts at 2, finds 1 and returns the text from
  // 2, "b\n".
  EXPECT_EQ(daemon.substr(daemon.rfind('\n', daemon.size() - 2) + 1),
            " pid [config] - show PID of the daemon from PID-file\n");
}

TEST(ZuvCliUsage, CommandErrorBlock) {
  const std::string block = Replace(kFormatBlock, "@PROG@", kProgram);
  const std::string hint = "Use \"help\" command for full help\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Written([](TTextFile& f) {
              ShowCommandError(f, nullptr, ZUVVersionText(), u"Invalid width value");
            }),
            std::string(kVersion) +
                "\nERROR: wrong command or flags or parameters: Invalid width value\n" + block +
                hint);
  // With a header and a reason the call must take at least a second. There is only a lower bound,
  // so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Without a header and without a reason.
  EXPECT_EQ(Written([](TTextFile& f) { ShowCommandError(f, nullptr, u"", u""); }),
            "ERROR: wrong command or flags or parameters\n" + block + hint);
}

TEST(ZuvCliUsage, BannerThroughTheConverter) {
  // The values a build chose (empty by default), written in UTF-8.
  const std::string values = std::string("\nSite: ") + kZuvBannerSite +
                             "\nOrigin: " + kZuvBannerOrigin + "\nE-Mail: " + kZuvBannerEmail +
                             "\n";
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  EXPECT_EQ(Written([&](TTextFile& f) { ShowBanner(f, &utf8, ZUVVersionText()); }),
            std::string(kVersion) + values);
  // Every line passes through the converter that is given.
  const std::u16string header = u"Caf\u00E9 \u0416";
  const std::string utf8_text = Written([&](TTextFile& f) { ShowBanner(f, &utf8, header); });
  EXPECT_EQ(utf8_text.substr(0, utf8_text.find('\n')), "Caf\xC3\xA9 \xD0\x96");
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  const std::string cp1251_text = Written([&](TTextFile& f) { ShowBanner(f, &cp1251, header); });
  // CP1251 has no U+00E9, which becomes '?', while U+0416 is the single byte C6. Only the first
  // line is compared, as the build's own values follow it.
  EXPECT_EQ(cp1251_text.substr(0, cp1251_text.find('\n')), "Caf? \xC6");
}

}  // namespace
