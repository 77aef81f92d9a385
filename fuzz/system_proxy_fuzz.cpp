// The system proxy value (HTTP_PROXY / http_proxy) comes from the user's
// environment: any bytes. The parser must never crash; a value it accepts
// has a host within the value's size and no '/', '@' or blank in a name,
// and a reason is one of the parser's fixed texts (it never quotes the
// value, which may hold a password).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/obx_zuv_conn_mk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string value(reinterpret_cast<const char*>(data), size);
  TZUVSystemProxy proxy;
  std::string reason;
  if (ParseSystemProxy(value, proxy, reason)) {
    if (!reason.empty()) std::abort();
    if (proxy.Host.size() > size) std::abort();
    for (char16_t c : proxy.Host) {
      if (c == u'/' || c == u'@' || c == u' ') std::abort();
    }
    if (proxy.Port < 0) std::abort();
  } else {
    static const char* const kReasons[] = {
        "only the http scheme is supported",       "a path or a second '/' follows the port",
        "a bad percent escape in the user info",   "an IPv6 address without its closing bracket",
        "the host in brackets is no IPv6 address", "no port",
        "the host is not a name or an address",    "the port is not a decimal number",
    };
    bool known = false;
    for (const char* r : kReasons) known = known || reason == r;
    if (!known) std::abort();
  }
  return 0;
}
