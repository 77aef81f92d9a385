/*
 * Pins down the results of the helpers around client settings: log texts, client field templates,
 * time ranges, keywords, directories, list files, text cleaning, client-record arrays and clamps.
 * Most tests push a table of inputs through one function and compare complete results, so
 * separators, blanks and limits count exactly. The list file tests share a fixture whose list
 * keeps its content and sort settings from one load to the next within a test. The temporary
 * directory test changes the process environment and puts it back before it ends.
 */
#include "config/types/obx_zuv_cli_types.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_text_buf.h"
#include "foundation/text/obx_types.h"
#include "tests/support/test_support.h"

namespace {

// Compared as UTF-8 so that a failed check prints readable text.
std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// ---------------------------------------------------------------- log texts

TEST(ZuvServerTexts, ProtocolInitiated) {
  // The host is what was configured, the peer the address behind it, empty when there is none to
  // show. The extra text follows the last colon, which stays even when the text is empty.
  struct Case {
    TZUVBackupMode kind;
    const char16_t* host;
    const char16_t* peer;
    int32_t port;
    const char16_t* extra;
    const char16_t* want;
  };
  const Case cases[] = {
      {bm_MAIN, u"srv.example.org", u"", 10024, u"NET",
       u"ZUV protocol is initiated: MAIN SERVER: srv.example.org:10024:NET"},
      {bm_BACKUP, u"::1", u"", 10024, u"",
       u"ZUV protocol is initiated: BACKUP SERVER: [::1]:10024:"},
      // The peer names the same address: no second address.
      {bm_FORCED, u"Srv.Example.ORG", u"srv.example.org", 5, u"x",
       u"ZUV protocol is initiated: FORCED SERVER: Srv.Example.ORG:5:x"},
      {bm_MAIN, u"2001:DB8:0::1", u"2001:db8:0:0:0:0:0:1", 10024, u"",
       u"ZUV protocol is initiated: MAIN SERVER: [2001:DB8:0::1]:10024:"},
      {bm_MAIN, u"010.000.000.001", u"::ffff:10.0.0.1", 7, u"",
       u"ZUV protocol is initiated: MAIN SERVER: 010.000.000.001:7:"},
      {bm_MAIN, u"10.0.0.1", u"::ffff:a00:1", 7, u"",
       u"ZUV protocol is initiated: MAIN SERVER: 10.0.0.1:7:"},
      // A peer that differs comes in brackets after the host.
      {bm_MAIN, u"srv.example.org", u"192.0.2.7", 10024, u"NET",
       u"ZUV protocol is initiated: MAIN SERVER: srv.example.org[192.0.2.7]:10024:NET"},
      {bm_BACKUP, u"srv.example.org", u"2001:db8::7", 10024, u"",
       u"ZUV protocol is initiated: BACKUP SERVER: srv.example.org[2001:db8::7]:10024:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FormatProtocolInitiatedText(c.kind, c.host, c.peer, c.port, c.extra)),
              Utf8(c.want));
  }
}

TEST(ZuvServerTexts, Extensions) {
  // Update form: extender names (list format from its own argument), then
  // ManagerMode, SpeechLimitTime, Uptime.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsUpdateText(ZUV_EXT_UTF8, 3, 3723, 120, fplf_DIFF)),
            "ZUV protocol extensions: DIFF, UTF8, ManagerMode=ZUV, SpeechLimitTime=120, "
            "Uptime=1h02m03s");
  // Zero is a real value for the manager mode and the uptime, so both are shown; a speech limit of
  // zero means no limit to show and is left out.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsUpdateText(0, 0, 0, 0, fplf_ZUV)),
            "ZUV protocol extensions: ManagerMode=STANDALONE, Uptime=0s");
  // Minus one leaves out the manager mode and the uptime. With nothing to list the heading still
  // appears, ending in its blank.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsUpdateText(0, -1, -1, 0, fplf_ZUV)),
            "ZUV protocol extensions: ");
  EXPECT_EQ(Utf8(FormatProtocolExtensionsUpdateText(0, -1, -1, 30, fplf_ZUV)),
            "ZUV protocol extensions: SpeechLimitTime=30");
  // The list format bits in the extension mask add no names, although all of them are set here;
  // the format comes from the separate argument alone.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsUpdateText(ZUV_EXT_LIST_FORMAT_MASK | ZUV_EXT_SOUND_ACK,
                                                    -1, -1, 0, fplf_NOLIST)),
            "ZUV protocol extensions: NOLIST, SoundAck");

  // This form shows an ID and has no manager mode or uptime.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsText(ZUV_EXT_SOUND_ACK, fplf_NOLIST, u"1234", 0)),
            "ZUV protocol extensions: NOLIST, SoundAck, ID=1234");
  EXPECT_EQ(Utf8(FormatProtocolExtensionsText(0, fplf_ZUV, u"", 60)),
            "ZUV protocol extensions: SpeechLimitTime=60");
  // A negative speech limit is left out just like zero.
  EXPECT_EQ(Utf8(FormatProtocolExtensionsText(0, fplf_ZUV, u"7", -1)),
            "ZUV protocol extensions: ID=7");
  EXPECT_EQ(Utf8(FormatProtocolExtensionsText(0, fplf_ZUV, u"", 0)), "ZUV protocol extensions: ");
}

TEST(ZuvServerTexts, ServerInfoAccessAndCheck) {
  // 90061 seconds is 86400 + 3600 + 60 + 1, so each unit from days down to seconds shows a one.
  EXPECT_EQ(Utf8(FormatServerInfoText(u"1.2.3", 1, 90061)),
            "ZUV server info: Tarvolix=1.2.3, ManagerMode=NOTIFY, Uptime=1d01h01m01s");
  EXPECT_EQ(Utf8(FormatServerInfoText(u"", 2, -1)), "ZUV server info: ManagerMode=LIGHT");
  EXPECT_EQ(Utf8(FormatServerInfoText(u"", -1, 5)), "ZUV server info: Uptime=5s");
  EXPECT_EQ(Utf8(FormatServerInfoText(u"9", -1, -1)), "ZUV server info: Tarvolix=9");
  // With nothing known the whole text is empty, heading included, unlike the protocol extension
  // texts, which keep theirs.
  EXPECT_EQ(FormatServerInfoText(u"", -1, -1), u"");

  EXPECT_EQ(Utf8(FormatAccessInfoText(u"admin")), "Access information: admin");

  EXPECT_EQ(Utf8(FormatCheckServerText(0, u"srv.example.org", 10024, false, u"Connection refused")),
            "Checking ZUV server: MAIN: srv.example.org:10024 is OFFLINE: Connection refused");
  // The reason is ignored for a server that is online.
  EXPECT_EQ(Utf8(FormatCheckServerText(1, u"::1", 5, true, u"unused")),
            "Checking ZUV server: BACKUP: [::1]:5 is ONLINE");
  // An unknown server kind leaves its name empty but keeps the colon, and raises nothing.
  EXPECT_EQ(Utf8(FormatCheckServerText(7, u"h", 1, true, u"")),
            "Checking ZUV server: : h:1 is ONLINE");
  // The colon after OFFLINE stays even when no reason is given.
  EXPECT_EQ(Utf8(FormatCheckServerText(1, u"h", 1, false, u"")),
            "Checking ZUV server: BACKUP: h:1 is OFFLINE: ");
}

// ---------------------------------------------------------------- client fields

TZUVClientRec SampleClient() {
  // The field values differ from each other, so a mixed-up field shows in the result. The name
  // holds a comma and a blank on purpose: with ',' as separator the output shows that values are
  // neither quoted nor escaped.
  TZUVClientRec c;
  c.ID = u"1234";
  c.ON = u"DL1ABC, Hans";
  c.NN = u"DE";
  c.CT = u"Berlin";
  c.BC = u"145.500FM";
  c.DS = u"Hotspot";
  c.Status = vs_Absent;
  c.Muted = true;
  c.LO = true;
  c.ClientType = clt_GATEWAY;
  return c;
}

TEST(ZuvClientFields, Templates) {
  // The counterpart with both flags off, so that the letters M and L have nothing to add.
  TZUVClientRec quiet = SampleClient();
  quiet.Muted = false;
  quiet.LO = false;
  quiet.Status = vs_Available;
  quiet.ClientType = clt_PC;
  struct Case {
    const TZUVClientRec* client;
    char16_t sep;
    const char16_t* templ;
    const char16_t* want;
  };
  const TZUVClientRec full = SampleClient();
  const Case cases[] = {
      // The blank adds itself but no separator; the last letter none.
      {&full, u',', u"I O", u"1234, DL1ABC, Hans"},
      {&full, u';', u"VMLOCBDNI", u"AB;M;LO;DL1ABC, Hans;Berlin;145.500FM;Hotspot;DE;1234"},
      {&full, u'|', u"io", u"1234|DL1ABC, Hans"},
      {&full, u';', u"T", u"GW"},
      {&quiet, u';', u"VT", u"AV;PC"},
      // Letters that add nothing still get their separator.
      {&quiet, u';', u"MLI", u";;1234"},
      // Unknown characters add nothing at all.
      {&full, u';', u"IX O", u"1234; DL1ABC, Hans"},
      {&full, u';', u"I ", u"1234; "},
      {&full, u';', u"", u""},
  };
  for (const Case& c : cases) {
    TStringBldU b;
    b.Init(0);
    // Text already in the builder must stay in front, which shows that the fields are appended and
    // get no leading separator.
    b.Add(u">");
    AppendClientFields(b, *c.client, c.sep, c.templ);
    EXPECT_EQ(Utf8(b.ToString()), Utf8(u">" + std::u16string(c.want))) << Utf8(c.templ);
  }
}

// ---------------------------------------------------------------- time ranges

TEST(ZuvTimeRange, InsideAndOutside) {
  // Times are hour * 100 + minute, so 23:59 is 2359. A start after the stop spans midnight: inside
  // means from 2200 on or up to 600. Both ends belong to the range, so 6:00 is inside and 6:01 is
  // not.
  const TZUVTimeRange night{true, 2200, 600};
  const TZUVTimeRange day{true, 800, 2000};
  // A disabled range restricts nothing: 3:00 counts as inside although it lies before 800.
  const TZUVTimeRange off{false, 800, 2000};
  struct Case {
    const TZUVTimeRange* range;
    int32_t hour;
    int32_t minute;
    bool in;
  };
  const Case cases[] = {
      {&night, 23, 59, true}, {&night, 0, 0, true},    {&night, 6, 0, true}, {&night, 22, 0, true},
      {&night, 6, 1, false},  {&night, 21, 59, false}, {&day, 8, 0, true},   {&day, 20, 0, true},
      {&day, 7, 59, false},   {&day, 20, 1, false},    {&off, 3, 0, true},   {&off, 12, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTimeInRange(c.hour, c.minute, *c.range), c.in)
        << c.range->Start << "-" << c.range->Stop << " at " << c.hour << ":" << c.minute;
  }
  const TZUVTimeRange copy = CopyTimeRange(night);
  EXPECT_TRUE(copy.Enabled);
  EXPECT_EQ(copy.Start, 2200);
  EXPECT_EQ(copy.Stop, 600);
}

// ---------------------------------------------------------------- keyword parsers

TEST(ZuvKeywordParsers, AbbreviationsAndExactWords) {
  TZUVBackupServerMode mode = bsm_NO;
  EXPECT_TRUE(TryParseBackupServerMode(u"FO", mode));
  EXPECT_EQ(mode, bsm_FORCED);
  // Reset before each parse so that a value left by the previous call cannot make the check pass.
  mode = bsm_NO;
  EXPECT_TRUE(TryParseBackupServerMode(u"F", mode));
  EXPECT_EQ(mode, bsm_FORCED);
  mode = bsm_NO;
  // An abbreviation must be a true beginning of the keyword, and a failed parse leaves the output
  // untouched.
  EXPECT_FALSE(TryParseBackupServerMode(u"FX", mode));
  EXPECT_EQ(mode, bsm_NO);

  TZUVWriterSubdirMode subdir = fwsm_NONE;
  EXPECT_TRUE(TryParseWriterSubdirMode(u"YYYY-MM-DD", subdir));
  EXPECT_EQ(subdir, fwsm_YYYY_MM_DD);
  subdir = fwsm_NONE;
  // The pattern may be shortened to one letter per part, in lower case and with '/' in place of
  // '-'; a blank between the parts is refused in both lengths.
  EXPECT_TRUE(TryParseWriterSubdirMode(u"y/m/d", subdir));
  EXPECT_EQ(subdir, fwsm_YYYY_MM_DD);
  subdir = fwsm_NONE;
  EXPECT_FALSE(TryParseWriterSubdirMode(u"Y M D", subdir));
  EXPECT_FALSE(TryParseWriterSubdirMode(u"YYYY MM DD", subdir));
  EXPECT_EQ(subdir, fwsm_NONE);

  // Each real radio-interface type is available, UNKNOWN is not.
  EXPECT_FALSE(ZUVRadioIfcTypeAvailable(rit_UNKNOWN));
  // Relies on the enumerators between these two being consecutive. A type added after the last one
  // needs the upper bound moved.
  for (int t = rit_COM; t <= rit_CM108; ++t) EXPECT_TRUE(ZUVRadioIfcTypeAvailable(t));
}

// ---------------------------------------------------------------- directories

TEST(ZuvWriteDir, ResolvedAgainstBase) {
  struct Case {
    const char16_t* base;
    const char16_t* write_dir;
    const char16_t* want;
  };
  // A relative directory is joined to the base, an absolute one replaces it and an empty one means
  // the base itself. Blanks around the setting are cut, ".." is resolved, so "../data" under
  // /opt/zuv gives /opt/data, and a trailing '/' is removed except for the root, which would
  // otherwise become empty.
  const Case cases[] = {
      {u"/opt/zuv", u"", u"/opt/zuv"},
      {u"/opt/zuv/", u"", u"/opt/zuv"},
      {u"/opt/zuv/", u"state", u"/opt/zuv/state"},
      {u"/opt/zuv", u" state/ ", u"/opt/zuv/state"},
      {u"/opt/zuv", u"../data", u"/opt/data"},
      {u"/opt/zuv", u"/var/lib/zuv/", u"/var/lib/zuv"},
      {u"/opt/zuv", u"/", u"/"},
  };
  for (const Case& c : cases) {
    TZUVSystemParameters s;
    s.BaseDir = c.base;
    s.WriteDir = c.write_dir;
    EXPECT_EQ(Utf8(GetWriteDir(s)), Utf8(c.want)) << Utf8(c.write_dir);
  }

  TZUVSystemParameters s;
  s.BaseDir = u"/opt/zuv/";
  s.WriteDir = u"state";
  EXPECT_EQ(Utf8(WriteDirFileName(u"backupserver1.dat", s)), "/opt/zuv/state/backupserver1.dat");
  EXPECT_EQ(Utf8(WriteDirFileName(u"/abs/x.dat", s)), "/abs/x.dat");
  // The root already ends in '/', so joining must not add a second one.
  s.WriteDir = u"/";
  EXPECT_EQ(Utf8(WriteDirFileName(u"x.dat", s)), "/x.dat");
  // An empty name raises an exception, since the plain join would yield the directory itself as a
  // file name.
  try {
    WriteDirFileName(u"", s);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "no file name");
  }
}

TEST(ZuvTempDir, SettingOrEnvironment) {
  TZUVSystemParameters s;
  s.BaseDir = u"/opt/zuv";
  // A relative setting is resolved against the base directory, not the write directory or the
  // current one.
  s.TempDir = u"tmp/";
  EXPECT_EQ(Utf8(GetTempDir(s)), "/opt/zuv/tmp");
  s.TempDir = u"/var/tmp/zuv";
  EXPECT_EQ(Utf8(GetTempDir(s)), "/var/tmp/zuv");

  // Empty: the environment's temporary directory, without its '/'. The
  // variables are put back for the tests that follow in this process.
  testsupport::TempDir dir;
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (const char* v = getenv(name)) saved.emplace_back(name, v);
  }
  // With these two removed, only TMPDIR can supply the answer, whatever the machine running the
  // test has set.
  ASSERT_EQ(unsetenv("TEMP"), 0);
  ASSERT_EQ(unsetenv("TMP"), 0);
  ASSERT_EQ(setenv("TMPDIR", (dir.path() + "/").c_str(), 1), 0);
  s.TempDir = u"";
  EXPECT_EQ(Utf8(GetTempDir(s)), dir.path());
  // Removed first because only variables that existed before are set again; without this a TMPDIR
  // that was not there at the start would remain, pointing to a deleted directory.
  unsetenv("TMPDIR");
  for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
}

// ---------------------------------------------------------------- list files

class ZuvListFile : public ::testing::Test {
 protected:
  // Loads bytes as a list file into list; returns the texts.
  std::vector<std::string> Load(const std::string& bytes) {
    const std::string name = dir_.File("list.txt");
    testsupport::WriteFile(name, bytes);
    // The list is not cleared here, so a test that loads twice also checks that loading replaces
    // the old content.
    LoadTextListFile(WidenLatin1(name), line_, list_);
    return Texts();
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list_.Count(); ++i) out.push_back(Utf8(list_.Get(i)));
    return out;
  }

  testsupport::TempDir dir_;
  TTextBuf line_;
  TUnicodeStringList list_;
};

using Strings = std::vector<std::string>;

TEST_F(ZuvListFile, SkipsCommentsTrimsAndStopsAtControlCharacters) {
  // Reading this gives three texts: the byte order mark goes, the comment with blanks before it
  // and the lines of white space are skipped, and "beta" loses its blanks and carriage return. The
  // control character in the sixth content line ends the reading without an exception, so "after"
  // is not loaded either.
  const std::string file =
      "\xEF\xBB\xBF"
      "alpha\n  ; comment\n# other\n\n   \t\n  beta  \r\nZ\xC3\xBCrich\nbad\x01line\nafter\n";
  EXPECT_EQ(Load(file), (Strings{"alpha", "beta", "Z\xC3\xBCrich"}));

  // With sorting on, the texts come out in list order rather than file order.
  list_.SetSorted(true);
  EXPECT_EQ(Load("gamma\nAlpha\nbeta\n"), (Strings{"Alpha", "beta", "gamma"}));
}

TEST_F(ZuvListFile, ByteOrderMarkOnlyOnLineOne) {
  // On a later line the mark is ordinary content and stays in the text.
  EXPECT_EQ(Load("x\n\xEF\xBB\xBFy\n"), (Strings{"x", "\xEF\xBB\xBFy"}));
  // The mark is removed before the line is tested for a comment, or ";c" would be loaded as text.
  // The last line counts even without a line feed.
  EXPECT_EQ(Load("\xEF\xBB\xBF;c\nz"), (Strings{"z"}));
}

TEST_F(ZuvListFile, EndOfTransmissionByteEndsTheList) {
  // The whole line holding the byte is lost, including the "tw" in front of it.
  EXPECT_EQ(Load("one\ntw\x04o\nthree\n"), (Strings{"one"}));
}

TEST_F(ZuvListFile, ErrorsEmptyTheListAndRaise) {
  // A stale entry shows that the list is emptied even when the file cannot be opened.
  list_.AddObject(u"stale", nullptr);
  EXPECT_THROW(LoadTextListFile(WidenLatin1(dir_.File("missing.txt")), line_, list_),
               EFileExceptionOpenError);
  EXPECT_EQ(list_.Count(), 0);

  list_.SetSorted(true);
  list_.SetDuplicates(dupError);
  // "A" duplicates "a" because case is ignored. The two texts added before the error must be gone
  // as well, so a caller does not see half a list.
  EXPECT_THROW(Load("a\nb\nA\n"), EStringListError);
  EXPECT_EQ(list_.Count(), 0);
}

// ---------------------------------------------------------------- cleaners

TEST(ZuvTextCleaners, MessageTagsRemovedUntilNoneIsLeft) {
  // Each input goes through both functions, with one expected result for each, which also shows
  // that neither removes the other's tags.
  struct Case {
    const char16_t* in;
    const char16_t* ms;
    const char16_t* sms;
  };
  // Removing a tag can join its surroundings into a new one, so one pass is not enough. In
  // "</</MS>MS>x" the inner tag goes first, the rest closes up to "</MS>x", and a second pass
  // leaves "x". Likewise "</MT</SMS>U>!" becomes "</MTU>!" and then "!", so after one kind of tag
  // is removed the others must be looked for again.
  const Case cases[] = {
      {u"Hello</MS> world</MS>", u"Hello world", u"Hello</MS> world</MS>"},
      {u"</</MS>MS>x", u"x", u"</</MS>MS>x"},
      {u"lower </ms> stays", u"lower </ms> stays", u"lower </ms> stays"},
      {u"a</SMS>b</MTU>c</MT>d", u"a</SMS>b</MTU>c</MT>d", u"abcd"},
      {u"</M</MT>T>", u"</M</MT>T>", u""},
      {u"</MT</SMS>U>!", u"</MT</SMS>U>!", u"!"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(StripMsTag(c.in)), Utf8(c.ms)) << Utf8(c.in);
    EXPECT_EQ(Utf8(StripSmsTags(c.in)), Utf8(c.sms)) << Utf8(c.in);
  }
}

TEST(ZuvTextCleaners, SanitizeAccountFieldsOnUtf16Units) {
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  // Every one of the ten texts drops control characters but TAB, whatever
  // the charset (é is two bytes in UTF-8).
  const std::u16string dirty = u"A\u0001\u00e9\u0009B\u001f\u000a";
  TZUVAccount source;
  source.Callsign = source.OperatorName = source.EMailAddress = source.City = dirty;
  source.CityPart = source.Country = source.Password = source.DynamicPassword = dirty;
  source.Description = source.BandChannel = dirty;
  TZUVAccount dest;
  // These three are not among the ten cleaned texts. They differ from the defaults in source, so
  // copying the whole record would be noticed.
  dest.CharsetName = u"KEEP";
  dest.ClientType = clt_CROSSLINK;
  dest.Spare = u"spare";
  SanitizeAccountFields(dest, source, utf8);
  for (const std::u16string* f : {&dest.Callsign, &dest.OperatorName, &dest.EMailAddress,
                                  &dest.City, &dest.CityPart, &dest.Country, &dest.Password,
                                  &dest.DynamicPassword, &dest.Description, &dest.BandChannel}) {
    // The two control characters and the line feed are gone, while the TAB and the accented letter
    // remain.
    EXPECT_EQ(Utf8(*f), "A\xC3\xA9\tB");
  }
  EXPECT_EQ(dest.CharsetName, u"KEEP");
  EXPECT_EQ(dest.ClientType, clt_CROSSLINK);
  EXPECT_EQ(dest.Spare, u"spare");
}

TEST(ZuvTextCleaners, SanitizeAccountFieldsRemovesEachOwnClosingTag) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"ISO-8859-1");
  TZUVAccount s;
  // Only the field's own closing tag is removed; the foreign one at the end stays, as it does in
  // the country and the description.
  s.Callsign = u"DL1</ON>ABC</PW>";
  // Taking out the inner tag leaves "Ha</ON>ns", which needs another pass to become "Hans".
  s.OperatorName = u"Ha</O</ON>N>ns";
  // The address has two closing tags of its own. The last one is split by a control character and
  // becomes a tag only once that is dropped, so control characters must go before the tags are
  // searched; the other order would let a complete tag through.
  s.EMailAddress = u"a@b</EA>.org</EAU></EA\u0001U>";
  s.City = u"Ber</C\u0002T>lin";
  // This field has no tag name of its own here and is cleaned of the same tag as the city.
  s.CityPart = u"Mitte</CT>";
  s.Country = u"DE</NN></DS>";
  // Blanks at the ends and the TAB are kept: a password is cleaned but not trimmed.
  s.Password = u" pw\t</PW> ";
  s.DynamicPassword = u"</P</PW>W>dyn";
  s.Description = u"desc</DS></BC>";
  s.BandChannel = u"145.500</BC>FM";
  TZUVAccount d;
  SanitizeAccountFields(d, s, conv);
  EXPECT_EQ(d.Callsign, u"DL1ABC</PW>");
  EXPECT_EQ(d.OperatorName, u"Hans");
  EXPECT_EQ(d.EMailAddress, u"a@b.org");
  EXPECT_EQ(d.City, u"Berlin");
  EXPECT_EQ(d.CityPart, u"Mitte");
  EXPECT_EQ(d.Country, u"DE</DS>");
  EXPECT_EQ(d.Password, u" pw\t ");
  EXPECT_EQ(d.DynamicPassword, u"dyn");
  EXPECT_EQ(d.Description, u"desc</BC>");
  EXPECT_EQ(d.BandChannel, u"145.500FM");
}

// ---------------------------------------------------------------- client-record arrays

std::vector<TZUVClientRec> Recs(std::initializer_list<const char16_t*> ids) {
  // Sets nothing but the ID, which is enough to follow the order of the records.
  std::vector<TZUVClientRec> v;
  for (const char16_t* id : ids) {
    TZUVClientRec r;
    r.ID = id;
    v.push_back(r);
  }
  return v;
}

// Joined without a separator, so the order can be read off only while each ID is a single
// character.
std::string Ids(const std::vector<TZUVClientRec>& v) {
  std::string out;
  for (const TZUVClientRec& r : v) out += Utf8(r.ID);
  return out;
}

TEST(ZuvClientRecs, Delete) {
  struct Case {
    int32_t index;
    int32_t count;
    const char* want;   // ids left
    const char* error;  // or the exception's message
  };
  // The index must name an existing record even when nothing is to be deleted, so index 4 with
  // count 0 fails for four records. The count may reach the end but not pass it: 0 and 4 empties
  // the array, while 1 and 4 would need a fifth record.
  const Case cases[] = {
      {1, 2, "03", nullptr},
      {0, 4, "", nullptr},
      {3, 1, "012", nullptr},
      {2, 0, "0123", nullptr},
      {-1, 1, "0123", "Invalid index"},
      {4, 0, "0123", "Invalid index"},
      {1, 4, "0123", "Invalid delete count"},
      // A negative count is refused too, not used to shift the array.
      {1, -1, "0123", "Invalid delete count"},
      {0, -4, "0123", "Invalid delete count"},
      {3, std::numeric_limits<int32_t>::min(), "0123", "Invalid delete count"},
  };
  for (const Case& c : cases) {
    std::vector<TZUVClientRec> v = Recs({u"0", u"1", u"2", u"3"});
    if (c.error) {
      try {
        DeleteClientRecs(v, c.index, c.count);
        ADD_FAILURE() << "no exception for " << c.index << "," << c.count;
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.error) << c.index << "," << c.count;
      }
    } else {
      DeleteClientRecs(v, c.index, c.count);
    }
    // Checked after refusals too: an exception must leave the array as it was.
    EXPECT_EQ(Ids(v), c.want) << c.index << "," << c.count;
  }
  std::vector<TZUVClientRec> empty;
  // An empty array has no valid index, so even deleting nothing at 0 raises.
  EXPECT_THROW(DeleteClientRecs(empty, 0, 0), Exception);
}

TEST(ZuvClientRecs, InsertAndIndexOfText) {
  std::vector<TZUVClientRec> v = Recs({u"a", u"b"});
  TZUVClientRec r;
  r.ID = u"x";
  // The steps are "xab", then "xabx" because an index equal to the size appends, then "xaxbx".
  InsertClientRec(v, r, 0);
  InsertClientRec(v, r, 3);
  InsertClientRec(v, r, 2);
  EXPECT_EQ(Ids(v), "xaxbx");
  // For five records 0 to 5 are valid, which makes 6 the first index that is too large.
  for (const int32_t bad : {-1, 6}) {
    try {
      InsertClientRec(v, r, bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid index");
    }
  }
  EXPECT_EQ(Ids(v), "xaxbx");

  const std::vector<std::u16string> texts = {u"Alpha", u"bEta", u"\u00e4rger", u"", u"beta"};
  // The first match wins: "bEta" at 1 is found before the exact lower case text at 4.
  EXPECT_EQ(IndexOfTextCI(texts, u"BETA"), 1);
  EXPECT_EQ(IndexOfTextCI(texts, u"alpha"), 0);
  EXPECT_EQ(IndexOfTextCI(texts, u"\u00c4RGER"), -1);  // ASCII letters only
  EXPECT_EQ(IndexOfTextCI(texts, u"\u00e4RGER"), 2);
  // An empty text is looked up like any other and finds the empty entry, not "missing".
  EXPECT_EQ(IndexOfTextCI(texts, u""), 3);
  EXPECT_EQ(IndexOfTextCI(texts, u"gamma"), -1);
}

// ---------------------------------------------------------------- clamps

TEST(ZuvClamps, IntegerBoundaries) {
  using Fn = int32_t (*)(int32_t);
  // The clamps share one signature, so a function pointer per row lets a single loop test them;
  // the name serves only the failure output.
  struct Case {
    const char* name;
    Fn fn;
    int32_t in;
    int32_t want;
  };
  // The extreme inputs guard the arithmetic. Adding half a step while rounding, or multiplying
  // seconds by 1000, would overflow for this value if it came before the limit, so the expected
  // results are the plain upper limits.
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // A value outside the range does not always go to the nearest limit. For some settings zero
  // stands for the default: CheckServer turns 0 into 10 but 1 into the minimum 3. For others only
  // a negative value does: DtmfTimeout gives 15 for -1 and 1 for 0. SkipShortTime rounds to the
  // nearest multiple of 40 with halves going up, so 19 gives 0, 20 gives 40, 59 gives 40 and 60
  // gives 80. The informer intervals take seconds and return milliseconds: 600 becomes 600000, and
  // 10 is raised to 20 seconds, 20000.
  const Case cases[] = {
      {"CarrierTime", ClampCarrierTime, kMin, 0},
      {"CarrierTime", ClampCarrierTime, 0, 0},
      {"CarrierTime", ClampCarrierTime, 1, 1},
      {"CarrierTime", ClampCarrierTime, 5000, 5000},
      {"CarrierTime", ClampCarrierTime, 5001, 5000},
      {"SkipShortTime", RoundSkipShortTime, -1, 0},
      {"SkipShortTime", RoundSkipShortTime, 19, 0},
      {"SkipShortTime", RoundSkipShortTime, 20, 40},
      {"SkipShortTime", RoundSkipShortTime, 59, 40},
      {"SkipShortTime", RoundSkipShortTime, 60, 80},
      {"SkipShortTime", RoundSkipShortTime, 4979, 4960},
      {"SkipShortTime", RoundSkipShortTime, 4999, 5000},
      {"SkipShortTime", RoundSkipShortTime, 5000, 5000},
      {"SkipShortTime", RoundSkipShortTime, kMax, 5000},
      {"SquelchSettling", ClampSquelchSettlingTime, 0, 1},
      {"SquelchSettling", ClampSquelchSettlingTime, 1, 1},
      {"SquelchSettling", ClampSquelchSettlingTime, 10000, 10000},
      {"SquelchSettling", ClampSquelchSettlingTime, 10001, 10000},
      {"CheckServer", ClampCheckServerInterval, 0, 10},
      {"CheckServer", ClampCheckServerInterval, 1, 3},
      {"CheckServer", ClampCheckServerInterval, 3, 3},
      {"CheckServer", ClampCheckServerInterval, 300, 300},
      {"CheckServer", ClampCheckServerInterval, 301, 300},
      {"HoursInterval", ClampHoursIntervalMinutes, 0, 60},
      {"HoursInterval", ClampHoursIntervalMinutes, 1, 2},
      {"HoursInterval", ClampHoursIntervalMinutes, 2, 2},
      {"HoursInterval", ClampHoursIntervalMinutes, 1440, 1440},
      {"HoursInterval", ClampHoursIntervalMinutes, 1441, 1440},
      {"PreCaptured", ClampPreCapturedTime, -1, 0},
      {"PreCaptured", ClampPreCapturedTime, 1000, 1000},
      {"PreCaptured", ClampPreCapturedTime, 1001, 1000},
      {"DtmfTimeout", ClampDtmfTimeout, -1, 15},
      {"DtmfTimeout", ClampDtmfTimeout, 0, 1},
      {"DtmfTimeout", ClampDtmfTimeout, 60, 60},
      {"DtmfTimeout", ClampDtmfTimeout, 61, 60},
      {"SinusFreq", ClampSinusFreq, 0, 2000},
      {"SinusFreq", ClampSinusFreq, 1, 40},
      {"SinusFreq", ClampSinusFreq, 40, 40},
      {"SinusFreq", ClampSinusFreq, 3500, 3500},
      {"SinusFreq", ClampSinusFreq, 3501, 3500},
      {"DtmfReconnect", ClampDtmfReconnectInterval, -1, 2000},
      {"DtmfReconnect", ClampDtmfReconnectInterval, 0, 500},
      {"DtmfReconnect", ClampDtmfReconnectInterval, 500, 500},
      {"DtmfReconnect", ClampDtmfReconnectInterval, 300000, 300000},
      {"DtmfReconnect", ClampDtmfReconnectInterval, 300001, 300000},
      {"Activity", ClampActivityTimeout, 0, 8},
      {"Activity", ClampActivityTimeout, 1, 3},
      {"Activity", ClampActivityTimeout, 30, 30},
      {"Activity", ClampActivityTimeout, 31, 30},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 0, 5},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 1, 2},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 10, 10},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 11, 10},
      {"AudioDeadInterval", ClampAudioDeadInterval, 0, 25},
      {"AudioDeadInterval", ClampAudioDeadInterval, 1, 10},
      {"AudioDeadInterval", ClampAudioDeadInterval, 600, 600},
      {"AudioDeadInterval", ClampAudioDeadInterval, 601, 600},
      {"MaxRecord", ClampMaxRecordTime, 0, 3600},
      {"MaxRecord", ClampMaxRecordTime, 1, 60},
      {"MaxRecord", ClampMaxRecordTime, 30, 60},
      {"MaxRecord", ClampMaxRecordTime, 86400, 86400},
      {"MaxRecord", ClampMaxRecordTime, 86401, 86400},
      {"LoopProtection", ClampLoopProtectionTime, -1, 10},
      {"LoopProtection", ClampLoopProtectionTime, 9, 10},
      {"LoopProtection", ClampLoopProtectionTime, 86400, 86400},
      {"LoopProtection", ClampLoopProtectionTime, 86401, 86400},
      {"LoopDetectionTime", ClampLoopDetectionTime, 0, 1},
      {"LoopDetectionTime", ClampLoopDetectionTime, 120, 120},
      {"LoopDetectionTime", ClampLoopDetectionTime, 121, 120},
      {"LoopDetectionCount", ClampLoopDetectionCount, -1, 3},
      {"LoopDetectionCount", ClampLoopDetectionCount, 0, 2},
      {"LoopDetectionCount", ClampLoopDetectionCount, 120, 120},
      {"LoopDetectionCount", ClampLoopDetectionCount, 121, 120},
      {"ConnectTimeout", ClampConnectTimeout, kMin, 10},
      {"ConnectTimeout", ClampConnectTimeout, 0, 10},
      {"ConnectTimeout", ClampConnectTimeout, 1, 1},
      {"ConnectTimeout", ClampConnectTimeout, 30, 30},
      {"ConnectTimeout", ClampConnectTimeout, 45, 30},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, -1, 5},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 0, 5},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 1, 1},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 20, 20},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 21, 20},
      {"ServerReconnectCount", ClampServerReconnectCount, -1, 2},
      {"ServerReconnectCount", ClampServerReconnectCount, 1, 2},
      {"ServerReconnectCount", ClampServerReconnectCount, 2, 2},
      {"ServerReconnectCount", ClampServerReconnectCount, 10, 10},
      {"ServerReconnectCount", ClampServerReconnectCount, 50, 10},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, kMin, 20},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, 0, 20},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, 1, 2},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, 2, 2},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, 120, 120},
      {"StaticPasswordGuard", ClampStaticPasswordGuardTime, 500, 120},
      {"ManagerLatency", ClampManagerLatency, -1, 0},
      {"ManagerLatency", ClampManagerLatency, 60000, 60000},
      {"ManagerLatency", ClampManagerLatency, 60001, 60000},
      {"CourtesyDelay", ClampCourtesyDelay, -1, 0},
      {"CourtesyDelay", ClampCourtesyDelay, 2000, 2000},
      {"CourtesyDelay", ClampCourtesyDelay, 2001, 2000},
      {"HoursGuard", ClampHoursGuardTime, -2, 120},
      {"HoursGuard", ClampHoursGuardTime, -1, 120},
      {"HoursGuard", ClampHoursGuardTime, 0, 60},
      {"HoursGuard", ClampHoursGuardTime, 60, 60},
      {"HoursGuard", ClampHoursGuardTime, 300, 300},
      {"HoursGuard", ClampHoursGuardTime, 301, 300},
      {"InformerInterval", ClampInformerInterval, -1, 900000},
      {"InformerInterval", ClampInformerInterval, 0, 20000},
      {"InformerInterval", ClampInformerInterval, 10, 20000},
      {"InformerInterval", ClampInformerInterval, 20, 20000},
      {"InformerInterval", ClampInformerInterval, 600, 600000},
      {"InformerInterval", ClampInformerInterval, 7200, 7200000},
      {"InformerInterval", ClampInformerInterval, 8000, 7200000},
      {"InformerInterval", ClampInformerInterval, kMax, 7200000},
      {"InformerSilenceInterval", ClampInformerSilenceInterval, -1, 300000},
      {"InformerSilenceInterval", ClampInformerSilenceInterval, 19, 20000},
      {"InformerSilenceInterval", ClampInformerSilenceInterval, 300, 300000},
      {"InformerSilenceInterval", ClampInformerSilenceInterval, 7201, 7200000},
      {"InformerSilenceTime", ClampInformerSilenceTime, -1, 2000},
      {"InformerSilenceTime", ClampInformerSilenceTime, 0, 100},
      {"InformerSilenceTime", ClampInformerSilenceTime, 5000, 5000},
      {"InformerSilenceTime", ClampInformerSilenceTime, 5001, 5000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << "(" << c.in << ")";
}

TEST(ZuvClamps, UnsignedAndFloatBoundaries) {
  // The largest unsigned value would be -1 if it were taken as signed and would land on the lower
  // limit; the comparison has to stay unsigned to reach the upper one.
  const uint32_t kMax = 0xFFFFFFFFu;
  EXPECT_EQ(ClampCtcssWakeTime(0), 0u);
  EXPECT_EQ(ClampCtcssWakeTime(1000), 1000u);
  EXPECT_EQ(ClampCtcssWakeTime(1001), 1000u);
  EXPECT_EQ(ClampCtcssWakeTime(kMax), 1000u);
  // Zero has no special meaning here and is simply raised to the minimum.
  EXPECT_EQ(ClampServerReconnectInterval(0), 3000u);
  EXPECT_EQ(ClampServerReconnectInterval(2999), 3000u);
  EXPECT_EQ(ClampServerReconnectInterval(3000), 3000u);
  EXPECT_EQ(ClampServerReconnectInterval(300000), 300000u);
  EXPECT_EQ(ClampServerReconnectInterval(kMax), 300000u);

  // Comparisons with NaN are false, so a plain test against both limits would let it through. Both
  // functions must turn it into 1.0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    float amp;
    float gain;
  };
  // The two clamps part at zero: the amplitude takes it as unset and gives 1.0, while the gain
  // raises it to its minimum of 0.001. Negative values give 1.0 in both. The amplitude's lower
  // limit is ten times that of the gain, so 0.005 is raised by one and kept by the other.
  const Case cases[] = {
      {-1.0f, 1.0f, 1.0f},     {0.0f, 1.0f, 0.001f},    {0.0005f, 0.01f, 0.001f},
      {0.001f, 0.01f, 0.001f}, {0.005f, 0.01f, 0.005f}, {0.01f, 0.01f, 0.01f},
      {0.5f, 0.5f, 0.5f},      {1.0f, 1.0f, 1.0f},      {1.5f, 1.0f, 1.0f},
      {nan, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    // Exact comparison is fine here, since the results are either the unchanged input or a
    // constant.
    EXPECT_EQ(ClampSinusAmp(c.in), c.amp) << c.in;
    EXPECT_EQ(ClampOutGainK(c.in), c.gain) << c.in;
  }
}

TEST(ZuvClamps, RawBooleansAndHhmm) {
  // Only positive numbers are true, unlike the built-in conversion, which would make -1 true.
  EXPECT_FALSE(CfgIntToBool(-1));
  EXPECT_FALSE(CfgIntToBool(std::numeric_limits<int32_t>::min()));
  EXPECT_FALSE(CfgIntToBool(0));
  EXPECT_TRUE(CfgIntToBool(1));
  EXPECT_TRUE(CfgIntToBool(7));

  // The last two digits are the minutes and must stay below 60, the rest is the hour and must stay
  // below 24.
  const int32_t valid[] = {0, 1, 59, 100, 800, 2000, 2359};
  for (int32_t v : valid) EXPECT_TRUE(IsValidHhmm(v)) << v;
  // 160 would be 1:60 and 99 would be 0:99, so a simple range check up to 2359 is not enough. 2400
  // is refused too; midnight is 0.
  const int32_t invalid[] = {
      -1, -100, 60, 99, 160, 2360, 2400, 10000, std::numeric_limits<int32_t>::max()};
  for (int32_t v : invalid) EXPECT_FALSE(IsValidHhmm(v)) << v;
}

TEST(ZuvClamps, HoursIntervalText) {
  struct Case {
    const char16_t* text;
    int32_t want;
  };
  // Text that is not wholly a number gives the default of 60, so "12x" is not read as 12, while
  // blanks around a number are allowed. A parsed number then follows the rules of
  // ClampHoursIntervalMinutes: "1" is raised to 2, "5000" is cut to 1440, and "0" and "-3" fall
  // back to 60.
  const Case cases[] = {{u"", 60},       {u"abc", 60}, {u" 30 ", 30},   {u"0", 60},  {u"1", 2},
                        {u"5000", 1440}, {u"-3", 60},  {u"1440", 1440}, {u"12x", 60}};
  for (const Case& c : cases) EXPECT_EQ(ParseHoursInterval(c.text), c.want) << Utf8(c.text);
}

}  // namespace
