// Arbitrary captured audio through what listens to it: the DTMF decoder and
// the capture level that drives the carrier decisions. Any float block,
// NaN, infinities and full-scale noise included: no crash, no undefined
// behaviour, and the state stays bounded (the decoder's buffer, countdown
// and state in range, digits only from the keypad, the level in 0..32767,
// the carrier's answers consistent with its state).
//
// Input: byte 0 sets the decoder (quality threshold, factor), byte 1 the
// silence threshold and the carrier level, byte 2 the carrier times, byte 3
// bit 0 reads the samples as raw floats (else 16-bit samples, so real tones
// reach the decoder) and the other bits cut the blocks; the rest is audio.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/dsp/obx_unaDTMF.h"
#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "engine/obx_zuv_carrier_detector.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(ok) CheckAt((ok), __LINE__)

bool KeypadDigit(char16_t d) {
  for (const char* p = "147*2580369#ABCD"; *p != '\0'; ++p) {
    if (d == static_cast<char16_t>(*p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 18) return 0;
  const int32_t quality = 5 + data[0] % 96;
  const int32_t factor = data[0] >> 5;  // 0..7: below 1 confirms as 1 does
  const int32_t silence = data[1] * 129;
  const int32_t carrier_level = (data[1] & 0x0F) * 2000;
  const bool raw_floats = (data[3] & 1) != 0;
  const int32_t block = 1 + (data[3] >> 1) * 3;  // 1..382 samples

  std::vector<float> samples;
  const uint8_t* p = data + 4;
  const size_t rest = size - 4;
  if (raw_floats) {
    samples.resize(rest / 4);
    if (!samples.empty()) std::memcpy(samples.data(), p, samples.size() * 4);
  } else {
    samples.resize(rest / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      int16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      samples[i] = static_cast<float>(v);
    }
  }

  unaDspDTMFDecoder dtmf;
  dtmf.SetQualityThreshold(quality);
  dtmf.SetSilenceThreshold(silence);
  dtmf.SetFactor(factor);
  dtmf.OnDigit = [](char16_t digit, float q) {
    Check(KeypadDigit(digit));
    Check(!std::isnan(q));
  };

  TZUVCarrierDetector carrier;
  TZUVCarrierTimes times;
  times.CatchMs = (data[2] & 0x0F) * 40u;
  times.LostMs = (data[2] >> 4) * 40u;
  times.RearmOnRefusal = (data[3] & 2) != 0;
  times.RearmDelayMs = 80;
  carrier.Configure(times);

  uint32_t now = 0xFFFFF000u;  // across the tick's wrap
  for (size_t pos = 0; pos < samples.size(); pos += static_cast<size_t>(block)) {
    const int32_t n = static_cast<int32_t>(
        samples.size() - pos < static_cast<size_t>(block) ? samples.size() - pos : block);
    dtmf.WriteS(samples.data() + pos, n);
    Check(dtmf.Filled() >= 0 && dtmf.Filled() < unaDspDTMFDecoder::kBufferSize);
    Check(dtmf.State() >= 0 && dtmf.State() <= 3);
    // A factor below 1 counts down from 0, one step below it at a report.
    Check(dtmf.Countdown() >= -1 && dtmf.Countdown() <= (factor < 1 ? 1 : factor));

    const int32_t level = BlockPeakLevel(samples.data() + pos, n);
    Check(level >= 0 && level <= 32767);
    now += 40;
    const bool was = carrier.CarrierActive();
    const uint8_t answer = carrier.Step(level > carrier_level, now, (pos / block) % 7 != 6);
    if (answer & kCarrierEnd) Check(was && !carrier.CarrierActive());
    if ((answer & kCarrierStart) != 0) Check(carrier.CarrierActive());
    if (answer == 0) Check(was == carrier.CarrierActive());
    if (carrier.CarrierActive() && level > carrier_level && (pos / block) % 11 == 10 &&
        times.RearmOnRefusal) {
      carrier.Refused(now);
    }
  }
  return 0;
}
