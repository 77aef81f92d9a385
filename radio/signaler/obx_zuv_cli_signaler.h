// The engine's only door to the radio hardware: one line each for PTT
// (transmitter key), COS (carrier detect, read), LIGHT (activity lamp),
// CONNECT (link indicator), and any number of STATIC lines (outputs that
// follow the radio's active switch). It builds the lines from the
// configuration's spec texts through the factory, owns the interface pool
// that lets lines share a device, and offers by-signal operations: write,
// read, re-send, reset an input, query, periodic check, open or close all,
// switch off, status.
//
// Time: every operation that may open a device takes `now` (the caller's
// tick); nothing here reads the clock. A device that fails is reported and
// tried again 3000 ms later (see obx_zuv_cli_ifc.h).
//
// Safe state: OutputsOff(now, force = true) is the final switch-off (at stop
// and when the radio is made inactive): it reopens a failed device at once,
// ignoring the 3000 ms, and writes every output inactive, so a transmitter
// keyed just before a failure is released. A device is written right after
// every open and before every deliberate close (obx_zuv_cli_ifc.h).
//
// Threads: every public operation takes one mutex, so the main thread (the
// runner's configuration and status listing, making the radio active) and
// the engine and audio threads (the test-tone query) may call it. The
// callbacks run under that mutex on the calling thread: they may only log
// and post (never call the signaler back, never wait on another thread).
// Lock order: the signaler, then whatever the callbacks take (the engine's
// log-line FIFO).
//
// Crash release: every operation that may change an output or a device
// publishes, before it returns, the actions that drive every output of an
// open device inactive (obx_crash_release.h); the signaler's destructor
// withdraws them.
//
// Signals are TZUVIfcSignalType values; the single-line operations take PTT,
// COS, LIGHT or CONNECT. An operation on a signal without a line (STATIC or
// a value outside the type included) does nothing and gives false, 0 or the
// empty result.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_types.h"
#include "radio/ifc/obx_zuv_cli_ifc.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"
#include "radio/ifc/obx_zuv_ifc_types.h"

class TZUVSignaler {
 public:
  TZUVSignaler();
  // Frees the lines (each device closed deliberately when its last line
  // goes), then the pool.
  ~TZUVSignaler();
  TZUVSignaler(const TZUVSignaler&) = delete;
  TZUVSignaler& operator=(const TZUVSignaler&) = delete;

  // Set before lines are built, not changed afterwards. Every interface this
  // signaler makes gets OnInfo and OnError (when OnError is empty, device
  // errors raise Exception out of the operation that met them); each single
  // line gets OnLineChange (STATIC lines none).
  TZUVIfcTextEvent OnInfo;
  TZUVIfcTextEvent OnError;
  TZUVIfcLineChangeEvent OnLineChange;

  // ---- Configuration.
  // Builds the line of PTT, COS, LIGHT or CONNECT from a spec. A bind
  // failure gives false and the factory's text in errorText, and the old
  // line stays; otherwise the old line is freed and the new one stored.
  // Spec errors raise Exception (texts of ParseSignalSpec).
  bool SetSignalLine(TZUVRadioIfcOwner* owner, TZUVIfcSignalType signal, const std::u16string& spec,
                     std::u16string& errorText);
  void FreeSignalLine(TZUVIfcSignalType signal);
  // Adds STATIC lines from a list split at ';' ('\' escapes); blank items
  // are skipped, each other item gives a record {trimmed item, error text
  // or empty} in errors. A spec error raises and stops the list: lines made
  // for earlier items stay. Existing STATIC lines are kept.
  void AddStaticLines(TZUVRadioIfcOwner* owner, const std::u16string& list,
                      TZUVIfcErrorList& errors);
  void ClearStaticLines();
  // Frees PTT, COS, CONNECT, LIGHT, then every STATIC line in order.
  void FreeLines();

  // ---- Running.
  // Writes a line (see TZUVRadioIfcLine::SetValue); 0 without a line.
  int32_t SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now);
  // Reads a line; false without a line, when the device is not open or the
  // read fails. level: the audio level (VOX compares it with its threshold).
  bool GetSignal(TZUVIfcSignalType signal, int32_t level, uint32_t now);
  void ResetInput(TZUVIfcSignalType signal);
  // The line's answer to a query into the caller's buffer of size bytes.
  bool QueryLine(TZUVIfcSignalType signal, uint32_t id, void* buffer, int32_t& size);
  // Re-sends the last value written to an output line (also to a failed
  // device, result ignored) and calls its change handler.
  void RefreshSignal(TZUVIfcSignalType signal);
  void RefreshStaticLines();
  // Writes every STATIC line in order; the last line's code (0 for none).
  // force: as in OutputsOff.
  int32_t SetStaticLines(bool value, uint32_t now, bool force = false);
  // Writes false to the STATIC lines, then PTT, LIGHT, CONNECT. force
  // reopens a failed device at once (a failure is reported as usual).
  void OutputsOff(uint32_t now, bool force = false);
  // LIGHT, PTT, CONNECT, COS, then the STATIC lines: open (a failed device
  // only when its time has come) or close deliberately.
  void OpenDevices(bool open, uint32_t now);
  // The periodic check of the device of PTT, COS, LIGHT, CONNECT, then each
  // STATIC line (a shared device is checked once per line).
  void CheckDevices(uint32_t now);

  // ---- Status.
  // A line exists and has an interface.
  bool HasLine(TZUVIfcSignalType signal) const;
  // The lowest level at which the line's reading may depend on the level
  // (TZUVRadioIfc::ReadLevelFloor); INT32_MAX without a line.
  int32_t LevelFloor(TZUVIfcSignalType signal) const;
  int32_t StaticLineCount() const;
  // The line's status; the defaults when there is no line.
  TZUVSignalInfo GetLineStatus(TZUVIfcSignalType signal) const;
  // One STATIC line's status (index from 0); the defaults outside the list.
  TZUVSignalInfo GetStaticLineStatus(int32_t index) const;
  // The status listing: "Radio interface status:", then one line for PTT,
  // COS, LIGHT and CONNECT ("  PTT: COM:/dev/ttyS0:RTS:NORMAL: ON", or
  // "  COS: not used"), then "  STATIC[1]: ..." per STATIC line or
  // "  STATIC: not used".
  std::vector<std::u16string> StatusLines() const;

 private:
  using TLine = std::unique_ptr<TZUVRadioIfcLine>;
  static constexpr int32_t kSingleCount = 4;  // PTT, COS, LIGHT, CONNECT

  // The single line of a signal, or nullptr (also for STATIC and values
  // outside the type).
  TZUVRadioIfcLine* LineOf(TZUVIfcSignalType signal) const;
  int32_t SetStaticLinesLocked(bool value, uint32_t now, bool force);
  int32_t SetSignalLocked(TZUVIfcSignalType signal, bool value, uint32_t now, bool force);
  void FreeLinesLocked();
  class Publishing;
  void PublishCrashActionsLocked() noexcept;

  mutable std::mutex Lock_;
  // Declared before the lines: the lines go first (they leave their
  // interfaces), then the pool.
  TZUVRadioIfcPool Pool_;
  std::array<TLine, kSingleCount> Lines_;
  std::vector<TLine> StaticLines_;
  // Both hold kCrashActionMax actions from the start, of which the first
  // count are in use; a publish refills the scratch, and the two trade
  // places when it put the scratch in force.
  std::vector<TZUVCrashAction> CrashScratch_;
  size_t CrashScratchCount_ = 0;
  // What the last publish put in force.
  std::vector<TZUVCrashAction> CrashInForce_;
  size_t CrashInForceCount_ = 0;
  bool CrashPublished_ = false;
};

// One line of the status listing: "  " + name + ": " + type name + ":" +
// shown parameter + ":" + wire name + ":" + wire mode + ": " + "ON"/"OFF".
std::u16string SignalStatusText(const std::u16string& name, const TZUVSignalInfo& info);
