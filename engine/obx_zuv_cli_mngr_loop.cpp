// The engine thread's main loop: the steps before the first pass, one pass
// with its timers and watchdogs, the wait, the output lines and what runs
// after the loop. Every difference of ticks goes through TicksElapsed, so
// the 2^32 wrap of the tick neither shortens nor lengthens a time-out.
#include <algorithm>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_texts.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_snps_listen_thread.h"

namespace {

std::u16string BindingText(const TSynapseBinding& b) {
  std::u16string text;
  if (!b.Name.empty()) text = SystemToUnicode(b.Name) + u": ";
  return text + FormatHostPort(SystemToUnicode(b.Address), SystemToUnicode(b.Port));
}

}  // namespace

void TZUVManager::MainLoop() {
  try {
    BeforeFirstPass(core_->Clock());
    while (!Terminated()) {
      Pass(core_->Clock());
      const TWaiterResult r = core_->Waiter.Wait(static_cast<int32_t>(WaitTime()));
      last_wait_timed_out_ = r == wr_Timeout;
    }
  } catch (...) {
    // A raise outside the pass's guards (the clock, the wait) ends the loop
    // as Abort would: the transmitter is released and the workers stopped
    // before the thread reports the failure.
    core_->Terminated.store(true, std::memory_order_release);
    AfterLoop();
    throw;
  }
  AfterLoop();
}

void TZUVManager::BeforeFirstPass(uint32_t now) {
  now_ = now;
  Guarded([this, now] { InitAnnouncements(now); });
  dtmf_active_ = false;
  audio_alive_tick_ = now;
  second_mark_ = now;
  dtmf_start_ = now;
  server_activity_tick_ = now;
  const uint32_t again = core_->Clock();
  static_refresh_ = again;
  ptt_refresh_ = again;
  light_refresh_ = again;
  connect_refresh_ = again;
  ReloadCarrierProtect();
  if (audio_) Guarded([this] { audio_->CaptStartBack(); });
  if (listener_) Guarded([this] { listener_->StartListening(); });
}

void TZUVManager::InstallListenerHandlers() {
  TZUVManagerCore* core = core_;
  TSynapseListenerThread& l = *listener_;
  l.OnError = [core](TSynapseListenerThread&, const std::string& text) {
    core->PostLog(u"ERROR: Listener: " + SystemToUnicode(text));
  };
  l.OnSetupFailed = [core](TSynapseListenerThread&, const TSynapseBinding& b,
                           const std::string& error) {
    core->PostLog(u"ERROR: Listen binding: " + BindingText(b) + u": " + SystemToUnicode(error));
  };
  l.OnBindingStarted = [core](TSynapseListenerThread&, const TSynapseBinding& b) {
    core->PostLog(u"Start listening: " + BindingText(b));
  };
  l.OnBindingStopped = [core](TSynapseListenerThread&, const TSynapseBinding& b) {
    core->PostLog(u"Stop listening: " + BindingText(b));
  };
  l.OnRejectedConnection = [core](TSynapseListenerThread&, const TAcceptInfo& info) {
    std::u16string text = u"Listener: connection without a usable remote address closed";
    if (!info.BindingName.empty()) text += u" (" + SystemToUnicode(info.BindingName) + u")";
    core->PostLog(std::move(text));
  };
  auto accept = [core](uint8_t code) {
    return [core, code](int fd, const TAcceptInfo&) {
      auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
      r->Code = code;
      r->Handle = fd;
      core->Post(std::move(r));
    };
  };
  const TZUVCommandParams& c = core->Settings.Command;
  if (c.CommandEnabled) {
    l.AddLoopbackBindings("Command", std::to_string(c.CommandPort), c.CommandListenIPVersion,
                          accept(kZuvQueueCodeCommandConnection));
  }
  if (c.AmplitudeEnabled) {
    l.AddLoopbackBindings("Amplitude", std::to_string(c.AmplitudePort), c.AmplitudeListenIPVersion,
                          accept(kZuvQueueCodeAmplitudeConnection));
  }
}

void TZUVManager::Pass(uint32_t now) {
  now_ = now;
  pass_now_.store(now, std::memory_order_release);
  pass_count_.fetch_add(1, std::memory_order_acq_rel);
  due_in_ms_ = kMngrWaitMs;
  batch_full_ = false;
  Guarded([this, now] { AgeDtmf(now); });
  Guarded([this, now] { CountSeconds(now); });
  if (core_->Flat.Count() > 0) Guarded([this] { DrainFlatQueue(); });
  if (core_->Queue.Count() > 0) Guarded([this] { DispatchQueue(); });
  if (command_release_pending_) Guarded([this] { ReleaseFinishedCommandThread(); });
  if (courtesy_pending_) Guarded([this, now] { CourtesyDue(now); });
  if (last_wait_timed_out_) Guarded([this, now] { RefreshLines(now); });
  if ((options_ & kMngrOptNoAnnounce) == 0) Guarded([this, now] { ScheduleAnnouncements(now); });
  Guarded([this, now] { SoundWatch(now); });
  Guarded([this, now] { radio_->CheckDevices(now); });
  if (WorkOn()) Guarded([this, now] { LinkWatchdog(now); });
  if (audio_) Guarded([this, now] { audio_->CheckRequests(now); });
  if (audio_) Guarded([this, now] { AudioWatchdog(now); });
  Guarded([this, now] { SessionWatchdog(now); });
  // Hooks are not waited for: those that ended are reaped here.
  Guarded([this] { process_starter_->ReapFinished(); });
  Guarded([this] { core_->LevelWakeFloor.store(LevelWakeFloor(), std::memory_order_release); });
  Guarded([this] { core_->PlayLevelWakes.store(PlayLevelWakes(), std::memory_order_release); });
}

uint32_t TZUVManager::LevelWakeFloor() const {
  // Someone follows every level, or the detector's next step may decide (a
  // catch or a loss running, a carrier on): each report is handled at once.
  if (MeterMode() || events_.OnCaptureLevel || !carrier_.Quiet() ||
      (LinkFlags() & kLinkFlagCaptureToProto) != 0) {
    return 0;
  }
  TZUVCommandPort* command = ActiveCommand();
  if (command != nullptr && command->HasAmplitudeConnection()) return 0;
  // A quiet detector acts only on a reading of COS that is true: COS
  // unread, or read without the level, is read again at the next pass.
  if (carrier_detection_disabled_ || !RadioActive()) return kLevelWakeNever;
  const int32_t floor = radio_->LevelFloor(ist_COS);
  if (floor <= 0) return 0;
  return std::min(static_cast<uint32_t>(floor), kLevelWakeNever);
}

bool TZUVManager::PlayLevelWakes() const {
  // Someone follows every level, or a reception's break-in check reads COS
  // with each one. Otherwise a plain level only stamps the audio as alive
  // and reaches the break-in check's COS reading (off) by the next pass.
  if (events_.OnPlayLevel) return true;
  TZUVCommandPort* command = ActiveCommand();
  if (command != nullptr && command->HasAmplitudeConnection()) return true;
  return (LinkFlags() & kLinkFlagRadioAudio) != 0 && (LinkFlags() & kLinkFlagBreakIn) != 0 &&
         logged_in_ && core_->Settings.Radio.RxCarrierDetection;
}

uint32_t TZUVManager::WaitTime() const {
  // Records posted without a wake-up (levels, what the protocol sent) are
  // left for the next pass; a worker that posts them faster than one batch
  // per wait would otherwise bury everything behind them, the link's
  // events, the channel's connections and the log lines alike.
  if (batch_full_ && core_->Queue.Count() > 0) return 0;
  return due_in_ms_;
}

void TZUVManager::NoteDue(uint32_t due) {
  // Only a time still ahead shortens the wait; an overdue step acts in the
  // next pass anyway, and a wait of 0 would spin.
  const int32_t ahead = static_cast<int32_t>(due - now_);
  if (ahead > 0 && static_cast<uint32_t>(ahead) < due_in_ms_) {
    due_in_ms_ = static_cast<uint32_t>(ahead);
  }
}

void TZUVManager::AfterLoop() {
  shutting_down_ = true;
  Guarded([this] { SetPtt(false); });
  if ((options_ & kMngrOptQuietEnd) == 0) Log(u"Aborting ...");
  Guarded([this] { FinalOutputsOff(core_->Clock()); });
  ShutdownWorkers();
  Guarded([this] { FinalOutputsOff(core_->Clock()); });
  Guarded([this] { ReleaseRadioLines(); });
  ForwardLogLines();
}

// ==== Timers =================================================================

void TZUVManager::CountSeconds(uint32_t now) {
  const uint32_t elapsed = TicksElapsed(second_mark_, now);
  if (elapsed >= 1000) {
    const uint32_t n = elapsed / 1000;
    uptime_s_ += n;
    second_mark_ += n * 1000;
  }
}

void TZUVManager::AgeDtmf(uint32_t now) {
  if (dtmf_active_ && TicksElapsed(dtmf_start_, now) >= dtmf_timeout_ms_) dtmf_active_ = false;
}

void TZUVManager::RefreshLine(uint32_t& last, uint32_t now, const std::function<void()>& resend) {
  // The re-send rides on the pass timer (the first timed-out wait at or
  // after its time) rather than waking the engine for itself: each line
  // keeps its own phase, and four phases of their own would add up to
  // eight wake-ups a second for a value that has not changed.
  if (TicksElapsed(last, now) >= kMngrLineRefreshMs) {
    // By exactly one period, so the cadence does not drift.
    last += kMngrLineRefreshMs;
    resend();
  }
}

void TZUVManager::RefreshLines(uint32_t now) {
  TZUVRadioPort& radio = *radio_;
  RefreshLine(static_refresh_, now, [&radio] { radio.RefreshStaticLines(); });
  RefreshLine(ptt_refresh_, now, [&radio] { radio.RefreshSignal(ist_PTT); });
  RefreshLine(light_refresh_, now, [&radio] { radio.RefreshSignal(ist_LIGHT); });
  RefreshLine(connect_refresh_, now, [&radio] { radio.RefreshSignal(ist_CONNECT); });
}

void TZUVManager::ReloadCarrierProtect() {
  carrier_protect_ms_ = static_cast<uint32_t>(squelch_settling_ms_);
  carrier_protect_start_ = now_;
}

// ==== Watchdogs ==============================================================

void TZUVManager::LinkWatchdog(uint32_t now) {
  const uint8_t state = LinkState();
  if (state != LINK_DISCONNECTED && (LinkStateFlags(state) & kLinkFlagOnline) != 0) {
    const uint32_t limit = core_->Maker.ActivityTimeoutMs();
    if (TicksElapsed(server_activity_tick_, now) >= limit) {
      server_activity_tick_ = now;
      Fire(events_.OnServerTimeoutHard);
      protocol_port_->Disconnect();
      // The time-out transition stops the link's traffic and releases the
      // transmitter (unless it starts the disconnect sound).
      TrTimeout();
      StartReconnectPause();
    } else {
      NoteDue(server_activity_tick_ + limit);
    }
  } else if (state == LINK_DISCONNECTED) {
    if (pause_active_) {
      if (TicksElapsed(pause_start_, now) >= pause_length_) {
        pause_active_ = false;
        pause_from_close_ = false;
      } else {
        NoteDue(pause_start_ + pause_length_);
      }
    }
    if (!pause_active_) ReconnectAttempt();
  }
}

void TZUVManager::AudioWatchdog(uint32_t now) {
  TZUVAudioPort& audio = *audio_;
  if (audio_grace_active_) {
    if (TicksElapsed(audio_grace_start_, now) >= audio_grace_ms_) {
      audio_grace_active_ = false;
      hung_set_pass_ = 0;
      if (audio.Hung()) audio.SetHardwareHung(false);
    } else {
      NoteDue(audio_grace_start_ + audio_grace_ms_);
    }
  }
  if (TicksElapsed(audio_alive_tick_, now) >= audio_dead_ms_) {
    // No report for the dead time-out: the transmitter is never left keyed
    // over a dead sound card, restart grace or not. The marked audio thread
    // reopens its card; if it comes back inside the playback, PTT keys
    // again before it sounds.
    const bool rekey = card_lost_keyed_ || (ptt_keyed_ && audio.Mode() == AMODE_PLAY);
    SetPtt(false);
    card_lost_keyed_ = rekey;
    if (!audio_grace_active_) {
      audio.SetHardwareHung(true);
      hung_set_pass_ = pass_count_.load(std::memory_order_relaxed);
      audio_grace_active_ = true;
      audio_grace_start_ = now;
      Fire(events_.OnAudioDead);
      NoteDue(now + audio_grace_ms_);
    }
  } else {
    NoteDue(audio_alive_tick_ + audio_dead_ms_);
  }
}

void TZUVManager::SessionWatchdog(uint32_t now) {
  if (session_left_s_ < 1) return;
  const uint32_t elapsed = TicksElapsed(session_mark_, now);
  if (elapsed >= 1000) {
    const uint32_t n = elapsed / 1000;
    session_left_s_ -= static_cast<int32_t>(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n);
    session_mark_ += n * 1000;
  }
  if (session_left_s_ <= 0) {
    session_left_s_ = 0;
    TrSessionExpired();
    Disconnect();
    StartReconnectPause();
  } else {
    NoteDue(session_mark_ + 1000);
  }
}

void TZUVManager::StartReconnectPause(uint32_t length_ms) {
  if (pause_active_ || Terminated()) return;
  password_cycle_ = dpc_Static;
  dynamic_refetch_done_ = false;
  pause_start_ = now_;
  pause_active_ = true;
  pause_length_ = length_ms != 0 ? length_ms : reconnect_interval_ms_;
  pause_interval_ = pause_length_;
  pause_from_close_ = false;
  if (WorkOn() && core_->Settings.System.LogReconnectPause) {
    Log(MsgReconnectPause() + IntToStrU(static_cast<int32_t>(pause_length_)));
  }
}

void TZUVManager::HoldPauseFrom(uint32_t tick) {
  if (!pause_active_) return;
  // The start stays where it is: every elapsed time of a pass counts from
  // the pass's own time, which a later start would lie ahead of.
  const int32_t extra =
      static_cast<int32_t>((tick + pause_interval_) - (pause_start_ + pause_length_));
  if (extra > 0) pause_length_ += static_cast<uint32_t>(extra);
}

// ==== Lines ==================================================================

void TZUVManager::SetPtt(bool keyed) {
  // Keyed anew: no earlier release by a failed card is left to undo.
  if (keyed) card_lost_keyed_ = false;
  if (keyed == ptt_keyed_) return;
  ptt_keyed_ = keyed;
  Fire(events_.OnPtt, keyed);
  // A disabled PTT never keys.
  if (RadioActive()) radio_->SetSignal(ist_PTT, keyed && PttEnabled(), now_);
  ptt_refresh_ = now_;
}

void TZUVManager::SetLight(bool on) {
  if (on == light_on_) return;
  light_on_ = on;
  Fire(events_.OnLight, on);
  radio_->SetSignal(ist_LIGHT, on, now_);
  light_refresh_ = now_;
}

void TZUVManager::SetConnect(bool on) {
  if (on == connect_on_) return;
  connect_on_ = on;
  Fire(events_.OnConnect, on);
  radio_->SetSignal(ist_CONNECT, on, now_);
  connect_refresh_ = now_;
}
