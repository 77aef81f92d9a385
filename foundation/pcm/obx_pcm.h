// Sample conversion between the 16-bit signed PCM of the GSM codec, the sound
// files and the network, and the 32-bit float samples of the audio path (same
// scale: full scale is 32767). Called by the protocol thread and the audio
// subsystem once per 40-ms block; no state, no allocation.
#pragma once

#include <cstdint>

// Floats to 16-bit: NaN gives 0, values at or below -32767 give -32767, at or
// above 32767 give 32767 (infinities included), any other is truncated toward
// zero. -32768 is never produced. A count below 1 does nothing.
void FloatToPcm16(const float* floats, int16_t* samples, int32_t count);

// As FloatToPcm16 after multiplying each value by gain; returns the largest
// absolute output sample (0..32767; 0 for a count below 1). A product that is
// NaN gives 0 and counts 0 toward the peak.
int32_t FloatToPcm16Gain(const float* floats, int16_t* samples, int32_t count, float gain);

// 16-bit to floats, exact. A count below 1 does nothing.
void Pcm16ToFloat(const int16_t* samples, float* floats, int32_t count);

// 16-bit to floats, each multiplied by gain.
void Pcm16ToFloatGain(const int16_t* samples, float* floats, int32_t count, float gain);

// 16-bit to floats, exact; returns the largest absolute input sample
// (0..32768; 0 for a count below 1).
int32_t Pcm16ToFloatPeak(const int16_t* samples, float* floats, int32_t count);

// Multiplies count floats in place by gain.
void ScaleFloatSamples(float* floats, int32_t count, float gain);
