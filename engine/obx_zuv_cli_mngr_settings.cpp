// The settings the runner hands the engine before Start, the runner's
// posting requests and the radio status listing. Every setter begins with
// EnsureConfigurable: once the engine thread runs, only it may touch these
// fields.
#include <cstdint>
#include <cstdio>

#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"

// ==== Queries and posting =====================================================

std::vector<std::u16string> TZUVManager::RadioStatusLines() const {
  return radio_->StatusLines();
}

// The protocol's published values: each query takes one snapshot (set
// whole under the protocol's lock), so none reads a field another thread
// writes in place.

std::u16string TZUVManager::GetNetworkName() const {
  return protocol_port_->Protocol().GetNetworkName();
}

uint32_t TZUVManager::GetServerFeatures() const {
  return protocol_port_->Protocol().Published()->Login.Sef;
}

// Separate queries may read different snapshots if the protocol publishes between them, so values
// from two calls need not belong to the same login.
int32_t TZUVManager::GetSpeechLimitTime() const {
  return protocol_port_->Protocol().Published()->Login.SpeechLimit;
}

int32_t TZUVManager::GetCacheSize() const {
  return protocol_port_->Protocol().Published()->CacheSize;
}

std::u16string TZUVManager::GetAccessInfo() const {
  return protocol_port_->Protocol().Published()->Login.AccessInfo;
}

TZUVClientPrivilege TZUVManager::GetPrivilege() const {
  return protocol_port_->Protocol().Published()->Login.Privilege;
}

int32_t TZUVManager::GetSystemManagerMode() const {
  return protocol_port_->Protocol().Published()->Login.ManagerMode;
}

int64_t TZUVManager::GetServerUptime() const {
  return protocol_port_->Protocol().Published()->Login.Uptime;
}

std::u16string TZUVManager::GetServerVersionText() const {
  return protocol_port_->Protocol().Published()->Login.ServerVersionText;
}

std::u16string TZUVManager::GetServerHost() const {
  return protocol_port_->Protocol().ConnectTarget().Host;
}

// Host and port come from two separate ConnectTarget calls; a caller that pairs them relies on the
// target staying the same in between.
int32_t TZUVManager::GetServerPort() const {
  return protocol_port_->Protocol().ConnectTarget().Port;
}

std::u16string TZUVManager::GetServerPeerText() const {
  return protocol_port_->Protocol().GetPeerText();
}

void TZUVManager::PostReopenLog() {
  // This request carries no data, so the bare code is enough; the on/off requests below need a
  // record for their flag.
  core_->PostCode(40);
}

// Changes no engine state here: the wish travels as a queue record with code 72 and Flag 1 for on
// or 0 for off. Ownership of the record moves to core_, so r must not be used after the post.
void TZUVManager::PostRadioActive(bool on) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = 72;
  r->Flag = on ? 1 : 0;
  core_->Post(std::move(r));
}

void TZUVManager::PostWork(bool on) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = 73;
  r->Flag = on ? 1 : 0;
  core_->Post(std::move(r));
}

// The caller becomes the sole owner of the message it receives.
std::unique_ptr<TZUVMessage> TZUVManager::PopReceivedMessage() {
  return protocol_port_->Protocol().PopMessage();
}

// The shared pointer keeps the list alive for as long as the caller holds it, and const bars
// changing it through that pointer.
std::shared_ptr<const TZUVBlockMuteArray> TZUVManager::GetBlockedList() const {
  return protocol_port_->Protocol().BanList();
}

std::shared_ptr<const TZUVBlockMuteArray> TZUVManager::GetMutedList() const {
  return protocol_port_->Protocol().BanList2();
}

std::shared_ptr<const TZUVAdminsArray> TZUVManager::GetAdminsList() const {
  return protocol_port_->Protocol().Admins();
}

std::shared_ptr<const TZUVRightsArray> TZUVManager::GetAccessList() const {
  return protocol_port_->Protocol().AccessList();
}

std::shared_ptr<const TZUVAccessModesArray> TZUVManager::GetModesList() const {
  return protocol_port_->Protocol().AccessModes();
}

std::shared_ptr<const TZUVNoticesArray> TZUVManager::GetNoticesList() const {
  return protocol_port_->Protocol().Notices();
}

std::shared_ptr<const TZUVNetworksArray> TZUVManager::GetNetworksList() const {
  return protocol_port_->Networks();
}

void TZUVManager::TakeSkippedAudio(int32_t& by_limit, int32_t& by_overflow) {
  // Zeroed first, so that without an audio object the caller gets 0 and 0 instead of whatever its
  // variables held.
  by_limit = 0;
  by_overflow = 0;
  if (audio_) audio_->TakeSkippedAudio(by_limit, by_overflow);
}

void TZUVManager::SendMessage(std::unique_ptr<TZUVMessage> message) {
  if (!message) return;
  // Offline the message is not kept for later: it is destroyed on return, and the caller gets no
  // sign of it.
  if ((LinkStateFlags(LinkState()) & kLinkFlagOnline) == 0) return;
  protocol_port_->SendMessage(std::move(message));
}

// Turns the counts into rates per second of elapsed time and shows second_ms as a magnitude. With
// 2000 ms elapsed, second_ms -1500 and counts 50 and 100, the text is "LP=25.0; WT=50.0; PT=2.000;
// ST=1.50".
std::u16string TZUVManager::FormatTimingStats(uint32_t elapsed_ms, int64_t second_ms,
                                              uint32_t count1, uint32_t count2) {
  const double t = static_cast<double>(elapsed_ms) / 1000.0;
  const double s = static_cast<double>(second_ms < 0 ? -second_ms : second_ms) / 1000.0;
  char text[160];
  // The program never sets a numeric locale, so the separator is '.'.
  if (t >= 0.001) {
    std::snprintf(text, sizeof text, "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f",
                  static_cast<double>(count1) / t, static_cast<double>(count2) / t, t, s);
  } else {
    // Elapsed time is in whole milliseconds, so just 0 lands here, where the rates would divide by
    // zero; 1 ms already gives 0.001 and takes the branch above.
    std::snprintf(text, sizeof text, "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f", t, s);
  }
  std::u16string out;
  // Widening char by char is enough because the formats yield plain ASCII; other text would need a
  // real conversion.
  for (const char* p = text; *p != '\0'; ++p) out += static_cast<char16_t>(*p);
  return out;
}

// ==== Connections =============================================================

void TZUVManager::SetInternetSettings(const TZUVInternetParams& internet) {
  // The maker is replaced as a whole, so the charset options of the old one are read out and
  // passed to the new one; otherwise this call would drop them.
  EnsureConfigurable("SetInternetSettings");
  // The protocol, system-manager and checker threads hold the maker by
  // reference and read it only while they connect, which none does before
  // the engine runs.
  core_->Maker =
      TZUVConnectionMaker(internet, static_cast<uint32_t>(core_->Maker.CharsetOptions()));
}

// ==== Radio ===================================================================

void TZUVManager::SetPttEnabledAtStart(bool enabled) {
  EnsureConfigurable("SetPttEnabledAtStart");
  // The release store lets a thread that reads the flag with acquire also see what was written
  // before it.
  ptt_enabled_.store(enabled, std::memory_order_release);
}

void TZUVManager::SetCarrierDetectionDisabledAtStart(bool disabled) {
  EnsureConfigurable("SetCarrierDetectionDisabledAtStart");
  carrier_detection_disabled_ = disabled;
}

void TZUVManager::SetResetCosDetectorOnTxReject(bool on, int32_t delay_ms) {
  EnsureConfigurable("SetResetCosDetectorOnTxReject");
  // Starts from the times in force and changes two fields, so the catch and lost times set through
  // SetCarrierTimes survive.
  TZUVCarrierTimes times = carrier_.Times();
  times.RearmOnRefusal = on;
  // A negative delay becomes 0; cast directly, -1 would turn into 4294967295 ms.
  times.RearmDelayMs = delay_ms > 0 ? static_cast<uint32_t>(delay_ms) : 0u;
  // Only the refusal changes: the catch time in force stays.
  const uint32_t in_force = carrier_.CatchInForce();
  carrier_.Configure(times);
  carrier_.SetInitCatchTime(in_force);
}

void TZUVManager::SetDtmfTimeout(int32_t seconds) {
  EnsureConfigurable("SetDtmfTimeout");
  dtmf_timeout_s_ = ClampDtmfTimeout(seconds);
  // Derived from the clamped seconds, not the argument, so both fields describe the same timeout:
  // 5 s stored gives 5000 ms.
  dtmf_timeout_ms_ = static_cast<uint32_t>(dtmf_timeout_s_) * 1000u;
}

void TZUVManager::SetDtmfCommandReconnectInterval(int32_t ms) {
  EnsureConfigurable("SetDtmfCommandReconnectInterval");
  dtmf_reconnect_interval_ms_ = ClampDtmfReconnectInterval(ms);
}

void TZUVManager::SetCourtesyDelay(int32_t ms) {
  EnsureConfigurable("SetCourtesyDelay");
  courtesy_delay_ms_ = ClampCourtesyDelay(ms);
}

void TZUVManager::SetSquelchSettlingTime(int32_t ms) {
  EnsureConfigurable("SetSquelchSettlingTime");
  squelch_settling_ms_ = ClampSquelchSettlingTime(ms);
}

void TZUVManager::SetCTCSSWakeTime(uint32_t ms) {
  EnsureConfigurable("SetCTCSSWakeTime");
  const uint32_t clamped = ClampCtcssWakeTime(ms);
  // The comparison uses the clamped value, so a different argument that clamps to the present wake
  // time also leaves the hour slot alone.
  if (clamped == ctcss_wake_ms_) return;
  ctcss_wake_ms_ = clamped;
  // The hour's lead changed: the slot now current is the one announced.
  StoreCurrentHourSlot();
}

void TZUVManager::SetCarrierTimes(int32_t catch_ms, int32_t lost_ms) {
  EnsureConfigurable("SetCarrierTimes");
  // Copying the present times first keeps the rearm settings of SetResetCosDetectorOnTxReject,
  // whichever of the two setters runs first. Unlike that setter, this one does not put the earlier
  // catch time back, since the catch time is what it changes.
  TZUVCarrierTimes times = carrier_.Times();
  times.CatchMs = static_cast<uint32_t>(ClampCarrierTime(catch_ms));
  times.LostMs = static_cast<uint32_t>(ClampCarrierTime(lost_ms));
  carrier_.Configure(times);
}

void TZUVManager::SetSkipShortTime(int32_t ms) {
  EnsureConfigurable("SetSkipShortTime");
  skip_short_ms_ = RoundSkipShortTime(ms);
  // Blocks are 40 ms long, so a stored 200 ms counts as 5 blocks. The count comes from the rounded
  // time, and any new way of setting skip_short_ms_ has to update it too.
  skip_short_blocks_ = skip_short_ms_ / 40;
}
