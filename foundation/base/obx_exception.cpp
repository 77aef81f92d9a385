/*
 * Stores exception messages and finds the readable class name of a caught object from its run-time
 * type, falling back to the raw type name when demangling fails.
 */
#include "foundation/base/obx_exception.h"

#include <cxxabi.h>

#include <cstdlib>

Exception::Exception(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

std::string Exception::ClassName() const {
  return DemangledTypeName(typeid(*this));
}

std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return type.name();
  }
  // Copied first, since the demangler's buffer comes from malloc and is released with free.
  std::string result(name);
  std::free(name);
  return result;
}

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return DemangledTypeName(typeid(e));
}
