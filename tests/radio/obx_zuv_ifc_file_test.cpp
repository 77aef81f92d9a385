// The FILE interface on real files in a temporary directory: outputs and
// inputs, normal and inverted, wildcard markers, the reset of an input, the
// inactive marker after every kind of close, links and FIFOs planted at the
// marker path, file errors with the base's retry, and the directory watch
// (each change seen at the next read with and without it, a dropped watch,
// an overflowed event queue, outputs not rewritten by a refresh).
#include "radio/ifc/obx_zuv_ifc_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "radio/ifc/obx_zuv_ifc_line.h"
#include "radio/ifc/obx_zuv_ifc_pool.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/support/test_support.h"

namespace {

using Texts = std::vector<std::u16string>;

std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // ASCII texts
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class FileFixture : public ::testing::Test {
 protected:
  FileFixture() {
    signaler.OnError = [this](const std::u16string& t) { errors.push_back(t); };
    signaler.OnInfo = [this](const std::u16string& t) { infos.push_back(t); };
  }
  std::u16string Spec(const std::string& name, bool inverted) const {
    return u"FILE:" + Wide(dir.File(name)) + (inverted ? u"::INVERTED" : u"");
  }
  void Set(TZUVIfcSignalType signal, const std::u16string& spec) {
    std::u16string error;
    ASSERT_TRUE(signaler.SetSignalLine(nullptr, signal, spec, error)) << Utf8(error);
  }

  testsupport::TempDir dir;
  Texts errors, infos;
  TZUVSignaler signaler;
};

TEST_F(FileFixture, OutputMarkerFollowsTheSignal) {
  for (const bool inverted : {false, true}) {
    TZUVSignaler s;
    std::u16string error;
    const std::string path = dir.File(inverted ? "ptt-inv" : "ptt");
    ASSERT_TRUE(
        s.SetSignalLine(nullptr, ist_PTT, Spec(inverted ? "ptt-inv" : "ptt", inverted), error));
    EXPECT_FALSE(Exists(path));  // nothing before the first open
    // Open: the wire is written inactive at once (an inverted one creates).
    s.OpenDevices(true, 10);
    EXPECT_EQ(Exists(path), inverted) << inverted;
    const bool values[] = {true, false, true, true, false};
    for (const bool v : values) {
      EXPECT_EQ(s.SetSignal(ist_PTT, v, 20), 0);
      EXPECT_EQ(Exists(path), v != inverted) << inverted << " " << v;
    }
    const TZUVSignalInfo info = s.GetLineStatus(ist_PTT);
    EXPECT_EQ(info.WireName, Wide(path));
    EXPECT_EQ(info.ShownParameter, Wide(path));
    EXPECT_EQ(info.WireMode, inverted ? wim_INVERTED : wim_NORMAL);
  }
}

// A watcher of the marker must see PTT off whichever way the interface
// closes: the marker ends erased for a normal output, present for an
// inverted one.
TEST_F(FileFixture, EveryCloseLeavesTheOutputInactive) {
  enum How { kStop, kCloseDevice, kMarkFailed, kLastLineGone, kForcedOffAfterFailure };
  for (const bool inverted : {false, true}) {
    for (const How how :
         {kStop, kCloseDevice, kMarkFailed, kLastLineGone, kForcedOffAfterFailure}) {
      const std::string path = dir.File("ptt");
      ::unlink(path.c_str());
      auto pool = std::make_unique<TZUVRadioIfcPool>();
      std::u16string error;
      auto line = CreateSignalLine(
          nullptr, ist_PTT, Spec("ptt", inverted), *pool, nullptr, [](const std::u16string&) {},
          error);
      ASSERT_TRUE(line) << Utf8(error);
      TZUVRadioIfc* ifc = line->Interface();
      line->SetValue(true, 10);  // keyed
      ASSERT_EQ(Exists(path), !inverted);
      switch (how) {
        case kStop:
          line.reset();
          pool.reset();
          break;
        case kCloseDevice:
          ifc->CloseDevice();
          break;
        case kMarkFailed:
          ifc->MarkFailed(20);
          break;
        case kLastLineGone:
          line.reset();
          break;
        case kForcedOffAfterFailure:
          // The final switch-off within 3000 ms of a failure reopens at once.
          ifc->MarkFailed(20);
          EXPECT_EQ(line->SetValue(false, 30, true), 0);
          EXPECT_TRUE(ifc->IsOpen());
          break;
      }
      EXPECT_EQ(Exists(path), inverted) << "inverted " << inverted << " how " << how;
      line.reset();
      pool.reset();
      EXPECT_EQ(Exists(path), inverted) << "inverted " << inverted << " how " << how;
    }
  }
}

TEST_F(FileFixture, InputReadsTheMarkerAndResetRestoresIt) {
  const struct {
    const char* name;
    bool inverted;
    const char* create;  // the entry another program makes
  } cases[] = {
      {"cos", false, "cos"}, {"cos", true, "cos"},  {"cos*", false, "cos.1"},
      {"c?s", false, "c-s"}, {"c?s", false, "c?s"},
  };
  for (const auto& c : cases) {
    TZUVSignaler s;
    Texts errs;
    s.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_COS, Spec(c.name, c.inverted), error));
    const std::string made = dir.File(c.create);
    EXPECT_EQ(s.GetSignal(ist_COS, 0, 10), c.inverted) << c.name;
    testsupport::WriteFile(made, "");
    EXPECT_EQ(s.GetSignal(ist_COS, 0, 20), !c.inverted) << c.name;
    ASSERT_EQ(::unlink(made.c_str()), 0);
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);  // any kind of entry
    EXPECT_EQ(s.GetSignal(ist_COS, 0, 30), !c.inverted) << c.name;
    ASSERT_EQ(::rmdir(made.c_str()), 0);
    EXPECT_EQ(s.GetSignal(ist_COS, 0, 40), c.inverted) << c.name;
    EXPECT_TRUE(errs.empty());
  }
}

TEST_F(FileFixture, ResetInputRestoresTheInactiveMarker) {
  const std::string path = dir.File("cos");
  for (const bool inverted : {false, true}) {
    TZUVSignaler s;
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_COS, Spec("cos", inverted), error));
    // Active: present (normal) or absent (inverted).
    if (!inverted) testsupport::WriteFile(path, "x");
    if (inverted) ::unlink(path.c_str());
    EXPECT_TRUE(s.GetSignal(ist_COS, 0, 10));
    s.ResetInput(ist_COS);
    EXPECT_EQ(Exists(path), inverted);
    EXPECT_FALSE(s.GetSignal(ist_COS, 0, 20));
    s.ResetInput(ist_COS);  // already inactive: no error
    EXPECT_FALSE(s.GetSignal(ist_COS, 0, 30));
    ::unlink(path.c_str());
  }
  // A wildcard input resets the path as written, never the entries it matches.
  TZUVSignaler s;
  std::u16string error;
  ASSERT_TRUE(s.SetSignalLine(nullptr, ist_COS, Spec("w*", false), error));
  testsupport::WriteFile(dir.File("w1"), "");
  s.ResetInput(ist_COS);
  EXPECT_TRUE(Exists(dir.File("w1")));
}

TEST_F(FileFixture, ResetInputFailuresAreReported) {
  // A non-empty directory at a normal input's path cannot be erased.
  const std::string path = dir.File("cos");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path + "/x").c_str(), 0700), 0);
  auto pool = std::make_unique<TZUVRadioIfcPool>();
  Texts errs;
  std::u16string error;
  auto line = CreateSignalLine(
      nullptr, ist_COS, Spec("cos", false), *pool, nullptr,
      [&](const std::u16string& t) { errs.push_back(t); }, error);
  ASSERT_TRUE(line);
  line->ResetInput();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Utf8(errs[0]), "Error [21] of deleting file \"" + path + "\": Is a directory");
  EXPECT_EQ(line->Interface()->LastError(), 21);
  EXPECT_EQ(line->Interface()->GetErrorText(21), errs[0]);
  // Without an error callback the report raises (the input check's way).
  line->Interface()->OnError = nullptr;
  EXPECT_THROW(line->ResetInput(), Exception);
}

// Markers often live in world-writable directories: a link planted there
// must not make the daemon write through it.
TEST_F(FileFixture, LinksAtTheMarkerPathAreNotFollowed) {
  const std::string target = dir.File("precious");
  const std::string content = "keep me\n";
  const std::string elooped = "Too many levels of symbolic links";
  const auto plant = [&](const std::string& at) {
    ::unlink(at.c_str());
    testsupport::WriteFile(target, content);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  };

  // A normal PTT keyed: the create is refused, the target untouched.
  {
    const std::string path = dir.File("ptt");
    plant(path);
    TZUVSignaler s;
    Texts errs;
    s.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_PTT, Spec("ptt", false), error));
    // Written at the open: the write fails, the interface is marked failed.
    EXPECT_EQ(s.SetSignal(ist_PTT, true, 10), 0);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(Utf8(errs[0]), "Setting value for wire " + path + ": Error [40] of creating file \"" +
                                 path + "\": " + elooped);
    EXPECT_FALSE(s.GetLineStatus(ist_PTT).Opened);
    EXPECT_EQ(testsupport::ReadFile(target), content);
    // The close after the failure put the output in its inactive state:
    // erasing removed the link itself. The retry makes a marker of its own.
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    s.SetSignal(ist_PTT, true, 3010);
    EXPECT_EQ(errs.size(), 1u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::ReadFile(target), content);
    s.OutputsOff(3020, true);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(testsupport::ReadFile(target), content);
  }
  // An inverted PTT creates its marker at open: the open fails.
  {
    const std::string path = dir.File("ptt-inv");
    plant(path);
    TZUVSignaler s;
    Texts errs;
    s.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_PTT, Spec("ptt-inv", true), error));
    s.OpenDevices(true, 10);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(Utf8(errs[0]), "OPEN DEVICE: " + path + ": Error [40] of creating file \"" + path +
                                 "\": " + elooped);
    EXPECT_EQ(testsupport::ReadFile(target), content);
  }
  // An inverted input's reset creates the marker.
  {
    const std::string path = dir.File("cos-inv");
    plant(path);
    TZUVSignaler s;
    Texts errs;
    s.OnError = [&](const std::u16string& t) { errs.push_back(t); };
    std::u16string error;
    ASSERT_TRUE(s.SetSignalLine(nullptr, ist_COS, Spec("cos-inv", true), error));
    s.ResetInput(ist_COS);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(Utf8(errs[0]), "Error [40] of creating file \"" + path + "\": " + elooped);
    EXPECT_EQ(testsupport::ReadFile(target), content);
  }
}

TEST_F(FileFixture, AFifoAtTheMarkerPathCannotHangTheEngine) {
  const std::string path = dir.File("ptt");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Set(ist_PTT, Spec("ptt", false));
  signaler.SetSignal(ist_PTT, true, 10);  // no reader: refused at once
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Utf8(errors[0]), "Setting value for wire " + path + ": Error [6] of creating file \"" +
                                 path + "\": No such device or address");
}

TEST_F(FileFixture, FailedInterfaceIsRetriedAfter3000Ms) {
  const std::string sub = dir.File("later");
  const std::string path = sub + "/ptt";
  Set(ist_PTT, u"FILE:" + Wide(path));
  signaler.SetSignal(ist_PTT, true, 1000);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Utf8(errors[0]), "OPEN DEVICE: " + path + ": Error [2] of creating file \"" + path +
                                 "\": No such file or directory");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(signaler.SetSignal(ist_PTT, true, 3999), 0);  // failed: not written
  EXPECT_FALSE(Exists(path));
  signaler.CheckDevices(4000);
  EXPECT_EQ(infos, (Texts{u"Device is successfully reopened: " + Wide(path)}));
  EXPECT_TRUE(Exists(path));  // the last value written again
  EXPECT_EQ(errors.size(), 1u);
}

// Entries made in a directory while an inotify watch lives (IN_CREATE).
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~CreationWatch() { ::close(fd_); }
  std::vector<std::string> Created() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0) names.emplace_back(e->name);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// A normal output opens only where its marker could be made: the line's
// status shows the truth from the start, and the reopen keeps failing while
// the directory is missing. The check itself makes nothing a watcher of the
// directory could take for the marker.
TEST_F(FileFixture, AnOutputOpensOnlyWhereItsMarkerCanBeMade) {
  const std::string file_in_the_way = dir.File("plain");
  testsupport::WriteFile(file_in_the_way, "");
  const struct {
    const char* name;
    std::string marker;
    const char* error;  // the open's failure as the line reports it; nullptr: it opens
  } cases[] = {
      {"directory there", dir.File("ptt"), nullptr},
      {"directory missing", dir.File("missing") + "/ptt", "[2] %: No such file or directory"},
      {"a file where the directory should be", file_in_the_way + "/ptt", "[20] %: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    CreationWatch watch(dir.path());
    Set(ist_PTT, u"FILE:" + Wide(c.marker));
    signaler.OpenDevices(true, 1000);
    EXPECT_EQ(signaler.GetLineStatus(ist_PTT).Opened, c.error == nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty()) << Utf8(errors.front());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      std::string text = c.error;
      text.replace(text.find(" %"), 2, " of creating file \"" + c.marker + "\"");
      EXPECT_EQ(Utf8(errors[0]), "OPEN DEVICE: " + c.marker + ": Error " + text);
    }
    EXPECT_FALSE(Exists(c.marker));
    EXPECT_TRUE(watch.Created().empty());
    signaler.FreeSignalLine(ist_PTT);
  }
}

TEST_F(FileFixture, AFailedOutputReopensOnlyOnceItsDirectoryIsThere) {
  const std::string sub = dir.File("later");
  const std::string path = sub + "/ptt";
  Set(ist_PTT, u"FILE:" + Wide(path));
  signaler.OpenDevices(true, 1000);
  ASSERT_EQ(errors.size(), 1u);
  signaler.CheckDevices(4000);  // 3000 ms on: tried again, still missing
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_TRUE(infos.empty());
  EXPECT_FALSE(signaler.GetLineStatus(ist_PTT).Opened);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  signaler.CheckDevices(6999);  // not yet 3000 ms after the last try
  EXPECT_TRUE(infos.empty());
  signaler.CheckDevices(7000);
  EXPECT_EQ(infos, (Texts{u"Device is successfully reopened: " + Wide(path)}));
  EXPECT_TRUE(signaler.GetLineStatus(ist_PTT).Opened);
  EXPECT_FALSE(Exists(path));  // opened inactive
  EXPECT_EQ(signaler.SetSignal(ist_PTT, true, 7010), 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(errors.size(), 2u);
}

TEST(FileIfc, BindAndWires) {
  TZUVRadioIfcFILE file(nullptr, u"/nowhere/m", u"/nowhere/m");
  EXPECT_EQ(file.Path(), "/nowhere/m");
  ASSERT_EQ(file.GetInputWires().size(), 1u);
  // Listed as "FILE"; the line status names it by the marker path.
  EXPECT_EQ(file.GetInputWires()[0].Name, u"FILE");
  EXPECT_EQ(file.GetWireName(0), u"/nowhere/m");
  EXPECT_EQ(file.GetInputWires()[0].Flags, ZUV_WIRE_INPUT | ZUV_WIRE_OUTPUT);
  int32_t index = -1;
  EXPECT_EQ(file.BindWire(ZUV_BIND_WRITE, u"any", wim_INVERTED, u"", u"", index), ZUV_BIND_OK);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(file.IsWireOutput(0));
  EXPECT_TRUE(file.IsWireInverted(0));
  EXPECT_EQ(file.BindWire(ZUV_BIND_READ, u"", wim_NORMAL, u"", u"", index), ZUV_BIND_WIRE_USED);
  EXPECT_EQ(file.GetErrorText(0), u"");
}

TEST(FileIfc, NeverOpenedInterfacesLeaveTheirPathAlone) {
  // The pool frees interfaces that were never opened: their marker path,
  // whatever it names, is not touched.
  testsupport::TempDir dir;
  const std::string path = dir.File("someone-elses");
  testsupport::WriteFile(path, "data");
  {
    TZUVRadioIfcPool pool;
    std::u16string error;
    auto line =
        CreateSignalLine(nullptr, ist_PTT, u"FILE:" + Wide(path), pool, nullptr, nullptr, error);
    ASSERT_TRUE(line);
  }
  EXPECT_EQ(testsupport::ReadFile(path), "data");
}

// Opens a FILE interface on path with one wire (input or output), watched
// or not, and restores the watch switch afterwards.
class WatchedFile {
 public:
  WatchedFile(const std::string& path, uint8_t direction, bool inverted, bool watch)
      : ifc_(nullptr, Wide(path), Wide(path)) {
    TZUVRadioIfcFILE::AllowWatch(watch);
    int32_t index = -1;
    EXPECT_EQ(ifc_.BindWire(direction, u"", inverted ? wim_INVERTED : wim_NORMAL, u"", u"", index),
              ZUV_BIND_OK);
    ifc_.OnError = [](const std::u16string& t) { ADD_FAILURE() << Utf8(t); };
    ifc_.OpenDevice(10);
    EXPECT_TRUE(ifc_.IsOpen());
  }
  ~WatchedFile() { TZUVRadioIfcFILE::AllowWatch(true); }
  bool Read() {
    bool value = false;
    EXPECT_EQ(ifc_.ReadWire(0, 0, value), 0);
    return value;
  }
  // The engine's periodic device check, which may come between a change
  // and the read that must see it.
  void Check() {
    ifc_.CheckDevice(20);
    EXPECT_TRUE(ifc_.IsOpen());
  }
  TZUVRadioIfcFILE& ifc() { return ifc_; }

 private:
  TZUVRadioIfcFILE ifc_;
};

void Touch(const std::string& path) {
  testsupport::WriteFile(path, "");
}

// Every way another program makes or removes a marker is seen at the very
// next read, with the watch and with the full check alone.
TEST(FileIfcWatch, AnInputSeesEveryChangeAtTheNextRead) {
  const struct {
    const char* name;
    bool inverted;
    const char* entry;
  } cases[] = {{"cos", false, "cos"}, {"cos", true, "cos"}, {"cos*", false, "cos.1"}};
  for (const bool watch : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (c.inverted ? " inverted" : "") +
                   (watch ? " watched" : " full checks"));
      testsupport::TempDir dir;
      WatchedFile f(dir.File(c.name), ZUV_BIND_READ, c.inverted, watch);
      EXPECT_EQ(f.ifc().Watched(), watch);
      const std::string entry = dir.File(c.entry);
      const std::string aside = dir.File("aside");
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(f.Read(), c.inverted);
        EXPECT_EQ(f.Read(), c.inverted);  // an answer from the watch stays right
        Touch(entry);
        f.Check();
        EXPECT_EQ(f.Read(), !c.inverted);
        Touch(dir.File("other"));  // an unrelated entry changes nothing
        EXPECT_EQ(f.Read(), !c.inverted);
        ASSERT_EQ(std::rename(entry.c_str(), aside.c_str()), 0);
        f.Check();
        f.Check();
        EXPECT_EQ(f.Read(), c.inverted);
        ASSERT_EQ(std::rename(aside.c_str(), entry.c_str()), 0);
        EXPECT_EQ(f.Read(), !c.inverted);
        ASSERT_EQ(::unlink(entry.c_str()), 0);
      }
      EXPECT_EQ(f.Read(), c.inverted);
    }
  }
}

// The directory removed and made again drops the kernel's watch: reads go
// on with full checks, and a later read watches the new directory.
TEST(FileIfcWatch, ADroppedWatchFallsBackAndIsArmedAgain) {
  testsupport::TempDir dir;
  const std::string sub = dir.File("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string path = sub + "/cos";
  WatchedFile f(path, ZUV_BIND_READ, false, true);
  ASSERT_TRUE(f.ifc().Watched());
  EXPECT_FALSE(f.Read());
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_FALSE(f.Read());
  EXPECT_FALSE(f.ifc().Watched());
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  Touch(path);
  EXPECT_TRUE(f.Read());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(f.Read());
  for (uint32_t i = 0; i < kFileFullCheckEvery && !f.ifc().Watched(); ++i) f.Read();
  ASSERT_TRUE(f.ifc().Watched());
  Touch(path);
  EXPECT_TRUE(f.Read());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(f.Read());
}

// A change no event reports (the watched directory's parent renamed away and
// a new tree made in its place) shows at the periodic full check, and the
// engine's device checks count toward it as reads do.
TEST(FileIfcWatch, WhatNoEventReportsShowsAtTheFullCheck) {
  for (const bool checks : {false, true}) {
    SCOPED_TRACE(checks ? "a device check after each read" : "reads alone");
    testsupport::TempDir dir;
    const std::string parent = dir.File("p");
    const std::string sub = parent + "/sub";
    const std::string path = sub + "/cos";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    WatchedFile f(path, ZUV_BIND_READ, false, true);
    ASSERT_TRUE(f.ifc().Watched());
    EXPECT_FALSE(f.Read());
    ASSERT_EQ(std::rename(parent.c_str(), dir.File("old").c_str()), 0);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    Touch(path);
    uint32_t reads = 1;
    for (; !f.Read(); ++reads) {
      ASSERT_LT(reads, kFileFullCheckEvery);
      if (checks) f.Check();
    }
    EXPECT_LE(reads, checks ? kFileFullCheckEvery / 2 + 1 : kFileFullCheckEvery);
  }
}

// More events than the kernel queues: the marker's own event is lost in the
// overflow, and the read still sees the marker.
TEST(FileIfcWatch, AnOverflowedQueueMakesAFullCheck) {
  testsupport::TempDir dir;
  const std::string path = dir.File("cos");
  WatchedFile f(path, ZUV_BIND_READ, false, true);
  ASSERT_TRUE(f.ifc().Watched());
  EXPECT_FALSE(f.Read());
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  const std::string other = dir.File("other");
  for (int i = 0; i <= limit / 2; ++i) {
    Touch(other);
    ASSERT_EQ(::unlink(other.c_str()), 0);
  }
  Touch(path);
  EXPECT_TRUE(f.Read());
}

// A refresh re-sends the value: a marker already as asked is left alone
// (its content shows no rewrite), one someone else changed is put back.
TEST(FileIfcWatch, ARefreshRewritesOnlyWhatChanged) {
  for (const bool watch : {true, false}) {
    for (const bool inverted : {false, true}) {
      SCOPED_TRACE(std::string(watch ? "watched" : "full checks") + (inverted ? " inverted" : ""));
      testsupport::TempDir dir;
      const std::string path = dir.File("ptt");
      WatchedFile f(path, ZUV_BIND_WRITE, inverted, watch);
      for (const bool keyed : {true, false}) {
        EXPECT_EQ(f.ifc().WriteWire(0, keyed), 0);
        const bool present = keyed != inverted;
        ASSERT_EQ(Exists(path), present);
        if (present) testsupport::WriteFile(path, "mark");
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f.ifc().WriteWire(0, keyed), 0);
        if (present) {
          EXPECT_EQ(testsupport::ReadFile(path), "mark");
        }
        // Someone else turns it over: the next refresh restores it.
        if (present) {
          ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
          Touch(path);
        }
        EXPECT_EQ(f.ifc().WriteWire(0, keyed), 0);
        EXPECT_EQ(Exists(path), present);
        if (present) {
          EXPECT_EQ(testsupport::ReadFile(path), "");
        }
      }
    }
  }
}

TEST(FileIfc, WildcardMatching) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*", "", true},          {"*", "abc", true},       {"a*c", "abc", true},
               {"a*c", "ab", false},     {"a?c", "abc", true},     {"a?c", "ac", false},
               {"*.wav", "x.wav", true}, {"*.wav", "x.wa", false}, {"a**b", "ab", true},
               {"[a]", "a", false},      {"[a]", "[a]", true},     {"*a*a*a", "aaaa", true},
               {"abc", "abc", true},     {"abc", "abd", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(MarkerNameMatches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

}  // namespace
