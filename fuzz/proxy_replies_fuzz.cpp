// A proxy's replies are outside data: SOCKS greeting, authentication and
// request replies, and an HTTP proxy's status line and headers arrive
// through a socket pair and go through the socket's own exchanges. They
// must never crash, never take more than the caps allow, and succeed only
// on a well-formed answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/obx_snps_blcksock.h"

namespace {

class FuzzSocket : public TTCPBlockSocket {
 public:
  using TTCPBlockSocket::HttpTunnelExchange;
};

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool KnownReadError(int32_t err) {
  return err == 0 || err == 104 || err == 110;
}

void FuzzSocks(FuzzSocket& s, bool socks4, bool with_user) {
  s.SocksType = socks4 ? ST_Socks4 : ST_Socks5;
  if (with_user) {
    s.SocksUsername = u"user";
    s.SocksPassword = u"pass";
  }
  const bool greeted = s.SocksGreeting();
  FUZZ_CHECK(KnownReadError(s.LastError()));
  FUZZ_CHECK(greeted == s.SocksActive);
  if (!greeted) return;
  if (!s.SocksSendRequest(1, u"localhost", u"10024")) return;
  const bool ok = s.SocksReadReply();
  FUZZ_CHECK(KnownReadError(s.LastError()));
  if (ok) {
    FUZZ_CHECK(s.LastError() == 0);
    FUZZ_CHECK(s.SocksLastError == (socks4 ? 90 : 0));
    // The longest address a reply can name is a 255-byte name.
    FUZZ_CHECK(s.SocksResponseIP.size() <= 255);
    FUZZ_CHECK(!s.SocksResponsePort.empty() && s.SocksResponsePort.size() <= 5);
  } else {
    FUZZ_CHECK(s.SocksLastError >= -1 && s.SocksLastError <= 255);
  }
}

void FuzzHttp(FuzzSocket& s, const std::string& input) {
  int32_t answers = 0;
  int32_t code = -2;
  s.OnHTTPTunnelConnectAnswer = [&](TBlockSocket*, int32_t c, const std::string& text) {
    ++answers;
    code = c;
    FUZZ_CHECK(c >= -1 && c <= 999);
    FUZZ_CHECK(text.size() <= static_cast<size_t>(TTCPBlockSocket::kMaxTunnelLine));
    if (!text.empty()) {
      FUZZ_CHECK(static_cast<uint8_t>(text.front()) > 32);
      FUZZ_CHECK(static_cast<uint8_t>(text.back()) > 32);
    }
  };
  s.HttpTunnelExchange(u"::1", 10024);
  const int32_t err = s.LastError();
  FUZZ_CHECK(KnownReadError(err) || err == 111);
  FUZZ_CHECK(answers <= 1);
  FUZZ_CHECK(s.HTTPTunnelActive == (err == 0));
  if (err == 0) {
    FUZZ_CHECK(code >= 200 && code <= 299);
    // The answer ended with an empty line.
    FUZZ_CHECK(input.find("\n\n") != std::string::npos ||
               input.find("\n\r\n") != std::string::npos);
    FUZZ_CHECK(s.RemotePortNumber() == 10024);
  }
  // What follows the answer waits for the reader, never more than came.
  FUZZ_CHECK(static_cast<size_t>(s.BufferedByteCount()) <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole answer is written before the exchange reads it: it must fit
  // the socket pair's buffer.
  if (size < 1 || size > 32768) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((mode & 3) == 3) {
    FuzzSocket s;
    s.SocksType = (mode & 4) != 0 ? ST_Socks4 : ST_Socks5;
    s.SocksDecodeReply(input);
    FUZZ_CHECK(s.SocksResponseIP.size() <= 255);
    return 0;
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  if (!WriteAll(fds[1], reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
    std::abort();
  }
  shutdown(fds[1], SHUT_WR);
  {
    FuzzSocket s;
    s.RaiseExcept = false;
    s.SocksTimeout = 1000;
    s.HTTPTunnelTimeout = 1000;
    s.AdoptHandle(fds[0]);
    switch (mode & 3) {
      case 0:
        FuzzSocks(s, false, (mode & 4) != 0);
        break;
      case 1:
        FuzzSocks(s, true, false);
        break;
      default:
        FuzzHttp(s, input);
        break;
    }
  }
  close(fds[1]);
  return 0;
}
