#include "audio/wave/obx_wave_file_pcm.h"

#include <cmath>
#include <cstring>

namespace {

// Nearest integer, halves to even (the default rounding mode), held inside
// the int32 range so a hostile rate cannot make the cast undefined.
int32_t RoundEven(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(std::nearbyint(v));
}

// A float sample at 16-bit scale. Full scale is 1.0; beyond it a float file
// holds nothing any output can render, and a huge finite value would
// overflow the resampler's filter sums into infinities, so it clips to full
// scale. NaN and the infinities, which hold no level at all, become 0.
inline float FullScaleOrZero(double v) {
  if (std::isnan(v) || std::isinf(v)) return 0.0f;
  if (v > 32768.0) return 32768.0f;
  if (v < -32768.0) return -32768.0f;
  return static_cast<float>(v);
}

inline int32_t Int16At(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}
inline int32_t Int24At(const uint8_t* p) {
  const uint32_t u = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                     static_cast<uint32_t>(p[2]) << 24;
  return static_cast<int32_t>(u) >> 8;
}
inline int32_t Int32At(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return static_cast<int32_t>(u);
}
inline double Float32At(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline double Float64At(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// An integer kind: its raw value and its scale to 16 bits.
template <int Kind>
inline int64_t IntValue(const uint8_t* p) {
  if constexpr (Kind == 1) return p[0];
  if constexpr (Kind == 2) return Int16At(p);
  if constexpr (Kind == 3) return Int24At(p);
  if constexpr (Kind == 4) return Int32At(p);
  return 0;
}
template <int Kind>
inline double IntScaled(double v) {
  if constexpr (Kind == 1) return (v - 128.0) * 256.0;
  if constexpr (Kind == 2) return v;
  if constexpr (Kind == 3) return v / 256.0;
  return v / 65536.0;
}

template <int Kind>
void ConvertInt(const uint8_t* src, float* dst, int32_t frames, int32_t channels, int32_t align,
                int32_t bytes) {
  if (channels == 1) {
    for (int32_t f = 0; f < frames; ++f, src += align) {
      dst[f] = static_cast<float>(IntScaled<Kind>(static_cast<double>(IntValue<Kind>(src))));
    }
    return;
  }
  const double n = channels;
  for (int32_t f = 0; f < frames; ++f, src += align) {
    // 64 bits: the sum of even two full-scale 32-bit samples passes int32.
    int64_t sum = 0;
    const uint8_t* s = src;
    for (int32_t c = 0; c < channels; ++c, s += bytes) sum += IntValue<Kind>(s);
    dst[f] = static_cast<float>(IntScaled<Kind>(static_cast<double>(sum) / n));
  }
}

template <int Kind>
void ConvertFloat(const uint8_t* src, float* dst, int32_t frames, int32_t channels, int32_t align,
                  int32_t bytes) {
  const double n = channels;
  for (int32_t f = 0; f < frames; ++f, src += align) {
    double sum = 0;
    const uint8_t* s = src;
    for (int32_t c = 0; c < channels; ++c, s += bytes) {
      sum += Kind == 5 ? Float32At(s) : Float64At(s);
    }
    dst[f] = FullScaleOrZero(sum / n * 32768.0);
  }
}

}  // namespace

TWaveFilePcm::TWaveFilePcm(int32_t target_rate)
    : target_rate_(target_rate),
      raw_(new uint8_t[kWavePcmRawSize]),
      ring_(kWavePcmRingSize),
      in_(new float[kWavePcmFloatFrames]),
      out_(new float[kWavePcmFloatFrames]) {}

TWaveFilePcm::~TWaveFilePcm() {
  DeleteConverter();
}

int32_t TWaveFilePcm::BytesPerBlock() const {
  return BlockAlign();
}

void TWaveFilePcm::CheckFormat() {
  if (FmtSize() < 16) throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
  const int32_t tag = static_cast<int32_t>(FmtU16(0));
  const int32_t bits = static_cast<int32_t>(FmtU16(14));
  bool integer = tag == kWaveFormatPcm;
  bool floating = tag == kWaveFormatFloat;
  if (tag == kWaveFormatExtensible) {
    // The extension names the sample kind; without it a float file would be
    // read as integers.
    if (FmtSize() < 40) throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
    const uint32_t sub = FmtU32(24);
    integer = sub == 1;
    floating = sub == 3;
    if (!integer && !floating) {
      throw EWaveFileErrorUnknownFormat(Format("Unknown data format for audio format %d", tag));
    }
  }
  int32_t kind = 0;
  if (integer) {
    kind = bits == 8 ? 1 : bits == 16 ? 2 : bits == 24 ? 3 : bits == 32 ? 4 : 0;
  } else if (floating) {
    kind = bits == 32 ? 5 : bits == 64 ? 6 : 0;
  } else {
    throw EWaveFileErrorNotWave(Format("Unknown PCM wave format: %d", tag));
  }
  if (kind == 0) {
    throw EWaveFileErrorUnknownFormat(Format("Unknown data format for audio format %d", tag));
  }
  // The reading steps by the block align: 0 would divide by zero, a value
  // below the frame would read samples from bytes not taken.
  const int64_t channels = FmtU16(2);
  if (channels < 1 || static_cast<int64_t>(FmtU16(12)) != channels * (bits / 8)) {
    throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
  }
  kind_ = kind;
}

void TWaveFilePcm::DeleteConverter() {
  if (src_ != nullptr) src_delete(src_);
  src_ = nullptr;
}

void TWaveFilePcm::Open(TStream& stream) {
  TWaveFile::Open(stream);
  try {
    end_of_data_ = false;
    block_align_ = BlockAlign();
    bytes_per_sample_ = BytesPerSample();
    channels_ = Channels();
    file_rate_ = SampleRate();
    read_size_ = (kWavePcmRawSize / block_align_) * block_align_;
    out_pos_ = 0;
    out_avail_ = 0;
    in_pos_ = 0;
    in_left_ = 0;
    flush_frames_ = 0;
    first_conversion_ = true;
    ring_.Clear();
    int64_t max_input = 32768;
    ratio_ = 1.0;
    DeleteConverter();
    if (target_rate_ > 0 && file_rate_ != target_rate_) {
      int error = 0;
      src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
      if (src_ == nullptr) throw Exception(src_strerror(error));
      ratio_ = static_cast<double>(target_rate_) / file_rate_;
      if (file_rate_ < target_rate_) {
        max_input = static_cast<int64_t>(file_rate_) * 32768 / target_rate_ - 2 * block_align_;
      }
    }
    max_input = (max_input / 4 < 8192 ? max_input / 4 : 8192) * 4;
    max_input_ = static_cast<int32_t>(max_input);
    // Frames per step: within the raw buffer and the 8192 floats; with
    // conversion also within the input bytes and few enough that the output
    // fits its 8192 floats; never 0, so a file with a huge block align or an
    // absurd rate cannot stall the loop.
    int64_t step = kWavePcmFloatFrames;
    if (src_ != nullptr) {
      step = max_input_ / block_align_;
      const int64_t fit = static_cast<int64_t>(RoundEven(8192.0 / ratio_)) - 1;
      if (fit < step) step = fit;
    }
    if (step > kWavePcmFloatFrames) step = kWavePcmFloatFrames;
    if (step > kWavePcmRawSize / block_align_) step = kWavePcmRawSize / block_align_;
    if (step < 1) step = 1;
    step_frames_ = static_cast<int32_t>(step);
  } catch (...) {
    Close();
    throw;
  }
}

void TWaveFilePcm::Close() {
  TWaveFile::Close();
  DeleteConverter();
  ring_.Clear();
  out_pos_ = 0;
  out_avail_ = 0;
  in_left_ = 0;
  flush_frames_ = 0;
  end_of_data_ = true;
}

void TWaveFilePcm::FillRing() {
  while (!end_of_data_ && ring_.Free() >= read_size_) {
    if (Aborted()) return;
    const int64_t want64 = DataLeft() < read_size_ ? DataLeft() : read_size_;
    const int32_t want = static_cast<int32_t>(want64);
    if (want < 1) {
      end_of_data_ = true;
      return;
    }
    const int32_t got = ReadData(raw_.get(), want);
    if (got < 1) {
      end_of_data_ = true;
      return;
    }
    ring_.Write(raw_.get(), got);
  }
}

void TWaveFilePcm::ReadFrames(float* out, int32_t frames) {
  ring_.Read(raw_.get(), frames * block_align_);
  const uint8_t* src = raw_.get();
  switch (kind_) {
    case 1:
      ConvertInt<1>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    case 2:
      ConvertInt<2>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    case 3:
      ConvertInt<3>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    case 4:
      ConvertInt<4>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    case 5:
      ConvertFloat<5>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    case 6:
      ConvertFloat<6>(src, out, frames, channels_, block_align_, bytes_per_sample_);
      break;
    default:
      throw EWaveFileErrorUnknownFormat("Unknown data conversion format");
  }
}

void TWaveFilePcm::Convert(const float* input, int32_t frames) {
  data_.data_in = input;
  data_.input_frames = frames;
  data_.data_out = out_.get();
  data_.output_frames = kWavePcmFloatFrames;
  data_.end_of_input = 0;
  data_.src_ratio = ratio_;
  const int error = src_process(src_, &data_);
  if (error != 0) throw Exception(src_strerror(error));
  const int32_t used = static_cast<int32_t>(data_.input_frames_used);
  const int32_t made = static_cast<int32_t>(data_.output_frames_gen);
  if (first_conversion_) {
    // The converter holds back its filter's delay; the same number of frames
    // is drawn out of it with silence at the end of the data.
    const int64_t flush = static_cast<int64_t>(RoundEven(frames * ratio_)) - made;
    flush_frames_ = flush > 0 ? static_cast<int32_t>(flush) : 0;
    first_conversion_ = false;
  }
  out_pos_ = 0;
  out_avail_ = made;
  // Input the converter left (its output was full) is fed again once the
  // output is delivered; nothing taken and nothing made drops it, so the
  // loop always moves on.
  if (used < frames && (used > 0 || made > 0)) {
    in_pos_ = static_cast<int32_t>(input - in_.get()) + used;
    in_left_ = frames - used;
  } else {
    in_left_ = 0;
  }
}

int32_t TWaveFilePcm::Deliver(float* dest, int32_t count, float gain) {
  const int32_t n = out_avail_ < count ? out_avail_ : count;
  const float* src = out_.get() + out_pos_;
  for (int32_t i = 0; i < n; ++i) dest[i] = src[i] * gain;
  out_pos_ += n;
  out_avail_ -= n;
  return n;
}

int32_t TWaveFilePcm::rdrReadBlocks(float* dest, int32_t count, float gain) {
  if (!Opened()) return 0;
  int32_t result = 0;
  while (count > 0 && !Aborted()) {
    if (src_ != nullptr) {
      if (out_avail_ > 0) {
        const int32_t n = Deliver(dest, count, gain);
        dest += n;
        count -= n;
        result += n;
        continue;
      }
      if (in_left_ > 0) {
        Convert(in_.get() + in_pos_, in_left_);
        continue;
      }
    }
    FillRing();
    if (Aborted()) break;
    int32_t frames = ring_.Count() / block_align_;
    if (frames == 0) {
      if (src_ == nullptr || flush_frames_ <= 0) return result;
      // The converter's tail: silence pushes the held-back frames out.
      int32_t zeros = RoundEven(flush_frames_ / ratio_);
      if (zeros > step_frames_) zeros = step_frames_;
      if (zeros < 0) zeros = 0;
      flush_frames_ = 0;
      std::memset(in_.get(), 0, sizeof(float) * static_cast<size_t>(zeros));
      Convert(in_.get(), zeros);
      continue;
    }
    if (src_ == nullptr) {
      if (frames > count) frames = count;
      if (frames > step_frames_) frames = step_frames_;
      ReadFrames(dest, frames);
      for (int32_t i = 0; i < frames; ++i) dest[i] *= gain;
      dest += frames;
      count -= frames;
      result += frames;
    } else {
      if (frames > step_frames_) frames = step_frames_;
      ReadFrames(in_.get(), frames);
      Convert(in_.get(), frames);
    }
  }
  return result;
}
