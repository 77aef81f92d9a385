/*
 * Presents a flag held by the owner as one input wire, with no device behind it, so open, check
 * and write just return 0. Reads and resets go straight to the owner; the only state kept here is
 * whether the wire is bound.
 */
#include "radio/ifc/obx_zuv_ifc_ctrl.h"

TZUVRadioIfcCTRL::TZUVRadioIfcCTRL(TZUVRadioIfcOwner* owner, const std::u16string&,
                                   const std::u16string&)
    : TZUVRadioIfc(owner, rit_CTRL, u"CTRL", u"CTRL", u"CTRL") {}

TZUVRadioIfcCTRL::~TZUVRadioIfcCTRL() {
  // Runs here because virtual calls made from the base's destructor would no longer reach this
  // class's overrides.
  CloseDevice();
}

TZUVIfcWires TZUVRadioIfcCTRL::GetInputWires() const {
  return {{u"CTRL", ZUV_WIRE_INPUT}};
}

TZUVIfcWires TZUVRadioIfcCTRL::GetOutputWires() const {
  return GetInputWires();
}

std::u16string TZUVRadioIfcCTRL::GetErrorText(int32_t) const {
  return std::u16string();
}

int32_t TZUVRadioIfcCTRL::WriteWire(int32_t, bool) {
  return 0;
}

int32_t TZUVRadioIfcCTRL::ReadWire(int32_t, int32_t, bool& value) {
  value = Owner() != nullptr && Owner()->GetCtrlCarrier();
  return 0;
}

void TZUVRadioIfcCTRL::ResetInput(int32_t) {
  if (Owner() != nullptr) Owner()->ClearCtrlCarrier();
}

bool TZUVRadioIfcCTRL::IsWireInverted(int32_t) const {
  return false;
}

bool TZUVRadioIfcCTRL::IsWireOutput(int32_t) const {
  return false;
}

TZUVWireName TZUVRadioIfcCTRL::GetWireName(int32_t) const {
  return u"CTRL";
}

int32_t TZUVRadioIfcCTRL::DoOpen() {
  return 0;
}

void TZUVRadioIfcCTRL::DoClose() noexcept {}

int32_t TZUVRadioIfcCTRL::DoCheck() {
  return 0;
}

uint8_t TZUVRadioIfcCTRL::DoBindWire(uint8_t direction, const std::u16string&, TZUVWireInvertedMode,
                                     const std::u16string&, const std::u16string&, int32_t& index) {
  // Tested before Used_, so a refused write binding leaves the wire free for a later read binding.
  if (direction == ZUV_BIND_WRITE) return ZUV_BIND_INVALID_ACCESS;
  if (Used_) return ZUV_BIND_WIRE_USED;
  Used_ = true;
  index = 0;
  return ZUV_BIND_OK;
}
