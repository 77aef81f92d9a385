// Feeds outside bytes to the command-line parser and the command lookup as
// an argument vector: the input is cut at NUL bytes into arguments (at most
// 16). Nothing may raise, a found command must have its row and its
// configuration-word index must point at a word that was given, and the
// message-text limit must hold for the words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_cmdline.h"
#include "fuzz/fuzz_check.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"zuvconsole"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 17; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (args.size() < 17 && !current.empty()) args.push_back(current);

  int32_t count = -1;
  TZUVCLICommandLineOptions options;
  if (!ParseCommandLine(args, count, options)) return 0;
  FUZZ_CHECK(count >= 0 && count <= static_cast<int32_t>(args.size()) - 1);
  FUZZ_CHECK(options.Width >= 1);

  uint8_t code = 0;
  std::u16string name;
  uint64_t flags = 0;
  const bool found = FindCommand(count, options, code, name, flags);
  if (found && code != 0) {
    const TZUVCLICommandRow* row = FindCommandRow(code);
    FUZZ_CHECK(row != nullptr && row->Flags == flags && name == row->Name);
    FUZZ_CHECK(options.ConfigWordIndex == 0 ||
               (options.ConfigWordIndex >= 2 && options.ConfigWordIndex <= 5 &&
                options.ConfigWordIndex <= count));
    FUZZ_CHECK(options.Time >= 0);
  }
  for (const std::u16string& word : options.Words) {
    const std::u16string limited = LimitMessageText(word);
    FUZZ_CHECK(limited.size() <= 500);
    for (char16_t c : limited) FUZZ_CHECK(c >= 32 || c == u'\t');
  }
  return 0;
}
