/*
 * Serves as a PTT line that switches the owner's test tone, with no device behind it: open, check
 * and close have no work to do. The bind is where the settings arise: it parses the frequency text
 * kept by the constructor and the amplitude passed as the wire name, then stores both with the
 * inversion flag. WriteWire hands the raw value to the owner, so a caller learns of the inversion
 * through Query or IsWireInverted.
 */
#include "radio/ifc/obx_zuv_ifc_sinus.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/text/obx_types.h"

TZUVRadioIfcSINUS::TZUVRadioIfcSINUS(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                     const std::u16string&)
    : TZUVRadioIfc(owner, rit_SINUS, u"SINUS", u"SINUS", u"SINUS"), ParamText_(parameter) {}

TZUVRadioIfcSINUS::~TZUVRadioIfcSINUS() {
  // Virtual calls made while closing still reach this class's overrides here; from the base
  // destructor they would not.
  CloseDevice();
}

TZUVIfcWires TZUVRadioIfcSINUS::GetInputWires() const {
  return {{u"SINUS", ZUV_WIRE_OUTPUT}};
}

TZUVIfcWires TZUVRadioIfcSINUS::GetOutputWires() const {
  return GetInputWires();
}

std::u16string TZUVRadioIfcSINUS::GetErrorText(int32_t) const {
  return std::u16string();
}

int32_t TZUVRadioIfcSINUS::WriteWire(int32_t, bool value) {
  if (Owner() != nullptr) Owner()->SetTestTone(value);
  return 0;
}

int32_t TZUVRadioIfcSINUS::ReadWire(int32_t, int32_t, bool& value) {
  value = false;
  return 0;
}

bool TZUVRadioIfcSINUS::Query(uint32_t id, void* buffer, int32_t& size) {
  // The size is only compared, never updated, and a larger buffer is refused as well.
  if (id != ZUVQueryTestTone || buffer == nullptr || size != sizeof(TZUVTestToneRecord)) {
    return false;
  }
  // Field by field: the caller's reserved bytes stay as they were.
  auto* out = static_cast<unsigned char*>(buffer);
  const int32_t frequency = Frequency_;
  const float amplitude = Amplitude_;
  const uint8_t inverted = Inverted_ ? 1 : 0;
  std::memcpy(out + offsetof(TZUVTestToneRecord, Frequency), &frequency, sizeof frequency);
  std::memcpy(out + offsetof(TZUVTestToneRecord, Amplitude), &amplitude, sizeof amplitude);
  std::memcpy(out + offsetof(TZUVTestToneRecord, Inverted), &inverted, sizeof inverted);
  return true;
}

bool TZUVRadioIfcSINUS::IsWireInverted(int32_t) const {
  return Inverted_;
}

bool TZUVRadioIfcSINUS::IsWireOutput(int32_t) const {
  return true;
}

TZUVWireName TZUVRadioIfcSINUS::GetWireName(int32_t) const {
  return SinusAmplitudeText(Amplitude_);
}

int32_t TZUVRadioIfcSINUS::DoOpen() {
  return 0;
}

void TZUVRadioIfcSINUS::DoClose() noexcept {}

int32_t TZUVRadioIfcSINUS::DoCheck() {
  return 0;
}

uint8_t TZUVRadioIfcSINUS::DoBindWire(uint8_t direction, const std::u16string& name,
                                      TZUVWireInvertedMode mode, const std::u16string&,
                                      const std::u16string&, int32_t& index) {
  if (direction != ZUV_BIND_WRITE) return ZUV_BIND_INVALID_ACCESS;
  // Nothing clears Used_, so the first successful bind is the last one for this object; a failed
  // bind leaves it false and may be repeated.
  if (Used_) return ZUV_BIND_WIRE_USED;
  float amplitude = Amplitude_;
  if (!name.empty()) {
    double number = 0;
    if (!TryParseFloatDot(name, number)) return ZUV_BIND_INVALID_VALUE;
    // Into the float's range before the conversion; the clamp does the rest.
    if (number > 2.0) number = 2.0;
    if (number < -1.0) number = -1.0;
    amplitude = ClampSinusAmp(static_cast<float>(number));
  }
  int32_t frequency = Frequency_;
  if (!ParamText_.empty()) {
    int32_t number = 0;
    if (!TryParseIntW(ParamText_, number)) return ZUV_BIND_INVALID_VALUE;
    frequency = ClampSinusFreq(number);
  }
  // Stored only after both fields have parsed, so a bad frequency behind a good amplitude changes
  // nothing.
  Amplitude_ = amplitude;
  Frequency_ = frequency;
  Inverted_ = mode == wim_INVERTED;
  Used_ = true;
  SetShownParameter(Frequency_ != 2000 ? IntToStrU(Frequency_) : std::u16string());
  index = 0;
  return ZUV_BIND_OK;
}

std::u16string SinusAmplitudeText(float amplitude) {
  // Only an exact 1.0 gives the empty text: 0.9999 rounds to m = 1000 and shows as "1.000".
  if (amplitude == 1.0f) return std::u16string();
  // The interface keeps 0.01..1.0; anything else only has to stay defined.
  double a = static_cast<double>(amplitude);
  // Written as a negation so that NaN, which fails every ordered comparison, becomes 0 too.
  if (!(a >= 0.0)) a = 0.0;
  // Keeps the product at 1.0e9 at most, which fits a 32-bit long.
  if (a > 1.0e6) a = 1.0e6;
  const long m = std::lround(a * 1000.0);
  if (m < 1) return u"0";
  const auto digits3 = [](long v) {
    std::u16string d(3, u'0');
    for (int i = 2; i >= 0; --i) {
      // Filling from the right keeps leading zeros: 50 gives "050", which ends as "0.05" once the
      // trailing zero is gone.
      d[static_cast<size_t>(i)] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    }
    return d;
  };
  if (m < 1000) {
    std::u16string d = digits3(m);
    while (!d.empty() && d.back() == u'0') d.pop_back();
    return u"0." + d;
  }
  return IntToStrU(static_cast<int32_t>(m / 1000)) + u"." + digits3(m % 1000);
}
