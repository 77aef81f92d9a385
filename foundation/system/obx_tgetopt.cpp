/*
 * Turns the argument list into a sequence of options through a cursor made of OptInd (which
 * argument) and NextChar (which character in it). Next clears the previous result, has Advance
 * move the cursor, classifies the argument with KindOf, and handles a short letter or a long name
 * before one shared step collects the option's value. When the options run out, FillNonOptions
 * copies what is left and finished_ makes later calls return false at once. SplitFields is
 * independent of the parser and keeps no state between calls.
 */
#include "foundation/system/obx_tgetopt.h"

#include <cerrno>
#include <utility>

#include "foundation/text/obx_types.h"

EGetoptException::EGetoptException(std::string message, int32_t position, std::string argument,
                                   std::string option)
    : Exception(std::move(message)),
      position_(position),
      argument_(std::make_shared<const std::string>(std::move(argument))),
      option_(std::make_shared<const std::string>(std::move(option))) {}

TGetopt::TGetopt(std::vector<std::string> args, std::string short_opts, TLongopts long_opts)
    : LongOpts(std::move(long_opts)), ShortOpts(std::move(short_opts)), args_(std::move(args)) {
  if (args_.empty()) args_.emplace_back();  // keep index 0 for the program name
}

TGetopt::TGetopt(int argc, const char* const* argv, std::string short_opts, TLongopts long_opts)
    : TGetopt(std::vector<std::string>(), std::move(short_opts), std::move(long_opts)) {
  // The delegated constructor has already put a placeholder at index 0; without this clear,
  // argv[0] would land at index 1 and be parsed as an argument.
  args_.clear();
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  if (args_.empty()) args_.emplace_back();
}

void TGetopt::AddLongOpt(const std::string& name, char short_opt) {
  // Next takes the first entry whose name matches, so a later duplicate name has no effect.
  LongOpts.push_back(TLongopt{name, short_opt, 0});
}

TGetopt::Kind TGetopt::KindOf(const std::string& arg) {
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') return Kind::Long;
  if (arg.size() > 1 && arg[0] == '-') return Kind::Short;  // "--" itself too
  return Kind::NonOption;
}

const std::string& TGetopt::Current() const {
  static const std::string empty;
  // OptInd is public and ends one past the last argument, so the range is checked here; the
  // program name at index 0 is outside it too.
  return (OptInd >= 1 && OptInd <= ArgCount()) ? args_[static_cast<size_t>(OptInd)] : empty;
}

// Moves to the next character of the current argument or to the first
// significant character of the next argument; false when none is left.
bool TGetopt::Advance() {
  // Start positions are 1-based: "--out" starts at 3, "-ab" at 2, a plain word at 1.
  auto first_char = [](Kind k) { return k == Kind::Long ? 3 : k == Kind::Short ? 2 : 1; };
  if (!started_) {
    // The first argument is entered directly, so that a one-character first
    // argument is not stepped over.
    started_ = true;
    if (ArgCount() < 1) {
      OptInd = ArgCount() + 1;
      return false;
    }
    OptInd = 1;
    NextChar = first_char(KindOf(args_[1]));
    return true;
  }
  // In "-ab" (size 3) NextChar goes from 2 to 3; then 3 < 3 fails and the next argument is
  // entered. Next relies on this test when it sets NextChar to the size to mark an argument as
  // used up.
  if (OptInd >= 1 && OptInd <= ArgCount() && NextChar < static_cast<int32_t>(Current().size())) {
    ++NextChar;
    return true;
  }
  if (OptInd < ArgCount()) {
    ++OptInd;
    NextChar = first_char(KindOf(Current()));
    return true;
  }
  // One past the end makes Current return the empty string and FillNonOptions add nothing.
  OptInd = ArgCount() + 1;
  return false;
}

void TGetopt::FillNonOptions(bool skip_current) {
  NonOptions.clear();
  int32_t i = OptInd;
  if (i >= 1 && i <= ArgCount()) {
    if (!skip_current) {
      const std::string& cur = Current();
      const size_t from = NextChar > 1 ? static_cast<size_t>(NextChar - 1) : 0;
      NonOptions.push_back(from < cur.size() ? cur.substr(from) : std::string());
    }
    ++i;
  }
  for (; i >= 1 && i <= ArgCount(); ++i) NonOptions.push_back(args_[static_cast<size_t>(i)]);
}

int TGetopt::ShortArgKind(char c) const {
  const size_t pos = ShortOpts.find(c);
  if (pos == std::string::npos || c == ':') return 0;
  // With "ab:c::", a gives 0, b gives 1 and c gives 2. A letter missing from the string also gives
  // 0, so Next tests for unknown short letters itself.
  if (pos + 1 < ShortOpts.size() && ShortOpts[pos + 1] == ':') {
    return (pos + 2 < ShortOpts.size() && ShortOpts[pos + 2] == ':') ? 2 : 1;
  }
  return 0;
}

void TGetopt::Fail(const char* message, const std::string& option) const {
  throw EGetoptException(message, NextChar, Current(), option);
}

bool TGetopt::Next() {
  if (finished_) return false;
  OptArg.clear();
  OptOpt = '\0';
  IsLong = false;
  LongOptName.clear();
  if (!Advance()) {
    FillNonOptions(false);
    finished_ = true;
    return false;
  }
  const std::string& arg = Current();
  const Kind kind = KindOf(arg);
  // KindOf classes "--" as Short, so this test must precede the short branch, which would read the
  // second dash as an option letter.
  if (arg == "--") {
    // A lone "--" ends the options and is not itself a positional word.
    FillNonOptions(true);
    finished_ = true;
    return false;
  }
  if (kind == Kind::NonOption) {  // "-" included
    if (NextChar > 1) --NextChar;
    FillNonOptions(false);
    finished_ = true;
    return false;
  }

  const int32_t len = static_cast<int32_t>(arg.size());
  int arg_kind;
  std::string option_text;
  if (kind == Kind::Short) {
    const char c = arg[static_cast<size_t>(NextChar - 1)];
    OptOpt = c;
    option_text.assign(1, c);
    if (c == ':' || ShortOpts.find(c) == std::string::npos) {
      Fail("Invalid command line option encountered!", option_text);
    }
    arg_kind = ShortArgKind(c);
  } else {
    // For "--out=x" start is 2 and end is 5, which gives the name "out" and NextChar 6; the shared
    // step below then takes the value from index 6, "x".
    size_t start = static_cast<size_t>(NextChar - 1);
    size_t end = start;
    while (end < arg.size() && static_cast<unsigned char>(arg[end]) > 0x20 && arg[end] != '=') {
      ++end;
    }
    std::string name = arg.substr(start, end - start);
    // Extra leading dashes are dropped but one character is kept, so "----out" matches "out" and
    // "---" looks up "-".
    size_t dashes = 0;
    while (name.size() - dashes > 1 && name[dashes] == '-') ++dashes;
    name.erase(0, dashes);
    const TLongopt* entry = nullptr;
    for (const TLongopt& e : LongOpts) {
      if (e.Name == name) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) Fail("Invalid long command line option encountered!", name);
    NextChar = static_cast<int32_t>(end) + 1;  // on the '=' or past the end
    LongOptName = entry->Name;
    option_text = name;
    // A mapped option is reported through its letter and takes its argument rule from ShortOpts;
    // HasArg counts just for an entry without a letter.
    if (entry->ShortOpt != '\0') {
      OptOpt = entry->ShortOpt;
      arg_kind = ShortArgKind(entry->ShortOpt);
      IsLong = false;
    } else {
      OptOpt = '\0';
      arg_kind = entry->HasArg;
      IsLong = true;
    }
    // Anything after the name (even a bare '=') is a value the option
    // cannot take.
    if (arg_kind == 0 && NextChar <= len) {
      Fail("This long parameter expects no arguments!", option_text);
    }
  }

  if (arg_kind == 1 || arg_kind == 2) {
    // The value is attached: in "-ofile" NextChar is 2, so the text from index 2, "file", is taken
    // and the rest of the cluster is not read as letters.
    if (NextChar < len) {
      OptArg = arg.substr(static_cast<size_t>(NextChar));
      NextChar = len;
    } else if (OptInd < ArgCount() &&
               KindOf(args_[static_cast<size_t>(OptInd) + 1]) == Kind::NonOption) {
      // An optional argument claims the following word too. A lone "-" qualifies as a value, but
      // "-5" does not, because KindOf calls it Short.
      ++OptInd;
      OptArg = Current();
      NextChar = static_cast<int32_t>(OptArg.size());
    } else if (arg_kind == 1) {
      Fail("Required argument missing!", option_text);
    }
  }
  return true;
}

std::string TGetopt::ArgStr(int32_t n) const {
  if (n < 0 || n >= NonOptionCount()) return std::string();
  return TrimA(NonOptions[static_cast<size_t>(n)]);
}

int32_t SplitFields(TSplitFieldsRequest& r) {
  if (r.Fields == nullptr || r.MaxFields < 1) return 0;
  const char* const text = r.Text;
  const int32_t len = (text != nullptr && r.Length > 0) ? r.Length : 0;
  const char* const end = text != nullptr ? text + len : nullptr;
  int32_t count = 0;
  int32_t pos = 0;
  // Scanning stops once MaxFields is reached: "a|b|c" with two fields gives "a" and "b", and the
  // rest is neither returned nor checked for control bytes.
  while (count < r.MaxFields && pos < len) {
    const int32_t start = pos;
    while (pos < len && text[pos] != r.Delimiter) {
      const unsigned char b = static_cast<unsigned char>(text[pos]);
      // The delimiter is compared first, so a control character can serve as delimiter. On this
      // return the fields already stored stay, and the remaining entries are not filled.
      if (b < 0x20 && b != 0x09) return -ENOENT;
      ++pos;
    }
    if (!(r.SkipEmpty && pos == start)) {
      r.Fields[count].Ptr = text + start;
      r.Fields[count].Len = pos - start;
      ++count;
    }
    if (pos < len) {  // on a delimiter
      ++pos;
      // The loop ends at pos == len, so the empty field after a final delimiter has to be added
      // here: "a|" gives "a" and "".
      if (pos == len && !r.SkipEmpty && count < r.MaxFields) {
        r.Fields[count].Ptr = end;
        r.Fields[count].Len = 0;
        ++count;
      }
    }
  }
  for (int32_t i = count; i < r.MaxFields; ++i) {
    r.Fields[i].Ptr = end;
    r.Fields[i].Len = 0;
  }
  return count;
}
