// The connect and roger sound tables on real files in a temporary
// directory: the line formats, matching, errors with their line numbers,
// and reloading when the file changes (in place, touched, replaced by a
// rename, deleted).
#include "audio/tables/obx_zuv_cli_net_sound_obj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Texts = std::vector<std::u16string>;

// Works on UTF-16 units: each one outside ASCII becomes a single '?', so two names that differ
// only in such letters compare equal here. The file names checked through it are plain ASCII.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (const char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Widens byte by byte without decoding UTF-8, so it suits only ASCII input, such as the paths and
// error texts compared here.
std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Returns the full timespec, not just seconds, because the reload tests shift a file's time by a
// single nanosecond.
timespec MTimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void SetMTime(const std::string& path, timespec t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites a file in place (same inode) and gives it back its old time.
void RewriteKeepingTime(const std::string& path, const std::string& text) {
  // The time must be read before the write, which stamps the file anew.
  const timespec old = MTimeOf(path);
  testsupport::WriteFile(path, text);
  SetMTime(path, old);
}

// The derived fixtures hold their table in a member of their own, which is destroyed before these
// base members. The directory and the error list therefore outlive the table and the callback that
// writes into the list.
class TablesFixture : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir.File(name); }

  testsupport::TempDir dir;
  Texts errors;
};

// ---- Connect table

class ConnectFixture : public TablesFixture {
 protected:
  // Each call rewrites the file and starts a fresh table. The callback is attached after
  // construction, so the tests rely on load errors being raised by a later Find.
  TZUVConnectSounds& Table(const std::string& text) {
    testsupport::WriteFile(Path("conn.cfg"), text);
    table = std::make_unique<TZUVConnectSounds>(Wide(Path("conn.cfg")));
    table->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    return *table;
  }
  // Gives "-" for no match. A Find that returned true without setting the name would show up as
  // "untouched", which no test expects.
  std::string Lookup(const std::u16string& host, int32_t port, const std::u16string& network) {
    std::u16string file = u"untouched";
    return table->Find(host, port, network, file) ? Utf8(file) : "-";
  }

  std::unique_ptr<TZUVConnectSounds> table;
};

TEST_F(ConnectFixture, FirstMatchInFileOrder) {
  // An empty field matches anything, just as "*" does. For server.example.org, 7777, Other, the
  // first line fails on the network and the second matches any port and network, so b.wav is found
  // and the more exact c.wav line is not reached.
  Table(
      "*|*|Test|a.wav\n"
      "SERVER.Example.ORG|||b.wav\n"
      "server.example.org|7777|Other|c.wav\n"
      "*|8888||d.wav\n");
  const struct {
    const char16_t* host;
    int32_t port;
    const char16_t* network;
    const char* file;
  } cases[] = {
      {u"server.example.org", 7777, u"test", "a.wav"},  // networks also in lower case
      {u"server.example.org", 7777, u"Test", "a.wav"},
      {u"server.example.org", 7777, u"Other", "b.wav"},  // hosts in lower case
      {u"Server.EXAMPLE.org", 1, u"", "b.wav"},
      {u"other.example.org", 7777, u"Other", "-"},
      {u"other.example.org", 8888, u"Other", "d.wav"},
      {u"other.example.org", 8888, u"TEST", "a.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(c.host, c.port, c.network), c.file)
        << Utf8(c.host) << " " << c.port << " " << Utf8(c.network);
  }
  // Lines hidden behind an earlier match are still stored, so c.wav counts.
  EXPECT_EQ(table->Entries().size(), 4u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ConnectFixture, BadLinesAreSkippedSilently) {
  // The only good line comes last, so finding it proves that a bad line does not end the load,
  // unlike in the roger table. Its port " 7 " is trimmed and the fields after the fourth are
  // ignored.
  Table(
      "h|abc|n|port-abc.wav\n"
      "h|0|n|port-0.wav\n"
      "h|65536|n|port-big.wav\n"
      "h|-1|n|port-neg.wav\n"
      "h|1|n\n"
      "h|1|n|   \n"
      "h|1|n|ctl\x01.wav\n"
      "h| 7 |n|spaced.wav|extra|fields\n");
  EXPECT_EQ(Lookup(u"h", 7, u"n"), "spaced.wav");
  ASSERT_EQ(table->Entries().size(), 1u);
  EXPECT_EQ(table->Entries()[0].File, u"spaced.wav");
  EXPECT_EQ(table->Entries()[0].Port, 7);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ConnectFixture, CommentsBomAndLineEnds) {
  Table(
      "\xEF\xBB\xBFh1|1|n|first.wav\r\n"
      "# h2|2|n|comment.wav\r"
      "; h3|3|n|comment.wav\n"
      "\n"
      "   \t\n"
      "  h4|4|n|  last.wav  ");
  // Matches only if the byte order mark is dropped; otherwise it would become part of the host.
  EXPECT_EQ(Lookup(u"h1", 1, u"n"), "first.wav");
  EXPECT_EQ(Lookup(u"h2", 2, u"n"), "-");
  EXPECT_EQ(Lookup(u"h3", 3, u"n"), "-");
  EXPECT_EQ(Lookup(u"h4", 4, u"n"), "last.wav");
  // The count also rules out a comment line stored under a host such as "# h2", which the lookups
  // above would not notice.
  EXPECT_EQ(table->Entries().size(), 2u);
}

TEST_F(ConnectFixture, NetworksAreTakenAsWritten) {
  // Spaces around a network name belong to it, whereas those around hosts, ports and files are
  // trimmed.
  Table(
      "*|*| Spaced |spaced.wav\n"
      "*|*|Ärger|umlaut.wav\n");
  EXPECT_EQ(Lookup(u"h", 1, u" Spaced "), "spaced.wav");
  EXPECT_EQ(Lookup(u"h", 1, u" spaced "), "spaced.wav");
  EXPECT_EQ(Lookup(u"h", 1, u"Spaced"), "-");
  EXPECT_EQ(Lookup(u"h", 1, u"\u00c4rger"), "umlaut.wav");
  EXPECT_EQ(Lookup(u"h", 1, u"\u00e4rger"), "-");  // only ASCII letters fold
}

TEST_F(ConnectFixture, InternationalHosts) {
  Table(
      "xn--bcher-kva.example|||idna.wav\n"
      "M\xC3\xBC"
      "nchen.example|||utf8.wav\n"
      "XN--MLLER-KVA.example|||upper.wav\n"
      "xn--bad!|||bad.wav\n");
  EXPECT_EQ(Lookup(u"b\u00fccher.example", 1, u""), "idna.wav");
  // The label that does not decode still yields an entry instead of being dropped as a bad line.
  ASSERT_EQ(table->Entries().size(), 4u);
  // Entries hold the decoded host, so a lookup in ASCII form has to be decoded as well before the
  // two can match.
  EXPECT_EQ(table->Entries()[0].Host, u"b\u00fccher.example");
  // The server named in its ASCII form matches too.
  EXPECT_EQ(Lookup(u"xn--bcher-kva.example", 1, u""), "idna.wav");
  EXPECT_EQ(Lookup(u"m\u00fcnchen.EXAMPLE", 1, u""), "utf8.wav");
  EXPECT_EQ(Lookup(u"M\u00fcnchen.example", 1, u""), "utf8.wav");
  EXPECT_EQ(Lookup(u"m\u00fcller.example", 1, u""), "upper.wav");
  // A label that does not decode is kept as written.
  EXPECT_EQ(Lookup(u"xn--bad!", 1, u""), "bad.wav");
}

TEST_F(ConnectFixture, FollowsTheFile) {
  const std::string path = Path("conn.cfg");
  // one, two and six have equal length, so the size stays the same through the first three
  // contents and only the time or the inode can reveal a change.
  Table("*|*|*n|one.wav\n");
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "one.wav");

  // Same size, same time, same inode: taken as unchanged.
  RewriteKeepingTime(path, "*|*|*n|two.wav\n");
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "one.wav");
  // Touched (one nanosecond later, within any second): reread.
  timespec t = MTimeOf(path);
  // The modulo keeps the field in its valid range. At 999999999 it wraps to 0 within the same
  // second, so the time moves backwards; the reload must therefore react to a different time, not
  // just a later one.
  t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
  SetMTime(path, t);
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "two.wav");

  // Replaced by a rename with the same size and time: a new inode.
  const timespec before = MTimeOf(path);
  // Written while the old file still exists, so the two cannot share an inode number.
  testsupport::WriteFile(path + ".new", "*|*|*n|six.wav\n");
  SetMTime(path + ".new", before);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "six.wav");

  // Deleted: reported at every lookup, the old entries kept.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "six.wav");
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "six.wav");
  const std::u16string missing =
      u"error [2] of opening file \"" + Wide(path) + u"\": No such file or directory";
  EXPECT_EQ(errors, (Texts{missing, missing}));

  // Back, with new content.
  testsupport::WriteFile(path, "*|*|*n|back.wav\n");
  EXPECT_EQ(Lookup(u"h", 1, u"*n"), "back.wav");
  // Still the two errors from the missing file: a successful reread adds none.
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(TablesFixture, ADirectoryIsNoTable) {
  // The path exists but is a directory, and the table must report it with the same text as a
  // missing file.
  TZUVConnectSounds table(Wide(dir.path()));
  table.OnError = [this](const std::u16string& t) { errors.push_back(t); };
  std::u16string file;
  EXPECT_FALSE(table.Find(u"h", 1, u"n", file));
  EXPECT_EQ(errors, Texts{u"error [2] of opening file \"" + Wide(dir.path()) +
                          u"\": No such file or directory"});
  // Without a callback nothing is raised either.
  TZUVRogerSounds roger(Wide(dir.path()));
  EXPECT_FALSE(roger.Find(u"K", file));
}

// ---- Roger table

class RogerFixture : public TablesFixture {
 protected:
  TZUVRogerSounds& Table(const std::string& text) {
    testsupport::WriteFile(Path("roger.cfg"), text);
    table = std::make_unique<TZUVRogerSounds>(Wide(Path("roger.cfg")));
    table->OnError = [this](const std::u16string& t) { errors.push_back(t); };
    return *table;
  }
  std::string Lookup(const std::u16string& key) {
    std::u16string file = u"untouched";
    return table->Find(key, file) ? Utf8(file) : "-";
  }

  std::unique_ptr<TZUVRogerSounds> table;
};

TEST_F(RogerFixture, KeysAndFiles) {
  // A run of spaces or tabs parts key and file name, and "#" or ";" ends the name even without a
  // space before it.
  Table(
      "\xEF\xBB\xBF"
      "K1 one.wav\n"
      "K1 two.wav\n"
      "K2\t\t tab.wav  # a note\n"
      "K3 semi.wav;note\n"
      "# K4 comment.wav\n"
      "; K5 comment.wav\n"
      "K6   hash.wav#note\n"
      "\n");
  EXPECT_EQ(Lookup(u"K1"), "one.wav");  // the first line for a key wins
  EXPECT_EQ(Lookup(u"k1"), "one.wav");  // letter case is ignored
  EXPECT_EQ(Lookup(u"K2"), "tab.wav");
  EXPECT_EQ(Lookup(u"K3"), "semi.wav");
  EXPECT_EQ(Lookup(u"K4"), "-");
  EXPECT_EQ(Lookup(u"K6"), "hash.wav");
  EXPECT_EQ(Lookup(u""), "-");
  // K1, K2, K3 and K6: the second K1 line adds nothing to the count.
  EXPECT_EQ(table->Count(), 4);
  EXPECT_TRUE(errors.empty());
}

TEST_F(RogerFixture, BadLinesEndTheLoadWithTheirNumber) {
  // Comments are cut before the format is checked, so "K1 #x" is a key without a file. Control
  // characters are looked for before that, so one inside a comment is an error too. Blank and
  // comment lines count towards the line number: in the last case the bad line is the fourth.
  const struct {
    const char* text;
    const char* error;
    std::vector<const char16_t*> found;
  } cases[] = {
      {"K1\n", "line 1: Invalid format", {}},
      {"K1 #x\n", "line 1: Invalid format", {}},
      {"K1 ;x\n", "line 1: Invalid format", {}},
      {"K1#x a.wav\n", "line 1: Invalid format", {}},
      {"K1\x01 a.wav\n", "line 1: Invalid characters", {}},
      {"#\x02 comment\n", "line 1: Invalid characters", {}},
      {"K1 a.wav\nK2\nK3 c.wav\n", "line 2: Invalid format", {u"K1"}},
      {"K1 a.wav\n\n# c\nK2 b\x7f\x1f.wav\n", "line 4: Invalid characters", {u"K1"}},
  };
  for (const auto& c : cases) {
    // The list belongs to the fixture and would otherwise carry errors over from the previous
    // case.
    errors.clear();
    Table(c.text);
    // This first lookup triggers the load. K3 is missing even where the text has a good K3 line,
    // because that line follows the bad one.
    EXPECT_EQ(Lookup(u"K3"), "-") << c.text;
    EXPECT_EQ(errors, Texts{Wide(c.error)}) << c.text;
    for (const char16_t* key : c.found) EXPECT_NE(Lookup(key), "-") << c.text;
    // Together with the lookups above, this shows that exactly the entries before the bad line
    // were kept.
    EXPECT_EQ(table->Count(), static_cast<int32_t>(c.found.size())) << c.text;
  }
}

TEST_F(RogerFixture, FollowsTheFile) {
  const std::string path = Path("roger.cfg");
  Table("K1 one.wav\n");
  EXPECT_EQ(Lookup(u"K1"), "one.wav");
  RewriteKeepingTime(path, "K1 two.wav\n");
  EXPECT_EQ(Lookup(u"K1"), "one.wav");
  timespec t = MTimeOf(path);
  t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
  SetMTime(path, t);
  EXPECT_EQ(Lookup(u"K1"), "two.wav");
  // A bad file: the entries before its bad line only.
  testsupport::WriteFile(path, "K2 b.wav\nK1\n");
  // K1 was known before the reread: a new load replaces the old entries instead of merging with
  // them.
  EXPECT_EQ(Lookup(u"K1"), "-");
  EXPECT_EQ(Lookup(u"K2"), "b.wav");
  EXPECT_EQ(errors, Texts{u"line 2: Invalid format"});  // once: the file did not change again
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Lookup(u"K2"), "b.wav");
  // One error for the bad line and one for the missing file.
  EXPECT_EQ(errors.size(), 2u);
}

// ---- Creation from the settings

TEST(SoundTables, FileNamesFromTheSettings) {
  // Trailing slashes are removed first, so "///" leaves nothing and falls back to the default
  // name, like an empty or blank setting. Relative names are joined to the base directory and ".."
  // is resolved, while absolute ones ignore the base.
  const struct {
    const char16_t* setting;
    const char16_t* file;
  } cases[] = {
      {u"connsounds.cfg", u"/etc/zuv/connsounds.cfg"},
      {u"sub/x.cfg/", u"/etc/zuv/sub/x.cfg"},
      {u"/abs/x.cfg//", u"/abs/x.cfg"},
      {u"../up.cfg", u"/etc/up.cfg"},
      {u"", u"/etc/zuv/def.cfg"},
      {u"  ", u"/etc/zuv/def.cfg"},
      {u"///", u"/etc/zuv/def.cfg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZUVSoundTableFileName(c.setting, u"def.cfg", u"/etc/zuv/"), c.file)
        << Utf8(c.setting);
  }
  // Both tables are off by default, and creation then returns null without an error.
  TZUVSoundsParams sounds;
  Texts errors;
  const auto onError = [&](const std::u16string& t) { errors.push_back(t); };
  EXPECT_EQ(CreateConnectSounds(sounds, u"/b", onError), nullptr);
  EXPECT_EQ(CreateRogerSounds(sounds, u"/b", onError), nullptr);
  sounds.ConnectSoundCfgEnabled = true;
  sounds.RogerSoundCfgEnabled = true;
  auto conn = CreateConnectSounds(sounds, u"/b", onError);
  auto roger = CreateRogerSounds(sounds, u"/b", onError);
  ASSERT_TRUE(conn && roger);
  // The base has no trailing slash here, unlike in the cases above, and is still joined with
  // exactly one.
  EXPECT_EQ(conn->FileName(), u"/b/connsounds.cfg");
  EXPECT_EQ(roger->FileName(), u"/b/rogersounds.cfg");
  std::u16string file;
  EXPECT_FALSE(roger->Find(u"K", file));
  // Only the roger table was searched, so a single error shows that creating a table does not
  // report its missing file.
  EXPECT_EQ(errors,
            Texts{u"error [2] of opening file \"/b/rogersounds.cfg\": No such file or directory"});
}

}  // namespace
