// The sound player on the real pool (750 blocks of 7696 bytes), real files,
// the built-in sounds, libgsm and libsamplerate: service sounds from files,
// overrides and built-ins with their log lines, queued external files, the
// one OnPlayFinished of every sequence, stop and replacement, a stop that
// meets a read that blocks, names the system cannot take, the output ring's
// marks and the pool guard, and the pool's blocks all accounted for.
#include "audio/player/obx_zuv_sound_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave/obx_zuv_filestream.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/audio/wave/wave_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FmtPcm;
using testsupport::Le16;
using testsupport::WaitUntil;
using testsupport::WavFile;

constexpr int32_t kPoolBlocks = 750;
// The output ring of 75 in 4 parts: 75/4 = 18.75 and 3 x 75/4 = 56.25,
// rounded to the nearest.
constexpr int32_t kLowMark = 19;
constexpr int32_t kHighMark = 56;

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Mono 16-bit PCM at rate: sample i is value(i).
template <typename F>
std::string Pcm16(int32_t samples, F value, uint32_t rate = 8000) {
  std::string data;
  for (int32_t i = 0; i < samples; ++i) data += Le16(static_cast<uint16_t>(value(i)));
  return WavFile(FmtPcm(1, 1, rate, 16), data);
}

// A file of n whole 40-ms blocks, every sample of block k being k + 1.
std::string BlocksFile(int32_t n) {
  return Pcm16(n * 320, [](int32_t i) { return i / 320 + 1; });
}

struct Event {
  std::string Kind;  // "started", "ready", "finished", "log", "service"
  std::u16string Text;
  int Sound = -1;
  Clock::time_point At;
};

// What a test wants of the files the player opens (by system name).
struct FileScript {
  bool FailOpen = false;
  int64_t FailReadAt = -1;   // the first read starting at or after this offset raises
  int64_t BlockReadAt = -1;  // the first read starting at or after this offset blocks
};

// The shared state of the blocking read.
struct ReadGate {
  std::mutex Lock;
  std::condition_variable Cv;
  bool Entered = false;
  bool Released = false;
  bool Returned = false;
};

// A real file that fails or blocks a read as scripted.
class SeamStream : public TStream {
 public:
  SeamStream(const std::string& name, const FileScript& script, ReadGate& gate)
      : inner_(name, fmOpenRead), script_(script), gate_(gate) {}
  int32_t Read(void* buffer, int32_t count) override {
    const int64_t at = inner_.Position();
    if (!failed_ && script_.FailReadAt >= 0 && at >= script_.FailReadAt) {
      failed_ = true;
      throw EFileException("Error [5] of reading file (test)");
    }
    if (!blocked_ && script_.BlockReadAt >= 0 && at >= script_.BlockReadAt) {
      blocked_ = true;
      std::unique_lock<std::mutex> hold(gate_.Lock);
      gate_.Entered = true;
      gate_.Cv.notify_all();
      // Bounded, so a failing test never hangs.
      gate_.Cv.wait_for(hold, std::chrono::seconds(20), [&] { return gate_.Released; });
      gate_.Returned = true;
    }
    return inner_.Read(buffer, count);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }

 private:
  TZUVFileStream inner_;
  FileScript script_;
  ReadGate& gate_;
  bool failed_ = false;
  bool blocked_ = false;
};

class PlayerRig {
 public:
  PlayerRig() : pool(BlockSizeForRate(48000), kPoolBlocks) {
    system.BaseDir = U16(dir.path());
    system.AudioFilesConvert = true;
    mkdir(dir.File("sounds").c_str(), 0700);
  }
  ~PlayerRig() {
    player.reset();
    for (void* b : held) pool.FreeList.Put(b);
  }

  TZUVSoundReader& Make() {
    TZUVSoundReaderEvents e;
    e.OnExternalFileStarted = [this] { Note("started"); };
    e.OnBlocksReady = [this] { Note("ready"); };
    e.OnPlayFinished = [this] { Note("finished"); };
    e.OnLog = [this](const std::u16string& t) { Note("log", t); };
    e.OnServiceSoundStarted = [this](TZUVServiceSound s) { Note("service", u"", s); };
    TZUVSoundReaderSeams seams;
    seams.OpenFile = [this](const std::string& name) -> std::unique_ptr<TStream> {
      FileScript s;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = scripts.find(name);
        if (it != scripts.end()) s = it->second;
      }
      if (s.FailOpen) throw EFileExceptionOpenError("cannot open (test)");
      return std::make_unique<SeamStream>(name, s, gate);
    };
    seams.OnWait = [this](int32_t ms) {
      std::lock_guard<std::mutex> hold(lock_);
      waits_.push_back(ms);
    };
    player = std::make_unique<TZUVSoundReader>(pool, system, sounds, e, seams);
    return *player;
  }
  TZUVSoundReader& P() { return *player; }

  // A file in the sounds directory; its full path.
  std::string SoundFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.File("sounds/" + name);
    testsupport::WriteFile(path, bytes);
    return path;
  }
  std::string File(const std::string& name, const std::string& bytes) {
    testsupport::WriteFile(dir.File(name), bytes);
    return dir.File(name);
  }
  void Script(const std::string& path, FileScript s) {
    std::lock_guard<std::mutex> hold(lock_);
    scripts[path] = s;
  }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  int Count(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const Event& e) { return e.Kind == kind; }));
  }
  std::vector<std::u16string> Logs() const {
    std::vector<std::u16string> out;
    for (const Event& e : Events()) {
      if (e.Kind == "log") out.push_back(e.Text);
    }
    return out;
  }
  std::vector<int32_t> Waits() const {
    std::lock_guard<std::mutex> hold(lock_);
    return waits_;
  }
  size_t WaitCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return waits_.size();
  }

  // Takes every block of the output ring, keeps a copy of its samples and
  // gives it back to the pool.
  void TakeAll() {
    void* b[16];
    int32_t n;
    while ((n = player->TakeBlocks(b, 16)) > 0) {
      for (int32_t i = 0; i < n; ++i) {
        const float* f = static_cast<const float*>(b[i]);
        blocks.emplace_back(f, f + 320);
      }
      pool.FreeList.PutArray(b, n);
    }
  }
  // Drains the output until the n-th OnPlayFinished, then what is left.
  bool DrainUntilFinished(int n) {
    const bool ok = WaitUntil([&] {
      TakeAll();
      return Count("finished") >= n;
    });
    TakeAll();
    return ok;
  }
  // Holds n blocks of the pool (the engine's share).
  void Hold(int32_t n) {
    std::vector<void*> b(static_cast<size_t>(n));
    const int32_t got = pool.FreeList.GetArray(b.data(), n);
    ASSERT_EQ(got, n);
    held.insert(held.end(), b.begin(), b.end());
  }
  void ReleaseHeld(int32_t n) {
    for (int32_t i = 0; i < n && !held.empty(); ++i) {
      pool.FreeList.Put(held.back());
      held.pop_back();
    }
  }
  // Every block is free, in the output ring or held by the test. Called
  // after a StopSound (no pass holds blocks then).
  void ExpectConserved() {
    EXPECT_EQ(pool.FreeList.Count() + player->BlockCount() + static_cast<int32_t>(held.size()),
              kPoolBlocks);
  }

  testsupport::TempDir dir;
  TObxPoolBuffers pool;
  TZUVSystemParameters system;
  TZUVSoundsParams sounds;
  std::map<std::string, FileScript> scripts;
  ReadGate gate;
  std::vector<void*> held;
  std::vector<std::vector<float>> blocks;
  std::unique_ptr<TZUVSoundReader> player;

 private:
  void Note(const std::string& kind, const std::u16string& text = u"", int sound = -1) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(Event{kind, text, sound, Clock::now()});
  }
  mutable std::mutex lock_;
  std::vector<Event> events_;
  std::vector<int32_t> waits_;
};

std::u16string UseInternal(const std::u16string& text) {
  return text + u": use [INTERNAL]";
}

// ==== Service sounds ===========================================================

TEST(SoundPlayer, EveryServiceSoundPlaysItsBuiltInSound) {
  // In TZUVServiceSound order: courtesy 6 blocks, begin 10, alert 30.
  const int expected[11] = {6, 6, 6, 30, 30, 10, 30, 10, 10, 6, 30};
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  for (int s = 0; s < 11; ++s) {
    SCOPED_TRACE(s);
    rig.blocks.clear();
    p.PlayServiceSound(static_cast<TZUVServiceSound>(s), false);
    ASSERT_TRUE(rig.DrainUntilFinished(s + 1));
    EXPECT_EQ(static_cast<int>(rig.blocks.size()), expected[s]);
    EXPECT_TRUE(p.SoundFilePath(static_cast<TZUVServiceSound>(s)).empty());
    // The built-ins are tones of moderate level: sound, no clipping.
    float peak = 0;
    for (const auto& b : rig.blocks) {
      for (float v : b) peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 1000.0f);
    EXPECT_LT(peak, 32768.0f);
  }
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 11);
  EXPECT_EQ(rig.Count("service"), 11);
  EXPECT_TRUE(rig.Logs().empty());
  EXPECT_EQ(p.State(), srs_Idle);
}

TEST(SoundPlayer, AConfiguredFilePlaysWithItsSamplesTheGainAndAPaddedLastBlock) {
  PlayerRig rig;
  // 700 samples: two whole blocks and 60 samples.
  rig.SoundFile("courtesy.wav", Pcm16(700, [](int32_t i) { return i * 10 - 3000; }));
  rig.sounds.SoundFileNames[csnd_Courtesy] = u" courtesy.wav ";
  rig.sounds.ReaderGainK = 0.5f;
  TZUVSoundReader& p = rig.Make();
  p.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  ASSERT_EQ(rig.blocks.size(), 3u);
  for (int32_t i = 0; i < 960; ++i) {
    const float want = i < 700 ? 0.5f * static_cast<float>(i * 10 - 3000) : 0.0f;
    ASSERT_EQ(rig.blocks[static_cast<size_t>(i / 320)][static_cast<size_t>(i % 320)], want) << i;
  }
  EXPECT_EQ(p.SoundFilePath(csnd_Courtesy), U16(rig.dir.File("sounds/courtesy.wav")));
  EXPECT_TRUE(rig.Logs().empty());
  const auto ev = rig.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().Kind, "service");
  EXPECT_EQ(ev.front().Sound, csnd_Courtesy);
  EXPECT_EQ(ev.back().Kind, "finished");
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 1);
}

TEST(SoundPlayer, AMissingFileLogsAndPlaysTheBuiltInUnlessQuiet) {
  PlayerRig rig;
  rig.sounds.SoundFileNames[csnd_Courtesy] = u"gone.wav";
  TZUVSoundReader& p = rig.Make();
  const std::u16string path = U16(rig.dir.File("sounds/gone.wav"));

  p.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 6u);
  EXPECT_EQ(rig.Logs(), std::vector<std::u16string>{u"external file \"" + path +
                                                    u"\" not found: use [INTERNAL]"});
  EXPECT_EQ(rig.Count("service"), 1);
  EXPECT_TRUE(p.SoundFilePath(csnd_Courtesy).empty());

  rig.blocks.clear();
  p.PlayServiceSound(csnd_Courtesy, true);
  ASSERT_TRUE(rig.DrainUntilFinished(2));
  EXPECT_EQ(rig.blocks.size(), 6u);
  EXPECT_EQ(rig.Logs().size(), 1u);
  EXPECT_EQ(rig.Count("service"), 1);
  p.StopSound();
  rig.ExpectConserved();
}

TEST(SoundPlayer, OverridesApplyOnlyToTheirSound) {
  PlayerRig rig;
  rig.SoundFile("roger.wav", BlocksFile(2));
  rig.SoundFile("conn.wav", BlocksFile(3));
  rig.SoundFile("courtesy.wav", BlocksFile(4));
  rig.sounds.SoundFileNames[csnd_Courtesy] = u"courtesy.wav";
  TZUVSoundReader& p = rig.Make();
  p.SetRogerSoundFile(u"roger.wav");
  p.SetConnectSoundFile(u"conn.wav");
  const struct {
    TZUVServiceSound sound;
    size_t blocks;
    const char* file;  // empty: the built-in sound
  } cases[] = {
      {csnd_RadioEOT, 2, "roger.wav"}, {csnd_Courtesy, 4, "courtesy.wav"},
      {csnd_ServerEOT, 6, ""},         {csnd_Connect, 3, "conn.wav"},
      {csnd_RadioBOT, 10, ""},         {csnd_ServerBOT, 10, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sound));
    rig.blocks.clear();
    p.PlayServiceSound(c.sound, false);
    ASSERT_TRUE(rig.DrainUntilFinished(++n));
    EXPECT_EQ(rig.blocks.size(), c.blocks);
    EXPECT_EQ(p.SoundFilePath(c.sound),
              *c.file ? U16(rig.dir.File(std::string("sounds/") + c.file)) : u"");
  }
  // An emptied override leaves the configured name (none for the roger).
  p.SetRogerSoundFile(u"");
  rig.blocks.clear();
  p.PlayServiceSound(csnd_RadioEOT, false);
  ASSERT_TRUE(rig.DrainUntilFinished(++n));
  EXPECT_EQ(rig.blocks.size(), 6u);
  EXPECT_TRUE(p.SoundFilePath(csnd_RadioEOT).empty());
  EXPECT_TRUE(rig.Logs().empty());
  p.StopSound();
  rig.ExpectConserved();
}

TEST(SoundPlayer, ABadConfiguredFileIsLoggedAndTheBuiltInPlays) {
  const struct {
    const char* what;
    std::string bytes;
    bool convert;
    std::u16string ending;
  } cases[] = {
      {"44.1 kHz without conversion",
       testsupport::ReadFile(wavetest::WaveFixture("s16_44100_mono.wav")), false,
       u" has sample rate not 8000 hz"},
      {"96 kHz", testsupport::ReadFile(wavetest::WaveFixture("s16_96000.wav")), true,
       u" has too big sample rate"},
      {"6 kHz", testsupport::ReadFile(wavetest::WaveFixture("s16_6000.wav")), true,
       u" has too small sample rate"},
      {"empty data", WavFile(FmtPcm(1, 1, 8000, 16), ""), true, u" has zero sound length"},
      {"no channel", WavFile(FmtPcm(1, 0, 8000, 16, 2), Le16(1)), true, u" is not mono"},
      {"not WAV", "just some text, no RIFF", true, u" has unknown audio format"},
      {"tag 2", WavFile(FmtPcm(2, 1, 8000, 16), Le16(1)), true, u" has unknown audio format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayerRig rig;
    rig.SoundFile("bad.wav", c.bytes);
    rig.sounds.SoundFileNames[csnd_Error] = u"bad.wav";
    rig.system.AudioFilesConvert = c.convert;
    TZUVSoundReader& p = rig.Make();
    p.PlayServiceSound(csnd_Error, false);
    ASSERT_TRUE(rig.DrainUntilFinished(1));
    EXPECT_EQ(rig.blocks.size(), 30u);
    EXPECT_EQ(rig.Logs(),
              std::vector<std::u16string>{UseInternal(
                  u"external file \"" + U16(rig.dir.File("sounds/bad.wav")) + u"\"" + c.ending)});
    EXPECT_EQ(rig.Count("service"), 1);
    p.StopSound();
    rig.ExpectConserved();
    EXPECT_EQ(rig.Count("finished"), 1);
  }
}

// A configured file that cannot be opened, that a reader refuses after the
// check, or that fails while it plays never leaves the sound without its
// start and its end.
TEST(SoundPlayer, AServiceFileThatFailsFallsBackOrEndsWithOneFinish) {
  const struct {
    const char* what;
    std::string bytes;
    FileScript script;
    size_t blocks;  // 0: the built-in's 30
    std::u16string message;
  } cases[] = {
      {"open fails", BlocksFile(3), {true, -1, -1}, 0, u"cannot open (test)"},
      {"block align 0",
       WavFile(FmtPcm(1, 1, 8000, 16, 0), BlocksFile(1).substr(44)),
       {},
       0,
       u"Header of wave file is corrupted"},
      {"extensible without extension",
       WavFile(FmtPcm(0xFFFE, 1, 8000, 16), Le16(5)),
       {},
       0,
       u"Header of wave file is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayerRig rig;
    const std::string path = rig.SoundFile("bad.wav", c.bytes);
    rig.Script(path, c.script);
    rig.sounds.SoundFileNames[csnd_Reject] = u"bad.wav";
    TZUVSoundReader& p = rig.Make();
    p.PlayServiceSound(csnd_Reject, false);
    ASSERT_TRUE(rig.DrainUntilFinished(1));
    EXPECT_EQ(rig.blocks.size(), 30u);
    EXPECT_EQ(rig.Logs(), std::vector<std::u16string>{
                              UseInternal(u"external file \"" + U16(path) + u"\": " + c.message)});
    EXPECT_EQ(rig.Count("service"), 1);
    EXPECT_TRUE(p.SoundFilePath(csnd_Reject).empty());
    // The player takes the next command as usual.
    p.PlayServiceSound(csnd_Courtesy, true);
    ASSERT_TRUE(rig.DrainUntilFinished(2));
    p.StopSound();
    rig.ExpectConserved();
    EXPECT_EQ(rig.Count("finished"), 2);
  }
}

TEST(SoundPlayer, AReadThatFailsEndsTheSoundWithOneLineAndOneFinish) {
  PlayerRig rig;
  // 10 s: the reader reads 64 KiB twice, plays them, then fails the third.
  const std::string path = rig.SoundFile("long.wav", BlocksFile(250));
  rig.Script(path, FileScript{false, 44 + 2 * 65536, -1});
  rig.sounds.SoundFileNames[csnd_Connect] = u"long.wav";
  TZUVSoundReader& p = rig.Make();
  p.PlayServiceSound(csnd_Connect, false);
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  // What was read before the failure plays, in order; the rest is gone.
  EXPECT_GT(rig.blocks.size(), 100u);
  EXPECT_LT(rig.blocks.size(), 205u);
  for (size_t k = 0; k < rig.blocks.size(); ++k) {
    ASSERT_EQ(rig.blocks[k][0], static_cast<float>(k + 1)) << k;
  }
  EXPECT_EQ(rig.Logs(), std::vector<std::u16string>{u"external file \"" + U16(path) +
                                                    u"\": Error [5] of reading file (test)"});
  EXPECT_EQ(p.State(), srs_Idle);
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 1);
}

TEST(SoundPlayer, AFloatFilePlaysAsServiceSoundAndAsExternalFile) {
  PlayerRig rig;
  const std::string fixture = wavetest::WaveFixture("f32_8000.wav");
  rig.SoundFile("float.wav", testsupport::ReadFile(fixture));
  rig.sounds.SoundFileNames[csnd_Courtesy] = u"float.wav";
  TZUVSoundReader& p = rig.Make();
  p.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 25u);  // one second
  const auto first = rig.blocks;
  rig.blocks.clear();
  p.QueueFile(U16(fixture));
  p.PlayQueuedFiles();
  ASSERT_TRUE(rig.DrainUntilFinished(2));
  EXPECT_EQ(rig.blocks, first);
  // -10 dBFS: RMS about 0.316 x 0.707 of full scale.
  double sum = 0;
  for (const auto& b : first) {
    for (float v : b) sum += static_cast<double>(v) * v;
  }
  EXPECT_NEAR(std::sqrt(sum / 8000) / 32768, 0.2236, 0.01);
  EXPECT_TRUE(rig.Logs().empty());
  p.StopSound();
  rig.ExpectConserved();
}

// ==== External files ===========================================================

TEST(SoundPlayer, QueuedFilesPlayInTurnSkippingAMissingOneWithOneFinish) {
  PlayerRig rig;
  const std::u16string a = U16(rig.File("a.wav", BlocksFile(3)));
  const std::u16string b = U16(rig.dir.File("b.wav"));
  const std::u16string c = U16(rig.File("c.wav", BlocksFile(2)));
  TZUVSoundReader& p = rig.Make();
  for (const auto& n : {a, b, c}) p.QueueFile(n);
  EXPECT_EQ(p.QueuedFileCount(), 3);
  p.PlayQueuedFiles();
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  ASSERT_EQ(rig.blocks.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.blocks[i][0], i < 3 ? i + 1.0f : i - 2.0f);
  EXPECT_EQ(rig.Logs(), std::vector<std::u16string>{u"external file \"" + b +
                                                    u"\": No such file or directory"});
  EXPECT_EQ(rig.Count("started"), 2);
  std::u16string name;
  ASSERT_TRUE(p.PopStartedExternalFile(name));
  EXPECT_EQ(name, a);
  ASSERT_TRUE(p.PopStartedExternalFile(name));
  EXPECT_EQ(name, c);
  EXPECT_FALSE(p.PopStartedExternalFile(name));
  EXPECT_EQ(rig.Events().back().Kind, "finished");
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 1);
}

TEST(SoundPlayer, BadExternalFilesAreLoggedAndSkipped) {
  PlayerRig rig;
  const struct {
    const char* name;
    std::string bytes;
    FileScript script;
    std::u16string ending;  // after "external file \"<name>\""
  } cases[] = {
      {"96k.wav",
       testsupport::ReadFile(wavetest::WaveFixture("s16_96000.wav")),
       {},
       u" has too big sample rate"},
      {"6k.wav",
       testsupport::ReadFile(wavetest::WaveFixture("s16_6000.wav")),
       {},
       u" has too small sample rate"},
      {"nochannel.wav", WavFile(FmtPcm(1, 0, 8000, 16, 2), Le16(1)), {}, u" is not mono"},
      {"empty.wav", WavFile(FmtPcm(1, 1, 8000, 16), ""), {}, u": unknown format"},
      {"text.wav", "no RIFF here", {}, u": unknown format"},
      {"tag2.wav", WavFile(FmtPcm(2, 1, 8000, 16), Le16(1)), {}, u": unknown format"},
      {"vanished.wav", BlocksFile(1), {true, -1, -1}, u": cannot open (test)"},
      {"align0.wav",
       WavFile(FmtPcm(1, 1, 8000, 16, 0), Le16(1)),
       {},
       u": Header of wave file is corrupted"},
  };
  TZUVSoundReader& p = rig.Make();
  std::vector<std::u16string> want;
  for (const auto& c : cases) {
    const std::string path = rig.File(c.name, c.bytes);
    rig.Script(path, c.script);
    p.QueueFile(U16(path));
    want.push_back(u"external file \"" + U16(path) + u"\"" + c.ending);
  }
  p.QueueFile(U16(rig.File("good.wav", BlocksFile(2))));
  p.QueueFile(
      u"a\x01"
      u"b.wav");
  want.push_back(u"external file: \"a\\x0001b.wav\": invalid name of file");
  p.PlayQueuedFiles();
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 2u);
  EXPECT_EQ(rig.Logs(), want);
  EXPECT_EQ(rig.Count("started"), 1);
  EXPECT_EQ(rig.Events().back().Kind, "finished");
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 1);
}

TEST(SoundPlayer, NothingPlayableStillEndsTheRunOnce) {
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  p.PlayQueuedFiles();  // nothing queued
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("finished") == 1; }));
  p.QueueFile(U16(rig.dir.File("none.wav")));
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("finished") == 2; }));
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 2);
  EXPECT_EQ(rig.Count("ready"), 0);
  EXPECT_EQ(rig.Count("started"), 0);
}

TEST(SoundPlayer, PlayFilesWhilePlayingIsIgnoredAndNewNamesPlayInTurn) {
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  p.QueueFile(U16(rig.File("a.wav", BlocksFile(100))));
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("started") == 1; }));
  p.QueueFile(U16(rig.File("b.wav", BlocksFile(2))));
  p.PlayQueuedFiles();
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 102u);
  EXPECT_EQ(rig.blocks.back()[0], 2.0f);
  EXPECT_EQ(rig.Count("started"), 2);
  p.StopSound();
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("finished"), 1);
}

// Names are never cut: a name longer than 255 characters opens its own
// file; one the system cannot take whole is refused with its line.
TEST(SoundPlayer, NamesAreTakenWholeOrRefused) {
  PlayerRig rig;
  const std::string dir = rig.dir.File(std::string(120, 'd'));
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string whole = dir + "/" + std::string(200, 'f') + ".wav";
  ASSERT_GT(whole.size(), 300u);
  testsupport::WriteFile(whole, BlocksFile(3));
  testsupport::WriteFile(whole.substr(0, 255), BlocksFile(1));
  const std::u16string surrogate = U16(rig.dir.File("x")) + u"\xD800.wav";
  const std::u16string too_long = U16(rig.dir.File(std::string(5000, 'z')));
  TZUVSoundReader& p = rig.Make();
  p.QueueFile(surrogate);
  p.QueueFile(too_long);
  p.QueueFile(U16(whole));
  p.PlayQueuedFiles();
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 3u);
  EXPECT_EQ(rig.Logs(), (std::vector<std::u16string>{
                            u"external file: \"" + surrogate + u"\": invalid name of file",
                            u"external file: \"" + too_long + u"\": invalid name of file"}));

  // A configured name the system cannot take: the built-in plays.
  rig.sounds.SoundFileNames[csnd_Courtesy] = too_long;
  rig.player.reset();
  TZUVSoundReader& q = rig.Make();
  rig.blocks.clear();
  q.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(rig.DrainUntilFinished(2));
  EXPECT_EQ(rig.blocks.size(), 6u);
  EXPECT_EQ(rig.Logs().back(),
            UseInternal(u"external file \"" + too_long + u"\": invalid name of file"));
  q.StopSound();
  rig.ExpectConserved();
}

// ==== Stop and replacement =======================================================

TEST(SoundPlayer, StopAndReplacementEachEndTheSequenceOnce) {
  PlayerRig rig;
  rig.SoundFile("long.wav", BlocksFile(250));
  rig.sounds.SoundFileNames[csnd_Error] = u"long.wav";
  TZUVSoundReader& p = rig.Make();

  // Stop: the output is emptied, one finish, and the player is idle.
  p.PlayServiceSound(csnd_Error, false);
  ASSERT_TRUE(WaitUntil([&] { return p.BlockCount() >= kHighMark; }));
  p.StopSound();
  EXPECT_EQ(rig.Count("finished"), 1);
  EXPECT_EQ(p.BlockCount(), 0);
  EXPECT_EQ(p.State(), srs_Idle);
  rig.ExpectConserved();
  // A second stop finds nothing to end.
  p.StopSound();
  EXPECT_EQ(rig.Count("finished"), 1);

  // Replacement: the first sound's finish, then the second plays whole.
  p.PlayServiceSound(csnd_Error, false);
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("service") == 2 && p.BlockCount() > 0; }));
  p.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("service") == 3; }));
  {
    // The first sound's finish comes before the second's start.
    const auto ev = rig.Events();
    std::vector<std::string> tail;
    for (const Event& e : ev) {
      if (e.Kind == "finished" || e.Kind == "service") tail.push_back(e.Kind);
    }
    ASSERT_GE(tail.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 4),
              (std::vector<std::string>{"service", "finished", "service", "finished"}));
    EXPECT_EQ(tail[4], "service");
  }
  rig.blocks.clear();
  ASSERT_TRUE(rig.DrainUntilFinished(3));
  EXPECT_EQ(rig.blocks.size(), 6u);  // nothing of the first is left

  // Files replaced by a service sound, then a stop while files play.
  p.QueueFile(U16(rig.File("a.wav", BlocksFile(100))));
  p.QueueFile(U16(rig.File("b.wav", BlocksFile(2))));
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("started") == 1; }));
  p.PlayServiceSound(csnd_Courtesy, true);
  ASSERT_TRUE(rig.DrainUntilFinished(5));
  EXPECT_EQ(p.QueuedFileCount(), 0);  // the service sound dropped b
  p.QueueFile(U16(rig.dir.File("a.wav")));
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] { return rig.Count("started") == 2; }));
  p.StopSound();
  EXPECT_EQ(rig.Count("finished"), 6);
  EXPECT_EQ(p.BlockCount(), 0);
  rig.ExpectConserved();
  EXPECT_EQ(rig.Count("started"), 2);
}

// A read that blocks longer than StopSound waits: the first stop returns
// after its 1000 ms with the output ring emptied, a second stop waits for
// its own, and nothing of the stopped source reaches the output; in a run
// of files the read cut short by the stop is not taken for the file's end,
// so the next file never starts.
TEST(SoundPlayer, AStopWaitsForItsOwnStopAndNoBlockOfTheStoppedSourceFollows) {
  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "files" : "service sound");
    PlayerRig rig;
    const std::string path = rig.SoundFile("slow.wav", BlocksFile(250));
    rig.Script(path, FileScript{false, -1, 44});
    rig.sounds.SoundFileNames[csnd_Connect] = u"slow.wav";
    TZUVSoundReader& p = rig.Make();
    if (files) {
      // The first file's 20 blocks wait in the output when the second's
      // first read blocks.
      p.QueueFile(U16(rig.File("first.wav", BlocksFile(20))));
      p.QueueFile(U16(path));
      p.QueueFile(U16(rig.File("next.wav", BlocksFile(2))));
      p.PlayQueuedFiles();
    } else {
      p.PlayServiceSound(csnd_Connect, false);
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(rig.gate.Lock);
      return rig.gate.Entered;
    }));
    EXPECT_EQ(p.BlockCount(), files ? 20 : 0);
    const int ready_at_stop = rig.Count("ready");

    const auto t0 = Clock::now();
    p.StopSound();
    const auto first = Clock::now() - t0;
    EXPECT_GE(first, std::chrono::milliseconds(990));
    EXPECT_LT(first, std::chrono::milliseconds(5000));
    {
      std::lock_guard<std::mutex> hold(rig.gate.Lock);
      EXPECT_FALSE(rig.gate.Returned);
    }
    EXPECT_EQ(p.BlockCount(), 0);

    std::atomic<bool> second_returned{false};
    bool read_returned_before_second = false;
    std::thread second([&] {
      p.StopSound();
      std::lock_guard<std::mutex> hold(rig.gate.Lock);
      read_returned_before_second = rig.gate.Returned;
      second_returned.store(true);
    });
    // The second stop does not return while the read is blocked.
    EXPECT_FALSE(WaitUntil([&] { return second_returned.load(); }, std::chrono::milliseconds(200)));
    {
      std::lock_guard<std::mutex> hold(rig.gate.Lock);
      rig.gate.Released = true;
    }
    rig.gate.Cv.notify_all();
    second.join();
    EXPECT_TRUE(read_returned_before_second);
    EXPECT_EQ(p.BlockCount(), 0);
    p.StopSound();  // one more round through the thread
    EXPECT_EQ(p.BlockCount(), 0);
    EXPECT_EQ(rig.Count("ready"), ready_at_stop);
    EXPECT_EQ(rig.Count("started"), files ? 2 : 0);
    EXPECT_EQ(rig.Count("finished"), 1);
    EXPECT_TRUE(rig.Logs().empty());
    rig.ExpectConserved();
  }
}

// ==== Output ring and pool guard ==================================================

TEST(SoundPlayer, ReadingStopsAtTheHighMarkAndResumesBelowTheLowMark) {
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  p.QueueFile(U16(rig.File("long.wav", BlocksFile(250))));
  p.PlayQueuedFiles();
  auto settled_full = [&] {
    const auto w = rig.Waits();
    return p.BlockCount() >= kHighMark && !w.empty() && w.back() == -1;
  };
  ASSERT_TRUE(WaitUntil(settled_full));
  EXPECT_LE(p.BlockCount(), kHighMark + 4);  // the pass that crossed it, at most
  // Down to one above the low mark: the player sleeps on.
  const size_t waits = rig.WaitCount();
  void* b[80];
  const int32_t above = p.BlockCount() - (kLowMark + 1);
  ASSERT_EQ(p.TakeBlocks(b, above), above);
  EXPECT_EQ(p.BlockCount(), kLowMark + 1);
  EXPECT_EQ(rig.WaitCount(), waits);
  rig.pool.FreeList.PutArray(b, above);
  // Crossing the low mark wakes it: it fills up to the high mark again.
  ASSERT_EQ(p.TakeBlocks(b, 1), 1);
  rig.pool.FreeList.Put(b[0]);
  ASSERT_TRUE(WaitUntil([&] { return rig.WaitCount() > waits && settled_full(); }));
  // Paused, it reads nothing until resumed, also below the low mark.
  p.PauseFeed();
  const size_t before_pause = rig.WaitCount();
  rig.TakeAll();
  ASSERT_TRUE(WaitUntil([&] {
    const auto w = rig.Waits();
    return w.size() > before_pause && w.back() == -1;
  }));
  EXPECT_EQ(p.BlockCount(), 0);
  p.ResumeFeed();
  ASSERT_TRUE(WaitUntil(settled_full));
  p.StopSound();
  rig.ExpectConserved();
}

TEST(SoundPlayer, NothingIsReadWhileFewerThan375BlocksAreFree) {
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  rig.Hold(kPoolBlocks - 374);
  p.PlayServiceSound(csnd_Courtesy, false);
  ASSERT_TRUE(WaitUntil([&] {
    const auto w = rig.Waits();
    return rig.Count("service") == 1 && std::count(w.begin(), w.end(), 200) >= 2;
  }));
  EXPECT_EQ(p.BlockCount(), 0);
  EXPECT_EQ(rig.pool.FreeList.Count(), 374);
  rig.ReleaseHeld(1);
  ASSERT_TRUE(rig.DrainUntilFinished(1));
  EXPECT_EQ(rig.blocks.size(), 6u);
  p.StopSound();
  rig.ExpectConserved();
}

TEST(SoundPlayer, EveryBlockIsBackInThePoolAfterTheEnd) {
  PlayerRig rig;
  TZUVSoundReader& p = rig.Make();
  p.QueueFile(U16(rig.File("long.wav", BlocksFile(250))));
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] { return p.BlockCount() >= kHighMark; }));
  rig.Hold(10);
  p.TerminateAndWake();
  ASSERT_TRUE(WaitUntil([&] { return p.Finished(); }));
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.BlockCount(), 0);
  EXPECT_EQ(rig.pool.FreeList.Count() + 10, kPoolBlocks);
  const auto t0 = Clock::now();
  p.StopSound();  // a finished player does not keep the caller
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  rig.player.reset();
  rig.ReleaseHeld(10);
  EXPECT_EQ(rig.pool.FreeList.Count(), kPoolBlocks);
}

TEST(SoundPlayer, APoolOfTooSmallBlocksIsRefused) {
  TObxPoolBuffers small(1000, 10);
  EXPECT_THROW(
      TZUVSoundReader(small, TZUVSystemParameters(), TZUVSoundsParams(), TZUVSoundReaderEvents()),
      Exception);
}

// ==== Threads =======================================================================

// Commands from several threads while another takes blocks: the player
// ends every sequence it accepted exactly once, and no block is lost.
TEST(SoundPlayerThreaded, CommandsAndTakersFromSeveralThreads) {
  PlayerRig rig;
  rig.SoundFile("c.wav", BlocksFile(12));
  rig.sounds.SoundFileNames[csnd_Courtesy] = u"c.wav";
  const std::u16string file = U16(rig.File("x.wav", BlocksFile(20)));
  TZUVSoundReader& p = rig.Make();
  std::atomic<bool> stop{false};
  std::atomic<int> services{0};
  std::atomic<int> runs{0};
  std::thread taker([&] {
    void* b[8];
    while (!stop.load()) {
      const int32_t n = p.TakeBlocks(b, 8);
      if (n > 0) rig.pool.FreeList.PutArray(b, n);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> drivers;
  for (int t = 0; t < 3; ++t) {
    drivers.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<uint32_t>(t + 1));
      for (int i = 0; i < 60; ++i) {
        switch (rnd() % 6) {
          case 0:
            p.PlayServiceSound(static_cast<TZUVServiceSound>(rnd() % 11), rnd() % 2 == 0);
            services.fetch_add(1);
            break;
          case 1:
            p.QueueFile(file);
            p.PlayQueuedFiles();
            runs.fetch_add(1);
            break;
          case 2:
            p.StopSound();
            break;
          case 3:
            p.PauseFeed();
            break;
          case 4:
            p.ResumeFeed();
            break;
          default: {
            std::u16string n;
            p.PopStartedExternalFile(n);
            p.SetRogerSoundFile(rnd() % 2 ? u"c.wav" : u"");
            (void)p.SoundFilePath(csnd_RadioEOT);
            break;
          }
        }
      }
    });
  }
  for (auto& d : drivers) d.join();
  p.StopSound();
  stop.store(true);
  taker.join();
  const int finished = rig.Count("finished");
  EXPECT_GE(finished, services.load());
  EXPECT_LE(finished, services.load() + runs.load());
  rig.ExpectConserved();
  rig.player.reset();
  EXPECT_EQ(rig.pool.FreeList.Count(), kPoolBlocks);
}

}  // namespace
