// Local carrier detection in the engine: COS is read once per capture
// report, the detector (obx_zuv_carrier_detector.h) decides, and the
// decision becomes the audio thread's capture mode and the state machine's
// local-carrier start and end.
#include <exception>
#include <string>

#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/time/obx_tick.h"

void TZUVManager::ConfigureCarrierDetector() {
  const TZUVCfgRadioParams& radio = core_->Settings.Radio;
  TZUVCarrierTimes times;
  times.CatchMs = radio.CarrierCatchTime;
  times.LostMs = radio.CarrierLostTime;
  times.RearmOnRefusal = radio.ResetCosDetectorOnTxReject;
  times.RearmDelayMs = radio.ResetCosDetectorOnTxRejectDelay > 0
                           ? static_cast<uint32_t>(radio.ResetCosDetectorOnTxRejectDelay)
                           : 0u;
  carrier_.Configure(times);
}

void TZUVManager::SetInitCarrierProtectTime(uint32_t ms) {
  EnsureConfigurable("SetInitCarrierProtectTime");
  carrier_.SetInitCatchTime(ms);
}

bool TZUVManager::ReadCos(int32_t level) {
  if (carrier_detection_disabled_ || !RadioActive()) return false;
  bool value = false;
  radio_->GetSignal(ist_COS, level, value, now_);
  return value;
}

void TZUVManager::CheckCos(int32_t level) {
  const bool reading = ReadCos(level);
  const uint8_t answer = carrier_.Step(reading, now_, RadioActive());
  if (answer == 0) return;
  if ((answer & kCarrierFullCapture) != 0 && audio_) {
    try {
      audio_->CaptStart();
    } catch (const std::exception& e) {
      // Nothing was decided: the next reading is a rise again, rather than
      // a carrier the state machine never heard of (whose end would come
      // without a start).
      carrier_.Reset();
      throw Exception(std::string("_CheckCos: ") + e.what());
    }
  }
  if ((answer & kCarrierStart) != 0) {
    // A carrier that stays after a refusal only asks again: it never went.
    if (local_carrier_) {
      CheckWaitingCarrier();
    } else {
      LocalCarrierBegins();
    }
  }
  if ((answer & kCarrierBackCapture) != 0) RequestBackgroundCapture();
  if ((answer & kCarrierEnd) != 0) EndLocalCarrier();
}

void TZUVManager::FeedCarrierDetector(uint32_t level) {
  const TZUVSoundMode mode = SoundMode();
  if ((LinkFlags() & kLinkFlagNoCarrierFeed) != 0 || (mode != msm_Normal && mode != msm_Transit)) {
    ResetCarrierDetector();
    return;
  }
  // The receiver's squelch settles after the own transmitter or a playback
  // stopped: what COS says meanwhile is not a carrier.
  if (RadioActive() && carrier_protect_ms_ != 0) {
    if (TicksElapsed(carrier_protect_start_, now_) < carrier_protect_ms_) {
      ResetCarrierDetector();
      return;
    }
    carrier_protect_ms_ = 0;
  }
  CheckCos(static_cast<int32_t>(level & 0xFFFFFFu));
}

void TZUVManager::ResetCarrierDetector() {
  carrier_.Reset();
  // The mark follows the detector, so a later approval does not find a
  // carrier whose end nobody would report (an own transmission that never
  // ends).
  local_carrier_ = false;
}
