/*
 * Walks a RIFF header from a stream, keeps the chunk headers and the fmt and fact bodies in one
 * fixed buffer, and answers format questions from offsets into it. Open resets the state, checks
 * the two signatures, walks the chunks and calls the virtual CheckFormat before it marks the file
 * open. After that ReadData hands out the data chunk and counts down what is left of it.
 */
#include "audio/wave/obx_wave_file.h"

#include <cstring>
#include <typeinfo>

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IdIs(const uint8_t* p, const char* id) {
  return std::memcmp(p, id, 4) == 0;
}

constexpr uint32_t kTopBit = 0x80000000u;

}  // namespace

int32_t TWaveFile::Channels() const {
  RequireOpened();
  return static_cast<int32_t>(FmtU16(2));
}

int32_t TWaveFile::BytesPerSample() const {
  RequireOpened();
  return static_cast<int32_t>(FmtU16(14) / 8);
}

int32_t TWaveFile::SampleRate() const {
  RequireOpened();
  return static_cast<int32_t>(FmtU32(4));
}

int32_t TWaveFile::FormatTag() const {
  RequireOpened();
  return static_cast<int32_t>(FmtU16(0));
}

int32_t TWaveFile::BlockAlign() const {
  return static_cast<int32_t>(FmtU16(12));
}

int32_t TWaveFile::BytesPerBlock() const {
  RaiseNoImplementation("_get_BytesPerBlock");
}

int32_t TWaveFile::SamplesPerBlock() const {
  RaiseNoImplementation("_get_SamplesPerBlock");
}

int32_t TWaveFile::rdrReadBlocks(float*, int32_t, float) {
  RaiseNoImplementation("rdrReadBlocks");
}

void TWaveFile::RaiseNoImplementation(const char* operation) const {
  // typeid on *this names the derived class when a subclass has not overridden the operation.
  throw Exception(DemangledTypeName(typeid(*this)) + "." + operation + ": no implementation");
}

void TWaveFile::RequireOpened() const {
  if (!opened_) throw Exception("File is not opened");
}

uint32_t TWaveFile::FmtU16(int32_t offset) const {
  // With a 16-byte fmt body, offset 14 passes (14 + 2 = 16) and offset 16 gives 0.
  if (fmt_ < 0 || offset < 0 || offset + 2 > fmt_size_) return 0;
  const uint8_t* p = header_ + fmt_ + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t TWaveFile::FmtU32(int32_t offset) const {
  if (fmt_ < 0 || offset < 0 || offset + 4 > fmt_size_) return 0;
  return Le32(header_ + fmt_ + offset);
}

uint32_t TWaveFile::FactU32() const {
  if (fact_ < 0 || fact_size_ < 4) return 0;
  return Le32(header_ + fact_);
}

void TWaveFile::Open(TStream& stream) {
  if (opened_) throw Exception("already opened");
  TSoundReader::Open(stream);
  used_ = 0;
  // The old offset must go before the walk, or ReadChunks would take the new file's first fmt for
  // a second one and raise.
  fmt_ = -1;
  fmt_size_ = 0;
  fact_ = -1;
  fact_size_ = 0;
  data_size_ = 0;
  data_left_ = 0;

  ReadHeader(8);
  if (!IdIs(header_, "RIFF")) throw EWaveFileErrorNotRiff("File is not RIFF");
  ReadHeader(4);
  if (!IdIs(header_ + 8, "WAVE")) throw EWaveFileErrorNotWave("File is not WAVE");
  ReadChunks();
  if (fmt_ < 0) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
  // Runs while opened_ is still false, so an override must use FmtU16 and FmtU32; Channels and the
  // other getters that call RequireOpened would raise.
  CheckFormat();
  opened_ = true;
}

void TWaveFile::Close() {
  opened_ = false;
}

void TWaveFile::ReadHeader(int32_t len) {
  if (len > kWaveHeaderBufferSize - used_) {
    throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long");
  }
  int32_t done = 0;
  while (done < len) {
    const int32_t n = stream_->Read(header_ + used_ + done, len - done);
    if (n <= 0) break;
    done += n;
  }
  if (done < len) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
  used_ += len;
}

void TWaveFile::SkipPadByte(uint32_t size) {
  if ((size & 1) != 0) stream_->Seek(1, soCurrent);
}

// The walk ends at "data" (the stream then stands at its first byte) or
// raises: a file without "data" ends in a short read.
void TWaveFile::ReadChunks() {
  ReadHeader(8);
  // RIFF, its size and WAVE took 12 bytes, so the first chunk header starts at offset 12 and used_
  // is now 20.
  int32_t chunk = used_ - 8;
  for (;;) {
    const uint8_t* id = header_ + chunk;
    const uint32_t size = Le32(header_ + chunk + 4);
    if (IdIs(id, "fmt ") || IdIs(id, "fact")) {
      const bool fmt = IdIs(id, "fmt ");
      if (fmt && fmt_ >= 0) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
      if ((size & kTopBit) != 0 || size > static_cast<uint32_t>(kWaveHeaderBufferSize - used_)) {
        throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long");
      }
      const int32_t at = used_;
      ReadHeader(static_cast<int32_t>(size));
      if (fmt) {
        fmt_ = at;
        fmt_size_ = static_cast<int32_t>(size);
      } else {
        // A repeated fact is accepted and the last one counts, unlike a second fmt.
        fact_ = at;
        fact_size_ = static_cast<int32_t>(size);
      }
      SkipPadByte(size);
    } else if (IdIs(id, "data")) {
      if ((size & kTopBit) != 0) throw EWaveFileErrorHeaderIsTooLong("WAVE file data is too long");
      data_size_ = size;
      data_left_ = size;
      return;
    } else {
      if ((size & kTopBit) != 0)
        throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long");
      // A chunk of 5 bytes moves the stream by 6. The body is not stored, but its 8-byte header
      // stays in the buffer and uses up space.
      stream_->Seek(static_cast<int64_t>(size) + (size & 1), soCurrent);
    }
    chunk = used_;
    ReadHeader(8);
  }
}

int32_t TWaveFile::ReadData(void* buffer, int32_t n) {
  if (n < 1 || data_left_ < 1) return 0;
  // Stops at the stated end of the data chunk, so chunks behind it are not handed out as sound.
  if (n > data_left_) n = static_cast<int32_t>(data_left_);
  int32_t done = 0;
  while (done < n) {
    const int32_t r = stream_->Read(static_cast<uint8_t*>(buffer) + done, n - done);
    if (r <= 0) break;
    done += r;
  }
  // Only bytes received are counted off, so data_left_ stays above 0 when the stream ends early.
  data_left_ -= done;
  return done;
}
