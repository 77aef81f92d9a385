/*
 * Finds DTMF digits in a stream of samples by filtering overlapping windows and running a small
 * state machine over the results. WriteS gathers samples in buf_, ProcessBuffer slides a window
 * along them, Measure leaves the figures of the current window in members, and Decide weighs them
 * against kept_, the analysis of an earlier window. Analyse overwrites kept_ with the current
 * figures, so Decide has to finish its tests on kept_ before it calls Analyse.
 */
#include "audio/dsp/obx_unaDTMF.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRowHz[4] = {697, 770, 852, 941};
constexpr double kColHz[4] = {1209, 1336, 1477, 1633};
// Ordered column by column to match the index formed in Report: row 2 (770 Hz) with column 3 (1477
// Hz) gives (3 - 1) * 4 + 2 = 10, and the tenth character is 6.
constexpr char16_t kDigits[] = u"147*2580369#ABCD";

[[noreturn]] void Raise(const char* where, const char* what) {
  throw EDtmfDecoderError(std::string("unaDspDTMFDecoder.") + where + ": " + what);
}

// The index (1..4) of the largest of four magnitudes, the first on ties.
int32_t Largest(const double (&m)[4]) {
  int32_t best = 0;
  for (int32_t k = 1; k < 4; ++k) {
    if (m[k] > m[best]) best = k;
  }
  return best + 1;
}

}  // namespace

unaDspDTMFDecoder::unaDspDTMFDecoder() {
  setFormat(8000, 16, 1);
}

void unaDspDTMFDecoder::setFormat(int32_t rate, int32_t bits, int32_t channels) {
  // Tested before anything is stored, so a refused call leaves the previous format and the
  // decoding state as they were.
  if (rate < 1 || bits < 8 || channels < 1) Raise("setFormat", "Invalid arguments");
  rate_ = rate;
  bits_ = bits;
  channels_ = channels;
  for (int32_t k = 0; k < 4; ++k) {
    row_coef_[k] = 2.0 * std::cos(2.0 * kPi * kRowHz[k] / 8000.0);
    col_coef_[k] = 2.0 * std::cos(2.0 * kPi * kColHz[k] / 8000.0);
  }
  Reset();
}

void unaDspDTMFDecoder::SetQualityThreshold(int32_t q) {
  quality_threshold_ = q;
  quality_limit_ = static_cast<float>(q) / 10.0f;
}

void unaDspDTMFDecoder::SetSilenceThreshold(int32_t n) {
  silence_threshold_ = n;
}

void unaDspDTMFDecoder::SetFactor(int32_t n) {
  // countdown_ is left alone: a new factor counts from the next reload, in Reset or in Decide.
  factor_ = n;
}

void unaDspDTMFDecoder::Reset() {
  filled_ = 0;
  pos_ = 0;
  state_ = 0;
  last_digit_ = -1;
  countdown_ = factor_;
}

void unaDspDTMFDecoder::WriteS(const float* samples, int32_t count) {
  if (count == 0) return;
  if (count < 0 || samples == nullptr) Raise("WriteS", "Invalid arguments");
  if (channels_ != 1) Raise("WriteS", "Wrong channels number (<>1)");
  if (rate_ != 8000) Raise("WriteS", "Wrong sample rate (<>8000)");
  if (bits_ != 16) Raise("WriteS", "Wrong sample formant (not signed int16)");
  while (count > 0) {
    // ProcessBuffer leaves fewer than kWindow samples behind, so there is room for at least 801
    // here and each round makes progress.
    int32_t n = kBufferSize - filled_;
    if (n > count) n = count;
    std::memcpy(buf_ + filled_, samples, sizeof(float) * static_cast<size_t>(n));
    filled_ += n;
    samples += n;
    count -= n;
    ProcessBuffer();
  }
}

void unaDspDTMFDecoder::ProcessBuffer() {
  // With 320 samples in an empty buffer, windows start at 0 and 100; 120 samples remain from
  // position 200 and wait for the next call.
  while (filled_ - pos_ >= kWindow) {
    Measure(pos_);
    Decide();
    pos_ += kHop;
  }
  const int32_t rest = filled_ - pos_;
  // The ranges can overlap: with 250 samples one window is done, and 150 samples move down by only
  // 100.
  if (rest > 0 && pos_ > 0)
    std::memmove(buf_, buf_ + pos_, sizeof(float) * static_cast<size_t>(rest));
  filled_ = rest;
  pos_ = 0;
}

void unaDspDTMFDecoder::Measure(int32_t pos) {
  // The eight filters side by side: independent chains, one pass.
  double s1[8] = {};
  double s2[8] = {};
  double c[8];
  for (int32_t k = 0; k < 4; ++k) {
    c[k] = row_coef_[k];
    c[k + 4] = col_coef_[k];
  }
  double sq = 0.0;
  const float* x = buf_ + pos;
  for (int32_t i = 0; i < kWindow; ++i) {
    const double v = x[i];
    sq += v * v;
    for (int32_t k = 0; k < 8; ++k) {
      const double s0 = c[k] * s1[k] - s2[k] + v;
      s2[k] = s1[k];
      s1[k] = s0;
    }
  }
  double mag[8];
  for (int32_t k = 0; k < 8; ++k) {
    // Never below 0 in exact arithmetic; rounding must not make it a NaN.
    const double p = s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k];
    mag[k] = (p > 0.0 ? std::sqrt(p) : 0.0) / kWindow;
  }
  double rows = 0.0;
  double cols = 0.0;
  for (int32_t k = 0; k < 4; ++k) {
    row_[k] = mag[k];
    col_[k] = mag[k + 4];
    rows += mag[k] * mag[k];
    cols += mag[k + 4] * mag[k + 4];
  }
  energy_ = std::sqrt(sq) / kWindow;
  row_total_ = std::sqrt(rows);
  col_total_ = std::sqrt(cols);
  total_ = std::sqrt(rows + cols);
}

void unaDspDTMFDecoder::Analyse() {
  kept_.Total = total_;
  kept_.RowIndex = Largest(row_);
  kept_.ColIndex = Largest(col_);
  // A window of silence has nothing to rate (and would divide by 0); nor
  // has one whose samples overflow the sums (infinite or not-a-number
  // input): its rating would be NaN, which passes every "below the limit"
  // test and would report a digit.
  kept_.Quality = 0.0f;
  if (energy_ > 0.0 && row_total_ > 0.0 && col_total_ > 0.0) {
    // Two equal tones that do not leak into the other filters give 10 * 0.707 * 0.707, about 5,
    // for any level. A lone tone leaves the other group's total near 0 and so rates near 0.
    const float quality = static_cast<float>(
        (total_ / energy_) * (row_total_ / total_) * (col_total_ / total_) *
        (row_[kept_.RowIndex - 1] / row_total_) * (col_[kept_.ColIndex - 1] / col_total_));
    if (std::isfinite(quality)) kept_.Quality = quality;
  }
}

void unaDspDTMFDecoder::Report(const TAnalysis& a) {
  const int32_t index = (a.ColIndex - 1) * 4 + a.RowIndex;
  // Indices never set by Analyse are 0 and would give -4, outside kDigits.
  if (index >= 1 && index <= 16 && OnDigit) OnDigit(kDigits[index - 1], a.Quality);
}

void unaDspDTMFDecoder::Decide() {
  const double s = silence_threshold_;
  const double t = total_;
  switch (state_) {
    case 0:
      if (t >= s) {
        // Nothing of the last tone may carry over: a window that does not
        // rise above 0 (digital silence right after a click) would
        // otherwise be decided on the previous digit's rating.
        kept_.Total = 0.0;
        kept_.Quality = 0.0f;
        countdown_ = factor_;
        state_ = 1;
      }
      break;
    case 1:
      // While the level rises, the loudest window so far replaces the kept one and no confirmation
      // is counted.
      if (t > kept_.Total) {
        Analyse();
        break;
      }
      if (kept_.Quality < quality_limit_) {
        countdown_ = factor_;
        last_digit_ = -1;
        if (t >= s) {
          kept_.Total = 0.0;
          state_ = 3;
        } else {
          state_ = 0;
        }
        break;
      }
      // The first window that does not rise confirms the kept one. With factor 1 the digit is
      // reported here; with factor 2 the count drops to 1 and state 2 has to confirm once more.
      if (--countdown_ <= 0) {
        Report(kept_);
        state_ = 3;
      } else if (t < s) {
        state_ = 0;
      } else {
        last_digit_ = (kept_.ColIndex - 1) * 4 + kept_.RowIndex;
        Analyse();
        state_ = 2;
      }
      break;
    case 2:
      // kept_ holds the window before the current one, so confirmation runs one window behind the
      // measurement.
      if (kept_.Quality >= quality_limit_ &&
          (kept_.ColIndex - 1) * 4 + kept_.RowIndex == last_digit_) {
        if (--countdown_ <= 0) {
          Report(kept_);
          state_ = 3;
        } else if (t < s) {
          state_ = 0;
        } else {
          Analyse();
        }
      } else {
        state_ = 3;
      }
      break;
    default:
      if (t < s) state_ = 0;
      break;
  }
}
