// The sound player: a thread that turns sound sources into 40-ms blocks of
// 320 float samples at 8000 Hz (16-bit scale) for the engine. It plays one
// service sound (the file configured in [Sounds], an override file for the
// connect and roger sounds, or a sound built into the program) or a sequence
// of external WAV files queued by the engine (hour and informer
// announcements, files named through the command channel).
//
// What it owns: a PCM and a GSM reader, the three built-in streams, the
// stream of the file being played, a command queue, two name queues and a
// bounded output ring of pool blocks (75, marks at 19 and 56).
//
// How it sleeps and wakes: the thread sleeps on its waiter; every command
// wakes it, and so does the engine taking blocks below the output's low
// mark. It reads while a source plays, the output is not full, the feed is
// not paused and the pool has at least 375 free blocks; otherwise it sleeps
// (200 ms when only the pool or the output ring holds it back).
//
// How others drive it: the engine thread calls the public operations; the
// callbacks run on the player's thread, only when set, and must only post.
// Every accepted sequence (a service sound, or one PlayQueuedFiles run that
// finds the player not already playing files) ends with exactly one
// OnPlayFinished: at its end, when nothing of it could be played, and when
// StopSound, a new service sound or a new run of files ends it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_stream.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_wave_file_pcm.h"
#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_fifo_ts.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/waiters/obx_waiter2_linux.h"

// Geometry of the output ring and of a pass.
constexpr int32_t kSoundReaderOutputCapacity = 75;
constexpr int32_t kSoundReaderOutputParts = 4;
constexpr int32_t kSoundReaderBlocksPerPass = 5;
// Free pool blocks the player leaves to the speech paths.
constexpr int32_t kSoundReaderPoolReserve = 375;
// Pause while the pool or the output ring holds the player back, ms.
constexpr int32_t kSoundReaderGuardWaitMs = 200;
// Longest wait of StopSound, ms.
constexpr int32_t kSoundReaderStopWaitMs = 1000;
// Samples of one output block (40 ms at 8000 Hz).
constexpr int32_t kSoundReaderBlockSamples = 320;
// Commands popped per pass at most.
constexpr int32_t kSoundReaderCommandsPerPass = 32;

// States of the player.
enum TZUVSoundReaderState : uint8_t {
  srs_Idle = 0,
  srs_ServiceSound = 1,
  srs_ExternalFiles = 2,
};

// What the player reports; each runs on the player's thread when set.
struct TZUVSoundReaderEvents {
  std::function<void()> OnExternalFileStarted;            // a queued file started
  std::function<void()> OnBlocksReady;                    // blocks were added to the output
  std::function<void()> OnPlayFinished;                   // the sequence ended
  std::function<void(const std::u16string& text)> OnLog;  // an error text
  std::function<void(TZUVServiceSound sound)> OnServiceSoundStarted;
};

// Replaceable parts for tests.
struct TZUVSoundReaderSeams {
  // Opens a sound file (name in the system charset) for reading; raises
  // the file layer's exception when it cannot. Empty: a TZUVFileStream
  // opened for reading, deny write.
  std::function<std::unique_ptr<TStream>(const std::string& name)> OpenFile;
  // Told on the player's thread before each of its sleeps, with the time-out
  // (-1 without limit), so a test knows when the player has settled.
  std::function<void(int32_t timeout_ms)> OnWait;
};

class TZUVSoundReader {
 public:
  // The pool's blocks must hold 320 floats (else Exception). The settings
  // are copied. The thread starts here and sleeps until the first command.
  TZUVSoundReader(TObxPoolBuffers& pool, const TZUVSystemParameters& system,
                  const TZUVSoundsParams& sounds, TZUVSoundReaderEvents events,
                  TZUVSoundReaderSeams seams = TZUVSoundReaderSeams());
  // Terminates and joins the thread (a read in progress is aborted), then
  // frees everything; every block of the output ring is back in the pool.
  ~TZUVSoundReader();
  TZUVSoundReader(const TZUVSoundReader&) = delete;
  TZUVSoundReader& operator=(const TZUVSoundReader&) = delete;

  // Asks the thread to end and wakes it. Any thread.
  void TerminateAndWake();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // The [Sounds] enable flag of a sound (false for a value out of range).
  bool IsSoundEnabled(TZUVServiceSound sound) const;
  bool IsSoundDisabled(TZUVServiceSound sound) const { return !IsSoundEnabled(sound); }

  // Plays a service sound, ending whatever plays. quiet: no log line of a
  // bad file and no OnServiceSoundStarted.
  void PlayServiceSound(TZUVServiceSound sound, bool quiet);
  // Queues the name of an external file (no wake); PlayQueuedFiles starts
  // the queued files unless files are already playing.
  void QueueFile(const std::u16string& name);
  int32_t QueuedFileCount() const;
  void PlayQueuedFiles();
  // The next name of a file whose playing has started; false when none.
  bool PopStartedExternalFile(std::u16string& name);

  // Pauses the reading (no wake) and resumes it.
  void PauseFeed();
  void ResumeFeed();

  // Ends what plays: a read in progress returns at once, the output ring
  // is emptied. Returns when the thread has carried out this stop, or after
  // 1000 ms. When it returns, no block of the stopped source is in the
  // output ring, and none enters it later (also after the time-out).
  void StopSound();

  // Blocks in the output ring, and up to max of them taken out (crossing
  // the low mark wakes the player). The caller owns the blocks it takes
  // and returns them to the pool.
  int32_t BlockCount() const;
  int32_t TakeBlocks(void** blocks, int32_t max);

  // The composed path of the file the last start of sound was played from;
  // empty when it came from the built-in sound or never started.
  std::u16string SoundFilePath(TZUVServiceSound sound) const;
  // The full path of a sound file name: resolved against the sounds
  // directory ([Sounds] SoundsDir, "sounds" when empty), itself resolved
  // against the [System] base directory; an absolute name stays.
  std::u16string ComposeSoundPath(const std::u16string& file) const;

  // Override files for csnd_Connect and csnd_RadioEOT (empty: none),
  // written by the engine before it asks for the sound. Any thread.
  void SetConnectSoundFile(const std::u16string& file);
  void SetRogerSoundFile(const std::u16string& file);
  std::u16string ConnectSoundFile() const;
  std::u16string RogerSoundFile() const;

  // For tests and the engine's status: the state and the pool.
  TZUVSoundReaderState State() const { return state_.load(std::memory_order_acquire); }
  TObxPoolBuffers& Pool() const { return pool_; }

 private:
  enum TCommand : uint8_t { cmd_Stop = 0, cmd_Resume = 1, cmd_PlayFiles = 2, cmd_Service = 3 };

  void Execute();
  void Pass();
  void RunCommand(uintptr_t item);
  // Fills up to kSoundReaderBlocksPerPass blocks from the current source.
  void FillBlocks();
  // Reads one block; the number of floats filled, 0 when the source ended.
  int32_t ReadBlock(float* block);

  void StartServiceSound(TZUVServiceSound sound, bool quiet);
  // Opens path's file as the source with its reader; raises on any
  // failure, the source then closed. code: the check's answer when below 1.
  bool OpenFileSource(const std::u16string& name, const std::string& system_name, int32_t& code,
                      int32_t& rate);
  bool StartNextExternalFile();
  void OpenReader(int32_t code);

  // A stop was asked for that the thread has not carried out yet.
  bool StopPending() const;
  void BeginSequence();
  void EndSequence();
  void ResetOutput();
  void StopPlaying(uint64_t stop_no);
  void SignalStop(uint64_t stop_no);
  void CloseSource();
  void FinishPlaying();
  void ReturnOutput();
  void PushCommand(uintptr_t item);
  void Sleep(int32_t timeout_ms);
  void Log(const std::u16string& text);

  static void OnOutputLow(void* self);
  static void OnOutputHigh(void* self);

  TObxPoolBuffers& pool_;
  const TZUVSystemParameters system_;
  const TZUVSoundsParams sounds_;
  const TZUVSoundReaderEvents events_;
  TZUVSoundReaderSeams seams_;

  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  TWaveFilePcm pcm_reader_;
  TWaveFileGsm gsm_reader_;
  std::array<std::unique_ptr<TMappedMemoryStream>, 3> builtin_;
  TFifoStringThreadSafeU play_files_;
  TFifoStringThreadSafeU started_files_;
  TObxBufferPtr output_;
  // Commands as values: code in bits 0-7, a in 8-15, b in 16-23, the stop
  // number in the bits above.
  TFifoThreadSafe commands_;

  // The player thread's own.
  std::unique_ptr<TStream> file_stream_;
  TStream* source_ = nullptr;
  TSoundReader* reader_ = nullptr;
  std::u16string source_name_;  // the file's name for log lines; empty: built in
  int32_t samples_per_block_ = 1;
  int32_t reads_per_block_ = kSoundReaderBlockSamples;
  bool sequence_open_ = false;

  std::atomic<TZUVSoundReaderState> state_{srs_Idle};
  std::atomic<bool> paused_{false};
  std::atomic<bool> output_full_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};

  // The override names, and what each sound was last played from.
  mutable std::mutex names_lock_;
  std::u16string connect_file_;
  std::u16string roger_file_;
  std::array<std::u16string, TZUVEnumCount<TZUVServiceSound>::Value> played_path_;

  // Stops: StopSound queues command 0 with the next number and only then
  // publishes the number in stops_asked_ (both under stop_lock_), so the
  // thread that sees a stop pending finds its command in the queue. The
  // thread writes stops_done_ under stop_lock_ and signals stop_done_.
  // Lock order: stop_lock_, then the command FIFO's own lock; names_lock_
  // is never held with another.
  std::mutex stop_lock_;
  std::condition_variable stop_done_;
  std::atomic<uint64_t> stops_asked_{0};
  uint64_t stops_done_ = 0;

  std::thread thread_;  // last: started when everything above is ready
};
