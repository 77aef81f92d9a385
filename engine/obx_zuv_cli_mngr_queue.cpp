// The engine thread: posting, the batches of the manager queue (their rows
// are obx_zuv_cli_mngr_dispatch.cpp), the flat play queue's drain, and the
// engine's own log lines and events.
#include <algorithm>
#include <string>

#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_tick.h"

// ==== Posting ================================================================

void TZUVManager::PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  core_->Post(std::move(record));
}

void TZUVManager::PostLogLine(std::u16string line) {
  core_->PostLog(std::move(line));
}

void TZUVManager::PostChannelAnswer(TZUVChannelCommandAnswer answer, const void* requester,
                                    int32_t request_no) {
  core_->Answers.PostChannelAnswer(answer, requester, request_no);
}

void TZUVManager::PostChannelAnswerText(const void* requester, int32_t request_no,
                                        const std::string& text) {
  core_->Answers.PostChannelAnswerText(requester, request_no, text);
}

// ==== Events and log lines ===================================================

int64_t TZUVManager::MoveLogLines() {
  std::lock_guard<std::mutex> hold(release_lock_);
  int64_t moved = 0;
  std::u16string line;
  while (core_->LogLines.Pop(line)) {
    posted_log_.Push(std::move(line));
    ++moved;
  }
  return moved;
}

void TZUVManager::PostLogEvent() {
  // The call releases only the lines written before it was posted: a line
  // written later waits for its own call, so the runner never prints it
  // ahead of an event posted in between.
  const int64_t lines = MoveLogLines();
  event_queue_.Post([this, lines, on_log = events_.OnLog] {
    released_log_.fetch_add(lines, std::memory_order_acq_rel);
    on_log();
  });
}

void TZUVManager::ReleaseLogLines() {
  released_log_.fetch_add(MoveLogLines(), std::memory_order_acq_rel);
}

bool TZUVManager::PopLogLine(std::u16string& line) {
  if (released_log_.load(std::memory_order_acquire) <= 0) return false;
  if (!posted_log_.Pop(line)) return false;
  released_log_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void TZUVManager::Log(std::u16string line) {
  if (events_.OnLog) {
    core_->LogLines.Push(std::move(line));
    PostLogEvent();
  } else {
    core_->LogLines.Clear();
  }
}

void TZUVManager::LogLoopError(const std::string& message) {
  const uint32_t now = core_->Clock();
  // Forget what is old enough to be logged again.
  recent_errors_.erase(std::remove_if(recent_errors_.begin(), recent_errors_.end(),
                                      [now](const std::pair<std::string, uint32_t>& e) {
                                        return TicksElapsed(e.second, now) >= kMngrErrorRepeatMs;
                                      }),
                       recent_errors_.end());
  for (const auto& e : recent_errors_) {
    if (e.first == message) return;
  }
  // A bounded memory of distinct messages: the oldest goes first.
  if (recent_errors_.size() >= 64) recent_errors_.erase(recent_errors_.begin());
  recent_errors_.emplace_back(message, now);
  Log(u"ERROR: ZUV main loop: " + SystemToUnicode(message));
}

// ==== Dispatch ===============================================================

void TZUVManager::UnknownQueueCommand(uint8_t code) {
  throw Exception("Unknown manager queue command: " + std::to_string(code));
}

void TZUVManager::DispatchQueue() {
  // The records of the batch are owned here: those a handler did not hand
  // on are kept for reuse after the batch, or freed when the array goes
  // after a raise.
  std::array<std::unique_ptr<TZUVCLIManagerQueueRecord>, kMngrBatch> batch;
  int32_t n = 0;
  while (n < kMngrBatch) {
    const int32_t got = core_->Queue.PopArray(batch.data() + n, kMngrBatch - n);
    if (got <= 0) break;
    n += got;
  }
  batch_full_ = n == kMngrBatch;
  for (int32_t i = 0; i < n; ++i) {
    if (shutting_down_) {
      DispatchShutdownRecord(batch[i]);
    } else {
      DispatchRecord(batch[i]);
    }
  }
  for (int32_t i = 0; i < n; ++i) core_->GiveBackRecord(std::move(batch[i]));
}

void TZUVManager::MarkAudioAlive() {
  audio_alive_tick_ = now_;
  // The audio reports again: a hung mark set in an earlier pass goes, so
  // blocks are played again.
  if (audio_ && audio_->Hung() && pass_count_.load(std::memory_order_relaxed) != hung_set_pass_) {
    audio_->SetHardwareHung(false);
    hung_set_pass_ = 0;
  }
}

void TZUVManager::MarkServerActivity() {
  server_activity_tick_ = now_;
}

void TZUVManager::LogEventRow() {
  if (events_.OnLog) {
    PostLogEvent();
  } else {
    core_->LogLines.Clear();
  }
}

// ==== The flat play queue ====================================================

bool TZUVManager::FlatDrainHeld() const {
  // Speech that arrives while an own transmission runs or ends waits for
  // the link to be idle again (a server abort or the confirmed end).
  const uint8_t state = LinkState();
  if ((LinkStateFlags(state) & kLinkFlagNoFlatDrain) != 0 || state == LINK_TX ||
      state == LINK_TX_ENDING) {
    return true;
  }
  const TZUVSoundMode mode = SoundMode();
  return mode != msm_Normal && (mode < msm_RadioEOT || mode > msm_ExtFile);
}

void TZUVManager::DrainFlatQueue() {
  // Client lists first: while the drain holds they are taken here; else
  // the items' own step takes those at the head.
  if (FlatDrainHeld()) {
    TakeClientLists();
  } else {
    while (ProcessFlatItem() && !FlatDrainHeld()) {
    }
  }
  AfterClientLists();
}

bool TZUVManager::ProcessFlatItem() {
  TZUVQueueFlat& flat = core_->Flat;
  int32_t run = 0;
  const TZUVQueueFlatRecord* head = flat.PeekRun(run);
  if (head == nullptr) return false;
  switch (head->Kind) {
    case QCMD_NONE:
      flat.Drop(run);
      return true;
    case QCMD_PLAY_START: {
      TZUVQueueFlatRecord record;
      if (!flat.Get(record)) return false;
      FlatPlayStart(record);
      return true;
    }
    case QCMD_PLAY_STOP: {
      TZUVQueueFlatRecord record;
      if (!flat.Get(record)) return false;
      rx_counters_[0] += record.Duration;
      rx_counters_[1] += record.AudioMs;
      rx_counters_[2] += record.Passes;
      rx_counters_[3] += record.Waits;
      FlatPlayStop(record);
      return flat.Count() > 0;
    }
    case QCMD_PLAY_DATA:
      FlatPlayData(run);
      return true;
    case QCMD_CLIENTSLIST:
      TakeClientLists();
      return true;
    default:
      // The record goes (its block back to the pool), so the next pass
      // goes on with the rest.
      flat.Drop(1);
      throw Exception("unknown queue cmd");
  }
}

void TZUVManager::TakeClientLists() {
  TZUVQueueFlat& flat = core_->Flat;
  for (;;) {
    int32_t run = 0;
    const TZUVQueueFlatRecord* head = flat.PeekRun(run);
    if (head == nullptr || head->Kind != QCMD_CLIENTSLIST) return;
    const int32_t want = std::min<int32_t>(run, kMngrClientListBatch);
    const int32_t got = flat.GetArray(list_batch_.data(), want);
    if (got <= 0) throw Exception("didnt get command (4)");
    for (int32_t i = 0; i < got; ++i) {
      TZUVQueueFlatRecord& r = list_batch_[i];
      // A record that is not a list (the queue changed under the peek)
      // is dropped like a run of nothing.
      if (r.Kind == QCMD_CLIENTSLIST) HandleClientList(r.Clients);
      if (r.Block != nullptr) {
        core_->Pool.FreeList.Put(r.Block);
        r.Block = nullptr;
      }
      r.Clients.reset();
      r.Kind = QCMD_NONE;
    }
  }
}

void TZUVManager::HandleClientList(const TZUVClientsArray& list) {
  client_count_.store(list ? static_cast<int32_t>(list->size()) : 0, std::memory_order_release);
  if (events_.OnClientList) core_->ClientLists.Push(list);
}

void TZUVManager::AfterClientLists() {
  TZUVClientListQueue& lists = core_->ClientLists;
  if (lists.Count() == 0) return;
  if (!events_.OnClientList) {
    lists.Clear();
    return;
  }
  // The runner's handler gets the newest list; older ones are released.
  auto event = events_.OnClientList;
  event_queue_.Post([event, &lists] {
    TZUVClientsArray latest;
    if (lists.TakeLatest(latest)) event(latest);
  });
}
