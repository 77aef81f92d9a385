// A signal line binds one logical signal (PTT, COS, LIGHT, CONNECT or a
// STATIC line) to one wire of one interface, and the factory builds lines
// from the configuration's spec texts ("COM:/dev/ttyS0:RTS:INVERTED"). Lines
// are made by the signaler (its pool shares interfaces between lines) and by
// the input check (parser and constructor only). No locking: see the
// interface base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"
#include "radio/ifc/obx_zuv_ifc_line_base.h"
#include "radio/ifc/obx_zuv_ifc_types.h"

class TZUVRadioIfcPool;

class TZUVRadioIfcLine : public TZUVRadioIfcLineBase {
 public:
  // Binds the line to wireIndex of ifc (not owned; nullptr allowed) and adds
  // it to the interface's lines. The value starts as false, never written.
  TZUVRadioIfcLine(TZUVIfcSignalType signal, TZUVRadioIfc* ifc, int32_t wireIndex);
  // Leaves the interface (closing it when this was its last line).
  ~TZUVRadioIfcLine() override;

  TZUVRadioIfc* Interface() const { return Interface_; }
  int32_t WireIndex() const { return WireIndex_; }
  // The last value handed to SetValue, and whether SetValue ever ran.
  bool LastValue() const { return LastValue_; }
  bool Written() const { return Written_; }

  // Stores the value (also when it cannot be written), opens the interface
  // when needed (force: a failed one at once) and writes the wire. A failed
  // write marks the interface failed and reports "Setting value for wire
  // <name>: <text>". 0 when written or when there is no interface or it
  // cannot be opened (the value is sent again after a reopen); else the
  // device code.
  int32_t SetValue(bool value, uint32_t now, bool force = false);
  // Reads the wire into value; false when there is no interface, it cannot
  // be opened or the read fails ("Getting value for wire <name>: <text>",
  // interface marked failed). 0 or the device code.
  int32_t GetValue(int32_t level, bool& value, uint32_t now);
  // An output line that was written gets its last value again, straight to
  // the device (no open check, result ignored), then OnChange.
  void Refresh() override;
  // 0 without an interface; else EnsureOpen and 0 when open, otherwise the
  // interface's LastError (a failed one opens only when its time has come).
  int32_t OpenInterface(uint32_t now);
  void CloseInterface();
  void ResetInput();
  bool Query(uint32_t id, void* buffer, int32_t& size);

  // Status; without an interface the defaults.
  TZUVSignalInfo GetInfo() const;
  TZUVRadioIfcType GetIfcType() const;
  std::u16string GetParameter() const;
  std::u16string GetDevice() const;
  std::u16string GetShownParameter() const;
  TZUVWireName GetWireName() const;
  bool IsInverted() const;
  bool HasInterface() const { return Interface_ != nullptr; }

 private:
  TZUVRadioIfc* Interface_;
  int32_t WireIndex_;
  bool LastValue_ = false;
  bool Written_ = false;
};

// ---- The factory.

// Parses a spec for a signal: up to six ':' fields ('\' makes the next
// character literal), each unescaped and trimmed; later fields are ignored.
// Raises Exception with the exact texts:
//   Invalid radio interface configuration: "<spec>"  (empty spec, or a field
//                                                    the type requires)
//   Invalid radio interface type: "<field 1>"
//   Interface type <TYPE> not allowed for signal <SIGNAL>
//   Invalid wire mode: "<field 4>"
// waived: bits of the type's required fields (ZUV_SPEC_FIELD_...) that this
// caller accepts empty; the input check waives the wire, since it then reads
// every input wire of the device.
TZUVSignalSpec ParseSignalSpec(TZUVIfcSignalType signal, const std::u16string& spec,
                               uint8_t waived = 0);

// Makes the interface object of a type (not opened): COM, VOX, FILE, CTRL,
// SINUS or CM108. Any other type raises Exception: Radio interface type
// "<TYPE>" is not implemented.
std::unique_ptr<TZUVRadioIfc> CreateRadioIfc(TZUVRadioIfcOwner* owner, TZUVRadioIfcType type,
                                             const std::u16string& parameter,
                                             const std::u16string& device);

// Parses the spec, finds the interface of its type and device in the pool
// or makes and adds it (with the two callbacks; one found keeps its own),
// binds the wire and returns the line. A bind failure returns nullptr and
// sets errorText to "WRITE" or "READ" + ": wire \"TYPE:parameter:wire:MODE\":
// " + the bind text; the interface stays in the pool. Nothing is opened.
// Spec errors raise (see ParseSignalSpec).
std::unique_ptr<TZUVRadioIfcLine> CreateSignalLine(TZUVRadioIfcOwner* owner,
                                                   TZUVIfcSignalType signal,
                                                   const std::u16string& spec,
                                                   TZUVRadioIfcPool& pool,
                                                   const TZUVIfcTextEvent& onInfo,
                                                   const TZUVIfcTextEvent& onError,
                                                   std::u16string& errorText);
