/*
 * Checks reading, changing and saving of UTF-8 INI files through TIniFileUTF8, using real files in
 * a temporary directory. A typical test writes bytes, loads them with the constructor, changes
 * values and lets Save or the destructor put them back; an inner block makes the destructor run
 * before the bytes are compared. A save builds a new file beside the target and renames it over
 * the old one, so many tests also check that the new file is gone. The later tests make a save
 * fail at chosen points and check that the old file, the values in memory and the Modified flag
 * survive.
 */
#include "foundation/ini/obx_inifile_utf8.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type bits, so the result can be compared with a plain mode such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Replaces the one occurrence of from (which must be there) by to.
std::string Edit(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Searching again from just behind the first match proves that the text is unique, since
  // otherwise the wrong place might be edited. If it was not found at all, npos + 1 wraps to 0 and
  // this search finds nothing either.
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Every test keeps its files in a directory of its own, which TMPDIR names
// too, so nothing of a test lands beside another's.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the text that getenv returned.
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // A variable that was not set before is removed again, because an empty TMPDIR is not the same
  // as none.
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string Path(const std::string& name = "zuv.cfg") const { return dir_.File(name); }
  // For "zuv.cfg" this gives ".zuv.cfg.$new". It has to match the name the writer uses, or the
  // checks that no new file is left behind would pass without testing anything.
  std::string NewName(const std::string& name = "zuv.cfg") const {
    return dir_.File("." + name + ".$new");
  }

  TempDir dir_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// ---- Loading

TEST_F(IniFileTest, MissingFileReadsDefaultsAndCreatesNothing) {
  {
    // The second argument says whether the file must exist: with false a missing file acts as an
    // empty one, with true it raises, as the end of this test shows.
    TIniFileUTF8 ini(Path(), false);
    EXPECT_FALSE(ini.Loaded());
    EXPECT_EQ(ini.ReadString(u"Auth", u"Callsign", u"none"), u"none");
    EXPECT_EQ(ini.ReadInteger(u"Audio", u"Rate", 8000), 8000);
  }
  EXPECT_FALSE(Exists(Path()));
  EXPECT_THROW(TIniFileUTF8(Path(), true), EFileExceptionOpenError);
}

// Passing false excuses a missing file, but not a name that is there and cannot be read.
TEST_F(IniFileTest, AnUnreadableNameRaisesTheFileError) {
  // A directory opens, but cannot be read.
  EXPECT_THROW(TIniFileUTF8(dir_.path(), false), EFileException);
}

TEST_F(IniFileTest, LoadRules) {
  // The rules behind the results: names of sections and keys are trimmed, text after ']' is
  // ignored, and a line is split at its first '=' with the blanks of the value kept. A repeated
  // section continues the earlier one, the last duplicate of a key wins, and names match without
  // regard to case. Lines before the first section, comments and lines without a key or '=' yield
  // no value.
  WriteFile(Path(),
            "; comment = not a key\n"
            "before=first section\n"
            "[ Audio ]  trailing text\n"
            "key = value \n"
            "\tindented\t=\tx\n"
            "# comment=too\n"
            "=no key\n"
            "no equals sign\n"
            "[Radio\n"
            "still=audio\n"
            "[\n"
            "a=1=2\n"
            "[RADIO]\n"
            "r1=one\n"
            "[other]\n"
            "[radio]\n"
            "r2=two\n"
            "dup=first\n"
            "r3=three\n"
            "DUP=last\n"
            "\xEF\xBB\xBF[Late]\n"
            "bom=line\n");
  TIniFileUTF8 ini(Path(), true);
  EXPECT_TRUE(ini.Loaded());
  // As the default of ReadStringRaw this text comes back unchanged, which tells an absent key from
  // one with an empty value.
  const std::u16string miss = u"<missing>";
  const struct {
    std::u16string section, key, raw;
  } cases[] = {
      {u"Audio", u"key", u" value "},
      {u"AUDIO", u"KEY", u" value "},
      {u"Audio", u"indented", u"\tx"},
      {u"Audio", u"still", u"audio"},  // "[Radio" without ']' kept Audio current
      {u"Audio", u"a", u"1=2"},        // "[" alone is ignored
      {u"Radio", u"bom", u"line"},     // a mark on line 22 is no mark: no [Late]
      {u"Radio", u"r1", u"one"},
      {u"Radio", u"r2", u"two"},
      {u"Radio", u"dup", u"last"},
      {u"Radio", u"r3", u"three"},
      {u"Audio", u"before", miss},
      {u"Audio", u"; comment ", miss},
      {u"Audio", u"# comment", miss},
      {u"Audio", u"", miss},
      {u"Late", u"bom", miss},
      {u"Radio", u"still", miss},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadStringRaw(c.section, c.key, miss), c.raw)
        << std::string(c.section.begin(), c.section.end()) << "."
        << std::string(c.key.begin(), c.key.end());
  }
  // Loading and reading must leave the flag clear, or the destructor would rewrite a file that
  // nobody changed.
  EXPECT_FALSE(ini.Modified);
}

TEST_F(IniFileTest, FormatErrorsNameTheLine) {
  const struct {
    std::string bytes;
    bool wrong_format;  // else invalid characters
    const char* message;
  } cases[] = {
      {"[a]\nk=v\n\n[]\n", true, "Wrong format on text line 4"},
      {"[a]\nk=v\n\n[ ]\n", true, "Wrong format on text line 4"},
      {"[\t]\n", true, "Wrong format on text line 1"},
      {"[a]\nk=v\rw\n", false, "Invalid characters on text line 2"},
      {"[a]\r\n; bad \x01 comment\n", false, "Invalid characters on text line 2"},
      {std::string("[a]\nk=\0\n", 7), false, "Invalid characters on text line 2"},
      {"[a]\nk=v\x1F\n", false, "Invalid characters on text line 2"},
      // The line reader stops at 0x04; the loader must refuse it and end.
      {"[a]\n\nk=v\x04more\n", false, "Invalid characters on text line 3"},
      {"\x04", false, "Invalid characters on text line 1"},
      {"[a]\nlast\r", false, "Invalid characters on text line 2"},
  };
  for (const auto& c : cases) {
    WriteFile(Path(), c.bytes);
    try {
      TIniFileUTF8 ini(Path(), true);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EIniFileUTF8ExceptionWrongFormat& e) {
      // The flag checks that the exception has the right class as well as the right text.
      EXPECT_TRUE(c.wrong_format);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const EIniFileUTF8ExceptionInvalidCharacters& e) {
      EXPECT_FALSE(c.wrong_format);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A tab is allowed anywhere.
  WriteFile(Path(), "[a]\n\tk\t=\tv\t\n");
  TIniFileUTF8 ini(Path(), true);
  EXPECT_EQ(ini.ReadStringRaw(u"a", u"k", u""), u"\tv\t");
}

TEST_F(IniFileTest, NamesDecodeAsUtf8OrLatin1) {
  // The charset is not chosen once for the whole file. The byte 0xFF cannot occur in UTF-8, so the
  // last line is read as Latin-1 and gives U+00FF, while the lines above it still decode as UTF-8.
  // The mark at the start has to be dropped for the first line to count as a section header.
  WriteFile(Path(),
            "\xEF\xBB\xBF[\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87]\n"  // [Ключ]
            "\xC3\x84rger=\xE2\x82\xAC\n"                       // Ärger=€
            "k\xFF=bad \xFF utf-8\n");
  TIniFileUTF8 ini(Path(), true);
  EXPECT_EQ(ini.ReadStringRaw(u"\u041A\u043B\u044E\u0447", u"\u00E4RGER", u""), u"\u20AC");
  EXPECT_EQ(ini.ReadStringRaw(u"\u041A\u043B\u044E\u0447", u"k\u00FF", u""), u"bad \u00FF utf-8");
  // Cyrillic letters are not folded.
  EXPECT_EQ(ini.ReadStringRaw(u"\u043A\u043B\u044E\u0447", u"\u00E4RGER", u"none"), u"none");
}

// ---- Typed reads

TEST_F(IniFileTest, TypedReads) {
  WriteFile(Path(),
            "[s]\n"
            "padded = value \n"
            "empty=\n"
            "blank=   \n"
            "n12=12 \n"
            "lead= -7\n"
            "abc=12abc\n"
            "big=2147483648\n"
            "n64=9000000000\n"
            "zero=0\n"
            "five= 5\n"
            "yes=yes\n"
            "yespad= yes\n"
            "off=Off\n"
            "two=2\n"
            "f=1.5\n"
            "fpad= 2.25 \n"
            "fcomma=1,5\n"
            "finf=inf\n"
            "fhuge=1e50\n");
  TIniFileUTF8 ini(Path(), true);

  // The default for a missing key is trimmed like a value would be, but the default that replaces
  // a blank value is returned as given.
  EXPECT_EQ(ini.ReadString(u"s", u"padded", u"d"), u"value");
  EXPECT_EQ(ini.ReadString(u"s", u"missing", u" d "), u"d");
  EXPECT_EQ(ini.ReadString(u"s", u"blank", u"  "), u"  ");  // the default untouched
  EXPECT_EQ(ini.ReadString(u"none", u"x", u""), u"");

  // Here an empty value counts as a value, so the default is not used for it.
  EXPECT_EQ(ini.ReadStringTrimLeft(u"s", u"padded", u"d"), u"value ");
  EXPECT_EQ(ini.ReadStringTrimLeft(u"s", u"missing", u"  x "), u"x ");
  EXPECT_EQ(ini.ReadStringTrimLeft(u"s", u"empty", u"d"), u"");

  // This read takes two defaults, the first for a missing key and the second for a blank value,
  // and trims neither of them.
  EXPECT_EQ(ini.ReadStringEx(u"s", u"missing", u" m ", u"e"), u" m ");
  EXPECT_EQ(ini.ReadStringEx(u"s", u"blank", u"m", u" e "), u" e ");
  EXPECT_EQ(ini.ReadStringEx(u"s", u"padded", u"m", u"e"), u"value");

  // Nothing is trimmed here, neither the value nor the default.
  EXPECT_EQ(ini.ReadStringRaw(u"s", u"padded", u"d"), u" value ");
  EXPECT_EQ(ini.ReadStringRaw(u"s", u"empty", u"d"), u"");
  EXPECT_EQ(ini.ReadStringRaw(u"s", u"missing", u" d "), u" d ");

  // ReadInteger trims first, so "12 " is 12, while ReadIntegerEx takes the trailing blank as an
  // error and returns its third default. Both accept the leading blank of " -7". 2147483648 is one
  // more than an int32_t can hold and gives the default instead of wrapping. For ReadIntegerEx the
  // defaults mean: 1 for missing, 2 for empty or blank, 3 for not a number.
  const struct {
    const char16_t* key;
    int32_t integer;  // ReadInteger with default 99
    int32_t ex;       // ReadIntegerEx with 1, 2, 3
  } ints[] = {
      {u"n12", 12, 3},   {u"lead", -7, -7}, {u"abc", 99, 3},     {u"big", 99, 3},
      {u"empty", 99, 2}, {u"blank", 99, 2}, {u"missing", 99, 1}, {u"zero", 0, 0},
  };
  for (const auto& c : ints) {
    const std::u16string key = c.key;
    EXPECT_EQ(ini.ReadInteger(u"s", key, 99), c.integer) << std::string(key.begin(), key.end());
    EXPECT_EQ(ini.ReadIntegerEx(u"s", key, 1, 2, 3), c.ex) << std::string(key.begin(), key.end());
  }
  EXPECT_EQ(ini.ReadInt64(u"s", u"n64", -1), 9000000000LL);
  EXPECT_EQ(ini.ReadInt64(u"s", u"abc", -1), -1);

  // Numbers count as booleans too, with 0 false and 2 true. The text "value" is neither a number
  // nor a known word, so the default comes back, and both defaults are tried to show it.
  const struct {
    const char16_t* key;
    bool def;
    bool result;
  } bools[] = {
      {u"yes", false, true},     {u"yespad", false, true}, {u"off", true, false},
      {u"two", false, true},     {u"zero", true, false},   {u"padded", true, true},
      {u"padded", false, false}, {u"missing", true, true}, {u"empty", true, true},
  };
  for (const auto& c : bools) {
    const std::u16string key = c.key;
    EXPECT_EQ(ini.ReadBool(u"s", key, c.def), c.result) << std::string(key.begin(), key.end());
  }

  // The result is an integer so that a default of -1 can stand for "no usable value". Without
  // trimming, the word " yes" is refused, while the number " 5" passes, because a leading blank is
  // accepted before digits. The trailing blank in "12 " is refused.
  const struct {
    const char16_t* key;
    int32_t def;
    int32_t result;
  } raws[] = {
      {u"padded", 1, 1},  // " value " is no boolean
      {u"padded", -1, -1},  {u"zero", -1, 0}, {u"five", -1, 1},    {u"two", -1, 1},
      {u"yes", -1, 1},      {u"off", -1, 0},  {u"yespad", -1, -1}, {u"n12", -1, -1},
      {u"missing", -1, -1}, {u"empty", 0, 0},
  };
  for (const auto& c : raws) {
    const std::u16string key = c.key;
    EXPECT_EQ(ini.ReadBoolRaw(u"s", key, c.def), c.result) << std::string(key.begin(), key.end());
  }

  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"f", 9.f), 1.5f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"fpad", 9.f), 2.25f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"fcomma", 9.f), 9.f);
  // Infinity in the file is refused, and so is 1e50 below, which exceeds the largest float of
  // about 3.4e38. Both give the default.
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"finf", 9.f), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"fhuge", 9.f), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"missing", 0.1f), 0.1f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"empty", -3.75f), -3.75f);
  // The given separator replaces the point instead of being allowed beside it: with the comma
  // "1,5" is read and "1.5" falls back to the default.
  const TFloatFormat comma{u','};
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"fcomma", 9.f, comma), 1.5f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"f", 9.f, comma), 9.f);
  EXPECT_FLOAT_EQ(ini.ReadFloat(u"s", u"missing", 0.5f, comma), 0.5f);
}

// ---- Writing a file that did not exist

TEST_F(IniFileTest, NewFileIsWrittenWholeByTheDestructor) {
  {
    TIniFileUTF8 ini(Path(), false);
    ini.WriteString(u"Auth", u"Callsign", u"AB1CD");
    ini.WriteString(u"Audio", u"InDevice", u" x ");
    EXPECT_TRUE(ini.Modified);
    // A written value can be read back before any save, and the names match without regard to case
    // here too.
    EXPECT_EQ(ini.ReadStringRaw(u"audio", u"indevice", u""), u" x ");
  }
  EXPECT_EQ(ReadFile(Path()), "[Auth]\nCallsign=AB1CD\n\n[Audio]\nInDevice= x \n");
  // A file that did not exist is created for its owner alone. One that did exist keeps its mode,
  // as SaveKeepsTheModeAndOwner checks.
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_FALSE(Exists(NewName()));
}

TEST_F(IniFileTest, NewFileSkipsEmptySectionsUnlessAsked) {
  // The file is removed at the start of each round, so both settings are tried on a file that does
  // not exist yet.
  for (const bool write_empty : {false, true}) {
    ::unlink(Path().c_str());
    TIniFileUTF8 ini(Path(), false);
    ini.WriteEmptySections = write_empty;
    ini.WriteString(u"A", u"k", u"v");
    ini.WriteString(u"B", u"k", u"\u20AC");
    // Deleting the last key leaves section A in memory without keys, and WriteEmptySections
    // decides whether its header reaches the file.
    EXPECT_TRUE(ini.DeleteKey(u"a", u"K"));
    ini.Save();
    EXPECT_FALSE(ini.Modified);
    // A skipped first section still leaves the empty line before the next.
    EXPECT_EQ(ReadFile(Path()),
              write_empty ? "[A]\n\n[B]\nk=\xE2\x82\xAC\n" : "\n[B]\nk=\xE2\x82\xAC\n");
  }
}

TEST_F(IniFileTest, SaveWithoutChangesWritesNothing) {
  TIniFileUTF8 ini(Path(), false);
  ini.Save();
  EXPECT_FALSE(Exists(Path()));
  // Deleting a key that is not there returns false and does not set the flag, so the destructor
  // has nothing to write either.
  EXPECT_FALSE(ini.DeleteKey(u"a", u"b"));
  EXPECT_FALSE(ini.Modified);
}

// ---- Writing a loaded file back

// A file as a user keeps it: a mark, CR LF lines, comments, blank lines,
// a line before the first section, "[Audio" without ']', a duplicate key,
// a repeated section, a section without keys, and a last line without LF.
const std::string kFixture =
    "\xEF\xBB\xBF; zuvconsole settings\r\n"
    "orphan=before any section\r\n"
    "\r\n"
    "[Auth]\r\n"
    "Callsign = R1ABC\r\n"
    "# the password goes here\r\n"
    "Password=secret\r\n"
    "[Audio\r\n"
    "Callsign=R2XYZ\r\n"
    "\r\n"
    "[Audio]\r\n"
    "InDevice=hw:0\r\n"
    "just text\r\n"
    "[AUTH]\r\n"
    "City=Tver\r\n"
    "\r\n"
    "[Hours]\r\n"
    "; nothing yet\r\n"
    "\r\n"
    "[Radio]\r\n"
    "PttSpec=COM:/dev/ttyUSB0:RTS";
// The same bytes as the writer gives them back unchanged.
const std::string kFixtureSaved = kFixture.substr(3) + "\r\n";

struct Value {
  std::u16string section, key, value;  // value "<missing>" for an absent key
};

// What the fixture should load as. "[Audio" without its bracket opens no section, so the Callsign
// line below it still belongs to Auth and, being the later duplicate, wins with R2XYZ. "[AUTH]"
// continues Auth, which is how City gets there. The carriage returns must not show up in the
// values.
std::vector<Value> FixtureValues() {
  return {
      {u"Auth", u"Callsign", u"R2XYZ"},
      {u"Auth", u"Password", u"secret"},
      {u"Auth", u"City", u"Tver"},
      {u"Audio", u"InDevice", u"hw:0"},
      {u"Radio", u"PttSpec", u"COM:/dev/ttyUSB0:RTS"},
      {u"Auth", u"orphan", u"<missing>"},
      {u"Hours", u"nothing yet", u"<missing>"},
  };
}

// Loads the file afresh, so the values come from the disk and not from the object that wrote them.
// Nothing is changed here, so the destructor leaves the file alone.
void ExpectValues(const std::string& path, const std::vector<Value>& values) {
  TIniFileUTF8 ini(path, true);
  for (const Value& v : values) {
    EXPECT_EQ(ini.ReadStringRaw(v.section, v.key, u"<missing>"), v.value)
        << std::string(v.section.begin(), v.section.end()) << "."
        << std::string(v.key.begin(), v.key.end());
  }
}

// Returns the list with one value replaced, or added if its key is new. Names are compared
// exactly, unlike in the INI file: a changed value spelled "CALLSIGN" would be added at the end
// while the old Callsign entry stayed and failed.
std::vector<Value> With(std::vector<Value> values, const Value& changed) {
  for (Value& v : values) {
    if (v.section == changed.section && v.key == changed.key) {
      v.value = changed.value;
      return values;
    }
  }
  values.push_back(changed);
  return values;
}

TEST_F(IniFileTest, FixtureLoadsAsExpected) {
  WriteFile(Path(), kFixture);
  ExpectValues(Path(), FixtureValues());
}

TEST_F(IniFileTest, RoundTripKeepsEveryOtherByte) {
  // Each case gives a change, the exact bytes expected after it and one value to read back. The
  // expected bytes start from kFixtureSaved, because a save drops the leading mark and ends the
  // last line even when nothing but Modified was set. A new key goes behind the last key line of
  // its section, so before "just text" in Audio and into the second Auth block, or right under the
  // header if the section has no keys. A new section goes to the end after an empty line, and
  // added lines take the file's CR LF.
  const struct {
    const char* name;
    std::function<void(TIniFileUTF8&)> change;
    std::string expected;
    Value reloaded;
  } cases[] = {
      {"write an existing key",
       [](TIniFileUTF8& ini) { ini.WriteString(u"AUTH", u"callsign", u"R3NEW"); },
       // The first line takes the value, spelled as stored; the later
       // duplicate would win at the next load, so it goes.
       Edit(Edit(kFixtureSaved, "Callsign = R1ABC\r\n", "Callsign=R3NEW\r\n"), "Callsign=R2XYZ\r\n",
            ""),
       {u"Auth", u"Callsign", u"R3NEW"}},
      {"new key in a repeated section",
       [](TIniFileUTF8& ini) { ini.WriteString(u"Auth", u"Country", u" Russia "); },
       Edit(kFixtureSaved, "City=Tver\r\n", "City=Tver\r\nCountry= Russia \r\n"),
       {u"Auth", u"Country", u" Russia "}},
      {"new key after the last key line",
       [](TIniFileUTF8& ini) { ini.WriteString(u"Audio", u"OutDevice", u"hw:1"); },
       Edit(kFixtureSaved, "InDevice=hw:0\r\n", "InDevice=hw:0\r\nOutDevice=hw:1\r\n"),
       {u"Audio", u"OutDevice", u"hw:1"}},
      {"new key in a section without keys",
       [](TIniFileUTF8& ini) { ini.WriteString(u"Hours", u"Enabled", u"1"); },
       Edit(kFixtureSaved, "[Hours]\r\n", "[Hours]\r\nEnabled=1\r\n"),
       {u"Hours", u"Enabled", u"1"}},
      {"new section",
       [](TIniFileUTF8& ini) { ini.WriteString(u"System", u"LogFile", u"zuv.log"); },
       kFixtureSaved + "\r\n[System]\r\nLogFile=zuv.log\r\n",
       {u"System", u"LogFile", u"zuv.log"}},
      {"delete a key with all its lines",
       [](TIniFileUTF8& ini) { EXPECT_TRUE(ini.DeleteKey(u"Auth", u"CALLSIGN")); },
       Edit(Edit(kFixtureSaved, "Callsign = R1ABC\r\n", ""), "Callsign=R2XYZ\r\n", ""),
       {u"Auth", u"Callsign", u"<missing>"}},
      {"delete the last key of a section",
       [](TIniFileUTF8& ini) { EXPECT_TRUE(ini.DeleteKey(u"Radio", u"PttSpec")); },
       Edit(kFixtureSaved, "PttSpec=COM:/dev/ttyUSB0:RTS\r\n", ""),
       {u"Radio", u"PttSpec", u"<missing>"}},
      {"only Modified set",
       [](TIniFileUTF8& ini) { ini.Modified = true; },
       kFixtureSaved,
       {u"Auth", u"City", u"Tver"}},
  };
  for (const auto& c : cases) {
    // Each case starts from the untouched fixture, so no change carries over into the next.
    WriteFile(Path(), kFixture);
    {
      TIniFileUTF8 ini(Path(), true);
      c.change(ini);
      ini.Save();
      // Save has to clear the flag, or the destructor at the end of this block would write the
      // file a second time.
      EXPECT_FALSE(ini.Modified) << c.name;
    }
    EXPECT_EQ(ReadFile(Path()), c.expected) << c.name;
    ExpectValues(Path(), With(FixtureValues(), c.reloaded));
    EXPECT_FALSE(Exists(NewName())) << c.name;
  }
}

TEST_F(IniFileTest, DeletedThenWrittenKeyMovesToTheEnd) {
  WriteFile(Path(), "[a]\nk=1\nm=2\n; end of a\n[b]\nx=1\n");
  {
    TIniFileUTF8 ini(Path(), true);
    // Deleting drops the line and with it the key's place. The write that follows therefore adds a
    // new key behind "m=2", though still ahead of the comment that closes the section. Overwriting
    // without deleting would have kept the place.
    ini.DeleteKey(u"a", u"k");
    ini.WriteString(u"a", u"k", u"3");
  }
  EXPECT_EQ(ReadFile(Path()), "[a]\nm=2\nk=3\n; end of a\n[b]\nx=1\n");
}

TEST_F(IniFileTest, LfFileGetsLfLinesAndAnEmptyLoadedFileNoBlankLine) {
  WriteFile(Path(), "[a]\nk=1");
  {
    TIniFileUTF8 ini(Path(), true);
    // The last line has no line feed, so one must be added before "n=2" can follow, or the two
    // would run together as "k=1n=2".
    ini.WriteString(u"a", u"n", u"2");
    ini.WriteString(u"b", u"m", u"3");
  }
  EXPECT_EQ(ReadFile(Path()), "[a]\nk=1\nn=2\n\n[b]\nm=3\n");

  // An empty file still counts as loaded. With nothing in front of it, the new section gets no
  // empty line before it.
  WriteFile(Path(), "");
  {
    TIniFileUTF8 ini(Path(), true);
    EXPECT_TRUE(ini.Loaded());
    ini.WriteString(u"b", u"m", u"3");
  }
  EXPECT_EQ(ReadFile(Path()), "[b]\nm=3\n");
}

TEST_F(IniFileTest, EmptiedOrNewEmptySectionsAndTheFlag) {
  WriteFile(Path(), "[a]\nk=1\n");
  {
    TIniFileUTF8 ini(Path(), true);
    // A section that is added and emptied again before the save leaves no trace, since it never
    // had a header in the file.
    ini.WriteString(u"new", u"x", u"1");
    ini.DeleteKey(u"new", u"x");
    ini.DeleteKey(u"a", u"k");
  }
  // The header of a loaded section stays; a new section without keys is not written.
  EXPECT_EQ(ReadFile(Path()), "[a]\n");
  {
    TIniFileUTF8 ini(Path(), true);
    // With the flag set, the same write and delete do leave a header behind.
    ini.WriteEmptySections = true;
    ini.WriteString(u"new", u"x", u"1");
    ini.DeleteKey(u"new", u"x");
  }
  EXPECT_EQ(ReadFile(Path()), "[a]\n\n[new]\n");
}

TEST_F(IniFileTest, SecondMarkIsKeptSoTheNextLoadSeesTheSameFile) {
  // Loading drops one mark, so the second stays in front of "[hidden]" and keeps that line from
  // being a header. If a save wrote a single mark, the next load would drop it, and a section that
  // was hidden before would appear.
  const std::string bytes = "\xEF\xBB\xBF\xEF\xBB\xBF[hidden]\nk=v\n[b]\nx=1\n";
  WriteFile(Path(), bytes);
  {
    TIniFileUTF8 ini(Path(), true);
    EXPECT_EQ(ini.ReadStringRaw(u"hidden", u"k", u"<missing>"), u"<missing>");
    ini.WriteString(u"b", u"x", u"2");
  }
  EXPECT_EQ(ReadFile(Path()), Edit(bytes, "x=1", "x=2"));
  TIniFileUTF8 ini(Path(), true);
  EXPECT_EQ(ini.ReadStringRaw(u"hidden", u"k", u"<missing>"), u"<missing>");
}

TEST_F(IniFileTest, UnicodeNamesAndValuesReadBack) {
  const std::u16string section = u"\u00DCbersicht";        // Übersicht
  const std::u16string key = u"\u041A\u043B\u044E\u0447";  // Ключ
  // The value has a blank at its start, a tab at its end, an '=' inside and a character that needs
  // two UTF-16 units, and all of it must come back unchanged.
  const std::u16string value = u" \u0437\u043D\u0430\u0447\u0435\u043D\u0438\u0435 = \U0001F600\t";
  {
    TIniFileUTF8 ini(Path(), false);
    ini.WriteString(section, key, value);
    // A ']' may start a key and a '[' may end it. It is a '[' at the start that is refused, since
    // the line would look like a section header.
    ini.WriteString(u"s", u"]k[", u"");
  }
  TIniFileUTF8 ini(Path(), true);
  EXPECT_EQ(ini.ReadStringRaw(section, key, u""), value);
  EXPECT_EQ(ini.ReadStringRaw(u"\u00FCBERSICHT", key, u""), value);
  EXPECT_EQ(ini.ReadStringRaw(u"s", u"]k[", u"<missing>"), u"");
}

// ---- What WriteString refuses

TEST_F(IniFileTest, WriteStringRefusesWhatCouldNotBeReadBack) {
  WriteFile(Path(), "[Auth]\nPassword=old\n");
  TIniFileUTF8 ini(Path(), true);
  // Each of these would read back differently or not at all. A line feed in a value would turn the
  // rest into a line of its own, here a second key Callsign. Blanks at the edges of a name would
  // be trimmed, a key with '=' would be cut there, and one that starts with ';' or '#' would be a
  // comment. The messages show control characters as \x and four hex digits, and a refused value
  // is not repeated in them, just its section and key.
  const struct {
    std::u16string section, key, value;
    std::u16string message;
  } cases[] = {
      {u"Auth", u"Password", u"x\nCallsign=EVIL",
       u"Invalid characters in the value of [Auth] Password"},
      {u"Auth", u"Password", u"x\r", u"Invalid characters in the value of [Auth] Password"},
      {u"Auth", u"Password", std::u16string(u"a\0b", 3),
       u"Invalid characters in the value of [Auth] Password"},
      {u"Auth", u"Password", u"\x08", u"Invalid characters in the value of [Auth] Password"},
      {u"Auth", u"Password", u"\x1F", u"Invalid characters in the value of [Auth] Password"},
      {u"", u"k", u"v", u"Invalid section name \"\""},
      {u" \u3000 ", u"k", u"v", u"Invalid section name \" \u3000 \""},
      {u"Au]th", u"k", u"v", u"Invalid section name \"Au]th\""},
      {u" Auth", u"k", u"v", u"Invalid section name \" Auth\""},
      {u"Auth ", u"k", u"v", u"Invalid section name \"Auth \""},
      {u"A\tB", u"k", u"v", u"Invalid section name \"A\\x0009B\""},
      {u"Auth", u"", u"v", u"Invalid key name \"\" in section [Auth]"},
      {u"Auth", u"a=b", u"v", u"Invalid key name \"a=b\" in section [Auth]"},
      {u"Auth", u" k", u"v", u"Invalid key name \" k\" in section [Auth]"},
      {u"Auth", u"k\t", u"v", u"Invalid key name \"k\\x0009\" in section [Auth]"},
      {u"Auth", u"a\nb", u"v", u"Invalid key name \"a\\x000Ab\" in section [Auth]"},
      {u"Auth", u";k", u"v", u"Invalid key name \";k\" in section [Auth]"},
      {u"Auth", u"#k", u"v", u"Invalid key name \"#k\" in section [Auth]"},
      {u"Auth", u"[k", u"v", u"Invalid key name \"[k\" in section [Auth]"},
  };
  for (const auto& c : cases) {
    try {
      ini.WriteString(c.section, c.key, c.value);
      ADD_FAILURE() << "no exception for " << UnicodeToExceptionText(c.message);
    } catch (const EIniFileUTF8ExceptionInvalidData& e) {
      // Messages are in the system charset.
      EXPECT_EQ(e.Message(), UnicodeToExceptionText(c.message));
    }
  }
  // A refused write must change nothing: the names and the value are checked before the stored
  // data or the flag is touched.
  EXPECT_FALSE(ini.Modified);
  EXPECT_EQ(ini.ReadStringRaw(u"Auth", u"Password", u""), u"old");
  EXPECT_EQ(ini.ReadStringRaw(u"Auth", u"Callsign", u"<missing>"), u"<missing>");
  // A tab and leading or trailing blanks are fine in a value.
  ini.WriteString(u"Auth", u"Password", u" \tpw ");
  EXPECT_TRUE(ini.Modified);
}

// ---- Save: mode, owner, failures

TEST_F(IniFileTest, SaveKeepsTheModeAndOwner) {
  WriteFile(Path(), "[Auth]\nPassword=secret\n");
  // The save puts a new file in place of the old one, so mode and owner survive only if they are
  // copied over. 0640 differs from the 0600 of a newly created file, which would show a missing
  // copy.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  // Giving a file to another user generally takes root, so the owner is checked just when the test
  // runs as root. The ids need no account, as chown takes bare numbers.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Path().c_str(), 1234, 5678), 0);
  }
  {
    TIniFileUTF8 ini(Path(), true);
    ini.WriteString(u"Auth", u"Password", u"new");
  }
  EXPECT_EQ(ReadFile(Path()), "[Auth]\nPassword=new\n");
  EXPECT_EQ(ModeOf(Path()), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(IniFileTest, StaleNewFileIsReplaced) {
  WriteFile(Path(), "[a]\nk=1\n");
  // The stale text is longer than the new content, so writing over it without emptying it first
  // would leave its tail in the result.
  WriteFile(NewName(), "stale bytes of a crashed save, longer than the new file\n");
  {
    TIniFileUTF8 ini(Path(), true);
    ini.WriteString(u"a", u"k", u"2");
    ini.Save();
  }
  EXPECT_EQ(ReadFile(Path()), "[a]\nk=2\n");
  EXPECT_FALSE(Exists(NewName()));
}

TEST_F(IniFileTest, FailedSaveLeavesTheFileAndRaises) {
  const std::string original = "[Auth]\r\n; keep me\r\nPassword=secret\r\n";
  WriteFile(Path(), original);
  // Root gets past permissions, but not past a directory squatting on the
  // name of the new file.
  ASSERT_EQ(::mkdir(NewName().c_str(), 0700), 0);
  {
    TIniFileUTF8 ini(Path(), true);
    ini.WriteString(u"Auth", u"Password", u"new");
    EXPECT_THROW(ini.Save(), EFileException);
    // The flag stays set and the new value stays in memory, so a later Save can try again once the
    // cause is gone.
    EXPECT_TRUE(ini.Modified);
    EXPECT_EQ(ReadFile(Path()), original);
    EXPECT_EQ(ini.ReadStringRaw(u"Auth", u"Password", u""), u"new");
    // The destructor tries again, fails again and must not throw.
  }
  EXPECT_EQ(ReadFile(Path()), original);
  // The directory in the way must still be there: clearing a stale new file may remove a file, but
  // not a directory.
  struct stat st;
  ASSERT_EQ(::stat(NewName().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Whatever another user of the directory planted under the new file's name
// is removed, not written through: a symbolic or hard link to a victim, or
// a file the planter holds open to read what a save puts there.
TEST_F(IniFileTest, PlantedNewFileIsReplacedNotWrittenThrough) {
  enum TPlant { kSymlink, kHardLink, kOpenFile };
  for (const TPlant plant : {kSymlink, kHardLink, kOpenFile}) {
    SCOPED_TRACE(plant);
    WriteFile(Path(), "[a]\nk=1\n");
    const std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    // Stays -1 in the two rounds that open no file, so the check at the end is skipped for them.
    int held = -1;
    switch (plant) {
      case kSymlink:
        ASSERT_EQ(::symlink(victim.c_str(), NewName().c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::link(victim.c_str(), NewName().c_str()), 0);
        break;
      case kOpenFile:
        WriteFile(NewName(), "planted\n");
        // Opened before the save, so this descriptor stays with the planted file even after its
        // name is removed. If the save reused that file, the new content could be read through it;
        // instead it must still give "planted".
        held = ::open(NewName().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        break;
    }
    {
      TIniFileUTF8 ini(Path(), true);
      ini.WriteString(u"a", u"k", u"2");
      ini.Save();
      EXPECT_FALSE(ini.Modified);
    }
    EXPECT_EQ(ReadFile(Path()), "[a]\nk=2\n");
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(Exists(NewName()));
    if (held >= 0) {
      char buf[64];
      const ssize_t n = ::pread(held, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "planted\n");
      ::close(held);
    }
    ::unlink(victim.c_str());
  }
}

// The observer is told of each step of a save, in order, on the new file;
// an exception it throws fails the save at that step and leaves the file,
// the flag and no new file behind.
TEST_F(IniFileTest, ObserverSeesTheSaveAndCanFailIt) {
  struct Recorder : TFileObserver {
    std::vector<std::string> steps;
    std::string fail_at;
    // Records the step before it throws, so a failing step is in the list as well. As long as
    // fail_at is not set, no step matches it.
    void Step(const std::string& what, const std::string& name) {
      steps.push_back(what + " " + name);
      if (what == fail_at) throw Exception("injected failure");
    }
    void Erasing(const std::string& n) override { Step("erase", n); }
    void Opening(const std::string& n) override { Step("open", n); }
    void Writing(const std::string& n, int64_t) override { Step("write", n); }
    void Syncing(const std::string& n) override { Step("sync", n); }
    void Closing(const std::string& n) override { Step("close", n); }
    void Renaming(const std::string& o, const std::string& n) override {
      Step("rename", o + " " + n);
    }
  };
  WriteFile(Path(), "[a]\nk=1\n");
  {
    // Declared before the INI object and so destroyed after it, because the destructor may save
    // and would then still call the observer.
    Recorder r;
    TIniFileUTF8 ini(Path(), true);
    ini.SetObserver(&r);
    ini.WriteString(u"a", u"k", u"2");
    ini.Save();
    const std::string n = NewName();
    EXPECT_EQ(r.steps,
              (std::vector<std::string>{"erase " + n, "open " + n, "write " + n, "sync " + n,
                                        "close " + n, "rename " + n + " " + Path()}));
  }
  // Each round fails the save at one step and then repeats it without the observer. Since the old
  // file is replaced by the rename at the very end, a failure at any of these steps must leave its
  // old content.
  for (const char* step : {"open", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    WriteFile(Path(), "[a]\nk=1\n");
    Recorder r;
    r.fail_at = step;
    TIniFileUTF8 ini(Path(), true);
    ini.SetObserver(&r);
    ini.WriteString(u"a", u"k", u"2");
    EXPECT_THROW(ini.Save(), Exception);
    EXPECT_TRUE(ini.Modified);
    EXPECT_EQ(ReadFile(Path()), "[a]\nk=1\n");
    EXPECT_FALSE(Exists(NewName()));
    // The second save shows that a failed one leaves nothing behind that would block the next
    // attempt.
    ini.SetObserver(nullptr);
    ini.Save();
    EXPECT_EQ(ReadFile(Path()), "[a]\nk=2\n");
  }
}

TEST_F(IniFileTest, FailedRenameRemovesTheNewFile) {
  WriteFile(Path(), "[a]\nk=1\n");
  TIniFileUTF8 ini(Path(), true);
  ini.WriteString(u"a", u"k", u"2");
  // The name now holds a directory with an entry: the rename over it fails
  // after the new file was written.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);
  WriteFile(Path() + "/entry", "x");
  EXPECT_THROW(ini.Save(), EFileException);
  // The flag is still set when the test ends, so the destructor tries the save once more, fails
  // again and has to keep that to itself.
  EXPECT_TRUE(ini.Modified);
  EXPECT_FALSE(Exists(NewName()));
  EXPECT_EQ(ReadFile(Path() + "/entry"), "x");
}

TEST_F(IniFileTest, SymbolicLinkStaysALink) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  const std::string real = Path("real/zuv.cfg");
  WriteFile(real, "[a]\nk=1\n");
  // 0604 is an unlikely default, so finding it again proves that the mode was taken from the
  // target of the link.
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  // The link's text is relative, so it is resolved from the directory that holds the link and not
  // from the working directory.
  ASSERT_EQ(::symlink("real/zuv.cfg", Path().c_str()), 0);
  {
    TIniFileUTF8 ini(Path(), true);
    ini.WriteString(u"a", u"k", u"2");
    ini.Save();
  }
  struct stat st;
  // lstat looks at the link itself. Renaming the new file over the link's own name would have put
  // a plain file here and left the target unchanged.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), "[a]\nk=2\n");
  EXPECT_EQ(ModeOf(real), 0604u);
  // The new file could have been made beside the link or beside its target, so both places are
  // checked.
  EXPECT_FALSE(Exists(NewName()));
  EXPECT_FALSE(Exists(Path("real/.zuv.cfg.$new")));
}

// Every kind of read tells the installed observer its section and key, as
// asked and whether or not the file has them; writes and deletes tell it
// nothing; once removed, it hears nothing more.
TEST_F(IniFileTest, ReadObserverHearsEveryReadAndOnlyWhileInstalled) {
  struct Heard : TIniReadObserver {
    std::vector<std::u16string> keys;
    void KeyRead(const std::u16string& section, const std::u16string& key) override {
      keys.push_back(section + u"|" + key);
    }
  };
  WriteFile(Path(), "[s]\nk=1\n");
  TIniFileUTF8 ini(Path(), true);
  Heard heard;
  Heard earlier;
  // The observer is set for the whole process, not for one INI object, and each call returns the
  // one it replaces. Finding one installed already would spoil the rest of the test, hence the
  // ASSERT.
  ASSERT_EQ(SetIniReadObserver(&earlier), nullptr);
  EXPECT_EQ(SetIniReadObserver(&heard), &earlier);
  // Each read uses a key of its own, so a report can be traced to the call that made it. The
  // capital "S" shows that names are passed on as asked, not as stored.
  const struct {
    std::u16string key;
    std::function<void()> read;
  } reads[] = {
      {u"s|k", [&] { ini.ReadString(u"s", u"k", u""); }},
      {u"s|TrimLeft", [&] { ini.ReadStringTrimLeft(u"s", u"TrimLeft", u""); }},
      {u"s|Ex", [&] { ini.ReadStringEx(u"s", u"Ex", u"", u""); }},
      {u"s|Raw", [&] { ini.ReadStringRaw(u"s", u"Raw", u""); }},
      {u"S|Integer", [&] { ini.ReadInteger(u"S", u"Integer", 0); }},
      {u"s|IntegerEx", [&] { ini.ReadIntegerEx(u"s", u"IntegerEx", 0, 0, 0); }},
      {u"s|Int64", [&] { ini.ReadInt64(u"s", u"Int64", 0); }},
      {u"s|Bool", [&] { ini.ReadBool(u"s", u"Bool", false); }},
      {u"s|BoolRaw", [&] { ini.ReadBoolRaw(u"s", u"BoolRaw", -1); }},
      {u"none|Float", [&] { ini.ReadFloat(u"none", u"Float", 0.0f); }},
  };
  for (const auto& r : reads) {
    heard.keys.clear();
    r.read();
    // Comparing the whole list also proves that a read reports once, even if it is built on
    // another of the reads.
    EXPECT_EQ(heard.keys, std::vector<std::u16string>{r.key}) << UnicodeToSystem(r.key);
  }
  heard.keys.clear();
  ini.WriteString(u"s", u"w", u"v");
  ini.DeleteKey(u"s", u"k");
  EXPECT_TRUE(heard.keys.empty());
  // Must happen before heard goes out of scope, or the next read anywhere in the process would
  // call a destroyed object.
  EXPECT_EQ(SetIniReadObserver(nullptr), &heard);
  ini.ReadString(u"s", u"w", u"");
  EXPECT_TRUE(heard.keys.empty());
  EXPECT_TRUE(earlier.keys.empty());
  // Clears the changes made above, so the destructor does not save them.
  ini.Modified = false;
}

TEST_F(IniFileTest, RelativeNameSavesBesideItself) {
  char cwd[4096];
  // The working directory belongs to the whole process, so it is remembered here and restored
  // below for the tests that follow.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  {
    // The object has to be gone before the directory is changed back, since its relative name
    // would then point somewhere else.
    TIniFileUTF8 ini("rel.cfg", false);
    ini.WriteString(u"a", u"k", u"v");
    ini.Save();
  }
  EXPECT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(ReadFile(Path("rel.cfg")), "[a]\nk=v\n");
  EXPECT_FALSE(Exists(NewName("rel.cfg")));
}

}  // namespace
