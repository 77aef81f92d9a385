/*
 * Wraps libsamplerate calls so that callers deal in plain values and a nulled pointer. A caller
 * fills the record with src_set_data, runs src_process on it, then reads the counts back.
 */
#include "audio/resample/obx_samplerate.h"

namespace {
constexpr int32_t kMissingRecord = 3;
}

void SrcDelete(SRC_STATE*& state) {
  if (state == nullptr) return;
  src_delete(state);
  state = nullptr;
}

std::string SrcErrorText(int32_t code) {
  const char* text = src_strerror(code);
  return text != nullptr ? std::string(text) : std::string();
}

int32_t src_set_data(SRC_DATA* data, const float* input, float* output, long inFrames,
                     long outFrames, bool endOfInput, double ratio) {
  if (data == nullptr) return kMissingRecord;
  data->data_in = input;
  data->data_out = output;
  data->input_frames = inFrames;
  data->output_frames = outFrames;
  // Both counts start at zero, so a src_process that fails before writing them reads back as
  // nothing used and nothing made.
  data->input_frames_used = 0;
  data->output_frames_gen = 0;
  data->end_of_input = endOfInput ? 1 : 0;
  data->src_ratio = ratio;
  return 0;
}

int32_t src_get_data_counts(const SRC_DATA* data, long& inputFramesUsed,
                            long& outputFramesGenerated) {
  if (data == nullptr) return kMissingRecord;
  inputFramesUsed = data->input_frames_used;
  outputFramesGenerated = data->output_frames_gen;
  return 0;
}
