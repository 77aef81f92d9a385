/*
 * Ties one logical signal to one wire of an interface object and builds such ties from
 * configuration text. Reads and writes first ask the interface to be open, then address the wire
 * by its index; a device code other than 0 marks the interface failed and is reported through it.
 * The factory works in a fixed order: parse the spec, find or make the interface, bind the wire,
 * construct the line. The line keeps a plain pointer to an interface the pool owns, so it has to
 * be destroyed before the pool is.
 */
#include "radio/ifc/obx_zuv_ifc_line.h"

#include <utility>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_texts.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_strutils.h"
#include "radio/ifc/obx_zuv_ifc_cm108.h"
#include "radio/ifc/obx_zuv_ifc_com.h"
#include "radio/ifc/obx_zuv_ifc_ctrl.h"
#include "radio/ifc/obx_zuv_ifc_file.h"
#include "radio/ifc/obx_zuv_ifc_sinus.h"
#include "radio/ifc/obx_zuv_ifc_vox.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"

TZUVRadioIfcLine::TZUVRadioIfcLine(TZUVIfcSignalType signal, TZUVRadioIfc* ifc,
                                   int32_t wireIndex)
    : TZUVRadioIfcLineBase(signal), Interface_(ifc), WireIndex_(wireIndex) {
  if (Interface_ != nullptr) Interface_->AddLine(this);
}

TZUVRadioIfcLine::~TZUVRadioIfcLine() {
  // Undoes the constructor's AddLine, which handed the interface a pointer to this object. It
  // dereferences Interface_, so the interface must still exist here.
  if (Interface_ != nullptr) Interface_->RemoveLine(this);
}

int32_t TZUVRadioIfcLine::SetValue(bool value, uint32_t now, bool force) {
  // Stored before the early returns below, so a value that could not be written now is still there
  // for Refresh to send.
  LastValue_ = value;
  Written_ = true;
  if (Interface_ == nullptr) return 0;
  // An interface that is not open gives 0, the same as a successful write; a caller that needs to
  // tell them apart has to ask OpenInterface or GetInfo.
  if (!Interface_->EnsureOpen(now, force)) return 0;
  const int32_t code = Interface_->WriteWire(WireIndex_, LastValue_);
  if (code != 0) {
    // The text and the wire name are taken before MarkFailed, so they describe the interface as
    // the failed write left it.
    const std::u16string text = Interface_->GetErrorText(code);
    const std::u16string name = Interface_->GetWireName(WireIndex_);
    Interface_->MarkFailed(now);
    Interface_->ReportError(u"Setting value for wire " + name + u": " + text);
  }
  return code;
}

int32_t TZUVRadioIfcLine::GetValue(int32_t level, bool& value, uint32_t now) {
  // Set ahead of the open check, so a missing or closed interface reads as false and not as
  // whatever the caller's variable held.
  value = false;
  if (Interface_ == nullptr || !Interface_->EnsureOpen(now)) return 0;
  const int32_t code = Interface_->ReadWire(WireIndex_, level, value);
  if (code != 0) {
    // Cleared again because value went to ReadWire by reference and may have been changed before
    // the failure.
    value = false;
    const std::u16string text = Interface_->GetErrorText(code);
    const std::u16string name = Interface_->GetWireName(WireIndex_);
    Interface_->MarkFailed(now);
    Interface_->ReportError(u"Getting value for wire " + name + u": " + text);
  }
  return code;
}

void TZUVRadioIfcLine::Refresh() {
  if (Interface_ == nullptr) return;
  // Without the Written_ test, a line that was never set would drive its output with the initial
  // false.
  if (Interface_->IsWireOutput(WireIndex_) && Written_) {
    (void)Interface_->WriteWire(WireIndex_, LastValue_);
    // Runs even when the write above failed, since its result is dropped: the handler learns the
    // value asked for, not a confirmed one.
    DoChange(Signal(), LastValue_);
  }
}

int32_t TZUVRadioIfcLine::OpenInterface(uint32_t now) {
  if (Interface_ == nullptr) return 0;
  return Interface_->EnsureOpen(now) ? 0 : Interface_->LastError();
}

void TZUVRadioIfcLine::CloseInterface() {
  // Acts on the whole device, so every other line bound to the same interface loses it too.
  if (Interface_ != nullptr) Interface_->CloseDevice();
}

void TZUVRadioIfcLine::ResetInput() {
  if (Interface_ != nullptr) Interface_->ResetInput(WireIndex_);
}

bool TZUVRadioIfcLine::Query(uint32_t id, void* buffer, int32_t& size) {
  if (Interface_ == nullptr) return false;
  return Interface_->Query(id, buffer, size);
}

TZUVSignalInfo TZUVRadioIfcLine::GetInfo() const {
  TZUVSignalInfo info;
  if (Interface_ == nullptr) return info;
  info.IfcType = Interface_->IfcType();
  info.Parameter = Interface_->Parameter();
  info.Device = Interface_->Device();
  info.ShownParameter = Interface_->ShownParameter();
  info.WireName = Interface_->GetWireName(WireIndex_);
  info.WireMode = Interface_->IsWireInverted(WireIndex_) ? wim_INVERTED : wim_NORMAL;
  info.Opened = Interface_->IsOpen();
  return info;
}

TZUVRadioIfcType TZUVRadioIfcLine::GetIfcType() const {
  return Interface_ != nullptr ? Interface_->IfcType() : rit_UNKNOWN;
}

std::u16string TZUVRadioIfcLine::GetParameter() const {
  return Interface_ != nullptr ? Interface_->Parameter() : std::u16string();
}

std::u16string TZUVRadioIfcLine::GetDevice() const {
  return Interface_ != nullptr ? Interface_->Device() : std::u16string();
}

std::u16string TZUVRadioIfcLine::GetShownParameter() const {
  return Interface_ != nullptr ? Interface_->ShownParameter() : std::u16string();
}

TZUVWireName TZUVRadioIfcLine::GetWireName() const {
  return Interface_ != nullptr ? Interface_->GetWireName(WireIndex_) : TZUVWireName();
}

bool TZUVRadioIfcLine::IsInverted() const {
  return Interface_ != nullptr && Interface_->IsWireInverted(WireIndex_);
}

// ---- The factory.

namespace {

constexpr char16_t kSpecDelimiter = u':';
constexpr char16_t kSpecEscape = u'\\';
// In order: type, parameter, wire, wire mode, extra 1, extra 2.
constexpr int32_t kSpecFieldCount = 6;

[[noreturn]] void RaiseQuoted(const std::u16string& message, const std::u16string& value) {
  throw Exception(UnicodeToExceptionText(message + u": \"" + value + u"\""));
}

// Field n (1-based) unescaped and trimmed; false when the spec has no such
// field.
bool SpecField(const std::u16string& spec, int32_t n, std::u16string& value) {
  std::u16string raw;
  // The split runs on the text with its escapes still in place, so an escaped delimiter stays
  // inside its field: in FILE:/tmp/a\:b field 2 is cut as /tmp/a\:b and only then becomes
  // /tmp/a:b. Unescaping first would split it in two.
  const bool present = GetEscapedFieldU(spec, kSpecDelimiter, kSpecEscape, n, raw);
  value = TrimU(RemoveEscapeCharU(raw, kSpecEscape));
  return present;
}

}  // namespace

// The first problem found decides the exception: type, then whether the type serves the signal,
// then fields 2 to 6 from left to right. A bad wire mode is therefore raised before an empty
// required field 5 or 6.
TZUVSignalSpec ParseSignalSpec(TZUVIfcSignalType signal, const std::u16string& spec,
                               uint8_t waived) {
  TZUVSignalSpec out;
  std::u16string fields[kSpecFieldCount];
  bool hasType = false;
  for (int32_t n = 1; n <= kSpecFieldCount; ++n) {
    const bool present = SpecField(spec, n, fields[n - 1]);
    // Only the first field's presence counts. Later fields that are absent are taken as empty text
    // and judged by the required mask.
    if (n == 1) hasType = present;
  }
  if (!hasType) RaiseQuoted(MsgInvalidRadioIfcConfig(), spec);
  if (!TryParseRadioIfcType(fields[0], out.Type)) RaiseQuoted(MsgInvalidRadioIfcType(), fields[0]);
  if ((ZUVRadioIfcServedSignalsOf(out.Type) & ZUVIfcSignalMask(signal)) == 0) {
    throw Exception(Format("Interface type %s not allowed for signal %s",
                           UnicodeToExceptionText(std::u16string(ZUVRadioIfcTypeNameOf(out.Type))),
                           UnicodeToExceptionText(std::u16string(ZUVIfcSignalName(signal)))));
  }
  // Waiving clears bits and never adds any: a type requiring parameter and wire has mask 3, and
  // waiving the wire (2) leaves 1, so only the parameter must be filled.
  const uint8_t required = ZUVRadioIfcRequiredFieldsOf(out.Type) & static_cast<uint8_t>(~waived);
  // Fields 2 to 6 carry the bits 1, 2, 4, 8, 16 of the required mask.
  for (int32_t n = 2; n <= kSpecFieldCount; ++n) {
    const uint8_t bit = static_cast<uint8_t>(1u << (n - 2));
    // For a spec such as COM:/dev/ttyS0, n = 3 finds an empty wire and tests bit 1 << 1 = 2; it
    // raises only if that bit survived the waiver.
    if (fields[n - 1].empty() && (required & bit) != 0) {
      RaiseQuoted(MsgInvalidRadioIfcConfig(), spec);
    }
    // An empty mode skips the parse and keeps the WireMode that TZUVSignalSpec starts with.
    if (n == 4 && !fields[3].empty() && !TryParseWireInvertedMode(fields[3], out.WireMode)) {
      RaiseQuoted(MsgInvalidWireMode(), fields[3]);
    }
  }
  out.Parameter = fields[1];
  out.Wire = fields[2];
  out.Extra1 = fields[4];
  out.Extra2 = fields[5];
  return out;
}

std::unique_ptr<TZUVRadioIfc> CreateRadioIfc(TZUVRadioIfcOwner* owner, TZUVRadioIfcType type,
                                             const std::u16string& parameter,
                                             const std::u16string& device) {
  switch (type) {
    case rit_COM:
      return std::make_unique<TZUVRadioIfcCom>(owner, parameter, device);
    case rit_VOX:
      return std::make_unique<TZUVRadioIfcVOX>(owner, parameter, device);
    case rit_FILE:
      return std::make_unique<TZUVRadioIfcFILE>(owner, parameter, device);
    case rit_CTRL:
      return std::make_unique<TZUVRadioIfcCTRL>(owner, parameter, device);
    case rit_SINUS:
      return std::make_unique<TZUVRadioIfcSINUS>(owner, parameter, device);
    case rit_CM108:
      return std::make_unique<TZUVRadioIfcCm108>(owner, parameter, device);
    // Reached by a type whose name and signal were accepted by the parser but which has no class
    // in this switch.
    default:
      throw Exception(UnicodeToExceptionText(u"Radio interface type \"" +
                                             std::u16string(ZUVRadioIfcTypeNameOf(type)) +
                                             u"\" is not implemented"));
  }
}

std::unique_ptr<TZUVRadioIfcLine> CreateSignalLine(TZUVRadioIfcOwner* owner,
                                                   TZUVIfcSignalType signal,
                                                   const std::u16string& spec,
                                                   TZUVRadioIfcPool& pool,
                                                   const TZUVIfcTextEvent& onInfo,
                                                   const TZUVIfcTextEvent& onError,
                                                   std::u16string& errorText) {
  const uint8_t direction = ZUVIfcSignalDirection(signal);
  // Parsing comes before the pool is touched, so a spec that raises leaves no interface behind.
  const TZUVSignalSpec parsed = ParseSignalSpec(signal, spec);
  // The parameter doubles as the device text in the pool key, so COM:/dev/ttyS0:RTS and
  // COM:/dev/ttyS0:CTS end up on one interface object.
  const std::u16string& device = parsed.Parameter;
  TZUVRadioIfc* ifc = pool.Find(parsed.Type, device);
  if (ifc == nullptr) {
    std::unique_ptr<TZUVRadioIfc> made = CreateRadioIfc(owner, parsed.Type, parsed.Parameter, device);
    made->OnInfo = onInfo;
    made->OnError = onError;
    ifc = pool.Add(std::move(made));
  }
  int32_t index = -1;
  // Binding precedes the line's construction, so a refused wire never gets a line registered with
  // the interface.
  const uint8_t code =
      ifc->BindWire(direction, parsed.Wire, parsed.WireMode, parsed.Extra1, parsed.Extra2, index);
  if (code != ZUV_BIND_OK) {
    // Written on this path only; on success errorText keeps what the caller had in it.
    errorText = std::u16string(direction == ZUV_BIND_WRITE ? u"WRITE" : u"READ") + u": wire \"" +
                ifc->TypeName() + u":" + parsed.Parameter + u":" + parsed.Wire + u":" +
                std::u16string(ZUVWireModeName(parsed.WireMode)) + u"\": " +
                TZUVRadioIfc::BindResultText(code);
    return nullptr;
  }
  return std::make_unique<TZUVRadioIfcLine>(signal, ifc, index);
}
