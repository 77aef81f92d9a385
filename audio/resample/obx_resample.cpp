#include "audio/resample/obx_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "audio/resample/obx_lrs_filterkit.h"

namespace zuvresample {
namespace {

constexpr double kRolloff = 0.45;
constexpr double kKaiserBeta = 6.0;
constexpr int kCoefficientsPerZeroCrossing = 4096;

// Largest buffer a handle may ask for, in samples: far above what any audio
// rate pair needs, low enough that an absurd factor fails with code 2 instead
// of overflowing the size arithmetic.
constexpr double kMaxBufferSamples = 1 << 24;

bool Valid(const TResampleHandle* h) { return h != nullptr && h->Magic == kResampleMagic; }

// Hands out up to room samples of the pending output and moves the rest to
// the front of Y.
int32_t TakePending(TResampleHandle& h, float* out, int32_t room) {
  const int32_t n = std::min(room, h.Yp);
  if (n <= 0) return 0;
  std::memcpy(out, h.Y.data(), static_cast<size_t>(n) * sizeof(float));
  std::memmove(h.Y.data(), h.Y.data() + n, static_cast<size_t>(h.Yp - n) * sizeof(float));
  h.Yp -= n;
  return n;
}

std::shared_ptr<const TResampleFilter> DesignFilter(int32_t nwing) {
  auto f = std::make_shared<TResampleFilter>();
  std::vector<double> c(static_cast<size_t>(nwing));
  lrsLpFilter(c.data(), nwing, kRolloff, kKaiserBeta, kCoefficientsPerZeroCrossing);
  f->Imp.resize(static_cast<size_t>(nwing));
  f->ImpD.resize(static_cast<size_t>(nwing));
  for (int32_t i = 0; i < nwing; ++i) f->Imp[i] = static_cast<float>(c[i]);
  for (int32_t i = 0; i + 1 < nwing; ++i) f->ImpD[i] = f->Imp[i + 1] - f->Imp[i];
  f->ImpD[nwing - 1] = -f->Imp[nwing - 1];
  return f;
}

}  // namespace

const std::shared_ptr<const TResampleFilter>& resample_filter(bool highQuality) {
  // Designing the long filter costs far more than the rest of an open; the
  // table depends only on the quality, so it is built once. A static whose
  // construction throws is tried again at the next call.
  if (highQuality) {
    static const std::shared_ptr<const TResampleFilter> high = DesignFilter(kResampleNwingHigh);
    return high;
  }
  static const std::shared_ptr<const TResampleFilter> normal = DesignFilter(kResampleNwingNormal);
  return normal;
}

namespace {

// Puts h in the state of a new handle for the quality and factors, keeping
// its buffers when they are large enough. Only the history the filter reads
// before any input (the first Xoff samples of X) is cleared: the rest of X
// is written before it is read, and Y holds nothing until Yp says so. On a
// failure h is left as it was.
int32_t Start(TResampleHandle& h, bool highQuality, double minFactor, double maxFactor) {
  // Written so that a NaN fails each test.
  if (!(minFactor > 0)) return kResampleInvalidMinFactor;
  if (!(maxFactor > 0)) return kResampleInvalidMaxFactor;
  if (minFactor > maxFactor) return kResampleInvalidFactors;

  const double half = ((highQuality ? kResampleNmultHigh : kResampleNmultNormal) + 1) / 2.0;
  const double xoffMin = std::trunc(half * std::max(1.0, 1.0 / minFactor) + 10);
  const double xoffMax = std::trunc(half * std::max(1.0, 1.0 / maxFactor) + 10);
  const double xoff = std::max(xoffMin, xoffMax);
  const double xsize = std::max(2 * xoff + 10, 4096.0);
  const double ysize = std::trunc(xsize * maxFactor + 2.0);
  if (!(xsize + xoff <= kMaxBufferSamples) || !(ysize <= kMaxBufferSamples)) {
    return kResampleOutOfMemory;
  }
  const std::shared_ptr<const TResampleFilter>* filter;
  try {
    filter = &resample_filter(highQuality);
    // Grown, never shrunk: a handle opened again and again turn about for
    // capture and playback clears nothing after its first round.
    const size_t xlen = static_cast<size_t>(xsize + xoff);
    const size_t ylen = static_cast<size_t>(ysize);
    if (h.X.size() < xlen) h.X.resize(xlen);
    if (h.Y.size() < ylen) h.Y.resize(ylen);
  } catch (const std::bad_alloc&) {
    return kResampleOutOfMemory;
  }

  if (h.Filter != *filter) h.Filter = *filter;
  h.LpScl = 1.0f;
  h.Nmult = highQuality ? kResampleNmultHigh : kResampleNmultNormal;
  h.Nwing = highQuality ? kResampleNwingHigh : kResampleNwingNormal;
  h.minFactor = minFactor;
  h.maxFactor = maxFactor;
  h.Xoff = static_cast<int32_t>(xoff);
  h.Xsize = static_cast<int32_t>(xsize);
  std::fill(h.X.begin(), h.X.begin() + h.Xoff, 0.0f);
  h.Xp = h.Xoff;
  h.Xread = h.Xoff;
  h.Ysize = static_cast<int32_t>(ysize);
  h.Time = h.Xoff;
  h.Yp = 0;
  h.Magic = kResampleMagic;
  return kResampleSuccess;
}

}  // namespace

int32_t resample_open(bool highQuality, double minFactor, double maxFactor,
                      TResampleHandle*& handle) {
  std::unique_ptr<TResampleHandle> h;
  try {
    h = std::make_unique<TResampleHandle>();
  } catch (const std::bad_alloc&) {
    return kResampleOutOfMemory;
  }
  const int32_t code = Start(*h, highQuality, minFactor, maxFactor);
  if (code == kResampleSuccess) handle = h.release();
  return code;
}

int32_t resample_reopen(TResampleHandle* handle, bool highQuality, double minFactor,
                        double maxFactor) {
  if (!Valid(handle)) return kResampleInvalidHandle;
  return Start(*handle, highQuality, minFactor, maxFactor);
}

int32_t resample_process(TResampleHandle* handle, double factor, const float* in, int32_t inCount,
                         bool lastFlag, int32_t& inUsed, float* out, int32_t outCount,
                         int32_t& error) {
  if (!Valid(handle)) {
    error = kResampleInvalidHandle;
    return -1;
  }
  TResampleHandle& h = *handle;
  if (!(factor >= h.minFactor && factor <= h.maxFactor)) {
    error = kResampleInvalidFactor;
    return -1;
  }
  error = kResampleSuccess;
  inUsed = 0;
  if (inCount < 0) inCount = 0;
  if (outCount < 0) outCount = 0;

  int32_t written = TakePending(h, out, outCount);
  if (h.Yp > 0) return written;

  for (;;) {
    const int32_t take = std::min(h.Xsize - h.Xread, inCount - inUsed);
    if (take > 0) {
      std::memcpy(h.X.data() + h.Xread, in + inUsed, static_cast<size_t>(take) * sizeof(float));
      inUsed += take;
      h.Xread += take;
    }

    int32_t count;
    if (lastFlag && inUsed == inCount) {
      // The tail: the filter may reach Xoff samples past the data, which are
      // silence once the stream ends.
      count = h.Xread - h.Xoff;
      std::fill(h.X.begin() + h.Xread, h.X.begin() + h.Xread + h.Xoff, 0.0f);
    } else {
      count = h.Xread - 2 * h.Xoff;
    }
    if (count <= 0) return written;

    // The kernels take the coefficients through non-const pointers but only
    // read them.
    float* imp = const_cast<float*>(h.Filter->Imp.data());
    float* impd = const_cast<float*>(h.Filter->ImpD.data());
    int32_t produced;
    if (factor >= 1) {
      produced = lrsSrcUp(h.X.data(), h.Y.data(), factor, &h.Time, static_cast<unsigned>(count),
                          static_cast<unsigned>(h.Nwing), h.LpScl, imp, impd, 0);
    } else {
      produced = lrsSrcUD(h.X.data(), h.Y.data(), factor, &h.Time, static_cast<unsigned>(count),
                          static_cast<unsigned>(h.Nwing), static_cast<float>(h.LpScl * factor),
                          imp, impd, 0);
    }

    h.Time -= count;
    h.Xp += count;
    const int32_t creep = static_cast<int32_t>(std::trunc(h.Time)) - h.Xoff;
    if (creep != 0) {
      h.Time -= creep;
      h.Xp += creep;
    }
    // Keep the history the filter still needs at the front of X.
    const int32_t from = h.Xp - h.Xoff;
    const int32_t reuse = h.Xread - from;
    std::memmove(h.X.data(), h.X.data() + from, static_cast<size_t>(reuse) * sizeof(float));
    h.Xread = reuse;
    h.Xp = h.Xoff;

    if (produced > h.Ysize) {
      error = kResampleOutputOverflow;
      return -1;
    }
    h.Yp = produced;
    written += TakePending(h, out + written, outCount - written);
    if (h.Yp > 0) return written;
  }
}

int32_t resample_close(TResampleHandle*& handle) {
  if (!Valid(handle)) return kResampleInvalidHandle;
  handle->Magic = 0;
  delete handle;
  handle = nullptr;
  return kResampleSuccess;
}

int32_t resample_dup(const TResampleHandle* handle, TResampleHandle*& copy) {
  if (!Valid(handle)) return kResampleInvalidHandle;
  try {
    copy = new TResampleHandle(*handle);
  } catch (const std::bad_alloc&) {
    return kResampleOutOfMemory;
  }
  return kResampleSuccess;
}

int32_t resample_get_filter_width(const TResampleHandle* handle, int32_t& width) {
  if (!Valid(handle)) return kResampleInvalidHandle;
  width = handle->Xoff;
  return kResampleSuccess;
}

const char* resample_strerror(int32_t code) {
  switch (code) {
    case kResampleSuccess: return "Success";
    case kResampleInvalidHandle: return "Invalid handle";
    case kResampleOutOfMemory: return "Out of memory";
    case kResampleInvalidMinFactor: return "Invalid min factor";
    case kResampleInvalidMaxFactor: return "Invalid max factor";
    case kResampleInvalidFactors: return "Invalid factors";
    case kResampleInvalidFactor: return "Invalid factor";
    case kResampleOutputOverflow: return "Output array overflow";
    default: return "Unknown error";
  }
}

}  // namespace zuvresample

std::string ResampleErrorText(int32_t code) { return zuvresample::resample_strerror(code); }
