// Types shared by the listener thread and its users (the command channel):
// the IP versions a listener binds, what an accepted connection comes with,
// and the accept handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/types/obx_zuv_types_base.h"  // TSynapseListenerIPVersions

// The addresses of one accepted connection and the binding it came in on.
// Addresses are numeric texts ("127.0.0.1", "::1"); an IPv4 peer reaching an
// IPv6 socket appears as its dotted IPv4 address.
struct TAcceptInfo {
  std::string RemoteAddress;
  int32_t RemotePort = 0;
  std::string LocalAddress;
  int32_t LocalPort = 0;
  std::string BindingName;
};

// Called on the listener thread for each accepted connection. The handler
// owns fd from the call on and must close it (or hand it on); fd is
// close-on-exec and in blocking mode. Whatever context the handler needs is
// captured by the function.
using TSynapseAcceptHandler = std::function<void(int fd, const TAcceptInfo& info)>;
