// Process-level services of the front end: the write probes of the start-up
// checks, closing inherited descriptors, the hard-kill request of the
// runner, the stop-signal flag, the 18-byte start-status record that a
// daemon sends through a pipe to the process that started it, and the PID
// file with its atomic, exclusive write and its reader. The main program
// calls them at fixed points of its start-up and run; all run on the main
// thread except the hard-kill and stop-signal flags, which any thread may
// use.
//
// File names are UTF-16 and are converted to the system charset just before
// they reach the system; error texts are the system's texts for the error.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/time/obx_datetime.h"

// ---- Write probes.

// Whether a file can be made and written beside path (in path's directory;
// "." when path has none): a new file of a unique hidden name is created
// there (exclusively, never through a link), reopened without following a
// link, given one byte, closed and deleted. So a link or a file planted
// under any fixed name is never followed, truncated or removed. False with
// error_text the system's text of the failed step.
bool CheckDirWritable(const std::u16string& path, std::u16string& error_text);

// Whether a directory can be made inside directory: a uniquely named
// directory with the prefix "CCD" is created and removed again (a failed
// removal is ignored). False with error_text the system's text.
bool CheckWorkDirWritable(const std::u16string& directory, std::u16string& error_text);

// ---- Descriptors.

// Closes every open descriptor from 3 to 1023 (inherited from whoever
// started the program), except keep1 and keep2 (a negative one keeps
// nothing). Start-up only, before any thread exists.
void CloseInheritedFilesExcept(int keep1, int keep2);
void CloseInheritedFiles();

// ---- Hard kill: the runner asks for it when its engine thread cannot be
// stopped; after the runner has returned, the main program kills itself.

// Sets the request; any thread.
void RequestHardKill();
// Whether it was requested since the last reset; any thread.
bool HardKillRequested();
// Clears the request (start-up).
void ResetHardKillRequest();

// ---- Stop signal: set when SIGINT or SIGTERM asked the daemon to end, so
// that the main program tells a requested end from an engine that ended by
// itself (exit code 7).

// Sets the flag; async-signal-safe, any thread.
void NoteStopSignal();
// Whether a stop signal was seen since the last reset; any thread.
bool StopSignalSeen();
// Clears the flag (start-up).
void ResetStopSignal();

// ---- Signals. The handlers do nothing but record what arrived: they set
// atomic flags (the stop signal with its number, the log-reopen request)
// and write 1 to a non-blocking, close-on-exec eventfd, the wake
// descriptor, all of which is safe in signal context. The main thread
// watches the wake descriptor in its waits (the runner's PumpEvents) and
// carries the requests out there (DeliverSignals in the main program): the
// runner's Terminate with SignalName of the signal, its ReopenLog. A stop
// that arrives before the runner exists stays pending until it does. The
// signal mask is never changed, so programs started later inherit nothing
// unusual.
//
// SIGCHLD keeps its default action (it is set to it explicitly): ignoring
// it would make the kernel reap every child itself, and whoever starts a
// child reaps it (a wait for one child's exit code relies on this).

// What SIGHUP does.
enum TZUVHangupAction : uint8_t {
  hup_Default = 0,  // the system's default (the process ends)
  hup_Nothing = 1,  // handled and nothing happens (the daemon survives it)
  hup_Stop = 2,     // a stop signal like SIGINT and SIGTERM
};

// Installs the handlers: SIGINT and SIGTERM stop, and so does every other
// catchable signal whose default action ends the process (SIGQUIT, SIGALRM,
// SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO, SIGXCPU, SIGRTMIN..SIGRTMAX),
// so none of them leaves a radio line keyed; reopen_signal (0: none) asks
// for a log reopen and the other user signal is caught and only reported
// (TakeOtherUserSignal); SIGXFSZ is caught and does nothing (an oversized
// write fails with EFBIG); SIGHUP as hangup says; SIGPIPE is ignored;
// SIGCHLD gets its default action. The crash signals are left to
// InstallCrashRelease (radio). The wake descriptor is created on the first call
// and kept for the life of the process. Raises Exception with the system's
// text when the descriptor or a handler cannot be set up. Main thread,
// before other threads exist.
void InstallSignalHandlers(int reopen_signal, TZUVHangupAction hangup);
// Catches SIGXFSZ as InstallSignalHandlers does, on its own: the main
// program calls it first thing, before any file is written, so that a write
// past the file-size limit (RLIMIT_FSIZE) fails with EFBIG and is reported
// by whoever wrote, at start-up too, instead of ending the process. False
// when the handler could not be set.
bool InstallFileSizeSignalHandler();
// The signal number that ReopenLogSignal names (SIGUSR1 or SIGUSR2).
int ReopenSignalNumber(TZUVReopenLogSignal signal);
// The wake descriptor: readable once a handled signal arrived (-1 before
// InstallSignalHandlers).
int SignalWakeDescriptor();
// Reads the wake descriptor empty; it stays readable otherwise.
void ClearSignalWake();
// The first stop signal that arrived since the last call (0: none); the
// request is taken. StopSignalSeen stays set.
int32_t TakeStopSignal();
// Whether a stop signal waits for TakeStopSignal.
bool StopSignalPending();
// Whether a log reopen was asked for since the last call; the request is
// taken.
bool TakeReopenRequest();
// The user signal other than the reopen signal, when it arrived since the
// last call (0: none); the record is taken.
int32_t TakeOtherUserSignal();
// The name of a signal: the first entry of the program's table with that
// number ("SIGTERM" for 15), else "Signal #" and the number.
std::u16string SignalName(int32_t signal);

// ---- Start-status record: the daemon's proof of life, written in one
// piece to the pipe that its starting process reads.

constexpr uint32_t kStartStatusMagic = 0xA94B32E1;
constexpr uint16_t kStartStatusCrcInit = 0xB745;
constexpr int32_t kStartStatusSize = 18;

// Packed, little-endian, exactly as it travels.
#pragma pack(push, 1)
struct TZUVStartStatus {
  uint32_t Magic;
  TDateTime DateTime;  // local time when built
  uint32_t Pid;
  uint16_t Crc;  // Crc16(kStartStatusCrcInit) of the 16 bytes before it
};
#pragma pack(pop)
static_assert(sizeof(TZUVStartStatus) == kStartStatusSize);

// Fills the record with the magic, the current local time, pid and the CRC.
void BuildStartStatus(TZUVStartStatus& record, uint32_t pid);
// True when the stored CRC is the CRC of the 16 bytes before it (the magic
// is covered by the CRC and not compared by itself).
bool CheckStartStatus(const TZUVStartStatus& record);

// Results of ReadStartStatus.
enum TZUVStartStatusResult : uint8_t {
  ssr_OK = 0,           // a good record; pid set
  ssr_Interrupted = 1,  // the wait was woken
  ssr_TimedOut = 2,     // nothing readable within the time-out
  ssr_EndOfFile = 3,    // every write end closed without a byte
  ssr_Wrong = 4,        // see error_code
};

// Waits at most timeout_ms (a negative value: without limit) on an eventfd
// waiter for the read end fd to become readable, then reads up to 18 bytes
// in one read. ssr_Wrong sets error_code: the waiter's or the read's errno,
// or 22 (EINVAL) for fewer than 18 bytes or a CRC mismatch. The descriptor
// is unregistered and the waiter freed in every case; fd stays open.
TZUVStartStatusResult ReadStartStatus(int fd, int32_t timeout_ms, int32_t& pid,
                                      int32_t& error_code);

// ---- PID file: the PID in decimal and a line feed, mode 0644, owned by
// the process that wrote it.

// Another process holds the PID file: it names a running daemon of this
// program. The message is "ZUV client already running? (check <file>)".
class EPidFileExists : public Exception {
 public:
  using Exception::Exception;
};

// Writes "<pid>\n" to a new temporary file beside the name (file name +
// "-XXXXXX.tmp"), makes it mode 0644 whatever the umask, fsyncs it, then
// publishes it: linked to the name when there is no file there (exclusive:
// of two starts only one wins), or renamed over a file that names no
// running daemon (see PidIsRunningDaemon). The name is never deleted first,
// so a reader sees the old or the new content, never none or a part. The
// temporary name is removed in every case. When umask is >= 0 the process
// umask is that value while the procedure runs. Raises EPidFileExists when
// the file names another running daemon, Exception "Creating temporary file
// error [%d]: %s", "Writing temporary file error [%d]: %s", "Linking
// temporary file error [%d]: %s" or "Renaming temporary file error [%d]:
// %s" otherwise.
void WritePidFile(const std::u16string& file_name, int32_t pid, int32_t umask = -1);

// Reads the PID file: true with pid for a file holding a valid PID (see
// ParsePidFileText), false for any other content. Raises Exception with the
// system's text when the file cannot be opened or read. With require_safe,
// a file that is not a regular file or is writable by group or others
// raises Exception "unsafe owner or mode" instead, and so does one owned by
// neither the caller nor root unless it names a running daemon (see
// PidIsRunningDaemon) whose real or saved user is the file's owner: such a
// file must not choose a process its owner could not signal.
bool ReadPidFile(const std::u16string& file_name, int32_t& pid, bool require_safe = false);

// The PID-file text rule: of the bytes, only the first 20 count; the text
// ends at the first NUL, LF or CR; it is trimmed of bytes up to 32 and must
// then be a decimal 32-bit integer of at least 1. Never raises.
bool ParsePidFileText(const char* bytes, int32_t length, int32_t& pid);

// Whether pid is a running process of this program: it exists and its
// executable is the one this process runs (/proc/<pid>/exe against
// /proc/self/exe; a " (deleted)" suffix left by an upgrade is ignored). A
// process that may not be inspected counts as running. The calling process
// itself and a pid below 1 never count.
bool PidIsRunningDaemon(int32_t pid);

// ---- Daemonization.

// Descriptors 0, 1 and 2 onto /dev/null: read on 0, append on 1 and 2.
// False when /dev/null cannot be opened or a dup2 fails.
bool RedirectStdioToNull();

// How long the starting process waits for the daemon's record.
constexpr int32_t kDaemonStartTimeoutMs = 6000;

// What Daemonize leaves to the process that returns from it.
struct TZUVDaemonStart {
  // True in the daemon (the second child), false in the starting process.
  bool IsDaemon = false;
  // The daemon: the write end of the start-status pipe (close-on-exec),
  // for SendStartStatus.
  int WriteFd = -1;
  // The starting process: the daemon's PID from its record.
  int32_t Pid = 0;
};

// Turns the process into a detached daemon while the calling process waits
// for its proof of life. Single-threaded callers only; standard output must
// be flushed before (fork copies what is buffered).
// - The pipe: "Creating PID pipes: " + system text raises EZUVHaltException
//   with exit code 23; a failed fork raises Exception "Fork error [e]: " +
//   system text.
// - The first child makes a new session, closes every inherited descriptor
//   but the pipe's ends, puts standard input, output and error on /dev/null,
//   forks the daemon and ends with _exit(0) (no exit handlers, no stdio
//   flush of what fork copied).
// - The daemon closes the read end and returns (IsDaemon true, WriteFd).
// - The starting process closes the write end, waits at most timeout_ms for
//   the record, reaps the first child and returns the PID; otherwise it
//   raises EZUVHaltException with exit code 22: "Daemonization was
//   interrupted", "Daemon start timed out", "Daemonization error: daemon did
//   not start" (every write end closed without a record) or "Daemonization
//   error: wrong pid" (a short or damaged record, a failed read).
void Daemonize(TZUVDaemonStart& start, int32_t timeout_ms = kDaemonStartTimeoutMs);

// The daemon's record with pid, written to fd in one write; true when all
// 18 bytes went. The descriptor stays open.
bool SendStartStatus(int fd, int32_t pid);

// The starting process's report: the version, " [" + configuration file +
// "] started as daemon with PID=" + pid + " [" + PID file + "]".
std::u16string FormatDaemonStarted(const std::u16string& config_file, int32_t pid,
                                   const std::u16string& pid_file);

// ---- Test hook (compiled in with ZUV_TEST_HOOKS; otherwise it does
// nothing). With the environment variable ZUV_TEST_DELAY_STEP="<step>:<ms>",
// the start-up step of that name waits before it goes on: until ms have
// passed, a stop signal is pending, or, when ZUV_TEST_DELAY_MARK names a
// file, that file (created when the wait begins, holding the step's name, a
// blank and the process's PID) has been removed. Steps: "runner" (before the runner is created),
// "daemon-pidcheck" (the daemon's own PID-file check), "start-status" (the
// daemon's record, after its PID file is written).
void TestDelayStep(const char* step);
// With ZUV_TEST_CRASH_ON_REOPEN="SIGSEGV" (a write through a null pointer)
// or "SIGABRT" (abort), a log-reopen request crashes the process that way
// on the main thread: the crash release is tested on the real program.
void TestCrashOnReopen();
