// The recorder port over the real recorder thread: recordings made through
// the port land in files, the finishing script runs through the engine's
// runner with the configuration file name of the context (and is reaped),
// its command line and failures reach the context's callbacks, and Discard
// drops the held audio of a refused transmission.
#include "engine/workers/obx_zuv_recorder_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/obx_zuv_process.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_datetime.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

std::string U8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);  // the tests' texts are ASCII
  return out;
}

std::u16string U16(const std::string& s) {
  return WidenLatin1(s);
}

// Cuts at each '\n' and adds no empty entry after a final one: "a\n\nb\n" gives "a", "" and "b".
// The empty middle line is kept, so an empty script argument would still show up in the
// comparison.
Strings SplitLines(const std::string& text) {
  Strings lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Each test adjusts settings, calls Make() and then drives the port. The callbacks only append to
// lists that the test polls, because the recorder works on its own thread.
class RecorderAdapterThreaded : public ::testing::Test {
 protected:
  RecorderAdapterThreaded() {
    settings.System.BaseDir = U16(dir.path());
    settings.System.LogExec = true;
    settings.System.LogRecorder = true;
    settings.Recorder.Enabled = true;
    settings.Recorder.Dir = U16(dir.File("rec"));
  }
  ~RecorderAdapterThreaded() override {
    // The port goes first, so this test has no recorder left that could start another script while
    // the wait below runs.
    port.reset();
    // The finishing scripts have ended and are reaped.
    EXPECT_TRUE(WaitUntil([] {
      ReapStartedPrograms();
      return StartedProgramCount() == 0;
    }));
    EXPECT_TRUE(testsupport::ChildProcesses().empty());
  }

  // Settings the port should work with, such as the script path, have to be in place before this
  // call.
  void Make() {
    TZUVRecorderCallbacks cb;
    cb.OnError = [this](const std::u16string& t) { Add(errors, t); };
    cb.OnFileWritten = [this](const std::u16string& t) { Add(files, t); };
    cb.OnExecLog = [this](const std::u16string& t) { Add(execs, t); };
    TZUVSoundWriterSeams seams;
    // A fixed clock makes the paths predictable: 2024-12-06 14:15:46.123 becomes the folder
    // 2024/12/06 and the name 20241206141546123 plus a suffix letter.
    seams.Clock = [] {
      TDateTime date = 0, time = 0;
      TryEncodeDate(2024, 12, 6, date);
      TryEncodeTime(14, 15, 46, 123, time);
      return date + time;
    };
    TZUVWorkerContext base{settings, 0, u"", pool, u"/etc/zuv test.conf"};
    port = std::make_unique<TZUVRecorderAdapter>(TZUVRecorderContext(base, cb), seams);
  }
  // The finishing script: its arguments, one a line, into args-<suffix>.
  std::string WriteScript() {
    const std::string path = dir.File("done.sh");
    // The script writes to a .part name and renames it at the end. A rename within one folder is
    // atomic, so a test that sees args-S can read it at once without catching half the lines.
    testsupport::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.path() +
                                     "/args-'\"$2\".part\nmv '" + dir.path() +
                                     "/args-'\"$2\".part '" + dir.path() + "/args-'\"$2\"\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  void Add(Strings& to, const std::u16string& t) {
    std::lock_guard<std::mutex> hold(lock);
    to.push_back(U8(t));
  }
  // Returns a copy made under the lock, so the caller can inspect it while callbacks go on
  // appending.
  Strings Get(const Strings& from) {
    std::lock_guard<std::mutex> hold(lock);
    return from;
  }
  void Data(char fill) {
    const std::string block(640, fill);
    port->WriteData(block.data(), static_cast<int32_t>(block.size()));
  }

  TempDir dir;
  TZUVSetupData settings;
  TObxPoolBuffers pool{16, 1};
  std::mutex lock;
  Strings errors, files, execs;
  // Declared last and therefore built after, and destroyed before, the lists, lock and pool that
  // its callbacks and context use.
  std::unique_ptr<TZUVRecorderAdapter> port;
};

TEST_F(RecorderAdapterThreaded, ARecordingRunsTheScriptThroughTheEnginesRunner) {
  const std::string script = WriteScript();
  settings.Recorder.Script = U16(script);
  Make();
  ASSERT_TRUE(WaitUntil([this] { return port->Running(); }));
  EXPECT_TRUE(port->RecordsReceived());
  EXPECT_TRUE(port->RecordsOwn());
  port->SetTalkerText(u"T-1");
  port->Prepare(0, u"Band 1", u"", u"AB1 CD", u"Town", u"Land");
  // Two blocks come before the approval and one after it. All three must reach the file, which the
  // size check at the end confirms.
  Data('a');
  Data('b');
  port->Approve();
  Data('c');
  port->Finish();

  const std::string args_file = dir.File("args-S");
  ASSERT_TRUE(WaitUntil([&] { return access(args_file.c_str(), F_OK) == 0; }));
  const std::string wav = dir.path() + "/rec/2024/12/06/20241206141546123S.wav";
  const Strings args = SplitLines(testsupport::ReadFile(args_file));
  // The empty description reaches the script as a single blank, while the log line checked further
  // down shows it as a pair of quotes.
  EXPECT_EQ(args, (Strings{wav, "S", "Band 1", " ", "AB1 CD", "Town", "Land", "T-1", "120",
                           "/etc/zuv test.conf", std::to_string(getpid())}));
  // Read without a wait: the test relies on the file being reported before the script's output can
  // appear.
  EXPECT_EQ(Get(files), (Strings{wav}));
  ASSERT_TRUE(WaitUntil([this] { return Get(execs).size() == 1; }));
  // The command line: the empty description as two quote characters, the
  // blanks quoted, the numbers plain.
  EXPECT_EQ(Get(execs)[0], script + " " + wav + " S \"Band 1\" \"\" \"AB1 CD\" Town Land T-1 120 " +
                               "\"/etc/zuv test.conf\" " + std::to_string(getpid()));
  EXPECT_TRUE(Get(errors).empty()) << Get(errors).front();
  struct stat st;
  ASSERT_EQ(stat(wav.c_str(), &st), 0);
  // A 44-byte WAV header plus three blocks of 640 bytes, 1964 in total.
  EXPECT_EQ(st.st_size, 44 + 3 * 640);
}

TEST_F(RecorderAdapterThreaded, DiscardDropsTheHeldAudioOfARefusedTransmission) {
  Make();
  port->Prepare(1, u"", u"", u"", u"", u"");
  Data('a');
  port->Discard();
  // No second Prepare() is needed: after the discard the same recording goes on and takes new
  // audio.
  Data('b');
  port->Approve();
  port->Finish();
  ASSERT_TRUE(WaitUntil([this] { return Get(files).size() == 1; }));
  const std::string wav = Get(files)[0];
  EXPECT_EQ(wav, dir.path() + "/rec/2024/12/06/20241206141546123R.wav");
  const std::string bytes = testsupport::ReadFile(wav);
  // One block only, 684 bytes; had the discarded 'a' block survived, the file would hold 1324.
  ASSERT_EQ(bytes.size(), 44u + 640u);
  EXPECT_EQ(bytes.substr(44), std::string(640, 'b'));
  port->TerminateAndWake();
  EXPECT_TRUE(WaitUntil([this] { return port->Finished(); }));
}

TEST_F(RecorderAdapterThreaded, AScriptThatCannotStartIsReportedAsTheRunnerSaysIt) {
  settings.Recorder.Script = U16(dir.File("missing.sh"));
  Make();
  port->Prepare(0, u"", u"", u"", u"", u"");
  port->Approve();
  Data('a');
  port->Finish();
  ASSERT_TRUE(WaitUntil([this] { return !Get(errors).empty(); }));
  // The message is compared in full, including the system's error text, so any change to the
  // runner's wording shows here.
  EXPECT_EQ(Get(errors), (Strings{"EXEC: Error of execiting \"" + dir.File("missing.sh") +
                                  "\": No such file or directory"}));
  EXPECT_TRUE(Get(execs).empty());
}

}  // namespace
