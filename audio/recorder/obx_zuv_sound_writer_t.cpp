/*
 * Builds the 44-byte WAV header field by field in a caller's array, storing integers one byte at a
 * time so the result is little-endian whatever the host's byte order.
 */
#include "audio/recorder/obx_zuv_sound_writer_t.h"

#include <cstring>

void SoundWriterPutLe32(uint8_t* at, uint32_t value) {
  // Lowest byte first: 8000 (0x1F40) is stored as 40 1F 00 00.
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

namespace {

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void SoundWriterWavHeader(uint8_t (&header)[kSoundWriterHeaderSize], uint32_t riff_size,
                          uint32_t data_size) {
  std::memcpy(header + 0, "RIFF", 4);
  SoundWriterPutLe32(header + 4, riff_size);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  SoundWriterPutLe32(header + 16, 16);
  PutLe16(header + 20, 1);  // PCM
  PutLe16(header + 22, 1);  // mono
  SoundWriterPutLe32(header + 24, kSoundWriterSampleRate);
  // Bytes per second: 8000 samples of 2 bytes give 16000.
  SoundWriterPutLe32(header + 28, kSoundWriterSampleRate * 2);
  PutLe16(header + 32, 2);
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  SoundWriterPutLe32(header + 40, data_size);
}
