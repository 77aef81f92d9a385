// The interface base and its lines on a device class written for the test:
// the open/failed/closed states driven by ticks, the texts, and the safe
// state of the outputs at open and at a deliberate close.
#include "radio/ifc/obx_zuv_cli_ifc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "tests/radio/scripted_ifc.h"

namespace {

using Journal = std::vector<std::string>;

// A scripted device with its callbacks collected, and lines bound to it:
// PTT on OUT, LIGHT on AUX (both written), COS on IN (read).
class IfcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ifc.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    ifc.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
  }

  std::unique_ptr<TZUVRadioIfcLine> Bind(TZUVIfcSignalType signal, const char16_t* wire,
                                         TZUVWireInvertedMode mode = wim_NORMAL) {
    int32_t index = -1;
    const uint8_t direction = signal == ist_COS ? ZUV_BIND_READ : ZUV_BIND_WRITE;
    EXPECT_EQ(ifc.BindWire(direction, wire, mode, u"", u"", index), ZUV_BIND_OK);
    auto line = std::make_unique<TZUVRadioIfcLine>(signal, &ifc, index);
    line->OnChange = [this](TZUVIfcSignalType s, bool v) {
      changes.push_back(std::to_string(s) + (v ? "=1" : "=0"));
    };
    return line;
  }

  ScriptedIfc ifc;
  std::vector<std::u16string> errors, infos;
  std::vector<std::string> changes;
};

TEST_F(IfcFixture, EveryOpenSetsTheBoundOutputsAtOnce) {
  // An inverted output is active when low: at open it must be driven high
  // before anyone writes it.
  auto ptt = Bind(ist_PTT, u"OUT", wim_INVERTED);
  auto light = Bind(ist_LIGHT, u"AUX");
  auto cos = Bind(ist_COS, u"IN");

  EXPECT_EQ(cos->OpenInterface(100), 0);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 1", "write AUX 0"}));

  EXPECT_EQ(light->SetValue(true, 200), 0);
  EXPECT_EQ(ifc.Take(), (Journal{"write AUX 1"}));

  // A deliberate close releases the outputs first; the next open restores
  // the last values (PTT was never written: inactive).
  cos->CloseInterface();
  EXPECT_EQ(ifc.Take(), (Journal{"write OUT 1", "write AUX 0", "close"}));
  EXPECT_EQ(ifc.State(), ifs_Closed);
  EXPECT_EQ(cos->OpenInterface(300), 0);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 1", "write AUX 1"}));

  // The first write of a closed device: the open writes the new value, then
  // the line writes it.
  cos->CloseInterface();
  ifc.Take();
  EXPECT_EQ(ptt->SetValue(true, 400), 0);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 0", "write AUX 1", "write OUT 0"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(IfcFixture, AFailedOpenWriteFailsTheDevice) {
  auto ptt = Bind(ist_PTT, u"OUT");
  ifc.WriteCode = 7;
  EXPECT_EQ(ptt->OpenInterface(1000), 0);  // DoOpen worked: LastError is 0
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 0", "close"}));
  EXPECT_EQ(ifc.State(), ifs_Failed);
  EXPECT_EQ(ifc.FailTime(), 1000u);
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"Setting value for wire OUT: error 7"}));
}

TEST_F(IfcFixture, AMissingDeviceIsTriedAndReportedOncePer3000Ms) {
  // Also across the wrap of the 32-bit tick.
  for (const uint32_t start : {1000u, 0xFFFFFC18u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(start);
    ScriptedIfc dev;
    std::vector<std::u16string> errs, info;
    dev.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    dev.OnInfo = [&](const std::u16string& t) { info.push_back(t); };
    int32_t index = -1;
    ASSERT_EQ(dev.BindWire(ZUV_BIND_WRITE, u"OUT", wim_NORMAL, u"", u"", index), 0);
    TZUVRadioIfcLine ptt(ist_PTT, &dev, index);

    dev.OpenCode = 5;
    EXPECT_EQ(ptt.SetValue(true, start), 0);
    EXPECT_EQ(errs, (std::vector<std::u16string>{u"OPEN DEVICE: dev0: error 5"}));
    EXPECT_EQ(dev.State(), ifs_Failed);
    EXPECT_EQ(dev.LastError(), 5);
    dev.Take();

    // Every 500 ms for 9 s: one try and one report per 3000 ms.
    for (uint32_t t = 500; t <= 9000; t += 500) EXPECT_EQ(ptt.SetValue(true, start + t), 0);
    EXPECT_EQ(errs.size(), 4u);
    EXPECT_EQ(dev.Take(), (Journal{"open", "open", "open"}));

    // Back: nothing before 3000 ms, then the reopen re-sends the last value.
    dev.OpenCode = 0;
    EXPECT_FALSE(ptt.Interface()->EnsureOpen(start + 11999));
    dev.CheckDevice(start + 11999);
    EXPECT_TRUE(dev.Take().empty());
    ptt.SetValue(false, start + 11999);  // stored, not written
    dev.CheckDevice(start + 12000);
    EXPECT_EQ(dev.Take(), (Journal{"open", "write OUT 0", "write OUT 0"}));
    EXPECT_EQ(info, (std::vector<std::u16string>{u"Device is successfully reopened: dev0"}));
    EXPECT_TRUE(dev.IsOpen());
  }
}

TEST_F(IfcFixture, AWriteErrorStopsWritesFor3000Ms) {
  auto ptt = Bind(ist_PTT, u"OUT");
  auto cos = Bind(ist_COS, u"IN");
  ASSERT_EQ(ptt->OpenInterface(0), 0);
  ifc.Take();

  ifc.WriteCode = 7;
  EXPECT_EQ(ptt->SetValue(true, 1000), 7);
  EXPECT_EQ(ifc.Take(), (Journal{"write OUT 1", "close"}));
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"Setting value for wire OUT: error 7"}));
  EXPECT_EQ(ifc.State(), ifs_Failed);

  ifc.WriteCode = 0;
  ifc.InputLevel = true;
  bool value = true;
  EXPECT_EQ(ptt->SetValue(false, 2000), 0);
  EXPECT_EQ(cos->GetValue(0, value, 3999), 0);
  EXPECT_FALSE(value);
  EXPECT_TRUE(ifc.Take().empty());

  EXPECT_EQ(cos->GetValue(0, value, 4000), 0);
  EXPECT_TRUE(value);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 0", "write OUT 0", "read IN"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"0=0"}));  // the reopen's refresh of PTT
  EXPECT_EQ(infos, (std::vector<std::u16string>{u"Device is successfully reopened: dev0"}));
}

TEST_F(IfcFixture, AReadErrorGivesFalseAndFailsTheDevice) {
  auto cos = Bind(ist_COS, u"IN", wim_INVERTED);
  bool value = false;
  EXPECT_EQ(cos->GetValue(0, value, 10), 0);
  EXPECT_TRUE(value);  // inverted: low is active
  ifc.ReadCode = 3;
  value = true;
  EXPECT_EQ(cos->GetValue(0, value, 20), 3);
  EXPECT_FALSE(value);
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"Getting value for wire IN: error 3"}));
  EXPECT_EQ(ifc.State(), ifs_Failed);
}

TEST_F(IfcFixture, ACheckFailureReportsTheDeviceTextAlone) {
  auto ptt = Bind(ist_PTT, u"OUT");
  ptt->SetValue(true, 0);
  ifc.Take();
  ifc.CheckCode = 4;
  ifc.CheckDevice(500);
  EXPECT_EQ(ifc.Take(), (Journal{"check", "close"}));
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"error 4"}));
  EXPECT_EQ(ifc.State(), ifs_Failed);
  ifc.CheckCode = 0;
  ifc.CheckDevice(3499);
  EXPECT_TRUE(ifc.Take().empty());
  ifc.CheckDevice(3500);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 1", "write OUT 1"}));
  EXPECT_TRUE(ifc.IsOpen());
}

TEST_F(IfcFixture, ForceReopensAFailedDeviceAtOnce) {
  auto ptt = Bind(ist_PTT, u"OUT");
  ifc.OpenCode = 2;
  ptt->SetValue(true, 1000);
  ifc.OpenCode = 0;
  ifc.Take();
  EXPECT_EQ(ptt->SetValue(false, 1001, /*force=*/true), 0);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 0", "write OUT 0", "write OUT 0"}));
  EXPECT_EQ(infos, (std::vector<std::u16string>{u"Device is successfully reopened: dev0"}));

  // A forced try that fails again is reported again.
  ifc.WriteCode = 9;
  ptt->SetValue(true, 1002);
  ifc.WriteCode = 0;
  ifc.OpenCode = 6;
  errors.clear();
  ptt->SetValue(false, 1003, true);
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"OPEN DEVICE: dev0: error 6"}));
}

TEST_F(IfcFixture, RemovingTheLastLineClosesAndKeepsTheWireBound) {
  auto ptt = Bind(ist_PTT, u"OUT");
  auto light = Bind(ist_LIGHT, u"AUX");
  ptt->SetValue(true, 0);
  light->SetValue(true, 0);
  ifc.Take();
  ptt.reset();
  EXPECT_TRUE(ifc.IsOpen());
  EXPECT_TRUE(ifc.Take().empty());
  light.reset();
  EXPECT_EQ(ifc.Take(), (Journal{"write OUT 0", "write AUX 0", "close"}));
  EXPECT_EQ(ifc.State(), ifs_Closed);
  EXPECT_TRUE(ifc.Lines().empty());

  int32_t index = -1;
  EXPECT_EQ(ifc.BindWire(ZUV_BIND_WRITE, u"OUT", wim_NORMAL, u"", u"", index), ZUV_BIND_WIRE_USED);
  // A new line opens the device again on first use; the old outputs, bound
  // still but without a line, get inactive.
  auto cos = Bind(ist_COS, u"IN");
  bool value = false;
  cos->GetValue(0, value, 10);
  EXPECT_EQ(ifc.Take(), (Journal{"open", "write OUT 0", "write AUX 0", "read IN"}));
}

TEST_F(IfcFixture, AFailureClosesWithoutTouchingTheWires) {
  auto ptt = Bind(ist_PTT, u"OUT");
  ptt->SetValue(true, 0);
  ifc.Take();
  ifc.MarkFailed(10);
  EXPECT_EQ(ifc.Take(), (Journal{"close"}));
  ifc.CloseDevice();  // failed: nothing left to write to
  EXPECT_TRUE(ifc.Take().empty());
  EXPECT_EQ(ifc.State(), ifs_Closed);
}

TEST_F(IfcFixture, RefreshResendsWrittenOutputsOnly) {
  auto ptt = Bind(ist_PTT, u"OUT");
  auto cos = Bind(ist_COS, u"IN");
  ptt->Refresh();  // never written
  cos->Refresh();  // an input
  EXPECT_TRUE(ifc.Take().empty());
  EXPECT_TRUE(changes.empty());

  ptt->SetValue(true, 0);
  ifc.MarkFailed(1);
  ifc.Take();
  ifc.WriteCode = 8;  // a failed device: the write is tried, its error ignored
  ptt->Refresh();
  EXPECT_EQ(ifc.Take(), (Journal{"write OUT 1"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"0=1"}));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(ifc.State(), ifs_Failed);
}

TEST_F(IfcFixture, WithoutAnErrorHandlerErrorsRaise) {
  auto ptt = Bind(ist_PTT, u"OUT");
  ifc.OnError = nullptr;
  ifc.OpenCode = 5;
  try {
    ptt->SetValue(true, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "OPEN DEVICE: dev0: error 5");
  }
  EXPECT_EQ(ifc.State(), ifs_Failed);

  ifc.OpenCode = 0;
  ifc.CheckCode = 1;
  ptt->SetValue(true, 5000);
  EXPECT_THROW(ifc.CheckDevice(5001), Exception);
  EXPECT_EQ(ifc.State(), ifs_Failed);  // failed before the report raised
}

TEST(IfcBase, BindResultTexts) {
  const char16_t* texts[] = {u"ok",
                             u"Device not found",
                             u"Not implemented",
                             u"Wire not found on the device",
                             u"Wire already used on the device",
                             u"Invalid access to wire on the device",
                             u"Invalid frequency or amplitude"};
  for (int32_t code = 0; code < 7; ++code) EXPECT_EQ(TZUVRadioIfc::BindResultText(code), texts[code]);
  for (const int32_t code : {7, -1, 255}) {
    try {
      TZUVRadioIfc::BindResultText(code);
      FAIL() << code;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "unknown error code");
    }
  }
}

TEST(IfcBase, ALineWithoutInterfaceKeepsItsValueAndGivesDefaults) {
  TZUVRadioIfcLine line(ist_PTT, nullptr, 3);
  EXPECT_EQ(line.SetValue(true, 0), 0);
  EXPECT_TRUE(line.LastValue());
  EXPECT_TRUE(line.Written());
  bool value = true;
  EXPECT_EQ(line.GetValue(0, value, 0), 0);
  EXPECT_FALSE(value);
  EXPECT_EQ(line.OpenInterface(0), 0);
  line.CloseInterface();
  line.ResetInput();
  line.Refresh();
  int32_t size = 12;
  EXPECT_FALSE(line.Query(1, nullptr, size));
  EXPECT_FALSE(line.HasInterface());
  EXPECT_EQ(line.GetIfcType(), rit_UNKNOWN);
  EXPECT_EQ(line.GetParameter(), u"");
  EXPECT_EQ(line.GetDevice(), u"");
  EXPECT_EQ(line.GetShownParameter(), u"");
  EXPECT_EQ(line.GetWireName(), u"");
  EXPECT_FALSE(line.IsInverted());
  const TZUVSignalInfo info = line.GetInfo();
  EXPECT_EQ(info.IfcType, rit_UNKNOWN);
  EXPECT_FALSE(info.Opened);
}

TEST_F(IfcFixture, LineInfoDescribesItsWire) {
  auto ptt = Bind(ist_PTT, u"OUT", wim_INVERTED);
  TZUVSignalInfo info = ptt->GetInfo();
  EXPECT_EQ(info.IfcType, rit_COM);
  EXPECT_EQ(info.Parameter, u"dev0");
  EXPECT_EQ(info.Device, u"dev0");
  EXPECT_EQ(info.ShownParameter, u"dev0");
  EXPECT_EQ(info.WireName, u"OUT");
  EXPECT_EQ(info.WireMode, wim_INVERTED);
  EXPECT_FALSE(info.Opened);
  ptt->OpenInterface(0);
  EXPECT_TRUE(ptt->GetInfo().Opened);
  // The interface lists its lines once each.
  ifc.AddLine(ptt.get());
  ifc.AddLine(nullptr);
  EXPECT_EQ(ifc.Lines().size(), 1u);
}

}  // namespace
