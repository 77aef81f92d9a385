/*
 * Decodes a GSM WAV file in stages: ReadData fills raw_, ring_ holds the bytes until whole blocks
 * are there, and the codec turns 65-byte blocks into 320 samples, scaled by gain. raw_ serves both
 * ways, file to ring and ring to codec, so one use must finish before the next.
 */
#include "audio/wave/obx_wave_file_gsm.h"

TWaveFileGsm::TWaveFileGsm() : TWaveFileGsm(std::make_unique<TGSM49Processor>()) {}

TWaveFileGsm::TWaveFileGsm(std::unique_ptr<TGSM49Processor> codec)
    : codec_(std::move(codec)), raw_(new uint8_t[kWaveGsmRawSize]), ring_(kWaveGsmRingSize) {}

int32_t TWaveFileGsm::SamplesPerBlock() const {
  return static_cast<int32_t>(FmtU16(18));
}

void TWaveFileGsm::CheckFormat() {
  if (FmtSize() != 20) {
    throw EWaveGsmFileErrorCorrupted("Header of wave gsm 610 file is corrupted");
  }
  if (FmtU16(0) != kWaveFormatGsm610) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (FmtU16(2) != 1) throw EWaveGsmFileErrorInvalidChannelsNumber("Not mono sound");
  const uint32_t rate = FmtU32(4);
  if (rate != 8000) {
    throw EWaveGsmFileErrorInvalidSampleRate(
        Format("Sample rate is not 8000 Hz: %d", static_cast<int32_t>(rate)));
  }
  if (FmtU16(12) != kGsmPairBytes) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (FmtU16(16) != 2 || FmtU16(18) != kGsmPairSamples) {
    throw EWaveGsmFileErrorCorrupted("Unknown format of header of wave gsm 610 file");
  }
  if (FactSize() != 4) throw EWaveGsmFileErrorNoFactChunk("No \"fact\" chunk in wave");
}

void TWaveFileGsm::Open(TStream& stream) {
  TWaveFile::Open(stream);
  end_of_data_ = false;
  ring_.Clear();
}

void TWaveFileGsm::Close() {
  TWaveFile::Close();
  ring_.Clear();
  end_of_data_ = true;
}

int32_t TWaveFileGsm::rdrReadBlocks(float* dest, int32_t count, float gain) {
  if (!Opened()) return 0;
  int32_t result = 0;
  int16_t samples[kGsmPairSamples];
  uint8_t* raw = raw_.get();
  while (count > 0 && !Aborted()) {
    // Refills only while a full raw buffer fits, so ring_.Write always has the space; the ring's
    // 32760 bytes take two buffers of 16380.
    while (!end_of_data_ && ring_.Free() >= kWaveGsmRawSize && !Aborted()) {
      const int32_t got = ReadData(raw, kWaveGsmRawSize);
      if (got < 1) {
        end_of_data_ = true;
        break;
      }
      ring_.Write(raw, got);
    }
    if (Aborted()) break;
    // Whole blocks only: 150 bytes give 2 blocks and leave 20 in the ring for the next refill.
    int32_t blocks = ring_.Count() / kGsmPairBytes;
    if (blocks > count) blocks = count;
    if (blocks > kWaveGsmRawSize / kGsmPairBytes) blocks = kWaveGsmRawSize / kGsmPairBytes;
    if (blocks == 0) break;
    ring_.Read(raw, blocks * kGsmPairBytes);
    for (int32_t b = 0; b < blocks; ++b) {
      // A refused block uses up its 65 bytes, but dest and count stay put, so the next good block
      // takes its place.
      if (!codec_->DecodePair(raw + b * kGsmPairBytes, samples)) continue;
      for (int32_t i = 0; i < kGsmPairSamples; ++i) dest[i] = samples[i] * gain;
      dest += kGsmPairSamples;
      --count;
      ++result;
    }
  }
  return result;
}
