// The signaler on the fake serial ports: the orders of its group operations
// read from the fake's history, the STATIC list, the status texts, the
// final switch-off after a failure, and calls from two threads.
#include "radio/signaler/obx_zuv_cli_signaler.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

using fakeserial::Op;
using Texts = std::vector<std::u16string>;
using Paths = std::vector<std::string>;

// Each 16-bit unit is cut to one char, so a text outside ASCII would come out garbled. Here the
// result goes only into failure messages and traces, not into a comparison.
std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

// Time comes from two places: the signaler gets the tick its callers pass as an argument, while
// the fake's clock reads `now`, which stays 0 in these tests. To move a retry interval, change the
// ticks passed in the test.
class SignalerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/fake/ptt", "/fake/cos", "/fake/light", "/fake/conn", "/fake/st1",
                          "/fake/st2", "/fake/st3"}) {
      serial.AddPort(p);
    }
    serial.SetClock([this] { return now.load(); });
    signaler.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    signaler.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
    signaler.OnLineChange = [this](TZUVIfcSignalType s, bool v) {
      changes.push_back(std::to_string(s) + (v ? "=1" : "=0"));
    };
  }

  // The ASSERT ends only this helper, not the test that called it, so after a refused spec the
  // test runs on without that line.
  void Set(TZUVIfcSignalType signal, const char16_t* spec) {
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, signal, spec, error)) << Utf8(error);
  }
  // Each line gets a port of its own, so a path in the fake's history names exactly one line. The
  // lines are made in the order PTT, COS, LIGHT, CONNECT, which is not the order in which they are
  // opened.
  void SetAll() {
    Set(ist_PTT, u"COM:/fake/ptt:RTS");
    Set(ist_COS, u"COM:/fake/cos:CTS");
    Set(ist_LIGHT, u"COM:/fake/light:DTR");
    Set(ist_CONNECT, u"COM:/fake/conn:RTS");
    TZUVIfcErrorList errs;
    signaler.AddStaticLines(nullptr, u"COM:/fake/st1:DTR;COM:/fake/st2:RTS", errs);
    ASSERT_EQ(signaler.StaticLineCount(), 2);
  }
  // The ports, in order, of the fake's calls of one kind since the last
  // ClearHistory.
  Paths PathsOf(Op op) const {
    Paths out;
    for (const auto& e : serial.Events()) {
      // Calls that the fake answered with an error are left out, so the lists show only what
      // really reached a port.
      if (e.What == op && e.Error == 0) out.push_back(e.Path);
    }
    return out;
  }

  fakeserial::FakeSerial serial;
  std::atomic<uint32_t> now{0};
  // The signaler's handlers push into these lists. They stand before it in the class, so they
  // still exist while its destructor runs.
  Texts errors, infos;
  std::vector<std::string> changes;
  TZUVSignaler signaler;  // after the fake: destroyed first
};

TEST_F(SignalerFixture, GroupOperationsKeepTheirOrders) {
  SetAll();
  EXPECT_TRUE(serial.Events().empty());  // lines are made closed

  // LIGHT opens before PTT, and the STATIC lines come last in the order of their list. Closing
  // with false below keeps the same order.
  signaler.OpenDevices(true, 10);
  EXPECT_EQ(PathsOf(Op::Open), (Paths{"/fake/light", "/fake/ptt", "/fake/conn", "/fake/cos",
                                       "/fake/st1", "/fake/st2"}));

  // Every output is made active first, so the levels checked after OutputsOff can only come from
  // its own writes.
  for (const auto s : {ist_PTT, ist_LIGHT, ist_CONNECT}) signaler.SetSignal(s, true, 20);
  signaler.SetStaticLines(true, 20);
  serial.ClearHistory();
  // Here the STATIC lines go first, then PTT, LIGHT and CONNECT, with one write each. COS is
  // missing from the expected list because it is an input.
  signaler.OutputsOff(30);
  EXPECT_EQ(PathsOf(Op::SetModem), (Paths{"/fake/st1", "/fake/st2", "/fake/ptt", "/fake/light",
                                           "/fake/conn"}));
  // The history gives only the order of the writes. These two loops check the levels, split by the
  // wire each port is bound to: RTS in the first, DTR in the second.
  for (const char* p : {"/fake/ptt", "/fake/conn", "/fake/st2"}) EXPECT_FALSE(serial.Rts(p)) << p;
  for (const char* p : {"/fake/light", "/fake/st1"}) EXPECT_FALSE(serial.Dtr(p)) << p;

  serial.ClearHistory();
  // The check of a serial device shows up as one read of the modem lines, for output ports as well
  // as for COS.
  signaler.CheckDevices(40);
  EXPECT_EQ(PathsOf(Op::GetModem), (Paths{"/fake/ptt", "/fake/cos", "/fake/light", "/fake/conn",
                                           "/fake/st1", "/fake/st2"}));

  serial.ClearHistory();
  signaler.OpenDevices(false, 50);
  EXPECT_EQ(PathsOf(Op::Close), (Paths{"/fake/light", "/fake/ptt", "/fake/conn", "/fake/cos",
                                        "/fake/st1", "/fake/st2"}));

  // The ports must be open again here, or FreeLines would have nothing to close and leave no Close
  // events to compare. Its order differs from that of OpenDevices: CONNECT goes before LIGHT, and
  // LIGHT comes after COS.
  signaler.OpenDevices(true, 60);
  serial.ClearHistory();
  signaler.FreeLines();
  EXPECT_EQ(PathsOf(Op::Close), (Paths{"/fake/ptt", "/fake/cos", "/fake/conn", "/fake/light",
                                        "/fake/st1", "/fake/st2"}));
  EXPECT_EQ(signaler.StaticLineCount(), 0);
  for (const auto s : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) EXPECT_FALSE(signaler.HasLine(s));
  EXPECT_TRUE(errors.empty());
}

TEST_F(SignalerFixture, ASharedPortIsCheckedOncePerLine) {
  Set(ist_PTT, u"COM:/fake/ptt:RTS");
  Set(ist_COS, u"COM:/fake/ptt:CTS");
  signaler.OpenDevices(true, 0);
  serial.ClearHistory();
  // CheckDevices goes by lines, not by devices: PTT and COS share this port, so one call reads it
  // twice.
  signaler.CheckDevices(10);
  EXPECT_EQ(PathsOf(Op::GetModem), (Paths{"/fake/ptt", "/fake/ptt"}));
}

TEST_F(SignalerFixture, AFailedSetSignalLineKeepsTheOldLine) {
  Set(ist_PTT, u"COM:/fake/ptt:RTS");
  Set(ist_LIGHT, u"COM:/fake/light:DTR");
  std::u16string error;
  // DTR of this port already belongs to LIGHT. A refused bind is returned as false with a text,
  // and the text shows the mode NORMAL although the spec named none.
  EXPECT_FALSE(signaler.SetSignalLine(nullptr, ist_PTT, u"COM:/fake/light:DTR", error));
  EXPECT_EQ(error, u"WRITE: wire \"COM:/fake/light:DTR:NORMAL\": Wire already used on the device");
  EXPECT_EQ(signaler.GetLineStatus(ist_PTT).Parameter, u"/fake/ptt");
  // A spec without a wire raises instead of returning false, so callers must handle both ways of
  // failing. The old line survives either one.
  EXPECT_THROW(signaler.SetSignalLine(nullptr, ist_PTT, u"COM:/fake/x", error), Exception);
  EXPECT_EQ(signaler.GetLineStatus(ist_PTT).Parameter, u"/fake/ptt");

  // A new line replaces the old one, whose port is then closed.
  signaler.SetSignal(ist_PTT, true, 0);
  // The write above opened the port and set RTS. Without that, the closed port and the low RTS
  // expected after the replacement would prove nothing.
  ASSERT_EQ(serial.OpenCount("/fake/ptt"), 1);
  Set(ist_PTT, u"COM:/fake/conn:RTS:INVERTED");
  EXPECT_EQ(serial.OpenCount("/fake/ptt"), 0);
  EXPECT_FALSE(serial.Rts("/fake/ptt"));
  const TZUVSignalInfo info = signaler.GetLineStatus(ist_PTT);
  EXPECT_EQ(info.Parameter, u"/fake/conn");
  EXPECT_EQ(info.WireMode, wim_INVERTED);

  // STATIC and values outside the type have no single line.
  EXPECT_FALSE(signaler.SetSignalLine(nullptr, ist_STATIC, u"COM:/fake/st1:DTR", error));
  EXPECT_FALSE(signaler.SetSignalLine(nullptr, static_cast<TZUVIfcSignalType>(9), u"x", error));
}

TEST_F(SignalerFixture, StaticListItems) {
  // `specs` and `errors` run in parallel, one entry per item handled, with an empty text for
  // success. Blank items give no entry. A wire already in use is noted and the list goes on; a
  // spec without a wire raises and ends it. In the third case st1 stays bound, st2 raises and st3
  // is not reached, which leaves one entry and one line.
  struct Case {
    const char16_t* list;
    Texts specs;
    Texts errors;
    int32_t lines;
    const char* raises;  // nullptr: no exception
  } cases[] = {
      {u"COM:/fake/st1:DTR; ;COM:/fake/st2:RTS",
       {u"COM:/fake/st1:DTR", u"COM:/fake/st2:RTS"},
       {u"", u""},
       2,
       nullptr},
      {u" COM:/fake/st1:DTR ;COM:/fake/st1:dtr:i",
       {u"COM:/fake/st1:DTR", u"COM:/fake/st1:dtr:i"},
       {u"", u"WRITE: wire \"COM:/fake/st1:dtr:INVERTED\": Wire already used on the device"},
       1,
       nullptr},
      {u"COM:/fake/st1:DTR;COM:/fake/st2;COM:/fake/st3:RTS",
       {u"COM:/fake/st1:DTR"},
       {u""},
       1,
       "Invalid radio interface configuration: \"COM:/fake/st2\""},
      {u"COM:/fake/st\\;1:DTR", {u"COM:/fake/st\\;1:DTR"}, {u""}, 1, nullptr},
      {u"", {}, {}, 0, nullptr},
      {u" ; ;", {}, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.list));
    // A fresh signaler for each case, since lines add up and a wire bound by an earlier case would
    // count as used.
    TZUVSignaler s;
    // The stale entry must be gone after the call, also when the list is empty or an item raises.
    TZUVIfcErrorList errs{{u"stale", u"stale"}};
    try {
      s.AddStaticLines(nullptr, c.list, errs);
      EXPECT_EQ(c.raises, nullptr);
    } catch (const Exception& e) {
      ASSERT_NE(c.raises, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.raises);
    }
    // Checked after an exception too: the entries and lines made before the raising item must
    // remain. The ASSERT also keeps the loop below inside `specs`.
    ASSERT_EQ(errs.size(), c.specs.size());
    for (size_t i = 0; i < errs.size(); ++i) {
      EXPECT_EQ(errs[i].Spec, c.specs[i]);
      EXPECT_EQ(errs[i].ErrorText, c.errors[i]);
    }
    EXPECT_EQ(s.StaticLineCount(), c.lines);
  }
  // An escaped ';' belongs to the device path.
  TZUVSignaler s;
  TZUVIfcErrorList errs;
  // The literal holds one backslash before the semicolon. The reported Spec keeps it, as the table
  // above shows, while the device path loses it.
  s.AddStaticLines(nullptr, u"COM:/fake/st\\;1:DTR", errs);
  EXPECT_EQ(s.GetStaticLineStatus(0).Parameter, u"/fake/st;1");
}

TEST_F(SignalerFixture, StaticLinesAddUpUntilCleared) {
  TZUVIfcErrorList errs;
  signaler.AddStaticLines(nullptr, u"COM:/fake/st1:DTR", errs);
  signaler.AddStaticLines(nullptr, u"COM:/fake/st2:DTR", errs);
  EXPECT_EQ(signaler.StaticLineCount(), 2);
  // The lines add up over the two calls but the error list does not: the second call starts it
  // anew and leaves only its own entry.
  EXPECT_EQ(errs.size(), 1u);
  signaler.SetStaticLines(true, 0);
  EXPECT_TRUE(serial.Dtr("/fake/st2"));
  signaler.ClearStaticLines();
  EXPECT_EQ(signaler.StaticLineCount(), 0);
  EXPECT_FALSE(serial.Dtr("/fake/st2"));  // released as its last line went
  EXPECT_EQ(serial.OpenCount("/fake/st2"), 0);
  EXPECT_EQ(signaler.GetStaticLineStatus(0).IfcType, rit_UNKNOWN);
  EXPECT_EQ(signaler.SetStaticLines(true, 1), 0);
}

TEST_F(SignalerFixture, StatusTexts) {
  std::vector<std::u16string> expected{u"Radio interface status:", u"  PTT: not used",
                                       u"  COS: not used",         u"  LIGHT: not used",
                                       u"  CONNECT: not used",     u"  STATIC: not used"};
  EXPECT_EQ(signaler.StatusLines(), expected);

  Set(ist_PTT, u"COM:/fake/ptt:RTS");
  Set(ist_CONNECT, u"COM:/fake/conn:rts:INV");
  TZUVIfcErrorList errs;
  signaler.AddStaticLines(nullptr, u"COM:/fake/st1:DTR;COM:/fake/st2:LE:1", errs);
  // ON and OFF in the texts tell whether the device is open, not the level of the output: nothing
  // has been made active here, and yet each line with a device reads ON.
  signaler.OpenDevices(true, 0);
  expected = {u"Radio interface status:",
              u"  PTT: COM:/fake/ptt:RTS:NORMAL: ON",
              u"  COS: not used",
              u"  LIGHT: not used",
              u"  CONNECT: COM:/fake/conn:RTS:INVERTED: ON",
              u"  STATIC[1]: COM:/fake/st1:DTR:NORMAL: ON",
              u"  STATIC[2]: COM:/fake/st2:LE:INVERTED: ON"};
  EXPECT_EQ(signaler.StatusLines(), expected);
  const TZUVSignalInfo info = signaler.GetLineStatus(ist_CONNECT);
  EXPECT_EQ(info.IfcType, rit_COM);
  EXPECT_EQ(info.Device, u"/fake/conn");
  EXPECT_EQ(info.ShownParameter, u"/fake/conn");
  EXPECT_EQ(info.WireName, u"RTS");
  EXPECT_TRUE(info.Opened);

  signaler.OpenDevices(false, 10);
  const auto lines = signaler.StatusLines();
  // The heading is entry 0 and the four signals are 1 to 4, so STATIC[2] is entry 6. The texts
  // number STATIC lines from 1, GetStaticLineStatus from 0.
  EXPECT_EQ(lines[1], u"  PTT: COM:/fake/ptt:RTS:NORMAL: OFF");
  EXPECT_EQ(lines[6], u"  STATIC[2]: COM:/fake/st2:LE:INVERTED: OFF");
  EXPECT_EQ(SignalStatusText(u"X", TZUVSignalInfo()), u"  X: UNKNOWN:::NORMAL: OFF");
}

TEST_F(SignalerFixture, TheFinalSwitchOffReleasesAPttThatFailedRecently) {
  // Inverted PTT: keyed while RTS is low, and no hang-up at close, so a
  // port closed by a failure keeps the transmitter keyed.
  Set(ist_PTT, u"COM:/fake/ptt:RTS:INVERTED");
  Set(ist_LIGHT, u"COM:/fake/light:DTR");
  signaler.SetSignal(ist_PTT, true, 1000);
  signaler.SetSignal(ist_LIGHT, true, 1000);
  ASSERT_FALSE(serial.Rts("/fake/ptt"));
  serial.SetError("/fake/ptt", Op::SetModem, EIO, 1);
  // This refresh uses up the single error armed above and leaves the port open, so the error has
  // to be armed again for the write at 1500.
  signaler.RefreshSignal(ist_PTT);  // a refresh ignores errors
  EXPECT_TRUE(errors.empty());
  serial.SetError("/fake/ptt", Op::SetModem, EIO, 1);
  signaler.SetSignal(ist_PTT, true, 1500);
  EXPECT_EQ(errors, (Texts{u"Setting value for wire RTS: Serial port error [5]: Input/output error"}));
  EXPECT_EQ(serial.OpenCount("/fake/ptt"), 0);
  EXPECT_FALSE(serial.Rts("/fake/ptt"));  // still keyed

  // The ordinary switch-off waits for the 3000 ms: nothing reaches the port.
  signaler.OutputsOff(2000);
  EXPECT_FALSE(serial.Rts("/fake/ptt"));
  EXPECT_FALSE(serial.Dtr("/fake/light"));

  // The failure at 1500 would block a retry until 4500. Force skips that wait, and the reopen
  // drives RTS high, the inactive level of an inverted wire.
  signaler.OutputsOff(2001, /*force=*/true);
  EXPECT_TRUE(serial.Rts("/fake/ptt"));  // released
  EXPECT_EQ(infos, (Texts{u"Device is successfully reopened: /fake/ptt"}));
  EXPECT_EQ(errors.size(), 1u);

  // A port that cannot come back is reported at each forced try.
  serial.SetError("/fake/ptt", Op::SetModem, EIO, 1);
  // This failed write is the second report, and the two forced tries with the port gone add the
  // third and fourth. Without force, both would fall within 3000 ms of the failure at 2100 and
  // stay silent.
  signaler.SetSignal(ist_PTT, true, 2100);
  serial.SetPresent("/fake/ptt", false);
  signaler.OutputsOff(2200, true);
  signaler.OutputsOff(2300, true);
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.back(), u"OPEN DEVICE: /fake/ptt: Serial port error [2]: No such file or directory");
}

TEST_F(SignalerFixture, AMissingCosIsReportedOncePer3000Ms) {
  Set(ist_COS, u"COM:/fake/gone:CTS");
  // Of these 61 readings only those at 0, 3000 and 6000 try to open the port. The last try at 6000
  // sets the next one to 9000, so 8999 still gives false although the port is back.
  for (uint32_t t = 0; t <= 6000; t += 100) EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, t));
  EXPECT_EQ(errors, (Texts{u"OPEN DEVICE: /fake/gone: Serial port error [2]: No such file or directory",
                           u"OPEN DEVICE: /fake/gone: Serial port error [2]: No such file or directory",
                           u"OPEN DEVICE: /fake/gone: Serial port error [2]: No such file or directory"}));
  serial.AddPort("/fake/gone", TIOCM_CTS);
  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 8999));
  EXPECT_TRUE(signaler.GetSignal(ist_COS, 0, 9000));
  EXPECT_EQ(infos, (Texts{u"Device is successfully reopened: /fake/gone"}));
}

TEST_F(SignalerFixture, RefreshResendsAndTellsTheChangeHandler) {
  SetAll();
  signaler.RefreshSignal(ist_PTT);  // never written
  signaler.RefreshStaticLines();
  EXPECT_TRUE(serial.Writes().empty());
  EXPECT_TRUE(changes.empty());

  // The first write is what makes a line eligible for a refresh; before it, the same calls wrote
  // nothing.
  signaler.SetSignal(ist_PTT, true, 0);
  signaler.SetStaticLines(true, 0);
  EXPECT_TRUE(changes.empty());  // a write does not call it
  serial.ClearHistory();
  signaler.RefreshSignal(ist_PTT);
  signaler.RefreshStaticLines();
  signaler.RefreshSignal(ist_COS);  // an input: nothing
  EXPECT_EQ(PathsOf(Op::SetModem), (Paths{"/fake/ptt", "/fake/st1", "/fake/st2"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"0=1"}));  // STATIC lines have no handler
}

TEST_F(SignalerFixture, SignalsWithoutLinesDoNothing) {
  Set(ist_PTT, u"COM:/fake/ptt:RTS");
  for (const auto s : {ist_COS, ist_LIGHT, ist_STATIC, static_cast<TZUVIfcSignalType>(200)}) {
    EXPECT_EQ(signaler.SetSignal(s, true, 0), 0);
    EXPECT_FALSE(signaler.GetSignal(s, 0, 0));
    signaler.ResetInput(s);
    signaler.RefreshSignal(s);
    signaler.FreeSignalLine(s);
    EXPECT_FALSE(signaler.HasLine(s));
    EXPECT_EQ(signaler.GetLineStatus(s).IfcType, rit_UNKNOWN);
    int32_t size = 12;
    // The null buffer is acceptable only because none of these signals has a line to pass the
    // query to. The query on PTT below gets a real one.
    EXPECT_FALSE(signaler.QueryLine(s, ZUVQueryTestTone, nullptr, size));
  }
  EXPECT_TRUE(serial.Events().empty());
  // Only a test-tone interface answers the query.
  uint8_t buffer[12] = {};
  int32_t size = sizeof buffer;
  EXPECT_FALSE(signaler.QueryLine(ist_PTT, ZUVQueryTestTone, buffer, size));
  signaler.FreeSignalLine(ist_PTT);
  EXPECT_FALSE(signaler.HasLine(ist_PTT));
}

TEST_F(SignalerFixture, DestructionReleasesAndClosesEveryPort) {
  {
    TZUVSignaler s;
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_PTT, u"COM:/fake/ptt:RTS:I", error));
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_LIGHT, u"COM:/fake/light:DTR", error));
    s.SetSignal(ist_PTT, true, 0);
    s.SetSignal(ist_LIGHT, true, 0);
    // Inverted PTT is keyed while RTS is low. The high level expected after the block therefore
    // shows that the destructor released the wire before closing the port.
    ASSERT_FALSE(serial.Rts("/fake/ptt"));
  }
  EXPECT_TRUE(serial.Rts("/fake/ptt"));
  EXPECT_FALSE(serial.Dtr("/fake/light"));
  EXPECT_EQ(serial.OpenCount("/fake/ptt"), 0);
  EXPECT_EQ(serial.OpenCount("/fake/light"), 0);
}

// The engine thread runs the line loop while the audio thread asks the PTT
// line for the test tone and the main thread reads the status.
TEST(SignalerThreaded, LoopAndQueriesFromTwoThreads) {
  fakeserial::FakeSerial serial;
  serial.AddPort("/fake/ptt", TIOCM_CTS);
  TZUVSignaler signaler;
  // Atomic because the handler can run on the engine thread while the count belongs to the main
  // one.
  std::atomic<int> reports{0};
  signaler.OnError = [&](const std::u16string&) { reports++; };
  std::u16string error;
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_PTT, u"COM:/fake/ptt:RTS", error));
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, u"COM:/fake/ptt:CTS", error));

  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread engine([&] {
    // The last round has t = 1999, which is odd and leaves PTT keyed, so the low RTS checked at
    // the end comes from OutputsOff.
    for (uint32_t t = 0; t < kRounds; ++t) {
      signaler.SetSignal(ist_PTT, (t & 1) != 0, t);
      signaler.RefreshSignal(ist_PTT);
      (void)signaler.GetSignal(ist_COS, 0, t);
      signaler.CheckDevices(t);
    }
    signaler.OutputsOff(kRounds, true);
    done = true;
  });
  // The body runs at least once, even if the engine thread has finished before the first look at
  // `done`.
  do {
    uint8_t buffer[12];
    int32_t size = sizeof buffer;
    EXPECT_FALSE(signaler.QueryLine(ist_PTT, ZUVQueryTestTone, buffer, size));
    EXPECT_EQ(signaler.GetLineStatus(ist_PTT).WireName, u"RTS");
    EXPECT_EQ(signaler.StatusLines().size(), 6u);
  } while (!done);
  // The join must come before the signaler goes out of scope, and destroying a thread that is
  // still joinable would end the program.
  engine.join();
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(serial.Rts("/fake/ptt"));
}

}  // namespace
