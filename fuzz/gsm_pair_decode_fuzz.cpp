// Received speech pairs are network bytes: any 65 bytes must decode into 320
// samples without a crash, pair after pair on one holder, with a reset now
// and then as after a bad pair.
#include <cstddef>
#include <cstdint>

#include "audio/codec/obx_gsmprocessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TGSM49Processor dec;
  int16_t samples[kGsmPairSamples];
  for (size_t at = 0; at + kGsmPairBytes <= size; at += kGsmPairBytes) {
    // The first byte of a pair chooses a reset before it, so the fuzzer
    // reaches every order of resets and pairs.
    if ((data[at] & 0x0F) == 0x0F) dec.ResetFrameChain();
    if (!dec.DecodePair(data + at, samples)) dec.ResetFrameChain();
  }
  return 0;
}
