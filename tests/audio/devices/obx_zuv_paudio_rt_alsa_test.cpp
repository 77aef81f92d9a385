// The device layer and the stream wrappers over real PortAudio and ALSA,
// with the test devices of tests/support/alsa (null and file plugins): the
// lists, the library's start-up chatter kept off standard error, streams of
// the audio thread's geometry at every device rate, and a paced device that
// hangs and resumes.
#include "audio/devices/obx_zuv_paudio_rt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_portaudio.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::AlsaTestDevices;
using testsupport::TempDir;

constexpr int32_t kRates[] = {8000,  10000, 11025, 12000, 15000, 16000, 18000, 20000, 22050,
                              24000, 25000, 30000, 32000, 36000, 40000, 44100, 48000};

bool Contains(const std::vector<std::u16string>& list, const std::u16string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(ZuvAudioRTAlsa, ListsTheTestDevices) {
  TempDir dir;
  AlsaTestDevices alsa(dir.path());
  TZUVAudioRT rt;
  for (const char16_t* name :
       {u"ALSA:zuvnull", u"ALSA:zuvplay", u"ALSA:zuvcap", u"ALSA:zuvpaced", u"ALSA:default"}) {
    EXPECT_TRUE(Contains(rt.InputNames(), name));
    EXPECT_TRUE(Contains(rt.OutputNames(), name));
    EXPECT_GE(rt.ResolveInputDevice(name), 0);
    EXPECT_EQ(rt.ResolveInputDevice(name), rt.ResolveOutputDevice(name));
  }
  for (const TZUVAudioDevice& d : rt.InputDevices()) EXPECT_EQ(d.HostApiName, u"ALSA");
  const int32_t cap = rt.ResolveInputDevice(u"ALSA:zuvcap");
  const PaDeviceInfo& info = GetPaDeviceInfo(cap);
  EXPECT_EQ(info.maxInputChannels, 128);
  EXPECT_EQ(info.maxOutputChannels, 128);
  EXPECT_EQ(info.defaultSampleRate, 44100);
}

// Reads what a pipe on descriptor 2 received while f ran.
std::string CaptureStderr(const std::function<void()>& f) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
  dup2(fds[1], 2);
  f();
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return got;
}

TEST(ZuvAudioRTAlsa, StartupChatterStaysOffStderr) {
  TempDir dir;
  AlsaTestDevices alsa(dir.path());
  // The library does talk while it starts ...
  const std::string log = dir.File("pa.log");
  {
    TZUVAudioRT rt(log);
    EXPECT_GT(rt.OutputCount(), 0);
  }
  EXPECT_NE(testsupport::ReadFile(log).find("Cannot connect to server"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ... but none of it reaches descriptor 2.
  EXPECT_EQ(CaptureStderr([] {
              TZUVAudioRT rt;
              EXPECT_GT(rt.InputCount(), 0);
            }),
            "");
  // A file that cannot be made leaves descriptor 2 where it was.
  const std::string odd = CaptureStderr([&] { TZUVAudioRT rt(dir.File("no/such/dir/pa.log")); });
  EXPECT_NE(odd.find("Cannot connect to server"), std::string::npos);
}

// One stream of the audio thread's geometry: factor x (rate div 25) frames
// per buffer, 16-bit mono, clipping and dithering off, factor x 80 ms of
// suggested latency.
PaStream* OpenGeometry(int32_t device, bool input, int32_t rate, int32_t factor) {
  const PaStreamParameters p{device, 1, paInt16, factor * 0.08, nullptr};
  PaStream* stream = nullptr;
  OpenPaStream(stream, input ? &p : nullptr, input ? nullptr : &p, rate,
               static_cast<unsigned long>(factor * (rate / 25)), paClipOff | paDitherOff);
  return stream;
}

TEST(ZuvAudioRTAlsa, StreamsOfEveryRateMoveOneBuffer) {
  TempDir dir;
  AlsaTestDevices alsa(dir.path());
  // The capture file: a sweep, padded with silence far beyond one buffer.
  ASSERT_TRUE(testsupport::SoxRaw(alsa.InFile(), 48000,
                                  {"synth", "0.25", "sine", "300-3000", "vol", "0.5", "pad", "0",
                                   "1"}));
  const std::vector<int16_t> source = testsupport::ReadRawSamples(alsa.InFile());
  ASSERT_GT(source.size(), 9600u);
  TZUVAudioRT rt;
  const int32_t cap = rt.ResolveInputDevice(u"ALSA:zuvcap");
  const int32_t play = rt.ResolveOutputDevice(u"ALSA:zuvplay");
  ASSERT_GE(cap, 0);
  ASSERT_GE(play, 0);
  TZUVPaBackend& pa = PaBackend();

  for (int32_t rate : kRates) {
    for (int32_t factor : {1, 5}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, factor " << factor);
      const size_t frames = static_cast<size_t>(factor * (rate / 25));

      PaStream* in = OpenGeometry(cap, true, rate, factor);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(GetPaStreamInfo(in).sampleRate, rate);
      StartPaStream(in);
      std::vector<int16_t> got(frames, 0x5555);
      EXPECT_EQ(pa.ReadStream(in, got.data(), frames), paNoError);
      EXPECT_EQ(pa.StopStream(in), paNoError);
      EXPECT_EQ(pa.CloseStream(in), paNoError);
      // The file's samples from its start, as they are.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));

      PaStream* out = OpenGeometry(play, false, rate, factor);
      ASSERT_NE(out, nullptr);
      StartPaStream(out);
      std::vector<int16_t> sent(source.begin() + 100, source.begin() + 100 + frames);
      EXPECT_EQ(pa.WriteStream(out, sent.data(), frames), paNoError);
      EXPECT_EQ(pa.StopStream(out), paNoError);
      EXPECT_EQ(pa.CloseStream(out), paNoError);
      EXPECT_EQ(testsupport::ReadRawSamples(alsa.OutFile()), sent);
    }
  }
}

// The thread's scheduling state from /proc ('S' while it sleeps in a call).
char ThreadState(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

TEST(ZuvAudioRTAlsa, PacedDeviceHangsWhileItsSinkIsStopped) {
  TempDir dir;
  // Ten times real time for 8000-Hz mono: four seconds of audio drain in
  // about 0.4 s once the sink runs.
  AlsaTestDevices alsa(dir.path(), 160000);
  TZUVAudioRT rt;
  const int32_t paced = rt.ResolveOutputDevice(u"ALSA:zuvpaced");
  ASSERT_GE(paced, 0);
  TZUVPaBackend& pa = PaBackend();
  PaStream* out = OpenGeometry(paced, false, 8000, 1);
  ASSERT_NE(out, nullptr);
  StartPaStream(out);
  std::vector<int16_t> block(320, 1000);
  ASSERT_EQ(pa.WriteStream(out, block.data(), 320), paNoError);
  const int sink = alsa.WaitPacedSinkPid(std::chrono::milliseconds(5000));
  ASSERT_GT(sink, 0);

  // Whatever fails below, the sink runs again before the stream is closed
  // (closing waits for it to drain).
  struct Resume {
    int pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{sink};
  ASSERT_EQ(kill(sink, SIGSTOP), 0);
  std::atomic<long> tid{0};
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    tid = static_cast<long>(syscall(SYS_gettid));
    for (int i = 0; i < 100; ++i) {  // 4 s: far beyond the pipe and ALSA's buffer
      if (pa.WriteStream(out, block.data(), 320) != paNoError) break;
      ++written;
    }
    done = true;
  });
  // The writer ends up asleep in a write that cannot finish while the sink
  // is stopped.
  const bool asleep = testsupport::WaitUntil([&] {
    return tid != 0 && ThreadState(tid) == 'S';
  });
  EXPECT_TRUE(asleep);
  EXPECT_FALSE(done);
  EXPECT_LT(written, 100);
  EXPECT_EQ(kill(sink, SIGCONT), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }));
  writer.join();
  EXPECT_EQ(written, 100);
  EXPECT_EQ(pa.StopStream(out), paNoError);
  EXPECT_EQ(pa.CloseStream(out), paNoError);
}

std::pair<dev_t, ino_t> StderrIdentity() {
  struct stat st {};
  fstat(2, &st);
  return {st.st_dev, st.st_ino};
}

TEST(StderrGuardThreaded, TwoRealDeviceLayersAtOnce) {
  TempDir dir;
  AlsaTestDevices alsa(dir.path());
  const auto before = StderrIdentity();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 3; ++i) {
        TZUVAudioRT rt;
        EXPECT_GT(rt.OutputCount(), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(StderrIdentity(), before);
}

}  // namespace
