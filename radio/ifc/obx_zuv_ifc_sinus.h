// The SINUS interface (spec "SINUS[:frequency[:amplitude]]"): a PTT that
// switches the engine's test tone instead of a transmitter, for trying the
// audio path. Its one wire "SINUS" (index 0) is an output; writing it calls
// the owner's SetTestTone with the value as written (no inversion). The
// engine asks the tone's parameters with Query(ZUVQueryTestTone) and applies
// the inversion itself. It never fails; its parameter and device texts are
// "SINUS". One PTT line at most. No locking (see the base).
//
// Bind: the wire field is the amplitude (a number with '.' as decimal point,
// clamped to 0.01..1.0, default 1.0), the parameter the frequency in Hz (an
// integer, clamped to 40..3500, below 1 or absent 2000). A field that is no
// number fails the bind with 6 ("Invalid frequency or amplitude"), so the
// factory makes no line and names the spec in its WRITE text. The status
// shows the frequency as the parameter (empty for 2000) and the amplitude as
// the wire name (empty for 1.0).
//
// Like every output, the tone is switched off before each deliberate close,
// the interface's destruction included: the owner must still answer
// SetTestTone while the signaler that holds this interface is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class TZUVRadioIfcSINUS : public TZUVRadioIfc {
 public:
  // parameter: the frequency field, kept for the bind; device not used.
  TZUVRadioIfcSINUS(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                    const std::u16string& device);
  ~TZUVRadioIfcSINUS() override;

  int32_t Frequency() const { return Frequency_; }
  float Amplitude() const { return Amplitude_; }

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // Always empty: nothing fails.
  std::u16string GetErrorText(int32_t code) const override;
  // The owner's SetTestTone(value) (nothing without an owner); 0.
  int32_t WriteWire(int32_t index, bool value) override;
  // false; 0.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  // ZUVQueryTestTone with a buffer of exactly 12 bytes: fills a
  // TZUVTestToneRecord (its reserved bytes untouched) and answers true.
  // Anything else: false, nothing written.
  bool Query(uint32_t id, void* buffer, int32_t& size) override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  // The amplitude: "" for 1.0, else "0.5", "0.05", "1.000" (see the source).
  TZUVWireName GetWireName(int32_t index) const override;

 protected:
  int32_t DoOpen() override;
  void DoClose() noexcept override;
  int32_t DoCheck() override;
  // Reading: 5; a second line: 4; a field that is no number: 6; else
  // index 0 with the tone's parameters set.
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  bool Used_ = false;
  std::u16string ParamText_;
  int32_t Frequency_ = 2000;
  bool Inverted_ = false;
  float Amplitude_ = 1.0f;
};

// The amplitude as the status shows it: m = amplitude x 1000 rounded; "" for
// exactly 1.0; m < 1: "0"; m < 1000: "0." and the three digits of m without
// trailing zeros; else m div 1000, '.', the three digits of m mod 1000.
std::u16string SinusAmplitudeText(float amplitude);
