// The value rules of the [Audio] and [Recorder] settings that the audio
// subsystem shares with the settings loader: device-name unescaping, the
// sample rates a sound card may run at, the resampling-quality word, the
// clamps of the filter, DTMF, latency and delay values, and the recorder's
// direction word. The loader applies them while reading; the audio thread,
// the engine and the configuration listing call the same functions when
// they take the values over, so both sides agree. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_cli_types.h"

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

// ---- Recorder direction ([Recorder] Direction).

// The text upper-cased (ASCII letters), not trimmed, matched as an
// abbreviation of at least one character against SERVER (frd_SERVER), then
// BOTH (frd_BOTH), then RADIO (frd_RADIO). False, direction untouched, when
// none matches.
bool ParseRecorderDirection(const std::u16string& text, TZUVRecorderDirection& direction);
// The parsed direction, frd_BOTH when the text names none.
TZUVRecorderDirection RecorderDirectionFromText(const std::u16string& text);
