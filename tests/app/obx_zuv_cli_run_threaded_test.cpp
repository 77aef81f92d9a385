// The runner's Run on the test's thread with the real engine, the real
// radio lines over the fake serial ports and the fake Zuv server on
// loopback; other threads stop it, ask for a log reopen, or break the
// engine's loop through its clock.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/obx_zuv_app_factory.h"
#include "app/obx_zuv_cli_run.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "proto/obx_zuv_server.h"
#include "tests/app/run_fixture.h"
#include "tests/support/engine_rig/engine_test_access.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/test_support.h"

namespace {

using runtest::Find;
using runtest::FindPrefix;
using runtest::U16;
using Millis = std::chrono::milliseconds;

const char* const kPortA = "/fake/ttyS0";
const char* const kPortB = "/fake/ttyS1";
const char* const kPortC = "/fake/ttyS2";

// Calls Terminate when Run has not returned within the bound (as the build
// allows it: a whole start and stop of the daemon), so a hang fails the test
// instead of stopping the suite.
class RunGuard {
 public:
  RunGuard(TZUVRun& run, Millis bound)
      : thread_([this, &run, bound = testsupport::BuildBound(bound)] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!cv_.wait_for(hold, bound, [this] { return done_; })) {
            fired_ = true;
            run.Terminate(u"guard");
          }
        }) {}
  ~RunGuard() { Stop(); }
  // True when Run had to be stopped by the guard.
  bool Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class RunnerRunThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    runtest::UseUtc();
    for (const char* p : {kPortA, kPortB, kPortC}) serial_.AddPort(p);
    runtest::LoadSettings(dir_, runtest::Ini(std::string(), server_.Port()), setup_);
    main_thread_ = std::this_thread::get_id();
  }
  // Every line of the radio.
  void AllLines() {
    setup_.Radio.PTT = u"COM:/fake/ttyS0:RTS";
    setup_.Radio.LIGHT = u"COM:/fake/ttyS0:DTR";
    setup_.Radio.COS = u"COM:/fake/ttyS1:CTS";
    setup_.Radio.STATIC = u"COM:/fake/ttyS2:RTS";
  }
  std::unique_ptr<TZUVRun> Make(TZUVRunSeams seams = TZUVRunSeams()) {
    seams.ManagerSeams = runtest::QuickSeams();
    seams.Created = [this](TZUVManager& m, TZUVManagerEvents&) { manager_ = &m; };
    return TZUVRun::Create(0, setup_, U16(dir_.File("zuv.cfg")), log_.File(), false, 0,
                           std::string(), seams);
  }
  // The engine's clock as the engine thread sees it: step runs before each
  // of its reads there (the main thread's reads just read).
  void EngineClock(TZUVRunSeams& seams, std::function<void(int call)> step) {
    seams.Clock = [this, step] {
      if (std::this_thread::get_id() != main_thread_) step(++engine_reads_);
      return static_cast<uint32_t>(
          std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
  }
  bool Opened() const {
    for (const auto& e : serial_.Events()) {
      if (e.What == fakeserial::Op::Open) return true;
    }
    return false;
  }
  bool EverSet(const std::string& path, int32_t bit) const {
    for (const auto& w : serial_.Writes(path)) {
      if ((w.Bits & bit) != 0) return true;
    }
    return false;
  }
  void ExpectEveryLineOff() {
    for (const char* p : {kPortA, kPortB, kPortC}) {
      EXPECT_FALSE(serial_.Rts(p)) << p;
      EXPECT_FALSE(serial_.Dtr(p)) << p;
    }
  }
  std::vector<std::string> Texts() const { return runtest::Texts(log_.Lines()); }
  bool LogHas(const std::string& text) const { return Find(Texts(), text) >= 0; }

  fakeserial::FakeSerial serial_;  // outlives the runner and its ports
  fakezuv::FakeZuvServer server_;
  testsupport::TempDir dir_;
  TZUVSetupData setup_;
  runtest::LogFile log_{dir_};
  TZUVManager* manager_ = nullptr;
  std::thread::id main_thread_;
  std::atomic<int> engine_reads_{0};
};

TEST_F(RunnerRunThreaded, StopAndLogReopenFromAnotherThread) {
  AllLines();
  auto run = Make();
  std::thread other([&] {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("ZUV engine started"); }));
    run->ReopenLog();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("Reopen log file"); }));
    run->Terminate(u"SIGTERM");
  });
  RunGuard guard(*run, Millis(20000));
  run->Run();
  other.join();
  EXPECT_FALSE(guard.Stop());

  const std::vector<std::string> lines = log_.Lines();
  for (const std::string& l : lines) EXPECT_TRUE(runtest::HasStamp(l)) << l;
  const std::vector<std::string> texts = Texts();
  const std::vector<std::string> in_order = {"Radio interface status:",
                                             "  PTT: COM:/fake/ttyS0:RTS:NORMAL: ON",
                                             "  COS: COM:/fake/ttyS1:CTS:NORMAL: ON",
                                             "  LIGHT: COM:/fake/ttyS0:DTR:NORMAL: ON",
                                             "  CONNECT: not used",
                                             "  STATIC[1]: COM:/fake/ttyS2:RTS:NORMAL: ON",
                                             "ZUV engine started",
                                             "Reopen log file",
                                             "Aborting ...",
                                             "Aborted [SIGTERM]"};
  int at = 0;
  for (const std::string& want : in_order) {
    const int found = Find(texts, want, at);
    EXPECT_GE(found, at) << want;
    if (found >= 0) at = found + 1;
  }
  EXPECT_EQ(texts.back(), "Aborted [SIGTERM]");
  EXPECT_TRUE(manager_->ThreadDone());
  // The STATIC line was on while the engine ran; every line is off now.
  EXPECT_TRUE(EverSet(kPortC, TIOCM_RTS));
  ExpectEveryLineOff();
}

// The server entry announces a backup on another thread (as the protocol
// thread does): the line and the file come from the main thread.
TEST_F(RunnerRunThreaded, ABackupAnnouncedOnAnotherThreadIsSavedByTheMainThread) {
  std::atomic<TZUVServer*> server{nullptr};
  // What the failure script and the hooks would be given (main thread).
  std::u16string config_name;
  std::u16string scripts_config_name;
  TZUVRunSeams seams;
  seams.Created = [&](TZUVManager& m, TZUVManagerEvents& events) {
    manager_ = &m;
    // The work switch's event runs on the main thread once the engine
    // works: the entry is handed over by then.
    auto work = events.OnWork;
    events.OnWork = [work, &server, &m, &config_name, &scripts_config_name](bool on) {
      work(on);
      TZUVManagerTestAccess a(m);
      config_name = a.ConfigFileName();
      scripts_config_name = a.ScriptsConfigFileName();
      server.store(a.Core().LinkAttr.Server());
    };
  };
  seams.ManagerSeams = runtest::QuickSeams();
  auto run = TZUVRun::Create(0, setup_, U16(dir_.File("zuv.cfg")), log_.File(), false, 0,
                             std::string(), seams);
  const std::string want =
      "New Backup server b.test:10025 for main server 127.0.0.1:" + std::to_string(server_.Port()) +
      " saved in file \"" + dir_.File("backupserver1.dat") + "\"";
  std::thread protocol_like([&] {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.load() != nullptr; }));
    server.load()->SetBackupServer(u"b.test", 10025);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return LogHas(want); }));
    run->Terminate(u"SIGTERM");
  });
  RunGuard guard(*run, Millis(20000));
  run->Run();
  protocol_like.join();
  EXPECT_FALSE(guard.Stop());
  EXPECT_TRUE(run->HasBackupServer);
  EXPECT_EQ(run->BackupServerHost, u"b.test");
  EXPECT_NE(testsupport::ReadFile(dir_.File("backupserver1.dat")).find("b.test|10025|"),
            std::string::npos);
  EXPECT_GE(Find(Texts(), "Work: Started"), 0);
  EXPECT_EQ(config_name, U16(dir_.File("zuv.cfg")));
  EXPECT_EQ(scripts_config_name, U16(dir_.File("zuv.cfg")));
}

// The whole daemon logged into the fake server: with DynamicPasswordMode
// YES the engine thread finds the password kept in the file for this
// server before it connects, and the login is logged with what the server
// told about itself.
TEST_F(RunnerRunThreaded, ADaemonFindsItsStoredPasswordAndLogsItsLogin) {
  fakezuv::LoginAnswer answer;
  answer.second =
      "<SV>2014004</SV><MT>Welcome</MT><AL>OK</AL><ID>1001</ID><TT>120</TT><EM>NOTIFY</EM>"
      "<UT>3723</UT>";
  fakezuv::LoginResponder responder(answer);
  responder.Attach(server_);
  setup_.Manager.DynamicPasswordMode = dpm_YES;
  setup_.Manager.ManagerAddress = u"127.0.0.1";
  setup_.Manager.ManagerPort = 1;  // never reached: the password is kept
  testsupport::WriteFile(dir_.File("dynpass1.dat"),
                         "n0call@example.org|127.0.0.1|Dyn1|20260101000000\n");
  TZUVRunSeams seams;
  seams.ManagerSeams = runtest::QuickSeams();
  seams.Created = [this](TZUVManager& m, TZUVManagerEvents&) { manager_ = &m; };
  // No audio thread: it would load the machine's sound plugins.
  auto run = TZUVRun::Create(kMngrOptNoAudio, setup_, U16(dir_.File("zuv.cfg")), log_.File(), true,
                             0, std::string(), seams);
  const std::string initiated =
      "ZUV protocol is initiated: MAIN SERVER: 127.0.0.1:" + std::to_string(server_.Port()) +
      ":TEST";
  std::thread other([&] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return LogHas("Access information: Welcome"); }));
    run->Terminate(u"SIGTERM");
  });
  RunGuard guard(*run, Millis(20000));
  run->Run();
  other.join();
  EXPECT_FALSE(guard.Stop());
  const std::vector<std::string> texts = Texts();
  const int found =
      Find(texts, "Search for dynamic password: [n0call@example.org/127.0.0.1]: found: Dyn1, Dyn1");
  EXPECT_GE(found, 0);
  const int at = Find(texts, initiated);
  ASSERT_GE(at, 0);
  EXPECT_LT(found, at);
  ASSERT_LT(static_cast<size_t>(at + 3), texts.size());
  EXPECT_EQ(texts[static_cast<size_t>(at + 1)],
            "ZUV protocol extensions: ID=1001, SpeechLimitTime=120");
  EXPECT_EQ(texts[static_cast<size_t>(at + 2)],
            "ZUV server info: ManagerMode=NOTIFY, Uptime=1h02m03s");
  EXPECT_EQ(texts[static_cast<size_t>(at + 3)], "Access information: Welcome");
  EXPECT_EQ(run->Privilege, clpr_USER);
}

TEST_F(RunnerRunThreaded, ARefusedConfigurationEndsRunBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(TZUVSetupData&)> setup;
    std::vector<std::string> log;  // the whole log
  };
  const Case cases[] = {
      {"a PTT spec without a wire", [](TZUVSetupData& s) { s.Radio.PTT = u"COM:/fake/ttyS0"; }, {}},
      {"an unknown interface type",
       [](TZUVSetupData& s) { s.Radio.COS = u"XYZ:/fake/ttyS1:CTS"; },
       {}},
      {"an output wire read as COS",
       [](TZUVSetupData& s) { s.Radio.COS = u"COM:/fake/ttyS1:RTS"; },
       {}},
      {"a wire bound twice",
       [](TZUVSetupData& s) {
         s.Radio.PTT = u"COM:/fake/ttyS0:RTS";
         s.Radio.CONNECT = u"COM:/fake/ttyS0:RTS";
       },
       {}},
      {"a bad STATIC item",
       [](TZUVSetupData& s) { s.Radio.STATIC = u"COM:/fake/ttyS2:RTS;COM:/fake/ttyS2"; },
       {}},
      {"no system manager port",
       [](TZUVSetupData& s) {
         s.Radio.PTT = u"COM:/fake/ttyS0:RTS";
         s.Manager.DynamicPasswordMode = dpm_SOFT;
         s.Manager.ManagerPort = 0;
       },
       {"Error: ZUVSystemManager port is invalid"}},
  };
  const TZUVSetupData loaded = setup_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup_ = loaded;
    c.setup(setup_);
    testsupport::TempDir dir;
    runtest::LogFile log(dir);
    TZUVRunSeams seams;
    seams.ManagerSeams = runtest::QuickSeams();
    TZUVManager* manager = nullptr;
    seams.Created = [&manager](TZUVManager& m, TZUVManagerEvents&) { manager = &m; };
    auto run = TZUVRun::Create(0, setup_, u"zuv.cfg", log.File(), false, 0, std::string(), seams);
    const auto start = std::chrono::steady_clock::now();
    {
      RunGuard guard(*run, Millis(10000));
      run->Run();
      EXPECT_FALSE(guard.Stop());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(2000));
    EXPECT_EQ(runtest::Texts(log.Lines()), c.log);
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->ThreadStarted());
    EXPECT_EQ(manager->AbortReason(), u"Configuration error");
    EXPECT_FALSE(manager->RadioActive());
    run.reset();
    // No port was opened, so RTS never rose; no connection was made.
    EXPECT_FALSE(Opened());
    EXPECT_TRUE(serial_.Writes().empty());
    EXPECT_EQ(server_.ConnectionCount(), 0u);
  }
}

TEST_F(RunnerRunThreaded, AStopBeforeRunOpensNothingAndIsReported) {
  AllLines();
  auto run = Make();
  std::thread signal([&] { run->Terminate(u"SIGTERM"); });
  signal.join();
  run->Run();
  EXPECT_EQ(Texts(), std::vector<std::string>{"Aborted [SIGTERM]"});
  EXPECT_FALSE(manager_->ThreadStarted());
  EXPECT_FALSE(Opened());
  EXPECT_EQ(manager_->AbortReason(), u"SIGTERM");
}

// The real radio adapter whose status listing (the main thread's last call
// before the engine starts) runs a hook first.
class HookedRadio : public TZUVRadioAdapter {
 public:
  HookedRadio(const TZUVRadioContext& context, std::function<void()> hook)
      : TZUVRadioAdapter(context), hook_(std::move(hook)) {}
  std::vector<std::u16string> StatusLines() const override {
    hook_();
    return TZUVRadioAdapter::StatusLines();
  }

 private:
  std::function<void()> hook_;
};

class HookedRadioFactory : public TZUVAppWorkerFactory {
 public:
  explicit HookedRadioFactory(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::unique_ptr<TZUVRadioPort> MakeRadio(const TZUVRadioContext& context) override {
    return std::make_unique<HookedRadio>(context, hook_);
  }

 private:
  std::function<void()> hook_;
};

TEST_F(RunnerRunThreaded, AnEngineThatEndsBeforeItsLinesAreActiveDoesNotHoldRun) {
  AllLines();
  // On the main thread, before the engine starts: the engine reports its
  // lines inactive, so Run asks for them and waits ...
  HookedRadioFactory factory([this] { TZUVManagerTestAccess(*manager_).SetRadioActive(false); });
  TZUVRunSeams seams;
  seams.Factory = &factory;
  // ... and the engine's loop breaks at its first read of the clock, before
  // its first pass could take the request.
  EngineClock(seams, [](int call) {
    if (call == 1) throw std::runtime_error("clock failure");
  });
  auto run = Make(seams);
  RunGuard guard(*run, Millis(10000));
  run->Run();
  EXPECT_FALSE(guard.Stop()) << "Run waited for lines that never came";
  const auto texts = Texts();
  EXPECT_GE(Find(texts, "ZUV engine terminated with fatal exception: clock failure"), 0);
  EXPECT_LT(Find(texts, "ZUV engine started"), 0);
  EXPECT_LT(FindPrefix(texts, "Aborted ["), 0);
  EXPECT_FALSE(manager_->RadioActive());
  ExpectEveryLineOff();
}

TEST_F(RunnerRunThreaded, AFatalErrorWhilePttIsKeyedIsReportedAndPttReleased) {
  AllLines();
  TZUVRunSeams seams;
  std::atomic<bool> keyed{false};
  int keyed_at = 0;  // engine thread only
  EngineClock(seams, [this, &keyed, &keyed_at](int call) {
    // Once the engine works (the runner has logged its start and posted the
    // work switch), the next pass keys PTT and the third one after breaks
    // the loop.
    if (keyed_at == 0 && manager_->WorkOn()) {
      TZUVManagerTestAccess(*manager_).SetPtt(true);
      keyed = true;
      keyed_at = call;
    }
    if (keyed_at != 0 && call == keyed_at + 3) throw std::runtime_error("injected");
  });
  auto run = Make(seams);
  RunGuard guard(*run, Millis(10000));
  run->Run();
  EXPECT_FALSE(guard.Stop());
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(EverSet(kPortA, TIOCM_RTS)) << "PTT was keyed";
  const auto texts = Texts();
  EXPECT_EQ(texts.back(), "ZUV engine terminated with fatal exception: injected");
  EXPECT_GE(Find(texts, "ZUV engine started"), 0);
  EXPECT_EQ(manager_->FatalMessage(), "injected");
  ExpectEveryLineOff();
}

TEST_F(RunnerRunThreaded, TheDtmfTableIsListedBeforeTheEngineStarts) {
  AllLines();
  setup_.Radio.DtmfCommands = u"123:RESET;456:NETWORK:Test";
  auto run = Make();
  std::thread other([&] {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LogHas("ZUV engine started"); }));
    run->Terminate(u"SIGTERM");
  });
  RunGuard guard(*run, Millis(20000));
  run->Run();
  other.join();
  EXPECT_FALSE(guard.Stop());
  const std::vector<std::string> texts = Texts();
  const int listed = Find(texts, "DTMF commands:");
  ASSERT_GE(listed, 0);
  EXPECT_GT(listed, Find(texts, "  STATIC[1]: COM:/fake/ttyS2:RTS:NORMAL: ON"));
  ASSERT_LT(static_cast<size_t>(listed + 2), texts.size());
  EXPECT_EQ(texts[static_cast<size_t>(listed + 1)], " 123:RESET");
  EXPECT_EQ(texts[static_cast<size_t>(listed + 2)], " 456:NETWORK:Test");
  EXPECT_GT(Find(texts, "ZUV engine started"), listed + 2);
}

TEST_F(RunnerRunThreaded, AStatusEntryEndsRunWithTheEngineStoppedAndTheLinesOff) {
  AllLines();
  setup_.Radio.DtmfCommands = u"123:RESET;7:STATUS";
  auto run = Make();
  RunGuard guard(*run, Millis(20000));
  try {
    run->Run();
    ADD_FAILURE() << "Run returned";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DTMF command");
  }
  EXPECT_FALSE(guard.Stop());
  const std::vector<std::string> texts = Texts();
  EXPECT_LT(Find(texts, "DTMF commands:"), 0);
  EXPECT_LT(Find(texts, "ZUV engine started"), 0);
  EXPECT_FALSE(manager_->ThreadStarted() && !manager_->ThreadDone());
  EXPECT_FALSE(manager_->RadioActive());
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  // The lines were switched on for the status listing, and are off again.
  EXPECT_TRUE(EverSet(kPortC, TIOCM_RTS));
  ExpectEveryLineOff();
}

}  // namespace
