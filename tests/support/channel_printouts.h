// What the command-channel client commands print where the text is not
// fixed: a switch's state, the free buffer count, the uptime line. Shared
// by the tests that run the client against a daemon.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

inline bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// What a printed text must be when it is not fixed.
using Match = std::function<bool(const std::string& out)>;

// "0" or "1" on a line: a switch's state.
inline bool IsFlagLine(const std::string& out) {
  return out == "0\n" || out == "1\n";
}

// A number of free audio buffers on a line: the pool's 750 blocks less
// those the engine holds now.
inline bool IsBufferCount(const std::string& out) {
  if (out.size() < 2 || out.back() != '\n') return false;
  const std::string n = out.substr(0, out.size() - 1);
  return IsDigits(n) && n.size() <= 4 && std::stoi(n) >= 700 && std::stoi(n) <= 750;
}

// "Client uptime: <duration> / <seconds> seconds" on a line, the duration
// one word.
inline bool IsUptimeLine(const std::string& out) {
  const std::string head = "Client uptime: ";
  const std::string tail = " seconds\n";
  if (out.rfind(head, 0) != 0 || out.size() < head.size() + tail.size()) return false;
  if (out.compare(out.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string middle = out.substr(head.size(), out.size() - head.size() - tail.size());
  const size_t slash = middle.find(" / ");
  if (slash == std::string::npos || slash == 0) return false;
  const std::string duration = middle.substr(0, slash);
  return duration.find_first_of(" \t\r\n") == std::string::npos &&
         IsDigits(middle.substr(slash + 3));
}

}  // namespace testsupport
