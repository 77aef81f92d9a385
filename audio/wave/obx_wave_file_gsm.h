// The GSM 06.10 WAV reader (format tag 49, the WAV49 packing of 65-byte
// blocks of two frames): the sound player plays the built-in sounds and GSM
// sound files with it. The blocks go through one TGSM49Processor, kept for
// the reader's life, so files decode in order with one codec context.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/codec/obx_gsmprocessor.h"
#include "audio/wave/obx_buffer_tus.h"
#include "audio/wave/obx_wave_file.h"

// Errors of the GSM checks.
class EWaveGsmFileError : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
// "Header of wave gsm 610 file is corrupted", "Unknown format of header of
// wave gsm 610 file".
class EWaveGsmFileErrorCorrupted : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
// "No \"fact\" chunk in wave".
class EWaveGsmFileErrorNoFactChunk : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
// "Not GSM format".
class EWaveGsmFileErrorNotGSM : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
// "Not mono sound".
class EWaveGsmFileErrorInvalidChannelsNumber : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
// "Sample rate is not 8000 Hz: %d".
class EWaveGsmFileErrorInvalidSampleRate : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};

// Sizes of the fixed buffers: 252 and 504 blocks.
constexpr int32_t kWaveGsmRawSize = 16380;
constexpr int32_t kWaveGsmRingSize = 32760;

class TWaveFileGsm : public TWaveFile {
 public:
  // Raises the codec holder's errors when no context can be made.
  TWaveFileGsm();
  // For tests: a codec holder of the caller's (a decoder that fails).
  explicit TWaveFileGsm(std::unique_ptr<TGSM49Processor> codec);

  // 2, 640, the fmt samples-per-block field (320), and 640.
  int32_t BytesPerSample() const override { return 2; }
  int32_t BytesPerBlock() const override { return 640; }
  int32_t SamplesPerBlock() const override;
  int32_t BlockAlign() const override { return 640; }

  // In this order: fmt body of 20 bytes, else EWaveGsmFileErrorCorrupted
  // "Header of wave gsm 610 file is corrupted"; tag 49, else
  // EWaveGsmFileErrorNotGSM "Not GSM format"; 1 channel, else "Not mono
  // sound"; 8000 Hz, else "Sample rate is not 8000 Hz: %d"; block align 65,
  // else "Not GSM format"; extra size 2 and 320 samples per block, else
  // "Unknown format of header of wave gsm 610 file"; a 4-byte "fact" chunk,
  // else "No \"fact\" chunk in wave".
  void CheckFormat() override;
  void Open(TStream& stream) override;
  void Close() override;
  // Up to count 65-byte blocks, each 320 floats times gain in dest; a
  // block the decoder refuses yields nothing. 0 at the end of the data or
  // when aborted. No allocation.
  int32_t rdrReadBlocks(float* dest, int32_t count, float gain) override;

  TGSM49Processor& Codec() { return *codec_; }

 private:
  std::unique_ptr<TGSM49Processor> codec_;
  std::unique_ptr<uint8_t[]> raw_;
  TObxBufferThreadUnSafe ring_;
  bool end_of_data_ = true;
};
