// The input check of the `checkinput` command: one radio interface built from
// a spec written like a COS spec ("COM:/dev/ttyS0:CTS", "VOX:300",
// "FILE:/tmp/cos", "CTRL", "CM108:/dev/hidraw0:VOLUP"), opened outside any
// pool, and read on demand so an operator can watch a carrier input live
// before running the daemon. The runner builds one, calls Check with the
// current audio level at every level event, logs each text, and closes it
// when the engine ends.
//
// Readings:
// - A COM or CM108 spec without a wire ("COM:/dev/ttyS0") is accepted, and
//   every input wire of the device is shown (the usage text offers that
//   form). Only the wire is waived: the other COS rules stay, so SINUS is
//   refused, and a device path is still required.
// - The wire mode takes effect only through a bind, that is when a wire is
//   named: FILE:/tmp/cos:x:INVERTED reads inverted, FILE:/tmp/cos::INVERTED
//   does not (VOX, FILE and CTRL ignore the wire's name).
// - A reading that fails raises the device's text and leaves the device as
//   it is: Check never reopens, so the operator sees every failing poll.
//
// Errors are EZUVRunError; the front end prints their message.
//
// Threads: none of its own, no locking; one thread (the runner's main
// thread) creates, reads, closes and destroys it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"
#include "radio/ifc/obx_zuv_ifc_types.h"

class TZUVRunCheckInput {
 public:
  // Parses the spec with the COS rules (wire optional, see above), makes the
  // interface without callbacks (its errors raise), binds the named wire for
  // reading, takes the device's input wires and opens it at `now`. Any
  // failure raises EZUVRunError "RADIO: " + the message, for example
  //   RADIO: Interface type SINUS not allowed for signal COS
  //   RADIO: Wire not found on the device: RTX
  //   RADIO: OPEN DEVICE: /dev/ttyS9: Serial port error [2]: No such file ...
  // after closing and freeing what was made. owner: the engine (the CTRL
  // type reads its carrier flag); may be nullptr.
  TZUVRunCheckInput(TZUVRadioIfcOwner* owner, const std::u16string& spec, uint32_t now);
  // CloseDevice, then frees the interface.
  ~TZUVRunCheckInput();
  TZUVRunCheckInput(const TZUVRunCheckInput&) = delete;
  TZUVRunCheckInput& operator=(const TZUVRunCheckInput&) = delete;

  // One reading: for each input wire read (the bound one, or all of them),
  // its name upper-cased (ASCII) when active, else as many '_' as the name
  // is long, joined by blanks ("CTS", "___", "ST SR ___ DCD ..."). level:
  // the current audio level (VOX compares it with its threshold). Raises
  // EZUVRunError "Device not opened" after CloseDevice, or the device's text
  // when a read fails.
  std::u16string Check(int32_t level);
  // Closes the device (no effect when it is not open). Never raises.
  void CloseDevice() noexcept;
  // Where the interface reports errors it meets on its own from now on
  // (empty: they raise). Check raises its reading errors either way.
  void SetOnError(TZUVIfcTextEvent onError);

  // The parsed spec and what was made of it.
  TZUVRadioIfcType IfcType() const { return IfcType_; }
  const std::u16string& Parameter() const { return Parameter_; }
  const std::u16string& Wire() const { return Wire_; }
  TZUVWireInvertedMode WireMode() const { return WireMode_; }
  // The bound wire's index, or -1: every input wire.
  int32_t WireIndex() const { return WireIndex_; }
  const TZUVIfcWires& Wires() const { return Wires_; }
  TZUVRadioIfc* Interface() const { return Interface_.get(); }

 private:
  void Build(TZUVRadioIfcOwner* owner, const std::u16string& spec, uint32_t now);

  std::u16string Parameter_;
  std::u16string Wire_;
  std::u16string Extra1_;
  std::u16string Extra2_;
  TZUVRadioIfcType IfcType_ = rit_UNKNOWN;
  std::unique_ptr<TZUVRadioIfc> Interface_;
  TZUVIfcWires Wires_;
  int32_t WireIndex_ = -1;
  uint8_t BindResult_ = ZUV_BIND_OK;
  TZUVWireInvertedMode WireMode_ = wim_NORMAL;
};
