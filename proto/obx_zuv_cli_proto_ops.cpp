// The protocol thread's public operations and queries, for the engine and
// its command-channel path: the operations only queue a record and wake the
// thread; the queries read the published snapshot, an immutable shared list
// or an atomic, never a field the protocol thread writes in place.
#include <utility>

#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_mq.h"

void TZUVProtocol::RequestTx(uint8_t reset_first, uint8_t line_only) {
  QueueCode(kZuvProtoCodeRequestTx, reset_first, line_only);
}

void TZUVProtocol::EndTx() {
  QueueCode(kZuvProtoCodeEndTx);
}

void TZUVProtocol::EndCapture() {
  QueueCode(kZuvProtoCodeDrainTx);
}

void TZUVProtocol::EnableAudioReceive() {
  QueueCode(kZuvProtoCodeAudioRxOn);
}

void TZUVProtocol::DisableAudioReceive() {
  QueueCode(kZuvProtoCodeAudioRxOff);
}

void TZUVProtocol::SendMessage(std::unique_ptr<TZUVMessage> message) {
  out_messages_->Push(std::move(message));
  QueueCode(kZuvProtoCodeSendMessages);
}

void TZUVProtocol::QueueReady() {
  QueueCode(kZuvProtoCodeReady);
}

void TZUVProtocol::ResetFailureCounters() {
  for (std::atomic<int32_t>& c : failure_counters_) c.store(0, std::memory_order_release);
}

int32_t TZUVProtocol::FailureCounter(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(failure_counters_.size())) return 0;
  return failure_counters_[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

std::u16string TZUVProtocol::GetNetworkName() const {
  const bool logged_in = IsLoggedIn();
  const std::shared_ptr<const TZUVProtocolPublished> snap = Published();
  // A snapshot cleared by a reset after the state was read: the link's own
  // network, as after the disconnect.
  if (logged_in && !snap->Login.Network.empty()) return snap->Login.Network;
  return snap->LinkNetwork;
}

std::u16string TZUVProtocol::GetOwnId() const {
  if (!IsLoggedIn()) return std::u16string();
  return Published()->Login.OwnId;
}

std::unique_ptr<TZUVMessage> TZUVProtocol::PopMessage() {
  return in_messages_->Pop();
}
