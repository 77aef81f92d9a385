// The test access of the engine thread: runs the steps before the first
// pass and single passes on the test's thread with a given now, and reads
// and sets what the engine keeps to itself (link state, work switch, radio
// active, lines, timers). Used while the engine thread does not run, except
// Wake, which any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"

class TZUVManagerTestAccess {
 public:
  explicit TZUVManagerTestAccess(TZUVManager& m) : m_(m) {}

  // ---- Steps.
  void BeforeFirstPass(uint32_t now) { m_.BeforeFirstPass(now); }
  // One pass at now; timed_out: the previous wait timed out (line refresh).
  void Pass(uint32_t now, bool timed_out = true) {
    m_.last_wait_timed_out_ = timed_out;
    m_.Pass(now);
  }
  // The wait the pass just run asks for.
  uint32_t WaitTime() const { return m_.WaitTime(); }
  void DispatchQueue() { m_.DispatchQueue(); }
  void DrainFlatQueue() { m_.DrainFlatQueue(); }
  void ClearFlatQueue() { m_.ClearFlatQueue(); }
  // The loop's end: PTT, "Aborting ...", outputs off, ShutdownWorkers, lines.
  void AfterLoop() { m_.AfterLoop(); }
  void ShutdownWorkers() { m_.ShutdownWorkers(); }
  void SetShuttingDown(bool on) { m_.shutting_down_ = on; }
  void StartReconnectPause(uint32_t length_ms = 0) { m_.StartReconnectPause(length_ms); }
  void LogLoopError(const std::string& message) { m_.LogLoopError(message); }
  // Any thread: wakes the engine's waiter.
  void Wake() { m_.core_->Waiter.Wake(); }

  // ---- State.
  void SetLinkState(uint8_t state) { m_.link_state_.store(state); }
  void SetWork(bool on) { m_.work_on_.store(on); }
  void SetRadioActive(bool on) { m_.radio_active_.store(on); }
  void SetPttEnabled(bool on) { m_.ptt_enabled_.store(on); }
  void SetSoundMode(TZUVSoundMode mode) { m_.core_->SoundMode.store(mode); }
  void SetNow(uint32_t now) { m_.now_ = now; }
  void SetPtt(bool keyed) { m_.SetPtt(keyed); }
  void SetLight(bool on) { m_.SetLight(on); }
  void SetConnect(bool on) { m_.SetConnect(on); }
  bool PttKeyed() const { return m_.ptt_keyed_; }
  bool LightOn() const { return m_.light_on_; }
  bool ConnectOn() const { return m_.connect_on_; }

  // ---- Timers.
  uint64_t Uptime() const { return m_.uptime_s_; }
  uint32_t SecondMark() const { return m_.second_mark_; }
  void SetDtmfActive(bool on, uint32_t start) {
    m_.dtmf_active_ = on;
    m_.dtmf_start_ = start;
  }
  bool DtmfActive() const { return m_.dtmf_active_; }
  void ArmSession(int32_t seconds, uint32_t now) {
    m_.session_left_s_ = seconds;
    m_.session_mark_ = now;
  }
  int32_t SessionLeft() const { return m_.session_left_s_; }
  bool PauseActive() const { return m_.pause_active_; }
  uint32_t PauseStart() const { return m_.pause_start_; }
  uint32_t PauseLength() const { return m_.pause_length_; }
  uint32_t ServerActivity() const { return m_.server_activity_tick_; }
  uint32_t AudioAlive() const { return m_.audio_alive_tick_; }
  bool AudioGrace() const { return m_.audio_grace_active_; }
  uint32_t AudioDeadMs() const { return m_.audio_dead_ms_; }
  uint32_t AudioGraceMs() const { return m_.audio_grace_ms_; }
  uint32_t PttRefresh() const { return m_.ptt_refresh_; }
  uint32_t CarrierProtectMs() const { return m_.carrier_protect_ms_; }
  std::array<uint32_t, 4> RxCounters() const { return m_.rx_counters_; }
  TZUVManagerCore& Core() { return *m_.core_; }

  // ---- Dispatch.
  // Sees every record on the engine thread before its row (set before
  // Start).
  void SetDispatchTap(std::function<void(const TZUVCLIManagerQueueRecord&)> tap) {
    m_.dispatch_tap_ = std::move(tap);
  }
  // The protocol events the manager installs (each posts to the core).
  TZUVProtocolEvents ProtocolEvents() { return m_.ProtocolEvents(); }
  bool CarrierDetectionDisabled() const { return m_.carrier_detection_disabled_; }
  void SetCarrierDetectionDisabled(bool on) { m_.carrier_detection_disabled_ = on; }
  bool TxApproved() const { return m_.tx_approved_; }
  void SetTxApproved(bool on) { m_.tx_approved_ = on; }
  uint8_t TxResult() const { return m_.tx_result_; }
  int32_t AttemptsLeft() const { return m_.attempts_left_; }
  void SetAttemptsLeft(int32_t n) { m_.attempts_left_ = n; }
  TZUVPasswordCycle PasswordCycle() const { return m_.password_cycle_; }
  void SetPasswordCycle(TZUVPasswordCycle c) { m_.password_cycle_ = c; }
  void SetLocalSystemManagerCommand(bool on) { m_.local_sm_command_ = on; }
  const std::u16string& LastLoginFailureText() const { return m_.last_login_failure_text_; }
  const std::u16string& ServerFailureDetail() const { return m_.server_failure_detail_; }
  uint32_t StreamTick() const { return m_.stream_tick_; }
  bool CommandReleasePending() const { return m_.command_release_pending_; }
  void SetClientCount(int32_t n) { m_.client_count_.store(n); }
  bool PttEnabled() const { return m_.PttEnabled(); }

  // ---- The link, reception and transmission.
  // Logged in: what a completed login leaves (state 5, CONNECT on, the
  // logged-in and was-logged-in marks).
  void LogIn() {
    m_.SetLinkState(LINK_IDLE);
    m_.logged_in_ = true;
    m_.was_logged_in_ = true;
    m_.SetConnect(true);
  }
  bool LoggedIn() const { return m_.logged_in_; }
  void SetPttPolicy(uint8_t policy) { m_.ptt_policy_ = policy; }
  // The local carrier's begin and end as the detector reports them.
  void CarrierBegins() { m_.LocalCarrierBegins(); }
  void CarrierEnds() { m_.EndLocalCarrier(); }
  bool LocalCarrier() const { return m_.local_carrier_; }
  void SetLocalCarrier(bool on) { m_.local_carrier_ = on; }
  // The hook scripts asked for so far ("RXSTART 0", "TXSTOP 1200", ...).
  std::vector<std::string> EventScriptCalls() const {
    return std::vector<std::string>(m_.event_script_calls_.begin(), m_.event_script_calls_.end());
  }
  void ClearEventScriptCalls() { m_.event_script_calls_.clear(); }
  bool CourtesyPending() const { return m_.courtesy_pending_; }
  bool SoundPending() const { return m_.sound_pending_; }
  bool PlayerStarted() const { return m_.player_started_; }
  bool PlayerFinished() const { return m_.player_finished_; }
  int32_t TransitBudget() const { return m_.transit_budget_; }
  const std::u16string& LastTalkerKey() const { return m_.last_talker_key_; }
  void SetLastTalkerKey(const std::u16string& key) { m_.last_talker_key_ = key; }

  // ---- Sounds, scripts, hours and informer.
  void StartConnectSound() { m_.StartConnectSound(); }
  void PlayServiceSoundChecked(TZUVServiceSound sound) { m_.PlayServiceSoundChecked(sound); }
  void PlayRoger() { m_.PlayRoger(); }
  void AnnounceHour(const std::u16string& name) { m_.AnnounceHour(name); }
  void StartInformer() { m_.StartInformer(); }
  void RunEventScript(bool tx, bool start, uint32_t number) {
    m_.RunEventScript(tx, start, number);
  }
  bool StartWatch() const { return m_.start_watch_; }
  TZUVSoundMode JobMode() const { return m_.job_mode_; }
  bool OutputWait() const { return m_.output_wait_; }
  int32_t SoundEndsOwed() const { return m_.sound_ends_owed_; }
  uint32_t LastTrafficTick() const { return m_.last_traffic_tick_; }
  uint32_t LastInformerTick() const { return m_.last_informer_tick_; }
  bool CosRefused() const { return m_.cos_refused_; }

 private:
  TZUVManager& m_;
};
