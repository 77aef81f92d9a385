/*
 * Opens one radio interface device from a spec string and reports the state of its input wires as
 * text. The constructor does the whole set-up through Build, so an object that exists has been
 * opened, and a failed set-up leaves nothing behind. Check then polls the wires, using the wire
 * list and the optional bound index that Build stored.
 */
#include "radio/check/obx_zuv_cli_run_checkinp.h"

#include <exception>
#include <utility>

#include "config/types/obx_zuv_cli_run_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "radio/ifc/obx_zuv_ifc_line.h"

TZUVRunCheckInput::TZUVRunCheckInput(TZUVRadioIfcOwner* owner, const std::u16string& spec,
                                     uint32_t now) {
  try {
    Build(owner, spec, now);
  } catch (const std::exception& e) {
    // The destructor does not run for a half-built object: close and free
    // here, before the caller sees the failure.
    CloseDevice();
    Interface_.reset();
    // Failures derived from std::exception leave as EZUVRunError with one prefix, for example
    // "RADIO: Can not create the interface".
    throw EZUVRunError(std::string("RADIO: ") + e.what());
  }
}

TZUVRunCheckInput::~TZUVRunCheckInput() {
  CloseDevice();
}

void TZUVRunCheckInput::Build(TZUVRadioIfcOwner* owner, const std::u16string& spec, uint32_t now) {
  const TZUVSignalSpec parsed = ParseSignalSpec(ist_COS, spec, ZUV_SPEC_FIELD_WIRE);
  IfcType_ = parsed.Type;
  Parameter_ = parsed.Parameter;
  Wire_ = parsed.Wire;
  WireMode_ = parsed.WireMode;
  Extra1_ = parsed.Extra1;
  Extra2_ = parsed.Extra2;
  const std::u16string& device = Parameter_;
  Interface_ = CreateRadioIfc(owner, IfcType_, Parameter_, device);
  if (!Interface_) throw EZUVRunError(std::string("Can not create the interface"));
  // -1 means that no single wire was chosen, and Check then reports all inputs.
  WireIndex_ = -1;
  if (!Wire_.empty()) {
    BindResult_ =
        Interface_->BindWire(ZUV_BIND_READ, Wire_, WireMode_, Extra1_, Extra2_, WireIndex_);
    if (BindResult_ != ZUV_BIND_OK) {
      WireIndex_ = -1;
      throw EZUVRunError(TZUVRadioIfc::BindResultText(BindResult_) + u": " + Wire_);
    }
  }
  Wires_ = Interface_->GetInputWires();
  // No error callback is set, so a failing open raises "OPEN DEVICE: ...".
  Interface_->OpenDevice(now);
  if (!Interface_->IsOpen()) throw EZUVRunError(Interface_->GetOpenErrorText());
}

std::u16string TZUVRunCheckInput::Check(int32_t level) {
  if (!Interface_) throw EZUVRunError(std::string("Device not specified"));
  if (!Interface_->IsOpen()) throw EZUVRunError(std::string("Device not opened"));
  std::u16string text;
  for (size_t i = 0; i < Wires_.size(); ++i) {
    const TZUVIfcWireRecord& wire = Wires_[i];
    const int32_t index = static_cast<int32_t>(i);
    if ((wire.Flags & ZUV_WIRE_INPUT) == 0) continue;
    // A bound wire is matched by its position in Wires_, so Wires_ must keep the order
    // GetInputWires gave.
    if (WireIndex_ != -1 && index != WireIndex_) continue;
    bool value = false;
    const int32_t code = Interface_->ReadWire(index, level, value);
    if (code != 0) throw EZUVRunError(Interface_->GetErrorText(code));
    text += u' ';
    // A set wire shows its name in upper case, a clear one as many underscores, so columns keep
    // their width: "cts" set and "dsr" clear give "CTS ___" once the leading blank is trimmed.
    text += value ? AsciiUpperCaseU(wire.Name) : std::u16string(wire.Name.size(), u'_');
  }
  return TrimU(text);
}

void TZUVRunCheckInput::CloseDevice() noexcept {
  // This also runs when Build failed before creating the interface, hence the test.
  if (Interface_) Interface_->CloseDevice();
}

void TZUVRunCheckInput::SetOnError(TZUVIfcTextEvent onError) {
  if (Interface_) Interface_->OnError = std::move(onError);
}
