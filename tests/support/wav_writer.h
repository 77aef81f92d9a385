// Crafted WAV files for the sound-reader tests: the bytes of fmt bodies and
// chunks as a test wants them, also wrong ones (sizes that lie, odd chunks,
// block aligns of 0). Well-formed files of real audio come from sox instead
// (tests/audio/wave/make_wave_fixtures.sh).
//
//   std::string wav = testsupport::WavBuilder()
//                         .Chunk("LIST", "odd")               // 3 bytes + pad
//                         .Chunk("fmt ", testsupport::FmtPcm(1, 1, 8000, 16))
//                         .Chunk("data", testsupport::Le16(1000))
//                         .Build();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Little-endian bytes of a value.
std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
std::string Le24(int32_t v);  // the low 24 bits
std::string F32(float v);
std::string F64(double v);

// A 16-byte fmt body (WAVEFORMAT with bits per sample). block_align < 0
// takes channels x bits / 8; the byte rate is rate x that.
std::string FmtPcm(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                   int32_t block_align = -1);
// A 40-byte fmt body of tag 0xFFFE: the 16 bytes above, extra size 22,
// valid bits, channel mask 0, and the sub-format GUID whose first field is
// sub_format (1 integer, 3 float).
std::string FmtExtensible(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t sub_format,
                          int32_t block_align = -1);
// A 20-byte GSM 06.10 fmt body; the defaults are the valid ones.
struct GsmFmt {
  uint16_t Tag = 49;
  uint16_t Channels = 1;
  uint32_t Rate = 8000;
  uint16_t BlockAlign = 65;
  uint16_t ExtraSize = 2;
  uint16_t SamplesPerBlock = 320;
};
std::string FmtGsm(const GsmFmt& f = GsmFmt());

// Chunks after "RIFF", the RIFF size and "WAVE".
class WavBuilder {
 public:
  // id, the body's size, the body and, for an odd size, a zero pad byte.
  WavBuilder& Chunk(const std::string& id, const std::string& body);
  // id, a stated size of the caller's, and the body as given (no pad).
  WavBuilder& ChunkSized(const std::string& id, uint32_t size, const std::string& body);
  // Bytes as they are.
  WavBuilder& Raw(const std::string& bytes);
  // "RIFF", the size of what follows, "WAVE" and the chunks.
  std::string Build() const;

 private:
  std::string chunks_;
};

// fmt then data: the usual shape of a file.
std::string WavFile(const std::string& fmt_body, const std::string& data);

}  // namespace testsupport
