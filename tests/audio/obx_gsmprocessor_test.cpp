// The GSM codec holder against libgsm called by hand: pair layout, the silence
// pair, round trips of speech-like signals, the frame-chain reset, the byte
// mask and the creation failures.
#include "audio/codec/obx_gsmprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Pair = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr double kPi = 3.14159265358979323846;
// At this rate a pair of 320 samples lasts 40 ms, so 25 pairs make one second.
constexpr double kRate = 8000.0;

// A bare libgsm context set up as the holder promises to set its own.
class BareContext {
 public:
  // gsm_option takes its value through a pointer, hence the local variable. GSM_OPT_WAV49 switches
  // the context to frames packed in pairs. The frame chain is set to 1 as well, the value the
  // tests below expect to read back after a reset.
  BareContext() : g_(gsm_create()) {
    int one = 1;
    gsm_option(g_, GSM_OPT_WAV49, &one);
    gsm_option(g_, GSM_OPT_FRAME_CHAIN, &one);
  }
  ~BareContext() { gsm_destroy(g_); }
  // The class owns the gsm handle; a copy would destroy the same context a second time.
  BareContext(const BareContext&) = delete;
  BareContext& operator=(const BareContext&) = delete;

  // Takes the samples by value because gsm_encode wants a non-const pointer, so the caller's block
  // stays as it was. A frame has 260 bits, or 32.5 bytes. The first call writes 32 bytes and keeps
  // the odd half byte in the context; the second call puts it in front of its own bits and writes
  // the remaining 33, which makes 65. The two calls must therefore run in this order and always
  // together.
  Pair Encode(Samples s) {
    Pair p(kGsmPairBytes, 0);
    gsm_encode(g_, s.data(), p.data());
    gsm_encode(g_, s.data() + 160, p.data() + 32);
    return p;
  }
  // The offsets differ from those in Encode. The first call reads 33 bytes, because its last half
  // byte sits in byte 32, and keeps the other half of that byte in the context for the second
  // call, which goes on at byte 33 and reads 32.
  Samples Decode(Pair p) {
    Samples s(kGsmPairSamples, 0);
    // EXPECT and not ASSERT: the fatal form returns from the function without a value, which a
    // function returning Samples cannot do.
    EXPECT_EQ(0, gsm_decode(g_, p.data(), s.data()));
    EXPECT_EQ(0, gsm_decode(g_, p.data() + 33, s.data() + 160));
    return s;
  }

 private:
  gsm g_;
};

// Speech-like test signals, cut into 320-sample blocks.
enum class Signal { Tone1k, TwoTone, Syllables };

// Time runs on over the whole signal and does not restart per pair, so blocks cut from it join
// without a phase jump.
Samples MakeSignal(Signal kind, int pairs) {
  Samples s(static_cast<size_t>(pairs) * kGsmPairSamples);
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    switch (kind) {
      case Signal::Tone1k:
        v = 10000 * std::sin(2 * kPi * 1000 * t);
        break;
      case Signal::TwoTone:
        v = 7000 * std::sin(2 * kPi * 440 * t) + 5000 * std::sin(2 * kPi * 1300 * t);
        break;
      // The envelope swings between 0.10 and 1.00, so the amplitude lies between 1200 and 12000.
      // The carrier's phase of 600 t + 150 t² means a frequency of 600 + 300 t: 600 Hz at the
      // start, 900 Hz after one second.
      case Signal::Syllables:
        // A voice-band carrier with a 4-Hz syllable envelope and a glide.
        v = 12000 * (0.55 + 0.45 * std::sin(2 * kPi * 4 * t)) *
            std::sin(2 * kPi * (600 * t + 150 * t * t));
        break;
    }
    // No clamping is needed: the amplitudes of each kind add up to 12000 at most, well inside 16
    // bits.
    s[i] = static_cast<int16_t>(std::lround(v));
  }
  return s;
}

// Pair 3 is samples 960 to 1279. There is no bounds check: the signal must hold at least pair + 1
// whole blocks.
Samples Block(const Samples& all, int pair) {
  const auto from = all.begin() + static_cast<std::ptrdiff_t>(pair) * kGsmPairSamples;
  return Samples(from, from + kGsmPairSamples);
}

// Sums in double because one full-scale square is already about 1.07e9, so a few of them would
// overflow a 32-bit integer.
double Energy(const int16_t* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

// Share of the signal's energy that lies at freq (Goertzel over n samples,
// n a whole number of periods).
double ShareAt(const int16_t* s, size_t n, double freq) {
  const double w = 2 * kPi * freq / kRate;
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += s[i] * std::cos(w * static_cast<double>(i));
    im -= s[i] * std::sin(w * static_cast<double>(i));
  }
  // Scaled so that a pure sine at freq gives exactly its own energy. With amplitude A over whole
  // periods, re² + im² is (A n / 2)², so this is A² n / 2. For A = 10000 and n = 6400 both this
  // and Energy are 3.2e11, a share of 1. An all-zero signal gives 0 / 0, a NaN that fails the
  // upper and the lower bounds of the tests alike.
  const double at = 2 * (re * re + im * im) / static_cast<double>(n);
  return at / Energy(s, n);
}

// Largest normalised correlation between a and b delayed by 0..max_lag.
double BestCorrelation(const Samples& a, const Samples& b, size_t from, size_t max_lag) {
  // -1 is the lowest value a normalised correlation can take. The result does not depend on level,
  // so loudness has to be tested separately. Needs b at least as long as a; the overlap shrinks by
  // one sample per lag. A lag where one side is all zero gives NaN, and std::max with best as its
  // first argument then keeps best.
  double best = -1;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i + lag < a.size(); ++i) {
      ab += static_cast<double>(a[i]) * b[i + lag];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[i + lag]) * b[i + lag];
    }
    best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Two hex digits make one byte, the first of them the high half; an odd digit at the end is
// dropped.
Pair HexPair(const std::string& hex) {
  Pair p;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    p.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return p;
}

const Pair kSilencePair = HexPair(
    "204817d684028024499224890280244992248902802449922489028024499224098274614d28004892244992"
    "280048922449922800489224499228004892244992");

// ---- Pair layout and the silence pair.

TEST(GSM49Processor, ZeroSamplesGiveTheSilencePair) {
  // Checks the constant itself first: 130 hex digits give 65 bytes, and a lost digit would
  // otherwise look like a coder that writes something else.
  ASSERT_EQ(kSilencePair.size(), 65u);
  TGSM49Processor enc;
  // Repeated on one encoder, because its state carries over: silence must not drift away from
  // these bytes.
  for (int n = 0; n < 3; ++n) {
    Samples zeros(kGsmPairSamples, 0);
    // The silence pair has no 0xAA byte, so a byte the encoder failed to write would show up in
    // the comparison.
    Pair p(kGsmPairBytes, 0xAA);
    enc.EncodePair(zeros.data(), p.data());
    EXPECT_EQ(kSilencePair, p) << "pair " << n;
  }
}

TEST(GSM49Processor, EncodeWritesFrameOneAtZeroAndFrameTwoAtThirtyTwo) {
  const Samples sig = MakeSignal(Signal::Syllables, 10);
  // Both encoders live through all ten pairs. The codec predicts from earlier frames, so a
  // difference in state may show only in a later pair.
  TGSM49Processor enc;
  BareContext bare;
  for (int i = 0; i < 10; ++i) {
    Samples s = Block(sig, i);
    Pair p(kGsmPairBytes, 0);
    enc.EncodePair(s.data(), p.data());
    EXPECT_EQ(bare.Encode(Block(sig, i)), p) << "pair " << i;
    EXPECT_EQ(Block(sig, i), s) << "samples must stay as given without the byte mask";
  }

  // Bytes 0..31 belong to the first 160 samples alone: other second halves
  // leave them as they are, and change the rest of the pair.
  Samples a = Block(sig, 3), b = Block(sig, 3);
  // Inverts and halves the second 160 samples of b; the first 160 stay equal to those of a.
  for (int i = 160; i < 320; ++i)
    b[static_cast<size_t>(i)] = static_cast<int16_t>(-b[static_cast<size_t>(i)] / 2);
  // Two fresh encoders, so that the second halves are the only difference between the two runs.
  TGSM49Processor ea, eb;
  Pair pa(kGsmPairBytes), pb(kGsmPairBytes);
  ea.EncodePair(a.data(), pa.data());
  eb.EncodePair(b.data(), pb.data());
  EXPECT_TRUE(std::equal(pa.begin(), pa.begin() + 32, pb.begin()));
  // Starts at 33 because byte 32 is shared: one half belongs to the first frame, the other to the
  // second. Neither check looks at it.
  EXPECT_FALSE(std::equal(pa.begin() + 33, pa.end(), pb.begin() + 33));
}

TEST(GSM49Processor, DecodeReadsFrameOneFromZeroAndFrameTwoFromThirtyThree) {
  const Samples sig = MakeSignal(Signal::TwoTone, 10);
  BareContext coder, bare;
  TGSM49Processor dec;
  for (int i = 0; i < 10; ++i) {
    Pair p = coder.Encode(Block(sig, i));
    Samples s(kGsmPairSamples, 0);
    ASSERT_TRUE(dec.DecodePair(p.data(), s.data()));
    EXPECT_EQ(bare.Decode(p), s) << "pair " << i;
  }

  // The last byte belongs to the second frame only.
  BareContext c2;
  Pair p = c2.Encode(Block(sig, 0));
  Pair q = p;
  // Any bit pattern is decodable in this packing, which has no marker to check, so the damaged
  // pair must still return true and differ only in sound.
  q[64] ^= 0xFF;
  TGSM49Processor da, db;
  Samples sa(kGsmPairSamples), sb(kGsmPairSamples);
  ASSERT_TRUE(da.DecodePair(p.data(), sa.data()));
  ASSERT_TRUE(db.DecodePair(q.data(), sb.data()));
  EXPECT_TRUE(std::equal(sa.begin(), sa.begin() + 160, sb.begin()));
  EXPECT_FALSE(std::equal(sa.begin() + 160, sa.end(), sb.begin() + 160));
}

// ---- Round trips.

struct RoundTripCase {
  const char* name;
  Signal signal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class GSM49ProcessorRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(GSM49ProcessorRoundTrip, MatchesBareLibgsmAndKeepsTheSignal) {
  constexpr int kPairs = 25;  // one second
  const Samples sig = MakeSignal(GetParam().signal, kPairs);
  TGSM49Processor enc, dec;
  BareContext bare_enc, bare_dec;
  Samples out, bare_out;
  for (int i = 0; i < kPairs; ++i) {
    Samples s = Block(sig, i);
    Pair p(kGsmPairBytes);
    enc.EncodePair(s.data(), p.data());
    Samples d(kGsmPairSamples);
    ASSERT_TRUE(dec.DecodePair(p.data(), d.data()));
    out.insert(out.end(), d.begin(), d.end());
    const Samples bd = bare_dec.Decode(bare_enc.Encode(Block(sig, i)));
    bare_out.insert(bare_out.end(), bd.begin(), bd.end());
  }
  // The match is sample for sample, so what is checked on out below holds for the bare library's
  // output too.
  EXPECT_EQ(bare_out, out);

  // After the coder's first 80 ms the decoded signal follows the input.
  const size_t from = 2 * kGsmPairSamples;
  // Energy goes with the square of the amplitude: the limits of 0.5 and 1.5 allow an amplitude of
  // about 0.71 to 1.22 times the input.
  const double ratio =
      Energy(out.data() + from, out.size() - from) / Energy(sig.data() + from, sig.size() - from);
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 1.5);
  // Lags up to 40 samples allow the decoded signal to trail the input by up to 5 ms.
  EXPECT_GT(BestCorrelation(sig, out, from, 40), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Signals, GSM49ProcessorRoundTrip,
                         testing::Values(RoundTripCase{"Tone1k", Signal::Tone1k},
                                         RoundTripCase{"TwoTone", Signal::TwoTone},
                                         RoundTripCase{"Syllables", Signal::Syllables}),
                         [](const testing::TestParamInfo<RoundTripCase>& i) {
                           // The suffix must be unique within the suite and hold only letters,
                           // digits and underscores, so the case names have to keep to that.
                           return std::string(i.param.name);
                         });

TEST(GSM49Processor, ToneKeepsItsEnergyAtOneKilohertz) {
  constexpr int kPairs = 25;
  const Samples sig = MakeSignal(Signal::Tone1k, kPairs);
  TGSM49Processor enc, dec;
  Samples out;
  for (int i = 0; i < kPairs; ++i) {
    Samples s = Block(sig, i);
    Pair p(kGsmPairBytes);
    enc.EncodePair(s.data(), p.data());
    Samples d(kGsmPairSamples);
    ASSERT_TRUE(dec.DecodePair(p.data(), d.data()));
    out.insert(out.end(), d.begin(), d.end());
  }
  // 20 pairs after the warm-up: 800 whole periods of 1 kHz.
  const int16_t* tail = out.data() + 5 * kGsmPairSamples;
  // 6400 samples are whole periods at both probed frequencies: 800 of 1 kHz and 400 of 500 Hz. A
  // clean 1 kHz tone therefore adds nothing to the 500 Hz share, and what is found there is
  // distortion.
  const size_t n = 20 * kGsmPairSamples;
  EXPECT_GT(ShareAt(tail, n, 1000), 0.9);
  EXPECT_LT(ShareAt(tail, n, 500), 0.02);
}

TEST(GSM49Processor, EncodingOnOneHolderLeavesAnotherHoldersDecodeClean) {
  const Samples speech = MakeSignal(Signal::Syllables, 12);
  const Samples other = MakeSignal(Signal::Tone1k, 12);
  BareContext coder;
  std::vector<Pair> received;
  for (int i = 0; i < 12; ++i) received.push_back(coder.Encode(Block(speech, i)));

  // dec and clean get the same pairs; the only difference is the work enc does in between, so any
  // state shared between holders would make them differ.
  TGSM49Processor dec, enc, clean;
  for (int i = 0; i < 12; ++i) {
    // Three own pairs between two received ones.
    for (int k = 0; k < 3; ++k) {
      // The index wraps round: at i = 11 and k = 2 it takes block 13 % 12 = 1.
      Samples s = Block(other, (i + k) % 12);
      Pair p(kGsmPairBytes);
      enc.EncodePair(s.data(), p.data());
    }
    Samples a(kGsmPairSamples), b(kGsmPairSamples);
    ASSERT_TRUE(dec.DecodePair(received[static_cast<size_t>(i)].data(), a.data()));
    ASSERT_TRUE(clean.DecodePair(received[static_cast<size_t>(i)].data(), b.data()));
    EXPECT_EQ(b, a) << "pair " << i;
  }
}

// ---- The frame chain.

int ReadOption(gsm g, int option) {
  // With a null value pointer gsm_option changes nothing and returns the current setting.
  return gsm_option(g, option, nullptr);
}

TEST(GSM49Processor, ResetAfterACompletePairChangesNothing) {
  const Samples sig = MakeSignal(Signal::TwoTone, 8);
  BareContext coder;
  std::vector<Pair> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back(coder.Encode(Block(sig, i)));

  TGSM49Processor reset, plain;
  for (size_t i = 0; i < pairs.size(); ++i) {
    Samples a(kGsmPairSamples), b(kGsmPairSamples);
    ASSERT_TRUE(reset.DecodePair(pairs[i].data(), a.data()));
    ASSERT_TRUE(plain.DecodePair(pairs[i].data(), b.data()));
    EXPECT_EQ(b, a) << "pair " << i;
    // The samples after this reset are compared on the next turn of the loop. Index 0 means that
    // the next call takes the first half of a pair; chain 1 is the value set at creation.
    reset.ResetFrameChain();
    EXPECT_EQ(1, ReadOption(reset.Context(), GSM_OPT_FRAME_CHAIN));
    EXPECT_EQ(0, ReadOption(reset.Context(), GSM_OPT_FRAME_INDEX));
  }
}

// A pair whose second frame was never decoded (its first failed) leaves the
// context on the wrong half of a pair; the reset brings it back.
TEST(GSM49Processor, ResetAfterAHalfDecodedPairResynchronises) {
  constexpr int kPairs = 20;
  const Samples sig = MakeSignal(Signal::Tone1k, kPairs);
  BareContext coder;
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(coder.Encode(Block(sig, i)));

  auto run = [&](bool reset) {
    TGSM49Processor dec;
    Samples out;
    for (int i = 0; i < kPairs; ++i) {
      Samples d(kGsmPairSamples, 0);
      if (i == 5) {
        // Goes round DecodePair, which would take both halves. One call flips the frame index to
        // 1, so without a reset the next DecodePair reads the first frame of pair 6 as a second
        // half, and each later pair stays out of step in the same way.
        gsm_decode(dec.Context(), pairs[5].data(), d.data());  // half a pair only
        EXPECT_EQ(1, ReadOption(dec.Context(), GSM_OPT_FRAME_INDEX));
        if (reset) dec.ResetFrameChain();
        // The lost pair goes out as 320 zeros, which keeps out aligned with sig for the
        // comparison.
        std::fill(d.begin(), d.end(), 0);
      } else {
        EXPECT_TRUE(dec.DecodePair(pairs[static_cast<size_t>(i)].data(), d.data()));
      }
      out.insert(out.end(), d.begin(), d.end());
    }
    // From two pairs after the gap on.
    return Samples(out.begin() + 8 * kGsmPairSamples, out.end());
  };
  // Cut at the same place as the decoded signal, sample 2560. Pairs 6 and 7 are left out to give
  // the decoder time to recover from the gap.
  const Samples tail_in(sig.begin() + 8 * kGsmPairSamples, sig.end());
  EXPECT_GT(BestCorrelation(tail_in, run(true), 0, 40), 0.95);
  EXPECT_LT(BestCorrelation(tail_in, run(false), 0, 40), 0.5);
}

// ---- The byte mask.

// ---- A fresh state for every over.

// One over: a tone of amplitude 10000, faded in over 20 ms as a voice starts,
// coded by its own fresh encoder, as every talker's over is.
std::vector<Pair> Over(double freq, int pairs) {
  Samples s(static_cast<size_t>(pairs) * kGsmPairSamples);
  for (size_t i = 0; i < s.size(); ++i) {
    // A raised cosine over 160 samples: 0 at i = 0, 0.5 at i = 80 and 1 from i = 160 on.
    const double fade = i < 160 ? 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / 160) : 1;
    s[i] = static_cast<int16_t>(
        std::lround(fade * 10000 * std::sin(2 * kPi * freq * static_cast<double>(i) / kRate)));
  }
  BareContext coder;
  std::vector<Pair> out;
  for (int i = 0; i < pairs; ++i) out.push_back(coder.Encode(Block(s, i)));
  return out;
}

// The decoder comes by reference and is not reset here, so its history runs on from one over to
// the next unless the caller resets it.
Samples DecodeOver(TGSM49Processor& dec, const std::vector<Pair>& over) {
  Samples out;
  Samples block(kGsmPairSamples);
  for (const Pair& p : over) {
    EXPECT_TRUE(dec.DecodePair(p.data(), block.data()));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

int Peak(const Samples& s, size_t from, size_t to) {
  int peak = 0;
  // Widened to int first, so that -32768 has an absolute value that fits. A `to` beyond the end is
  // cut off at the end, and an empty range gives 0.
  for (size_t i = from; i < to && i < s.size(); ++i) peak = std::max(peak, std::abs(int{s[i]}));
  return peak;
}

TEST(GSM49Processor, ResetStateStartsTheNextOverClean) {
  constexpr size_t k100Ms = 800;
  const std::vector<Pair> first = Over(1000, 50), second = Over(440, 50);
  TGSM49Processor fresh;
  const Samples expected = DecodeOver(fresh, second);
  // The steady level of the second over, measured after its first 100 ms. It is the yardstick for
  // both runs below: a start disturbed by old history goes above it, the faded-in start of a clean
  // decode stays below it.
  const int own_peak = Peak(expected, k100Ms, expected.size());

  // Carried over from the first over, the history bursts at the start.
  TGSM49Processor kept;
  DecodeOver(kept, first);
  const Samples stale = DecodeOver(kept, second);
  EXPECT_GT(Peak(stale, 0, k100Ms), own_peak);

  TGSM49Processor dec;
  DecodeOver(dec, first);
  dec.ResetState();
  const Samples got = DecodeOver(dec, second);
  EXPECT_LT(Peak(got, 0, k100Ms), own_peak);
  // The strict check: after the reset the decoder matches a new one in every sample, not just in
  // peak level.
  EXPECT_EQ(expected, got);
  // Options stay: the next over in WAV49 pairs still decodes.
  dec.ResetState();
  EXPECT_EQ(expected, DecodeOver(dec, second));
}

TEST(GSM49Processor, ResetStateMakesTheEncoderFresh) {
  Samples tone(static_cast<size_t>(10) * kGsmPairSamples);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * kPi * 700 * i / kRate)));
  TGSM49Processor enc, fresh;
  Pair p(kGsmPairBytes), q(kGsmPairBytes);
  Samples s;
  // This run only fills the encoder with history; its output is overwritten.
  for (int i = 0; i < 10; ++i) {
    s = Block(tone, i);
    enc.EncodePair(s.data(), p.data());
  }
  enc.ResetState();
  for (int i = 0; i < 10; ++i) {
    s = Block(tone, i);
    enc.EncodePair(s.data(), p.data());
    // Cut afresh from the tone, since EncodePair may change the samples it is given.
    s = Block(tone, i);
    fresh.EncodePair(s.data(), q.data());
    EXPECT_EQ(q, p) << "pair " << i;
  }
}

TEST(GSM49Processor, ByteMaskClearsTheLowBitsBeforeCoding) {
  TGSM49Processor plain, masked;
  EXPECT_FALSE(plain.ByteMask());
  masked.SetByteMask(true);
  EXPECT_TRUE(masked.ByteMask());

  const Samples sig = MakeSignal(Signal::Syllables, 4);
  BareContext bare;
  for (int i = 0; i < 4; ++i) {
    Samples expect = Block(sig, i);
    // The mask is -256 as a 16-bit value and clears the low eight bits: 0x1234 (4660) becomes
    // 0x1200 (4608). Negative values move down, away from zero.
    for (int16_t& v : expect) v = static_cast<int16_t>(v & static_cast<int16_t>(0xFF00));
    Samples s = Block(sig, i);
    Pair p(kGsmPairBytes);
    masked.EncodePair(s.data(), p.data());
    EXPECT_EQ(expect, s) << "the caller's samples are masked too";
    EXPECT_EQ(bare.Encode(expect), p) << "pair " << i;
  }
  // -1 (0xFFFF) becomes -256, 255 becomes 0, 256 stays.
  Samples edge(kGsmPairSamples, 0);
  edge[0] = -1;
  edge[1] = 255;
  edge[2] = 256;
  // The lowest value, 0x8000, has a low byte of zero already and must come through unchanged.
  edge[3] = -32768;
  Pair p(kGsmPairBytes);
  masked.EncodePair(edge.data(), p.data());
  EXPECT_EQ(-256, edge[0]);
  EXPECT_EQ(0, edge[1]);
  EXPECT_EQ(256, edge[2]);
  EXPECT_EQ(-32768, edge[3]);
}

// ---- Creation and option failures, through the library seam.

// The real library underneath, with counted destroys and chosen refusals.
struct FakeLib {
  bool create_fails = false;
  // No option has the number -1, so by default nothing is refused.
  int refuse_option = -1;  // the option that answers -1
  int previous_value = 0;  // what an accepted option answers
  int destroyed = 0;
  gsm created = nullptr;
  gsm destroyed_context = nullptr;

  // The callbacks hold a pointer to this object, so it must outlive the processor that uses them:
  // declare the FakeLib first.
  TGSMLibCalls Calls() {
    TGSMLibCalls c;
    c.Create = [this]() -> gsm {
      if (create_fails) return nullptr;
      created = gsm_create();
      return created;
    };
    c.Destroy = [this](gsm g) {
      ++destroyed;
      destroyed_context = g;
      gsm_destroy(g);
    };
    c.Option = [this](gsm g, int option, int* value) {
      // A refused option does not reach the real context; an accepted one is applied for real, and
      // only the answer is replaced.
      if (option == refuse_option) return -1;
      gsm_option(g, option, value);
      return previous_value;
    };
    return c;
  }
};

struct CreationCase {
  const char* name;
  bool create_fails;
  int refuse_option;
  const char* message;  // nullptr: no failure
  // Tells which of the two exception classes the case expects.
  bool can_not_create;
};

void PrintTo(const CreationCase& c, std::ostream* os) {
  *os << c.name;
}

class GSM49ProcessorCreation : public testing::TestWithParam<CreationCase> {};

TEST_P(GSM49ProcessorCreation, FailsCleanly) {
  const CreationCase& c = GetParam();
  FakeLib lib;
  lib.create_fails = c.create_fails;
  lib.refuse_option = c.refuse_option;
  try {
    // In the two refusal cases the context already exists when the constructor throws. C++ does
    // not run the destructor of an object whose constructor failed, so the cleanup has to happen
    // on the way out.
    TGSM49Processor p(lib.Calls());
    // Reached only if construction succeeded, which is right just for the case without a message.
    ASSERT_EQ(nullptr, c.message) << "no failure raised";
    EXPECT_EQ(lib.created, p.Context());
  } catch (const EGSMProcessorCanNotCreateContext& e) {
    EXPECT_TRUE(c.can_not_create);
    EXPECT_STREQ(c.message, e.what());
  } catch (const EGSMProcessorInvalidOperation& e) {
    EXPECT_FALSE(c.can_not_create);
    ASSERT_NE(nullptr, c.message);
    EXPECT_STREQ(c.message, e.what());
  }
  // Whatever was created was destroyed exactly once, before the exception
  // left or by the destructor.
  EXPECT_EQ(lib.created != nullptr ? 1 : 0, lib.destroyed);
  // When creation failed both are still null, so the comparison holds in that case too.
  EXPECT_EQ(lib.created, lib.destroyed_context);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GSM49ProcessorCreation,
    testing::Values(CreationCase{"Works", false, -1, nullptr, false},
                    CreationCase{"NoContext", true, -1, "Could not create GSM context", true},
                    CreationCase{"Wav49Refused", false, GSM_OPT_WAV49, "Invalid GSM operation",
                                 false},
                    CreationCase{"FrameChainRefused", false, GSM_OPT_FRAME_CHAIN,
                                 "Invalid GSM operation", false}),
    [](const testing::TestParamInfo<CreationCase>& i) { return std::string(i.param.name); });

TEST(GSM49Processor, ErrorsShareTheRootClasses) {
  FakeLib lib;
  lib.create_fails = true;
  EXPECT_THROW(TGSM49Processor{lib.Calls()}, EGSMProcessorError);
  EXPECT_THROW(TGSM49Processor{lib.Calls()}, Exception);
  // Creation has to work again, or the option refusal set next would not be reached.
  lib.create_fails = false;
  lib.refuse_option = GSM_OPT_WAV49;
  EXPECT_THROW(TGSM49Processor{lib.Calls()}, EGSMProcessorError);
}

// gsm_option answers with the option's old value: any value of 0 or more is
// an accepted option, as the frame chain's old half byte often is.
TEST(GSM49Processor, PositiveOptionAnswersAreNotFailures) {
  FakeLib lib;
  // Set before construction, so the constructor's own option calls get the positive answer as well
  // as the reset.
  lib.previous_value = 9;
  TGSM49Processor p(lib.Calls());
  EXPECT_NO_THROW(p.ResetFrameChain());

  // And with the real library, after coding has left a half byte there.
  TGSM49Processor real;
  Samples s = MakeSignal(Signal::Tone1k, 1);
  Pair pair(kGsmPairBytes);
  // Coding and decoding share one context here, and with it one frame index and chain. That works
  // because each call handles a complete pair and leaves the index at the first half.
  real.EncodePair(s.data(), pair.data());
  Samples d(kGsmPairSamples);
  ASSERT_TRUE(real.DecodePair(pair.data(), d.data()));
  EXPECT_NO_THROW(real.ResetFrameChain());
}

TEST(GSM49Processor, RefusedResetRaisesAndTheContextIsStillFreedOnce) {
  FakeLib lib;
  {
    TGSM49Processor p(lib.Calls());
    // Refused only now, after the constructor has set its options, so that the failure comes from
    // the reset.
    lib.refuse_option = GSM_OPT_FRAME_CHAIN;
    try {
      p.ResetFrameChain();
      ADD_FAILURE() << "no exception";
    } catch (const EGSMProcessorInvalidOperation& e) {
      EXPECT_STREQ("Invalid GSM operation", e.what());
    }
    // The failed reset leaves the context with the holder, which frees it when the inner scope
    // ends.
    EXPECT_EQ(0, lib.destroyed);
  }
  EXPECT_EQ(1, lib.destroyed);
}

}  // namespace
