// The long-running client's part of the main program: for `run` and `debug`
// it creates the runner TZUVRun, hands it what the front end decided at
// start-up, runs the engine until it ends and reports how the runner ended.
// Called once, on the main thread, by the main program (obx_zuv_cli_main)
// after the output is open and the configuration is loaded and checked.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "config/types/obx_zuv_setup_types.h"

struct TTextFile;
class TZUVRun;

// Everything the runner gets from the main program. The references stay
// valid for the whole call.
struct TZUVEngineRunRequest {
  TZUVEngineRunRequest(TZUVSetupData& setup, TTextFile& output, TSetupWarningsArray& warnings)
      : Setup(setup), Output(output), Warnings(warnings) {}

  // TZUVRun.Create(RunMode, Setup, ConfigFile, Output, DebugMarker, InitText).
  uint32_t RunMode = 0;  // run-mode bits 0..7 of the command's flag word
  TZUVSetupData& Setup;  // the loaded, checked settings
  std::u16string ConfigFile;
  TTextFile& Output;         // the log file for run, standard output for debug
  bool DebugMarker = false;  // ".debug" exists in the program's directory
  std::u16string InitText;   // -9 / --audio-init-catch-std

  // The runner's fields, set after its creation (RequestHardKill is the
  // hard-kill callback).
  std::u16string OutputCharset;  // the log charset; "UTF-8" with -u
  char* OutputBuffer = nullptr;  // Output's buffer, re-attached when the log is reopened
  int32_t OutputBufferSize = 0;
  std::u16string ProgramPath;
  std::u16string CommandName;  // the canonical name: "run" or "debug"
  int32_t ProcessId = 0;

  // The backup server that the backup-server file names for the main server.
  bool HasBackupServer = false;
  std::u16string BackupServerHost;
  int32_t BackupServerPort = 0;

  // Configuration warnings, handed to TZUVRun.Run.
  TSetupWarningsArray& Warnings;

  // Called once the runner exists and has its fields, before the engine is
  // prepared (BeforeCommand) and run; what it raises frees the runner and
  // passes to the caller.
  std::function<void(TZUVRun& run)> Prepared;
};

// How the runner ended.
struct TZUVEngineRunResult {
  // False: the runner could not be created; its message is written to
  // Output and the process ends at once with exit code 1.
  bool Created = false;
  // TZUVRun.Run returned normally (the hard-kill and stop-signal checks
  // follow only then).
  bool RunReturned = false;
  // The runner's own exit code (-1 when it chose none).
  int32_t ExitCode = -1;
};

// Writes the message of a runner that could not be created to the output.
void ReportRunnerNotCreated(TZUVEngineRunRequest& request, const std::exception& e);
// Sets the runner's fields from the request: the log charset, the output
// buffer, the hard-kill callback, the configuration file, program path,
// command name and process ID.
void SetRunnerFields(TZUVRun& run, const TZUVEngineRunRequest& request);

// Creates the runner, sets its fields, runs the engine and frees the runner;
// the output is flushed at the end. A worker thread the run cannot start
// ends it like a runner that could not be created: its message on the
// output and ExitCode 1. Other exceptions of the run pass to the caller.
TZUVEngineRunResult RunEngineCommand(TZUVEngineRunRequest& request);
