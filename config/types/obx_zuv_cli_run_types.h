// Types of the runner and its run commands. EZUVRunError is the failure of a
// run command (log output, engine start and stop, the local test commands);
// raised by the runner, caught by the front end.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"

// A run command failed; the message says what and on what.
class EZUVRunError : public Exception {
 public:
  // An 8-bit message in the system charset.
  explicit EZUVRunError(std::string message) : Exception(std::move(message)) {}
  // A UTF-16 message, converted into the system charset ('?' for what it lacks).
  explicit EZUVRunError(const std::u16string& message);

  // Message from a literal format and its arguments (Format's directives).
  template <size_t N, typename... Args>
  static EZUVRunError CreateFmt(const char (&format)[N], const Args&... args) {
    return EZUVRunError(Format(format, args...));
  }
};
