// The command line is outside data: TGetopt over the front end's option
// string ("r:c:w:m:9:hup") and its long options, with arguments cut from
// the input at NUL bytes (at most 64 of them).
//
// Checked: Next ends within a bound set by the input's size; an option it
// returns is one of the string's letters (every long option is mapped), a
// letter that takes an argument was given one and the others none; only
// EGetoptException with one of its four texts comes out; at the end every
// non-option after the first is an argument as given, in order, and ArgStr
// never returns a text with a byte up to 0x20 at either end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/system/obx_tgetopt.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr char kShortOpts[] = "r:c:w:m:9:hup";

TLongopts FrontEndLongOpts() {
  TLongopts opts;
  const struct {
    const char* name;
    char letter;
  } map[] = {{"nopidfile", 'p'}, {"deli", 'r'},  {"delimiter", 'r'}, {"u", 'u'},
             {"utf", 'u'},       {"utf8", 'u'},  {"c", 'c'},         {"cfg", 'c'},
             {"config", 'c'},    {"width", 'w'}, {"meter", 'm'},     {"audio-init-catch-std", '9'},
             {"help", 'h'}};
  for (const auto& m : map) opts.push_back(TLongopt{m.name, m.letter, 0});
  return opts;
}

bool Trimmed(const std::string& s) {
  return s.empty() ||
         (static_cast<uint8_t>(s.front()) > 0x20 && static_cast<uint8_t>(s.back()) > 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"zuvconsole"};
  const char* p = reinterpret_cast<const char*>(data);
  const char* const end = p + size;
  while (p < end && args.size() < 65) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    const char* stop = nul != nullptr ? nul : end;
    args.emplace_back(p, static_cast<size_t>(stop - p));
    p = nul != nullptr ? nul + 1 : end;
  }
  static const TLongopts kLongOpts = FrontEndLongOpts();
  TGetopt g(args, kShortOpts, kLongOpts);

  // Each option returned uses at least one byte of the input or one
  // argument.
  const size_t bound = size + args.size() + 2;
  size_t returned = 0;
  bool ended = false;
  try {
    while (g.Next()) {
      FUZZ_CHECK(++returned <= bound);
      const char c = g.OptOpt;
      FUZZ_CHECK(c != '\0' && c != ':');
      const char* at = std::strchr(kShortOpts, c);
      FUZZ_CHECK(at != nullptr);
      const bool takes_argument = at[1] == ':';
      if (!takes_argument) FUZZ_CHECK(g.OptArg.empty());
      FUZZ_CHECK(!g.IsLong);
    }
    ended = true;
  } catch (const EGetoptException& e) {
    const std::string m = e.Message();
    FUZZ_CHECK(m == "Invalid command line option encountered!" ||
               m == "Invalid long command line option encountered!" ||
               m == "This long parameter expects no arguments!" ||
               m == "Required argument missing!");
  }
  if (!ended) return 0;
  FUZZ_CHECK(!g.Next());  // and false again
  const int32_t n = g.NonOptionCount();
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < args.size());
  // The non-options after the first are the last arguments as given.
  for (int32_t i = 1; i < n; ++i) {
    FUZZ_CHECK(g.NonOptions[static_cast<size_t>(i)] ==
               args[args.size() - static_cast<size_t>(n - i)]);
  }
  for (int32_t i = -1; i <= n; ++i) {
    const std::string a = g.ArgStr(i);
    FUZZ_CHECK(Trimmed(a));
    if (i < 0 || i >= n) FUZZ_CHECK(a.empty());
  }
  return 0;
}
