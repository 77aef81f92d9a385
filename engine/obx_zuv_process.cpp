#include "engine/obx_zuv_process.h"

std::u16string QuoteArgument(const std::u16string& text) {
  if (text.empty()) return u"\"\"";
  if (text.find(u' ') == std::u16string::npos) return text;
  return u"\"" + text + u"\"";
}

std::u16string FormatExecError(const std::u16string& program, const std::u16string& message) {
  // The words are the log's own, spelling included: log readers match them.
  return u"Error of execiting \"" + program + u"\": " + message;
}
