// The runner's local audio commands. The meter line as a table; the device
// listings, the rate check and the timing command of the runner over the
// scripted PortAudio backend (devices of the test's choice, latencies and
// delays it sets, every stream parameter recorded); and the commands as the
// zuvconsole executable runs them, over real PortAudio and the ALSA test
// devices (tests/support/alsa): the listings, the rate check, the timing on
// the file and null PCMs and on the paced device whose sink the test stops,
// and the level meters ended by SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_run.h"
#include "audio/devices/obx_pa_backend.h"
#include "audio/thread/obx_zuv_cli_paudio.h"
#include "tests/app/run_fixture.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/pa_script/pa_script.h"
#include "tests/support/test_support.h"

namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using testsupport::AlsaTestDevices;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;

const char* const kRates[] = {"  8000", " 10000", " 11025", " 12000", " 15000", " 16000",
                              " 18000", " 20000", " 22050", " 24000", " 25000", " 30000",
                              " 32000", " 36000", " 40000", " 44100", " 48000"};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Whether line matches pattern, where each '#' of the pattern stands for
// one or more digits; the numbers met there go to numbers.
bool MatchLine(const std::string& line, const std::string& pattern,
               std::vector<int64_t>* numbers = nullptr) {
  size_t i = 0;
  for (const char c : pattern) {
    if (c != '#') {
      if (i >= line.size() || line[i] != c) return false;
      ++i;
      continue;
    }
    const size_t from = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == from || i - from > 12) return false;
    if (numbers != nullptr) numbers->push_back(std::stoll(line.substr(from, i - from)));
  }
  return i == line.size();
}

// ==== The meter line =========================================================

TEST(MeterLine, TheBarIsTheLevelsRoundedShareOfFullScale) {
  const struct {
    int32_t width;
    uint32_t level;
    int32_t xs;  // 'X' characters; the rest of the width are dots
  } cases[] = {
      {66, 0, 0},
      {66, 32768, 66},
      {66, 16384, 33},
      {1, 16384, 1},  // half rounds up
      {1, 16383, 0},
      {1, 0, 0},
      {1, 32768, 1},
      {10, 3276, 1},  // 0.99998 of a step
      {10, 1637, 0},  // just below half a step
      {10, 1639, 1},  // just above it
      {1000, 16384, 500},
      {1000, 32768, 1000},
      // Above full scale (a gain factor above 1): the bar is full, never
      // longer, and the product is computed in 64 bits.
      {1, 40000, 1},
      {1000, 40000, 1000},
      {1000, 16777215, 1000},  // 1000 x 16777215 needs more than 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.level));
    std::string number = std::to_string(c.level);
    number.insert(0, number.size() < 7 ? 7 - number.size() : 0, ' ');
    const std::string want = number + "  |" + std::string(static_cast<size_t>(c.xs), 'X') +
                             std::string(static_cast<size_t>(c.width - c.xs), '.') + "|";
    EXPECT_EQ(UnicodeToUtf8Iconv(MeterLine(c.width, c.level)), want);
  }
  // A level wider than seven digits keeps all of them.
  EXPECT_EQ(UnicodeToUtf8Iconv(MeterLine(2, 16777215)), "16777215  |XX|");
  EXPECT_EQ(UnicodeToUtf8Iconv(MeterLine(0, 5)), "      5  ||");
}

// ==== The runner over the scripted backend ===================================

class ScriptedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtest::LoadSettings(dir_,
                          runtest::Ini("[Audio]\nInDevice = ALSA:mic\nOutDevice = ALSA:spk\n"
                                       "InSampleRate = 8000\nOutSampleRate = 8000\n"),
                          setup_);
  }
  void Make(TZUVRunSeams seams = TZUVRunSeams()) {
    run_ = TZUVRun::CreateLogOnly(setup_, log_.File(), 0, std::string(), std::move(seams));
  }
  std::string Out() {
    run_->LogFlush();
    return log_.Text();
  }

  TempDir dir_;
  TZUVSetupData setup_;
  runtest::LogFile log_{dir_};
  pascript::PaScriptBackend pa_;
  std::unique_ptr<TZUVRun> run_;
};

TEST_F(ScriptedRun, WithoutOutputDevicesOnlyTheInputBlockIsListed) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 2, 0);
  pa_.AddDevice(alsa, "Mikrofon \xC3\xB6", 1, 0);  // "ö" in UTF-8, as the library names it
  TZUVPaBackendInstall use(pa_);
  Make();
  // A console whose charset has no "ö" in one byte of UTF-8.
  run_->SetLogCharset(u"ISO-8859-1");
  run_->AudioConfigList();
  EXPECT_EQ(Out(), Lines({"#", "#", "[INPUT_AUDIO_DEVICES_LIST]", "InDevice=ALSA:mic",
                          "InDevice=ALSA:Mikrofon \xC3\xB6", "#"}));
  // The plain listing goes through the console's charset.
  run_->ListAudioDevices();
  EXPECT_EQ(Out().substr(Out().find("[AUDIO INPUT")),
            Lines({"[AUDIO INPUT DEVICES]", "ALSA:mic", "ALSA:Mikrofon \xF6", "",
                   "[AUDIO OUTPUT DEVICES]"}));
}

TEST_F(ScriptedRun, TheRateCheckOpensOneShortStreamPerRateAndListsThoseThatOpen) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 1, 0);
  const int spk = pa_.AddDevice(alsa, "spk", 0, 2);
  TZUVPaBackendInstall use(pa_);
  Make();
  // The first three input rates are refused.
  pa_.SetResult(pascript::PaCall::Open, paInvalidSampleRate, 3);
  run_->CheckRates(u"ALSA:mic", u"ALSA:spk");
  std::vector<std::string> want = {"Input sample rates for: ALSA:mic"};
  for (size_t i = 3; i < 17; ++i) want.push_back(kRates[i]);
  want.push_back("Output sample rates for: ALSA:spk");
  for (const char* r : kRates) want.push_back(r);
  EXPECT_EQ(Out(), Lines(want));

  // Every stream that opened: one direction, one 16-bit channel, latency 0,
  // 40 ms a buffer, no flags; each closed at once.
  const std::vector<pascript::StreamRecord> streams = pa_.Streams();
  ASSERT_EQ(streams.size(), 31u);
  const int32_t rates[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                           24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};
  for (size_t i = 0; i < streams.size(); ++i) {
    const pascript::StreamRecord& s = streams[i];
    const bool input = i < 14;
    const int32_t rate = rates[input ? i + 3 : i - 14];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.hasInput, input);
    EXPECT_EQ(s.hasOutput, !input);
    const PaStreamParameters& p = input ? s.input : s.output;
    EXPECT_EQ(p.device, input ? 0 : spk);
    EXPECT_EQ(p.channelCount, 1);
    EXPECT_EQ(p.sampleFormat, paInt16);
    EXPECT_EQ(p.suggestedLatency, 0.0);
    EXPECT_EQ(s.sampleRate, rate);
    EXPECT_EQ(s.framesPerBuffer, static_cast<unsigned long>(rate / 25));
    EXPECT_EQ(s.flags, paNoFlag);
    EXPECT_FALSE(s.started);
    EXPECT_TRUE(s.closed);
  }
}

TEST_F(ScriptedRun, AnUnknownDeviceGivesBothNotFoundLinesAndNoRate) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 1, 1);
  TZUVPaBackendInstall use(pa_);
  Make();
  run_->CheckRates(u"ALSA:nothere", u"ALSA:nothere");
  EXPECT_EQ(Out(), Lines({"ERROR: Input audio device not found: ALSA:nothere",
                          "ERROR: Output audio device not found: ALSA:nothere"}));
  EXPECT_EQ(run_->ExitCode, 3);
  EXPECT_TRUE(pa_.Streams().empty());
}

TEST_F(ScriptedRun, NoDeviceToCheckIsAnErrorToo) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 1, 1);
  TZUVPaBackendInstall use(pa_);
  Make();
  run_->CheckRates(u"", u"");
  EXPECT_EQ(Out(), Lines({"ERROR: No audio input (capture) device specified.",
                          "ERROR: No audio output (playback) device specified"}));
  EXPECT_EQ(run_->ExitCode, 3);
  EXPECT_TRUE(pa_.Streams().empty());
}

// The timing runs the audio thread beside the runner's thread.
class ScriptedRunThreaded : public ScriptedRun {};

TEST_F(ScriptedRunThreaded, TheTimingShowsEachDirectionsTimesAndLatencies) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 1, 0, 44100.0, 0.0114, 0.0456);
  pa_.AddDevice(alsa, "spk", 0, 1, 44100.0, 0.0226, 0.0904);
  pa_.SetStreamLatency(0.1234, 0.0676);
  pa_.SetPacing(pascript::Pacing::DeviceClock);
  // The capture stream takes 300 ms to start.
  pa_.SetDelay(pascript::PaCall::Start, Millis(300), 1);
  TZUVPaBackendInstall use(pa_);
  Make();
  run_->AudioSpeedConfig(setup_.Audio, setup_.System);
  EXPECT_EQ(run_->ExitCode, -1);
  const std::vector<std::string> lines = SplitLines(Out());
  const std::vector<std::string> want = {
      "Audio engine init time (ms): #",
      "Audio engine reinit time (ms): #",
      "Capture device name: ALSA:mic",
      " Capture start time (ms): #",
      " Capture stop time (ms): #",
      " Capture device default capture low latency (ms): 11",
      " Capture device default capture high latency (ms): 46",
      " Capture stream latency (ms): 123",
      "Playback device name: ALSA:spk",
      " Playback start time (ms): #",
      " Playback stop time (ms): #",
      " Playback device default playback low latency (ms): 23",
      " Playback device default playback high latency (ms): 90",
      " Playback stream latency (ms): 68",
  };
  ASSERT_EQ(lines.size(), want.size()) << Out();
  for (size_t i = 0; i < want.size(); ++i) {
    std::vector<int64_t> numbers;
    ASSERT_TRUE(MatchLine(lines[i], want[i], &numbers)) << lines[i];
    if (i == 3) {
      ASSERT_EQ(numbers.size(), 1u);
      EXPECT_GE(numbers[0], 300);
    }
  }
  // Capture in the background mode, then playback; each stream closed.
  const std::vector<pascript::StreamRecord> streams = pa_.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].hasInput);
  EXPECT_TRUE(streams[1].hasOutput);
  EXPECT_TRUE(streams[0].closed);
  EXPECT_TRUE(streams[1].closed);
}

TEST_F(ScriptedRunThreaded, AThreadStuckInTheDeviceIsLeftWithItsPool) {
  // No capture device (no capture lines), and a playback device whose
  // stream never comes back from its abort: the thread sticks in the stop.
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "line-in", 1, 0);
  pa_.AddDevice(alsa, "spk", 0, 1);
  pa_.SetPacing(pascript::Pacing::DeviceClock);
  pa_.Hold(pascript::PaCall::Abort);
  TZUVPaBackendInstall use(pa_);
  Make();
  const int32_t parked = TZUVAudioPA::ParkedCount();
  const auto start = SteadyClock::now();
  run_->AudioSpeedConfig(setup_.Audio, setup_.System);
  const auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
  EXPECT_EQ(run_->ExitCode, 3);
  // The stop request's time-out, then 2 s for the end.
  EXPECT_GE(took, 3900);
  EXPECT_LT(took, 6000);
  const std::vector<std::string> want = {
      "Audio engine init time (ms): #",
      "Audio engine reinit time (ms): #",
      "ERROR: Input (capture) audio device not found: ALSA:mic",
      "ERROR: HW_STOP_PLAY: timeout: #",
      "Playback device name: ALSA:spk",
      " Playback start time (ms): #",
      " Playback stop time (ms): #",
      " Playback device default playback low latency (ms): #",
      " Playback device default playback high latency (ms): #",
      " Playback stream latency (ms): #",
      "ERROR: Audio thread did not stop in time",
  };
  const std::vector<std::string> lines = SplitLines(Out());
  ASSERT_EQ(lines.size(), want.size()) << Out();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(MatchLine(lines[i], want[i])) << lines[i];
  }
  EXPECT_EQ(TZUVAudioPA::ParkedCount(), parked + 1);
  // The device answers again: the parked thread ends by itself, and
  // nothing more is written.
  pa_.Release(pascript::PaCall::Abort);
  EXPECT_TRUE(TZUVAudioPA::WaitParkedFinished(5000));
  EXPECT_EQ(Out(), Lines(lines));
}

TEST_F(ScriptedRunThreaded, TheTimingWaitsForTheThreadsStartFiveSeconds) {
  const int alsa = pa_.AddHostApi("ALSA", paALSA);
  pa_.AddDevice(alsa, "mic", 1, 1);
  TZUVPaBackendInstall use(pa_);
  TZUVRunSeams seams;
  seams.SpeedTestAudio.StartThread = false;  // a thread that never runs
  Make(std::move(seams));
  const auto start = SteadyClock::now();
  run_->AudioSpeedConfig(setup_.Audio, setup_.System);
  const auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
  EXPECT_GE(took, 5000);
  EXPECT_LT(took, 7000);
  EXPECT_EQ(run_->ExitCode, 3);
  const std::vector<std::string> lines = SplitLines(Out());
  ASSERT_EQ(lines.size(), 3u) << Out();
  EXPECT_EQ(lines[2], "ERROR: Audio thread did not start in time");
  EXPECT_TRUE(pa_.Streams().empty());
}

// ==== The executable over the ALSA test devices ==============================

// A test directory with the ALSA devices (one more, named with a non-ASCII
// letter), a configuration file of [Audio] values, and the environment the
// program gets.
class AudioExe : public ::testing::Test {
 protected:
  explicit AudioExe(int paced_rate = 16000) : alsa_(dir_.path(), paced_rate) {
    std::string conf = testsupport::ReadFile(alsa_.ConfigPath());
    conf += "pcm.\"zuv\xC3\xB6l\" { type null }\n";
    testsupport::WriteFile(alsa_.ConfigPath(), conf);
  }

  std::string Config(const std::string& in, const std::string& out) {
    const std::string path = dir_.File("zuv.cfg");
    testsupport::WriteFile(path, "[System]\nWriteDir=" + dir_.path() + "\n[Audio]\nInDevice=" + in +
                                     "\nOutDevice=" + out +
                                     "\nInSampleRate=8000\nOutSampleRate=8000\n");
    return path;
  }
  ChildOptions Options(const std::string& lang = "C.UTF-8") const {
    ChildOptions o = testsupport::DefaultChildOptions();
    for (std::string& e : o.env) {
      if (e.rfind("LANG=", 0) == 0) e = "LANG=" + lang;
    }
    o.env.push_back("ALSA_CONFIG_PATH=" + alsa_.ConfigPath());
    return o;
  }
  ChildResult Run(const std::vector<std::string>& words, const ChildOptions& options) {
    std::vector<std::string> argv = {testsupport::ZuvConsolePath()};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess child(argv, options);
    ChildResult r = child.Finish(testsupport::BuildBound(Millis(30000)));
    EXPECT_TRUE(r.exited);
    // The sound library's messages never reach the console.
    EXPECT_EQ(r.out.find("ALSA lib"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    return r;
  }

  TempDir dir_;
  AlsaTestDevices alsa_;
};

TEST_F(AudioExe, TheListingsNameTheTestDevices) {
  // Latin-1 on the console: the plain listings are written in it, the
  // configuration lines in UTF-8.
  const ChildOptions latin1 = Options("de_DE.ISO-8859-1");
  const std::vector<std::string> names = {"ALSA:zuvnull",  "ALSA:zuvplay",  "ALSA:zuvcap",
                                          "ALSA:zuvpaced", "ALSA:zuv\xF6l", "ALSA:default"};
  std::vector<std::string> audio = {"[AUDIO INPUT DEVICES]"};
  audio.insert(audio.end(), names.begin(), names.end());
  audio.push_back("");
  audio.push_back("[AUDIO OUTPUT DEVICES]");
  audio.insert(audio.end(), names.begin(), names.end());
  std::vector<std::string> config;
  for (const char* dir : {"INPUT", "OUTPUT"}) {
    config.push_back("#");
    config.push_back("#");
    config.push_back(std::string("[") + dir + "_AUDIO_DEVICES_LIST]");
    for (std::string name : names) {
      if (name == "ALSA:zuv\xF6l") name = "ALSA:zuv\xC3\xB6l";
      config.push_back((dir[0] == 'I' ? "InDevice=" : "OutDevice=") + name);
    }
    config.push_back("#");
  }
  const struct {
    const char* command;
    std::string out;
  } cases[] = {
      {"audio", Lines(audio)},      {"inaudio", Lines(names)},      {"outaudio", Lines(names)},
      {"inputaudio", Lines(names)}, {"audioconfig", Lines(config)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ChildResult r = Run({c.command}, latin1);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(AudioExe, TheRateCheckListsEveryRateOfAKnownDevice) {
  std::vector<std::string> both = {"Input sample rates for: ALSA:zuvnull"};
  for (const char* r : kRates) both.push_back(r);
  both.push_back("Output sample rates for: ALSA:zuvnull");
  for (const char* r : kRates) both.push_back(r);
  ChildResult r = Run({"checkrate", "ALSA:zuvnull"}, Options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Lines(both));

  r = Run({"checkrate", "ALSA:nothere"}, Options());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, Lines({"ERROR: Input audio device not found: ALSA:nothere",
                          "ERROR: Output audio device not found: ALSA:nothere"}));

  // The configured devices: capture from the file device, playback into
  // the other.
  std::vector<std::string> configured = {"Input sample rates for: ALSA:zuvcap"};
  for (const char* rate : kRates) configured.push_back(rate);
  configured.push_back("Output sample rates for: ALSA:zuvplay");
  for (const char* rate : kRates) configured.push_back(rate);
  r = Run({"checkrateconfig", Config("ALSA:zuvcap", "ALSA:zuvplay")}, Options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Lines(configured));

  // A configuration without devices has nothing to check: said, and no
  // success.
  r = Run({"checkrateconfig", Config("", "")}, Options());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, Lines({"ERROR: No audio input (capture) device specified.",
                          "ERROR: No audio output (playback) device specified"}));
}

// The timing lines of a direction, as patterns.
std::vector<std::string> TimingLines(const std::string& direction, const std::string& lower,
                                     const std::string& device) {
  return {direction + " device name: " + device,
          " " + direction + " start time (ms): #",
          " " + direction + " stop time (ms): #",
          " " + direction + " device default " + lower + " low latency (ms): #",
          " " + direction + " device default " + lower + " high latency (ms): #",
          " " + direction + " stream latency (ms): #"};
}

void ExpectLines(const std::string& out, const std::vector<std::string>& patterns) {
  const std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), patterns.size()) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(MatchLine(lines[i], patterns[i])) << i << ": " << lines[i];
  }
}

TEST_F(AudioExe, TheTimingCommandMeasuresBothDirections) {
  const ChildResult r = Run({"audiospeedconfig", Config("ALSA:zuvcap", "ALSA:zuvplay")}, Options());
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> want = {"Audio engine init time (ms): #",
                                   "Audio engine reinit time (ms): #"};
  // The file device delivers at CPU speed: when the capture ran far enough
  // ahead before its stop, the thread paced it and said so, once.
  const std::string paced =
      "WARNING: Input (capture) audio device runs faster than real time, paced by the system "
      "clock: ALSA:zuvcap";
  if (r.out.find(paced) != std::string::npos) want.push_back(paced);
  for (const std::string& l : TimingLines("Capture", "capture", "ALSA:zuvcap")) want.push_back(l);
  for (const std::string& l : TimingLines("Playback", "playback", "ALSA:zuvplay")) {
    want.push_back(l);
  }
  ExpectLines(r.out, want);
}

TEST_F(AudioExe, WithoutCaptureThePlaybackIsStillMeasured) {
  const ChildResult r = Run({"audiospeedcfg", Config("ALSA:nothere", "ALSA:zuvnull")}, Options());
  // The missing capture device is a failure of the command.
  EXPECT_EQ(r.exit_code, 3);
  std::vector<std::string> want = {"Audio engine init time (ms): #",
                                   "Audio engine reinit time (ms): #",
                                   "ERROR: Input (capture) audio device not found: ALSA:nothere"};
  for (const std::string& l : TimingLines("Playback", "playback", "ALSA:zuvnull")) {
    want.push_back(l);
  }
  ExpectLines(r.out, want);
}

TEST_F(AudioExe, TheTimingWithoutDevicesFails) {
  const ChildResult r = Run({"audiospeedconfig", Config("", "")}, Options());
  EXPECT_EQ(r.exit_code, 3);
  ExpectLines(r.out, {"Audio engine init time (ms): #", "Audio engine reinit time (ms): #",
                      "ERROR: No audio input (capture) device specified.",
                      "ERROR: No audio output (playback) device specified"});
}

// The paced device drains 1000 bytes a second (1/16 of real time at 8000
// Hz): its sink outlives the playback by seconds, so the test stops it
// while the stream still writes to it whenever the stop lands.
class AudioExeHungDevice : public AudioExe {
 protected:
  // The sink stops itself as soon as it has started (rate 0), so the
  // program cannot finish its playback first, however loaded the machine.
  AudioExeHungDevice() : AudioExe(0) {}
};

TEST_F(AudioExeHungDevice, ADeviceThatStopsAnsweringEndsTheTimingWithThree) {
  std::vector<std::string> argv = {testsupport::ZuvConsolePath(), "audiospeedconfig",
                                   Config("ALSA:zuvcap", "ALSA:zuvpaced")};
  ChildProcess child(argv, Options());
  // The sink starts with the playback stream's first write and stops.
  const int sink = alsa_.WaitPacedSinkPid(Millis(10000));
  ASSERT_GT(sink, 0);
  const auto stopped = SteadyClock::now();
  // The sink keeps the program's standard output open: wait for the
  // program's own end, then let the sink go.
  const bool ended = testsupport::WaitUntil([&] { return !child.Running(); }, Millis(10000));
  const auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - stopped).count();
  ::kill(sink, SIGCONT);
  ::kill(sink, SIGTERM);
  ASSERT_TRUE(ended);
  EXPECT_LT(took, 10000);
  const ChildResult r = child.Finish(Millis(10000));
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR: Audio thread did not stop in time") << r.out;
  // The stop request timed out on the way, and playback had worked.
  EXPECT_NE(r.out.find("ERROR: HW_STOP_PLAY: timeout: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Playback device name: ALSA:zuvpaced\n"), std::string::npos) << r.out;
}

// ---- The level meters.

// Reads what a child writes to a pipe of the test's, with a bound.
class PipeReader {
 public:
  PipeReader() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~PipeReader() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int WriteEnd() const { return fds_[1]; }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads until the writers have closed the pipe; false after the bound.
  bool ReadToEnd(Millis bound) {
    bool ended = false;
    ReadUntil([&ended](const std::string&) { return ended; }, bound, &ended);
    return ended;
  }
  // Reads until pred holds for the text read so far or the pipe ends.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, Millis bound,
                 bool* ended = nullptr) {
    const auto until = SteadyClock::now() + bound;
    while (!pred(text_)) {
      const auto left = std::chrono::duration_cast<Millis>(until - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) {
        if (ended != nullptr) *ended = true;
        return pred(text_);
      }
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Text() const { return text_; }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

TEST_F(AudioExe, TheMetersShowLevelsUntilSigintAndEndWithZero) {
  // No such capture device: the audio thread keeps the engine's time with
  // level-0 reports, a paced source of meter lines.
  const std::string cfg = Config("ALSA:nothere", "ALSA:zuvnull");
  const std::string dots = "      0  |..........|";
  for (const char* command : {"audiolevel", "audiolevelgain", "serverlevel"}) {
    SCOPED_TRACE(command);
    PipeReader out;
    ChildOptions options = Options();
    options.inherit.push_back({out.WriteEnd(), 1});
    ChildProcess child({testsupport::ZuvConsolePath(), "-w", "10", command, cfg}, options);
    out.CloseWriteEnd();
    auto meter_lines = [&dots](const std::string& text) {
      int n = 0;
      for (const std::string& l : SplitLines(text)) n += l == dots ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(
        out.ReadUntil([&](const std::string& t) { return meter_lines(t) >= 3; }, Millis(10000)))
        << out.Text();
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    EXPECT_TRUE(out.ReadToEnd(Millis(10000)));
    const ChildResult r = child.Finish(Millis(10000));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << out.Text();
    // Meter lines, and the engine's stamped lines (the missing device).
    for (const std::string& l : SplitLines(out.Text())) {
      if (l == dots) continue;
      EXPECT_TRUE(runtest::HasStamp(l)) << l;
    }
    EXPECT_NE(out.Text().find("Input (capture) audio device not found: ALSA:nothere"),
              std::string::npos)
        << out.Text();
  }
}

}  // namespace
