/*
 * Checks by tables of inputs and expected results how audio setting texts and numbers become
 * usable values: escapes, quoting, sample rates, abbreviated words and the ranges of the numeric
 * settings. Most tests keep their rows in a local Case array and run one loop over it, so a new
 * boundary is normally one more row. The failure message has to name the input, because the loop
 * reports the same source line whichever row failed. The tests share no state and may run alone or
 * in any order.
 */
#include "config/types/obx_zuv_audio_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

// Failure messages are narrow streams, so UTF-16 inputs go through this conversion to be readable
// there.
std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

TEST(ZuvUnescapeSetting, EscapesOfDeviceNames) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"", u""},           {u"hw:1", u"hw:1"},
      {u"a\\\\b", u"a\\b"}, {u"a\\gb", u"a\ab"},
      {u"a\\sb", u"a b"},   {u"a\\tb", u"a\tb"},
      {u"a\\qb", u"ab"},  // unknown escape: both dropped
      {u"a\\Sb", u"ab"},  // escapes are lower-case
      {u"ab\\", u"ab"},   // a final backslash ends the copy
      {u"\\s\\s", u"  "},   {u"\\\\\\s", u"\\ "},
      {u"x\\\\", u"x\\"},   {u"K\u00f6ln\\s1", u"K\u00f6ln 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeSetting(c.in), c.out) << Utf8(c.in);
}

TEST(ZuvSampleRates, ExactlyTheSeventeenRatesOfTheCard) {
  const int32_t good[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                          24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};
  for (int32_t r : good) EXPECT_TRUE(IsValidSampleRate(r)) << r;
  // Near misses one off a listed rate, higher multiples of 48000, zero, a negated good rate and
  // both ends of int32_t: the check must compare with the list, not test a range.
  const int32_t bad[] = {0,
                         -8000,
                         7,
                         7999,
                         8001,
                         44099,
                         44101,
                         96000,
                         192000,
                         11024,
                         48001,
                         std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max()};
  for (int32_t r : bad) EXPECT_FALSE(IsValidSampleRate(r)) << r;
  // Every rate gives a whole, non-empty 40-ms block.
  for (int32_t r : good) {
    // A second holds 25 blocks of 40 ms. 11025 is the odd-looking case: 11025 / 25 = 441 samples,
    // still without a remainder.
    EXPECT_EQ(r % 25, 0) << r;
    EXPECT_GT(r / 25, 0) << r;
  }
}

TEST(ZuvResampleQuality, NumbersClampedWordsAbbreviated) {
  struct Case {
    const char16_t* text;
    bool ok;
    TZUVAudioConvertQuality q;
  };
  // Numbers outside 0 to 4 move to the nearer end, even 99999999999, which does not fit in 32
  // bits. Words match in either case, may be cut short ("lo") or run on ("SUPERB"), and may have
  // blanks around them. "LX" fails because its second letter departs from LOW, and "1.5" is
  // neither a whole number nor a word.
  const Case cases[] = {
      {u"0", true, acq_NO},         {u"4", true, acq_SUPER},
      {u"9", true, acq_SUPER},      {u"-3", true, acq_NO},
      {u" 2 ", true, acq_MEDIUM},   {u"99999999999", true, acq_SUPER},
      {u"NONE", true, acq_NO},      {u"n", true, acq_NO},
      {u"lo", true, acq_LOW},       {u"Medium", true, acq_MEDIUM},
      {u"H", true, acq_HIGH},       {u"s", true, acq_SUPER},
      {u"SUPERB", true, acq_SUPER}, {u" super ", true, acq_SUPER},
      {u"", false, acq_HIGH},       {u"ULTRA", false, acq_HIGH},
      {u"LX", false, acq_HIGH},     {u"1.5", false, acq_HIGH},
  };
  for (const Case& c : cases) {
    // Set before each parse, so the rows with ok == false, which expect acq_HIGH, show that a
    // failed parse leaves the caller's variable as it was.
    TZUVAudioConvertQuality q = acq_HIGH;
    EXPECT_EQ(ParseResampleQuality(c.text, q), c.ok) << Utf8(c.text);
    EXPECT_EQ(q, c.q) << Utf8(c.text);
    EXPECT_EQ(ResampleQualityOrDefault(c.text, acq_HIGH), c.q) << Utf8(c.text);
  }
  // A default other than acq_HIGH shows that the fallback comes from the argument and is not a
  // fixed value.
  EXPECT_EQ(ResampleQualityOrDefault(u"?", acq_LOW), acq_LOW);
}

TEST(ZuvAudioClamps, IntegerBoundaries) {
  using Fn = int32_t (*)(int32_t);
  struct Case {
    const char* name;
    Fn fn;
    int32_t in;
    int32_t want;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // A negative input does not mean the same for each function. HpfOrder answers 40, its upper
  // limit, and HpfFreq 300, its lower one; DtmfSilence answers 800, a value inside its range.
  // DeviceLatency keeps -1 as a value of its own and folds lower numbers into it, while OutDelay
  // treats negatives as ordinary numbers down to -1000. Zero is clamped like any other number, so
  // HpfOrder turns 0 into 5 but -1 into 40.
  const Case cases[] = {
      {"HpfOrder", NormHpfOrder, kMin, 40},
      {"HpfOrder", NormHpfOrder, -1, 40},
      {"HpfOrder", NormHpfOrder, 0, 5},
      {"HpfOrder", NormHpfOrder, 4, 5},
      {"HpfOrder", NormHpfOrder, 5, 5},
      {"HpfOrder", NormHpfOrder, 40, 40},
      {"HpfOrder", NormHpfOrder, 41, 40},
      {"HpfFreq", NormHpfFreq, -5, 300},
      {"HpfFreq", NormHpfFreq, 299, 300},
      {"HpfFreq", NormHpfFreq, 300, 300},
      {"HpfFreq", NormHpfFreq, 500, 500},
      {"HpfFreq", NormHpfFreq, 501, 500},
      {"DtmfSilence", NormDtmfSilenceThreshold, -1, 800},
      {"DtmfSilence", NormDtmfSilenceThreshold, 0, 0},
      {"DtmfSilence", NormDtmfSilenceThreshold, 32767, 32767},
      {"DtmfSilence", NormDtmfSilenceThreshold, 32768, 32767},
      {"DtmfQuality", NormDtmfQualityThreshold, -1, 25},
      {"DtmfQuality", NormDtmfQualityThreshold, 0, 5},
      {"DtmfQuality", NormDtmfQualityThreshold, 4, 5},
      {"DtmfQuality", NormDtmfQualityThreshold, 100, 100},
      {"DtmfQuality", NormDtmfQualityThreshold, 101, 100},
      {"DtmfFactor", NormDtmfFactor, -1, 1},
      {"DtmfFactor", NormDtmfFactor, 0, 1},
      {"DtmfFactor", NormDtmfFactor, 20, 20},
      {"DtmfFactor", NormDtmfFactor, 21, 20},
      {"DeviceLatency", NormDeviceLatency, kMin, -1},
      {"DeviceLatency", NormDeviceLatency, -1, -1},
      {"DeviceLatency", NormDeviceLatency, 0, 0},
      {"DeviceLatency", NormDeviceLatency, 2000, 2000},
      {"DeviceLatency", NormDeviceLatency, kMax, 2000},
      {"OutDelay", NormOutDelayConst, kMin, -1000},
      {"OutDelay", NormOutDelayConst, -1000, -1000},
      {"OutDelay", NormOutDelayConst, -1, -1},
      {"OutDelay", NormOutDelayConst, 1000, 1000},
      {"OutDelay", NormOutDelayConst, 1001, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << "(" << c.in << ")";
}

TEST(ZuvAudioNormalisers, IntegerBoundaries) {
  using Fn = int32_t (*)(int32_t);
  struct Case {
    const char* name;
    Fn fn;
    int32_t in;
    int32_t want;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // In these rows a negative input selects a default (90, 2, 50, 1200, 2) and other inputs are
  // clamped. AgcMode clamps only its low byte, to 7, and keeps bits 8 to 15: 0x213 has the low
  // byte 0x13 = 19, which becomes 7, giving 0x207. kMax loses its upper 16 bits and ends as
  // 0xFF07.
  const Case cases[] = {
      {"AgcLevel", NormAgcLevel, kMin, 90},
      {"AgcLevel", NormAgcLevel, -1, 90},
      {"AgcLevel", NormAgcLevel, 0, 50},
      {"AgcLevel", NormAgcLevel, 49, 50},
      {"AgcLevel", NormAgcLevel, 50, 50},
      {"AgcLevel", NormAgcLevel, 95, 95},
      {"AgcLevel", NormAgcLevel, 96, 95},
      {"AgcMode", NormAgcMode, kMin, 2},
      {"AgcMode", NormAgcMode, -1, 2},
      {"AgcMode", NormAgcMode, 0, 0},
      {"AgcMode", NormAgcMode, 7, 7},
      {"AgcMode", NormAgcMode, 8, 7},
      {"AgcMode", NormAgcMode, 0x10, 7},  // the no-cap option sits in the low byte
      {"AgcMode", NormAgcMode, 0x85, 7},
      {"AgcMode", NormAgcMode, 0x213, 0x207},
      {"AgcMode", NormAgcMode, 0x703, 0x703},
      {"AgcMode", NormAgcMode, 0xFF05, 0xFF05},
      {"AgcMode", NormAgcMode, 0x10203, 0x203},  // bits above 15 dropped
      {"AgcMode", NormAgcMode, kMax, 0xFF07},
      {"AgcTimeConst", NormAgcTimeConst, -1, 50},
      {"AgcTimeConst", NormAgcTimeConst, 0, 5},
      {"AgcTimeConst", NormAgcTimeConst, 5, 5},
      {"AgcTimeConst", NormAgcTimeConst, 500, 500},
      {"AgcTimeConst", NormAgcTimeConst, 501, 500},
      {"OutBufferLimit", NormOutBufferLimitTime, kMin, 1200},
      {"OutBufferLimit", NormOutBufferLimitTime, -7, 1200},
      {"OutBufferLimit", NormOutBufferLimitTime, 0, 400},
      {"OutBufferLimit", NormOutBufferLimitTime, 399, 400},
      {"OutBufferLimit", NormOutBufferLimitTime, 3000, 3000},
      {"OutBufferLimit", NormOutBufferLimitTime, 3001, 3000},
      {"AudioFactor", NormAudioFactor, -1, 2},
      {"AudioFactor", NormAudioFactor, 0, 1},
      {"AudioFactor", NormAudioFactor, 1, 1},
      {"AudioFactor", NormAudioFactor, 5, 5},
      {"AudioFactor", NormAudioFactor, 9, 5},
      {"AudioFactor", NormAudioFactor, kMax, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << "(" << c.in << ")";

  // Only positive numbers switch on; -1 has no separate default here and counts as off.
  EXPECT_FALSE(NormAgcEnabled(kMin));
  EXPECT_FALSE(NormAgcEnabled(-1));
  EXPECT_FALSE(NormAgcEnabled(0));
  EXPECT_TRUE(NormAgcEnabled(1));
  EXPECT_TRUE(NormAgcEnabled(7));

  EXPECT_EQ(NormSampleRate(44100), 44100);
  EXPECT_EQ(NormSampleRate(-8000), 8000);
  EXPECT_EQ(NormSampleRate(0), 0);
  // The sign is dropped, and the magnitude of kMin is one more than int32_t can hold. The result
  // therefore needs a wider or unsigned type; negating within int32_t would overflow.
  EXPECT_EQ(NormSampleRate(kMin), 2147483648LL);
}

TEST(ZuvAudioNormalisers, FloatBoundaries) {
  using Fn = float (*)(float);
  struct Case {
    const char* name;
    Fn fn;
    float in;
    float want;
  };
  // NaN appears only as an input: it compares unequal even to itself, so EXPECT_EQ could never
  // accept it as a result.
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // For the threshold, zero selects 72, the top of the range, whereas a negative number is clamped
  // to 20, the bottom. NaN fails every ordered comparison, so it needs a defined answer of its
  // own: 0 for the gain and 72 for the threshold.
  const Case cases[] = {
      {"AgcMaxGain", NormAgcMaxGain, -0.5f, 0.0f},
      {"AgcMaxGain", NormAgcMaxGain, 0.0f, 0.0f},
      {"AgcMaxGain", NormAgcMaxGain, 20.5f, 20.5f},
      {"AgcMaxGain", NormAgcMaxGain, 60.0f, 60.0f},
      {"AgcMaxGain", NormAgcMaxGain, 60.5f, 60.0f},
      {"AgcMaxGain", NormAgcMaxGain, kInf, 60.0f},
      {"AgcMaxGain", NormAgcMaxGain, kNaN, 0.0f},
      {"AgcThreshold", NormAgcThreshold, 0.0f, 72.0f},
      {"AgcThreshold", NormAgcThreshold, -5.0f, 20.0f},
      {"AgcThreshold", NormAgcThreshold, 19.9f, 20.0f},
      {"AgcThreshold", NormAgcThreshold, 20.0f, 20.0f},
      {"AgcThreshold", NormAgcThreshold, 45.5f, 45.5f},
      {"AgcThreshold", NormAgcThreshold, 72.0f, 72.0f},
      {"AgcThreshold", NormAgcThreshold, 72.1f, 72.0f},
      {"AgcThreshold", NormAgcThreshold, -kInf, 20.0f},
      {"AgcThreshold", NormAgcThreshold, kNaN, 72.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << "(" << c.in << ")";
}

TEST(ZuvAudioNormalisers, AgcRecordFieldByField) {
  TAgcParams raw;  // nothing given
  TAgcNormParams n = NormAgcParams(true, raw);
  // Permission alone does not switch AGC on; the record must ask for it too. The other fields get
  // the same values as the -1 rows of the integer test, with 0 and 72 for the two floats.
  EXPECT_FALSE(n.Enabled);
  EXPECT_EQ(n.Level, 90);
  EXPECT_EQ(n.MaxGain, 0.0f);
  EXPECT_EQ(n.Mode, 2);
  EXPECT_EQ(n.TimeConst, 50);
  EXPECT_EQ(n.Threshold, 72.0f);

  raw.Enabled = 1;
  raw.Level = 120;
  raw.MaxGain = 75.0f;
  raw.Mode = 0x213;
  raw.TimeConst = 2;
  raw.Threshold = -5.0f;
  // Each number set above lies outside its range, so a field passed through unchanged would show:
  // 120 becomes 95, 75 becomes 60, 0x213 becomes 0x207, 2 becomes 5 and -5 becomes 20.
  n = NormAgcParams(true, raw);
  EXPECT_TRUE(n.Enabled);
  EXPECT_EQ(n.Level, 95);
  EXPECT_EQ(n.MaxGain, 60.0f);
  EXPECT_EQ(n.Mode, 0x207);
  EXPECT_EQ(n.TimeConst, 5);
  EXPECT_EQ(n.Threshold, 20.0f);
  // Not allowed: off whatever the settings say, the values still normalised.
  n = NormAgcParams(false, raw);
  EXPECT_FALSE(n.Enabled);
  EXPECT_EQ(n.Level, 95);
}

TEST(ZuvSettingTexts, QuoteIfBlankAndMarkers) {
  // Owning strings, not pointers as in the other tables, because the row with character 7 is
  // joined at run time and a pointer into that temporary would dangle.
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  // Blanks beyond ASCII count as well: U+00A0, U+0085 and U+3000 all cause quoting. The empty text
  // is quoted too, while a lone quote mark is neither wrapped nor escaped.
  const Case cases[] = {
      {u"", u"\"\""},
      {u"hw:1,0", u"hw:1,0"},
      {u"USB Audio", u"\"USB Audio\""},
      {u"a\tb", u"\"a\tb\""},
      {std::u16string(u"a") + char16_t(7), std::u16string(u"\"a") + char16_t(7) + u"\""},
      {u"x\u00a0y", u"\"x\u00a0y\""},
      {u"x\u0085", u"\"x\u0085\""},
      {u"\u3000", u"\"\u3000\""},
      {u"K\u00f6ln!", u"K\u00f6ln!"},  // only blanks and controls quote
      {u"\"", u"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfBlank(c.in), c.out) << Utf8(c.in);
  // The readers hand out values, never markers: the value comes back whole.
  for (const char16_t* v : {u"", u" pulse ", u"ALSA:default"}) EXPECT_EQ(StripValueMarker(v), v);
}

TEST(ZuvAudioClamps, HpfGainK) {
  struct Case {
    float in;
    float want;
  };
  // Zero, negatives and NaN give the neutral-looking 1, but a tiny positive value is clamped
  // instead: 0.001 becomes 0.01.
  const Case cases[] = {{-1.0f, 1.0f},
                        {0.0f, 1.0f},
                        {0.001f, 0.01f},
                        {0.01f, 0.01f},
                        {0.5f, 0.5f},
                        {100.0f, 100.0f},
                        {150.0f, 100.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                        {std::numeric_limits<float>::infinity(), 100.0f}};
  for (const Case& c : cases) EXPECT_EQ(NormHpfGainK(c.in), c.want) << c.in;
}

TEST(ZuvRecorderDirection, Words) {
  struct Case {
    const char16_t* text;
    bool ok;
    TZUVRecorderDirection d;
  };
  // Case is ignored and both "b" and "RADIOS" are accepted, but unlike the quality words a leading
  // blank makes the text invalid.
  const Case cases[] = {
      {u"BOTH", true, frd_BOTH}, {u"b", true, frd_BOTH},      {u"server", true, frd_SERVER},
      {u"S", true, frd_SERVER},  {u"Radio", true, frd_RADIO}, {u"RADIOS", true, frd_RADIO},
      {u"", false, frd_RADIO},   {u" S", false, frd_RADIO},   {u"X", false, frd_RADIO},
  };
  for (const Case& c : cases) {
    // Starts at a value other than frd_BOTH, so that a failed parse, which leaves d alone, can be
    // told from the fallback of RecorderDirectionFromText.
    TZUVRecorderDirection d = frd_RADIO;
    EXPECT_EQ(ParseRecorderDirection(c.text, d), c.ok) << Utf8(c.text);
    EXPECT_EQ(d, c.d) << Utf8(c.text);
    EXPECT_EQ(RecorderDirectionFromText(c.text), c.ok ? c.d : frd_BOTH) << Utf8(c.text);
  }
}

}  // namespace
