#include "proto/obx_zuv_cli_proto.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/codec/obx_gsmprocessor.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/time/obx_tick.h"
#include "foundation/waiters/obx_waiter2_base.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_loop_locker.h"
#include "proto/obx_zuv_clients.h"
#include "proto/obx_zuv_gsm_pass_codec.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_mq.h"
#include "proto/obx_zuv_server.h"

namespace {

constexpr int32_t kCommandQueueBlock = 64;
constexpr char kPacketHeader[] = "TX1\r\n";

[[noreturn]] void RaiseAlreadyStarted() {
  throw Exception("Protocol thread already started");
}

}  // namespace

TZUVProtocol::TZUVProtocol(TZUVEngineAnswers& engine, TObxPoolFifo& capture, TObxPoolBuffers& pool,
                           TZUVQueueFlat& play_queue, const TZUVSetupData& settings,
                           TZUVConnectionMaker& maker, const std::u16string& no_play_list_name,
                           TZUVConnectionFactory connection_factory,
                           const TZUVProtocolLoopTimes& times)
    : engine_(engine),
      capture_(capture),
      pool_(pool),
      play_queue_(play_queue),
      maker_(maker),
      settings_(settings),
      times_(times),
      no_play_list_name_(no_play_list_name),
      cmd_queue_(kCommandQueueBlock) {
  conn_ = connection_factory ? connection_factory(maker_)
                             : maker_.MakeConnection(false, "Protocol connection");
  if (!conn_) throw Exception("Protocol connection not made");
  conn_->SetRaiseOnPeerClose(false);

  skip_enabled_ = settings_.ServerConn.RxAlignEnabled;
  // The late-audio threshold is kept within 400..1000 ms.
  skip_threshold_ = std::min(std::max(settings_.ServerConn.RxAlignTime, 400), 1000);
  status_flip_ = settings_.ServerWork.Zadrot;
  visible_status_ = settings_.ServerWork.VisibleStatus;
  gsm_pass_mode_ = settings_.Audio.GsmPassMode;
  loop_locker_enabled_ =
      !settings_.Message.PrivateAutoResponse.empty() && settings_.Message.LoopProtection;

  in_messages_ = std::make_unique<TZUVMessageQueue>();
  out_messages_ = std::make_unique<TZUVMessageQueue>();
  converter_ = std::make_unique<TAnsiUnicodeConverter>();
  converter_->SetOptions(0);
  if (!settings_.Auth.CharsetName.empty()) converter_->SetCharset(settings_.Auth.CharsetName);
  loop_locker_ = std::make_unique<TZUVCLILoopLocker>(settings_.Message);
  clients_ = std::make_unique<TZUVClientLists>(*conn_, *converter_, play_queue_);
  CreateSpeech();

  std::memcpy(packet_.data(), kPacketHeader, 5);
  networks_ = std::make_shared<const TZUVNetworksArray>();
  tags_.Items = tag_items_.data();
  tags_.Capacity = kZuvAnswerTagsMax;
  pretend_as_version_ = 2014004;
  Reset();
  // Reset aborts the connection, which from this thread (no owner yet) only
  // marks it aborted and wakes it. Nothing runs on it yet: undo both, so the
  // thread sleeps after Start until somebody wakes it.
  conn_->Reset();
}

TZUVProtocol::~TZUVProtocol() {
  if (thread_.joinable()) {
    if (!finished_.load(std::memory_order_acquire)) {
      // The loop ends only once disconnected: have the thread take its link
      // down itself (as Terminate, without the recorder, which the engine may
      // already have freed), and break off any blocking read or write.
      events_muted_.store(true, std::memory_order_release);
      stop_.store(true, std::memory_order_release);
      terminated_.store(true, std::memory_order_release);
      try {
        auto rec = std::make_unique<TZUVCLIManagerQueueRecord>();
        rec->Code = kZuvProtoCodeDisconnect;
        cmd_queue_.Push(std::move(rec));
      } catch (...) {
        // Out of memory: the abort below still ends a link, and a
        // disconnected thread still sees the terminated flag.
      }
      conn_->AbortShutdown();
      conn_->Abort();
      conn_->Wake();
    }
    thread_.join();
  }
  // From here no other thread uses the connection.
  try {
    if (conn_->IsOpen()) conn_->Close();
  } catch (...) {
  }
  if (tx_taken_ > 0) pool_.FreeList.PutArray(tx_blocks_.data(), tx_taken_);
  tx_taken_ = 0;
}

// ---- Set-up.

void TZUVProtocol::SetEvents(const TZUVProtocolEvents& events) {
  if (started_) RaiseAlreadyStarted();
  events_ = events;
}

void TZUVProtocol::SetLinkAttr(TZUVLinkAttr* attr) {
  if (started_) RaiseAlreadyStarted();
  link_attr_ = attr;
  Publish();
}

void TZUVProtocol::SetRecorder(TZUVProtocolRecorder* recorder) {
  if (started_) RaiseAlreadyStarted();
  recorder_ = recorder;
}

void TZUVProtocol::SetRecordEvents(bool on) {
  if (started_) RaiseAlreadyStarted();
  record_events_ = on;
  clients_->SetRecordEvents(on);
}

void TZUVProtocol::Start() {
  if (started_) RaiseAlreadyStarted();
  for (const TZUVProtocolEventSlot& slot : ProtocolEventSlots(events_)) {
    if (!slot.Set && !slot.Optional) {
      throw Exception(std::string("Protocol event not set: ") + slot.Name);
    }
  }
  clients_->OnClientListQueued = events_.OnClientListQueued;
  clients_->OnCacheRecordStored = events_.OnCacheRecordStored;
  clients_->OnCacheTalker = events_.OnCacheTalker;
  clients_->OnCacheMessenger = events_.OnCacheMessenger;
  clients_->OnTalkerRecord = events_.OnTalkerRecord;
  clients_->OnMessengerRecord = events_.OnMessengerRecord;
  thread_ = StartWorkerThread("Protocol", "proto", [this] {
    SetCurrentThreadName("proto");
    Execute();
  });
  started_ = true;
}

// ---- Public operations.

void TZUVProtocol::QueueCode(uint8_t code, uint8_t flag, int32_t param) {
  auto rec = std::make_unique<TZUVCLIManagerQueueRecord>();
  rec->Code = code;
  rec->Flag = flag;
  rec->Param = param;
  cmd_queue_.Push(std::move(rec));
  conn_->Wake();
}

void TZUVProtocol::Wake() {
  conn_->Wake();
}

void TZUVProtocol::CaptureQueued() {
  if (capture_wakes_.load(std::memory_order_seq_cst)) conn_->Wake();
}

void TZUVProtocol::RequestDisconnect() {
  QueueCode(kZuvProtoCodeDisconnect);
}

void TZUVProtocol::Disconnect() {
  events_muted_.store(true, std::memory_order_release);
  if (recorder_ != nullptr) recorder_->Finish();
  QueueCode(kZuvProtoCodeDisconnect);
}

void TZUVProtocol::Terminate() {
  if (recorder_ != nullptr) recorder_->Finish();
  stop_.store(true, std::memory_order_release);
  events_muted_.store(true, std::memory_order_release);
  terminated_.store(true, std::memory_order_release);
  QueueCode(kZuvProtoCodeDisconnect);
  // A read or write in progress (a payload the server trickles) would hold
  // the thread until it ends or times out: break it off, so the queued
  // disconnect runs now. On the thread itself nothing is blocked.
  if (std::this_thread::get_id() != thread_.get_id()) conn_->Abort();
}

void TZUVProtocol::EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  cmd_queue_.Push(std::move(record));
  conn_->Wake();
}

bool TZUVProtocol::IsConnectionOpen() {
  return conn_->IsOpen();
}

const TZUVClientRec* TZUVProtocol::FindClientByKey(const std::u16string& id) const {
  return ::FindClientByKey(clients_->Clients(), id);
}

void TZUVProtocol::SetServerAddress(const std::u16string& host, int32_t port) {
  if (link_attr_ == nullptr || link_attr_->Server() == nullptr) return;
  link_attr_->Server()->SetBackupServer(host, port);
}

// ---- Reset.

void TZUVProtocol::Reset() {
  // Other threads read the state and then the published values. One that sees
  // DISCONNECTED must find the values cleared, and one that still sees a
  // logged-in state must not find them half cleared: while they are cleared
  // the state reads DISCONNECTING, and DISCONNECTED goes in only once the
  // cleared values are published. Leaving RX here ends the reception first,
  // as every loss of the link does, before anything below is cleared.
  if (State() != PROTO_STATE_DISCONNECTED) SetState(PROTO_STATE_DISCONNECTING);
  clients_->ClearRecordCache();
  sef_ = 0;
  login_word2_ = 0;
  privilege_ = clpr_USER;
  access_info_.clear();
  server_network_.clear();
  own_id_.clear();
  own_id_copy_.clear();
  rx_talker_.clear();
  speech_limit_ = 0;
  server_version_text_.clear();
  manager_mode_ = -1;
  uptime_ = -1;
  tx_enabled_ = false;
  rx_enabled_ = false;
  net_change_ = false;
  audio_rx_active_ = false;
  silent_ = false;
  // A queued reception cut off by the reset still gets its stop, so the
  // play queue's starts and stops stay paired.
  if (rx_start_queued_) {
    QueuePlayStop(true);
    events_.OnPlayStop();
  }
  rx_start_queued_ = false;
  clients_->SetReservedSlots(0);
  events_muted_.store(false, std::memory_order_release);
  peer_text_.clear();
  Publish();
  SetState(PROTO_STATE_DISCONNECTED);
  FlushTx();
  conn_->Abort();
}

// ---- The thread.

void TZUVProtocol::Execute() {
  // The locker's origin is set before the thread shows itself running, so
  // that whoever sees it running sees the origin too.
  loop_locker_tick_ = GetTickMs();
  running_.store(true, std::memory_order_release);
  try {
    conn_->WaitWake(kWaitInfinite);
    RunLoop();
  } catch (const std::exception& e) {
    // Outside a pass (the first wait): report it, then end.
    ReportPassException(e);
  } catch (...) {
    // Not an exception of ours or of the library: the thread ends here
    // rather than taking the process down.
  }
  try {
    conn_->Abort();
    conn_->AbortShutdown();
  } catch (...) {
  }
  running_.store(false, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

void TZUVProtocol::RunLoop() {
  for (;;) {
    try {
      if (RunPass()) return;
    } catch (const std::exception& e) {
      ReportPassException(e);
      PauseAfterError();
    }
  }
}

bool TZUVProtocol::RunPass() {
  if (terminated_.load(std::memory_order_acquire) && State() == PROTO_STATE_DISCONNECTED) {
    return true;
  }
  pass_tick_ = GetTickMs();
  // A batch in which a record failed ends the pass as a failed pass does.
  if (cmd_queue_.Count() > 0 && !ProcessCommandQueue()) return false;
  const TZUVProtocolState state = State();
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX) TransmitPacing();
  ++stat_passes_;
  total_passes_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    if (!ConnectAndLogin()) return false;
    if (!WaitAfterPass()) return false;
  }
}

bool TZUVProtocol::WaitAfterPass() {
  // Nothing more to read for now: a burst of dropped messages is over.
  ReportDroppedMessages();
  const TZUVProtocolState state = State();
  // The pairs the packet being filled still lacks (a short frame is one).
  const int32_t packet_left = ShortFrames() ? 1 : kZuvPairsPerPacket - tx_pairs_;
  const TZUVLoopWait wait =
      ComputeLoopWait(state, pass_tick_, first_packet_, budget_tick_,
                      static_cast<uint32_t>(std::max(packet_left, int32_t{1})), last_receive_tick_,
                      conn_->LinkSettings().ReadTimeout);
  capture_wakes_.store(wait.CaptureWakes, std::memory_order_seq_cst);
  switch (wait.Kind) {
    case lwk_Idle:
      IdleWait();
      return false;
    case lwk_None:
      return false;
    case lwk_ConnectPoll:
      ConnectPoll();
      return false;
    case lwk_Readable:
    case lwk_ServerSilent:
      break;
  }
  ++stat_waits_;
  if (state != PROTO_STATE_TX_REQ_WAITS_APPROVE && state != PROTO_STATE_TX) {
    LoopLockerStep(pass_tick_);
  }
  if (wait.Kind == lwk_ServerSilent) {
    events_.OnServerSilent();
    SetState(PROTO_STATE_DISCONNECTING);
    return true;
  }
  // Records beyond one batch are handled in the next pass, at once rather
  // than after the wait.
  if (cmd_queue_.Count() > 0) return false;
  // A packet due but short of blocks drained the FIFO: blocks found there
  // now came after that, and their push may have seen the last wait's
  // "no wake".
  const bool starved = wait.CaptureWakes && !first_packet_ &&
                       (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX);
  if (!starved || capture_.Count() == 0) conn_->WaitReadable(wait.Ms);
  return false;
}

void TZUVProtocol::IdleWait() {
  // Records left beyond one batch would otherwise sleep here until the next
  // wake, which may never come.
  if (cmd_queue_.Count() > 0) return;
  while (!terminated_.load(std::memory_order_acquire)) {
    if (conn_->WaitWake(times_.IdleWaitMs) != wr_Timeout) break;
    LoopLockerStep(GetTickMs());
  }
  pass_tick_ = GetTickMs();
}

void TZUVProtocol::LoopLockerStep(uint32_t now) {
  if (!loop_locker_enabled_) return;
  // The tick moves by whole steps, so after a long pass the walks catch up
  // one step per call.
  if (TicksElapsed(loop_locker_tick_, now) < times_.LoopLockerStepMs) return;
  loop_locker_tick_ += times_.LoopLockerStepMs;
  loop_locker_->Expire(now);
  loop_locker_walks_.fetch_add(1, std::memory_order_acq_rel);
}

void TZUVProtocol::ReportPassException(const std::exception& e) noexcept {
  try {
    const std::u16string text = u"Proto thread execute: " + SystemToUnicode(ExceptionClassName(e)) +
                                u": " + SystemToUnicode(e.what());
    events_.OnError(text);
  } catch (...) {
    // A failing error handler must not take the loop down: dropped.
  }
}

void TZUVProtocol::PauseAfterError() {
  // A terminate ends the pause early; other wakes do not, so a pass that
  // keeps failing cannot turn into a tight loop.
  const uint32_t start = GetTickMs();
  while (!terminated_.load(std::memory_order_acquire)) {
    const uint32_t elapsed = TicksElapsed(start, GetTickMs());
    if (elapsed >= times_.ErrorPauseMs) break;
    conn_->WaitWake(times_.ErrorPauseMs - elapsed);
  }
}
