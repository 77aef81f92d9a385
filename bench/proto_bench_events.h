// Event tables for the protocol benchmarks: every event of the protocol
// thread set to a handler that does nothing, so Start accepts the table and
// a benchmark replaces only the events it listens to.
#pragma once

#include <string>
#include <utility>

#include "proto/obx_zuv_cli_proto_types.h"

namespace benchproto {

// Every event set to nothing, except OnError, which is on_error.
inline TZUVProtocolEvents QuietEvents(TZUVProtoTextEvent on_error) {
  TZUVProtocolEvents e;
  auto n = [] {};
  auto t = [](const std::u16string&) {};
  auto k = [](uint32_t) {};
  e.OnError = std::move(on_error);
  e.OnProxyConnecting = [](TZUVProxyType, const std::u16string&, int32_t) {};
  e.OnProxyConnected = n;
  e.OnResolve = [](const std::u16string&, int32_t) {};
  e.OnConnected = n;
  e.OnProtocolError = [](int32_t, const std::u16string&, const std::u16string&) {};
  e.OnPeerDisconnected = n;
  e.OnDisconnecting = n;
  e.OnDisconnected = n;
  e.OnLoginRequest = [](int32_t, const std::u16string&) {};
  e.OnHandshakeAnswer = [](int32_t, int32_t, const std::u16string&) {};
  e.OnNetworksChanged = n;
  e.OnLoginPhase1 = n;
  e.OnLoginPhase1Done = [](TZUVClientPrivilege) {};
  e.OnLoginPhase2 = n;
  e.OnLoginPhase2Done = n;
  e.OnLoggedIn = n;
  e.OnNetworksFirst = n;
  e.OnLoginDone = n;
  e.OnUnknownMarker = [](int32_t) {};
  e.OnClientListQueued = n;
  e.OnBanListChanged = k;
  e.OnBanList2Changed = k;
  e.OnAdminsChanged = k;
  e.OnAccessListChanged = k;
  e.OnAccessModeChanged = k;
  e.OnNoticesChanged = k;
  e.OnKeepAlive = n;
  e.OnPlayData = n;
  e.OnBytesSent = [](int32_t) {};
  e.OnTxRequestPending = n;
  e.OnPlayStart = n;
  e.OnPlayStop = n;
  e.OnReceptionAborted = n;
  e.OnMessageReceived = n;
  e.OnServerSilent = n;
  e.OnNetworksListed = k;
  e.OnTxRefused = n;
  e.OnTxApproved = n;
  e.OnTxEndedByServer = n;
  e.OnLateAudioSkipped = [](int32_t, int32_t) {};
  e.OnTxDrained = n;
  e.OnTxPacketSent = n;
  e.OnWarning = t;
  return e;
}

}  // namespace benchproto
