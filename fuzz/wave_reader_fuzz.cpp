// The WAV readers on arbitrary bytes, as a sound file from outside would
// reach them: the input is a read-only memory stream through the external
// file check (with and without conversion), the PCM reader delivering 8000
// Hz and its own rate, and the GSM reader, each read to the end in request
// sizes taken from the input's last two bytes.
//
// Checked: nothing is read outside the input (ASan), the check puts the
// stream back where it was, only the documented exceptions leave (the
// readers' format errors, libsamplerate's refusal of a ratio), no read
// returns more than it was asked for, and every sample is finite.
#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_wave_file_pcm.h"
#include "audio/wave/obx_zuv_sound_reader_types.h"
#include "fuzz/fuzz_check.h"

namespace {

// libsamplerate's texts: the only Exception a reader raises besides its
// EWaveFileError kinds.
bool IsConverterText(const char* text) {
  for (int code = 0; code < 40; ++code) {
    const char* t = src_strerror(code);
    if (t != nullptr && std::strcmp(t, text) == 0) return true;
  }
  return false;
}

// Enough for any file this size at any ratio libsamplerate takes; a bound
// so that a slow unit never hides behind a long run.
constexpr int64_t kMaxSamples = 4 << 20;

void ReadToEnd(TSoundReader& reader, TStream& stream, int32_t request) {
  try {
    reader.Open(stream);
  } catch (const EWaveFileError&) {
    return;
  } catch (const Exception& e) {
    FUZZ_CHECK(IsConverterText(e.what()));
    return;
  }
  const int32_t unit = reader.SamplesPerBlock();
  FUZZ_CHECK(unit == 1 || unit == 320);
  std::vector<float> dest(static_cast<size_t>(request) * unit + 1);
  int64_t total = 0;
  try {
    for (;;) {
      dest.back() = 12345.0f;  // a guard the reader must not touch
      const int32_t n = reader.rdrReadBlocks(dest.data(), request, 0.75f);
      FUZZ_CHECK(n >= 0 && n <= request);
      FUZZ_CHECK(dest.back() == 12345.0f);
      for (int64_t i = 0; i < static_cast<int64_t>(n) * unit; ++i)
        FUZZ_CHECK(std::isfinite(dest[i]));
      if (n == 0) break;
      total += static_cast<int64_t>(n) * unit;
      if (total > kMaxSamples) break;
    }
  } catch (const EWaveFileError&) {
    FUZZ_CHECK(false);  // format errors belong to Open
  } catch (const Exception& e) {
    FUZZ_CHECK(IsConverterText(e.what()));
  }
  reader.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t pcm_request = size >= 1 ? 1 + data[size - 1] * 3 : 320;
  const int32_t gsm_request = size >= 2 ? 1 + data[size - 2] % 12 : 5;

  TMappedMemoryStream stream(data, static_cast<int64_t>(size));
  for (bool convert : {false, true}) {
    int32_t rate = 0;
    const int32_t code = CheckExternalSoundFile(stream, convert, rate);
    FUZZ_CHECK(stream.Position() == 0);
    FUZZ_CHECK(code >= -8 && code != -3 && code != -6);
    FUZZ_CHECK(code < 1 || code == 1 || code == 3 || code == 49 || code == 0xFFFE);
    FUZZ_CHECK(!CheckExternalSoundFileText(code, u"x.wav", rate).empty() == (code < 1));
  }

  TWaveFilePcm to8000(8000);
  ReadToEnd(to8000, stream, pcm_request);
  stream.SetPosition(0);
  TWaveFilePcm own_rate(0);
  ReadToEnd(own_rate, stream, pcm_request);
  stream.SetPosition(0);
  TWaveFileGsm gsm;
  ReadToEnd(gsm, stream, gsm_request);
  return 0;
}
