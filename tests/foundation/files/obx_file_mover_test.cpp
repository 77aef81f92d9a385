/*
 * Runs a transactional file replacement against real directories and checks what is left on disk
 * after success, refusal, rollback and injected failure. A mover is created for a temporary
 * directory, given a syncro per target directory and a master file whose work path the test fills;
 * CopyUp, MoveUp and Commit must then follow in that order, while freeing an uncommitted mover
 * rolls it back. FailingObserver is told of file operations as they are about to happen, so it can
 * log them, interfere or throw, and the sweeps use its count to break a commit at successive
 * points. The last tests plant work trees by hand and check which of them the clean-up for
 * vanished processes removes or restores from.
 */
#include "foundation/files/obx_file_mover.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The two contents differ in length as well as in bytes, so comparing with either one also exposes
// a file that was only partly replaced.
const std::string kOld = "old content\n";
const std::string kNew = "the new, longer content\n";

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The struct is zeroed first because EXPECT_EQ does not stop the function: after a failed lstat
// the caller gets zeros, not indeterminate bytes.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100640 becomes 0640.
mode_t ModeOf(const std::string& path) {
  return StatOf(path).st_mode & 07777;
}

// Names starting with a dot are kept, which matters because the work directories are named that
// way. A directory that cannot be opened gives the same empty set as an empty one.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// Every directory below dir (dir itself not included).
void CollectDirs(const std::string& dir, std::vector<std::string>& out) {
  // A parent is added before its children. Since lstat is used, a link to a directory is neither
  // listed nor entered, so the recursion stays inside the tree.
  for (const std::string& n : Entries(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(p);
      CollectDirs(p, out);
    }
  }
}

// A private directory under /dev/shm (a tmpfs on most machines), removed
// with its contents at the end; path() is empty when it cannot be made.
class ShmDir {
 public:
  // mkdtemp replaces the X characters in place, hence the writable copy. path_ is set only on
  // success, so the destructor never removes a directory this object did not make.
  ShmDir() {
    std::string templ = "/dev/shm/zuvtest.XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ShmDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Also false when either path cannot be examined, so false alone does not prove two file systems;
// callers test for an empty path first.
bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The fallback text makes a call that wrongly succeeds show up as a readable mismatch with the
// expected message. Exceptions not derived from std::exception pass through.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Counts every notification and throws at the chosen one (1-based), or
// wherever fail_also says so. check runs first on each notification.
class FailingObserver : public TFileObserver {
 public:
  // Op raises count before comparing, so the first notification is number 1 and the default 0
  // never matches: such an observer only counts and logs.
  int fail_at = 0;
  int count = 0;
  std::function<bool(const std::string& what, const std::string& a, const std::string& b)>
      fail_also;
  std::function<void(const std::string& what, const std::string& a, const std::string& b)> check;
  // One line per notification, either "sync /t/x.cfg" or, for operations with two paths, "rename
  // /a > /b". Tests match on these exact forms.
  std::vector<std::string> log;

  void Opening(const std::string& n) override { Op("open", n); }
  void Closing(const std::string& n) override { Op("close", n); }
  void Renaming(const std::string& o, const std::string& n) override { Op("rename", o, n); }
  void CreatingDir(const std::string& n) override { Op("mkdir", n); }
  void RemovingDir(const std::string& n) override { Op("rmdir", n); }
  // Sizes, attributes and modes are dropped, so a log line depends on the operation and its paths
  // alone.
  void Reading(const std::string& n, int64_t) override { Op("read", n); }
  void Writing(const std::string& n, int64_t) override { Op("write", n); }
  void SettingAttr(const std::string& n, uint32_t) override { Op("setattr", n); }
  void GettingAttr(const std::string& n) override { Op("getattr", n); }
  void Linking(const std::string& o, const std::string& n) override { Op("link", o, n); }
  void Syncing(const std::string& n) override { Op("sync", n); }
  void ChangingMode(const std::string& n, mode_t) override { Op("chmod", n); }
  void Erasing(const std::string& n) override { Op("erase", n); }

 private:
  // The entry is logged and check has run before a throw, so even the refused operation is on
  // record. fail_at strikes once: with 3, the third notification throws and the fourth, perhaps
  // already part of the rollback, goes through. Failing later operations too needs fail_also.
  void Op(const std::string& what, const std::string& a, const std::string& b = "") {
    ++count;
    log.push_back(what + " " + a + (b.empty() ? "" : " > " + b));
    if (check) check(what, a, b);
    if (count == fail_at || (fail_also && fail_also(what, a, b))) {
      throw Exception("injected failure at " + what + " " + a);
    }
  }
};

// One transaction replacing target_dir/x.cfg with content.
void CommitOne(const std::string& target_dir, const std::string& temp_dir, TFileObserver* ob,
               const std::string& content) {
  // Creation stays outside the try block because there is nothing to free if it throws. After that
  // both ways out free the mover, and the original exception is passed on for the caller to
  // inspect.
  TFileMover* m = FileMoverCreate("tmp", temp_dir, kFileMoverDirMode, ob);
  try {
    TFileMoverSyncro* s = FileMoverAddSyncro(m, target_dir);
    // The returned path lies in the work tree, not in target_dir; the content written there
    // reaches the final name only through the commit.
    const std::string path = FileMoverAddMasterFile(s, "x.cfg");
    WriteFile(path, content);
    FileMoverCommitAll(m);
  } catch (...) {
    FileMoverFree(m);
    throw;
  }
  FileMoverFree(m);
}

}  // namespace

TEST(FileMover, RecordChecks) {
  TFileMover* nil = nullptr;
  EXPECT_EQ(MessageOf([&] { CopyUp(nil); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([&] { MoveUp(nil); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([&] { Commit(nil); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([&] { Rollback(nil); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([&] { FileMoverAddSyncro(nil, "/tmp"); }), "Mover=NIL");
  // A named variable is passed because FileMoverFree clears the caller's pointer; PathChecks
  // relies on that.
  EXPECT_EQ(MessageOf([&] { FileMoverFree(nil); }), "Mover=NIL");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(nullptr, "x"); }), "Syncro=NIL");

  // Only the tag is spoiled, so the refusal shows that the tag is examined and not just the
  // pointer.
  TFileMover fake;
  fake.Tag = 0x12345678;
  EXPECT_EQ(MessageOf([&] { CopyUp(&fake); }), "Invalid mover context");
  EXPECT_EQ(MessageOf([&] { FileMoverAddSyncro(&fake, "/tmp"); }), "Invalid mover context");

  TFileMoverSyncro bad_syncro;
  bad_syncro.Tag = 0;
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(&bad_syncro, "x"); }), "Invalid syncro context");
  // A syncro that looks valid but belongs to no valid mover.
  TFileMoverSyncro orphan;
  // The default tag of the syncro passes its own check, so the error has to come from following
  // Mover to the fake record.
  orphan.Mover = &fake;
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(&orphan, "x"); }), "Invalid mover context");
}

TEST(FileMover, PathChecks) {
  // Blanks alone get the same message as an empty string, so trimming comes before the test for
  // emptiness.
  EXPECT_EQ(MessageOf([] { FileMoverCreate("tmp", "  "); }), "Temp directory must be specified");
  EXPECT_EQ(MessageOf([] { FileMoverCreate("tmp", ""); }), "Temp directory must be specified");
  // A relative path would resolve against the daemon's working directory.
  for (const char* p : {"/tmp/../var", "tmp", "./x", "../x", "/a/./b", "/a/..", "/a/."}) {
    EXPECT_EQ(MessageOf([&] { FileMoverCreate("tmp", p); }),
              std::string("Relative path is not allowed: \"") + p + "\"")
        << p;
  }
  // Blanks around the directory are trimmed before the check.
  TempDir dir;
  // Both the blanks and the trailing slash go: "  /d/  " is stored as "/d".
  TFileMover* m = FileMoverCreate("tmp", "  " + dir.path() + "/  ");
  EXPECT_EQ(m->TempDir, dir.path());
  for (const char* p : {"rel", "/tmp/../var", "../x"}) {
    EXPECT_EQ(MessageOf([&] { FileMoverAddSyncro(m, p); }),
              std::string("Relative path is not allowed: \"") + p + "\"")
        << p;
  }
  TFileMoverSyncro* s = FileMoverAddSyncro(m, dir.path());
  // The file name is joined to the target directory before it is checked, which is why the message
  // quotes the whole path. An empty name therefore shows up as a path ending in a slash and gets a
  // different error.
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "../x.cfg"); }),
            "Relative path is not allowed: \"" + dir.path() + "/../x.cfg\"");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, ""); }),
            "Invalid file name: \"" + dir.path() + "/\"");
  FileMoverFree(m);
  EXPECT_EQ(m, nullptr);
  // Neither the refused calls nor the syncro without a master file may leave a work directory once
  // the mover is freed.
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(FileMover, StateRules) {
  TempDir dir;
  TFileMover* m = FileMoverCreate("tmp", dir.path());
  EXPECT_EQ(MessageOf([&] { Commit(m); }), "Unable perform Commit without MoveUp");
  EXPECT_EQ(MessageOf([&] { MoveUp(m); }), "Unable fullfil MoveUp without previous CopyUp");
  // The target directory does not exist yet; the file read back from it after the commit shows
  // that the mover creates it.
  TFileMoverSyncro* s = FileMoverAddSyncro(m, dir.path() + "/target");
  const std::string path = FileMoverAddMasterFile(s, "x.cfg");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "y.cfg"); }),
            "Master file is already set for Syncro=\"" + dir.path() + "/target\"");
  WriteFile(path, kNew);
  CopyUp(m);
  // A refused call must not disturb the state: after these four errors the same mover still
  // completes MoveUp and Commit.
  EXPECT_EQ(MessageOf([&] { CopyUp(m); }), "Unable do CopyUp procedure");
  EXPECT_EQ(MessageOf([&] { FileMoverAddSyncro(m, dir.path()); }), "Unable add synchro");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "z.cfg"); }), "Unable add file");
  EXPECT_EQ(MessageOf([&] { Commit(m); }), "Unable perform Commit without MoveUp");
  MoveUp(m);
  Commit(m);
  EXPECT_EQ(m->State, fms_Committed);
  EXPECT_NO_THROW(Commit(m));  // a second Commit does nothing
  // A commit is final, so an explicit Rollback is an error, yet freeing the committed mover just
  // below must still work.
  EXPECT_EQ(MessageOf([&] { Rollback(m); }), "File mover data are already commited");
  EXPECT_EQ(ReadFile(dir.path() + "/target/x.cfg"), kNew);
  FileMoverFree(m);

  m = FileMoverCreate("tmp", dir.path());
  // Rolling back is allowed before any file was added, and repeating it does nothing, but it
  // closes the mover to a later Commit.
  Rollback(m);
  EXPECT_NO_THROW(Rollback(m));
  EXPECT_EQ(MessageOf([&] { Commit(m); }), "Unable perform Commit after Rollback");
  FileMoverFree(m);
}

TEST(FileMover, ReplacesKeepingModeAndLeavesNothingBehind) {
  TempDir target;
  TempDir temp;
  const std::string final_path = target.File("x.cfg");
  WriteFile(final_path, kOld);
  ASSERT_EQ(::chmod(final_path.c_str(), 0640), 0);

  // While they exist, the work directories are private.
  FailingObserver ob;
  // Counts the directories examined, so that the test cannot pass merely because the callback
  // never found one.
  int dirs_checked = 0;
  ob.check = [&](const std::string& what, const std::string&, const std::string&) {
    // Sampling at sync notifications is enough: work trees exist at that time, as the counter
    // confirms afterwards.
    if (what != "sync") return;
    std::vector<std::string> dirs;
    CollectDirs(temp.path(), dirs);
    CollectDirs(target.path(), dirs);
    for (const std::string& d : dirs) {
      EXPECT_EQ(ModeOf(d), 0700u) << d;
      ++dirs_checked;
    }
  };
  CommitOne(target.path(), temp.path(), &ob, kNew);
  EXPECT_GT(dirs_checked, 0);
  EXPECT_EQ(ReadFile(final_path), kNew);
  // The mode comes from the file being replaced, not from the newly written one.
  EXPECT_EQ(ModeOf(final_path), 0640u);
  EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"});
  EXPECT_TRUE(Entries(temp.path()).empty());

  // The final name is never taken away: the old file is linked aside, the
  // new one is flushed and renamed over it, then the directory is flushed.
  int link_at = -1, sync_file_at = -1, rename_in_at = -1, sync_dir_at = -1;
  for (size_t i = 0; i < ob.log.size(); ++i) {
    const std::string& l = ob.log[i];
    // A line with the final path right after "rename " would mean the target was moved away. The
    // wanted rename has that path after " > " and does not match.
    EXPECT_EQ(l.find("rename " + final_path), std::string::npos) << l;
    EXPECT_NE(l, "erase " + final_path);
    // rfind with position 0 is a starts-with test. Only the start is compared because the backup's
    // name contains a generated part.
    if (l.rfind("link " + final_path + " > ", 0) == 0) link_at = static_cast<int>(i);
    if (l.rfind("sync ", 0) == 0 && l.find("/M/x.cfg") != std::string::npos) {
      sync_file_at = static_cast<int>(i);
    }
    // An ends-with test for " > " plus the final path. The size check comes first because the
    // subtraction is unsigned: for "/t/x.cfg", 8 characters, the last 11 are compared, and a
    // shorter line would wrap around.
    if (l.rfind("rename ", 0) == 0 && l.size() > final_path.size() + 3 &&
        l.compare(l.size() - final_path.size() - 3, std::string::npos, " > " + final_path) == 0) {
      rename_in_at = static_cast<int>(i);
    }
    if (l == "sync " + target.path()) sync_dir_at = static_cast<int>(i);
  }
  // The indexes start at -1, so this chain proves presence as well as order: an event that never
  // occurred cannot be greater than the one before it.
  EXPECT_GE(link_at, 0);
  EXPECT_GT(sync_file_at, link_at);
  EXPECT_GT(rename_in_at, sync_file_at);
  EXPECT_GT(sync_dir_at, rename_in_at);
}

TEST(FileMover, NewFileIs0600AndRollbackErasesIt) {
  TempDir target;
  CommitOne(target.path(), target.path(), nullptr, kNew);
  EXPECT_EQ(ReadFile(target.File("x.cfg")), kNew);
  // With no old file to take a mode from, the result is readable by its owner only.
  EXPECT_EQ(ModeOf(target.File("x.cfg")), 0600u);
  EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"});

  TempDir other;
  TFileMover* m = FileMoverCreate("tmp", other.path());
  TFileMoverSyncro* s = FileMoverAddSyncro(m, other.path() + "/sub");
  WriteFile(FileMoverAddMasterFile(s, "y.cfg"), kNew);
  CopyUp(m);
  MoveUp(m);
  EXPECT_EQ(ReadFile(other.path() + "/sub/y.cfg"), kNew);
  Rollback(m);
  EXPECT_FALSE(Exists(other.path() + "/sub/y.cfg"));
  EXPECT_TRUE(Entries(other.path() + "/sub").empty());
  FileMoverFree(m);
  // The rollback takes the new file away but leaves the directory that was created for it.
  EXPECT_EQ(Entries(other.path()), std::set<std::string>{"sub"});
}

TEST(FileMover, RollbackAfterMoveUpRestoresTheSameFile) {
  TempDir target;
  const std::string final_path = target.File("x.cfg");
  WriteFile(final_path, kOld);
  ASSERT_EQ(::chmod(final_path.c_str(), 0604), 0);
  // The inode number tells the original file apart from a copy with equal content: a backup made
  // by hard link and renamed back keeps it.
  const ino_t inode = StatOf(final_path).st_ino;
  TFileMover* m = FileMoverCreate("tmp", target.path());
  WriteFile(FileMoverAddMasterFile(FileMoverAddSyncro(m, target.path()), "x.cfg"), kNew);
  CopyUp(m);
  MoveUp(m);
  // The new content is visible under the final name after MoveUp, before Commit; what Commit gives
  // up is the way back.
  EXPECT_EQ(ReadFile(final_path), kNew);
  EXPECT_EQ(ModeOf(final_path), 0604u);
  FileMoverFree(m);  // not committed: rolls back
  EXPECT_EQ(ReadFile(final_path), kOld);
  EXPECT_EQ(StatOf(final_path).st_ino, inode);
  EXPECT_EQ(ModeOf(final_path), 0604u);
  EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"});
}

// Where a hard link is refused (here: a file planted at the backup's name),
// the old file is copied aside; a rollback still gives it back whole, with
// its mode and owner.
TEST(FileMover, BackupByCopyWhenLinkingIsRefused) {
  TempDir target;
  const std::string final_path = target.File("x.cfg");
  WriteFile(final_path, kOld);
  ASSERT_EQ(::chmod(final_path.c_str(), 0604), 0);
  // Giving a file to another owner needs privilege, so ownership is set and checked only when
  // running as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(final_path.c_str(), 1234, 5678), 0);
  }
  FailingObserver ob;
  bool planted = false;
  // The observer runs before the link call, so the file planted at the destination makes link fail
  // because the name is taken.
  ob.check = [&](const std::string& what, const std::string&, const std::string& to) {
    if (what == "link") {
      WriteFile(to, "planted");
      planted = true;
    }
  };
  TFileMover* m = FileMoverCreate("tmp", target.path(), kFileMoverDirMode, &ob);
  WriteFile(FileMoverAddMasterFile(FileMoverAddSyncro(m, target.path()), "x.cfg"), kNew);
  CopyUp(m);
  MoveUp(m);
  // Without this the test could pass by way of the ordinary hard link and never reach the copy.
  EXPECT_TRUE(planted);
  EXPECT_EQ(ReadFile(final_path), kNew);
  Rollback(m);
  FileMoverFree(m);
  // The old bytes, not "planted", must come back, so the restore may not mistake the obstacle for
  // the backup.
  EXPECT_EQ(ReadFile(final_path), kOld);
  const struct stat st = StatOf(final_path);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"});
}

// Fails each operation of a whole commit in turn, until the commit gets
// through: after every failure the target is as it was (same bytes and
// mode, or still absent) and no work directory is left anywhere.
struct SweepCase {
  // Becomes the suffix of the test name, where GoogleTest accepts only letters, digits and
  // underscores and requires each name to be unique.
  const char* name;
  bool old_exists;
  bool separate_temp;  // the temporary directory is not the target directory
  bool other_fs;       // ... and lies on another file system (/dev/shm)
};

class FileMoverSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FileMoverSweep, EveryFailureLeavesTheOldState) {
  const SweepCase& c = GetParam();
  TempDir target;
  TempDir temp;
  ShmDir shm;
  std::string temp_dir = target.path();
  if (c.separate_temp) temp_dir = c.other_fs ? shm.path() : temp.path();
  // The empty path is tested first because SameFileSystem returns false for a path it cannot
  // examine, which would look like a different file system.
  if (c.other_fs && (temp_dir.empty() || SameFileSystem(temp_dir, target.path()))) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  const std::string final_path = target.File("x.cfg");
  auto set_old_state = [&] {
    ::unlink(final_path.c_str());
    // Runs before each round, since an earlier round may have left the new file in place. An
    // ASSERT inside a lambda leaves only the lambda, not the test.
    if (c.old_exists) {
      WriteFile(final_path, kOld);
      ASSERT_EQ(::chmod(final_path.c_str(), 0640), 0);
    }
  };
  // A clean run counts the operations of a whole commit.
  set_old_state();
  FailingObserver counter;
  CommitOne(target.path(), temp_dir, &counter, kNew);
  const int total = counter.count;
  // A floor on the count keeps the sweep from passing over next to nothing if notifications
  // stopped arriving.
  ASSERT_GT(total, 10);

  int failures = 0;
  for (int n = 1; n <= total; ++n) {
    set_old_state();
    FailingObserver ob;
    // Rounds repeat the same operations up to number n, so n from 1 to total breaks the commit at
    // each notification of the clean run in turn.
    ob.fail_at = n;
    bool done = false;
    try {
      CommitOne(target.path(), temp_dir, &ob, kNew);
      done = true;
    } catch (const Exception& e) {
      ++failures;
      EXPECT_NE(std::string(e.what()).find("injected failure"), std::string::npos) << e.what();
    }
    // The last log line is the last operation attempted, which can belong to the rollback that
    // followed the failure; the number n identifies the failure itself.
    const std::string at = "failure at " + std::to_string(n) + ": " + ob.log.back();
    if (!done) {
      // The listing must hold exactly x.cfg, or nothing if there was no old file, so a forgotten
      // dot directory fails the round as well.
      if (c.old_exists) {
        EXPECT_EQ(ReadFile(final_path), kOld) << at;
        EXPECT_EQ(ModeOf(final_path), 0640u) << at;
        EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"}) << at;
      } else {
        EXPECT_TRUE(Entries(target.path()).empty()) << at;
      }
    } else {
      // Only the clean-up after the last rename may fail without failing
      // the commit; nothing may be left then either.
      EXPECT_EQ(ReadFile(final_path), kNew) << at;
      EXPECT_EQ(ModeOf(final_path), c.old_exists ? 0640u : 0600u) << at;
      EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"}) << at;
    }
    // When both directories are the same, the listing of the target above has already covered the
    // temporary one.
    if (c.separate_temp) {
      EXPECT_TRUE(Entries(temp_dir).empty()) << at;
    }
  }
  EXPECT_GT(failures, 10);
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// so it must stay in the namespace of SweepCase.
void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

// The flags are old_exists, separate_temp and other_fs. The last takes effect only together with
// separate_temp, so no case sets it alone.
INSTANTIATE_TEST_SUITE_P(Cases, FileMoverSweep,
                         ::testing::Values(SweepCase{"OverExistingSameDir", true, false, false},
                                           SweepCase{"OverMissingSameDir", false, false, false},
                                           SweepCase{"OverExistingTempDir", true, true, false},
                                           SweepCase{"OverMissingTempDir", false, true, false},
                                           SweepCase{"OverExistingOtherFs", true, true, true},
                                           SweepCase{"OverMissingOtherFs", false, true, true}),
                         [](const ::testing::TestParamInfo<SweepCase>& i) {
                           return std::string(i.param.name);
                         });

// The restoring rename fails too: the backup must not be deleted. The error
// names it, its work tree stays (private), and it still holds the old file.
TEST(FileMover, FailedRestoreKeepsTheBackupAndNamesIt) {
  TempDir target;
  const std::string final_path = target.File("x.cfg");
  WriteFile(final_path, kOld);
  ASSERT_EQ(::chmod(final_path.c_str(), 0640), 0);
  int kept = 0;
  bool done = false;
  // The loop normally ends when n is past the operations that can fail the commit; 400 only bounds
  // it if that never happens.
  for (int n = 1; n < 400 && !done; ++n) {
    // Start each round from the old file.
    WriteFile(final_path, kOld);
    ASSERT_EQ(::chmod(final_path.c_str(), 0640), 0);
    FailingObserver ob;
    ob.fail_at = n;
    // Adds a second failure: once operation n has thrown, a later rename onto the final path
    // throws too. With n = 20, a forward rename at 15 passes, while the restoring one at 23 fails.
    // Using count > n leaves operation n itself to fail_at.
    ob.fail_also = [&](const std::string& what, const std::string&, const std::string& to) {
      return what == "rename" && to == final_path && ob.count > n;
    };
    std::string message;
    try {
      CommitOne(target.path(), target.path(), &ob, kNew);
      done = true;
    } catch (const Exception& e) {
      message = e.what();
    }
    // Three outcomes meet here: the commit got through, it failed before the old file had to be
    // put back, or the restore failed. Only the last goes on to the checks of the kept backup.
    if (done || message.find("Unable restore") == std::string::npos) {
      // No restore was needed: a clean state as usual.
      std::set<std::string> left = Entries(target.path());
      left.erase("x.cfg");
      EXPECT_TRUE(left.empty()) << "at " << n;
      continue;
    }
    ++kept;
    const std::string prefix = "Unable restore \"" + final_path + "\" from backup \"";
    // The backup's path is cut out of the message between this prefix and the next quote, so the
    // wording must match before the cut makes sense.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string backup =
        message.substr(prefix.size(), message.find('"', prefix.size()) - prefix.size());
    // The first error must survive inside the second, or the cause of the rollback would be lost.
    EXPECT_NE(message.find("(rolling back after: injected failure"), std::string::npos) << message;
    EXPECT_EQ(ReadFile(backup), kOld);
    EXPECT_EQ(ModeOf(backup), 0640u);
    // The kept tree is the work directory in the target directory.
    const std::string tree = backup.substr(0, backup.size() - std::string("/OM/x.cfg").size());
    // Must be an ASSERT: the tree is deleted below, and its name was cut from an error text, so it
    // has to be proved a work directory of this target first.
    ASSERT_EQ(tree.rfind(target.path() + "/.tmp$", 0), 0u) << tree;
    // The root is put in by hand because CollectDirs leaves out the directory it is given.
    std::vector<std::string> dirs{tree};
    CollectDirs(tree, dirs);
    for (const std::string& d : dirs) EXPECT_EQ(ModeOf(d), 0700u) << d;
    // Clean up by hand for the next round.
    ASSERT_EQ(RemoveTree(tree), 0);
  }
  EXPECT_TRUE(done);
  // Shows that at least one round really reached the failed restore; otherwise the checks above
  // would never have run.
  EXPECT_GT(kept, 0);
}

TEST(FileMover, CopyUpAcrossFileSystemsLeavesNothingBehind) {
  ShmDir temp;
  TempDir target;
  if (temp.path().empty() || SameFileSystem(temp.path(), target.path())) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  WriteFile(target.File("x.cfg"), kOld);
  ASSERT_EQ(::chmod(target.File("x.cfg").c_str(), 0640), 0);
  FailingObserver ob;
  CommitOne(target.path(), temp.path(), &ob, kNew);
  EXPECT_EQ(ReadFile(target.File("x.cfg")), kNew);
  EXPECT_EQ(ModeOf(target.File("x.cfg")), 0640u);
  EXPECT_TRUE(Entries(temp.path()).empty());
  EXPECT_EQ(Entries(target.path()), std::set<std::string>{"x.cfg"});
  // The tree was copied (a rename was tried first and refused).
  bool copied = false;
  for (const std::string& l : ob.log) copied = copied || l.rfind("read ", 0) == 0;
  EXPECT_TRUE(copied);
}

// A work tree that cannot be copied to the other file system (a pipe in
// it): both copies are removed and the error names source and destination.
TEST(FileMover, FailedCopyAcrossFileSystemsRemovesBothTrees) {
  ShmDir temp;
  TempDir target;
  if (temp.path().empty() || SameFileSystem(temp.path(), target.path())) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  TFileMover* m = FileMoverCreate("tmp", temp.path());
  TFileMoverSyncro* s = FileMoverAddSyncro(m, target.path());
  const std::string path = FileMoverAddMasterFile(s, "x.cfg");
  WriteFile(path, kNew);
  // The pipe sits next to the master file inside the work tree, so copying the tree meets an entry
  // that is neither a file nor a directory.
  ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
  // The work tree keeps its generated name on both sides, so the source and destination paths
  // differ only in their parent directory.
  const std::string from = temp.path() + "/" + s->WorkName;
  const std::string to = target.path() + "/" + s->WorkName;
  EXPECT_EQ(MessageOf([&] { CopyUp(m); }),
            "Unable copy directory \"" + from + "\" into \"" + to + "\": " + SysErrorText(ENOTSUP));
  // CopyUp has already rolled back by itself when it throws; freeing the mover afterwards must
  // cope with that state.
  EXPECT_EQ(m->State, fms_RolledBack);
  FileMoverFree(m);
  EXPECT_TRUE(Entries(temp.path()).empty());
  EXPECT_TRUE(Entries(target.path()).empty());
}

namespace {

// A symbolic link to a directory does not count, because lstat reports the link itself.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Only the trees of movers that are gone go: a live mover's tree holds its
// lock, and entries that merely look alike are not work trees.
TEST(FileMoverOwnerless, OnlyTreesNobodyHoldsAreRemoved) {
  TempDir dir;
  WriteFile(dir.File("a.cfg"), "old");
  // The first argument becomes part of the work directory's name, so this mover's tree matches the
  // ".ZUV$" pattern searched for below and only its lock protects it.
  TFileMover* live = FileMoverCreate("ZUV", dir.path());
  TFileMoverSyncro* syncro = FileMoverAddSyncro(live, dir.path());
  WriteFile(FileMoverAddMasterFile(syncro, "a.cfg"), "new");
  const std::string live_tree = dir.File(syncro->WorkName);

  // As a killed process leaves them: no lock on them.
  const std::string gone = dir.File(".ZUV$0123456789");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((gone + "/M").c_str(), 0700), 0);
  WriteFile(gone + "/M/a.cfg", "copy with the password");
  // The first of four decoys, each wrong in one respect: another prefix, too few characters after
  // the dollar sign, a plain file, and a link to a directory.
  const std::string other_prefix = dir.File(".tmp$0123456789");
  ASSERT_EQ(::mkdir(other_prefix.c_str(), 0700), 0);
  const std::string short_name = dir.File(".ZUV$012");
  ASSERT_EQ(::mkdir(short_name.c_str(), 0700), 0);
  const std::string aside_file = dir.File(".ZUV$abcdefghij");
  WriteFile(aside_file, "a file, not a tree");
  // The link has a fully matching name and leads to a real directory, so following it would
  // endanger other_prefix, which is checked afterwards.
  const std::string link = dir.File(".ZUV$klmnopqrst");
  ASSERT_EQ(::symlink(other_prefix.c_str(), link.c_str()), 0);

  const std::vector<TFileMoverLeftover> done = FileMoverRemoveOwnerless(dir.path(), "ZUV");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Path, gone);
  EXPECT_TRUE(done[0].Removed);
  // The abandoned tree holds a new file but no backup, so there is nothing to put back.
  EXPECT_TRUE(done[0].Restored.empty());
  EXPECT_EQ(FileMoverLeftoverLines(done),
            std::vector<std::string>{"Removed work directory \"" + gone +
                                     "\" left by a process that is gone"});
  EXPECT_FALSE(IsDir(gone));
  EXPECT_TRUE(IsDir(live_tree));
  EXPECT_TRUE(IsDir(other_prefix));
  EXPECT_TRUE(IsDir(short_name));
  EXPECT_EQ(ReadFile(aside_file), "a file, not a tree");

  // The live mover still commits.
  FileMoverCommitAll(live);
  FileMoverFree(live);
  EXPECT_EQ(ReadFile(dir.File("a.cfg")), "new");
  EXPECT_FALSE(IsDir(live_tree));
  // With the live mover freed, a second pass finds nothing to do and still ignores the decoys.
  EXPECT_TRUE(FileMoverRemoveOwnerless(dir.path(), "ZUV").empty());
}

// A tree that holds the backup of a file whose final path is missing puts
// it back before it goes; a backup whose final path exists (the new file is
// in place) goes with the tree.
TEST(FileMoverOwnerless, BackupsOfMissingFilesGoBack) {
  TempDir dir;
  const std::string tree = dir.File(".tmp$0123456789");
  // Parents come before children because mkdir makes one level at a time; the empty string stands
  // for the tree itself.
  for (const char* sub : {"", "/M", "/S", "/OM", "/OS", "/OM/sub"}) {
    ASSERT_EQ(::mkdir((tree + sub).c_str(), 0700), 0);
  }
  // The restored file needs its parent directory to be there already, as it would be after an
  // interrupted replacement.
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  // The path below OM repeats the path below the target directory, so OM/sub/state.txt belongs at
  // sub/state.txt. That name is missing here, and the backup is the only copy.
  WriteFile(tree + "/OM/sub/state.txt", "old state");
  // This backup has a counterpart in the target directory, created next, so it must be dropped and
  // not overwrite the newer file.
  WriteFile(tree + "/OS/kept.txt", "old kept");
  WriteFile(dir.File("kept.txt"), "new kept");

  const std::vector<TFileMoverLeftover> done = FileMoverRemoveOwnerless(dir.path(), "tmp");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Removed);
  // Only the file actually put back is reported; kept.txt must not appear although a backup of it
  // was found.
  EXPECT_EQ(done[0].Restored, std::vector<std::string>{dir.File("sub/state.txt")});
  EXPECT_EQ(ReadFile(dir.File("sub/state.txt")), "old state");
  EXPECT_EQ(ReadFile(dir.File("kept.txt")), "new kept");
  EXPECT_FALSE(IsDir(tree));
}
