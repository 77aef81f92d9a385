#include "tests/support/engine_rig/engine_rig.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_message.h"
#include "tests/support/proxy_fixtures.h"

namespace enginetest {

std::string U8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// The code comes first and fields at their default are left out, so code 7 alone gives "7", and
// with Flag 1 and Text "abc" it gives "7 F=1 T=abc". RecordTap::WaitFor matches on the start of
// this text, so the order of the fields matters.
std::string DescribeRecord(const TZUVCLIManagerQueueRecord& r) {
  std::string s = std::to_string(r.Code);
  if (r.Flag != 0) s += " F=" + std::to_string(r.Flag);
  if (r.Param != 0) s += " P=" + std::to_string(r.Param);
  if (r.RequestNo != 0) s += " N=" + std::to_string(r.RequestNo);
  if (!r.Text.empty()) s += " T=" + U8(r.Text);
  if (!r.Text2.empty()) s += " T2=" + U8(r.Text2);
  if (!r.AnswerText.empty()) s += " A=" + r.AnswerText;
  // Requester and Handle are shown only as present, since a pointer or a descriptor number would
  // differ from run to run.
  if (r.Requester != nullptr) s += " R";
  if (r.Handle != -1) s += " H";
  if (r.Obj) s += " Obj=" + U8(r.Obj->Receiver);
  return s;
}

PeeredSocket::PeeredSocket() {
  int ends[2] = {-1, -1};
  const int r = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  EXPECT_EQ(r, 0) << "socketpair: errno " << errno;
  if (r == 0) {
    // This end stays here to watch the other one. Both keep their -1 when socketpair fails, and
    // the destructor then closes nothing.
    kept_ = ends[0];
    given_ = ends[1];
  }
}

PeeredSocket::~PeeredSocket() {
  if (kept_ != -1) close(kept_);
  // A descriptor given away belongs to its receiver. Closing it here too could hit an unrelated
  // descriptor that has since got the same number.
  if (!handed_ && given_ != -1) close(given_);
}

// From this call on the receiver has to close the descriptor. A second call returns the same
// number, not a new socket.
int PeeredSocket::Give() {
  handed_ = true;
  return given_;
}

// Empties the socket into received_ first and judges by the last recv, so data sent just before
// the close is kept. MSG_DONTWAIT makes this a check of the present state, not a wait.
bool PeeredSocket::Closed() {
  char buf[256];
  for (;;) {
    const ssize_t n = recv(kept_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    // The end of the stream: closed; nothing more yet: still open.
    return n == 0;
  }
}

void RecordTap::Install(TZUVManagerTestAccess& access) {
  // The tap holds a plain pointer to this object, which therefore has to live as long as records
  // may be dispatched.
  access.SetDispatchTap([this](const TZUVCLIManagerQueueRecord& r) { Add(r); });
}

void RecordTap::Add(const TZUVCLIManagerQueueRecord& r) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The record is turned into text at once, so nothing refers to it after the call and later
    // changes to it don't show.
    seen_.emplace_back(r.Code, DescribeRecord(r));
  }
  // Notified after the lock is released, so a woken waiter can take it straight away.
  cv_.notify_all();
}

std::vector<std::string> RecordTap::Seen() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  for (const auto& s : seen_) out.push_back(s.second);
  return out;
}

std::vector<std::string> RecordTap::Only(const std::vector<int>& codes) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  for (const auto& s : seen_) {
    for (int c : codes) {
      if (s.first == c) {
        out.push_back(s.second);
        // Without the break, a code listed twice in codes would return its record twice.
        break;
      }
    }
  }
  return out;
}

// Looks through everything seen so far, so a record that came before the call satisfies it at
// once. The match is on the start of the text: "12" also accepts a record of code 120.
bool RecordTap::WaitFor(const std::string& prefix, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(lock_);
  const bool ok = cv_.wait_for(hold, bound, [&] {
    for (const auto& s : seen_) {
      if (s.second.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
  if (!ok) {
    // wait_for holds the lock again when it returns, so the list for the failure text can be built
    // from seen_ directly.
    std::string all;
    for (const auto& s : seen_) all += "  " + s.second + "\n";
    ADD_FAILURE() << "no record \"" << prefix << "\" within the bound; seen:\n" << all;
  }
  return ok;
}

namespace {

std::string B(bool v) {
  return v ? "1" : "0";
}

}  // namespace

// ==== CallLog ================================================================

void CallLog::Add(const std::string& worker, const std::string& name, const std::string& args) {
  // The clock is read before the lock is taken, so a clock with locks of its own is never called
  // under lock_. With no clock the time is 0. Two threads may therefore be logged in an order that
  // differs slightly from their times.
  TCall c{worker, name, args, clock_ ? clock_() : 0u};
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(c));
}

std::vector<TCall> CallLog::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy, so Names and Of can go through it without the lock while workers go on
  // logging.
  return calls_;
}

std::vector<std::string> CallLog::Names() const {
  std::vector<std::string> out;
  for (const TCall& c : Calls()) out.push_back(c.Worker + "." + c.Name);
  return out;
}

std::vector<TCall> CallLog::Of(const std::string& worker, const std::string& name) const {
  std::vector<TCall> out;
  for (const TCall& c : Calls()) {
    if (c.Worker == worker && c.Name == name) out.push_back(c);
  }
  return out;
}

// Gives the position of the first such call: after audio.CaptStart and radio.SetSignal,
// "radio.SetSignal" is at 1. A missing call gives -1, which is below any position, so a test of
// order has to check that both calls are there.
int CallLog::IndexOf(const std::string& worker_dot_name) const {
  const std::vector<std::string> names = Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == worker_dot_name) return static_cast<int>(i);
  }
  return -1;
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // Positions from IndexOf start again at 0 after this, so those taken earlier no longer compare
  // with new ones.
  calls_.clear();
}

// ==== HungThread, StandIn ====================================================

HungThread::HungThread(TObxPoolBuffers& pool) {
  // Plays a worker that is stuck but still uses the pool: it takes a block, writes to it and puts
  // it back, over and over. The pool is captured by reference and must outlive the thread.
  thread_ = std::thread([this, &pool] {
    while (!stop_.load()) {
      void* block = nullptr;
      // Anything but 1 means no block was to be had. The round still counts, so progress shows
      // even with an empty pool.
      if (pool.FreeList.GetArray(&block, 1) == 1) {
        static_cast<uint8_t*>(block)[0] ^= 1;
        pool.FreeList.Put(block);
      }
      rounds_.fetch_add(1);
      std::this_thread::yield();
    }
  });
}

HungThread::~HungThread() {
  Stop();
}

void HungThread::Stop() {
  stop_.store(true);
  // The joinable check lets Stop be called more than once, as happens when a test stops the thread
  // and the destructor does so again.
  if (thread_.joinable()) thread_.join();
}

void StandIn::Rec(const std::string& name, const std::string& args) {
  // Logged before any blocking, so a test can find the call in the log while the worker is still
  // held in it.
  log_.Add(worker_, name, args);
  std::unique_lock<std::mutex> hold(block_lock_);
  if (!block_name_.empty() && block_name_ == name) {
    // The block works once: the name is cleared at the first match, and the next call of that name
    // goes straight through.
    block_name_.clear();
    blocked_.store(true);
    // The wait gives up block_lock_, so Release can get in. A Release that came before this point
    // has already set released_, and the wait then ends at once. The limit of 10 seconds lets the
    // worker go on when no Release comes.
    block_cv_.wait_for(hold, std::chrono::seconds(10), [this] { return released_; });
    released_ = false;
  }
}

void StandIn::EndThread() {
  // After NeverFinish a request to end changes neither flag, so the worker goes on looking as if
  // it were running.
  if (never_finish_.load()) return;
  running_.store(false);
  finished_.store(true);
}

void StandIn::FinishNow() {
  // The refusal is lifted first, so later EndThread calls work again too. A HungThread started by
  // NeverFinish isn't stopped here.
  never_finish_.store(false);
  running_.store(false);
  finished_.store(true);
}

void StandIn::NeverFinish(TObxPoolBuffers* pool) {
  never_finish_.store(true);
  // With a pool, a thread also goes on using its blocks after the engine has asked the worker to
  // end; without one, only the flags stay as they are.
  if (pool != nullptr) hung_ = std::make_shared<HungThread>(*pool);
}

void StandIn::BlockIn(const std::string& name) {
  std::lock_guard<std::mutex> hold(block_lock_);
  block_name_ = name;
  // Clears a Release left over from an earlier block, which would otherwise let the next call
  // straight through. Call this before the engine can reach the named method.
  released_ = false;
  blocked_.store(false);
}

void StandIn::Release() {
  {
    std::lock_guard<std::mutex> hold(block_lock_);
    // Set under the lock, so it can't fall between the waiter's check of released_ and its going
    // to sleep, where the wake-up would be lost.
    released_ = true;
  }
  block_cv_.notify_all();
}

// ==== TestAudio ==============================================================

TestAudio::TestAudio(const TZUVAudioContext& context, CallLog& log)
    : StandIn("audio", log),
      cb_(context.Callbacks),
      pool_(context.Pool),
      capture_(&context.Pool, 250) {}

int32_t TestAudio::CaptStartBack() {
  Rec("CaptStartBack");
  // The mode changes after Rec, so while BlockIn holds the call the old mode is still shown. The
  // other starts and stops here keep the same order.
  mode_.store(AMODE_CAPT_BACK);
  return -1;
}

int32_t TestAudio::CaptStart() {
  Rec("CaptStart");
  mode_.store(AMODE_CAPT);
  return -1;
}

int32_t TestAudio::CaptStop() {
  Rec("CaptStop");
  mode_.store(AMODE_STOP);
  return -1;
}

int32_t TestAudio::PlayStart(int32_t prebuffer_ms, int32_t limit_ms, bool silent,
                             int32_t lead_blocks) {
  // Arguments are joined with "|" and booleans written as 1 or 0: PlayStart(100, 500, true, 2) is
  // logged as "100|500|1|2".
  Rec("PlayStart", std::to_string(prebuffer_ms) + "|" + std::to_string(limit_ms) + "|" + B(silent) +
                       "|" + std::to_string(lead_blocks));
  silent_.store(silent);
  mode_.store(AMODE_PLAY);
  return -1;
}

int32_t TestAudio::PlayStop() {
  Rec("PlayStop");
  mode_.store(AMODE_STOP);
  return -1;
}

int32_t TestAudio::StopCurrent() {
  Rec("StopCurrent");
  mode_.store(AMODE_STOP);
  return -1;
}

void TestAudio::PlayPCMArray(void* const* blocks, int32_t count) {
  Rec("PlayPCMArray", std::to_string(count));
  // The hook sees the blocks while they still belong to this call. It must copy what it needs,
  // because right after it they go back to the pool and may be reused.
  if (OnPlayBlocks && count > 0) OnPlayBlocks(blocks, count);
  // Played at once: the blocks go back to the pool.
  if (count > 0) pool_.FreeList.PutArray(blocks, count);
}

void TestAudio::SetTestTone(bool on) {
  Rec("SetTestTone", on ? "1" : "0");
  tone_.store(on);
}

void TestAudio::SetPlaySilent(bool on) {
  Rec("SetPlaySilent", B(on));
  silent_.store(on);
}

void TestAudio::ClearQueue() {
  Rec("ClearQueue");
}

void TestAudio::TrimPreCaptured() {
  Rec("TrimPreCaptured");
}

void TestAudio::SetPlayBufferLimit(int32_t ms) {
  Rec("SetPlayBufferLimit", std::to_string(ms));
}

void TestAudio::SetHardwareHung(bool hung) {
  Rec("SetHardwareHung", B(hung));
  hung_.store(hung);
}

void TestAudio::TakeSkippedCounters(int32_t& at_limit, int32_t& queue_full) {
  Rec("TakeSkippedCounters");
  // exchange reads and clears in one step, so a skip added by another thread at that moment is
  // counted either now or at the next call, and never lost.
  at_limit = skipped_at_limit_.exchange(0);
  queue_full = skipped_queue_full_.exchange(0);
}

void TestAudio::TerminateAndWake() {
  Rec("TerminateAndWake");
  // There is no thread to wake, so the worker counts as finished within this call unless
  // NeverFinish was set.
  EndThread();
}

// ==== TestRadio ==============================================================

TestRadio::TestRadio(const TZUVRadioContext& context, CallLog& log)
    : StandIn("radio", log), cb_(context.Callbacks) {}

void TestRadio::Write(TZUVIfcSignalType signal, bool value, uint32_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  // Each write is kept with its time, even when the value doesn't change, so the history shows
  // repeated settings too.
  history_[signal].push_back(TWrite{value, now});
}

std::vector<TestRadio::TWrite> TestRadio::History(TZUVIfcSignalType signal) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = history_.find(signal);
  return it == history_.end() ? std::vector<TWrite>() : it->second;
}

bool TestRadio::Value(TZUVIfcSignalType signal) const {
  // Works on the copy from History and takes no lock itself. A signal never written reads as off.
  const std::vector<TWrite> h = History(signal);
  return !h.empty() && h.back().Value;
}

void TestRadio::OnCheckDevices(std::function<void(uint32_t)> f) {
  std::lock_guard<std::mutex> hold(lock_);
  on_check_ = std::move(f);
}

bool TestRadio::SetSignalLine(TZUVIfcSignalType signal, const std::u16string& spec,
                              std::u16string& error) {
  (void)error;
  Rec("SetSignalLine", std::to_string(signal) + "|" + U8(spec));
  return true;
}

void TestRadio::AddStaticLines(const std::u16string& list, TZUVIfcErrorList& errors) {
  Rec("AddStaticLines", U8(list));
  // The caller's list is emptied, so all static lines count as accepted whatever the text says.
  errors.clear();
}

TZUVSignalInfo TestRadio::GetLineStatus(TZUVIfcSignalType signal) const {
  (void)signal;
  return TZUVSignalInfo();
}

int32_t TestRadio::SetSignal(TZUVIfcSignalType signal, bool value, uint32_t now) {
  Rec("SetSignal", std::to_string(signal) + "|" + B(value) + "|" + std::to_string(now));
  Write(signal, value, now);
  return 0;
}

bool TestRadio::GetSignal(TZUVIfcSignalType signal, int32_t level, bool& value, uint32_t now) {
  Rec("GetSignal",
      std::to_string(signal) + "|" + std::to_string(level) + "|" + std::to_string(now));
  // One flag answers for whichever signal is asked, and the call always succeeds. Signal and level
  // appear only in the log.
  value = input_.load();
  return true;
}

void TestRadio::ResetInput(TZUVIfcSignalType signal) {
  Rec("ResetInput", std::to_string(signal));
}

void TestRadio::RefreshSignal(TZUVIfcSignalType signal) {
  Rec("RefreshSignal", std::to_string(signal));
}

void TestRadio::RefreshStaticLines() {
  Rec("RefreshStaticLines");
}

int32_t TestRadio::SetStaticLines(bool value, uint32_t now) {
  Rec("SetStaticLines", B(value) + "|" + std::to_string(now));
  // The static lines are kept as one signal, so their history is found under ist_STATIC and not
  // line by line.
  Write(ist_STATIC, value, now);
  return 0;
}

void TestRadio::OutputsOff(uint32_t now, bool force) {
  Rec("OutputsOff", std::to_string(now) + "|" + B(force));
  // The four outputs get an off entry with the same time, also when they were off already. A test
  // that counts entries has to allow for these.
  Write(ist_STATIC, false, now);
  Write(ist_PTT, false, now);
  Write(ist_LIGHT, false, now);
  Write(ist_CONNECT, false, now);
}

void TestRadio::OpenDevices(bool open, uint32_t now) {
  Rec("OpenDevices", B(open) + "|" + std::to_string(now));
}

void TestRadio::CheckDevices(uint32_t now) {
  Rec("CheckDevices", std::to_string(now));
  std::function<void(uint32_t)> f;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The hook is copied under the lock and run without it, so it may itself call History or
    // SetSignal. Those take lock_, and a std::mutex can't be locked twice by one thread.
    f = on_check_;
  }
  if (f) f(now);
}

bool TestRadio::HasLine(TZUVIfcSignalType signal) const {
  (void)signal;
  return true;
}

bool TestRadio::QueryLine(TZUVIfcSignalType signal, uint32_t id, void* record, int32_t size) {
  (void)record;
  Rec("QueryLine", std::to_string(signal) + "|" + std::to_string(id) + "|" + std::to_string(size));
  // The query fails without touching record, so the caller's buffer keeps what it held.
  return false;
}

void TestRadio::FreeSignalLine(TZUVIfcSignalType signal) {
  Rec("FreeSignalLine", std::to_string(signal));
}

void TestRadio::ClearStaticLines() {
  Rec("ClearStaticLines");
}

// ==== TestPlayer =============================================================

TestPlayer::TestPlayer(const TZUVPlayerContext& context, CallLog& log)
    : StandIn("player", log),
      cb_(context.Callbacks),
      pool_(context.Pool),
      sounds_(context.Settings.Sounds) {}

TestPlayer::~TestPlayer() {
  std::lock_guard<std::mutex> hold(lock_);
  // Blocks still queued go back to the pool, which must therefore outlive the player.
  if (!blocks_.empty())
    pool_.FreeList.PutArray(blocks_.data(), static_cast<int32_t>(blocks_.size()));
  blocks_.clear();
}

bool TestPlayer::AddBlocks(int32_t n) {
  std::vector<void*> got(static_cast<size_t>(n));
  // Nothing is queued unless the pool delivers all n blocks. For n of 0 the pool isn't asked and
  // the answer is true.
  if (n > 0 && pool_.FreeList.GetArray(got.data(), n) != n) return false;
  std::lock_guard<std::mutex> hold(lock_);
  blocks_.insert(blocks_.end(), got.begin(), got.end());
  return true;
}

int32_t TestPlayer::BlockCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(blocks_.size());
}

bool TestPlayer::IsSoundEnabled(TZUVServiceSound sound) const {
  // The size is checked first, so a sound beyond the configured array counts as disabled and isn't
  // read out of range.
  return sound < sounds_.SoundEnabled.size() && sounds_.SoundEnabled[sound];
}

void TestPlayer::PlayServiceSound(TZUVServiceSound sound, bool quiet) {
  Rec("PlayServiceSound", std::to_string(sound) + "|" + B(quiet));
}

void TestPlayer::StopSound() {
  // Logged before lock_ is taken. Rec may hold the call for seconds after BlockIn, and BlockCount
  // and TakeBlocks would otherwise be stuck with it.
  Rec("StopSound");
  std::lock_guard<std::mutex> hold(lock_);
  if (!blocks_.empty())
    pool_.FreeList.PutArray(blocks_.data(), static_cast<int32_t>(blocks_.size()));
  blocks_.clear();
}

void TestPlayer::QueueFile(const std::u16string& name) {
  Rec("QueueFile", U8(name));
  std::lock_guard<std::mutex> hold(lock_);
  // Only the name is kept. The file isn't opened, so it doesn't have to exist.
  files_.push_back(name);
}

int32_t TestPlayer::QueuedFileCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(files_.size());
}

void TestPlayer::PlayQueuedFiles() {
  Rec("PlayQueuedFiles");
  std::lock_guard<std::mutex> hold(lock_);
  // The queue is emptied at once and nothing goes to started_. A test that wants a file reported
  // as started adds it with AddStartedFile.
  files_.clear();
}

// Hands out the oldest blocks first and passes their ownership to the caller: with 3 queued and
// max 4 it returns 3 and leaves none. The call isn't logged.
int32_t TestPlayer::TakeBlocks(void** blocks, int32_t max) {
  std::lock_guard<std::mutex> hold(lock_);
  const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(blocks_.size()));
  for (int32_t i = 0; i < n; ++i) blocks[i] = blocks_[static_cast<size_t>(i)];
  // Taken blocks must leave the list, or StopSound or the destructor would put them into the pool
  // a second time.
  blocks_.erase(blocks_.begin(), blocks_.begin() + n);
  return n;
}

void TestPlayer::PauseFeed() {
  Rec("PauseFeed");
}

void TestPlayer::ResumeFeed() {
  Rec("ResumeFeed");
}

void TestPlayer::SetConnectSoundFile(const std::u16string& file) {
  Rec("SetConnectSoundFile", U8(file));
}

void TestPlayer::SetRogerSoundFile(const std::u16string& file) {
  Rec("SetRogerSoundFile", U8(file));
}

std::u16string TestPlayer::SoundFilePath(TZUVServiceSound sound) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(sound);
  // A sound without a path set by SetSoundFilePath gives an empty string.
  return it == paths_.end() ? std::u16string() : it->second;
}

bool TestPlayer::PopStartedExternalFile(std::u16string& name) {
  // Logged before the check, so polls that find nothing appear in the log too.
  Rec("PopStartedExternalFile");
  std::lock_guard<std::mutex> hold(lock_);
  if (started_.empty()) return false;
  name = started_.front();
  started_.erase(started_.begin());
  return true;
}

void TestPlayer::SetSoundFilePath(TZUVServiceSound sound, const std::u16string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  paths_[sound] = path;
}

void TestPlayer::AddStartedFile(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  started_.push_back(name);
}

void TestPlayer::TerminateAndWake() {
  Rec("TerminateAndWake");
  EndThread();
}

// ==== TestRecorder, TestExecutor, TestProcessStarter, TestCommand ============

TestRecorder::TestRecorder(const TZUVRecorderContext& context, CallLog& log)
    : StandIn("recorder", log), cb_(context.Callbacks) {}

void TestRecorder::Prepare(uint8_t direction, const std::u16string&, const std::u16string&,
                           const std::u16string&, const std::u16string&, const std::u16string&) {
  // Only the direction is logged. The five texts are ignored, so a test can't check them through
  // the log.
  Rec("Prepare", std::to_string(direction));
}

void TestRecorder::Approve() {
  Rec("Approve");
}

void TestRecorder::Finish() {
  Rec("Finish");
}

void TestRecorder::Discard() {
  Rec("Discard");
}

void TestRecorder::TerminateAndWake() {
  Rec("TerminateAndWake");
  EndThread();
}

TestExecutor::TestExecutor(const TZUVExecutorContext& context, CallLog& log)
    : StandIn("executor", log), cb_(context.Callbacks) {}

void TestExecutor::SetTempDir(const std::u16string& dir) {
  Rec("SetTempDir", U8(dir));
}

void TestExecutor::StartJob(const std::u16string& program, const std::u16string& arg1,
                            const std::u16string& arg2) {
  Rec("StartJob", U8(program) + "|" + U8(arg1) + "|" + U8(arg2));
  // The entry is already written, so a refused job shows in the log like an accepted one. The test
  // switches the refusal with busy_.
  if (busy_.load()) throw Exception("Busy");
}

void TestExecutor::Cancel() {
  Rec("Cancel");
}

bool TestExecutor::PopLine(std::u16string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  // With no line left, the caller's text stays as it was. Lines come out in the order AddLine put
  // them in.
  if (lines_.empty()) return false;
  line = lines_.front();
  lines_.erase(lines_.begin());
  return true;
}

void TestExecutor::AddLine(const std::u16string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.push_back(line);
}

void TestExecutor::Terminate() {
  Rec("Terminate");
  EndThread();
}

int32_t TestProcessStarter::RunProcess(const std::u16string& program,
                                       const std::vector<std::u16string>& arguments,
                                       std::u16string& error) {
  std::string args = U8(program);
  for (const std::u16string& a : arguments) args += "|" + U8(a);
  // No process is started. Program and arguments go into one entry, such as "prog|a|b", and the
  // outcome is what the test has set.
  log_.Add("process", "RunProcess", args);
  // Read once, so the error text and the returned value agree even if the test changes Result
  // meanwhile.
  const int32_t r = Result.load();
  if (r != 0) error = ErrorText;
  return r;
}

TestCommand::TestCommand(const TZUVCommandContext& context, CallLog& log)
    : StandIn("command", log), cb_(context.Callbacks) {}

TestCommand::~TestCommand() {
  // Puts the moment of destruction among the logged calls, so its place in the shutdown can be
  // checked. The log has to outlive this object.
  log_.Add("command", "Destroyed");
}

void TestCommand::Stop() {
  Rec("Stop");
  EndThread();
}

void TestCommand::QueueAmplitude(char letter, int32_t level) {
  Rec("QueueAmplitude", std::string(1, letter) + "|" + std::to_string(level));
}

void TestCommand::QueueAnswerCode(TZUVChannelCommandAnswer answer, int32_t request_no) {
  Rec("QueueAnswerCode", std::to_string(answer) + "|" + std::to_string(request_no));
}

void TestCommand::PostRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  // The entry is made before the record is moved away, after which the pointer would be null.
  Rec("PostRecord", std::to_string(record->Code) + "|" + record->AnswerText);
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(std::move(record));
}

std::vector<std::unique_ptr<TZUVCLIManagerQueueRecord>> TestCommand::TakeRecords() {
  std::lock_guard<std::mutex> hold(lock_);
  // The move leaves records_ empty, so a record is handed out once and then belongs to the caller.
  return std::move(records_);
}

// ==== Recording wrappers =====================================================

void RecordingProtocolPort::Start() {
  // The entry is made before the base method runs, so calls that follow from it come later in the
  // log. The other wrappers keep this order.
  log_.Add("protocol", "Start");
  TZUVProtocolPort::Start();
}
void RecordingProtocolPort::Disconnect() {
  log_.Add("protocol", "Disconnect");
  TZUVProtocolPort::Disconnect();
}
void RecordingProtocolPort::RequestDisconnect() {
  log_.Add("protocol", "RequestDisconnect");
  TZUVProtocolPort::RequestDisconnect();
}
void RecordingProtocolPort::Terminate() {
  log_.Add("protocol", "Terminate");
  TZUVProtocolPort::Terminate();
}
void RecordingProtocolPort::Connect() {
  log_.Add("protocol", "Connect");
  TZUVProtocolPort::Connect();
}
void RecordingProtocolPort::EnqueueRecord(std::unique_ptr<TZUVCLIManagerQueueRecord> record) {
  // The code has to be read before std::move passes the record on.
  log_.Add("protocol", "EnqueueRecord", std::to_string(record->Code));
  TZUVProtocolPort::EnqueueRecord(std::move(record));
}
void RecordingProtocolPort::RequestTx(uint8_t reset_first, uint8_t line_only) {
  log_.Add("protocol", "RequestTx", std::to_string(reset_first) + "|" + std::to_string(line_only));
  TZUVProtocolPort::RequestTx(reset_first, line_only);
}
void RecordingProtocolPort::EndTx() {
  log_.Add("protocol", "EndTx");
  TZUVProtocolPort::EndTx();
}
void RecordingProtocolPort::EndCapture() {
  log_.Add("protocol", "EndCapture");
  TZUVProtocolPort::EndCapture();
}
void RecordingProtocolPort::EnableAudioReceive() {
  log_.Add("protocol", "EnableAudioReceive");
  TZUVProtocolPort::EnableAudioReceive();
}
void RecordingProtocolPort::DisableAudioReceive() {
  log_.Add("protocol", "DisableAudioReceive");
  TZUVProtocolPort::DisableAudioReceive();
}
void RecordingProtocolPort::ResetFailureCounters() {
  log_.Add("protocol", "ResetFailureCounters");
  TZUVProtocolPort::ResetFailureCounters();
}
void RecordingProtocolPort::SetConnectTarget(const std::u16string& host, int32_t port,
                                             const std::u16string& network, uint8_t proxy_mode) {
  log_.Add(
      "protocol", "SetConnectTarget",
      U8(host) + "|" + std::to_string(port) + "|" + U8(network) + "|" + std::to_string(proxy_mode));
  TZUVProtocolPort::SetConnectTarget(host, port, network, proxy_mode);
}

bool RecordingProtocolPort::IsLoggedIn() const {
  const int v = LoggedIn.load();
  // A negative LoggedIn leaves the answer to the base class; 0 forces false and a positive value
  // forces true.
  return v < 0 ? TZUVProtocolPort::IsLoggedIn() : v != 0;
}
std::shared_ptr<const TZUVNetworksArray> RecordingProtocolPort::Networks() const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (networks_) return networks_;
  }
  return TZUVProtocolPort::Networks();
}
void RecordingProtocolPort::GetTxCounters(TZUVTxCounters& out) const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A flag of its own is needed, because counters that are all zero are a valid setting too.
    if (tx_counters_set_) {
      out = tx_counters_;
      return;
    }
  }
  TZUVProtocolPort::GetTxCounters(out);
}
void RecordingProtocolPort::SetTxCounters(const TZUVTxCounters& counters) {
  std::lock_guard<std::mutex> hold(lock_);
  tx_counters_ = counters;
  tx_counters_set_ = true;
}
std::shared_ptr<const TZUVProtocolPublished> RecordingProtocolPort::Published() const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (published_) return published_;
  }
  return TZUVProtocolPort::Published();
}
std::u16string RecordingProtocolPort::GetNetworkName() const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Tests published_ and not the name, since SetPublished sets both together. An empty network
    // name therefore also replaces the base's answer.
    if (published_) return network_;
  }
  return TZUVProtocolPort::GetNetworkName();
}
void RecordingProtocolPort::SetPublished(const TZUVProtocolPublished& published,
                                         const std::u16string& network) {
  std::lock_guard<std::mutex> hold(lock_);
  // A new constant snapshot is made each time, so a reader still holding the previous one sees no
  // change in it.
  published_ = std::make_shared<const TZUVProtocolPublished>(published);
  network_ = network;
}
void RecordingProtocolPort::SetNetworks(std::vector<std::u16string> names) {
  std::lock_guard<std::mutex> hold(lock_);
  // From here on Networks returns this list, even an empty one, since it checks the pointer and
  // not the size.
  networks_ = std::make_shared<const TZUVNetworksArray>(std::move(names));
}

void RecordingDynPassPort::QueuePasswordRequest() {
  // The password request and the registration have separate entries, so the log shows which of the
  // two was queued.
  log_.Add("dynpass", "QueuePasswordRequest");
  TZUVDynPassPort::QueuePasswordRequest();
}
void RecordingDynPassPort::QueueRegistration() {
  log_.Add("dynpass", "QueueRegistration");
  TZUVDynPassPort::QueueRegistration();
}
void RecordingDynPassPort::Cancel() {
  log_.Add("dynpass", "Cancel");
  TZUVDynPassPort::Cancel();
}
void RecordingDynPassPort::Terminate() {
  log_.Add("dynpass", "Terminate");
  TZUVDynPassPort::Terminate();
}
void RecordingDynPassPort::SetServerHost(const std::u16string& v) {
  log_.Add("dynpass", "SetServerHost", U8(v));
  TZUVDynPassPort::SetServerHost(v);
}
void RecordingDynPassPort::SetServerPort(int32_t v) {
  log_.Add("dynpass", "SetServerPort", std::to_string(v));
  TZUVDynPassPort::SetServerPort(v);
}

void RecordingCheckerPort::StartCheck() {
  log_.Add("checker", "StartCheck");
  TZUVCheckerPort::StartCheck();
}
void RecordingCheckerPort::StartAlternateCheck() {
  // Logged under its own name, so a test can tell the alternate check from the ordinary one.
  log_.Add("checker", "StartAlternateCheck");
  TZUVCheckerPort::StartAlternateCheck();
}
void RecordingCheckerPort::StopCheck() {
  log_.Add("checker", "StopCheck");
  TZUVCheckerPort::StopCheck();
}
void RecordingCheckerPort::Terminate() {
  log_.Add("checker", "Terminate");
  TZUVCheckerPort::Terminate();
}

// ==== TestFactory ============================================================

std::unique_ptr<TZUVAudioPort> TestFactory::MakeAudio(const TZUVAudioContext& context) {
  if (AudioMaker) return AudioMaker(context);
  auto p = std::make_unique<TestAudio>(context, log_);
  Audio = p.get();
  return p;
}
std::unique_ptr<TZUVRadioPort> TestFactory::MakeRadio(const TZUVRadioContext& context) {
  if (RadioMaker) return RadioMaker(context);
  auto p = std::make_unique<TestRadio>(context, log_);
  Radio = p.get();
  return p;
}
std::unique_ptr<TZUVPlayerPort> TestFactory::MakePlayer(const TZUVPlayerContext& context) {
  if (PlayerMaker) return PlayerMaker(context);
  auto p = std::make_unique<TestPlayer>(context, log_);
  Player = p.get();
  return p;
}
std::unique_ptr<TZUVRecorderPort> TestFactory::MakeRecorder(const TZUVRecorderContext& context) {
  if (RecorderMaker) return RecorderMaker(context);
  auto p = std::make_unique<TestRecorder>(context, log_);
  Recorder = p.get();
  return p;
}
std::unique_ptr<TZUVExecutorPort> TestFactory::MakeExecutor(const TZUVExecutorContext& context) {
  if (ExecutorMaker) return ExecutorMaker(context);
  auto p = std::make_unique<TestExecutor>(context, log_);
  Executor = p.get();
  return p;
}
std::unique_ptr<TZUVProcessStarter> TestFactory::MakeProcessStarter() {
  if (ProcessStarterMaker) return ProcessStarterMaker();
  auto p = std::make_unique<TestProcessStarter>(log_);
  Process = p.get();
  return p;
}
std::unique_ptr<TZUVCommandPort> TestFactory::MakeCommand(const TZUVCommandContext& context) {
  if (CommandMaker) return CommandMaker(context);
  auto p = std::make_unique<TestCommand>(context, log_);
  Command = p.get();
  return p;
}
std::unique_ptr<TZUVProtocolPort> TestFactory::MakeProtocolPort(TZUVProtocol& protocol) {
  // There is no maker to replace this one. The wrapper needs the protocol object itself, because
  // it forwards to the base class built on it.
  auto p = std::make_unique<RecordingProtocolPort>(protocol, log_);
  Protocol = p.get();
  return p;
}
std::unique_ptr<TZUVDynPassPort> TestFactory::MakeDynPassPort(TZUVDynamicPassword& dynpass) {
  auto p = std::make_unique<RecordingDynPassPort>(dynpass, log_);
  DynPass = p.get();
  return p;
}
std::unique_ptr<TZUVCheckerPort> TestFactory::MakeCheckerPort(TZUVCheckMain& checker) {
  auto p = std::make_unique<RecordingCheckerPort>(checker, log_);
  Checker = p.get();
  return p;
}

// ==== EngineRig ==============================================================

std::string DefaultIni(const std::string& more, const std::string& server_more) {
  // server_more comes directly after the [Server] keys and so extends that section. The text in
  // more comes last and can open sections of its own, as CommandChannelIni does. In the other
  // order, the server keys would fall into whatever section more had opened.
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = n0call@example.org\n"
         "Password = secret\nCity = Town\nCountry = Land\nCharsetName = WINDOWS-1251\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = 1\nNetwork = TEST\n" +
         server_more + more;
}

std::string CommandChannelIni() {
  // The port is looked up at each call, so two texts may name different ports. A test that
  // connects has to take the port from the text it used.
  return "[Command]\nCommandEnabled = 1\nCommandListenIPVersion = 4\nCommandPort = " +
         std::to_string(testsupport::FreeLoopbackPort({"127.0.0.1"})) + "\n";
}

TZUVManagerSeams QuickSeams() {
  // Shortens the waits so that retries and pauses pass within a test: 200 ms idle and 20 ms after
  // an error, for example. What isn't set here keeps the default of TZUVManagerSeams.
  TZUVManagerSeams s;
  s.ProtocolTimes.IdleWaitMs = 200;
  s.ProtocolTimes.ErrorPauseMs = 20;
  s.DynPassRetryPauseMs = 50;
  s.CheckerPauseMs = 50;
  s.CheckerIntervalUnitMs = 10;
  s.ShutdownStepMs = 2000;
  return s;
}

EngineRig::EngineRig(const std::string& ini) {
  const std::string path = Dir.File("zuv.cfg");
  // The file has to be there before LoadConfig reads it. Make later names the same file to the
  // manager.
  testsupport::WriteFile(path, ini);
  // The warnings are dropped at the end of the constructor, so they can't be checked through the
  // rig.
  TSetupWarningsArray warnings;
  LoadConfig(Utf8ToUnicodeIconv(path), Setup, Utf8ToUnicodeIconv(Dir.path()),
             Utf8ToUnicodeIconv(Dir.path()), 0,
             ZUV_LOAD_SKIP_SYSTEM_CHARSET | ZUV_LOAD_SKIP_PROXY_CHARSET, warnings);
}

EngineRig::~EngineRig() {
  // The manager has to go while the rig's members still exist: its event handlers use the mutexes
  // and lists here, and it was built on Factory, Events and the clock.
  Destroy();
}

void EngineRig::Destroy() {
  // Does nothing without a manager, so a test may call it before the destructor does. Pointers
  // that Factory kept to the ports must not be used afterwards.
  Manager.reset();
}

void EngineRig::Note(const std::string& name) {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  event_names_.push_back(name);
}

TZUVManager& EngineRig::Make(uint32_t options, TZUVManagerSeams seams,
                             std::function<void(TZUVManager&, TZUVManagerEvents&)> extra) {
  auto hook = [this, extra](TZUVManager& m, TZUVManagerEvents& e) {
    // The handler outlives this hook call, so it keeps a pointer to the manager by value.
    TZUVManager* manager = &m;
    e.OnLog = [this, manager] {
      Note("OnLog");
      std::u16string line;
      // One event may stand for several lines, so the queue is read until it is empty.
      // recorded_lock_ is taken for each line and not held during PopLogLine, which keeps it from
      // nesting with the manager's own locks.
      while (manager->PopLogLine(line)) {
        std::lock_guard<std::mutex> hold(recorded_lock_);
        log_lines_.push_back(U8(line));
      }
    };
    e.OnClientList = [this](const TZUVClientsArray& list) {
      // A null list counts as 0, so it gives "OnClientList:0" just like an empty one.
      Note("OnClientList:" + std::to_string(list ? list->size() : 0));
    };
    e.OnAudioDead = [this] { Note("OnAudioDead"); };
    e.OnServerTimeoutHard = [this] { Note("OnServerTimeoutHard"); };
    e.OnPtt = [this](bool on) { Note(std::string("OnPtt:") + B(on)); };
    e.OnLight = [this](bool on) { Note(std::string("OnLight:") + B(on)); };
    e.OnConnect = [this](bool on) { Note(std::string("OnConnect:") + B(on)); };
    e.OnThreadEnded = [this] { Note("OnThreadEnded"); };
    InstallRecorders(e);
    // Runs last, so a handler the test sets replaces the one that notes. That event then appears
    // in EventNames only if the new handler calls Note.
    if (extra) extra(m, e);
  };
  // seams is this function's own copy, so the caller's stays as it was. A file name given by the
  // test is kept.
  if (seams.ConfigFileName.empty()) seams.ConfigFileName = Utf8ToUnicodeIconv(Dir.File("zuv.cfg"));
  // On a second Make the new manager is built before the assignment destroys the old one, so both
  // exist for a while. Calling Destroy first avoids that.
  Manager = std::make_unique<TZUVManager>(options, Setup, Utf8ToUnicodeIconv(Dir.path()), Factory,
                                          Events, Clock(), seams, hook);
  return *Manager;
}

void EngineRig::InstallRecorders(TZUVManagerEvents& e) {
  // These helpers build handlers that note the event name and its values. The name is kept as a
  // bare pointer, which is why they are called with string literals.
  const auto n = [this](const char* name) { return [this, name] { Note(name); }; };
  const auto i = [this](const char* name) {
    // The auto parameter fits any integer type. A uint8_t is printed as a number too, so a value
    // of 3 for OnBlockedList gives "OnBlockedList:3".
    return [this, name](auto v) { Note(std::string(name) + ":" + std::to_string(v)); };
  };
  const auto t = [this](const char* name) {
    return [this, name](const std::u16string& v) { Note(std::string(name) + ":" + U8(v)); };
  };
  e.OnWork = [this](bool on) { Note(std::string("OnWork:") + B(on)); };
  e.OnReopenLog = n("OnReopenLog");
  e.OnMessageSent = [this](const std::shared_ptr<TZUVMessage>& m) {
    // A missing message is noted as "(none)", since its receiver can't be read.
    Note("OnMessageSent:" + (m ? U8(m->Receiver) : std::string("(none)")));
    // Note has already released this mutex. It is taken again only now, as holding it across Note
    // would lock it twice in one thread.
    std::lock_guard<std::mutex> hold(recorded_lock_);
    messages_.push_back(m);
  };
  e.OnMessageReceived = n("OnMessageReceived");
  e.OnProxyConnecting = [this](uint8_t type, const std::u16string& host, int32_t port) {
    // Several values are joined with "|", as in "OnProxyConnecting:1|localhost|3128". The texts
    // aren't escaped, so a "|" inside one looks like a separator.
    Note("OnProxyConnecting:" + std::to_string(type) + "|" + U8(host) + "|" + std::to_string(port));
  };
  e.OnProxyConnected = n("OnProxyConnected");
  e.OnProxyConnectError = [this](uint8_t code, const std::u16string& text) {
    Note("OnProxyConnectError:" + std::to_string(code) + "|" + U8(text));
  };
  e.OnServerConnecting = [this](const std::u16string& host, int32_t port) {
    Note("OnServerConnecting:" + U8(host) + "|" + std::to_string(port));
  };
  e.OnServerConnected = n("OnServerConnected");
  e.OnServerConnectError = t("OnServerConnectError");
  e.OnServerConnectionError = t("OnServerConnectionError");
  e.OnHandshakeRequest = [this](int32_t version, const std::u16string& text) {
    Note("OnHandshakeRequest:" + std::to_string(version) + "|" + U8(text));
  };
  e.OnHandshaked = [this](int32_t client, int32_t server, const std::u16string& text) {
    Note("OnHandshaked:" + std::to_string(client) + "|" + std::to_string(server) + "|" + U8(text));
  };
  e.OnLoginPhase1 = n("OnLoginPhase1");
  e.OnLoggedInPhase1 = i("OnLoggedInPhase1");
  e.OnLoginPhase2 = n("OnLoginPhase2");
  e.OnLoggedInPhase2 = n("OnLoggedInPhase2");
  e.OnLoginPhase3 = n("OnLoginPhase3");
  e.OnLoggedInPhase3 = n("OnLoggedInPhase3");
  e.OnUnknownMarker = i("OnUnknownMarker");
  e.OnBlockedList = i("OnBlockedList");
  e.OnMutedList = i("OnMutedList");
  e.OnAdminsList = i("OnAdminsList");
  e.OnAccessList = i("OnAccessList");
  e.OnModesList = i("OnModesList");
  e.OnNoticesList = i("OnNoticesList");
  e.OnNetworksList = i("OnNetworksList");
  e.OnTxDataWritten = i("OnTxDataWritten");
  e.OnRxPoolUnderflow = n("OnRxPoolUnderflow");
  e.OnSystemManagerConnecting = [this](const std::u16string& host, int32_t port) {
    Note("OnSystemManagerConnecting:" + U8(host) + "|" + std::to_string(port));
  };
  e.OnSystemManagerConnected = n("OnSystemManagerConnected");
  e.OnSystemManagerError = [this](int32_t code, const std::u16string& text,
                                  const std::u16string& detail) {
    Note("OnSystemManagerError:" + std::to_string(code) + "|" + U8(text) + "|" + U8(detail));
  };
  e.OnDynamicPasswordRequested = t("OnDynamicPasswordRequested");
  e.OnStaticPasswordRequested = t("OnStaticPasswordRequested");
  e.OnStaticPasswordSent = n("OnStaticPasswordSent");
  e.OnInvalidStaticPassword = t("OnInvalidStaticPassword");
  e.OnCheckServer = [this](uint8_t which, const std::u16string& host, int32_t port, bool online,
                           const std::u16string& reason) {
    Note("OnCheckServer:" + std::to_string(which) + "|" + U8(host) + "|" + std::to_string(port) +
         "|" + B(online) + "|" + U8(reason));
  };
  e.OnAudioPoolUnderflow = n("OnAudioPoolUnderflow");
  e.OnSkippedAudio = n("OnSkippedAudio");
  e.OnPlayedSound = i("OnPlayedSound");
  e.OnAudioReinitialized = n("OnAudioReinitialized");
  const auto traffic = [this](const char* name) {
    // The four numbers are noted in the order they arrive: 1, 2, 3 and 4 give
    // "OnRxStopped:1|2|3|4".
    return [this, name](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
      Note(std::string(name) + ":" + std::to_string(a) + "|" + std::to_string(b) + "|" +
           std::to_string(c) + "|" + std::to_string(d));
    };
  };
  e.OnCarrierOn = n("OnCarrierOn");
  e.OnCarrierOff = n("OnCarrierOff");
  e.OnTxRequested = n("OnTxRequested");
  e.OnTxRequestDiscarded = n("OnTxRequestDiscarded");
  e.OnTxRejected = n("OnTxRejected");
  e.OnTxStarted = n("OnTxStarted");
  e.OnTxSoundEnded = n("OnTxSoundEnded");
  e.OnTxStopped = traffic("OnTxStopped");
  e.OnTxAbortedByServer = traffic("OnTxAbortedByServer");
  // Only the speaker's ID is noted; other fields of the record don't reach the event list.
  e.OnRxStarted = [this](const TZUVClientRec& speaker) { Note("OnRxStarted:" + U8(speaker.ID)); };
  e.OnRxStopped = traffic("OnRxStopped");
  e.OnRxWaitingPlayStop = n("OnRxWaitingPlayStop");
  e.OnServiceSoundStarted = i("OnServiceSoundStarted");
  e.OnServiceSoundStopped = n("OnServiceSoundStopped");
  e.OnExternalSoundStarted = n("OnExternalSoundStarted");
  e.OnExternalSoundStopped = n("OnExternalSoundStopped");
  e.OnExternalSoundAborted = n("OnExternalSoundAborted");
  e.OnDisconnecting = n("OnDisconnecting");
  e.OnDisconnected = n("OnDisconnected");
  e.OnServerDisconnected = n("OnServerDisconnected");
  e.OnServerSwitch = [this](const std::u16string& host, int32_t port,
                            const std::u16string& network) {
    Note("OnServerSwitch:" + U8(host) + "|" + std::to_string(port) + "|" + U8(network));
  };
  const auto b = [this](const char* name) {
    return [this, name](bool v) { Note(std::string(name) + ":" + B(v)); };
  };
  const auto tt = [this](const char* name) {
    return [this, name](const std::u16string& v1, const std::u16string& v2) {
      Note(std::string(name) + ":" + U8(v1) + "|" + U8(v2));
    };
  };
  e.OnSystemManagerRequestStart = n("OnSystemManagerRequestStart");
  e.OnWrongPassword = tt("OnWrongPassword");
  e.OnServerAnswer = t("OnServerAnswer");
  e.OnProtocolError = tt("OnProtocolError");
  e.OnBackupServerMode = b("OnBackupServerMode");
  e.OnServerTimedOut = n("OnServerTimedOut");
  e.OnSessionExpired = n("OnSessionExpired");
  // The link's values: the address in use, the network, and of the
  // protocol's snapshot the privilege and the access text.
  const auto link = [this](const char* name) {
    return [this, name](const TZUVLinkReport& l) {
      // Published is read without a check, so a report has to carry a snapshot.
      Note(std::string(name) + ":" + std::to_string(l.BackupMode) + "|" + U8(l.Host) + "|" +
           std::to_string(l.Port) + "|" + U8(l.Network) + "|" +
           std::to_string(l.Published->Login.Privilege) + "|" + U8(l.Published->Login.AccessInfo));
    };
  };
  e.OnProtocolInitiated = link("OnProtocolInitiated");
  e.OnNetworkChanged = link("OnNetworkChanged");
  e.OnAccessInfo = t("OnAccessInfo");
  e.OnGotDynamicPassword = [this](const std::u16string& password, bool stop) {
    Note("OnGotDynamicPassword:" + U8(password) + "|" + B(stop));
  };
  e.OnSaveDynamicPassword = [this](const std::u16string& email, const std::u16string& host,
                                   const std::u16string& password, bool stop) {
    Note("OnSaveDynamicPassword:" + U8(email) + "|" + U8(host) + "|" + U8(password) + "|" +
         B(stop));
    // As the runner keeps it in its file: found by the next search.
    std::lock_guard<std::mutex> hold(stored_lock_);
    // The one password is stored for both roles, so the next search for this address and host
    // returns it as the e-mail and as the server password. An earlier pair under the same key is
    // overwritten.
    stored_[{U8(email), U8(host)}] = {password, password};
  };
  e.OnSearchDynamicPassword = [this](const std::u16string& email, const std::u16string& host,
                                     TZUVLoginInfo& login) {
    // The engine's own thread: noted at once, answered from the table.
    Note("OnSearchDynamicPassword:" + U8(email) + "|" + U8(host));
    // Both passwords stay empty when the table has no entry for this address and host together,
    // and the login then gets two empty texts.
    std::pair<std::u16string, std::u16string> found;
    {
      std::lock_guard<std::mutex> hold(stored_lock_);
      auto it = stored_.find({U8(email), U8(host)});
      if (it != stored_.end()) found = it->second;
    }
    // Set from the copy after stored_lock_ is released, so no code of the login object runs under
    // it.
    login.SetEMailDynPassword(found.first);
    login.SetServerDynPassword(found.second);
  };
  e.OnPasswordUsage = i("OnPasswordUsage");
}

void EngineRig::StorePasswords(const std::string& email, const std::string& host,
                               const std::u16string& email_password,
                               const std::u16string& server_password) {
  std::lock_guard<std::mutex> hold(stored_lock_);
  // The key must be the UTF-8 text of the address and host exactly as the engine reports them,
  // because the search compares them unchanged. Unlike a save by the engine, this can give the two
  // roles different passwords. Store them before the engine searches.
  stored_[{email, host}] = {email_password, server_password};
}

std::vector<std::string> EngineRig::EventNames() const {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  // A copy of the state at this moment; events noted later don't appear in it.
  return event_names_;
}

std::vector<std::string> EngineRig::LogLines() const {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  return log_lines_;
}

std::vector<std::string> EngineRig::LogLinesWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& l : LogLines()) {
    // compare looks at the first prefix.size() characters only, so a line shorter than the prefix
    // doesn't match and an empty prefix returns all lines.
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

void EngineRig::ClearRecorded() {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  // Only event names and log lines go. Messages kept from OnMessageSent and the stored passwords
  // remain.
  event_names_.clear();
  log_lines_.clear();
}

std::unique_ptr<TZUVCLIManagerQueueRecord> EngineRig::Record(uint8_t code, int32_t handle) {
  // Fields other than the code and the handle keep the record's defaults, so a test sets only what
  // it needs. With a handle other than -1, DescribeRecord adds " H".
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  r->Handle = handle;
  return r;
}

}  // namespace enginetest
