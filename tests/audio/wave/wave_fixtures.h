// The sox-made WAV files of the sound-reader tests and small helpers around
// them: WaveFixture("s16_8000_mono.wav") is the path of a file made by
// make_wave_fixtures.sh, once per build tree (the directory name carries a
// checksum of the script, so a changed script makes a fresh set). Test
// processes may start together: each makes its set in a private directory
// and renames it into place; the loser of the rename uses the winner's set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/wave/obx_sound_file.h"
#include "foundation/checksums/obx_crc.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

namespace wavetest {

inline std::string FixtureDir() {
  static const std::string dir = [] {
    const std::string script = testsupport::TestSourceDir() + "/audio/wave/make_wave_fixtures.sh";
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", Crc32A(0, testsupport::ReadFile(script)));
    const std::string final_dir = testsupport::TestBinDir() + "/wave_fixtures_" + crc;
    if (access((final_dir + "/gsm.wav").c_str(), R_OK) == 0) return final_dir;
    std::string temp = testsupport::TestBinDir() + "/wave_fixtures_tmp.XXXXXX";
    if (mkdtemp(temp.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << temp;
      return final_dir;
    }
    const std::string command = "bash '" + script + "' '" + temp + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    if (rename(temp.c_str(), final_dir.c_str()) != 0) RemoveTree(temp);
    return final_dir;
  }();
  return dir;
}

inline std::string WaveFixture(const std::string& name) {
  return FixtureDir() + "/" + name;
}

// What `sox <file> -n stat` says of a file: the samples read (of all
// channels together) and their RMS amplitude, 1.0 = full scale.
struct SoxStat {
  double Samples = 0;
  double Rms = 0;
};
inline SoxStat SoxStatOf(const std::string& file) {
  SoxStat s;
  const std::string command = "sox '" + file + "' -n stat 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return s;
  }
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    const size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    const double v = std::atof(l.c_str() + colon + 1);
    if (l.rfind("Samples read", 0) == 0) s.Samples = v;
    if (l.rfind("RMS     amplitude", 0) == 0) s.Rms = v;
  }
  pclose(p);
  return s;
}

// The 16-bit samples sox decodes a file to.
inline std::vector<int16_t> SoxDecode(const std::string& file) {
  std::vector<int16_t> out;
  const std::string command = "sox '" + file + "' -t raw -e signed -b 16 -";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  int16_t buf[1024];
  size_t n;
  while ((n = std::fread(buf, sizeof(int16_t), 1024, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// Reads the open reader to its end in requests of `request` units.
inline std::vector<float> ReadAll(TSoundReader& reader, int32_t request, float gain = 1.0f) {
  const int32_t unit = reader.SamplesPerBlock();
  std::vector<float> all;
  std::vector<float> buf(static_cast<size_t>(request) * unit);
  for (;;) {
    const int32_t n = reader.rdrReadBlocks(buf.data(), request, gain);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, request);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<size_t>(n) * unit);
  }
  return all;
}

}  // namespace wavetest
