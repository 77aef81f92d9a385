// The executor thread TZUVExecutorProcess: runs the programs whose output
// the engine needs (the HOURS, INFORMER and CONNECT scripts), one job at a
// time, and hands the names they print back through a thread-safe FIFO.
// The engine owns one (through TZUVExecutorPort) and calls StartJob,
// Cancel, PopLine and JobActive from its own thread; the executor reports
// through three events on its own thread.
//
// A job: two new empty files "fi..." (input) and "fo..." (output) are made
// in the job's temporary directory, which is also the child's current
// directory; the program gets, in this order, the input path, the output
// path, the configuration file path, the daemon's process ID, the first
// and (when not empty) the second argument. When it has ended, the output
// file is read: a UTF-8 byte-order mark at its start is dropped, each line
// is trimmed, empty lines and lines beginning with '#' or ';' are skipped,
// the others are names. Both files are erased in every case.
//
// How it sleeps and stops (the thread alone signals and reaps its child):
// - The child runs in a process group of its own and is watched through a
//   pidfd registered with the executor's waiter, so the thread sleeps
//   until the child ends, a request wakes it or the job's time limit
//   (JobTimeoutMs) passes; it never blocks in a wait for the child.
// - Cancel, Terminate and the time limit stop the job: SIGTERM to the
//   group, at most KillGraceMs for the program to end, then SIGKILL to
//   whatever is left of the group; the child is reaped and its output
//   discarded. Only the time limit is reported ("Time-out of " + the
//   quoted program). So Terminate ends the thread within about
//   KillGraceMs even while a script hangs.
// - The group is signalled while its leader is not yet reaped, so the
//   group's number cannot have passed to an unrelated process.
//
// Readings decided here:
// - The job's temporary directory (SetTempDir: the kind's ExtTempDir or the
//   temporary directory, set by the engine before StartJob) holds the two
//   files and is the child's current directory; empty means the system's
//   temporary directory (GetTempDirectory).
// - Output is outside data: at most kExecutorMaxOutputBytes of the file
//   and kExecutorMaxNames names are taken; when there was more, the rest is
//   ignored (a line cut by the byte limit included) and one error names
//   the program. A line that is not valid UTF-8 is taken as Latin-1, so no
//   name is cut short.
// - A job is pending from StartJob until the thread takes it, then busy
//   until its lines are in the FIFO (or discarded); JobActive covers both.
//   StartJob raises "Busy" while a job is pending or busy, so no job is
//   ever overwritten; it empties the FIFO of the previous job's lines.
//   Cancel drops a pending job and stops a busy one.
// - The engine reads a job's names once JobActive() is false: they are all
//   in the FIFO by then (OnDone fires just before).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/obx_fifo_string_u_ts.h"
#include "foundation/waiters/obx_waiter2_linux.h"

// The times of the engine's scripts and sounds in one place; tests shorten
// them. Not configuration keys.
struct TZUVScriptTimes {
  // A sound with no word from the player for this long is given up (engine).
  uint32_t SoundPendingMs = 2000;
  // A sequence whose first file has ended waits this long for its job's
  // output (engine).
  uint32_t OutputGraceMs = 2000;
  // A job still running after this long is stopped (executor).
  uint32_t JobTimeoutMs = 30000;
  // From SIGTERM to SIGKILL when a job is stopped (executor).
  uint32_t KillGraceMs = 1000;
};

// The most names taken from one output file, and the most bytes read.
constexpr int32_t kExecutorMaxNames = 256;
constexpr int32_t kExecutorMaxOutputBytes = 65536;
// Blocks of the output FIFO.
constexpr int32_t kExecutorFifoBlock = 32;

// The names of an output file's bytes (see the header). more_follows: the
// file went on past these bytes, so a last line without its line end is
// cut and ignored. Line ends: LF, CR LF or CR. Appends at most
// kExecutorMaxNames names, each trimmed and non-empty; true when anything
// was ignored (names beyond the limit, a cut line, more_follows).
bool ParseExecutorOutput(const uint8_t* data, int32_t size, bool more_follows,
                         std::vector<std::u16string>& names);

// The executor's events, called on its thread, each only when set.
struct TZUVExecutorEvents {
  std::function<void()> OnDone;                        // a job produced names
  std::function<void(const std::u16string&)> OnError;  // a failure text
  std::function<void(const std::u16string&)> OnLog;    // the command line of a job
};

class TZUVExecutorProcess {
 public:
  // The thread starts at once (4-MiB stack). config_path is passed to every
  // job. Raises when the waiter or the thread cannot be made.
  TZUVExecutorProcess(const std::u16string& config_path, TZUVExecutorEvents events,
                      const TZUVScriptTimes& times = TZUVScriptTimes());
  // Terminate, then joins the thread (at most about KillGraceMs while a job
  // runs). Never throws.
  ~TZUVExecutorProcess();
  TZUVExecutorProcess(const TZUVExecutorProcess&) = delete;
  TZUVExecutorProcess& operator=(const TZUVExecutorProcess&) = delete;

  // ---- Any thread (the engine's in the program).
  // The temporary directory of the next jobs.
  void SetTempDir(const std::u16string& dir);
  // Queues a job and wakes the thread; Exception "Busy" while a job is
  // pending or busy. Empties the output FIFO.
  void StartJob(const std::u16string& program, const std::u16string& first,
                const std::u16string& second);
  // Drops a pending job; stops a busy one (its output is discarded).
  void Cancel();
  // The next name of the last job; false when none.
  bool PopLine(std::u16string& line) { return output_.Pop(line); }
  // The thread ends (stopping a running job); no later job runs.
  void Terminate();
  bool JobActive() const;
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Names waiting in the FIFO.
  int64_t LineCount() const { return output_.Count(); }
  // The PID of the running job's program, -1 when none (tests).
  pid_t ChildPid() const { return child_pid_.load(std::memory_order_acquire); }

 private:
  struct TJob {
    std::u16string Program, First, Second, TempDir;
  };
  // How a job's wait ended.
  enum class TEnd { Exited, Cancelled, Terminated, TimedOut };

  static void* ThreadEntry(void* self);
  void Execute();
  void MainLoop();
  // Takes the pending job into job; false when none.
  bool TakeJob(TJob& job);
  // Runs one job; true when it produced names.
  bool RunScript(const TJob& job);
  TEnd WaitChild(pid_t pid);
  void StopChild(pid_t pid);
  // One sleep on the waiter (the pidfd registered) of at most ms.
  void Sleep(uint32_t ms);
  void ReadOutput(const std::string& path, const std::u16string& program);
  void Error(const std::u16string& text);

  const std::u16string config_path_;
  const TZUVExecutorEvents events_;
  const TZUVScriptTimes times_;

  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  TFifoStringThreadSafeU output_{kExecutorFifoBlock};

  // The job texts and the pending, busy and cancel flags (a leaf lock).
  mutable std::mutex lock_;
  TJob next_;
  std::u16string temp_dir_;
  bool pending_ = false;
  bool busy_ = false;
  bool cancel_ = false;
  std::atomic<bool> terminated_{false};

  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<pid_t> child_pid_{-1};
  pthread_t thread_{};
  bool joined_ = false;
};
