// The DTMF tone decoder of the captured speech. The audio thread builds one
// with the normalised [Audio] thresholds and factor, resets it at every
// stream open and feeds it each captured block at 8000 Hz in pieces of 320
// samples; every recognised digit comes out through OnDigit, which the audio
// thread passes on to the engine's DTMF commands.
//
// How it listens: the eight DTMF frequencies are measured with the Goertzel
// algorithm (double precision) over 200-sample windows that start every 100
// samples; a window is rated with a quality figure (how much of its energy
// sits in one row and one column tone, and how evenly the two share it). A
// digit is reported once the level of a tone has stopped rising and Factor
// windows in a row (12.5 ms apart) have confirmed it with a good quality;
// the next digit needs a window below the silence threshold first.
//
// Confirmation states: 0 idle, 1 candidate (the level still rises: the kept
// analysis follows the onset), 2 confirming, 3 reported or refused (waiting
// for silence). The countdown of confirmations restarts at Factor whenever
// a tone begins (state 0 to 1), so every tone gets its full count, the
// first one as every later one.
//
// One thread at a time: the audio thread owns the decoder. WriteS allocates
// nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/obx_exception.h"

// Argument and format errors of the decoder, their texts prefixed with the
// method's name ("unaDspDTMFDecoder.WriteS: Wrong sample rate (<>8000)").
class EDtmfDecoderError : public Exception {
 public:
  using Exception::Exception;
};

class unaDspDTMFDecoder {
 public:
  // Called for each digit: one of "147*2580369#ABCD", and the quality of
  // the analysis that confirmed it. Runs inside WriteS, on its thread.
  using TDigitHandler = std::function<void(char16_t digit, float quality)>;

  static constexpr int32_t kBufferSize = 1000;
  static constexpr int32_t kWindow = 200;
  static constexpr int32_t kHop = 100;

  // Silence threshold 500, factor 1, format (8000, 16, 1), quality
  // threshold 25, idle.
  unaDspDTMFDecoder();

  // Stores the stream format and resets; rate < 1, bits < 8 or channels < 1
  // raise "unaDspDTMFDecoder.setFormat: Invalid arguments". The
  // coefficients are always those of 8000 Hz; WriteS refuses other formats.
  void setFormat(int32_t rate, int32_t bits, int32_t channels);
  // Quality threshold in tenths ([Audio] InDtmfQualityThreshold, 5..100):
  // a window needs a quality of at least q / 10.
  void SetQualityThreshold(int32_t q);
  // The window total a tone must reach ([Audio] InDtmfSilenceThreshold,
  // 0..32767 on the 16-bit scale); below it a window is silence.
  void SetSilenceThreshold(int32_t n);
  // Windows that must confirm a digit ([Audio] InDtmfFactor, 1..20); a
  // factor below 1 confirms on the first window, as 1 does.
  void SetFactor(int32_t n);
  // Empties the buffer and returns to idle with a full countdown.
  void Reset();

  // Feeds count mono samples at 8000 Hz (floats on the 16-bit scale);
  // digits come out through OnDigit before it returns. Count 0 does
  // nothing; a negative count or missing samples raise "Invalid arguments",
  // a format other than (8000, 16, 1) "Wrong channels number (<>1)", "Wrong
  // sample rate (<>8000)" or "Wrong sample formant (not signed int16)", all
  // prefixed "unaDspDTMFDecoder.WriteS: ". Samples not yet covered by a
  // whole window stay for the next call.
  void WriteS(const float* samples, int32_t count);

  TDigitHandler OnDigit;  // set by the owner before the first WriteS

  // What the decoder holds, for the owner's checks.
  int32_t Filled() const { return filled_; }
  int32_t State() const { return state_; }
  int32_t Countdown() const { return countdown_; }
  int32_t Factor() const { return factor_; }
  int32_t SilenceThreshold() const { return silence_threshold_; }
  int32_t QualityThreshold() const { return quality_threshold_; }

 private:
  // The figures of one window that the next decision uses.
  struct TAnalysis {
    double Total = 0.0;
    float Quality = 0.0f;
    int32_t RowIndex = 0;  // 1..4
    int32_t ColIndex = 0;  // 1..4
  };

  void ProcessBuffer();
  // Measures the window at pos; its magnitudes stay in row_/col_.
  void Measure(int32_t pos);
  // Rates the measured window and keeps the result.
  void Analyse();
  void Decide();
  void Report(const TAnalysis& a);

  int32_t rate_ = 8000;
  int32_t bits_ = 16;
  int32_t channels_ = 1;
  int32_t filled_ = 0;
  int32_t pos_ = 0;
  float buf_[kBufferSize] = {};
  double row_coef_[4] = {};
  double col_coef_[4] = {};
  int32_t factor_ = 1;
  int32_t countdown_ = 1;
  int32_t silence_threshold_ = 500;
  int32_t quality_threshold_ = 25;
  float quality_limit_ = 2.5f;
  int32_t last_digit_ = -1;
  int32_t state_ = 0;
  TAnalysis kept_;

  // The current window.
  double row_[4] = {};
  double col_[4] = {};
  double energy_ = 0.0;
  double row_total_ = 0.0;
  double col_total_ = 0.0;
  double total_ = 0.0;
};
