// The RIFF header walk of the plain WAV reader over crafted files: what it
// finds, the 128-byte header budget, the pad byte after odd chunks, every
// refusal with its text, and the getters' rules.
#include "audio/wave/obx_wave_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "tests/support/wav_writer.h"

namespace {

using testsupport::FmtPcm;
using testsupport::Le16;
using testsupport::Le32;
using testsupport::WavBuilder;

const std::string kFmt16 = FmtPcm(1, 2, 22050, 16);

// Opens bytes with a plain reader; "" when it opened, else the error text.
std::string OpenText(const std::string& bytes) {
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFile w;
  try {
    w.Open(s);
  } catch (const EWaveFileError& e) {
    return e.what();
  }
  return "";
}

TEST(WaveFile, FindsFmtAndDataAndStopsAtTheFirstDataByte) {
  const std::string bytes =
      "junk!!!" + testsupport::WavFile(kFmt16, "ABCDEFGH") + "trailing bytes are not data";
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(7);
  TWaveFile w;
  w.Open(s);
  EXPECT_TRUE(w.Opened());
  EXPECT_EQ(w.FormatTag(), 1);
  EXPECT_EQ(w.Channels(), 2);
  EXPECT_EQ(w.SampleRate(), 22050);
  EXPECT_EQ(w.BytesPerSample(), 2);
  EXPECT_EQ(w.BlockAlign(), 4);
  EXPECT_EQ(w.FmtSize(), 16);
  EXPECT_EQ(w.FactSize(), -1);
  EXPECT_EQ(w.DataSize(), 8);
  EXPECT_EQ(w.DataLeft(), 8);
  char c;
  ASSERT_EQ(s.Read(&c, 1), 1);
  EXPECT_EQ(c, 'A');
}

// An odd chunk is followed by a pad byte: LIST chunks of odd size before
// fmt, between fmt and data, and an odd fact body do not throw the walk off.
TEST(WaveFile, SkipsThePadByteAfterOddChunks) {
  const std::string bytes = WavBuilder()
                                .Chunk("LIST", "odd")
                                .Chunk("fmt ", kFmt16)
                                .Chunk("fact", "12345")
                                .Chunk("LIST", "INFOx")
                                .Chunk("data", "WXYZ")
                                .Build();
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFile w;
  w.Open(s);
  EXPECT_EQ(w.SampleRate(), 22050);
  EXPECT_EQ(w.FactSize(), 5);
  EXPECT_EQ(w.DataSize(), 4);
  char c;
  ASSERT_EQ(s.Read(&c, 1), 1);
  EXPECT_EQ(c, 'W');
}

// 12 bytes of RIFF and WAVE, 8 + 16 of fmt and 8 of the data header leave
// 84 bytes: ten skipped chunk headers fit, eleven do not. Bodies of skipped
// chunks and pad bytes take no room.
TEST(WaveFile, ChunkHeadersBeforeDataShareTheHeaderBudget) {
  for (int chunks : {10, 11}) {
    WavBuilder b;
    b.Chunk("fmt ", kFmt16);
    for (int i = 0; i < chunks; ++i) b.Chunk("LIST", std::string(101, 'x'));
    b.Chunk("data", "ab");
    EXPECT_EQ(OpenText(b.Build()), chunks == 10 ? "" : "WAVE file header is too long") << chunks;
  }
}

TEST(WaveFile, RefusalsAndTheirTexts) {
  const std::string data = Le16(1);
  const struct {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"empty", "", "WAVE file is corrupted"},
      {"short RIFF", "RIFF", "WAVE file is corrupted"},
      {"not RIFF", "RIFX" + Le32(40) + "WAVE", "File is not RIFF"},
      {"not WAVE", "RIFF" + Le32(40) + "AVI ", "File is not WAVE"},
      {"no chunk", "RIFF" + Le32(4) + "WAVE", "WAVE file is corrupted"},
      {"no data", WavBuilder().Chunk("fmt ", kFmt16).Build(), "WAVE file is corrupted"},
      {"no fmt", WavBuilder().Chunk("data", data).Build(), "WAVE file is corrupted"},
      {"two fmt",
       WavBuilder().Chunk("fmt ", kFmt16).Chunk("fmt ", kFmt16).Chunk("data", data).Build(),
       "WAVE file is corrupted"},
      {"fmt body cut", WavBuilder().ChunkSized("fmt ", 16, kFmt16.substr(0, 10)).Build(),
       "WAVE file is corrupted"},
      {"data header cut", WavBuilder().Chunk("fmt ", kFmt16).Raw("dat").Build(),
       "WAVE file is corrupted"},
      {"fmt too big",
       WavBuilder().Chunk("fmt ", std::string(110, '\0')).Chunk("data", data).Build(),
       "WAVE file header is too long"},
      {"fmt top bit", WavBuilder().ChunkSized("fmt ", 0x80000010u, kFmt16).Build(),
       "WAVE file header is too long"},
      {"fact top bit",
       WavBuilder().Chunk("fmt ", kFmt16).ChunkSized("fact", 0xFFFFFFFFu, "").Build(),
       "WAVE file header is too long"},
      {"skipped top bit", WavBuilder().ChunkSized("LIST", 0x80000000u, "").Build(),
       "WAVE file header is too long"},
      {"data top bit",
       WavBuilder().Chunk("fmt ", kFmt16).ChunkSized("data", 0x80000000u, data).Build(),
       "WAVE file data is too long"},
      {"skipped past the end",
       WavBuilder().Chunk("fmt ", kFmt16).ChunkSized("LIST", 1000, "").Build(),
       "WAVE file is corrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenText(c.bytes), c.text) << c.what;
}

// A second fact chunk is no error; the last one counts.
TEST(WaveFile, TakesASecondFactChunk) {
  const std::string bytes = WavBuilder()
                                .Chunk("fmt ", kFmt16)
                                .Chunk("fact", Le32(1))
                                .Chunk("fact", Le32(77))
                                .Chunk("data", "ab")
                                .Build();
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TWaveFile w;
  w.Open(s);
  EXPECT_EQ(w.FactU32(), 77u);
}

TEST(WaveFile, GettersNeedAnOpenFileAndShortFmtFieldsReadZero) {
  TWaveFile w;
  for (auto get : {&TWaveFile::Channels, &TWaveFile::BytesPerSample, &TWaveFile::SampleRate,
                   &TWaveFile::FormatTag}) {
    try {
      (w.*get)();
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "File is not opened");
    }
  }
  EXPECT_EQ(w.BlockAlign(), 0);

  // A 14-byte fmt (no bits per sample): what is there reads, the rest is 0.
  const std::string bytes = testsupport::WavFile(FmtPcm(1, 1, 8000, 16).substr(0, 14), "ab");
  TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  w.Open(s);
  EXPECT_EQ(w.SampleRate(), 8000);
  EXPECT_EQ(w.BlockAlign(), 2);
  EXPECT_EQ(w.BytesPerSample(), 0);
  EXPECT_EQ(w.FmtU32(12), 0u);
  w.Close();
  EXPECT_THROW(w.Channels(), Exception);
}

TEST(WaveFile, OperationsOfTheKindsHaveNoImplementationHere) {
  TWaveFile w;
  const struct {
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"TWaveFile._get_BytesPerBlock: no implementation", [&] { w.BytesPerBlock(); }},
      {"TWaveFile._get_SamplesPerBlock: no implementation", [&] { w.SamplesPerBlock(); }},
      {"TWaveFile.rdrReadBlocks: no implementation",
       [&] {
         float f[1];
         w.rdrReadBlocks(f, 1, 1.0f);
       }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      FAIL() << c.text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(WaveFile, OpensOnceUntilClosedThenAgainOnAnotherStream) {
  const std::string one = testsupport::WavFile(kFmt16, "ab");
  const std::string two = testsupport::WavFile(FmtPcm(3, 1, 48000, 32), "abcd");
  TMappedMemoryStream s1(one.data(), static_cast<int64_t>(one.size()));
  TMappedMemoryStream s2(two.data(), static_cast<int64_t>(two.size()));
  TWaveFile w;
  w.Open(s1);
  try {
    w.Open(s2);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "already opened");
  }
  EXPECT_EQ(w.SampleRate(), 22050);
  w.Close();
  w.Open(s2);
  EXPECT_EQ(w.SampleRate(), 48000);
  EXPECT_EQ(w.FormatTag(), 3);
  EXPECT_EQ(w.DataSize(), 4);
  EXPECT_EQ(w.FactSize(), -1);
}

}  // namespace
