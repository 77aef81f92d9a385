// The SINUS interface: the tone record and the status texts of the spec's
// forms, the clamps, the refusals, the owner's tone switch through the
// signaler, and the query from another thread while PTT switches.
#include "radio/ifc/obx_zuv_ifc_sinus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/radio/stub_owner.h"

namespace {

std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

// The size goes in through a variable that the query takes by reference. It must equal the record
// size of 12 bytes exactly, or the query answers false.
bool QueryTone(TZUVSignaler& signaler, TZUVTestToneRecord& tone) {
  int32_t size = sizeof tone;
  return signaler.QueryLine(ist_PTT, ZUVQueryTestTone, &tone, size);
}

// Missing, zero and negative fields fall back to frequency 2000 and amplitude 1. Other values are
// clamped, the frequency to 40 up to 3500 and the amplitude to 0.01 up to 1: a frequency of 10
// becomes 40, while -7 becomes 2000, and an amplitude of 7 becomes 1.
TEST(SinusIfc, SpecFormsGiveTheirToneAndTexts) {
  const struct {
    const char16_t* spec;
    int32_t frequency;
    float amplitude;
    uint8_t inverted;
    // A value equal to the default is shown as empty text, even when the spec names it, as with
    // 2000. An amplitude of 0.9996 is not the default, so it is shown, rounded to 1.000.
    const char16_t* shown;
    const char16_t* wire;
  } cases[] = {
      {u"SINUS:1000:0.5", 1000, 0.5f, 0, u"1000", u"0.5"},
      {u"SINUS", 2000, 1.0f, 0, u"", u""},
      {u"sinus:1000:0.5:INVERTED", 1000, 0.5f, 1, u"1000", u"0.5"},
      {u"SINUS:2000:0.05", 2000, 0.05f, 0, u"", u"0.05"},
      {u"SINUS::0.25", 2000, 0.25f, 0, u"", u"0.25"},
      {u"SINUS:10", 40, 1.0f, 0, u"40", u""},
      {u"SINUS:9000", 3500, 1.0f, 0, u"3500", u""},
      {u"SINUS:0", 2000, 1.0f, 0, u"", u""},
      {u"SINUS:-7", 2000, 1.0f, 0, u"", u""},
      {u"SINUS:440:0", 440, 1.0f, 0, u"440", u""},
      {u"SINUS:440:-0.5", 440, 1.0f, 0, u"440", u""},
      {u"SINUS:440:0.001", 440, 0.01f, 0, u"440", u"0.01"},
      {u"SINUS:440:7", 440, 1.0f, 0, u"440", u""},
      {u"SINUS:440:1e-1", 440, 0.1f, 0, u"440", u"0.1"},
      {u"SINUS:440:1e300", 440, 1.0f, 0, u"440", u""},
      {u"SINUS:440:0.9996", 440, 0.9996f, 0, u"440", u"1.000"},
  };
  for (const auto& c : cases) {
    TZUVSignaler signaler;
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_PTT, c.spec, error)) << Utf8(error);
    TZUVTestToneRecord tone;
    // The fill pattern makes bytes that the query leaves alone recognisable afterwards.
    std::memset(static_cast<void*>(&tone), 0xAA, sizeof tone);
    ASSERT_TRUE(QueryTone(signaler, tone)) << Utf8(c.spec);
    EXPECT_EQ(tone.Frequency, c.frequency) << Utf8(c.spec);
    EXPECT_FLOAT_EQ(tone.Amplitude, c.amplitude) << Utf8(c.spec);
    EXPECT_EQ(tone.Inverted, c.inverted) << Utf8(c.spec);
    // The three bytes after the record's fields are not written.
    EXPECT_EQ(tone.Reserved[0], 0xAA);
    EXPECT_EQ(tone.Reserved[2], 0xAA);
    const TZUVSignalInfo info = signaler.GetLineStatus(ist_PTT);
    EXPECT_EQ(info.IfcType, rit_SINUS);
    // Parameter and device keep the fixed name for every spec; the frequency in use appears in the
    // shown parameter alone.
    EXPECT_EQ(info.Parameter, u"SINUS");
    EXPECT_EQ(info.Device, u"SINUS");
    EXPECT_EQ(info.ShownParameter, c.shown) << Utf8(c.spec);
    EXPECT_EQ(info.WireName, c.wire) << Utf8(c.spec);
  }
}

TEST(SinusIfc, StatusLineShowsFrequencyAndAmplitude) {
  TZUVSignaler signaler;
  std::u16string error;
  ASSERT_TRUE(signaler.SetSignalLine(nullptr, ist_PTT, u"SINUS:1000:0.5", error));
  EXPECT_EQ(signaler.StatusLines()[1], u"  PTT: SINUS:1000:0.5:NORMAL: OFF");
}

// An empty field takes the default, but text that does not parse as a whole is refused. The
// frequency must be an integer, so 10.5 fails, and a decimal comma as in 1,5 is no number.
TEST(SinusIfc, FieldsThatAreNoNumberMakeNoLine) {
  const struct {
    const char16_t* spec;
    const char16_t* error;
  } cases[] = {
      {u"SINUS:abc", u"WRITE: wire \"SINUS:abc::NORMAL\": Invalid frequency or amplitude"},
      {u"SINUS:1000:x", u"WRITE: wire \"SINUS:1000:x:NORMAL\": Invalid frequency or amplitude"},
      {u"SINUS:1000:1,5", u"WRITE: wire \"SINUS:1000:1,5:NORMAL\": Invalid frequency or amplitude"},
      {u"SINUS:10.5", u"WRITE: wire \"SINUS:10.5::NORMAL\": Invalid frequency or amplitude"},
      {u"SINUS:abc:0.5", u"WRITE: wire \"SINUS:abc:0.5:NORMAL\": Invalid frequency or amplitude"},
  };
  for (const auto& c : cases) {
    TZUVRadioIfcPool pool;
    std::u16string error;
    auto line = CreateSignalLine(nullptr, ist_PTT, c.spec, pool, nullptr, nullptr, error);
    EXPECT_EQ(line, nullptr) << Utf8(c.spec);
    EXPECT_EQ(error, c.error);
    // A refused bind changes nothing: the interface binds a good line later.
    auto* sinus = dynamic_cast<TZUVRadioIfcSINUS*>(pool.Find(rit_SINUS, u"SINUS"));
    ASSERT_NE(sinus, nullptr);
    // Both fields have to parse before either is stored: after 1000:x the frequency is still 2000,
    // although 1000 was valid by itself.
    EXPECT_EQ(sinus->Frequency(), 2000);
    EXPECT_EQ(sinus->Amplitude(), 1.0f);
  }
}

// The refused read comes first and does not use up the single wire, so the write bind after it
// succeeds. The second write bind then finds the wire taken.
TEST(SinusIfc, BindRefusesReadsAndASecondLine) {
  TZUVRadioIfcSINUS sinus(nullptr, u"", u"");
  int32_t index = -1;
  EXPECT_EQ(sinus.BindWire(ZUV_BIND_READ, u"", wim_NORMAL, u"", u"", index),
            ZUV_BIND_INVALID_ACCESS);
  EXPECT_EQ(sinus.BindWire(ZUV_BIND_WRITE, u"", wim_NORMAL, u"", u"", index), ZUV_BIND_OK);
  EXPECT_EQ(sinus.BindWire(ZUV_BIND_WRITE, u"", wim_NORMAL, u"", u"", index), ZUV_BIND_WIRE_USED);
  // Starts as true so that the check below proves the read stored false. Reading this output
  // counts as success, with code 0.
  bool value = true;
  EXPECT_EQ(sinus.ReadWire(0, 0, value), 0);
  EXPECT_FALSE(value);
  ASSERT_EQ(sinus.GetOutputWires().size(), 1u);
  EXPECT_EQ(sinus.GetOutputWires()[0].Name, u"SINUS");
  EXPECT_EQ(sinus.GetOutputWires()[0].Flags, ZUV_WIRE_OUTPUT);
}

TEST(SinusIfc, QueryAnswersOnlyItsIdAndSize) {
  TZUVRadioIfcSINUS sinus(nullptr, u"1000", u"");
  int32_t index = -1;
  ASSERT_EQ(sinus.BindWire(ZUV_BIND_WRITE, u"0.5", wim_NORMAL, u"", u"", index), ZUV_BIND_OK);
  // Larger than the 12-byte record, so a write past its end would show up in the bytes behind it.
  uint8_t buffer[16];
  const struct {
    uint32_t id;
    bool withBuffer;
    int32_t size;
    bool answered;
  } cases[] = {{ZUVQueryTestTone, true, 12, true},   {ZUVQueryTestTone + 1, true, 12, false},
               {ZUVQueryTestTone, false, 12, false}, {ZUVQueryTestTone, true, 11, false},
               {ZUVQueryTestTone, true, 13, false},  {0, true, 12, false}};
  for (const auto& c : cases) {
    std::memset(buffer, 0xAA, sizeof buffer);
    // A copy, because the query takes the size by reference; the check after the call shows that
    // it comes back unchanged whether or not there was an answer.
    int32_t size = c.size;
    EXPECT_EQ(sinus.Query(c.id, c.withBuffer ? buffer : nullptr, size), c.answered);
    EXPECT_EQ(size, c.size);
    if (!c.answered) {
      for (const uint8_t b : buffer) ASSERT_EQ(b, 0xAA);
      continue;
    }
    int32_t frequency = 0;
    float amplitude = 0;
    // The record holds the frequency in bytes 0 to 3, the amplitude in 4 to 7 and the inverted
    // flag in byte 8. Bytes 9 to 11 are left as they were. Copying avoids reading the byte buffer
    // through pointers of another type.
    std::memcpy(&frequency, buffer, 4);
    std::memcpy(&amplitude, buffer + 4, 4);
    EXPECT_EQ(frequency, 1000);
    EXPECT_EQ(amplitude, 0.5f);
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], 0xAA);
    EXPECT_EQ(buffer[12], 0xAA);
  }
}

TEST(SinusIfc, AmplitudeTexts) {
  const struct {
    float amplitude;
    const char16_t* text;
  } cases[] = {{1.0f, u""},         {0.5f, u"0.5"},     {0.05f, u"0.05"},  {0.9996f, u"1.000"},
               {0.01f, u"0.01"},    {0.123f, u"0.123"}, {0.1004f, u"0.1"}, {0.0004f, u"0"},
               {0.9994f, u"0.999"}, {2.5f, u"2.500"},   {0.0f, u"0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SinusAmplitudeText(c.amplitude), c.text) << c.amplitude;
  }
}

TEST(SinusIfc, PttSwitchesTheOwnersTestTone) {
  StubOwner owner;
  TZUVSignaler signaler;
  std::u16string error;
  // Inverted: the record says so, the owner still gets the value as written.
  ASSERT_TRUE(signaler.SetSignalLine(&owner, ist_PTT, u"SINUS:1000:0.5:I", error));
  signaler.SetSignal(ist_PTT, true, 10);
  EXPECT_TRUE(owner.Tone);
  signaler.SetSignal(ist_PTT, false, 20);
  EXPECT_FALSE(owner.Tone);
  // PTT is switched on again before each way of shutting down; otherwise the tone would already be
  // off and the check would prove nothing.
  signaler.SetSignal(ist_PTT, true, 30);
  signaler.OutputsOff(40, true);
  EXPECT_FALSE(owner.Tone);
  signaler.SetSignal(ist_PTT, true, 50);
  signaler.OpenDevices(false, 60);  // a deliberate close: off first
  EXPECT_FALSE(owner.Tone);
  TZUVTestToneRecord tone;
  // The tone settings can still be queried after the devices are closed, since they belong to the
  // configured line.
  ASSERT_TRUE(QueryTone(signaler, tone));
  EXPECT_EQ(tone.Inverted, 1);
}

// The audio thread asks for the tone while the engine thread keys PTT.
TEST(SinusIfcThreaded, QueryLineAgainstPttChanges) {
  StubOwner owner;
  TZUVSignaler signaler;
  std::u16string error;
  ASSERT_TRUE(signaler.SetSignalLine(&owner, ist_PTT, u"SINUS:1000:0.5", error));
  std::atomic<bool> stop{false};
  // Wrong answers are counted here and judged once after the join, instead of flooding the log
  // with a failure per loop.
  std::atomic<int32_t> bad{0};
  std::thread audio([&] {
    while (!stop.load()) {
      TZUVTestToneRecord tone;
      int32_t size = sizeof tone;
      // The fields are looked at only after a successful query, because a refused one leaves the
      // record unwritten.
      if (!signaler.QueryLine(ist_PTT, ZUVQueryTestTone, &tone, size) || tone.Frequency != 1000 ||
          tone.Amplitude != 0.5f) {
        ++bad;
      }
      (void)owner.Tone.load();
    }
  });
  // Even steps switch on and odd ones off, so the last step, 1999, leaves PTT off.
  for (uint32_t i = 0; i < 2000; ++i) signaler.SetSignal(ist_PTT, (i & 1) == 0, i);
  signaler.OutputsOff(5000, true);
  // Has to come before the join, as the audio loop ends on nothing but this flag.
  stop = true;
  audio.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(owner.Tone);
}

}  // namespace
