// The runner's setters of the server, account and system-manager settings
// that the server choice reads. Each runs before Start (EnsureConfigurable).
#include "config/types/obx_zuv_cli_types.h"
#include "engine/obx_zuv_cli_mngr.h"

// Takes the configured values to three places: the server, account and network name go into
// core_->LinkAttr, the reported version and visible status go straight to the protocol port, and
// the rest stay in the manager's own fields. The configurable check comes before any write in
// every setter. Retry counts, intervals, guard time and latency pass through a clamp first, so the
// fields hold the clamped value rather than the caller's.
void TZUVManager::SetServer(TZUVServer* server) {
  EnsureConfigurable("SetServer");
  core_->LinkAttr.SetServer(server);
}

void TZUVManager::SetLoginInfo(TZUVLoginInfo* info) {
  EnsureConfigurable("SetLoginInfo");
  core_->LinkAttr.SetLoginInfo(info);
}

void TZUVManager::SetNetwork(const std::u16string& network) {
  EnsureConfigurable("SetNetwork");
  // The name is kept twice, here and in LinkAttr; a change to one alone would leave the two
  // disagreeing.
  configured_network_ = network;
  core_->LinkAttr.SetNetworkName(network);
}

void TZUVManager::SetServerReconnectCount(int32_t count) {
  EnsureConfigurable("SetServerReconnectCount");
  reconnect_count_ = ClampServerReconnectCount(count);
  // Refilled from the clamped count, so the attempts left start equal to the limit just stored.
  attempts_left_ = reconnect_count_;
}

void TZUVManager::SetServerReconnectInterval(uint32_t ms) {
  EnsureConfigurable("SetServerReconnectInterval");
  reconnect_interval_ms_ = ClampServerReconnectInterval(ms);
}

void TZUVManager::SetInvalidStaticPasswordGuardTime(int32_t minutes) {
  EnsureConfigurable("SetInvalidStaticPasswordGuardTime");
  const int32_t clamped = ClampStaticPasswordGuardTime(minutes);
  if (clamped == static_password_guard_min_) return;
  static_password_guard_min_ = clamped;
  // Minutes and milliseconds change together: 5 minutes kept by the clamp give 300000 ms. The
  // product fits 32 bits up to 71582 minutes.
  static_password_guard_ms_ = static_cast<uint32_t>(clamped) * 60000u;
}

void TZUVManager::SetPretendAsVersion(int32_t version) {
  EnsureConfigurable("SetPretendAsVersion");
  protocol_port_->SetPretendAsVersion(version);
}

void TZUVManager::SetVisibleStatus(TZUVVisibleStatus status) {
  EnsureConfigurable("SetVisibleStatus");
  protocol_port_->SetVisibleStatus(static_cast<uint8_t>(status));
}

void TZUVManager::SetTxStartGap(int32_t ms) {
  EnsureConfigurable("SetTxStartGap");
  (void)ms;
  protocol_port_->NoOp();
}

void TZUVManager::SetDynamicPasswordMode(TZUVDynamicPasswordMode mode) {
  EnsureConfigurable("SetDynamicPasswordMode");
  dyn_password_mode_ = mode;
}

void TZUVManager::SetManagerInterval(uint32_t ms) {
  EnsureConfigurable("SetManagerInterval");
  manager_interval_ms_ = ms;
}

void TZUVManager::SetManagerAddress(const std::u16string& host, int32_t port) {
  EnsureConfigurable("SetManagerAddress");
  manager_address_ = host;
  manager_port_ = port;
}

void TZUVManager::SetManagerLatency(int32_t ms) {
  EnsureConfigurable("SetManagerLatency");
  manager_latency_ms_ = ClampManagerLatency(ms);
}

void TZUVManager::SetConfigFileName(const std::u16string& name) {
  EnsureConfigurable("SetConfigFileName");
  config_file_name_ = name;
}
