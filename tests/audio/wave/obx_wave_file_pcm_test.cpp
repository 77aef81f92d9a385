// The PCM and float reader: every sample kind's scale on crafted files,
// channel mix-down, non-finite floats, the format refusals, and sox-made
// files at many rates read to 8000 Hz against what sox says of them.
#include "audio/wave/obx_wave_file_pcm.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_zuv_filestream.h"
#include "tests/audio/wave/wave_fixtures.h"
#include "tests/support/wav_writer.h"

namespace {

using testsupport::F32;
using testsupport::F64;
using testsupport::FmtExtensible;
using testsupport::FmtPcm;
using testsupport::Le16;
using testsupport::Le24;
using testsupport::Le32;
using testsupport::WavBuilder;
using testsupport::WavFile;
using wavetest::ReadAll;

// The samples of a crafted file read without conversion (target 0).
std::vector<float> Samples(const std::string& bytes, float gain = 1.0f, int32_t request = 7) {
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFilePcm r(0);
  r.Open(s);
  return ReadAll(r, request, gain);
}

std::string OpenText(const std::string& bytes) {
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFilePcm r(8000);
  try {
    r.Open(s);
  } catch (const EWaveFileError& e) {
    EXPECT_FALSE(r.Opened());
    return e.what();
  }
  return "";
}

TEST(WaveFilePcm, EachKindHasItsScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::string fmt;
    std::string data;
    std::vector<float> want;
  } cases[] = {
      {"8-bit unsigned",
       FmtPcm(1, 1, 8000, 8),
       std::string("\x00\x80\xFF\x01", 4),
       {-32768.0f, 0.0f, 32512.0f, -32512.0f}},
      {"16-bit",
       FmtPcm(1, 1, 8000, 16),
       Le16(0x7FFF) + Le16(0x8000) + Le16(0xFFFF),
       {32767.0f, -32768.0f, -1.0f}},
      {"24-bit",
       FmtPcm(1, 1, 8000, 24),
       Le24(8388607) + Le24(-8388608) + Le24(256),
       {8388607.0f / 256.0f, -32768.0f, 1.0f}},
      {"32-bit",
       FmtPcm(1, 1, 8000, 32),
       Le32(0x7FFFFFFF) + Le32(0x80000000u) + Le32(65536 * 3),
       {static_cast<float>(2147483647.0 / 65536.0), -32768.0f, 3.0f}},
      {"32-bit extensible", FmtExtensible(1, 8000, 32, 1), Le32(65536 * 5), {5.0f}},
      {"32-bit float",
       FmtPcm(3, 1, 8000, 32),
       F32(1.0f) + F32(-0.5f) + F32(0.25f),
       {32768.0f, -16384.0f, 8192.0f}},
      {"64-bit float", FmtPcm(3, 1, 8000, 64), F64(-1.0) + F64(0.125), {-32768.0f, 4096.0f}},
      // NaN and the infinities become 0; finite values beyond full scale,
      // up to the largest float or double, clip to it.
      {"float not finite or beyond full scale",
       FmtPcm(3, 1, 8000, 32),
       F32(nan) + F32(inf) + F32(-inf) + F32(FLT_MAX) + F32(-1.5f) + F32(1.0f),
       {0.0f, 0.0f, 0.0f, 32768.0f, -32768.0f, 32768.0f}},
      {"double not finite or beyond full scale",
       FmtPcm(3, 1, 8000, 64),
       F64(nan) + F64(1e300) + F64(-1e300) + F64(0.5),
       {0.0f, 32768.0f, -32768.0f, 16384.0f}},
      {"float extensible", FmtExtensible(1, 8000, 32, 3), F32(0.5f), {16384.0f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Samples(WavFile(c.fmt, c.data)), c.want) << c.what;
  }
}

TEST(WaveFilePcm, ChannelsAreMixedByTheirMean) {
  const struct {
    const char* what;
    std::string fmt;
    std::string data;
    std::vector<float> want;
  } cases[] = {
      {"16-bit stereo",
       FmtPcm(1, 2, 8000, 16),
       Le16(1000) + Le16(3000) + Le16(0x8000) + Le16(0x7FFF),
       {2000.0f, -0.5f}},
      {"8-bit stereo", FmtPcm(1, 2, 8000, 8), std::string("\x00\xFF", 2), {-128.0f}},
      // Full-scale 32-bit stereo: the sum passes 32 bits.
      {"32-bit full scale",
       FmtPcm(1, 2, 8000, 32),
       Le32(0x7FFFFFFF) + Le32(0x7FFFFFFF) + Le32(0x80000000u) + Le32(0x80000000u) +
           Le32(0x7FFFFFFF) + Le32(0x80000000u),
       {static_cast<float>(2147483647.0 / 65536.0), -32768.0f, static_cast<float>(-0.5 / 65536.0)}},
      {"24-bit three channels",
       FmtPcm(1, 3, 8000, 24),
       Le24(256) + Le24(512) + Le24(-3 * 256),
       {0.0f}},
      {"float three channels",
       FmtPcm(3, 3, 8000, 32),
       F32(0.5f) + F32(0.25f) + F32(-0.125f),
       {static_cast<float>(0.625 / 3 * 32768.0)}},
      {"float with NaN",
       FmtPcm(3, 2, 8000, 32),
       F32(std::numeric_limits<float>::quiet_NaN()) + F32(0.5f) + F32(0.5f) + F32(0.5f),
       {0.0f, 16384.0f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Samples(WavFile(c.fmt, c.data)), c.want) << c.what;
  }
}

TEST(WaveFilePcm, GainMultipliesAndPartialFramesAreDropped) {
  // Three whole 16-bit stereo frames and one byte more.
  const std::string data =
      Le16(100) + Le16(300) + Le16(2) + Le16(2) + Le16(0xFFF6) + Le16(0xFFF6) + "x";
  EXPECT_EQ(Samples(WavFile(FmtPcm(1, 2, 8000, 16), data), 0.5f, 1),
            (std::vector<float>{100.0f, 1.0f, -5.0f}));
  // A data chunk that states more than the file holds ends where the file
  // does.
  const std::string cut = WavBuilder()
                              .Chunk("fmt ", FmtPcm(1, 1, 8000, 16))
                              .ChunkSized("data", 1000, Le16(7) + Le16(8))
                              .Build();
  EXPECT_EQ(Samples(cut), (std::vector<float>{7.0f, 8.0f}));
}

// Odd LIST chunks before fmt and before data: the samples are the ones the
// file holds, not bytes shifted by a missed pad byte.
TEST(WaveFilePcm, OddChunksBeforeFmtAndDataKeepTheSamples) {
  const std::string bytes = WavBuilder()
                                .Chunk("LIST", "INFOabc")
                                .Chunk("fmt ", FmtPcm(1, 1, 8000, 16))
                                .Chunk("LIST", "x")
                                .Chunk("data", Le16(1234) + Le16(0xFB2E))
                                .Build();
  EXPECT_EQ(Samples(bytes), (std::vector<float>{1234.0f, -1234.0f}));
}

TEST(WaveFilePcm, ExtensibleFloatReadsAsTheTag3File) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += F32(std::sin(i * 0.1f) * 0.7f);
  const std::vector<float> tag3 = Samples(WavFile(FmtPcm(3, 1, 8000, 32), data));
  const std::vector<float> ext = Samples(WavFile(FmtExtensible(1, 8000, 32, 3), data));
  ASSERT_EQ(tag3.size(), 300u);
  EXPECT_EQ(ext, tag3);
}

TEST(WaveFilePcm, RefusesFormatsItCannotRead) {
  const std::string d = Le16(0) + Le16(0);
  const struct {
    const char* what;
    std::string fmt;
    const char* text;
  } cases[] = {
      {"14-byte fmt", FmtPcm(1, 1, 8000, 16).substr(0, 14), "Header of wave file is corrupted"},
      {"block align 0", FmtPcm(1, 1, 8000, 16, 0), "Header of wave file is corrupted"},
      {"block align too small", FmtPcm(1, 2, 8000, 16, 2), "Header of wave file is corrupted"},
      {"block align too big", FmtPcm(1, 1, 8000, 16, 4), "Header of wave file is corrupted"},
      {"no channel", FmtPcm(1, 0, 8000, 16, 0), "Header of wave file is corrupted"},
      {"extensible without extension", FmtPcm(0xFFFE, 1, 8000, 32) + Le16(0),
       "Header of wave file is corrupted"},
      {"extensible of another sub-format", FmtExtensible(1, 8000, 16, 2),
       "Unknown data format for audio format 65534"},
      {"extensible float of 16 bits", FmtExtensible(1, 8000, 16, 3),
       "Unknown data format for audio format 65534"},
      {"12-bit integers", FmtPcm(1, 1, 8000, 12, 2), "Unknown data format for audio format 1"},
      {"16-bit float", FmtPcm(3, 1, 8000, 16), "Unknown data format for audio format 3"},
      {"ADPCM", FmtPcm(2, 1, 8000, 4, 1), "Unknown PCM wave format: 2"},
      {"GSM", testsupport::FmtGsm(), "Unknown PCM wave format: 49"},
      {"tag 0", FmtPcm(0, 1, 8000, 16), "Unknown PCM wave format: 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenText(WavFile(c.fmt, d)), c.text) << c.what;
  }
  EXPECT_EQ(OpenText("RIFF"), "WAVE file is corrupted");
}

// Reading a sox-made file to 8000 Hz in 320-frame requests: the RMS agrees
// with sox's within 0.2 dB and the length with the file's within a block.
TEST(WaveFilePcm, SoxFilesReadTo8000HzKeepLevelAndLength) {
  const struct {
    const char* file;
    int32_t channels, rate, kind;
  } cases[] = {
      {"u8_11025.wav", 1, 11025, 1},         {"s16_8000_mono.wav", 1, 8000, 2},
      {"s16_8000_stereo.wav", 2, 8000, 2},   {"s16_44100_mono.wav", 1, 44100, 2},
      {"s16_44100_stereo.wav", 2, 44100, 2}, {"s24_48000.wav", 1, 48000, 3},
      {"s32_48000.wav", 1, 48000, 4},        {"f32_8000.wav", 1, 8000, 5},
      {"f64_8000.wav", 1, 8000, 6},          {"f32_8000_3ch.wav", 3, 8000, 5},
      {"s16_6000.wav", 1, 6000, 2},          {"s16_96000.wav", 1, 96000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = wavetest::WaveFixture(c.file);
    const wavetest::SoxStat stat = wavetest::SoxStatOf(path);
    TZUVFileStream s(path, fmOpenRead);
    TWaveFilePcm r(8000);
    r.Open(s);
    EXPECT_EQ(r.Channels(), c.channels);
    EXPECT_EQ(r.SampleRate(), c.rate);
    EXPECT_EQ(r.ConversionKind(), c.kind);
    EXPECT_EQ(r.Converting(), c.rate != 8000);
    const std::vector<float> got = ReadAll(r, 320);
    const double frames = stat.Samples / c.channels;
    EXPECT_NEAR(static_cast<double>(got.size()), frames * 8000.0 / c.rate, 320.0);
    double sum = 0;
    for (float f : got) sum += static_cast<double>(f) * f;
    const double rms = std::sqrt(sum / static_cast<double>(got.size())) / 32768.0;
    EXPECT_NEAR(20 * std::log10(rms / stat.Rms), 0.0, 0.2);
    EXPECT_EQ(r.rdrReadBlocks(const_cast<float*>(got.data()), 1, 1.0f), 0);
  }
}

// The converter holds back its filter's delay (45 frames at these rates);
// the silence fed at the end draws it out, so the file's last milliseconds
// are heard and the length is the file's to a frame.
TEST(WaveFilePcm, ConvertedTailIsFlushed) {
  for (const char* file :
       {"s16_44100_mono.wav", "s16_96000.wav", "u8_11025.wav", "s24_48000.wav"}) {
    SCOPED_TRACE(file);
    const std::string path = wavetest::WaveFixture(file);
    TZUVFileStream s(path, fmOpenRead);
    TWaveFilePcm r(8000);
    r.Open(s);
    const double want = wavetest::SoxStatOf(path).Samples * 8000.0 / r.SampleRate();
    const std::vector<float> got = ReadAll(r, 320);
    EXPECT_NEAR(static_cast<double>(got.size()), want, 1.0);
    // A -10 dBFS sine has an RMS of 32768 x 0.3162 / sqrt(2) = 7327.
    double sum = 0;
    for (size_t i = got.size() - 16; i < got.size(); ++i)
      sum += static_cast<double>(got[i]) * got[i];
    EXPECT_NEAR(20 * std::log10(std::sqrt(sum / 16) / 7327.0), 0.0, 0.5);
  }
}

// Floats just inside the float range at 16-bit scale, alternating in
// sign, once overflowed the converter's filter into infinities; clipped to full scale they convert
// to samples within a little of it.
TEST(WaveFilePcm, HugeFloatsConvertToFiniteSamples) {
  std::string data;
  for (int i = 0; i < 800; ++i) data += F32(i % 2 == 0 ? 1e34f : -1e34f);
  const std::string bytes = WavFile(FmtPcm(3, 1, 16000, 32), data);
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFilePcm r(8000);
  r.Open(s);
  const std::vector<float> got = ReadAll(r, 320);
  ASSERT_FALSE(got.empty());
  for (float v : got) {
    ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(std::fabs(v), 2 * 32768.0f);
  }
}

// The samples do not depend on how much each call asks for.
TEST(WaveFilePcm, RequestSizeDoesNotChangeTheSamples) {
  for (const char* file : {"s16_44100_stereo.wav", "f32_8000_3ch.wav"}) {
    SCOPED_TRACE(file);
    const std::string path = wavetest::WaveFixture(file);
    std::vector<std::vector<float>> reads;
    for (int32_t request : {1, 320, 5000, 20000}) {
      TZUVFileStream s(path, fmOpenRead);
      TWaveFilePcm r(8000);
      r.Open(s);
      reads.push_back(ReadAll(r, request));
    }
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], reads[0]) << i;
  }
}

TEST(WaveFilePcm, AbortEndsReadingUntilTheNextOpen) {
  const std::string path = wavetest::WaveFixture("s16_44100_mono.wav");
  TZUVFileStream s(path, fmOpenRead);
  TWaveFilePcm r(8000);
  r.Open(s);
  std::vector<float> buf(320);
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 320, 1.0f), 320);
  r.Abort();
  EXPECT_TRUE(r.Aborted());
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 320, 1.0f), 0);
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 320, 1.0f), 0);
  r.Close();
  EXPECT_EQ(r.rdrReadBlocks(buf.data(), 320, 1.0f), 0);
  s.SetPosition(0);
  r.Open(s);
  EXPECT_FALSE(r.Aborted());
  EXPECT_EQ(ReadAll(r, 320).size(), 8000u);
}

// The same reader, closed and opened on files of other rates and kinds,
// reads each as a fresh reader does.
TEST(WaveFilePcm, ReopenedReaderReadsLikeAFreshOne) {
  TWaveFilePcm reused(8000);
  for (const char* file : {"s16_44100_mono.wav", "f64_8000.wav", "s16_96000.wav", "u8_11025.wav"}) {
    SCOPED_TRACE(file);
    const std::string path = wavetest::WaveFixture(file);
    TZUVFileStream s1(path, fmOpenRead);
    reused.Open(s1);
    const std::vector<float> a = ReadAll(reused, 320);
    reused.Close();
    TZUVFileStream s2(path, fmOpenRead);
    TWaveFilePcm fresh(8000);
    fresh.Open(s2);
    EXPECT_EQ(a, ReadAll(fresh, 320));
  }
}

}  // namespace
