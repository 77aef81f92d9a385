// Test-only helpers of the client-list tests, the fuzz target and the
// benchmark: a writer that turns a client record back into a TLV line, and an
// in-memory connection that serves a byte string (in chunks the caller
// chooses) and then reports the peer's close. Header only, no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "net/obx_zuv_conn.h"

namespace clienttest {

// The status pair of rec with bit 7 (UTF-8) set, upper-case hex.
inline std::string StatusPair(const TZUVClientRec& rec) {
  const unsigned b = 0x80u | (rec.Status & 3u) | (rec.LO ? 4u : 0u) | (rec.Muted ? 8u : 0u) |
                     ((rec.ClientType & 3u) << 4);
  static const char kHex[] = "0123456789ABCDEF";
  return std::string{kHex[b >> 4], kHex[b & 15]};
}

// rec as a UTF-8 TLV line: the status pair, then ON, BC, DS, NN, CT and ID
// (empty texts give no field).
inline std::string WriteClientLineTLV(const TZUVClientRec& rec) {
  return StatusPair(rec) + Utf8TlvField('2', rec.ON) + Utf8TlvField('3', rec.BC) +
         Utf8TlvField('4', rec.DS) + Utf8TlvField('5', rec.NN) + Utf8TlvField('6', rec.CT) +
         Utf8TlvField('8', rec.ID);
}

// Serves data: each Recv hands out the next chunk size (0 = nothing waiting
// this time; past the list, 4096), and once everything is out reports the
// peer's close. Its waits answer "ready" at once, so no read ever sleeps.
class TZUVMemoryConn : public TZUVConnection {
 public:
  explicit TZUVMemoryConn(std::string data = std::string(), std::vector<int32_t> chunks = {},
                          bool raise_on_peer_close = false)
      : TZUVConnection(raise_on_peer_close), data_(std::move(data)), chunks_(std::move(chunks)) {}

  // Replaces what is served (the buffer of the connection is emptied too).
  void Serve(std::string data, std::vector<int32_t> chunks = {}) {
    data_ = std::move(data);
    chunks_ = std::move(chunks);
    off_ = 0;
    next_ = 0;
    open_ = true;
    Reset();
  }
  // With repeat on, the data is served again and again and never closes.
  void SetRepeat(bool repeat) { repeat_ = repeat; }
  size_t Remaining() const { return data_.size() - off_; }
  int Closes() const { return closes_; }

  bool IsOpen() override { return open_; }
  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override {
    count = 0;
    if (off_ >= data_.size()) {
      if (!repeat_ || data_.empty()) return zior_PeerClosed;
      off_ = 0;
    }
    int32_t want = next_ < chunks_.size() ? chunks_[next_++] : 4096;
    if (want == 0) return zior_OK;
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
    if (open_) ++closes_;
    open_ = false;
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
  std::string data_;
  std::vector<int32_t> chunks_;
  size_t off_ = 0;
  size_t next_ = 0;
  bool open_ = true;
  bool repeat_ = false;
  int closes_ = 0;
};

}  // namespace clienttest
