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
  // The speech paths' batch steps (benchmarks).
  void CopyCaptureToProto() { m_.CopyCaptureToProto(); }
  void FlatPlayData(int32_t run) { m_.FlatPlayData(run); }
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
  // A server switch's pause still waits for the protocol's report of the
  // close to count its interval from.
  bool PauseWaitsForTheClose() const { return m_.pause_from_close_; }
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
  // logged-in, login-done and was-logged-in marks).
  void LogIn() {
    m_.SetLinkState(LINK_IDLE);
    m_.logged_in_ = true;
    m_.login_done_ = true;
    m_.was_logged_in_ = true;
    m_.SetConnect(true);
  }
  bool LoggedIn() const { return m_.logged_in_; }
  bool LoginDone() const { return m_.login_done_; }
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

  // Speech paths: the filter set loaded (0 none, 1 capture, 2 playback) and
  // the staged level.
  uint8_t HpfLoadedSet() const { return m_.hpf_loaded_set_; }
  uint32_t StagedLevel() const { return m_.staged_level_; }
  bool CosRefused() const { return m_.carrier_.RefusedPending(); }
  const TZUVCarrierDetector& CarrierDetector() const { return m_.carrier_; }
  void SetCarrierProtect(uint32_t ms, uint32_t start) {
    m_.carrier_protect_ms_ = ms;
    m_.carrier_protect_start_ = start;
  }

  // ---- Server choice, reconnects and login failures.
  void ChooseServer() { m_.ChooseServer(); }
  void ReconnectAttempt() { m_.ReconnectAttempt(); }
  void ApplyServerAddress() { m_.ApplyServerAddress(); }
  void ApplyServerAddressFor(TZUVBackupMode mode) { m_.ApplyServerAddressFor(mode); }
  void StartConnect() { m_.StartConnect(); }
  int32_t HighestCycle() const { return m_.HighestCycle(); }
  // The refusal of a kind, with the server's detail text.
  void LoginFailure(uint8_t kind, const std::u16string& detail = std::u16string()) {
    m_.server_failure_detail_ = detail;
    m_.HandleLoginFailure(kind);
  }
  std::array<uint8_t, 3> CycleResults() const { return m_.cycle_results_; }
  void SetCycleResults(std::array<uint8_t, 3> results) { m_.cycle_results_ = results; }
  void LoggedInReport() { m_.OnLoggedIn(); }
  void LinkLost(int32_t code, const std::u16string& text, const std::u16string& detail) {
    m_.OnLinkLost(code, text, detail);
  }
  void TrTimeout() { m_.TrTimeout(); }
  void TrSessionExpired() { m_.TrSessionExpired(); }
  void Disconnect() { m_.Disconnect(); }
  void MainServerOnline() { m_.MainServerOnline(); }
  void PasswordReceived(const std::u16string& password) { m_.DynamicPasswordReceived(password); }
  bool WasLoggedIn() const { return m_.was_logged_in_; }
  void SetWasLoggedIn(bool on) { m_.was_logged_in_ = on; }
  const std::u16string& OwnId() const { return m_.own_id_; }
  const std::u16string& LastOwnId() const { return m_.last_own_id_; }
  int32_t FailureCode() const { return m_.failure_code_; }
  uint8_t PasswordState() const { return m_.password_state_; }
  int32_t ReconnectCount() const { return m_.reconnect_count_; }
  uint32_t ReconnectIntervalMs() const { return m_.reconnect_interval_ms_; }
  int32_t GuardMinutes() const { return m_.static_password_guard_min_; }
  uint32_t GuardMs() const { return m_.static_password_guard_ms_; }
  int32_t ManagerLatencyMs() const { return m_.manager_latency_ms_; }
  const std::u16string& FailureScript() const { return m_.failure_script_; }

  // ---- The settings the runner hands over (the server ones are above).
  int32_t StaticPasswordGuardMin() const { return m_.static_password_guard_min_; }
  uint32_t StaticPasswordGuardMs() const { return m_.static_password_guard_ms_; }
  const std::u16string& ConfiguredNetwork() const { return m_.configured_network_; }
  bool ResetCosOnTxReject() const { return m_.carrier_.Times().RearmOnRefusal; }
  uint32_t ResetCosOnTxRejectDelayMs() const { return m_.carrier_.Times().RearmDelayMs; }
  int32_t DtmfTimeoutS() const { return m_.dtmf_timeout_s_; }
  uint32_t DtmfTimeoutMs() const { return m_.dtmf_timeout_ms_; }
  int32_t DtmfReconnectIntervalMs() const { return m_.dtmf_reconnect_interval_ms_; }
  int32_t CourtesyDelayMs() const { return m_.courtesy_delay_ms_; }
  int32_t SquelchSettlingMs() const { return m_.squelch_settling_ms_; }
  uint32_t CtcssWakeMs() const { return m_.ctcss_wake_ms_; }
  uint32_t CarrierCatchMs() const { return m_.carrier_.CatchInForce(); }
  uint32_t CarrierCatchConfigMs() const { return m_.carrier_.Times().CatchMs; }
  uint32_t CarrierLostMs() const { return m_.carrier_.Times().LostMs; }
  int32_t SkipShortMs() const { return m_.skip_short_ms_; }
  int32_t SkipShortBlocks() const { return m_.skip_short_blocks_; }
  TZUVDynamicPasswordMode DynamicPasswordMode() const { return m_.dyn_password_mode_; }
  uint32_t ManagerInterval() const { return m_.manager_interval_ms_; }
  const std::u16string& ManagerHost() const { return m_.manager_address_; }
  int32_t ManagerPort() const { return m_.manager_port_; }
  const std::u16string& ConfigFileName() const { return m_.config_file_name_; }
  const std::u16string& ScriptsConfigFileName() const { return m_.seams_.ConfigFileName; }

 private:
  TZUVManager& m_;
};
