// The protocol thread's speech: received packets into the play queue, and
// the own transmission paced from the capture FIFO.
#include "foundation/containers/obx_pool_buffers.h"
#include "proto/obx_zuv_cli_proto.h"

void TZUVProtocol::TransmitPacing() {}

void TZUVProtocol::DrainCapture() {
  constexpr int32_t kChunk = 64;
  void* blocks[kChunk];
  for (;;) {
    const int32_t n = capture_.PopArray(blocks, kChunk);
    if (n == 0) break;
    pool_.FreeList.PutArray(blocks, n);
  }
}

void TZUVProtocol::FlushTx() {
  if (tx_taken_ > 0) pool_.FreeList.PutArray(tx_blocks_.data(), tx_taken_);
  tx_taken_ = 0;
  DrainCapture();
  tx_next_ = 0;
  tx_pairs_ = 0;
  first_packet_ = false;
}
