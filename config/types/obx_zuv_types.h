// Domain types shared across the program. EZUVHaltException ends the program
// with a process exit code: raised by start-up checks and the front end,
// caught by the front end at its top level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"

// A failure that ends the program with ExitCode as its exit status.
class EZUVHaltException : public Exception {
 public:
  // An 8-bit message in the system charset.
  EZUVHaltException(int32_t exit_code, std::string message)
      : Exception(std::move(message)), exit_code_(exit_code) {}
  // A UTF-16 message, converted into the system charset ('?' for what it lacks).
  EZUVHaltException(int32_t exit_code, const std::u16string& message);

  // Message from a literal format and its arguments (Format's directives); a
  // directive that does not fit its argument raises EConvertError instead.
  template <size_t N, typename... Args>
  static EZUVHaltException CreateFmt(int32_t exit_code, const char (&format)[N],
                                     const Args&... args) {
    return EZUVHaltException(exit_code, Format(format, args...));
  }

  int32_t ExitCode() const noexcept { return exit_code_; }

 private:
  int32_t exit_code_;
};
