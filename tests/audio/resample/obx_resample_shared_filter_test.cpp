// The filter table of a quality is designed once and shared: converters of
// one quality use the same table and give the same output as one alone, a
// table equal to a freshly designed one; another quality has its own table;
// converters opened at once on several threads share one table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/resample/obx_lrs_filterkit.h"
#include "audio/resample/obx_resample.h"
#include "audio/resample/obx_zuv_audio_convert.h"
#include "config/types/obx_zuv_audio_settings.h"

namespace {

namespace zr = zuvresample;

constexpr double kPi = 3.14159265358979323846;

// buffers playback buffers of a chirp-ish tone through c, concatenated.
std::vector<float> Play(TZUVStreamConverter& c, int32_t buffers, int64_t start = 0) {
  std::vector<float> in(static_cast<size_t>(c.EngineSamples()));
  std::vector<float> out(static_cast<size_t>(c.DeviceFrames()));
  std::vector<float> all;
  int64_t n = start;
  for (int32_t b = 0; b < buffers; ++b) {
    for (float& v : in) {
      v = static_cast<float>(8000 * std::sin(2 * kPi * (300 + (n % 8000) / 4) * n / 8000.0));
      ++n;
    }
    const TZUVConvertResult r = c.Playback(in.data(), out.data());
    EXPECT_TRUE(r.Ok);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// The table as the design routine gives it, built here on its own.
void ExpectEqualsFreshDesign(const zr::TResampleFilter& f, int32_t nwing) {
  std::vector<double> c(static_cast<size_t>(nwing));
  lrsLpFilter(c.data(), nwing, 0.45, 6.0, 4096);
  ASSERT_EQ(f.Imp.size(), static_cast<size_t>(nwing));
  ASSERT_EQ(f.ImpD.size(), static_cast<size_t>(nwing));
  for (int32_t i = 0; i < nwing; ++i) {
    ASSERT_EQ(f.Imp[i], static_cast<float>(c[i])) << i;
    const float d = i + 1 < nwing ? static_cast<float>(c[i + 1]) - static_cast<float>(c[i])
                                  : -static_cast<float>(c[i]);
    ASSERT_EQ(f.ImpD[i], d) << i;
  }
}

TEST(ResampleSharedFilter, ConvertersOfOneQualityMatchOneAlone) {
  for (TZUVAudioConvertQuality q : {acq_MEDIUM, acq_SUPER}) {
    SCOPED_TRACE(static_cast<int>(q));
    std::vector<float> alone;
    {
      TZUVStreamConverter c;
      c.Open(q, 48000, 2, false);
      alone = Play(c, 40);
    }
    // Two at once, run turn about on the same input.
    TZUVStreamConverter a;
    TZUVStreamConverter b;
    a.Open(q, 48000, 2, false);
    b.Open(q, 48000, 2, false);
    ASSERT_NE(a.Resampler(), nullptr);
    EXPECT_EQ(a.Resampler()->Filter, b.Resampler()->Filter);
    std::vector<float> outA;
    std::vector<float> outB;
    for (int32_t i = 0; i < 40; ++i) {
      const std::vector<float> x = Play(a, 1, int64_t{i} * a.EngineSamples());
      const std::vector<float> y = Play(b, 1, int64_t{i} * b.EngineSamples());
      outA.insert(outA.end(), x.begin(), x.end());
      outB.insert(outB.end(), y.begin(), y.end());
    }
    ASSERT_EQ(outA.size(), alone.size());
    EXPECT_TRUE(outA == alone);
    EXPECT_TRUE(outB == alone);
    ExpectEqualsFreshDesign(*a.Resampler()->Filter,
                            q == acq_SUPER ? zr::kResampleNwingHigh : zr::kResampleNwingNormal);
  }
}

TEST(ResampleSharedFilter, AQualityChangeTakesThatQualitysTable) {
  TZUVStreamConverter c;
  c.Open(acq_MEDIUM, 44100, 1, false);
  const std::shared_ptr<const zr::TResampleFilter> medium = c.Resampler()->Filter;
  c.Open(acq_SUPER, 44100, 1, false);
  const std::shared_ptr<const zr::TResampleFilter> super = c.Resampler()->Filter;
  ASSERT_NE(medium, nullptr);
  ASSERT_NE(super, nullptr);
  EXPECT_NE(medium, super);
  EXPECT_EQ(medium->Imp.size(), static_cast<size_t>(zr::kResampleNwingNormal));
  EXPECT_EQ(super->Imp.size(), static_cast<size_t>(zr::kResampleNwingHigh));
  const std::vector<float> afterChange = Play(c, 20);

  TZUVStreamConverter alone;
  alone.Open(acq_SUPER, 44100, 1, false);
  EXPECT_TRUE(Play(alone, 20) == afterChange);
  // Back to the first quality: its table again, not a new one.
  c.Open(acq_MEDIUM, 44100, 1, false);
  EXPECT_EQ(c.Resampler()->Filter, medium);
}

// Each test runs in its own process, so these opens race to design the
// table the first time.
TEST(ResampleSharedFilterThreaded, FirstOpensOnSeveralThreadsShareOneTable) {
  constexpr int kThreads = 4;
  std::vector<const zr::TResampleFilter*> seen(kThreads, nullptr);
  std::vector<std::vector<float>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &out] {
      TZUVStreamConverter c;
      c.Open(acq_SUPER, 48000, 1, t % 2 == 0);
      seen[static_cast<size_t>(t)] = c.Resampler()->Filter.get();
      if (t % 2 == 1) out[static_cast<size_t>(t)] = Play(c, 10);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
  EXPECT_TRUE(out[1] == out[3]);
  ExpectEqualsFreshDesign(*zr::resample_filter(true), zr::kResampleNwingHigh);
}

}  // namespace
