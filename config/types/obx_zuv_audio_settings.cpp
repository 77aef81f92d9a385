/*
 * Turns audio settings, given as texts or raw numbers, into values the rest of the program can
 * use. The numeric functions force a value into a fixed range, and many of them take a negative
 * number as "not set" and answer with a default, while zero is mostly just raised to the lower
 * bound. The text parsers report failure and leave their output alone, which the wrappers beside
 * them turn into a fallback. Nothing is stored between calls.
 */
#include "config/types/obx_zuv_audio_settings.h"

#include <cmath>
#include <iterator>
#include <string_view>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

// Needs lo <= hi.
int32_t Limit(int32_t x, int32_t lo, int32_t hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

constexpr int32_t kSampleRates[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                                    24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};

}  // namespace

// Works in one pass, so the result of an escape is not read again: two backslashes and an s give
// one backslash and an s. Escape letters are case-sensitive, and an unknown one vanishes with its
// backslash.
std::u16string UnescapeSetting(const std::u16string& value) {
  std::u16string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (c != u'\\') {
      out += c;
      continue;
    }
    // A single backslash at the end is dropped; without this test the next read would go past the
    // last character.
    if (i + 1 >= value.size()) break;
    switch (value[++i]) {
      case u'\\':
        out += u'\\';
        break;
      case u'g':
        out += char16_t(7);
        break;
      case u's':
        out += u' ';
        break;
      case u't':
        out += u'\t';
        break;
      default:
        break;
    }
  }
  return out;
}

bool IsValidSampleRate(int32_t rate) {
  for (int32_t r : kSampleRates) {
    if (r == rate) return true;
  }
  return false;
}

// A number is tried first and clamped, so "7" gives 4 and "-1" gives 0. Otherwise the first
// matching name decides, and its index becomes the enum value, so the name table must keep the
// order of the enum.
bool ParseResampleQuality(const std::u16string& text, TZUVAudioConvertQuality& quality) {
  const std::u16string t = AsciiUpperCaseU(TrimU(text));
  int64_t n = 0;
  if (TryParseInt64W(t, n)) {
    quality = static_cast<TZUVAudioConvertQuality>(n < 0 ? 0 : (n > 4 ? 4 : n));
    return true;
  }
  for (size_t i = 0; i < std::size(ZUVAudioConvertQualityNames); ++i) {
    if (MatchAbbreviation(ZUVAudioConvertQualityNames[i], t, 1)) {
      quality = static_cast<TZUVAudioConvertQuality>(i);
      return true;
    }
  }
  return false;
}

TZUVAudioConvertQuality ResampleQualityOrDefault(const std::u16string& text,
                                                 TZUVAudioConvertQuality def) {
  TZUVAudioConvertQuality q = def;
  return ParseResampleQuality(text, q) ? q : def;
}

// Only a negative order selects the default: -1 gives 40, but 0 gives 5.
int32_t NormHpfOrder(int32_t order) {
  return order < 0 ? 40 : Limit(order, 5, 40);
}

int32_t NormHpfFreq(int32_t hz) {
  return Limit(hz, 300, 500);
}

float NormHpfGainK(float gain) {
  // A NaN passes every comparison; it would reach the filter's output.
  if (std::isnan(gain) || gain <= 0.0f) return 1.0f;
  if (gain < 0.01f) return 0.01f;
  if (gain > 100.0f) return 100.0f;
  return gain;
}

// Zero is kept as a real threshold; only negative values give 800.
int32_t NormDtmfSilenceThreshold(int32_t level) {
  return level < 0 ? 800 : (level > 32767 ? 32767 : level);
}

int32_t NormDtmfQualityThreshold(int32_t percent) {
  return percent < 0 ? 25 : Limit(percent, 5, 100);
}

int32_t NormDtmfFactor(int32_t factor) {
  return factor < 0 ? 1 : Limit(factor, 1, 20);
}

// Every negative value becomes the single value -1, so callers can test for that one; 0 stays 0.
int32_t NormDeviceLatency(int32_t ms) {
  return ms < 0 ? -1 : (ms > 2000 ? 2000 : ms);
}

// Negative values are real delays here, not a sign for the default.
int32_t NormOutDelayConst(int32_t ms) {
  return Limit(ms, -1000, 1000);
}

// A negative value counts as off, unlike the settings where it selects a default.
bool NormAgcEnabled(int32_t enabled) {
  return enabled > 0;
}

int32_t NormAgcLevel(int32_t percent) {
  return percent < 0 ? 90 : Limit(percent, 50, 95);
}

// NaN is tested by name because both comparisons are false for it and it would be returned as it
// is.
float NormAgcMaxGain(float db) {
  if (std::isnan(db) || db < 0.0f) return 0.0f;
  return db > 60.0f ? 60.0f : db;
}

// Caps the low byte at 7, keeps the second byte and drops all higher bits: 0x10109 has the low
// byte 9, which becomes 7, and gives 0x0107.
int32_t NormAgcMode(int32_t mode) {
  if (mode < 0) return 2;
  const int32_t low = mode & 0xFF;
  return (low > 7 ? 7 : low) | (mode & 0xFF00);
}

int32_t NormAgcTimeConst(int32_t tc) {
  return tc < 0 ? 50 : Limit(tc, 5, 500);
}

// Exactly zero selects 72, while other values below 20, negative ones included, become 20.
float NormAgcThreshold(float db) {
  if (std::isnan(db) || db == 0.0f) return 72.0f;
  if (db < 20.0f) return 20.0f;
  return db > 72.0f ? 72.0f : db;
}

// -1 gives 1200, but 0 gives 400.
int32_t NormOutBufferLimitTime(int32_t ms) {
  return ms < 0 ? 1200 : Limit(ms, 400, 3000);
}

int32_t NormAudioFactor(int32_t factor) {
  return factor < 0 ? 2 : Limit(factor, 1, 5);
}

// Widened before the sign change, since the lowest int32_t has no positive counterpart in 32 bits:
// -2147483648 gives 2147483648. The result is not checked against the list of rates.
int64_t NormSampleRate(int32_t rate) {
  const int64_t r = rate;
  return r < 0 ? -r : r;
}

// allowed affects only Enabled; the other fields are brought into range even when the control is
// off.
TAgcNormParams NormAgcParams(bool allowed, const TAgcParams& params) {
  TAgcNormParams n;
  n.Enabled = allowed && NormAgcEnabled(params.Enabled);
  n.Level = NormAgcLevel(params.Level);
  n.MaxGain = NormAgcMaxGain(params.MaxGain);
  n.Mode = NormAgcMode(params.Mode);
  n.TimeConst = NormAgcTimeConst(params.TimeConst);
  n.Threshold = NormAgcThreshold(params.Threshold);
  return n;
}

std::u16string StripValueMarker(const std::u16string& value) {
  return value;
}

// An empty value becomes a pair of quotes, so that it still shows as a value.
std::u16string QuoteIfBlank(const std::u16string& value) {
  if (value.empty()) return u"\"\"";
  for (char16_t c : value) {
    if (IsBlankCharU(c)) return u"\"" + value + u"\"";
  }
  return value;
}

bool ParseRecorderDirection(const std::u16string& text, TZUVRecorderDirection& direction) {
  struct Word {
    std::u16string_view Name;
    TZUVRecorderDirection Value;
  };
  // The words start with different letters, so their order does not decide the match.
  static constexpr Word kWords[] = {
      {u"SERVER", frd_SERVER}, {u"BOTH", frd_BOTH}, {u"RADIO", frd_RADIO}};
  const std::u16string t = AsciiUpperCaseU(text);
  for (const Word& w : kWords) {
    if (MatchAbbreviation(w.Name, t, 1)) {
      direction = w.Value;
      return true;
    }
  }
  return false;
}

TZUVRecorderDirection RecorderDirectionFromText(const std::u16string& text) {
  TZUVRecorderDirection d = frd_BOTH;
  return ParseRecorderDirection(text, d) ? d : frd_BOTH;
}
