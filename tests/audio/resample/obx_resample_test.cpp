// The resampler front end: its geometry, codes and texts, copies, and sample
// for sample agreement with libresample's own front end over the same filter
// kit. This is the only file that includes libresample.h: its C functions
// (global namespace) share their names with ours (namespace zuvresample).
#include "audio/resample/obx_resample.h"

#include <gtest/gtest.h>
#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zr = zuvresample;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A test signal with energy all over the band: two tones and a slow sweep.
std::vector<float> Signal(int n, double rate) {
  std::vector<float> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / rate;
    s[i] = static_cast<float>(8000 * std::sin(2 * kPi * 440 * t) +
                              3000 * std::sin(2 * kPi * 2900 * t) +
                              2000 * std::sin(2 * kPi * (100 * t + 900 * t * t)));
  }
  return s;
}

struct Owned {
  zr::TResampleHandle* h = nullptr;
  ~Owned() { zr::resample_close(h); }
};

// All of in through h in chunks of 700 with room for 900, then flushed:
// the whole output.
std::vector<float> RunToEnd(zr::TResampleHandle* h, double factor, const std::vector<float>& in) {
  std::vector<float> all, buf(900);
  size_t pos = 0;
  for (int step = 0; step < 100000; ++step) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(700, in.size() - pos));
    const bool last = pos + static_cast<size_t>(chunk) == in.size();
    int32_t used = 0, error = 0;
    const int32_t n = zr::resample_process(h, factor, in.data() + pos, chunk, last, used,
                                           buf.data(), 900, error);
    EXPECT_EQ(error, 0);
    if (n < 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    pos += static_cast<size_t>(used);
    if (last && n == 0) break;
  }
  return all;
}

// Leaves h in mid-stream: loud history in X and output waiting in Y.
void Dirty(zr::TResampleHandle* h, double factor) {
  const std::vector<float> loud = Signal(6000, 8000);
  std::vector<float> out(300);
  int32_t used = 0, error = 0;
  ASSERT_GE(zr::resample_process(h, factor, loud.data(), 6000, false, used, out.data(), 300, error),
            0);
  ASSERT_EQ(error, 0);
  if (factor > 0.1) {
    ASSERT_GT(h->Yp, 0);
  }
}

TEST(ResampleOpen, GeometryFollowsFactorsAndQuality) {
  struct Case {
    bool high;
    double minF, maxF;
    int32_t xoff, xsize, ysize, nmult, nwing;
  };
  const double down = 8000.0 / 44100.0;  // 5.5125 input samples per output
  const Case cases[] = {
      // trunc(6 x 5.5125 + 10) = 43; 4096 x 0.1814 + 2 = 745.0...
      {false, down, down, 43, 4096, 745, 11, 20480},
      // trunc(18 x 6 + 10) = 118
      {true, 8000.0 / 48000, 8000.0 / 48000, 118, 4096, 684, 35, 69632},
      // up: max(1, 1/f) is 1: trunc(6 + 10); 4096 x 5.5125 + 2 = 22581.2
      {false, 5.5125, 5.5125, 16, 4096, 22581, 11, 20480},
      // the wider of the two ends counts; a tiny factor widens X beyond 4096
      {false, 0.001, 2.0, 6010, 12030, 24062, 11, 20480},
  };
  for (const Case& c : cases) {
    Owned o;
    ASSERT_EQ(zr::resample_open(c.high, c.minF, c.maxF, o.h), zr::kResampleSuccess);
    const zr::TResampleHandle& h = *o.h;
    EXPECT_EQ(h.Xoff, c.xoff) << c.minF;
    EXPECT_EQ(h.Xsize, c.xsize) << c.minF;
    EXPECT_EQ(h.Ysize, c.ysize) << c.minF;
    EXPECT_EQ(h.Nmult, c.nmult);
    EXPECT_EQ(h.Nwing, c.nwing);
    EXPECT_EQ(h.X.size(), static_cast<size_t>(c.xsize + c.xoff));
    EXPECT_EQ(h.Y.size(), static_cast<size_t>(c.ysize));
    EXPECT_EQ(h.Xp, c.xoff);
    EXPECT_EQ(h.Xread, c.xoff);
    EXPECT_EQ(h.Time, c.xoff);
    EXPECT_EQ(h.Yp, 0);
    EXPECT_EQ(h.LpScl, 1.0f);
    EXPECT_EQ(h.Magic, zr::kResampleMagic);
    ASSERT_NE(h.Filter, nullptr);
    const std::vector<float>& imp = h.Filter->Imp;
    const std::vector<float>& impd = h.Filter->ImpD;
    ASSERT_EQ(imp.size(), static_cast<size_t>(c.nwing));
    ASSERT_EQ(impd.size(), static_cast<size_t>(c.nwing));
    EXPECT_EQ(impd[0], imp[1] - imp[0]);
    EXPECT_EQ(impd[c.nwing - 1], -imp[c.nwing - 1]);
    // One wing of a low-pass: the peak at the centre, decaying.
    EXPECT_GT(imp[0], 0.0f);
    EXPECT_LT(std::fabs(imp[c.nwing - 1]), 0.01f * imp[0]);
    // Every handle of a quality shares its one table.
    EXPECT_EQ(h.Filter, zr::resample_filter(c.high));
    int32_t width = 0;
    EXPECT_EQ(zr::resample_get_filter_width(o.h, width), 0);
    EXPECT_EQ(width, c.xoff);
  }
}

TEST(ResampleOpen, BadFactorsGiveTheirCodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double minF, maxF;
    int32_t code;
  };
  const Case cases[] = {
      {0, 1, zr::kResampleInvalidMinFactor},   {-1, 1, zr::kResampleInvalidMinFactor},
      {nan, 1, zr::kResampleInvalidMinFactor}, {1, 0, zr::kResampleInvalidMaxFactor},
      {1, nan, zr::kResampleInvalidMaxFactor}, {2, 1, zr::kResampleInvalidFactors},
      // Buffers that could not be sized: refused, not overflowed.
      {1e-12, 1, zr::kResampleOutOfMemory},    {1, 1e12, zr::kResampleOutOfMemory},
      {1, std::numeric_limits<double>::infinity(), zr::kResampleOutOfMemory},
  };
  const double factor = 8000.0 / 44100;
  const std::vector<float> in = Signal(12000, 44100);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minF << " " << c.maxF);
    zr::TResampleHandle* h = nullptr;
    EXPECT_EQ(zr::resample_open(false, c.minF, c.maxF, h), c.code);
    EXPECT_EQ(h, nullptr);
    // A handle in mid-stream asked to start afresh with them gives the same
    // code and goes on with its stream as its untouched copy does.
    Owned live, twin;
    ASSERT_EQ(zr::resample_open(true, factor, factor, live.h), 0);
    Dirty(live.h, factor);
    ASSERT_EQ(zr::resample_dup(live.h, twin.h), 0);
    EXPECT_EQ(zr::resample_reopen(live.h, false, c.minF, c.maxF), c.code);
    EXPECT_EQ(live.h->Nmult, zr::kResampleNmultHigh);
    EXPECT_TRUE(RunToEnd(live.h, factor, in) == RunToEnd(twin.h, factor, in));
  }
}

TEST(ResampleProcess, RefusesFactorOutsideRangeAndBadHandle) {
  Owned o;
  ASSERT_EQ(zr::resample_open(false, 0.5, 1.0, o.h), 0);
  float in[100] = {}, out[300];
  int32_t used = -5, error = -5;
  for (double f : {1.5, 0.25, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(zr::resample_process(o.h, f, in, 100, false, used, out, 300, error), -1);
    EXPECT_EQ(error, zr::kResampleInvalidFactor);
  }
  EXPECT_GE(zr::resample_process(o.h, 0.75, in, 100, false, used, out, 300, error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(used, 100);

  EXPECT_EQ(zr::resample_process(nullptr, 1.0, in, 100, false, used, out, 300, error), -1);
  EXPECT_EQ(error, zr::kResampleInvalidHandle);
  zr::TResampleHandle broken = *o.h;
  broken.Magic = 0;
  EXPECT_EQ(zr::resample_process(&broken, 0.75, in, 100, false, used, out, 300, error), -1);
  EXPECT_EQ(error, zr::kResampleInvalidHandle);
  EXPECT_EQ(zr::resample_reopen(&broken, true, 1, 1), zr::kResampleInvalidHandle);
  EXPECT_EQ(broken.Nmult, zr::kResampleNmultNormal);
  EXPECT_EQ(zr::resample_reopen(nullptr, true, 1, 1), zr::kResampleInvalidHandle);
  zr::TResampleHandle* copy = nullptr;
  EXPECT_EQ(zr::resample_dup(&broken, copy), zr::kResampleInvalidHandle);
  EXPECT_EQ(copy, nullptr);
  int32_t width = -1;
  EXPECT_EQ(zr::resample_get_filter_width(&broken, width), zr::kResampleInvalidHandle);
  EXPECT_EQ(width, -1);
}

TEST(ResampleClose, EmptyVariableAndSecondCloseGiveOne) {
  zr::TResampleHandle* h = nullptr;
  EXPECT_EQ(zr::resample_close(h), 1);
  ASSERT_EQ(zr::resample_open(true, 1.0, 1.0, h), 0);
  EXPECT_EQ(zr::resample_close(h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(zr::resample_close(h), 1);
}

TEST(ResampleStrerror, EveryCodeHasItsText) {
  const char* texts[] = {"Success",           "Invalid handle", "Out of memory",
                         "Invalid min factor", "Invalid max factor", "Invalid factors",
                         "Invalid factor",    "Output array overflow"};
  for (int32_t code = 0; code < 8; ++code) {
    EXPECT_STREQ(zr::resample_strerror(code), texts[code]);
    EXPECT_EQ(ResampleErrorText(code), texts[code]);
  }
  EXPECT_STREQ(zr::resample_strerror(-1), "Unknown error");
  EXPECT_STREQ(zr::resample_strerror(8), "Unknown error");
}

// Runs both front ends over the same chunks (sizes cycling through chunks,
// output room cycling through rooms) and compares every sample.
void CompareWithLibrary(bool high, double factor, const std::vector<int>& chunks,
                        const std::vector<int>& rooms) {
  SCOPED_TRACE(testing::Message() << (high ? "high " : "normal ") << factor);
  const std::vector<float> in = Signal(30000, 44100);
  Owned ours;
  ASSERT_EQ(zr::resample_open(high, factor, factor, ours.h), 0);
  void* lib = ::resample_open(high ? 1 : 0, factor, factor);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(::resample_get_filter_width(lib), ours.h->Xoff);

  std::vector<float> a, b;
  std::vector<float> bufA(40000), bufB(40000);
  size_t pos = 0;
  size_t step = 0;
  // Ends with empty calls with lastFlag until both are drained, so the tail
  // is compared too.
  bool drained = false;
  while (!drained && step < 100000) {
    const int chunk = static_cast<int>(std::min<size_t>(chunks[step % chunks.size()], in.size() - pos));
    const int room = rooms[step % rooms.size()];
    const bool last = pos + chunk == in.size();
    int32_t usedA = 0, error = 0;
    int usedB = 0;
    const int32_t na = zr::resample_process(ours.h, factor, in.data() + pos, chunk, last, usedA,
                                            bufA.data(), room, error);
    std::vector<float> copy(in.begin() + pos, in.begin() + pos + chunk);
    const int nb = ::resample_process(lib, factor, copy.data(), chunk, last ? 1 : 0, &usedB,
                                      bufB.data(), room);
    ASSERT_EQ(na, nb) << "step " << step;
    ASSERT_EQ(usedA, usedB) << "step " << step;
    ASSERT_EQ(error, 0);
    a.insert(a.end(), bufA.begin(), bufA.begin() + na);
    b.insert(b.end(), bufB.begin(), bufB.begin() + nb);
    pos += usedA;
    ++step;
    drained = last && na == 0;
  }
  ::resample_close(lib);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_GT(a.size(), static_cast<size_t>(in.size() * factor * 0.95));
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "sample " << i;
}

TEST(ResampleReference, SameSamplesAsTheLibrarysFrontEnd) {
  // Capture-sized chunks with room for all, odd chunks with scarce room (so
  // output waits in Y between calls), and chunks larger than X.
  const std::vector<int> blocks = {1764};
  const std::vector<int> odd = {1, 333, 5000, 77, 1920};
  const std::vector<int> plenty = {40000};
  const std::vector<int> scarce = {17, 320, 1, 999};
  for (bool high : {false, true}) {
    for (double factor : {8000.0 / 44100, 8000.0 / 48000, 44100.0 / 8000, 48000.0 / 8000,
                          static_cast<double>(static_cast<float>(8000.0 / 11025))}) {
      CompareWithLibrary(high, factor, blocks, plenty);
      CompareWithLibrary(high, factor, odd, scarce);
    }
  }
}

TEST(ResampleDup, CopiesRunOnIndependently) {
  const std::vector<float> in = Signal(20000, 8000);
  const double factor = 5.5125;
  Owned first;
  ASSERT_EQ(zr::resample_open(false, factor, factor, first.h), 0);
  std::vector<float> out(12000);
  int32_t used = 0, error = 0;
  // Some history and pending output before the copy.
  ASSERT_GE(zr::resample_process(first.h, factor, in.data(), 1000, false, used, out.data(), 700,
                                 error),
            0);
  ASSERT_EQ(error, 0);

  Owned second, third;
  ASSERT_EQ(zr::resample_dup(first.h, second.h), 0);
  ASSERT_EQ(zr::resample_dup(first.h, third.h), 0);
  EXPECT_NE(second.h->X.data(), first.h->X.data());
  const size_t done = static_cast<size_t>(used);

  auto run = [&](zr::TResampleHandle* h) {
    std::vector<float> all, buf(12000);
    size_t pos = done;
    while (pos < in.size()) {
      const int32_t chunk = static_cast<int32_t>(std::min<size_t>(1500, in.size() - pos));
      int32_t u = 0, e = 0;
      const int32_t n =
          zr::resample_process(h, factor, in.data() + pos, chunk, false, u, buf.data(), 12000, e);
      EXPECT_EQ(e, 0);
      if (n < 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + n);
      pos += static_cast<size_t>(u);
    }
    return all;
  };
  const std::vector<float> a = run(second.h);
  // Closing the original and one copy leaves the other working.
  EXPECT_EQ(zr::resample_close(first.h), 0);
  const std::vector<float> b = run(third.h);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(ResampleReopen, GivesWhatANewHandleGives) {
  struct Case {
    bool highBefore;
    double before;
    bool high;
    double factor;
  };
  const double down = 8000.0 / 48000, up = 6.0;
  const Case cases[] = {
      {true, down, true, down},     // the same stream again
      {true, up, true, down},       // playback, then capture: X grows
      {true, down, true, up},       // capture, then playback: Y grows
      {false, 5.5125, true, down},  // another quality
      {true, up, false, 8000.0 / 44100},
      {false, 0.01, false, 1.0},  // from a far wider X
  };
  const std::vector<float> in = Signal(12000, 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.factor << " high " << c.high);
    Owned fresh, again;
    ASSERT_EQ(zr::resample_open(c.high, c.factor, c.factor, fresh.h), 0);
    ASSERT_EQ(zr::resample_open(c.highBefore, c.before, c.before, again.h), 0);
    Dirty(again.h, c.before);
    ASSERT_EQ(zr::resample_reopen(again.h, c.high, c.factor, c.factor), 0);

    const zr::TResampleHandle& a = *again.h;
    const zr::TResampleHandle& f = *fresh.h;
    EXPECT_EQ(a.minFactor, f.minFactor);
    EXPECT_EQ(a.maxFactor, f.maxFactor);
    EXPECT_EQ(a.Time, f.Time);
    EXPECT_EQ(a.Filter, f.Filter);
    EXPECT_EQ(a.Nmult, f.Nmult);
    EXPECT_EQ(a.Nwing, f.Nwing);
    EXPECT_EQ(a.Xsize, f.Xsize);
    EXPECT_EQ(a.Xp, f.Xp);
    EXPECT_EQ(a.Xread, f.Xread);
    EXPECT_EQ(a.Xoff, f.Xoff);
    EXPECT_EQ(a.Ysize, f.Ysize);
    EXPECT_EQ(a.Yp, 0);
    EXPECT_GE(a.X.size(), static_cast<size_t>(a.Xsize + a.Xoff));
    EXPECT_GE(a.Y.size(), static_cast<size_t>(a.Ysize));

    const std::vector<float> want = RunToEnd(fresh.h, c.factor, in);
    const std::vector<float> got = RunToEnd(again.h, c.factor, in);
    ASSERT_GT(want.size(), in.size() * c.factor * 0.9);
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
