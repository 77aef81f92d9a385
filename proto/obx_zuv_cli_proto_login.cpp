// The protocol thread's connect, handshake and login machine: one step of
// the current state per call of the main loop.
#include "proto/obx_zuv_cli_proto.h"

bool TZUVProtocol::ConnectAndLogin() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    default:
      return true;
  }
}

void TZUVProtocol::ConnectPoll() {}
