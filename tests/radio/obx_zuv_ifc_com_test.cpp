// The serial-port interface: on the fake serial ports (modem lines, kernel
// hang-up rules, injected errors) and on a real pty (terminal attributes
// work there, the modem-line ioctls do not).
#include "radio/ifc/obx_zuv_ifc_com.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "radio/ifc/obx_serial_lines.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

using fakeserial::Op;
using Texts = std::vector<std::u16string>;
using Trace = std::vector<std::string>;

// SetUp and the tests that build their own interface spell this path again as a UTF-16 literal.
// The two must stay equal, or the interface opens a port the fake does not have.
const std::string kPort = "/fake/ttyS0";

// The names come in a fixed order, DTR, RTS, LE, whatever the bits, so the expected traces can be
// compared as plain strings. Input bits are dropped: DTR, RTS and CTS together give "DTR+RTS", and
// CTS alone gives "-".
std::string OutputsOf(int32_t bits) {
  std::string s;
  if (bits & TIOCM_DTR) s += "DTR";
  if (bits & TIOCM_RTS) s += s.empty() ? "RTS" : "+RTS";
  if (bits & TIOCM_LE) s += s.empty() ? "LE" : "+LE";
  return s.empty() ? "-" : s;
}

// The fake's calls as "<call> <output lines afterwards>".
Trace TraceOf(const std::vector<fakeserial::Event>& events) {
  Trace t;
  for (const auto& e : events) {
    // A failed call gets its errno at the end, so a TIOCMSET refused with EIO while RTS is high
    // reads "TIOCMSET RTS E5".
    t.push_back(std::string(fakeserial::OpName(e.What)) + " " + OutputsOf(e.Bits) +
                (e.Error != 0 ? " E" + std::to_string(e.Error) : ""));
  }
  return t;
}

class ComFixture : public ::testing::Test {
 protected:
  // The fake's clock reads `now`, while the interface gets its time from the argument of each
  // call. The two are not linked, so a test that cares about event ticks has to move `now` itself.
  void SetUp() override {
    serial.AddPort(kPort);
    serial.SetClock([this] { return now; });
    com = std::make_unique<TZUVRadioIfcCom>(nullptr, u"/fake/ttyS0", u"/fake/ttyS0");
    com->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    com->OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
  }
  // The lines hold a bare pointer to the interface, so they go first. Doing this here, and not in
  // the destructor, also matters: `errors` and `infos` are declared last and would be destroyed
  // first, while a close can still report through the callbacks.
  void TearDown() override {
    lines.clear();
    com.reset();
  }

  // The direction follows from the signal: ist_COS is bound for reading, every other signal for
  // writing. The returned pointer belongs to `lines` and is dead after lines.clear().
  TZUVRadioIfcLine* Bind(TZUVIfcSignalType signal, const char16_t* wire,
                         TZUVWireInvertedMode mode = wim_NORMAL) {
    int32_t index = -1;
    const uint8_t direction = signal == ist_COS ? ZUV_BIND_READ : ZUV_BIND_WRITE;
    EXPECT_EQ(com->BindWire(direction, wire, mode, u"", u"", index), ZUV_BIND_OK) << wire;
    lines.push_back(std::make_unique<TZUVRadioIfcLine>(signal, com.get(), index));
    return lines.back().get();
  }
  // Clears the history after reading it, so the next call returns just the events since this one.
  Trace Take() {
    Trace t = TraceOf(serial.Events(kPort));
    serial.ClearHistory();
    return t;
  }

  // Declared before the interface so that it is destroyed after it: closing a port still goes
  // through the fake.
  fakeserial::FakeSerial serial;
  uint32_t now = 0;
  std::unique_ptr<TZUVRadioIfcCom> com;
  std::vector<std::unique_ptr<TZUVRadioIfcLine>> lines;
  Texts errors, infos;
};

// Both wire lists hold all nine wires; the flag tells the direction, not the list. Indexes 0 to 5
// are inputs and 6 to 8 outputs, and the indexes just outside, -1 and 9, give false and an empty
// name.
TEST_F(ComFixture, NineWires) {
  const TZUVIfcWires wires = com->GetInputWires();
  const char16_t* names[] = {u"ST", u"SR", u"CTS", u"DCD", u"RING", u"DSR", u"LE", u"DTR", u"RTS"};
  ASSERT_EQ(wires.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(wires[i].Name, names[i]);
    EXPECT_EQ(wires[i].Flags, i < 6 ? ZUV_WIRE_INPUT : ZUV_WIRE_OUTPUT);
    EXPECT_EQ(com->GetWireName(static_cast<int32_t>(i)), names[i]);
    EXPECT_EQ(com->IsWireOutput(static_cast<int32_t>(i)), i >= 6);
  }
  EXPECT_EQ(com->GetOutputWires().size(), 9u);
  EXPECT_EQ(com->GetWireName(9), u"");
  EXPECT_FALSE(com->IsWireOutput(-1));
}

TEST_F(ComFixture, BindChecksNameUseAndDirection) {
  struct Case {
    uint8_t direction;
    const char16_t* name;
    uint8_t code;
    int32_t index;
  } cases[] = {
      {ZUV_BIND_WRITE, u"rts", ZUV_BIND_OK, 8},  {ZUV_BIND_WRITE, u"RTS", ZUV_BIND_WIRE_USED, -1},
      {ZUV_BIND_WRITE, u"RTX", ZUV_BIND_WIRE_NOT_FOUND, -1},
      {ZUV_BIND_WRITE, u"CTS", ZUV_BIND_INVALID_ACCESS, -1},
      {ZUV_BIND_READ, u"DTR", ZUV_BIND_INVALID_ACCESS, -1},
      {ZUV_BIND_READ, u"Cts", ZUV_BIND_OK, 2},   {ZUV_BIND_READ, u"ring", ZUV_BIND_OK, 4},
      {ZUV_BIND_WRITE, u"dtr", ZUV_BIND_OK, 7},  {ZUV_BIND_WRITE, u"", ZUV_BIND_WIRE_NOT_FOUND, -1},
      // Only ASCII letters are upper-cased.
      {ZUV_BIND_WRITE, u"l\u0435", ZUV_BIND_WIRE_NOT_FOUND, -1},
  };
  // The cases share one interface and depend on their order: "RTS" is in use just because "rts"
  // was bound in the case before it. In the last case the second letter is Cyrillic and looks like
  // a Latin e, so the name does not match LE.
  for (const Case& c : cases) {
    int32_t index = -1;
    EXPECT_EQ(com->BindWire(c.direction, c.name, wim_NORMAL, u"x", u"y", index), c.code) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  EXPECT_TRUE(serial.Events().empty());  // binding opens nothing
}

TEST_F(ComFixture, OpenMakesTheLineRawAtB0) {
  Bind(ist_COS, u"CTS");
  ASSERT_EQ(lines[0]->OpenInterface(10), 0);
  const auto events = serial.Events(kPort);
  ASSERT_FALSE(events.empty());
  // O_NOCTTY keeps the port from becoming the controlling terminal, O_NONBLOCK keeps the open from
  // waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs started later.
  EXPECT_EQ(events[0].Flags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The kernel raises DTR and RTS at open; B0 drops them.
  EXPECT_EQ(TraceOf(events), (Trace{"open DTR+RTS", "tcgetattr DTR+RTS", "tcsetattr -"}));
  const termios t = serial.Attr(kPort);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B0));
  EXPECT_EQ(t.c_cflag & 0x100Fu, 0u);
  EXPECT_EQ(t.c_cflag & 0x2580u, 0x2580u);
  // With CLOCAL the terminal driver ignores the modem control lines, so a missing carrier neither
  // blocks the port nor hangs it up.
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);  // no inverted output
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
  EXPECT_EQ(serial.OpenCount(kPort), 1);
  EXPECT_NE(com->Handle(), -1);
}

// HUPCL makes the kernel drop DTR and RTS at the last close. For a normal output low means off,
// but for an inverted one low means active, so a hang-up would key an inverted PTT.
TEST_F(ComFixture, HangUpOnCloseOnlyWithoutInvertedOutputs) {
  struct Case {
    const char16_t* wire;
    TZUVIfcSignalType signal;
    TZUVWireInvertedMode mode;
    bool hupcl;
  } cases[] = {
      {u"RTS", ist_PTT, wim_NORMAL, true},
      {u"RTS", ist_PTT, wim_INVERTED, false},
      {u"DTR", ist_STATIC, wim_INVERTED, false},
      {u"CTS", ist_COS, wim_INVERTED, true},  // an inverted input does not care
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wire, c.wire + 3) + std::to_string(c.mode));
    // The old lines point at the old interface, so they must be gone before the next statement
    // replaces it.
    lines.clear();
    com = std::make_unique<TZUVRadioIfcCom>(nullptr, u"/fake/ttyS0", u"/fake/ttyS0");
    com->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    serial.AddPort(kPort);
    Bind(c.signal, c.wire, c.mode);
    lines[0]->OpenInterface(0);
    const termios t = serial.Attr(kPort);
    EXPECT_EQ((t.c_cflag & HUPCL) != 0, c.hupcl);
  }
  EXPECT_TRUE(errors.empty());
}

// The flag is chosen from the wires bound so far, so a later bind can change the answer. The
// attributes must then be rewritten at once on the open port, without waiting for a reopen.
TEST_F(ComFixture, AnInvertedOutputBoundWhileOpenTakesHangUpOff) {
  Bind(ist_COS, u"CTS");
  lines[0]->OpenInterface(0);
  ASSERT_NE(serial.Attr(kPort).c_cflag & HUPCL, 0u);
  Bind(ist_PTT, u"RTS", wim_INVERTED);
  EXPECT_EQ(serial.Attr(kPort).c_cflag & HUPCL, 0u);
}

TEST_F(ComFixture, AnInvertedPttIsReleasedRightAfterTheOpen) {
  // Inverted: keyed while RTS is low. B0 drops RTS at open; the open's own
  // write raises it before the open returns.
  TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS", wim_INVERTED);
  now = 100;
  ASSERT_EQ(ptt->OpenInterface(now), 0);
  EXPECT_EQ(Take(), (Trace{"open DTR+RTS", "tcgetattr DTR+RTS", "tcsetattr -", "TIOCMGET -",
                           "TIOCMSET RTS"}));
  EXPECT_TRUE(serial.Rts(kPort));

  // Keyed and then switched off; a close keeps RTS high (no HUPCL).
  ptt->SetValue(true, 200);
  // RTS low is the keyed state here, because the wire is inverted.
  EXPECT_FALSE(serial.Rts(kPort));
  ptt->SetValue(false, 300);
  ptt->CloseInterface();
  EXPECT_TRUE(serial.Rts(kPort));
  EXPECT_EQ(serial.OpenCount(kPort), 0);

  // Reopened (the stored attributes are at B0 now: nothing raised at open).
  serial.ClearHistory();
  ptt->OpenInterface(400);
  EXPECT_EQ(Take(), (Trace{"open RTS", "tcgetattr RTS", "tcsetattr RTS", "TIOCMGET RTS",
                           "TIOCMSET RTS"}));
}

// PTT is normal and LIGHT inverted, so both off is DTR alone and both on is RTS alone. Each write
// must change its own line and carry the other over: keying PTT goes from "DTR" to "DTR+RTS", and
// lighting LIGHT then drops DTR but leaves RTS.
TEST_F(ComFixture, WritesApplyInversionAndKeepTheOtherLines) {
  TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS");
  TZUVRadioIfcLine* light = Bind(ist_LIGHT, u"DTR", wim_INVERTED);
  ptt->OpenInterface(0);
  // LIGHT never written: inactive = DTR high (inverted).
  EXPECT_EQ(OutputsOf(serial.Bits(kPort)), "DTR");
  ptt->SetValue(true, 1);
  EXPECT_EQ(OutputsOf(serial.Bits(kPort)), "DTR+RTS");
  light->SetValue(true, 2);
  EXPECT_EQ(OutputsOf(serial.Bits(kPort)), "RTS");
  ptt->SetValue(false, 3);
  EXPECT_EQ(OutputsOf(serial.Bits(kPort)), "-");
  light->SetValue(false, 4);
  EXPECT_EQ(OutputsOf(serial.Bits(kPort)), "DTR");
  // The times 0 to 4 above went to the interface only; the fake stamps its events from `now`,
  // which this test leaves at 0.
  const auto writes = serial.Writes(kPort);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().Tick, 0u);  // the fake's clock: this test's `now`
  EXPECT_TRUE(errors.empty());
}

// Nothing opens the port by hand, so the first GetValue has to do it. The last case sets DSR as
// well, to show that an unbound input does not disturb the two that are read.
TEST_F(ComFixture, ReadsApplyInversion) {
  TZUVRadioIfcLine* cos = Bind(ist_COS, u"CTS");
  TZUVRadioIfcLine* dcd = Bind(ist_STATIC, u"RTS");  // an output on the same port
  (void)dcd;
  int32_t index = -1;
  ASSERT_EQ(com->BindWire(ZUV_BIND_READ, u"DCD", wim_INVERTED, u"", u"", index), 0);
  TZUVRadioIfcLine inv(ist_COS, com.get(), index);
  struct Case {
    int32_t inputs;
    bool cts, dcdInverted;
  } cases[] = {{0, false, true},
               {TIOCM_CTS, true, true},
               {TIOCM_CAR, false, false},
               {TIOCM_CTS | TIOCM_CAR | TIOCM_DSR, true, false}};
  for (const Case& c : cases) {
    serial.SetInputs(kPort, c.inputs);
    // Starts at the opposite of the expected value, so a read that returns 0 without storing
    // anything fails the test.
    bool v = !c.cts;
    EXPECT_EQ(cos->GetValue(0, v, 10), 0);
    EXPECT_EQ(v, c.cts) << c.inputs;
    EXPECT_EQ(inv.GetValue(0, v, 10), 0);
    EXPECT_EQ(v, c.dcdInverted) << c.inputs;
  }
}

// Walks one port through a failed write, a failed retry, a good retry and an unplug. Retries come
// 3000 ms after the last failure: the write fails at 1000, the reopen at 4000 fails and restarts
// the wait, and the one at 7000 succeeds.
TEST_F(ComFixture, SystemErrorsGiveTheirTexts) {
  TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS");
  ptt->OpenInterface(0);
  // Set without a count, this error stays until it is set to 0 below; the tests that pass 1 want a
  // single failure.
  serial.SetError(kPort, Op::SetModem, EIO);
  // The port is already open, so the write's own errno comes back to the caller.
  EXPECT_EQ(ptt->SetValue(true, 1000), EIO);
  EXPECT_EQ(errors.back(), u"Setting value for wire RTS: Serial port error [5]: Input/output error");
  EXPECT_EQ(serial.OpenCount(kPort), 0);  // failed: closed

  // A missing port, and a failing check.
  serial.SetError(kPort, Op::SetModem, 0);
  serial.SetPresent(kPort, false);
  com->CheckDevice(4000);
  EXPECT_EQ(errors.back(), u"OPEN DEVICE: /fake/ttyS0: Serial port error [2]: No such file or directory");
  serial.SetPresent(kPort, true);
  com->CheckDevice(7000);
  EXPECT_TRUE(com->IsOpen());
  EXPECT_EQ(infos, (Texts{u"Device is successfully reopened: /fake/ttyS0"}));
  EXPECT_TRUE(serial.Rts(kPort));  // the value that failed at 1000, sent again
  serial.SetPresent(kPort, false);  // unplugged while open: calls give EIO
  com->CheckDevice(7500);
  EXPECT_EQ(errors.back(), u"Serial port error [5]: Input/output error");
  EXPECT_EQ(com->State(), ifs_Failed);
  EXPECT_EQ(serial.OpenCount(kPort), 0);
}

TEST_F(ComFixture, AStoredValueComesBackAfterTheReopen) {
  TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS");
  ptt->OpenInterface(0);
  // The periodic check is a TIOCMGET, so one failure injected there makes the check fail and close
  // the port.
  serial.SetError(kPort, Op::GetModem, ENXIO, 1);
  com->CheckDevice(100);
  EXPECT_EQ(errors.back(), u"Serial port error [6]: No such device or address");
  ptt->SetValue(true, 200);  // stored only
  EXPECT_FALSE(serial.Rts(kPort));
  // 3100 is 100 + 3000, the first moment a retry is allowed. The open then writes the stored
  // value, so PTT is keyed without another SetValue.
  com->CheckDevice(3100);
  EXPECT_TRUE(serial.Rts(kPort));
}

// In both rounds the open call itself succeeds and a later attribute call fails. The descriptor
// must still be closed and the handle be -1, or every retry would leak one.
TEST_F(ComFixture, OpenFailuresCloseThePort) {
  for (const Op op : {Op::GetAttr, Op::SetAttr}) {
    SCOPED_TRACE(fakeserial::OpName(op));
    // A new interface for each round, so the second does not start in the failed state of the
    // first. No lines exist here, so it can be replaced directly.
    com = std::make_unique<TZUVRadioIfcCom>(nullptr, u"/fake/ttyS0", u"/fake/ttyS0");
    com->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    serial.SetError(kPort, op, ENOTTY, 1);
    com->OpenDevice(0);
    EXPECT_EQ(com->State(), ifs_Failed);
    EXPECT_EQ(com->LastError(), ENOTTY);
    EXPECT_EQ(com->Handle(), -1);
    EXPECT_EQ(serial.OpenCount(kPort), 0);
    EXPECT_EQ(errors.back(),
              u"OPEN DEVICE: /fake/ttyS0: Serial port error [25]: Inappropriate ioctl for device");
  }
  EXPECT_EQ(com->GetErrorText(0), u"");
}

TEST_F(ComFixture, APathWithANulByteIsRefused) {
  // The length 13 counts the 11 characters of the path, the NUL and the x. Without it the string
  // would end at the NUL and be the plain valid path.
  TZUVRadioIfcCom bad(nullptr, std::u16string(u"/fake/ttyS0\0x", 13), u"bad");
  bad.OnError = [this](const std::u16string& t) { errors.push_back(t); };
  bad.OpenDevice(0);
  EXPECT_EQ(errors.back(), u"OPEN DEVICE: bad: Serial port error [22]: Invalid argument");
  // The refusal comes before any system call. Passed on as a C string, the path would be cut at
  // the NUL and /fake/ttyS0 would be opened instead.
  EXPECT_TRUE(serial.Events().empty());
}

TEST_F(ComFixture, ADeliberateCloseReleasesTheOutputsFirst) {
  for (const TZUVWireInvertedMode mode : {wim_NORMAL, wim_INVERTED}) {
    SCOPED_TRACE(static_cast<int>(mode));
    lines.clear();
    com = std::make_unique<TZUVRadioIfcCom>(nullptr, u"/fake/ttyS0", u"/fake/ttyS0");
    serial.AddPort(kPort);
    TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS", mode);
    // The port is still closed, so this write also opens it.
    ptt->SetValue(true, 0);
    const std::string keyed = mode == wim_INVERTED ? "-" : "RTS";
    const std::string released = mode == wim_INVERTED ? "RTS" : "-";
    EXPECT_EQ(OutputsOf(serial.Bits(kPort)), keyed);
    serial.ClearHistory();
    lines.clear();  // the last line goes
    Trace expected{"TIOCMGET " + keyed, "TIOCMSET " + released, "close " + released};
    // A normal output leaves HUPCL on, so the close is followed by a hang-up; with an inverted one
    // there is none and RTS stays high.
    if (mode == wim_NORMAL) expected.push_back("hang-up -");
    EXPECT_EQ(Take(), expected);
    EXPECT_EQ(serial.Rts(kPort), mode == wim_INVERTED);  // released after the close
  }
}

TEST_F(ComFixture, DestructionClosesDeliberately) {
  TZUVRadioIfcLine* ptt = Bind(ist_PTT, u"RTS", wim_INVERTED);
  ptt->SetValue(true, 0);
  ASSERT_FALSE(serial.Rts(kPort));
  // Lines must go first; their removal already closes, so destroy the
  // interface while a bound wire has no line: open it again by hand.
  lines.clear();
  com->OpenDevice(10);
  serial.ClearHistory();
  // The destructor finds the port open and writes the inactive state before closing. The write is
  // made even though RTS is already high.
  com.reset();
  EXPECT_EQ(Take(), (Trace{"TIOCMGET RTS", "TIOCMSET RTS", "close RTS"}));
}

// ---- A real pty: the attributes are set through the real calls; the
// modem-line ioctls fail there with ENOTTY.

class PtyFixture : public ::testing::Test {
 protected:
  // The slave side can be opened only after grantpt and unlockpt. If an assertion fails here, the
  // test body is skipped but TearDown still runs, which is why the descriptors start at -1 and are
  // checked there.
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    path = name;
    // Our own descriptor keeps the pty's attributes readable between the
    // interface's opens.
    watch = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
  }
  void TearDown() override {
    if (watch >= 0) close(watch);
    if (master >= 0) close(master);
  }
  std::unique_ptr<TZUVRadioIfcCom> Make() {
    const std::u16string p(path.begin(), path.end());
    auto c = std::make_unique<TZUVRadioIfcCom>(nullptr, p, p);
    c->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    c->OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
    return c;
  }
  // The attributes belong to the terminal, not to a descriptor, so `watch` sees what the interface
  // set through its own one.
  termios Attr() const {
    termios t{};
    EXPECT_EQ(tcgetattr(watch, &t), 0);
    return t;
  }

  int master = -1, watch = -1;
  std::string path;
  Texts errors, infos;
};

TEST_F(PtyFixture, OpenSetsB0ClocalAndHangUpByTheRule) {
  auto com = Make();
  int32_t index = -1;
  ASSERT_EQ(com->BindWire(ZUV_BIND_READ, u"CTS", wim_NORMAL, u"", u"", index), 0);
  TZUVRadioIfcLine cos(ist_COS, com.get(), index);
  ASSERT_EQ(cos.OpenInterface(0), 0);
  termios t = Attr();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B0));
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);
  EXPECT_TRUE(errors.empty());
  // The check is a TIOCMGET: refused on a pty.
  com->CheckDevice(10);
  EXPECT_EQ(errors, (Texts{u"Serial port error [25]: Inappropriate ioctl for device"}));

  auto inverted = Make();
  ASSERT_EQ(inverted->BindWire(ZUV_BIND_WRITE, u"RTS", wim_INVERTED, u"", u"", index), 0);
  inverted->OpenDevice(20);  // DoOpen works; the open's write fails
  // `t` is a snapshot, so it is read again after the second interface has set the attributes.
  t = Attr();
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
}

TEST_F(PtyFixture, AFailedPttWriteWaits3000MsBeforeTheNextTry) {
  auto com = Make();
  int32_t index = -1;
  ASSERT_EQ(com->BindWire(ZUV_BIND_WRITE, u"RTS", wim_NORMAL, u"", u"", index), 0);
  TZUVRadioIfcLine ptt(ist_PTT, com.get(), index);
  // The port is closed, so this call opens it and the open's own write fails. The result is 0 all
  // the same; the failure shows only in the error text and the state.
  EXPECT_EQ(ptt.SetValue(true, 1000), 0);
  EXPECT_EQ(errors,
            (Texts{u"Setting value for wire RTS: Serial port error [25]: Inappropriate ioctl for device"}));
  EXPECT_EQ(com->State(), ifs_Failed);
  EXPECT_EQ(com->Handle(), -1);
  // Runs from 1100 to 3800, all inside the wait that began at 1000. Each value is accepted without
  // touching the port, so no second error may appear.
  for (uint32_t t = 1100; t < 4000; t += 300) EXPECT_EQ(ptt.SetValue(false, t), 0);
  com->CheckDevice(3999);
  EXPECT_EQ(errors.size(), 1u);
  com->CheckDevice(4000);  // the next try, failing the same way
  EXPECT_EQ(errors.size(), 2u);
  // The failed retry restarts the wait from 4000, not from the first failure at 1000.
  EXPECT_EQ(com->FailTime(), 4000u);
  EXPECT_TRUE(infos.empty());
}

}  // namespace
