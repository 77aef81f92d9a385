#include "foundation/system/obx_thread_name.h"

#include <pthread.h>

#include <cstring>

void SetCurrentThreadName(const char* name) {
  // The kernel refuses (ERANGE) rather than cuts a name over 15 bytes.
  char cut[16] = {};
  std::memcpy(cut, name, strnlen(name, sizeof(cut) - 1));
  pthread_setname_np(pthread_self(), cut);
}
