/*
 * Wraps the dynamic loader's open, close and lookup calls, guarding library handles against null,
 * and adds a test hook that can report a named binding as absent.
 */
#include "foundation/system/obx_symbol_lookup.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

void* FindProcessSymbol(const char* symbol) {
  return dlsym(RTLD_DEFAULT, symbol);
}

void* OpenLibraryLazy(const std::string& name) {
  if (name.empty()) return nullptr;  // dlopen("") would hand back the main program
  return dlopen(name.c_str(), RTLD_LAZY);
}

void CloseLibrary(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

void* FindLibrarySymbol(void* handle, const char* symbol) {
  if (handle == nullptr) return nullptr;
  return dlsym(handle, symbol);
}

bool TestHookReportsMissing(const char* binding) {
#ifdef ZUV_TEST_HOOKS
  const char* list = std::getenv("ZUV_TEST_MISSING_BINDING");
  if (list == nullptr || binding == nullptr) return false;
  const size_t want = std::strlen(binding);
  const char* p = list;
  while (true) {
    const char* end = std::strchr(p, ',');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    // Comparing lengths first makes a name match whole list entries only: "iconv" does not match
    // "iconv_open".
    if (len == want && std::strncmp(p, binding, len) == 0) return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
#else
  (void)binding;
  // Without the test macro the environment is not consulted.
  return false;
#endif
}
