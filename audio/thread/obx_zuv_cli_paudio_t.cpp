/*
 * Stateless helpers for audio requests and levels: they name a request, compute its stop time-out,
 * find a block's peak and convert milliseconds to and from blocks or buffers.
 */
#include "audio/thread/obx_zuv_cli_paudio_t.h"

#include <cmath>

#include "foundation/text/obx_types.h"

const char16_t* AudioRequestTag(TZUVAudioRequest request) {
  switch (request) {
    case ar_StopPlay:
      return u"HW_STOP_PLAY";
    case ar_StopCapt:
      return u"HW_STOP_CAPT";
    case ar_StartCapt:
      return u"HW_START_CAPT";
    case ar_StartCaptBack:
      return u"HW_START_CAPT_BACK";
    case ar_StartPlay:
      return u"HW_START_PLAY";
  }
  return u"HW_UNKNOWN";
}

int32_t AudioStopTimeoutMs(int32_t factor, int32_t streamLatencyMs) {
  // Factor 5 with latency 100 gives 600 + 100 + 1500 = 2200 ms; a negative latency adds nothing.
  return factor * kAudioBlockMs * 3 + (streamLatencyMs > 0 ? streamLatencyMs : 0) +
         kAudioStartTimeoutMs;
}

int32_t BlockPeakLevel(const float* samples, int32_t count) {
  if (count < 1) return 0;
  float peak = 0;
  for (int32_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a;
  }
  // Written so that a NaN sample counts as nothing.
  if (peak >= 32767.0f) return 32767;
  return peak > 0 ? static_cast<int32_t>(peak) : 0;
}

int32_t RoundToBuffers(int32_t ms, int32_t factor) {
  const int32_t b = factor * kAudioBlockMs;
  if (b < 1 || ms < 0) return 0;
  // Halves round up: at factor 3, 180 ms gives 240 / 120 = 2, while 179 gives 1. The 64-bit sum
  // cannot overflow near INT32_MAX.
  return static_cast<int32_t>((static_cast<int64_t>(ms) + b / 2) / b);
}

int32_t BuffersToMs(int32_t n, int32_t factor) {
  return n * factor * kAudioBlockMs;
}

int32_t MsToBlocks(int32_t ms) {
  if (ms < 0) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(ms) + kAudioBlockMs / 2) / kAudioBlockMs);
}
