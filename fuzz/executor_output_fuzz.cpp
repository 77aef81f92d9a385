// The executor's output reader on arbitrary bytes (byte-order marks, CR LF,
// NUL, overlong lines, invalid UTF-8): no crash, at most the limit of
// names, each non-empty, trimmed and no comment. The first byte chooses
// whether the file went on past the bytes (a cut last line); the rest is
// the file's text, at most the bytes the executor reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/obx_zuv_executor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool more = (data[0] & 1) != 0;
  size_t len = size - 1;
  if (len > static_cast<size_t>(kExecutorMaxOutputBytes)) len = kExecutorMaxOutputBytes;
  std::vector<std::u16string> names;
  const bool ignored = ParseExecutorOutput(data + 1, static_cast<int32_t>(len), more, names);
  if (names.size() > static_cast<size_t>(kExecutorMaxNames)) std::abort();
  if (more && !ignored) std::abort();
  for (const std::u16string& n : names) {
    if (n.empty()) std::abort();
    if (n.front() <= u' ' || n.back() <= u' ') std::abort();
    if (n.front() == u'#' || n.front() == u';') std::abort();
  }
  // A name holds no line end: lines are split at every CR and LF.
  for (const std::u16string& n : names) {
    if (n.find(u'\n') != std::u16string::npos || n.find(u'\r') != std::u16string::npos) {
      std::abort();
    }
  }
  return 0;
}
