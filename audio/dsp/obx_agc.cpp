/*
 * Levels audio block by block: AgcInit turns settings into linear working values, then AgcProcess
 * measures a block, estimates its peak and picks the gain that approaches the target. The state
 * carries the gain, reference level and block counter onward, so the blocks of one direction must
 * pass in order through the same state. AgcInit has to run first, because the zero target of a
 * default state would drive the gain to 0.
 */
#include "audio/dsp/obx_agc.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/dsp/obx_hpf.h"

namespace {

constexpr float kSqrt2 = 1.4142135623730951f;
constexpr float k2Sqrt2 = 2.8284271247461903f;

template <typename T>
T Clamp(T x, T lo, T hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

void Scale(const float* in, float* out, int32_t count, float gain) {
  for (int32_t i = 0; i < count; ++i) out[i] = in[i] * gain;
}

}  // namespace

void AgcInit(TAgcState& state, const TAgcNormParams& params) {
  state.Gain = 1.0f;
  state.RefLevel = 1.0f;
  // This counts as a long steady spell: with fixed steps, a rise in the first block moves the gain
  // by 1/16 rather than 1/32.
  state.Counter = 128;
  // Level 80 gives 80 x 327.67 = 26213.6.
  state.TargetLevel = static_cast<float>(Clamp(params.Level, 50, 95)) * 327.67f;
  // NaN compares false everywhere; it takes the bound a missing value takes.
  const float max_db = std::isnan(params.MaxGain) ? 0.0f : Clamp(params.MaxGain, 0.0f, 60.0f);
  state.MaxGain = static_cast<float>(DbToLinear(max_db));
  const float th_db =
      std::isnan(params.Threshold) ? 72.0f : Clamp(std::fabs(params.Threshold), 20.0f, 72.0f);
  // The sign was dropped above, so -40 and 40 both give 32767 / 100 = 327.67.
  state.Threshold = static_cast<float>(32767.0 / DbToLinear(th_db));
  state.TimeFactor = static_cast<float>(Clamp(params.TimeConst, 5, 500)) * 3.684454148f;
  // The lower clamp of 5 keeps TimeFactor above 18, so the division is sound and Decay stays below
  // 1.
  state.Decay = 1.0f - 1.0f / state.TimeFactor;
  const int32_t estimator = params.Mode & 15;
  // Mode 0x10B becomes 0x107: estimator 11 drops to 7 and the option bit survives.
  state.Mode = (estimator > 7 ? 7 : estimator) | (params.Mode & ~15);
}

void AgcProcess(const float* in, float* out, int32_t count, TAgcState& state) {
  if (count < 1) return;
  const int32_t m = state.Mode & 15;
  if (m > 7) throw EAgcError("Unknown AGC mode");
  const float n = static_cast<float>(count);

  // 1. Measure.
  float level = 0.0f;
  float mean_abs = 0.0f;
  if (m == 0) {
    // A NaN sample fails the comparison below and so never becomes the peak.
    float peak = 1.0f;
    for (int32_t i = 0; i < count; ++i) {
      const float a = std::fabs(in[i]);
      if (a > peak) peak = a;
    }
    level = peak;
  } else {
    double s2 = 0.0;
    if (m >= 3 && m <= 5) {
      double s1 = 0.0;
      for (int32_t i = 0; i < count; ++i) {
        const double x = in[i];
        s2 += x * x;
        s1 += std::fabs(x);
      }
      mean_abs = static_cast<float>(s1 / count);
    } else {
      for (int32_t i = 0; i < count; ++i) {
        const double x = in[i];
        s2 += x * x;
      }
    }
    // A NaN sum also fails this test and gives level 0, which AgcInit's thresholds treat as noise.
    level = s2 > 0.0 ? static_cast<float>(std::sqrt(s2 / count)) : 0.0f;
  }

  // 2. Noise: nothing changes.
  if (!(level >= state.Threshold)) {
    if (in != out) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(count));
    return;
  }

  // 3. The peak estimate.
  float e = level;
  switch (m) {
    case 1:
      // For a sine the peak is the RMS times the square root of 2: 7071 gives about 10000.
      e = level * kSqrt2;
      break;
    case 2:
      e = level * k2Sqrt2;
      break;
    case 3:
      e = (mean_abs + level) * kSqrt2;
      break;
    case 4:
      e = level * kSqrt2 + mean_abs;
      break;
    case 5:
      e = mean_abs + level;
      break;
    case 6:
      e = 2.0f * level;
      break;
    case 7:
      e = 2.6f * level;
      break;
    default:
      break;
  }
  // The floor keeps the division below finite.
  if (e < 1.0f) e = 1.0f;

  // 4. The wanted gain and the step towards it.
  const int32_t mode = state.Mode;
  float t = state.TargetLevel / e;
  if (!(mode & kAgcNoMaxGainCap) && t > state.MaxGain) t = state.MaxGain;
  float g = state.Gain;
  if (g * e > state.TargetLevel) {  // a) too loud: down at once
    // With gain 4, estimate 10000 and target 26213.6, the product 40000 is too loud, so the whole
    // block takes gain 2.62 without a ramp.
    state.Gain = t;
    state.RefLevel = e;
    state.Counter = 0;
    Scale(in, out, count, t);
    return;
  }
  float next;
  if (e > state.RefLevel) {  // b) rising
    const float k = (mode & kAgcFixedSteps) ? (state.Counter < 128 ? 1.0f / 32 : 1.0f / 16)
                                            : 1.0f / state.TimeFactor;
    next = g + (t - g) * k;
    state.Counter = 0;
    state.RefLevel = e;
  } else {  // c) steady or falling
    // A daemon can run for years: the count stops instead of wrapping.
    if (state.Counter < std::numeric_limits<int32_t>::max()) ++state.Counter;
    // After a rise or overload this branch follows the level for 63 steady blocks; from the 64th
    // on, the mode bits choose between decay and a slow approach.
    if (state.Counter < 64 || (mode & kAgcKeepFollowing)) {
      const float k = (mode & kAgcFixedSteps) ? 1.0f / 128 : 1.0f / state.TimeFactor;
      next = g + (t - g) * k;
    } else if (g > 1.0f && (mode & kAgcDecay)) {
      const float d = (mode & kAgcFixedDecay) ? 0.975f : state.Decay;
      g *= d;
      // The reference shrinks along with the gain, so a later block of moderate level can count as
      // rising again.
      state.RefLevel *= d;
      next = g;
    } else {
      next = g + (t - g) / 64.0f;
    }
  }

  // 5. The ramp from g to next; the last sample takes next itself.
  const float step = (next - g) / n;
  // From gain 1 to 2 over 4 samples the factors are 1.25, 1.5, 1.75 and 2. The decay branch has
  // already lowered g to next, so its step is 0.
  for (int32_t i = 0; i + 1 < count; ++i) out[i] = in[i] * (g + static_cast<float>(i + 1) * step);
  out[count - 1] = in[count - 1] * next;
  state.Gain = next;
}
