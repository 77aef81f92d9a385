// The VOX interface (spec type "VOX"): carrier detection from the captured
// audio level. Its one wire "VOX" (index 0) is an input that reads true
// while the level the engine passes to GetSignal is at or above the
// threshold (the spec's parameter). Any number of COS lines may share it;
// the wire mode is ignored (VOX is never inverted).
//
// A parameter that is not an integer, or a negative one, leaves the
// interface disabled: it never opens, and the base reports "OPEN DEVICE: "
// + parameter + ": " + the system's text for ENOENT each time it tries
// (every 3000 ms while the engine checks). No locking (see the base).
#pragma once

#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class TZUVRadioIfcVOX : public TZUVRadioIfc {
 public:
  TZUVRadioIfcVOX(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                  const std::u16string& device);
  ~TZUVRadioIfcVOX() override;

  bool Enabled() const { return Enabled_; }
  int32_t Threshold() const { return Threshold_; }

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // The system's message for the code (empty for 0).
  std::u16string GetErrorText(int32_t code) const override;
  // Always EACCES: the wire cannot be written.
  int32_t WriteWire(int32_t index, bool value) override;
  // value = enabled and level >= threshold; 0.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  // The threshold when enabled; INT32_MAX otherwise (never true).
  int32_t ReadLevelFloor(int32_t index) const override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  TZUVWireName GetWireName(int32_t index) const override;

 protected:
  // 0 when enabled, else ENOENT.
  int32_t DoOpen() override;
  void DoClose() noexcept override;
  int32_t DoCheck() override;
  // Writing: 5; reading: index 0 for any name and mode, any number of times.
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  bool Enabled_ = false;
  int32_t Threshold_ = 0;
};
