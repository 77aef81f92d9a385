// The stream converter: quality words to converters, the block geometry of
// capture and playback at every device rate, quality and factor, the level of
// a tone through each, and the failure texts.
#include "audio/resample/obx_zuv_audio_convert.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kRates[] = {10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                              24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(ZuvConverterTable, QualityWordsReachTheirConverters) {
  struct Case {
    const char16_t* text;
    TZUVAudioConvertQuality quality;
    TZUVConverterKind kind;
    int32_t param;
  };
  const Case cases[] = {
      {u"NONE", acq_NO, ck_Samplerate, SRC_ZERO_ORDER_HOLD},
      {u"N", acq_NO, ck_Samplerate, SRC_ZERO_ORDER_HOLD},
      {u"low", acq_LOW, ck_Samplerate, SRC_LINEAR},
      {u" medium ", acq_MEDIUM, ck_Resampler, 0},
      {u"H", acq_HIGH, ck_Samplerate, SRC_SINC_FASTEST},
      {u"7", acq_SUPER, ck_Resampler, 1},
      {u"S", acq_SUPER, ck_Resampler, 1},
      {u"SU", acq_SUPER, ck_Resampler, 1},
      {u"SUPERX", acq_SUPER, ck_Resampler, 1},
  };
  for (const Case& c : cases) {
    TZUVAudioConvertQuality q = acq_LOW;
    ASSERT_TRUE(ParseResampleQuality(c.text, q));
    EXPECT_EQ(q, c.quality);
    const TZUVConverterEntry e = ConverterForQuality(q);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Param, c.param);
  }
  for (const char16_t* bad : {u"X", u""}) {
    TZUVAudioConvertQuality q = acq_LOW;
    EXPECT_FALSE(ParseResampleQuality(bad, q));
    EXPECT_EQ(q, acq_LOW);
  }
  EXPECT_EQ(ConverterForQuality(static_cast<TZUVAudioConvertQuality>(5)).Kind, ck_None);
}

TEST(ZuvStreamConverter, OpensWithTheFloatRatio) {
  TZUVStreamConverter c;
  c.Open(acq_MEDIUM, 44100, 1, true);
  const double capture = static_cast<float>(8000.0 / 44100);
  EXPECT_EQ(c.Kind(), ck_Resampler);
  EXPECT_EQ(c.Ratio(), capture);
  EXPECT_NE(c.Ratio(), 8000.0 / 44100);  // not the double quotient
  ASSERT_NE(c.Resampler(), nullptr);
  EXPECT_EQ(c.Resampler()->minFactor, capture);
  EXPECT_EQ(c.Resampler()->maxFactor, capture);
  EXPECT_EQ(c.Resampler()->Nmult, 11);
  EXPECT_EQ(c.Resampler()->Xoff, 43);

  c.Open(acq_SUPER, 48000, 5, false);  // the previous one is closed first
  EXPECT_EQ(c.Ratio(), 6.0);
  EXPECT_EQ(c.Resampler()->Nmult, 35);
  EXPECT_EQ(c.EngineSamples(), 1600);
  EXPECT_EQ(c.DeviceFrames(), 9600);

  c.Open(acq_HIGH, 22050, 2, false);
  EXPECT_EQ(c.Kind(), ck_Samplerate);
  EXPECT_EQ(c.Resampler(), nullptr);
  EXPECT_NE(c.Samplerate(), nullptr);
  EXPECT_EQ(c.Ratio(), static_cast<double>(static_cast<float>(22050 / 8000.0)));
  EXPECT_EQ(c.Param(), SRC_SINC_FASTEST);

  c.Open(acq_HIGH, 8000, 1, true);  // the device rate is the engine's
  EXPECT_EQ(c.Kind(), ck_None);
  EXPECT_EQ(c.Samplerate(), nullptr);
  c.Close();
  c.Close();
  EXPECT_EQ(c.Kind(), ck_None);
}

// buffers buffers of a voice-band tone through c in its direction (capture
// when capture), concatenated.
std::vector<float> Through(TZUVStreamConverter& c, bool capture, int32_t buffers) {
  const int32_t inCount = capture ? c.DeviceFrames() : c.EngineSamples();
  const int32_t inRate = capture ? c.Rate() : 8000;
  std::vector<float> in(static_cast<size_t>(inCount));
  std::vector<float> out(static_cast<size_t>(capture ? c.EngineSamples() : c.DeviceFrames()));
  std::vector<float> all;
  int64_t n = 0;
  for (int32_t b = 0; b < buffers; ++b) {
    for (float& v : in) {
      const double t = static_cast<double>(n++) / inRate;
      v = static_cast<float>(9000 * std::sin(2 * kPi * 440 * t) +
                             4000 * std::sin(2 * kPi * 1900 * t));
    }
    const TZUVConvertResult r =
        capture ? c.Capture(in.data(), out.data()) : c.Playback(in.data(), out.data());
    EXPECT_TRUE(r.Ok);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST(ZuvStreamConverter, ReopenedGivesWhatANewOneGives) {
  struct Step {
    TZUVAudioConvertQuality quality;
    int32_t rate, factor;
    bool capture;
  };
  // One converter through the opens of a session, each left mid-stream;
  // every stream must come out as from a converter opened for it alone.
  const Step steps[] = {
      {acq_SUPER, 48000, 2, true},  {acq_SUPER, 48000, 2, false},  {acq_SUPER, 48000, 2, true},
      {acq_LOW, 44100, 1, false},   {acq_MEDIUM, 44100, 1, false}, {acq_SUPER, 11025, 5, true},
      {acq_MEDIUM, 22050, 3, true}, {acq_SUPER, 48000, 1, false},
  };
  TZUVStreamConverter c;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.quality << " " << s.rate << " x" << s.factor
                                    << (s.capture ? " capture" : " playback"));
    c.Open(s.quality, s.rate, s.factor, s.capture);
    TZUVStreamConverter alone;
    alone.Open(s.quality, s.rate, s.factor, s.capture);
    const std::vector<float> want = Through(alone, s.capture, 12);
    EXPECT_TRUE(Through(c, s.capture, 12) == want);
    EXPECT_EQ(c.Held(), alone.Held());
  }
  // Closed in between, as the audio thread does at a direction change.
  c.Close();
  EXPECT_EQ(c.Resampler(), nullptr);
  c.Open(acq_SUPER, 48000, 2, true);
  TZUVStreamConverter alone;
  alone.Open(acq_SUPER, 48000, 2, true);
  EXPECT_TRUE(Through(c, true, 12) == Through(alone, true, 12));
}

TEST(ZuvStreamConverter, RefusesWhatHasNoConverterOrGeometry) {
  TZUVStreamConverter c;
  EXPECT_EQ(ThrownText([&] { c.Open(static_cast<TZUVAudioConvertQuality>(9), 44100, 1, true); }),
            "Resample mode {3}");
  EXPECT_EQ(c.Kind(), ck_None);
  for (int32_t rate : {7000, 0, -8000, 96000}) {
    EXPECT_NE(ThrownText([&] { c.Open(acq_LOW, rate, 1, true); }), "(nothing raised)") << rate;
  }
  for (int32_t factor : {0, 6, -1}) {
    EXPECT_NE(ThrownText([&] { c.Open(acq_LOW, 16000, factor, false); }), "(nothing raised)");
  }
  std::vector<float> in(9600), out(9600);
  c.Open(acq_LOW, 8000, 1, true);
  EXPECT_EQ(ThrownText([&] { c.Capture(in.data(), out.data()); }), "Resample mode {4}");
  EXPECT_EQ(ThrownText([&] { c.Playback(in.data(), out.data()); }), "Resample mode {5}");
  EXPECT_EQ(ThrownText([&] { c.Playback(in.data(), out.data(), true); }), "Resample Mode{1}");
}

TEST(ZuvStreamConverter, ConverterErrorGivesSilenceAndItsText) {
  TZUVStreamConverter c;
  c.Open(acq_HIGH, 16000, 1, true);
  // Output overlapping the input: libsamplerate refuses the call.
  std::vector<float> buf(4000, 1234.0f);
  const TZUVConvertResult r = c.Capture(buf.data(), buf.data() + 100);
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Code, 0);
  EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.begin() + 420, [](float v) { return v == 0; }));
  const std::string text = src_strerror(r.Code);
  EXPECT_EQ(ConvertErrorMessage(ck_Samplerate, r.Code, cu_Capture), "CAPT: SRC_process2: " + text);
  EXPECT_EQ(ConvertErrorMessage(ck_Samplerate, r.Code, cu_Playback), "PLAY: SRC_process3: " + text);
  EXPECT_EQ(ConvertErrorMessage(ck_Samplerate, r.Code, cu_Silence), "SRC_process1: " + text);
  EXPECT_EQ(ConvertErrorMessage(ck_Resampler, 6, cu_Capture),
            "CAPT: resample_process: Invalid factor");
  EXPECT_EQ(ConvertErrorMessage(ck_Resampler, 1, cu_Playback),
            "PLAY: resample_process: Invalid handle");
  EXPECT_EQ(ConvertErrorMessage(ck_Resampler, 7, cu_Silence),
            "resample_process1: Output array overflow");
}

// 2000 blocks (80 s) of a 1-kHz cosine of peak 10000 through the converter
// of one quality, at every rate, both ways, factors 1 and 5. Checked per
// buffer: the output length, the zeros in front of a short output, and no
// input piling up; after the start: the tone's peak (largest sample). The
// filtering converters keep it within 1 %. The hold and linear converters do
// not band-limit: at 8000 Hz a 1-kHz tone has 8 samples a period, and with
// their one-frame lag the samples may straddle the crest (cos 22.5 deg =
// 0.924 for the hold converter, a little less where its picks jitter), so
// for them only "no gain" is exact and the loss is bounded.
class ZuvConvertGeometry : public testing::TestWithParam<TZUVAudioConvertQuality> {};

void RunStream(TZUVAudioConvertQuality quality, int32_t rate, int32_t factor, bool capture) {
  SCOPED_TRACE(testing::Message() << (capture ? "capture " : "playback ") << rate << " Hz, factor "
                                  << factor);
  TZUVStreamConverter c;
  c.Open(quality, rate, factor, capture);
  const int32_t inRate = capture ? rate : 8000;
  const int32_t inCount = capture ? c.DeviceFrames() : c.EngineSamples();
  const int32_t need = capture ? c.EngineSamples() : c.DeviceFrames();
  // A float ratio that equals the rate quotient gives whole buffers; an
  // inexact one may give one frame less now and then.
  const double exact = capture ? 8000.0 / rate : rate / 8000.0;
  const int32_t slack = (!capture && c.Ratio() != exact) ? 1 : 0;
  std::vector<float> in(static_cast<size_t>(inCount)), out(static_cast<size_t>(need));
  const int32_t buffers = 2000 / factor;
  float peak = 0;
  int64_t n = 0;
  for (int32_t b = 0; b < buffers; ++b) {
    for (float& v : in) v = static_cast<float>(10000 * std::cos(2 * kPi * 1000 * n++ / inRate));
    const TZUVConvertResult r =
        capture ? c.Capture(in.data(), out.data()) : c.Playback(in.data(), out.data());
    ASSERT_TRUE(r.Ok) << "buffer " << b;
    ASSERT_LE(r.Produced, need) << "buffer " << b;
    ASSERT_TRUE(
        std::all_of(out.begin(), out.begin() + (need - r.Produced), [](float v) { return v == 0; }))
        << "buffer " << b;
    // The front end holds back 2 x Xoff input frames of history, which a
    // first buffer may leave a few frames short of (SUPER, capture at
    // 25000 Hz, factor 5: 1580 then 1599 of 1600); from then on every
    // buffer is whole.
    if (b >= (ConverterForQuality(quality).Kind == ck_Resampler ? 2 : 1)) {
      ASSERT_GE(r.Produced, need - slack) << "buffer " << b;
      ASSERT_LE(c.Pending(), 2) << "buffer " << b;
    }
    // Past the filters' start the tone is steady.
    if (b * factor >= 3) {
      for (float v : out) peak = std::max(peak, std::fabs(v));
    }
  }
  EXPECT_LE(peak, 10100.0f);
  const bool filtering = ConverterForQuality(quality).Kind == ck_Resampler || quality == acq_HIGH;
  EXPECT_GE(peak, filtering ? 9900.0f : 9000.0f);
}

TEST_P(ZuvConvertGeometry, EveryRateBothWaysWholeBlocks) {
  for (int32_t rate : kRates) {
    for (int32_t factor : {1, 5}) {
      RunStream(GetParam(), rate, factor, true);
      RunStream(GetParam(), rate, factor, false);
    }
  }
}

TEST_P(ZuvConvertGeometry, PlaybackABlockAtATimeComesOutWhole) {
  // The audio thread hands the playback converter one block at a time, as
  // many as a write holds (speech goes out as it comes: 2 + 2 + 1 blocks of
  // a packet into buffers of two). Past the start, every block gives its
  // frames (no zero put into the sound), and the tone runs on through the
  // writes.
  for (int32_t rate : kRates) {
    SCOPED_TRACE(rate);
    TZUVStreamConverter c;
    c.Open(GetParam(), rate, 2, false);
    const int32_t need = DeviceBlockFrames(rate);
    const int32_t slack = c.Ratio() != rate / 8000.0 ? 1 : 0;
    std::vector<float> in(static_cast<size_t>(kEngineBlockSamples));
    std::vector<float> out(static_cast<size_t>(need));
    float peak = 0;
    int64_t n = 0;
    int64_t slipped_at_start = 0;
    for (int32_t block = 0; block < 1500; ++block) {
      if (block == 4) slipped_at_start = c.Slipped();
      for (float& v : in) v = static_cast<float>(10000 * std::cos(2 * kPi * 1000 * n++ / 8000));
      const TZUVConvertResult r = c.Playback(in.data(), out.data(), false, 1);
      ASSERT_TRUE(r.Ok) << "block " << block;
      ASSERT_LE(r.Produced, need) << "block " << block;
      if (block >= 4) {
        ASSERT_GE(r.Produced, need - slack) << "block " << block;
        for (float v : out) peak = std::max(peak, std::fabs(v));
      }
    }
    // The filter kit's running position drifts: a frame slipped in the
    // minute at most (calls of two blocks at 48000 Hz slip two a second).
    EXPECT_LE(c.Slipped() - slipped_at_start, 1);
    EXPECT_LE(peak, 10100.0f);
    const bool filtering =
        ConverterForQuality(GetParam()).Kind == ck_Resampler || GetParam() == acq_HIGH;
    EXPECT_GE(peak, filtering ? 9900.0f : 9000.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Qualities, ZuvConvertGeometry,
                         testing::Values(acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER));

TEST(ZuvStreamConverter, HoldConverterLosesNoInputAcrossBuffers) {
  // libsamplerate's hold converter leaves the last frame of the first buffer
  // untaken; it must come out at the start of the next buffer, or every
  // sample after it is one frame early and a gap of zeros opens.
  TZUVStreamConverter c;
  c.Open(acq_NO, 48000, 1, false);
  std::vector<float> in(320), out(1920), all;
  float next = 1;
  for (int b = 0; b < 4; ++b) {
    for (float& v : in) v = next++;
    const TZUVConvertResult r = c.Playback(in.data(), out.data());
    ASSERT_TRUE(r.Ok);
    all.insert(all.end(), out.end() - r.Produced, out.end());
  }
  // Runs of equal frames: every engine sample in turn, none skipped, each
  // held for 6 device frames (the first longer: the converter's lag).
  std::vector<std::pair<float, int>> runs;
  for (float v : all) {
    if (runs.empty() || runs.back().first != v) runs.push_back({v, 0});
    ++runs.back().second;
  }
  ASSERT_GE(runs.size(), 1270u);
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    ASSERT_EQ(runs[i].first, static_cast<float>(i + 1)) << i;
    if (i > 0) {
      ASSERT_EQ(runs[i].second, 6) << i;
    }
  }
}

TEST(ZuvStreamConverter, ShortFirstCaptureSitsBehindZeros) {
  // The front end's first buffer lacks the filter's delay: the tone starts
  // late in the block, behind silence, and the next buffer is whole.
  TZUVStreamConverter c;
  c.Open(acq_MEDIUM, 44100, 1, true);
  std::vector<float> in(1764, 5000.0f), out(320, -1.0f);
  TZUVConvertResult r = c.Capture(in.data(), out.data());
  ASSERT_TRUE(r.Ok);
  ASSERT_GT(r.Produced, 0);
  ASSERT_LT(r.Produced, 320);
  EXPECT_EQ(out[319 - r.Produced], 0.0f);
  EXPECT_NE(out[320 - r.Produced + 20], 0.0f);
  r = c.Capture(in.data(), out.data());
  EXPECT_EQ(r.Produced, 320);
  EXPECT_NEAR(out[160], 5000.0f, 5.0f);
}

}  // namespace

// A stream that runs for more than ten hours at the rates whose float ratio
// is furthest above the exact quotient (capture at 15000 Hz) or below it
// (playback at 11025 Hz): no buffer fails, every buffer keeps its length,
// and what the converter holds back never grows past kMaxHeldFrames. Above
// the exact ratio the surplus is slipped a frame at a time; without that the
// front end's held output grows by about a sample an hour until it stops
// taking whole buffers of input, and libsamplerate's left-over input grows
// as latency.
struct LongRunCase {
  TZUVAudioConvertQuality Quality;
  int32_t Rate;
  bool Capture;
  bool Slips;  // above the exact ratio: frames must be slipped
};

class ZuvConvertLongRun : public testing::TestWithParam<LongRunCase> {};

TEST_P(ZuvConvertLongRun, HeldLagStaysBoundedForTenHours) {
  const LongRunCase p = GetParam();
  constexpr int32_t kFactor = 5;
  constexpr double kHours = 10.5;
  TZUVStreamConverter c;
  c.Open(p.Quality, p.Rate, kFactor, p.Capture);
  const double exact = p.Capture ? 8000.0 / p.Rate : p.Rate / 8000.0;
  ASSERT_EQ(c.Ratio() > exact, p.Slips);
  const int32_t inCount = p.Capture ? c.DeviceFrames() : c.EngineSamples();
  const int32_t need = p.Capture ? c.EngineSamples() : c.DeviceFrames();
  // One second of a 440-Hz tone, replayed.
  const int32_t inRate = p.Capture ? p.Rate : 8000;
  std::vector<float> tone(static_cast<size_t>(inRate + inCount));
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(8000 * std::sin(2 * kPi * 440 * static_cast<double>(i) / inRate));
  }
  std::vector<float> out(static_cast<size_t>(need));
  const int64_t buffers = static_cast<int64_t>(kHours * 3600 * 25 / kFactor);
  int32_t maxHeld = 0;
  int64_t at = 0;
  for (int64_t b = 0; b < buffers; ++b) {
    const float* in = tone.data() + at;
    at = (at + inCount) % inRate;
    const TZUVConvertResult r = p.Capture ? c.Capture(in, out.data()) : c.Playback(in, out.data());
    if (!r.Ok || r.Produced > need || c.Held() > kMaxHeldFrames) {
      FAIL() << "buffer " << b << ": ok " << r.Ok << ", produced " << r.Produced << ", held "
             << c.Held();
    }
    maxHeld = std::max(maxHeld, c.Held());
  }
  if (p.Slips) {
    EXPECT_GT(c.Slipped(), 0);
    // About one frame per hour or two, never a run of them.
    EXPECT_LT(c.Slipped(), 40);
  } else {
    EXPECT_EQ(c.Slipped(), 0);
  }
  EXPECT_LE(maxHeld, kMaxHeldFrames);
}

std::string LongRunName(const testing::TestParamInfo<LongRunCase>& info) {
  static const char* const kQuality[] = {"None", "Low", "Medium", "High", "Super"};
  return std::string(kQuality[info.param.Quality]) + std::to_string(info.param.Rate) +
         (info.param.Capture ? "Capture" : "Playback");
}

INSTANTIATE_TEST_SUITE_P(WorstRates, ZuvConvertLongRun,
                         testing::Values(LongRunCase{acq_MEDIUM, 15000, true, true},
                                         LongRunCase{acq_LOW, 15000, true, true},
                                         LongRunCase{acq_LOW, 11025, false, false}),
                         LongRunName);
