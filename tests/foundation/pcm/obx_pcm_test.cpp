/*
 * Checks the conversions between float samples and 16-bit PCM, with and without gain, and the peak
 * values they return. Float samples are on the 16-bit scale, so 32767.0 is full level. Single
 * values are tried at each place in a short block, longer blocks check the peak search, and a full
 * sweep checks that PCM to float and back loses nothing. Buffers are prefilled with marker values
 * so that skipped or stray writes show up.
 */
#include "foundation/pcm/obx_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct FloatCase {
  float in;
  int16_t out;
};

// Clip at +-32767, NaN to 0, everything else truncated toward zero.
const FloatCase kFloatCases[] = {
    {kNaN, 0},           {-kNaN, 0},          {kInf, 32767},       {-kInf, -32767},
    {32767.0f, 32767},   {-32767.0f, -32767}, {32767.5f, 32767},   {-32767.5f, -32767},
    {-32768.0f, -32767}, {40000.0f, 32767},   {-40000.0f, -32767}, {32766.9f, 32766},
    {-32766.9f, -32766}, {1.9f, 1},           {-1.9f, -1},         {-0.5f, 0},
    {0.0f, 0},
};

// The conversions work eight samples at a time with a scalar tail; every case
// is placed at each position of a 17-sample block so that both paths and
// every vector lane see it.
constexpr int kBlock = 17;

// Seventeen samples are two groups of eight plus one for the scalar tail.
TEST(Pcm, FloatToPcm16Table) {
  for (const FloatCase& c : kFloatCases) {
    for (int pos = 0; pos < kBlock; ++pos) {
      std::vector<float> in(kBlock, 5.0f);
      in[pos] = c.in;
      // 999 is not an expected result, so a sample that was never written is noticed.
      std::vector<int16_t> out(kBlock, 999);
      FloatToPcm16(in.data(), out.data(), kBlock);
      EXPECT_EQ(out[pos], c.out) << "input " << c.in << " at " << pos;
      for (int k = 0; k < kBlock; ++k) {
        if (k != pos) {
          ASSERT_EQ(out[k], 5);
        }
      }
    }
  }
}

TEST(Pcm, FloatToPcm16GainTable) {
  struct GainCase {
    float in;
    float gain;
    int16_t out;
  };
  // Gain 1 repeats the plain table; the others check that the product, not
  // the input, is clipped, and that NaN products (inf x 0, NaN gain) give 0.
  std::vector<GainCase> cases;
  // The plain table is reused so that both functions are held to the same clipping and truncation.
  for (const FloatCase& c : kFloatCases) cases.push_back({c.in, 1.0f, c.out});
  const GainCase more[] = {
      {1000.0f, 2.0f, 2000},     {-3000.0f, 2.0f, -6000}, {20000.0f, 2.0f, 32767},
      {-16383.9f, 2.0f, -32767}, {0.75f, 2.0f, 1},        {kInf, 0.0f, 0},
      {100.0f, kNaN, 0},         {100.0f, -kInf, -32767}, {-3.0f, -1.0f, 3},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));

  for (const GainCase& c : cases) {
    for (int pos = 0; pos < kBlock; ++pos) {
      // The other samples are 0 so that the peak is the case's own.
      std::vector<float> in(kBlock, 0.0f);
      // For a NaN or infinite gain the zero samples also give NaN products, which convert to 0 and
      // leave the peak alone.
      in[pos] = c.in;
      std::vector<int16_t> out(kBlock, 999);
      const int32_t peak = FloatToPcm16Gain(in.data(), out.data(), kBlock, c.gain);
      EXPECT_EQ(out[pos], c.out) << "input " << c.in << " gain " << c.gain << " at " << pos;
      // The peak is taken after gain, clipping and truncation: -16383.9 x 2 is clipped to -32767
      // and reports 32767.
      EXPECT_EQ(peak, std::abs(c.out)) << "input " << c.in << " gain " << c.gain << " at " << pos;
    }
  }
}

TEST(Pcm, FloatToPcm16GainExample) {
  const float in[] = {1000.0f, -3000.0f};
  int16_t out[2] = {};
  EXPECT_EQ(FloatToPcm16Gain(in, out, 2, 2.0f), 6000);
  EXPECT_EQ(out[0], 2000);
  EXPECT_EQ(out[1], -6000);
}

TEST(Pcm, PeakOverWholeBlock) {
  // 320 samples (a 40-ms block at 8000 Hz) with the loudest one in the tail,
  // then in the vector part.
  std::vector<float> in(323);
  // The ramp runs from -100 to 99, well below the peaks planted later.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 200) - 100.0f;
  std::vector<int16_t> out(in.size());
  in[321] = -12345.6f;
  EXPECT_EQ(FloatToPcm16Gain(in.data(), out.data(), 323, 1.0f), 12345);
  in[321] = 0.0f;
  in[17] = 23456.0f;
  EXPECT_EQ(FloatToPcm16Gain(in.data(), out.data(), 323, 1.0f), 23456);

  std::vector<int16_t> pcm(out.size(), 7);
  std::vector<float> back(out.size());
  pcm[300] = -32768;
  // The magnitude of -32768 does not fit in 16 bits, so the peak must be formed in a wider type.
  EXPECT_EQ(Pcm16ToFloatPeak(pcm.data(), back.data(), 323), 32768);
  pcm[300] = 7;
  pcm[3] = -32768;
  EXPECT_EQ(Pcm16ToFloatPeak(pcm.data(), back.data(), 323), 32768);
  pcm[3] = 32767;
  EXPECT_EQ(Pcm16ToFloatPeak(pcm.data(), back.data(), 323), 32767);
}

TEST(Pcm, Pcm16ToFloatTable) {
  const int16_t kSamples[] = {-32768, -32767, -1, 0, 1, 32767};
  for (const int16_t s : kSamples) {
    for (int pos = 0; pos < kBlock; ++pos) {
      std::vector<int16_t> in(kBlock, 0);
      in[pos] = s;
      // NaN compares unequal to everything, so an output that was not written fails the checks.
      std::vector<float> plain(kBlock, kNaN), gained(kBlock, kNaN), peaked(kBlock, kNaN);
      Pcm16ToFloat(in.data(), plain.data(), kBlock);
      Pcm16ToFloatGain(in.data(), gained.data(), kBlock, -0.5f);
      const int32_t peak = Pcm16ToFloatPeak(in.data(), peaked.data(), kBlock);
      EXPECT_EQ(plain[pos], static_cast<float>(s)) << s << " at " << pos;
      // Halving a 16-bit value is exact in float, so exact comparison is right here.
      EXPECT_EQ(gained[pos], static_cast<float>(s) * -0.5f) << s << " at " << pos;
      EXPECT_EQ(peaked[pos], static_cast<float>(s)) << s << " at " << pos;
      EXPECT_EQ(peak, s < 0 ? -static_cast<int32_t>(s) : s) << s << " at " << pos;
      EXPECT_EQ(plain[(pos + 1) % kBlock], 0.0f);
    }
  }
  const int16_t one[] = {-32768};
  float f = 0;
  EXPECT_EQ(Pcm16ToFloatPeak(one, &f, 1), 32768);
  EXPECT_EQ(f, -32768.0f);
}

TEST(Pcm, RoundTripIsExact) {
  std::vector<int16_t> all;
  // Starts at -32767 because the way back clips there; -32768 would return as -32767.
  for (int v = -32767; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
  std::vector<float> f(all.size());
  std::vector<int16_t> back(all.size());
  const int32_t n = static_cast<int32_t>(all.size());
  Pcm16ToFloat(all.data(), f.data(), n);
  FloatToPcm16(f.data(), back.data(), n);
  EXPECT_EQ(back, all);
}

TEST(Pcm, CountBelowOneTouchesNothing) {
  // Zero and negative counts must return a peak of 0 and leave both buffers untouched.
  for (const int32_t count : {0, -1, -100}) {
    float f[2] = {123.0f, 456.0f};
    int16_t s[2] = {11, 22};
    EXPECT_EQ(FloatToPcm16Gain(f, s, count, 2.0f), 0);
    FloatToPcm16(f, s, count);
    EXPECT_EQ(s[0], 11);
    EXPECT_EQ(Pcm16ToFloatPeak(s, f, count), 0);
    Pcm16ToFloat(s, f, count);
    Pcm16ToFloatGain(s, f, count, 3.0f);
    ScaleFloatSamples(f, count, 3.0f);
    EXPECT_EQ(f[0], 123.0f);
    EXPECT_EQ(s[1], 22);
  }
}

TEST(Pcm, ScaleFloatSamples) {
  float f[7] = {1, -2, 3, -4, 5, -6, 7};
  ScaleFloatSamples(f, 7, 0.5f);
  const float want[7] = {0.5f, -1, 1.5f, -2, 2.5f, -3, 3.5f};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f[i], want[i]) << i;
  ScaleFloatSamples(f, 6, 2.0f);
  // Scaling works in place: -6 was halved to -3 and is now doubled again.
  EXPECT_EQ(f[5], -6.0f);
  EXPECT_EQ(f[6], 3.5f);  // outside the count
}

}  // namespace
