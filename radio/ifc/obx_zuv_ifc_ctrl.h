// The CTRL interface (spec "CTRL"): carrier detection set by clients of the
// command channel. Its one wire "CTRL" (index 0) is an input whose value is
// the owner's carrier flag (the engine keeps it; a client's carrier request
// sets it); ResetInput clears it. Without an owner it reads false. It never
// fails; the spec's parameter is not used, and all its texts are "CTRL".
// One COS line at most. No locking (see the base; the owner's flag is the
// owner's business).
#pragma once

#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

class TZUVRadioIfcCTRL : public TZUVRadioIfc {
 public:
  // parameter and device are not used.
  TZUVRadioIfcCTRL(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                   const std::u16string& device);
  ~TZUVRadioIfcCTRL() override;

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // Always empty: nothing fails.
  std::u16string GetErrorText(int32_t code) const override;
  // Nothing happens; 0.
  int32_t WriteWire(int32_t index, bool value) override;
  // The owner's carrier flag (false without an owner); 0.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  // Clears the owner's carrier flag.
  void ResetInput(int32_t index) override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  TZUVWireName GetWireName(int32_t index) const override;

 protected:
  int32_t DoOpen() override;
  void DoClose() noexcept override;
  int32_t DoCheck() override;
  // Writing: 5; a second line: 4; else index 0 (name and mode ignored).
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  bool Used_ = false;
};
