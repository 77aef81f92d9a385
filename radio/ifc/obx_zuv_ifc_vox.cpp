/*
 * Derives carrier detection from an audio level, with no device to open: the constructor parses
 * the threshold once, and each read compares the caller's level with it. A disabled interface
 * fails to open, reads false and reports a floor of INT32_MAX.
 */
#include "radio/ifc/obx_zuv_ifc_vox.h"

#include <cerrno>
#include <climits>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"

TZUVRadioIfcVOX::TZUVRadioIfcVOX(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                 const std::u16string& device)
    : TZUVRadioIfc(owner, rit_VOX, parameter, device, device) {
  int32_t threshold = 0;
  if (TryParseIntW(Device(), threshold)) {
    // A negative number is still stored, so Threshold() can return it while Enabled_ stays false;
    // text that does not parse leaves 0 and disabled.
    Threshold_ = threshold;
    Enabled_ = threshold >= 0;
  }
}

TZUVRadioIfcVOX::~TZUVRadioIfcVOX() {
  CloseDevice();
}

TZUVIfcWires TZUVRadioIfcVOX::GetInputWires() const {
  return {{u"VOX", ZUV_WIRE_INPUT}};
}

TZUVIfcWires TZUVRadioIfcVOX::GetOutputWires() const {
  return GetInputWires();
}

std::u16string TZUVRadioIfcVOX::GetErrorText(int32_t code) const {
  if (code == 0) return std::u16string();
  return SystemToUnicode(SysErrorText(code));
}

int32_t TZUVRadioIfcVOX::WriteWire(int32_t, bool) {
  return EACCES;
}

int32_t TZUVRadioIfcVOX::ReadLevelFloor(int32_t) const {
  return Enabled_ ? Threshold_ : INT32_MAX;
}

int32_t TZUVRadioIfcVOX::ReadWire(int32_t, int32_t level, bool& value) {
  // The threshold itself counts as carrier: with 500, a level of 500 reads true and 499 false.
  value = Enabled_ && level >= Threshold_;
  return 0;
}

bool TZUVRadioIfcVOX::IsWireInverted(int32_t) const {
  return false;
}

bool TZUVRadioIfcVOX::IsWireOutput(int32_t) const {
  return false;
}

TZUVWireName TZUVRadioIfcVOX::GetWireName(int32_t) const {
  return u"VOX";
}

int32_t TZUVRadioIfcVOX::DoOpen() {
  return Enabled_ ? 0 : ENOENT;
}

void TZUVRadioIfcVOX::DoClose() noexcept {}

int32_t TZUVRadioIfcVOX::DoCheck() {
  return 0;
}

uint8_t TZUVRadioIfcVOX::DoBindWire(uint8_t direction, const std::u16string&, TZUVWireInvertedMode,
                                    const std::u16string&, const std::u16string&, int32_t& index) {
  if (direction == ZUV_BIND_WRITE) return ZUV_BIND_INVALID_ACCESS;
  // No used flag is kept, so several lines can bind this one wire.
  index = 0;
  return ZUV_BIND_OK;
}
