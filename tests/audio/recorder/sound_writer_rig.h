// The rig of the recorder tests: a recorder on real files in a temporary
// directory, a fixed (or stepping) local time, a process starter that only
// records what it was asked to start, and the recorder's events collected
// under a lock.
//
//   SoundWriterRig rig;                 // Enabled, BOTH, YYYY_MM_DD, LONG
//   rig.recorder.MaxRecordTime = 60;    // settings before Make
//   rig.Make();                         // builds the recorder (not started)
//   rig.writer->Start();
//   rig.Prepare(0); rig.Data(0); rig.Approve(); rig.Finish();
//   ASSERT_TRUE(rig.Drain());           // every queued command carried out
//   rig.Files();                        // the .wav files below the base dir
//
// Drain waits (bounded, 10 s) until the thread has carried out as many
// commands as the rig queued; a miss fails the test's assertion, never
// hangs it. The rig's destructor destroys the recorder, which joins its
// thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_datetime.h"
#include "tests/support/test_support.h"

class TZUVSoundWriterTestAccess {
 public:
  static uint64_t CarriedOut(const TZUVSoundWriter& w) {
    return w.carried_out_.load(std::memory_order_acquire);
  }
  // Queues an item as the public operations do (any kind, for the errors
  // of kinds no operation makes).
  static void PushRaw(TZUVSoundWriter& w, TZUVSoundWriterItem* item) { w.QueueAndWake(item); }
};

namespace recorder_test {

inline std::string U8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}
inline std::u16string U16(const std::string& s) {
  return Utf8ToUnicodeIconv(s);
}

// Records each start; answers with Result and ErrorText. Quotes as "[x]"
// and formats errors as "fmt(program|message)", so a line shows which parts
// the recorder quoted and what it passed.
class RecordingProcesses : public TZUVSoundWriterProcesses {
 public:
  struct Call {
    std::u16string Program;
    std::vector<std::u16string> Args;
  };

  int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     std::u16string& error_text) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back({program, arguments});
    error_text = ErrorText;
    return Result;
  }
  std::u16string QuoteArgument(const std::u16string& text) const override {
    return u"[" + text + u"]";
  }
  std::u16string FormatExecError(const std::u16string& program,
                                 const std::u16string& message) const override {
    return u"fmt(" + program + u"|" + message + u")";
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  // Set before the recorder starts.
  int32_t Result = 0;
  std::u16string ErrorText;

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

// The three events, collected.
class EventLog {
 public:
  void Attach(TZUVSoundWriter& w) {
    w.OnError = [this](const std::u16string& t) { Add(errors_, t); };
    w.OnFileWritten = [this](const std::u16string& t) { Add(files_, t); };
    w.OnExec = [this](const std::u16string& t) { Add(execs_, t); };
  }
  std::vector<std::string> Errors() const { return Get(errors_); }
  std::vector<std::string> FilesWritten() const { return Get(files_); }
  std::vector<std::string> Execs() const { return Get(execs_); }

 private:
  void Add(std::vector<std::string>& to, const std::u16string& t) {
    std::lock_guard<std::mutex> hold(lock_);
    to.push_back(U8(t));
  }
  std::vector<std::string> Get(const std::vector<std::string>& from) const {
    std::lock_guard<std::mutex> hold(lock_);
    return from;
  }
  mutable std::mutex lock_;
  std::vector<std::string> errors_, files_, execs_;
};

inline TDateTime MakeTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  TDateTime date = 0;
  TDateTime time = 0;
  TryEncodeDate(y, mo, d, date);
  TryEncodeTime(h, mi, s, ms, time);
  return date + time;
}

// 640 bytes (320 samples) that tell blocks apart: sample i of block n is
// n * 331 + i, wrapping in 16 bits.
inline std::string Block(int n, int32_t bytes = 640) {
  std::string b(static_cast<size_t>(bytes), '\0');
  for (int32_t i = 0; i + 1 < bytes; i += 2) {
    const uint16_t v = static_cast<uint16_t>(n * 331 + i / 2);
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    b[static_cast<size_t>(i) + 1] = static_cast<char>(v >> 8);
  }
  return b;
}

inline uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Every regular file or link below dir (recursively), sorted, as paths
// relative to dir.
inline void ListTree(const std::string& dir, const std::string& rel,
                     std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListTree(full, rel + name + "/", out);
    } else {
      out.push_back(rel + name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
}

class SoundWriterRig {
 public:
  SoundWriterRig() {
    recorder.Enabled = true;
    recorder.Dir = u"rec";
    recorder.Direction = frd_BOTH;
    recorder.SubdirMode = fwsm_NONE;
    recorder.FileNameFormat = fwff_LONG;
    recorder.Script = u"hooks/finish.sh";
    recorder.MaxRecordTime = 3600;
    system.BaseDir = U16(dir.path());
    system.LogRecorder = true;
    system.LogExec = true;
  }

  // Builds the recorder over the settings; the clock gives `now` and then
  // steps by `step` days per file opened.
  void Make() {
    TZUVSoundWriterSeams seams;
    seams.Clock = [this] {
      const double t = now.load();
      now.store(t + step);
      return t;
    };
    seams.WriteProc = write_proc;
    writer = std::make_unique<TZUVSoundWriter>(recorder, system, u"/etc/zuv/zuv.conf", &processes,
                                               seams);
    events.Attach(*writer);
  }

  // The operations, counting what they queue.
  void Prepare(uint8_t direction, const std::u16string& bc = u"BC 1",
               const std::u16string& ds = u"Desc", const std::u16string& on = u"N0CALL Op",
               const std::u16string& ct = u"City", const std::u16string& nn = u"Country") {
    writer->Prepare(direction, bc, ds, on, ct, nn);
    if (writer->Active()) ++sent;
  }
  void Data(int n, int32_t bytes = 640) {
    const std::string b = Block(n, bytes);
    writer->WriteData(b.data(), bytes);
    if (writer->Active()) ++sent;
  }
  void Approve() {
    writer->Approve();
    if (writer->Active()) ++sent;
  }
  void Discard() {
    writer->Discard();
    if (writer->Active()) ++sent;
  }
  void Finish() {
    writer->Finish();
    if (writer->Active()) ++sent;
  }
  bool Drain() {
    return testsupport::WaitUntil(
        [this] { return TZUVSoundWriterTestAccess::CarriedOut(*writer) >= sent; });
  }

  std::string RecordDir() const { return dir.path() + "/rec"; }
  // The files below the recording directory, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    ListTree(RecordDir(), "", out);
    return out;
  }

  testsupport::TempDir dir;
  TZUVWriterCfgParams recorder;
  TZUVSystemParameters system;
  RecordingProcesses processes;
  TBufWriterWriteProc write_proc;
  std::atomic<double> now{MakeTime(2024, 12, 6, 14, 15, 46, 123)};
  double step = 0.0;
  EventLog events;
  uint64_t sent = 0;
  std::unique_ptr<TZUVSoundWriter> writer;
};

}  // namespace recorder_test
