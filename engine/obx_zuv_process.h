// The one runner of external programs: hook scripts, DTMF programs, the
// failure script and the recorder's finishing script start here without
// waiting (RunProcess); the executor thread starts its jobs through
// SpawnProgram and waits for them itself. Also the two texts of the program
// log lines (QuoteArgument, FormatExecError).
//
// Every child is started the same way, with posix_spawn (a start that
// never copies the parent's page tables, so it stays cheap in a large
// process and the engine thread does not stall on it):
// - no shell: the program path and the argument vector reach the system
//   unchanged (only converted to the system charset);
// - only descriptors 0, 1 and 2 stay open in the child, even those a
//   library opened without close-on-exec;
// - an empty signal mask and the default disposition of every signal, so
//   a script can be stopped with SIGTERM and sees SIGPIPE;
// - a process group of its own, so the executor can stop a job together
//   with whatever the job started.
//
// Reaping: SIGCHLD keeps its default disposition, so a child that nobody
// waits for stays a zombie. RunProcess therefore keeps the PIDs of its
// children in a registry (under a mutex) and reaps those that ended, with
// waitpid(pid, WNOHANG), at every start and whenever ReapStartedPrograms is
// called (the engine does so once per pass). Nothing here waits on -1, so
// no caller ever reaps a child another one started.
//
// Thread-safe: any thread may start programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The most arguments of a fire-and-forget start and of a waited start.
constexpr int32_t kRunProcessMaxArgs = 13;
constexpr int32_t kRunProcessWaitMaxArgs = 10;

// An argument as written into a log line: "" for an empty text, the text
// in double quotes when it holds a blank, else the text itself.
std::u16string QuoteArgument(const std::u16string& text);
// The text of a failed start: Error of execiting "program": message.
std::u16string FormatExecError(const std::u16string& program, const std::u16string& message);
// The command line of a log line: the program and every argument through
// QuoteArgument, joined by single blanks (a number is never empty and holds
// no blank, so it stays plain).
std::u16string ExecCommandLine(const std::u16string& program,
                               const std::vector<std::u16string>& arguments);

// Starts program with the arguments as described above. An empty argument
// is passed as a single blank. work_dir (system charset) is the child's
// current directory; empty keeps the caller's. On success 0 and the child's
// PID in pid; the caller owns the child and must reap it. A failed start:
// the system's error code and its text in error (a program that is missing
// or not executable fails here, not in the child); any other failure -1
// and its message.
int32_t SpawnProgram(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     const std::string& work_dir, pid_t& pid, std::u16string& error);

// Starts a program without waiting (at most kRunProcessMaxArgs arguments;
// more give -1); the child goes into the registry. Results as SpawnProgram.
int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                   std::u16string& error);
// Starts a program (at most kRunProcessWaitMaxArgs arguments) and waits
// until it has ended; its exit status is not examined. Results as
// SpawnProgram.
int32_t RunProcessWait(const std::u16string& program, const std::vector<std::u16string>& arguments,
                       std::u16string& error);

// Reaps the registered children that have ended. Never blocks: while
// another thread is starting a program it does nothing (that start has
// reaped, and the next call will).
void ReapStartedPrograms();
// Children of RunProcess not reaped yet.
int32_t StartedProgramCount();
