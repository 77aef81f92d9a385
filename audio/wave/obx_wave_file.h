// The WAV file reader's common part: the RIFF header walk that finds the
// "fmt ", "fact" and "data" chunks, the format getters and the errors of the
// WAV readers. The plain TWaveFile checks no format; CheckExternalSoundFile
// opens files with it to classify them, the PCM and GSM readers derive from
// it.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wave/obx_sound_file.h"
#include "foundation/base/obx_exception.h"

// Root of the WAV readers' format errors.
class EWaveFileError : public Exception {
 public:
  using Exception::Exception;
};
// "File is not RIFF".
class EWaveFileErrorNotRiff : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
// "File is not WAVE", "Unknown PCM wave format: %d".
class EWaveFileErrorNotWave : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
// "WAVE file is corrupted", "Header of wave file is corrupted".
class EWaveFileErrorWaveCorrupted : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
// "Unknown data format for audio format %d", "Unknown data conversion format".
class EWaveFileErrorUnknownFormat : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
// "WAVE file header is too long", "WAVE file data is too long".
class EWaveFileErrorHeaderIsTooLong : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};

// Format tags the readers know.
constexpr int32_t kWaveFormatPcm = 1;
constexpr int32_t kWaveFormatFloat = 3;
constexpr int32_t kWaveFormatGsm610 = 49;
constexpr int32_t kWaveFormatExtensible = 0xFFFE;

// Bytes of the header buffer: chunk headers before "data" and the fmt and
// fact bodies must fit in it together.
constexpr int32_t kWaveHeaderBufferSize = 128;

class TWaveFile : public TSoundReader {
 public:
  TWaveFile() = default;

  // Channels, BytesPerSample (bits per sample div 8), SampleRate and
  // FormatTag raise Exception "File is not opened" when no file is open;
  // BlockAlign does not check. A field the fmt body is too short to hold
  // reads as 0.
  int32_t Channels() const override;
  int32_t BytesPerSample() const override;
  int32_t SampleRate() const override;
  int32_t FormatTag() const override;
  int32_t BlockAlign() const override;
  // Raise Exception "<class>._get_BytesPerBlock: no implementation" and
  // "<class>._get_SamplesPerBlock: no implementation".
  int32_t BytesPerBlock() const override;
  int32_t SamplesPerBlock() const override;

  // Checks nothing here.
  void CheckFormat() override {}
  // The stream must be at the RIFF header; afterwards it is at the first
  // data byte. Raises Exception "already opened" when open, and the
  // EWaveFileError kinds for a file that is not a readable WAV file:
  // "File is not RIFF", "File is not WAVE", "WAVE file is corrupted" (short
  // file, a second "fmt ", no "fmt " or no "data"), "WAVE file header is
  // too long" (the chunk headers before "data" and the fmt and fact bodies
  // pass 128 bytes, or a size has its top bit set), "WAVE file data is too
  // long"; then CheckFormat's errors. A chunk of odd size is followed by
  // one pad byte, which is skipped. Errors of the stream pass through.
  void Open(TStream& stream) override;
  // Forgets the file (the stream is not closed).
  void Close() override;
  // Raises Exception "<class>.rdrReadBlocks: no implementation".
  int32_t rdrReadBlocks(float* dest, int32_t count, float gain) override;

  bool Opened() const { return opened_; }
  // The "data" chunk's stated size, and how much of it is not read yet.
  int64_t DataSize() const { return data_size_; }
  int64_t DataLeft() const { return data_left_; }
  // Size of the fmt body (0 when none) and of the fact body (-1 when none).
  int32_t FmtSize() const { return fmt_size_; }
  int32_t FactSize() const { return fact_ >= 0 ? fact_size_ : -1; }
  // Little-endian fields of the fmt body at a byte offset; 0 when the body
  // ends before the field.
  uint32_t FmtU16(int32_t offset) const;
  uint32_t FmtU32(int32_t offset) const;
  uint32_t FactU32() const;

 protected:
  // Reads up to n bytes of the data chunk from the stream (fewer at its
  // end); counts them off DataLeft.
  int32_t ReadData(void* buffer, int32_t n);
  [[noreturn]] void RaiseNoImplementation(const char* operation) const;

 private:
  void RequireOpened() const;
  // Reads len bytes into the header buffer behind what is there.
  void ReadHeader(int32_t len);
  void ReadChunks();
  void SkipPadByte(uint32_t size);

  uint8_t header_[kWaveHeaderBufferSize] = {};
  int32_t used_ = 0;
  int32_t fmt_ = -1;  // offset of the fmt body in the header buffer
  int32_t fmt_size_ = 0;
  int32_t fact_ = -1;
  int32_t fact_size_ = 0;
  int64_t data_size_ = 0;
  int64_t data_left_ = 0;
  bool opened_ = false;
};
