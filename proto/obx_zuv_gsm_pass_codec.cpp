#include "proto/obx_zuv_gsm_pass_codec.h"

#include <cstring>

#include "foundation/base/obx_exception.h"
#include "foundation/checksums/obx_crc.h"

namespace {

inline uint8_t SampleByte(int16_t sample) {
  int32_t x = sample;
  x = x < -32751 ? -32751 : (x > 32750 ? 32750 : x);
  // Branch-free so the per-block loop vectorises: the sign mask is 0 or -1;
  // 16 away from zero keeps the sign, and adding 31 before the arithmetic
  // shift makes a negative quotient truncate toward zero, as a division by
  // 32 does. The cast keeps the low 8 bits.
  const int32_t sign = x >> 31;
  x += 16 + (sign & -32);
  return static_cast<uint8_t>((x + (sign & 31)) >> 5);
}

constexpr uint8_t kMagic[8] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};
constexpr int32_t kCrcOffset = kGsmTransitFrameSize - 4;  // 73
constexpr int32_t kFeedLimit = 320;

uint32_t FrameCrc(const uint8_t* frame) {
  return Crc32(kGsmTransitCrcSeed, frame, kCrcOffset);
}

uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One block's bytes. The two buffers never overlap; saying so lets the
// compiler vectorise the loop without a run-time overlap check.
void SamplesToBytes(const int16_t* __restrict samples, uint8_t* __restrict out) {
  for (int32_t i = 0; i < kGsmTransitBlockSamples; ++i) out[i] = SampleByte(samples[i]);
}

}  // namespace

void GsmTransitFrame(const uint8_t* pair, uint8_t* frame) {
  std::memcpy(frame, kMagic, sizeof kMagic);
  std::memcpy(frame + sizeof kMagic, pair, kGsmTransitPairSize);
  const uint32_t crc = FrameCrc(frame);
  frame[kCrcOffset] = static_cast<uint8_t>(crc);
  frame[kCrcOffset + 1] = static_cast<uint8_t>(crc >> 8);
  frame[kCrcOffset + 2] = static_cast<uint8_t>(crc >> 16);
  frame[kCrcOffset + 3] = static_cast<uint8_t>(crc >> 24);
}

void GsmTransitEmbed(const uint8_t* pair, int16_t* samples) {
  uint8_t frame[kGsmTransitFrameSize];
  GsmTransitFrame(pair, frame);
  std::memset(samples, 0, sizeof(int16_t) * kGsmTransitBlockSamples);
  int16_t* out = samples + kGsmTransitFirstSample;
  for (int32_t k = 0; k < kGsmTransitFrameSize; ++k) {
    // Even offsets lie in -8192..-32, odd ones in 8192..16352: no frame byte
    // is ever a zero sample, and every byte survives a shift of up to 15.
    const int32_t v = frame[k] * 32 + ((k & 1) == 0 ? -8192 : 8192);
    out[k] = static_cast<int16_t>(v);
  }
}

uint8_t GsmTransitSampleByte(int16_t sample) {
  return SampleByte(sample);
}

TGsmPassExtractor::TGsmPassExtractor() {
  std::memset(pair_, 0, sizeof pair_);
  std::memset(buffer_, 0, sizeof buffer_);
}

void TGsmPassExtractor::Feed(const int16_t* samples) {
  if (fill_ > kFeedLimit) throw Exception("GSM extractor overflow");
  SamplesToBytes(samples, buffer_ + fill_);
  fill_ += kGsmTransitBlockSamples;
  needs_more_ = fill_ <= kFeedLimit;
}

void TGsmPassExtractor::KeepFrom(int32_t offset) {
  const int32_t rest = fill_ - offset;
  if (rest > 0 && offset > 0) std::memmove(buffer_, buffer_ + offset, static_cast<size_t>(rest));
  fill_ = rest;
  needs_more_ = fill_ <= kFeedLimit;
}

const uint8_t* TGsmPassExtractor::Take() {
  int32_t cursor = 0;
  for (;;) {
    const void* found = cursor < fill_ ? std::memchr(buffer_ + cursor, kMagic[0],
                                                     static_cast<size_t>(fill_ - cursor))
                                       : nullptr;
    if (found == nullptr) {
      fill_ = 0;
      needs_more_ = true;
      return nullptr;
    }
    const int32_t at = static_cast<int32_t>(static_cast<const uint8_t*>(found) - buffer_);
    const int32_t rest = fill_ - at;
    const uint8_t* frame = buffer_ + at;
    if (rest < static_cast<int32_t>(sizeof kMagic)) {
      KeepFrom(at);
      return nullptr;
    }
    if (std::memcmp(frame, kMagic, sizeof kMagic) != 0) {
      cursor = at + 1;
      continue;
    }
    if (rest < kGsmTransitFrameSize) {
      // The frame is completed by the next feed.
      KeepFrom(at);
      return nullptr;
    }
    if (FrameCrc(frame) != LoadLE32(frame + kCrcOffset)) {
      // A damaged frame is skipped byte by byte, so a good one inside it
      // is still found.
      cursor = at + 1;
      continue;
    }
    std::memcpy(pair_, frame + sizeof kMagic, kGsmTransitPairSize);
    KeepFrom(at + kGsmTransitFrameSize);
    return pair_;
  }
}
