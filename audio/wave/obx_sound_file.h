// The abstract sound reader: turns a sound file in a stream into float
// samples at 16-bit scale (full scale 32768) for the sound player. The WAV
// readers (obx_wave_file_pcm, obx_wave_file_gsm) are its kinds.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/wave/obx_stream.h"

// Lifecycle: created once, then Open on a stream, rdrReadBlocks until it
// gives 0, Close, and Open again on another stream. Used by one thread at a
// time, except Abort, which any thread may call.
class TSoundReader {
 public:
  TSoundReader() = default;
  virtual ~TSoundReader() = default;
  TSoundReader(const TSoundReader&) = delete;
  TSoundReader& operator=(const TSoundReader&) = delete;

  // The format of the open file.
  virtual int32_t Channels() const = 0;
  virtual int32_t BytesPerSample() const = 0;
  virtual int32_t BytesPerBlock() const = 0;
  virtual int32_t SampleRate() const = 0;
  // Samples one unit of rdrReadBlocks holds: 1 for PCM (a frame), 320 for
  // GSM (a 65-byte block).
  virtual int32_t SamplesPerBlock() const = 0;
  virtual int32_t FormatTag() const = 0;
  virtual int32_t BlockAlign() const = 0;

  // Raises when the open file's format is not one this reader plays.
  virtual void CheckFormat() = 0;
  // Takes the stream (not owned; it must outlive the open file) and clears
  // the abort flag. The kinds read the file's header here.
  virtual void Open(TStream& stream);
  // After Close the reader may be opened on another stream.
  virtual void Close() = 0;
  // Fills dest with up to count units, each multiplied by gain, and returns
  // how many: PCM units are frames (one float each, channels mixed down),
  // GSM units are blocks (320 floats each). 0 means the data is exhausted or
  // the read was aborted.
  virtual int32_t rdrReadBlocks(float* dest, int32_t count, float gain) = 0;

  // Makes a read in progress return at its next step, and every later read
  // return 0 until the next Open. Any thread. What the aborting thread wrote
  // before Abort is visible to the reader once it sees the flag.
  void Abort() { abort_.store(true, std::memory_order_release); }
  bool Aborted() const { return abort_.load(std::memory_order_acquire); }

 protected:
  TStream* stream_ = nullptr;

 private:
  std::atomic<bool> abort_{false};
};
