/*
 * Exercises saving, merging, look-up and normalising of the dynamic password file, whose lines
 * hold a first key, a second key, a password and a stamp parted by '|'. The tests that touch the
 * disk do so in a temporary directory set up by Fixture, so bytes, modes and directory entries can
 * be compared exactly. Save, look-up and bare reader check each other: a saved line is read back,
 * and a file the reader reports as needing a rewrite is rewritten by the next look-up. FailWhen
 * throws from the file observer's notifications to break a write at a chosen step, after which the
 * old file must be intact with nothing left beside it.
 */
#include "config/state/obx_zuv_cli_dynpass_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/time/obx_datetime.h"
#include "tests/support/test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Comparing the whole set of names catches a leftover temporary file as well as a missing one. A
// directory that cannot be opened gives the same empty set as an empty one.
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

// Uses lstat, so for a symbolic link this is the mode of the link and not of its target. The mask
// drops the file type bits and keeps permissions, setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Checks length and digits only, not whether the digits form a real date.
bool IsStamp14(const std::string& s) {
  if (s.size() != 14) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Widens char by char, which is right for ASCII only; a multi-byte UTF-8 character would become
// several wrong units.
std::u16string U(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

struct Fixture {
  TempDir dir;
  TZUVSystemParameters sys;
  std::string file;
  Fixture() {
    sys.WriteDir = U(dir.path());
    // Must name the same path that DynPassFileName derives from WriteDir while the file name
    // setting is left at its default.
    file = dir.File("dynpass1.dat");
  }
};

// Throws at each notification that when() accepts; with no when set it lets everything pass. The
// count goes up before the throw, so a test can tell that a failure was injected even where the
// tested code swallows the exception.
class FailWhen : public TFileObserver {
 public:
  std::function<bool(const std::string& what)> when;
  int failures = 0;
  void Renaming(const std::string&, const std::string&) override { Op("rename"); }
  void CreatingDir(const std::string&) override { Op("mkdir"); }
  void Syncing(const std::string&) override { Op("sync"); }
  void Writing(const std::string&, int64_t) override { Op("write"); }

 private:
  void Op(const std::string& what) {
    if (when && when(what)) {
      ++failures;
      throw Exception("injected failure");
    }
  }
};

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(DynPassFile, KeyTextAndFileName) {
  EXPECT_EQ(FormatDynPassKeyText(u"a", u"b"), u"[a/b]");
  EXPECT_EQ(FormatDynPassKeyText(u"a@b", u""), u"[a@b/]");
  TZUVSystemParameters sys;
  sys.WriteDir = u"/var/lib/zuv/";
  EXPECT_EQ(DynPassFileName(sys), u"/var/lib/zuv/dynpass1.dat");
  // An empty name falls back to the default here, unlike the backup-server file, where an
  // explicitly empty name switches the file off.
  sys.DynamicPasswordFileName = u"";
  EXPECT_EQ(DynPassFileName(sys), u"/var/lib/zuv/dynpass1.dat");
  sys.DynamicPasswordFileName = u"pw.dat";
  EXPECT_EQ(DynPassFileName(sys), u"/var/lib/zuv/pw.dat");
  sys.DynamicPasswordFileName = u"/etc/zuv/pw.dat";
  EXPECT_EQ(DynPassFileName(sys), u"/etc/zuv/pw.dat");
}

TEST(DynPassFile, SaveWritesOneLineWithoutHeader) {
  Fixture f;
  // Stamps are digits of fixed width, so comparing them as text orders them by time. Taking one
  // before and one after the save brackets the stored stamp without a fake clock.
  const std::string before = DateTimeToStamp14(Now());
  SaveDynamicPasswords(f.sys, u"a@b", u"", u"pw1");
  const std::string after = DateTimeToStamp14(Now());
  const std::string bytes = ReadFile(f.file);
  // The empty second key leaves two bars side by side: 9 bytes of fields and bars, 14 of stamp and
  // the line feed make 24.
  ASSERT_EQ(bytes.size(), 9u + 14 + 1) << bytes;
  EXPECT_EQ(bytes.substr(0, 9), "a@b||pw1|");
  const std::string stamp = bytes.substr(9, 14);
  EXPECT_TRUE(IsStamp14(stamp));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(ModeOf(f.file), 0600u);
  EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"dynpass1.dat"});

  // The outputs start as "x" to show that a look-up clears what it does not find. The first result
  // needs only the first key to match, the second needs both keys, so "srv" misses the entry with
  // the empty second key.
  std::u16string newest = u"x", both = u"x";
  LoadDynamicPasswords(f.sys, u"A@B", u"srv", newest, both);
  EXPECT_EQ(newest, u"pw1");
  EXPECT_EQ(both, u"");
  LoadDynamicPasswords(f.sys, u"A@B", u"", newest, both);
  EXPECT_EQ(both, u"pw1");
}

TEST(DynPassFile, SaveMergesIgnoringAsciiCase) {
  Fixture f;
  WriteFile(f.file,
            "a@b|srv|old|20240101000000\n"
            "other|x|y|20240101000000\n");
  // Differs from the 0600 of a newly made file, so the later check proves that the mode was
  // carried over.
  ASSERT_EQ(::chmod(f.file.c_str(), 0640), 0);
  SaveDynamicPasswords(f.sys, u"A@B", u"SRV", u"new");
  const std::string bytes = ReadFile(f.file);
  // The changed line is 12 + 14 + 1 = 27 bytes and the untouched one 10 + 14 + 1 = 25; a second
  // entry for the same keys would make the file longer.
  ASSERT_EQ(bytes.size(), 27u + 25) << bytes;
  EXPECT_EQ(bytes.substr(0, 13), "a@b|srv|new|2");  // the stored keys stay as they were
  EXPECT_EQ(bytes.substr(27), "other|x|y|20240101000000\n");
  EXPECT_EQ(ModeOf(f.file), 0640u);
  // The same first key with another second key is a new entry, added at the end.
  SaveDynamicPasswords(f.sys, u"a@b", u"srv2", u"third");
  TDynPassArray entries;
  EXPECT_FALSE(ReadDynPassFile(f.file, entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].SecondKey, u"srv2");
  EXPECT_EQ(entries[2].Password, u"third");
}

TEST(DynPassFile, SavedFieldsReadBackAsSaved) {
  Fixture f;
  // Blanks at the ends would be lost on reading: they are not stored.
  SaveDynamicPasswords(f.sys, u" a@b ", u" srv ", u" pw 1 ");
  const std::string bytes = ReadFile(f.file);
  EXPECT_EQ(bytes.substr(0, 13), "a@b|srv|pw 1|") << bytes;
  std::u16string newest, both;
  LoadDynamicPasswords(f.sys, u"a@b", u"srv", newest, both);
  EXPECT_EQ(both, u"pw 1");
  // The keys asked for are trimmed as well, so blanks around them do not prevent a match.
  LoadDynamicPasswords(f.sys, u"  A@B", u"SRV  ", newest, both);
  EXPECT_EQ(both, u"pw 1");
}

TEST(DynPassFile, LookUpRules) {
  Fixture f;
  WriteFile(f.file,
            "a@b|s1|older|20240101000000\n"
            "A@B|s2|newest|20240301000000\n"
            "a@b|s3|tie|20240301000000\n"
            "a@b|S1|second-s1|20240201000000|\n");
  std::u16string newest, both;
  // Two entries match both keys ignoring case, and the first wins although the second has a later
  // stamp; stamps count only for the newest result.
  LoadDynamicPasswords(f.sys, u"a@B", u"s1", newest, both);
  // Newest by stamp text (of equal stamps the first) ...
  EXPECT_EQ(newest, u"newest");
  // ... and the first entry with both keys.
  EXPECT_EQ(both, u"older");
  LoadDynamicPasswords(f.sys, u"nobody", u"s1", newest, both);
  EXPECT_EQ(newest, u"");
  EXPECT_EQ(both, u"");
}

// The flag is true when a line with content was dropped or had its stamp replaced. Blank lines and
// comments yield no entry but do not ask for a rewrite.
TEST(DynPassFile, ReaderLineRules) {
  struct Case {
    const char* line;
    size_t entries;
    bool rewrite;
  };
  const Case cases[] = {
      {"a@b|srv|pw|20240101000000", 1, false},
      {"a@b||pw|20240101000000", 1, false},  // an empty second key is valid
      {" a@b | srv | pw | 20240101000000 ", 1, false},
      {"a@b|srv|pw|abcdefghijklmn", 1, false},  // 14 characters: kept, not parsed
      {"# comment", 0, false},
      {"; comment", 0, false},
      {"", 0, false},
      {"a@b|srv", 0, true},  // no third field
      {"a@b", 0, true},
      {"|srv|pw|20240101000000", 0, true},
      {"a@b|srv| |20240101000000", 0, true},
      {"a@b|srv|p\x02w|20240101000000", 0, true},
      // A TAB passes the line checks but could not be written back.
      {"a@b|srv|p\tw|20240101000000", 0, true},
      {"a\t@b|srv|pw|20240101000000", 0, true},
      {"a@b|s\trv|pw|20240101000000", 0, true},
      {"a@b|srv|pw|2024010100\t000", 1, true},
      {"a@b|srv|pw", 1, true},
      {"a@b|srv|pw|2024010100000", 1, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    WriteFile(f.file, std::string(c.line) + "\n");
    TDynPassArray entries;
    EXPECT_EQ(ReadDynPassFile(f.file, entries), c.rewrite) << c.line;
    EXPECT_EQ(entries.size(), c.entries) << c.line;
  }
  // Both kinds of stamp in one file: 14 characters are kept as text even when they are no digits,
  // while a missing stamp becomes the current time.
  Fixture f;
  WriteFile(f.file, " a@b | srv | pw | abcdefghijklmn \na@b|s|p\n");
  TDynPassArray entries;
  const std::string before = DateTimeToStamp14(Now());
  EXPECT_TRUE(ReadDynPassFile(f.file, entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].FirstKey, u"a@b");
  EXPECT_EQ(entries[0].SecondKey, u"srv");
  EXPECT_EQ(entries[0].Password, u"pw");
  EXPECT_EQ(entries[0].Stamp, "abcdefghijklmn");
  EXPECT_GE(entries[1].Stamp, before);
}

TEST(DynPassFile, ByteOrderMarkStaysInTheFirstKey) {
  Fixture f;
  WriteFile(f.file,
            "\xEF\xBB\xBF"
            "a@b||pw|20240101000000\n");
  TDynPassArray entries;
  EXPECT_FALSE(ReadDynPassFile(f.file, entries));
  ASSERT_EQ(entries.size(), 1u);
  // The mark is not skipped, so it becomes part of the key and a look-up for the plain key misses.
  // The line still counts as valid and no rewrite is asked for.
  EXPECT_EQ(entries[0].FirstKey, u"\uFEFFa@b");
  std::u16string newest, both;
  LoadDynamicPasswords(f.sys, u"a@b", u"", newest, both);
  EXPECT_EQ(newest, u"");
  // UTF-8 texts are decoded.
  WriteFile(f.file, "k\xC3\xA9y|s|p\xE2\x82\xAC|20240101000000\n");
  // The ASCII letters match in either case, while the accented letter is given exactly as stored.
  LoadDynamicPasswords(f.sys, u"K\u00e9Y", u"S", newest, both);
  EXPECT_EQ(both, u"p\u20ac");
}

TEST(DynPassFile, PasswordThatCannotBeStoredIsRefused) {
  // Run with and without an existing file: a refusal must neither change the old file nor create a
  // new one.
  for (const bool exists : {true, false}) {
    for (const std::u16string& bad : {std::u16string(u"pw|x"), std::u16string(u"pw\nx"),
                                      std::u16string(u"pw\rx"), std::u16string(u"p\u0001w")}) {
      Fixture f;
      const std::string original = "a@b|srv|old|20240101000000\n";
      if (exists) WriteFile(f.file, original);
      const std::string m = MessageOf([&] { SaveDynamicPasswords(f.sys, u"a@b", u"srv", bad); });
      // The message names the keys but must not contain the password.
      EXPECT_EQ(m,
                "Dynamic password for [a@b/srv] not stored: it contains '|' or a control "
                "character");
      if (exists) {
        EXPECT_EQ(ReadFile(f.file), original);
        EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"dynpass1.dat"});
      } else {
        EXPECT_TRUE(Entries(f.dir.path()).empty());
      }
      // The password still works for the current run: it is only not kept.
    }
  }
  Fixture f;
  // The keys are checked like the password, and the TAB is shown escaped so that the message stays
  // printable.
  EXPECT_EQ(MessageOf([&] { SaveDynamicPasswords(f.sys, u"a|b", u"s\t", u"pw"); }),
            "Dynamic password for [a|b/s\\x0009] not stored: it contains '|' or a control "
            "character");
  EXPECT_TRUE(Entries(f.dir.path()).empty());
}

TEST(DynPassFile, FailedNormalisingRewriteLeavesTheFileAndAnswers) {
  for (const char* step : {"mkdir", "write", "sync", "rename"}) {
    Fixture f;
    // Needs normalising twice over: the first stamp is too short and the second line has too few
    // fields.
    const std::string original = "a@b|srv|pw|2024\nbroken line\n";
    WriteFile(f.file, original);
    FailWhen ob;
    ob.when = [&](const std::string& what) { return what == step; };
    std::u16string newest, both;
    // Unlike a save, a look-up must not pass the injected exception on; the failure count shows
    // that the rewrite was really tried.
    LoadDynamicPasswords(f.sys, u"a@b", u"srv", newest, both, &ob);
    EXPECT_EQ(newest, u"pw") << step;
    EXPECT_EQ(both, u"pw") << step;
    EXPECT_GT(ob.failures, 0) << step;
    EXPECT_EQ(ReadFile(f.file), original) << step;
    EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"dynpass1.dat"}) << step;
    // The next look-up tries again and normalises.
    LoadDynamicPasswords(f.sys, u"a@b", u"srv", newest, both);
    const std::string bytes = ReadFile(f.file);
    EXPECT_EQ(bytes.substr(0, 11), "a@b|srv|pw|");
    // One line of 26 bytes is left, so the broken line is gone.
    EXPECT_EQ(bytes.size(), 11u + 14 + 1);
  }
}

TEST(DynPassFile, FailedSaveLeavesTheFile) {
  for (const char* step : {"write", "sync"}) {
    SCOPED_TRACE(step);
    Fixture f;
    const std::string original = "a@b|srv|old|20240101000000\n";
    WriteFile(f.file, original);
    FailWhen ob;
    ob.when = [&](const std::string& what) { return what == step; };
    EXPECT_EQ(MessageOf([&] { SaveDynamicPasswords(f.sys, u"a@b", u"srv", u"new", &ob); }),
              "injected failure");
    // One failure also means that the save did not try the failed step again.
    EXPECT_EQ(ob.failures, 1);
    EXPECT_EQ(ReadFile(f.file), original);
    EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"dynpass1.dat"});
  }
}

// A file that is a symbolic link stays one: the file it points to gets the
// new content and keeps its mode.
TEST(DynPassFile, SymbolicLinkStaysALink) {
  Fixture f;
  const std::string real = f.dir.File("elsewhere.dat");
  WriteFile(real, "a@b|srv|old|20240101000000\n");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(::symlink(real.c_str(), f.file.c_str()), 0);
  SaveDynamicPasswords(f.sys, u"a@b", u"srv", u"new");
  struct stat st;
  // lstat looks at the link itself and the stat below at the file; a rename over the link's own
  // name would turn it into a regular file.
  ASSERT_EQ(::lstat(f.file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real).substr(0, 12), "a@b|srv|new|");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Entries(f.dir.path()), (std::set<std::string>{"dynpass1.dat", "elsewhere.dat"}));
}
