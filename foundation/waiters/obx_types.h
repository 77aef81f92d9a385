// Result of a wait and the exception classes of the waiters. Shared by the
// waiter units and by every thread loop that sleeps on a waiter and reports
// how the wait ended.
#pragma once

#include <cstdint>

#include "foundation/base/obx_exception.h"

// How a wait ended: time-out, at least one registered descriptor ready, woken
// through the wake channel (which wins over ready descriptors), or failed (the
// errno is kept in the waiter).
enum TWaiterResult : uint8_t {
  wr_Timeout = 0,
  wr_Descriptor = 1,
  wr_Interrupt = 2,
  wr_Error = 3,
};

// "Timeout", "Descriptor", "Interrupt" or "Error"; "" for a value outside the
// enumeration.
inline const char* WaiterResultText(TWaiterResult r) {
  switch (r) {
    case wr_Timeout:
      return "Timeout";
    case wr_Descriptor:
      return "Descriptor";
    case wr_Interrupt:
      return "Interrupt";
    case wr_Error:
      return "Error";
  }
  return "";
}

// Root of every failure a waiter raises.
class EWaiterException : public Exception {
 public:
  using Exception::Exception;
};

// A time-out above 86,390,000 ms that is not the infinite 0xFFFFFFFF.
class EWaiterTooLargeTime : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

// Register or Unregister called while a wait (with its callbacks) runs.
class EWaiterRegisterNotAllowed : public EWaiterException {
 public:
  EWaiterRegisterNotAllowed()
      : EWaiterException(
            "Register or unregister operations are not allowed during event handling") {}
};

// Register beyond the capacity given at construction.
class EWaiterNoFreeResources : public EWaiterException {
 public:
  EWaiterNoFreeResources() : EWaiterException("No free wait resources") {}
};

// WaitWakeup on a waiter that has user descriptors registered.
class EWaiterTooManyResources : public EWaiterException {
 public:
  EWaiterTooManyResources() : EWaiterException("Too many resources") {}
};

// The classes below carry the system's text for the errno that caused them.
class EWaiterErrorCreatePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorFcntl : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorEpollCreate : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorEpollCtl : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorWritePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
