// Starting a worker thread: one failure for every worker of the program, so
// that a thread the system refuses (a process or memory limit) ends the
// start with a text that names the thread. Every owner that creates a
// thread (std::thread or pthread_create) goes through here; the test-hooks
// build can make the creation of a named thread fail.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "foundation/base/obx_exception.h"

// A worker's thread could not be created: "<what> thread cannot be started:
// <system text>". The main program ends a start that meets it the same way
// wherever it comes from (see the front end).
class EThreadStartError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EThreadStartError for what (the worker as the user knows it:
// "Listener", "Sound player") and the system's error code.
[[noreturn]] void RaiseThreadStartError(const char* what, int code);

// 0, or the error code a creation of the thread called name (its kernel
// name: "listener", "engine" ...) must fail with. Test hook: compiled in
// with ZUV_TEST_HOOKS, where the environment variable ZUV_TEST_FAIL_THREAD
// holds a comma-separated list of names that get EAGAIN; otherwise 0.
int ThreadStartFault(const char* name);

// std::thread(body) for the thread called name; raises EThreadStartError
// for what when it cannot be created.
template <typename F>
std::thread StartWorkerThread(const char* what, const char* name, F&& body) {
  const int fault = ThreadStartFault(name);
  if (fault != 0) RaiseThreadStartError(what, fault);
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    RaiseThreadStartError(what, e.code().value());
  }
}

// pthread_create for the thread called name, with the same test hook: 0 or
// the error code.
int CreateWorkerPthread(const char* name, pthread_t* thread, const pthread_attr_t* attr,
                        void* (*entry)(void*), void* arg);
