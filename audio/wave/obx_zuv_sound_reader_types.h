// The check that decides whether a sound file is one the player can play,
// and the log texts of its answers. The sound player runs it on configured
// service-sound files, the built-in sounds and queued external files.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wave/obx_stream.h"

// Answers of CheckExternalSoundFile below 1. Above 0 the answer is the
// file's format tag (1, 3, 49 or 0xFFFE).
constexpr int32_t kSoundCheckNotMono = -2;  // no channel at all
constexpr int32_t kSoundCheckNot8000 = -1;
constexpr int32_t kSoundCheckNotFound = -3;  // given by the player
constexpr int32_t kSoundCheckRateTooSmall = -4;
constexpr int32_t kSoundCheckRateTooBig = -5;
constexpr int32_t kSoundCheckRateIncorrect = -6;
constexpr int32_t kSoundCheckZeroLength = -7;
constexpr int32_t kSoundCheckUnknownFormat = -8;

// Opens the stream's WAV header without checking its format and classifies
// the file: 0 when the header cannot be read (an Exception while opening),
// -8 for a tag other than 1, 3, 49 and 0xFFFE, -7 for an empty "data"
// chunk; then the rate: without conversion allowed anything but 8000 gives
// -1; with it, below 8000 -4, above 48000 -5, and a ratio rate / 8000 that
// libsamplerate refuses -6; then -2 for 0 channels; otherwise the tag.
// sample_rate gets the fmt rate once the header was read (0 before). The
// stream's position is restored in every case, also when an exception
// other than Exception leaves.
int32_t CheckExternalSoundFile(TStream& stream, bool allow_conversion, int32_t& sample_rate);

// The log text of an answer below 1 for the file name: "external file
// \"<name>\"" and " not found" (-3), " is not mono" (-2), " has zero sound
// length" (-7), " has incorrect sample rate: <rate>" (-6), " has sample rate
// not 8000 hz" (-1), " has too small sample rate" (-4), " has too big
// sample rate" (-5), " has unknown audio format" (0, -8 and any other code
// below 1). Empty for an answer above 0.
std::u16string CheckExternalSoundFileText(int32_t code, const std::u16string& name,
                                          int32_t sample_rate);
