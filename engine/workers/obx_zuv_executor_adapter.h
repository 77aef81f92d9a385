// The engine's executor port and process starter over the real runner: the
// thin adapters the program's worker factory (and the engine tests) plug
// into the manager.
//
// TZUVExecutorAdapter owns one TZUVExecutorProcess (its thread runs from
// construction); the context's callbacks become its events (they run on
// the executor's thread) and the context's configuration file name is the
// fixed argument of every job. TZUVProcessRunner starts fire-and-forget
// programs through RunProcess and reaps them through the runner's registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr_ports.h"
#include "engine/obx_zuv_executor.h"

class TZUVExecutorAdapter : public TZUVExecutorPort {
 public:
  // times: the job time limit and the kill grace (tests shorten them).
  explicit TZUVExecutorAdapter(const TZUVExecutorContext& context,
                               const TZUVScriptTimes& times = TZUVScriptTimes());
  // Stops a running job and joins the thread.
  ~TZUVExecutorAdapter() override = default;

  void SetTempDir(const std::u16string& dir) override { executor_.SetTempDir(dir); }
  void StartJob(const std::u16string& program, const std::u16string& arg1,
                const std::u16string& arg2) override {
    executor_.StartJob(program, arg1, arg2);
  }
  void Cancel() override { executor_.Cancel(); }
  bool PopLine(std::u16string& line) override { return executor_.PopLine(line); }
  bool JobActive() const override { return executor_.JobActive(); }
  void Terminate() override { executor_.Terminate(); }
  bool Running() const override { return executor_.Running(); }
  bool Finished() const override { return executor_.Finished(); }

  // The thread itself (tests).
  TZUVExecutorProcess& Executor() { return executor_; }

 private:
  TZUVExecutorProcess executor_;
};

class TZUVProcessRunner : public TZUVProcessStarter {
 public:
  int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     std::u16string& error) override;
  void ReapFinished() override;
};

// The factory's makers.
std::unique_ptr<TZUVExecutorPort> MakeExecutorAdapter(
    const TZUVExecutorContext& context, const TZUVScriptTimes& times = TZUVScriptTimes());
std::unique_ptr<TZUVProcessStarter> MakeProcessRunner();
