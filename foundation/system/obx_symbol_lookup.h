// Run-time lookup of C library functions that the program binds at start
// (iconv, clock_gettime), so that their absence can be reported instead of
// the program failing to load. Used by the tick clock and the charset
// converter; not thread-safe (start-up only).
#pragma once

#include <string>
#include <vector>

// Where a lookup asks first: the process's own global symbol scope (dlsym
// with the default handle), or nowhere (only the named libraries are tried).
enum class TSymbolScope { Process, None };

// The symbol from the process's own scope, or nullptr.
void* FindProcessSymbol(const char* symbol);

// dlopen of a library by name with lazy binding; nullptr when it does not open.
void* OpenLibraryLazy(const std::string& name);
// dlclose of a handle from OpenLibraryLazy; nullptr is ignored.
void CloseLibrary(void* handle);
// dlsym in an opened library (and what it depends on); nullptr when absent.
void* FindLibrarySymbol(void* handle, const char* symbol);

// True when the failure-injection hooks are compiled in (ZUV_TEST_HOOKS) and
// the environment variable ZUV_TEST_MISSING_BINDING lists the binding
// ("iconv", "clock", comma-separated). Always false without the hooks.
bool TestHookReportsMissing(const char* binding);
