// The CTRL interface: the owner's carrier flag through the signaler, its
// reset, and a signaler without an owner.
#include "radio/ifc/obx_zuv_ifc_ctrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/radio/stub_owner.h"

namespace {

TEST(CtrlIfc, CarrierFollowsTheOwnersFlagUntilReset) {
  StubOwner owner;
  TZUVSignaler signaler;
  std::vector<std::u16string> errors;
  signaler.OnError = [&](const std::u16string& t) { errors.push_back(t); };
  std::u16string error;
  // The interface name is accepted in lower case. Were INVERTED honoured, the first read below
  // would give true, because the owner's flag is still false.
  ASSERT_TRUE(signaler.SetSignalLine(&owner, ist_COS, u"ctrl:ignored:x:INVERTED", error));

  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 10));
  owner.Carrier = true;  // a client's carrier-on
  EXPECT_TRUE(signaler.GetSignal(ist_COS, 0, 20));
  // A second read with the flag untouched shows that reading does not consume the carrier.
  EXPECT_TRUE(signaler.GetSignal(ist_COS, 0, 30));
  // The reset reaches through the signaler and clears the owner's own field, so the next read is
  // false without the owner acting.
  signaler.ResetInput(ist_COS);
  EXPECT_FALSE(owner.Carrier);
  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 40));

  const TZUVSignalInfo info = signaler.GetLineStatus(ist_COS);
  EXPECT_EQ(info.Parameter, u"CTRL");
  EXPECT_EQ(info.Device, u"CTRL");
  EXPECT_EQ(info.WireMode, wim_NORMAL);  // the mode is ignored
  // The carrier was just read as false, so the closing ON does not stand for the signal's value.
  EXPECT_EQ(signaler.StatusLines()[2], u"  COS: CTRL:CTRL:CTRL:NORMAL: ON");
  signaler.CheckDevices(50);
  EXPECT_TRUE(errors.empty());
}

TEST(CtrlIfc, WithoutAnOwnerReadsFalse) {
  TZUVSignaler signaler;
  std::u16string error;
  // A null owner does not make the setup fail; the line exists and simply reads false.
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, u"CTRL", error));
  EXPECT_FALSE(signaler.GetSignal(ist_COS, 0, 10));
  signaler.ResetInput(ist_COS);  // nothing to clear
}

TEST(CtrlIfc, OneReadingLine) {
  TZUVRadioIfcCTRL ctrl(nullptr, u"", u"");
  int32_t index = -1;
  // This refusal must leave the wire free, since the read bind that follows still succeeds and
  // moves index from -1 to 0.
  EXPECT_EQ(ctrl.BindWire(ZUV_BIND_WRITE, u"", wim_NORMAL, u"", u"", index),
            ZUV_BIND_INVALID_ACCESS);
  EXPECT_EQ(ctrl.BindWire(ZUV_BIND_READ, u"", wim_NORMAL, u"", u"", index), ZUV_BIND_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(ctrl.BindWire(ZUV_BIND_READ, u"", wim_NORMAL, u"", u"", index), ZUV_BIND_WIRE_USED);
  EXPECT_EQ(ctrl.GetWireName(0), u"CTRL");
  EXPECT_EQ(ctrl.WriteWire(0, true), 0);
  EXPECT_EQ(ctrl.GetErrorText(5), u"");
  ASSERT_EQ(ctrl.GetOutputWires().size(), 1u);
  // Input alone agrees with the binds above: read accepted, write refused.
  EXPECT_EQ(ctrl.GetOutputWires()[0].Flags, ZUV_WIRE_INPUT);
}

}  // namespace
