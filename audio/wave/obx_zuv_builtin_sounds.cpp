/*
 * Pairs each built-in sound with its embedded byte array and size; nothing is copied, so the
 * returned pointer refers to static data.
 */
#include "audio/wave/obx_zuv_builtin_sounds.h"

// Defined in the source made at build time from audio/wave/sounds/*.wav.
extern const uint8_t kBuiltinCourtesyWav[];
extern const int32_t kBuiltinCourtesyWavSize;
extern const uint8_t kBuiltinBeginWav[];
extern const int32_t kBuiltinBeginWavSize;
extern const uint8_t kBuiltinAlertWav[];
extern const int32_t kBuiltinAlertWavSize;

TZUVBuiltinSoundData BuiltinSoundData(TZUVBuiltinSound sound) {
  switch (sound) {
    case BuiltinCourtesy:
      return {kBuiltinCourtesyWav, kBuiltinCourtesyWavSize};
    case BuiltinBegin:
      return {kBuiltinBeginWav, kBuiltinBeginWavSize};
    case BuiltinAlert:
      return {kBuiltinAlertWav, kBuiltinAlertWavSize};
  }
  // The switch has no default, so a value cast from outside the enumerators ends here.
  return {nullptr, 0};
}
