/*
 * Turns samples into the 65-byte GSM pairs of the link and back, and makes and measures test
 * tones. The encoder and the decoder each own one libgsm state, created with the WAV49 option and
 * freed in the destructor. That state carries over from frame to frame, so pairs must be passed in
 * stream order. The tone and level functions work on plain samples and need no codec.
 */
#include "tests/support/fake_zuv/fake_zuv_gsm.h"

#include <gsm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace fakezuv {

namespace {

constexpr double kRate = 8000.0;
constexpr double kPi = 3.14159265358979323846;

gsm NewWav49() {
  gsm g = gsm_create();
  if (g == nullptr) throw std::bad_alloc();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  return g;
}

int HexDigit(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

const GsmPair& SilencePair() {
  static const GsmPair pair = [] {
    static const char kHex[] =
        "204817d684028024499224890280244992248902802449922489028024499224"
        "098274614d280048922449922800489224499228004892244992280048922449"
        "92";
    GsmPair p{};
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = static_cast<uint8_t>(HexDigit(kHex[2 * i]) * 16 + HexDigit(kHex[2 * i + 1]));
    }
    return p;
  }();
  return pair;
}

std::string PairBytes(const GsmPair& pair) {
  return std::string(reinterpret_cast<const char*>(pair.data()), pair.size());
}

// Shorter input leaves zero bytes at the end, and longer input is cut to 65.
GsmPair PairFromBytes(const std::string& bytes) {
  GsmPair p{};
  std::memcpy(p.data(), bytes.data(), std::min(bytes.size(), p.size()));
  return p;
}

GsmEncoder::GsmEncoder() : gsm_(NewWav49()) {}
GsmEncoder::~GsmEncoder() {
  gsm_destroy(gsm_);
}

void GsmEncoder::Restart() {
  // Made before the old state is freed: if this throws, gsm_ still points to a live state.
  gsm fresh = NewWav49();
  gsm_destroy(gsm_);
  gsm_ = fresh;
}

GsmPair GsmEncoder::Encode(const int16_t* samples) {
  // libgsm takes a non-const buffer; the caller's samples stay untouched.
  gsm_signal local[kSamplesPerPair];
  std::memcpy(local, samples, sizeof local);
  GsmPair out{};
  gsm_encode(gsm_, local, out.data());
  // A frame has 260 bits, so frame 1 ends in the middle of byte 32. libgsm holds back those four
  // bits and writes them with frame 2, so the two calls must stay in this order.
  gsm_encode(gsm_, local + 160, out.data() + 32);
  return out;
}

GsmDecoder::GsmDecoder() : gsm_(NewWav49()) {}
GsmDecoder::~GsmDecoder() {
  gsm_destroy(gsm_);
}

bool GsmDecoder::Decode(const uint8_t* pair, int16_t* samples) {
  gsm_byte local[kGsmPairBytes];
  std::memcpy(local, pair, sizeof local);
  if (gsm_decode(gsm_, local, samples) != 0) return false;
  return gsm_decode(gsm_, local + 33, samples + 160) == 0;
}

// Pairs decoded before a refused one stay in samples. 325 bytes give 5 pairs and 1600 samples; an
// empty payload succeeds and adds nothing.
bool GsmDecoder::DecodePayload(const std::string& payload, std::vector<int16_t>& samples) {
  if (payload.size() % kGsmPairBytes != 0) return false;
  for (size_t at = 0; at < payload.size(); at += kGsmPairBytes) {
    int16_t pcm[kSamplesPerPair];
    if (!Decode(reinterpret_cast<const uint8_t*>(payload.data()) + at, pcm)) return false;
    samples.insert(samples.end(), pcm, pcm + kSamplesPerPair);
  }
  return true;
}

std::vector<int16_t> ToneGenerator::Next(size_t count) {
  std::vector<int16_t> out(count);
  const double step = 2 * kPi * hz_ / kRate;
  for (size_t i = 0; i < count; ++i) {
    double v = std::round(amplitude_ * std::sin(phase_));
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    out[i] = static_cast<int16_t>(v);
    phase_ += step;
    // Keeps the phase small over long streams; one subtraction is enough while hz is at most 8000.
    if (phase_ > 2 * kPi) phase_ -= 2 * kPi;
  }
  return out;
}

double ToneAmplitude(const int16_t* samples, size_t count, double hz) {
  if (count == 0) return 0;
  const double coeff = 2 * std::cos(2 * kPi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A over whole cycles gives a power of (A * count / 2) squared. With A =
  // 1000 and 160 samples the root is 80000, and 2 * 80000 / 160 is 1000 again. Rounding can push a
  // power near zero below it, hence the test before sqrt.
  return 2 * std::sqrt(power > 0 ? power : 0) / static_cast<double>(count);
}

double Rms(const int16_t* samples, size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace fakezuv
