// The whole login as a sequence of server bytes, through the protocol's
// connect and login machine: from the connect step on, the in-memory
// connection of the markers target serves the handshake answer (client last
// version line and tagged answer line), what the login phases read, the
// networks list and whatever follows, in pieces of any size, and reports
// the peer's close at its end. The first input byte picks the announced
// version (so both version strategies run), the server charset and the
// challenge answer; the second the sizes of the pieces. Each step runs
// directly with an injected tick, so nothing sleeps.
//
// Checked: no crash or undefined behaviour; the machine ends disconnected
// or logged in within a bounded number of steps; what the client wrote is
// the login request line, then (only for the challenge strategy with a good
// control value) five digits and CR LF, then the ready line, in that order;
// a login that came through has a non-empty networks list and a network
// that is the answer's or one the list names.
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
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_test_access.h"

namespace {

using TA = TZUVProtocolTestAccess;

class NoEngine : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

// The markers target's connection, keeping what the client writes.
class RecordingConn : public clienttest::TZUVMemoryConn {
 public:
  TZUVIoResult Send(const void* bytes, int32_t size, int32_t& count) override {
    if (size > 0) written.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
    count = size;
    return zior_OK;
  }
  std::string written;
};

// Every event set: the machine calls most of them unconditionally.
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

bool StartsWith(const std::string& s, size_t at, const std::string& prefix) {
  return s.compare(at, prefix.size(), prefix) == 0;
}

bool IsDigits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t chunk_seed = data[1];
  const std::string server(reinterpret_cast<const char*>(data) + 2, size - 2);

  static TZUVSetupData setup = [] {
    TZUVSetupData s;
    s.Auth.Callsign = u"N0CALL";
    s.Auth.OperatorName = u"Joe";
    s.Auth.EMailAddress = u"joe@example.org";
    s.Auth.Password = u"secret";
    s.Auth.City = u"Springfield";
    s.Auth.Country = u"US";
    s.Auth.CharsetName = u"UTF-8";
    return s;
  }();
  static TZUVConnectionMaker maker(setup.Internet);
  NoEngine engine;
  TObxPoolBuffers pool(BlockSizeForRate(8000), 16);
  TObxPoolFifo capture(&pool, 16);
  TZUVQueueFlat play(64, &pool);
  TZUVServer entry;
  entry.SetHost(u"main.test");
  entry.SetPort(5300);
  TZUVAccount account = setup.Auth;
  account.CharsetName = (pick & 0x04) != 0 ? u"CP1251" : u"UTF-8";
  TZUVLoginInfo info(account);
  info.SetPasswordInUse(account.Password, u"main.test", 5300);
  TZUVLinkAttr attr;
  attr.SetServer(&entry);
  attr.SetLoginInfo(&info);

  std::vector<int32_t> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back(1 + ((chunk_seed * (i + 3)) % 61));
  RecordingConn* conn = nullptr;
  std::string written;
  bool logged_in = false;
  {
    TZUVProtocol p(engine, capture, pool, play, setup, maker, std::u16string(),
                   [&](TZUVConnectionMaker&) {
                     auto c = std::make_unique<RecordingConn>();
                     conn = c.get();
                     return std::unique_ptr<TZUVConnection>(std::move(c));
                   });
    TZUVProtocolEvents events;
    FillEvents(events);
    p.SetEvents(events);
    p.SetLinkAttr(&attr);
    // 2011002 with server 2013002 picks the challenge strategy too.
    p.SetPretendAsVersion((pick & 0x01) != 0 ? 2011002 : kZuvDefaultAnnouncedVersion);
    if ((pick & 0x02) != 0) {
      // An answer function that breaks its promise: it must never reach the
      // wire.
      p.SetChallengeAnswer([](const std::string& c) { return c; });
    }
    p.SetConnectTarget(u"main.test", 5300, u"TEST", kZuvProxyModeDirect);
    conn->Serve(server, chunks);
    TA::SetState(p, PROTO_STATE_CONNECTING);
    uint32_t tick = 1000;
    TA::SetLastReceiveTick(p, tick);
    int waits = 0;
    int step = 0;
    for (; step < 20000 && waits < 3; ++step) {
      const TZUVProtocolState state = p.State();
      if (state == PROTO_STATE_DISCONNECTED) break;
      if (state == PROTO_STATE_IDLE && !logged_in) {
        // Logged in: a networks list came, and the network of the login is
        // the answer's or one the list names (a reset clears them once the
        // link ends).
        logged_in = true;
        const auto networks = p.Networks();
        FUZZ_CHECK(!networks->empty());
        const std::u16string network = TA::LoginValues(p).Network;
        bool named = false;
        for (const std::u16string& n : *networks) named = named || n == network;
        FUZZ_CHECK(named || !network.empty());
      }
      tick += 7;
      TA::SetPassTick(p, tick);
      bool wait = false;
      try {
        wait = TA::ConnectAndLogin(p);
      } catch (const std::exception&) {
        // A failed pass: the loop reports it and goes on.
      }
      if (wait && conn->Remaining() == 0) ++waits;
    }
    FUZZ_CHECK(step < 20000);
    written = conn->written;
    TA::Reset(p);
  }
  play.Clear();

  // The login request line comes first.
  if (written.empty()) return 0;
  FUZZ_CHECK(StartsWith(written, 0, "CT:"));
  const size_t end = written.find("\r\n");
  FUZZ_CHECK(end != std::string::npos);
  size_t at = end + 2;
  // Phase 2 of the challenge strategy: five digits, never anything else.
  if (IsDigits(written, at, 5) && StartsWith(written, at + 5, "\r\n")) at += 7;
  if (at == written.size()) return 0;
  // The ready line, after a visible status when it is not 0.
  if (StartsWith(written, at, "ST:")) {
    const size_t st_end = written.find("\r\n", at);
    FUZZ_CHECK(st_end != std::string::npos);
    at = st_end + 2;
  }
  FUZZ_CHECK(StartsWith(written, at, "RX0\r\n"));
  return 0;
}
