// The radio adapter on its own, over the fake serial ports: what the port's
// reads, queries and status give, and the context's callbacks reaching the
// signaler's devices and lines.
#include "engine/workers/obx_zuv_radio_adapter.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/containers/obx_pool_buffers.h"
#include "tests/support/fake_serial/fake_serial.h"

namespace {

using Texts = std::vector<std::u16string>;

class RadioAdapter : public ::testing::Test {
 protected:
  RadioAdapter() {
    serial.AddPort("/fake/ptt");
    serial.AddPort("/fake/cos");
    serial.SetClock([this] { return now.load(); });
    TZUVRadioCallbacks cb;
    cb.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    cb.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
    cb.OnLineChange = [this](uint8_t signal, uint8_t value) {
      changes.push_back(std::to_string(signal) + "=" + std::to_string(value));
    };
    port = MakeRadioAdapter(TZUVRadioContext(TZUVWorkerContext{settings, 0, u"", pool}, cb));
  }
  void Line(TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    ASSERT_TRUE(port->SetSignalLine(signal, spec, error));
  }

  fakeserial::FakeSerial serial;
  std::atomic<uint32_t> now{0};
  TZUVSetupData settings;
  TObxPoolBuffers pool{16, 1};
  Texts errors, infos;
  std::vector<std::string> changes;
  std::unique_ptr<TZUVRadioPort> port;  // last: goes first
};

TEST_F(RadioAdapter, CosIsReadFromItsWireAndAMissingDeviceReadsFalse) {
  bool value = true;
  EXPECT_FALSE(port->GetSignal(ist_COS, 0, value, 0));  // no line
  EXPECT_FALSE(value);
  Line(ist_COS, u"COM:/fake/cos:CTS:INVERTED");
  struct TStep {
    int32_t inputs;
    bool present;
    bool carrier;
  };
  const TStep steps[] = {{0, true, true}, {TIOCM_CTS, true, false}, {0, false, false}};
  for (const TStep& s : steps) {
    serial.SetInputs("/fake/cos", s.inputs);
    serial.SetPresent("/fake/cos", s.present);
    now += 100;
    EXPECT_EQ(port->GetSignal(ist_COS, 0, value, now), s.carrier);
    EXPECT_EQ(value, s.carrier);
  }
  // The read that failed reported once, the device text through OnError.
  EXPECT_EQ(errors,
            (Texts{u"Getting value for wire CTS: Serial port error [5]: Input/output error"}));
  port->GetSignal(ist_COS, 0, value, now + 100);
  EXPECT_EQ(errors.size(), 1u);  // not again within 3000 ms
}

TEST_F(RadioAdapter, StatusQueryAndChangeHandlerOfAPttLine) {
  Line(ist_PTT, u"COM:/fake/ptt:RTS:INVERTED");
  TZUVSignalInfo info = port->GetLineStatus(ist_PTT);
  EXPECT_EQ(info.IfcType, rit_COM);
  EXPECT_EQ(info.Device, u"/fake/ptt");
  EXPECT_EQ(info.WireName, u"RTS");
  EXPECT_EQ(info.WireMode, wim_INVERTED);
  EXPECT_FALSE(info.Opened);
  EXPECT_EQ(port->GetLineStatus(ist_LIGHT).IfcType, rit_UNKNOWN);

  port->OpenDevices(true, 0);
  EXPECT_TRUE(port->GetLineStatus(ist_PTT).Opened);
  EXPECT_TRUE(serial.Rts("/fake/ptt"));  // released at open
  port->SetSignal(ist_PTT, true, 0);
  port->RefreshSignal(ist_PTT);
  EXPECT_EQ(changes, (std::vector<std::string>{"0=1"}));
  // A serial line answers no query.
  uint8_t record[12] = {};
  EXPECT_FALSE(port->QueryLine(ist_PTT, ZUVQueryTestTone, record, sizeof record));
  port->OutputsOff(0, true);
  EXPECT_TRUE(serial.Rts("/fake/ptt"));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
