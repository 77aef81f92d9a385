/*
 * Decides from a WAV header whether a sound can be played, and words a refusal for the log. The
 * check notes the stream position, opens the header, runs its tests in a fixed order and returns
 * the format tag or a code below 1. That order settles which answer a file with several faults
 * gets. The text function takes the code together with the rate the check handed back.
 */
#include "audio/wave/obx_zuv_sound_reader_types.h"

#include <samplerate.h>

#include "audio/wave/obx_wave_file.h"
#include "foundation/text/obx_types.h"

namespace {

// Puts the stream back where the check found it, however the check ends.
class PositionKeeper {
 public:
  explicit PositionKeeper(TStream& stream) : stream_(stream), position_(stream.Position()) {}
  ~PositionKeeper() {
    try {
      stream_.SetPosition(position_);
    } catch (...) {
      // A stream that could tell its position seeks back to it; should the
      // medium fail now, its next read reports that failure.
    }
  }
  PositionKeeper(const PositionKeeper&) = delete;
  PositionKeeper& operator=(const PositionKeeper&) = delete;

 private:
  TStream& stream_;
  int64_t position_;
};

int32_t Classify(TWaveFile& wave, bool allow_conversion, int32_t& sample_rate) {
  const int32_t tag = wave.FormatTag();
  if (tag < 1 || (tag != kWaveFormatPcm && tag != kWaveFormatFloat && tag != kWaveFormatGsm610 &&
                  tag != kWaveFormatExtensible)) {
    return kSoundCheckUnknownFormat;
  }
  if (wave.DataSize() == 0) return kSoundCheckZeroLength;
  const int32_t rate = wave.SampleRate();
  sample_rate = rate;
  if (!allow_conversion) {
    if (rate != 8000) return kSoundCheckNot8000;
  } else {
    if (rate < 8000) return kSoundCheckRateTooSmall;
    if (rate > 48000) return kSoundCheckRateTooBig;
    // The ratio is the file's rate over 8000: 44100 gives 5.5125, and the upper limit of 48000
    // gives 6.
    if (src_is_valid_ratio(rate / 8000.0) == 0) return kSoundCheckRateIncorrect;
  }
  // Only a count of 0 is refused; a stereo file passes and gets its tag.
  if (wave.Channels() == 0) return kSoundCheckNotMono;
  return tag;
}

}  // namespace

int32_t CheckExternalSoundFile(TStream& stream, bool allow_conversion, int32_t& sample_rate) {
  sample_rate = 0;
  // Declared before the reader, so it is destroyed after it and the position is restored last.
  PositionKeeper keeper(stream);
  TWaveFile wave;
  try {
    wave.Open(stream);
  } catch (const Exception&) {
    return 0;
  }
  // The rate is known from here on, whatever the answer.
  sample_rate = static_cast<int32_t>(wave.FmtU32(4));
  // Classify returns before setting the rate for an unknown tag or empty data; the assignment
  // above covers those cases.
  const int32_t code = Classify(wave, allow_conversion, sample_rate);
  wave.Close();
  return code;
}

std::u16string CheckExternalSoundFileText(int32_t code, const std::u16string& name,
                                          int32_t sample_rate) {
  if (code > 0) return std::u16string();
  std::u16string text = u"external file \"" + name + u"\"";
  switch (code) {
    case kSoundCheckNotFound:
      return text + u" not found";
    case kSoundCheckNotMono:
      return text + u" is not mono";
    case kSoundCheckZeroLength:
      return text + u" has zero sound length";
    case kSoundCheckRateIncorrect:
      return text + u" has incorrect sample rate: " + IntToStrU(sample_rate);
    case kSoundCheckNot8000:
      return text + u" has sample rate not 8000 hz";
    case kSoundCheckRateTooSmall:
      return text + u" has too small sample rate";
    case kSoundCheckRateTooBig:
      return text + u" has too big sample rate";
    default:
      return text + u" has unknown audio format";
  }
}
