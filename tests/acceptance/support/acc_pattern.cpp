/*
 * Tests a line against a regular expression, a substring or an exact text, and puts the pattern
 * into words for messages. Re, Has and Is choose the kind, which Matches and Describe then switch
 * on.
 */
#include "tests/acceptance/support/acc_pattern.h"

#include <regex>

namespace acceptance {

// std::regex is only instantiated here: GCC's -Wmaybe-uninitialized trips
// over its automaton in the sanitizer build, and this file alone is built
// without that warning (tests/acceptance/CMakeLists.txt).
struct LinePattern::Compiled {
  std::regex re;
};

LinePattern::LinePattern(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  if (kind_ == Kind::Regex) {
    // Compiled once here and shared by copies of the pattern. A malformed expression throws
    // std::regex_error at construction, not at the first match.
    re_ = std::make_shared<const Compiled>(Compiled{std::regex(text_, std::regex::ECMAScript)});
  }
}

bool LinePattern::Matches(const std::string& line) const {
  switch (kind_) {
    case Kind::Regex:
      // re_ is set for this kind alone, so the other cases must not touch it.
      return std::regex_search(line, re_->re);
    case Kind::Contains:
      return line.find(text_) != std::string::npos;
    case Kind::Whole:
      return line == text_;
  }
  return false;
}

std::string LinePattern::Describe() const {
  switch (kind_) {
    case Kind::Regex:
      return "regex /" + text_ + "/";
    case Kind::Contains:
      return "line containing \"" + text_ + "\"";
    case Kind::Whole:
      return "line \"" + text_ + "\"";
  }
  return text_;
}

LinePattern Re(const std::string& regex) {
  return LinePattern(LinePattern::Kind::Regex, regex);
}

LinePattern Has(const std::string& text) {
  return LinePattern(LinePattern::Kind::Contains, text);
}

LinePattern Is(const std::string& text) {
  return LinePattern(LinePattern::Kind::Whole, text);
}

std::string Escape(const std::string& text) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    // The backslash goes in front of the special character: a.b becomes a\.b.
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace acceptance
