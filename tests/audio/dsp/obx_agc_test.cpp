// The gain control on constant and shaped blocks: its start values, each
// estimator, the branches (noise, overload, rise, steady, decay) and the
// option flags.
#include "audio/dsp/obx_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Block = std::vector<float>;

Block Constant(float v) {
  return Block(320, v);
}

TAgcNormParams Params(int32_t mode, int32_t level = 90, float max_db = 20.0f, int32_t tc = 50,
                      float threshold_db = 72.0f) {
  TAgcNormParams p;
  p.Enabled = true;
  p.Level = level;
  p.MaxGain = max_db;
  p.Mode = mode;
  p.TimeConst = tc;
  p.Threshold = threshold_db;
  return p;
}

TAgcState Started(const TAgcNormParams& p) {
  TAgcState s;
  AgcInit(s, p);
  return s;
}

void Agc(TAgcState& s, Block& b) {
  AgcProcess(b.data(), b.data(), static_cast<int32_t>(b.size()), s);
}

TEST(AgcInit, ValuesClampedIntoTheirRanges) {
  TAgcState s = Started(Params(2));
  EXPECT_EQ(s.Gain, 1.0f);
  EXPECT_EQ(s.RefLevel, 1.0f);
  EXPECT_EQ(s.Counter, 128);
  EXPECT_NEAR(s.TargetLevel, 29490.3f, 0.01f);
  EXPECT_NEAR(s.MaxGain, 10.0f, 1e-5f);
  EXPECT_NEAR(s.Threshold, 32767.0 / 3981.0717, 1e-3);
  EXPECT_NEAR(s.TimeFactor, 184.2227f, 1e-3f);
  EXPECT_NEAR(s.Decay, 1.0f - 1.0f / 184.2227f, 1e-7f);
  EXPECT_EQ(s.Mode, 2);

  // Raw values straight into AgcInit meet its own bounds.
  s = Started(Params(0x213, 120, 75.0f, 2, -30.0f));
  EXPECT_NEAR(s.TargetLevel, 95 * 327.67f, 0.01f);
  EXPECT_NEAR(s.MaxGain, 1000.0f, 1e-2f);
  EXPECT_NEAR(s.Threshold, 32767.0 / 31.622777, 1e-3);  // |-30| dB
  EXPECT_NEAR(s.TimeFactor, 5 * 3.684454148f, 1e-5f);
  EXPECT_EQ(s.Mode, 0x213);  // the estimator is the low four bits (3), the rest kept
  s = Started(Params(0x1F, 10, -3.0f, 900, 5.0f));
  EXPECT_EQ(s.Mode, 0x17);  // estimator 15 clamped to 7, option 0x10 kept
  EXPECT_NEAR(s.TargetLevel, 50 * 327.67f, 0.01f);
  EXPECT_EQ(s.MaxGain, 1.0f);
  EXPECT_NEAR(s.Threshold, 3276.7, 1e-2);  // 20 dB
  EXPECT_NEAR(s.TimeFactor, 500 * 3.684454148f, 1e-2f);
}

TEST(AgcProcess, RisingBlockRampsTheGain) {
  // Level 90 %, 20 dB, mode 2: L = 100, E = 282.84, t = 104.26 capped to 10.
  TAgcState s = Started(Params(2));
  Block b = Constant(100.0f);
  Agc(s, b);
  EXPECT_NEAR(s.Gain, 1.048854f, 1e-6f);
  EXPECT_NEAR(s.RefLevel, 282.8427f, 1e-3f);
  EXPECT_EQ(s.Counter, 0);
  EXPECT_EQ(b[319], 100.0f * s.Gain);  // the ramp ends exactly on the new gain
  EXPECT_NEAR(b[0], 100.0f * (1.0f + 0.048854f / 320), 1e-4f);
  EXPECT_NEAR(b[159], 100.0f * (1.0f + 0.048854f / 2), 1e-4f);
  for (size_t i = 1; i < b.size(); ++i) ASSERT_GE(b[i], b[i - 1]) << i;
}

TEST(AgcProcess, OverloadScalesAtOnce) {
  TAgcState s = Started(Params(0));
  s.Gain = 2.0f;
  Block in = Constant(32767.0f);
  in[7] = -32767.0f;
  Block out(320, 0.0f);
  AgcProcess(in.data(), out.data(), 320, s);
  EXPECT_NEAR(s.Gain, 0.9f, 1e-6f);  // TargetLevel / 32767
  EXPECT_EQ(s.RefLevel, 32767.0f);
  EXPECT_EQ(s.Counter, 0);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i] * s.Gain) << i;
}

TEST(AgcProcess, NoiseBelowTheThresholdPassesUntouched) {
  // 72 dB: 32767 / 3981 = 8.23 sample units.
  TAgcState s = Started(Params(2));
  s.Gain = 3.0f;
  Block in(320);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 2) ? 8.0f : -8.0f;
  const TAgcState before = s;
  Block out(320, 12345.0f);
  AgcProcess(in.data(), out.data(), 320, s);
  EXPECT_EQ(out, in);
  Block same = in;
  Agc(s, same);
  EXPECT_EQ(same, in);
  EXPECT_EQ(s.Gain, before.Gain);
  EXPECT_EQ(s.RefLevel, before.RefLevel);
  EXPECT_EQ(s.Counter, before.Counter);
  // Silence measures 0 in every estimator: also untouched.
  for (int32_t m = 0; m <= 7; ++m) {
    TAgcState z = Started(Params(m));
    Block zero = Constant(0.0f);
    Agc(z, zero);
    EXPECT_EQ(z.Counter, 128) << m;
    EXPECT_EQ(zero, Constant(0.0f)) << m;
  }
  // Just above the threshold the block is processed.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 2) ? 8.5f : -8.5f;
  Agc(s, in);
  EXPECT_EQ(s.Counter, 0);
}

TEST(AgcProcess, EightEstimators) {
  // Half the samples 0, the others +-2000: peak 2000, RMS 1414.21, mean |x| 1000.
  Block shape(320);
  for (size_t i = 0; i < shape.size(); ++i)
    shape[i] = (i % 2) ? 0.0f : ((i % 4) ? 2000.0f : -2000.0f);
  struct Case {
    int32_t mode;
    double e;
  };
  const Case cases[] = {{0, 2000}, {1, 2000},     {2, 4000},     {3, 3414.214},
                        {4, 3000}, {5, 2414.214}, {6, 2828.427}, {7, 3676.955}};
  for (const Case& c : cases) {
    TAgcState s = Started(Params(c.mode));
    Block b = shape;
    Agc(s, b);  // a rise from RefLevel 1: RefLevel takes the estimate
    EXPECT_NEAR(s.RefLevel, c.e, 0.01) << c.mode;
  }
  // An estimate below 1 counts as 1 (the threshold forced down to reach it).
  TAgcState s = Started(Params(0));
  s.Threshold = 0.0f;
  Block tiny = Constant(0.25f);
  Agc(s, tiny);
  EXPECT_EQ(s.RefLevel, 1.0f);
}

TEST(AgcProcess, UnknownEstimatorRaises) {
  TAgcState s = Started(Params(2));
  s.Mode = 9;
  Block b = Constant(1000.0f);
  try {
    Agc(s, b);
    FAIL() << "no exception";
  } catch (const EAgcError& e) {
    EXPECT_STREQ(e.what(), "Unknown AGC mode");
  }
  AgcProcess(b.data(), b.data(), 0, s);  // an empty block is not looked at
  EXPECT_EQ(b, Constant(1000.0f));
}

// The gain after the blocks of a steady level: capped at MaxGain, or at the
// target without the cap.
TEST(AgcProcess, MaximumGainCap) {
  for (bool capped : {true, false}) {
    TAgcState s = Started(Params(capped ? 2 : 2 | kAgcNoMaxGainCap));
    for (int i = 0; i < 3000; ++i) {
      Block b = Constant(100.0f);
      Agc(s, b);
    }
    if (capped)
      EXPECT_NEAR(s.Gain, 10.0f, 1e-3f);
    else
      EXPECT_NEAR(s.Gain, 29490.3f / 282.8427f, 0.05f);  // 104.26
  }
}

TEST(AgcProcess, FixedSteps) {
  TAgcState s = Started(Params(2 | kAgcFixedSteps));
  Block b = Constant(100.0f);
  Agc(s, b);  // rise with the counter at 128: 1/16
  EXPECT_NEAR(s.Gain, 1.0f + 9.0f / 16, 1e-6f);
  float g = s.Gain;
  b = Constant(200.0f);  // rise again, counter 0: 1/32 towards 10
  Agc(s, b);
  EXPECT_NEAR(s.Gain, g + (10.0f - g) / 32, 1e-5f);
  g = s.Gain;
  b = Constant(200.0f);  // steady: 1/128
  Agc(s, b);
  EXPECT_NEAR(s.Gain, g + (10.0f - g) / 128, 1e-5f);
  EXPECT_EQ(s.Counter, 1);
}

// From a state 63 steady blocks after a rise: the 64th steady block.
TAgcState SixtyThreeQuiet(int32_t mode) {
  TAgcState s = Started(Params(mode));
  for (int i = 0; i < 64; ++i) {  // one rise, then 63 steady blocks
    Block b = Constant(100.0f);
    Agc(s, b);
  }
  EXPECT_EQ(s.Counter, 63);
  EXPECT_GT(s.Gain, 1.0f);
  return s;
}

TEST(AgcProcess, AfterSixtyFourQuietBlocks) {
  struct Case {
    const char* name;
    int32_t mode;
    enum { Slow, Follow, Decay, FixedDecay } kind;
  };
  const Case cases[] = {
      {"plain", 2, Case::Slow},
      {"0x100", 2 | kAgcKeepFollowing, Case::Follow},
      {"0x80", 2 | kAgcDecay, Case::Decay},
      {"0x80|0x400", 2 | kAgcDecay | kAgcFixedDecay, Case::FixedDecay},
      {"0x400 alone", 2 | kAgcFixedDecay, Case::Slow},
  };
  for (const Case& c : cases) {
    TAgcState s = SixtyThreeQuiet(c.mode);
    const float g = s.Gain;
    const float ref = s.RefLevel;
    Block b = Constant(100.0f);
    Agc(s, b);
    EXPECT_EQ(s.Counter, 64) << c.name;
    switch (c.kind) {
      case Case::Slow:
        EXPECT_FLOAT_EQ(s.Gain, g + (10.0f - g) / 64) << c.name;
        EXPECT_EQ(s.RefLevel, ref) << c.name;
        break;
      case Case::Follow:
        EXPECT_FLOAT_EQ(s.Gain, g + (10.0f - g) / s.TimeFactor) << c.name;
        break;
      case Case::Decay:
      case Case::FixedDecay: {
        const float d = c.kind == Case::Decay ? s.Decay : 0.975f;
        EXPECT_EQ(s.Gain, g * d) << c.name;
        EXPECT_EQ(s.RefLevel, ref * d) << c.name;
        // The decayed gain holds over the whole block.
        for (float v : b) ASSERT_EQ(v, 100.0f * s.Gain) << c.name;
        break;
      }
    }
  }
  // No decay for a gain at or below 1.
  TAgcState s = SixtyThreeQuiet(2 | kAgcDecay);
  s.Gain = 1.0f;
  Block b = Constant(100.0f);
  Agc(s, b);
  EXPECT_FLOAT_EQ(s.Gain, 1.0f + 9.0f / 64);
  // Years of steady blocks: the count stops at its top instead of wrapping
  // back into the first 64 blocks.
  s.Counter = std::numeric_limits<int32_t>::max();
  const float g = s.Gain;
  b = Constant(100.0f);
  Agc(s, b);
  EXPECT_EQ(s.Counter, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(s.Gain, g * s.Decay);  // still past 64: the decay branch
}

}  // namespace
