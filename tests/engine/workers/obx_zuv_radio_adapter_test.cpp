// The radio adapter on its own, over the fake serial ports: what the port's
// reads, queries and status give, and the context's callbacks reaching the
// signaler's devices and lines. Plugged into the engine: a CTRL input reads
// the carrier flag of the command channel and resets it, a SINUS PTT
// switches the audio thread's test tone, also while the audio thread asks
// the tone's parameters.
#include "engine/workers/obx_zuv_radio_adapter.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/obx_pool_buffers.h"
#include "radio/ifc/obx_zuv_ifc_types.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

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

// ---- The lines' owner, through the engine.

using enginetest::EngineRig;

class RadioOwner {
 public:
  RadioOwner() {
    rig.Factory.RadioMaker = [](const TZUVRadioContext& c) { return MakeRadioAdapter(c); };
    rig.Make();
    std::u16string error;
    EXPECT_TRUE(rig.M().SetSignalLine(ist_COS, u"CTRL", error)) << enginetest::U8(error);
    EXPECT_TRUE(rig.M().SetSignalLine(ist_PTT, u"SINUS:1000:0.5", error)) << enginetest::U8(error);
  }
  std::vector<std::string> Tones() {
    std::vector<std::string> out;
    for (const auto& c : rig.Calls.Of("audio", "SetTestTone")) out.push_back(c.Args);
    return out;
  }
  bool Carrier() {
    bool value = false;
    rig.M().RadioPort().GetSignal(ist_COS, 0, value, rig.Now());
    return value;
  }

  EngineRig rig;
};

TEST(RadioAdapterOwner, CtrlReadsTheChannelsCarrierAndSinusSwitchesTheTestTone) {
  RadioOwner o;
  TZUVManagerTestAccess a(o.rig.M());
  a.BeforeFirstPass(o.rig.Now());
  o.rig.M().SetRadioActiveNow(true);
  // Opened: the tone is written off.
  const std::vector<std::string> opened = o.Tones();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), "0");

  EXPECT_FALSE(o.Carrier());
  for (uint8_t flag : {1, 0, 1}) {
    auto r = EngineRig::Record(37);
    r->Flag = flag;
    o.rig.M().PostRecord(std::move(r));
    a.Pass(o.rig.Advance(10));
    EXPECT_EQ(o.Carrier(), flag != 0);
  }
  // The reception's reset clears the flag.
  o.rig.M().RadioPort().ResetInput(ist_COS);
  EXPECT_FALSE(o.rig.M().CarrierFlag());
  EXPECT_FALSE(o.Carrier());

  a.SetPtt(true);
  EXPECT_TRUE(o.rig.Audio().TestTone());
  TZUVTestToneRecord tone;
  ASSERT_TRUE(o.rig.Audio().Cb().OnToneQuery(&tone, sizeof tone));
  EXPECT_EQ(tone.Frequency, 1000);
  EXPECT_FLOAT_EQ(tone.Amplitude, 0.5f);
  EXPECT_EQ(tone.Inverted, 0);
  a.SetPtt(false);
  const std::vector<std::string> tones = o.Tones();
  EXPECT_EQ(std::vector<std::string>(tones.begin() + static_cast<long>(opened.size()), tones.end()),
            (std::vector<std::string>{"1", "0"}));
  o.rig.M().SetRadioActiveNow(false);
  EXPECT_FALSE(o.rig.Audio().TestTone());
}

TEST(SinusToneThreaded, TheToneQueryRunsWhileTheEngineSwitchesTheTone) {
  RadioOwner o;
  TZUVManagerTestAccess a(o.rig.M());
  o.rig.M().SetRadioActiveNow(true);
  a.SetPtt(true);
  TZUVManager& m = o.rig.M();
  m.Start();
  m.WaitThreadsStarted();
  // The audio thread asks the tone's parameters (the peers' lock, then the
  // lines') while the engine thread writes the tone (the lines' lock, then
  // the tone's).
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread audio([&] {
    TZUVAudioCallbacks& cb = o.rig.Audio().Cb();
    while (!stop.load()) {
      TZUVTestToneRecord tone;
      if (cb.OnToneQuery(&tone, sizeof tone) && tone.Frequency == 1000) answered.fetch_add(1);
    }
  });
  constexpr int kSwitches = 200;
  const size_t before = o.Tones().size();
  for (int i = 0; i < kSwitches; ++i) {
    auto r = EngineRig::Record(43);
    r->Param = i % 2 == 0 ? 0x81 : 0x41;  // PTT disabled, enabled
    m.PostRecord(std::move(r));
  }
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return o.Tones().size() >= before + static_cast<size_t>(kSwitches); }));
  // The last switch leaves the tone on. On a busy machine the engine may be
  // through all the switches before the audio thread first runs: what must
  // hold is that its queries, begun beside them, still get answers.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return answered.load() > 0; }));
  stop.store(true);
  audio.join();
  m.Abort(u"test");
  m.RunEventsUntilEnded();
  EXPECT_TRUE(m.ThreadDone());
}

}  // namespace
