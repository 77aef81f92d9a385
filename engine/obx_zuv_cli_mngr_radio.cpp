// The engine's radio lines: the setters that build them before the engine
// runs, and the radio's active switch (the runner's, and code 72's on the
// engine thread).
#include <pthread.h>

#include "engine/obx_zuv_cli_mngr.h"

// ==== Setters ================================================================

bool TZUVManager::SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                                std::u16string& error) {
  EnsureConfigurable("SetSignalLine");
  return radio_->SetSignalLine(signal, spec, error);
}

void TZUVManager::SetStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) {
  EnsureConfigurable("SetStaticLines");
  radio_->ClearStaticLines();
  radio_->AddStaticLines(list, errors);
}

void TZUVManager::ClearStaticLines() {
  EnsureConfigurable("ClearStaticLines");
  radio_->ClearStaticLines();
}

void TZUVManager::FreeSignalLine(TZUVIfcSignalType signal) {
  EnsureConfigurable("FreeSignalLine");
  radio_->FreeSignalLine(signal);
}

void TZUVManager::FreeRadioLines() {
  EnsureConfigurable("FreeRadioLines");
  ReleaseRadioLines();
}

void TZUVManager::ReleaseRadioLines() {
  radio_->ClearStaticLines();
  radio_->FreeSignalLine(ist_PTT);
  radio_->FreeSignalLine(ist_COS);
  radio_->FreeSignalLine(ist_LIGHT);
  radio_->FreeSignalLine(ist_CONNECT);
}

// ==== The radio's active switch ==============================================

void TZUVManager::SetRadioActiveNow(bool on) {
  EnsureConfigurable("SetRadioActiveNow");
  const bool engine_thread = thread_started_.load(std::memory_order_acquire) &&
                             !finished_.load(std::memory_order_acquire) &&
                             pthread_equal(pthread_self(), thread_);
  if (engine_thread) {
    SetRadioActive(on);
  } else {
    ApplyRadioActive(on, core_->Clock());
  }
}

void TZUVManager::FinalOutputsOff(uint32_t now) {
  // An inactive radio's devices are all closed: never opened, or closed
  // after their outputs were written off. Opening one only to switch it off
  // would raise its modem lines for a moment, and RTS or DTR keys a
  // transmitter.
  if (!RadioActive()) return;
  // By force: a device that failed within the last 3000 ms is reopened at
  // once, so a transmitter keyed just before the failure is released.
  radio_->OutputsOff(now, true);
}

void TZUVManager::SetRadioActive(bool on) {
  ApplyRadioActive(on, now_);
}

void TZUVManager::ApplyRadioActive(bool on, uint32_t now) {
  if (on == RadioActive()) return;
  TZUVRadioPort& radio = *radio_;
  if (!on) {
    // By force: a device that failed a moment ago is reopened for it, so a
    // keyed transmitter is released before its port is closed.
    radio.OutputsOff(now, true);
    radio.OpenDevices(false, now);
  } else {
    radio.OpenDevices(true, now);
    radio.SetStaticLines(true, now);
    // A disabled PTT never keys.
    radio.SetSignal(ist_PTT, ptt_keyed_ && PttEnabled(), now);
    radio.SetSignal(ist_LIGHT, light_on_, now);
    radio.SetSignal(ist_CONNECT, connect_on_, now);
    ptt_refresh_ = now;
    light_refresh_ = now;
  }
  radio_active_.store(on, std::memory_order_release);
  // The hour slots' lead follows the radio's state.
  StoreCurrentHourSlot();
}
