// The types the protocol thread shares with the engine: the queue record and
// queue that carry requests and events between threads, the engine's answer
// operations and the recorder as the protocol sees them, the 57 protocol
// events, the protocol states with their names, and the main loop's wait
// rule. The protocol thread (obx_zuv_cli_proto) uses them; the engine adopts
// them as they are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/containers/obx_fifo_ts.h"
#include "foundation/containers/obx_zuv_client_rec.h"

class TZUVMessage;

// ---- Queue records.

// Queue codes whose record carries a descriptor in Handle: a newly accepted
// amplitude (41) or command (42) connection.
constexpr uint8_t kZuvQueueCodeAmplitudeConnection = 41;
constexpr uint8_t kZuvQueueCodeCommandConnection = 42;

// One request or event posted into the engine's queue or the protocol's
// command queue. Whoever holds the record owns everything in it: destroying
// it frees the message in Obj and, for codes 41 and 42, closes the
// descriptor in Handle (unless it is -1). A handler that keeps the message
// moves it out of Obj first.
struct TZUVCLIManagerQueueRecord {
  TZUVCLIManagerQueueRecord();
  ~TZUVCLIManagerQueueRecord();
  TZUVCLIManagerQueueRecord(const TZUVCLIManagerQueueRecord&) = delete;
  TZUVCLIManagerQueueRecord& operator=(const TZUVCLIManagerQueueRecord&) = delete;

  std::string AnswerText;            // 8-bit answer of a command-channel request
  std::u16string Text;               // first text argument
  std::u16string Text2;              // second text argument
  std::unique_ptr<TZUVMessage> Obj;  // the message of code 26, owned
  const void* Requester = nullptr;   // the asking command thread; compared, never dereferenced
  int32_t Handle = -1;               // descriptor of codes 41 and 42; -1 when none
  int32_t Param = 0;                 // parameter or sub-code
  int32_t RequestNo = 0;             // request number, or a second parameter
  uint8_t Code = 0;                  // the queue code
  uint8_t Flag = 0;                  // a boolean argument
};

// A thread-safe FIFO of records (any thread pushes, one thread pops). It wakes
// nobody: the producer wakes the consumer after the push. The queue owns what
// it holds; what is left when it is cleared or destroyed is freed.
class TZUVCLIManagerQueue : private TFifoThreadSafe {
 public:
  using TRecordPtr = std::unique_ptr<TZUVCLIManagerQueueRecord>;

  // block_size: records per storage block (clamped to 16..4096).
  explicit TZUVCLIManagerQueue(int32_t block_size);
  ~TZUVCLIManagerQueue() override;

  // Appends the record; ownership passes to the queue (on std::bad_alloc it
  // stays with the caller). nullptr is ignored.
  void Push(TRecordPtr record);
  // The oldest record, or nullptr when empty.
  TRecordPtr Pop();
  // Up to n (at most 64) of the oldest records into records[0..], from the
  // head block only (loop until 0). Ownership passes to the caller.
  int32_t PopArray(TRecordPtr* records, int32_t n);
  // Frees every record held. Any thread.
  using TFifoThreadSafe::Clear;
  // Records held; a snapshot readable from any thread.
  using TFifoThreadSafe::Count;

 protected:
  void FreeItem(void* item) override;
};

// ---- The engine's answer operations, as the protocol thread calls them
// (on its own thread) to answer a command-channel request it carried out.
class TZUVEngineAnswers {
 public:
  virtual ~TZUVEngineAnswers() = default;
  // Posts engine code 24 with the answer code for the request.
  virtual void PostChannelAnswer(TZUVChannelCommandAnswer answer, const void* requester,
                                 int32_t request_no) = 0;
  // Posts engine code 25 with an 8-bit answer text ("+1\r\n1\r\n", a client list).
  virtual void PostChannelAnswerText(const void* requester, int32_t request_no,
                                     const std::string& text) = 0;
};

// ---- The recorder, as the protocol thread uses it. The recorder thread
// derives from this; every operation may be called from any thread. The
// protocol skips every call while no recorder is set.

// Recording directions of Prepare.
constexpr uint8_t kZuvRecordReceived = 0;  // speech of the network
constexpr uint8_t kZuvRecordOwn = 1;       // the station's own transmission

class TZUVProtocolRecorder {
 public:
  virtual ~TZUVProtocolRecorder() = default;
  // The two switches: received speech (direction 0) and own speech
  // (direction 1) are recorded.
  virtual bool RecordsReceived() const = 0;
  virtual bool RecordsOwn() const = 0;
  virtual void SetTalkerText(const std::u16string& text) = 0;
  virtual void SetOwnIdText(const std::u16string& text) = 0;
  // Starts a recording in a direction, with the talker's texts. Raises
  // "Recording direction not allowed" for a direction that is switched off.
  virtual void Prepare(uint8_t direction, const std::u16string& band_channel,
                       const std::u16string& description, const std::u16string& callsign,
                       const std::u16string& city, const std::u16string& country) = 0;
  virtual void Approve() = 0;
  // One block of 16-bit samples at 8000 Hz (640 bytes in the protocol's use).
  virtual void WriteData(const void* buffer, int32_t bytes) = 0;
  // Ends a recording; harmless when none runs.
  virtual void Finish() = 0;
};

// ---- Protocol states.

enum TZUVProtocolState : uint8_t {
  PROTO_STATE_DISCONNECTED = 0,
  PROTO_STATE_DISCONNECTING = 1,
  PROTO_STATE_CONNECTING = 2,
  PROTO_STATE_CONNECTING_IN_PROGRESS = 3,
  PROTO_STATE_HANDSHAKING = 4,
  PROTO_STATE_LOGIN_P1 = 5,
  PROTO_STATE_LOGIN_P2 = 6,
  PROTO_STATE_LOGIN_SEQ = 7,
  PROTO_STATE_RX = 8,
  PROTO_STATE_TX_REQ_WAITS_APPROVE = 9,
  PROTO_STATE_TX = 10,
  PROTO_STATE_IDLE = 11,
};
template <>
struct TZUVEnumCount<TZUVProtocolState> {
  static constexpr int Value = 12;
};

// The state names, by value, for log lines.
extern const std::array<const char16_t*, 12> ZUVProtocolStateNames;
// The name of a state ("PROTO_STATE_IDLE"); empty outside the enumeration.
std::u16string ProtocolStateName(TZUVProtocolState state);
// Logged in: a state above PROTO_STATE_LOGIN_SEQ.
inline bool IsLoggedInState(TZUVProtocolState state) {
  return state > PROTO_STATE_LOGIN_SEQ;
}

// ---- The main loop's wait after a pass, by state.

enum TZUVLoopWaitKind : uint8_t {
  lwk_Idle,          // disconnected: sleep until woken (the idle wait)
  lwk_None,          // no wait: the next pass follows at once
  lwk_ConnectPoll,   // a connect is pending: poll it
  lwk_Readable,      // wait until the server sends, woken, or Ms passed
  lwk_ServerSilent,  // the activity time-out has run out
};

struct TZUVLoopWait {
  TZUVLoopWaitKind Kind = lwk_None;
  uint32_t Ms = 0;  // lwk_Readable only
  // False while transmitting with the next packet not yet due: blocks
  // captured meanwhile are taken when it is, so they need not wake the
  // thread before Ms has passed.
  bool CaptureWakes = true;
};

// The transmit step: a packet of five pairs is due every 200 ms of budget,
// one pair (block) every 40 ms.
constexpr uint32_t kZuvTxBlockMs = 40;

// What the loop does after a pass in state, at pass_tick. While transmitting
// (states 9 and 10) it waits until the budget lets the packet being filled
// go out, packet_blocks_left blocks (40 ms each) after the budget tick (40 ms
// while the first packet is awaited); when that time has passed, the packet
// waits for captured blocks, whose arrival wakes the thread, and the wait
// falls back to the next 40-ms step (CaptureWakes tells which). In the
// states of a link (2, 4 to 8, 11) it waits for the rest of the read
// time-out since the last receive, or reports silence once that has passed.
// Ticks are compared wrap-safely.
TZUVLoopWait ComputeLoopWait(TZUVProtocolState state, uint32_t pass_tick, bool first_packet,
                             uint32_t budget_tick, uint32_t packet_blocks_left,
                             uint32_t last_receive_tick, uint32_t read_timeout);

// ---- Events.

using TZUVProtoNotifyEvent = std::function<void()>;
using TZUVProtoTextEvent = std::function<void(const std::u16string& text)>;
using TZUVProtoTickEvent = std::function<void(uint32_t tick)>;

// The protocol thread's events, in slot order. Each runs on the protocol
// thread. The engine sets them before the thread starts; they never change
// afterwards. An empty member is "not set": Start refuses it unless the event
// is one the thread tests before each call (ProtocolEventOptional).
struct TZUVProtocolEvents {
  TZUVProtoTextEvent OnError;  // 1
  std::function<void(TZUVProxyType type, const std::u16string& host, int32_t port)>
      OnProxyConnecting;                                                       // 2
  TZUVProtoNotifyEvent OnProxyConnected;                                       // 3
  std::function<void(uint8_t code, const std::u16string& text)> OnProxyError;  // 4
  std::function<void(const std::u16string& host, int32_t port)> OnResolve;     // 5
  TZUVProtoNotifyEvent OnConnected;                                            // 6
  TZUVProtoTextEvent OnConnectFailed;                                          // 7
  std::function<void(int32_t code, const std::u16string& text, const std::u16string& text2)>
      OnProtocolError;  // 8
  std::function<void(const std::u16string& password, const std::u16string& message)>
      OnLoginWrong;                                                                 // 9
  TZUVProtoTextEvent OnLoginBlocked;                                                // 10
  TZUVProtoTextEvent OnLoginError;                                                  // 11
  TZUVProtoTextEvent OnLoginDuplicate;                                              // 12
  TZUVProtoNotifyEvent OnPeerDisconnected;                                          // 13
  TZUVProtoNotifyEvent OnDisconnecting;                                             // 14
  TZUVProtoNotifyEvent OnDisconnected;                                              // 15
  std::function<void(int32_t version, const std::u16string& line)> OnLoginRequest;  // 16
  std::function<void(int32_t client_last_version, int32_t server_version,
                     const std::u16string& answer)>
      OnHandshakeAnswer;                                                 // 17
  TZUVProtoNotifyEvent OnNetworksChanged;                                // 18
  TZUVProtoNotifyEvent OnLoginPhase1;                                    // 19
  std::function<void(TZUVClientPrivilege privilege)> OnLoginPhase1Done;  // 20
  TZUVProtoNotifyEvent OnLoginPhase2;                                    // 21
  TZUVProtoNotifyEvent OnLoginPhase2Done;                                // 22
  TZUVProtoNotifyEvent OnLoggedIn;                                       // 23
  TZUVProtoNotifyEvent OnNetworksFirst;                                  // 24
  TZUVProtoNotifyEvent OnLoginDone;                                      // 25
  std::function<void(int32_t marker)> OnUnknownMarker;                   // 26
  TZUVProtoNotifyEvent OnClientListQueued;                               // 27
  TZUVProtoTickEvent OnBanListChanged;                                   // 28
  TZUVProtoTickEvent OnBanList2Changed;                                  // 29
  TZUVProtoTickEvent OnAdminsChanged;                                    // 30
  TZUVProtoTickEvent OnAccessListChanged;                                // 31
  TZUVProtoTickEvent OnAccessModeChanged;                                // 32
  TZUVProtoTickEvent OnNoticesChanged;                                   // 33
  TZUVProtoNotifyEvent OnKeepAlive;                                      // 34
  TZUVProtoNotifyEvent OnPlayData;                                       // 35
  std::function<void(int32_t count)> OnBytesSent;                        // 36
  TZUVProtoNotifyEvent OnTxRequestPending;                               // 37
  TZUVProtoNotifyEvent OnPlayStart;                                      // 38
  TZUVProtoNotifyEvent OnPlayStop;                                       // 39
  TZUVProtoNotifyEvent OnReceptionAborted;                               // 40
  TZUVProtoNotifyEvent OnMessageReceived;                                // 41
  TZUVProtoNotifyEvent OnServerSilent;                                   // 42
  TZUVProtoTickEvent OnNetworksListed;                                   // 43
  TZUVProtoNotifyEvent OnTxRefused;                                      // 44
  TZUVProtoNotifyEvent OnTxApproved;                                     // 45
  // The handler takes the message over.
  std::function<void(std::unique_ptr<TZUVMessage> message)> OnChannelMessage;        // 46
  TZUVProtoNotifyEvent OnTxEndedByServer;                                            // 47
  std::function<void(int32_t lag_ms, int32_t blocks)> OnLateAudioSkipped;            // 48
  TZUVProtoNotifyEvent OnPoolEmpty;                                                  // 49
  std::function<void(int32_t index, const TZUVClientRec& rec)> OnCacheRecordStored;  // 50
  std::function<void(int32_t index, const TZUVClientRec& rec)> OnCacheTalker;        // 51
  std::function<void(int32_t index, const TZUVClientRec& rec)> OnCacheMessenger;     // 52
  std::function<void(const TZUVClientRec& rec)> OnTalkerRecord;                      // 53
  std::function<void(const TZUVClientRec& rec)> OnMessengerRecord;                   // 54
  TZUVProtoNotifyEvent OnTxDrained;                                                  // 55
  TZUVProtoNotifyEvent OnTxPacketSent;                                               // 56
  TZUVProtoTextEvent OnWarning;                                                      // 57
};

constexpr int32_t kZuvProtocolEventCount = 57;

// One slot of the events struct: its name, whether it is set, and whether the
// thread tests it before each call (so it may stay unset).
struct TZUVProtocolEventSlot {
  const char* Name = "";
  bool Set = false;
  bool Optional = false;
};

// The 57 slots of events, in slot order (slot n at index n - 1).
std::array<TZUVProtocolEventSlot, kZuvProtocolEventCount> ProtocolEventSlots(
    const TZUVProtocolEvents& events);
