/*
 * Checks what the runner writes to its log and which radio and manager settings it accepts, with
 * the engine absent or built but not started. LogWriterTest makes a light runner with
 * CreateLogOnly and compares the bytes of its log file. RadioConfigTest makes a full runner with
 * Create, calls ConfigureRadioSignals and reads back its result and the log. Both fixtures load
 * the settings in SetUp before a runner takes them. Where stamps are compared, a test clock placed
 * in the seams makes them predictable.
 */
#include "app/obx_zuv_cli_run.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <array>
#include <string>
#include <vector>

#include "tests/app/run_fixture.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

namespace {

using runtest::U16;

// A light runner writing into a log file, its stamps from a test clock.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtest::UseUtc();
    runtest::LoadSettings(dir_, runtest::Ini(), setup_);
  }
  std::unique_ptr<TZUVRun> Make(TZUVRunSeams seams = TZUVRunSeams()) {
    // The clock goes into the caller's seams before they are handed over, so a test can replace
    // Write and still get stamps it can predict.
    clock_.Install(seams);
    return TZUVRun::CreateLogOnly(setup_, log_.File(), 0, std::string(), std::move(seams));
  }

  testsupport::TempDir dir_;
  TZUVSetupData setup_;
  // Built from dir_, so it must stay declared below it: members are initialised in the order of
  // their declaration.
  runtest::LogFile log_{dir_};
  runtest::Clock clock_;
};

TEST_F(LogWriterTest, TheStampStartsOnImpossibleValuesSoTheFirstLineRebuildsEveryPart) {
  auto run = Make();
  EXPECT_EQ(run->Stamp(), "9999-99-99 99:99:99.999: ");
}

// Each step sets the clock and writes one line; the whole file is compared.
TEST_F(LogWriterTest, StampsFollowTheClockPartByPart) {
  struct Step {
    std::array<uint16_t, 7> time;
    std::u16string text;
    std::string line;
  };
  // The first two steps keep the time unchanged, and 45 to 5 ms shows the padding to three digits.
  // An empty text still gets its stamp and line feed. From 2099 to 2100 every part changes at
  // once, and the last step goes back in time, so a part has to be rebuilt when it differs, not
  // just when it grows.
  const Step steps[] = {
      {{2026, 12, 12, 7, 57, 3, 45}, u"text", "2026-12-12 07:57:03.045: text\n"},
      {{2026, 12, 12, 7, 57, 3, 45}, u"same", "2026-12-12 07:57:03.045: same\n"},
      {{2026, 12, 12, 7, 57, 3, 5}, u"ms 5", "2026-12-12 07:57:03.005: ms 5\n"},
      {{2026, 12, 12, 7, 57, 3, 0}, u"", "2026-12-12 07:57:03.000: \n"},
      {{2099, 12, 31, 23, 59, 59, 999}, u"end", "2099-12-31 23:59:59.999: end\n"},
      {{2100, 1, 1, 0, 0, 0, 0}, u"new", "2100-01-01 00:00:00.000: new\n"},
      {{2100, 1, 1, 0, 0, 0, 990}, u"x", "2100-01-01 00:00:00.990: x\n"},
      {{2026, 2, 3, 4, 5, 6, 7}, u"back", "2026-02-03 04:05:06.007: back\n"},
  };
  auto run = Make();
  std::string expected;
  for (const Step& s : steps) {
    const auto& t = s.time;
    clock_.Set(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    run->LogLineFlush(s.text);
    expected += s.line;
    // Compared inside the loop because each LogLineFlush must have reached the file by the time it
    // returns.
    EXPECT_EQ(log_.Text(), expected) << "after " << s.line;
  }
}

TEST_F(LogWriterTest, TheLinesOfAReportShareOneStampAndOneFlush) {
  auto run = Make();
  clock_.Set(2026, 5, 6, 7, 8, 9, 10);
  run->RefreshStamp();
  int line = 0;
  for (const char16_t* text : {u"Clients: 2", u"Client: A", u"Client: B"}) {
    // The clock moves on to 11, 12 and 13 ms, yet the lines keep the 10 ms that RefreshStamp took,
    // since LogLineSameStamp does not renew the stamp.
    clock_.Set(2026, 5, 6, 7, 8, 9, static_cast<uint16_t>(11 + line++));
    run->LogLineSameStamp(text);
  }
  EXPECT_EQ(log_.Text(), "") << "written before the flush";
  run->LogFlush();
  EXPECT_EQ(log_.Text(),
            "2026-05-06 07:08:09.010: Clients: 2\n"
            "2026-05-06 07:08:09.010: Client: A\n"
            "2026-05-06 07:08:09.010: Client: B\n");
}

TEST_F(LogWriterTest, TheLogCharsetConvertsTheText) {
  struct Case {
    const char16_t* charset;
    std::string bytes;
  };
  // "Жé" and a character no 8-bit charset holds.
  const std::u16string text = u"\u0416\u00E9\u4E2D";
  // U+0416 is D0 96 in UTF-8 and C6 in CP1251. CP1251 has no U+00E9, so two '?' follow there,
  // while BIN keeps that unit as E9 and loses the other two.
  const Case cases[] = {
      {u"UTF-8", "\xD0\x96\xC3\xA9\xE4\xB8\xAD"},
      {u"CP1251", "\xC6??"},
      // Byte for byte: a unit below 0x100 is its byte, any other is '?'.
      {u"BIN", "?\xE9?"},
  };
  for (const Case& c : cases) {
    // Each charset gets its own file, because the whole text is compared and earlier lines would
    // otherwise be in it.
    testsupport::TempDir dir;
    runtest::LogFile log(dir);
    TZUVRunSeams seams;
    clock_.Install(seams);
    auto run = TZUVRun::CreateLogOnly(setup_, log.File(), 0, std::string(), seams);
    run->SetLogCharset(c.charset);
    run->LogLineFlush(text);
    run->ConsoleLine(text);
    run->ConsoleLineUtf8(text);
    // The stamp belongs to the log line alone; console lines have none. ConsoleLine follows the
    // log charset, while ConsoleLineUtf8 gives the same UTF-8 bytes in all three cases.
    EXPECT_EQ(log.Text(), "2026-01-01 00:00:00.000: " + c.bytes + "\n" + c.bytes + "\n" +
                              "\xD0\x96\xC3\xA9\xE4\xB8\xAD\n")
        << UnicodeToUtf8Iconv(c.charset);
  }
}

TEST_F(LogWriterTest, AFailedTextWriteLeavesTheLineFeedOut) {
  // The writer refuses every text that holds "refused"; the stamp and the
  // line feeds go through.
  TZUVRunSeams seams;
  seams.Write = [](TTextFile& file, const void* bytes, int32_t count) {
    const std::string chunk(static_cast<const char*>(bytes), static_cast<size_t>(count));
    // Any nonzero code stands for a failed write here. The other chunks go to the real writer, so
    // the file shows exactly which pieces the runner still sent.
    if (chunk.find("refused") != std::string::npos) return 5;
    return TextWriteBuf(file, bytes, count);
  };
  auto run = Make(seams);
  run->LogLine(u"first");
  run->LogLine(u"refused text");
  run->LogLine(u"third");
  run->ConsoleLine(u"refused again");
  run->ConsoleLine(u"console");
  run->LogFlush();
  // The second stamp is already out when its text fails, so the third line's stamp follows on the
  // same row. The refused console line leaves no trace, having no stamp, and the lines after a
  // failure are written normally.
  EXPECT_EQ(log_.Text(),
            "2026-01-01 00:00:00.000: first\n"
            "2026-01-01 00:00:00.000: "
            "2026-01-01 00:00:00.000: third\n"
            "console\n");
}

TEST_F(LogWriterTest, WithoutAnOutputNothingHappens) {
  TZUVRunSeams seams;
  auto run = TZUVRun::CreateLogOnly(setup_, nullptr, 0, std::string(), seams);
  run->LogLineFlush(u"nowhere");
  run->ConsoleLine(u"nowhere");
  run->RefreshStamp();
  run->LogLineSameStamp(u"nowhere");
  EXPECT_EQ(log_.Text(), "");
  // A light runner has no engine: the engine's operations do nothing.
  EXPECT_EQ(run->Manager(), nullptr);
  // False means not configured: without an engine there is nothing to take the radio lines, so a
  // caller must not read this result as success.
  EXPECT_FALSE(run->ConfigureRadioSignals());
  run->ShowRadioStatus();
  run->ReopenLog();
  run->BeforeCommand();
  // Unlike the calls above, starting a missing engine is an error and throws.
  EXPECT_THROW(run->StartEngine(), EZUVRunError);
}

TEST_F(LogWriterTest, AfterWarmUpALineAllocatesNothing) {
  // The real clock and writer; a line of 100 characters, not all ASCII.
  auto run = TZUVRun::CreateLogOnly(setup_, log_.File(), 0, std::string());
  run->SetLogCharset(u"UTF-8");
  // 96 letters and the 4 characters added below make 100, which become 104 bytes in UTF-8 (96 + 2
  // + 2 + 3 + 1). Text and bytes thus differ in length, and the conversion is really exercised.
  std::u16string text(96, u'x');
  text += u"\u0416\u00E9\u4E2D!";
  // These lines let the buffers grow to the size that this text needs; allocations made here are
  // not counted.
  for (int i = 0; i < 10; ++i) run->LogLine(text);
  const long before = testsupport::AllocCount();
  for (int i = 0; i < 1000; ++i) run->LogLine(text);
  run->LogFlush();
  // Compared before the file is read back, since building the list of lines allocates. The flush
  // lies inside the measured part, so it may not allocate either.
  EXPECT_EQ(testsupport::AllocCount(), before);
  EXPECT_EQ(log_.Lines().size(), 1010u);
}

// ---- Radio lines and the manager's address, on a full runner whose engine
// is built but never started.

class RadioConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtest::UseUtc();
    runtest::LoadSettings(dir_, runtest::Ini(), setup_);
    for (const char* port : {"/fake/ttyS0", "/fake/ttyS1", "/fake/ttyS2"}) serial_.AddPort(port);
  }
  std::unique_ptr<TZUVRun> Make() {
    TZUVRunSeams seams;
    clock_.Install(seams);
    seams.ManagerSeams = runtest::QuickSeams();
    return TZUVRun::Create(0, setup_, U16(dir_.File("zuv.cfg")), log_.File(), false, 0,
                           std::string(), seams);
  }

  fakeserial::FakeSerial serial_;
  testsupport::TempDir dir_;
  TZUVSetupData setup_;
  runtest::LogFile log_{dir_};
  runtest::Clock clock_;
};

TEST_F(RadioConfigTest, ConfigurationResultsAndStatusLines) {
  struct Case {
    const char* name;
    std::u16string ptt, cos, light, connect, statics;
    bool ok;
    std::vector<std::string> status;  // after "Radio interface status:"
  };
  // STATIC is left out because its line changes form: one "not used" line when empty, numbered
  // lines when configured.
  const std::string kNotUsed[] = {"  PTT: not used", "  COS: not used", "  LIGHT: not used",
                                  "  CONNECT: not used"};
  // A spec without a polarity is listed as NORMAL, and STATIC is split at ';' and numbered from 1.
  // A wire can serve one signal only, whether the second claim comes from LIGHT or from a STATIC
  // item. One bad STATIC item refuses the whole configuration, even after a good one.
  const Case cases[] = {
      {"nothing configured",
       u"",
       u"",
       u"",
       u"",
       u"",
       true,
       {kNotUsed[0], kNotUsed[1], kNotUsed[2], kNotUsed[3], "  STATIC: not used"}},
      {"every signal and two STATIC lines",
       u"COM:/fake/ttyS0:RTS",
       u"COM:/fake/ttyS0:CTS",
       u"COM:/fake/ttyS0:DTR:INVERTED",
       u"COM:/fake/ttyS1:RTS",
       u"COM:/fake/ttyS1:DTR;COM:/fake/ttyS2:RTS",
       true,
       {"  PTT: COM:/fake/ttyS0:RTS:NORMAL: OFF", "  COS: COM:/fake/ttyS0:CTS:NORMAL: OFF",
        "  LIGHT: COM:/fake/ttyS0:DTR:INVERTED: OFF", "  CONNECT: COM:/fake/ttyS1:RTS:NORMAL: OFF",
        "  STATIC[1]: COM:/fake/ttyS1:DTR:NORMAL: OFF",
        "  STATIC[2]: COM:/fake/ttyS2:RTS:NORMAL: OFF"}},
      {"a PTT spec without a wire", u"COM:/fake/ttyS0", u"", u"", u"", u"", false, {}},
      {"an unknown interface type", u"", u"NOPE:/fake/ttyS0:CTS", u"", u"", u"", false, {}},
      {"a wire bound twice",
       u"COM:/fake/ttyS0:RTS",
       u"",
       u"COM:/fake/ttyS0:RTS",
       u"",
       u"",
       false,
       {}},
      {"a bad STATIC item",
       u"",
       u"",
       u"",
       u"",
       u"COM:/fake/ttyS1:DTR;COM:/fake/ttyS2:XYZ",
       false,
       {}},
      {"a STATIC wire taken by PTT",
       u"COM:/fake/ttyS0:RTS",
       u"",
       u"",
       u"",
       u"COM:/fake/ttyS0:RTS",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All five specs are set in every round because setup_ lives across the cases; one left out
    // would keep the value of the case before.
    setup_.Radio.PTT = c.ptt;
    setup_.Radio.COS = c.cos;
    setup_.Radio.LIGHT = c.light;
    setup_.Radio.CONNECT = c.connect;
    setup_.Radio.STATIC = c.statics;
    testsupport::TempDir dir;
    runtest::LogFile log(dir);
    TZUVRunSeams seams;
    clock_.Install(seams);
    seams.ManagerSeams = runtest::QuickSeams();
    auto run = TZUVRun::Create(0, setup_, u"zuv.cfg", log.File(), false, 0, std::string(), seams);
    EXPECT_EQ(run->ConfigureRadioSignals(), c.ok);
    run->LogFlush();
    // The flush above comes first so that a line still waiting in the buffer would show up here. A
    // refused spec is reported through the return value alone.
    EXPECT_EQ(log.Text(), "") << "the runner logs none of the texts";
    if (!c.ok) continue;
    run->ShowRadioStatus();
    std::vector<std::string> want = {"Radio interface status:"};
    want.insert(want.end(), c.status.begin(), c.status.end());
    EXPECT_EQ(runtest::Texts(log.Lines()), want);
  }
  // Building the lines opened no port.
  for (const auto& e : serial_.Events()) EXPECT_NE(e.What, fakeserial::Op::Open) << e.Path;
}

TEST_F(RadioConfigTest, TheManagerAddressIsCheckedUnlessDynamicPasswordsAreOff) {
  struct Case {
    TZUVDynamicPasswordMode mode;
    std::u16string address;
    int32_t port;
    bool ok;
    std::vector<std::string> lines;
  };
  // Ports 0 and 70000 lie outside 1 to 65535. The address and the port are checked independently,
  // so with both wrong both errors are logged, address first. The last case has the same empty
  // values and passes, because dpm_NO skips the check.
  const Case cases[] = {
      {dpm_SOFT, u"sm.example.org", 10025, true, {}},
      {dpm_SOFT, u"", 10025, false, {"Error: ZUVSystemManager address is empty"}},
      {dpm_YES, u"sm.example.org", 0, false, {"Error: ZUVSystemManager port is invalid"}},
      {dpm_YES, u"sm.example.org", 70000, false, {"Error: ZUVSystemManager port is invalid"}},
      {dpm_SOFT,
       u"",
       0,
       false,
       {"Error: ZUVSystemManager address is empty", "Error: ZUVSystemManager port is invalid"}},
      {dpm_NO, u"", 0, true, {}},
  };
  for (const Case& c : cases) {
    setup_.Manager.DynamicPasswordMode = c.mode;
    setup_.Manager.ManagerAddress = c.address;
    setup_.Manager.ManagerPort = c.port;
    testsupport::TempDir dir;
    runtest::LogFile log(dir);
    TZUVRunSeams seams;
    clock_.Install(seams);
    seams.ManagerSeams = runtest::QuickSeams();
    auto run = TZUVRun::Create(0, setup_, u"zuv.cfg", log.File(), false, 0, std::string(), seams);
    EXPECT_EQ(run->ConfigureRadioSignals(), c.ok) << static_cast<int>(c.mode) << " " << c.port;
    EXPECT_EQ(runtest::Texts(log.Lines()), c.lines) << static_cast<int>(c.mode) << " " << c.port;
  }
}

TEST_F(RadioConfigTest, WithoutTheEngineFlagTheRunnerHasNoEngine) {
  auto run = TZUVRun::Create(kRunFlagNoEngine, setup_, u"zuv.cfg", log_.File(), true, 0,
                             std::string(), TZUVRunSeams());
  EXPECT_EQ(run->Manager(), nullptr);
  // Create was given true for this where the other tests of this fixture pass false. ExitCode
  // still has its starting value, as nothing has run.
  EXPECT_TRUE(run->DebugMode);
  EXPECT_EQ(run->ExitCode, -1);
  EXPECT_THROW(run->Run(), EZUVRunError);
}

TEST_F(RadioConfigTest, TheEngineIsBuiltButNotStarted) {
  auto run = Make();
  // An assertion that ends the test, because the next lines use the pointer.
  ASSERT_NE(run->Manager(), nullptr);
  EXPECT_FALSE(run->Manager()->ThreadStarted());
  // Settings are still taken.
  std::u16string error;
  // A signal line can be bound before the engine's thread exists, which is what
  // ConfigureRadioSignals relies on.
  EXPECT_TRUE(run->Manager()->SetSignalLine(ist_PTT, u"COM:/fake/ttyS0:RTS", error));
}

}  // namespace
