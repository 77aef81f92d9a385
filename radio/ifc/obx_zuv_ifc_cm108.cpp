/*
 * Reads input wires and drives output pins through fixed-size reports on a hidraw device. A write
 * builds one report for one pin and remembers it, and DoCheck sends the remembered report again to
 * test the device. A read first drains the waiting reports into InBuffer_, keeps the newest state
 * byte in InState_ and then picks out the wire's bit. Codes are errno values, plus -1 for end of
 * file; the callers in the base class turn them into the failed state.
 */
#include "radio/ifc/obx_zuv_ifc_cm108.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"
#include "radio/ifc/obx_zuv_ifc_fixed_wires.h"
#include "radio/ifc/obx_hidraw_calls.h"

namespace {

struct TCm108Wire {
  const char16_t* Name;
  uint8_t Mask;
  bool Output;
};

// The position in this table is the wire's index, so GPIO1 is 2. Inverted_ uses the same index, so
// the order matters.
constexpr TCm108Wire kWires[ZUVCm108WireCount] = {{u"VOLUP", 1, false}, {u"VOLDN", 2, false},
                                                  {u"GPIO1", 1, true},  {u"GPIO2", 2, true},
                                                  {u"GPIO3", 4, true},  {u"GPIO4", 8, true}};

// A device that never runs dry (or a fake that says so) must not hold the
// engine thread: one poll reads at most this often.
constexpr int32_t kMaxReadsPerPoll = 64;

TZUVIfcWires AllWires() {
  return ListFixedWires(kWires);
}

}  // namespace

TZUVRadioIfcCm108::TZUVRadioIfcCm108(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                     const std::u16string& device)
    : TZUVRadioIfc(owner, rit_CM108, parameter, device, device) {}

// CloseDevice must run here, while the virtual calls still reach this class. DoClose then covers a
// handle left in any other state and does nothing when Handle_ is -1.
TZUVRadioIfcCm108::~TZUVRadioIfcCm108() {
  CloseDevice();
  DoClose();
}

TZUVIfcWires TZUVRadioIfcCm108::GetInputWires() const {
  return AllWires();
}

TZUVIfcWires TZUVRadioIfcCm108::GetOutputWires() const {
  return AllWires();
}

std::u16string TZUVRadioIfcCm108::GetErrorText(int32_t code) const {
  if (code == 0) return std::u16string();
  return SystemToUnicode(SysErrorText(code));
}

int32_t TZUVRadioIfcCm108::DoOpen() {
  DoClose();
  const std::string path = UnicodeToSystem(Device());
  int32_t fd = -1;
  // O_NONBLOCK makes an empty queue return EAGAIN; without it ReadReports would block the caller.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int32_t code = HidrawOpen(path, fd, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (code != 0) return code;
  Handle_ = fd;
  // A new descriptor begins at a report boundary; a piece left from the old
  // one would shift every later report.
  InCount_ = 0;
  return 0;
}

void TZUVRadioIfcCm108::DoClose() noexcept {
  if (Handle_ == -1) return;
  HidrawClose(Handle_);
  Handle_ = -1;
}

int32_t TZUVRadioIfcCm108::DoCheck() {
  if (Handle_ == -1) return EBADF;
  // Until a first write has succeeded there is nothing to repeat, and an open handle counts as
  // healthy.
  if (LastReportLength_ >= 1) return WriteReport(LastReport_);
  return 0;
}

int32_t TZUVRadioIfcCm108::WriteReport(const TReport& report) {
  // A refresh may write to a failed device: no call on a stale number.
  if (Handle_ == -1) return EBADF;
  int32_t done = 0;
  const int32_t code = HidrawWrite(Handle_, report.data(), ZUVCm108OutputReportSize, done);
  if (code != 0) return code;
  if (done != ZUVCm108OutputReportSize) return EIO;
  // Remembered only after a complete write, so DoCheck never repeats a report that failed.
  LastReport_ = report;
  LastReportLength_ = ZUVCm108OutputReportSize;
  return 0;
}

// Only the first byte of each whole report is used, and the last report wins. With two whole
// reports and one extra byte, InState_ comes from the second and the extra byte moves to the front
// for the next read.
void TZUVRadioIfcCm108::ConsumeReports() {
  int32_t pos = 0;
  while (InCount_ - pos >= ZUVCm108InputReportSize) {
    InState_ = InBuffer_[pos];
    pos += ZUVCm108InputReportSize;
  }
  const int32_t rest = InCount_ - pos;
  if (rest > 0 && pos > 0) std::memmove(InBuffer_, InBuffer_ + pos, static_cast<size_t>(rest));
  InCount_ = rest;
}

int32_t TZUVRadioIfcCm108::ReadReports() {
  if (Handle_ == -1) return EBADF;
  for (int32_t reads = 0; reads < kMaxReadsPerPoll; ++reads) {
    // InCount_ is below one report here, so there is room as long as the buffer holds at least one
    // report.
    const int32_t space = kInBufferSize - InCount_;
    int32_t done = 0;
    const int32_t code = HidrawRead(Handle_, InBuffer_ + InCount_, space, done);
    if (code == EAGAIN || code == EINPROGRESS) return 0;  // nothing more now
    if (code != 0) return code;
    // End of file has no errno value, so -1 marks it.
    if (done == 0) return -1;
    if (done < 0 || done > space) return EIO;
    InCount_ += done;
    if (InCount_ >= ZUVCm108InputReportSize) ConsumeReports();
  }
  return 0;
}

int32_t TZUVRadioIfcCm108::WriteWire(int32_t index, bool value) {
  if (!ValidIndex(index) || !kWires[index].Output) return EINVAL;
  const uint8_t mask = kWires[index].Mask;
  // GPIO3 has mask 4: active gives the report 0, 0, 4, 4, 0, and with inversion 0, 0, 0, 4, 0.
  const bool level = value != Inverted_[index];
  const TReport report{0, 0, static_cast<uint8_t>(level ? mask : 0), mask, 0};
  return WriteReport(report);
}

int32_t TZUVRadioIfcCm108::ReadWire(int32_t index, int32_t, bool& value) {
  value = false;
  if (!ValidIndex(index)) return EINVAL;
  const int32_t code = ReadReports();
  if (code != 0) return code;
  // Without a new report the last known state answers. With InState_ 3, VOLDN (mask 2) reads true,
  // or false when inverted.
  value = ((InState_ & kWires[index].Mask) != 0) != Inverted_[index];
  return 0;
}

bool TZUVRadioIfcCm108::IsWireInverted(int32_t index) const {
  return ValidIndex(index) && Inverted_[index];
}

bool TZUVRadioIfcCm108::IsWireOutput(int32_t index) const {
  return ValidIndex(index) && kWires[index].Output;
}

TZUVWireName TZUVRadioIfcCm108::GetWireName(int32_t index) const {
  return ValidIndex(index) ? TZUVWireName(kWires[index].Name) : TZUVWireName();
}

uint8_t TZUVRadioIfcCm108::DoBindWire(uint8_t direction, const std::u16string& name,
                                      TZUVWireInvertedMode mode, const std::u16string&,
                                      const std::u16string&, int32_t& index) {
  return BindFixedWire(kWires, Used_, Inverted_, direction, name, mode, index);
}

// Only fills in the action and sends nothing. It copies the descriptor number, so the action is
// valid only until DoClose. For an inverted GPIO2 the report is 0, 0, 2, 2, 0.
bool TZUVRadioIfcCm108::CrashAction(int32_t index, TZUVCrashAction& action) const {
  if (Handle_ == -1 || !ValidIndex(index) || !kWires[index].Output) return false;
  // The report WriteWire sends for the inactive value.
  const uint8_t mask = kWires[index].Mask;
  const TReport report{0, 0, static_cast<uint8_t>(Inverted_[index] ? mask : 0), mask, 0};
  static_assert(sizeof(action.Report) >= report.size());
  std::memcpy(action.Report, report.data(), report.size());
  action.ReportLength = static_cast<int32_t>(report.size());
  action.Kind = cra_HidReport;
  action.Fd = Handle_;
  return true;
}
