// The protocol thread's server markers: the dispatcher of the one-byte
// markers the server sends once the login has started, the keep-alive rule
// after each, and the networks list. Markers without a handler yet end the
// link as unknown ones.
#include <utility>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_exception.h"
#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_zuv_conn.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_payload_read.h"
#include "proto/obx_zuv_server.h"

std::shared_ptr<const TZUVNetworksArray> ReadZuvNetworks(TZUVConnection& conn, bool utf8,
                                                         TAnsiUnicodeConverter& converter) {
  std::string line;
  ReadPayloadLine(conn, line, kZuvAnswerLineMax);
  int32_t count = 0;
  // The cap keeps a hostile count from holding the thread in a list it
  // cannot use; nothing is sized from the count.
  if (!TryParseIntBuf(line.data(), static_cast<int32_t>(line.size()), count) ||
      count > kZuvMaxListCount) {
    RaiseZuvInvalidServerResponse(u"networks", line);
  }
  if (count < 1) RaiseZuvInvalidServerResponse(u"networks", "empty network list");
  auto list = std::make_shared<TZUVNetworksArray>();
  for (int32_t i = 0; i < count; ++i) {
    ReadPayloadLine(conn, line, kZuvAnswerLineMax);
    const auto n = static_cast<int32_t>(line.size());
    list->push_back(utf8 ? Utf8BufToUnicode(line.data(), n)
                         : converter.BufToUnicode(line.data(), n));
  }
  return list;
}

void TZUVProtocol::ReadNetworks(bool utf8) {
  std::shared_ptr<const TZUVNetworksArray> list;
  try {
    list = ReadZuvNetworks(*conn_, utf8, *converter_);
  } catch (...) {
    Reset();
    throw;
  }
  std::lock_guard<std::mutex> hold(networks_lock_);
  networks_.swap(list);
}

void TZUVProtocol::DispatchMarker() {
  last_receive_tick_ = pass_tick_;
  switch (last_marker_) {
    case 0:
      HandleKeepAlive();
      break;
    case 5:
      if (!HandleNetworksMarker()) return;
      break;
    case 1:
      ReadTalkerIndexMarker();
      break;
    case 2:
      ReadSoundMarker(false);
      break;
    case 0x81:
      ReadSoundMarker(true);
      break;
    case 0x89:
      // The server's acknowledgement of a speech packet.
      if ((sef_ & 0x04) == 0) UnknownMarker();
      events_.OnKeepAlive();
      break;
    default:
      UnknownMarker();
  }
  KeepAliveRule();
}

void TZUVProtocol::HandleKeepAlive() {
  const TZUVProtocolState state = State();
  switch (state) {
    case PROTO_STATE_DISCONNECTED:
    case PROTO_STATE_DISCONNECTING:
      return;
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_IDLE:
      events_.OnKeepAlive();
      return;
    case PROTO_STATE_RX:
      EndReception();
      return;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      events_.OnTxRequestPending();
      return;
    case PROTO_STATE_TX:
      TxEndedByServer();
      return;
    default: {
      const std::u16string name = ProtocolStateName(state);
      if (events_.OnWarning) events_.OnWarning(u"Got KA(0) in state " + name);
      throw Exception("Got KA(0) at f_State=" + UnicodeToSystem(name));
    }
  }
}

bool TZUVProtocol::HandleNetworksMarker() {
  ReadNetworks((sef_ & 0x08) != 0);
  events_.OnNetworksListed(GetTickMs());
  if (State() == PROTO_STATE_LOGIN_SEQ) {
    const std::shared_ptr<const TZUVNetworksArray> list = Networks();
    if (list->empty()) {
      ProtocolError(u"empty networks list", std::u16string());
      return false;
    }
    events_.OnNetworksFirst();
    if (server_network_.empty()) {
      const int32_t i = IndexOfTextCI(*list, work_target_.Network);
      server_network_ = (*list)[i >= 0 ? static_cast<size_t>(i) : 0];
      Publish();
    }
    LoginDone();
  } else if (IsLoggedIn() && net_change_) {
    net_change_ = false;
    events_.OnNetworksChanged();
  }
  return true;
}

void TZUVProtocol::LoginDone() {
  SetState(PROTO_STATE_IDLE);
  // Reception asked for while the login still ran starts now.
  audio_rx_active_ = audio_rx_requested_;
  if (link_attr_ != nullptr && link_attr_->Server() != nullptr) {
    link_attr_->Server()->MarkUsed(server_network_);
  }
  events_.OnLoginDone();
}

void TZUVProtocol::KeepAliveRule() {
  const TZUVProtocolState state = State();
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX) return;
  if (TicksElapsed(last_send_tick_, pass_tick_) <= kZuvKeepAliveAfterMs) return;
  SendCommand("P\r\n", 3);
}

void TZUVProtocol::UnknownMarker() {
  const int32_t marker = last_marker_;
  events_.OnUnknownMarker(marker);
  throw Exception(Format("Unknown marker: %d", marker));
}
