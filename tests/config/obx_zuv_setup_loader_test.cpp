/*
 * Writes small configuration files into a temporary directory, loads them and compares the
 * resulting records field by field. The tests go from the whole load, through LoadConfig, to the
 * reader of the command section alone and then to the legacy backup file. Outputs are often filled
 * with marker values first: after a failure the markers must still be there, and after a success
 * they must be gone. The fixtures own the directory and the records, and since the test framework
 * builds a new fixture for each test, nothing carries over from one test to the next.
 */
#include "config/settings/obx_zuv_setup_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_types.h"
#include "tests/support/test_support.h"

namespace {

std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

std::u16string U(const std::string& utf8) {
  return Utf8ToUnicodeIconv(utf8);
}

// The message of the exception that f raises, or "" when it raises none.
template <typename F>
std::string MessageOf(F f) {
  // Only Exception and its descendants are turned into text; anything else escapes and fails the
  // test. An exception with an empty message looks the same as none.
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

class ZuvLoadConfig : public ::testing::Test {
 protected:
  // Returns the full path in UTF-8, which U() must widen before LoadConfig can take it. A test
  // that needs a second file passes its own name.
  std::string Write(const std::string& bytes, const std::string& name = "zuv.cfg") {
    const std::string path = dir_.File(name);
    testsupport::WriteFile(path, bytes);
    return path;
  }

  // A record and warnings with marks that a failed load must leave alone.
  void MarkOutputs() {
    setup_.Command.CommandPort = 1;
    setup_.Auth.Callsign = u"OLD";
    warnings_.assign(1, u"earlier");
  }
  void ExpectOutputsUntouched() {
    EXPECT_EQ(setup_.Command.CommandPort, 1);
    EXPECT_EQ(setup_.Auth.Callsign, u"OLD");
    // ASSERT rather than EXPECT guards the index below: with an empty array it leaves this helper
    // before warnings_[0] is read.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], u"earlier");
  }

  testsupport::TempDir dir_;
  TZUVSetupData setup_;
  TSetupWarningsArray warnings_;
};

TEST_F(ZuvLoadConfig, MissingFileNamesTheFile) {
  MarkOutputs();
  const std::string missing = dir_.File("missing.cfg");
  EXPECT_EQ(MessageOf([&] { LoadConfig(U(missing), setup_, u"/cur", u"/prog", 0, 0, warnings_); }),
            "Configuration file \"" + missing + "\" not found");
  // A directory is no configuration file either, and is called what it is.
  EXPECT_EQ(MessageOf([&] { LoadConfig(U(dir_.path()), setup_, u"/", u"/", 0, 0, warnings_); }),
            "Configuration file \"" + dir_.path() + "\" is a directory");
  // An empty name is reported as not found, with empty quotes, and is not resolved to the current
  // directory.
  EXPECT_EQ(MessageOf([&] { LoadConfig(u"", setup_, u"/", u"/", 0, 0, warnings_); }),
            "Configuration file \"\" not found");
  ExpectOutputsUntouched();
}

TEST_F(ZuvLoadConfig, EmptyAuthCharsetEndsTheLoadUnlessAllowed) {
  // The value consists of spaces only. Values are trimmed, so this counts as empty just like a
  // missing key.
  const std::string path = Write("[Auth]\nCallsign = DL1ABC\nCharsetName =   \n");
  MarkOutputs();
  EXPECT_EQ(MessageOf([&] { LoadConfig(U(path), setup_, u"/", u"/", 0, 0, warnings_); }),
            "ZUV ANSI charset is not set: parameter [Auth].CharsetName is empty ");
  ExpectOutputsUntouched();

  // Other flag bits do not allow it.
  EXPECT_EQ(MessageOf([&] {
              LoadConfig(U(path), setup_, u"/", u"/", 0,
                         ZUV_LOAD_SKIP_SYSTEM_CHARSET | ZUV_LOAD_SKIP_PROXY_CHARSET, warnings_);
            }),
            "ZUV ANSI charset is not set: parameter [Auth].CharsetName is empty ");

  // With the flag set the same file loads: the marker "OLD" gives way to the file's callsign, and
  // the charset name stays empty.
  LoadConfig(U(path), setup_, u"/", u"/", 0, ZUV_LOAD_ALLOW_EMPTY_CHARSET, warnings_);
  EXPECT_EQ(setup_.Auth.Callsign, u"DL1ABC");
  EXPECT_EQ(setup_.Auth.CharsetName, u"");
  // A missing [Auth] section is the same as an empty CharsetName.
  const std::string no_auth = Write("[Command]\nCommandPort=2000\n", "noauth.cfg");
  EXPECT_EQ(MessageOf([&] { LoadConfig(U(no_auth), setup_, u"/", u"/", 0, 0, warnings_); }),
            "ZUV ANSI charset is not set: parameter [Auth].CharsetName is empty ");
}

TEST_F(ZuvLoadConfig, LoadsAuthSystemDirectoriesAndCommand) {
  // The file mixes in what a reader has to cope with: a byte order mark before the first line, a
  // comment, padded values, a UTF-8 city name and numbers outside their limits. The hex escape in
  // the city name ends at "l", which is no hex digit.
  const std::string path = Write(
      "\xEF\xBB\xBF; settings\n"
      "[Auth]\n"
      "Callsign =  DL1ABC \n"
      "OperatorName=Hans\n"
      "EMailAddress=dl1abc@example.org\n"
      "City=K\xC3\xB6ln\n"
      "Password= secret \n"
      "CharsetName= cp1251 \n"
      "ClientType=pc\n"
      "[Command]\n"
      "CommandEnabled=yes\n"
      "CommandPort=2000\n"
      "CommandIPVersion=6\n"
      "CommandTimeout1=9\n"
      "CommandLogLevel=2\n"
      "AmplitudeEnabled=1\n"
      "AmplitudePort=65536\n");
  MarkOutputs();
  LoadConfig(U(path), setup_, u"/cur", u"/prog", 0, 0, warnings_);

  EXPECT_EQ(setup_.Auth.Callsign, u"DL1ABC");
  EXPECT_EQ(setup_.Auth.OperatorName, u"Hans");
  EXPECT_EQ(setup_.Auth.EMailAddress, u"dl1abc@example.org");
  EXPECT_EQ(Utf8(setup_.Auth.City), "K\xC3\xB6ln");
  EXPECT_EQ(setup_.Auth.Password, u"secret");
  // The name is trimmed and also put in upper case, so later comparisons see one spelling.
  EXPECT_EQ(setup_.Auth.CharsetName, u"CP1251");
  EXPECT_EQ(setup_.Auth.ClientType, clt_PC);

  // The two directory arguments are stored as given, while ConfigDir is derived from the path of
  // the file and ends in a slash.
  EXPECT_EQ(setup_.System.FirstDir, u"/cur");
  EXPECT_EQ(setup_.System.BaseDir, u"/prog");
  EXPECT_EQ(Utf8(setup_.System.ConfigDir), dir_.path() + "/");

  const TZUVCommandParams& c = setup_.Command;
  EXPECT_TRUE(c.CommandEnabled);
  EXPECT_EQ(c.CommandPort, 2000);
  EXPECT_EQ(c.CommandListenIPVersion, ipver_6);
  // The file has no key for the amplitude listener, so it follows the command listener's version 6
  // instead of its own default.
  EXPECT_EQ(c.AmplitudeListenIPVersion, ipver_6);
  // Out-of-range values are handled in two ways. The timeout 9 is pulled down to the upper limit
  // 5, whereas the port 65536, one past the highest, is dropped in favour of the default 10020.
  EXPECT_EQ(c.CommandTimeout1, 5);
  EXPECT_EQ(c.CommandTimeout2, 2);
  EXPECT_EQ(c.CommandLogLevel, 2);
  EXPECT_TRUE(c.AmplitudeEnabled);
  EXPECT_EQ(c.AmplitudePort, 10020);
  EXPECT_TRUE(c.CommandConnectPreferIPv4);
  EXPECT_FALSE(c.CommandConnectOnlyPrefered);
  // Compared with a call made here because the answer depends on the machine running the test.
  EXPECT_EQ(c.IPv6Available, HasIPv6());

  // Nothing to warn about; the earlier warnings stay in front.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], u"earlier");
}

TEST_F(ZuvLoadConfig, EverySubRecordStartsAtItsDefaults) {
  const std::string path = Write("[Auth]\nCharsetName=UTF-8\n");
  MarkOutputs();
  // The file has no server section, so 77 can only disappear if the load resets the sub-records it
  // finds no keys for; -1 is the default.
  setup_.ServerConn.ServerPort = 77;
  // The six-argument form: current directory, program directory, options.
  LoadConfig(U(path), setup_, u"/cur", u"/prog", 0u, warnings_);
  EXPECT_EQ(setup_.Auth.Callsign, u"");
  EXPECT_EQ(setup_.Auth.ClientType, clt_GATEWAY);
  EXPECT_EQ(setup_.Command.CommandPort, 10022);
  EXPECT_EQ(setup_.ServerConn.ServerPort, -1);
  EXPECT_EQ(setup_.System.BaseDir, u"/prog");
}

TEST_F(ZuvLoadConfig, FileErrorsPassThrough) {
  MarkOutputs();
  // The first file has a section with an empty name, the second a control character inside a
  // value. Both exceptions must reach the caller with their own class, and neither load may leave
  // a partly filled record behind.
  EXPECT_THROW(LoadConfig(U(Write("[Auth]\n[]\n", "a.cfg")), setup_, u"/", u"/", 0, 0, warnings_),
               EIniFileUTF8ExceptionWrongFormat);
  EXPECT_THROW(LoadConfig(U(Write("[Auth]\nCharsetName=UTF-8\nBad=a\x01z\n", "b.cfg")), setup_,
                          u"/", u"/", 0, 0, warnings_),
               EIniFileUTF8ExceptionInvalidCharacters);
  ExpectOutputsUntouched();
}

TEST_F(ZuvLoadConfig, FileNameInTheSystemCharset) {
  // LANG=C.UTF-8: the name goes to the file system as UTF-8.
  const std::string path =
      Write("[Auth]\nCharsetName=UTF-8\nCallsign=X\n", "\xC3\xA9t\xC3\xA9.cfg");
  LoadConfig(U(path), setup_, u"/", u"/", 0, 0, warnings_);
  EXPECT_EQ(setup_.Auth.Callsign, u"X");
  EXPECT_EQ(Utf8(setup_.System.ConfigDir), dir_.path() + "/");
}

// ---------------------------------------------------------------- [Command]

class ZuvCommandSection : public ::testing::Test {
 protected:
  // Reads the given keys as the body of a [Command] section with the standard reader defaults. It
  // bypasses LoadConfig, so no charset is needed and the IPv6 state is the caller's choice.
  TZUVCommandParams Read(const std::string& keys, bool ipv6 = false) {
    const std::string path = dir_.File("cmd.cfg");
    testsupport::WriteFile(path, "[Command]\n" + keys);
    TIniFileUTF8 ini(path, true);
    TZUVCommandReaderDefaults d;
    SetCommandReaderDefaults(d);
    TZUVCommandParams c;
    c.CommandPort = 1;  // ReadCommandSection sets every field
    c.CommandTimeout1 = 77;
    ReadCommandSection(ini, u"Command", ipv6, d, c);
    return c;
  }

  testsupport::TempDir dir_;
};

TEST_F(ZuvCommandSection, Defaults) {
  // The fields set here differ from their defaults, so the call has to overwrite them and can't
  // pass by leaving the record as it was constructed.
  TZUVCommandParams s;
  s.CommandPort = 5;
  s.CommandEnabled = true;
  s.AmplitudeListenIPVersion = ipver_4;
  SetCommandSettingsDefaults(s);
  EXPECT_EQ(s.CommandLogLevel, 0);
  EXPECT_EQ(s.CommandTimeout1, 1);
  EXPECT_EQ(s.CommandTimeout2, 2);
  EXPECT_EQ(s.AmplitudePort, 10020);
  EXPECT_EQ(s.CommandPort, 10022);
  EXPECT_FALSE(s.CommandEnabled);
  EXPECT_FALSE(s.IPv6Available);
  EXPECT_EQ(s.CommandListenIPVersion, ipver_46);
  EXPECT_EQ(s.AmplitudeListenIPVersion, ipver_46);
  EXPECT_TRUE(s.CommandConnectPreferIPv4);
  EXPECT_FALSE(s.CommandConnectOnlyPrefered);
  EXPECT_FALSE(s.AmplitudeEnabled);

  // The reader takes its fallbacks and the timeout limits from this separate record, so its values
  // have to agree with the defaults checked above.
  TZUVCommandReaderDefaults d;
  SetCommandReaderDefaults(d);
  EXPECT_EQ(d.CommandPort, 10022);
  EXPECT_EQ(d.AmplitudePort, 10020);
  EXPECT_EQ(d.CommandTimeout1, 1);
  EXPECT_EQ(d.CommandTimeout2, 2);
  EXPECT_EQ(d.TimeoutMin, 1);
  EXPECT_EQ(d.TimeoutMax, 5);

  // An empty section gives the defaults; the IPv6 byte is stored as given.
  for (const bool ipv6 : {false, true}) {
    const TZUVCommandParams c = Read("", ipv6);
    EXPECT_EQ(c.IPv6Available, ipv6);
    EXPECT_EQ(c.CommandPort, 10022);
    EXPECT_EQ(c.AmplitudePort, 10020);
    EXPECT_EQ(c.CommandTimeout1, 1);
    EXPECT_EQ(c.CommandTimeout2, 2);
    EXPECT_EQ(c.CommandListenIPVersion, ipver_46);
    EXPECT_EQ(c.AmplitudeListenIPVersion, ipver_46);
    EXPECT_TRUE(c.CommandConnectPreferIPv4);
    EXPECT_FALSE(c.CommandConnectOnlyPrefered);
  }
}

TEST_F(ZuvCommandSection, PortsTimeoutsAndLogLevel) {
  struct Case {
    const char* keys;
    int32_t port;
    int32_t amplitude;
    int32_t t1;
    int32_t t2;
    int32_t level;
  };
  // Ports from 1 to 65535 are accepted; 0, 65536, negative numbers and text give the default.
  // Timeouts differ: a number too large or 0 moves to the nearest limit, but a negative one counts
  // as invalid and gives the default. The second timeout shows it, as 0 becomes 1 while -3 becomes
  // 2. A negative log level becomes 0.
  const Case cases[] = {
      {"CommandPort=0\n", 10022, 10020, 1, 2, 0},
      {"CommandPort=65536\nAmplitudePort=0\n", 10022, 10020, 1, 2, 0},
      {"CommandPort= 2000 \nAmplitudePort=1\n", 2000, 1, 1, 2, 0},
      {"CommandPort=abc\nAmplitudePort=65535\n", 10022, 65535, 1, 2, 0},
      {"CommandPort=-1\n", 10022, 10020, 1, 2, 0},
      {"CommandTimeout1=9\nCommandTimeout2=9\n", 10022, 10020, 5, 5, 0},
      {"CommandTimeout1=0\nCommandTimeout2=0\n", 10022, 10020, 1, 1, 0},
      {"CommandTimeout1=-3\nCommandTimeout2=-3\n", 10022, 10020, 1, 2, 0},
      {"CommandTimeout1=3\nCommandTimeout2=4\n", 10022, 10020, 3, 4, 0},
      {"CommandTimeout1=x\nCommandTimeout2=\n", 10022, 10020, 1, 2, 0},
      {"CommandLogLevel=-4\n", 10022, 10020, 1, 2, 0},
      {"CommandLogLevel=3\n", 10022, 10020, 1, 2, 3},
  };
  for (const Case& c : cases) {
    const TZUVCommandParams r = Read(c.keys);
    EXPECT_EQ(r.CommandPort, c.port) << c.keys;
    EXPECT_EQ(r.AmplitudePort, c.amplitude) << c.keys;
    EXPECT_EQ(r.CommandTimeout1, c.t1) << c.keys;
    EXPECT_EQ(r.CommandTimeout2, c.t2) << c.keys;
    EXPECT_EQ(r.CommandLogLevel, c.level) << c.keys;
  }
}

TEST_F(ZuvCommandSection, IPVersions) {
  struct Case {
    const char* keys;
    TSynapseListenerIPVersions command;
    TSynapseListenerIPVersions amplitude;
  };
  // CommandListenIPVersion wins over CommandIPVersion, which is used only when the former is empty
  // or absent. The amplitude listener copies the command listener when its own key is blank, but
  // an unknown value such as "x" gives ipver_46 even though the command listener is on 6.
  const Case cases[] = {
      {"CommandListenIPVersion=\nCommandIPVersion=6\n", ipver_6, ipver_6},
      {"CommandIPVersion= 4 \n", ipver_4, ipver_4},
      {"CommandListenIPVersion=4\nCommandIPVersion=6\n", ipver_4, ipver_4},
      {"CommandListenIPVersion=64\n", ipver_46, ipver_46},
      {"CommandListenIPVersion=5\n", ipver_46, ipver_46},
      {"CommandListenIPVersion=6\nAmplitudeListenIPVersion=4\n", ipver_6, ipver_4},
      {"CommandListenIPVersion=6\nAmplitudeListenIPVersion=x\n", ipver_6, ipver_46},
      {"CommandListenIPVersion=6\nAmplitudeListenIPVersion=  \n", ipver_6, ipver_6},
  };
  for (const Case& c : cases) {
    const TZUVCommandParams r = Read(c.keys);
    EXPECT_EQ(r.CommandListenIPVersion, c.command) << c.keys;
    EXPECT_EQ(r.AmplitudeListenIPVersion, c.amplitude) << c.keys;
  }
}

TEST_F(ZuvCommandSection, ConnectPreferences) {
  struct Case {
    const char* keys;
    bool prefer4;
    bool only;
  };
  // A word that is not a known yes or no, like an empty value, leaves the default: true for the
  // preference, false for the restriction. The two keys are read independently, so "only" may be
  // set with the preference off.
  const Case cases[] = {
      {"CommandConnectPreferIPv4=off\n", false, false},
      {"CommandConnectPreferIPv4=maybe\n", true, false},
      {"CommandConnectPreferIPv4= 0 \nCommandConnectOnlyPrefered= yes \n", false, true},
      {"CommandConnectPreferIPv4=\nCommandConnectOnlyPrefered=maybe\n", true, false},
      {"CommandConnectOnlyPrefered=1\n", true, true},
      {"CommandEnabled=true\nAmplitudeEnabled=on\n", true, false},
  };
  for (const Case& c : cases) {
    const TZUVCommandParams r = Read(c.keys);
    EXPECT_EQ(r.CommandConnectPreferIPv4, c.prefer4) << c.keys;
    EXPECT_EQ(r.CommandConnectOnlyPrefered, c.only) << c.keys;
  }
  const TZUVCommandParams e = Read("CommandEnabled=true\nAmplitudeEnabled=on\n");
  EXPECT_TRUE(e.CommandEnabled);
  EXPECT_TRUE(e.AmplitudeEnabled);
}

TEST_F(ZuvCommandSection, DefaultsComeFromTheReadingRecord) {
  const std::string path = dir_.File("cmd.cfg");
  testsupport::WriteFile(path, "[Cmd]\nCommandTimeout1=9\nCommandTimeout2=0\nAmplitudePort=0\n");
  TIniFileUTF8 ini(path, true);
  // These numbers differ from the standard defaults, so a constant built into the reader would
  // show. The timeout 9 stays because the limit is now 9 and not 5, the 0 rises to the minimum 2,
  // and the port 0 falls back to 3001.
  TZUVCommandReaderDefaults d;
  d.CommandPort = 3000;
  d.AmplitudePort = 3001;
  d.CommandTimeout1 = 7;
  d.CommandTimeout2 = 8;
  d.TimeoutMin = 2;
  d.TimeoutMax = 9;
  TZUVCommandParams c;
  ReadCommandSection(ini, u"Cmd", true, d, c);
  EXPECT_EQ(c.CommandPort, 3000);
  EXPECT_EQ(c.AmplitudePort, 3001);
  EXPECT_EQ(c.CommandTimeout1, 9);
  EXPECT_EQ(c.CommandTimeout2, 2);
}

// ---------------------------------------------------------------- legacy backup file

class ZuvLegacyBackupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // WriteDir stays unset here, and the file is then looked up in BaseDir, where Migrate writes
    // it.
    setup_.System.BaseDir = U(dir_.path());
    setup_.ServerConn.ServerAddress = u"srv.example.org";
    setup_.ServerConn.ServerPort = 10024;
  }
  bool Migrate(const std::string& bytes) {
    testsupport::WriteFile(dir_.File("backupserver.dat"), bytes);
    return MigrateLegacyBackupFile(setup_, u"backupserver.dat", host_, port_);
  }

  testsupport::TempDir dir_;
  TZUVSetupData setup_;
  // Markers that no test file contains, so a refused migration that still touched an output is
  // noticed.
  std::u16string host_ = u"keep";
  int32_t port_ = 7;
};

TEST_F(ZuvLegacyBackupFile, MainServerLineGivesTheBackup) {
  // The layout is main server with port, backup host, backup port, each on its own line. A leading
  // blank line, surrounding spaces and a carriage return are all tolerated.
  EXPECT_TRUE(Migrate("\n  srv.example.org:10024  \r\n backup.example.org \n10025\n"));
  EXPECT_EQ(host_, u"backup.example.org");
  EXPECT_EQ(port_, 10025);

  setup_.ServerConn.ServerAddress = u"2001:db8::1";
  // An IPv6 address needs brackets in the first line to set its port apart, while the configured
  // address and the backup host are written bare. The last line may lack its line end.
  EXPECT_TRUE(Migrate("[2001:db8::1]:10024\n2001:db8::2\n 1 "));
  EXPECT_EQ(host_, u"2001:db8::2");
  EXPECT_EQ(port_, 1);
}

TEST_F(ZuvLegacyBackupFile, AnythingElseLeavesTheOutputs) {
  // The backup is taken only if the first line matches the configured host and port and the rest
  // is complete. The rows break one condition at a time: other host, other port, backup port 0,
  // 65536 or text, no port line, no host, and finally an empty file.
  const char* const files[] = {
      "other.example.org:10024\nbackup.example.org\n10025\n",
      "srv.example.org:10025\nbackup.example.org\n10025\n",
      "srv.example.org:10024\nbackup.example.org\n0\n",
      "srv.example.org:10024\nbackup.example.org\n65536\n",
      "srv.example.org:10024\nbackup.example.org\nport\n",
      "srv.example.org:10024\nbackup.example.org\n",
      "srv.example.org:10024\n\n10025\n",
      "",
  };
  for (const char* f : files) {
    EXPECT_FALSE(Migrate(f)) << f;
    EXPECT_EQ(host_, u"keep") << f;
    EXPECT_EQ(port_, 7) << f;
  }
}

TEST_F(ZuvLegacyBackupFile, NameResolvedInTheWriteDirAndDeleted) {
  // An empty name and a file that does not exist are both a plain false, not an exception.
  EXPECT_FALSE(MigrateLegacyBackupFile(setup_, u"", host_, port_));
  EXPECT_FALSE(MigrateLegacyBackupFile(setup_, u"backupserver.dat", host_, port_));
  EXPECT_EQ(DeleteLegacyBackupFile(setup_, u""), 0);

  ASSERT_EQ(ForceDirectoriesCode(dir_.File("state")), 0);
  // A relative WriteDir is resolved against BaseDir, so the file is now expected in the state
  // directory, which has to exist before the file is written.
  setup_.System.WriteDir = u"state";
  const std::string file = dir_.File("state/backupserver.dat");
  testsupport::WriteFile(file, "srv.example.org:10024\nb\n2\n");
  EXPECT_TRUE(MigrateLegacyBackupFile(setup_, u"backupserver.dat", host_, port_));
  EXPECT_EQ(host_, u"b");
  EXPECT_EQ(port_, 2);

  EXPECT_EQ(DeleteLegacyBackupFile(setup_, u"backupserver.dat"), 0);
  uint32_t attr = 0;
  EXPECT_NE(FileGetAttrCode(file, attr), 0);
  // Deleting a named file that is already gone reports 2, unlike the empty name above, which gives
  // 0 because there is nothing to delete.
  EXPECT_EQ(DeleteLegacyBackupFile(setup_, u"backupserver.dat"), 2);
}

}  // namespace
