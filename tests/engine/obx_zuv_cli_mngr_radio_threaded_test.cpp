// The engine thread with its radio lines on the real signaler over the fake
// serial ports: Abort and a raise that leaves the loop release PTT before
// the thread ends, the tone query from another thread beside the loop, and
// the radio setters and switch while the thread runs.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_cli_run_types.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

using enginetest::EngineRig;
using fakeserial::Op;

const char* const kPtt = "/fake/ptt";
const char* const kSt1 = "/fake/st1";
constexpr std::chrono::milliseconds kBound(10000);

// The fake ports and a rig whose factory makes the real radio adapter.
struct RadioRig {
  RadioRig() {
    serial.AddPort(kPtt);
    serial.AddPort(kSt1);
    serial.SetClock([this] { return rig.Now(); });
    rig.Factory.RadioMaker = MakeRadioAdapter;
  }
  static void Line(TZUVManager& m, TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    ASSERT_TRUE(m.SetSignalLine(signal, spec, error)) << enginetest::U8(error);
  }
  bool Closed(const char* path) const {
    for (const auto& e : serial.Events(path)) {
      if (e.What == Op::Close) return true;
    }
    return false;
  }

  fakeserial::FakeSerial serial;  // first: outlives the manager
  EngineRig rig;
};

TEST(EngineRadioThreaded, AbortReleasesAnInvertedPttThatFailedASecondAgoBeforeTheThreadEnds) {
  RadioRig r;
  TZUVManager& m = r.rig.Make();
  RadioRig::Line(m, ist_PTT, u"COM:/fake/ptt:RTS:INVERTED");
  m.SetRadioActiveNow(true);
  TZUVManagerTestAccess a(m);
  a.SetNow(r.rig.Now());
  a.SetPtt(true);
  ASSERT_FALSE(r.serial.Rts(kPtt));  // inverted: keyed is low

  // The engine's periodic check fails the port; closed without HUPCL, the
  // line stays keyed.
  r.serial.SetError(kPtt, Op::GetModem, EIO, 1);
  // The thread is held in the shutdown, after the switch-off, until released.
  r.rig.Player().BlockIn("TerminateAndWake");
  m.Start();
  ASSERT_TRUE(r.serial.WaitEvents(
      [](const std::vector<fakeserial::Event>& events) {
        for (const auto& e : events) {
          if (e.Path == kPtt && e.What == Op::Close) return true;
        }
        return false;
      },
      kBound));
  ASSERT_FALSE(r.serial.Rts(kPtt));
  const uint32_t failed = r.rig.Now();

  r.rig.Advance(1000);
  m.Abort(u"stop");
  ASSERT_TRUE(r.serial.WaitBits(kPtt, TIOCM_RTS, TIOCM_RTS, kBound));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r.rig.Player().Blocked(); }));
  EXPECT_FALSE(m.Finished());
  const auto writes = r.serial.Writes(kPtt);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().Tick, failed + 1000u);
  r.rig.Player().Release();

  m.RunEventsUntilEnded();
  EXPECT_TRUE(r.serial.Rts(kPtt));
  EXPECT_EQ(r.serial.OpenCount(kPtt), 0);
  EXPECT_EQ(m.AbortReason(), u"stop");
  const auto lines = r.rig.LogLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "RADIO: Device is successfully reopened: /fake/ptt"),
      lines.end());
}

TEST(EngineRadioThreaded, AnInvertedPttNeverKeysFromStartToStop) {
  RadioRig r;
  TZUVManager& m = r.rig.Make();
  RadioRig::Line(m, ist_PTT, u"COM:/fake/ptt:RTS:INVERTED");
  m.SetRadioActiveNow(true);
  m.Start();
  TZUVManagerTestAccess a(m);
  for (int i = 0; i < 4; ++i) {
    const uint64_t passes = m.PassCount();
    const uint32_t t = r.rig.Advance(500);
    a.Wake();
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return m.PassNow() == t && m.PassCount() >= passes + 2; }));
  }
  m.Abort();
  m.RunEventsUntilEnded();
  r.rig.Destroy();
  // From the first write after the open (the tcsetattr to B0 drops RTS just
  // before it) to the last close, RTS stays up: released.
  const auto events = r.serial.Events(kPtt);
  size_t first = 0;
  while (first < events.size() && events[first].What != Op::SetModem) ++first;
  ASSERT_LT(first, events.size());
  for (size_t i = first; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].Bits & TIOCM_RTS) << i << " " << fakeserial::OpName(events[i].What);
  }
  EXPECT_GE(r.serial.Writes(kPtt).size(), 4u);  // refreshes, switch-offs, the close
  EXPECT_EQ(r.serial.OpenCount(kPtt), 0);
}

TEST(EngineRadioThreaded, ARaiseThatLeavesTheLoopReleasesPttAndFreesTheLines) {
  RadioRig r;
  // A clock that raises once when told: a raise outside the pass's guards.
  std::atomic<bool> raise{false};
  TZUVManagerClock clock = [&r, &raise] {
    if (raise.exchange(false)) throw std::runtime_error("clock stopped");
    return r.rig.Now();
  };
  TZUVManager m(0, r.rig.Setup, Utf8ToUnicodeIconv(r.rig.Dir.path()), r.rig.Factory, r.rig.Events,
                clock, enginetest::QuickSeams());
  RadioRig::Line(m, ist_PTT, u"COM:/fake/ptt:RTS");
  TZUVIfcErrorList errors;
  m.SetStaticLines(u"COM:/fake/st1:DTR", errors);
  m.SetRadioActiveNow(true);
  TZUVManagerTestAccess a(m);
  a.SetNow(r.rig.Now());
  a.SetPtt(true);
  ASSERT_TRUE(r.serial.Rts(kPtt));
  ASSERT_TRUE(r.serial.Dtr(kSt1));

  m.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassCount() > 2; }));
  raise.store(true);
  a.Wake();
  m.RunEventsUntilEnded();
  EXPECT_EQ(m.FatalMessage(), "clock stopped");
  // Done by the engine thread, before it ended.
  EXPECT_FALSE(r.serial.Rts(kPtt));
  EXPECT_FALSE(r.serial.Dtr(kSt1));
  EXPECT_EQ(r.serial.OpenCount(kPtt), 0);
  EXPECT_EQ(r.serial.OpenCount(kSt1), 0);
  EXPECT_FALSE(m.RadioPort().HasLine(ist_PTT));
}

TEST(EngineRadioThreaded, TheToneQueryRunsBesideTheEngineLoop) {
  RadioRig r;
  TZUVManager& m = r.rig.Make(kMngrOptNoAudio);
  RadioRig::Line(m, ist_PTT, u"COM:/fake/ptt:RTS");
  m.SetRadioActiveNow(true);
  TZUVManagerTestAccess a(m);
  a.SetNow(r.rig.Now());
  a.SetPtt(true);
  m.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  // The audio thread asks the PTT line for the test tone; a serial line does
  // not answer.
  std::thread audio([&] {
    while (!stop.load()) {
      uint8_t record[12] = {};
      EXPECT_FALSE(m.RadioPort().QueryLine(ist_PTT, ZUVQueryTestTone, record, sizeof record));
      asked.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // Meanwhile the engine re-sends the line every 500 ms of its clock (in a
  // pass that follows a wait that timed out) and checks the port each pass.
  for (int i = 0; i < 10; ++i) {
    const uint64_t passes = m.PassCount();
    const uint32_t t = r.rig.Advance(500);
    a.Wake();
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return m.PassNow() == t && m.PassCount() >= passes + 2; }));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.load() > 100; }));
  stop.store(true);
  audio.join();
  m.Abort();
  m.RunEventsUntilEnded();
  EXPECT_FALSE(r.serial.Rts(kPtt));
  EXPECT_GE(r.serial.Writes(kPtt).size(), 10u);  // the refreshes
}

TEST(EngineRadioThreaded, WhileTheThreadRunsTheSettersAreRefusedAndCode72SwitchesTheRadio) {
  RadioRig r;
  TZUVManager& m = r.rig.Make();
  RadioRig::Line(m, ist_PTT, u"COM:/fake/ptt:RTS");
  m.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassCount() > 0; }));

  struct TCase {
    const char* name;
    std::function<void()> call;
  };
  TZUVIfcErrorList errors;
  std::u16string error;
  const TCase cases[] = {
      {"SetSignalLine", [&] { m.SetSignalLine(ist_COS, u"COM:/fake/st1:CTS", error); }},
      {"SetStaticLines", [&] { m.SetStaticLines(u"COM:/fake/st1:DTR", errors); }},
      {"ClearStaticLines", [&] { m.ClearStaticLines(); }},
      {"FreeSignalLine", [&] { m.FreeSignalLine(ist_PTT); }},
      {"FreeRadioLines", [&] { m.FreeRadioLines(); }},
      {"SetRadioActiveNow", [&] { m.SetRadioActiveNow(true); }},
  };
  for (const TCase& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const EZUVRunError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string(c.name) + ": the engine thread runs; settings are taken only before Start");
    }
  }
  EXPECT_TRUE(m.RadioPort().HasLine(ist_PTT));
  EXPECT_TRUE(r.serial.Events().empty());

  // The switch from another thread goes through code 72.
  auto on = EngineRig::Record(72);
  on->Flag = 1;
  m.PostRecord(std::move(on));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.RadioActive(); }));
  EXPECT_EQ(r.serial.OpenCount(kPtt), 1);
  m.PostRecord(EngineRig::Record(72));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !m.RadioActive(); }));
  EXPECT_EQ(r.serial.OpenCount(kPtt), 0);
  m.Abort();
  m.RunEventsUntilEnded();
  // Once the thread has ended the runner's switch works again.
  m.SetRadioActiveNow(true);
  EXPECT_TRUE(m.RadioActive());
  m.SetRadioActiveNow(false);
  EXPECT_FALSE(m.RadioActive());
}

}  // namespace
