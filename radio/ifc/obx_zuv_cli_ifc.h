// The base of every radio interface: one device (a serial port, a HID GPIO
// chip, a marker file ...) with named wires that lines bind to. The base
// keeps the identity texts, the closed/open/failed state with its reopen
// rule, the error reporting, and the safe state of the outputs; each device
// class fills in the Do* operations and the wire operations.
//
// Time: every operation that may open the device takes `now` (the tick of
// foundation/time/obx_tick.h) from its caller and never reads the clock. A
// failed device is opened again only when 3000 ms have passed since it
// failed (wrap-safe), so a missing device is tried and reported at most once
// per 3000 ms however often the caller asks.
//
// Safe state of the outputs (a keyed transmitter must never be left behind):
// - right after every successful open (the first one too) each wire bound
//   for writing is written: its line's last value, or inactive when it was
//   never written or its line is gone, so a device whose lines come up
//   active at open (an inverted PTT on a serial port) is set at once;
// - a deliberate close (CloseDevice, removal of the last line, the device's
//   destruction) writes every such wire inactive first, errors ignored; a
//   close after a failure (MarkFailed) does not try;
// - EnsureOpen(now, force = true) reopens a failed device at once, so a
//   final switch-off is not skipped within 3000 ms of a failure.
//
// Threads: no locking here. The signaler (its own lock) or a single thread
// (the input check) uses an interface; callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "radio/ifc/obx_zuv_ifc_crash_action.h"
#include "radio/ifc/obx_zuv_ifc_types.h"

class TZUVRadioIfcLine;

// What an interface may ask of the object that asked for it (the engine):
// the command channel's carrier flag (CTRL) and the test tone (SINUS). May be
// absent (nullptr): CTRL then reads false and SINUS does nothing.
class TZUVRadioIfcOwner {
 public:
  virtual ~TZUVRadioIfcOwner() = default;
  virtual bool GetCtrlCarrier() = 0;
  virtual void ClearCtrlCarrier() = 0;
  virtual void SetTestTone(bool on) = 0;
};

// State of an interface's device.
enum TZUVRadioIfcState : uint8_t { ifs_Closed, ifs_Open, ifs_Failed };

// How long a failed device stays closed before it is tried again.
constexpr uint32_t ZUVIfcReopenIntervalMs = 3000;

using TZUVIfcTextEvent = std::function<void(const std::u16string&)>;

class TZUVRadioIfc {
 public:
  // Does not open the device. parameter: the spec's parameter as written;
  // device: the text of messages and of the pool's key; shownParameter: what
  // the status listing shows.
  TZUVRadioIfc(TZUVRadioIfcOwner* owner, TZUVRadioIfcType type, std::u16string parameter,
               std::u16string device, std::u16string shownParameter);
  // The base cannot reach the device any more when it runs: each device
  // class's destructor calls CloseDevice() itself. Lines bound to the
  // interface must be gone first (they are not owned).
  virtual ~TZUVRadioIfc();
  TZUVRadioIfc(const TZUVRadioIfc&) = delete;
  TZUVRadioIfc& operator=(const TZUVRadioIfc&) = delete;

  TZUVRadioIfcOwner* Owner() const { return Owner_; }
  TZUVRadioIfcType IfcType() const { return IfcType_; }
  // "COM", "VOX", ... from the type-name table.
  const std::u16string& TypeName() const { return TypeName_; }
  const std::u16string& Parameter() const { return Parameter_; }
  const std::u16string& Device() const { return Device_; }
  const std::u16string& ShownParameter() const { return ShownParameter_; }
  TZUVRadioIfcState State() const { return State_; }
  // Code of the last DoOpen (0 when it worked).
  int32_t LastError() const { return LastError_; }
  // Tick of the last failure.
  uint32_t FailTime() const { return FailTime_; }
  // The lines bound to this interface (not owned), in the order they came.
  const std::vector<TZUVRadioIfcLine*>& Lines() const { return Lines_; }

  // Error callback; when empty, ReportError raises Exception instead.
  TZUVIfcTextEvent OnError;
  // Information callback (the reopen message); may be empty.
  TZUVIfcTextEvent OnInfo;

  // Opens a device that is not open. Success: the state is open and every
  // wire bound for writing is written (its line's last value, else
  // inactive); a failing write marks the device failed and reports "Setting
  // value for wire <name>: <text>". Failure: the state is failed at `now`
  // and "OPEN DEVICE: " + Device + ": " + the device's text is reported.
  void OpenDevice(uint32_t now);
  // Periodic check: an open device runs DoCheck; a code marks it failed and
  // reports the device's text alone. Then a failed device is tried again
  // when its time has come (TryReopen).
  void CheckDevice(uint32_t now);
  // Open: nothing. Closed: opens at once. Failed: opens when 3000 ms have
  // passed since the failure, or at once when force is set; after such a
  // reopen reports "Device is successfully reopened: " + Device through
  // OnInfo and refreshes every line, first to last.
  void TryReopen(uint32_t now, bool force = false);
  // TryReopen, then IsOpen.
  bool EnsureOpen(uint32_t now, bool force = false);
  bool IsOpen() const { return State_ == ifs_Open; }
  // Deliberate close: an open device gets every wire bound for writing
  // written inactive (errors ignored), then DoClose. The state is closed in
  // every case. Never raises.
  void CloseDevice() noexcept;
  // After a device error: DoClose without touching the wires, state failed
  // at `now`.
  void MarkFailed(uint32_t now);

  // Appends a line unless it is already there (nullptr is ignored).
  void AddLine(TZUVRadioIfcLine* line);
  // Removes a line; when it was the last one, an open device is closed as in
  // CloseDevice. Wires stay bound: binding the same wire again gives 4.
  void RemoveLine(TZUVRadioIfcLine* line) noexcept;

  // OnError(text), or, when it is empty, raises Exception with the text in
  // the system charset.
  void ReportError(const std::u16string& text);
  // OnInfo(text) when it is set.
  void ReportInfo(const std::u16string& text);
  // "OPEN DEVICE: " + Device + ": " + GetErrorText(LastError).
  std::u16string GetOpenErrorText() const;
  // Texts of the BindWire result codes 0..6; any other code raises
  // Exception "unknown error code".
  static std::u16string BindResultText(int32_t code);

  // Binds a wire by name for a line: direction ZUV_BIND_WRITE or read, the
  // wire mode, two extra spec fields. 0 and the wire's index, or a code of
  // BindResultText. A wire bound for writing is remembered for the writes
  // at open and before a deliberate close.
  uint8_t BindWire(uint8_t direction, const std::u16string& name, TZUVWireInvertedMode mode,
                   const std::u16string& extra1, const std::u16string& extra2, int32_t& index);

  // ---- Device operations, filled in by each device class.
  // All of the device's wires with their direction flags (both lists are
  // the same list).
  virtual TZUVIfcWires GetInputWires() const;
  virtual TZUVIfcWires GetOutputWires() const;
  // The device's text for one of its codes (empty for 0).
  virtual std::u16string GetErrorText(int32_t code) const = 0;
  // Writes a logical value (the device applies the wire's inversion);
  // 0 or a device code. Not checked against the state: callers do that.
  virtual int32_t WriteWire(int32_t index, bool value) = 0;
  // Reads a logical value (inversion applied); level is the current audio
  // level, used by VOX only. 0 or a device code.
  virtual int32_t ReadWire(int32_t index, int32_t level, bool& value) = 0;
  // Returns an input wire to its inactive state (base: nothing).
  virtual void ResetInput(int32_t index);
  // The lowest level at which ReadWire's answer may depend on the level;
  // INT32_MAX (the base) when it never reads the level.
  virtual int32_t ReadLevelFloor(int32_t index) const;
  // Answers a query by id into the caller's buffer of size bytes (base:
  // false).
  virtual bool Query(uint32_t id, void* buffer, int32_t& size);
  virtual bool IsWireInverted(int32_t index) const = 0;
  // The wire can be written.
  virtual bool IsWireOutput(int32_t index) const = 0;
  virtual TZUVWireName GetWireName(int32_t index) const = 0;
  // What drives output wire index inactive in a crash, when the device is
  // open and has hardware to drive (base: nothing, false).
  virtual bool CrashAction(int32_t index, TZUVCrashAction& action) const;

 protected:
  // 0 when the device is open; otherwise a device code, the device closed.
  virtual int32_t DoOpen() = 0;
  // Closes the device; safe to call when it is not open.
  virtual void DoClose() noexcept = 0;
  // Health check of an open device: 0 or a device code.
  virtual int32_t DoCheck() = 0;
  // The device's own bind (see BindWire).
  virtual uint8_t DoBindWire(uint8_t direction, const std::u16string& name,
                             TZUVWireInvertedMode mode, const std::u16string& extra1,
                             const std::u16string& extra2, int32_t& index) = 0;

  // Indexes of the wires bound for writing, in bind order.
  const std::vector<int32_t>& BoundOutputs() const { return BoundOutputs_; }
  // For device classes whose shown parameter is known only at bind (SINUS).
  void SetShownParameter(std::u16string text) { ShownParameter_ = std::move(text); }
  // For device errors met outside DoOpen (a FILE input's reset).
  void SetLastError(int32_t code) { LastError_ = code; }

 private:
  // The value an output gets at open: its line's last value, else inactive.
  bool OpenValueOf(int32_t index) const;

  TZUVRadioIfcOwner* Owner_;
  TZUVRadioIfcType IfcType_;
  std::u16string TypeName_;
  std::u16string Parameter_;
  std::u16string Device_;
  std::u16string ShownParameter_;
  TZUVRadioIfcState State_ = ifs_Closed;
  int32_t LastError_ = 0;
  uint32_t FailTime_ = 0;
  std::vector<TZUVRadioIfcLine*> Lines_;
  std::vector<int32_t> BoundOutputs_;
};
