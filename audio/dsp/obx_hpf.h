// Three small signal tools of the audio path: the Butterworth high-pass
// filter that the engine runs over 40-ms blocks at 8000 Hz in each direction
// (its parameters are the normalised [Audio] Hpf values), the decibel-to-
// linear helpers that the gain control shares, and the sine table of the test
// tone that the audio thread mixes into a second playback channel.
// Plain records and functions without locks: a state or table has one owner
// thread at a time; nothing allocates.
#pragma once

#include <cstdint>

// Room for the coefficients and history of 20 sections (order 40), so a
// filter never allocates.
constexpr int32_t kHpfMaxCoefs = 42;

// A designed filter: order order div 2 cascaded second-order sections at the
// fixed rate of 8000 Hz. Entries 0..Sections-1 of the arrays are used.
struct THpfDesign {
  double Gain = 1.0;
  bool GainActive = false;
  int32_t Cutoff = 0;    // Hz
  int32_t Sections = 0;  // Order div 2
  int32_t Order = 0;     // 5..40
  double A[kHpfMaxCoefs] = {};
  double D1[kHpfMaxCoefs] = {};
  double D2[kHpfMaxCoefs] = {};
};

// A running filter: the design's settings and coefficients and the history
// of each section.
struct THpfState {
  double Gain = 1.0;
  bool GainActive = false;
  int32_t Cutoff = 0;
  double A[kHpfMaxCoefs] = {};
  double D1[kHpfMaxCoefs] = {};
  double D2[kHpfMaxCoefs] = {};
  double W1[kHpfMaxCoefs] = {};
  double W2[kHpfMaxCoefs] = {};
  int32_t Sections = 0;
  int32_t Order = 0;
};

// Designs the filter for a cutoff in Hz. The order is clamped to 5..40 and
// gives order div 2 sections (an odd order loses its last pole: 5 gives 2).
// The cutoff is taken as given: callers pass it through NormHpfFreq
// (300..500 Hz), since one near 0 or 4000 Hz gives an unstable cascade.
// The design's gain is 1.0, not active.
void DesignHighPass(THpfDesign& design, int32_t order, int32_t cutoff);

// Loads a design into a state with an empty history.
void HpfInitState(THpfState& state, const THpfDesign& design);

// The output gain, applied after the last section; active only when it is
// not exactly 1.0, so a unit gain leaves the samples as filtered.
void HpfSetGain(THpfState& state, double gain);

// Filters count samples (16-bit scale) from in to out; in and out may be the
// same buffer. Double precision inside the cascade; the history carries
// over to the next block. A count below 1 does nothing.
void RunHighPass(THpfState& state, const float* in, float* out, int32_t count);

// A state holds nothing to release; kept so each init has its end.
inline void HpfDone(THpfState&) {}

// exp(y x ln x).
double PowerExpLn(double y, double x);
// 10^(db / 20), as PowerExpLn(db / 20, 10).
double DbToLinear(double db);

// ---- Test tone.

// One 40-ms block at the largest card rate (48000 / 25).
constexpr int32_t kToneTableMax = 1920;

// One 40-ms block of the tone as 16-bit samples, replayed for every block.
// A frequency that is not a multiple of 25 Hz does not end the block on a
// whole period, so its phase steps every 40 ms; the tone is a wiring test,
// not a measurement signal, and this is what it sounds like.
struct TToneTable {
  int32_t Rate = 0;
  float Amplitude = 0.0f;
  int32_t Frequency = 0;
  int32_t Length = 0;  // Rate div 25, at most kToneTableMax
  int16_t Samples[kToneTableMax] = {};
};

// (Re)builds the table for a rate, a frequency (Hz) and an amplitude (1.0 is
// full scale). Kept as it is when the rate and the frequency are the same
// and the amplitude differs by at most 0.001. Sample i is
// sin(i x 2 pi frequency / rate) x amplitude x 262136, then 32767 at or
// above 262136, -32767 at or below -262136, else truncated and divided by 8
// toward zero (so 1.0 reaches 32767). The audio thread passes one of the
// card's rates (IsValidSampleRate); a rate below 25 gives an empty table,
// one above 48000 is cut to kToneTableMax samples, and a NaN amplitude
// gives silence.
void BuildToneTable(TToneTable& table, int32_t rate, int32_t frequency, float amplitude);
