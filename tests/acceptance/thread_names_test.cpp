// The daemon's worker threads carry their names, so that top -H, a debugger
// and the daemon benchmark's per-thread figures can tell them apart.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

class ThreadNames : public AcceptanceTest {};

TEST_F(ThreadNames, EveryWorkerStartedWithTheDaemonIsNamedOnce) {
  RefusingPort refused;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(refused.Port()).UseAudio());
  ASSERT_TRUE(d.Ready());
  // The audio thread has opened background capture, so every worker runs.
  ASSERT_TRUE(d.WaitLog(Is("Audio stream started: CAPT_BACK"), Ms(5000)));
  std::map<std::string, int> count;
  for (const ThreadStats& t : Threads(d.Pid())) ++count[t.name];
  std::string seen;
  for (const auto& [name, n] : count) seen += " " + name + "x" + std::to_string(n);
  for (const char* name : {"engine", "audio", "audio-abort", "proto", "player", "recorder",
                           "executor", "listener", "command"}) {
    EXPECT_EQ(count[name], 1) << name << "; threads:" << seen;
  }
  // The main thread keeps the program's name.
  EXPECT_GE(count["zuvconsole"], 1) << seen;
}

}  // namespace
}  // namespace acceptance
