// ALSA test devices: a configuration of ALSA's built-in null and file
// plugins, so tests run real PortAudio over ALSA on any machine, without
// sound hardware and without the machine's own configuration.
//
// What it is. AlsaTestDevices writes asound.conf into a test's directory and
// points ALSA_CONFIG_PATH at it (set it before the process's first
// Pa_Initialize; after Pa_Terminate a changed value is read again at the
// next Pa_Initialize). The configuration replaces the system's. Its PCMs,
// each listed by PortAudio under host API "ALSA" with 128 input and 128
// output channels (default rate 44100; every rate is accepted):
//   zuvnull   the null plugin: writes vanish, reads give silence;
//   zuvplay   writes go to OutFile() (raw samples in the stream's format;
//             created 0600 or truncated at the stream's first write, complete
//             once the stream is stopped);
//   zuvcap    reads come from InFile() (raw samples in the stream's format,
//             from the start at each open; past its end reads repeat
//             leftovers, so pad it with silence beyond what a test reads);
//   zuvpaced  writes are piped into tests/audio/paced_sink_prog, which reads
//             them at PacedBytesPerSecond, copies them to PacedCopyFile()
//             and writes its pid to PacedPidFile(): after the ALSA buffer
//             fills, writes run at that pace, SIGSTOP to that pid makes them
//             block (a hung device) and SIGCONT resumes them; a pace of 0
//             is a sink that stops itself right after writing its pid;
//   default   like zuvcap (PortAudio aborts without a default PCM).
// Neither null nor file is paced: a capture stream delivers as fast as it is
// read; paced capture goes through the scripted backend instead.
//
// How tests use it.
//   testsupport::TempDir dir;
//   testsupport::AlsaTestDevices alsa(dir.path());
//   testsupport::WriteRawSamples(alsa.InFile(), samples);  // or SoxRaw(...)
//   TZUVAudioRT rt;  ... open "ALSA:zuvcap" / "ALSA:zuvplay" ...
//   auto played = testsupport::ReadRawSamples(alsa.OutFile());
// The destructor puts the previous ALSA_CONFIG_PATH back. Set up before any
// thread starts (setenv is not thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class AlsaTestDevices {
 public:
  explicit AlsaTestDevices(const std::string& dir, int pacedBytesPerSecond = 16000);
  ~AlsaTestDevices();
  AlsaTestDevices(const AlsaTestDevices&) = delete;
  AlsaTestDevices& operator=(const AlsaTestDevices&) = delete;

  const std::string& ConfigPath() const { return config_; }
  std::string OutFile() const { return dir_ + "/out.raw"; }
  std::string InFile() const { return dir_ + "/in.raw"; }
  std::string PacedPidFile() const { return dir_ + "/paced.pid"; }
  // What the paced sink read, in the stream's format.
  std::string PacedCopyFile() const { return dir_ + "/paced.raw"; }
  int PacedBytesPerSecond() const { return pacedRate_; }
  // The running paced sink's pid, once it has written it; -1 after the bound.
  int WaitPacedSinkPid(std::chrono::milliseconds bound) const;

 private:
  std::string dir_;
  std::string config_;
  int pacedRate_;
  bool hadPrevious_ = false;
  std::string previous_;
};

// Runs sox to write a raw signal file: 16-bit signed little-endian mono at
// rate, made by the given effects ({"synth", "1", "sine", "1000"}). False when
// sox fails.
bool SoxRaw(const std::string& path, int rate, const std::vector<std::string>& effects);

// Raw 16-bit little-endian samples to and from a file.
void WriteRawSamples(const std::string& path, const std::vector<int16_t>& samples);
std::vector<int16_t> ReadRawSamples(const std::string& path);

}  // namespace testsupport
