/*
 * Runs the configuration loader over small files and checks the resulting setup, its warnings and
 * its exception messages. One fixture starts a helper program for each load and compares the
 * printed dump with stored files or with single fields. The other calls LoadConfig in this
 * process, returns the dump as text and keeps the last setup for checks on typed fields. The time
 * range test leaves the loader out and calls ReadTimeRangeKey on an ini file. On each of these
 * paths the file is written to a temporary directory first and then loaded.
 */
#include "config/settings/obx_zuv_setup_sections.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "tests/config/setup_dump.h"
#include "tests/support/test_support.h"

namespace {

std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

std::u16string U(const std::string& utf8) {
  return Utf8ToUnicodeIconv(utf8);
}

// Where the golden files live (not from __FILE__: ccache makes it relative).
std::string SourceDir() {
  return testsupport::TestSourceDir() + "/config";
}

// Continues behind the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty: it would match at every position and the
// loop would never end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A newline ends a line and does not start another one: "a\nb\n" gives "a" and "b", the same as
// "a\nb". An empty line in the middle is kept as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Line by line, so that a difference names its field.
void ExpectSameLines(const std::string& actual, const std::string& expected) {
  const std::vector<std::string> a = Lines(actual);
  const std::vector<std::string> e = Lines(expected);
  // Stops at the shorter text, so neither vector is read past its end. Surplus lines are caught by
  // the size check after the loop.
  for (size_t i = 0; i < a.size() && i < e.size(); ++i) {
    EXPECT_EQ(a[i], e[i]) << "line " << i + 1;
  }
  // Prints the whole actual text, because a differing count alone does not tell which line was
  // added or lost.
  EXPECT_EQ(a.size(), e.size()) << actual;
}

// Loads a configuration in a child process whose environment holds only
// LANG (the system charset is fixed when a program starts) and returns its
// dump, with the configuration's directory written as "$DIR".
class ZuvSetupGolden : public ::testing::Test {
 protected:
  // Writes the file, puts together a shell command, collects the program's output and returns it.
  // The arguments stand in single quotes, so neither the paths nor lang or refused may contain a
  // single quote. If the pipe cannot be opened, the test is marked as failed and an empty string
  // comes back.
  std::string Run(const std::string& cfg_bytes, const std::string& lang, uint32_t flags,
                  const std::string& refused = "") {
    const std::string path = dir_.File("zuv.cfg");
    testsupport::WriteFile(path, cfg_bytes);
    std::string command = "env -i LANG='" + lang + "' ";
    // The sanitizers' settings go along, so that a finding in the child ends it.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      // An unset variable stays unset in the child instead of being passed on as an empty one.
      const char* value = std::getenv(name);
      if (value != nullptr) command += std::string(name) + "='" + value + "' ";
    }
    command += "'" + testsupport::TestBinDir() + "/obx_zuv_setup_golden_prog' '" + path + "' " +
               std::to_string(flags);
    // Without names to refuse the argument is left out altogether, so the program sees one
    // argument less.
    if (!refused.empty()) command += " '" + refused + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot start " << command;
      return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose waits for the child and returns its exit status. The output has been read to its end
    // before, so the child cannot hang on a full pipe. The status must be 0 even for loads that
    // print an "Exception=" line, so a nonzero status means that the program itself broke down.
    EXPECT_EQ(pclose(pipe), 0) << command;
    // The temporary directory differs from run to run; with a fixed word in its place the dump can
    // be compared with a stored text.
    return ReplaceAll(out, dir_.path(), "$DIR");
  }
  // Uses a fixed UTF-8 environment and no flags, so the golden dumps do not depend on the locale
  // of the machine that runs the tests.
  std::string RunGolden(const std::string& name) {
    return Run(testsupport::ReadFile(SourceDir() + "/golden/" + name + ".cfg"), "C.UTF-8", 0);
  }
  // Belongs to the .cfg file of the same name. It is compared with output in which the directory
  // has already been replaced, so a path below it has to appear as $DIR in the .expected file too.
  static std::string Expected(const std::string& name) {
    return testsupport::ReadFile(SourceDir() + "/golden/" + name + ".expected");
  }
  // The value of one "Section.Field" line of a dump, or "(missing)".
  static std::string Field(const std::string& dump, const std::string& name) {
    // The "=" is part of the search text, so a name that is merely the beginning of a longer field
    // name does not match.
    const std::string key = name + "=";
    // The newline in front ties the match to the start of a line, and rfind takes the last such
    // line. The first line of a dump has no newline before it, hence the separate comparison at
    // position 0.
    size_t pos = dump.rfind("\n" + key);
    if (pos != std::string::npos) {
      pos += 1;
    } else if (dump.compare(0, key.size(), key) == 0) {
      pos = 0;
    } else {
      return "(missing)";
    }
    const size_t end = dump.find('\n', pos);
    // If no newline follows, end is npos and the count becomes huge; substr then cuts it to the
    // rest of the dump.
    return dump.substr(pos + key.size(), end - pos - key.size());
  }

  testsupport::TempDir dir_;
};

// ---------------------------------------------------------------- golden loads

TEST_F(ZuvSetupGolden, OnlyAuthCharsetGivesEveryDefault) {
  ExpectSameLines(RunGolden("defaults"), Expected("defaults"));
}

TEST_F(ZuvSetupGolden, EveryKeySetToAnotherValueInRange) {
  ExpectSameLines(RunGolden("full"), Expected("full"));
}

TEST_F(ZuvSetupGolden, MalformedValuesTakeDefaultsAndClampsWithThreeWarnings) {
  // The warnings are lines of the dump as well. Since the number of lines is compared, an
  // additional or a lost warning fails the test.
  ExpectSameLines(RunGolden("malformed"), Expected("malformed"));
}

// ---------------------------------------------------------------- charsets

TEST_F(ZuvSetupGolden, ProxyCharsetFallsBackStepByStep) {
  // The system charset (ISO-8859-1 from LANG) is step 2; [System] names
  // another charset so that refusing the system one does not end the load.
  const std::string cfg =
      "[Auth]\nCharsetName=UTF-8\n[Internet]\nProxyCharsetName= nosuchcs \n"
      "[System]\nCharsetName=KOI8-R\n";
  const std::string lang = "de_DE.ISO-8859-1";
  struct Case {
    uint32_t flags;
    // Comma-separated charset names that the helper program has to treat as failing, which makes
    // the later fallback steps reachable.
    const char* refused;
    const char* stored;
    // The complete warning line, or nullptr if the load must not warn.
    const char* warning;
  };
  // The value " nosuchcs " is trimmed and upper-cased before it is tried, so the messages show
  // "NOSUCHCS". With nothing refused, UTF-8 replaces it. With UTF-8 refused, the charset from LANG
  // does. With both refused, "BIN" is stored, and the warning speaks of direct binary conversion
  // instead of quoting a name.
  const Case cases[] = {
      {0, "", "\"UTF-8\"",
       "Warning=Unknown charset \"NOSUCHCS\" for [Internet].ProxyCharsetName replaced with "
       "\"UTF-8\""},
      {0, "UTF-8", "\"ISO-8859-1\"",
       "Warning=Unknown charset \"NOSUCHCS\" for [Internet].ProxyCharsetName replaced with "
       "\"ISO-8859-1\""},
      {0, "UTF-8,ISO-8859-1", "\"BIN\"",
       "Warning=Unknown charset \"NOSUCHCS\" for [Internet].ProxyCharsetName replaced with "
       "direct binary conversion"},
      // Not tried out: stored as read, no warning.
      {ZUV_LOAD_SKIP_PROXY_CHARSET, "", "\"NOSUCHCS\"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string out = Run(cfg, lang, c.flags, c.refused);
    EXPECT_EQ(Field(out, "Internet.ProxyCharsetName"), c.stored) << c.refused;
    const size_t first = out.find("Warning=");
    if (c.warning == nullptr) {
      EXPECT_EQ(first, std::string::npos) << out;
    } else {
      // Has to stop the test here: with first at npos, the substr below would throw
      // std::out_of_range.
      ASSERT_NE(first, std::string::npos) << out;
      // Exactly one warning, the last line.
      EXPECT_EQ(out.substr(first), std::string(c.warning) + "\n") << c.refused;
    }
  }
  // A charset that works is kept without a warning.
  const std::string good =
      Run("[Auth]\nCharsetName=UTF-8\n[Internet]\nProxyCharsetName=koi8-u\n[System]\nCharsetName="
          "UTF-8\n",
          lang, 0);
  // The name was given in lower case, so this also shows that a working charset is stored
  // upper-cased.
  EXPECT_EQ(Field(good, "Internet.ProxyCharsetName"), "\"KOI8-U\"");
  EXPECT_EQ(good.find("Warning="), std::string::npos);
  // When even BIN is refused the first failure goes up, with its prefix.
  EXPECT_EQ(Run(cfg, lang, 0, "UTF-8,ISO-8859-1,BIN"),
            "Exception=Parameter [Internet].ProxyCharsetName: Invalid or unknown charset name: "
            "NOSUCHCS\n");
}

TEST_F(ZuvSetupGolden, SystemCharsetFromTheEnvironmentWhenNotGiven) {
  const std::string cfg = "[Auth]\nCharsetName=UTF-8\n[System]\nCharsetName=\n";
  struct Case {
    const char* lang;
    uint32_t flags;
    // Either the complete output of a failed load or the one dump line that is expected; the loop
    // tells them apart by the prefix of the actual output.
    const char* result;
  };
  // The charset is the part of LANG behind the dot, without a modifier: "de_DE.iso-8859-15@euro"
  // gives ISO-8859-15, upper-cased. "C" has no such part and gives UTF-8. An unknown name ends the
  // load, unless the flag turns the trial off; then it is stored as found.
  const Case cases[] = {
      {"C", 0, "System.CharsetName=\"UTF-8\"\n"},
      {"C.UTF-8", 0, "System.CharsetName=\"UTF-8\"\n"},
      {"de_DE.iso-8859-15@euro", 0, "System.CharsetName=\"ISO-8859-15\"\n"},
      {"xx_XX.NOSUCH", 0,
       "Exception=environment variable LANG: Invalid or unknown charset name: NOSUCH\n"},
      {"xx_XX.NOSUCH", ZUV_LOAD_SKIP_SYSTEM_CHARSET, "System.CharsetName=\"NOSUCH\"\n"},
  };
  for (const Case& c : cases) {
    const std::string out = Run(cfg, c.lang, c.flags);
    // "Exception=" is 10 characters long. A failed load prints nothing else, so its output is
    // compared whole. From a full dump just the one line is rebuilt, and an absent field shows up
    // as "(missing)" in the failure text.
    if (out.compare(0, 10, "Exception=") == 0) {
      EXPECT_EQ(out, c.result) << c.lang;
    } else {
      EXPECT_EQ("System.CharsetName=" + Field(out, "System.CharsetName") + "\n", c.result)
          << c.lang;
    }
  }
}

// ---------------------------------------------------------------- in-process loads

class ZuvSections : public ::testing::Test {
 protected:
  // Loads the body behind an [Auth] and a [System] charset; fails the test
  // on an exception.
  std::string Load(const std::string& body, TSetupWarningsArray* warnings = nullptr) {
    const std::string path = dir_.File("zuv.cfg");
    // The body follows directly after the [System] keys, so it has to open its own section. It may
    // open [System] a second time: the cases for that section count on the keys of both blocks
    // being found.
    testsupport::WriteFile(path, "[Auth]\nCharsetName=UTF-8\n[System]\nCharsetName=UTF-8\n" + body);
    TZUVSetupData setup;
    // LoadConfig needs an array in any case, so the warnings are gathered here and copied out if
    // the caller asked for them.
    TSetupWarningsArray found;
    try {
      LoadConfig(U(path), setup, u"/cur", u"/prog", 0, 0, found);
    } catch (const Exception& e) {
      // Does not stop the test: the dump and last_ then show whatever the loader had filled in
      // before the exception.
      ADD_FAILURE() << body << ": " << e.what();
    }
    if (warnings != nullptr) *warnings = found;
    // Replaced by each call, so typed checks have to come before the next Load. The setup itself
    // is new in every call, so no value carries over from an earlier file.
    last_ = setup;
    return setupdump::DumpSetup(setup);
  }
  // For loads that are expected to fail: returns the exception's text, or an empty string if the
  // load succeeds. Unlike in Load, bytes is the whole file, so the caller has to supply the
  // charset sections. The result of the load is dropped and last_ stays as it was.
  std::string MessageOfLoad(const std::string& bytes) {
    const std::string path = dir_.File("bad.cfg");
    testsupport::WriteFile(path, bytes);
    TZUVSetupData setup;
    TSetupWarningsArray warnings;
    try {
      LoadConfig(U(path), setup, u"/cur", u"/prog", 0, 0, warnings);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  testsupport::TempDir dir_;
  TZUVSetupData last_;
};

// Works on the dumps of Load. It takes the first match and needs a newline before the name, so a
// field on the very first line would be reported as "(missing)".
std::string FieldOf(const std::string& dump, const std::string& name) {
  const std::string key = "\n" + name + "=";
  const size_t pos = dump.find(key);
  if (pos == std::string::npos) return "(missing)";
  const size_t start = pos + key.size();
  return dump.substr(start, dump.find('\n', start) - start);
}

// One key's edge cases, each loaded from its own file.
TEST_F(ZuvSections, KeyRulesAtTheirBoundaries) {
  struct Case {
    const char* body;
    // The name used in the dump, which does not always repeat the ini section: ServerAddress from
    // [Server] is found under ServerConn, other keys of that section under ServerWork.
    const char* field;
    // Written as the dump prints it: strings in quotes with special characters as \x codes,
    // delimiters as U+ numbers, enumerations by their constant names.
    const char* want;
  };
  // Malformed or absent numbers take the default, while numbers out of range usually move to the
  // nearest limit: RxDelay "-1" is malformed for an unsigned key and gives 40, "500" gives 200.
  // SkipShortTime is rounded to a multiple of 40, so 59 gives 40 and 60 gives 80. Times may carry
  // a unit: "2d" is 172800 seconds, cut to 86400, and "100y" stops at 2147483647. GuardTime gives
  // -1 for an absent key but -2 for an empty or unreadable one, while a stored -5 is kept.
  const Case cases[] = {
      // [Internet]
      {"[Internet]\nProxyType=S4", "Internet.ProxyType", "ZUV_PROXY_TYPE_SOCKS4"},
      {"[Internet]\nProxyType= sy ", "Internet.ProxyType", "ZUV_PROXY_TYPE_SYSTEM"},
      {"[Internet]\nProxyType=socks", "Internet.ProxyType", "ZUV_PROXY_TYPE_NONE"},
      {"[Internet]\nProxyType=S", "Internet.ProxyType", "ZUV_PROXY_TYPE_NONE"},
      {"[Internet]\nProxyType=http", "Internet.ProxyType", "ZUV_PROXY_TYPE_HTTP"},
      {"[Internet]\nProxyAddress=::ffff:10.0.0.1", "Internet.ProxyAddress", "\"10.0.0.1\""},
      {"[Internet]\nProxyAddress=010.001.000.001", "Internet.ProxyAddress", "\"10.1.0.1\""},
      {"[Internet]\nProxyAddress= Host.Example ", "Internet.ProxyAddress", "\"host.example\""},
      {"[Internet]\nProxyPort=65535", "Internet.ProxyPort", "65535"},
      {"[Internet]\nProxyPort=65536", "Internet.ProxyPort", "-1"},
      {"[Internet]\nRxDelay=500", "Internet.RxDelay", "200"},
      {"[Internet]\nRxDelay=200", "Internet.RxDelay", "200"},
      {"[Internet]\nRxDelay=0", "Internet.RxDelay", "0"},
      {"[Internet]\nRxDelay=-1", "Internet.RxDelay", "40"},
      {"[Internet]\nTxDelay=-1", "Internet.TxDelay", "60"},
      {"[Internet]\nTxDelay=4294967295", "Internet.TxDelay", "200"},
      {"[Internet]\nConnectTimeout=0", "Internet.ConnectTimeout", "0"},  // stored as read
      {"[Internet]\nActivityTimeout=99", "Internet.ActivityTimeout", "99"},
      // [Server]
      {"[Server]\nServerAddress=2001:DB8:0:0:0:0:0:1", "ServerConn.ServerAddress",
       "\"2001:db8::1\""},
      {"[Server]\nForcedBackupServerAddress=Backup.Example", "ServerWork.ForcedBackupServerAddress",
       "\"backup.example\""},
      {"[Server]\nServerReconnectCount=1", "ServerWork.ServerReconnectCount", "2"},
      {"[Server]\nServerReconnectCount=50", "ServerWork.ServerReconnectCount", "10"},
      {"[Server]\nServerReconnectInterval=400000", "ServerWork.ServerReconnectInterval", "300000"},
      {"[Server]\nInvalidStaticPasswordGuardTime=1", "ServerWork.InvalidStaticPasswordGuardTime",
       "2"},
      {"[Server]\nInvalidStaticPasswordGuardTime=2", "ServerWork.InvalidStaticPasswordGuardTime",
       "2"},
      {"[Server]\nInvalidStaticPasswordGuardTime=0", "ServerWork.InvalidStaticPasswordGuardTime",
       "20"},
      {"[Server]\nInvalidStaticPasswordGuardTime=500", "ServerWork.InvalidStaticPasswordGuardTime",
       "120"},
      {"[Server]\nProtoListFormat=COUNT", "ServerWork.ProtoListFormat", "fplf_NOLIST"},
      {"[Server]\nProtoListFormat=2", "ServerWork.ProtoListFormat", "fplf_NOLIST"},
      {"[Server]\nProtoListFormat=3", "ServerWork.ProtoListFormat", "fplf_DIFF"},
      {"[Server]\nProtoListFormat=D\nProtoSpeakerInfo=yes", "ServerWork.ProtoSpeakerInfo", "false"},
      {"[Server]\nProtoListFormat=NONE\nProtoSpeakerInfo=yes", "ServerWork.ProtoSpeakerInfo",
       "true"},
      {"[Server]\nSessionMaxTime=1h", "ServerWork.SessionMaxTime", "3600"},
      {"[Server]\nSessionMaxTime= 90 ", "ServerWork.SessionMaxTime", "90"},
      {"[Server]\nSessionMaxTime=abc", "ServerWork.SessionMaxTime", "0"},
      {"[Server]\nSessionMaxTime=-5", "ServerWork.SessionMaxTime", "0"},
      {"[Server]\nSessionMaxTime=100y", "ServerWork.SessionMaxTime", "2147483647"},
      {"[Server]\nVisibleStatus=as", "ServerWork.VisibleStatus", "vs_Absent"},
      {"[Server]\nBackupServerMode=N", "ServerWork.BackupServerMode", "bsm_NO"},
      {"[Server]\nMainServerUseProxy=0", "ServerWork.MainServerUseProxy", "1"},
      // [Manager]
      {"[Manager]\nDynamicPasswordMode=s", "Manager.DynamicPasswordMode", "dpm_SOFT"},
      {"[Manager]\nDynamicPasswordMode=NO", "Manager.DynamicPasswordMode", "dpm_NO"},
      {"[Manager]\nManagerAddress=", "Manager.ManagerAddress", "\"\""},
      // [Message]
      {"[Message]\nLoopProtectionTime=5", "Message.LoopProtectionTime", "10"},
      {"[Message]\nLoopProtectionTime=2d", "Message.LoopProtectionTime", "86400"},
      {"[Message]\nLoopProtectionTime=2d", "Message.LoopProtectionTimePlainSeconds", "false"},
      {"[Message]\nLoopProtectionTime=90", "Message.LoopProtectionTimePlainSeconds", "true"},
      {"[Message]\nLoopProtectionTime=abc", "Message.LoopProtectionTime", "60"},
      {"[Message]\nLoopProtectionTime=abc", "Message.LoopProtectionTimePlainSeconds", "true"},
      {"[Message]\nLoopDetectionTime=bad", "Message.LoopDetectionTime", "6"},
      {"[Message]\nLoopDetectionTime=3m", "Message.LoopDetectionTime", "120"},
      {"[Message]\nLoopDetectionTime=0", "Message.LoopDetectionTime", "1"},
      {"[Message]\nLoopDetectionCount=-1", "Message.LoopDetectionCount", "3"},
      {"[Message]\nLoopDetectionCount=1", "Message.LoopDetectionCount", "2"},
      // [Audio]
      {"[Audio]\nInMaxTime=5000", "Audio.InMaxTime", "3000"},
      {"[Audio]\nInMaxTime=-7", "Audio.InMaxTime", "-7"},
      {"[Audio]\nAudioNotFoundGuardTime=0", "Audio.AudioNotFoundGuardTime", "5000"},
      {"[Audio]\nAudioNotFoundGuardTime=-1", "Audio.AudioNotFoundGuardTime", "5000"},
      {"[Audio]\nAudioNotFoundGuardTime=200", "Audio.AudioNotFoundGuardTime", "1000"},
      {"[Audio]\nAudioNotFoundGuardTime=1000", "Audio.AudioNotFoundGuardTime", "1000"},
      {"[Audio]\nAudioNotFoundGuardTime=90000", "Audio.AudioNotFoundGuardTime", "60000"},
      {"[Audio]\nInHpfFreq=-5", "Audio.InHpfFreq", "300"},
      {"[Audio]\nOutHpfFreq=501", "Audio.OutHpfFreq", "500"},
      {"[Audio]\nInHpfOrder=3", "Audio.InHpfOrder", "5"},
      {"[Audio]\nInHpfOrder=-1", "Audio.InHpfOrder", "40"},
      {"[Audio]\nOutHpfOrder=41", "Audio.OutHpfOrder", "40"},
      {"[Audio]\nInHpfGainK=0", "Audio.InHpfGainK", "1"},
      {"[Audio]\nInHpfGainK=0.001", "Audio.InHpfGainK", "0.01"},
      {"[Audio]\nOutHpfGainK=150", "Audio.OutHpfGainK", "100"},
      {"[Audio]\nOutGainK=0", "Audio.OutGainK", "0.001"},
      {"[Audio]\nOutGainK=-2", "Audio.OutGainK", "1"},
      {"[Audio]\nOutGainK=0.5", "Audio.OutGainK", "0.5"},
      {"[Audio]\nOutGainK=3", "Audio.OutGainK", "1"},
      {"[Audio]\nInDevice=  hw:1 ", "Audio.InDevice", "\"hw:1 \""},
      {"[Audio]\nInDevice=a\\\\b\\gc\\sd\\te\\qf\\", "Audio.InDevice",
       "\"a\\x5Cb\\x07c d\\x09ef\""},
      {"[Audio]\nOutDevice= a\\sb ", "Audio.OutDevice", "\"a\\x5Csb \""},
      {"[Audio]\nInQuality=lo", "Audio.InQuality", "acq_LOW"},
      {"[Audio]\nInQuality=9", "Audio.InQuality", "acq_SUPER"},
      {"[Audio]\nOutQuality=-1", "Audio.OutQuality", "acq_NO"},
      {"[Audio]\nOutQuality=xyz", "Audio.OutQuality", "acq_SUPER"},
      {"[Audio]\nInSampleRate= 8000 ", "Audio.InSampleRate", "8000"},
      {"[Audio]\nInDtmfQualityThreshold=101", "Audio.InDtmfQualityThreshold", "100"},
      {"[Audio]\nInDtmfFactor=0", "Audio.InDtmfFactor", "1"},
      {"[Audio]\nInDtmfFactor=21", "Audio.InDtmfFactor", "20"},
      {"[Audio]\nOutDelayConst=1001", "Audio.OutDelayConst", "1000"},
      {"[Audio]\nAudioDeadTimeout=1", "Audio.AudioDeadTimeout", "2"},
      {"[Audio]\nAudioDeadInterval=0", "Audio.AudioDeadInterval", "25"},
      {"[Audio]\nInAGCEnabled=yes", "Audio.InAGCEnabled", "1"},
      {"[Audio]\nOutAGCLevel=-5", "Audio.OutAGCLevel", "-5"},  // the audio side normalises it
      // [Radio]
      {"[Radio]\nSkipShortTime=59", "Radio.SkipShortTime", "40"},
      {"[Radio]\nSkipShortTime=60", "Radio.SkipShortTime", "80"},
      {"[Radio]\nSkipShortTime=5001", "Radio.SkipShortTime", "5000"},
      {"[Radio]\nSkipShortTime=-1", "Radio.SkipShortTime", "0"},
      {"[Radio]\nCTCSSWakeTime=1000", "Radio.CTCSSWakeTime", "1000"},
      {"[Radio]\nCTCSSWakeTime=1001", "Radio.CTCSSWakeTime", "1000"},
      {"[Radio]\nSquelchSettlingTime=10001", "Radio.SquelchSettlingTime", "10000"},
      {"[Radio]\nDtmfTimeout=0", "Radio.DtmfTimeout", "1"},
      {"[Radio]\nDtmfTimeout=61", "Radio.DtmfTimeout", "60"},
      {"[Radio]\nDtmfCommandReconnectInterval=-1", "Radio.DtmfCommandReconnectInterval", "2000"},
      {"[Radio]\nCourtesyDelay=5000", "Radio.CourtesyDelay", "5000"},  // stored as read
      {"[Radio]\nCarrierCatchTime=9000", "Radio.CarrierCatchTime", "9000"},
      // [System]
      {"[System]\nLogClientListDelimiter=\\t", "System.LogClientListDelimiter", "U+0009"},
      {"[System]\nLogClientListDelimiter=", "System.LogClientListDelimiter", "U+003B"},
      {"[System]\nLogRxDelimiter=\\x7C", "System.LogRxDelimiter", "U+007C"},
      {"[System]\nLogClientList=NONE", "System.LogClientList", "clsm_NONE"},
      {"[System]\nLogClientList=ID", "System.LogClientList", "clsm_ID"},
      {"[System]\nLogClientList=O", "System.LogClientList", "clsm_NUMBER"},
      {"[System]\nReopenLogSignal=usr2", "System.ReopenLogSignal", "rls_SIGUSR2"},
      {"[System]\nReopenLogSignal=1", "System.ReopenLogSignal", "rls_SIGUSR2"},
      {"[System]\nReopenLogSignal=SIGHUP", "System.ReopenLogSignal", "rls_SIGUSR1"},
      {"[System]\nLogControlSound=no", "System.LogControlSound", "false"},
      {"[System]\nLogControlSound=bad", "System.LogControlSound", "true"},
      {"[System]\nGuardTimeFileName= g.dat ", "System.GuardTimeFileName", "\" g.dat \""},
      {"[System]\nBackupServersFileName=", "System.BackupServersFileName", "\"\""},
      // [Sounds]
      {"[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=yes", "Sounds.SoundCourtesyEmptyNet",
       "\"c.wav\""},
      {"[Sounds]\nSoundCourtesy=c.wav", "Sounds.SoundCourtesyEmptyNet", "\"\""},
      {"[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesy=no\nEnableCourtesyEmptyNet=yes",
       "Sounds.SoundCourtesyEmptyNet", "\"\""},
      {"[Sounds]\nSoundCourtesy=c.wav\nSoundCourtesyEmptyNet=e.wav\nEnableCourtesyEmptyNet=yes",
       "Sounds.SoundCourtesyEmptyNet", "\"e.wav\""},
      {"[Sounds]\nConnectSoundCfgFileName=  ", "Sounds.ConnectSoundCfgFileName",
       "\"connsounds.cfg\""},
      {"[Sounds]\nRogerSoundCfgFileName=", "Sounds.RogerSoundCfgFileName", "\"\""},
      // [Hours]
      {"[Hours]\nGuardTime=", "Hours.GuardTime", "-2"},
      {"[Hours]\nGuardTime=abc", "Hours.GuardTime", "-2"},
      {"[Hours]\nGuardTime= 90 ", "Hours.GuardTime", "90"},
      {"[Hours]\nGuardTime=-5", "Hours.GuardTime", "-5"},
      {"[Hours]\nDir=x", "Hours.GuardTime", "-1"},
      {"[Hours]\nInterval=", "Hours.Interval", "\"\""},
      // [Informer]
      {"[Informer]\nExtDir=", "Informer.ExtDir", "\"\""},
      {"[Informer]\nDir=", "Informer.Dir", "\"\""},
      {"[Informer]\nMode= r ", "Informer.Mode", "infm_Random"},
      {"[Informer]\nEnabled=0", "Informer.Enabled", "0"},
      // [Recorder]
      {"[Recorder]\nMaxRecordTime=0", "Recorder.MaxRecordTime", "3600"},
      {"[Recorder]\nMaxRecordTime=30", "Recorder.MaxRecordTime", "60"},
      {"[Recorder]\nMaxRecordTime=90000", "Recorder.MaxRecordTime", "86400"},
      {"[Recorder]\nDirection= s ", "Recorder.Direction", "frd_SERVER"},
      {"[Recorder]\nDirection=radio", "Recorder.Direction", "frd_RADIO"},
      {"[Recorder]\nDirection=x", "Recorder.Direction", "frd_BOTH"},
      {"[Recorder]\nSubdirMode=YYYY-MM-DD", "Recorder.SubdirMode", "fwsm_YYYY_MM_DD"},
      {"[Recorder]\nSubdirMode=N", "Recorder.SubdirMode", "fwsm_NONE"},
      {"[Recorder]\nFileNameFormat=s", "Recorder.FileNameFormat", "fwff_SHORT"},
      // Directory and script names lose the blanks around them.
      {"[Recorder]\nDir= /var/rec ", "Recorder.Dir", "\"/var/rec\""},
      {"[Recorder]\nScript= rec.sh ", "Recorder.Script", "\"rec.sh\""},
      {"[Informer]\nDir= /var/info ", "Informer.Dir", "\"/var/info\""},
      {"[Informer]\nExtScript=\tx.sh ", "Informer.ExtScript", "\"x.sh\""},
      {"[Informer]\nExtDir= ext ", "Informer.ExtDir", "\"ext\""},
      {"[Informer]\nExtTempDir= /tmp/i ", "Informer.ExtTempDir", "\"/tmp/i\""},
  };
  for (const Case& c : cases) {
    // The bodies have no final newline, so it is added here. A case checks one field, so a key
    // that sets two, such as LoopProtectionTime with its PlainSeconds flag, is listed twice.
    EXPECT_EQ(FieldOf(Load(std::string(c.body) + "\n"), c.field), c.want) << c.body;
  }
}

TEST_F(ZuvSections, SampleRatesOutsideTheCardsRatesAreReplacedWithAWarning) {
  struct Case {
    // Keys without a section header; the loop puts [Audio] in front.
    const char* body;
    int32_t in;
    int32_t out;
    // In the order of the checks, input rate before output rate, since the lists are compared
    // element by element.
    std::vector<std::string> warnings;
  };
  // Builds the expected message. The value is quoted without the blanks around it: " 96000 "
  // appears as "96000".
  auto warn = [](const char* value, const char* key) {
    return std::string("Unsupported sample rate \"") + value + "\" for [Audio]." + key +
           " replaced with 44100";
  };
  // An empty, blank or absent value takes 44100 silently, while "0" and "abc" do so with a
  // warning. 8001 is not moved to the nearby 8000: a rate has to match exactly or it is replaced.
  const Case cases[] = {
      {"", 44100, 44100, {}},
      {"InSampleRate=\nOutSampleRate=   ", 44100, 44100, {}},
      {"InSampleRate=8000\nOutSampleRate=48000", 8000, 48000, {}},
      {"InSampleRate=11025\nOutSampleRate=22050", 11025, 22050, {}},
      {"InSampleRate=7\nOutSampleRate=0",
       44100,
       44100,
       {warn("7", "InSampleRate"), warn("0", "OutSampleRate")}},
      {"InSampleRate=-8000\nOutSampleRate= 96000 ",
       44100,
       44100,
       {warn("-8000", "InSampleRate"), warn("96000", "OutSampleRate")}},
      {"InSampleRate=abc\nOutSampleRate=44100", 44100, 44100, {warn("abc", "InSampleRate")}},
      {"OutSampleRate=8001", 44100, 44100, {warn("8001", "OutSampleRate")}},
      // The check runs before GSM pass mode forces both rates to 8000.
      {"InSampleRate=7\nGsmPassMode=yes", 8000, 8000, {warn("7", "InSampleRate")}},
  };
  for (const Case& c : cases) {
    TSetupWarningsArray warnings;
    Load(std::string("[Audio]\n") + c.body + "\n", &warnings);
    EXPECT_EQ(last_.Audio.InSampleRate, c.in) << c.body;
    EXPECT_EQ(last_.Audio.OutSampleRate, c.out) << c.body;
    std::vector<std::string> got;
    // Converted to UTF-8 so that a failure prints readable text instead of 16-bit code units.
    for (const std::u16string& w : warnings) got.push_back(Utf8(w));
    EXPECT_EQ(got, c.warnings) << c.body;
  }
}

TEST_F(ZuvSections, GsmPassModeForcesAnUntouchedPath) {
  // Every key that the mode forces is given a different value here, so a field that was not forced
  // would keep that value and fail its check.
  Load(
      "[Audio]\nGsmPassMode=yes\nInSampleRate=48000\nOutSampleRate=22050\nInAGCEnabled=1\n"
      "OutAGCEnabled=1\nInAGCLevel=80\nInHpfEnabled=1\nOutHpfEnabled=1\nInDtmfEnabled=1\n"
      "OutGainK=0.5\nInGainK=0.5\n");
  // A reference into last_, not a copy: after the second Load below it would show the new values.
  const TZUVCfgAudioParams& a = last_.Audio;
  EXPECT_EQ(a.InSampleRate, 8000);
  EXPECT_EQ(a.OutSampleRate, 8000);
  EXPECT_EQ(a.InAgc.Enabled, 0);
  EXPECT_EQ(a.OutAgc.Enabled, 0);
  EXPECT_EQ(a.InAgc.Level, 80);  // only the switches are forced
  EXPECT_FALSE(a.InHpf.Enabled);
  EXPECT_FALSE(a.OutHpf.Enabled);
  EXPECT_FALSE(a.InDtmfEnabled);
  EXPECT_EQ(a.OutGainK, 1.0f);
  // The input gain keeps its configured value; of the two gains just the output gain is forced to
  // 1.
  EXPECT_EQ(a.InGainK, 0.5f);

  // The counter check: with the mode off the same keys keep their configured values, so the
  // results above come from the mode and not from limits on the keys.
  Load("[Audio]\nGsmPassMode=no\nInSampleRate=48000\nInHpfEnabled=1\nOutGainK=0.5\n");
  EXPECT_EQ(last_.Audio.InSampleRate, 48000);
  EXPECT_TRUE(last_.Audio.InHpf.Enabled);
  EXPECT_EQ(last_.Audio.OutGainK, 0.5f);
}

TEST_F(ZuvSections, AgcAndHpfKeysAreThePrefixedNames) {
  // AGCLevel=99 and HpfFreq=450 are decoys without a prefix. If the loader dropped the prefix from
  // its key names, these values would turn up in the checks below.
  Load(
      "[Audio]\nInAGCLevel=70\nOutAGCLevel=60\nInAGCMode=3\nOutAGCTimeConst=20\n"
      "InHpfFreq=400\nOutHpfOrder=8\nAGCLevel=99\nHpfFreq=450\n");
  EXPECT_EQ(last_.Audio.InAgc.Level, 70);
  EXPECT_EQ(last_.Audio.OutAgc.Level, 60);
  EXPECT_EQ(last_.Audio.InAgc.Mode, 3);
  // OutAGCMode is not in the file, so the default must appear here and not the 3 that was given
  // for the input side.
  EXPECT_EQ(last_.Audio.OutAgc.Mode, -1);
  EXPECT_EQ(last_.Audio.OutAgc.TimeConst, 20);
  EXPECT_EQ(last_.Audio.InHpf.Freq, 400);
  // The default again: neither the 400 of the input side nor the 450 of the key without a prefix.
  EXPECT_EQ(last_.Audio.OutHpf.Freq, 300);
  EXPECT_EQ(last_.Audio.OutHpf.Order, 8);
}

TEST_F(ZuvSections, UnusableSystemCharsetEndsTheLoad) {
  // No replacement is looked for here, unlike with the proxy charset. The text quotes the name as
  // it was tried, trimmed and upper-cased.
  EXPECT_EQ(MessageOfLoad("[Auth]\nCharsetName=UTF-8\n[System]\nCharsetName= foo \n"),
            "parameter [System].CharsetName: Invalid or unknown charset name: FOO");
  // Not tried out with flag bit 1: stored upper-cased.
  const std::string path = dir_.File("skip.cfg");
  testsupport::WriteFile(path, "[Auth]\nCharsetName=UTF-8\n[System]\nCharsetName=foo\n");
  TZUVSetupData setup;
  TSetupWarningsArray warnings;
  // Calls the loader directly, because Load and MessageOfLoad both pass 0 for the flags.
  LoadConfig(U(path), setup, u"/", u"/", 0, ZUV_LOAD_SKIP_SYSTEM_CHARSET, warnings);
  EXPECT_EQ(setup.System.CharsetName, u"FOO");
}

// Exceptions of the charset check other than an unknown name are not
// replaced: they end the load.
TEST_F(ZuvSections, OtherCharsetFailuresOfTheProxyGoUp) {
  // The charset check is set for the whole process. The destructor takes the replacement out again
  // however the test ends, so that it does not reach into later tests.
  struct SeamGuard {
    ~SeamGuard() { SetSetupCharsetCheck(nullptr); }
  } guard;
  // Returning without an exception means that the charset is usable, so every name but BROKEN
  // passes. The comparison is with capitals because the loader upper-cases the name before it
  // calls the check.
  SetSetupCharsetCheck([](const std::u16string& name, const std::u16string&, int32_t) {
    if (name == u"BROKEN") throw EAnsiUnicodeConverterError("iconv failed");
  });
  // The text arrives without the "Parameter [Internet].ProxyCharsetName" prefix that an unknown
  // name gets, and no fallback charset is tried.
  EXPECT_EQ(MessageOfLoad("[Auth]\nCharsetName=UTF-8\n[Internet]\nProxyCharsetName=broken\n"),
            "iconv failed");
  TSetupWarningsArray warnings;
  // "fine" passes merely because the replaced check does not object, which shows that the loader
  // really asks the installed function.
  Load("[Internet]\nProxyCharsetName=fine\n", &warnings);
  EXPECT_EQ(last_.Internet.ProxyCharsetName, u"FINE");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ZuvSections, RadioLinesInTheirOrder) {
  // The keys stand in reverse order and each has its own letter, so the fields must be filled by
  // name; two swapped fields would show at once. The blanks around "d" must be gone.
  Load("[Radio]\nCONNECT=e\nSTATIC= d \nLIGHT=c\nCOS=b\nPTT=a\n");
  EXPECT_EQ(last_.Radio.PTT, u"a");
  EXPECT_EQ(last_.Radio.COS, u"b");
  EXPECT_EQ(last_.Radio.LIGHT, u"c");
  EXPECT_EQ(last_.Radio.STATIC, u"d");
  EXPECT_EQ(last_.Radio.CONNECT, u"e");
}

TEST_F(ZuvSections, InformerToWork) {
  // Two intervals lie outside their limits on purpose. Interval and SilenceInterval are multiplied
  // by 1000: 10 would give 10000 and is raised to 20000, 8000 would give 8000000 and is cut to
  // 7200000. SilenceTime is raised from 50 to 100.
  Load(
      "[Informer]\nEnabled=yes\nInterval=10\nDir= info \nSilenceEnabled=0\nSilenceInterval=8000\n"
      "SilenceTime=50\nExtEnabled=\nExtScript= run.sh \nTimeRange=0800-1000\n");
  TZUVInformerWorkParams work;
  InformerCfgToWork(last_.Informer, work);
  EXPECT_TRUE(work.Enabled);
  EXPECT_EQ(work.Interval, 20000);
  EXPECT_EQ(work.Dir, u"info");
  EXPECT_FALSE(work.SilenceEnabled);
  EXPECT_EQ(work.SilenceInterval, 7200000);
  EXPECT_EQ(work.SilenceTime, 100);
  EXPECT_FALSE(work.ExtEnabled);  // empty: not given, off
  EXPECT_EQ(work.ExtScript, u"run.sh");
  EXPECT_TRUE(work.TimeRange.Enabled);
  EXPECT_EQ(work.TimeRange.Start, 800);
  EXPECT_EQ(work.TimeRange.Stop, 1000);

  // Never loaded: the defaults procedure's values.
  TZUVInformerCfgParams cfg;
  // A value that is not the default, so that the check for -1 below proves that the defaults
  // procedure really writes the field.
  cfg.Enabled = 5;
  SetInformerCfgDefaults(cfg);
  EXPECT_EQ(cfg.ExtDir, u"informer");
  EXPECT_EQ(cfg.Dir, u"informer");
  EXPECT_EQ(cfg.Enabled, -1);
  // Uses the same work object again. It still holds the enabled state and the time range from
  // above, so the conversion has to overwrite them. Enabled is -1 here, which means not given and
  // comes out as off.
  InformerCfgToWork(cfg, work);
  EXPECT_FALSE(work.Enabled);
  EXPECT_EQ(work.Interval, 900000);
  EXPECT_EQ(work.SilenceInterval, 300000);
  EXPECT_EQ(work.SilenceTime, 2000);
  EXPECT_FALSE(work.TimeRange.Enabled);
}

// ---------------------------------------------------------------- time ranges

TEST(ZuvTimeRangeKey, HhmmRanges) {
  struct Case {
    // An empty string is something else than nullptr: it writes the key without a value.
    const char* value;  // nullptr: the key is absent
    bool enabled;
    int32_t start;
    int32_t stop;
  };
  // Colons and blanks are dropped and the rest is read as a decimal HHMM number: "08:00" gives 800
  // and "8" gives 8, which is eight minutes past midnight. Hours end at 23 and minutes at 59, so
  // 2400 and 08:60 are refused. The start may be later than the stop, as in 2200 to 600. Leading
  // zeros do not count against the length, but 99999999999, too large for 32 bits, is refused and
  // not wrapped.
  const Case cases[] = {
      {"08:00-20:00", true, 800, 2000},
      {"22 00 - 06 00", true, 2200, 600},
      {"0800-2400", false, 0, 0},
      {"0800", false, 0, 0},
      {"8-24", true, 8, 24},
      {"0000-2359", true, 0, 2359},
      {"00000800-0900", true, 800, 900},
      {"08:60-09:00", false, 0, 0},
      {"0800-0900-1000", false, 0, 0},
      {"-0900", false, 0, 0},
      {"0800-", false, 0, 0},
      {"08.00-09.00", false, 0, 0},
      {"8am-9pm", false, 0, 0},
      {"99999999999-1", false, 0, 0},
      {"", false, 0, 0},
      {nullptr, false, 0, 0},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File("range.ini");
    // Each round overwrites the same file, and the reader is created afterwards, so it sees the
    // current case.
    testsupport::WriteFile(path,
                           c.value ? "[S]\nTimeRange=" + std::string(c.value) + "\n" : "[S]\n");
    TIniFileUTF8 ini(path, true);
    TZUVTimeRange range;
    // Filled with values that no case expects for start and stop. A refused or absent range must
    // therefore clear all three fields and not just leave them alone.
    range.Enabled = true;
    range.Start = 1;
    range.Stop = 2;
    ReadTimeRangeKey(ini, u"S", u"TimeRange", range);
    // The label needs the same test for nullptr, because a std::string must not be built from a
    // null pointer.
    const std::string what = c.value ? c.value : "(absent)";
    EXPECT_EQ(range.Enabled, c.enabled) << what;
    EXPECT_EQ(range.Start, c.start) << what;
    EXPECT_EQ(range.Stop, c.stop) << what;
  }
}

}  // namespace
