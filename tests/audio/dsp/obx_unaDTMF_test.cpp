// The DTMF decoder on tones made by sox at test time (16-bit raw mono at
// 8000 Hz in a temporary directory): digit sequences at each confirmation
// factor, the level and twist limits, the gaps that separate two digits,
// noise and single tones that must give nothing, the buffering across calls
// of any size, and the argument and format errors.
#include "audio/dsp/obx_unaDTMF.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace {

using Samples = std::vector<float>;

constexpr double kRowHz[4] = {697, 770, 852, 941};
constexpr double kColHz[4] = {1209, 1336, 1477, 1633};
const std::string kKeys = "147*2580369#ABCD";  // column by column

// Runs a program with its arguments and waits for it; true on exit code 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Samples ReadRaw(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  Samples s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    s[i] = v;
  }
  return s;
}

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}

// The sox-made signals of one test, each made once.
class Sox {
 public:
  // ms of a dual tone, each component at its own level in dBFS (a sine of
  // full-scale amplitude is 0 dBFS).
  Samples Tone(double row_hz, double col_hz, int ms, double row_db, double col_db) {
    const std::string key = Num(row_hz) + "," + Num(col_hz) + "," + std::to_string(ms) + "," +
                            Num(row_db) + "," + Num(col_db);
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    const std::string out = dir_.File("tone" + std::to_string(made_.size()) + ".raw");
    const bool ok =
        Run({"sox",
             "-R",
             "-n",
             "-r",
             "8000",
             "-c",
             "1",
             "-b",
             "16",
             "-e",
             "signed-integer",
             "-t",
             "raw",
             out,
             "synth",
             Num(ms / 1000.0),
             "sine",
             Num(row_hz),
             "sine",
             Num(col_hz),
             "remix",
             "-m",
             "1v" + Num(std::pow(10, row_db / 20)) + ",2v" + Num(std::pow(10, col_db / 20))});
    EXPECT_TRUE(ok) << "sox failed";
    Samples s = ReadRaw(out);
    EXPECT_EQ(s.size(), static_cast<size_t>(ms) * 8);
    made_.emplace(key, s);
    return s;
  }
  // The key's tone, both components at db.
  Samples Key(char key, int ms, double db = -12) {
    const size_t i = kKeys.find(key);
    return Tone(kRowHz[i % 4], kColHz[i / 4], ms, db, db);
  }
  // A single sine.
  Samples Sine(double hz, int ms, double db) {
    const std::string out = dir_.File("sine" + std::to_string(++sines_) + ".raw");
    EXPECT_TRUE(Run({"sox",
                     "-R",
                     "-n",
                     "-r",
                     "8000",
                     "-c",
                     "1",
                     "-b",
                     "16",
                     "-e",
                     "signed-integer",
                     "-t",
                     "raw",
                     out,
                     "synth",
                     Num(ms / 1000.0),
                     "sine",
                     Num(hz),
                     "vol",
                     Num(std::pow(10, db / 20))}));
    return ReadRaw(out);
  }
  // A key's tone rising linearly from 0 to -6 dBFS per component over
  // ms / 2 and falling back over the second half (sox fade, triangle).
  Samples Triangle(char key, int ms) {
    const size_t i = kKeys.find(key);
    const std::string out = dir_.File("tri" + std::to_string(++sines_) + ".raw");
    const std::string half = Num(ms / 2000.0);
    EXPECT_TRUE(Run({"sox",
                     "-R",
                     "-n",
                     "-r",
                     "8000",
                     "-c",
                     "1",
                     "-b",
                     "16",
                     "-e",
                     "signed-integer",
                     "-t",
                     "raw",
                     out,
                     "synth",
                     Num(ms / 1000.0),
                     "sine",
                     Num(kRowHz[i % 4]),
                     "sine",
                     Num(kColHz[i / 4]),
                     "remix",
                     "-m",
                     "1v0.5,2v0.5",
                     "fade",
                     "t",
                     half,
                     Num(ms / 1000.0),
                     half}));
    return ReadRaw(out);
  }
  // Seconds of pink noise scaled to an RMS level in dBFS (of a full-scale sine).
  Samples PinkNoise(int seconds, double rms_db) {
    const std::string out = dir_.File("pink.raw");
    EXPECT_TRUE(
        Run({"sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
             "raw", out, "synth", std::to_string(seconds), "pinknoise", "vol", "0.25"}));
    Samples s = ReadRaw(out);
    double sq = 0;
    for (float v : s) sq += static_cast<double>(v) * v;
    const double want = 32767 / std::sqrt(2.0) * std::pow(10, rms_db / 20);
    const double k = want / std::sqrt(sq / static_cast<double>(s.size()));
    for (float& v : s) v = static_cast<float>(v * k);
    return s;
  }

 private:
  testsupport::TempDir dir_;
  std::map<std::string, Samples> made_;
  int sines_ = 0;
};

Samples Silence(int ms) {
  return Samples(static_cast<size_t>(ms) * 8, 0.0f);
}

Samples Join(std::initializer_list<Samples> parts) {
  Samples all;
  for (const Samples& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A decoder as the audio thread sets it up: silence threshold 800, quality 25.
struct Decoder {
  explicit Decoder(int32_t factor = 1) {
    d.SetSilenceThreshold(800);
    d.SetQualityThreshold(25);
    d.SetFactor(factor);
    d.Reset();
    d.OnDigit = [this](char16_t c, float q) {
      digits += static_cast<char>(c);
      qualities.push_back(q);
    };
  }
  // Feeds the signal in pieces of `piece` samples; returns the digits so far.
  std::string Feed(const Samples& s, size_t piece = 320) {
    for (size_t i = 0; i < s.size(); i += piece) {
      const size_t n = std::min(piece, s.size() - i);
      d.WriteS(s.data() + i, static_cast<int32_t>(n));
    }
    return digits;
  }
  unaDspDTMFDecoder d;
  std::string digits;
  std::vector<float> qualities;
};

// Keys as 100-ms tones with 100-ms pauses; each component at -12 dBFS, so
// the pair peaks at -6 dBFS.
Samples Sequence(Sox& sox, const std::string& keys, int tone_ms = 100, int gap_ms = 100,
                 double db = -12) {
  Samples all = Silence(50);
  for (char k : keys) all = Join({all, sox.Key(k, tone_ms, db), Silence(gap_ms)});
  return all;
}

TEST(DtmfDecoder, EveryDigitOnceAtEachFactor) {
  Sox sox;
  const Samples s = Sequence(sox, "1234#");
  for (int32_t factor : {1, 2, 3}) {
    Decoder dec(factor);
    EXPECT_EQ(dec.Feed(s), "1234#") << "factor " << factor;
    for (float q : dec.qualities) EXPECT_GE(q, 2.5f);
  }
  // The whole keypad, column by column, at factor 2.
  Decoder dec(2);
  EXPECT_EQ(dec.Feed(Sequence(sox, kKeys)), kKeys);
}

TEST(DtmfDecoder, PiecesOfAnySizeGiveTheSameDigits) {
  Sox sox;
  const Samples s = Sequence(sox, "90#*D", 80, 60);
  for (size_t piece : {size_t(1), size_t(7), size_t(199), size_t(320), size_t(999), size_t(1000),
                       size_t(1001), s.size()}) {
    Decoder dec(2);
    EXPECT_EQ(dec.Feed(s, piece), "90#*D") << "pieces of " << piece;
  }
}

TEST(DtmfDecoder, LevelLimit) {
  // With a threshold of 800 a pair of tones at -28 dBFS each is heard, at
  // -31 dBFS it is silence.
  Sox sox;
  struct Case {
    double db;
    const char* want;
  };
  for (const Case& c :
       {Case{-6, "5"}, Case{-20, "5"}, Case{-28, "5"}, Case{-31, ""}, Case{-40, ""}}) {
    for (int32_t factor : {1, 3}) {
      Decoder dec(factor);
      EXPECT_EQ(dec.Feed(Join({Silence(50), sox.Key('5', 150, c.db), Silence(100)})), c.want)
          << c.db << " dBFS, factor " << factor;
    }
  }
}

TEST(DtmfDecoder, TwistLimit) {
  // One tone 10 dB below the other still rates above the quality limit;
  // 13 dB below it does not. Either tone may be the weaker one.
  Sox sox;
  struct Case {
    double row_db, col_db;
    const char* want;
  };
  const Case cases[] = {{-10, -20, "6"}, {-20, -10, "6"}, {-10, -23, ""}, {-23, -10, ""}};
  for (const Case& c : cases) {
    Decoder dec;
    EXPECT_EQ(
        dec.Feed(Join({Silence(50), sox.Tone(770, 1477, 150, c.row_db, c.col_db), Silence(100)})),
        c.want)
        << c.row_db << "/" << c.col_db;
  }
}

TEST(DtmfDecoder, PauseBetweenTwoTones) {
  // Two 80-ms tones of one key. A 40-ms pause holds a whole silent window
  // wherever the windows fall: two digits. A 20-ms pause is shorter than a
  // window, and every window across it holds enough of the tones to stay
  // above the threshold: one digit. In between it depends on where the
  // windows fall (a 30-ms pause holds a whole window at most positions).
  // Each case at twenty positions of the signal against the window grid.
  Sox sox;
  for (int offset = 0; offset < 100; offset += 5) {
    for (auto [gap, want] : {std::pair<int, const char*>{40, "11"}, {20, "1"}}) {
      Decoder dec;
      const Samples s = Join({Samples(static_cast<size_t>(400 + offset), 0.0f), sox.Key('1', 80),
                              Silence(gap), sox.Key('1', 80), Silence(100)});
      EXPECT_EQ(dec.Feed(s), want) << "gap " << gap << " ms, offset " << offset;
    }
  }
}

TEST(DtmfDecoder, ReportsOnTheFirstWindowThatDoesNotRise) {
  // A 150-ms triangle: the windows (200 samples, every 100) rise up to the
  // one centred on the peak at sample 600, [500, 700), and fall after it.
  // Window 0 starts the candidate, windows 1 to 5 follow the rise, window 6
  // is the first whose total does not exceed the kept one: with factor 1
  // the digit comes with it, not before.
  Sox sox;
  const Samples tri = sox.Triangle('1', 150);
  ASSERT_EQ(tri.size(), 1200u);
  Decoder dec;
  dec.Feed(Samples(tri.begin(), tri.begin() + 799), 100);  // windows 0..5
  EXPECT_EQ(dec.digits, "");
  EXPECT_EQ(dec.d.State(), 1);
  dec.Feed(Samples(tri.begin() + 799, tri.begin() + 800));  // window 6
  EXPECT_EQ(dec.digits, "1");
  EXPECT_EQ(dec.d.State(), 3);
  EXPECT_EQ(dec.Feed(Join({Samples(tri.begin() + 800, tri.end()), Silence(100)})), "1");
}

TEST(DtmfDecoder, SteadyToneReportsOnceUntilSilence) {
  Sox sox;
  Decoder dec;
  const Samples tone = sox.Key('8', 1000);
  // The digit comes within the first few windows of the tone...
  EXPECT_EQ(dec.Feed(Join({Silence(40), Samples(tone.begin(), tone.begin() + 480)})), "8");
  // ...and never again while it lasts.
  EXPECT_EQ(dec.Feed(Samples(tone.begin() + 480, tone.end())), "8");
  EXPECT_EQ(dec.d.State(), 3);
  EXPECT_EQ(dec.Feed(Join({Silence(50), tone})), "88");
}

TEST(DtmfDecoder, ToneShorterThanTheConfirmationsGivesNothing) {
  Sox sox;
  const Samples s = Join({Silence(50), sox.Key('2', 50), Silence(100)});
  Decoder one(1);
  EXPECT_EQ(one.Feed(s), "2");
  Decoder five(5);  // five confirmations, 12.5 ms apart, once the level stops rising
  EXPECT_EQ(five.Feed(s), "");
  EXPECT_EQ(five.d.State(), 0);
  EXPECT_EQ(five.Feed(Join({sox.Key('2', 150), Silence(100)})), "2");
  // Every tone gets the full count, also after a digit was reported.
  EXPECT_EQ(five.Feed(s), "2");
  EXPECT_EQ(five.Feed(Join({sox.Key('2', 150), Silence(100)})), "22");
}

TEST(DtmfDecoder, SingleToneIsRefusedAndANewDigitNeedsSilence) {
  Sox sox;
  Decoder dec;
  EXPECT_EQ(dec.Feed(Join({Silence(50), sox.Sine(697, 200, -12)})), "");
  EXPECT_EQ(dec.d.State(), 3);
  // The column tone joins without a pause: still waiting for silence.
  EXPECT_EQ(dec.Feed(sox.Key('1', 200)), "");
  // After silence the same key is heard.
  EXPECT_EQ(dec.Feed(Join({Silence(60), sox.Key('1', 100), Silence(60)})), "1");
  // A column tone alone is refused too.
  EXPECT_EQ(dec.Feed(Join({sox.Sine(1336, 200, -12), Silence(60)})), "1");
}

TEST(DtmfDecoder, PinkNoiseGivesNoDigit) {
  Sox sox;
  Decoder dec(1);
  EXPECT_EQ(dec.Feed(sox.PinkNoise(60, -20)), "");
}

// Captured blocks are floats: a broken source can hand over infinities or
// NaNs. A window that holds one has no rating (it would be NaN, which no
// "below the limit" test refuses), so it never makes a digit, nor does the
// window after it repeat the previous key; the keys around it are still
// heard. Where the bad sample falls in the window decides which sums
// overflow, so every place in one hop is tried.
TEST(DtmfDecoder, NonFiniteSamplesMakeNoDigit) {
  Sox sox;
  const Samples before = Sequence(sox, "1");
  const Samples tone = sox.Key('5', 150, -12);
  const Samples after = Join({Silence(100), Sequence(sox, "9")});
  const float kCases[] = {std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  for (const float bad : kCases) {
    for (size_t at = 0; at < static_cast<size_t>(unaDspDTMFDecoder::kHop); ++at) {
      SCOPED_TRACE(testing::Message() << bad << " at " << at);
      Samples spoiled = tone;
      for (size_t i = at; i < spoiled.size(); i += unaDspDTMFDecoder::kHop) spoiled[i] = bad;
      Decoder dec(1);
      ASSERT_EQ(dec.Feed(Join({before, spoiled, after})), "19");
    }
  }
}

TEST(DtmfDecoder, BufferKeepsWhatNoWindowCovered) {
  unaDspDTMFDecoder d;
  std::vector<float> zeros(1000, 0.0f);
  d.WriteS(zeros.data(), 320);  // windows at 0 and 100, 120 samples kept
  EXPECT_EQ(d.Filled(), 120);
  d.WriteS(zeros.data(), 320);  // 440: windows at 0, 100, 200
  EXPECT_EQ(d.Filled(), 140);
  d.WriteS(zeros.data(), 59);  // 199: no window yet
  EXPECT_EQ(d.Filled(), 199);
  d.WriteS(zeros.data(), 1);
  EXPECT_EQ(d.Filled(), 100);
  d.WriteS(zeros.data(), 0);
  d.WriteS(nullptr, 0);  // nothing to do, nothing checked
  EXPECT_EQ(d.Filled(), 100);
  d.Reset();
  EXPECT_EQ(d.Filled(), 0);
  EXPECT_EQ(d.State(), 0);
}

TEST(DtmfDecoder, ResetMidToneStartsOver) {
  Sox sox;
  Decoder dec(3);
  const Samples tone = sox.Key('3', 300);
  dec.Feed(Samples(tone.begin(), tone.begin() + 300));
  EXPECT_NE(dec.d.State(), 0);
  dec.d.Reset();
  EXPECT_EQ(dec.d.State(), 0);
  EXPECT_EQ(dec.d.Countdown(), 3);
  EXPECT_EQ(dec.Feed(Join({tone, Silence(100)})), "3");
}

TEST(DtmfDecoder, DefaultsOfANewDecoder) {
  unaDspDTMFDecoder d;
  EXPECT_EQ(d.SilenceThreshold(), 500);
  EXPECT_EQ(d.QualityThreshold(), 25);
  EXPECT_EQ(d.Factor(), 1);
  EXPECT_EQ(d.Countdown(), 1);
  EXPECT_EQ(d.State(), 0);
  EXPECT_EQ(d.Filled(), 0);
  // No handler installed: digits are decoded and dropped.
  Sox sox;
  const Samples s = Join({Silence(50), sox.Key('A', 100), Silence(100)});
  d.WriteS(s.data(), static_cast<int32_t>(s.size()));
  EXPECT_EQ(d.State(), 0);
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDtmfDecoderError& e) {
    return e.what();
  }
  return "(none)";
}

TEST(DtmfDecoder, ArgumentAndFormatErrors) {
  struct Case {
    int32_t rate, bits, channels;
    const char* set_error;
    const char* write_error;
  };
  const Case cases[] = {
      {8000, 16, 1, "(none)", "(none)"},
      {16000, 16, 1, "(none)", "unaDspDTMFDecoder.WriteS: Wrong sample rate (<>8000)"},
      {8000, 16, 2, "(none)", "unaDspDTMFDecoder.WriteS: Wrong channels number (<>1)"},
      {44100, 16, 2, "(none)", "unaDspDTMFDecoder.WriteS: Wrong channels number (<>1)"},
      {8000, 8, 1, "(none)", "unaDspDTMFDecoder.WriteS: Wrong sample formant (not signed int16)"},
      {8000, 32, 1, "(none)", "unaDspDTMFDecoder.WriteS: Wrong sample formant (not signed int16)"},
      {0, 16, 1, "unaDspDTMFDecoder.setFormat: Invalid arguments", "(none)"},
      {8000, 7, 1, "unaDspDTMFDecoder.setFormat: Invalid arguments", "(none)"},
      {8000, 16, 0, "unaDspDTMFDecoder.setFormat: Invalid arguments", "(none)"},
  };
  const float samples[320] = {};
  for (const Case& c : cases) {
    unaDspDTMFDecoder d;  // a refused format leaves the one before: (8000, 16, 1)
    EXPECT_EQ(ErrorOf([&] { d.setFormat(c.rate, c.bits, c.channels); }), c.set_error) << c.rate;
    EXPECT_EQ(ErrorOf([&] { d.WriteS(samples, 320); }), c.write_error) << c.rate;
    EXPECT_EQ(ErrorOf([&] { d.WriteS(samples, 0); }), "(none)");
  }
  unaDspDTMFDecoder d;
  EXPECT_EQ(ErrorOf([&] { d.WriteS(nullptr, 5); }), "unaDspDTMFDecoder.WriteS: Invalid arguments");
  EXPECT_EQ(ErrorOf([&] { d.WriteS(samples, -1); }), "unaDspDTMFDecoder.WriteS: Invalid arguments");
  EXPECT_EQ(d.Filled(), 0);
}

}  // namespace
