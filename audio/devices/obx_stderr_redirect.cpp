/*
 * Diverts standard error under a process-wide lock; lock_ is declared before saved_, so locking
 * precedes the redirect and the restore precedes the unlock.
 */
#include "audio/devices/obx_stderr_redirect.h"

#include "foundation/text/obx_types.h"

namespace {
std::mutex& StderrLock() {
  static std::mutex m;
  return m;
}
}  // namespace

TStderrRedirect::TStderrRedirect(const std::string& fileName)
    : lock_(StderrLock()),
      saved_(fileName.empty() ? RedirectStderrToNull() : RedirectStderrToFile(fileName)) {}

TStderrRedirect::~TStderrRedirect() { RestoreStderr(saved_); }
