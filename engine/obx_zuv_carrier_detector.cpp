#include "engine/obx_zuv_carrier_detector.h"

#include "foundation/time/obx_tick.h"

void TZUVCarrierDetector::Configure(const TZUVCarrierTimes& times) {
  times_ = times;
  catch_in_force_ = times.CatchMs;
}

uint8_t TZUVCarrierDetector::Step(bool reading, uint32_t now, bool radio_active) {
  // A refused request is asked again while the carrier stays: only a
  // reading that shows it asks. A reading inside the delay, or one without
  // the carrier (its drop may be waiting out the lost time), is taken as
  // any other, so a carrier that went is never asked for.
  if (reading && active_ && times_.RearmOnRefusal && refused_ &&
      TicksElapsed(refused_tick_, now) >= times_.RearmDelayMs) {
    last_ = true;
    catch_pending_ = false;
    lost_pending_ = false;
    refused_ = false;
    return kCarrierStart;
  }
  const bool previous = last_;
  last_ = reading;
  // With the radio lines inactive nothing waits.
  const uint32_t catch_ms = radio_active ? catch_in_force_ : 0;
  const uint32_t lost_ms = radio_active ? times_.LostMs : 0;

  if (previous && !reading) {
    catch_pending_ = false;
    if (!active_) return kCarrierBackCapture;
    if (lost_ms == 0) {
      active_ = false;
      refused_ = false;
      return kCarrierEnd;
    }
    lost_start_ = now;
    lost_pending_ = true;
    return 0;
  }
  if (!previous && reading) {
    lost_pending_ = false;
    if (active_) return 0;
    if (catch_ms == 0) {
      active_ = true;
      refused_ = false;
      return kCarrierFullCapture | kCarrierStart;
    }
    catch_start_ = now;
    catch_pending_ = true;
    return kCarrierFullCapture;
  }
  if (!reading) {
    if (active_ && lost_pending_ && TicksElapsed(lost_start_, now) >= lost_ms) {
      lost_pending_ = false;
      refused_ = false;
      active_ = false;
      return kCarrierEnd;
    }
    return 0;
  }
  if (!active_ && catch_pending_ && TicksElapsed(catch_start_, now) >= catch_ms) {
    catch_in_force_ = times_.CatchMs;
    catch_pending_ = false;
    refused_ = false;
    active_ = true;
    return kCarrierStart;
  }
  return 0;
}

void TZUVCarrierDetector::Refused(uint32_t now) {
  refused_ = true;
  refused_tick_ = now;
}

void TZUVCarrierDetector::Reset() {
  last_ = false;
  catch_pending_ = false;
  lost_pending_ = false;
  refused_ = false;
  active_ = false;
}
