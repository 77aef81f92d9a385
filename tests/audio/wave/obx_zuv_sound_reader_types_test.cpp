// The external sound-file check: its answers on sox-made and crafted files,
// with and without conversion, the stream's position kept in every case,
// and the log text of every answer.
#include "audio/wave/obx_zuv_sound_reader_types.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_zuv_filestream.h"
#include "tests/audio/wave/wave_fixtures.h"
#include "tests/support/wav_writer.h"

namespace {

using testsupport::FmtPcm;
using testsupport::Le16;
using testsupport::WavBuilder;
using testsupport::WavFile;

// A stream whose medium fails when a chunk is skipped.
class SkipFailsStream : public TMappedMemoryStream {
 public:
  explicit SkipFailsStream(const std::string& bytes)
      : TMappedMemoryStream(bytes.data(), static_cast<int64_t>(bytes.size())) {}
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only a relative move by a non-zero distance fails. Seeks from the beginning still work, and
    // so does a relative seek by 0, which merely asks for the position.
    if (origin == soCurrent && offset != 0) throw EFileException("seek refused");
    return TMappedMemoryStream::Seek(offset, origin);
  }
};

TEST(CheckExternalSoundFile, SoxFiles) {
  // A positive code is the file's format tag, so an extensible file answers 0xFFFE and not the tag
  // of its sub-format. Without conversion any rate but 8000 gives -1; with it, 6000 is too small
  // (-4) and 96000 too big (-5). The rate is reported for refused files too.
  const struct {
    const char* file;
    bool convert;
    int32_t code, rate;
  } cases[] = {
      {"s16_8000_mono.wav", false, 1, 8000},
      {"s16_8000_mono.wav", true, 1, 8000},
      {"s16_8000_stereo.wav", false, 1, 8000},
      {"s16_44100_stereo.wav", true, 1, 44100},
      {"s16_44100_stereo.wav", false, -1, 44100},
      {"s16_6000.wav", true, -4, 6000},
      {"s16_6000.wav", false, -1, 6000},
      {"s16_96000.wav", true, -5, 96000},
      {"s24_48000.wav", true, 0xFFFE, 48000},
      {"f32_8000_3ch.wav", false, 3, 8000},
      {"gsm.wav", false, 49, 8000},
      {"u8_11025.wav", true, 1, 11025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.convert ? " converting" : ""));
    TZUVFileStream s(wavetest::WaveFixture(c.file), fmOpenRead);
    s.SetPosition(0);
    // No case expects -1, so a check that returned without setting the rate would fail below.
    int32_t rate = -1;
    EXPECT_EQ(CheckExternalSoundFile(s, c.convert, rate), c.code);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(CheckExternalSoundFile, CraftedFiles) {
  const std::string d = Le16(0);
  std::string many = "";
  {
    WavBuilder b;
    b.Chunk("fmt ", FmtPcm(1, 1, 8000, 16));
    // With 12 bytes of RIFF and WAVE, 24 of fmt, 11 x 8 of LIST headers and 8 of the data header,
    // the header comes to 132 bytes, past the budget of 128.
    for (int i = 0; i < 11; ++i) b.Chunk("LIST", "x");
    many = b.Chunk("data", d).Build();
  }
  // Code 0 with rate 0 means the header walk itself failed, as for the file cut at 30 bytes, which
  // holds 10 of the 16 fmt bytes. Once the walk succeeds the rate is reported, even when the
  // answer is a refusal such as -8 for the tag or -7 for empty data. The rate limits are
  // inclusive: 48000 passes and 48001 does not. A rate of 0x80000000 is taken as signed, becomes
  // INT32_MIN and so counts as too small.
  const struct {
    const char* what;
    std::string bytes;
    int32_t code, rate;
  } cases[] = {
      {"odd LIST before fmt",
       WavBuilder()
           .Chunk("LIST", "abc")
           .Chunk("fmt ", FmtPcm(1, 1, 8000, 16))
           .Chunk("data", d)
           .Build(),
       1, 8000},
      {"header beyond 128 bytes", many, 0, 0},
      {"not RIFF", "RIFX....WAVE", 0, 0},
      {"cut short", WavFile(FmtPcm(1, 1, 8000, 16), d).substr(0, 30), 0, 0},
      {"ADPCM", WavFile(FmtPcm(2, 1, 8000, 4, 1), d), -8, 8000},
      {"tag 0", WavFile(FmtPcm(0, 1, 8000, 16), d), -8, 8000},
      {"empty data", WavFile(FmtPcm(1, 1, 8000, 16), ""), -7, 8000},
      {"no channel", WavFile(FmtPcm(1, 0, 8000, 16, 2), d), -2, 8000},
      // The check reads no block align: the PCM reader refuses this one.
      {"block align 0", WavFile(FmtPcm(1, 1, 8000, 16, 0), d), 1, 8000},
      {"48000 Hz", WavFile(FmtPcm(3, 1, 48000, 32), d + d), 3, 48000},
      {"48001 Hz", WavFile(FmtPcm(3, 1, 48001, 32), d + d), -5, 48001},
      {"7999 Hz", WavFile(FmtPcm(1, 1, 7999, 16), d), -4, 7999},
      {"rate with top bit", WavFile(FmtPcm(1, 1, 0x80000000u, 16), d), -4, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The seven bytes in front make the file start at a position other than 0, so a check that
    // read from the stream's beginning, or put the position back to 0, would fail.
    const std::string bytes = "prefix!" + c.bytes;
    TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(7);
    int32_t rate = -1;
    EXPECT_EQ(CheckExternalSoundFile(s, true, rate), c.code);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(s.Position(), 7);
  }
}

// A stream that fails during the header walk is a file that cannot be
// opened (code 0); the position is put back all the same.
TEST(CheckExternalSoundFile, PositionIsRestoredWhenTheStreamFails) {
  // LIST comes first so that the walk has to skip a chunk, and meets the failing seek, before it
  // has read fmt; that is why the rate is 0.
  const std::string bytes = "abc" + WavBuilder()
                                        .Chunk("LIST", "abc")
                                        .Chunk("fmt ", FmtPcm(1, 1, 8000, 16))
                                        .Chunk("data", "ab")
                                        .Build();
  SkipFailsStream s(bytes);
  s.SetPosition(3);
  int32_t rate = -1;
  // The stream's exception must not leave the check: it becomes the answer 0.
  EXPECT_EQ(CheckExternalSoundFile(s, false, rate), 0);
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(s.Position(), 3);
}

TEST(CheckExternalSoundFile, TextsOfTheAnswers) {
  const std::u16string name = u"/snd/x.wav";
  // Codes 0, -8 and -9 share one text, and the accepted tags 1 and 49 give an empty one.
  const struct {
    int32_t code;
    const char16_t* text;
  } cases[] = {
      {-3, u"external file \"/snd/x.wav\" not found"},
      {0, u"external file \"/snd/x.wav\" has unknown audio format"},
      {-8, u"external file \"/snd/x.wav\" has unknown audio format"},
      {-9, u"external file \"/snd/x.wav\" has unknown audio format"},
      {-2, u"external file \"/snd/x.wav\" is not mono"},
      {-7, u"external file \"/snd/x.wav\" has zero sound length"},
      {-6, u"external file \"/snd/x.wav\" has incorrect sample rate: 12345"},
      {-1, u"external file \"/snd/x.wav\" has sample rate not 8000 hz"},
      {-4, u"external file \"/snd/x.wav\" has too small sample rate"},
      {-5, u"external file \"/snd/x.wav\" has too big sample rate"},
      {1, u""},
      {49, u""},
  };
  for (const auto& c : cases) {
    // The rate is passed with every code, but only the text for -6 shows it.
    EXPECT_EQ(CheckExternalSoundFileText(c.code, name, 12345), c.text) << c.code;
  }
}

}  // namespace
