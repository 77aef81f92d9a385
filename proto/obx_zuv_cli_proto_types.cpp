/*
 * Moves requests and events between threads as owned records and decides how long the protocol
 * loop sleeps after each pass. A record travels as a unique_ptr, becomes a raw pointer while the
 * base FIFO stores it, and is a unique_ptr again once popped, so it has exactly one owner at each
 * step. ComputeLoopWait keeps no state: its answer depends only on the protocol state and the
 * ticks passed in. The event table pairs each handler's name with whether it is set and whether it
 * may stay unset.
 */
#include "proto/obx_zuv_cli_proto_types.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_message.h"

// ---- Records and their queue.

TZUVCLIManagerQueueRecord::TZUVCLIManagerQueueRecord() = default;

// Handle counts as a descriptor only under the two connection codes; under other codes it is left
// alone. A handler that keeps the descriptor must set Handle to -1 before the record dies, or the
// connection is closed under it. Obj needs no line here, since its unique_ptr frees the message.
TZUVCLIManagerQueueRecord::~TZUVCLIManagerQueueRecord() {
  if ((Code == kZuvQueueCodeCommandConnection || Code == kZuvQueueCodeAmplitudeConnection) &&
      Handle != -1) {
    ::close(Handle);
    Handle = -1;
  }
}

TZUVCLIManagerQueue::TZUVCLIManagerQueue(int32_t block_size) : TFifoThreadSafe(block_size) {}

// Records still queued at this point are destroyed like handled ones, so connections nobody took
// over are closed too.
TZUVCLIManagerQueue::~TZUVCLIManagerQueue() {
  // The base destructor cannot reach this class's FreeItem.
  Clear();
}

void TZUVCLIManagerQueue::Push(TRecordPtr record) {
  if (!record) return;
  // The raw pointer is stored first and released afterwards. If the base Push throws, the
  // unique_ptr still owns the record and frees it; releasing first would leak it.
  TFifoThreadSafe::Push(record.get());
  record.release();
}

TZUVCLIManagerQueue::TRecordPtr TZUVCLIManagerQueue::Pop() {
  void* item = nullptr;
  if (!TFifoThreadSafe::Pop(item)) return nullptr;
  // The cast is sound because the base class is inherited privately: outside code can add items
  // only through Push above, which accepts this one record type.
  return TRecordPtr(static_cast<TZUVCLIManagerQueueRecord*>(item));
}

// The items pass through a stack array of raw pointers, which is why one call is capped at 64.
// With n = 100 at most 64 records come back, so a caller that wants to drain the queue repeats the
// call until it returns 0.
int32_t TZUVCLIManagerQueue::PopArray(TRecordPtr* records, int32_t n) {
  constexpr int32_t kChunk = 64;
  void* items[kChunk];
  if (n > kChunk) n = kChunk;
  const int32_t got = TFifoThreadSafe::PopArray(items, n);
  for (int32_t i = 0; i < got; ++i) {
    // reset also destroys a record the caller left in this slot from an earlier round. Slots from
    // got onwards are not touched and may still hold old records.
    records[i].reset(static_cast<TZUVCLIManagerQueueRecord*>(items[i]));
  }
  return got;
}

// The base class knows only void pointers. The cast back to the record type is what makes the
// destructor run, and with it the release of the message and the descriptor.
void TZUVCLIManagerQueue::FreeItem(void* item) {
  delete static_cast<TZUVCLIManagerQueueRecord*>(item);
}

// ---- States.

const std::array<const char16_t*, 12> ZUVProtocolStateNames = {
    u"PROTO_STATE_DISCONNECTED", u"PROTO_STATE_DISCONNECTING",
    u"PROTO_STATE_CONNECTING",   u"PROTO_STATE_CONNECTING_IN_PROGRESS",
    u"PROTO_STATE_HANDSHAKING",  u"PROTO_STATE_LOGIN_P1",
    u"PROTO_STATE_LOGIN_P2",     u"PROTO_STATE_LOGIN_SEQ",
    u"PROTO_STATE_RX",           u"PROTO_STATE_TX_REQ_WAITS_APPROVE",
    u"PROTO_STATE_TX",           u"PROTO_STATE_IDLE",
};

std::u16string ProtocolStateName(TZUVProtocolState state) {
  const auto i = static_cast<size_t>(state);
  // The cast to an unsigned index lets one comparison cover every value without a name: 11 is the
  // last valid one, 12 and above give the empty string.
  if (i >= ZUVProtocolStateNames.size()) return std::u16string();
  return ZUVProtocolStateNames[i];
}

// ---- The wait after a pass.

TZUVLoopWait ComputeLoopWait(TZUVProtocolState state, uint32_t pass_tick, bool first_packet,
                             uint32_t budget_tick, uint32_t packet_blocks_left,
                             uint32_t last_receive_tick, uint32_t read_timeout) {
  TZUVLoopWait w;
  switch (state) {
    case PROTO_STATE_DISCONNECTED:
      w.Kind = lwk_Idle;
      return w;
    case PROTO_STATE_DISCONNECTING:
      w.Kind = lwk_None;
      return w;
    case PROTO_STATE_CONNECTING_IN_PROGRESS:
      w.Kind = lwk_ConnectPoll;
      return w;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX: {
      w.Kind = lwk_Readable;
      // No packet has gone out yet, so there is no budget to measure against. The loop looks again
      // after one block time, and CaptureWakes keeps its default of true, so captured audio can
      // wake it sooner.
      if (first_packet) {
        w.Ms = kZuvTxBlockMs;
        return w;
      }
      // The signed distance to the budget tick. A pass before the packet is
      // due would only encode a pair of it: the wait runs to the step that
      // lets its last pair go, so a transmission wakes once per packet, not
      // once per block. A packet already due lacks captured blocks: their
      // arrival wakes the thread, and the next 40-ms step stays the bound.
      const auto d = static_cast<int64_t>(static_cast<int32_t>(pass_tick - budget_tick));
      // A count of 0 is treated as 1, so due is at least 40 ms. With five blocks left it is 200 ms
      // after the budget tick.
      const int64_t due =
          static_cast<int64_t>(std::max<uint32_t>(packet_blocks_left, 1)) * kZuvTxBlockMs;
      // Budget tick 1000, pass tick 1050 and five blocks left give d = 50 and a wait of 150 ms. A
      // budget tick ahead of the pass makes d negative and the wait longer: d = -30 gives 230 ms.
      // The 64-bit arithmetic keeps the subtraction from overflowing.
      if (d < due) {
        w.Ms = static_cast<uint32_t>(due - d);
        w.CaptureWakes = false;
      } else {
        // Here d is at least 40, so the cast loses nothing. d = 210 leaves 30 ms to the next step,
        // and d = 240 gives a full 40 ms; the result is between 1 and 40, so the loop cannot spin
        // on a zero wait.
        w.Ms = kZuvTxBlockMs - static_cast<uint32_t>(d) % kZuvTxBlockMs;
      }
      return w;
    }
    default: {
      // A last-receive tick later than the pass tick reads as almost 2^32 ms
      // ago: silence rather than a wait of almost 50 days.
      const uint32_t elapsed = TicksElapsed(last_receive_tick, pass_tick);
      // The comparison is strict: at exactly read_timeout the link counts as silent, so Ms is at
      // least 1 whenever a wait is returned. With a time-out of 30000 and 12000 ms elapsed, the
      // wait is 18000 ms.
      if (elapsed < read_timeout) {
        w.Kind = lwk_Readable;
        w.Ms = read_timeout - elapsed;
      } else {
        w.Kind = lwk_ServerSilent;
      }
      return w;
    }
  }
}

// ---- Event slots.

std::array<TZUVProtocolEventSlot, kZuvProtocolEventCount> ProtocolEventSlots(
    const TZUVProtocolEvents& e) {
  // The events the thread tests before each call: the four login refusals
  // (unset, the refusal goes on to the loop's guard), OnChannelMessage (unset,
  // the thread frees the message), the connect-failure, proxy-error,
  // pool-empty and warning events, and the five record events, which the
  // client lists test themselves.
  return {{
      {"OnError", static_cast<bool>(e.OnError), false},
      {"OnProxyConnecting", static_cast<bool>(e.OnProxyConnecting), false},
      {"OnProxyConnected", static_cast<bool>(e.OnProxyConnected), false},
      {"OnProxyError", static_cast<bool>(e.OnProxyError), true},
      {"OnResolve", static_cast<bool>(e.OnResolve), false},
      {"OnConnected", static_cast<bool>(e.OnConnected), false},
      {"OnConnectFailed", static_cast<bool>(e.OnConnectFailed), true},
      {"OnProtocolError", static_cast<bool>(e.OnProtocolError), false},
      {"OnLoginWrong", static_cast<bool>(e.OnLoginWrong), true},
      {"OnLoginBlocked", static_cast<bool>(e.OnLoginBlocked), true},
      {"OnLoginError", static_cast<bool>(e.OnLoginError), true},
      {"OnLoginDuplicate", static_cast<bool>(e.OnLoginDuplicate), true},
      {"OnPeerDisconnected", static_cast<bool>(e.OnPeerDisconnected), false},
      {"OnDisconnecting", static_cast<bool>(e.OnDisconnecting), false},
      {"OnDisconnected", static_cast<bool>(e.OnDisconnected), false},
      {"OnLoginRequest", static_cast<bool>(e.OnLoginRequest), false},
      {"OnHandshakeAnswer", static_cast<bool>(e.OnHandshakeAnswer), false},
      {"OnNetworksChanged", static_cast<bool>(e.OnNetworksChanged), false},
      {"OnLoginPhase1", static_cast<bool>(e.OnLoginPhase1), false},
      {"OnLoginPhase1Done", static_cast<bool>(e.OnLoginPhase1Done), false},
      {"OnLoginPhase2", static_cast<bool>(e.OnLoginPhase2), false},
      {"OnLoginPhase2Done", static_cast<bool>(e.OnLoginPhase2Done), false},
      {"OnLoggedIn", static_cast<bool>(e.OnLoggedIn), false},
      {"OnNetworksFirst", static_cast<bool>(e.OnNetworksFirst), false},
      {"OnLoginDone", static_cast<bool>(e.OnLoginDone), false},
      {"OnUnknownMarker", static_cast<bool>(e.OnUnknownMarker), false},
      {"OnClientListQueued", static_cast<bool>(e.OnClientListQueued), false},
      {"OnBanListChanged", static_cast<bool>(e.OnBanListChanged), false},
      {"OnBanList2Changed", static_cast<bool>(e.OnBanList2Changed), false},
      {"OnAdminsChanged", static_cast<bool>(e.OnAdminsChanged), false},
      {"OnAccessListChanged", static_cast<bool>(e.OnAccessListChanged), false},
      {"OnAccessModeChanged", static_cast<bool>(e.OnAccessModeChanged), false},
      {"OnNoticesChanged", static_cast<bool>(e.OnNoticesChanged), false},
      {"OnKeepAlive", static_cast<bool>(e.OnKeepAlive), false},
      {"OnPlayData", static_cast<bool>(e.OnPlayData), false},
      {"OnBytesSent", static_cast<bool>(e.OnBytesSent), false},
      {"OnTxRequestPending", static_cast<bool>(e.OnTxRequestPending), false},
      {"OnPlayStart", static_cast<bool>(e.OnPlayStart), false},
      {"OnPlayStop", static_cast<bool>(e.OnPlayStop), false},
      {"OnReceptionAborted", static_cast<bool>(e.OnReceptionAborted), false},
      {"OnMessageReceived", static_cast<bool>(e.OnMessageReceived), false},
      {"OnServerSilent", static_cast<bool>(e.OnServerSilent), false},
      {"OnNetworksListed", static_cast<bool>(e.OnNetworksListed), false},
      {"OnTxRefused", static_cast<bool>(e.OnTxRefused), false},
      {"OnTxApproved", static_cast<bool>(e.OnTxApproved), false},
      {"OnChannelMessage", static_cast<bool>(e.OnChannelMessage), true},
      {"OnTxEndedByServer", static_cast<bool>(e.OnTxEndedByServer), false},
      {"OnLateAudioSkipped", static_cast<bool>(e.OnLateAudioSkipped), false},
      {"OnPoolEmpty", static_cast<bool>(e.OnPoolEmpty), true},
      {"OnCacheRecordStored", static_cast<bool>(e.OnCacheRecordStored), true},
      {"OnCacheTalker", static_cast<bool>(e.OnCacheTalker), true},
      {"OnCacheMessenger", static_cast<bool>(e.OnCacheMessenger), true},
      {"OnTalkerRecord", static_cast<bool>(e.OnTalkerRecord), true},
      {"OnMessengerRecord", static_cast<bool>(e.OnMessengerRecord), true},
      {"OnTxDrained", static_cast<bool>(e.OnTxDrained), false},
      {"OnTxPacketSent", static_cast<bool>(e.OnTxPacketSent), false},
      {"OnWarning", static_cast<bool>(e.OnWarning), true},
  }};
}
