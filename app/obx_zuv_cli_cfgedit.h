// The configuration editing commands: getparameter, setparameter,
// clearparameter, delparameter, setauthpass and setmanager read or change
// keys of the configuration file without loading the configuration. The
// main program calls one Cmd... function (or RunConfigEditCommand) on the
// main thread and takes its result as the exit status.
//
// A change never edits the file in place: the file is copied into a work
// directory of a transactional file mover (obx_file_mover, name prefix
// "ZUV", made in the file's own directory), the copy is changed with
// TIniFileUTF8 and saved explicitly, and the mover commits the copy over
// the file. So the file is at every moment wholly old or wholly new, keeps
// its comments, blank lines, order, mode (and owner, as root), and any
// failure leaves it byte for byte as it was. The INI writer drops a
// byte-order mark and the later duplicates of a written key by design.
//
// Edits of one file follow each other: every change holds the file's lock
// (obx_file_lock: an flock on ".<name>.lock" beside the resolved file,
// removed again when released) from before it reads the file until its
// commit, so each change that reports success is in the file, whatever ran
// beside it. The removal of the work trees that killed edits left runs
// under the same lock. A change waits at most kConfigLockWaitMs for it; a
// stop signal (Ctrl-C) ends the wait. Reading (getparameter) takes no lock:
// the file is only ever replaced whole.
//
// Behaviour chosen here beyond the plain one-key edit:
// - The file name is resolved (realpath) before editing, so that a
//   configuration reached through a symbolic link is edited where it lies
//   and the link stays a link.
// - setmanager checks the port first (ParsePort, 1..65535; else "ERROR:
//   Invalid manager port: " + text, exit code 2, nothing written) and writes
//   the address and the port (in plain decimal) on one copy with one commit,
//   so the file never holds the new address with the old port.
//
// Exit codes: 0 success; 2 the INI file cannot be read, parsed or written
// (a value with control characters, a bad section or key name included),
// the commit fails, or setmanager's port is invalid ("ERROR: " + text);
// 3 the file is missing, its lock was not free in time or its wait was
// interrupted, or the copy or the mover cannot be set up ("Error: " +
// text), except for getparameter, whose missing file is 2.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TAnsiUnicodeConverter;
class TFileObserver;
struct TTextFile;

// ---- Operations. File names are UTF-16 and reach the system in the system
// charset; error texts are the exception's message (system charset) as
// UTF-16. Each returns 0 or 2.

// How long a change waits for the lock of its file while another edit of
// it holds it: far longer than edits started together take one after
// another on a busy machine (twenty took up to 1.5 s, and several times that
// under the sanitizers), so that only a holder that is stuck runs it out;
// Ctrl-C ends the wait sooner.
constexpr uint32_t kConfigLockWaitMs = 60000;

// How a change takes its file's lock and reports the clean-up done under
// it.
struct TZUVConfigLocking {
  uint32_t WaitMs = kConfigLockWaitMs;
  // Asked while the lock is busy; true ends the wait (the commands: a
  // pending stop signal).
  std::function<bool()> GiveUp;
  // One line per work tree of a killed edit removed or kept, and per file
  // put back from one (FileMoverLeftoverLines).
  std::function<void(const std::string& line)> OnLeftover;
};

// Reads the key of the section (names as typed; a missing key is an empty
// value) from the existing file, trimmed. 0 with value; 2 with value := the
// error text (also for a missing file). Never raises.
int32_t GetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, std::u16string& value);

// One key to write.
struct TZUVParameterValue {
  std::u16string Section;
  std::u16string Key;
  std::u16string Value;
};

// Writes every entry (creating the section and the key when missing; an
// empty value stores the key with an empty value) in one transaction: all
// or nothing reaches the file. First takes the file's lock as locking says
// and, under it, removes the work trees of killed edits in the file's
// directory (FileMoverRemoveOwnerless, lines to OnLeftover); the lock is
// released when the operation returns or raises. Raises Exception when the
// lock cannot be had: "Configuration file \"<file>\" is being changed by
// another process: its lock \"<lock file>\" was not free within <ms> ms",
// "Waiting for the lock \"<lock file>\" of configuration file \"<file>\" was
// interrupted" (GiveUp), "Locking configuration file \"<file>\" (\"<lock
// file>\"): <system text>"; EFileException "error [2] ..." when the file
// does not exist, and the mover's or the copy's error when the transaction
// cannot be set up; the mover is rolled back and freed in every case.
// Returns 2 with error_text when the copy cannot be read, parsed, changed or
// saved, or the commit fails; 0 with an empty error_text. The observer
// (tests: failure injection) is told of every file operation of the copy
// and the mover.
int32_t SetParameters(const std::u16string& config_file,
                      const std::vector<TZUVParameterValue>& values, std::u16string& error_text,
                      TFileObserver* observer = nullptr,
                      const TZUVConfigLocking& locking = TZUVConfigLocking());
// SetParameters with one entry.
int32_t SetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, const std::u16string& value,
                     std::u16string& error_text, TFileObserver* observer = nullptr,
                     const TZUVConfigLocking& locking = TZUVConfigLocking());
// Deletes the key of the section like SetParameters writes: the file is
// rewritten also when the section or the key is missing (no error).
int32_t DeleteParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, std::u16string& error_text,
                        TFileObserver* observer = nullptr,
                        const TZUVConfigLocking& locking = TZUVConfigLocking());

// ---- Commands. Each returns the exit code (0, 2 or 3) and writes its
// texts: getparameter's non-empty value, converted with converter (nullptr:
// the system charset), and a line feed to output; "ERROR: " + error text or
// "Error: " + message, in the system charset, and a line feed to errors.
// Every text is flushed. output and errors may be the same file. Never
// raise. A changing command waits for the file's lock at most
// lock_wait_ms, and not beyond a pending stop signal; under the lock it
// removes the work trees that killed edits left beside the configuration,
// with one line each to errors. The observer of the changing commands is
// handed to the operation (tests: failure injection).

int32_t CmdGetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& output, TTextFile& errors,
                        TAnsiUnicodeConverter* converter);
int32_t CmdSetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, const std::u16string& value, TTextFile& errors,
                        TFileObserver* observer = nullptr,
                        uint32_t lock_wait_ms = kConfigLockWaitMs);
// SetParameter with an empty value.
int32_t CmdClearParameter(const std::u16string& config_file, const std::u16string& section,
                          const std::u16string& key, TTextFile& errors,
                          TFileObserver* observer = nullptr,
                          uint32_t lock_wait_ms = kConfigLockWaitMs);
int32_t CmdDelParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& errors,
                        TFileObserver* observer = nullptr,
                        uint32_t lock_wait_ms = kConfigLockWaitMs);
// [Auth] Password.
int32_t CmdSetAuthPass(const std::u16string& config_file, const std::u16string& password,
                       TTextFile& errors, TFileObserver* observer = nullptr,
                       uint32_t lock_wait_ms = kConfigLockWaitMs);
// [Manager] ManagerAddress and ManagerPort, port checked first (see top).
int32_t CmdSetManager(const std::u16string& config_file, const std::u16string& address,
                      const std::u16string& port, TTextFile& errors,
                      TFileObserver* observer = nullptr, uint32_t lock_wait_ms = kConfigLockWaitMs);

// True for the six command codes above (TZUVCLICommandCode).
bool IsConfigEditCommand(uint8_t code);
// Runs the command of code with its parameter words (words[0] is the
// command word, words[1..3] its parameters, as in
// TZUVCLICommandLineOptions::Words). A code that is no editing command
// returns -1 and writes nothing.
int32_t RunConfigEditCommand(uint8_t code, const std::u16string (&words)[5],
                             const std::u16string& config_file, TTextFile& output,
                             TTextFile& errors, TAnsiUnicodeConverter* converter);
