#include "config/types/obx_zuv_audio_settings.h"

#include <cmath>
#include <iterator>
#include <string_view>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

int32_t Limit(int32_t x, int32_t lo, int32_t hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

constexpr int32_t kSampleRates[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                                    24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};

}  // namespace

std::u16string UnescapeSetting(const std::u16string& value) {
  std::u16string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (c != u'\\') {
      out += c;
      continue;
    }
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

int32_t NormDtmfSilenceThreshold(int32_t level) {
  return level < 0 ? 800 : (level > 32767 ? 32767 : level);
}

int32_t NormDtmfQualityThreshold(int32_t percent) {
  return percent < 0 ? 25 : Limit(percent, 5, 100);
}

int32_t NormDtmfFactor(int32_t factor) {
  return factor < 0 ? 1 : Limit(factor, 1, 20);
}

int32_t NormDeviceLatency(int32_t ms) {
  return ms < 0 ? -1 : (ms > 2000 ? 2000 : ms);
}

int32_t NormOutDelayConst(int32_t ms) {
  return Limit(ms, -1000, 1000);
}

bool ParseRecorderDirection(const std::u16string& text, TZUVRecorderDirection& direction) {
  struct Word {
    std::u16string_view Name;
    TZUVRecorderDirection Value;
  };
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
