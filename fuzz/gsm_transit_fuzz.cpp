// The GSM transit extractor on arbitrary audio. The input becomes 16-bit
// samples in 320-sample blocks, fed only while the extractor needs more,
// with a Take after every step, as the transmit path does.
//
// Checked: the fill stays within 0..640 and "GSM extractor overflow" never
// occurs; every pair taken, embedded again into a new extractor, comes back;
// and after any history, draining and then feeding one clean embedded block
// of a new pair (its samples moved by up to 15 either way, all taken from the
// input) yields that pair last: the 120 zero samples before its frame end
// any older frame first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_gsm_pass_codec.h"

namespace {

// After any Feed or Take.
void CheckFill(const TGsmPassExtractor& x) {
  FUZZ_CHECK(x.Fill() >= 0 && x.Fill() <= 640);
  FUZZ_CHECK(x.NeedsMore() == (x.Fill() <= 320));
}

void CheckRoundTrip(const uint8_t* pair) {
  int16_t block[kGsmTransitBlockSamples];
  GsmTransitEmbed(pair, block);
  TGsmPassExtractor y;
  y.Feed(block);
  const uint8_t* back = y.Take();
  FUZZ_CHECK(back != nullptr && std::memcmp(back, pair, kGsmTransitPairSize) == 0);
}

void FeedChecked(TGsmPassExtractor& x, const int16_t* block) {
  try {
    x.Feed(block);
  } catch (const Exception&) {
    std::abort();  // fed only while NeedsMore: never an overflow
  }
  CheckFill(x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t size) {
  const size_t samples = size / 2;
  const size_t blocks = samples / kGsmTransitBlockSamples;
  std::vector<int16_t> audio(blocks * kGsmTransitBlockSamples);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }

  TGsmPassExtractor x;
  FUZZ_CHECK(x.Fill() == 0 && !x.NeedsMore());  // a new one: Take comes first
  size_t next = 0;
  // Each step either feeds a block or lowers the fill, so this ends; the
  // bound only guards against a regression that would not.
  for (size_t step = 0; step < 8 * blocks + 16; ++step) {
    if (x.NeedsMore()) {
      if (next == blocks) break;
      FeedChecked(x, audio.data() + next * kGsmTransitBlockSamples);
      ++next;
    }
    const uint8_t* pair = x.Take();
    CheckFill(x);
    if (pair != nullptr) CheckRoundTrip(pair);
  }

  // Drain, then one clean block of a new pair.
  for (int i = 0; i < 16 && x.Take() != nullptr; ++i) {
  }
  CheckFill(x);
  FUZZ_CHECK(x.NeedsMore() && x.Fill() < kGsmTransitFrameSize);
  uint8_t fresh[kGsmTransitPairSize];
  for (int32_t i = 0; i < kGsmTransitPairSize; ++i) {
    fresh[i] = size > 0 ? static_cast<uint8_t>(p[(static_cast<size_t>(i) * 7) % size] ^ i) : 0;
  }
  int16_t block[kGsmTransitBlockSamples];
  GsmTransitEmbed(fresh, block);
  for (int32_t i = 0; i < kGsmTransitBlockSamples; ++i) {
    const int shift =
        size > 0 ? static_cast<int>(p[(static_cast<size_t>(i) * 13) % size] % 31) - 15 : 0;
    block[i] = static_cast<int16_t>(block[i] + shift);
  }
  FeedChecked(x, block);
  uint8_t last[kGsmTransitPairSize];
  int taken = 0;
  for (const uint8_t* pair = x.Take(); pair != nullptr; pair = x.Take()) {
    std::memcpy(last, pair, sizeof last);
    ++taken;
    CheckFill(x);
  }
  FUZZ_CHECK(taken >= 1 && taken <= 2);
  FUZZ_CHECK(std::memcmp(last, fresh, sizeof last) == 0);
  return 0;
}
