/*
 * Runs the configuration-edit commands on real files in temporary directories and compares whole
 * file contents, exit codes and message texts. Most tests write the same fixture, run one edit
 * through RunEdit or the functions below it, then check content, mode and the directory listing,
 * so that a left-over lock, copy or temporary file fails the test as well. The observer classes
 * hook into the file operations of an edit to make chosen steps fail, and the expectation is then
 * the old file byte for byte. Exit codes carry meaning throughout: 0 for success, 2 for refused
 * input or a failed copy, save or commit, 3 when a change stops before that.
 */
#include "app/obx_zuv_cli_cfgedit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_cmdline.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_file_lock.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The fixture starts with this mark, but the expected texts of successful edits are built from
// kBody alone: an edit writes the file back without it. A file compared equal to Fixture(), mark
// included, was therefore not rewritten at all.
const char kBom[] = "\xEF\xBB\xBF";
// A user's file: CR LF lines, comments, blank lines, a duplicate key.
const char kBody[] =
    "; zuvconsole configuration\r\n"
    "\r\n"
    "[Auth]\r\n"
    "Callsign=R1ABC\r\n"
    "City=  Nowhere Town  \r\n"
    "; the password below\r\n"
    "Password=old\r\n"
    "Password=dup\r\n"
    "\r\n"
    "[Manager]\r\n"
    "ManagerAddress=mgr.example\r\n"
    "ManagerPort=7000\r\n"
    "# last line\r\n";
// Neither 0600 nor 0644, the modes a newly created file commonly gets, so an edit that puts a new
// file in place without carrying the mode over is noticed.
const mode_t kMode = 0640;

// Changes the first occurrence only. A text that is not found fails the test and comes back
// unchanged, so a typing error in an expectation cannot pass unnoticed.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string Fixture() {
  return std::string(kBom) + kBody;
}

// The mode is set by chmod because the umask would cut the mode given at creation. The loops call
// this again before each round to undo what the previous edit changed. A failed ASSERT leaves only
// this helper, not the calling test.
void WriteFixture(const std::string& path, const std::string& bytes = Fixture()) {
  testsupport::WriteFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), kMode), 0);
}

// Follows symbolic links, so for a link this is the mode of its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in a directory, sorted: a left-over work directory ("ZUV...") or
// temporary file (".name.$new") shows up here.
std::vector<std::string> Entries(const std::string& dir) {
  // The iterator gives names in no fixed order, hence the sort before whole vectors are compared.
  // Hidden names are listed too, which matters because the lock and temporary files start with a
  // dot.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Output of a command: what it wrote to each of its two files.
struct TRun {
  // A value that no command returns here; in particular it differs from the -1 that
  // RunConfigEditCommand gives for a code it does not handle.
  int32_t Code = -100;
  std::string Out;
  std::string Err;
};

// Runs one command as the program would, with its two output files in a directory of their own, so
// that listings of the configuration's directory show only what the edit left there.
TRun RunEdit(uint8_t code, std::vector<std::u16string> words, const std::string& config,
             TAnsiUnicodeConverter* converter = nullptr) {
  testsupport::TempDir dir;
  TTextFile out;
  TTextFile err;
  EXPECT_EQ(RewriteTextFileNamedCode(out, dir.File("out")), 0);
  EXPECT_EQ(RewriteTextFileNamedCode(err, dir.File("err")), 0);
  // Index 0 is the place of the command word and stays empty, since the code argument selects the
  // command. The arguments go to 1 to 4: for {Auth, City}, w[1] is Auth and w[2] is City. Words
  // past the fourth are dropped.
  std::u16string w[5];
  for (size_t i = 0; i < words.size() && i < 4; ++i) w[i + 1] = words[i];
  TRun r;
  r.Code = RunConfigEditCommand(code, w, SystemToUnicode(config), out, err, converter);
  // Every text is flushed by the command itself.
  r.Out = testsupport::ReadFile(dir.File("out"));
  // Both files are read while still open; text left in a buffer would be missing here.
  r.Err = testsupport::ReadFile(dir.File("err"));
  EXPECT_EQ(CloseTextFileCode(out), 0);
  EXPECT_EQ(CloseTextFileCode(err), 0);
  return r;
}

// Words holds the arguments without the command word, in the order of the command line.
struct TEditCase {
  const char* Name;
  uint8_t Code;
  std::vector<std::u16string> Words;
  std::string Expected;  // the whole file afterwards
};

// Each case derives the expected file from the original body, so that comments, blank lines, CR LF
// ends and the other keys are compared along with the edited line.
TEST(ZuvCliCfgEdit, EditsKeepEverythingButTheEditedKey) {
  const std::string body = kBody;
  // The rules the cases fix: names match without regard to case and keep the file's spelling;
  // setting or clearing a duplicated key leaves one line at the place of the first, deleting
  // removes both; a new key follows the last key of its section, ahead of the blank line; a new
  // section is set off by a blank line; deleting something absent still succeeds. A port is stored
  // as a number, so 08100 becomes 8100.
  const TEditCase cases[] = {
      {"set existing",
       cmd_SetParameter,
       {u"Auth", u"Callsign", u"R9XYZ"},
       Replace(body, "Callsign=R1ABC", "Callsign=R9XYZ")},
      {"set folds names",
       cmd_SetParameter,
       {u"auth", u"CALLSIGN", u"R9XYZ"},
       Replace(body, "Callsign=R1ABC", "Callsign=R9XYZ")},
      {"set duplicate",
       cmd_SetParameter,
       {u"Auth", u"Password", u"new"},
       Replace(body, "Password=old\r\nPassword=dup\r\n", "Password=new\r\n")},
      {"set non-ASCII with blanks",
       cmd_SetParameter,
       {u"Auth", u"City", u"Z\u00FCrich Nord"},
       Replace(body, "City=  Nowhere Town  ", "City=Z\xC3\xBCrich Nord")},
      {"set new key",
       cmd_SetParameter,
       {u"Auth", u"EMailAddress", u"a@b.example"},
       Replace(body, "Password=dup\r\n", "Password=dup\r\nEMailAddress=a@b.example\r\n")},
      {"set new section",
       cmd_SetParameter,
       {u"Radio", u"PTT", u"FILE:/tmp/ptt"},
       body + "\r\n[Radio]\r\nPTT=FILE:/tmp/ptt\r\n"},
      {"clear",
       cmd_ClearParameter,
       {u"Auth", u"Password"},
       Replace(body, "Password=old\r\nPassword=dup\r\n", "Password=\r\n")},
      {"delete", cmd_DelParameter, {u"Auth", u"Callsign"}, Replace(body, "Callsign=R1ABC\r\n", "")},
      {"delete duplicate",
       cmd_DelParameter,
       {u"Auth", u"Password"},
       Replace(body, "Password=old\r\nPassword=dup\r\n", "")},
      {"delete missing key", cmd_DelParameter, {u"Auth", u"Nothing"}, body},
      {"delete missing section", cmd_DelParameter, {u"Nowhere", u"Key"}, body},
      {"setauthpass",
       cmd_SetAuthPass,
       {u"s3cret"},
       Replace(body, "Password=old\r\nPassword=dup\r\n", "Password=s3cret\r\n")},
      {"setmanager",
       cmd_SetManager,
       {u"zsm.example", u"8100"},
       Replace(Replace(body, "=mgr.example", "=zsm.example"), "=7000", "=8100")},
      {"setmanager port in plain decimal",
       cmd_SetManager,
       {u"zsm.example", u"08100"},
       Replace(Replace(body, "=mgr.example", "=zsm.example"), "=7000", "=8100")},
  };
  for (const TEditCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh directory per case keeps one edit's result or left-overs out of the next.
    testsupport::TempDir dir;
    const std::string cfg = dir.File("zuvconsole.cfg");
    WriteFixture(cfg);
    const TRun r = RunEdit(c.Code, c.Words, cfg);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(testsupport::ReadFile(cfg), c.Expected);
    EXPECT_EQ(ModeOf(cfg), kMode);
    // The lock file, work directory and temporary file must all be gone once the command has
    // returned.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
  }
}

TEST(ZuvCliCfgEdit, EditOfAFileWithoutKeysOrLineEnd) {
  // LF lines, no line end at the close: the new key gets the file's own
  // line end and the last line is ended.
  testsupport::TempDir dir;
  const std::string cfg = dir.File("c.cfg");
  // The text has one line end and the result three: one added after the unfinished Callsign line,
  // one after the new Password line. Both are LF, not the CR LF of the other fixture.
  WriteFixture(cfg, "[Auth]\nCallsign=R1ABC");
  EXPECT_EQ(RunEdit(cmd_SetAuthPass, {u"pw"}, cfg).Code, 0);
  EXPECT_EQ(testsupport::ReadFile(cfg), "[Auth]\nCallsign=R1ABC\nPassword=pw\n");
}

TEST(ZuvCliCfgEdit, OwnerStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  WriteFixture(cfg);
  // Different numbers for user and group, so that exchanging the two would show. A file newly
  // created by root would normally not belong to this user, so the edit has to carry the ownership
  // over.
  ASSERT_EQ(::chown(cfg.c_str(), 1234, 5678), 0);
  EXPECT_EQ(RunEdit(cmd_SetAuthPass, {u"pw"}, cfg).Code, 0);
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, kMode);
}

// Reading prints the value and a line feed. A missing key or section prints nothing at all, not
// even an empty line, and still gives 0, so a script cannot tell the two from the exit code.
TEST(ZuvCliCfgEdit, GetParameter) {
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  WriteFixture(cfg, std::string(kBody) + "[Text]\r\nTown=Z\xC3\xBCrich\r\n");
  TAnsiUnicodeConverter latin1;
  // The file holds the letter as the two UTF-8 bytes C3 BC; with this converter the output must
  // hold the single byte FC. Passing nullptr selects no conversion of the test's own.
  latin1.SetCharset(u"ISO-8859-1");
  struct {
    std::u16string Section, Key;
    TAnsiUnicodeConverter* Converter;
    std::string Out;
  } const cases[] = {
      {u"Auth", u"Callsign", nullptr, "R1ABC\n"},
      {u"AUTH", u"callsign", nullptr, "R1ABC\n"},
      {u"Auth", u"City", nullptr, "Nowhere Town\n"},  // trimmed
      {u"Manager", u"ManagerPort", nullptr, "7000\n"},
      {u"Auth", u"OperatorName", nullptr, ""},  // missing key: nothing, success
      {u"Nowhere", u"Key", nullptr, ""},
      {u"Text", u"Town", &latin1, "Z\xFCrich\n"},  // the output charset
  };
  // Taken before the loop, to show afterwards that no read wrote to the file.
  const std::string before = testsupport::ReadFile(cfg);
  for (const auto& c : cases) {
    // Narrows each UTF-16 unit to one char, which is enough because the section and key names in
    // the table are plain ASCII.
    SCOPED_TRACE(std::string(c.Section.begin(), c.Section.end()) + " " +
                 std::string(c.Key.begin(), c.Key.end()));
    const TRun r = RunEdit(cmd_GetParameter, {c.Section, c.Key}, cfg, c.Converter);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, "");
  }
  EXPECT_EQ(testsupport::ReadFile(cfg), before);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
}

// The letter case of the prefix goes with the exit code: "ERROR: " with 2 for the read, "Error: "
// with 3 for the changes. Scripts may depend on either, so both are checked exactly.
TEST(ZuvCliCfgEdit, MissingFile) {
  testsupport::TempDir dir;
  const std::string cfg = dir.File("missing.cfg");
  // getparameter reports the reader's error with "ERROR: " and 2.
  const TRun get = RunEdit(cmd_GetParameter, {u"Auth", u"Callsign"}, cfg);
  EXPECT_EQ(get.Code, 2);
  EXPECT_EQ(get.Out, "");
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(get.Err.rfind("ERROR: ", 0), 0u) << get.Err;
  EXPECT_NE(get.Err.find(cfg), std::string::npos) << get.Err;
  // The changing commands stop before the transaction: "Error: " and 3.
  const struct {
    uint8_t Code;
    std::vector<std::u16string> Words;
  } changes[] = {
      {cmd_SetParameter, {u"Auth", u"Callsign", u"X"}},
      {cmd_ClearParameter, {u"Auth", u"Callsign"}},
      {cmd_DelParameter, {u"Auth", u"Callsign"}},
      {cmd_SetAuthPass, {u"pw"}},
      {cmd_SetManager, {u"zsm.example", u"8100"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(static_cast<int>(c.Code));
    const TRun r = RunEdit(c.Code, c.Words, cfg);
    EXPECT_EQ(r.Code, 3);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.rfind("Error: ", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find(cfg), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.back(), '\n');
    // A change must not create the missing file, nor leave a lock file behind for it.
    EXPECT_TRUE(Entries(dir.path()).empty());
  }
}

// Bad arguments give 2 and an exact message. The file must equal the full fixture, byte order mark
// included, so it was not even rewritten with the same keys.
TEST(ZuvCliCfgEdit, RefusedInputLeavesTheFileAlone) {
  const struct {
    const char* Name;
    uint8_t Code;
    std::vector<std::u16string> Words;
    std::string Err;
  } cases[] = {
      {"port 0", cmd_SetManager, {u"zsm.example", u"0"}, "ERROR: Invalid manager port: 0\n"},
      {"port text", cmd_SetManager, {u"zsm.example", u"abc"}, "ERROR: Invalid manager port: abc\n"},
      {"port too big",
       cmd_SetManager,
       {u"zsm.example", u"65536"},
       "ERROR: Invalid manager port: 65536\n"},
      {"port empty", cmd_SetManager, {u"zsm.example", u""}, "ERROR: Invalid manager port: \n"},
      {"line feed in value",
       cmd_SetParameter,
       {u"Auth", u"Password", u"a\nb"},
       "ERROR: Invalid characters in the value of [Auth] Password\n"},
      {"line feed in password",
       cmd_SetAuthPass,
       {u"a\nb"},
       "ERROR: Invalid characters in the value of [Auth] Password\n"},
      {"line feed in address",
       cmd_SetManager,
       {u"zsm\n.example", u"8100"},
       "ERROR: Invalid characters in the value of [Manager] ManagerAddress\n"},
      {"bad section",
       cmd_SetParameter,
       {u"A]B", u"Key", u"v"},
       "ERROR: Invalid section name \"A]B\"\n"},
      {"bad key",
       cmd_SetParameter,
       {u"Auth", u"=Key", u"v"},
       "ERROR: Invalid key name \"=Key\" in section [Auth]\n"},
      {"comment key",
       cmd_ClearParameter,
       {u"Auth", u";Key"},
       "ERROR: Invalid key name \";Key\" in section [Auth]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir dir;
    const std::string cfg = dir.File("zuvconsole.cfg");
    WriteFixture(cfg);
    const TRun r = RunEdit(c.Code, c.Words, cfg);
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
    EXPECT_EQ(ModeOf(cfg), kMode);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
  }
}

TEST(ZuvCliCfgEdit, UnreadableContentIsCodeTwo) {
  // A control character in line 3: the reader refuses the file, and so the
  // copy; the file stays.
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  const std::string bytes = "[Auth]\nCallsign=R1ABC\nCity=a\x01z\n";
  WriteFixture(cfg, bytes);
  const std::string err = "ERROR: Invalid characters on text line 3\n";
  for (const uint8_t code : {cmd_GetParameter, cmd_SetAuthPass, cmd_DelParameter}) {
    SCOPED_TRACE(static_cast<int>(code));
    // The password command takes one argument, while the other two take a section and a key.
    const std::vector<std::u16string> words =
        code == cmd_SetAuthPass ? std::vector<std::u16string>{u"pw"}
                                : std::vector<std::u16string>{u"Auth", u"Callsign"};
    const TRun r = RunEdit(code, words, cfg);
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Err, err);
    EXPECT_EQ(testsupport::ReadFile(cfg), bytes);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
  }
}

TEST(ZuvCliCfgEdit, SymbolicLinkStaysALink) {
  // The link and its target live in separate directories, so that a file left beside either of
  // them can be told apart.
  testsupport::TempDir root;
  const std::string links = root.File("links");
  const std::string files = root.File("files");
  fs::create_directory(links);
  fs::create_directory(files);
  const std::string target = files + "/real.cfg";
  const std::string link = links + "/zuvconsole.cfg";
  WriteFixture(target);
  // A relative target is resolved from the directory of the link, not from the working directory
  // of the test. Reading it back below shows that the link text itself was kept.
  ASSERT_EQ(::symlink("../files/real.cfg", link.c_str()), 0);

  const TRun r = RunEdit(cmd_SetParameter, {u"Auth", u"Callsign", u"R9XYZ"}, link);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), "../files/real.cfg");
  // The edit reached the target through the link. Renaming a new file over the link name would
  // have replaced the link and left the target old.
  EXPECT_EQ(testsupport::ReadFile(target), Replace(kBody, "Callsign=R1ABC", "Callsign=R9XYZ"));
  EXPECT_EQ(ModeOf(target), kMode);
  EXPECT_EQ(Entries(links), std::vector<std::string>{"zuvconsole.cfg"});
  EXPECT_EQ(Entries(files), std::vector<std::string>{"real.cfg"});

  // A link to nothing is a missing file, and stays what it was.
  const std::string dangling = links + "/dangling.cfg";
  ASSERT_EQ(::symlink("../files/none.cfg", dangling.c_str()), 0);
  const TRun d = RunEdit(cmd_SetAuthPass, {u"pw"}, dangling);
  EXPECT_EQ(d.Code, 3);
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Writing through the dangling link would have created none.cfg here.
  EXPECT_EQ(Entries(files), std::vector<std::string>{"real.cfg"});
}

// Throws at the fail_at-th file operation it is told of (once), so that
// every step of the copy, the save and the commit fails in turn.
class FailingObserver : public TFileObserver {
 public:
  // Operations count from 1; a number larger than the operations of a run means that nothing
  // fails.
  explicit FailingObserver(int fail_at) : fail_at_(fail_at) {}
  // After a run, a count below fail_at tells that the failure was never reached.
  int Count() const { return count_; }

  void Opening(const std::string&) override { Op(); }
  void Closing(const std::string&) override { Op(); }
  void Renaming(const std::string&, const std::string&) override { Op(); }
  void CreatingDir(const std::string&) override { Op(); }
  void RemovingDir(const std::string&) override { Op(); }
  void Reading(const std::string&, int64_t) override { Op(); }
  void Writing(const std::string&, int64_t) override { Op(); }
  void SettingAttr(const std::string&, uint32_t) override { Op(); }
  void GettingAttr(const std::string&) override { Op(); }
  void Linking(const std::string&, const std::string&) override { Op(); }
  void Syncing(const std::string&) override { Op(); }
  void ChangingMode(const std::string&, mode_t) override { Op(); }
  void Erasing(const std::string&) override { Op(); }

 private:
  void Op() {
    // Tests for equality so that the failure comes once: the clean-up that follows also reports
    // its operations, and these must go through. The count goes on rising after the throw.
    if (++count_ == fail_at_) throw Exception("injected failure");
  }
  int fail_at_;
  int count_ = 0;
};

// Repeats each edit with the failure one operation later every time, until a run ends without
// reaching it. The edit functions report failure in two ways, an exception or code 2 with a text,
// and both must leave the fixture as it was.
TEST(ZuvCliCfgEdit, EveryFailedStepLeavesTheFileAsItWas) {
  using TOp = std::function<int32_t(const std::u16string&, std::u16string&, TFileObserver*)>;
  const std::string body = kBody;
  const struct {
    const char* Name;
    TOp Op;
    std::string Expected;
  } ops[] = {
      {"set",
       [](const std::u16string& f, std::u16string& e, TFileObserver* o) {
         return SetParameter(f, u"Auth", u"Callsign", u"R9XYZ", e, o);
       },
       Replace(body, "Callsign=R1ABC", "Callsign=R9XYZ")},
      {"set two keys",
       [](const std::u16string& f, std::u16string& e, TFileObserver* o) {
         return SetParameters(f,
                              {{u"Manager", u"ManagerAddress", u"zsm.example"},
                               {u"Manager", u"ManagerPort", u"8100"}},
                              e, o);
       },
       Replace(Replace(body, "=mgr.example", "=zsm.example"), "=7000", "=8100")},
      {"delete",
       [](const std::u16string& f, std::u16string& e, TFileObserver* o) {
         return DeleteParameter(f, u"Auth", u"Callsign", e, o);
       },
       Replace(body, "Callsign=R1ABC\r\n", "")},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.Name);
    testsupport::TempDir dir;
    const std::string cfg = dir.File("zuvconsole.cfg");
    const std::u16string name = SystemToUnicode(cfg);
    int raised = 0;
    int failed = 0;
    bool clean_run = false;
    // If an edit reports 12 operations, rounds 1 to 12 fail at each in turn, and round 13 ends
    // with a count of 12, which is below 13 and stops the loop. The limit of 1000 only keeps the
    // loop finite; reaching it fails the check of clean_run below.
    for (int fail_at = 1; fail_at < 1000 && !clean_run; ++fail_at) {
      SCOPED_TRACE(fail_at);
      // A round that succeeded has changed the file, so each one starts from the fixture again.
      WriteFixture(cfg);
      FailingObserver observer(fail_at);
      std::u16string error;
      // Stays -1 when the call throws, which leads to the comparison with the untouched fixture
      // below.
      int32_t code = -1;
      try {
        code = op.Op(name, error, &observer);
      } catch (const std::exception& e) {
        ++raised;
        EXPECT_STREQ(e.what(), "injected failure");
      }
      clean_run = observer.Count() < fail_at;
      if (code == 2) {
        ++failed;
        EXPECT_NE(error.find(u"injected failure"), std::u16string::npos);
      }
      if (code == 0) {
        // Only a failure while cleaning up after the commit may pass.
        EXPECT_EQ(error, u"");
        EXPECT_EQ(testsupport::ReadFile(cfg), op.Expected);
      } else {
        EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
      }
      // Holds for every outcome, also when the injected failure hit the removal of the work files.
      EXPECT_EQ(ModeOf(cfg), kMode);
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
    }
    EXPECT_TRUE(clean_run);
    // Both kinds were reached: the set-up (raised) and the commit (code 2).
    EXPECT_GT(raised, 0);
    EXPECT_GT(failed, 0);
  }
}

// The same sweep one level up, where no exception may come out: the command turns it into code 3
// with "Error: " and a failed transaction into code 2 with "ERROR: ".
TEST(ZuvCliCfgEdit, SetManagerIsOneTransaction) {
  // Whatever step fails, the file holds both old keys or both new ones,
  // and the command's exit code and text say which.
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  const std::string updated =
      Replace(Replace(kBody, "=mgr.example", "=zsm.example"), "=7000", "=8100");
  std::set<int32_t> codes;
  bool clean_run = false;
  for (int fail_at = 1; fail_at < 1000 && !clean_run; ++fail_at) {
    SCOPED_TRACE(fail_at);
    WriteFixture(cfg);
    FailingObserver observer(fail_at);
    TTextFile err;
    ASSERT_EQ(RewriteTextFileNamedCode(err, dir.File("err")), 0);
    const int32_t code =
        CmdSetManager(SystemToUnicode(cfg), u"zsm.example", u"8100", err, &observer);
    EXPECT_EQ(CloseTextFileCode(err), 0);
    const std::string text = testsupport::ReadFile(dir.File("err"));
    // The error file shares the directory with the configuration and has to go before the listing
    // is checked.
    ASSERT_EQ(::unlink(dir.File("err").c_str()), 0);
    clean_run = observer.Count() < fail_at;
    codes.insert(code);
    switch (code) {
      case 0:
        EXPECT_EQ(text, "");
        EXPECT_EQ(testsupport::ReadFile(cfg), updated);
        break;
      case 2:
        EXPECT_EQ(text, "ERROR: injected failure\n");
        EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
        break;
      case 3:
        EXPECT_EQ(text, "Error: injected failure\n");
        EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
        break;
      default:
        ADD_FAILURE() << "exit code " << code;
    }
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
  }
  EXPECT_TRUE(clean_run);
  // All three outcomes must have occurred; a sweep that met only successes or one kind of failure
  // would prove less than the test claims.
  EXPECT_EQ(codes, (std::set<int32_t>{0, 2, 3}));
}

// Makes the INI writer's temporary name beside the copy a directory as
// soon as the copy is written, so that saving the copy fails.
class SaveBlocker : public TFileObserver {
 public:
  // Acts on the first closed file that lies directly in a directory named M. For
  // /w/M/zuvconsole.cfg the last slash is at 4, the three characters from 2 are "/M/", and the
  // directory made is /w/M/.zuvconsole.cfg.$new. The test for a slash below 2 keeps the unsigned
  // subtraction from wrapping around.
  void Closing(const std::string& name) override {
    const size_t slash = name.rfind('/');
    if (done_ || slash == std::string::npos || slash < 2 ||
        name.compare(slash - 2, 3, "/M/") != 0) {
      return;
    }
    // Set before the directory is made, because a later close of the same name would try mkdir
    // again and fail on the existing directory.
    done_ = true;
    const std::string blocker = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".$new";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0) << blocker;
  }

 private:
  bool done_ = false;
};

TEST(ZuvCliCfgEdit, FailedSaveOfTheCopyIsCodeTwo) {
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  WriteFixture(cfg);
  SaveBlocker blocker;
  std::u16string error;
  EXPECT_EQ(SetParameter(SystemToUnicode(cfg), u"Auth", u"Password", u"new", error, &blocker), 2);
  // The text must name the blocked temporary file, which shows that the save failed and not some
  // other step.
  EXPECT_NE(error.find(u".zuvconsole.cfg.$new"), std::u16string::npos) << UnicodeToSystem(error);
  EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
  EXPECT_EQ(ModeOf(cfg), kMode);
  // The clean-up has to remove the blocking directory too, although the edit did not create it.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
}

// While another edit holds the file's lock, a change waits for it at most
// its bound, then says so and changes nothing; the lock file is the
// holder's and goes with it.
TEST(ZuvCliCfgEdit, ABusyLockEndsTheChangeAfterItsBound) {
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  const std::string lock_file = dir.File(".zuvconsole.cfg.lock");
  WriteFixture(cfg);
  TFileLock other;
  // 0 means the lock was obtained. It is held through a separate object under the name the edits
  // derive from the same path, so they compete for one lock file.
  ASSERT_EQ(other.TryAcquire(LockFileNameFor(cfg)), 0);
  ASSERT_EQ(other.Path(), lock_file);

  TTextFile err;
  ASSERT_EQ(RewriteTextFileNamedCode(err, dir.File("err")), 0);
  const std::u16string name = SystemToUnicode(cfg);
  // The last argument is the bound in milliseconds, kept short here. The three commands write to
  // the same error file, hence the message is expected three times in a row.
  EXPECT_EQ(CmdSetParameter(name, u"Auth", u"Callsign", u"R9XYZ", err, nullptr, 50), 3);
  EXPECT_EQ(CmdDelParameter(name, u"Auth", u"Callsign", err, nullptr, 50), 3);
  EXPECT_EQ(CmdSetManager(name, u"zsm.example", u"8100", err, nullptr, 50), 3);
  EXPECT_EQ(CloseTextFileCode(err), 0);
  const std::string busy = "Error: Configuration file \"" + cfg +
                           "\" is being changed by another process: its lock \"" + lock_file +
                           "\" was not free within 50 ms\n";
  EXPECT_EQ(testsupport::ReadFile(dir.File("err")), busy + busy + busy);
  ::unlink(dir.File("err").c_str());

  // A wait that is given up (the commands: a stop signal) ends at once.
  TZUVConfigLocking locking;
  // Asks to give up from the first call on. Called directly, SetParameter reports this by an
  // exception; returning normally is a failure of the test.
  locking.GiveUp = [] { return true; };
  std::u16string error;
  try {
    SetParameter(name, u"Auth", u"Callsign", u"R9XYZ", error, nullptr, locking);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Waiting for the lock \"" + lock_file +
                                         "\" of configuration file \"" + cfg +
                                         "\" was interrupted");
  }
  EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
  // The dot sorts before z, so the lock file comes first. It is still there because the refused
  // edits must not remove a lock that belongs to another holder.
  EXPECT_EQ(Entries(dir.path()),
            (std::vector<std::string>{".zuvconsole.cfg.lock", "zuvconsole.cfg"}));

  // Releasing removes the lock file, and the same edit then succeeds, so the earlier refusals left
  // nothing behind that blocks later changes.
  other.Release();
  EXPECT_EQ(SetParameter(name, u"Auth", u"Callsign", u"R9XYZ", error), 0);
  EXPECT_EQ(testsupport::ReadFile(cfg), Replace(kBody, "Callsign=R1ABC", "Callsign=R9XYZ"));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zuvconsole.cfg"});
}

TEST(ZuvCliCfgEdit, DispatchAndSharedOutput) {
  // Walks the whole command table, so a row added later is expected not to be an edit command
  // until it is listed here.
  for (const TZUVCLICommandRow* row = ZUVCLICommands; row != ZUVCLICommands + ZUVCLICommandCount;
       ++row) {
    const bool edit = row->Code == cmd_GetParameter || row->Code == cmd_SetParameter ||
                      row->Code == cmd_ClearParameter || row->Code == cmd_DelParameter ||
                      row->Code == cmd_SetAuthPass || row->Code == cmd_SetManager;
    EXPECT_EQ(IsConfigEditCommand(row->Code), edit) << static_cast<int>(row->Code);
  }
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuvconsole.cfg");
  WriteFixture(cfg);
  std::u16string words[5] = {u"run"};
  TTextFile out;
  ASSERT_EQ(RewriteTextFileNamedCode(out, dir.File("out")), 0);
  // -1 tells the caller that the command is not one of these. It must also print nothing, which
  // the comparison of the complete output at the end confirms.
  EXPECT_EQ(RunConfigEditCommand(cmd_Run, words, SystemToUnicode(cfg), out, out, nullptr), -1);
  // One file for both: the value and the error follow each other.
  words[1] = u"Auth";
  words[2] = u"Callsign";
  // Passing the same object for output and errors must keep the order of writing: the value first,
  // then the message of the next command.
  EXPECT_EQ(RunConfigEditCommand(cmd_GetParameter, words, SystemToUnicode(cfg), out, out, nullptr),
            0);
  words[0] = u"setmanager";
  words[1] = u"zsm.example";
  words[2] = u"x";
  EXPECT_EQ(RunConfigEditCommand(cmd_SetManager, words, SystemToUnicode(cfg), out, out, nullptr),
            2);
  EXPECT_EQ(CloseTextFileCode(out), 0);
  EXPECT_EQ(testsupport::ReadFile(dir.File("out")), "R1ABC\nERROR: Invalid manager port: x\n");
  EXPECT_EQ(testsupport::ReadFile(cfg), Fixture());
}

}  // namespace
