// The recorder thread on real files in a temporary directory: recordings
// from prepare to finish with their headers checked byte by byte and by
// sox, the state table and its error texts, names and subdirectories,
// splitting at the maximum time, the finishing script's arguments and log
// lines, unique names that never truncate, the cap on held audio, files
// that stay readable when the process dies or a write fails, requests made
// before the thread runs, and callers on several threads at once.
#include "audio/recorder/obx_zuv_sound_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/obx_types.h"
#include "tests/audio/recorder/sound_writer_rig.h"
#include "tests/support/test_support.h"

// Handed to posix_spawnp in Run, so the child gets this process's environment.
extern char** environ;

namespace {

using namespace recorder_test;
using testsupport::ReadFile;

// The header of a recording with `data` sample bytes, typed out.
std::string ExpectedHeader(uint32_t data) {
  std::string h = "RIFF";
  auto le32 = [&h](uint32_t v) {
    // Low byte first, whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The RIFF size leaves out its own 8 leading bytes: 36 remaining header bytes plus the samples,
  // so 1920 sample bytes give 1956.
  le32(data + 36);
  h += "WAVEfmt ";
  h += std::string("\x10\x00\x00\x00", 4);  // fmt chunk of 16 bytes
  h += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
  h += std::string("\x40\x1F\x00\x00", 4);  // 8000 Hz
  h += std::string("\x80\x3E\x00\x00", 4);  // 16000 bytes/s
  h += std::string("\x02\x00\x10\x00", 4);  // block 2, 16 bits
  h += "data";
  le32(data);
  return h;
}

// Runs a program and waits; true on exit code 0. Output to out_path when
// given.
bool Run(const std::vector<std::string>& args, const std::string& out_path = "") {
  // The pointers borrow the strings in args, which outlive the call. The closing null marks the
  // end of the list for the spawn.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. A program that cannot be started counts as a
  // failed run, just like a non-zero exit code.
  if (r != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit code, so it must be ruled out before WEXITSTATUS is
  // read.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number of samples sox reads from a WAV file; -1 when sox refuses it.
int64_t SoxSamples(const std::string& wav, const std::string& scratch) {
  const std::string raw = scratch + "/sox.raw";
  // Converting to headerless 16-bit samples lets the file size give the count: two bytes for each
  // mono sample.
  if (!Run({"sox", "-V1", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", raw})) return -1;
  return static_cast<int64_t>(ReadFile(raw).size() / 2);
}

// Checks a finished file: its header names exactly the bytes that follow.
void ExpectConsistentWav(const std::string& path) {
  const std::string f = ReadFile(path);
  // Also keeps the subtraction below from wrapping around. Being in a helper, a failure here
  // leaves only the helper, and the calling test goes on.
  ASSERT_GE(f.size(), 44u) << path;
  // An odd byte at the end is half a sample and is not counted: a file of 33769 bytes has 33725
  // after the header, and the header must say 33724.
  const uint32_t data = static_cast<uint32_t>((f.size() - 44) & ~size_t{1});
  EXPECT_EQ(f.substr(0, 44), ExpectedHeader(data)) << path;
}

// The upper end is excluded, so Blocks(1, 4) is blocks 1, 2 and 3, and neighbouring ranges join
// without overlap.
std::string Blocks(int from, int to) {
  std::string s;
  for (int n = from; n < to; ++n) s += Block(n);
  return s;
}

// ---- Names.

TEST(SoundWriterNames, DirectoryFileNameAndSubdirs) {
  struct DirCase {
    const char16_t* dir;
    const char16_t* want;
  };
  // An empty setting means "recorder" under the base, a relative one is resolved against the base
  // including "..", and an absolute one ignores it. The result ends in exactly one slash, even for
  // the root.
  const DirCase dirs[] = {
      {u"", u"/base/recorder/"},   {u"rec", u"/base/rec/"},      {u"rec//", u"/base/rec/"},
      {u"../up/rec", u"/up/rec/"}, {u"/var/rec/", u"/var/rec/"}, {u"/", u"/"},
  };
  for (const DirCase& c : dirs) {
    EXPECT_EQ(U8(SoundWriterDirectory(c.dir, u"/base")), U8(c.want)) << U8(c.dir);
  }
  // The 7 ms must come out as 007 in the long form and vanish in the short one. Attempt number 1
  // adds no suffix; from 2 on the number follows an underscore.
  const TDateTime t = MakeTime(2031, 11, 30, 23, 59, 58, 7);
  EXPECT_EQ(U8(SoundWriterFileName(fwff_LONG, t, u"S", 1)), "20311130235958007S.wav");
  EXPECT_EQ(U8(SoundWriterFileName(fwff_SHORT, t, u"R", 2)), "20311130235958R_2.wav");
  EXPECT_EQ(U8(SoundWriterFileName(fwff_SHORT, t, u"R", 99)), "20311130235958R_99.wav");
  // A year below 1000 is padded to four digits, so the names keep their width.
  EXPECT_EQ(U8(SoundWriterSubdirs(fwsm_YYYY_MMDD, 987, 1, 2)), "0987/0102/");
  try {
    SoundWriterSubdirs(5, 2024, 1, 1);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown subdir mode");
  }
}

// ---- The thread's walk through a recording.

TEST(SoundWriterThreaded, PreparedAudioIsHeldAndWrittenWithTheApprovedRecording) {
  // Blocks 1 and 2 arrive before the approval and are held; block 3 comes after it. The file must
  // contain them in the order 1, 2, 3, which shows that the held audio is written before anything
  // newer.
  SoundWriterRig rig;
  rig.Make();
  rig.writer->SetTalkerText(u"talker-7");
  rig.writer->Start();
  rig.Prepare(0);
  rig.Data(1);
  rig.Data(2);
  rig.Approve();
  rig.Data(3);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());

  ASSERT_EQ(rig.Files(), std::vector<std::string>{"20241206141546123S.wav"});
  const std::string path = rig.RecordDir() + "/20241206141546123S.wav";
  const std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 44u + 1920u);
  EXPECT_EQ(f.substr(0, 44), ExpectedHeader(1920));  // RIFF size 1956
  EXPECT_EQ(f.substr(44), Blocks(1, 4));
  EXPECT_EQ(SoxSamples(path, rig.dir.path()), 960);

  EXPECT_TRUE(rig.events.Errors().empty());
  EXPECT_EQ(rig.events.FilesWritten(), std::vector<std::string>{path});
  const std::string script = rig.dir.path() + "/hooks/finish.sh";
  const std::string pid = std::to_string(::getpid());
  const auto calls = rig.processes.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(U8(calls[0].Program), script);
  // The position of each argument is part of the contract with the script. Index 7 is the talker
  // and index 8 the length in milliseconds: 960 samples at 8 per millisecond give 120.
  const std::vector<std::u16string> args = {
      U16(path), u"S",       u"BC 1",     u"Desc", u"N0CALL Op",
      u"City",   u"Country", u"talker-7", u"120",  u"/etc/zuv/zuv.conf",
      U16(pid)};
  EXPECT_EQ(calls[0].Args, args);
  // In the log line the texts stand in brackets, while the length and the process id stand bare.
  EXPECT_EQ(rig.events.Execs(),
            std::vector<std::string>{"[" + script + "] [" + path +
                                     "] [S] [BC 1] [Desc] [N0CALL Op] [City] [Country] "
                                     "[talker-7] 120 [/etc/zuv/zuv.conf] " +
                                     pid});
}

// Discard empties the held audio but leaves the recording prepared. That is why block 2 can still
// be held after it and the later Approve is accepted without a new Prepare.
TEST(SoundWriterThreaded, DiscardDropsOnlyTheAudioHeldSoFar) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(1);
  rig.Data(1);
  rig.Discard();
  rig.Data(2);
  rig.Approve();
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Files(), std::vector<std::string>{"20241206141546123R.wav"});
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/20241206141546123R.wav").substr(44), Block(2));
  EXPECT_TRUE(rig.events.Errors().empty());
}

// Three passes through the states, of which only the last is approved with audio to follow. One
// file and one script call at the end show that the first two left nothing behind, neither a file
// nor held audio that could leak into block 4's recording.
TEST(SoundWriterThreaded, NoFileWithoutApprovalAndNothingFromIdleData) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Data(1);   // idle: dropped without a word
  rig.Finish();  // idle: nothing
  rig.Prepare(0);
  rig.Data(2);
  rig.Finish();  // prepared only: no file, held audio gone
  rig.Data(3);   // idle again
  rig.Prepare(0);
  rig.Approve();
  rig.Data(4);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Files().size(), 1u);
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + rig.Files()[0]).substr(44), Block(4));
  EXPECT_TRUE(rig.events.Errors().empty());
  EXPECT_EQ(rig.processes.Calls().size(), 1u);
}

TEST(SoundWriterThreaded, CommandsOutOfTurnAreReportedAndChangeNothing) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Approve();  // idle
  rig.Discard();  // idle
  rig.Prepare(0);
  // Reports no error, unlike a Prepare after the approval. The S in the final file name, not R,
  // shows that this second request did not replace the first.
  rig.Prepare(1);  // prepared: ignored, the first one holds
  rig.Approve();
  rig.Data(1);
  rig.Prepare(0);  // approved
  rig.Approve();   // approved
  rig.Discard();   // approved
  rig.Data(2);
  // This item bypasses the rig's own request methods, so the rig's count of sent items is raised
  // by hand. It yields two reports: one from the thread that meets the kind, one from the queue
  // that disposes of it.
  TZUVSoundWriterTestAccess::PushRaw(*rig.writer, new TZUVSoundWriterItem(9));
  ++rig.sent;
  rig.Data(3);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_EQ(
      rig.events.Errors(),
      (std::vector<std::string>{"Approve: state is not PREPARED", "Discard: state is not PREPARED",
                                "Prepare: state is APPROVED", "Approve: state is not PREPARED",
                                "Discard: state is not PREPARED", "Unknown command",
                                "SoundWriter: Dispose: Unknown command"}));
  ASSERT_EQ(rig.Files(), std::vector<std::string>{"20241206141546123S.wav"});
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + rig.Files()[0]).substr(44), Blocks(1, 4));
}

// ---- What callers are told in their own thread.

TEST(SoundWriterThreaded, DirectionsRefusedInTheCallersThread) {
  struct Case {
    TZUVRecorderDirection setting;
    bool enabled;
    uint8_t direction;
    bool raises;
    bool records;
  };
  // Direction 0 is refused under frd_RADIO, 1 under frd_SERVER, and 2 even under frd_BOTH. A
  // disabled recorder refuses nothing, not even 7, but makes no file either.
  const Case cases[] = {
      {frd_BOTH, true, 0, false, true},     {frd_BOTH, true, 1, false, true},
      {frd_BOTH, true, 2, true, false},     {frd_SERVER, true, 0, false, true},
      {frd_SERVER, true, 1, true, false},   {frd_RADIO, true, 0, true, false},
      {frd_RADIO, true, 1, false, true},    {frd_RADIO, false, 0, false, false},
      {frd_SERVER, false, 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << int(c.setting) << " enabled " << c.enabled
                                    << " direction " << int(c.direction));
    SoundWriterRig rig;
    rig.recorder.Direction = c.setting;
    rig.recorder.Enabled = c.enabled;
    rig.Make();
    // These two answers follow the direction setting alone; they stay the same when the recorder
    // is disabled.
    EXPECT_EQ(rig.writer->RecordsReceived(), c.setting != frd_RADIO);
    EXPECT_EQ(rig.writer->RecordsOwn(), c.setting != frd_SERVER);
    rig.writer->Start();
    if (c.raises) {
      try {
        rig.writer->Prepare(c.direction, u"", u"", u"", u"", u"");
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Recording direction not allowed");
      }
    } else {
      rig.Prepare(c.direction);
    }
    // After a refused Prepare the thread is still idle, so the approval and the audio that follow
    // must not produce a file.
    rig.Approve();
    rig.Data(1);
    rig.Finish();
    ASSERT_TRUE(rig.Drain());
    EXPECT_EQ(rig.Files().size(), c.records ? 1u : 0u);
  }
}

TEST(SoundWriterThreaded, OversizedBlockRaisesAndQueuesNothing) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // One byte over the limit of 3200, which is five blocks of 640 bytes or 200 ms of audio. The
  // refusal reaches the caller as an exception and leaves the approved recording open, so the next
  // block still goes into it.
  const std::string big(3201, 'x');
  try {
    rig.writer->WriteData(big.data(), 3201);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Recorder data block too large");
  }
  rig.Data(1, 3200);  // the largest block is taken whole
  rig.Data(2, 0);     // an empty block adds nothing
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Files().size(), 1u);
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + rig.Files()[0]).substr(44), Block(1, 3200));
  EXPECT_TRUE(rig.events.Errors().empty());

  // Disabled, a wrong size is still the caller's error.
  SoundWriterRig off;
  // The size is checked before the enabled switch is looked at, and without the thread having been
  // started.
  off.recorder.Enabled = false;
  off.Make();
  EXPECT_THROW(off.writer->WriteData(big.data(), 3201), Exception);
}

// ---- Requests made before the thread runs.

TEST(SoundWriterThreaded, RequestsBeforeStartAreCarriedOutInOrder) {
  SoundWriterRig rig;
  rig.Make();
  // The queue takes requests before there is a thread, and they wait there in order. This first
  // Finish meets an idle recorder, so it must not end the recording that is prepared after it.
  rig.Finish();  // nothing recorded: changes nothing
  rig.Prepare(0);
  rig.Data(1);
  rig.Approve();
  rig.Data(2);
  rig.Finish();
  EXPECT_FALSE(rig.writer->Running());
  rig.writer->Start();
  ASSERT_TRUE(rig.Drain());
  EXPECT_TRUE(rig.writer->Running());
  ASSERT_EQ(rig.Files().size(), 1u);
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + rig.Files()[0]).substr(44), Blocks(1, 3));
  EXPECT_TRUE(rig.events.Errors().empty());
}

TEST(SoundWriterThreaded, StoppingCompletesTheOpenFile) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(1);
  rig.Data(2);
  // Both blocks must have been handled before the stop is requested, otherwise the expected 1280
  // bytes would depend on timing.
  ASSERT_TRUE(rig.Drain());
  rig.writer->TerminateAndWake();
  EXPECT_FALSE(rig.writer->Active());
  // Active drops at once in the calling thread, but the file is completed by the recorder thread.
  // Only Finished tells that the file, the log and the script call can be looked at.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.writer->Finished(); }));
  EXPECT_FALSE(rig.writer->Running());
  rig.Data(3);  // after the stop: nothing
  ASSERT_EQ(rig.Files().size(), 1u);
  const std::string path = rig.RecordDir() + "/" + rig.Files()[0];
  EXPECT_EQ(ReadFile(path), ExpectedHeader(1280) + Blocks(1, 3));
  EXPECT_EQ(rig.events.FilesWritten(), std::vector<std::string>{path});
  ASSERT_EQ(rig.processes.Calls().size(), 1u);
  // Two blocks of 40 ms. A stop goes through the same completion as Finish: full header, written
  // report and script.
  EXPECT_EQ(rig.processes.Calls()[0].Args[8], u"80");
}

// The file is opened by the thread, not by the calls, so a recorder that is destroyed with
// requests still queued leaves the directory empty.
TEST(SoundWriterThreaded, NeverStartedRecorderGoesAwayQuietly) {
  SoundWriterRig rig;
  rig.Make();
  rig.Prepare(0);
  rig.Data(1);
  rig.Approve();
  rig.writer.reset();
  EXPECT_TRUE(rig.Files().empty());
}

// ---- Names and directories.

TEST(SoundWriterThreaded, SubdirectoriesAndNameFormats) {
  struct Case {
    TZUVWriterSubdirMode mode;
    TZUVWriterFileNameFormat format;
    const char* path;
  };
  const Case cases[] = {
      {fwsm_NONE, fwff_LONG, "20240305070809045R.wav"},
      {fwsm_YYYY_MM_DD, fwff_LONG, "2024/03/05/20240305070809045R.wav"},
      {fwsm_YYYYMM_DD, fwff_LONG, "202403/05/20240305070809045R.wav"},
      {fwsm_YYYYMMDD, fwff_LONG, "20240305/20240305070809045R.wav"},
      {fwsm_YYYY_MMDD, fwff_LONG, "2024/0305/20240305070809045R.wav"},
      {fwsm_NONE, fwff_SHORT, "20240305070809R.wav"},
      {fwsm_YYYY_MM_DD, fwff_SHORT, "2024/03/05/20240305070809R.wav"},
      {fwsm_YYYYMM_DD, fwff_SHORT, "202403/05/20240305070809R.wav"},
      {fwsm_YYYYMMDD, fwff_SHORT, "20240305/20240305070809R.wav"},
      {fwsm_YYYY_MMDD, fwff_SHORT, "2024/0305/20240305070809R.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SoundWriterRig rig;
    rig.recorder.SubdirMode = c.mode;
    rig.recorder.FileNameFormat = c.format;
    // Every part but the year is short of its full width, so missing zero padding would show; 45
    // ms becomes 045. The same moment must supply both the subdirectory and the file name.
    rig.now = MakeTime(2024, 3, 5, 7, 8, 9, 45);
    rig.Make();
    rig.writer->Start();
    rig.Prepare(1);
    rig.Approve();
    rig.Data(1);
    rig.Finish();
    ASSERT_TRUE(rig.Drain());
    EXPECT_EQ(rig.Files(), std::vector<std::string>{c.path});
    EXPECT_EQ(rig.events.FilesWritten(), std::vector<std::string>{rig.RecordDir() + "/" + c.path});
  }
}

TEST(SoundWriterThreaded, EmptyDirectoryMeansRecorderUnderTheBaseDirectory) {
  SoundWriterRig rig;
  rig.recorder.Dir = u"";
  rig.recorder.SubdirMode = fwsm_YYYY_MM_DD;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(1);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  // With no directory configured, the default one and the three date levels do not exist yet, so
  // the writer has to create the whole chain.
  const std::string path = rig.dir.path() + "/recorder/2024/12/06/20241206141546123S.wav";
  EXPECT_EQ(rig.events.FilesWritten(), std::vector<std::string>{path});
  ExpectConsistentWav(path);
}

TEST(SoundWriterThreaded, AnUnknownSubdirModeIsReportedAndNothingIsWritten) {
  SoundWriterRig rig;
  // The constructor accepts the value; the failure appears when the thread builds the path at
  // Approve. Exactly one error is expected, so the Data that follows must not try to open the file
  // again.
  rig.recorder.SubdirMode = static_cast<TZUVWriterSubdirMode>(9);
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(1);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_EQ(rig.events.Errors(), std::vector<std::string>{"Unknown subdir mode"});
  EXPECT_TRUE(rig.Files().empty());
}

// Two short-named recordings in one second, and names that are taken by
// a planted file or link: each recording gets a name of its own, and
// nothing that was there is touched.
TEST(SoundWriterThreaded, TakenNamesMoveOnAndAreNeverTruncated) {
  // The clock is left alone and short names carry no milliseconds, so both recordings ask for the
  // same name. The plain name and _2 are taken, the first recording gets _3, and the second finds
  // that one taken too and gets _4.
  SoundWriterRig rig;
  rig.recorder.FileNameFormat = fwff_SHORT;
  rig.Make();
  ASSERT_EQ(::mkdir(rig.RecordDir().c_str(), 0700), 0);
  testsupport::WriteFile(rig.RecordDir() + "/20241206141546S.wav", "planted");
  testsupport::WriteFile(rig.dir.File("target"), "target");
  // The link leads to an existing file. Opening it for writing would follow it and overwrite the
  // target, so a link has to count as a taken name.
  ASSERT_EQ(::symlink(rig.dir.File("target").c_str(),
                      (rig.RecordDir() + "/20241206141546S_2.wav").c_str()),
            0);
  rig.writer->Start();
  for (int i = 0; i < 2; ++i) {
    rig.Prepare(0);
    rig.Approve();
    rig.Data(i);
    rig.Finish();
  }
  ASSERT_TRUE(rig.Drain());
  EXPECT_TRUE(rig.events.Errors().empty());
  EXPECT_EQ(rig.Files(),
            (std::vector<std::string>{"20241206141546S.wav", "20241206141546S_2.wav",
                                      "20241206141546S_3.wav", "20241206141546S_4.wav"}));
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/20241206141546S.wav"), "planted");
  EXPECT_EQ(ReadFile(rig.dir.File("target")), "target");
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/20241206141546S_3.wav").substr(44), Block(0));
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/20241206141546S_4.wav").substr(44), Block(1));
  const auto calls = rig.processes.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(U8(calls[1].Args[0]), rig.RecordDir() + "/20241206141546S_4.wav");
}

TEST(SoundWriterThreaded, WhenEveryNameIsTakenTheRecordingStaysPrepared) {
  SoundWriterRig rig;
  rig.recorder.FileNameFormat = fwff_SHORT;
  rig.Make();
  ASSERT_EQ(::mkdir(rig.RecordDir().c_str(), 0700), 0);
  testsupport::WriteFile(rig.RecordDir() + "/20241206141546S.wav", "x");
  // The plain name and suffixes 2 to 99 make 99 names, the whole range the writer tries. The error
  // must contain the last of them.
  for (int i = 2; i <= 99; ++i) {
    testsupport::WriteFile(rig.RecordDir() + "/20241206141546S_" + std::to_string(i) + ".wav", "x");
  }
  rig.writer->Start();
  rig.Prepare(0);
  rig.Data(1);
  rig.Approve();
  // The approval failed, so the state has not changed. A recorder that had moved on would report
  // this Discard as out of turn and there would be two errors.
  rig.Discard();  // still prepared: allowed
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  const auto errors = rig.events.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("20241206141546S_99.wav"), std::string::npos) << errors[0];
  EXPECT_EQ(rig.Files().size(), 99u);
  EXPECT_TRUE(rig.processes.Calls().empty());
}

// ---- Splitting at the maximum time.

TEST(SoundWriterThreaded, LongTransmissionIsSplitIntoFilesOfTheMaximumTime) {
  SoundWriterRig rig;
  rig.recorder.MaxRecordTime = 60;
  // TDateTime counts days, so this is one second. The clock moves on by it for each file, which
  // gives the parts different names without suffixes.
  rig.step = 1.0 / 86400;  // each file a second later
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // A block lasts 40 ms, so 60 s hold 1500 blocks. 3750 blocks fill two files and leave 750
  // blocks, 30 s, for the third.
  for (int n = 0; n < 3750; ++n) rig.Data(n);  // 150 s
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_TRUE(rig.events.Errors().empty());
  const std::vector<std::string> names = {"20241206141546123S.wav", "20241206141547123S.wav",
                                          "20241206141548123S.wav"};
  ASSERT_EQ(rig.Files(), names);
  // Boundaries rather than starts: file i holds the blocks from first[i] up to but not including
  // first[i + 1], so the list has one entry more than there are files.
  const int first[] = {0, 1500, 3000, 3750};
  const auto calls = rig.processes.Calls();
  ASSERT_EQ(calls.size(), 3u);
  const char16_t* ms[] = {u"60000", u"60000", u"30000"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = rig.RecordDir() + "/" + names[i];
    const std::string f = ReadFile(path);
    const uint32_t data = static_cast<uint32_t>((first[i + 1] - first[i]) * 640);
    EXPECT_EQ(f.size(), 44u + data) << names[i];
    EXPECT_EQ(f.substr(0, 44), ExpectedHeader(data)) << names[i];
    EXPECT_TRUE(f.substr(44) == Blocks(first[i], first[i + 1])) << names[i];
    EXPECT_EQ(U8(calls[i].Args[0]), path);
    EXPECT_EQ(calls[i].Args[8], ms[i]);
  }
  EXPECT_EQ(rig.events.FilesWritten().size(), 3u);
}

TEST(SoundWriterThreaded, TransmissionEndingOnTheLimitLeavesNoEmptyFile) {
  SoundWriterRig rig;
  rig.recorder.MaxRecordTime = 60;
  rig.step = 1.0 / 86400;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // Exactly 60 s, so the limit is reached with nothing left over. A following file may be opened
  // only once more audio really arrives; opening it at the split would leave a file with a header
  // and no samples.
  for (int n = 0; n < 1500; ++n) rig.Data(n);
  rig.Data(1500, 0);  // an empty block opens nothing
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_EQ(rig.Files(), std::vector<std::string>{"20241206141546123S.wav"});
  EXPECT_EQ(rig.processes.Calls().size(), 1u);
}

// ---- Held audio.

TEST(SoundWriterThreaded, HeldAudioKeepsTheNewestMinuteAndSaysSoOncePerRecording) {
  SoundWriterRig rig;
  rig.step = 1.0 / 86400;
  rig.Make();
  rig.writer->Start();
  for (int round = 0; round < 2; ++round) {
    rig.Prepare(0);
    // Held audio is capped at 1500 blocks, 60 s. The oldest 100 of these 1600 are dropped, so the
    // file starts with block 100. The message comes once although many blocks are dropped, and the
    // second round shows that it is armed again for the next recording.
    for (int n = 0; n < 1600; ++n) rig.Data(n);
    rig.Approve();
    rig.Finish();
  }
  ASSERT_TRUE(rig.Drain());
  EXPECT_EQ(rig.events.Errors(),
            (std::vector<std::string>{"held audio limit reached", "held audio limit reached"}));
  const auto files = rig.Files();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& name : files) {
    const std::string f = ReadFile(rig.RecordDir() + "/" + name);
    EXPECT_EQ(f.substr(0, 44), ExpectedHeader(1500 * 640)) << name;
    EXPECT_TRUE(f.substr(44) == Blocks(100, 1600)) << name;
  }
}

TEST(SoundWriterThreaded, AllHeldAudioGoesIntoTheFile) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  // Well below the cap of 1500, but 384000 bytes are far more than the 32 KiB the writer collects
  // before writing out, so the held audio passes through several write-outs during a single
  // Approve. 600 blocks of 40 ms give the 24000 ms below.
  for (int n = 0; n < 600; ++n) rig.Data(n);
  rig.Approve();
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  ASSERT_EQ(rig.Files().size(), 1u);
  const std::string f = ReadFile(rig.RecordDir() + "/" + rig.Files()[0]);
  EXPECT_EQ(f.substr(0, 44), ExpectedHeader(600 * 640));
  EXPECT_TRUE(f.substr(44) == Blocks(0, 600));
  EXPECT_EQ(rig.processes.Calls()[0].Args[8], u"24000");
  EXPECT_TRUE(rig.events.Errors().empty());
}

// A directory that cannot be made (a file stands in its way) leaves the
// recording prepared: its audio is held, capped, and dropped at Finish.
TEST(SoundWriterThreaded, UnopenableFileLeavesTheRecordingPreparedAndCapped) {
  SoundWriterRig rig;
  rig.Make();
  testsupport::WriteFile(rig.RecordDir(), "in the way");
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // Ten blocks over the cap of 1500. The approval has failed, so the blocks are held as before it,
  // and passing the cap adds the second and last error.
  for (int n = 0; n < 1510; ++n) rig.Data(n);
  rig.Discard();  // allowed: still prepared
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  const auto errors = rig.events.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(rig.RecordDir()), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "held audio limit reached");
  EXPECT_EQ(ReadFile(rig.RecordDir()), "in the way");
  EXPECT_TRUE(rig.processes.Calls().empty());
}

// ---- Files readable at every moment.

TEST(SoundWriterThreaded, HeaderFollowsEveryWriteOut) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // The file is looked at while still open. Of 48044 bytes the first 32768 are on disk and the
  // other 15276 wait in memory until Finish. The header on disk must already say 32724, which is
  // 16362 samples.
  for (int n = 0; n < 75; ++n) rig.Data(n);  // 3 s: 44 + 48000 bytes
  ASSERT_TRUE(rig.Drain());
  const std::string path = rig.RecordDir() + "/" + rig.Files()[0];
  // The first 32 KiB went out; the header counts exactly those.
  const std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 32768u);
  EXPECT_EQ(f.substr(0, 44), ExpectedHeader(32768 - 44));
  EXPECT_EQ(SoxSamples(path, rig.dir.path()), (32768 - 44) / 2);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_EQ(ReadFile(path), ExpectedHeader(48000) + Blocks(0, 75));
}

// A process that records 3 s and is killed: what reached the disk is a
// readable WAV.
TEST(SoundWriterThreaded, KilledRecorderLeavesAReadableFile) {
  testsupport::TempDir dir;
  // A separate program, since the kill has to take the recorder's memory with it, including audio
  // not yet written out.
  const std::string prog = testsupport::TestBinDir() + "/recorder_kill_prog";
  int out[2];
  // The flag closes both pipe ends in the child when it starts the program; only the copy made as
  // its standard output stays open. If the child dies early, the read below then sees the end of
  // the pipe instead of waiting forever.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(prog.c_str(), prog.c_str(), dir.path().c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char c = 0;
  // The child sends '+' when it is ready to be killed. The result is only kept here and asserted
  // after the kill and the wait, so a failed test leaves no process behind.
  const bool ready = ::read(out[0], &c, 1) == 1 && c == '+';
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ASSERT_TRUE(ready) << "the recording child ended early, status " << status;
  std::vector<std::string> files;
  ListTree(dir.path(), "", files);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = dir.path() + "/" + files[0];
  ExpectConsistentWav(path);
  const int64_t samples = SoxSamples(path, dir.path());
  EXPECT_GE(samples, 7200) << "at least 0.9 s";
  // Only the promised minimum is compared: 7200 samples are 14400 bytes, which is 22 and a half
  // blocks.
  EXPECT_EQ(ReadFile(path).substr(44, 7200 * 2), Blocks(0, 75).substr(0, 7200 * 2));
}

// The final write fails half-way: the file keeps what reached the disk
// under a header that names exactly that, and the failure is reported.
TEST(SoundWriterThreaded, FailingFinalFlushStillLeavesAMatchingHeader) {
  SoundWriterRig rig;
  // Held by shared pointer, so any copy of the callable counts in the same place. The callable
  // returns 0 or an error number and reports through written how many bytes it took.
  auto writes = std::make_shared<std::atomic<int>>(0);
  rig.write_proc = [writes](int32_t fd, const uint8_t* data, int32_t count, int32_t& written) {
    written = 0;
    if (writes->fetch_add(1) == 0) {
      const ssize_t r = ::write(fd, data, static_cast<size_t>(count));
      if (r < 0) return static_cast<int32_t>(errno);
      written = static_cast<int32_t>(r);
      return 0;
    }
    // Later: 1001 more bytes fit, then the disk is full.
    if (writes->load() > 2) return static_cast<int32_t>(ENOSPC);
    // The first call took 32768 bytes, which leaves 5676 for the close. This second call accepts
    // 1001 of them and still returns 0, so the writer has to notice the short count and call
    // again; the third call gets ENOSPC.
    const ssize_t r = ::write(fd, data, static_cast<size_t>(count < 1001 ? count : 1001));
    if (r < 0) return static_cast<int32_t>(errno);
    written = static_cast<int32_t>(r);
    return 0;
  };
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  for (int n = 0; n < 60; ++n) rig.Data(n);  // 38400 bytes: one write-out, the rest at close
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  const std::string path = rig.RecordDir() + "/" + rig.Files()[0];
  const std::string f = ReadFile(path);
  EXPECT_EQ(f.size(), 32768u + 1001u);
  // The last 1001 bytes can be counted only after the second call, and every later call is
  // refused. The header can therefore match only if it is updated by a way other than write_proc.
  ExpectConsistentWav(path);
  // 33725 bytes follow the header; the odd one is left out, giving 33724 bytes or 16862 samples.
  EXPECT_EQ(Le32(f, 40), 32768u + 1001u - 44u - 1u);  // whole samples
  EXPECT_EQ(SoxSamples(path, rig.dir.path()), (32768 + 1000 - 44) / 2);
  const auto errors = rig.events.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
  // A file that could not be completed is neither reported as written nor passed to the script;
  // the error takes their place.
  EXPECT_TRUE(rig.events.FilesWritten().empty());
  EXPECT_TRUE(rig.processes.Calls().empty());
}

// A write that fails while recording ends the recording: the file is
// completed with what reached the disk, later audio is dropped, and the
// next recording starts clean.
TEST(SoundWriterThreaded, WriteFailureWhileRecordingClosesTheFile) {
  SoundWriterRig rig;
  // Atomic because the test thread switches it while the recorder thread reads it.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  rig.write_proc = [fail](int32_t fd, const uint8_t* data, int32_t count, int32_t& written) {
    written = 0;
    if (fail->load()) return static_cast<int32_t>(EIO);
    const ssize_t r = ::write(fd, data, static_cast<size_t>(count));
    if (r < 0) return static_cast<int32_t>(errno);
    written = static_cast<int32_t>(r);
    return 0;
  };
  rig.step = 1.0 / 86400;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  // The 52nd block brings header and audio past 32768 bytes and sets off the write-out that fails.
  // The blocks after it find the recorder idle, so a single error is expected and not one for each
  // of them.
  for (int n = 0; n < 60; ++n) rig.Data(n);  // the first write-out fails
  // The failing write-out has to be over before the switch is turned, otherwise it might succeed
  // and the recording would go on.
  ASSERT_TRUE(rig.Drain());
  fail->store(false);
  rig.Data(60);  // idle now: dropped
  rig.Finish();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(61);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  const auto files = rig.Files();
  ASSERT_EQ(files.size(), 2u);
  // The header travels in the same first write-out as the audio. Nothing of it reached the disk,
  // so the file stays behind with no bytes at all.
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + files[0]), "");
  EXPECT_EQ(ReadFile(rig.RecordDir() + "/" + files[1]), ExpectedHeader(640) + Block(61));
  const auto errors = rig.events.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(rig.RecordDir() + "/" + files[0]), std::string::npos) << errors[0];
  // The one call belongs to the second recording; the failed file is not handed to the script.
  EXPECT_EQ(rig.processes.Calls().size(), 1u);
}

// ---- The finishing script.

TEST(SoundWriterThreaded, ScriptFailureIsReportedWithTheConfiguredName) {
  SoundWriterRig rig;
  // A non-zero result stands for a script that could not be started.
  rig.processes.Result = 2;
  rig.processes.ErrorText = u"No such file or directory";
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(1);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  // The message carries the name as configured, relative to the base, and not the full path. The
  // recording itself does not suffer: it is complete and reported before the script is tried.
  EXPECT_EQ(rig.events.Errors(),
            std::vector<std::string>{"EXEC: fmt(hooks/finish.sh|No such file or directory)"});
  EXPECT_TRUE(rig.events.Execs().empty());
  EXPECT_EQ(rig.events.FilesWritten().size(), 1u);
}

TEST(SoundWriterThreaded, LogSwitchesAndNoScript) {
  SoundWriterRig rig;
  // The switches silence the log lines only. The file is still made and the script still called
  // once.
  rig.system.LogRecorder = false;
  rig.system.LogExec = false;
  rig.Make();
  rig.writer->Start();
  rig.Prepare(0);
  rig.Approve();
  rig.Data(1);
  rig.Finish();
  ASSERT_TRUE(rig.Drain());
  EXPECT_TRUE(rig.events.FilesWritten().empty());
  EXPECT_TRUE(rig.events.Execs().empty());
  EXPECT_EQ(rig.processes.Calls().size(), 1u);

  SoundWriterRig bare;
  bare.recorder.Script = u"";
  bare.Make();
  // Without a configured script the path stays empty instead of turning into the base directory.
  EXPECT_TRUE(bare.writer->ScriptPath().empty());
  bare.writer->Start();
  bare.Prepare(0);
  bare.Approve();
  bare.Data(1);
  bare.Finish();
  ASSERT_TRUE(bare.Drain());
  EXPECT_TRUE(bare.processes.Calls().empty());
  EXPECT_EQ(bare.Files().size(), 1u);

  // A script without a starter is a wiring mistake, caught at once.
  TZUVWriterCfgParams recorder;
  recorder.Script = u"x.sh";
  // The constructor checks this itself, so the mistake shows before anything is recorded and
  // without starting a thread.
  EXPECT_THROW({ TZUVSoundWriter w(recorder, TZUVSystemParameters(), u"c", nullptr); }, Exception);
}

TEST(SoundWriterThreaded, ScriptGetsTheTalkerOfItsOwnRecording) {
  SoundWriterRig rig;
  rig.Make();
  rig.writer->SetTalkerText(u"first");
  rig.writer->SetOwnIdText(u"own-id");
  rig.Prepare(0);
  // The talker belongs to the recording from the moment Prepare is called. All requests here are
  // queued before Start, so a text looked up only when the thread handles them would be "second".
  rig.writer->SetTalkerText(u"second");  // the next talker, before the thread ran
  rig.Approve();
  rig.Data(1);
  rig.Finish();
  // Direction 1 takes the own id in place of the talker. The empty texts are passed on as empty
  // arguments, so those after them keep their positions.
  rig.Prepare(1, u"", u"", u"", u"", u"");
  rig.Approve();
  rig.Data(2);
  rig.Finish();
  rig.writer->Start();
  ASSERT_TRUE(rig.Drain());
  const auto calls = rig.processes.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args[1], u"S");
  EXPECT_EQ(calls[0].Args[7], u"first");
  EXPECT_EQ(calls[1].Args[1], u"R");
  EXPECT_EQ(calls[1].Args[7], u"own-id");
  EXPECT_EQ(calls[1].Args[2], u"");
}

// ---- Several threads at once.

// The protocol's calls from one thread, the engine's Discard and Finish
// from another: every file that results is a consistent WAV of whole
// blocks, and nothing but the state texts is reported.
TEST(RecorderThreaded, ProtocolAndEngineCallFromTheirOwnThreads) {
  SoundWriterRig rig;
  rig.recorder.FileNameFormat = fwff_SHORT;  // many recordings share a name stem
  rig.Make();
  rig.writer->Start();
  std::atomic<bool> done{false};
  std::thread protocol([&] {
    const std::string block = Block(5);
    // At most one file comes of each of the 40 rounds, as 20 blocks are only 0.8 s. That stays
    // below the 99 names available for one stem.
    for (int r = 0; r < 40; ++r) {
      rig.writer->SetTalkerText(u"t" + IntToStrU(r));
      try {
        rig.writer->Prepare(static_cast<uint8_t>(r % 2), u"b", u"d", u"c", u"ct", u"nn");
      } catch (const std::exception&) {
        ADD_FAILURE() << "Prepare raised";
      }
      // Odd rounds are approved only if the engine thread happens to do it in time, so they may or
      // may not leave a file.
      if (r % 2 == 0) rig.writer->Approve();
      for (int n = 0; n < 20; ++n) rig.writer->WriteData(block.data(), 640);
      rig.writer->Finish();
    }
    done = true;
  });
  std::thread engine([&] {
    // Ends with the protocol thread or after 400 rounds, whichever comes first. The calls ignore
    // the state on purpose, so they arrive at any point of a recording.
    for (int i = 0; i < 400 && !done.load(); ++i) {
      rig.writer->Approve();
      rig.writer->Discard();
      rig.writer->Finish();
      std::this_thread::yield();
    }
  });
  protocol.join();
  engine.join();
  // Both callers have been joined, so no other request can slip in between this and the stop.
  rig.writer->Finish();
  rig.writer->TerminateAndWake();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.writer->Finished(); }));
  // How the calls interleave is up to the scheduler, so the number and order of the errors are
  // open. Any text beyond these three would point to a real failure, such as a write error or an
  // unknown command.
  for (const std::string& e : rig.events.Errors()) {
    EXPECT_TRUE(e == "Approve: state is not PREPARED" || e == "Discard: state is not PREPARED" ||
                e == "Prepare: state is APPROVED")
        << e;
  }
  const auto files = rig.Files();
  // Every file must have been completed exactly once, whichever thread ended its recording.
  EXPECT_EQ(rig.processes.Calls().size(), files.size());
  for (const std::string& name : files) {
    const std::string path = rig.RecordDir() + "/" + name;
    ExpectConsistentWav(path);
    // Blocks are written whole or not at all: a Finish or Discard from the other thread may fall
    // between two blocks but must not cut one.
    EXPECT_EQ((ReadFile(path).size() - 44) % 640, 0u) << name;
  }
}

}  // namespace
