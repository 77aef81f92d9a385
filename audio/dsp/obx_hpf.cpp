/*
 * Designs and runs a cascaded high-pass filter, converts decibels to linear factors and fills a
 * one-block sine table. DesignHighPass computes coefficients, HpfInitState copies them into a
 * state with cleared history, and RunHighPass advances that state from block to block. HpfSetGain
 * belongs after HpfInitState, which overwrites the gain. The tone table is independent and
 * remembers its settings, so that an unchanged request returns at once.
 */
#include "audio/dsp/obx_hpf.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kToneScale = 262136.0;  // 8 x 32767: the extra bits round the peak to 32767

}  // namespace

void DesignHighPass(THpfDesign& design, int32_t order, int32_t cutoff) {
  order = order < 5 ? 5 : (order > 40 ? 40 : order);
  design.Order = order;
  design.Sections = order / 2;
  design.Cutoff = cutoff;
  design.Gain = 1.0;
  design.GainActive = false;
  // The tangent compensates for the frequency warping of the bilinear transform; 400 Hz gives
  // tan(pi / 20), about 0.158.
  const double a = std::tan(kPi * static_cast<double>(cutoff) / 8000.0);
  const double a2 = a * a;
  for (int32_t k = 0; k < design.Sections; ++k) {
    // Each section gets its own pole-pair angle: two sections use sin(pi / 8) = 0.383 and sin(3 pi
    // / 8) = 0.924.
    const double s = std::sin(kPi * (2.0 * k + 1.0) / (4.0 * design.Sections));
    const double r = 1.0 / (a2 + 2.0 * a * s + 1.0);
    design.A[k] = r;
    design.D1[k] = 2.0 * (1.0 - a2) * r;
    // The sign is folded in here, so RunHighPass adds both feedback terms.
    design.D2[k] = -(a2 - 2.0 * a * s + 1.0) * r;
  }
}

void HpfInitState(THpfState& state, const THpfDesign& design) {
  state.Gain = design.Gain;
  state.GainActive = design.GainActive;
  state.Cutoff = design.Cutoff;
  std::memcpy(state.A, design.A, sizeof state.A);
  std::memcpy(state.D1, design.D1, sizeof state.D1);
  std::memcpy(state.D2, design.D2, sizeof state.D2);
  std::memset(state.W1, 0, sizeof state.W1);
  std::memset(state.W2, 0, sizeof state.W2);
  state.Sections = design.Sections;
  state.Order = design.Order;
}

void HpfSetGain(THpfState& state, double gain) {
  state.Gain = gain;
  state.GainActive = gain != 1.0;
}

void RunHighPass(THpfState& state, const float* in, float* out, int32_t count) {
  if (count < 1) return;
  // A state filled by hand could claim more sections than the arrays hold.
  const int32_t sections =
      state.Sections < 0 ? 0 : (state.Sections > kHpfMaxCoefs ? kHpfMaxCoefs : state.Sections);
  // The history in local arrays for the block: the compiler then knows no
  // store to it changes a coefficient, and keeps the cascade in registers.
  double w1[kHpfMaxCoefs];
  double w2[kHpfMaxCoefs];
  std::memcpy(w1, state.W1, sizeof(double) * static_cast<size_t>(sections));
  std::memcpy(w2, state.W2, sizeof(double) * static_cast<size_t>(sections));
  const double* A = state.A;
  const double* D1 = state.D1;
  const double* D2 = state.D2;
  const bool gain_active = state.GainActive;
  const double gain = state.Gain;
  for (int32_t i = 0; i < count; ++i) {
    double x = in[i];
    for (int32_t k = 0; k < sections; ++k) {
      const double w = D1[k] * w1[k] + D2[k] * w2[k] + x;
      // The weights 1, -2 and 1 sum to zero, so a constant offset in the input dies away.
      x = (w - 2.0 * w1[k] + w2[k]) * A[k];
      // The older value must move on before w1 is overwritten.
      w2[k] = w1[k];
      w1[k] = w;
    }
    if (gain_active) x *= gain;
    out[i] = static_cast<float>(x);
  }
  std::memcpy(state.W1, w1, sizeof(double) * static_cast<size_t>(sections));
  std::memcpy(state.W2, w2, sizeof(double) * static_cast<size_t>(sections));
}

double PowerExpLn(double y, double x) {
  // x must be positive, since the logarithm of 0 is minus infinity and that of a negative number
  // is NaN.
  return std::exp(y * std::log(x));
}

double DbToLinear(double db) {
  // 20 dB gives 10, and 6 dB gives about 1.995.
  return PowerExpLn(db / 20.0, 10.0);
}

void BuildToneTable(TToneTable& table, int32_t rate, int32_t frequency, float amplitude) {
  // The amplitude is compared with that of the last rebuild, so small successive changes add up
  // until they pass the tolerance.
  if (table.Rate == rate && table.Frequency == frequency &&
      !(std::fabs(amplitude - table.Amplitude) > 0.001f))
    return;
  // 8000 gives 320 samples and 48000 gives 1920.
  int32_t length = rate < 25 ? 0 : rate / 25;
  if (length > kToneTableMax) length = kToneTableMax;
  table.Rate = rate;
  table.Frequency = frequency;
  table.Amplitude = amplitude;
  // Samples beyond Length keep whatever an earlier, longer table left there.
  table.Length = length;
  // A zero length also covers rate 0, which would otherwise be a divisor.
  const double step = length > 0 ? 2.0 * kPi * frequency / rate : 0.0;
  const double scale = static_cast<double>(amplitude) * kToneScale;
  double phase = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    const double v = std::sin(phase) * scale;
    int16_t s = 0;
    // Limiting before the conversion keeps the result within 16 bits; an amplitude of 2 flattens
    // the crests at 32767.
    if (v >= kToneScale) {
      s = 32767;
    } else if (v <= -kToneScale) {
      s = -32767;
    } else if (v == v) {  // a NaN stays 0: converting it would be undefined
      // Amplitude 0.5 peaks at 131068, which divided by 8 truncates to 16383.
      s = static_cast<int16_t>(static_cast<int32_t>(v) / 8);
    }
    table.Samples[i] = s;
    phase += step;
  }
}
