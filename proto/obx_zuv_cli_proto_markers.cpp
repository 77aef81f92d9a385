// The protocol thread's server markers: the dispatcher of the one-byte
// markers the server sends once the login has started (each read with its
// payload and handed to its handler), the keep-alive rule after each, and
// the networks list. Bytes without a row, and rows whose server feature bit
// is missing, end the link as unknown markers.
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
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_message_read.h"
#include "proto/obx_zuv_mq.h"
#include "proto/obx_zuv_payload_read.h"
#include "proto/obx_zuv_server.h"

// The first line holds the count and each following line one network name, all read through one
// reused buffer. The list is built completely before it is returned as shared and const, so no
// caller sees a half-read one.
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
  // Zero and negative counts parse and pass the cap above, so they are refused here. A returned
  // list therefore has at least one entry.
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

// The read runs without the lock, so a slow server cannot block other users of networks_. Only the
// swap is locked. Because the guard is declared after the local pointer, it is destroyed first,
// and the old list is let go after the unlock.
void TZUVProtocol::ReadNetworks(bool utf8) {
  std::shared_ptr<const TZUVNetworksArray> list;
  try {
    list = ReadZuvNetworks(*conn_, utf8, *converter_);
  } catch (...) {
    // The failure may come midway, with some of the list's lines already consumed from the
    // connection.
    Reset();
    throw;
  }
  std::lock_guard<std::mutex> hold(networks_lock_);
  networks_.swap(list);
}

// DispatchMarker asks this before its switch, so a marker added there also needs a row here, or it
// is refused before its handler runs.
bool ZuvMarkerAllowed(uint8_t marker, uint32_t sef) {
  switch (marker) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x86:
    case 0x87:
      return true;
    case 0x85:
    case 0x88:
    case 0x8a:
    case 0x8b:
      return (sef & 0x08) != 0;
    case 0x89:
      return (sef & 0x04) != 0;
    case 0x8e:
    case 0x8f:
      // Either bit is enough: 0x080 alone admits 0x8e and 0x8f but not 0x91 to 0x93, while 0x800
      // alone admits all five.
      return (sef & 0x880) != 0;
    case 0x90:
      return (sef & 0x200) != 0;
    case 0x91:
    case 0x92:
    case 0x93:
      return (sef & 0x800) != 0;
    default:
      return false;
  }
}

// Every status other than vs_NotAvailable flips to vs_NotAvailable, so a third status is not
// restored by a second flip: that one gives vs_Available.
uint8_t ZuvFlippedVisibleStatus(uint8_t status) {
  return status == vs_NotAvailable ? vs_Available : vs_NotAvailable;
}

void TZUVProtocol::DispatchMarker() {
  last_receive_tick_ = pass_tick_;
  // UnknownMarker throws, so a refused marker never reaches the switch and none of its payload is
  // read.
  if (!ZuvMarkerAllowed(last_marker_, sef_)) UnknownMarker();
  switch (last_marker_) {
    case 0x00:
      HandleKeepAlive();
      break;
    case 0x01:
      ReadTalkerIndexMarker();
      break;
    case 0x02:
      ReadSoundMarker(false);
      break;
    case 0x03:
      HandleTextClientList();
      break;
    case 0x04:
      HandleMessageMarker(false);
      break;
    case 0x05:
      // False means a protocol error was raised; the keep-alive rule must not send after that.
      if (!HandleNetworksMarker()) return;
      break;
    case 0x06:
      ReadAdminsText();
      events_.OnAdminsChanged(GetTickMs());
      break;
    case 0x07:
      ReadAccessListText();
      events_.OnAccessListChanged(GetTickMs());
      break;
    case 0x08:
      ReadBlockMuteText(false);
      events_.OnBanListChanged(GetTickMs());
      break;
    case 0x09:
      ReadBlockMuteText(true);
      events_.OnBanList2Changed(GetTickMs());
      break;
    case 0x0a:
      HandleAccessModesMarker();
      break;
    case 0x0b:
      ReadNotices(false);
      events_.OnNoticesChanged(GetTickMs());
      break;
    case 0x81:
      ReadSoundMarker(true);
      break;
    case 0x82:
      clients_->ReadClientListCount();
      break;
    case 0x83:
      clients_->ReadClientListFull();
      break;
    case 0x84:
      clients_->ReadClientListDiff();
      break;
    case 0x85:
      HandleMessageMarker(true);
      break;
    case 0x86:
      ReadBlockMuteTLV(false);
      events_.OnBanListChanged(GetTickMs());
      break;
    case 0x87:
      ReadBlockMuteTLV(true);
      events_.OnBanList2Changed(GetTickMs());
      break;
    case 0x88:
      ReadAdminsTLV();
      events_.OnAdminsChanged(GetTickMs());
      break;
    case 0x89:
      // The server's acknowledgement of a speech packet.
      events_.OnKeepAlive();
      break;
    case 0x8a:
      ReadNotices(true);
      events_.OnNoticesChanged(GetTickMs());
      break;
    case 0x8b:
      ReadAccessListTLV();
      events_.OnAccessListChanged(GetTickMs());
      break;
    case 0x8e:
      clients_->ReadTalkerRecord();
      break;
    case 0x8f:
      clients_->ReadMessengerRecord();
      break;
    case 0x90:
      ReadLoginUpdate();
      // Marker 5 reports the change once the new networks list came.
      net_change_ = true;
      break;
    case 0x91:
      clients_->StoreCachedRecord();
      break;
    case 0x92:
      clients_->SelectTalkerFromCache();
      break;
    case 0x93:
      clients_->SelectMessengerFromCache();
      break;
    // The table and this switch list the same markers, so this is reached only if a row is added
    // there without a case here.
    default:
      UnknownMarker();
  }
  KeepAliveRule();
}

void TZUVProtocol::HandleTextClientList() {
  // The list is read first, so its payload is off the connection before the status command is
  // handled.
  clients_->ReadClientListText();
  if (!status_flip_) return;
  // Through the visible-status command, so the line goes out as any status
  // change does.
  TZUVCLIManagerQueueRecord rec;
  rec.Code = kZuvProtoCodeVisibleStatus;
  rec.Param = ZuvFlippedVisibleStatus(visible_status_);
  HandleCommand(rec);
}

void TZUVProtocol::HandleAccessModesMarker() {
  // The switch in DispatchMarker has already chosen its case, so this does not alter the dispatch.
  // If the read below throws, last_marker_ stays 0xFF and not 0x0a.
  last_marker_ = 0xFF;
  ReadAccessModes();
  // Both switches are taken from this one list, so they belong to the same answer.
  const std::shared_ptr<const TZUVAccessModesArray> modes = AccessModes();
  // Fewer than two numbers leave both switches as they were.
  if (modes->size() >= 2) {
    tx_enabled_ = (*modes)[0] != 0;
    rx_enabled_ = (*modes)[1] != 0;
  }
  events_.OnAccessModeChanged(GetTickMs());
}

void TZUVProtocol::HandleMessageMarker(bool utf8_lines) {
  std::unique_ptr<TZUVMessage> message =
      ReadMessage(*conn_, *converter_, sef_, *clients_, *loop_locker_, loop_locker_enabled_,
                  GetTickMs(), utf8_lines);
  // Without a message nothing is queued and no event is raised.
  if (!message) return;
  const int32_t dropped = in_messages_->PushBounded(std::move(message), kZuvIncomingMessageMax);
  if (dropped > 0) {
    // Only the first drop of a burst sets the tick; reporting zeroes the count, so the next drop
    // starts a new burst. With single drops at 0, 4 and 11 seconds, the third one triggers a line
    // that counts 3.
    if (dropped_messages_ == 0) drop_burst_tick_ = GetTickMs();
    dropped_messages_ += dropped;
    // A server that never pauses would keep the burst open for good: its
    // line is written at least every ten seconds.
    if (TicksElapsed(drop_burst_tick_, GetTickMs()) >= kDropReportIntervalMs) {
      ReportDroppedMessages();
    }
  }
  events_.OnMessageReceived();
}

void TZUVProtocol::ReportDroppedMessages() {
  if (dropped_messages_ == 0) return;
  const int64_t n = dropped_messages_;
  // Cleared before the callback, so a handler that throws or calls back in cannot report the same
  // drops twice. The count is also cleared when no handler is set.
  dropped_messages_ = 0;
  if (events_.OnWarning) {
    events_.OnWarning(u"Incoming message queue full: " + WidenLatin1(std::to_string(n)) +
                      u" oldest messages dropped");
  }
}

// An exception leaving a noexcept function would terminate the process, so each one stops here.
// The inner try is needed because the error text conversion or the handler may throw too.
void TZUVProtocol::EndReceptionOnLoss() noexcept {
  try {
    EndReception(true);
  } catch (const std::exception& e) {
    try {
      events_.OnError(SystemToUnicode(e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

// The meaning of marker 0 depends on the state: it ends a reception, says a transmit request is
// still pending, or ends a transmission. States without a case raise a warning and then throw.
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

// During login the list finishes the sequence, with OnNetworksListed, OnNetworksFirst and
// OnLoginDone raised in that order. After login, a change is reported only if marker 0x90 set
// net_change_ earlier.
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
      // A network already set is kept. Otherwise, with the list Home, Lab, a target of Lab gives
      // index 1, and a target not found gives a negative index and falls back to entry 0, Home.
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

// server_network_ must be settled before this call, since it is recorded on the server entry here.
// The state becomes idle before OnLoginDone, so handlers already see the finished login.
void TZUVProtocol::LoginDone() {
  SetState(PROTO_STATE_IDLE);
  // Reception asked for while the login still ran starts now.
  audio_rx_active_ = audio_rx_requested_;
  if (link_attr_ != nullptr && link_attr_->Server() != nullptr) {
    link_attr_->Server()->MarkUsed(server_network_);
  }
  events_.OnLoginDone();
}

// Runs after a handled marker and sends nothing while a transmission is requested or running. A
// gap exactly equal to the limit does not send yet; one millisecond more does.
void TZUVProtocol::KeepAliveRule() {
  const TZUVProtocolState state = State();
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX) return;
  if (TicksElapsed(last_send_tick_, pass_tick_) <= kZuvKeepAliveAfterMs) return;
  SendCommand("P\r\n", 3);
}

// Never returns normally, and DispatchMarker relies on that. The event comes before the throw, and
// the marker is shown in decimal, so 0x8c appears as 140.
void TZUVProtocol::UnknownMarker() {
  const int32_t marker = last_marker_;
  events_.OnUnknownMarker(marker);
  throw Exception(Format("Unknown marker: %d", marker));
}
