// The main program of zuvconsole: the process entry that the executable's
// main calls. It checks the platform bindings, closes inherited
// descriptors, parses the command line, loads and checks the configuration
// as far as the command's flag word asks, opens the output (standard output,
// or the log file for the commands that log), and then finishes the command
// itself (help, version, the command list, the configuration editing
// commands, the file-name and port commands) or hands `run` and `debug` to
// the runner (obx_zuv_cli_main_run). `daemon` detaches first (the starting
// process reports the daemon's PID and ends); run, debug and daemon check,
// write and at the end erase the PID file (not with -p, except daemon),
// holding the PID file's lock (obx_file_lock) from before the check until
// they end, so one instance runs per PID file; signals stop or reopen the
// log through the runner (see obx_zuv_cli_daemon.h). SIGXFSZ is caught
// first thing, so a write past the file-size limit fails and is reported.
// Main thread only.
//
// Flags come before the command word: "zuvconsole -p -c FILE run". Option
// parsing stops at the first positional word, so in "zuvconsole run -c FILE"
// the word "-c" is run's configuration word (see obx_zuv_cli_cmdline.h).
// The configuration file is the command's configuration word when one is
// given, else the file named by -c/--config, else "zuvconsole.cfg.unix";
// a relative name is taken from the program's directory. A configuration
// word together with -c is a command error ("Ambiguous config file name").
//
// What goes where: every text of the front end, its "ERROR: " lines
// included, goes to standard output, or to the log file once a logging
// command (run, daemon) has opened it; only the binding check writes to
// standard error.
//
// Exit codes (the process ends with the decided status when it is above 0,
// at most 255, else with 0):
//   0  success
//   1  wrong command, flags or parameters; the runner could not be created;
//      a noticeset text holding a forbidden tag
//   2  the configuration file is missing or unusable, an [Auth], [Server],
//      [Manager] or [Internet] check failed ("Config: ..."), an editing
//      command failed
//   3  any other failure ("ERROR: " or "Error: " + message), a
//      backup-server file that start-up cannot write back included; a
//      failed kill of stop or reopenlog
//   4  another instance holds the PID file's lock, or the PID file names a
//      running instance ("ZUV client already running? (check F)", for
//      daemon's starting process "ZUV client daemon already ...")
//   5  the PID directory is not writable; the PID file's lock cannot be
//      taken ("Locking PID-file [F]: ..."); the PID file is missing,
//      unreadable, unsafe, names no running instance or holds no PID (pid,
//      stop, reopenlog); it cannot be deleted (deletepidfile)
//   6  the log directory is not writable or the log file cannot be opened
//   7  the engine ended without a stop signal
//   18 the working directory is not writable
//   22 the daemon did not report its start (the starting process)
//   23 the daemon's start-status pipe cannot be made
//   35 the [Command] settings do not allow the command
//   38 iconv or clock_gettime is missing
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the program with the process's arguments (argv[0] the program) and
// returns the process exit code (0..255). Does not return when the runner
// asked for a hard kill (the process kills itself).
int RunZUVConsole(int argc, const char* const* argv);

// The process exit code of an exit status: the status when it is above 0
// (255 when above 255), else 0.
int ProcessExitCode(int32_t status);

// The lines of the command list (showcmds): one per command row in table
// order, the canonical name and, when the command has other spellings,
// ": " and those joined by ", ".
std::vector<std::u16string> CommandListLines();
