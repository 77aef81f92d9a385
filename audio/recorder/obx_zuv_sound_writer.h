// The recorder thread: records the traffic into WAV files (16-bit PCM, mono,
// 8000 Hz), speech received from the server ("S" files) and speech sent
// from the radio ("R" files), each transmission into files of its own,
// named by local date and time and sorted into dated subdirectories. After
// each file an optional finishing script runs with the file's particulars.
//
// How others drive it: the protocol thread prepares, approves and feeds
// recordings through TZUVProtocolRecorder; the engine discards and finishes
// them and stops the thread. Every operation may be called from any thread,
// also before Start: it only queues a command item into the thread-safe
// command queue (and wakes the thread), so requests made before the thread
// runs are carried out in order once it runs. Wrong directions and
// oversized blocks raise in the caller's thread; everything else is
// reported later through OnError.
//
// The thread sleeps on its waiter, takes the commands one by one and runs
// each inside its own guard. States: idle, prepared (audio is held back
// until the transmission is approved or discarded), approved (a file is
// being written). The recorder thread alone touches the held audio, the
// file and the state; other threads read only atomics and the two texts
// under texts_lock_.
//
// Files: created new (O_EXCL, never following a link); when the stamped
// name exists, "_2" .. "_99" is put before ".wav", so no file is ever
// truncated. Whenever the 32-KiB write buffer goes to disk the two sizes of
// the header are rewritten for the bytes on disk, so a file cut off at any
// moment (crash, power loss) is a valid WAV of all but its last unwritten
// 32 KiB; at close they are rewritten once more, also after a failed final
// write. A recording longer than the maximum time is split: the next file
// is opened with the next block of audio, so a transmission that ends on
// the limit leaves no empty file.
//
// Held audio is capped at the newest 1500 blocks (60 s); the first drop of
// a recording reports "held audio limit reached". When Finish comes, all
// audio still held goes into the closing file.
//
// The finishing script gets, as argument 8, the identifier of the talker
// that was current when the recording was prepared: for received speech
// the talker text, for the station's own transmission its own-id text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer_q.h"
#include "audio/recorder/obx_zuv_sound_writer_t.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/files/obx_buf_writer.h"
#include "foundation/time/obx_datetime.h"
#include "proto/obx_zuv_cli_proto_types.h"

class TWaiter2Base;

// What the recorder needs of the platform's process layer to run its
// finishing script: start a program without waiting for it, and the two
// texts of the program log lines. The engine fills it from its own process
// starter; the recorder calls it on its own thread.
class TZUVSoundWriterProcesses {
 public:
  virtual ~TZUVSoundWriterProcesses() = default;
  // Starts program with the arguments, not waiting: 0 when started, else a
  // failure code with error_text set.
  virtual int32_t RunProcess(const std::u16string& program,
                             const std::vector<std::u16string>& arguments,
                             std::u16string& error_text) = 0;
  // An argument as written into a log line.
  virtual std::u16string QuoteArgument(const std::u16string& text) const = 0;
  // The text of a failed start.
  virtual std::u16string FormatExecError(const std::u16string& program,
                                         const std::u16string& message) const = 0;
};

// Replaceable parts, for tests: the local time and the write routine of
// the file buffer. Empty members take the real ones.
struct TZUVSoundWriterSeams {
  std::function<TDateTime()> Clock;
  TBufWriterWriteProc WriteProc;
};

// The directory of the recordings: dir ("recorder" when empty) without its
// trailing '/', resolved against base_dir, with one '/' at the end.
std::u16string SoundWriterDirectory(const std::u16string& dir, const std::u16string& base_dir);
// The dated subdirectories of a mode, each level ending in '/' (empty for
// fwsm_NONE); any other mode raises Exception "Unknown subdir mode".
std::u16string SoundWriterSubdirs(uint8_t mode, uint16_t year, uint16_t month, uint16_t day);
// The file name: the 17-digit stamp (14 digits for fwff_SHORT), the suffix,
// "_<attempt>" for attempts 2..99, ".wav".
std::u16string SoundWriterFileName(uint8_t format, TDateTime t, const std::u16string& suffix,
                                   int32_t attempt);

class TZUVSoundWriter : public TZUVProtocolRecorder {
 public:
  using TTextEvent = std::function<void(const std::u16string& text)>;

  // Recording states.
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kPrepared = 1;
  static constexpr uint8_t kApproved = 2;

  // Copies what it needs of the settings: [Recorder] (active = Enabled,
  // the allowed directions, directory, modes, the maximum time through
  // ClampMaxRecordTime), [System] BaseDir, LogRecorder and LogExec. The
  // script is resolved against BaseDir. processes is not owned and must
  // outlive the thread; it may be nullptr when no script is configured
  // (else Exception "Recorder script needs a process starter"). The thread
  // does not run before Start.
  TZUVSoundWriter(const TZUVWriterCfgParams& recorder, const TZUVSystemParameters& system,
                  const std::u16string& config_file_name, TZUVSoundWriterProcesses* processes,
                  TZUVSoundWriterSeams seams = {});
  // Stops the thread if it runs (a file being written is completed, script
  // included) and joins it; commands still queued are dropped.
  ~TZUVSoundWriter() override;
  TZUVSoundWriter(const TZUVSoundWriter&) = delete;
  TZUVSoundWriter& operator=(const TZUVSoundWriter&) = delete;

  // Starts the thread; the events must be set before. Once only (else
  // Exception "Recorder thread already started").
  void Start();
  // Any thread: no further command is queued, the thread completes an open
  // file and ends. Queued commands are not carried out.
  void TerminateAndWake();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // [Recorder] Enabled, until TerminateAndWake.
  bool Active() const { return active_.load(std::memory_order_acquire); }

  // ---- TZUVProtocolRecorder; any thread.
  // The allowed directions of [Recorder] Direction (independent of Active).
  bool RecordsReceived() const override { return server_allowed_; }
  bool RecordsOwn() const override { return radio_allowed_; }
  // The talker of the next received-speech recording.
  void SetTalkerText(const std::u16string& text) override;
  // The station's own client id, for its own recordings.
  void SetOwnIdText(const std::u16string& text) override;
  // When active: a direction not allowed (0 without received speech, 1
  // without own speech, any other value) raises Exception "Recording
  // direction not allowed"; otherwise the texts are copied into a queued
  // Prepare. Does not wake the thread: the Approve or Data that follows
  // does. Inactive: nothing.
  void Prepare(uint8_t direction, const std::u16string& band_channel,
               const std::u16string& description, const std::u16string& callsign,
               const std::u16string& city, const std::u16string& country) override;
  // When active: queued, the thread woken. Inactive: nothing.
  void Approve() override;
  // Queues a copy of bytes (up to 3200; below 1 or a null buffer: an empty
  // item) when active. More than 3200 raises Exception "Recorder data
  // block too large" and queues nothing, active or not.
  void WriteData(const void* buffer, int32_t bytes) override;
  // When active: queued, the thread woken. Finish with nothing recorded
  // changes nothing.
  void Finish() override;
  // The held audio of a prepared recording is dropped (a refused
  // transmission); the recording stays prepared.
  void Discard();

  // ---- Events, set before Start; called on the recorder thread, each only
  // when set.
  TTextEvent OnFileWritten;  // a file is complete (when LogRecorder): its display path
  TTextEvent OnError;        // an error text
  TTextEvent OnExec;         // the finishing script started (when LogExec): its command line

  // Commands waiting for the thread (a snapshot, any thread).
  int64_t QueuedCommands() const { return queue_.Count(); }

  // ---- As configured.
  const std::u16string& ScriptPath() const { return script_path_; }
  int32_t MaxSeconds() const { return max_seconds_; }

 private:
  friend class TZUVSoundWriterTestAccess;

  // The current recording's particulars, from its Prepare.
  struct TRecording {
    uint8_t Direction = 0;
    std::u16string BandChannel, Description, Callsign, City, Country, TalkerId;
  };

  void QueueAndWake(TZUVSoundWriterItem* item);
  void Report(const std::u16string& text);
  void ReportException(const std::exception& e, const std::u16string& prefix = std::u16string());

  // ---- Recorder thread.
  void Execute();
  void MainLoop();
  // Carries out one command and releases it unless it was kept.
  void CarryOut(TZUVSoundWriterItem* item);
  void Handle(TZUVSoundWriterItem* item, bool& kept);
  void Hold(TZUVSoundWriterDataItem* item);
  void FlushHeld();
  void WriteHeldItem(TZUVSoundWriterDataItem* item);
  void OpenRecordFile(const std::u16string& suffix);
  void CloseRecordFile();
  // Rewrites the header's sizes for the bytes on disk; 0 or an errno.
  int32_t RewriteSizes();
  void RunScript();
  // Gives up the recording after an unexpected failure: the file is
  // completed, held audio dropped, the state idle.
  void Abandon();
  // Idle, with no held audio.
  void SetIdle();
  bool FileOpen() const { return writer_.Fd >= 0; }

  // Fixed at construction.
  const bool log_recorder_;
  const bool log_exec_;
  const std::u16string config_file_name_;
  const std::u16string script_;       // as configured
  const std::u16string script_path_;  // resolved; empty: no script
  const std::u16string base_dir_;
  const std::u16string record_dir_;
  const uint8_t subdir_mode_;
  const uint8_t name_format_;
  const bool server_allowed_;
  const bool radio_allowed_;
  const int32_t max_seconds_;
  const int64_t max_samples_;
  TZUVSoundWriterProcesses* const processes_;
  std::function<TDateTime()> clock_;

  std::atomic<bool> active_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> carried_out_{0};  // commands handled, for tests
  bool started_ = false;                  // the owner's own flag

  mutable std::mutex texts_lock_;  // guards talker_id_ and own_id_; a leaf lock
  std::u16string talker_id_;
  std::u16string own_id_;

  TZUVSoundWriterSpares spares_;  // outlives both FIFOs (declared first)
  TZUVSoundWriterQueue queue_;
  std::unique_ptr<TWaiter2Base> waiter_;

  // Recorder thread only.
  TZUVSoundWriterDempher held_;
  bool held_limit_reported_ = false;
  uint8_t state_ = kIdle;
  TRecording recording_;
  std::unique_ptr<uint8_t[]> file_buffer_;
  TBufWriter writer_;
  int64_t disk_bytes_ = 0;  // bytes the writer has put into the file
  bool wrote_out_ = false;  // the buffer went to disk since the last look
  std::u16string suffix_;
  std::u16string display_path_;
  std::string file_path_;
  int64_t samples_ = 0;

  std::thread thread_;
};
