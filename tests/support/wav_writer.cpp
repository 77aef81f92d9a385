/*
 * Builds WAV files in memory as byte strings, without checking that the fields agree. The
 * little-endian helpers feed the fmt body functions, whose results go into a WavBuilder as chunk
 * bodies. The builder appends chunks in call order, and Build puts the RIFF header in front
 * without changing the builder.
 */
#include "tests/support/wav_writer.h"

#include <cstring>

namespace testsupport {

std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16));
}

std::string Le24(int32_t v) {
  // Unsigned, so the shifts are well defined for negatives: -2 gives FE FF FF.
  const uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>((u >> 16) & 0xFF)};
}

std::string F32(float v) {
  std::string s(4, '\0');
  std::memcpy(&s[0], &v, 4);
  return s;
}

std::string F64(double v) {
  std::string s(8, '\0');
  std::memcpy(&s[0], &v, 8);
  return s;
}

std::string FmtPcm(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                   int32_t block_align) {
  // The division truncates: 1 channel of 12 bits gives 1.
  const uint32_t align = block_align < 0 ? static_cast<uint32_t>(channels) * bits / 8
                                         : static_cast<uint32_t>(block_align);
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) +
         Le16(static_cast<uint16_t>(align)) + Le16(bits);
}

std::string FmtExtensible(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t sub_format,
                          int32_t block_align) {
  // Holds zero bytes, the first included, so the string below needs the explicit length of 12.
  static const char kGuidTail[] = "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
  return FmtPcm(0xFFFE, channels, rate, bits, block_align) + Le16(22) + Le16(bits) + Le32(0) +
         Le32(sub_format) + std::string(kGuidTail, 12);
}

std::string FmtGsm(const GsmFmt& f) {
  // The byte rate stays 1625 whatever the fields say; it fits the defaults: 8000 / 320 x 65.
  return Le16(f.Tag) + Le16(f.Channels) + Le32(f.Rate) + Le32(1625) + Le16(f.BlockAlign) + Le16(0) +
         Le16(f.ExtraSize) + Le16(f.SamplesPerBlock);
}

WavBuilder& WavBuilder::Chunk(const std::string& id, const std::string& body) {
  chunks_ += id + Le32(static_cast<uint32_t>(body.size())) + body;
  // The pad is not counted in the stated size: a 3-byte body states 3 and takes 4.
  if (body.size() % 2 != 0) chunks_ += '\0';
  return *this;
}

WavBuilder& WavBuilder::ChunkSized(const std::string& id, uint32_t size, const std::string& body) {
  chunks_ += id + Le32(size) + body;
  return *this;
}

WavBuilder& WavBuilder::Raw(const std::string& bytes) {
  chunks_ += bytes;
  return *this;
}

std::string WavBuilder::Build() const {
  // The 4 counts "WAVE", so a builder with no chunks states 4.
  return "RIFF" + Le32(static_cast<uint32_t>(chunks_.size() + 4)) + "WAVE" + chunks_;
}

std::string WavFile(const std::string& fmt_body, const std::string& data) {
  return WavBuilder().Chunk("fmt ", fmt_body).Chunk("data", data).Build();
}

}  // namespace testsupport
