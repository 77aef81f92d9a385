// The TCP socket's RecvBuffer, through which the server connection takes
// every packet, against a bare recv: 325-byte blocks (one speech packet)
// through a socket pair. RecvBuffer first looks at the bytes a proxy's
// answer left behind; that look must cost next to nothing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/obx_snps_blcksock.h"

namespace {

constexpr size_t kPacket = 325;

struct SocketPair {
  int fds[2];
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

void Send(int fd, const std::string& data) {
  if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
}

void BM_TcpSocketRecvBuffer(benchmark::State& state) {
  const std::string packet(kPacket, 'g');
  SocketPair pair;
  TTCPBlockSocket s;
  s.RaiseExcept = false;
  s.AdoptHandle(pair.fds[0]);
  pair.fds[0] = -1;  // the socket owns it now
  char buf[kPacket];
  for (auto _ : state) {
    Send(pair.fds[1], packet);
    size_t got = 0;
    while (got < kPacket) {
      const int32_t n = s.RecvBuffer(buf, static_cast<int32_t>(kPacket - got));
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_TcpSocketRecvBuffer);

void BM_BareRecvPacket(benchmark::State& state) {
  const std::string packet(kPacket, 'g');
  SocketPair pair;
  char buf[kPacket];
  for (auto _ : state) {
    Send(pair.fds[1], packet);
    size_t got = 0;
    while (got < kPacket) {
      const ssize_t n = recv(pair.fds[0], buf, kPacket - got, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_BareRecvPacket);

}  // namespace
