// The protocol thread: owns the daemon's link to one Zuv server. It sleeps on
// its connection, wakes for queued requests, server data or its own timers,
// and reports everything through the 57 events of TZUVProtocolEvents. The
// engine creates it, sets its events and seams, starts it and drives it only
// through the public operations below.
//
// The class is spread over several sources by concern: the thread, its loop
// and public operations (obx_zuv_cli_proto.cpp), the command queue
// (obx_zuv_cli_proto_queue.cpp), the connect and login machine
// (obx_zuv_cli_proto_login.cpp) and speech (obx_zuv_cli_proto_speech.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/types/obx_zuv_setup_types.h"
#include "proto/obx_zuv_cli_proto_types.h"

class TAnsiUnicodeConverter;
class TObxPoolBuffers;
class TObxPoolFifo;
class TZUVCLILoopLocker;
class TZUVClientLists;
class TZUVConnection;
class TZUVConnectionMaker;
class TZUVLinkAttr;
class TZUVMessageQueue;
class TZUVQueueFlat;
class TZUVProtocolTestAccess;

// The fixed times of the main loop, in milliseconds. Only tests shorten them.
struct TZUVProtocolLoopTimes {
  uint32_t IdleWaitMs = 10000;        // one wait while disconnected
  uint32_t LoopLockerStepMs = 10000;  // the loop locker's expiry step
  uint32_t ErrorPauseMs = 200;        // the pause after a failed pass
};

// Makes the thread's connection from the engine's maker. The default calls
// the maker's MakeConnection(false); tests give connections of their own.
using TZUVConnectionFactory =
    std::function<std::unique_ptr<TZUVConnection>(TZUVConnectionMaker& maker)>;

// Records taken from the command queue in one pass at most.
constexpr int32_t kZuvCommandBatch = 32;
// Queue codes handled here; the rest come with their own units.
constexpr uint8_t kZuvProtoCodeDisconnect = 4;

class TZUVProtocol {
 public:
  // Creates the thread without starting it, in PROTO_STATE_DISCONNECTED, with
  // its connection made by the factory (default: maker.MakeConnection(false)).
  // Copies what it needs of the settings. The engine, the capture FIFO, the
  // pool, the play queue and the maker are not owned and must outlive the
  // object. no_play_list_name: the file of talkers not to play (may be empty).
  TZUVProtocol(TZUVEngineAnswers& engine, TObxPoolFifo& capture, TObxPoolBuffers& pool,
               TZUVQueueFlat& play_queue, const TZUVSetupData& settings, TZUVConnectionMaker& maker,
               const std::u16string& no_play_list_name,
               TZUVConnectionFactory connection_factory = nullptr,
               const TZUVProtocolLoopTimes& times = TZUVProtocolLoopTimes());
  // A running thread is made to end its link (as Terminate, then abort and
  // wake) and joined; then the connection is closed on this thread. Never
  // throws.
  ~TZUVProtocol();
  TZUVProtocol(const TZUVProtocol&) = delete;
  TZUVProtocol& operator=(const TZUVProtocol&) = delete;

  // ---- Before Start only (the owner's thread); afterwards each raises
  // Exception "Protocol thread already started".

  void SetEvents(const TZUVProtocolEvents& events);
  // The link attributes (server entry, login info, network); not owned.
  void SetLinkAttr(TZUVLinkAttr* attr);
  // The recorder, or nullptr for none; not owned.
  void SetRecorder(TZUVProtocolRecorder* recorder);
  // While off, the talker, messenger and cache record events are not raised.
  void SetRecordEvents(bool on);

  // Starts the thread. Raises Exception "Protocol event not set: " + name for
  // the first event that is empty without being optional, and "Protocol
  // thread already started" the second time.
  void Start();

  // ---- Any thread.

  // Set by the thread while its loop runs (the "started" flag of the engine).
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Set once the thread has left its loop; it never runs again.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  TZUVProtocolState State() const { return state_.load(std::memory_order_acquire); }
  bool IsLoggedIn() const { return IsLoggedInState(State()); }
  // Passes of the main loop since the start.
  uint64_t TotalPasses() const { return total_passes_.load(std::memory_order_acquire); }

  // Ends the current or next wait of the thread.
  void Wake();
  // Queues a disconnect (code 4).
  void RequestDisconnect();
  // Mutes OnConnected, finishes a recording and queues a disconnect.
  void Disconnect();
  // Finishes a recording, mutes OnConnected, marks the thread terminated and
  // queues a disconnect: the thread ends once it is disconnected.
  void Terminate();
  // Queues a filled record (ownership passes) and wakes the thread.
  void EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record);

  // ---- Protocol thread (or while the thread does not run).

  // The connection is open.
  bool IsConnectionOpen();
  // The first client of the current list whose identifier is id; nullptr for
  // an empty id or list. Valid until the list changes.
  const TZUVClientRec* FindClientByKey(const std::u16string& id) const;
  // Hands a server address the server announced to the link attributes'
  // server entry (nothing without one).
  void SetServerAddress(const std::u16string& host, int32_t port);

 private:
  friend class TZUVProtocolTestAccess;

  // ---- The thread (obx_zuv_cli_proto.cpp).
  void Execute();
  void RunLoop();
  // One pass; true when the loop is to end.
  bool RunPass();
  // The wait after a pass; true when the pass goes back to the connect and
  // login machine at once (server silence).
  bool WaitAfterPass();
  void IdleWait();
  // One expiry step of the loop locker when a whole step has passed since
  // its tick.
  void LoopLockerStep(uint32_t now);
  // The guard's report of an exception in a pass.
  void ReportPassException(const std::exception& e) noexcept;
  void PauseAfterError();
  // Queues a record with code, flag and parameter, and wakes the thread.
  void QueueCode(uint8_t code, uint8_t flag = 0, int32_t param = 0);
  void SetState(TZUVProtocolState state) { state_.store(state, std::memory_order_release); }
  // Clears the login values, state DISCONNECTED, FlushTx, aborts the link.
  void Reset();

  // ---- The command queue (obx_zuv_cli_proto_queue.cpp).
  void ProcessCommandQueue();
  void HandleCommand(TZUVCLIManagerQueueRecord& record);
  void UnknownQueueCommand();

  // ---- Connect and login (obx_zuv_cli_proto_login.cpp).
  // The step of the current state; false when the loop is to call it again
  // at once, true when it may wait.
  bool ConnectAndLogin();
  void ConnectPoll();

  // ---- Speech (obx_zuv_cli_proto_speech.cpp).
  void TransmitPacing();
  // Taken blocks and the capture FIFO back to the pool; transmit counters 0.
  void FlushTx();
  // The capture FIFO back to the pool, 64 blocks at a time.
  void DrainCapture();

  // Engine-side objects (not owned) and the copied settings.
  TZUVEngineAnswers& engine_;
  TObxPoolFifo& capture_;
  TObxPoolBuffers& pool_;
  TZUVQueueFlat& play_queue_;
  TZUVConnectionMaker& maker_;
  const TZUVSetupData settings_;
  const TZUVProtocolLoopTimes times_;
  const std::u16string no_play_list_name_;
  TZUVProtocolRecorder* recorder_ = nullptr;
  TZUVLinkAttr* link_attr_ = nullptr;
  bool connect_failure_reported_ = false;

  // Owned helpers. The connection comes first: the client lists refer to it.
  std::unique_ptr<TZUVConnection> conn_;
  std::unique_ptr<TAnsiUnicodeConverter> converter_;
  std::unique_ptr<TZUVCLILoopLocker> loop_locker_;
  std::unique_ptr<TZUVClientLists> clients_;
  std::unique_ptr<TZUVMessageQueue> in_messages_;
  std::unique_ptr<TZUVMessageQueue> out_messages_;
  TZUVCLIManagerQueue cmd_queue_;

  // Login values (written by the login answer; cleared by Reset).
  uint32_t sef_ = 0;          // the server's feature word
  uint32_t login_word2_ = 0;  // the second login-answer word
  TZUVClientPrivilege privilege_ = clpr_USER;
  std::u16string access_info_;     // the server's text
  std::u16string server_network_;  // the network chosen at login
  std::u16string own_id_;
  std::u16string own_id_copy_;
  std::u16string rx_talker_;  // talker of the current reception
  int32_t speech_limit_ = 0;
  std::u16string server_version_text_;
  int32_t manager_mode_ = -1;
  int64_t uptime_ = -1;
  std::array<int32_t, 5> failure_counters_{};

  // Flags of the link.
  bool tx_enabled_ = false;
  bool rx_enabled_ = false;
  bool net_change_ = false;
  bool audio_rx_requested_ = false;
  bool audio_rx_active_ = false;
  bool silent_ = false;
  uint8_t drain_flag_ = 0;
  uint8_t last_marker_ = 0;
  bool loop_locker_enabled_ = false;

  // Transmit state: blocks taken from the capture FIFO.
  std::array<void*, 64> tx_blocks_{};
  int32_t tx_taken_ = 0;
  int32_t tx_next_ = 0;
  int32_t tx_pairs_ = 0;
  bool first_packet_ = false;

  // Ticks.
  uint32_t pass_tick_ = 0;
  uint32_t loop_locker_tick_ = 0;
  uint32_t budget_tick_ = 0;
  uint32_t last_receive_tick_ = 0;
  uint32_t tx_request_tick_ = 0;
  uint32_t last_send_tick_ = 0;

  // Late audio (values from the settings).
  bool skip_enabled_ = false;   // [Server] RxAlignEnabled
  int32_t skip_threshold_ = 0;  // [Server] RxAlignTime, ms
  bool status_flip_ = false;    // [Server] Zadrot
  uint8_t visible_status_ = 0;  // TZUVVisibleStatus
  bool gsm_pass_mode_ = false;  // [Audio] GsmPassMode
  int32_t pretend_as_version_ = 2014004;

  // Statistics of the current reception or transmission.
  uint32_t stat_start_tick_ = 0;
  uint32_t stat_end_tick_ = 0;
  uint32_t stat_blocks_ = 0;
  uint32_t stat_passes_ = 0;
  uint32_t stat_waits_ = 0;

  // The speech packet: header "TX1\r\n" (or "TX8\r\n") and five pairs.
  std::array<uint8_t, 330> packet_{};

  // Events: set before Start, read by the thread without a lock.
  TZUVProtocolEvents events_;
  bool record_events_ = false;
  bool started_ = false;  // the owner's own flag: Start ran

  // Shared with other threads.
  std::atomic<TZUVProtocolState> state_{PROTO_STATE_DISCONNECTED};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> events_muted_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> total_passes_{0};
  std::atomic<uint64_t> loop_locker_walks_{0};

  std::thread thread_;
};
