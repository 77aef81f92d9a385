// Root of every exception the program raises itself, and the run-time's
// general error classes that many units share.
// Raised anywhere; caught by worker loops and the main program.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "foundation/base/obx_format.h"

// Holds an 8-bit message (system charset) in shared immutable storage, so
// copying an exception never allocates and never throws. A message with
// arguments is built with Format: throw EFoo(Format("... %d", n)). There is
// no static CreateFmt here, since it would return the root class and lose
// the caller's class.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);

  const char* what() const noexcept override { return message_->c_str(); }
  const std::string& Message() const noexcept { return *message_; }
  // The name of the object's own class as written in the source
  // ("EZUVErrorReadTimedout"), for log lines that name what was raised.
  // Every class of the program is declared in the global namespace, so the
  // name of the dynamic type is exactly that; a subclass need not override.
  virtual std::string ClassName() const;

 private:
  std::shared_ptr<const std::string> message_;
};

// A text that should be a number, a date or a format is not.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A size computed from outside data or from growth would pass the limit the
// program allows for one buffer.
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
  using Exception::Exception;
};

// The readable name of a type (demangled typeid name), for the error log of
// worker loops that catch a std::exception that is not one of ours.
std::string DemangledTypeName(const std::type_info& type);

// ClassName() of one of ours, else the demangled name of e's dynamic type.
std::string ExceptionClassName(const std::exception& e);
