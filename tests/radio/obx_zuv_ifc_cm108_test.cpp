// The CM108 interface on the fake hidraw devices (output reports, input
// reports in every cut, errors, unplug and return, the safe state at open,
// close and stop) and on a real pty standing in for hidraw (the real calls).
#include "radio/ifc/obx_zuv_ifc_cm108.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "radio/ifc/obx_hidraw_calls.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/support/fake_hidraw/fake_hidraw.h"
#include "tests/support/pty_hidraw.h"
#include "tests/support/test_support.h"

namespace {

using fakehidraw::Bytes;
using fakehidraw::Op;
using Texts = std::vector<std::u16string>;
using Reports = std::vector<Bytes>;

const std::string kDev = "/fake/hidraw0";

std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

const Bytes kGpio3On{0, 0, 4, 4, 0};
const Bytes kGpio3Off{0, 0, 0, 4, 0};

class Cm108Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hid.AddDevice(kDev);
    hid.SetClock([this] { return now; });
    signaler.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    signaler.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
  }
  void Set(TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, signal, spec, error)) << Utf8(error);
  }
  // Lines made on a pool of the fixture, with the fixture's callbacks.
  TZUVRadioIfcLine* Line(TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    lines.push_back(CreateSignalLine(
        nullptr, signal, spec, pool, nullptr,
        [this](const std::u16string& t) { errors.push_back(t); }, error));
    EXPECT_TRUE(lines.back()) << Utf8(error);
    return lines.back().get();
  }
  std::vector<Op> Calls() const {
    std::vector<Op> out;
    for (const auto& e : hid.Events(kDev)) out.push_back(e.What);
    return out;
  }

  fakehidraw::FakeHidraw hid;
  uint32_t now = 0;
  Texts errors, infos;
  TZUVRadioIfcPool pool;
  std::vector<std::unique_ptr<TZUVRadioIfcLine>> lines;
  TZUVSignaler signaler;  // after the fake: destroyed first
};

TEST(Cm108Ifc, SixWires) {
  TZUVRadioIfcCm108 cm(nullptr, u"/d", u"/d");
  const char16_t* names[] = {u"VOLUP", u"VOLDN", u"GPIO1", u"GPIO2", u"GPIO3", u"GPIO4"};
  const TZUVIfcWires wires = cm.GetOutputWires();
  ASSERT_EQ(wires.size(), 6u);
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(wires[static_cast<size_t>(i)].Name, names[i]);
    EXPECT_EQ(wires[static_cast<size_t>(i)].Flags, i < 2 ? ZUV_WIRE_INPUT : ZUV_WIRE_OUTPUT);
    EXPECT_EQ(cm.GetWireName(i), names[i]);
    EXPECT_EQ(cm.IsWireOutput(i), i >= 2);
  }
  EXPECT_EQ(cm.GetInputWires().size(), 6u);
  EXPECT_EQ(cm.GetWireName(6), u"");
  EXPECT_EQ(cm.Handle(), -1);
  EXPECT_EQ(cm.GetErrorText(0), u"");
  EXPECT_EQ(cm.GetErrorText(-1), u"Unknown error -1");
  EXPECT_EQ(cm.GetErrorText(ENODEV), u"No such device");
}

TEST(Cm108Ifc, BindChecksNameUseAndDirection) {
  TZUVRadioIfcCm108 cm(nullptr, u"/d", u"/d");
  const struct {
    uint8_t direction;
    const char16_t* name;
    uint8_t code;
    int32_t index;
  } cases[] = {
      {ZUV_BIND_WRITE, u"gpio3", ZUV_BIND_OK, 4},
      {ZUV_BIND_WRITE, u"GPIO3", ZUV_BIND_WIRE_USED, -1},
      {ZUV_BIND_WRITE, u"GPIO5", ZUV_BIND_WIRE_NOT_FOUND, -1},
      {ZUV_BIND_WRITE, u"VOLUP", ZUV_BIND_INVALID_ACCESS, -1},
      {ZUV_BIND_READ, u"GPIO1", ZUV_BIND_INVALID_ACCESS, -1},
      {ZUV_BIND_READ, u"VolDn", ZUV_BIND_OK, 1},
      {ZUV_BIND_READ, u"volup", ZUV_BIND_OK, 0},
      {ZUV_BIND_WRITE, u"GPIO1", ZUV_BIND_OK, 2},
      {ZUV_BIND_WRITE, u"", ZUV_BIND_WIRE_NOT_FOUND, -1},
  };
  for (const auto& c : cases) {
    int32_t index = -1;
    EXPECT_EQ(cm.BindWire(c.direction, c.name, wim_NORMAL, u"", u"", index), c.code)
        << Utf8(c.name);
    EXPECT_EQ(index, c.index) << Utf8(c.name);
  }
}

TEST_F(Cm108Fixture, OutputReportsDriveOnePin) {
  const struct {
    const char16_t* wire;
    bool inverted;
    bool value;
    Bytes report;
  } cases[] = {
      {u"GPIO3", false, true, {0, 0, 4, 4, 0}}, {u"GPIO3", false, false, {0, 0, 0, 4, 0}},
      {u"GPIO3", true, true, {0, 0, 0, 4, 0}},  {u"GPIO3", true, false, {0, 0, 4, 4, 0}},
      {u"GPIO1", false, true, {0, 0, 1, 1, 0}}, {u"GPIO2", false, true, {0, 0, 2, 2, 0}},
      {u"GPIO4", false, true, {0, 0, 8, 8, 0}}, {u"GPIO4", true, true, {0, 0, 0, 8, 0}},
  };
  for (const auto& c : cases) {
    TZUVRadioIfcCm108 cm(nullptr, Wide(kDev), Wide(kDev));
    int32_t index = -1;
    ASSERT_EQ(cm.BindWire(ZUV_BIND_WRITE, c.wire, c.inverted ? wim_INVERTED : wim_NORMAL, u"", u"",
                          index),
              ZUV_BIND_OK);
    TZUVRadioIfcLine line(ist_PTT, &cm, index);
    ASSERT_TRUE(cm.EnsureOpen(0));
    hid.ClearHistory();
    EXPECT_EQ(line.SetValue(c.value, 10), 0);
    EXPECT_EQ(hid.Reports(kDev), Reports{c.report}) << Utf8(c.wire) << c.inverted << c.value;
    EXPECT_EQ(Bytes(cm.LastReport().begin(), cm.LastReport().end()), c.report);
    EXPECT_EQ(cm.LastReportLength(), 5);
  }
}

TEST_F(Cm108Fixture, OpenWritesEveryOutputInactive) {
  Set(ist_PTT, u"CM108:" + Wide(kDev) + u":GPIO3");
  Set(ist_LIGHT, u"CM108:" + Wide(kDev) + u":GPIO1:INVERTED");
  Set(ist_COS, u"CM108:" + Wide(kDev) + u":VOLDN");
  EXPECT_TRUE(hid.Events().empty());  // lines are made closed
  signaler.OpenDevices(true, 10);
  const auto events = hid.Events(kDev);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].What, Op::Open);
  EXPECT_EQ(events[0].Flags, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(hid.OpenCount(kDev), 1);  // one device for the three lines
  EXPECT_EQ(hid.Reports(kDev), (Reports{kGpio3Off, {0, 0, 1, 1, 0}}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Cm108Fixture, InputReportsInEveryCut) {
  TZUVRadioIfcLine* up = Line(ist_COS, u"CM108:" + Wide(kDev) + u":VOLUP");
  TZUVRadioIfcLine* down = Line(ist_COS, u"CM108:" + Wide(kDev) + u":VOLDN");
  auto* cm = dynamic_cast<TZUVRadioIfcCm108*>(up->Interface());
  ASSERT_NE(cm, nullptr);
  ASSERT_EQ(up->Interface(), down->Interface());
  const struct {
    std::vector<Bytes> chunks;  // queued before the read, one read each
    bool volup, voldn;
    int32_t held;  // bytes of a report cut short
  } steps[] = {
      {{}, false, false, 0},                                      // nothing yet: EAGAIN
      {{{1, 0, 0, 0}}, true, false, 0},                           // VOLUP pressed
      {{}, true, false, 0},                                       // no news: the last state
      {{{2, 0, 0, 0}}, false, true, 0},                           // VOLDN, VOLUP released
      {{{1, 0, 0, 0, 3, 0, 0, 0, 0, 9, 9, 9}}, false, false, 0},  // merged: the last wins
      {{{3, 0}}, false, false, 2},                                // a report cut in two ...
      {{{0, 0}}, true, true, 0},                                  // ... completed
      {{{2, 7, 7, 7, 1, 5}}, false, true, 2},                     // a whole one and a piece
      {{{5, 5}, {0, 0, 0, 0}}, false, false, 0},  // two reads in one poll: the newest
  };
  int step = 0;
  for (const auto& s : steps) {
    for (const Bytes& chunk : s.chunks) hid.QueueInput(kDev, chunk);
    bool value = false;
    EXPECT_EQ(up->GetValue(0, value, 10), 0);
    EXPECT_EQ(value, s.volup) << "step " << step;
    // The other button reads the same state, nothing more to read.
    EXPECT_EQ(down->GetValue(0, value, 10), 0);
    EXPECT_EQ(value, s.voldn) << "step " << step;
    EXPECT_EQ(cm->InCount(), s.held) << "step " << step;
    ++step;
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(Cm108Fixture, InvertedButton) {
  TZUVRadioIfcLine* cos = Line(ist_COS, u"CM108:" + Wide(kDev) + u":VOLDN:INVERTED");
  bool value = false;
  EXPECT_EQ(cos->GetValue(0, value, 10), 0);
  EXPECT_TRUE(value);
  hid.QueueInput(kDev, {2, 0, 0, 0});
  EXPECT_EQ(cos->GetValue(0, value, 20), 0);
  EXPECT_FALSE(value);
}

TEST_F(Cm108Fixture, ReadAndWriteFailures) {
  const struct {
    const char* what;
    int32_t readError;  // 0: none; -1: a read of 0 bytes
    int32_t writeLimit;
    int32_t writeError;
    const char16_t* text;
  } cases[] = {
      {"end of file", -1, -1, 0, u"Getting value for wire VOLDN: Unknown error -1"},
      {"read EIO", EIO, -1, 0, u"Getting value for wire VOLDN: Input/output error"},
      {"short write", 0, 3, 0, u"Setting value for wire GPIO3: Input/output error"},
      {"empty write", 0, 0, 0, u"Setting value for wire GPIO3: Input/output error"},
      {"write ENODEV", 0, -1, ENODEV, u"Setting value for wire GPIO3: No such device"},
  };
  for (const auto& c : cases) {
    TZUVRadioIfcPool p;
    Texts errs;
    const auto onError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    auto ptt = CreateSignalLine(nullptr, ist_PTT, u"CM108:" + Wide(kDev) + u":GPIO3", p, nullptr,
                                onError, error);
    auto cos = CreateSignalLine(nullptr, ist_COS, u"CM108:" + Wide(kDev) + u":VOLDN", p, nullptr,
                                onError, error);
    ASSERT_TRUE(ptt && cos);
    ASSERT_EQ(ptt->SetValue(false, 100), 0);
    if (c.readError == -1) hid.QueueEof(kDev);
    if (c.readError > 0) hid.SetError(kDev, Op::Read, c.readError, 1);
    hid.SetWriteLimit(kDev, c.writeLimit);
    if (c.writeError != 0) hid.SetError(kDev, Op::Write, c.writeError, 1);
    bool value = true;
    if (c.readError != 0) {
      EXPECT_NE(cos->GetValue(0, value, 200), 0) << c.what;
      EXPECT_FALSE(value);
    } else {
      EXPECT_NE(ptt->SetValue(true, 200), 0) << c.what;
    }
    EXPECT_EQ(errs, Texts{c.text}) << c.what;
    EXPECT_EQ(ptt->Interface()->State(), ifs_Failed) << c.what;
    auto* cm = dynamic_cast<TZUVRadioIfcCm108*>(ptt->Interface());
    // A report that did not go out whole is not the last one.
    EXPECT_EQ(Bytes(cm->LastReport().begin(), cm->LastReport().end()), kGpio3Off) << c.what;
    hid.SetWriteLimit(kDev, -1);
    hid.ClearHistory();
    // Nothing reaches the device for 3000 ms.
    for (uint32_t t = 300; t < 3200; t += 300) {
      ptt->SetValue(true, t);
      cos->GetValue(0, value, t);
      ptt->Interface()->CheckDevice(t);
    }
    EXPECT_TRUE(hid.Events(kDev).empty()) << c.what;
    ptt->Interface()->CheckDevice(3200);
    EXPECT_TRUE(ptt->Interface()->IsOpen()) << c.what;
    EXPECT_EQ(hid.LastReport(kDev), kGpio3On) << c.what;
  }
}

// The card is unplugged while PTT is keyed, and comes back.
TEST_F(Cm108Fixture, UnplugAndReturn) {
  Set(ist_PTT, u"CM108:" + Wide(kDev) + u":GPIO3");
  signaler.SetSignal(ist_PTT, true, 100);
  ASSERT_EQ(hid.Reports(kDev), (Reports{kGpio3On, kGpio3On}));  // at open, then the write
  hid.ClearHistory();

  // Every check sends the last report again.
  signaler.CheckDevices(200);
  signaler.CheckDevices(300);
  EXPECT_EQ(hid.Reports(kDev), (Reports{kGpio3On, kGpio3On}));

  hid.SetPresent(kDev, false);
  hid.ClearHistory();
  signaler.CheckDevices(400);  // the re-sent report fails
  EXPECT_EQ(errors, Texts{u"No such device"});
  EXPECT_EQ(Calls(), (std::vector<Op>{Op::Write, Op::Close}));
  hid.ClearHistory();
  // Still missing at the first retry: reported once per 3000 ms.
  for (uint32_t t = 500; t <= 3400; t += 100) {
    signaler.SetSignal(ist_PTT, true, t);
    signaler.CheckDevices(t);
  }
  EXPECT_EQ(Calls(), std::vector<Op>{Op::Open});
  EXPECT_EQ(errors,
            (Texts{u"No such device", u"OPEN DEVICE: /fake/hidraw0: No such file or directory"}));
  hid.SetPresent(kDev, true);
  hid.ClearHistory();
  for (uint32_t t = 3500; t < 6400; t += 100) signaler.CheckDevices(t);
  EXPECT_TRUE(hid.Events(kDev).empty());
  signaler.CheckDevices(6400);
  EXPECT_EQ(infos, Texts{u"Device is successfully reopened: /fake/hidraw0"});
  // Written at the open and by the refresh after the reopen: still keyed.
  EXPECT_EQ(hid.Reports(kDev), (Reports{kGpio3On, kGpio3On}));
  EXPECT_EQ(hid.OpenCount(kDev), 1);
}

// The final switch-off right after a failure, and the stop.
TEST_F(Cm108Fixture, StopReleasesPttAfterAFailure) {
  Set(ist_PTT, u"CM108:" + Wide(kDev) + u":GPIO3");
  signaler.SetSignal(ist_PTT, true, 100);
  hid.SetPresent(kDev, false);
  signaler.CheckDevices(200);  // failed
  hid.SetPresent(kDev, true);  // back at once (a different descriptor)
  hid.ClearHistory();
  signaler.OutputsOff(300, true);
  // Written at the open, by the refresh after the reopen and by the write.
  EXPECT_EQ(hid.Reports(kDev), (Reports{kGpio3Off, kGpio3Off, kGpio3Off}));
  hid.ClearHistory();
  signaler.FreeLines();  // the stop: a deliberate close writes off first
  EXPECT_EQ(hid.Reports(kDev), Reports{kGpio3Off});
  EXPECT_EQ(Calls(), (std::vector<Op>{Op::Write, Op::Close}));
  EXPECT_EQ(hid.OpenCount(kDev), 0);

  // With no device behind the path the switch-off reports and returns.
  Set(ist_PTT, u"CM108:" + Wide(kDev) + u":GPIO4");
  signaler.SetSignal(ist_PTT, true, 400);
  hid.SetPresent(kDev, false);
  signaler.CheckDevices(500);
  errors.clear();
  signaler.OutputsOff(600, true);
  EXPECT_EQ(errors, Texts{u"OPEN DEVICE: /fake/hidraw0: No such file or directory"});
}

TEST_F(Cm108Fixture, ChecksOfAnInputOnlyDeviceWriteNothing) {
  Set(ist_COS, u"CM108:" + Wide(kDev) + u":VOLUP");
  signaler.OpenDevices(true, 10);
  signaler.CheckDevices(20);
  signaler.CheckDevices(30);
  EXPECT_EQ(Calls(), std::vector<Op>{Op::Open});
}

// The real calls on a pty standing in for hidraw, reached through a link.
TEST(Cm108Pty, RealCallsThroughALink) {
  testsupport::TempDir dir;
  testsupport::PtyHidraw pty(dir.File("hidraw0"));
  const std::u16string link = Wide(pty.LinkPath());
  TZUVSignaler signaler;
  Texts errors, infos;
  signaler.OnError = [&](const std::u16string& t) { errors.push_back(t); };
  signaler.OnInfo = [&](const std::u16string& t) { infos.push_back(t); };
  std::u16string error;
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_PTT, u"CM108:" + link + u":GPIO3", error));
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, u"CM108:" + link + u":VOLDN", error));
  const auto bound = std::chrono::seconds(10);

  signaler.OpenDevices(true, 10);
  EXPECT_EQ(pty.ReadOutput(5, bound), kGpio3Off);
  signaler.SetSignal(ist_PTT, true, 20);
  EXPECT_EQ(pty.ReadOutput(5, bound), kGpio3On);

  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 30));  // nothing to read: EAGAIN
  pty.SendInput({2, 0, 0, 0});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return signaler.GetSignal(ist_COS, 0, 40); }, bound));
  // Reports sent close together may come as one read: the newest wins.
  pty.SendInput({0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !signaler.GetSignal(ist_COS, 0, 50); }, bound));
  EXPECT_TRUE(errors.empty());

  // Unplugged: the read gives 0 bytes (the device is gone).
  pty.Unplug();
  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 1000));
  EXPECT_EQ(errors, Texts{u"Getting value for wire VOLDN: Unknown error -1"});
  pty.Replug();
  signaler.CheckDevices(3999);
  EXPECT_TRUE(infos.empty());
  signaler.CheckDevices(4000);
  EXPECT_EQ(infos, Texts{u"Device is successfully reopened: " + link});
  // Written at the open and again by the refresh: PTT still keyed.
  EXPECT_EQ(pty.ReadOutput(10, bound), (Bytes{0, 0, 4, 4, 0, 0, 0, 4, 4, 0}));

  // Unplugged again: the re-sent report fails to write (EIO).
  pty.Unplug();
  errors.clear();
  signaler.CheckDevices(5000);
  EXPECT_EQ(errors, Texts{u"Input/output error"});
  // The stop within 1 s of the failure, with no device behind the link.
  signaler.OutputsOff(5100, true);
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(Utf8(errors.back()), "OPEN DEVICE: " + pty.LinkPath() + ": No such file or directory");
  // A fresh device behind the link before the stop: it reads PTT off.
  pty.Replug();
  signaler.OutputsOff(5200, true);
  EXPECT_EQ(pty.ReadOutput(5, bound), kGpio3Off);
}

}  // namespace
