// The protocol thread's command queue: the records other threads queue are
// carried out here, on the protocol thread, one batch per pass.
#include <array>

#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_proto.h"

void TZUVProtocol::ProcessCommandQueue() {
  // The batch owns its records: every one is freed when it goes out of
  // scope, also when a handler raises half-way.
  std::array<TZUVCLIManagerQueue::TRecordPtr, kZuvCommandBatch> batch;
  const int32_t n = cmd_queue_.PopArray(batch.data(), kZuvCommandBatch);
  for (int32_t i = 0; i < n; ++i) HandleCommand(*batch[static_cast<size_t>(i)]);
}

void TZUVProtocol::HandleCommand(TZUVCLIManagerQueueRecord& record) {
  switch (record.Code) {
    case kZuvProtoCodeDisconnect:
      if (State() > PROTO_STATE_DISCONNECTING) SetState(PROTO_STATE_DISCONNECTING);
      break;
    case kZuvProtoCodeReady:
      SendReady();
      break;
    case kZuvProtoCodeVisibleStatus: {
      visible_status_ = static_cast<uint8_t>(record.Param);
      if (IsLoggedIn()) {
        const char line[6] = {'S',  'T', ':', static_cast<char>('0' + visible_status_ % 10),
                              '\r', '\n'};
        SendCommand(line, 6);
      }
      break;
    }
    case kZuvProtoCodeConnect:
      if (State() == PROTO_STATE_DISCONNECTED) {
        Reset();
        SetState(PROTO_STATE_CONNECTING);
      }
      break;
    default:
      if (!HandleSpeechCommand(record)) UnknownQueueCommand();
      break;
  }
}

void TZUVProtocol::UnknownQueueCommand() {
  if (events_.OnError) events_.OnError(u"Unknown protocol queue command");
  conn_->Abort();
}
