// The libsamplerate helpers: freeing a state, error texts, and the SRC_DATA
// record filled and read back around a real conversion.
#include "audio/resample/obx_samplerate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SrcHelpers, DeleteEmptiesAndToleratesEmpty) {
  SRC_STATE* state = nullptr;
  SrcDelete(state);  // nothing to do
  EXPECT_EQ(state, nullptr);
  int error = -1;
  state = src_new(SRC_LINEAR, 1, &error);
  ASSERT_NE(state, nullptr);
  SrcDelete(state);
  EXPECT_EQ(state, nullptr);
  // The first delete set the variable to null, so this repeat finds nothing to free; a stale
  // pointer here would be freed twice.
  SrcDelete(state);
}

TEST(SrcHelpers, ErrorTextsAreTheLibrarys) {
  EXPECT_EQ(SrcErrorText(0), "No error.");
  int error = 0;
  // 99 names no libsamplerate converter, so src_new returns null and leaves its reason in error,
  // which gives the text check below a real code.
  EXPECT_EQ(src_new(99, 1, &error), nullptr);
  EXPECT_NE(error, 0);
  EXPECT_EQ(SrcErrorText(error), src_strerror(error));
  EXPECT_FALSE(SrcErrorText(error).empty());
}

TEST(SrcHelpers, FillRunAndReadBack) {
  // One channel, so frames equal floats: 441 x 8000 / 44100 = 80 frames out, and room for 200
  // never limits the run.
  std::vector<float> in(441, 100.0f), out(200, -1.0f);
  SRC_DATA data;
  EXPECT_EQ(src_set_data(&data, in.data(), out.data(), 441, 200, false, 8000.0 / 44100), 0);
  EXPECT_EQ(data.data_in, in.data());
  EXPECT_EQ(data.data_out, out.data());
  EXPECT_EQ(data.input_frames, 441);
  EXPECT_EQ(data.output_frames, 200);
  EXPECT_EQ(data.end_of_input, 0);
  EXPECT_EQ(data.src_ratio, 8000.0 / 44100);
  int error = 0;
  SRC_STATE* state = src_new(SRC_LINEAR, 1, &error);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(src_process(state, &data), 0);
  long used = -1, generated = -1;
  EXPECT_EQ(src_get_data_counts(&data, used, generated), 0);
  // With end_of_input 0 the converter may leave the last frame untaken, hence 440 of 441.
  EXPECT_GE(used, 440);
  EXPECT_NEAR(generated, 80, 1);
  SrcDelete(state);

  EXPECT_EQ(src_set_data(&data, in.data(), out.data(), 1, 1, true, 2.0), 0);
  EXPECT_EQ(data.end_of_input, 1);
}

TEST(SrcHelpers, MissingRecordGivesThree) {
  float x = 0;
  EXPECT_EQ(src_set_data(nullptr, &x, &x, 1, 1, false, 1.0), 3);
  // Distinct starting values show that a null record leaves both counts untouched.
  long used = 7, generated = 8;
  EXPECT_EQ(src_get_data_counts(nullptr, used, generated), 3);
  EXPECT_EQ(used, 7);
  EXPECT_EQ(generated, 8);
}

}  // namespace
