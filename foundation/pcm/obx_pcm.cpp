#include "foundation/pcm/obx_pcm.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr float kFullScale = 32767.0f;

// NaN compares unequal to itself and would pass both clip tests; converting
// it to an integer is undefined, so it is mapped to 0 first.
inline int16_t ClipOne(float v) {
  v = (v == v) ? v : 0.0f;
  v = v > -kFullScale ? v : -kFullScale;
  v = v < kFullScale ? v : kFullScale;
  return static_cast<int16_t>(static_cast<int32_t>(v));
}

#if defined(__SSE2__)
// The vector paths do the same as ClipOne eight samples at a time. They are
// written with SSE2 (the x86-64 baseline) so that the block conversions stay
// vectorised whatever the optimisation level of the build.
inline __m128 ClipVec(__m128 v) {
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN -> +0
  v = _mm_max_ps(v, _mm_set1_ps(-kFullScale));
  return _mm_min_ps(v, _mm_set1_ps(kFullScale));
}

inline __m128i Clip8(__m128 a, __m128 b) {
  // Both halves lie in -32767..32767, so the saturating pack is exact.
  return _mm_packs_epi32(_mm_cvttps_epi32(ClipVec(a)), _mm_cvttps_epi32(ClipVec(b)));
}

inline int16_t HorizontalMax(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

inline int16_t HorizontalMin(__m128i v) {
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm_min_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

// Eight 16-bit samples widened to two vectors of four floats.
inline void Widen8(__m128i x, __m128& lo, __m128& hi) {
  lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
  hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
}
#endif

// Peak from the largest and the smallest sample seen; -min needs 32 bits
// because -(-32768) does not fit a 16-bit sample.
inline int32_t PeakOf(int32_t max_v, int32_t min_v) {
  return std::max(max_v, -min_v);
}

}  // namespace

void FloatToPcm16(const float* floats, int16_t* samples, int32_t count) {
  int32_t i = 0;
#if defined(__SSE2__)
  for (; count - i >= 8; i += 8) {
    const __m128i r = Clip8(_mm_loadu_ps(floats + i), _mm_loadu_ps(floats + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), r);
  }
#endif
  for (; i < count; ++i) samples[i] = ClipOne(floats[i]);
}

int32_t FloatToPcm16Gain(const float* floats, int16_t* samples, int32_t count, float gain) {
  int32_t max_v = 0;
  int32_t min_v = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  if (count >= 8) {
    const __m128 g = _mm_set1_ps(gain);
    __m128i vmax = _mm_setzero_si128();
    __m128i vmin = _mm_setzero_si128();
    for (; count - i >= 8; i += 8) {
      const __m128i r = Clip8(_mm_mul_ps(_mm_loadu_ps(floats + i), g),
                              _mm_mul_ps(_mm_loadu_ps(floats + i + 4), g));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), r);
      vmax = _mm_max_epi16(vmax, r);
      vmin = _mm_min_epi16(vmin, r);
    }
    max_v = HorizontalMax(vmax);
    min_v = HorizontalMin(vmin);
  }
#endif
  for (; i < count; ++i) {
    const int16_t s = ClipOne(floats[i] * gain);
    samples[i] = s;
    max_v = std::max<int32_t>(max_v, s);
    min_v = std::min<int32_t>(min_v, s);
  }
  return PeakOf(max_v, min_v);
}

void Pcm16ToFloat(const int16_t* samples, float* floats, int32_t count) {
  int32_t i = 0;
#if defined(__SSE2__)
  for (; count - i >= 8; i += 8) {
    __m128 lo, hi;
    Widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)), lo, hi);
    _mm_storeu_ps(floats + i, lo);
    _mm_storeu_ps(floats + i + 4, hi);
  }
#endif
  for (; i < count; ++i) floats[i] = static_cast<float>(samples[i]);
}

void Pcm16ToFloatGain(const int16_t* samples, float* floats, int32_t count, float gain) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 g = _mm_set1_ps(gain);
  for (; count - i >= 8; i += 8) {
    __m128 lo, hi;
    Widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)), lo, hi);
    _mm_storeu_ps(floats + i, _mm_mul_ps(lo, g));
    _mm_storeu_ps(floats + i + 4, _mm_mul_ps(hi, g));
  }
#endif
  for (; i < count; ++i) floats[i] = static_cast<float>(samples[i]) * gain;
}

int32_t Pcm16ToFloatPeak(const int16_t* samples, float* floats, int32_t count) {
  int32_t max_v = 0;
  int32_t min_v = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  if (count >= 8) {
    __m128i vmax = _mm_setzero_si128();
    __m128i vmin = _mm_setzero_si128();
    for (; count - i >= 8; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
      __m128 lo, hi;
      Widen8(x, lo, hi);
      _mm_storeu_ps(floats + i, lo);
      _mm_storeu_ps(floats + i + 4, hi);
      vmax = _mm_max_epi16(vmax, x);
      vmin = _mm_min_epi16(vmin, x);
    }
    max_v = HorizontalMax(vmax);
    min_v = HorizontalMin(vmin);
  }
#endif
  for (; i < count; ++i) {
    const int16_t s = samples[i];
    floats[i] = static_cast<float>(s);
    max_v = std::max<int32_t>(max_v, s);
    min_v = std::min<int32_t>(min_v, s);
  }
  return PeakOf(max_v, min_v);
}

void ScaleFloatSamples(float* floats, int32_t count, float gain) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 g = _mm_set1_ps(gain);
  for (; count - i >= 4; i += 4) _mm_storeu_ps(floats + i, _mm_mul_ps(_mm_loadu_ps(floats + i), g));
#endif
  for (; i < count; ++i) floats[i] *= gain;
}
