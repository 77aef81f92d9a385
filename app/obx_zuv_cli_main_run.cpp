/*
 * Wraps one runner's whole life in a single call: create, configure, prepare, run, free. The
 * outcome travels in the result: a failed creation leaves Created false, a worker thread refused
 * during the run leaves RunReturned false with ExitCode 1, and a normal end copies the runner's
 * own code. The runner is held by a unique_ptr, so each way out, an exception included, frees it
 * before the caller goes on.
 */
#include "app/obx_zuv_cli_main_run.h"

#include <exception>
#include <memory>
#include <string>

#include "app/obx_zuv_cli_daemon.h"
#include "app/obx_zuv_cli_run.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_thread_start.h"

void ReportRunnerNotCreated(TZUVEngineRunRequest& request, const std::exception& e) {
  const std::string line = std::string(e.what()) + "\n";
  TextWriteBuf(request.Output, line.data(), static_cast<int32_t>(line.size()));
  TextFlush(request.Output);
}

void SetRunnerFields(TZUVRun& run, const TZUVEngineRunRequest& request) {
  if (!request.OutputCharset.empty()) run.SetLogCharset(request.OutputCharset);
  run.OutputBuffer = request.OutputBuffer;
  run.OutputBufferSize = request.OutputBufferSize;
  run.OnHardKill = [] { RequestHardKill(); };
  run.ConfigFileName = request.ConfigFile;
  run.ProgramPath = request.ProgramPath;
  run.CommandWord = request.CommandName;
  run.ProcessId = request.ProcessId;
}

TZUVEngineRunResult RunEngineCommand(TZUVEngineRunRequest& request) {
  TZUVEngineRunResult result;
  std::unique_ptr<TZUVRun> run;
  try {
    run = TZUVRun::Create(request.RunMode, request.Setup, request.ConfigFile, &request.Output,
                          request.DebugMarker, 0, UnicodeToSystem(request.InitText));
  } catch (const std::exception& e) {
    // Create also builds the engine, so its failures land here too. ExitCode keeps its initial -1;
    // Created being false is what tells the caller.
    ReportRunnerNotCreated(request, e);
    return result;
  }
  result.Created = true;
  SetRunnerFields(*run, request);
  if (request.Prepared) request.Prepared(*run);
  run->BeforeCommand();
  // Run reads these three when it hands the settings to the engine, so they must be set before it.
  run->HasBackupServer = request.HasBackupServer;
  run->BackupServerHost = request.BackupServerHost;
  run->BackupServerPort = request.BackupServerPort;
  try {
    run->Run(request.Warnings);
  } catch (const EThreadStartError& e) {
    // The threads the run starts itself (the protocol's, the engine's) end
    // the start as those started with the runner do.
    ReportRunnerNotCreated(request, e);
    result.ExitCode = 1;
    return result;
  }
  result.RunReturned = true;
  TextFlush(request.Output);
  result.ExitCode = run->ExitCode;
  return result;
}
