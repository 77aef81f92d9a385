// The local-carrier decisions: from one carrier reading per capture report
// (the COS line, read by the engine) it decides when a local carrier starts
// and ends, with a catch time before a rise counts and a lost time before a
// drop ends it, so short flickers of the receiver's squelch change nothing.
// The engine (obx_zuv_cli_mngr_carrier.cpp) owns one, reads COS, steps it and
// acts on the answer; the decisions themselves have no clock, no thread and
// no port, so tables test them tick by tick.
//
// Readings decided here:
// - "Passed" means at least: a time of 200 ms has passed 200 ms after its
//   start. Times are wrap-safe differences of the 32-bit millisecond tick.
// - While the radio lines are inactive both times count as 0: a rise starts
//   the carrier and a drop ends it at once, and a pending catch or loss
//   completes at the next reading.
// - The catch time in force starts as the catch time; SetInitCatchTime
//   replaces it until the first completed catch (a rise that waited its
//   catch time), which restores the catch time.
// - A refused transmit request (Refused, only with the re-arm option on and
//   a delay above 0) is asked again while the carrier stays, at the first
//   reading that shows the carrier once the delay has passed since the
//   refusal: the answer is a carrier start although the carrier never went
//   (the engine then only requests again). A reading without the carrier
//   never asks, also while its drop waits out the lost time; one that shows
//   it again then asks and ends the pending loss.
// - Reset forgets the last reading and every pending decision, the refusal
//   and the carrier itself, and answers nothing: the next true reading is a
//   new rise. The engine resets when network speech starts, when a refusal
//   asks for it at once, while the carrier-protect period runs and while the
//   link state or a sound keeps capture levels away from the detector.
#pragma once

#include <cstdint>

// The answers of one step: a set of bits, acted on in this order.
constexpr uint8_t kCarrierFullCapture = 0x01;  // ask the audio thread for full capture
constexpr uint8_t kCarrierStart = 0x02;        // a local carrier starts (or asks again)
constexpr uint8_t kCarrierBackCapture = 0x04;  // back to background capture
constexpr uint8_t kCarrierEnd = 0x08;          // the local carrier ends

struct TZUVCarrierTimes {
  uint32_t CatchMs = 0;  // [Radio] CarrierCatchTime
  uint32_t LostMs = 0;   // [Radio] CarrierLostTime
  // [Radio] ResetCosDetectorOnTxReject and its delay (ms).
  bool RearmOnRefusal = false;
  uint32_t RearmDelayMs = 500;
};

class TZUVCarrierDetector {
 public:
  // Times taken over; the catch time in force becomes the catch time.
  void Configure(const TZUVCarrierTimes& times);
  // The catch time in force until the first completed catch.
  void SetInitCatchTime(uint32_t ms) { catch_in_force_ = ms; }

  // One reading at now. radio_active: the radio lines are switched on.
  // Answers a set of kCarrier... bits (0: nothing to do).
  uint8_t Step(bool reading, uint32_t now, bool radio_active);
  // A transmit request was refused at now while the re-arm option is on
  // with a delay above 0.
  void Refused(uint32_t now);
  // Everything but the times and the catch time in force is forgotten.
  void Reset();

  bool CarrierActive() const { return active_; }
  // Nothing waits on the next reading: no carrier, and the last reading
  // was none (a false reading then changes nothing).
  bool Quiet() const { return !active_ && !last_; }
  bool LastReading() const { return last_; }
  bool CatchPending() const { return catch_pending_; }
  bool LostPending() const { return lost_pending_; }
  bool RefusedPending() const { return refused_; }
  uint32_t CatchInForce() const { return catch_in_force_; }
  const TZUVCarrierTimes& Times() const { return times_; }

 private:
  TZUVCarrierTimes times_;
  uint32_t catch_in_force_ = 0;
  bool active_ = false;
  bool last_ = false;
  bool catch_pending_ = false;
  uint32_t catch_start_ = 0;
  bool lost_pending_ = false;
  uint32_t lost_start_ = 0;
  bool refused_ = false;
  uint32_t refused_tick_ = 0;
};
