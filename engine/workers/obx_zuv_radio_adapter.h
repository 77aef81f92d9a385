// The engine's radio port over the real signaler: the thin adapter that the
// program's worker factory (and the engine tests) plug into the manager. It
// owns one TZUVSignaler, hands the context's callbacks to it, and forwards
// each port call to the signaler operation of the same name.
//
// Threads: the signaler takes its own mutex in every operation, so the
// engine thread, the main thread (configuration, status, the radio's active
// switch while the engine does not run) and the audio thread (the tone
// query) may all call. The callbacks run under that mutex on the calling
// thread; the manager's only log and post (lock order: the signaler, then
// the log-line FIFO, then the manager queue).
//
// Lines are built with the adapter's owner (TZUVRadioIfcOwner), which
// answers an interface from the context's callbacks: a CTRL input reads and
// resets the engine's carrier flag (command-channel code 37), a SINUS
// output switches the audio thread's test tone. A callback that is not set
// reads no carrier and switches nothing. The owner lives as long as the
// signaler (a SINUS line switches the tone off when it closes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr_ports.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"

class TZUVRadioAdapter : public TZUVRadioPort {
 public:
  // The signaler gets OnError, OnInfo and OnLineChange of the context's
  // callbacks (an empty OnError makes device errors raise out of the call).
  explicit TZUVRadioAdapter(const TZUVRadioContext& context);
  // The signaler frees its lines: each open device is closed deliberately,
  // its outputs written inactive first.
  ~TZUVRadioAdapter() override = default;

  bool SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                     std::u16string& error) override;
  void AddStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) override;
  TZUVSignalInfo GetLineStatus(TZUVIfcSignalType signal) const override;
  std::vector<std::u16string> StatusLines() const override;
  int32_t SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) override;
  bool GetSignal(TZUVIfcSignalType signal, int32_t level, bool& value, uint32_t now) override;
  void ResetInput(TZUVIfcSignalType signal) override;
  void RefreshSignal(TZUVIfcSignalType signal) override;
  void RefreshStaticLines() override;
  int32_t SetStaticLines(bool value, uint32_t now) override;
  void OutputsOff(uint32_t now, bool force) override;
  void OpenDevices(bool open, uint32_t now) override;
  void CheckDevices(uint32_t now) override;
  bool HasLine(TZUVIfcSignalType signal) const override;
  int32_t LevelFloor(TZUVIfcSignalType signal) const override;
  bool QueryLine(TZUVIfcSignalType signal, uint32_t id, void* record, int32_t size) override;
  void FreeSignalLine(TZUVIfcSignalType signal) override;
  void ClearStaticLines() override;

  // The signaler itself (status listing, tests).
  TZUVSignaler& Signaler() { return signaler_; }
  // The owner the lines are built with.
  TZUVRadioIfcOwner& Owner() { return owner_; }

 private:
  class TOwner : public TZUVRadioIfcOwner {
   public:
    explicit TOwner(const TZUVRadioCallbacks& callbacks) : callbacks_(callbacks) {}
    bool GetCtrlCarrier() override;
    void ClearCtrlCarrier() override;
    void SetTestTone(bool on) override;

   private:
    const TZUVRadioCallbacks callbacks_;
  };

  // Declared before the signaler: its lines may call the owner until the
  // signaler is gone.
  TOwner owner_;
  TZUVSignaler signaler_;
};

// The factory's maker: a TZUVRadioAdapter over a new signaler.
std::unique_ptr<TZUVRadioPort> MakeRadioAdapter(const TZUVRadioContext& context);
