#include "config/state/obx_zuv_cli_backup_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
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

const std::string kHeader =
    "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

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

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsStamp14(const std::string& s) {
  if (s.size() != 14) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The settings of a write directory: the backup-server file is
// dir/backupserver1.dat.
struct Fixture {
  TempDir dir;
  TZUVSystemParameters sys;
  std::string file;
  Fixture() {
    sys.WriteDir = std::u16string(dir.path().begin(), dir.path().end());
    file = dir.File("backupserver1.dat");
  }
};

// Throws at the first notification that when() accepts.
class FailWhen : public TFileObserver {
 public:
  std::function<bool(const std::string& what, const std::string& a, const std::string& b)> when;
  int failures = 0;
  void Opening(const std::string& n) override { Op("open", n); }
  void Renaming(const std::string& o, const std::string& n) override { Op("rename", o, n); }
  void CreatingDir(const std::string& n) override { Op("mkdir", n); }
  void Syncing(const std::string& n) override { Op("sync", n); }
  void Writing(const std::string& n, int64_t count) override {
    written[n] += count;
    Op("write", n);
  }
  // Bytes told per file name.
  std::map<std::string, int64_t> written;

 private:
  void Op(const std::string& what, const std::string& a, const std::string& b = "") {
    if (when && when(what, a, b)) {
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

TEST(BackupServerFile, SaveWritesTheHeaderAndOneLine) {
  Fixture f;
  const std::string before = DateTimeToStamp14(Now());
  SaveBackupServers(f.sys, u"main.test", u"backup.test", 10024, 10025);
  const std::string after = DateTimeToStamp14(Now());
  ASSERT_EQ(kHeader.size(), 65u);
  const std::string bytes = ReadFile(f.file);
  const std::string line = "main.test|10024|backup.test|10025|";
  ASSERT_EQ(bytes.size(), kHeader.size() + line.size() + 14 + 1) << bytes;
  EXPECT_EQ(bytes.substr(0, 65), kHeader);
  EXPECT_EQ(bytes.substr(65, line.size()), line);
  const std::string stamp = bytes.substr(65 + line.size(), 14);
  EXPECT_TRUE(IsStamp14(stamp)) << stamp;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(ModeOf(f.file), 0600u);
  EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"});

  std::u16string host;
  int32_t port = 0;
  EXPECT_TRUE(LoadBackupServers(f.sys, u"MAIN.TEST", 10024, host, port));
  EXPECT_EQ(host, u"backup.test");
  EXPECT_EQ(port, 10025);
  EXPECT_FALSE(LoadBackupServers(f.sys, u"other.test", 10024, host, port));
  // The look-up of a clean file writes nothing.
  EXPECT_EQ(ReadFile(f.file), bytes);
}

TEST(BackupServerFile, SaveMergesAndKeepsTheOtherEntries) {
  Fixture f;
  WriteFile(f.file,
            "a.test|1|b.test|2|20240101000000\n"
            "main.test|10024|old.test|9|20240101000000\n"
            "c.test|3|d.test|4|20240102000000\n");
  ASSERT_EQ(::chmod(f.file.c_str(), 0640), 0);
  SaveBackupServers(f.sys, u"main.test", u"new.test", 10024, 10030);
  const std::string bytes = ReadFile(f.file);
  // The file gains its header; the entry is changed in place.
  ASSERT_EQ(bytes.substr(0, 65), kHeader);
  const std::string body = bytes.substr(65);
  EXPECT_EQ(body.substr(0, 33), "a.test|1|b.test|2|20240101000000\n");
  EXPECT_EQ(body.substr(33, 33), "main.test|10024|new.test|10030|20");
  EXPECT_EQ(body.substr(body.size() - 33), "c.test|3|d.test|4|20240102000000\n");
  EXPECT_EQ(ModeOf(f.file), 0640u);  // a replaced file keeps its mode
  EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"});
}

TEST(BackupServerFile, HostsAreComparedInTheFilesForm) {
  Fixture f;
  // Saved twice in upper case: one entry, found in any case.
  SaveBackupServers(f.sys, u"MAIN.TEST", u"Backup.Test", 10024, 10025);
  SaveBackupServers(f.sys, u"MAIN.TEST", u"Backup.Test", 10024, 10026);
  TBackupServerArray entries;
  bool rewrite = true;
  ReadBackupServerFile(f.file, entries, rewrite);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(rewrite);
  EXPECT_EQ(entries[0].MainHost, u"main.test");
  EXPECT_EQ(entries[0].BackupHost, u"backup.test");
  EXPECT_EQ(entries[0].BackupPort, 10026);

  // A host given in Punycode is stored decoded, and found in either form.
  SaveBackupServers(f.sys, u"XN--E1AFMKFD.test", u"xn--bcher-kva.test", 10024, 7);
  std::u16string host;
  int32_t port = 0;
  EXPECT_TRUE(
      LoadBackupServers(f.sys, u"\u043f\u0440\u0438\u043c\u0435\u0440.TEST", 10024, host, port));
  EXPECT_EQ(host, u"b\u00fccher.test");
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(LoadBackupServers(f.sys, u"xn--e1afmkfd.test", 10024, host, port));
  SaveBackupServers(f.sys, u"xn--e1afmkfd.test", u"x.test", 10024, 8);
  ReadBackupServerFile(f.file, entries, rewrite);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_FALSE(rewrite);
}

TEST(BackupServerFile, LookUpRules) {
  Fixture f;
  WriteFile(f.file, kHeader +
                        "MAIN.test|1|first.test|11|20240101000000\n"
                        "main.test|2|newer.test|12|20240301000000\n"
                        "main.test|4|tie.test|14|20240301000000\n"
                        "main.test|5|older.test|15|20240201000000\n");
  std::u16string host;
  int32_t port = 0;
  // The same host and port first, whatever the stamps.
  EXPECT_TRUE(LoadBackupServers(f.sys, u"main.test", 1, host, port));
  EXPECT_EQ(host, u"first.test");
  EXPECT_EQ(port, 11);
  // Another port: the newest stamp; of equal stamps the first.
  EXPECT_TRUE(LoadBackupServers(f.sys, u"Main.Test", 3, host, port));
  EXPECT_EQ(host, u"newer.test");
  EXPECT_EQ(port, 12);
}

// A save over a file that needs normalising replaces it once, with the
// normalised entries and the merge together.
TEST(BackupServerFile, SaveWritesOnce) {
  Fixture f;
  WriteFile(f.file, "main.test|10024|backup.test|10025|202401011200\n");
  int replaced = 0;
  FailWhen ob;
  ob.when = [&](const std::string& what, const std::string&, const std::string& to) {
    if (what == "rename" && to == f.file) ++replaced;
    return false;
  };
  SaveBackupServers(f.sys, u"other.test", u"b.test", 1, 2, &ob);
  EXPECT_EQ(replaced, 1);
  TBackupServerArray entries;
  bool rewrite = true;
  ReadBackupServerFile(f.file, entries, rewrite);
  EXPECT_FALSE(rewrite);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].MainHost, u"other.test");
}

TEST(BackupServerFile, TwelveDigitStampIsReplacedAndWrittenBack) {
  Fixture f;
  const std::string original = "main.test|10024|backup.test|10025|202401011200\n";
  WriteFile(f.file, original);
  TBackupServerArray entries;
  bool rewrite = false;
  const std::string before = DateTimeToStamp14(Now());
  ReadBackupServerFile(f.file, entries, rewrite);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(rewrite);
  EXPECT_GE(entries[0].Stamp, before);
  EXPECT_TRUE(IsStamp14(entries[0].Stamp));
  EXPECT_EQ(ReadFile(f.file), original);  // reading alone changes nothing

  std::u16string host;
  int32_t port = 0;
  EXPECT_TRUE(LoadBackupServers(f.sys, u"main.test", 10024, host, port));
  const std::string bytes = ReadFile(f.file);
  const std::string line = "main.test|10024|backup.test|10025|";
  ASSERT_EQ(bytes.size(), 65 + line.size() + 15) << bytes;
  EXPECT_EQ(bytes.substr(0, 65 + line.size()), kHeader + line);
  EXPECT_TRUE(IsStamp14(bytes.substr(65 + line.size(), 14)));
  EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"});
}

TEST(BackupServerFile, ReaderLineRules) {
  struct Case {
    const char* line;
    size_t entries;
    bool rewrite;
  };
  const Case cases[] = {
      {"a.test|1|b.test|2|20240101000000", 1, false},
      {"  a.test | 1 | b.test | 2 | 20240101000000  ", 1, false},
      {"a.test|1|b.test|2|20240101000000|extra|fields", 1, false},
      {"", 0, false},
      {"   ", 0, false},
      {"# a comment", 0, false},
      {"; a comment", 0, false},
      {"a.test|1|b.test", 0, true},
      {"|1|b.test|2|20240101000000", 0, true},
      {"a.test||b.test|2|20240101000000", 0, true},
      {"a.test|1| |2|20240101000000", 0, true},
      {"a.test|1|b.test||20240101000000", 0, true},
      {"a.test|0|b.test|2|20240101000000", 0, true},
      {"a.test|65536|b.test|2|20240101000000", 0, true},
      {"a.test|x1|b.test|2|20240101000000", 0, true},
      {"a.test|1|b.test|-2|20240101000000", 0, true},
      {"a.test|1|b\x01.test|2|20240101000000", 0, true},
      {"a.test|1|b.test|2", 1, true},
      {"a.test|1|b.test|2|2024010100000", 1, true},
      {"a.test|1|b.test|2|20241301000000", 1, true},
      {"xn--e1afmkfd.test|1|b.test|2|20240101000000", 1, true},
      {"xn--zzzzzzzzzzzzzzzzzz.test|1|b.test|2|20240101000000", 1, false},
      // A label that decodes to ASCII only is no valid "xn--" label: kept.
      {"xn--xn--e1afmkfd-.test|1|b.test|2|20240101000000", 1, false},
      // A TAB passes the line checks but could not be written back.
      {"a\tb.test|1|b.test|2|20240101000000", 0, true},
      {"a.test|1|b\t.test|2|20240101000000", 0, true},
      {"\ta.test|1|b.test|2|20240101000000\t", 1, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    WriteFile(f.file, std::string(c.line) + "\n");
    TBackupServerArray entries;
    bool rewrite = !c.rewrite;
    ReadBackupServerFile(f.file, entries, rewrite);
    EXPECT_EQ(entries.size(), c.entries) << c.line;
    EXPECT_EQ(rewrite, c.rewrite) << c.line;
  }
}

TEST(BackupServerFile, ReaderDecodesAndLowerCases) {
  Fixture f;
  WriteFile(f.file,
            "\xEF\xBB\xBF"
            "XN--E1AFMKFD.Test|1|B\xC3\x9C"
            "CHER.Test|2|20240101120000\n"
            "missing-file\n");
  TBackupServerArray entries;
  bool rewrite = false;
  ReadBackupServerFile(f.file, entries, rewrite);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(rewrite);
  EXPECT_EQ(entries[0].MainHost, u"\u043f\u0440\u0438\u043c\u0435\u0440.test");
  // Only ASCII letters are lowered.
  EXPECT_EQ(entries[0].BackupHost, u"b\u00dccher.test");
  EXPECT_EQ(entries[0].MainPort, 1);
  EXPECT_EQ(entries[0].BackupPort, 2);
  EXPECT_EQ(entries[0].Stamp, "20240101120000");
}

TEST(BackupServerFile, MissingFileAndErrors) {
  Fixture f;
  TBackupServerArray entries(3);
  bool rewrite = true;
  ReadBackupServerFile(f.file, entries, rewrite);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(rewrite);
  std::u16string host = u"kept";
  int32_t port = 5;
  EXPECT_FALSE(LoadBackupServers(f.sys, u"main.test", 1, host, port));
  EXPECT_FALSE(Exists(f.file));

  // A name that is no regular file is refused at the open, named as such.
  ASSERT_EQ(::mkdir(f.file.c_str(), 0700), 0);
  try {
    ReadBackupServerFile(f.file, entries, rewrite);
    ADD_FAILURE() << "no exception";
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "file \"" + f.file + "\" is a directory");
  }

  // An explicitly empty name switches the file off.
  Fixture off;
  off.sys.BackupServersFileName.clear();
  EXPECT_FALSE(LoadBackupServers(off.sys, u"main.test", 1, host, port));
  EXPECT_EQ(MessageOf([&] { SaveBackupServers(off.sys, u"a", u"b", 1, 2); }), "no file name");
  EXPECT_TRUE(Entries(off.dir.path()).empty());

  // An absolute name is used as it is.
  Fixture abs;
  abs.sys.BackupServersFileName = u"/nonexistent-dir/x/../y.dat";
  abs.sys.WriteDir = u"/elsewhere";
  EXPECT_FALSE(LoadBackupServers(abs.sys, u"main.test", 1, host, port));
}

TEST(BackupServerFile, FieldsThatCannotBeStoredAreRefused) {
  for (const bool exists : {true, false}) {
    for (const std::u16string& bad : {std::u16string(u"b|c.test"), std::u16string(u"b.test\n"),
                                      std::u16string(u"b\u0000.test", 7)}) {
      Fixture f;
      const std::string original = kHeader + "main.test|10024|old.test|9|20240101000000\n";
      if (exists) WriteFile(f.file, original);
      EXPECT_EQ(MessageOf([&] { SaveBackupServers(f.sys, u"main.test", bad, 10024, 10025); }),
                "Backup server for main.test:10024 not stored: it contains '|' or a control "
                "character");
      // A bad main host is named with its control characters escaped.
      const std::string m = MessageOf([&] { SaveBackupServers(f.sys, bad, u"x.test", 1, 2); });
      const std::string tail = ":1 not stored: it contains '|' or a control character";
      EXPECT_EQ(m.rfind("Backup server for b", 0), 0u) << m;
      ASSERT_GE(m.size(), tail.size());
      EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
      if (exists) {
        EXPECT_EQ(ReadFile(f.file), original);
        EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"});
      } else {
        EXPECT_TRUE(Entries(f.dir.path()).empty());
      }
    }
  }
}

TEST(BackupServerFile, FailedNormalisingRewriteLeavesTheFileAndAnswers) {
  for (const char* step : {"mkdir", "write", "sync", "rename"}) {
    Fixture f;
    const std::string original = "main.test|10024|backup.test|10025|202401011200\n";
    WriteFile(f.file, original);
    FailWhen ob;
    ob.when = [&](const std::string& what, const std::string&, const std::string&) {
      return what == step;
    };
    std::u16string host;
    int32_t port = 0;
    std::string rewrite_error = "stale";
    EXPECT_TRUE(LoadBackupServers(f.sys, u"main.test", 10024, host, port, &ob, &rewrite_error))
        << step;
    EXPECT_EQ(host, u"backup.test");
    EXPECT_EQ(port, 10025);
    EXPECT_GT(ob.failures, 0) << step;
    // The caller that asks is told why.
    EXPECT_NE(rewrite_error.find("injected failure"), std::string::npos) << rewrite_error;
    EXPECT_EQ(ReadFile(f.file), original) << step;
    EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"}) << step;
    // The next look-up tries again.
    EXPECT_TRUE(LoadBackupServers(f.sys, u"main.test", 10024, host, port, nullptr, &rewrite_error));
    EXPECT_EQ(rewrite_error, "");
    EXPECT_EQ(ReadFile(f.file).substr(0, 65), kHeader);
  }
}

TEST(BackupServerFile, FailedSaveLeavesTheFile) {
  // A failed write of the new content, or the failed rename over the file.
  const struct {
    const char* step;
    bool final_name;  // the step must concern the file itself
  } cases[] = {{"write", false}, {"rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Fixture f;
    const std::string original = kHeader + "main.test|10024|old.test|9|20240101000000\n";
    WriteFile(f.file, original);
    FailWhen ob;
    ob.when = [&](const std::string& what, const std::string& a, const std::string& to) {
      return what == c.step && (!c.final_name || to == f.file) && a != f.file;
    };
    EXPECT_EQ(MessageOf([&] { SaveBackupServers(f.sys, u"main.test", u"n.test", 10024, 1, &ob); }),
              "injected failure");
    EXPECT_EQ(ob.failures, 1);
    EXPECT_EQ(ReadFile(f.file), original);
    EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"backupserver1.dat"});
  }
}

// Every byte of the new file is told to the observer before it is written,
// under the name of the file being written.
TEST(BackupServerFile, ObserverIsToldOfEveryWrite) {
  Fixture f;
  FailWhen ob;
  SaveBackupServers(f.sys, u"main.test", u"backup.test", 10024, 10025, &ob);
  const std::string bytes = ReadFile(f.file);
  ASSERT_EQ(ob.written.size(), 1u);
  EXPECT_NE(ob.written.begin()->first, f.file);  // the temporary copy
  EXPECT_EQ(ob.written.begin()->second, static_cast<int64_t>(bytes.size()));
}

// A file that is a symbolic link stays one through a save and through the
// rewrite of a look-up: the file it points to gets the new content and
// keeps its mode, and nothing is left beside either.
TEST(BackupServerFile, SymbolicLinkStaysALink) {
  Fixture f;
  const std::string real_dir = f.dir.File("real");
  ASSERT_EQ(::mkdir(real_dir.c_str(), 0700), 0);
  const std::string real = real_dir + "/servers.dat";
  WriteFile(real, "main.test|10024|old.test|9|202401011200\n");  // 12 digits: rewritten
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real/servers.dat", f.file.c_str()), 0);
  std::u16string host;
  int32_t port = 0;
  ASSERT_TRUE(LoadBackupServers(f.sys, u"main.test", 10024, host, port));
  EXPECT_EQ(ReadFile(real).substr(0, 65), kHeader);
  SaveBackupServers(f.sys, u"main.test", u"new.test", 10024, 10030);
  struct stat st;
  ASSERT_EQ(::lstat(f.file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real).substr(65, 31), "main.test|10024|new.test|10030|");
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_EQ(Entries(f.dir.path()), (std::set<std::string>{"backupserver1.dat", "real"}));
  EXPECT_EQ(Entries(real_dir), std::set<std::string>{"servers.dat"});
}
