// Server bytes after a login, through the protocol's marker dispatcher. The
// first input byte picks the server's feature word (list format, UTF-8,
// SoundAck, short frames, record and cache bits), the second the sizes of
// the chunks the in-memory connection hands out; a scripted login follows
// (answer line, networks list) with audio reception on, and the rest of the
// input is what the server sends. The end of the input is the peer's close.
// The logged-in step runs directly with an injected tick, so nothing sleeps.
//
// Checked: no crash or undefined behaviour; every play-start has its
// play-stop; once the play queue is drained every pool block is back in the
// pool.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "fuzz/fuzz_check.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_test_access.h"

namespace {

using TA = TZUVProtocolTestAccess;

constexpr int32_t kPoolBlocks = 200;

class NoEngine : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

void FillEvents(TZUVProtocolEvents& e) {
  auto none = [](auto&&...) {};
  e.OnAccessListChanged = none;
  e.OnAccessModeChanged = none;
  e.OnAdminsChanged = none;
  e.OnBanList2Changed = none;
  e.OnBanListChanged = none;
  e.OnBytesSent = none;
  e.OnCacheMessenger = none;
  e.OnCacheRecordStored = none;
  e.OnCacheTalker = none;
  e.OnChannelMessage = none;
  e.OnClientListQueued = none;
  e.OnConnectFailed = none;
  e.OnConnected = none;
  e.OnDisconnected = none;
  e.OnDisconnecting = none;
  e.OnError = none;
  e.OnHandshakeAnswer = none;
  e.OnKeepAlive = none;
  e.OnLateAudioSkipped = none;
  e.OnLoggedIn = none;
  e.OnLoginBlocked = none;
  e.OnLoginDone = none;
  e.OnLoginDuplicate = none;
  e.OnLoginError = none;
  e.OnLoginPhase1 = none;
  e.OnLoginPhase1Done = none;
  e.OnLoginPhase2 = none;
  e.OnLoginPhase2Done = none;
  e.OnLoginRequest = none;
  e.OnLoginWrong = none;
  e.OnMessageReceived = none;
  e.OnMessengerRecord = none;
  e.OnNetworksChanged = none;
  e.OnNetworksFirst = none;
  e.OnNetworksListed = none;
  e.OnNoticesChanged = none;
  e.OnPeerDisconnected = none;
  e.OnPlayData = none;
  e.OnPlayStart = none;
  e.OnPlayStop = none;
  e.OnPoolEmpty = none;
  e.OnProtocolError = none;
  e.OnProxyConnected = none;
  e.OnProxyConnecting = none;
  e.OnProxyError = none;
  e.OnReceptionAborted = none;
  e.OnResolve = none;
  e.OnServerSilent = none;
  e.OnTalkerRecord = none;
  e.OnTxApproved = none;
  e.OnTxDrained = none;
  e.OnTxEndedByServer = none;
  e.OnTxPacketSent = none;
  e.OnTxRefused = none;
  e.OnTxRequestPending = none;
  e.OnUnknownMarker = none;
  e.OnWarning = none;
}

uint32_t SefOf(uint8_t b) {
  uint32_t sef = b & 0x1Fu;  // list format, SoundAck, UTF-8, short frames
  if (b & 0x20) sef |= 0x80;
  if (b & 0x40) sef |= 0x200;
  if (b & 0x80) sef |= 0x800;
  return sef;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t sef = SefOf(data[0]);
  const uint8_t chunk_seed = data[1];
  const std::string server(reinterpret_cast<const char*>(data) + 2, size - 2);

  static TZUVSetupData setup;
  static TZUVConnectionMaker maker(setup.Internet);
  NoEngine engine;
  // One pool and queue set per process: filling them anew took most of each
  // run. Every input leaves them as it found them (checked at the end).
  static TObxPoolBuffers pool(BlockSizeForRate(48000), kPoolBlocks);
  static TObxPoolFifo capture(&pool, 64);
  static TZUVQueueFlat play(1500, &pool);

  std::vector<int32_t> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back(1 + ((chunk_seed * (i + 7)) % 97));
  clienttest::TZUVMemoryConn* conn = nullptr;
  {
    TZUVProtocol p(engine, capture, pool, play, setup, maker, std::u16string(),
                   [&](TZUVConnectionMaker&) {
                     auto c = std::make_unique<clienttest::TZUVMemoryConn>();
                     conn = c.get();
                     return std::unique_ptr<TZUVConnection>(std::move(c));
                   });
    TZUVProtocolEvents events;
    FillEvents(events);
    p.SetEvents(events);

    // The scripted login: the answer, then the networks list and the
    // server's bytes on one stream.
    TA::ParseLoginAnswer(
        p, "<AL>OK</AL><SEF>" + std::to_string(sef) + "</SEF><ID>17</ID><NT>TEST</NT>");
    TA::SetAudioRx(p, true, false);
    TA::SetState(p, PROTO_STATE_LOGIN_SEQ);
    conn->Serve(std::string("\x05") + "1\r\nTEST\r\n" + server, chunks);
    uint32_t tick = 1000;
    TA::SetLastReceiveTick(p, tick);
    TA::SetLastSendTick(p, tick);
    int idle = 0;
    for (int step = 0; step < 20000 && idle < 3; ++step) {
      const TZUVProtocolState state = p.State();
      if (!IsLoggedInState(state) && state != PROTO_STATE_LOGIN_SEQ) break;
      tick += 7;
      TA::SetPassTick(p, tick);
      bool nothing_waiting = false;
      try {
        nothing_waiting = TA::StepLoggedIn(p);
      } catch (const std::exception&) {
        break;
      }
      if (nothing_waiting && conn->Remaining() == 0) ++idle;
    }
    TA::Reset(p);
  }

  int starts = 0;
  TZUVQueueFlatRecord r;
  while (play.Get(r)) {
    if (r.Kind == QCMD_PLAY_START) {
      FUZZ_CHECK(starts == 0);
      ++starts;
    } else if (r.Kind == QCMD_PLAY_STOP) {
      FUZZ_CHECK(starts == 1);
      --starts;
    } else if (r.Kind == QCMD_PLAY_DATA) {
      FUZZ_CHECK(starts == 1);
      pool.FreeList.Put(r.Block);
      r.Block = nullptr;
    }
  }
  FUZZ_CHECK(starts == 0);
  FUZZ_CHECK(pool.FreeList.Count() == kPoolBlocks);
  return 0;
}
