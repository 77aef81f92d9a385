#include "app/obx_zuv_cli_main_run.h"

#include "config/types/obx_zuv_cli_run_types.h"

// The runner joins here:
//   runner = TZUVRun(RunMode, Setup, ConfigFile, Output, DebugMarker, InitText)
//     (a raise: write its message to Output, return Created false);
//   its log charset OutputCharset, buffer OutputBuffer/OutputBufferSize,
//   hard-kill callback RequestHardKill, ConfigFileName, ProgramPath,
//   CommandWord CommandName, ProcessId; BeforeCommand; the backup server
//   (HasBackupServer, BackupServerHost, BackupServerPort); Run(Warnings)
//   (RunReturned true); flush Output; ExitCode := the runner's ExitCode.
TZUVEngineRunResult RunEngineCommand(TZUVEngineRunRequest& request) {
  throw EZUVRunError(u"Command is not built yet: " + request.CommandName);
}
