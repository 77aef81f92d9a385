/*
 * Runs the closed, open and failed states of a radio device and keeps its outputs in a known
 * state. Device classes supply DoOpen, DoClose, DoCheck and the wire calls; the code here decides
 * when they run. Opening writes every wire in BoundOutputs_, so a wire must be bound before the
 * open to be set by it. Errors end in ReportError, which may throw, so state changes come before
 * the report. Callers pass the tick in, and FailTime_ holds the one from which the reopen wait is
 * counted.
 */
#include "radio/ifc/obx_zuv_cli_ifc.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_tick.h"
#include "radio/ifc/obx_zuv_ifc_line.h"

TZUVRadioIfc::TZUVRadioIfc(TZUVRadioIfcOwner* owner, TZUVRadioIfcType type,
                           std::u16string parameter, std::u16string device,
                           std::u16string shownParameter)
    : Owner_(owner),
      IfcType_(type),
      TypeName_(ZUVRadioIfcTypeNameOf(type)),
      Parameter_(std::move(parameter)),
      Device_(std::move(device)),
      ShownParameter_(std::move(shownParameter)) {
  Lines_.reserve(8);
}

TZUVRadioIfc::~TZUVRadioIfc() = default;

void TZUVRadioIfc::OpenDevice(uint32_t now) {
  if (State_ == ifs_Open) return;
  LastError_ = DoOpen();
  if (LastError_ != 0) {
    // Each failed attempt restarts the wait: a try at tick 4000 that fails allows the next
    // unforced one at 7000.
    FailTime_ = now;
    State_ = ifs_Failed;
    ReportError(GetOpenErrorText());
    return;
  }
  State_ = ifs_Open;
  // A device may come up with its lines in any state (a serial port drops
  // RTS and DTR at open, which keys an inverted PTT): set every output now
  // rather than at the caller's next write.
  for (const int32_t index : BoundOutputs_) {
    // Uses the logical value; the device class applies the inversion.
    const int32_t code = WriteWire(index, OpenValueOf(index));
    if (code != 0) {
      const std::u16string text = GetErrorText(code);
      const std::u16string name = GetWireName(index);
      MarkFailed(now);
      ReportError(u"Setting value for wire " + name + u": " + text);
      return;
    }
  }
}

// The first line found on the wire decides. A wire whose line was removed, or was never written,
// gets false.
bool TZUVRadioIfc::OpenValueOf(int32_t index) const {
  for (const TZUVRadioIfcLine* line : Lines_) {
    if (line->WireIndex() == index) return line->Written() && line->LastValue();
  }
  return false;
}

void TZUVRadioIfc::CheckDevice(uint32_t now) {
  if (State_ == ifs_Open) {
    const int32_t code = DoCheck();
    if (code != 0) {
      // Failed before the report: a report that raises leaves a consistent state.
      MarkFailed(now);
      ReportError(GetErrorText(code));
    }
  }
  // After a failure found just above, no time has elapsed, so TryReopen returns without opening.
  // The reopen comes from a later check.
  if (State_ == ifs_Failed) TryReopen(now);
}

void TZUVRadioIfc::TryReopen(uint32_t now, bool force) {
  switch (State_) {
    case ifs_Open:
      return;
    case ifs_Closed:
      OpenDevice(now);
      return;
    case ifs_Failed:
      break;
  }
  // With a failure at tick 1000, a call at 3999 returns here and one at 4000 opens.
  if (!force && TicksElapsed(FailTime_, now) < ZUVIfcReopenIntervalMs) return;
  OpenDevice(now);
  // OpenDevice reports its own failure and, with OnError set, returns normally, so the state has
  // to be tested.
  if (State_ != ifs_Open) return;
  ReportInfo(u"Device is successfully reopened: " + Device_);
  // A copy: a change handler may not free lines, but the list must not be
  // walked while it could change under the loop.
  const std::vector<TZUVRadioIfcLine*> lines = Lines_;
  for (TZUVRadioIfcLine* line : lines) line->Refresh();
}

bool TZUVRadioIfc::EnsureOpen(uint32_t now, bool force) {
  TryReopen(now, force);
  return IsOpen();
}

// The inactive writes must come before DoClose, while the device can still be reached. A failed
// device skips both and just becomes closed, which also drops the reopen wait: the next TryReopen
// opens at once.
void TZUVRadioIfc::CloseDevice() noexcept {
  if (State_ == ifs_Open) {
    for (const int32_t index : BoundOutputs_) {
      try {
        (void)WriteWire(index, false);
      } catch (...) {
        // Closing goes on whatever the write did.
      }
    }
    DoClose();
  }
  State_ = ifs_Closed;
}

// LastError_ is not changed here, so after a failed write or check it does not hold that error's
// code.
void TZUVRadioIfc::MarkFailed(uint32_t now) {
  DoClose();
  FailTime_ = now;
  State_ = ifs_Failed;
}

int32_t TZUVRadioIfc::ReadLevelFloor(int32_t) const {
  return INT32_MAX;
}

void TZUVRadioIfc::AddLine(TZUVRadioIfcLine* line) {
  if (line == nullptr) return;
  if (std::find(Lines_.begin(), Lines_.end(), line) != Lines_.end()) return;
  Lines_.push_back(line);
}

void TZUVRadioIfc::RemoveLine(TZUVRadioIfcLine* line) noexcept {
  const auto it = std::find(Lines_.begin(), Lines_.end(), line);
  if (it == Lines_.end()) return;
  Lines_.erase(it);
  // BoundOutputs_ still lists the removed line's wire, so this close switches it off too.
  if (Lines_.empty() && State_ == ifs_Open) CloseDevice();
}

// Callers must have finished their state changes, since an empty OnError makes this throw.
void TZUVRadioIfc::ReportError(const std::u16string& text) {
  if (OnError) {
    OnError(text);
    return;
  }
  throw Exception(UnicodeToExceptionText(text));
}

void TZUVRadioIfc::ReportInfo(const std::u16string& text) {
  if (OnInfo) OnInfo(text);
}

std::u16string TZUVRadioIfc::GetOpenErrorText() const {
  return u"OPEN DEVICE: " + Device_ + u": " + GetErrorText(LastError_);
}

std::u16string TZUVRadioIfc::BindResultText(int32_t code) {
  switch (code) {
    case ZUV_BIND_OK:
      return u"ok";
    case ZUV_BIND_DEVICE_NOT_FOUND:
      return u"Device not found";
    case ZUV_BIND_NOT_IMPLEMENTED:
      return u"Not implemented";
    case ZUV_BIND_WIRE_NOT_FOUND:
      return u"Wire not found on the device";
    case ZUV_BIND_WIRE_USED:
      return u"Wire already used on the device";
    case ZUV_BIND_INVALID_ACCESS:
      return u"Invalid access to wire on the device";
    case ZUV_BIND_INVALID_VALUE:
      return u"Invalid frequency or amplitude";
    default:
      throw Exception("unknown error code");
  }
}

uint8_t TZUVRadioIfc::BindWire(uint8_t direction, const std::u16string& name,
                               TZUVWireInvertedMode mode, const std::u16string& extra1,
                               const std::u16string& extra2, int32_t& index) {
  const uint8_t code = DoBindWire(direction, name, mode, extra1, extra2, index);
  // The index is used only after a successful bind. The search keeps each wire in the list once,
  // so an open writes it once.
  if (code == ZUV_BIND_OK && direction == ZUV_BIND_WRITE && IsWireOutput(index) &&
      std::find(BoundOutputs_.begin(), BoundOutputs_.end(), index) == BoundOutputs_.end()) {
    BoundOutputs_.push_back(index);
  }
  return code;
}

TZUVIfcWires TZUVRadioIfc::GetInputWires() const {
  return {};
}

TZUVIfcWires TZUVRadioIfc::GetOutputWires() const {
  return {};
}

void TZUVRadioIfc::ResetInput(int32_t) {}

bool TZUVRadioIfc::Query(uint32_t, void*, int32_t&) {
  return false;
}

bool TZUVRadioIfc::CrashAction(int32_t, TZUVCrashAction&) const {
  return false;
}
