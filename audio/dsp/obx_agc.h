// Automatic gain control of 40-ms float blocks (16-bit scale) that the
// engine runs on captured and played speech, one state per direction: a
// level estimator with eight modes, a target level, a noise threshold below
// which nothing changes, a maximum gain, and a gain that moves smoothly
// across each block. Its parameters are the [Audio] AGC values after
// NormAgcParams (config/types/obx_zuv_audio_settings.h). No locks: a state
// has one owner thread; nothing allocates.
#pragma once

#include <cstdint>

#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"

// Options above the low four bits (the estimator 0..7) of the mode word.
// NormAgcMode drops 0x10 and 0x80, which sit in the settings' low byte, so
// only a caller that fills the mode itself reaches them.
constexpr int32_t kAgcNoMaxGainCap = 0x10;
constexpr int32_t kAgcDecay = 0x80;           // decay a gain above 1 after 64 quiet blocks
constexpr int32_t kAgcKeepFollowing = 0x100;  // follow the level however long it stays low
constexpr int32_t kAgcFixedSteps = 0x200;  // steps 1/16, 1/32, 1/128 instead of the time constant
constexpr int32_t kAgcFixedDecay = 0x400;  // decay by 0.975 instead of the time constant

// The working state of one direction.
struct TAgcState {
  float Gain = 1.0f;
  float TargetLevel = 0.0f;  // sample units
  float MaxGain = 1.0f;      // linear
  float Threshold = 0.0f;    // sample units
  float RefLevel = 1.0f;     // the estimate the gain last followed
  float TimeFactor = 1.0f;   // smoothing divisor
  float Decay = 0.0f;        // 1 - 1/TimeFactor
  int32_t Mode = 0;
  int32_t Counter = 128;  // blocks since the last rise or overload (saturates)
};

// The gain control's own error (a mode whose estimator is not 0..7).
class EAgcError : public Exception {
 public:
  using Exception::Exception;
};

// Starts a direction: gain 1, target level% x 327.67 (level 50..95), the
// maximum gain DbToLinear(0..60 dB), the threshold 32767 / DbToLinear(|dB|
// clamped to 20..72), the time constant (5..500) x 3.684454148, the mode's
// estimator clamped to 7 with its options kept. params.Enabled is not read.
void AgcInit(TAgcState& state, const TAgcNormParams& params);

// Runs the gain control over count samples from in to out (the same buffer
// is allowed). A block whose level is below the threshold passes unchanged;
// a block that the current gain would push above the target is scaled at
// once by the gain that reaches it; otherwise the gain moves linearly from
// its old to its new value across the block, ending exactly on the new one.
// A count below 1 does nothing. Raises EAgcError "Unknown AGC mode" for an
// estimator outside 0..7, which AgcInit rules out.
void AgcProcess(const float* in, float* out, int32_t count, TAgcState& state);
