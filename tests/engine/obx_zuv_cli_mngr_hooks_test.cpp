// The engine's RX and TX hook script through the real process starter: a
// reception and an own transmission run the script with their ten
// arguments and log the command line; a script that cannot start is
// logged with the system's text and the link goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/workers/obx_zuv_executor_adapter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/engine/link_stage.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::EngineRig;
using linktest::LinkStage;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

// A hook that writes its arguments, one a line, to <dir>/hook.<word>.
std::string HookScript(const std::string& dir) {
  const std::string path = dir + "/hook.sh";
  testsupport::WriteFile(path,
                         "#!/bin/sh\n"
                         "out=\"" +
                             dir +
                             "/hook.$1\"\n"
                             ": > \"$out.tmp\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                             "mv \"$out.tmp\" \"$out\"\n");
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

// The lines a hook wrote for a word, once it has written them.
Strings HookArgs(const std::string& dir, const std::string& word) {
  const std::string file = dir + "/hook." + word;
  if (!WaitUntil([&] { return access(file.c_str(), F_OK) == 0; })) return {};
  Strings lines;
  std::string text = testsupport::ReadFile(file);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class EngineHooks : public ::testing::Test {
 protected:
  // A stage whose hook is script (a path), with the real process starter.
  std::unique_ptr<LinkStage> Stage(const std::string& script, bool log_exec = true) {
    auto stage = std::make_unique<LinkStage>("", [&](EngineRig& rig) {
      rig.Setup.ServerConn.RxTxHookScript = Utf8ToUnicodeIconv(script);
      rig.Setup.System.LogExec = log_exec;
      rig.Factory.ProcessStarterMaker = MakeProcessRunner;
      config_ = rig.Dir.File("zuv.cfg");
    });
    stage->a().LogIn();
    return stage;
  }
  std::string Pid() const { return std::to_string(getpid()); }

  testsupport::TempDir dir_;
  std::string config_;
};

TEST_F(EngineHooks, AReceptionRunsTheHookWithTheSpeakersFieldsAndItsSpeech) {
  const std::string script = HookScript(dir_.path());
  auto s = Stage(script);
  TZUVQueueFlatRecord start;
  start.Kind = QCMD_PLAY_START;
  start.Talker.ID = u"id7";
  start.Talker.ON = u"AB1 CD";
  start.Talker.NN = u"Land";
  start.Talker.BC = u"145.500";
  start.Talker.DS = u"Rig";
  ASSERT_TRUE(s->m().FlatQueue().Put(start));
  s->PutData(2);
  s->PutStop(1000, 960);
  s->Pass();
  ASSERT_EQ(s->Hooks(), (Strings{"RXSTART 0", "RXSTOP 960"}));

  // The empty city arrives as one blank.
  const Strings fields = {"AB1 CD", " ", "Land", "145.500", "Rig", "id7"};
  Strings want = {"RXSTART", config_, Pid()};
  want.insert(want.end(), fields.begin(), fields.end());
  want.push_back("0");
  EXPECT_EQ(HookArgs(dir_.path(), "RXSTART"), want);
  want[0] = "RXSTOP";
  want.back() = "960";
  EXPECT_EQ(HookArgs(dir_.path(), "RXSTOP"), want);
  // The log shows the blank field quoted and the empty one as "".
  s->rig().Pump();
  EXPECT_EQ(s->rig().LogLinesWith("EXEC: "),
            (Strings{"EXEC: " + script + " RXSTART " + config_ + " " + Pid() +
                         " \"AB1 CD\" \"\" Land 145.500 Rig id7 0",
                     "EXEC: " + script + " RXSTOP " + config_ + " " + Pid() +
                         " \"AB1 CD\" \"\" Land 145.500 Rig id7 960"}));
  // The script has written its files but may still be exiting: once every
  // hook has ended, the next pass reaps them all.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    for (const testsupport::ProcEntry& e : testsupport::ChildProcesses()) {
      if (e.State != 'Z') return false;
    }
    return true;
  }));
  s->Pass();
  EXPECT_EQ(testsupport::ZombieChildCount(), 0);
}

TEST_F(EngineHooks, AnOwnTransmissionRunsTheHookWithTheAccountsFieldsAndTheSpeechSent) {
  const std::string script = HookScript(dir_.path());
  auto s = Stage(script);
  TZUVTxCounters sent;
  sent.Duration = 1100;
  sent.AudioMs = 25 * 40;  // 25 blocks sent
  s->rig().Factory.Protocol->SetTxCounters(sent);
  s->a().CarrierBegins();
  s->Post(97);  // approved
  ASSERT_EQ(s->State(), LINK_TX);
  s->a().CarrierEnds();
  s->Post(121);  // the end confirmed
  ASSERT_EQ(s->Hooks(), (Strings{"TXSTART 0", "TXSTOP 1000"}));

  // The account of the rig's settings as the login sends it; no description
  // and no identifier from a server.
  Strings want = {"TXSTART", config_, Pid(), "N0CALL, Joe", "Town", "Land"};
  const Strings args = HookArgs(dir_.path(), "TXSTART");
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 6), want);
  EXPECT_EQ(args[7], " ");
  EXPECT_EQ(args[8], " ");
  EXPECT_EQ(args[9], "0");
  const Strings stop = HookArgs(dir_.path(), "TXSTOP");
  ASSERT_EQ(stop.size(), 10u);
  EXPECT_EQ(stop[0], "TXSTOP");
  EXPECT_EQ(stop[9], "1000");
}

TEST_F(EngineHooks, AHookThatCannotStartIsLoggedAndTheLinkGoesOn) {
  struct TCase {
    const char* name;
    bool create;
    const char* text;
  };
  const TCase cases[] = {{"missing", false, "No such file or directory"},
                         {"plain", true, "Permission denied"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir_.File(c.name);
    if (c.create) testsupport::WriteFile(script, "#!/bin/sh\n");  // not executable
    auto s = Stage(script);
    s->PutStart(u"id1");
    s->PutData(1);
    s->Pass();
    EXPECT_EQ(s->State(), LINK_RX);
    s->rig().Pump();
    EXPECT_EQ(
        s->rig().LogLinesWith("ERROR: EXEC: "),
        (Strings{std::string("ERROR: EXEC: Error of execiting \"") + script + "\": " + c.text}));
    EXPECT_TRUE(s->rig().LogLinesWith("EXEC: ").empty());
  }
}

TEST_F(EngineHooks, WithoutLogExecTheHookRunsUnlogged) {
  auto s = Stage(HookScript(dir_.path()), false);
  s->a().RunEventScript(false, true, 0);
  EXPECT_EQ(HookArgs(dir_.path(), "RXSTART").size(), 10u);
  s->rig().Pump();
  EXPECT_TRUE(s->rig().LogLinesWith("EXEC: ").empty());
}

}  // namespace
