/*
 * Plays service sounds and queued sound files by turning them into fixed-size blocks of float
 * samples on a worker thread. The engine's calls push packed commands and wake the thread; Pass
 * runs those commands and then lets FillBlocks take blocks from the shared pool, fill them through
 * the PCM or GSM reader and put them in the output ring, from which TakeBlocks hands them out. The
 * ring's high and low marks hold and release the filling. Stops are numbered, so that StopSound
 * can wait for its own one and FillBlocks can discard what was read before it. The source, the
 * readers and the sequence flag are handled by the worker thread, except that other threads may
 * abort a read.
 */
#include "audio/player/obx_zuv_sound_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "audio/wave/obx_zuv_builtin_sounds.h"
#include "audio/wave/obx_zuv_filestream.h"
#include "audio/wave/obx_zuv_sound_reader_types.h"
#include "config/types/obx_zuv_texts.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

constexpr int32_t kServiceSoundCount = TZUVEnumCount<TZUVServiceSound>::Value;

// The built-in sound of every service sound, in TZUVServiceSound order.
constexpr TZUVBuiltinSound kBuiltinOf[kServiceSoundCount] = {
    BuiltinCourtesy,  // csnd_Courtesy
    BuiltinCourtesy,  // csnd_CourtesyEmptyNet
    BuiltinCourtesy,  // csnd_RadioEOT
    BuiltinAlert,     // csnd_NoConnection
    BuiltinAlert,     // csnd_Reject
    BuiltinBegin,     // csnd_Connect
    BuiltinAlert,     // csnd_Error
    BuiltinBegin,     // csnd_RadioBOT
    BuiltinBegin,     // csnd_ServerBOT
    BuiltinCourtesy,  // csnd_ServerEOT
    BuiltinAlert,     // csnd_Disconnect
};

std::u16string MessageOf(const std::exception& e) {
  return SystemToUnicode(e.what());
}

// The name in the system charset, whole: false when the charset cannot hold
// it, it holds a NUL, or it is too long for the system. A name is never
// cut, since a cut name would open another file.
bool NameToSystem(const std::u16string& name, std::string& out) {
  out = UnicodeToSystem(name);
  // Opening goes through c_str(), which would end at an embedded NUL and so name a different file.
  if (out.find('\0') != std::string::npos) return false;
  // PATH_MAX counts the terminating NUL, so a name of exactly that size is already too long.
  if (out.size() >= static_cast<size_t>(PATH_MAX)) return false;
  // Converting back exposes characters that were lost or replaced on the way.
  return SystemToUnicode(out) == name;
}

bool HasControlChar(const std::u16string& name) {
  return std::any_of(name.begin(), name.end(), [](char16_t c) { return c < 32; });
}

// A file (not a directory) is there.
bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Packs a command into one pointer-sized value: code in bits 0 to 7, a in 8 to 15, b in 16 to 23
// and the stop number from bit 24 up. Stop 5 is thus stored as 5 << 24 plus the code, and
// RunCommand gets 5 back by shifting right by 24. Both sides have to change together.
uintptr_t CommandItem(uint8_t code, uint8_t a = 0, uint8_t b = 0, uint64_t stop_no = 0) {
  return static_cast<uintptr_t>(code) | (static_cast<uintptr_t>(a) << 8) |
         (static_cast<uintptr_t>(b) << 16) | (static_cast<uintptr_t>(stop_no) << 24);
}

std::unique_ptr<TStream> OpenFileStream(const std::string& name) {
  return std::make_unique<TZUVFileStream>(name, fmOpenRead | fmShareDenyWrite);
}

}  // namespace

// ==== Construction ===========================================================

TZUVSoundReader::TZUVSoundReader(TObxPoolBuffers& pool, const TZUVSystemParameters& system,
                                 const TZUVSoundsParams& sounds, TZUVSoundReaderEvents events,
                                 TZUVSoundReaderSeams seams)
    : pool_(pool),
      system_(system),
      sounds_(sounds),
      events_(std::move(events)),
      seams_(std::move(seams)),
      waiter_(CreateEventWaiter(0, "Sound player")),
      pcm_reader_(8000),
      play_files_(32),
      started_files_(32),
      output_(kSoundReaderOutputCapacity, kSoundReaderOutputParts),
      commands_(32) {
  // ReadBlock pads up to kSoundReaderBlockSamples floats whatever the source gives, so a smaller
  // pool block would be written past its end.
  if (pool.BlockSize < kSoundReaderBlockSamples * static_cast<int32_t>(sizeof(float))) {
    throw Exception(Format("Sound player: pool blocks of %d bytes cannot hold %d samples",
                           pool.BlockSize, kSoundReaderBlockSamples));
  }
  if (!seams_.OpenFile) seams_.OpenFile = OpenFileStream;
  for (int i = 0; i < 3; ++i) {
    const TZUVBuiltinSoundData d = BuiltinSoundData(static_cast<TZUVBuiltinSound>(i));
    builtin_[static_cast<size_t>(i)] = std::make_unique<TMappedMemoryStream>(d.Data, d.Size);
  }
  output_.SetLowWaterHandler(&TZUVSoundReader::OnOutputLow, this);
  output_.SetHighWaterHandler(&TZUVSoundReader::OnOutputHigh, this);
  // Started last, because the thread uses the streams, handlers and seams set up above.
  thread_ = StartWorkerThread("Sound player", "player", [this] {
    SetCurrentThreadName("player");
    Execute();
  });
}

// Blocks still in the ring go back to the pool's free list here, so the pool has to outlive the
// reader.
TZUVSoundReader::~TZUVSoundReader() {
  TerminateAndWake();
  if (thread_.joinable()) thread_.join();
  // The thread gave the output ring back; what a thread that never ran
  // left there goes back here.
  ReturnOutput();
}

void TZUVSoundReader::TerminateAndWake() {
  // The flag goes up before the aborts, so that FillBlocks, on a read cut short, finds it set and
  // does not take the abort for the end of the source.
  terminated_.store(true, std::memory_order_release);
  // A read in progress ends at its next step, so the thread stops soon.
  pcm_reader_.Abort();
  gsm_reader_.Abort();
  waiter_->Wake();
}

// ==== Operations of the engine thread =========================================

bool TZUVSoundReader::IsSoundEnabled(TZUVServiceSound sound) const {
  if (sound >= kServiceSoundCount) return false;
  return sounds_.SoundEnabled[sound];
}

void TZUVSoundReader::PushCommand(uintptr_t item) {
  // Pushed before the wake, so the woken thread finds the command in the queue.
  commands_.Push(reinterpret_cast<void*>(item));
  waiter_->Wake();
}

void TZUVSoundReader::PlayServiceSound(TZUVServiceSound sound, bool quiet) {
  PushCommand(CommandItem(cmd_Service, sound, quiet ? 1 : 0));
}

void TZUVSoundReader::QueueFile(const std::u16string& name) {
  // Only queues the name. A running file sequence picks it up when its current file ends;
  // otherwise it waits for PlayQueuedFiles. A stop or the start of a service sound drops names
  // that are still queued.
  play_files_.Push(name);
}

int32_t TZUVSoundReader::QueuedFileCount() const {
  return static_cast<int32_t>(play_files_.Count());
}

void TZUVSoundReader::PlayQueuedFiles() {
  PushCommand(CommandItem(cmd_PlayFiles));
}

bool TZUVSoundReader::PopStartedExternalFile(std::u16string& name) {
  // StartNextExternalFile pushes one name before each OnExternalFileStarted event. The result can
  // still be false after an event, since a stop clears this queue.
  return started_files_.Pop(name);
}

void TZUVSoundReader::PauseFeed() {
  // Set directly, without a command, so the next pass already sees it; blocks in the ring stay
  // available. Resuming goes through the queue and so keeps its place among the other commands.
  paused_.store(true, std::memory_order_release);
}

void TZUVSoundReader::ResumeFeed() {
  PushCommand(CommandItem(cmd_Resume));
}

void TZUVSoundReader::StopSound() {
  uint64_t no;
  {
    // Numbering and queueing under one lock keep the stops in the queue in rising order. The
    // command is pushed before its number is published, so a thread that sees a pending stop has
    // its command to run.
    std::lock_guard<std::mutex> hold(stop_lock_);
    no = stops_asked_.load(std::memory_order_relaxed) + 1;
    commands_.Push(reinterpret_cast<void*>(CommandItem(cmd_Stop, 0, 0, no)));
    stops_asked_.store(no, std::memory_order_release);
  }
  // After the number is published: a read cut short by the abort is seen
  // by the thread together with the pending stop, never as the source's end.
  pcm_reader_.Abort();
  gsm_reader_.Abort();
  waiter_->Wake();
  bool done;
  {
    std::unique_lock<std::mutex> hold(stop_lock_);
    // Waits for this stop or a later one: with stops_done_ at 5, the callers of stops 4 and 5 both
    // go on. Do not call StopSound from an event handler of the player thread, which would then
    // wait for itself until the time runs out.
    done = stop_done_.wait_for(hold, std::chrono::milliseconds(kSoundReaderStopWaitMs), [&] {
      return stops_done_ >= no || finished_.load(std::memory_order_acquire);
    });
  }
  // The thread is held up (a read that does not return): what the stopped
  // source left in the output ring is not handed out meanwhile. The thread
  // puts nothing more while the stop is pending.
  if (!done) ReturnOutput();
}

int32_t TZUVSoundReader::BlockCount() const {
  return output_.Count();
}

int32_t TZUVSoundReader::TakeBlocks(void** blocks, int32_t max) {
  if (max < 1) return 0;
  return output_.GetArray(blocks, max);
}

std::u16string TZUVSoundReader::SoundFilePath(TZUVServiceSound sound) const {
  // An empty result means that the built-in sound was used last, or that this sound has not been
  // started yet.
  if (sound >= kServiceSoundCount) return std::u16string();
  std::lock_guard<std::mutex> hold(names_lock_);
  return played_path_[sound];
}

std::u16string TZUVSoundReader::ComposeSoundPath(const std::u16string& file) const {
  // Resolved in two steps: the sounds directory against BaseDir, then the file against that
  // directory.
  const std::u16string dir = ResolveRelativePath(
      sounds_.SoundsDir.empty() ? std::u16string(u"sounds") : sounds_.SoundsDir, system_.BaseDir);
  return ResolveRelativePath(file, dir);
}

void TZUVSoundReader::SetConnectSoundFile(const std::u16string& file) {
  // The player thread copies this name when it next starts csnd_Connect, so a sound already
  // playing is not affected. A blank name falls back to the configured SoundFileNames entry.
  std::lock_guard<std::mutex> hold(names_lock_);
  connect_file_ = file;
}

void TZUVSoundReader::SetRogerSoundFile(const std::u16string& file) {
  std::lock_guard<std::mutex> hold(names_lock_);
  roger_file_ = file;
}

std::u16string TZUVSoundReader::ConnectSoundFile() const {
  std::lock_guard<std::mutex> hold(names_lock_);
  return connect_file_;
}

std::u16string TZUVSoundReader::RogerSoundFile() const {
  std::lock_guard<std::mutex> hold(names_lock_);
  return roger_file_;
}

// The output ring's handlers. The low one runs in the thread that takes
// blocks (the engine's); the high one in the player's.
void TZUVSoundReader::OnOutputLow(void* self) {
  auto* p = static_cast<TZUVSoundReader*>(self);
  if (p->terminated_.load(std::memory_order_acquire)) return;
  p->output_full_.store(false, std::memory_order_release);
  // The thread may be asleep without a time limit because the ring was full, so clearing the flag
  // alone would not restart the filling.
  p->waiter_->Wake();
}

void TZUVSoundReader::OnOutputHigh(void* self) {
  auto* p = static_cast<TZUVSoundReader*>(self);
  if (p->terminated_.load(std::memory_order_acquire)) return;
  // No wake is needed: this runs in the player's own thread during PutArray, and its next pass
  // reads the flag.
  p->output_full_.store(true, std::memory_order_release);
}

// ==== The thread ===============================================================

void TZUVSoundReader::Execute() {
  running_.store(true, std::memory_order_release);
  try {
    Sleep(-1);
    while (!terminated_.load(std::memory_order_acquire)) {
      try {
        Pass();
      } catch (const std::exception& e) {
        // The log handler can raise as well; without this inner try, its exception would end the
        // thread.
        try {
          Log(u"Execute: " + MessageOf(e));
        } catch (...) {
        }
        // Whatever raised is not retried at once: the next pass waits for
        // a command or the guard pause.
        Sleep(kSoundReaderGuardWaitMs);
      }
    }
  } catch (...) {
    // A waiter that fails ends the thread; the clean-up below still runs.
  }
  try {
    CloseSource();
  } catch (...) {
  }
  ReturnOutput();
  {
    // Set under the lock so that a StopSound between its test and its wait cannot miss the
    // notification. It comes after ReturnOutput, so a caller released by it finds the source's
    // blocks gone from the ring.
    std::lock_guard<std::mutex> hold(stop_lock_);
    finished_.store(true, std::memory_order_release);
  }
  stop_done_.notify_all();
  running_.store(false, std::memory_order_release);
}

void TZUVSoundReader::Pass() {
  void* items[kSoundReaderCommandsPerPass];
  int32_t n = 0;
  while (n < kSoundReaderCommandsPerPass) {
    const int32_t got = commands_.PopArray(items + n, kSoundReaderCommandsPerPass - n);
    if (got == 0) break;
    n += got;
  }
  // Every popped command runs, also after one raised, so no stop is lost.
  std::exception_ptr failure;
  for (int32_t i = 0; i < n; ++i) {
    try {
      RunCommand(reinterpret_cast<uintptr_t>(items[i]));
    } catch (...) {
      // Only the first failure is kept; it is raised again after the loop, for Execute to log.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (terminated_.load(std::memory_order_acquire)) return;

  // Full is also left when the ring is at its low mark already: the
  // engine may have drained it between our crossing of the high mark and
  // the handler's run.
  if (output_full_.load(std::memory_order_acquire) && output_.Count() <= output_.LowMark()) {
    output_full_.store(false, std::memory_order_release);
  }
  // Each of these states ends with a wake: a resume or stop command ends the pause, OnOutputLow
  // ends the full state, and a play command ends idleness.
  if (paused_.load(std::memory_order_acquire) || output_full_.load(std::memory_order_acquire) ||
      state_.load(std::memory_order_relaxed) == srs_Idle) {
    Sleep(-1);
    return;
  }
  FillBlocks();
}

void TZUVSoundReader::RunCommand(uintptr_t item) {
  const auto code = static_cast<uint8_t>(item & 0xFF);
  const auto a = static_cast<uint8_t>((item >> 8) & 0xFF);
  const auto b = static_cast<uint8_t>((item >> 16) & 0xFF);
  switch (code) {
    case cmd_Stop:
      StopPlaying(static_cast<uint64_t>(item >> 24));
      break;
    case cmd_Resume:
      paused_.store(false, std::memory_order_release);
      break;
    case cmd_PlayFiles:
      // The running sequence takes new names from the queue by itself; starting again would cut
      // off the current file.
      if (state_.load(std::memory_order_relaxed) == srs_ExternalFiles) break;
      BeginSequence();
      // If none of the queued names can be played, the sequence just opened is closed at once, so
      // OnPlayFinished still comes.
      if (!StartNextExternalFile()) FinishPlaying();
      break;
    case cmd_Service:
      BeginSequence();
      // Unlike a file sequence, a service sound does not wait behind older output: blocks in the
      // ring and queued names are dropped first.
      ResetOutput();
      try {
        StartServiceSound(static_cast<TZUVServiceSound>(a), b != 0);
      } catch (...) {
        // Not even the built-in sound starts: the sequence ends here.
        FinishPlaying();
        throw;
      }
      state_.store(srs_ServiceSound, std::memory_order_release);
      break;
    default:
      break;
  }
}

bool TZUVSoundReader::StopPending() const {
  // stops_done_ is read without the lock, which works because the player thread is also the one
  // that writes it. Call this from that thread only.
  return stops_asked_.load(std::memory_order_acquire) > stops_done_;
}

void TZUVSoundReader::FillBlocks() {
  const int32_t room = kSoundReaderOutputCapacity - output_.Count();
  void* blocks[kSoundReaderBlocksPerPass];
  int32_t taken = 0;
  // Takes nothing while the free list is below the reserve, which leaves those blocks to other
  // users of the pool.
  if (room > 0 && pool_.FreeList.Count() >= kSoundReaderPoolReserve) {
    taken = pool_.FreeList.GetArray(blocks, std::min(kSoundReaderBlocksPerPass, room));
  }
  if (taken == 0) {
    // A limited wait, so that the pass tries again even if nobody wakes the thread when blocks
    // become free.
    Sleep(kSoundReaderGuardWaitMs);
    return;
  }
  int32_t filled = 0;
  try {
    // Goes round again only when a file ended without giving a block and the next one has started.
    // If some blocks were filled, they are handed over first and the end is noticed on the next
    // pass.
    for (;;) {
      while (filled < taken && !terminated_.load(std::memory_order_acquire)) {
        if (ReadBlock(static_cast<float*>(blocks[filled])) < 1) break;
        ++filled;
      }
      // A stop on its way (its command is queued) or the end of the
      // thread: what was read belongs to the stopped source and goes back.
      if (terminated_.load(std::memory_order_acquire) || StopPending()) {
        filled = 0;
        break;
      }
      if (filled > 0) break;
      // The source is exhausted.
      const TZUVSoundReaderState state = state_.load(std::memory_order_relaxed);
      if (state == srs_ServiceSound) {
        FinishPlaying();
        break;
      }
      if (state == srs_ExternalFiles) {
        if (StartNextExternalFile()) continue;
        FinishPlaying();
        break;
      }
      throw Exception("invalid algorithm");
    }
  } catch (...) {
    // All taken blocks go back, the filled ones included, so a failure does not shrink the pool.
    pool_.FreeList.PutArray(blocks, taken);
    throw;
  }
  if (taken > filled) pool_.FreeList.PutArray(blocks + filled, taken - filled);
  if (filled > 0) {
    // Room was reserved above and only this thread puts, so all fit.
    output_.PutArray(blocks, filled);
    // Outside the try on purpose: the blocks belong to the ring now, and if the handler raised
    // inside it, they would be returned to the pool a second time.
    if (events_.OnBlocksReady) events_.OnBlocksReady();
  }
}

int32_t TZUVSoundReader::ReadBlock(float* block) {
  if (reader_ == nullptr) return 0;
  int32_t got;
  try {
    got = reader_->rdrReadBlocks(block, reads_per_block_, sounds_.ReaderGainK);
  } catch (const std::exception& e) {
    // A source that fails while it plays ends as if exhausted, with one line.
    const std::u16string name = source_name_;
    // This clears source_name_, which is why the name is copied first.
    CloseSource();
    Log(name.empty() ? u"Execute: " + MessageOf(e)
                     : u"external file \"" + name + u"\": " + MessageOf(e));
    return 0;
  }
  if (got < 1) return 0;
  const int32_t samples = std::min(got * samples_per_block_, kSoundReaderBlockSamples);
  // The ring carries bare pointers without a length, so a short last block is padded with silence;
  // otherwise old contents of the pool block would be heard.
  std::fill(block + samples, block + kSoundReaderBlockSamples, 0.0f);
  return samples;
}

// ==== Sources ==================================================================

void TZUVSoundReader::OpenReader(int32_t code) {
  TSoundReader* reader;
  if (code == kWaveFormatPcm || code == kWaveFormatFloat || code == kWaveFormatExtensible) {
    reader = &pcm_reader_;
  } else if (code == kWaveFormatGsm610) {
    reader = &gsm_reader_;
  } else {
    throw Exception(Format("Not assigned reader for file of audio format %d", code));
  }
  reader->Open(*source_);
  const int32_t spb = reader->SamplesPerBlock();
  // Below 1 the division further down would fail; above a block's size it would give 0 reads per
  // block. reader_ is set only after this test, so a refused format leaves nothing to read from.
  if (spb < 1 || spb > kSoundReaderBlockSamples) {
    reader->Close();
    throw Exception(Format("Unknown data conversion format: %d samples per block", spb));
  }
  reader_ = reader;
  samples_per_block_ = spb;
  reads_per_block_ = kSoundReaderBlockSamples / spb;
}

// Returns true when the file is ready to read, and false when the check refused it, with code and
// rate telling why. On an exception the file may still be open, so the caller has to call
// CloseSource.
bool TZUVSoundReader::OpenFileSource(const std::u16string& name, const std::string& system_name,
                                     int32_t& code, int32_t& rate) {
  code = 0;
  rate = 0;
  file_stream_ = seams_.OpenFile(system_name);
  source_ = file_stream_.get();
  code = CheckExternalSoundFile(*source_, system_.AudioFilesConvert, rate);
  if (code != kWaveFormatPcm && code != kWaveFormatFloat && code != kWaveFormatExtensible &&
      code != kWaveFormatGsm610) {
    CloseSource();
    return false;
  }
  // The check has read from the stream, and the reader needs it from the start.
  source_->SetPosition(0);
  OpenReader(code);
  // Set for files only; ReadBlock tells a file from a built-in sound by whether this name is
  // empty.
  source_name_ = name;
  return true;
}

void TZUVSoundReader::StartServiceSound(TZUVServiceSound sound, bool quiet) {
  if (sound >= kServiceSoundCount) throw Exception("unknown internal sound format");
  CloseSource();
  std::u16string candidate;
  // Order of choice: the name set at run time for these two sounds, then the configured name, then
  // the built-in sound.
  if (sound == csnd_RadioEOT) candidate = TrimU(RogerSoundFile());
  if (sound == csnd_Connect) candidate = TrimU(ConnectSoundFile());
  if (candidate.empty()) candidate = TrimU(sounds_.SoundFileNames[sound]);

  bool from_file = false;
  std::u16string path;
  if (!candidate.empty()) {
    path = ComposeSoundPath(candidate);
    std::u16string text;
    std::string system_name;
    if (!NameToSystem(path, system_name)) {
      text = u"external file \"" + path + u"\": invalid name of file";
    } else if (!FileExists(system_name)) {
      text = CheckExternalSoundFileText(kSoundCheckNotFound, path, 0);
    } else {
      // Any failure to start the file falls back to the built-in sound.
      try {
        int32_t code;
        int32_t rate;
        from_file = OpenFileSource(path, system_name, code, rate);
        if (!from_file) text = CheckExternalSoundFileText(code, path, rate);
      } catch (const std::exception& e) {
        CloseSource();
        text = u"external file \"" + path + u"\": " + MessageOf(e);
      }
    }
    if (!from_file && !quiet) Log(text + u": use [" + MsgInternal() + u"]");
  }
  {
    // Stored before OnServiceSoundStarted, so the handler can already ask SoundFilePath which file
    // is playing.
    std::lock_guard<std::mutex> hold(names_lock_);
    played_path_[sound] = from_file ? path : std::u16string();
  }
  if (!from_file) {
    CloseSource();
    // Several service sounds share one built-in stream, so it may stand anywhere after earlier
    // use. It is rewound before the check and again before the reader opens it.
    TMappedMemoryStream& builtin = *builtin_[kBuiltinOf[sound]];
    builtin.SetPosition(0);
    int32_t rate;
    const int32_t code = CheckExternalSoundFile(builtin, system_.AudioFilesConvert, rate);
    if (code == 0) throw Exception("unknown sound file format");
    source_ = &builtin;
    builtin.SetPosition(0);
    OpenReader(code);
  }
  // Runs before any block is read. If the handler raises, RunCommand ends the sequence.
  if (!quiet && events_.OnServiceSoundStarted) events_.OnServiceSoundStarted(sound);
}

bool TZUVSoundReader::StartNextExternalFile() {
  // Drops the finished file first, then tries names until one starts. Unusable names are logged
  // and skipped; false means that the queue is empty and no source is open.
  CloseSource();
  std::u16string name;
  while (play_files_.Pop(name)) {
    std::string system_name;
    if (HasControlChar(name) || !NameToSystem(name, system_name)) {
      Log(u"external file: \"" + EscapeControlChars(name) + u"\": invalid name of file");
      continue;
    }
    {
      // A trial opening that yields the system's error text for the log; its scope ends before the
      // real opening.
      TUntypedFile test;
      const int32_t error = ResetFileModeCode(test, fmOpenRead | fmShareDenyWrite, system_name);
      if (error != 0) {
        Log(u"external file \"" + name + u"\": " + SystemToUnicode(SysErrorText(error)));
        continue;
      }
    }
    int32_t code = 0;
    int32_t rate = 0;
    bool started;
    try {
      started = OpenFileSource(name, system_name, code, rate);
    } catch (const std::exception& e) {
      // Vanished since the test, or a reader that refuses what the check
      // let pass: the next name.
      CloseSource();
      Log(u"external file \"" + name + u"\": " + MessageOf(e));
      continue;
    }
    if (!started) {
      switch (code) {
        case kSoundCheckRateIncorrect:
        case kSoundCheckRateTooBig:
        case kSoundCheckRateTooSmall:
        case kSoundCheckNotMono:
        case kSoundCheckNot8000:
          Log(CheckExternalSoundFileText(code, name, rate));
          break;
        default:
          Log(u"external file \"" + name + u"\": unknown format");
          break;
      }
      continue;
    }
    state_.store(srs_ExternalFiles, std::memory_order_release);
    if (events_.OnExternalFileStarted) {
      // Queued before the event, so the handler finds the name. Without a handler nothing is
      // queued, since no event would prompt anyone to take it.
      started_files_.Push(name);
      events_.OnExternalFileStarted();
    }
    return true;
  }
  return false;
}

void TZUVSoundReader::CloseSource() {
  // The readers work on the stream, so they are closed before file_stream_ is destroyed at the
  // end. A built-in stream is merely let go, as builtin_ owns it. Calls with nothing open are
  // normal.
  pcm_reader_.Close();
  gsm_reader_.Close();
  source_ = nullptr;
  reader_ = nullptr;
  source_name_.clear();
  file_stream_.reset();
}

// ==== Sequences and the output ==================================================

void TZUVSoundReader::BeginSequence() {
  // Closes a sequence that is still open, so its OnPlayFinished comes before the new one begins.
  EndSequence();
  sequence_open_ = true;
}

void TZUVSoundReader::EndSequence() {
  if (!sequence_open_) return;
  // Cleared before the handler runs, so a handler that raises does not cause a second event for
  // the same sequence.
  sequence_open_ = false;
  if (events_.OnPlayFinished) events_.OnPlayFinished();
}

void TZUVSoundReader::ReturnOutput() {
  pool_.FreeList.TransferFrom(output_);
}

void TZUVSoundReader::ResetOutput() {
  // paused_ is not touched here: a service sound started during a pause waits for the resume,
  // while a stop lifts the pause.
  ReturnOutput();
  state_.store(srs_Idle, std::memory_order_release);
  output_full_.store(false, std::memory_order_release);
  play_files_.Clear();
  started_files_.Clear();
  CloseSource();
}

void TZUVSoundReader::StopPlaying(uint64_t stop_no) {
  state_.store(srs_Idle, std::memory_order_release);
  play_files_.Clear();
  started_files_.Clear();
  paused_.store(false, std::memory_order_release);
  output_full_.store(false, std::memory_order_release);
  CloseSource();
  // Emptied before SignalStop, so the released StopSound caller does not get blocks of the stopped
  // source.
  ReturnOutput();
  try {
    EndSequence();
  } catch (...) {
    // Signalled even when the handler raises; otherwise StopSound would wait out its full time.
    SignalStop(stop_no);
    throw;
  }
  SignalStop(stop_no);
}

void TZUVSoundReader::SignalStop(uint64_t stop_no) {
  {
    std::lock_guard<std::mutex> hold(stop_lock_);
    // The number never goes down, so a waiter that was released stays released.
    if (stop_no > stops_done_) stops_done_ = stop_no;
  }
  stop_done_.notify_all();
}

void TZUVSoundReader::FinishPlaying() {
  // The ring is not emptied at a normal end; the event reminds the engine of the tail still in it.
  // OnPlayFinished can therefore come before the last blocks are taken.
  if (output_.Count() > 0 && events_.OnBlocksReady) events_.OnBlocksReady();
  state_.store(srs_Idle, std::memory_order_release);
  CloseSource();
  EndSequence();
}

void TZUVSoundReader::Sleep(int32_t timeout_ms) {
  // Called before the wait, so the hook sees the timeout of each wait about to begin.
  if (seams_.OnWait) seams_.OnWait(timeout_ms);
  waiter_->Wait(timeout_ms);
}

void TZUVSoundReader::Log(const std::u16string& text) {
  if (events_.OnLog) events_.OnLog(text);
}
