// The base of a signal line: which logical signal it carries and the change
// handler the signaler gives it. The unique-name helpers of device and line
// lists come with it (they live in the lower library zuv_radio_names so the
// audio device lists can share them).
#pragma once

#include <functional>

#include "config/types/obx_zuv_cli_types.h"
#include "radio/names/obx_zuv_ifc_line_names.h"

using TZUVIfcLineChangeEvent = std::function<void(TZUVIfcSignalType signal, bool value)>;

class TZUVRadioIfcLineBase {
 public:
  explicit TZUVRadioIfcLineBase(TZUVIfcSignalType signal) : Signal_(signal) {}
  virtual ~TZUVRadioIfcLineBase() = default;
  TZUVRadioIfcLineBase(const TZUVRadioIfcLineBase&) = delete;
  TZUVRadioIfcLineBase& operator=(const TZUVRadioIfcLineBase&) = delete;

  TZUVIfcSignalType Signal() const { return Signal_; }

  // Set by the signaler for PTT, COS, LIGHT and CONNECT; empty for STATIC.
  TZUVIfcLineChangeEvent OnChange;

  // Sends the line's last value to the device again (see the line class).
  virtual void Refresh() = 0;
  // OnChange(signal, value) when it is set.
  void DoChange(TZUVIfcSignalType signal, bool value) {
    if (OnChange) OnChange(signal, value);
  }

 private:
  TZUVIfcSignalType Signal_;
};
