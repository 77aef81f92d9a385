/*
 * Gives thread creation one error text and one place to inject failures: ThreadStartFault is asked
 * before the system is, and its code is treated like a real one. CreateWorkerPthread returns the
 * code to its caller, while RaiseThreadStartError turns a code into an exception.
 */
#include "foundation/system/obx_thread_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/files/obx_fileutils.h"

void RaiseThreadStartError(const char* what, int code) {
  throw EThreadStartError(std::string(what) + " thread cannot be started: " + SysErrorText(code));
}

int ThreadStartFault(const char* name) {
#ifdef ZUV_TEST_HOOKS
  const char* list = std::getenv("ZUV_TEST_FAIL_THREAD");
  if (list == nullptr || name == nullptr) return 0;
  const size_t want = std::strlen(name);
  const char* p = list;
  while (true) {
    const char* end = std::strchr(p, ',');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    // Whole entries are compared, without trimming blanks: "engine" matches in "listener,engine"
    // but not in "engine2".
    if (len == want && std::strncmp(p, name, len) == 0) return EAGAIN;
    if (end == nullptr) return 0;
    p = end + 1;
  }
#else
  (void)name;
  return 0;
#endif
}

int CreateWorkerPthread(const char* name, pthread_t* thread, const pthread_attr_t* attr,
                        void* (*entry)(void*), void* arg) {
  const int fault = ThreadStartFault(name);
  if (fault != 0) return fault;
  return pthread_create(thread, attr, entry, arg);
}
