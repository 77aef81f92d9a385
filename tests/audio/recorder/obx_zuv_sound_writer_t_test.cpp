// The recorder's WAV header, and the text form of the recording direction
// as [Recorder] Direction is read.
#include "audio/recorder/obx_zuv_sound_writer_t.h"

#include <gtest/gtest.h>

#include <string>

#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

TEST(SoundWriterHeader, PcmMono8000WithBothSizes) {
  uint8_t h[kSoundWriterHeaderSize];
  SoundWriterWavHeader(h, 1956, 1920);
  // The pieces with zero bytes are built with an explicit length, as a plain literal would end at
  // its first zero. Numbers are stored low byte first: 1956 is 0x07A4 and becomes A4 07 00 00,
  // 1920 is 0x0780 and becomes 80 07 00 00.
  const std::string want = std::string("RIFF\xA4\x07\x00\x00", 8) + "WAVE" + "fmt " +
                           std::string("\x10\x00\x00\x00\x01\x00\x01\x00", 8) +
                           std::string("\x40\x1F\x00\x00\x80\x3E\x00\x00", 8) +
                           std::string("\x02\x00\x10\x00", 4) + "data" +
                           std::string("\x80\x07\x00\x00", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), sizeof h), want);

  // Four different bytes show the byte order and that the top bit survives.
  SoundWriterWavHeader(h, 0xA1B2C3D4u, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h) + 4, 4), "\xD4\xC3\xB2\xA1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h) + 40, 4), std::string(4, '\0'));
}

TEST(SoundWriterDirection, TextForms) {
  struct Case {
    const char16_t* text;
    bool ok;
    TZUVRecorderDirection direction;
  };
  const Case cases[] = {
      {u"s", true, frd_SERVER},    {u"Server", true, frd_SERVER}, {u"b", true, frd_BOTH},
      {u"radio", true, frd_RADIO}, {u"", false, frd_BOTH},        {u"X", false, frd_BOTH},
  };
  for (const Case& c : cases) {
    const std::string shown = UnicodeToUtf8Iconv(c.text);
    // The parsed value is compared only on success; text that cannot be parsed must make
    // RecorderDirectionFromText fall back to frd_BOTH.
    TZUVRecorderDirection d = frd_RADIO;
    EXPECT_EQ(ParseRecorderDirection(c.text, d), c.ok) << shown;
    if (c.ok) {
      EXPECT_EQ(d, c.direction) << shown;
    }
    EXPECT_EQ(RecorderDirectionFromText(c.text), c.direction) << shown;
  }
  // Pins the numbers behind the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(frd_BOTH), 0);
  EXPECT_EQ(static_cast<int>(frd_SERVER), 1);
  EXPECT_EQ(static_cast<int>(frd_RADIO), 2);
}

}  // namespace
