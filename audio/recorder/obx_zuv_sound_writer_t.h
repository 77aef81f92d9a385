// The recorder's own types: the command items that other threads hand to the
// recorder thread, its fixed sizes, and the 44-byte WAV header of its files
// (16-bit PCM, mono, 8000 Hz). Used by the recorder thread and its queues;
// the recording direction of [Recorder] Direction comes from the domain
// types and is named here too.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_cli_types.h"

// TZUVRecorderDirection (frd_BOTH 0, frd_SERVER 1, frd_RADIO 2) is declared
// with the other configuration enumerations; its text form is
// ParseRecorderDirection / RecorderDirectionFromText
// (config/types/obx_zuv_audio_settings.h).

// Sample bytes one Data item holds at most: one 40-ms block is 640.
constexpr int32_t kSoundWriterDataRoom = 3200;
// Data items held back while a recording is only prepared: 60 s of 40-ms
// blocks. Beyond it the oldest go.
constexpr int64_t kSoundWriterHeldLimit = 1500;
// Held items taken from the hold-back FIFO per pass of the flush loop.
constexpr int32_t kSoundWriterHeldBatch = 250;
// The write buffer of a recording file.
constexpr int32_t kSoundWriterFileBuffer = 32768;
constexpr int32_t kSoundWriterHeaderSize = 44;
constexpr int32_t kSoundWriterSampleRate = 8000;

// Kinds of command items.
enum TZUVSoundWriterCommand : uint8_t {
  swc_Prepare = 0,
  swc_Approve = 1,
  swc_Data = 2,
  swc_Discard = 3,
  swc_Finish = 4,
};

// A command item as it travels through the queues: heap records owned by
// whoever holds the pointer, released only through the queues' DeleteData.
// Approve, Discard and Finish are bare items; the kind says which record a
// pointer is.
struct TZUVSoundWriterItem {
  explicit TZUVSoundWriterItem(uint8_t kind) : Kind(kind) {}
  uint8_t Kind;
};

// Prepare: the direction (0 received speech, 1 own transmission), the
// talker's five texts, and the identifier the finishing script gets, taken
// when the item is made so that a later talker cannot change it.
struct TZUVSoundWriterPrepareItem : TZUVSoundWriterItem {
  TZUVSoundWriterPrepareItem() : TZUVSoundWriterItem(swc_Prepare) {}
  uint8_t Direction = 0;
  std::u16string BandChannel;
  std::u16string Description;
  std::u16string Callsign;  // callsign and operator name
  std::u16string City;
  std::u16string Country;
  std::u16string TalkerId;
};

// Data: Size sample bytes (0..kSoundWriterDataRoom) of 16-bit mono audio.
struct TZUVSoundWriterDataItem : TZUVSoundWriterItem {
  TZUVSoundWriterDataItem() : TZUVSoundWriterItem(swc_Data) {}
  int32_t Size = 0;
  uint8_t Data[kSoundWriterDataRoom];
};

// The WAV header of a recording: RIFF/WAVE, a 16-byte "fmt " chunk of PCM,
// 1 channel, 8000 Hz, 16000 bytes/s, block 2, 16 bits, then the "data"
// chunk header. riff_size goes at offset 4, data_size at offset 40, both
// little-endian.
void SoundWriterWavHeader(uint8_t (&header)[kSoundWriterHeaderSize], uint32_t riff_size,
                          uint32_t data_size);
// A 32-bit little-endian value into 4 bytes.
void SoundWriterPutLe32(uint8_t* at, uint32_t value);
