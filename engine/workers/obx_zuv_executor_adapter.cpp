/*
 * Builds the job executor behind its port and hands program starts and reaping to the free process
 * functions. The context's callbacks are copied into an events record before the executor is
 * constructed from it, and both makers pass ownership to the caller as an interface pointer.
 */
#include "engine/workers/obx_zuv_executor_adapter.h"

#include "engine/obx_zuv_process.h"

namespace {

TZUVExecutorEvents EventsOf(const TZUVExecutorCallbacks& c) {
  TZUVExecutorEvents e;
  e.OnDone = c.OnDone;
  e.OnError = c.OnError;
  e.OnLog = c.OnLog;
  return e;
}

}  // namespace

TZUVExecutorAdapter::TZUVExecutorAdapter(const TZUVExecutorContext& context,
                                         const TZUVScriptTimes& times)
    : executor_(context.ConfigFileName, EventsOf(context.Callbacks), times) {}

int32_t TZUVProcessRunner::RunProcess(const std::u16string& program,
                                      const std::vector<std::u16string>& arguments,
                                      std::u16string& error) {
  // The leading :: reaches the free function; without it the name would find this member and
  // recurse without end.
  return ::RunProcess(program, arguments, error);
}

void TZUVProcessRunner::ReapFinished() {
  ReapStartedPrograms();
}

std::unique_ptr<TZUVExecutorPort> MakeExecutorAdapter(const TZUVExecutorContext& context,
                                                      const TZUVScriptTimes& times) {
  return std::make_unique<TZUVExecutorAdapter>(context, times);
}

std::unique_ptr<TZUVProcessStarter> MakeProcessRunner() {
  return std::make_unique<TZUVProcessRunner>();
}
