/*
 * Turns queued commands and audio blocks into dated WAV files. Callers on other threads copy their
 * data into items and push them; a single worker thread pops them one at a time and moves between
 * idle, prepared and approved. Audio of a prepared recording waits in a held FIFO, and approval
 * opens a file and drains that FIFO through a write buffer. Each write-out to disk is counted,
 * because the header sizes are computed from that count. Closing a file completes the header and
 * then starts the configured script. Event handlers must be set before the thread starts.
 */
#include "audio/recorder/obx_zuv_sound_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/waiters/obx_waiter2_linux.h"

namespace {

// Widens byte by byte, which is correct only for ASCII; the date stamps passed in are digits.
std::u16string AsciiToU(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

bool RadioAllowed(TZUVRecorderDirection d) {
  return d == frd_BOTH || d == frd_RADIO;
}

bool ServerAllowed(TZUVRecorderDirection d) {
  return d == frd_BOTH || d == frd_SERVER;
}

// The descriptor layer reports a write that makes no progress as -1; the
// file texts want an errno.
int32_t AsErrno(int32_t code) {
  return code < 0 ? EIO : code;
}

// Writes at a fixed offset with pwrite, so the descriptor's own position stays at the end of the
// audio and the next buffer write-out continues there. An interrupted call is repeated; a short
// write counts as EIO.
int32_t PWriteLe32(int fd, uint32_t value, off_t at) {
  uint8_t bytes[4];
  SoundWriterPutLe32(bytes, value);
  for (;;) {
    const ssize_t r = ::pwrite(fd, bytes, sizeof(bytes), at);
    if (r == static_cast<ssize_t>(sizeof(bytes))) return 0;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? errno : EIO;
  }
}

}  // namespace

// ---- Names.

std::u16string SoundWriterDirectory(const std::u16string& dir, const std::u16string& base_dir) {
  std::u16string d = dir.empty() ? std::u16string(u"recorder") : dir;
  // Noted before the slashes are stripped, since "/" becomes empty afterwards and could no longer
  // be told from a relative path. The default name above guarantees that d[0] exists.
  const bool root = d[0] == u'/';
  d = ExcludeTrailingSlashesU(d);
  // "/" (or "///") is the root itself, not an empty path below the base.
  if (d.empty() && root) return u"/";
  return IncludeTrailingSlashU(ResolveRelativePath(d, base_dir));
}

// For 7 March 2024 fwsm_YYYY_MMDD gives "2024/0307/" and fwsm_YYYYMM_DD gives "202403/07/". The
// zero padding keeps the names sorting by date.
std::u16string SoundWriterSubdirs(uint8_t mode, uint16_t year, uint16_t month, uint16_t day) {
  const std::u16string y = ZeroPadIntToStrU(year, 4);
  const std::u16string m = ZeroPadIntToStrU(month, 2);
  const std::u16string d = ZeroPadIntToStrU(day, 2);
  switch (mode) {
    case fwsm_NONE:
      return std::u16string();
    case fwsm_YYYY_MM_DD:
      return y + u"/" + m + u"/" + d + u"/";
    case fwsm_YYYYMM_DD:
      return y + m + u"/" + d + u"/";
    case fwsm_YYYYMMDD:
      return y + m + d + u"/";
    case fwsm_YYYY_MMDD:
      return y + u"/" + m + d + u"/";
    default:
      throw Exception("Unknown subdir mode");
  }
}

std::u16string SoundWriterFileName(uint8_t format, TDateTime t, const std::u16string& suffix,
                                   int32_t attempt) {
  std::u16string name =
      AsciiToU(format == fwff_SHORT ? DateTimeToStamp14(t) : DateTimeToStamp17(t));
  name += suffix;
  // The first attempt carries no number: suffix "S" ends the name in "S.wav", and attempt 2 ends
  // it in "S_2.wav".
  if (attempt > 1) name += u"_" + IntToStrU(attempt);
  name += u".wav";
  return name;
}

// ---- Construction and the owner's side.

TZUVSoundWriter::TZUVSoundWriter(const TZUVWriterCfgParams& recorder,
                                 const TZUVSystemParameters& system,
                                 const std::u16string& config_file_name,
                                 TZUVSoundWriterProcesses* processes, TZUVSoundWriterSeams seams)
    : log_recorder_(system.LogRecorder),
      log_exec_(system.LogExec),
      config_file_name_(config_file_name),
      script_(recorder.Script),
      script_path_(recorder.Script.empty() ? std::u16string()
                                           : ResolveRelativePath(recorder.Script, system.BaseDir)),
      base_dir_(system.BaseDir),
      record_dir_(recorder.Dir),
      subdir_mode_(recorder.SubdirMode),
      name_format_(recorder.FileNameFormat),
      server_allowed_(ServerAllowed(recorder.Direction)),
      radio_allowed_(RadioAllowed(recorder.Direction)),
      max_seconds_(ClampMaxRecordTime(recorder.MaxRecordTime)),
      max_samples_(static_cast<int64_t>(max_seconds_) * kSoundWriterSampleRate),
      processes_(processes),
      clock_(seams.Clock ? std::move(seams.Clock) : std::function<TDateTime()>(Now)),
      active_(recorder.Enabled),
      queue_(&spares_),
      waiter_(CreateEventWaiter(0, "Recorder")),
      held_(&spares_),
      file_buffer_(new uint8_t[kSoundWriterFileBuffer]) {
  // RunScript uses processes_ without a null check and relies on this one.
  if (!script_path_.empty() && processes_ == nullptr) {
    throw Exception("Recorder script needs a process starter");
  }
  BufWriterInit(writer_, file_buffer_.get(), kSoundWriterFileBuffer);
  // Every write-out is counted, so the header can always name the bytes
  // that reached the file, whatever a failed write left behind.
  TBufWriterWriteProc inner = seams.WriteProc ? std::move(seams.WriteProc) : writer_.WriteProc;
  // inner holds the earlier routine, so the wrapper does not call itself. The lambda captures
  // this, which holds because the class cannot be copied or moved.
  writer_.WriteProc = [this, inner](int32_t fd, const uint8_t* data, int32_t count,
                                    int32_t& written) {
    written = 0;
    const int32_t r = inner(fd, data, count, written);
    // Counted whatever r says: a write that fails after 1000 bytes still put 1000 bytes into the
    // file, and the header must include them.
    if (written > 0) {
      disk_bytes_ += written;
      wrote_out_ = true;
    }
    return r;
  };
}

TZUVSoundWriter::~TZUVSoundWriter() {
  if (thread_.joinable()) {
    TerminateAndWake();
    thread_.join();
  }
  // Only when the thread never ran can a descriptor be left; its thread
  // closes every file it opens.
  if (FileOpen()) BufWriterClose(writer_);
}

// started_ is set only after the thread exists, so a failed start may be tried again. It is a
// plain flag, so Start belongs to the owner's thread alone.
void TZUVSoundWriter::Start() {
  if (started_) throw Exception("Recorder thread already started");
  thread_ = StartWorkerThread("Recorder", "recorder", [this] {
    SetCurrentThreadName("recorder");
    Execute();
  });
  started_ = true;
}

void TZUVSoundWriter::TerminateAndWake() {
  // Callers stop queuing first, then the loop is told to end. The wake comes last, because a
  // thread woken before terminated_ is set could go back to sleep.
  active_.store(false, std::memory_order_release);
  terminated_.store(true, std::memory_order_release);
  waiter_->Wake();
}

void TZUVSoundWriter::SetTalkerText(const std::u16string& text) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  talker_id_ = text;
}

void TZUVSoundWriter::SetOwnIdText(const std::u16string& text) {
  std::lock_guard<std::mutex> hold(texts_lock_);
  own_id_ = text;
}

void TZUVSoundWriter::Prepare(uint8_t direction, const std::u16string& band_channel,
                              const std::u16string& description, const std::u16string& callsign,
                              const std::u16string& city, const std::u16string& country) {
  // Tested before the direction, so an inactive recorder ignores even a direction it would
  // otherwise refuse.
  if (!Active()) return;
  const bool allowed = (direction == kZuvRecordReceived && server_allowed_) ||
                       (direction == kZuvRecordOwn && radio_allowed_);
  if (!allowed) throw Exception("Recording direction not allowed");
  auto item = std::make_unique<TZUVSoundWriterPrepareItem>();
  item->Direction = direction;
  item->BandChannel = band_channel;
  item->Description = description;
  item->Callsign = callsign;
  item->City = city;
  item->Country = country;
  {
    std::lock_guard<std::mutex> hold(texts_lock_);
    // The text is copied now, not when the thread handles the item, so a talker change in between
    // cannot reach this recording. The lock covers just this copy.
    item->TalkerId = direction == kZuvRecordOwn ? own_id_ : talker_id_;
  }
  // Ownership passes to the queue. Without a wake the item waits until a later command wakes the
  // thread.
  queue_.Push(item.release());
}

void TZUVSoundWriter::Approve() {
  if (Active()) QueueAndWake(new TZUVSoundWriterItem(swc_Approve));
}

void TZUVSoundWriter::WriteData(const void* buffer, int32_t bytes) {
  if (bytes > kSoundWriterDataRoom) throw Exception("Recorder data block too large");
  if (!Active()) return;
  TZUVSoundWriterDataItem* item = spares_.Acquire();
  // An empty item is still queued and wakes the thread; WriteHeldItem later skips it. Real audio
  // is copied here, so the caller may reuse its buffer on return.
  item->Size = (bytes < 1 || buffer == nullptr) ? 0 : bytes;
  if (item->Size > 0) std::memcpy(item->Data, buffer, static_cast<size_t>(item->Size));
  QueueAndWake(item);
}

void TZUVSoundWriter::Finish() {
  if (Active()) QueueAndWake(new TZUVSoundWriterItem(swc_Finish));
}

void TZUVSoundWriter::Discard() {
  if (Active()) QueueAndWake(new TZUVSoundWriterItem(swc_Discard));
}

void TZUVSoundWriter::QueueAndWake(TZUVSoundWriterItem* item) {
  // The push must come before the wake; the other way round the thread could find the queue empty
  // and sleep with the item left behind.
  queue_.Push(item);
  waiter_->Wake();
}

void TZUVSoundWriter::Report(const std::u16string& text) {
  if (OnError) OnError(text);
}

void TZUVSoundWriter::ReportException(const std::exception& e, const std::u16string& prefix) {
  Report(prefix + SystemToUnicode(e.what()));
}

// ---- The thread.

void TZUVSoundWriter::Execute() {
  running_.store(true, std::memory_order_release);
  try {
    MainLoop();
  } catch (const std::exception& e) {
    ReportException(e, u"Main Loop: ");
  }
  running_.store(false, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

void TZUVSoundWriter::MainLoop() {
  // Sleeps before the first look at the queue, so a lone Prepare queued before the start stays
  // there until something wakes the thread.
  waiter_->Wait(-1);
  while (!terminated_.load(std::memory_order_acquire)) {
    try {
      TZUVSoundWriterItem* item = queue_.Pop();
      // The thread sleeps only once the queue is empty, so one wake is enough for several
      // commands. The termination flag is read again before each command, which is why a stop
      // leaves the rest of the queue undone.
      if (item == nullptr) {
        waiter_->Wait(-1);
        continue;
      }
      CarryOut(item);
    } catch (const std::exception& e) {
      // CarryOut catches the errors of the command itself, so this is reached when something
      // around it raises, such as an OnError handler.
      ReportException(e, u"Main Loop: ");
      Abandon();
    }
  }
  // A file being written is completed as usual, script included.
  try {
    if (state_ == kApproved) CloseRecordFile();
  } catch (const std::exception& e) {
    ReportException(e);
  }
  SetIdle();
}

void TZUVSoundWriter::CarryOut(TZUVSoundWriterItem* item) {
  bool kept = false;
  try {
    Handle(item, kept);
  } catch (const std::exception& e) {
    ReportException(e);
  }
  // An item is released here even when its command raised, unless Handle has passed it on to the
  // held FIFO.
  if (!kept) {
    try {
      queue_.DeleteData(item);
    } catch (const std::exception& e) {
      ReportException(e);
    }
  }
  carried_out_.fetch_add(1, std::memory_order_release);
}

void TZUVSoundWriter::Handle(TZUVSoundWriterItem* item, bool& kept) {
  switch (item->Kind) {
    case swc_Prepare: {
      if (state_ == kApproved) throw Exception("Prepare: state is APPROVED");
      // A repeated Prepare is ignored: the first one's texts and the audio held so far stay.
      if (state_ == kPrepared) return;
      auto* p = static_cast<TZUVSoundWriterPrepareItem*>(item);
      recording_.Direction = p->Direction;
      recording_.BandChannel = std::move(p->BandChannel);
      recording_.Description = std::move(p->Description);
      recording_.Callsign = std::move(p->Callsign);
      recording_.City = std::move(p->City);
      recording_.Country = std::move(p->Country);
      recording_.TalkerId = std::move(p->TalkerId);
      held_.Clear();
      held_limit_reported_ = false;
      state_ = kPrepared;
      return;
    }
    case swc_Approve:
      if (state_ != kPrepared) throw Exception("Approve: state is not PREPARED");
      // If opening raises, the state is still prepared and the held audio untouched, so a later
      // Approve can try again.
      OpenRecordFile(recording_.Direction == kZuvRecordReceived ? u"S" : u"R");
      FlushHeld();
      return;
    case swc_Data: {
      if (state_ == kIdle) return;
      auto* data = static_cast<TZUVSoundWriterDataItem*>(item);
      // Set before the item is handed over. Should the flush below raise, CarryOut must not
      // release an item that FlushHeld has already released.
      kept = true;
      if (state_ == kPrepared) {
        Hold(data);
      } else {
        // Goes through the held FIFO even when approved, so new audio lines up behind any that is
        // still held.
        held_.Push(data);
        FlushHeld();
      }
      return;
    }
    case swc_Discard:
      if (state_ != kPrepared) throw Exception("Discard: state is not PREPARED");
      held_.Clear();
      return;
    case swc_Finish:
      // Never approved: no file was opened, and the held audio is dropped.
      if (state_ == kPrepared) {
        SetIdle();
      } else if (state_ == kApproved) {
        // The held FIFO is empty here: every approved Data was flushed.
        FlushHeld();
        CloseRecordFile();
        SetIdle();
      }
      return;
    default:
      throw Exception("Unknown command");
  }
}

void TZUVSoundWriter::Hold(TZUVSoundWriterDataItem* item) {
  held_.Push(item);
  // With the limit at 1500, the 1501st block gives over = 1 and the oldest block goes. The report
  // comes once per Prepare, not once per dropped block.
  const int64_t over = held_.Count() - kSoundWriterHeldLimit;
  if (over <= 0) return;
  held_.DropOldest(over);
  if (!held_limit_reported_) {
    held_limit_reported_ = true;
    Report(u"held audio limit reached");
  }
}

void TZUVSoundWriter::FlushHeld() {
  TZUVSoundWriterItem* batch[kSoundWriterHeldBatch];
  for (;;) {
    const int32_t got = held_.PopArray(batch, kSoundWriterHeldBatch);
    if (got == 0) return;
    int32_t i = 0;
    try {
      for (; i < got; ++i) {
        WriteHeldItem(static_cast<TZUVSoundWriterDataItem*>(batch[i]));
        SoundWriterReleaseItem(batch[i], &spares_);
      }
    } catch (...) {
      // Here i still points at the item that failed. If item 3 of 10 raises, items 0 to 2 are
      // already released and this loop releases 3 to 9, so none is leaked or released twice.
      for (; i < got; ++i) SoundWriterReleaseItem(batch[i], &spares_);
      // A recording that ended here must not hand its audio to the next.
      if (state_ != kPrepared) held_.Clear();
      throw;
    }
  }
}

void TZUVSoundWriter::WriteHeldItem(TZUVSoundWriterDataItem* item) {
  // Returning before the file check keeps an empty item from opening a new file after a split.
  if (item->Size <= 0) return;
  if (!FileOpen()) {
    // The first audio after a split opens the next file; should that fail,
    // the recording is back to prepared, as after a failed approval.
    state_ = kPrepared;
    OpenRecordFile(suffix_);
  }
  int32_t err = BufWriterWrite(writer_, item->Data, item->Size);
  // Runs only when the buffer went to disk, and also after a failed write, since part of it may
  // have arrived. The write's own error takes precedence over a header error.
  if (wrote_out_) {
    wrote_out_ = false;
    const int32_t header_err = RewriteSizes();
    if (err == 0) err = header_err;
  }
  if (err != 0) {
    const std::string path = file_path_;
    // The file keeps what reached the disk, under a header that says so.
    // Closing meets the same fault again; this write's error is the one
    // reported.
    try {
      CloseRecordFile();
    } catch (const std::exception&) {
    }
    SetIdle();
    RaiseFileWriteError(AsErrno(err), path);
  }
  // Two bytes make one sample, so 640 bytes add 320. The limit is tested after the whole block, so
  // a file may run over it by less than one block.
  samples_ += item->Size / 2;
  if (samples_ >= max_samples_) {
    // This also starts the script for the finished part. If closing raises, the state stays idle
    // and further audio is dropped until a new Prepare.
    CloseRecordFile();
    // Still approved, with no file: the next audio opens one.
    state_ = kApproved;
  }
}

void TZUVSoundWriter::OpenRecordFile(const std::u16string& suffix) {
  if (FileOpen()) BufWriterClose(writer_);
  const std::u16string dir = SoundWriterDirectory(record_dir_, base_dir_);
  // Read once, so the subdirectory and the file name carry the same date even when midnight passes
  // in between.
  const TDateTime now = clock_();
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  DecodeDate(now, year, month, day);
  const std::u16string full_dir = dir + SoundWriterSubdirs(subdir_mode_, year, month, day);
  ForceDirectoriesRaise(UnicodeToSystem(full_dir));

  std::u16string display;
  std::string path;
  int fd = -1;
  int32_t open_err = 0;
  for (int32_t attempt = 1; attempt <= 99; ++attempt) {
    display = full_dir + SoundWriterFileName(name_format_, now, suffix, attempt);
    path = UnicodeToSystem(display);
    // Never an existing file, never through a link: a name taken (by an
    // earlier recording of the same second, or anything planted there)
    // moves on to the next one.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    // Saved at once, before another call can change errno. Only EEXIST leads to the next name;
    // when all 99 are taken, that error is raised below.
    open_err = errno;
    if (fd >= 0 || open_err != EEXIST) break;
  }
  if (fd < 0) RaiseFileCreateError(open_err, path);

  suffix_ = suffix;
  file_path_ = path;
  display_path_ = display;
  // The counters must be zero before the header is written, because its bytes count towards
  // disk_bytes_ as well.
  samples_ = 0;
  disk_bytes_ = 0;
  wrote_out_ = false;
  BufWriterAttach(writer_, fd);
  uint8_t header[kSoundWriterHeaderSize];
  SoundWriterWavHeader(header, 0, 0);
  const int32_t err = BufWriterWrite(writer_, header, kSoundWriterHeaderSize);
  if (err != 0) {
    BufWriterClose(writer_);
    RaiseFileWriteError(AsErrno(err), path);
  }
  // Set last, so a failure anywhere above leaves the caller's state as it was.
  state_ = kApproved;
}

int32_t TZUVSoundWriter::RewriteSizes() {
  // Until the header itself is on disk there is nothing to correct.
  if (disk_bytes_ < kSoundWriterHeaderSize) return 0;
  // With 32768 bytes on disk and a 44-byte header the data size is 32724: offset 40 gets 32724 and
  // offset 4 gets 32760, the file length less 8. An odd count is rounded down.
  int64_t data = disk_bytes_ - kSoundWriterHeaderSize;
  data &= ~static_cast<int64_t>(1);  // whole samples only
  const int32_t err = PWriteLe32(writer_.Fd, static_cast<uint32_t>(data + 36), 4);
  if (err != 0) return err;
  return PWriteLe32(writer_.Fd, static_cast<uint32_t>(data), 40);
}

void TZUVSoundWriter::CloseRecordFile() {
  // After a split the recording is approved but has no file; finishing it then only sets the state
  // and runs no script.
  if (state_ != kApproved || !FileOpen()) {
    state_ = kIdle;
    return;
  }
  const int32_t flush_err = BufWriterFlush(writer_);
  // The flush may have set this flag again; the sizes are rewritten below in any case, and a
  // leftover flag must not carry over.
  wrote_out_ = false;
  // What could not be written is given up: the header below counts only
  // what reached the file, and closing must not try the rest again.
  if (flush_err != 0) writer_.Fill = 0;
  const int32_t header_err = RewriteSizes();
  const int32_t close_err = BufWriterClose(writer_);
  // Set before an error can be raised, so the recording has ended either way. The first error in
  // order of flush, header and close is reported, and a failed file gets neither the event nor the
  // script.
  state_ = kIdle;
  const int32_t err = flush_err != 0 ? flush_err : header_err != 0 ? header_err : close_err;
  if (err != 0) RaiseFileWriteError(AsErrno(err), file_path_);
  if (log_recorder_ && OnFileWritten) OnFileWritten(display_path_);
  if (!script_path_.empty()) RunScript();
}

void TZUVSoundWriter::RunScript() {
  // 8000 samples a second make 8 per millisecond, so 12000 samples give 1500. After a split this
  // is the length of this file, not of the whole transmission.
  const std::u16string ms = Int64ToStrU(samples_ / 8);
  const std::u16string pid = IntToStrU(static_cast<int32_t>(::getpid()));
  // Scripts see these by position, so a change in the order breaks them; the plain-number indices
  // 8 and 10 below depend on it too.
  const std::vector<std::u16string> args = {display_path_,
                                            suffix_,
                                            recording_.BandChannel,
                                            recording_.Description,
                                            recording_.Callsign,
                                            recording_.City,
                                            recording_.Country,
                                            recording_.TalkerId,
                                            ms,
                                            config_file_name_,
                                            pid};
  std::u16string error_text;
  // A failed start is only reported; the recording is already closed and stays on disk.
  if (processes_->RunProcess(script_path_, args, error_text) != 0) {
    Report(u"EXEC: " + processes_->FormatExecError(script_, error_text));
    return;
  }
  if (!log_exec_ || !OnExec) return;
  std::u16string line = processes_->QuoteArgument(script_path_);
  for (size_t i = 0; i < args.size(); ++i) {
    line += u' ';
    // The milliseconds (9) and the process id (11) are numbers, written plain.
    line += (i == 8 || i == 10) ? args[i] : processes_->QuoteArgument(args[i]);
  }
  OnExec(line);
}

// An error in closing is reported and not passed on, so the state is always reset and MainLoop can
// go on.
void TZUVSoundWriter::Abandon() {
  try {
    if (state_ == kApproved) CloseRecordFile();
  } catch (const std::exception& e) {
    ReportException(e);
  }
  SetIdle();
}

// Does not close a file, so callers with one open close it first. Clearing the held audio keeps it
// out of the next recording.
void TZUVSoundWriter::SetIdle() {
  state_ = kIdle;
  held_.Clear();
}
