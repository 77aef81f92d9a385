// The spec parser, the interface factory, the line factory and the pool.
#include "radio/ifc/obx_zuv_ifc_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "radio/ifc/obx_zuv_ifc_com.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

// Narrows each 16-bit unit to one char, which holds for units below 128. The result goes into
// failure messages and traces, never into a comparison.
std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // the texts here are ASCII
}

// Fields are split at colons and trimmed, and the type is matched without regard to case, while
// the wire keeps its spelling (rts stays rts). A backslash makes the next unit literal: an escaped
// colon stays in the path, whereas two backslashes before a colon give one backslash and then a
// real field break. Fields after the second extra, such as e3 and e4, are dropped.
TEST(SignalSpec, ParsesTheFields) {
  struct Case {
    TZUVIfcSignalType signal;
    const char16_t* spec;
    TZUVRadioIfcType type;
    const char16_t* parameter;
    const char16_t* wire;
    // A missing or empty mode field means normal, as do n and 0; the letter i and the non-zero
    // number 5 mean inverted.
    TZUVWireInvertedMode mode;
    const char16_t* extra1;
    const char16_t* extra2;
  } cases[] = {
      {ist_PTT, u"COM:/dev/ttyS0:RTS", rit_COM, u"/dev/ttyS0", u"RTS", wim_NORMAL, u"", u""},
      {ist_PTT, u"  com : /dev/ttyS0 : rts ", rit_COM, u"/dev/ttyS0", u"rts", wim_NORMAL, u"", u""},
      {ist_COS, u"vox:-1", rit_VOX, u"-1", u"", wim_NORMAL, u"", u""},
      {ist_COS, u"CTRL", rit_CTRL, u"", u"", wim_NORMAL, u"", u""},
      {ist_PTT, u"SINUS:1000:0.5", rit_SINUS, u"1000", u"0.5", wim_NORMAL, u"", u""},
      {ist_COS, u"CM108:/dev/hidraw0:VOLDN:i", rit_CM108, u"/dev/hidraw0", u"VOLDN", wim_INVERTED,
       u"", u""},
      {ist_COS, u"CM108:/dev/hidraw0:VOLDN:0", rit_CM108, u"/dev/hidraw0", u"VOLDN", wim_NORMAL,
       u"", u""},
      {ist_COS, u"CM108:/dev/hidraw0:VOLDN:5", rit_CM108, u"/dev/hidraw0", u"VOLDN", wim_INVERTED,
       u"", u""},
      {ist_COS, u"CM108:/dev/hidraw0:VOLDN:", rit_CM108, u"/dev/hidraw0", u"VOLDN", wim_NORMAL,
       u"", u""},
      {ist_PTT, u"FILE:/tmp/ptt", rit_FILE, u"/tmp/ptt", u"", wim_NORMAL, u"", u""},
      {ist_PTT, u"FILE:/tmp/a\\:b", rit_FILE, u"/tmp/a:b", u"", wim_NORMAL, u"", u""},
      {ist_PTT, u"FILE:/tmp/a\\\\:b", rit_FILE, u"/tmp/a\\", u"b", wim_NORMAL, u"", u""},
      {ist_LIGHT, u"COM:/d:DTR:n:e1:e2:e3:e4", rit_COM, u"/d", u"DTR", wim_NORMAL, u"e1", u"e2"},
      // An escape as the last unit is dropped.
      {ist_CONNECT, u"COM:/d:RTS\\", rit_COM, u"/d", u"RTS", wim_NORMAL, u"", u""},
  };
  for (const Case& c : cases) {
    // Adds the spec to every failure reported in this round of the loop, since the expectations
    // below show just the differing field.
    SCOPED_TRACE(Utf8(c.spec));
    const TZUVSignalSpec s = ParseSignalSpec(c.signal, c.spec);
    EXPECT_EQ(s.Type, c.type);
    EXPECT_EQ(s.Parameter, c.parameter);
    EXPECT_EQ(s.Wire, c.wire);
    EXPECT_EQ(s.WireMode, c.mode);
    EXPECT_EQ(s.Extra1, c.extra1);
    EXPECT_EQ(s.Extra2, c.extra2);
  }
}

// Configuration errors quote the whole spec as it was given, while type and mode errors quote the
// trimmed field alone. That is why an empty spec and a single blank differ: the first fails as a
// configuration, the second as a type whose trimmed text is empty.
TEST(SignalSpec, BadSpecsGiveTheExactMessage) {
  struct Case {
    TZUVIfcSignalType signal;
    const char16_t* spec;
    const char* error;
  } cases[] = {
      {ist_PTT, u"COM:/dev/ttyS0", "Invalid radio interface configuration: \"COM:/dev/ttyS0\""},
      {ist_PTT, u"COM::RTS", "Invalid radio interface configuration: \"COM::RTS\""},
      {ist_PTT, u"COM:/dev/ttyS0: :INVERTED",
       "Invalid radio interface configuration: \"COM:/dev/ttyS0: :INVERTED\""},
      {ist_PTT, u"", "Invalid radio interface configuration: \"\""},
      {ist_PTT, u" ", "Invalid radio interface type: \"\""},
      {ist_PTT, u"X", "Invalid radio interface type: \"X\""},
      {ist_PTT, u"COMX:/d:RTS", "Invalid radio interface type: \"COMX\""},
      {ist_COS, u"SINUS", "Interface type SINUS not allowed for signal COS"},
      {ist_PTT, u"VOX:5", "Interface type VOX not allowed for signal PTT"},
      {ist_STATIC, u"CTRL", "Interface type CTRL not allowed for signal STATIC"},
      {ist_COS, u"CM108:/dev/hidraw0:VOLDN:X", "Invalid wire mode: \"X\""},
      {ist_PTT, u"COM:/d:RTS: inv x ", "Invalid wire mode: \"inv x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.spec));
    try {
      ParseSignalSpec(c.signal, c.spec);
      // Reached only when the parser returns; a throw goes straight to the handler, where the text
      // is compared.
      ADD_FAILURE() << "parsed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
    // The factory passes the same text on and makes nothing.
    TZUVRadioIfcPool pool;
    // The preset text shows whether the factory wrote to its output argument. Spec errors travel
    // as exceptions, so this string has to come back unchanged.
    std::u16string error = u"untouched";
    try {
      CreateSignalLine(nullptr, c.signal, c.spec, pool, nullptr, nullptr, error);
      ADD_FAILURE() << "made";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
    EXPECT_EQ(error, u"untouched");
    // The pool stays empty because the spec is rejected before an interface is added to it.
    EXPECT_EQ(pool.Count(), 0);
  }
}

// The flag lifts the demand for a wire: COM:/dev/ttyS0 is refused without it and parses here. In
// the CM108 spec the empty wire still occupies its place between two colons, so INV is read as the
// mode and not as a wire.
TEST(SignalSpec, AWaivedFieldMayBeEmptyTheOthersStay) {
  const TZUVSignalSpec com = ParseSignalSpec(ist_COS, u"COM:/dev/ttyS0", ZUV_SPEC_FIELD_WIRE);
  EXPECT_EQ(com.Type, rit_COM);
  EXPECT_EQ(com.Parameter, u"/dev/ttyS0");
  EXPECT_EQ(com.Wire, u"");
  const TZUVSignalSpec cm =
      ParseSignalSpec(ist_COS, u"CM108:/dev/hidraw0::INV", ZUV_SPEC_FIELD_WIRE);
  EXPECT_EQ(cm.Wire, u"");
  EXPECT_EQ(cm.WireMode, wim_INVERTED);
  // The waiver reaches no further than the wire. An empty parameter is still an error, and so is a
  // type that the signal does not allow.
  const struct {
    const char16_t* spec;
    const char* error;
  } refused[] = {
      {u"COM::CTS", "Invalid radio interface configuration: \"COM::CTS\""},
      {u"SINUS", "Interface type SINUS not allowed for signal COS"},
  };
  for (const auto& c : refused) {
    try {
      ParseSignalSpec(ist_COS, c.spec, ZUV_SPEC_FIELD_WIRE);
      ADD_FAILURE() << Utf8(c.spec);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

TEST(SignalSpec, EveryInterfaceTypeIsMade) {
  const struct {
    TZUVRadioIfcType type;
    const char16_t* name;
    // CTRL and SINUS replace the given path with their own name, so the parameter by which the
    // pool finds them is the same whatever the spec said. The other four types keep the path.
    const char16_t* parameter;  // as the interface keeps it
    const char16_t* shown;
  } cases[] = {{rit_COM, u"COM", u"/dev/x", u"/dev/x"},     {rit_VOX, u"VOX", u"/dev/x", u"/dev/x"},
               {rit_FILE, u"FILE", u"/dev/x", u"/dev/x"},   {rit_CTRL, u"CTRL", u"CTRL", u"CTRL"},
               {rit_SINUS, u"SINUS", u"SINUS", u"SINUS"},   {rit_CM108, u"CM108", u"/dev/x", u"/dev/x"}};
  for (const auto& c : cases) {
    auto ifc = CreateRadioIfc(nullptr, c.type, u"/dev/x", u"/dev/x");
    ASSERT_NE(ifc, nullptr);
    EXPECT_EQ(ifc->IfcType(), c.type);
    EXPECT_EQ(ifc->TypeName(), c.name);
    EXPECT_EQ(ifc->Parameter(), c.parameter);
    EXPECT_EQ(ifc->Device(), c.parameter);
    EXPECT_EQ(ifc->ShownParameter(), c.shown);
    // Making an interface does not open its device; it starts out closed.
    EXPECT_EQ(ifc->State(), ifs_Closed);
  }
  // The accessors above would pass for any class that returned the right values, so the cast
  // checks the class itself. The temporary owner lives until the end of the statement, which keeps
  // the raw pointer valid during the comparison.
  EXPECT_NE(dynamic_cast<TZUVRadioIfcCom*>(CreateRadioIfc(nullptr, rit_COM, u"a", u"a").get()),
            nullptr);
  try {
    CreateRadioIfc(nullptr, rit_UNKNOWN, u"p", u"p");
    ADD_FAILURE() << "made";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Radio interface type \"UNKNOWN\" is not implemented");
  }
}

// Gives each test its own pool and fake serial port. Members are destroyed in reverse order, so
// the pool goes before the fake port, and lines held as locals of a test body go before both.
class FactoryFixture : public ::testing::Test {
 protected:
  // A bind failure comes back as a null line with its reason in the error argument, whereas a
  // malformed spec leaves as an exception. Tests have to expect the one or the other.
  std::unique_ptr<TZUVRadioIfcLine> Make(TZUVIfcSignalType signal, const char16_t* spec,
                                         std::u16string& error) {
    return CreateSignalLine(nullptr, signal, spec, pool, onInfo, onError, error);
  }

  fakeserial::FakeSerial serial;  // nothing here may open a port
  TZUVRadioIfcPool pool;
  std::vector<std::u16string> infos, errors;
  TZUVIfcTextEvent onInfo = [this](const std::u16string& t) { infos.push_back(t); };
  TZUVIfcTextEvent onError = [this](const std::u16string& t) { errors.push_back(t); };
};

TEST_F(FactoryFixture, LinesOfOnePortShareOneInterface) {
  std::u16string error = u"untouched";
  auto ptt = Make(ist_PTT, u"COM:/fake/ttyS0:RTS", error);
  // Type and wire are written in lower case on purpose: both are matched without regard to case,
  // so this line lands on the interface of the first and reports its wire as CTS.
  auto cos = Make(ist_COS, u"com:/fake/ttyS0:cts:inverted", error);
  ASSERT_TRUE(ptt && cos);
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(ptt->Interface(), cos->Interface());
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(pool.Find(rit_COM, u"/fake/ttyS0"), ptt->Interface());
  EXPECT_EQ(ptt->Signal(), ist_PTT);
  EXPECT_EQ(ptt->GetWireName(), u"RTS");
  EXPECT_EQ(cos->GetWireName(), u"CTS");
  EXPECT_TRUE(cos->IsInverted());
  EXPECT_EQ(ptt->Interface()->Lines().size(), 2u);
  // Creating and binding lines must not touch the port, so the fake has recorded nothing.
  EXPECT_TRUE(serial.Events().empty());

  // The interface carries the callbacks it was made with.
  ptt->Interface()->ReportError(u"e");
  ptt->Interface()->ReportInfo(u"i");
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"e"}));
  EXPECT_EQ(infos, (std::vector<std::u16string>{u"i"}));
}

TEST_F(FactoryFixture, BindFailuresGiveNoLineAndTheirText) {
  std::u16string error;
  // This line has to stay alive through the loop: it occupies RTS, which is what makes the first
  // two rows fail as already used.
  auto ptt = Make(ist_PTT, u"COM:/fake/ttyS0:RTS", error);
  ASSERT_TRUE(ptt);
  const struct {
    TZUVIfcSignalType signal;
    const char16_t* spec;
    // The text starts with the direction and then rebuilds the spec from its parsed fields: blanks
    // are gone, the mode is spelled out, and the wire keeps the case it was typed in. So the spec
    // with rts and i is reported as rts and INVERTED.
    const char16_t* text;
  } cases[] = {
      {ist_PTT, u"COM:/fake/ttyS0:RTS",
       u"WRITE: wire \"COM:/fake/ttyS0:RTS:NORMAL\": Wire already used on the device"},
      {ist_LIGHT, u"COM: /fake/ttyS0 :rts:i",
       u"WRITE: wire \"COM:/fake/ttyS0:rts:INVERTED\": Wire already used on the device"},
      {ist_PTT, u"COM:/fake/ttyS0:RTX", u"WRITE: wire \"COM:/fake/ttyS0:RTX:NORMAL\": Wire not found on the device"},
      {ist_PTT, u"COM:/fake/ttyS0:CTS",
       u"WRITE: wire \"COM:/fake/ttyS0:CTS:NORMAL\": Invalid access to wire on the device"},
      {ist_COS, u"COM:/fake/ttyS0:DTR",
       u"READ: wire \"COM:/fake/ttyS0:DTR:NORMAL\": Invalid access to wire on the device"},
      {ist_STATIC, u"COM:/fake/ttyS1:RING",
       u"WRITE: wire \"COM:/fake/ttyS1:RING:NORMAL\": Invalid access to wire on the device"},
      {ist_PTT, u"CM108:/fake/hidraw0:GPIO5",
       u"WRITE: wire \"CM108:/fake/hidraw0:GPIO5:NORMAL\": Wire not found on the device"},
      {ist_COS, u"CM108:/fake/hidraw0:GPIO1",
       u"READ: wire \"CM108:/fake/hidraw0:GPIO1:NORMAL\": Invalid access to wire on the device"},
      {ist_PTT, u"SINUS:abc", u"WRITE: wire \"SINUS:abc::NORMAL\": Invalid frequency or amplitude"},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that a text left by the previous row cannot satisfy the comparison.
    error.clear();
    EXPECT_EQ(Make(c.signal, c.spec, error), nullptr);
    EXPECT_EQ(error, c.text);
  }
  // The interface of a failed bind stays in the pool.
  EXPECT_EQ(pool.Count(), 4);
  // The four are ttyS0, ttyS1, the CM108 device and SINUS. No line was ever bound on ttyS1, so
  // finding it shows that an interface remains even when its first bind fails.
  EXPECT_NE(pool.Find(rit_COM, u"/fake/ttyS1"), nullptr);
  EXPECT_TRUE(serial.Events().empty());
}

TEST_F(FactoryFixture, SpecErrorsPassToTheCallerAndMakeNothing) {
  std::u16string error = u"untouched";
  EXPECT_THROW(Make(ist_PTT, u"COM:/fake/ttyS0", error), Exception);
  EXPECT_THROW(Make(ist_PTT, u"CM108:/fake/hidraw0", error), Exception);  // no wire
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(pool.Count(), 0);
}

TEST_F(FactoryFixture, DevicePathsAreCaseSensitive) {
  // Two ports whose names differ only in letter case are two devices.
  std::u16string error;
  // Both lines claim RTS. If the two paths led to one interface, the second bind would be refused
  // as already used.
  auto upper = Make(ist_PTT, u"COM:/fake/PTT:RTS", error);
  auto lower = Make(ist_LIGHT, u"COM:/fake/ptt:RTS", error);
  ASSERT_TRUE(upper);
  ASSERT_TRUE(lower) << Utf8(error);
  EXPECT_NE(upper->Interface(), lower->Interface());
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(pool.Find(rit_COM, u"/fake/PTT"), upper->Interface());
  EXPECT_EQ(pool.Find(rit_COM, u"/fake/ptt"), lower->Interface());
  EXPECT_EQ(pool.Find(rit_COM, u"/FAKE/PTT"), nullptr);
  // The type is part of the key, so the same path under another type finds nothing.
  EXPECT_EQ(pool.Find(rit_CM108, u"/fake/PTT"), nullptr);
}

// Adding under an existing key throws instead of replacing the entry, so interfaces already in use
// by lines are not swapped out beneath them.
TEST(IfcPool, RefusesASecondInterfaceUnderOneKey) {
  TZUVRadioIfcPool pool;
  pool.Add(CreateRadioIfc(nullptr, rit_COM, u"/d", u"/d"));
  try {
    pool.Add(CreateRadioIfc(nullptr, rit_COM, u"/d", u"/d"));
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "Duplicate string");
  }
  EXPECT_EQ(pool.Count(), 1);
  // The key is the type name, a bar and the parameter with its case unchanged.
  EXPECT_EQ(TZUVRadioIfcPool::KeyOf(u"COM", u"/dev/ttyS0"), u"COM|/dev/ttyS0");
}

}  // namespace
