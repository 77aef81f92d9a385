// The high-pass filter measured with sines and DC (its response is the one
// of a Butterworth high-pass of the designed order through the bilinear
// transform), the decibel helpers and the test-tone table.
#include "audio/dsp/obx_hpf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> Sine(double hz, double amplitude, int samples) {
  std::vector<float> v(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i)
    v[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / 8000.0));
  return v;
}

double Rms(const std::vector<float>& v, size_t from) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(v.size() - from));
}

// Filters the signal in 320-sample blocks, as the engine does.
std::vector<float> Filter(THpfState& st, std::vector<float> v) {
  for (size_t i = 0; i < v.size(); i += 320) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(320, v.size() - i));
    RunHighPass(st, v.data() + i, v.data() + i, n);
  }
  return v;
}

THpfState Designed(int32_t order, int32_t cutoff) {
  THpfDesign d;
  DesignHighPass(d, order, cutoff);
  THpfState st;
  HpfInitState(st, d);
  return st;
}

TEST(HpfDesign, OrderClampedToWholeSections) {
  struct Case {
    int32_t order, want_order, want_sections;
  };
  const Case cases[] = {{-1, 5, 2},   {3, 5, 2},    {5, 5, 2},    {6, 6, 3},
                        {39, 39, 19}, {40, 40, 20}, {41, 40, 20}, {1000, 40, 20}};
  for (const Case& c : cases) {
    THpfDesign d;
    DesignHighPass(d, c.order, 300);
    EXPECT_EQ(d.Order, c.want_order) << c.order;
    EXPECT_EQ(d.Sections, c.want_sections) << c.order;
    EXPECT_EQ(d.Cutoff, 300);
    EXPECT_FALSE(d.GainActive);
  }
}

// Gains of the order-40 filter at 300 Hz: flat in the voice band, -24 dB
// just below the cutoff, nothing left of hum and rumble.
TEST(HpfResponse, SinesThroughOrder40At300Hz) {
  struct Case {
    double hz;
    double min_db, max_db;
  };
  const Case cases[] = {
      {1000, -0.1, 0.1}, {3000, -0.1, 0.1}, {400, -0.1, 0.1}, {280, -25, -23}, {200, -400, -120},
  };
  for (const Case& c : cases) {
    THpfState st = Designed(40, 300);
    const std::vector<float> in = Sine(c.hz, 10000, 16000);
    const std::vector<float> out = Filter(st, in);
    // The last second, long after the ringing of the steep edge has died.
    const double db = 20 * std::log10(Rms(out, 8000) / Rms(in, 8000));
    EXPECT_GE(db, c.min_db) << c.hz << " Hz";
    EXPECT_LE(db, c.max_db) << c.hz << " Hz";
  }
}

TEST(HpfResponse, CutoffFollowsTheSetting) {
  // Order 10 at 500 Hz: -3 dB at the cutoff, well down an octave below.
  THpfState st = Designed(10, 500);
  std::vector<float> in = Sine(500, 10000, 16000);
  EXPECT_NEAR(20 * std::log10(Rms(Filter(st, in), 8000) / Rms(in, 8000)), -3.01, 0.05);
  st = Designed(10, 500);
  in = Sine(250, 10000, 16000);
  EXPECT_LT(20 * std::log10(Rms(Filter(st, in), 8000) / Rms(in, 8000)), -55);
}

TEST(HpfResponse, DcDiesWithinASecond) {
  for (int32_t order : {5, 40}) {
    THpfState st = Designed(order, 300);
    const std::vector<float> out = Filter(st, std::vector<float>(8000, 1000.0f));
    // The step passes first.
    float first = 0;
    for (size_t i = 0; i < 800; ++i) first = std::max(first, std::fabs(out[i]));
    EXPECT_GT(first, 100.0f) << order;
    for (size_t i = 7680; i < out.size(); ++i) ASSERT_LT(std::fabs(out[i]), 1e-6f) << order;
  }
}

TEST(HpfRun, InPlaceEqualsOutOfPlaceAndHistoryCarriesOver) {
  const std::vector<float> in = Sine(700, 8000, 960);
  THpfState a = Designed(40, 350);
  THpfState b = Designed(40, 350);
  std::vector<float> inplace = in;
  std::vector<float> out(in.size(), -1.0f);
  for (size_t i = 0; i < in.size(); i += 320) {
    RunHighPass(a, inplace.data() + i, inplace.data() + i, 320);
    RunHighPass(b, in.data() + i, out.data() + i, 320);
  }
  EXPECT_EQ(0, std::memcmp(inplace.data(), out.data(), out.size() * sizeof(float)));

  // One call over all samples gives what the blocks gave.
  THpfState c = Designed(40, 350);
  std::vector<float> whole(in.size());
  RunHighPass(c, in.data(), whole.data(), static_cast<int32_t>(in.size()));
  EXPECT_EQ(0, std::memcmp(whole.data(), out.data(), out.size() * sizeof(float)));

  // An empty or negative count touches nothing.
  float x = 5.0f;
  RunHighPass(c, &x, &x, 0);
  RunHighPass(c, &x, &x, -3);
  EXPECT_EQ(x, 5.0f);
}

TEST(HpfRun, GainAppliedOnlyWhenNotUnity) {
  const std::vector<float> in = Sine(1000, 5000, 320);
  THpfState plain = Designed(20, 300);
  THpfState unity = Designed(20, 300);
  THpfState twice = Designed(20, 300);
  HpfSetGain(unity, 1.0);
  HpfSetGain(twice, 2.0);
  EXPECT_FALSE(unity.GainActive);
  EXPECT_TRUE(twice.GainActive);
  std::vector<float> p(320), u(320), t(320);
  RunHighPass(plain, in.data(), p.data(), 320);
  RunHighPass(unity, in.data(), u.data(), 320);
  RunHighPass(twice, in.data(), t.data(), 320);
  for (size_t i = 0; i < 320; ++i) {
    ASSERT_EQ(u[i], p[i]) << i;
    ASSERT_EQ(t[i], 2.0f * p[i]) << i;  // scaling by 2 is exact
  }
  // Re-initialising takes the design's gain (1.0) and clears the history.
  THpfDesign d;
  DesignHighPass(d, 20, 300);
  HpfInitState(twice, d);
  EXPECT_FALSE(twice.GainActive);
  RunHighPass(twice, in.data(), t.data(), 320);
  EXPECT_EQ(0, std::memcmp(t.data(), p.data(), sizeof(float) * 320));
  HpfDone(twice);
}

TEST(Decibels, DbToLinear) {
  EXPECT_DOUBLE_EQ(DbToLinear(0), 1.0);
  EXPECT_NEAR(DbToLinear(20), 10.0, 1e-12);
  EXPECT_NEAR(DbToLinear(60), 1000.0, 1e-9);
  EXPECT_NEAR(DbToLinear(-6.0206), 0.5, 1e-5);
  EXPECT_NEAR(PowerExpLn(2, 3), 9.0, 1e-12);
  EXPECT_NEAR(PowerExpLn(0.5, 16), 4.0, 1e-12);
}

TEST(ToneTable, OneBlockOfTheToneAtFullScale) {
  TToneTable t;
  BuildToneTable(t, 48000, 1000, 1.0f);
  EXPECT_EQ(t.Length, 1920);
  EXPECT_EQ(t.Samples[0], 0);
  EXPECT_EQ(*std::max_element(t.Samples, t.Samples + t.Length), 32767);
  EXPECT_EQ(*std::min_element(t.Samples, t.Samples + t.Length), -32767);
  EXPECT_EQ(t.Samples[12], 32767);  // a quarter period of 48 samples
  for (int i = 0; i < t.Length; ++i) {
    const double want = std::sin(2 * kPi * 1000.0 * i / 48000.0) * 32767.0;
    ASSERT_NEAR(t.Samples[i], want, 1.0) << i;
  }

  // Within 0.001 of the built amplitude: kept as it was.
  BuildToneTable(t, 48000, 1000, 1.0005f);
  EXPECT_EQ(t.Amplitude, 1.0f);
  EXPECT_EQ(t.Samples[12], 32767);
  // Any other change rebuilds.
  BuildToneTable(t, 48000, 1000, 0.5f);
  EXPECT_EQ(t.Samples[12], 16383);
  BuildToneTable(t, 8000, 1000, 0.5f);
  EXPECT_EQ(t.Length, 320);
  EXPECT_EQ(t.Samples[2], 16383);  // period of 8 samples
  BuildToneTable(t, 8000, 2000, 0.5f);
  EXPECT_EQ(t.Samples[1], 16383);
  EXPECT_EQ(t.Samples[2], 0);
}

TEST(ToneTable, OddRatesAndAmplitudes) {
  TToneTable t;
  BuildToneTable(t, 11025, 1000, 1.0f);
  EXPECT_EQ(t.Length, 441);
  // Above full scale the peaks clip to +-32767, never -32768.
  BuildToneTable(t, 8000, 1000, 3.0f);
  EXPECT_EQ(*std::min_element(t.Samples, t.Samples + t.Length), -32767);
  EXPECT_EQ(*std::max_element(t.Samples, t.Samples + t.Length), 32767);
  // Outside the card's rates: bounded, never beyond the table.
  BuildToneTable(t, 96000, 1000, 1.0f);
  EXPECT_EQ(t.Length, kToneTableMax);
  BuildToneTable(t, 7, 1000, 1.0f);
  EXPECT_EQ(t.Length, 0);
  BuildToneTable(t, 8000, 1000, std::nanf(""));
  EXPECT_EQ(t.Length, 320);
  for (int i = 0; i < t.Length; ++i) ASSERT_EQ(t.Samples[i], 0);
}

}  // namespace
