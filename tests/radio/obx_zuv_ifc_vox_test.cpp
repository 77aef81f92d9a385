// The VOX interface: the level threshold through the signaler, the disabled
// forms and their repeated open error, and what it refuses.
#include "radio/ifc/obx_zuv_ifc_vox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "radio/signaler/obx_zuv_cli_signaler.h"

namespace {

using Texts = std::vector<std::u16string>;

std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

// The signaler is declared last and so destroyed first, while the lists its handlers append to
// still exist.
class VoxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    signaler.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    signaler.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
  }
  // A failed assertion here returns from this helper, not from the test that called it.
  void Cos(const char16_t* spec) {
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, spec, error)) << Utf8(error);
  }

  Texts errors, infos;
  TZUVSignaler signaler;
};

// The carrier is on from the threshold upwards: with 500, a level of 499 is off and 500 is on. The
// second spec replaces the first on the same signaler, and its wire field x is ignored as well.
TEST_F(VoxFixture, CarrierFromTheLevel) {
  // The wire mode is ignored: an INVERTED VOX reads as a normal one.
  for (const char16_t* spec : {u"VOX:500", u"vox:500:x:INVERTED"}) {
    Cos(spec);
    const struct {
      int32_t level;
      bool carrier;
    } cases[] = {{0, false}, {499, false}, {500, true}, {32767, true}, {-5, false}};
    for (const auto& c : cases) {
      EXPECT_EQ(signaler.GetSignal(ist_COS, c.level, 10), c.carrier)
          << Utf8(spec) << " " << c.level;
    }
    const TZUVSignalInfo info = signaler.GetLineStatus(ist_COS);
    EXPECT_EQ(info.IfcType, rit_VOX);
    EXPECT_EQ(info.WireName, u"VOX");
    EXPECT_EQ(info.WireMode, wim_NORMAL);
    EXPECT_TRUE(info.Opened);
  }
  EXPECT_EQ(signaler.StatusLines()[2], u"  COS: VOX:500:VOX:NORMAL: ON");
  EXPECT_TRUE(errors.empty());
}

// Level 0 already reaches a threshold of 0. A negative threshold, in contrast, disables the
// interface.
TEST_F(VoxFixture, ZeroThresholdIsAlwaysOn) {
  Cos(u"VOX:0");
  EXPECT_TRUE(signaler.GetSignal(ist_COS, 0, 10));
}

// The threshold has to fit a 32-bit signed integer: 2147483648 is one too large and is treated
// like text that is no number.
TEST_F(VoxFixture, DisabledVoxReportsEvery3000Ms) {
  const struct {
    const char16_t* spec;
    const char16_t* error;
  } cases[] = {
      {u"VOX:-1", u"OPEN DEVICE: -1: No such file or directory"},
      {u"VOX:abc", u"OPEN DEVICE: abc: No such file or directory"},
      {u"VOX:2147483648", u"OPEN DEVICE: 2147483648: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each row gets its own signaler, so the retry time of one row cannot shift the reports of the
    // next.
    TZUVSignaler s;
    Texts errs;
    s.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_COS, c.spec, error));
    // The last step is 9000, just short of the fourth attempt due at 9100, which is why three
    // reports are expected.
    for (uint32_t t = 100; t < 9100; t += 100) {
      EXPECT_FALSE(s.GetSignal(ist_COS, 30000, t));
      s.CheckDevices(t);
    }
    // Tried at 100, 3100 and 6100: one report each, with the same text.
    EXPECT_EQ(errs, (Texts{c.error, c.error, c.error})) << Utf8(c.spec);
    EXPECT_FALSE(s.GetLineStatus(ist_COS).Opened);
  }
}

// Unlike an output wire, the single input can be bound repeatedly. Any wire name leads to index 0,
// and the requested inversion is not kept.
TEST(VoxIfc, ReadsOnlyAndSharesItsWire) {
  TZUVRadioIfcVOX vox(nullptr, u"300", u"300");
  EXPECT_TRUE(vox.Enabled());
  EXPECT_EQ(vox.Threshold(), 300);
  int32_t index = -1;
  EXPECT_EQ(vox.BindWire(ZUV_BIND_WRITE, u"VOX", wim_NORMAL, u"", u"", index),
            ZUV_BIND_INVALID_ACCESS);
  for (int i = 0; i < 3; ++i) {
    // Reset each round, so that a 0 afterwards can come only from the bind.
    index = -1;
    EXPECT_EQ(vox.BindWire(ZUV_BIND_READ, u"anything", wim_INVERTED, u"", u"", index), ZUV_BIND_OK);
    EXPECT_EQ(index, 0);
  }
  EXPECT_FALSE(vox.IsWireInverted(0));
  EXPECT_FALSE(vox.IsWireOutput(0));
  ASSERT_EQ(vox.GetInputWires().size(), 1u);
  EXPECT_EQ(vox.GetInputWires()[0].Name, u"VOX");
  EXPECT_EQ(vox.GetInputWires()[0].Flags, ZUV_WIRE_INPUT);
  // Device calls return errno codes, with 0 for success, and the error text is looked up from the
  // same code.
  EXPECT_EQ(vox.WriteWire(0, true), EACCES);
  EXPECT_EQ(vox.GetErrorText(EACCES), u"Permission denied");
  EXPECT_EQ(vox.GetErrorText(0), u"");
}

}  // namespace
