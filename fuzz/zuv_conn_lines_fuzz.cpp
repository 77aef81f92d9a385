// Feeds arbitrary bytes through the server connection's line and exact
// reads, over an in-memory connection that hands the bytes out in chunks
// chosen by the input (including empty "try again" chunks) and then reports
// the peer's close. Each result is compared with a model of the stream: no
// crash, no line longer than its maximum, every byte delivered in order or
// dropped where a line was cut, and the buffer invariants hold.
//
// Input: flags (bit 0 raise on peer close), repeat exponent (the data is
// repeated 2^(r % 8) times, so small inputs make lines longer than the
// buffer), operation count k (k % 32), k operations of 3 bytes (kind, 16-bit
// size), chunk count m, m chunk bytes (0 = nothing this time, else b * 97),
// then the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "fuzz/fuzz_check.h"
#include "net/obx_zuv_conn.h"

namespace {

class TMemoryConn : public TZUVConnection {
 public:
  TMemoryConn(bool raise, const std::string& data, std::vector<int32_t> chunks)
      : TZUVConnection(raise), data_(data), chunks_(std::move(chunks)) {}

  int closes = 0;
  bool open = true;

  bool IsOpen() override { return open; }
  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override {
    count = 0;
    FUZZ_CHECK(open);
    FUZZ_CHECK(size > 0 && size <= kZuvConnRecvBufferSize);
    if (off_ >= data_.size()) return zior_PeerClosed;
    int32_t want = next_ < chunks_.size() ? chunks_[next_++] : 4096;
    if (want == 0) return zior_OK;  // nothing waiting this time
    want = std::min<int32_t>({want, size, static_cast<int32_t>(data_.size() - off_)});
    std::memcpy(buffer, data_.data() + off_, static_cast<size_t>(want));
    off_ += static_cast<size_t>(want);
    count = want;
    return zior_OK;
  }
  TZUVIoResult Send(const void*, int32_t size, int32_t& count) override {
    count = size;
    return zior_OK;
  }
  void Close() override {
    if (open) ++closes;
    open = false;
    Reset();
  }
  void Wake() override {}
  void ResetWake() override {}
  int32_t LastErrorCode() override { return 104; }
  uint8_t PollConnect(uint32_t) override { return 0; }
  uint8_t ConnectTimeCheck(uint32_t) override { return 2; }
  void FinishConnect() override {}
  void AbortConnect(int32_t) override {}
  uint32_t PendingWaitTime() override { return 0; }
  uint8_t PendingInterest() override { return 0; }

 protected:
  uint8_t DoBeginConnect() override { return 0; }
  TWaiterResult DoWaitWake(uint32_t) override { return wr_Interrupt; }
  TWaiterResult DoWaitReadable(uint32_t) override { return wr_Descriptor; }
  TWaiterResult DoWaitWritable(uint32_t) override { return wr_Descriptor; }
  TWaiterResult DoWaitEvents(uint32_t, uint8_t) override { return wr_Descriptor; }

 private:
  const std::string& data_;
  std::vector<int32_t> chunks_;
  size_t off_ = 0;
  size_t next_ = 0;
};

// The model: what the next line or exact read must give, from the position
// in the stream.
struct TModel {
  const std::string& data;
  size_t off = 0;
  bool close_seen = false;

  std::string Line(int32_t max, bool& reached_end) {
    const size_t keep = static_cast<size_t>(std::max(max, 0));
    const size_t lf = data.find('\n', off);
    reached_end = lf == std::string::npos;
    const size_t stop = reached_end ? data.size() : lf;
    std::string s = data.substr(off, std::min(stop - off, keep));
    if (!s.empty() && s.back() == '\r') s.pop_back();
    off = reached_end ? data.size() : lf + 1;
    return s;
  }
  std::string Exact(int32_t n) {
    const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), data.size() - off);
    std::string s = data.substr(off, take);
    off += take;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t size) {
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? p[i++] : 0; };
  const bool raise = (next() & 1) != 0;
  const int repeat = 1 << (next() % 8);
  const int ops = next() % 32;
  struct Op {
    uint8_t kind;
    int32_t n;
  };
  std::vector<Op> plan;
  for (int k = 0; k < ops; ++k) {
    const uint8_t kind = next();
    const int32_t lo = next();
    const int32_t hi = next();
    plan.push_back({kind, lo | (hi << 8)});
  }
  std::vector<int32_t> chunks;
  for (int m = next(); m > 0; --m) chunks.push_back(next() * 97);
  std::string data;
  if (i < size) {
    const std::string once(reinterpret_cast<const char*>(p + i), size - i);
    for (int r = 0; r < repeat; ++r) data += once;
  }

  TMemoryConn conn(raise, data, chunks);
  TZUVLinkSettings s;
  s.ReadTimeout = 3600000;  // the waits answer at once; no time-out is wanted here
  s.WriteTimeout = 3600000;
  conn.CopySettings(s);
  TModel model{data};
  std::string line;
  std::vector<char> buf;

  for (const Op& op : plan) {
    const bool raising = conn.RaiseOnPeerClose();
    bool raised = false;
    bool reached_end = false;
    std::string want;
    std::string got;
    // A stream whose close was already seen has nothing left.
    const bool stale = model.close_seen;
    try {
      switch (op.kind % 4) {
        case 0:
          want = model.Line(op.n, reached_end);
          conn.ReadLine(line, op.n);
          got = line;
          break;
        case 1:
          want = model.Line(op.n, reached_end);
          buf.assign(static_cast<size_t>(op.n) + 1, '\x5A');
          got.assign(buf.data(), static_cast<size_t>(conn.ReadLineBuf(buf.data(), op.n)));
          FUZZ_CHECK(buf[static_cast<size_t>(op.n)] == '\x5A');  // nothing past max
          break;
        case 2: {
          want = model.Exact(op.n);
          reached_end = want.size() < static_cast<size_t>(op.n);
          buf.assign(static_cast<size_t>(op.n) + 1, '\x5A');
          const int32_t n = conn.ReadExact(buf.data(), op.n);
          FUZZ_CHECK(n >= 0 && n <= op.n);
          got.assign(buf.data(), static_cast<size_t>(n));
          break;
        }
        default:
          conn.SetRaiseOnPeerClose(!conn.RaiseOnPeerClose());
          continue;
      }
    } catch (const EZUVErrorPeerDisconnected&) {
      raised = true;
    }
    if (reached_end) model.close_seen = true;
    // A read that ran into the close raises exactly when raising is on,
    // except a line read into a buffer after the close was already seen.
    const bool expect_raise = reached_end && raising && !(stale && op.kind % 4 == 1);
    FUZZ_CHECK(raised == expect_raise);
    if (raised) {
      FUZZ_CHECK(!conn.IsOpen() && conn.closes == 1);
      break;
    }
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(static_cast<int32_t>(got.size()) <= std::max(op.n, 0));
    FUZZ_CHECK(!conn.ReadTimedOut());
    FUZZ_CHECK(0 <= conn.BufferPosition() && conn.BufferPosition() <= conn.BufferFill() &&
               conn.BufferFill() <= kZuvConnRecvBufferSize);
    FUZZ_CHECK(conn.BufferPosition() < conn.BufferFill() || conn.BufferFill() == 0);
    FUZZ_CHECK(conn.closes == 0);
  }
  return 0;
}
