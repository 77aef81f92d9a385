// The CM108 interface (spec "CM108:/dev/hidrawN:wire"): the HID function of
// a CM108-class USB sound card through a Linux hidraw device, by the seam of
// obx_hidraw_calls. Its four GPIO pins key a transmitter or drive lamps; its
// two volume buttons serve as inputs (a carrier contact wired to a button).
//
// Wires (index, name, direction, mask): 0 VOLUP and 1 VOLDN (inputs, masks
// 1 and 2 of the input report's first byte), 2 GPIO1, 3 GPIO2, 4 GPIO3,
// 5 GPIO4 (outputs, masks 1, 2, 4, 8).
//
// Output: every write sends one 5-byte report {0, 0, data, mask, 0} that
// drives only the wire's pin (data = mask when the pin is set). The last
// report written whole is sent again by every periodic check, so the pins
// are refreshed and an unplugged card shows up as a failing write (a short
// write gives EIO). After a reopen the base writes every output line again.
//
// Input: the device sends 4-byte reports; reads are non-blocking and may
// return several reports, or part of one, at once. Whenever the bytes held
// complete a report, it is consumed at once: InState is always the first
// byte of the newest whole report, so carrier never lags a poll; 1 to 3
// bytes of a report cut short wait for the rest. One ReadWire reads until
// the device has nothing more (EAGAIN), at most 64 reads. A read of 0 bytes
// means the device is gone (code -1). A fresh open starts at a report
// boundary: bytes left from the previous descriptor are dropped, the last
// button state is kept.
//
// Codes are the system's errno values (-1: the device is gone); their texts
// are the system's messages. No locking (see the base).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "radio/ifc/obx_zuv_cli_ifc.h"

constexpr int32_t ZUVCm108WireCount = 6;
constexpr int32_t ZUVCm108InputReportSize = 4;
constexpr int32_t ZUVCm108OutputReportSize = 5;

class TZUVRadioIfcCm108 : public TZUVRadioIfc {
 public:
  using TReport = std::array<uint8_t, ZUVCm108OutputReportSize>;

  // parameter: the hidraw path; device: the text of messages and the pool.
  TZUVRadioIfcCm108(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                    const std::u16string& device);
  // Closes an open device deliberately (outputs inactive first).
  ~TZUVRadioIfcCm108() override;

  // The descriptor, -1 when closed.
  int32_t Handle() const { return Handle_; }
  // The first byte of the newest whole input report (0 before any).
  uint8_t InState() const { return InState_; }
  // Bytes of a report cut short, waiting for the rest (0..3).
  int32_t InCount() const { return InCount_; }
  // The last output report written whole, and 5 once there is one, else 0.
  const TReport& LastReport() const { return LastReport_; }
  int32_t LastReportLength() const { return LastReportLength_; }

  TZUVIfcWires GetInputWires() const override;
  TZUVIfcWires GetOutputWires() const override;
  // Empty for 0, else the system's message for the code (also for -1).
  std::u16string GetErrorText(int32_t code) const override;
  // Sends the pin's report; 0 or the code of WriteReport.
  int32_t WriteWire(int32_t index, bool value) override;
  // Reads what the device has (see above), then the button's bit of the
  // newest report; level is ignored. 0 or a code.
  int32_t ReadWire(int32_t index, int32_t level, bool& value) override;
  bool IsWireInverted(int32_t index) const override;
  bool IsWireOutput(int32_t index) const override;
  TZUVWireName GetWireName(int32_t index) const override;
  // Open: the write that drives the wire inactive (see the base).
  bool CrashAction(int32_t index, TZUVCrashAction& action) const override;

 protected:
  // Opens the path O_RDWR | O_NONBLOCK | O_CLOEXEC.
  int32_t DoOpen() override;
  void DoClose() noexcept override;
  // Closed: EBADF; else the last report sent again (0 before any).
  int32_t DoCheck() override;
  // Names compared upper-cased (ASCII); 3 unknown name, 4 already bound,
  // 5 wrong direction (a button bound for writing or a pin for reading).
  uint8_t DoBindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                     const std::u16string& extra1, const std::u16string& extra2,
                     int32_t& index) override;

 private:
  static constexpr int32_t kInBufferSize = 300;

  bool ValidIndex(int32_t index) const { return index >= 0 && index < ZUVCm108WireCount; }
  // One write of 5 bytes: errno, EIO when fewer went out, else 0 and the
  // report kept as the last one.
  int32_t WriteReport(const TReport& report);
  int32_t ReadReports();
  // Takes every whole report held (InState = the first byte of the last)
  // and moves the bytes of a report cut short to the front.
  void ConsumeReports();

  int32_t Handle_ = -1;
  uint8_t InBuffer_[kInBufferSize] = {};
  int32_t InCount_ = 0;
  uint8_t InState_ = 0;
  TReport LastReport_{};
  int32_t LastReportLength_ = 0;
  bool Inverted_[ZUVCm108WireCount] = {};
  bool Used_[ZUVCm108WireCount] = {};
};
