/*
 * Converts one device buffer at a time between the device rate and the engine's 8000 Hz, through
 * either the resampler front end or libsamplerate. Open picks the converter from a table and sets
 * kind_ last; Capture and Playback then share one path: Run converts, BoundHeld trims what stays
 * behind, AlignToEnd pads a short output. Frames left over by one call are carried into the next,
 * so calls must follow stream order. Close leaves the front end's handle in kept_ for a later
 * Open.
 */
#include "audio/resample/obx_zuv_audio_convert.h"

#include <algorithm>
#include <cstring>

#include "audio/resample/obx_samplerate.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"

namespace {

// Indexed directly by the quality value, so the rows must stay in the order of the enumeration.
constexpr TZUVConverterEntry kConverters[] = {
    {ck_Samplerate, SRC_ZERO_ORDER_HOLD},  // acq_NO
    {ck_Samplerate, SRC_LINEAR},           // acq_LOW
    {ck_Resampler, 0},                     // acq_MEDIUM
    {ck_Samplerate, SRC_SINC_FASTEST},     // acq_HIGH
    {ck_Resampler, 1},                     // acq_SUPER
};

// A short output goes to the end of the buffer; the front is silence, so the
// block keeps its length and the newest samples stay newest.
void AlignToEnd(float* out, int32_t produced, int32_t need) {
  // With need 320 and produced 319, the 319 samples move up by one and out[0] becomes 0. The two
  // ranges overlap, hence memmove.
  if (produced >= need) return;
  if (produced > 0) {
    std::memmove(out + (need - produced), out, static_cast<size_t>(produced) * sizeof(float));
  }
  std::fill(out, out + (need - produced), 0.0f);
}

}  // namespace

TZUVConverterEntry ConverterForQuality(TZUVAudioConvertQuality quality) {
  if (quality > acq_SUPER) return {ck_None, 0};
  return kConverters[quality];
}

// At 16000 Hz this gives 0.5 for capture and 2.0 for playback. The quotient is taken in double and
// rounded once to float; at 44100 Hz capture the result is close to 0.181406 and not exact.
float StreamConvertRatio(int32_t rate, bool isInput) {
  return isInput ? static_cast<float>(8000.0 / rate) : static_cast<float>(rate / 8000.0);
}

std::string ConvertErrorMessage(TZUVConverterKind kind, int32_t code, TZUVConvertUse use) {
  const bool front = kind == ck_Resampler;
  const char* head;
  switch (use) {
    case cu_Capture:
      head = front ? "CAPT: resample_process: " : "CAPT: SRC_process2: ";
      break;
    case cu_Playback:
      head = front ? "PLAY: resample_process: " : "PLAY: SRC_process3: ";
      break;
    default:
      head = front ? "resample_process1: " : "SRC_process1: ";
      break;
  }
  return head + (front ? ResampleErrorText(code) : SrcErrorText(code));
}

// Close must run first, because resampler_ points to the same handle as kept_ and has to be
// dropped before that handle is released.
TZUVStreamConverter::~TZUVStreamConverter() {
  Close();
  zuvresample::resample_close(kept_);
}

void TZUVStreamConverter::Close() {
  resampler_ = nullptr;
  SrcDelete(samplerate_);
  carried_ = 0;
  slipped_ = 0;
  kind_ = ck_None;
}

// The units differ by kind: Yp counts output samples in the front end, while carried_ counts input
// frames waiting in work_.
int32_t TZUVStreamConverter::Held() const {
  if (kind_ == ck_Resampler) return resampler_->Yp;
  return carried_;
}

void TZUVStreamConverter::BoundHeld() {
  if (kind_ == ck_Resampler) {
    // Hands out one held sample at a time into a scratch slot: with more
    // than one held, the front end returns before it takes any input.
    while (resampler_->Yp > kMaxHeldFrames) {
      float sink = 0;
      int32_t used = 0, error = 0;
      zuvresample::resample_process(resampler_, ratio_, nullptr, 0, false, used, &sink, 1, error);
      ++slipped_;
    }
  } else if (carried_ > kMaxHeldFrames) {
    // With 6 frames carried, drop is 2: frames 2 to 5 move to the front and the two oldest are
    // lost. Source and target can overlap.
    const int32_t drop = carried_ - kMaxHeldFrames;
    std::memmove(work_.data(), work_.data() + drop,
                 static_cast<size_t>(kMaxHeldFrames) * sizeof(float));
    carried_ = kMaxHeldFrames;
    slipped_ += drop;
  }
}

void TZUVStreamConverter::Open(TZUVAudioConvertQuality quality, int32_t rate, int32_t factor,
                               bool isInput) {
  // Closing before the checks means that a failed Open leaves kind_ at none, so Capture and
  // Playback raise instead of running a half-opened converter.
  Close();
  if (!IsValidSampleRate(rate) || factor < kMinBufferFactor || factor > kMaxBufferFactor) {
    throw Exception(Format("Resampler: no buffer geometry for %d Hz and factor %d", rate, factor));
  }
  rate_ = rate;
  factor_ = factor;
  ratio_ = 0;
  param_ = 0;
  // kind_ stays none here, so at 8000 Hz the caller has to pass samples through itself and must
  // not call Capture or Playback.
  if (rate == 8000) return;

  const TZUVConverterEntry entry = ConverterForQuality(quality);
  ratio_ = StreamConvertRatio(rate, isInput);
  param_ = entry.Param;
  switch (entry.Kind) {
    case ck_Resampler: {
      // The handle of an earlier stream is started afresh rather than
      // allocated (and its buffers cleared) at every open.
      const int32_t code =
          kept_ != nullptr ? zuvresample::resample_reopen(kept_, entry.Param != 0, ratio_, ratio_)
                           : zuvresample::resample_open(entry.Param != 0, ratio_, ratio_, kept_);
      if (code != zuvresample::kResampleSuccess) {
        throw Exception("resample_open: " + ResampleErrorText(code));
      }
      resampler_ = kept_;
      break;
    }
    case ck_Samplerate: {
      int error = 0;
      // One channel: frames and samples are the same count throughout this class.
      samplerate_ = src_new(entry.Param, 1, &error);
      if (samplerate_ == nullptr) throw Exception("SRC_new: " + SrcErrorText(error));
      const int32_t inCount = isInput ? DeviceFrames() : EngineSamples();
      // Run never carries more than one input buffer, so carried frames plus a new buffer fit into
      // twice the input count. For capture at 44100 Hz with factor 2, that is 2 x 3528 = 7056
      // floats, and Run needs no allocation.
      work_.assign(static_cast<size_t>(2 * inCount), 0.0f);
      break;
    }
    default:
      throw Exception("Resample mode {3}");
  }
  // Set only once the converter is ready. If something above raised, a libsamplerate state already
  // created is freed by the next Close.
  kind_ = entry.Kind;
}

void TZUVStreamConverter::Prepare(TZUVAudioConvertQuality quality, int32_t rate) noexcept {
  if (rate == 8000) return;
  const TZUVConverterEntry entry = ConverterForQuality(quality);
  if (entry.Kind != ck_Resampler) return;
  try {
    zuvresample::resample_filter(entry.Param != 0);
  } catch (...) {
  }
}

// Both converters report through the same result. The front end signals an error by a negative
// count and sets inUsed itself; for libsamplerate the leftover input is saved in work_ and inUsed
// is the whole buffer.
TZUVConvertResult TZUVStreamConverter::Run(const float* in, int32_t inCount, float* out,
                                           int32_t outCount, int32_t& inUsed) {
  TZUVConvertResult r;
  if (kind_ == ck_Resampler) {
    int32_t error = 0;
    const int32_t n = zuvresample::resample_process(resampler_, ratio_, in, inCount, false, inUsed,
                                                    out, outCount, error);
    if (n < 0) {
      r.Ok = false;
      r.Code = error;
    } else {
      r.Produced = n;
    }
    return r;
  }

  const float* src = in;
  int32_t count = inCount;
  // The new input is copied behind the carried frames to give libsamplerate one contiguous run.
  // With nothing carried, it reads the caller's buffer directly and the copy is saved.
  if (carried_ > 0) {
    std::memcpy(work_.data() + carried_, in, static_cast<size_t>(inCount) * sizeof(float));
    src = work_.data();
    count += carried_;
  }
  SRC_DATA data;
  src_set_data(&data, src, out, count, outCount, false, ratio_);
  const int error = src_process(samplerate_, &data);
  long used = 0, generated = 0;
  src_get_data_counts(&data, used, generated);
  if (error != 0) {
    r.Ok = false;
    r.Code = error;
    // After an error the carried frames and this buffer are given up, so the next call starts from
    // its own input alone.
    carried_ = 0;
    inUsed = inCount;
    return r;
  }
  r.Produced = static_cast<int32_t>(generated);
  // With 2 frames carried and 1764 new, count is 1766; if 1765 were used, 1 is left for the next
  // call.
  int32_t left = count - static_cast<int32_t>(used);
  const float* rest = src + used;
  // Keeps the newest inCount frames at most, which protects the room in work_; the older ones
  // count as slipped.
  if (left > inCount) {
    slipped_ += left - inCount;
    rest += left - inCount;
    left = inCount;
  }
  // rest may point into work_ itself, so the ranges can overlap.
  if (left > 0) std::memmove(work_.data(), rest, static_cast<size_t>(left) * sizeof(float));
  carried_ = left;
  inUsed = inCount;
  return r;
}

TZUVConvertResult TZUVStreamConverter::Capture(const float* in, float* out) {
  if (kind_ == ck_None) throw Exception("Resample mode {4}");
  const int32_t need = EngineSamples();
  const int32_t frames = DeviceFrames();
  int32_t used = 0;
  TZUVConvertResult r = Run(in, frames, out, need, used);
  if (!r.Ok) {
    std::fill(out, out + need, 0.0f);
    return r;
  }
  // Only the front end is checked for taking the whole buffer; libsamplerate may leave input,
  // which Run has already stored.
  if (kind_ == ck_Resampler) {
    if (r.Produced > need) throw Exception("CAPT: resample_process: wrong output frames count");
    if (used != frames) throw Exception("CAPT: resample_process: wrong input frames count");
  }
  // Slipping comes after the output has been taken, so it touches only what is held for later
  // calls. r.Produced keeps the converter's own count, which lets the caller see that a block was
  // padded.
  BoundHeld();
  AlignToEnd(out, r.Produced, need);
  return r;
}

TZUVConvertResult TZUVStreamConverter::Playback(const float* in, float* out, bool silence,
                                                int32_t blocks) {
  if (kind_ == ck_None) throw Exception(silence ? "Resample Mode{1}" : "Resample mode {5}");
  // The default 0, like a count above the factor, means the whole buffer. At 44100 Hz, 2 blocks
  // turn 640 engine samples into 3528 frames.
  if (blocks < 1 || blocks > factor_) blocks = factor_;
  const int32_t need = blocks * DeviceBlockFrames(rate_);
  int32_t used = 0;
  TZUVConvertResult r = Run(in, blocks * kEngineBlockSamples, out, need, used);
  if (!r.Ok) {
    std::fill(out, out + need, 0.0f);
    return r;
  }
  if (kind_ == ck_Resampler && r.Produced > need) {
    throw Exception("PLAY: resample_process: wrong output frames count");
  }
  BoundHeld();
  AlignToEnd(out, r.Produced, need);
  return r;
}
