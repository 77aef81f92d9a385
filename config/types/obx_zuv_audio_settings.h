// The value rules of the [Audio] and [Recorder] settings that the audio
// subsystem shares with the settings loader: device-name unescaping and
// quoting, the sample rates a sound card may run at, the resampling-quality
// word, the normalisers of the gain-control, filter, DTMF, factor, buffer,
// latency and delay values, and the recorder's direction word. The loader
// applies them while reading; the audio thread, the engine and the
// configuration listing call the same functions when they take the values
// over, so both sides agree. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_setup_types.h"

// A device name with its escapes expanded: "\\" a backslash, "\g" BEL (7),
// "\s" a blank, "\t" TAB. A backslash before any other character drops
// both; a backslash at the very end ends the text there.
std::u16string UnescapeSetting(const std::u16string& value);

// The sound card's rates: true exactly for 8000, 10000, 11025, 12000, 15000,
// 16000, 18000, 20000, 22050, 24000, 25000, 30000, 32000, 36000, 40000,
// 44100 and 48000 Hz. Any other rate (0, negative, 7 ...) would give a
// 40-ms block of rate/25 frames that is empty or not whole, so the loader
// replaces it (with a warning) and the audio thread refuses it.
bool IsValidSampleRate(int32_t rate);

// Resampling quality: the text trimmed and upper-cased (ASCII). A whole
// number is clamped to 0..4; otherwise NONE, LOW, MEDIUM, HIGH, SUPER are
// tried in this order, each matching an abbreviation of at least one
// character or a text that begins with the whole word (MatchAbbreviation).
// False, quality untouched, for anything else (the empty text too).
bool ParseResampleQuality(const std::u16string& text, TZUVAudioConvertQuality& quality);
// The parsed quality, or def when the text is not understood.
TZUVAudioConvertQuality ResampleQualityOrDefault(const std::u16string& text,
                                                 TZUVAudioConvertQuality def);

// ---- Clamps of the [Audio] values ("a..b": below a gives a, above b gives b).

int32_t NormHpfOrder(int32_t order);                // negative: 40; else 5..40
int32_t NormHpfFreq(int32_t hz);                    // 300..500 (negatives give 300)
float NormHpfGainK(float gain);                     // <= 0 or NaN: 1.0; else 0.01..100
int32_t NormDtmfSilenceThreshold(int32_t level);    // negative: 800; above 32767: 32767
int32_t NormDtmfQualityThreshold(int32_t percent);  // negative: 25; else 5..100
int32_t NormDtmfFactor(int32_t factor);             // negative: 1; else 1..20
int32_t NormDeviceLatency(int32_t ms);  // negative: -1 (device default); above 2000: 2000
int32_t NormOutDelayConst(int32_t ms);  // -1000..1000

// ---- Normalisers of the values that the loader stores as read (a negative
// number means "not given" and takes the default).

bool NormAgcEnabled(int32_t enabled);        // negative: off; else enabled <> 0
int32_t NormAgcLevel(int32_t percent);       // negative: 90; else 50..95
float NormAgcMaxGain(float db);              // negative or NaN: 0; above 60: 60
int32_t NormAgcTimeConst(int32_t tc);        // negative: 50; else 5..500
int32_t NormOutBufferLimitTime(int32_t ms);  // negative: 1200; else 400..3000
int32_t NormAudioFactor(int32_t factor);     // InFactor, OutFactor: negative: 2; else 1..5
// The gain control's mode word: negative gives 2; otherwise the low byte
// clamped to at most 7, bits 8-15 kept, every other bit dropped (0x213 gives
// 0x207). The options 0x10 and 0x80 live in the low byte, so this rule drops
// them (0x10 alone gives 7): they reach the gain control only when a caller
// sets the mode directly.
int32_t NormAgcMode(int32_t mode);
// The noise threshold in dB: exactly 0 (not given) or NaN: 72; else 20..72
// (a negative value gives 20).
float NormAgcThreshold(float db);
// A sample rate as listed: its absolute value (64 bits, so the most negative
// 32-bit number has one too). The loader has already replaced a rate that is
// not one of IsValidSampleRate's.
int64_t NormSampleRate(int32_t rate);

// The gain-control record of one direction after its normalisers.
struct TAgcNormParams {
  bool Enabled = false;
  int32_t Level = 90;       // percent of full scale, 50..95
  float MaxGain = 0.0f;     // dB, 0..60
  int32_t Mode = 2;         // NormAgcMode
  int32_t TimeConst = 50;   // 5..500
  float Threshold = 72.0f;  // dB, 20..72
};

// Every field of params through its normaliser; Enabled is forced off when
// allowed is false.
TAgcNormParams NormAgcParams(bool allowed, const TAgcParams& params);

// ---- Texts of settings in messages and listings.

// The value itself: the configuration readers return no marker texts for a
// missing key or an empty value (config/settings/obx_zuv_setup_read.h), so
// there is nothing to strip. Kept so the listing reads the value through the
// one rule the readers promise.
std::u16string StripValueMarker(const std::u16string& value);
// A value for a message: an empty one gives two double quotes; one holding
// a blank (a unit up to 32, U+0085, U+00A0 or U+3000) is wrapped in double
// quotes; any other is returned unchanged.
std::u16string QuoteIfBlank(const std::u16string& value);

// ---- Recorder direction ([Recorder] Direction).

// The text upper-cased (ASCII letters), not trimmed, matched as an
// abbreviation of at least one character against SERVER (frd_SERVER), then
// BOTH (frd_BOTH), then RADIO (frd_RADIO). False, direction untouched, when
// none matches.
bool ParseRecorderDirection(const std::u16string& text, TZUVRecorderDirection& direction);
// The parsed direction, frd_BOTH when the text names none.
TZUVRecorderDirection RecorderDirectionFromText(const std::u16string& text);
