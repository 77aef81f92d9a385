// Hour announcements and the informer on the engine rig with the local time
// set by the test: slot names, the window of a slot's start, the lead, the
// loop's wait that ends at a slot's start, the guard time, the informer's
// choice of files and its silence interval, and the HOURS and INFORMER
// scripts through the real executor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/workers/obx_zuv_executor_adapter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::EngineRig;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

constexpr int64_t kMsPerDay = 86400000;

// 6 May 2024 at h:m:s.ms, in ms of the day count.
int64_t At(int h, int m, int s, int ms) {
  TDateTime day = 0;
  EXPECT_TRUE(TryEncodeDate(2024, 5, 6, day));
  return static_cast<int64_t>(day) * kMsPerDay + ((h * 60 + m) * 60 + s) * 1000 + ms;
}

class HourStage {
 public:
  // more: INI sections; start: the local time of the first pass;
  // before: runs on the rig before the manager is made.
  HourStage(const std::string& more, int64_t start,
            const std::function<void(EngineRig&)>& before = nullptr)
      : rig_(enginetest::DefaultIni(more)), local_ms_(start) {
    if (before) before(rig_);
    TZUVManagerSeams seams = enginetest::QuickSeams();
    int64_t* local = &local_ms_;
    seams.LocalNow = [local] { return static_cast<double>(*local) / kMsPerDay; };
    rig_.Make(0, seams);
    a_ = std::make_unique<TZUVManagerTestAccess>(rig_.M());
    a_->BeforeFirstPass(rig_.Now());
    rig_.M().SetRadioActiveNow(true);
    a_->LogIn();
  }
  EngineRig& rig() { return rig_; }
  TZUVManagerTestAccess& a() { return *a_; }
  int64_t Local() const { return local_ms_; }
  // Both clocks go on by ms, then one pass.
  void Pass(uint32_t ms) {
    local_ms_ += ms;
    a_->Pass(rig_.Advance(ms));
    rig_.Pump();
  }
  // Passes as the loop would run them (each after the wait the last one
  // asked for) until the local time reaches until.
  void RunUntil(int64_t until) {
    while (local_ms_ < until) {
      Pass(static_cast<uint32_t>(std::min<int64_t>(a_->WaitTime(), until - local_ms_)));
    }
  }
  Strings Queued() {
    Strings out;
    for (const auto& c : rig_.Calls.Of("player", "QueueFile")) out.push_back(c.Args);
    return out;
  }
  std::string Dir() const { return rig_.Dir.path(); }

 private:
  EngineRig rig_;
  int64_t local_ms_;
  std::unique_ptr<TZUVManagerTestAccess> a_;
};

TEST(HourAnnouncements, TheSlotsStartIsAnnouncedWithItsName) {
  struct TCase {
    const char* interval;
    bool debug;
    int64_t start, slot, pass;  // the engine's start, the slot's, the pass that sees it
    const char* name;
  };
  const TCase cases[] = {
      {"60", false, At(13, 59, 59, 900), At(14, 0, 0, 0), At(14, 0, 0, 0), "14_00"},
      {"15", false, At(14, 14, 59, 950), At(14, 15, 0, 0), At(14, 15, 0, 50), "14_15"},
      {"15", true, At(14, 14, 59, 950), At(14, 15, 0, 0), At(14, 15, 0, 200), "14_00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    HourStage h(std::string("[Hours]\nEnabled = 1\nInterval = ") + c.interval +
                    "\nDebug = " + (c.debug ? "1" : "0") + "\n",
                c.start);
    h.Pass(static_cast<uint32_t>(c.slot - c.start - 1));
    EXPECT_TRUE(h.Queued().empty());
    h.Pass(static_cast<uint32_t>(c.pass - h.Local()));
    EXPECT_EQ(h.Queued(), (Strings{h.Dir() + "/hours/" + c.name + ".wav"}));
    EXPECT_EQ(h.rig().M().SoundMode(), msm_Hour);
    EXPECT_TRUE(h.rig().Calls.IndexOf("player.PlayQueuedFiles") >= 0);
  }
}

TEST(HourAnnouncements, ASlotSeenLateOrAlreadyUnderWayIsNotAnnounced) {
  // The engine starts inside the 14:00 slot: it counts as announced.
  HourStage inside("[Hours]\nEnabled = 1\n", At(14, 0, 0, 50));
  inside.Pass(50);
  EXPECT_TRUE(inside.Queued().empty());
  // A pass delayed past the window stores the slot and announces nothing,
  // also later in the slot.
  HourStage late("[Hours]\nEnabled = 1\n", At(13, 59, 59, 900));
  late.Pass(301);
  late.Pass(60000);
  EXPECT_TRUE(late.Queued().empty());
  // The next slot is announced again.
  late.Pass(static_cast<uint32_t>(At(14, 59, 59, 0) - late.Local()));
  late.RunUntil(At(15, 0, 0, 0));
  late.Pass(1);
  EXPECT_EQ(late.Queued(), (Strings{late.Dir() + "/hours/15_00.wav"}));
}

TEST(HourAnnouncements, TheLoopsWaitEndsAtTheNextSlotsStartLessTheLead) {
  struct TCase {
    const char* name;
    const char* ini;
    int64_t announced;     // local time of the announcement
    uint32_t wake_setter;  // the runner's CTCSS wake time (0: not called)
  };
  const TCase cases[] = {
      {"no lead", "[Hours]\nEnabled = 1\n", At(14, 0, 0, 0), 0},
      {"a correction announces later", "[Hours]\nEnabled = 1\nCorrection = 1000\n", At(14, 0, 1, 0),
       0},
      {"the CTCSS delay announces earlier", "[Hours]\nEnabled = 1\n[Radio]\nCTCSSWakeTime = 300\n",
       At(13, 59, 59, 700), 0},
      {"the runner's CTCSS delay too", "[Hours]\nEnabled = 1\n", At(13, 59, 59, 600), 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    HourStage h(c.ini, At(13, 59, 50, 0));
    if (c.wake_setter != 0) h.rig().M().SetCTCSSWakeTime(c.wake_setter);
    // Passes at the pace the waits ask for; none is late for the slot.
    while (h.Queued().empty() && h.Local() < At(14, 0, 5, 0)) {
      h.Pass(h.a().WaitTime());
    }
    EXPECT_EQ(h.Local(), c.announced);
    EXPECT_EQ(h.Queued(), (Strings{h.Dir() + "/hours/14_00.wav"}));
  }
}

// ---- The informer.

void InformerFiles(EngineRig& rig, const Strings& names) {
  ASSERT_EQ(mkdir(rig.Dir.File("inf").c_str(), 0700), 0);
  for (const std::string& n : names) testsupport::WriteFile(rig.Dir.File("inf/" + n), "x");
}

TEST(Informer, NoInformerStartsWhenAnHourAnnouncementIsNear) {
  HourStage h(
      "[Hours]\nEnabled = 1\nGuardTime = 120\n[Informer]\nEnabled = 1\nInterval = 20\n"
      "Dir = inf\n",
      At(14, 50, 0, 0), [](EngineRig& rig) { InformerFiles(rig, {"a.wav"}); });
  h.Pass(20000);
  EXPECT_EQ(h.Queued(), (Strings{h.Dir() + "/inf/a.wav"}));
  EXPECT_EQ(h.rig().M().SoundMode(), msm_Annon);
  h.a().SetSoundMode(msm_Normal);
  // 14:58:20 is within the guard time of 15:00: due, but not started.
  h.Pass(static_cast<uint32_t>(At(14, 58, 20, 0) - h.Local()));
  EXPECT_EQ(h.Queued().size(), 1u);
  EXPECT_EQ(h.a().LastInformerTick(), h.rig().Now());
}

TEST(Informer, TwoFilesAlternateAndRandomPicksNeverRepeatBackToBack) {
  struct TCase {
    const char* mode;
    Strings files;
    int picks;
  };
  const TCase cases[] = {{"SEQUENCE", {"b.wav", "a.wav"}, 6},
                         {"RANDOM", {"1.wav", "2.wav", "3.wav", "4.wav"}, 50}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    HourStage h(std::string("[Informer]\nDir = inf\nMode = ") + c.mode + "\n", At(10, 0, 0, 0),
                [&](EngineRig& rig) {
                  InformerFiles(rig, c.files);
                  ASSERT_EQ(mkdir(rig.Dir.File("inf/sub.wav").c_str(), 0700), 0);
                });
    for (int i = 0; i < c.picks; ++i) {
      h.a().StartInformer();
      h.a().SetSoundMode(msm_Normal);
    }
    const Strings q = h.Queued();
    ASSERT_EQ(q.size(), static_cast<size_t>(c.picks));
    std::set<std::string> seen(q.begin(), q.end());
    EXPECT_EQ(seen.count(h.Dir() + "/inf/sub.wav"), 0u);  // only regular files
    for (size_t i = 1; i < q.size(); ++i) EXPECT_NE(q[i], q[i - 1]) << i;
    if (c.files.size() == 2) {
      // In name order, from the first.
      EXPECT_EQ(q[0], h.Dir() + "/inf/a.wav");
      EXPECT_EQ(q[1], h.Dir() + "/inf/b.wav");
    } else {
      EXPECT_GT(seen.size(), 2u);
    }
  }
}

TEST(Informer, TrafficRestartsTheSilenceInterval) {
  struct TCase {
    uint32_t speech_ms;
    bool plays;  // 25 s after the start, 10 s after the traffic
  };
  for (const TCase& c : {TCase{2500, false}, TCase{1000, true}}) {
    SCOPED_TRACE(c.speech_ms);
    HourStage h(
        "[Informer]\nSilenceEnabled = 1\nSilenceInterval = 20\nSilenceTime = 2000\n"
        "Dir = inf\n",
        At(10, 0, 0, 0), [](EngineRig& rig) { InformerFiles(rig, {"a.wav"}); });
    h.Pass(15000);
    // A reception of speech_ms ends.
    h.a().RunEventScript(false, false, c.speech_ms);
    h.Pass(10000);
    EXPECT_EQ(h.Queued().size(), c.plays ? 1u : 0u);
    h.Pass(11000);
    EXPECT_EQ(h.Queued().size(), 1u);
  }
}

// ---- The scripts through the real executor.

std::string Script(const std::string& path, const std::string& body) {
  testsupport::WriteFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

void RealExecutor(EngineRig& rig) {
  TZUVScriptTimes times;
  times.KillGraceMs = 200;
  rig.Factory.ExecutorMaker = [times](const TZUVExecutorContext& c) {
    return MakeExecutorAdapter(c, times);
  };
}

// The player's reports of a file from its start to all audio out.
void FilePlays(HourStage& h) {
  h.rig().Player().Cb().OnExternalFileStarted();
  h.Pass(10);
  ASSERT_TRUE(h.rig().Player().AddBlocks(2));
  h.rig().Player().Cb().OnBlocksReady();
  h.Pass(10);
  h.rig().Player().Cb().OnPlayFinished();
  h.Pass(10);
  auto r = EngineRig::Record(49);
  r->Param = 0x1000000;
  h.rig().M().PostRecord(std::move(r));
  h.Pass(10);
}

TEST(AnnouncementScripts, TheNamesTheScriptsPrintPlayAfterTheFirstFile) {
  struct TCase {
    const char* kind;
    const char* section;
    void (*start)(HourStage& h);
    const char* first;  // the first file
    const char* args;   // count, fifth and sixth argument
    const char* more;   // INI lines after the kind's own
  };
  const TCase cases[] = {
      {"HOURS", "Hours", [](HourStage& h) { h.a().AnnounceHour(u"14_00"); }, "hours/14_00.wav",
       "6|HOURS|14_00", "[Informer]\nDir = inf\n"},
      {"INFORMER", "Informer", [](HourStage& h) { h.a().StartInformer(); }, "inf/a.wav",
       "5|INFORMER|", "Dir = inf\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::TempDir scripts;
    const std::string args = scripts.File("args");
    const std::string script = Script(scripts.File("names.sh"),
                                      "printf 'a\\n# comment\\nb.WAV\\n' > \"$2\"\n"
                                      "printf '%s|%s|%s\\n' \"$#\" \"$5\" \"$6\" > '" +
                                          args + "'\n");
    HourStage h(std::string("[") + c.section + "]\nExtEnabled = 1\nExtScript = " + script +
                    "\nExtDir = ext\n" + c.more,
                At(10, 0, 0, 0), [](EngineRig& rig) {
                  RealExecutor(rig);
                  InformerFiles(rig, {"a.wav"});
                });
    c.start(h);
    ASSERT_TRUE(WaitUntil([&] { return !h.rig().M().ExecutorPort().JobActive(); }));
    EXPECT_EQ(testsupport::ReadFile(args), std::string(c.args) + "\n");
    FilePlays(h);
    EXPECT_EQ(h.Queued(),
              (Strings{h.Dir() + "/" + c.first, h.Dir() + "/ext/a.wav", h.Dir() + "/ext/b.WAV"}));
    FilePlays(h);
    EXPECT_EQ(h.rig().M().SoundMode(), msm_Normal);
  }
}

TEST(AnnouncementScripts, AScriptFarSlowerThanItsFileIsStoppedAndLeavesNoProcess) {
  testsupport::TempDir scripts;
  const std::string marker = scripts.File("started");
  const std::string script = Script(scripts.File("slow.sh"), "sleep 10 &\necho x > '" + marker +
                                                                 "'\nsleep 10\necho a > \"$2\"\n");
  HourStage h("[Hours]\nExtEnabled = 1\nExtScript = " + script + "\n", At(10, 0, 0, 0),
              RealExecutor);
  h.a().AnnounceHour(u"10_00");
  ASSERT_TRUE(WaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
  auto& adapter = static_cast<TZUVExecutorAdapter&>(h.rig().M().ExecutorPort());
  // The script can write its marker before the executor thread has stored
  // the child's PID that the spawn returned.
  ASSERT_TRUE(WaitUntil([&] { return adapter.Executor().ChildPid() > 0; }));
  const pid_t group = adapter.Executor().ChildPid();
  FilePlays(h);
  EXPECT_EQ(h.rig().M().SoundMode(), msm_Hour);  // waits for the names
  h.Pass(1000);
  EXPECT_EQ(h.rig().M().SoundMode(), msm_Hour);
  h.Pass(1000);
  EXPECT_EQ(h.rig().M().SoundMode(), msm_Normal);
  EXPECT_EQ(h.Queued().size(), 1u);
  EXPECT_FALSE(h.a().PttKeyed());
  // The script and its child are gone, and nothing is left to reap.
  EXPECT_TRUE(WaitUntil([&] { return !h.rig().M().ExecutorPort().JobActive(); }));
  EXPECT_TRUE(WaitUntil([group] { return testsupport::GroupMembers(group).empty(); }));
  EXPECT_TRUE(WaitUntil([] { return testsupport::ChildProcesses().empty(); }));
}

}  // namespace
