/*
 * Points ALSA at a generated configuration of null and file PCMs while an AlsaTestDevices object
 * lives, and moves 16-bit samples between vectors and the raw files those PCMs use. The
 * constructor writes the configuration and a silent input file before it changes the environment
 * variable, and the destructor puts the variable back. SoxRaw fills such a file by running sox and
 * waiting for it.
 */
#include "tests/support/alsa/alsa_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"

extern char** environ;

namespace testsupport {

AlsaTestDevices::AlsaTestDevices(const std::string& dir, int pacedBytesPerSecond)
    : dir_(dir), config_(dir + "/asound.conf"), pacedRate_(pacedBytesPerSecond) {
  std::ostringstream c;
  // Without a default PCM PortAudio's device listing fails an assertion.
  c << "pcm.!default { type file slave.pcm \"zuvnull\" file \"/dev/null\" infile \"" << InFile()
    << "\" format \"raw\" }\n"
    << "pcm.zuvnull { type null }\n"
    << "pcm.zuvplay { type file slave.pcm \"zuvnull\" file \"" << OutFile()
    << "\" format \"raw\" }\n"
    << "pcm.zuvcap { type file slave.pcm \"zuvnull\" file \"/dev/null\" infile \"" << InFile()
    << "\" format \"raw\" }\n"
    << "pcm.zuvpaced { type file slave.pcm \"zuvnull\" file \"|" << TestBinDir()
    << "/paced_sink_prog " << pacedRate_ << " " << PacedPidFile() << " " << PacedCopyFile()
    << "\" format \"raw\" }\n";
  WriteFile(config_, c.str());
  // The capture devices are probed at start-up: give them a file to find.
  WriteRawSamples(InFile(), std::vector<int16_t>(48000, 0));
  if (const char* old = std::getenv("ALSA_CONFIG_PATH")) {
    hadPrevious_ = true;
    // The value is copied because the setenv below may invalidate getenv's pointer. The flag keeps
    // a variable set to an empty text apart from one not set.
    previous_ = old;
  }
  setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
}

AlsaTestDevices::~AlsaTestDevices() {
  if (hadPrevious_) {
    setenv("ALSA_CONFIG_PATH", previous_.c_str(), 1);
  } else {
    unsetenv("ALSA_CONFIG_PATH");
  }
}

int AlsaTestDevices::WaitPacedSinkPid(std::chrono::milliseconds bound) const {
  int pid = -1;
  WaitUntil(
      [&] {
        std::ifstream f(PacedPidFile());
        int p = -1;
        // Signal 0 sends nothing and only checks that the process exists, so a pid left by an
        // ended sink isn't accepted. The poll goes on until a live one appears or the bound
        // passes.
        if (f >> p && p > 0 && kill(p, 0) == 0) pid = p;
        return pid > 0;
      },
      bound);
  return pid;
}

bool SoxRaw(const std::string& path, int rate, const std::vector<std::string>& effects) {
  std::vector<std::string> args = {
      "sox", "-n", "-r", std::to_string(rate), "-c", "1", "-t", "raw", "-e", "signed", "-b",
      "16",  "-L", path};
  // sox takes effects after the output file, so they go last.
  args.insert(args.end(), effects.begin(), effects.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // An end by a signal counts as failure, like a nonzero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WriteRawSamples(const std::string& path, const std::vector<int16_t>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // Going through unsigned fixes the byte order on any machine: -2 becomes 0xFFFE and is stored
    // as FE, FF.
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  WriteFile(path, bytes);
}

std::vector<int16_t> ReadRawSamples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

}  // namespace testsupport
