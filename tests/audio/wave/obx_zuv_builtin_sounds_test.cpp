// The three built-in sounds: their exact file form (60-byte header, fmt and
// fact as the player expects, whole blocks) and that the GSM reader plays
// each for its length.
#include "audio/wave/obx_zuv_builtin_sounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_zuv_sound_reader_types.h"
#include "tests/support/wav_writer.h"

namespace {

using testsupport::Le16;
using testsupport::Le32;

TEST(BuiltinSounds, HaveTheirFormAndPlayTheirBlocks) {
  const struct {
    TZUVBuiltinSound sound;
    int32_t blocks;
    uint32_t fact;
  } cases[] = {{BuiltinCourtesy, 6, 1784}, {BuiltinBegin, 10, 2883}, {BuiltinAlert, 30, 9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    const TZUVBuiltinSoundData d = BuiltinSoundData(c.sound);
    ASSERT_NE(d.Data, nullptr);
    const int32_t data = c.blocks * 65;
    ASSERT_EQ(d.Size, 60 + data);
    const std::string bytes(reinterpret_cast<const char*>(d.Data), static_cast<size_t>(d.Size));
    const std::string header = "RIFF" + Le32(52 + data) + "WAVE" + "fmt " + Le32(20) + Le16(49) +
                               Le16(1) + Le32(8000) + Le32(1625) + Le16(65) + Le16(0) + Le16(2) +
                               Le16(320) + "fact" + Le32(4) + Le32(c.fact) + "data" + Le32(data);
    EXPECT_EQ(bytes.substr(0, 60), header);

    TMappedMemoryStream s(d.Data, d.Size);
    int32_t rate = 0;
    EXPECT_EQ(CheckExternalSoundFile(s, false, rate), 49);
    TWaveFileGsm r;
    r.Open(s);
    std::vector<float> buf(static_cast<size_t>(c.blocks + 1) * 320);
    EXPECT_EQ(r.rdrReadBlocks(buf.data(), c.blocks + 1, 1.0f), c.blocks);
    // A tone of moderate level, not silence and not clipping.
    double sum = 0;
    float peak = 0;
    for (int32_t i = 0; i < c.blocks * 320; ++i) {
      sum += static_cast<double>(buf[i]) * buf[i];
      peak = std::max(peak, std::fabs(buf[i]));
    }
    EXPECT_GT(std::sqrt(sum / (c.blocks * 320)), 1000.0);
    EXPECT_LT(peak, 16384.0f);
  }
  EXPECT_EQ(BuiltinSoundData(static_cast<TZUVBuiltinSound>(7)).Data, nullptr);
}

}  // namespace
