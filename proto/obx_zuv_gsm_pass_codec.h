// GSM transit: a received 65-byte GSM pair travels through the audio path
// hidden in a 40-ms block of 320 samples (GsmTransitEmbed, called by the
// receive path once per pair), and the protocol thread's transmit path finds
// such pairs again in captured blocks (TGsmPassExtractor) to send them on
// unchanged. The frame is 77 bytes: two magics, the pair and a CRC-32.
#pragma once

#include <cstdint>

// Bytes of a GSM 06.10 frame pair (WAV49 layout).
constexpr int32_t kGsmTransitPairSize = 65;
// Samples of a 40-ms block at 8000 Hz.
constexpr int32_t kGsmTransitBlockSamples = 320;
// Bytes of the transit frame: magic 1, magic 2, the pair, the CRC-32.
constexpr int32_t kGsmTransitFrameSize = 77;
// The first sample of the block that carries the frame.
constexpr int32_t kGsmTransitFirstSample = 120;
// The CRC-32 of the frame continues from this value.
constexpr uint32_t kGsmTransitCrcSeed = 0x71BC4C4D;

// Writes the 77-byte frame of pair into frame: 0A 00 FE 00, 87 00 12 00, the
// pair, and the CRC-32 of bytes 0..72 continued from 0x71BC4C4D, stored
// little-endian.
void GsmTransitFrame(const uint8_t* pair, uint8_t* frame);

// Writes the embedded block of pair (65 bytes) into samples (320): samples
// 120..196 carry the frame bytes, b x 32 - 8192 at an even frame offset and
// b x 32 + 8192 at an odd one; all others are 0. Allocates nothing.
void GsmTransitEmbed(const uint8_t* pair, int16_t* samples);

// The byte a captured sample carries: clamped to -32751..32750, moved 16
// away from zero, divided by 32 toward zero, the low 8 bits. An embedded
// sample off by up to 15 either way still gives its byte.
uint8_t GsmTransitSampleByte(int16_t sample);

// Collects captured blocks as bytes and takes transit frames out of them, in
// a fixed buffer: nothing is allocated after construction. The protocol
// thread's transmit path owns one (transit mode only); one thread at a time.
class TGsmPassExtractor {
 public:
  // Fill 0, NeedsMore off.
  TGsmPassExtractor();

  // Appends the 320 bytes of samples (320) after the fill. Raises Exception
  // "GSM extractor overflow" when the fill is above 320 (the caller fed
  // without waiting for NeedsMore).
  void Feed(const int16_t* samples);
  // The pair (65 bytes, inside this object, valid until the next Take) of
  // the next frame whose magics and CRC hold, or nullptr. Bytes before it
  // are dropped; a frame not yet complete waits at the start of the buffer
  // for the next Feed; without a 0x0A byte everything is dropped.
  const uint8_t* Take();
  // True while the fill is at most 320: the transmit path feeds the next
  // block only then, and takes after every step.
  bool NeedsMore() const { return needs_more_; }
  // Bytes held (0..640 when fed only while NeedsMore).
  int32_t Fill() const { return fill_; }

  // Bytes the buffer holds at most.
  static constexpr int32_t kBufferSize = 1283;

 private:
  // Keeps the bytes from offset on at the start of the buffer.
  void KeepFrom(int32_t offset);

  uint8_t pair_[kGsmTransitPairSize];
  uint8_t buffer_[kBufferSize];
  int32_t fill_ = 0;
  bool needs_more_ = false;
};
