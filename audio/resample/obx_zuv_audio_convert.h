// The sample-rate converter of an audio stream: which converter each quality
// uses, and the converter state the audio thread opens with a stream and
// runs once per device buffer. It turns one capture buffer of Factor x
// (Rate div 25) device frames into exactly Factor x 320 engine samples, and
// Factor x 320 engine samples into one playback buffer of Factor x
// (Rate div 25) frames, so the audio thread and the tests share one path.
//
// Owned and used by one thread at a time (the audio thread). Only Open
// allocates; Capture and Playback allocate nothing unless they raise. The
// front end's handle outlives Close and is started afresh by the next Open
// of the front end, so reopening a stream at MEDIUM or SUPER costs no
// allocation once the converter has seen both directions.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/resample/obx_resample.h"
#include "config/types/obx_zuv_cli_types.h"

// Engine samples in one 40-ms block (8000 Hz).
constexpr int32_t kEngineBlockSamples = 320;
// Blocks per device buffer (InFactor, OutFactor).
constexpr int32_t kMinBufferFactor = 1;
constexpr int32_t kMaxBufferFactor = 5;

// Device frames in one 40-ms block.
inline int32_t DeviceBlockFrames(int32_t rate) {
  return rate / 25;
}

// Frames a converter may hold beyond the buffer it returned before the
// oldest is slipped. In a steady stream the front end holds 0 or 1 output
// samples and libsamplerate leaves 0 to 2 input frames; only a ratio
// above the exact one makes more pile up.
constexpr int32_t kMaxHeldFrames = 4;

// Which converter does the work: none, the resampler front end
// (obx_resample), or libsamplerate.
enum TZUVConverterKind : uint8_t { ck_None = 0, ck_Resampler = 1, ck_Samplerate = 2 };

// A quality's converter: the kind and its parameter (the front end's
// high-quality flag, or libsamplerate's converter type).
struct TZUVConverterEntry {
  TZUVConverterKind Kind;
  int32_t Param;
};

// NONE: SRC_ZERO_ORDER_HOLD; LOW: SRC_LINEAR; MEDIUM: front end, normal
// filter; HIGH: SRC_SINC_FASTEST; SUPER: front end, long filter. A value
// outside the enumeration gives kind none.
TZUVConverterEntry ConverterForQuality(TZUVAudioConvertQuality quality);

// The ratio a stream converts at, rounded to a 32-bit float (the value the
// converter is opened with and run at): Rate / 8000 for playback, 8000 / Rate
// for capture.
float StreamConvertRatio(int32_t rate, bool isInput);

// What one buffer's conversion gave. When Ok is false the output is silence
// and Code is the converter's error code (front end or libsamplerate, by the
// converter's kind).
struct TZUVConvertResult {
  bool Ok = true;
  int32_t Produced = 0;  // samples or frames the converter delivered
  int32_t Code = 0;
};

// Where a conversion ran, for the texts of its failure.
enum TZUVConvertUse : uint8_t { cu_Capture, cu_Playback, cu_Silence };

// The audio thread's report of a converter error: "CAPT: resample_process: ",
// "CAPT: SRC_process2: ", "PLAY: resample_process: ", "PLAY: SRC_process3: ",
// "resample_process1: " or "SRC_process1: " by use and kind, followed by the
// converter's error text.
std::string ConvertErrorMessage(TZUVConverterKind kind, int32_t code, TZUVConvertUse use);

class TZUVStreamConverter {
 public:
  TZUVStreamConverter() = default;
  ~TZUVStreamConverter();
  TZUVStreamConverter(const TZUVStreamConverter&) = delete;
  TZUVStreamConverter& operator=(const TZUVStreamConverter&) = delete;

  // Closes any converter and opens the one of quality for a stream at rate
  // (one of the 17 device rates) with factor blocks per buffer (1..5),
  // capture when isInput. At 8000 Hz nothing is opened: the device samples
  // are the engine's. Raises Exception: "Resample mode {3}" for a quality
  // without a converter, "resample_open: " or "SRC_new: " with the
  // converter's text, and for a rate or factor outside those ranges.
  void Open(TZUVAudioConvertQuality quality, int32_t rate, int32_t factor, bool isInput);
  // Builds ahead what the first Open of quality at rate would build and
  // later Opens share (the front end's filter table), so that no stream
  // open pays for it. Nothing at 8000 Hz or for libsamplerate; a failure is
  // left for Open to report.
  static void Prepare(TZUVAudioConvertQuality quality, int32_t rate) noexcept;
  // Ends the stream's conversion; kind becomes none. Safe to call again.
  // libsamplerate's state is freed; the front end's buffers are kept for the
  // next Open.
  void Close();

  // One capture buffer: in holds Factor x (Rate div 25) device frames (floats
  // on the 16-bit scale), out receives exactly Factor x 320 samples; a short
  // output sits at the end of out behind zeros. A converter error gives
  // zeros and Ok false. Raises "Resample mode {4}" without a converter, and
  // "CAPT: resample_process: wrong output frames count" / "... wrong input
  // frames count" when the front end does not take one buffer for one.
  //
  // libsamplerate may stop short of the last input frame or two when the
  // output is full (the linear and hold converters at their first call do):
  // those frames are kept and go first into the next call, so the stream
  // loses no input and keeps its timing.
  //
  // The ratio is a 32-bit float, a little off the exact rate quotient for
  // most rates, so over hours a converter gives slightly more or fewer
  // samples than the buffers take. Fewer: a buffer now and then comes out a
  // sample short and sits behind a zero, which costs nothing in timing.
  // More: the surplus would pile up (as output the front end holds, or as
  // input libsamplerate leaves), adding latency until the front end no
  // longer takes a whole buffer of input. So whatever a call leaves held
  // beyond kMaxHeldFrames is slipped: the oldest held frame is dropped, one
  // frame every hour or so at the worst rates, and the held lag stays
  // bounded for a stream of any length.
  TZUVConvertResult Capture(const float* in, float* out);

  // One playback buffer: in holds Factor x 320 engine samples, out receives
  // Factor x (Rate div 25) frames, a short output at the end behind zeros.
  // A converter error gives zeros and Ok false (the caller writes silence).
  // Raises "Resample mode {5}" ("Resample Mode{1}" for silence) without a
  // converter, and "PLAY: resample_process: wrong output frames count".
  // blocks (1..Factor) converts that many blocks only, into as many blocks
  // of frames: the part of a buffer that the speech queued so far fills.
  TZUVConvertResult Playback(const float* in, float* out, bool silence = false,
                             int32_t blocks = 0);

  TZUVConverterKind Kind() const { return kind_; }
  double Ratio() const { return ratio_; }
  int32_t Param() const { return param_; }
  int32_t Rate() const { return rate_; }
  int32_t Factor() const { return factor_; }
  // Engine samples and device frames per buffer of the open stream.
  int32_t EngineSamples() const { return factor_ * kEngineBlockSamples; }
  int32_t DeviceFrames() const { return factor_ * DeviceBlockFrames(rate_); }
  // Input frames kept for the next call (libsamplerate only).
  int32_t Pending() const { return carried_; }
  // What the converter holds beyond the buffer it returned: output samples
  // of the front end, input frames left by libsamplerate. At most
  // kMaxHeldFrames after every call.
  int32_t Held() const;
  // Frames dropped to keep Held() bounded since Open.
  int64_t Slipped() const { return slipped_; }
  const zuvresample::TResampleHandle* Resampler() const { return resampler_; }
  const SRC_STATE* Samplerate() const { return samplerate_; }

 private:
  // Runs the converter over inCount samples into at most outCount; returns
  // the result and the input it used.
  TZUVConvertResult Run(const float* in, int32_t inCount, float* out, int32_t outCount,
                        int32_t& inUsed);
  // Drops the oldest held frames beyond kMaxHeldFrames.
  void BoundHeld();

  TZUVConverterKind kind_ = ck_None;
  // The front end's handle while its stream is open, else null.
  zuvresample::TResampleHandle* resampler_ = nullptr;
  // The front end's handle, owned from its first Open to the destructor.
  zuvresample::TResampleHandle* kept_ = nullptr;
  SRC_STATE* samplerate_ = nullptr;
  // libsamplerate's input: the kept frames at the front, then a copy of the
  // caller's buffer when there are any (two buffers' room, sized in Open).
  std::vector<float> work_;
  int32_t carried_ = 0;
  int64_t slipped_ = 0;
  double ratio_ = 0;
  int32_t param_ = 0;
  int32_t rate_ = 0;
  int32_t factor_ = 0;
};
