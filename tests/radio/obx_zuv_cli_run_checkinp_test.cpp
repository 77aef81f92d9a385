// The input check on the fake serial ports and fake hidraw devices, on a
// real pty standing in for hidraw (the real calls), and on marker files in
// a temporary directory: what each reading shows, the wire left out, the
// inversion only through a named wire, and the creation errors with nothing
// left open.
#include "radio/check/obx_zuv_cli_run_checkinp.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "config/types/obx_zuv_cli_run_types.h"
#include "tests/radio/stub_owner.h"
#include "tests/support/fake_hidraw/fake_hidraw.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/pty_hidraw.h"
#include "tests/support/test_support.h"

namespace {

const std::string kPort = "/fake/ttyS0";
const std::string kHid = "/fake/hidraw0";

std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CheckInput, SerialWiresNamedOrAll) {
  fakeserial::FakeSerial serial;
  serial.AddPort(kPort);
  const int32_t kAllInputs = TIOCM_ST | TIOCM_SR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
  const struct {
    const char* spec;
    int32_t inputs;
    const char* shown;
  } cases[] = {
      {"COM:/fake/ttyS0:CTS", TIOCM_CTS, "CTS"},
      {"COM:/fake/ttyS0:CTS", kAllInputs & ~TIOCM_CTS, "___"},
      {"COM:/fake/ttyS0:cts", TIOCM_CTS, "CTS"},
      {"COM:/fake/ttyS0:CTS:INVERTED", TIOCM_CTS, "___"},
      {"COM:/fake/ttyS0:CTS:i", 0, "CTS"},
      {"COM:/fake/ttyS0:DCD", TIOCM_CAR, "DCD"},
      // No wire: every input wire, in the device's order; outputs never.
      {"COM:/fake/ttyS0", 0, "__ __ ___ ___ ____ ___"},
      {"COM:/fake/ttyS0", TIOCM_CTS | TIOCM_CAR, "__ __ CTS DCD ____ ___"},
      {"COM:/fake/ttyS0", kAllInputs, "ST SR CTS DCD RING DSR"},
      {"COM:/fake/ttyS0:", TIOCM_DSR, "__ __ ___ ___ ____ DSR"},
      // A mode without a wire binds nothing, so it is not applied.
      {"COM:/fake/ttyS0::INVERTED", TIOCM_RNG, "__ __ ___ ___ RING ___"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    serial.SetInputs(kPort, c.inputs);
    TZUVRunCheckInput check(nullptr, Wide(c.spec), 0);
    EXPECT_EQ(check.IfcType(), rit_COM);
    EXPECT_EQ(serial.OpenCount(kPort), 1);
    EXPECT_EQ(Narrow(check.Check(0)), c.shown);
    // Readings follow the lines.
    serial.SetInputs(kPort, 0);
    serial.SetInputs(kPort, c.inputs);
    EXPECT_EQ(Narrow(check.Check(0)), c.shown);
  }
  EXPECT_EQ(serial.OpenCount(kPort), 0);
  // No output line was ever written.
  EXPECT_TRUE(serial.Writes(kPort).empty());
}

TEST(CheckInput, ReadingErrorsAndClosedDevice) {
  fakeserial::FakeSerial serial;
  serial.AddPort(kPort, TIOCM_CTS);
  TZUVRunCheckInput check(nullptr, u"COM:/fake/ttyS0:CTS", 0);
  serial.SetError(kPort, fakeserial::Op::GetModem, EIO, 1);
  try {
    check.Check(0);
    ADD_FAILURE() << "read";
  } catch (const EZUVRunError& e) {
    EXPECT_EQ(e.Message(), "Serial port error [5]: Input/output error");
  }
  // The device stays open and the next reading works.
  EXPECT_EQ(check.Check(0), u"CTS");
  check.CloseDevice();
  EXPECT_EQ(serial.OpenCount(kPort), 0);
  try {
    check.Check(0);
    ADD_FAILURE() << "read";
  } catch (const EZUVRunError& e) {
    EXPECT_EQ(e.Message(), "Device not opened");
  }
  check.CloseDevice();  // again: nothing happens
}

TEST(CheckInput, HidButtonsDrainTheReports) {
  fakehidraw::FakeHidraw hid;
  hid.AddDevice(kHid);
  {
    TZUVRunCheckInput check(nullptr, u"CM108:/fake/hidraw0:VOLUP", 0);
    EXPECT_EQ(check.WireIndex(), 0);
    EXPECT_EQ(check.Check(0), u"_____");
    hid.QueueInput(kHid, {1, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"VOLUP");
    EXPECT_EQ(check.Check(0), u"VOLUP");  // nothing new: the last state
    // Pressed and released since the last reading: the newest report wins,
    // and nothing is left for the next reading.
    hid.QueueInput(kHid, {1, 0, 0, 0});
    hid.QueueInput(kHid, {0, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"_____");
    EXPECT_EQ(check.Check(0), u"_____");
    // Several reports in one read.
    hid.QueueInput(kHid, {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"_____");
  }
  {
    TZUVRunCheckInput check(nullptr, u"CM108:/fake/hidraw0", 0);
    EXPECT_EQ(check.WireIndex(), -1);
    hid.QueueInput(kHid, {2, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"_____ VOLDN");
    hid.QueueInput(kHid, {3, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"VOLUP VOLDN");
  }
  {
    TZUVRunCheckInput check(nullptr, u"CM108:/fake/hidraw0:voldn:i", 0);
    EXPECT_EQ(check.Check(0), u"VOLDN");
    hid.QueueInput(kHid, {2, 0, 0, 0});
    EXPECT_EQ(check.Check(0), u"_____");
    hid.QueueEof(kHid);
    try {
      check.Check(0);
      ADD_FAILURE() << "read";
    } catch (const EZUVRunError& e) {
      EXPECT_EQ(e.Message(), "Unknown error -1");
    }
  }
  EXPECT_EQ(hid.OpenCount(kHid), 0);
  // Inputs only: no report was written to the card.
  EXPECT_TRUE(hid.Reports(kHid).empty());
}

TEST(CheckInput, HidOnARealPty) {
  testsupport::TempDir dir;
  testsupport::PtyHidraw pty(dir.File("hidraw0"));
  TZUVRunCheckInput check(nullptr, u"CM108:" + Wide(pty.LinkPath()), 0);
  EXPECT_EQ(check.Check(0), u"_____ _____");
  pty.SendInput({1, 0, 0, 0});
  std::u16string shown;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    shown = check.Check(0);
    return shown != u"_____ _____";
  }));
  EXPECT_EQ(shown, u"VOLUP _____");
  check.CloseDevice();
  EXPECT_TRUE(pty.DrainOutput().empty());
}

TEST(CheckInput, VoxReadsAgainstTheLevelPassed) {
  for (const char16_t* spec : {u"VOX:300", u"vox:300:x:INVERTED"}) {
    SCOPED_TRACE(Narrow(spec));
    TZUVRunCheckInput check(nullptr, spec, 0);
    EXPECT_EQ(check.Check(299), u"___");
    EXPECT_EQ(check.Check(300), u"VOX");
    EXPECT_EQ(check.Check(32767), u"VOX");
    EXPECT_EQ(check.Check(0), u"___");
  }
}

TEST(CheckInput, FileMarkerAndItsInversion) {
  testsupport::TempDir dir;
  const std::string marker = dir.File("cos");
  const std::u16string path = Wide(marker);
  const struct {
    std::u16string spec;
    bool inverted;
  } cases[] = {
      {u"FILE:" + path, false},
      {u"FILE:" + path + u"::INVERTED", false},  // no wire named: no bind, no inversion
      {u"FILE:" + path + u":x:INVERTED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.spec));
    std::remove(marker.c_str());
    {
      TZUVRunCheckInput check(nullptr, c.spec, 0);
      EXPECT_FALSE(Exists(marker));  // opening an input touches nothing
      EXPECT_EQ(check.Check(0), c.inverted ? u"FILE" : u"____");
      testsupport::WriteFile(marker, "");
      EXPECT_EQ(check.Check(0), c.inverted ? u"____" : u"FILE");
    }
    EXPECT_TRUE(Exists(marker));  // nor does closing it
  }
}

TEST(CheckInput, CtrlReadsTheOwnersFlag) {
  StubOwner owner;
  TZUVRunCheckInput check(&owner, u"CTRL:CTRL", 0);
  EXPECT_EQ(check.Check(0), u"____");
  owner.Carrier = true;
  EXPECT_EQ(check.Check(0), u"CTRL");
  TZUVRunCheckInput orphan(nullptr, u"CTRL", 0);
  EXPECT_EQ(orphan.Check(0), u"____");
}

TEST(CheckInput, CreationErrorsLeaveNothingOpen) {
  fakeserial::FakeSerial serial;
  serial.AddPort(kPort);
  fakehidraw::FakeHidraw hid;
  hid.AddDevice(kHid);
  const struct {
    const char16_t* spec;
    const char* error;
  } cases[] = {
      {u"", "RADIO: Invalid radio interface configuration: \"\""},
      {u"PIPE:/x", "RADIO: Invalid radio interface type: \"PIPE\""},
      {u"SINUS", "RADIO: Interface type SINUS not allowed for signal COS"},
      {u"SINUS:1000:0.5", "RADIO: Interface type SINUS not allowed for signal COS"},
      {u"COM::CTS", "RADIO: Invalid radio interface configuration: \"COM::CTS\""},
      {u"FILE", "RADIO: Invalid radio interface configuration: \"FILE\""},
      {u"COM:/fake/ttyS0:CTS:X", "RADIO: Invalid wire mode: \"X\""},
      {u"COM:/fake/ttyS0:RTX", "RADIO: Wire not found on the device: RTX"},
      {u"COM:/fake/ttyS0:RTS", "RADIO: Invalid access to wire on the device: RTS"},
      {u"CM108:/fake/hidraw0:GPIO1", "RADIO: Invalid access to wire on the device: GPIO1"},
      {u"CM108:/fake/hidraw0:GPIO5", "RADIO: Wire not found on the device: GPIO5"},
      {u"COM:/fake/ttyS9:CTS",
       "RADIO: OPEN DEVICE: /fake/ttyS9: Serial port error [2]: No such file or directory"},
      {u"COM:/fake/ttyS9",
       "RADIO: OPEN DEVICE: /fake/ttyS9: Serial port error [2]: No such file or directory"},
      {u"CM108:/fake/hidraw9:VOLUP",
       "RADIO: OPEN DEVICE: /fake/hidraw9: No such file or directory"},
      {u"VOX:-1", "RADIO: OPEN DEVICE: -1: No such file or directory"},
      {u"VOX:loud", "RADIO: OPEN DEVICE: loud: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.spec));
    try {
      TZUVRunCheckInput check(nullptr, c.spec, 0);
      ADD_FAILURE() << "made";
    } catch (const EZUVRunError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
  // A port that opens but refuses its settings is closed again.
  serial.SetError(kPort, fakeserial::Op::SetAttr, EIO);
  try {
    TZUVRunCheckInput check(nullptr, u"COM:/fake/ttyS0:CTS", 0);
    ADD_FAILURE() << "made";
  } catch (const EZUVRunError& e) {
    EXPECT_EQ(e.Message(),
              "RADIO: OPEN DEVICE: /fake/ttyS0: Serial port error [5]: "
              "Input/output error");
  }
  EXPECT_EQ(serial.OpenCount(kPort), 0);
  EXPECT_EQ(hid.OpenCount(kHid), 0);
  // The bind failures never opened the devices at all.
  for (const auto& e : hid.Events(kHid)) EXPECT_NE(e.What, fakehidraw::Op::Open);
}

}  // namespace
