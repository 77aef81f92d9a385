// What a wait on a line looks for: a regular expression searched in the
// line, a piece of text the line contains, or the whole line. Every wait of
// the harness takes one, and says it in a miss's message.
//
//   daemon.WaitLog(Has("Connected to ZUV Server: OK"), Within(Ms(2000)));
//   daemon.WaitLog(Re("^Reconnect pause \\(ms\\): \\d+$"), ...);
//   fake.WaitLine(Is("RX0"), ...);
#pragma once

#include <memory>
#include <string>

namespace acceptance {

class LinePattern {
 public:
  enum class Kind { Regex, Contains, Whole };
  LinePattern(Kind kind, std::string text);

  bool Matches(const std::string& line) const;
  // "regex /…/", "line containing "…"", "line "…"".
  std::string Describe() const;

 private:
  Kind kind_;
  std::string text_;
  struct Compiled;                          // the std::regex, kept out of the header
  std::shared_ptr<const Compiled> re_;      // for Kind::Regex
};

// ECMAScript regular expression, searched anywhere in the line (anchor it
// with ^ and $ for a whole line).
LinePattern Re(const std::string& regex);
// The line contains text.
LinePattern Has(const std::string& text);
// The line is exactly text.
LinePattern Is(const std::string& text);

// text with every regular-expression special character escaped, to build an
// Re() from a literal piece: Re("^" + Escape(path) + "$").
std::string Escape(const std::string& text);

}  // namespace acceptance
