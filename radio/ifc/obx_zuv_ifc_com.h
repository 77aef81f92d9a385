// The serial-port interface (spec type "COM"): keys a transmitter with RTS
// or DTR and reads carrier detection from CTS, DSR, DCD and the other input
// lines of a serial port. No data ever moves on the port; only the
// modem-control lines are used, through the seam of obx_serial_lines.
//
// Wires (index, name, direction): 0 ST, 1 SR, 2 CTS, 3 DCD, 4 RING, 5 DSR
// (inputs), 6 LE, 7 DTR, 8 RTS (outputs).
//
// Hang-up on close: the port is opened at output speed B0, so the kernel
// holds RTS and DTR low until a line is written (the base then writes every
// output at once). HUPCL, which drops RTS and DTR when the port is closed,
// is set only while no output bound on the port is inverted: for an
// inverted PTT low means keyed, so a close must leave the line as it is. A
// deliberate close writes the outputs inactive first; but if the process
// dies, an inverted serial PTT stays as it was last written.
#pragma once

#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

constexpr int32_t ZUVComWireCount = 9;

class TZUVRadioIfcCom : public TZUVRadioIfc {
 public:
  // parameter: the device path; device: the text of messages and the pool.
  TZUVRadioIfcCom(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                  const std::u16string& device);
  // Closes an open port deliberately (outputs inactive first).
  ~TZUVRadioIfcCom() override;

  // The port's descriptor, -1 when closed.
  int32_t Handle() const { return Handle_; }

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // Empty for 0, else "Serial port error [<code>]: <system message>".
  std::u16string GetErrorText(int32_t code) const override;
  // Read-modify-write of the modem bits: the other lines keep their state.
  int32_t WriteWire(int32_t index, bool value) override;
  // One TIOCMGET; level is ignored.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  TZUVWireName GetWireName(int32_t index) const override;
  // Open: the write that drives the wire inactive (see the base).
  bool CrashAction(int32_t index, TZUVCrashAction& action) const override;

 protected:
  // Opens the path (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), makes the
  // terminal raw at B0 with CLOCAL, HUPCL by the rule above.
  int32_t DoOpen() override;
  void DoClose() noexcept override;
  // One TIOCMGET (through the CTS wire).
  int32_t DoCheck() override;
  // Names compared upper-cased (ASCII); 3 unknown name, 4 already bound,
  // 5 wrong direction (an input bound for writing or an output for reading).
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  bool ValidIndex(int32_t index) const { return index >= 0 && index < ZUVComWireCount; }
  // True when no output bound on the port is inverted.
  bool HangUpOnClose() const;

  int32_t Handle_ = -1;
  bool Inverted_[ZUVComWireCount] = {};
  bool Used_[ZUVComWireCount] = {};
};
