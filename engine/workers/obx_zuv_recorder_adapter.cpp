/*
 * Runs the recorder behind its port and lends it the engine's process functions for its finishing
 * script. The recorder is built with a pointer to the adapter's own process object, then given its
 * callbacks, and only then started.
 */
#include "engine/workers/obx_zuv_recorder_adapter.h"

#include "engine/obx_zuv_process.h"

int32_t TZUVRecorderProcesses::RunProcess(const std::u16string& program,
                                          const std::vector<std::u16string>& arguments,
                                          std::u16string& error_text) {
  // Qualified with :: because the member has the same name and would otherwise call itself; the
  // two methods below need it for the same reason.
  return ::RunProcess(program, arguments, error_text);
}

std::u16string TZUVRecorderProcesses::QuoteArgument(const std::u16string& text) const {
  return ::QuoteArgument(text);
}

std::u16string TZUVRecorderProcesses::FormatExecError(const std::u16string& program,
                                                      const std::u16string& message) const {
  return ::FormatExecError(program, message);
}

TZUVRecorderAdapter::TZUVRecorderAdapter(const TZUVRecorderContext& context,
                                         TZUVSoundWriterSeams seams)
    : writer_(context.Settings.Recorder, context.Settings.System, context.ConfigFileName,
              &processes_, std::move(seams)) {
  writer_.OnFileWritten = context.Callbacks.OnFileWritten;
  writer_.OnError = context.Callbacks.OnError;
  writer_.OnExec = context.Callbacks.OnExecLog;
  // Comes last: once the thread runs it may use the callbacks, and assigning them then would race
  // with it.
  writer_.Start();
}

std::unique_ptr<TZUVRecorderPort> MakeRecorderAdapter(const TZUVRecorderContext& context) {
  return std::make_unique<TZUVRecorderAdapter>(context);
}
