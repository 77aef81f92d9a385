// Line reads of the block socket against the bare calls they replace: a
// burst of CR LF lines goes through a socket pair, read back with RecvString
// (one FIONREAD and one recv per packet, then the split) versus recv of
// 65536 bytes and a memchr split into strings. Sends in SendMaxChunk pieces
// against one bare send. Bytes per second are reported.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/obx_snps_blcksock.h"

namespace {

constexpr int kLines = 512;

std::string Burst(size_t line_length) {
  std::string line(line_length, 'x');
  line += "\r\n";
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += line;
  return burst;
}

struct Pair {
  int fds[2];
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int size = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

void Write(int fd, const std::string& data) {
  if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
}

void BM_RecvStringLines(benchmark::State& state) {
  const std::string burst = Burst(static_cast<size_t>(state.range(0)));
  Pair pair;
  TBlockSocket s;
  s.RaiseExcept = false;
  s.AdoptHandle(pair.fds[0]);
  pair.fds[0] = -1;  // the socket owns it now
  for (auto _ : state) {
    Write(pair.fds[1], burst);
    for (int i = 0; i < kLines; ++i) {
      std::string line = s.RecvString(1000);
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
}
BENCHMARK(BM_RecvStringLines)->Arg(40)->Arg(400);

void BM_BareRecvMemchrLines(benchmark::State& state) {
  const std::string burst = Burst(static_cast<size_t>(state.range(0)));
  Pair pair;
  std::string pending;
  char buf[65536];
  for (auto _ : state) {
    Write(pair.fds[1], burst);
    int lines = 0;
    while (lines < kLines) {
      const ssize_t got = recv(pair.fds[0], buf, sizeof buf, 0);
      if (got <= 0) std::abort();
      pending.append(buf, static_cast<size_t>(got));
      size_t from = 0;
      for (;;) {
        const void* cr = std::memchr(pending.data() + from, '\r', pending.size() - from);
        if (cr == nullptr) break;
        const size_t pos = static_cast<size_t>(static_cast<const char*>(cr) - pending.data());
        if (pos + 1 >= pending.size()) break;
        std::string line(pending, from, pos - from);
        benchmark::DoNotOptimize(line);
        from = pos + 2;
        ++lines;
      }
      pending.erase(0, from);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
}
BENCHMARK(BM_BareRecvMemchrLines)->Arg(40)->Arg(400);

void BM_SendBufferChunks(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  Pair pair;
  TBlockSocket s;
  s.RaiseExcept = false;
  s.AdoptHandle(pair.fds[1]);
  pair.fds[1] = -1;  // the socket owns it now
  char buf[65536];
  for (auto _ : state) {
    s.SendString(data);
    size_t left = data.size();
    while (left > 0) left -= static_cast<size_t>(recv(pair.fds[0], buf, sizeof buf, 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendBufferChunks)->Arg(100)->Arg(200000);

void BM_BareSend(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  Pair pair;
  char buf[65536];
  for (auto _ : state) {
    Write(pair.fds[1], data);
    size_t left = data.size();
    while (left > 0) left -= static_cast<size_t>(recv(pair.fds[0], buf, sizeof buf, 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareSend)->Arg(100)->Arg(200000);

}  // namespace
