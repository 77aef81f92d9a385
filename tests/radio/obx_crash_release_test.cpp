// The crash release: what the signaler publishes at each change of an
// output, and what running the published actions does to FILE markers,
// serial modem lines (through the serial seam) and CM108 reports (through
// the hidraw seam). The handler itself is tested on the real program.
#include "radio/signaler/obx_crash_release.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "radio/ifc/obx_hidraw_calls.h"
#include "radio/ifc/obx_serial_lines.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/support/fake_hidraw/fake_hidraw.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

namespace {

std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The crash path's plain calls, carried on to the fakes' tables so the
// fake devices show what the crash wrote.
int32_t ModemBitsThroughFake(int32_t fd, bool set, int32_t bits) {
  int32_t now = 0;
  const int32_t code = SerialGetModemLines(fd, now);
  if (code != 0) return code;
  return SerialSetModemLines(fd, set ? (now | bits) : (now & ~bits));
}

int32_t HidWriteThroughFake(int32_t fd, const void* bytes, int32_t size) {
  int32_t done = 0;
  return HidrawWrite(fd, bytes, size, done);
}

class CrashRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    serial.AddPort("/fake/ttyS0");
    serial.AddPort("/fake/ttyS1");
    hid.AddDevice("/fake/hidraw0");
    SetSerialModemBitsCall(ModemBitsThroughFake);
    SetHidrawWriteCall(HidWriteThroughFake);
    signaler.OnError = [this](const std::u16string& t) { errors.push_back(Utf8(t)); };
  }
  void TearDown() override {
    SetSerialModemBitsCall(nullptr);
    SetHidrawWriteCall(nullptr);
  }
  void Set(TZUVIfcSignalType signal, const std::string& spec) {
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, signal, Wide(spec), error)) << Utf8(error);
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  testsupport::TempDir dir_;
  fakeserial::FakeSerial serial;
  fakehidraw::FakeHidraw hid;
  std::vector<std::string> errors;
  TZUVSignaler signaler;  // after the fakes: destroyed first
};

TEST_F(CrashRelease, EveryKindOfOutputIsDrivenInactive) {
  // PTT on a serial line, LIGHT on an inverted serial line, CONNECT on a
  // CM108 GPIO, two STATIC markers (one inverted).
  Set(ist_PTT, "COM:/fake/ttyS0:RTS");
  Set(ist_LIGHT, "COM:/fake/ttyS1:DTR:INVERTED");
  Set(ist_CONNECT, "CM108:/fake/hidraw0:GPIO3");
  TZUVIfcErrorList list;
  signaler.AddStaticLines(nullptr,
                          Wide("FILE:" + Path("st") + ";FILE:" + Path("sti") + "::INVERTED"), list);
  ASSERT_EQ(signaler.StaticLineCount(), 2);
  for (const auto& e : list) ASSERT_TRUE(e.ErrorText.empty()) << Utf8(e.Spec) << Utf8(e.ErrorText);

  signaler.OpenDevices(true, 0);
  signaler.SetSignal(ist_PTT, true, 0);
  signaler.SetSignal(ist_LIGHT, true, 0);
  signaler.SetSignal(ist_CONNECT, true, 0);
  signaler.SetStaticLines(true, 0);
  ASSERT_TRUE(serial.Rts("/fake/ttyS0"));
  ASSERT_FALSE(serial.Dtr("/fake/ttyS1"));  // inverted: low is active
  ASSERT_EQ(hid.LastReport("/fake/hidraw0"), (fakehidraw::Bytes{0, 0, 4, 4, 0}));
  ASSERT_TRUE(Exists(Path("st")));
  ASSERT_FALSE(Exists(Path("sti")));

  RunCrashActions();

  EXPECT_FALSE(serial.Rts("/fake/ttyS0"));
  EXPECT_TRUE(serial.Dtr("/fake/ttyS1"));
  EXPECT_EQ(hid.LastReport("/fake/hidraw0"), (fakehidraw::Bytes{0, 0, 0, 4, 0}));
  EXPECT_FALSE(Exists(Path("st")));
  EXPECT_TRUE(Exists(Path("sti")));
  EXPECT_TRUE(errors.empty());
}

TEST_F(CrashRelease, OnlyOpenDevicesAreTouchedAndAGoneSignalerWithdraws) {
  Set(ist_PTT, "COM:/fake/ttyS0:RTS");
  // Never opened: nothing to do for it.
  Set(ist_LIGHT, "FILE:" + Path("light") + "::INVERTED");
  signaler.SetSignal(ist_PTT, true, 0);
  ASSERT_TRUE(serial.Rts("/fake/ttyS0"));
  serial.ClearHistory();
  RunCrashActions();
  EXPECT_FALSE(serial.Rts("/fake/ttyS0"));
  EXPECT_FALSE(Exists(Path("light")));

  // Closed deliberately: its descriptor is gone, and so is its action.
  signaler.OpenDevices(false, 0);
  serial.ClearHistory();
  RunCrashActions();
  EXPECT_TRUE(serial.Events("/fake/ttyS0").empty());
}

// The periodic refresh and values set again change no device: the table in
// force already holds their actions, and refilling it on every refresh is
// wasted work. A device that closes or opens is published at once.
TEST_F(CrashRelease, OnlyAChangedDeviceFillsATable) {
  Set(ist_PTT, "COM:/fake/ttyS0:RTS");
  Set(ist_LIGHT, "FILE:" + Path("light"));
  signaler.OpenDevices(true, 0);
  const uint64_t open = CrashTablesFilled();
  for (int i = 0; i < 4; ++i) {
    signaler.RefreshSignal(ist_PTT);
    signaler.RefreshSignal(ist_LIGHT);
    signaler.SetSignal(ist_PTT, i % 2 == 0, 0);
    signaler.SetSignal(ist_LIGHT, i % 2 == 0, 0);
  }
  EXPECT_EQ(CrashTablesFilled(), open);

  signaler.OpenDevices(false, 0);
  EXPECT_EQ(CrashTablesFilled(), open + 1);
  serial.ClearHistory();
  RunCrashActions();
  EXPECT_TRUE(serial.Events("/fake/ttyS0").empty());

  signaler.OpenDevices(true, 0);
  EXPECT_EQ(CrashTablesFilled(), open + 2);
  signaler.SetSignal(ist_PTT, true, 0);
  signaler.SetSignal(ist_LIGHT, true, 0);
  ASSERT_TRUE(serial.Rts("/fake/ttyS0"));
  ASSERT_TRUE(Exists(Path("light")));
  RunCrashActions();
  EXPECT_FALSE(serial.Rts("/fake/ttyS0"));
  EXPECT_FALSE(Exists(Path("light")));
  EXPECT_EQ(CrashTablesFilled(), open + 2);
}

TEST(CrashReleaseTable, SameActionsCompareTheBytesTheirKindUses) {
  TZUVCrashAction file;
  file.Kind = cra_Unlink;
  std::snprintf(file.Path, sizeof(file.Path), "%s", "/run/ptt");
  TZUVCrashAction hid;
  hid.Kind = cra_HidReport;
  hid.Fd = 7;
  hid.ReportLength = 5;
  hid.Report[2] = 4;
  hid.Report[3] = 4;
  // Past the path's end and the report's length: not part of the action.
  TZUVCrashAction file_junk = file;
  file_junk.Path[sizeof(file_junk.Path) - 1] = 'x';
  TZUVCrashAction hid_junk = hid;
  hid_junk.Report[6] = 9;
  TZUVCrashAction other_path = file;
  other_path.Path[5] = 'P';
  TZUVCrashAction other_report = hid;
  other_report.Report[2] = 0;
  TZUVCrashAction other_fd = hid;
  other_fd.Fd = 8;
  TZUVCrashAction other_kind = file;
  other_kind.Kind = cra_Create;
  using L = std::vector<TZUVCrashAction>;
  struct TCase {
    const char* What;
    L A, B;
    bool Same;
  };
  const TCase cases[] = {
      {"both empty", {}, {}, true},
      {"equal", {file, hid}, {file, hid}, true},
      {"bytes past the path and the report", {file, hid}, {file_junk, hid_junk}, true},
      {"one more", {file}, {file, hid}, false},
      {"order", {file, hid}, {hid, file}, false},
      {"path", {file}, {other_path}, false},
      {"report", {hid}, {other_report}, false},
      {"descriptor", {hid}, {other_fd}, false},
      {"kind", {file}, {other_kind}, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SameCrashActions(c.A.data(), c.A.size(), c.B.data(), c.B.size()), c.Same) << c.What;
    EXPECT_EQ(SameCrashActions(c.B.data(), c.B.size(), c.A.data(), c.A.size()), c.Same) << c.What;
  }
}

TEST(CrashReleaseTable, AWithdrawnOrForeignTableIsNotRun) {
  testsupport::TempDir dir;
  const std::string marker = dir.File("m");
  std::vector<TZUVCrashAction> actions(1);
  actions[0].Kind = cra_Create;
  std::snprintf(actions[0].Path, sizeof(actions[0].Path), "%s", marker.c_str());
  int owner = 0;
  int other = 0;
  PublishCrashActions(&owner, actions.data(), actions.size());
  WithdrawCrashActions(&other);  // not its table
  RunCrashActions();
  EXPECT_TRUE(Exists(marker));
  ::unlink(marker.c_str());
  WithdrawCrashActions(&owner);
  RunCrashActions();
  EXPECT_FALSE(Exists(marker));
}

// A crash on one thread while the signaler's thread publishes: the handler
// runs a whole table, never one that a later publish is filling (a torn
// action could create or unlink a path nobody asked for).
TEST(CrashReleaseThreaded, AHandlerRunningWhilePublishesGoOnReadsWholeTables) {
  testsupport::TempDir dir;
  const std::string names[2] = {"a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
  std::vector<TZUVCrashAction> tables[2];
  for (int i = 0; i < 2; ++i) {
    tables[i].resize(kCrashActionMax);
    for (TZUVCrashAction& action : tables[i]) {
      action.Kind = cra_Create;
      std::snprintf(action.Path, sizeof(action.Path), "%s", dir.File(names[i]).c_str());
    }
  }
  int owner = 0;
  PublishCrashActions(&owner, tables[0].data(), tables[0].size());
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int n = 0; !stop.load(); ++n) {
      const std::vector<TZUVCrashAction>& t = tables[n % 2];
      PublishCrashActions(&owner, t.data(), t.size());
    }
  });
  for (int i = 0; i < 2000; ++i) RunCrashActions();
  stop.store(true);
  publisher.join();
  WithdrawCrashActions(&owner);
  std::set<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    made.insert(e.path().filename().string());
  }
  for (const std::string& name : made) {
    EXPECT_TRUE(name == names[0] || name == names[1]) << "a torn path: " << name;
  }
}

}  // namespace
