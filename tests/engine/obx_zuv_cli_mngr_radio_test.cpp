// The engine's radio lines on the real signaler (through its adapter) over
// the fake serial ports, one pass at a time on the manual clock: the lines
// set safe right after every open, the radio's active switch, every way out
// that releases the transmitter, a port that fails and comes back, and the
// setters.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/workers/obx_zuv_radio_adapter.h"
#include "foundation/base/obx_exception.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

using enginetest::EngineRig;
using fakeserial::Op;
using Paths = std::vector<std::string>;

const char* const kPtt = "/fake/ptt";
const char* const kCos = "/fake/cos";
const char* const kLight = "/fake/light";
const char* const kConn = "/fake/conn";
const char* const kSt1 = "/fake/st1";
const char* const kSt2 = "/fake/st2";

class EngineRadio : public ::testing::Test {
 public:  // the way-out table's steps take the fixture
  void SetUp() override {
    for (const char* p : {kPtt, kCos, kLight, kConn, kSt1, kSt2}) serial.AddPort(p);
    serial.SetClock([this] { return rig.Now(); });
    rig.Factory.RadioMaker = [this](const TZUVRadioContext& context) {
      auto adapter = std::make_unique<TZUVRadioAdapter>(context);
      signaler = &adapter->Signaler();
      return adapter;
    };
  }

  // The manager with the steps before the first pass run at the clock.
  TZUVManagerTestAccess Make(uint32_t options = 0) {
    rig.Make(options);
    TZUVManagerTestAccess a(rig.M());
    a.BeforeFirstPass(rig.Now());
    return a;
  }
  void Line(TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    ASSERT_TRUE(rig.M().SetSignalLine(signal, spec, error)) << enginetest::U8(error);
  }
  // PTT, COS, LIGHT, CONNECT and one STATIC line, each on its own port.
  void AllLines() {
    Line(ist_PTT, u"COM:/fake/ptt:RTS");
    Line(ist_COS, u"COM:/fake/cos:CTS");
    Line(ist_LIGHT, u"COM:/fake/light:RTS");
    Line(ist_CONNECT, u"COM:/fake/conn:RTS");
    TZUVIfcErrorList errors;
    rig.M().SetStaticLines(u"COM:/fake/st1:DTR", errors);
    ASSERT_EQ(errors.size(), 1u);
  }
  // One pass at the clock plus ms.
  void PassAt(TZUVManagerTestAccess& a, uint32_t ms) { a.Pass(rig.Advance(ms)); }
  // The ports of the fake's successful calls of one kind, in order.
  Paths PathsOf(Op op) const {
    Paths out;
    for (const auto& e : serial.Events()) {
      if (e.What == op && e.Error == 0) out.push_back(e.Path);
    }
    return out;
  }
  std::vector<std::string> RadioLog() {
    rig.Pump();
    std::vector<std::string> out;
    for (const std::string& l : rig.LogLines()) {
      if (l.find("RADIO: ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  fakeserial::FakeSerial serial;  // first: outlives the manager and its ports
  EngineRig rig;
  TZUVSignaler* signaler = nullptr;
};

// ---- Safe at open.

TEST_F(EngineRadio, APttLineIsSetInactiveRightAfterItsPortOpens) {
  struct TCase {
    const char16_t* spec;
    int32_t released;  // RTS of a released PTT
  };
  const TCase cases[] = {{u"COM:/fake/ptt:RTS", 0}, {u"COM:/fake/ptt:RTS:INVERTED", TIOCM_RTS}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(enginetest::U8(c.spec));
    rig.Destroy();
    serial.ClearHistory();
    TZUVManagerTestAccess a = Make();
    Line(ist_PTT, c.spec);
    rig.M().SetRadioActiveNow(true);
    // open, TCGETS, tcsetattr (B0: the kernel drops RTS, which keys an
    // inverted PTT), then at once the read-modify-write to released.
    std::vector<Op> ops;
    for (const auto& e : serial.Events(kPtt)) ops.push_back(e.What);
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(std::vector<Op>(ops.begin(), ops.begin() + 5),
              (std::vector<Op>{Op::Open, Op::GetAttr, Op::SetAttr, Op::GetModem, Op::SetModem}));
    for (const auto& w : serial.Writes(kPtt)) EXPECT_EQ(w.Bits & TIOCM_RTS, c.released);
    EXPECT_EQ(serial.Bits(kPtt) & TIOCM_RTS, c.released);
    // The engine keys it and lets it go.
    a.SetPtt(true);
    EXPECT_NE(serial.Bits(kPtt) & TIOCM_RTS, c.released);
    a.SetPtt(false);
    EXPECT_EQ(serial.Bits(kPtt) & TIOCM_RTS, c.released);
  }
}

// ---- The radio's active switch.

TEST_F(EngineRadio, MakingTheRadioActiveOpensTheDevicesAndWritesTheLineStates) {
  struct TCase {
    const char* name;
    bool keyed, enabled, light, connect;
    bool rts;  // PTT written: keyed AND enabled
  };
  const TCase cases[] = {
      {"all off", false, true, false, false, false},
      {"keyed", true, true, true, false, true},
      {"keyed, PTT disabled", true, false, false, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Destroy();
    serial.ClearHistory();
    TZUVManagerTestAccess a = Make();
    AllLines();
    a.SetPttEnabled(c.enabled);
    // While the radio is inactive the states change but PTT is not written
    // (LIGHT and CONNECT are, opening their ports on the way).
    a.SetPtt(c.keyed);
    a.SetLight(c.light);
    a.SetConnect(c.connect);
    EXPECT_TRUE(serial.Writes(kPtt).empty());
    const uint32_t at = rig.Advance(250);
    rig.M().SetRadioActiveNow(true);
    EXPECT_TRUE(rig.M().RadioActive());
    EXPECT_EQ(serial.Rts(kPtt), c.rts);
    EXPECT_EQ(serial.Rts(kLight), c.light);
    EXPECT_EQ(serial.Rts(kConn), c.connect);
    EXPECT_TRUE(serial.Dtr(kSt1));
    EXPECT_EQ(a.PttRefresh(), at);
    const size_t opens = PathsOf(Op::Open).size();
    EXPECT_EQ(opens, 5u);
    // Only a change acts.
    rig.M().SetRadioActiveNow(true);
    EXPECT_EQ(PathsOf(Op::Open).size(), opens);
  }
  // With nothing open before, the devices open LIGHT, PTT, CONNECT, COS,
  // then STATIC.
  rig.Destroy();
  serial.ClearHistory();
  Make();
  AllLines();
  rig.M().SetRadioActiveNow(true);
  EXPECT_EQ(PathsOf(Op::Open), (Paths{kLight, kPtt, kConn, kCos, kSt1}));
}

TEST_F(EngineRadio, Code72OffSwitchesTheOutputsOffInOrderAndClosesThePorts) {
  TZUVManagerTestAccess a = Make();
  AllLines();
  rig.M().SetRadioActiveNow(true);
  a.SetPtt(true);
  a.SetLight(true);
  a.SetConnect(true);
  serial.ClearHistory();

  auto off = EngineRig::Record(72);
  off->Flag = 0;
  rig.M().PostRecord(std::move(off));
  PassAt(a, 100);
  EXPECT_FALSE(rig.M().RadioActive());
  // Off first (STATIC, PTT, LIGHT, CONNECT), then each port closed in the
  // order LIGHT, PTT, CONNECT, COS, STATIC; nothing is left up.
  std::vector<std::string> offs;
  for (const auto& w : serial.Writes()) offs.push_back(w.Path);
  offs.erase(std::unique(offs.begin(), offs.end()), offs.end());
  EXPECT_EQ(Paths(offs.begin(), offs.begin() + 4), (Paths{kSt1, kPtt, kLight, kConn}));
  EXPECT_EQ(PathsOf(Op::Close), (Paths{kLight, kPtt, kConn, kCos, kSt1}));
  for (const char* p : {kPtt, kLight, kConn, kSt1}) {
    EXPECT_EQ(serial.Bits(p) & (TIOCM_RTS | TIOCM_DTR), 0) << p;
    EXPECT_EQ(serial.OpenCount(p), 0) << p;
  }
  // Inactive: PTT changes are not written; on again reopens and rewrites.
  a.SetPtt(false);
  a.SetPtt(true);
  EXPECT_EQ(PathsOf(Op::Open), Paths{});
  auto on = EngineRig::Record(72);
  on->Flag = 1;
  rig.M().PostRecord(std::move(on));
  PassAt(a, 100);
  EXPECT_TRUE(rig.M().RadioActive());
  EXPECT_TRUE(serial.Rts(kPtt));
  EXPECT_TRUE(serial.Dtr(kSt1));
}

// ---- Every way out releases the transmitter.

TEST_F(EngineRadio, EveryWayOutReleasesPtt) {
  struct TCase {
    const char* name;
    uint32_t options;
    // Runs the way out; before it, PTT must still be keyed.
    std::function<void(EngineRadio&, TZUVManagerTestAccess&)> setup;
    std::function<void(EngineRadio&, TZUVManagerTestAccess&)> way_out;
  };
  const auto nothing = [](EngineRadio&, TZUVManagerTestAccess&) {};
  const TCase cases[] = {
      {"stop", 0, nothing, [](EngineRadio&, TZUVManagerTestAccess& a) { a.AfterLoop(); }},
      {"dead audio", 0, nothing,
       [](EngineRadio& t, TZUVManagerTestAccess& a) {
         for (int i = 0; i < 4; ++i) t.PassAt(a, 1000);
         EXPECT_TRUE(t.serial.Rts(kPtt));  // 4002 ms without a report
         t.PassAt(a, 1000);
       }},
      {"silent server", kMngrOptNoAudio,
       [](EngineRadio&, TZUVManagerTestAccess& a) {
         a.SetWork(true);
         a.SetLinkState(LINK_RX);
       },
       [](EngineRadio& t, TZUVManagerTestAccess& a) {
         for (int i = 0; i < 7; ++i) t.PassAt(a, 1000);
         EXPECT_TRUE(t.serial.Rts(kPtt));  // 7002 ms of silence
         t.PassAt(a, 1000);
       }},
      {"radio made inactive", 0, nothing,
       [](EngineRadio& t, TZUVManagerTestAccess& a) {
         t.rig.M().PostRecord(EngineRig::Record(72));
         t.PassAt(a, 100);
       }},
      {"manager destroyed before its thread ran", 0, nothing,
       [](EngineRadio& t, TZUVManagerTestAccess&) { t.rig.Destroy(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Destroy();
    TZUVManagerTestAccess a = Make(c.options);
    Line(ist_PTT, u"COM:/fake/ptt:RTS");
    rig.M().SetRadioActiveNow(true);
    c.setup(*this, a);
    rig.Advance(1);
    a.SetNow(rig.Now());
    a.SetPtt(true);
    ASSERT_TRUE(serial.Rts(kPtt));
    // Refreshes between keep it keyed.
    PassAt(a, 1);
    ASSERT_TRUE(serial.Rts(kPtt));
    c.way_out(*this, a);
    EXPECT_FALSE(serial.Rts(kPtt));
  }
}

// A radio that was never made active (a configuration refused, a runner
// that only tests something) has its ports closed; the end of the loop and
// the destructor leave them closed, since an open alone raises RTS and DTR.
TEST_F(EngineRadio, TheEndLeavesTheClosedPortsOfAnInactiveRadioAlone) {
  for (const bool loop_ran : {true, false}) {
    SCOPED_TRACE(loop_ran ? "the loop ran" : "destroyed before its thread ran");
    rig.Destroy();
    serial.ClearHistory();
    TZUVManagerTestAccess a = Make();
    AllLines();
    if (loop_ran) {
      PassAt(a, 40);
      a.AfterLoop();
    }
    rig.Destroy();
    EXPECT_EQ(PathsOf(Op::Open), Paths{});
    EXPECT_TRUE(serial.Writes().empty());
  }
}

TEST_F(EngineRadio, StopReleasesAnInvertedPttWhosePortFailedASecondBefore) {
  TZUVManagerTestAccess a = Make();
  Line(ist_PTT, u"COM:/fake/ptt:RTS:INVERTED");
  rig.M().SetRadioActiveNow(true);
  a.SetPtt(true);
  ASSERT_FALSE(serial.Rts(kPtt));  // inverted: keyed is low
  // The periodic check fails the port. Without HUPCL (inverted output)
  // closing it leaves the line low: still keyed.
  serial.SetError(kPtt, Op::GetModem, EIO, 1);
  PassAt(a, 100);
  ASSERT_EQ(serial.OpenCount(kPtt), 0);
  ASSERT_FALSE(serial.Rts(kPtt));
  const uint32_t failed = rig.Now();

  rig.Advance(1000);
  a.AfterLoop();
  // Reopened at once, 1000 ms after the failure, to write it released.
  const auto writes = serial.Writes(kPtt);
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes.back().Bits & TIOCM_RTS);
  EXPECT_EQ(writes.back().Tick, failed + 1000u);
  EXPECT_TRUE(serial.Rts(kPtt));
  EXPECT_EQ(serial.OpenCount(kPtt), 0);  // lines freed, port closed
  EXPECT_EQ(RadioLog(),
            (std::vector<std::string>{"ERROR: RADIO: Serial port error [5]: Input/output error",
                                      "RADIO: Device is successfully reopened: /fake/ptt"}));
}

// ---- A port that fails and comes back.

TEST_F(EngineRadio, AFailedPortIsTriedEvery3000MsAndComesBackKeyed) {
  // No audio thread: its watchdog would release PTT after 5 s.
  TZUVManagerTestAccess a = Make(kMngrOptNoAudio);
  Line(ist_PTT, u"COM:/fake/ptt:RTS");
  rig.M().SetRadioActiveNow(true);
  a.SetPtt(true);
  ASSERT_TRUE(serial.Rts(kPtt));

  serial.SetPresent(kPtt, false);  // unplugged
  PassAt(a, 100);
  const uint32_t failed = rig.Now();
  EXPECT_FALSE(serial.Rts(kPtt));  // the kernel hangs up at the close
  serial.ClearHistory();
  // Passes every 100 ms for 5900 ms: one open attempt, at 3000 ms.
  for (int k = 0; k < 59; ++k) PassAt(a, 100);
  const auto events = serial.Events(kPtt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].What, Op::Open);
  EXPECT_EQ(events[0].Error, ENOENT);
  EXPECT_EQ(events[0].Tick, failed + 3000u);
  // Back 3000 ms after that attempt: the port opens with PTT keyed again.
  serial.SetPresent(kPtt, true);
  PassAt(a, 100);
  EXPECT_EQ(PathsOf(Op::Open), Paths{kPtt});
  EXPECT_TRUE(serial.Rts(kPtt));
  // The worker's line reaches the log with its row, at the next pass.
  PassAt(a, 100);
  EXPECT_EQ(RadioLog(),
            (std::vector<std::string>{
                "ERROR: RADIO: Serial port error [5]: Input/output error",
                "ERROR: RADIO: OPEN DEVICE: /fake/ptt: Serial port error [2]: No such file or "
                "directory",
                "RADIO: Device is successfully reopened: /fake/ptt"}));
}

// ---- Setters.

TEST_F(EngineRadio, SettersBuildReplaceAndFreeTheLines) {
  Make();
  Line(ist_PTT, u"COM:/fake/ptt:RTS");
  const TZUVSignalInfo before = rig.M().RadioPort().GetLineStatus(ist_PTT);

  struct TBad {
    TZUVIfcSignalType signal;
    const char16_t* spec;
    const char* error;   // false with this text, or
    const char* raised;  // this exception
  };
  const TBad bad[] = {
      {ist_PTT, u"COM:/fake/ptt:RTS:INVERTED",
       "WRITE: wire \"COM:/fake/ptt:RTS:INVERTED\": Wire already used on the device", nullptr},
      {ist_PTT, u"COM:/fake/ptt:CTS",
       "WRITE: wire \"COM:/fake/ptt:CTS:NORMAL\": Invalid access to wire on the device", nullptr},
      {ist_PTT, u"COM:/fake/ptt", nullptr,
       "Invalid radio interface configuration: \"COM:/fake/ptt\""},
      {ist_PTT, u"COM:/fake/ptt:RTS:UPSIDE", nullptr, "Invalid wire mode: \"UPSIDE\""},
      {ist_COS, u"SERIAL:/fake/cos:CTS", nullptr, "Invalid radio interface type: \"SERIAL\""},
  };
  for (const TBad& b : bad) {
    SCOPED_TRACE(enginetest::U8(b.spec));
    std::u16string error;
    if (b.raised != nullptr) {
      try {
        rig.M().SetSignalLine(b.signal, b.spec, error);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), b.raised);
      }
    } else {
      EXPECT_FALSE(rig.M().SetSignalLine(b.signal, b.spec, error));
      EXPECT_EQ(enginetest::U8(error), b.error);
    }
  }
  // The first PTT line stays; no COS line was made.
  const TZUVSignalInfo after = rig.M().RadioPort().GetLineStatus(ist_PTT);
  EXPECT_EQ(after.WireName, before.WireName);
  EXPECT_EQ(after.WireMode, wim_NORMAL);
  EXPECT_EQ(after.Device, u"/fake/ptt");
  EXPECT_FALSE(rig.M().RadioPort().HasLine(ist_COS));

  // SetStaticLines replaces the list; blank items are skipped.
  TZUVIfcErrorList errors;
  rig.M().SetStaticLines(u"COM:/fake/st1:DTR; ;COM:/fake/st1:DTR", errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].ErrorText, u"");
  EXPECT_EQ(errors[1].ErrorText,
            u"WRITE: wire \"COM:/fake/st1:DTR:NORMAL\": Wire already used on the device");
  EXPECT_EQ(signaler->StaticLineCount(), 1);
  rig.M().SetStaticLines(u"COM:/fake/st2:RTS;COM:/fake/st2:DTR", errors);
  EXPECT_EQ(signaler->StaticLineCount(), 2);
  EXPECT_EQ(signaler->GetStaticLineStatus(0).Device, u"/fake/st2");
  rig.M().ClearStaticLines();
  EXPECT_EQ(signaler->StaticLineCount(), 0);

  // FreeRadioLines: STATIC, PTT, COS, LIGHT, CONNECT, each port closed as
  // its last line goes.
  Line(ist_COS, u"COM:/fake/cos:CTS");
  Line(ist_LIGHT, u"COM:/fake/light:RTS");
  Line(ist_CONNECT, u"COM:/fake/conn:RTS");
  // A wire stays bound to its device once used: st1's DTR is taken.
  rig.M().SetStaticLines(u"COM:/fake/st1:RTS", errors);
  rig.M().SetRadioActiveNow(true);
  serial.ClearHistory();
  rig.M().FreeRadioLines();
  EXPECT_EQ(PathsOf(Op::Close), (Paths{kSt1, kPtt, kCos, kLight, kConn}));
  for (TZUVIfcSignalType s : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) {
    EXPECT_FALSE(rig.M().RadioPort().HasLine(s));
  }
  Line(ist_LIGHT, u"COM:/fake/light:DTR");
  rig.M().FreeSignalLine(ist_LIGHT);
  EXPECT_FALSE(rig.M().RadioPort().HasLine(ist_LIGHT));
}

}  // namespace
