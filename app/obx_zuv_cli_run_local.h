// The main program's path to the runner for the local commands that are not
// run, debug or daemon: it makes the runner the command's row asks for (the
// light one without the engine, or the full one with the command's run
// mode), hands it what the front end decided at start-up, runs the one
// operation and reports the runner's exit code. The radio and
// system-manager commands choose their operation here; their operations
// are TZUVRun's (obx_zuv_cli_run_local.cpp):
//   radio       ListRadioInterfaces            light runner
//   down        LinesDown                      light runner
//   checkinput  CheckInputCommand (word 1)     full runner, capture level
//   register    RegisterAccount                full runner, no audio
//   dynpass     RequestDynamicPassword         full runner, no audio
// Main thread only.
//
// Readings decided here:
// - The exit codes of register and dynpass follow the one-shot mode of the
//   runner's system-manager handlers: 0 only after the success line, the
//   manager's code when it gave one of 1 or more, else 3. A connection to
//   the manager that fails is reported by the engine with its link-error
//   code 19, so such a request ends at once with 19. A stop signal ends the
//   wait; the request then ends with 3.
// - down ends with 2 when a line could not be built (spec or bind error),
//   else with 3 when a device could not be opened or written, else with 0.
//   The radio check of the command's row runs first and already ends the
//   command with 2 for a line it cannot build.
// - dynpass with [Manager] DynamicPasswordMode = NO runs the request all
//   the same: the password is asked for, logged and saved as with any other
//   mode (the command names the request explicitly, and its configuration
//   checks are made whatever the mode), and the run only uses it once the
//   mode allows. The engine serves a local command's password whatever the
//   mode, so the command ends instead of waiting for ever.
// - radio and checkinput send standard error to /dev/null, as the audio
//   commands do (the sound library writes there); down, register and dynpass
//   keep it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/obx_zuv_cli_main_run.h"
#include "app/obx_zuv_cli_run.h"

// One local command for the runner: the operation and how the runner is made.
struct TZUVLocalCommand {
  // The runner's operation; empty: the command is not one of this unit's.
  std::function<void(TZUVRun& run)> Operation;
  // The engine's capture-level event reaches the runner (checkinput).
  bool CaptureLevelEvents = false;
  // Standard error goes to /dev/null before the operation.
  bool QuietStderr = false;
};

// The radio and system-manager commands (radio, down, checkinput, register,
// dynpass) by their command code; word1 is the command's first word (the
// checkinput spec). Any other code gives an empty operation.
TZUVLocalCommand RadioLocalCommand(uint8_t code, const std::u16string& word1);

// Makes the runner (CreateLogOnly when light, else Create with the request's
// run mode), sets its fields as RunEngineCommand does (the log charset, the
// output buffer, the hard-kill callback, the configuration file, program
// path, command name and process ID), calls request.Prepared, then, for the
// full runner, BeforeCommand, and runs the command's operation. The output
// is flushed at the end. Created is false when the runner could not be
// made (its message is then written to the output); ExitCode is the
// runner's. RunReturned stays false: a local command is not a run. A
// thread the operation cannot start ends it as a runner that could not be
// made does: its message on the output and ExitCode 1. Other exceptions
// of the operation pass to the caller after the runner is freed.
TZUVEngineRunResult RunLocalCommand(TZUVEngineRunRequest& request, bool light,
                                    const TZUVLocalCommand& command,
                                    TZUVRunSeams seams = TZUVRunSeams());
