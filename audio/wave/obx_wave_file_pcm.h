// The PCM and float WAV reader: 8-, 16-, 24- and 32-bit integer and 32- and
// 64-bit float samples (format tags 1, 3 and 0xFFFE), any channel count
// mixed down to mono by the mean, converted to the target rate through
// libsamplerate's medium-quality sinc converter when the file's rate
// differs. The sound player plays external and configured files with one
// of these, created with target 8000.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <memory>

#include "audio/wave/obx_buffer_tus.h"
#include "audio/wave/obx_wave_file.h"

// Sizes of the fixed buffers, allocated once per reader.
constexpr int32_t kWavePcmRawSize = 65536;
constexpr int32_t kWavePcmRingSize = 131072;
constexpr int32_t kWavePcmFloatFrames = 8192;

class TWaveFilePcm : public TWaveFile {
 public:
  // target_rate: the rate delivered; 0 or below delivers the file's own.
  explicit TWaveFilePcm(int32_t target_rate);
  ~TWaveFilePcm() override;

  // The fmt block align, and 1 (a unit of rdrReadBlocks is one frame).
  int32_t BytesPerBlock() const override;
  int32_t SamplesPerBlock() const override { return 1; }

  // Raises EWaveFileErrorWaveCorrupted "Header of wave file is corrupted"
  // for an fmt body below 16 bytes, for tag 0xFFFE with one below 40 bytes
  // (no sub-format), and for no channel or a block align other than
  // channels x bits per sample / 8; EWaveFileErrorUnknownFormat "Unknown
  // data format for audio format %d" (the tag) for a bit depth the tag does
  // not have or a sub-format other than integer (1) and float (3);
  // EWaveFileErrorNotWave "Unknown PCM wave format: %d" for another tag.
  void CheckFormat() override;
  // The header walk and CheckFormat, then the reading and conversion state
  // for the file (a converter is made only when the rates differ). Raises
  // as TWaveFile::Open and Exception with libsamplerate's text when no
  // converter can be made; a failed open leaves the reader closed.
  void Open(TStream& stream) override;
  void Close() override;
  // Up to count frames at the target rate into dest, times gain. 0 when the
  // data is exhausted (after the converter's delayed tail) or the read was
  // aborted. Every sample is finite: a float sample that is not finite
  // after mix-down and scaling is 0. Raises Exception with libsamplerate's
  // text when it refuses to convert (a rate ratio outside its range). No
  // allocation.
  int32_t rdrReadBlocks(float* dest, int32_t count, float gain) override;

  int32_t TargetRate() const { return target_rate_; }
  // The conversion kind of the open file: 1 8-bit unsigned, 2 16-bit, 3
  // 24-bit, 4 32-bit integer, 5 32-bit and 6 64-bit float.
  int32_t ConversionKind() const { return kind_; }
  bool Converting() const { return src_ != nullptr; }

 private:
  void DeleteConverter();
  void FillRing();
  // Takes frames whole frames from the ring into out as mono floats.
  void ReadFrames(float* out, int32_t frames);
  // Runs the converter on frames floats of input (the output buffer must
  // be empty); input not taken stays pending.
  void Convert(const float* input, int32_t frames);
  int32_t Deliver(float* dest, int32_t count, float gain);

  int32_t target_rate_;
  std::unique_ptr<uint8_t[]> raw_;
  TObxBufferThreadUnSafe ring_;
  std::unique_ptr<float[]> in_;
  std::unique_ptr<float[]> out_;
  SRC_STATE* src_ = nullptr;
  SRC_DATA data_{};
  double ratio_ = 1.0;
  int32_t block_align_ = 0;
  int32_t kind_ = 0;
  int32_t bytes_per_sample_ = 0;
  int32_t channels_ = 0;
  int32_t file_rate_ = 0;
  int32_t read_size_ = 0;
  int32_t max_input_ = 0;    // bytes of one conversion step
  int32_t step_frames_ = 0;  // frames of one conversion step
  int32_t out_pos_ = 0;
  int32_t out_avail_ = 0;
  int32_t in_pos_ = 0;  // input the converter has not taken yet
  int32_t in_left_ = 0;
  int32_t flush_frames_ = 0;
  bool end_of_data_ = false;
  bool first_conversion_ = true;
};
