// The executor port and the process starter over the real runner, on their
// own and plugged into the engine: the context's callbacks and
// configuration file name reach the jobs; stopping the engine while a job
// hangs ends the engine thread within the executor's grace and leaves no
// process; hooks that nobody waits for are reaped by the next engine pass.
#include "engine/workers/obx_zuv_executor_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/obx_zuv_process.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/text/obx_types.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::EngineRig;
using enginetest::U8;
using testsupport::TempDir;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

// Meant for the ASCII paths and names used here, where one byte becomes one UTF-16 unit.
std::u16string U16(const std::string& s) {
  return WidenLatin1(s);
}

// The execute bits let the path be started directly, with the first line choosing the shell. A
// failed chmod is only recorded, and the path is still returned.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.File(name);
  testsupport::WriteFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

// A zombie counts as gone, because a killed process keeps its table entry until its parent reaps
// it. An empty group gives true as well.
bool NoLiveMember(pid_t group) {
  for (const auto& e : testsupport::GroupMembers(group)) {
    if (e.State != 'Z') return false;
  }
  return true;
}

TEST(ExecutorAdapterThreaded, TheContextsCallbacksAndConfigurationFileReachTheJobs) {
  TempDir scripts, jobs;
  TZUVSetupData settings;
  TObxPoolBuffers pool{16, 1};
  std::mutex lock;
  Strings errors, logs;
  // The callbacks may run on another thread than the test's, hence an atomic here and the mutex
  // around both lists.
  std::atomic<int> done{0};
  TZUVExecutorCallbacks cb;
  cb.OnDone = [&] { done.fetch_add(1); };
  cb.OnError = [&](const std::u16string& t) {
    std::lock_guard<std::mutex> hold(lock);
    errors.push_back(U8(t));
  };
  cb.OnLog = [&](const std::u16string& t) {
    std::lock_guard<std::mutex> hold(lock);
    logs.push_back(U8(t));
  };
  TZUVWorkerContext base{settings, 0, u"", pool, u"/etc/zuv/zuv.conf"};
  // Declared after the locals that the callbacks capture by reference, so it is destroyed before
  // them.
  std::unique_ptr<TZUVExecutorPort> port = MakeExecutorAdapter(TZUVExecutorContext(base, cb));
  ASSERT_TRUE(WaitUntil([&] { return port->Running(); }));
  port->SetTempDir(U16(jobs.path()));

  // The script writes its third and fifth arguments, one per line, to the file named by the
  // second. PopLine hands those lines back once the job has ended, so the test sees what the
  // script really received.
  port->StartJob(U16(Script(scripts, "echo.sh", "printf '%s\\n' \"$3\" \"$5\" > \"$2\"\n")),
                 u"CONNECT", u"");
  ASSERT_TRUE(WaitUntil([&] { return !port->JobActive(); }));
  Strings names;
  std::u16string line;
  while (port->PopLine(line)) names.push_back(U8(line));
  EXPECT_EQ(names, (Strings{"/etc/zuv/zuv.conf", "CONNECT"}));
  EXPECT_EQ(done.load(), 1);
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(" /etc/zuv/zuv.conf " + std::to_string(getpid()) + " CONNECT"),
              std::string::npos)
        << logs[0];
  }

  port->StartJob(U16(scripts.File("missing")), u"HOURS", u"14_00");
  ASSERT_TRUE(WaitUntil([&] { return !port->JobActive(); }));
  {
    std::lock_guard<std::mutex> hold(lock);
    // Comparing the whole list also shows that the first job reported no error.
    EXPECT_EQ(errors, (Strings{"Error of execiting \"" + scripts.File("missing") +
                               "\": No such file or directory"}));
  }
  port->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return port->Finished(); }));
  EXPECT_FALSE(port->Running());
}

TEST(ExecutorAdapterThreaded, StoppingTheEngineDuringAHangingJobEndsItsThreadWithin3s) {
  TempDir scripts;
  EngineRig rig;
  rig.Factory.ExecutorMaker = [](const TZUVExecutorContext& c) { return MakeExecutorAdapter(c); };
  rig.Factory.ProcessStarterMaker = MakeProcessRunner;
  TZUVManager& m = rig.Make();
  m.Start();
  m.WaitThreadsStarted();
  // The script creates this file only after setting its trap and starting the background sleep, so
  // its presence means that the hard case is in place.
  const std::string marker = scripts.File("started");
  TZUVExecutorPort& executor = m.ExecutorPort();
  executor.SetTempDir(U16(rig.Dir.path()));
  // A script that ignores SIGTERM, with a grandchild that does the same.
  executor.StartJob(
      U16(Script(scripts, "hang.sh",
                 "trap '' TERM\nsleep 600 &\necho x > '" + marker + "'\nsleep 600\n")),
      u"HOURS", u"14_00");
  // The cast relies on the ExecutorMaker set above, and is needed to reach the child's pid.
  auto& adapter = static_cast<TZUVExecutorAdapter&>(executor);
  ASSERT_TRUE(WaitUntil(
      [&] { return access(marker.c_str(), F_OK) == 0 && adapter.Executor().ChildPid() > 0; }));
  // Taken while the job still runs, and used below as the id of its process group.
  const pid_t group = adapter.Executor().ChildPid();

  const auto t0 = std::chrono::steady_clock::now();
  m.Abort(u"stop");
  m.RunEventsUntilEnded();
  // The sleeps last 600 s and inherit the ignored SIGTERM, so ending this soon means the job was
  // neither waited out nor ended by that signal.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  EXPECT_TRUE(m.ThreadDone());
  EXPECT_TRUE(executor.Finished());
  rig.Pump();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(rig.LogLinesWith("ERROR").empty()) << rig.LogLinesWith("ERROR").front();
  EXPECT_TRUE(WaitUntil([group] { return NoLiveMember(group); }));
  EXPECT_TRUE(testsupport::ChildProcesses().empty());
}

TEST(EngineProcesses, HooksThatExitAtOnceLeaveNoZombieOnePassLater) {
  EngineRig rig;
  rig.Factory.ProcessStarterMaker = MakeProcessRunner;
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(rig.Now());
  constexpr int kHooks = 50;
  std::u16string error;
  for (int i = 0; i < kHooks; ++i) {
    ASSERT_EQ(m.ProcessStarter().RunProcess(u"/bin/true", {u"RXSTOP", u""}, error), 0);
  }
  // Those the starts have not reaped yet have all ended.
  ASSERT_TRUE(WaitUntil([] {
    // With 47 of the 50 already reaped, for example, this waits for 3 zombies. At least one must
    // remain, or the pass below would have nothing to reap.
    const int left = StartedProgramCount();
    return left >= 1 && testsupport::ZombieChildCount() == left;
  }));
  a.Pass(rig.Advance(40));
  EXPECT_EQ(testsupport::ZombieChildCount(), 0);
  // The runner's own count must drop along with the system's process table.
  EXPECT_EQ(StartedProgramCount(), 0);
  // A failed start is the system's answer.
  EXPECT_EQ(m.ProcessStarter().RunProcess(U16(rig.Dir.File("none")), {}, error), ENOENT);
  EXPECT_EQ(U8(error), "No such file or directory");
}

}  // namespace
