// The resampler front end over libresample's filter kit: a handle that keeps
// the input history, the pending output and the position between calls, so a
// stream can be converted block by block at any factor (output rate / input
// rate) inside the range the handle was opened for. The stream converter of
// the audio thread (MEDIUM and SUPER quality) and the sound readers call it.
//
// The names follow the C front end of the same library on purpose, but these
// live in namespace zuvresample and are never extern "C": libresample exports
// C symbols of the same names with other signatures, and only code that
// includes libresample.h (the reference test) sees those.
//
// Every call returns a code (below) instead of raising. A handle is used by one
// thread at a time; separate handles are independent. Only resample_open,
// resample_dup and a resample_reopen that needs larger buffers allocate. The
// filter of a quality is designed once, at the first open of that quality,
// and shared read-only by every handle of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zuvresample {

// Codes of the front end; resample_strerror gives their texts.
constexpr int32_t kResampleSuccess = 0;
constexpr int32_t kResampleInvalidHandle = 1;
constexpr int32_t kResampleOutOfMemory = 2;
constexpr int32_t kResampleInvalidMinFactor = 3;
constexpr int32_t kResampleInvalidMaxFactor = 4;
constexpr int32_t kResampleInvalidFactors = 5;
constexpr int32_t kResampleInvalidFactor = 6;
constexpr int32_t kResampleOutputOverflow = 7;

// Magic of a valid handle.
constexpr uint32_t kResampleMagic = 0x55AADF17;

// Filter geometry by quality: Nmult zero crossings' worth of filter length,
// Nwing coefficients in one wing (4096 per zero crossing).
constexpr int32_t kResampleNmultNormal = 11;
constexpr int32_t kResampleNwingNormal = 20480;
constexpr int32_t kResampleNmultHigh = 35;
constexpr int32_t kResampleNwingHigh = 69632;

// One wing of a quality's low-pass filter: Nwing coefficients and their
// differences. Immutable once built; handles share it.
struct TResampleFilter {
  std::vector<float> Imp;   // Nwing filter coefficients
  std::vector<float> ImpD;  // Imp[i+1] - Imp[i]; the last is -Imp[last]
};

// The filter of a quality, designed at the first call for that quality (any
// thread; concurrent first calls design it once) and the same table at every
// later call. Raises std::bad_alloc when it cannot be built.
const std::shared_ptr<const TResampleFilter>& resample_filter(bool highQuality);

// The handle. Fields are public so tests can read the geometry; callers
// change them only through the functions below.
struct TResampleHandle {
  double minFactor = 0;  // allowed factors (output rate / input rate)
  double maxFactor = 0;
  double Time = 0;         // position in X, in input samples
  std::shared_ptr<const TResampleFilter> Filter;  // shared by the quality's handles
  std::vector<float> X;     // input buffer: at least Xsize + Xoff samples
  std::vector<float> Y;     // output buffer: at least Ysize samples
  float LpScl = 1.0f;
  int32_t Nmult = 0;
  int32_t Nwing = 0;
  int32_t Xsize = 0;  // input buffer size (without the Xoff tail)
  int32_t Xp = 0;     // current input position
  int32_t Xread = 0;  // end of the input read so far
  int32_t Xoff = 0;   // the filter's half-width in input samples (+10)
  int32_t Ysize = 0;
  int32_t Yp = 0;  // output samples waiting in Y
  uint32_t Magic = 0;
};

// Opens a handle for factors in minFactor..maxFactor (both > 0, min <= max);
// highQuality selects the long filter. Codes: 0, 3 (min <= 0 or not a
// number), 4 (max likewise), 5 (min > max), 2 (out of memory, also for
// factors so extreme that the buffers could not be sized). handle is set
// only on success.
int32_t resample_open(bool highQuality, double minFactor, double maxFactor,
                      TResampleHandle*& handle);

// Starts a valid handle afresh for the quality and factors, as
// resample_open would open a new one, reusing its buffers (grown when the
// new geometry needs more, never shrunk): what it then gives is sample for
// sample what a new handle gives. Codes as resample_open, and 1 for an
// invalid handle; on a failure the handle is left as it was.
int32_t resample_reopen(TResampleHandle* handle, bool highQuality, double minFactor,
                        double maxFactor);

// Converts up to inCount samples of in into at most outCount samples of
// out at factor; lastFlag flushes the filter's tail once all input is taken.
// Returns the samples written and sets inUsed, or -1 with error 1 (invalid
// handle), 6 (factor outside the handle's range) or 7 (output buffer
// overflow). Output that does not fit is kept for the next call, which hands
// it out before it takes new input. Negative counts are taken as 0.
int32_t resample_process(TResampleHandle* handle, double factor, const float* in, int32_t inCount,
                         bool lastFlag, int32_t& inUsed, float* out, int32_t outCount,
                         int32_t& error);

// Frees a valid handle and empties the variable: 0. 1 for an empty variable
// or a handle without the magic (left as it is).
int32_t resample_close(TResampleHandle*& handle);

// An independent copy with all buffers and the position: 0, 1 (invalid
// handle) or 2 (out of memory). copy is set only on success.
int32_t resample_dup(const TResampleHandle* handle, TResampleHandle*& copy);

// width := the filter's half-width in input samples (Xoff): 0, or 1 for an
// invalid handle.
int32_t resample_get_filter_width(const TResampleHandle* handle, int32_t& width);

// "Success", "Invalid handle", ... "Output array overflow"; "Unknown error"
// for any other code. Static text.
const char* resample_strerror(int32_t code);

}  // namespace zuvresample

// resample_strerror as a text, for the audio thread's messages.
std::string ResampleErrorText(int32_t code);
