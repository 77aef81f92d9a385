/*
 * Pins down how path settings become full paths, where log and pid files land by default, and what
 * a fresh setup record holds. The tests go from the plain resolver through the setting functions
 * to the default names taken from a parameter record, and compare results as UTF-8 text. The last
 * test checks that warnings keep the order they were added in and reads the defaults of an
 * untouched record.
 */
#include "config/types/obx_zuv_setup_types.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

TEST(ZuvSetupPaths, ResolveRelativePath) {
  struct Case {
    const char16_t* path;
    const char16_t* base;
    const char16_t* want;
  };
  // Under an absolute base, surplus ".." steps stop at the root: "../../../x" in "/opt" gives
  // "/x". A trailing slash on the path survives, while doubled slashes and "." parts of a relative
  // path are removed.
  const Case cases[] = {
      // Absolute paths are taken as they are.
      {u"/tmp/x.pid", u"/opt/zuv", u"/tmp/x.pid"},
      {u"/tmp/../x//y", u"/opt", u"/tmp/../x//y"},
      {u"x.log", u"/opt/zuv", u"/opt/zuv/x.log"},
      {u"x.log", u"/opt/zuv/", u"/opt/zuv/x.log"},
      {u"./a//b/./c", u"/opt/zuv", u"/opt/zuv/a/b/c"},
      {u"../log/x", u"/opt/zuv/", u"/opt/log/x"},
      {u"../../../x", u"/opt", u"/x"},
      {u"..", u"/opt/zuv", u"/opt"},
      {u"dir/", u"/opt", u"/opt/dir/"},
      {u"", u"/opt/zuv", u"/opt/zuv/"},
      {u"x", u"", u"/x"},
      {u"x", u"//opt///zuv//", u"/opt/zuv/x"},
      {u"\u00e4/\u00f6.log", u"/opt", u"/opt/\u00e4/\u00f6.log"},
      // A relative base stays relative; ".." that leads out of it stays.
      {u"x", u"rel/base", u"rel/base/x"},
      {u"../../x", u"rel", u"../x"},
      {u"..", u"rel", u"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(ResolveRelativePath(c.path, c.base)), Utf8(c.want))
        << Utf8(c.path) << " in " << Utf8(c.base);
  }
}

TEST(ZuvSetupPaths, FileSettings) {
  EXPECT_EQ(Utf8(ResolveFileSetting(u"  x.log ", u"d.log", u"/b")), "/b/x.log");
  EXPECT_EQ(Utf8(ResolveFileSetting(u" ", u"d.log", u"/b")), "/b/d.log");
  EXPECT_EQ(Utf8(ResolveFileSetting(u"/var/log/z.log", u"d.log", u"/b")), "/var/log/z.log");

  EXPECT_EQ(Utf8(ResolveFileSettingIn(u"x.pid", u"d.pid", u"/var/run/", u"/b")), "/var/run/x.pid");
  // A slash in the value sends it to the base directory instead of /var/run/. That is why
  // "./x.pid" ends as /b/x.pid although the bare name x.pid ends in /var/run/.
  EXPECT_EQ(Utf8(ResolveFileSettingIn(u"run/x.pid", u"d.pid", u"/var/run/", u"/b")),
            "/b/run/x.pid");
  EXPECT_EQ(Utf8(ResolveFileSettingIn(u"./x.pid", u"d.pid", u"/var/run/", u"/b")), "/b/x.pid");
  EXPECT_EQ(Utf8(ResolveFileSettingIn(u"/tmp/x.pid", u"d.pid", u"/var/run/", u"/b")), "/tmp/x.pid");
  EXPECT_EQ(Utf8(ResolveFileSettingIn(u"", u"d.pid", u"/var/run/", u"/b")), "/var/run/d.pid");
}

TEST(ZuvSetupPaths, LogAndPidFileDefaults) {
  struct Case {
    const char16_t* value;
    const char* log;
    const char* pid;
  };
  // The same value goes into both settings, so each row shows where the rules part: "x.pid" lands
  // in the base directory as a log file but in /var/run as a pid file.
  const Case cases[] = {
      {u"", "/opt/zuv/zuvclient.log", "/var/run/zuvclient.pid"},
      {u"x.pid", "/opt/zuv/x.pid", "/var/run/x.pid"},
      {u"run/x.pid", "/opt/zuv/run/x.pid", "/opt/zuv/run/x.pid"},
      {u"/tmp/x.pid", "/tmp/x.pid", "/tmp/x.pid"},
  };
  for (const Case& c : cases) {
    TZUVSystemParameters s;
    s.BaseDir = u"/opt/zuv";
    s.LogFile = c.value;
    s.PidFile = c.value;
    EXPECT_EQ(Utf8(DefaultLogFileName(s)), c.log) << Utf8(c.value);
    EXPECT_EQ(Utf8(DefaultPidFileName(s)), c.pid) << Utf8(c.value);
  }
}

TEST(ZuvSetupRecord, WarningsAndCommandDefaults) {
  TSetupWarningsArray w;
  AddSetupWarning(w, u"first");
  AddSetupWarning(w, u"second");
  // An ASSERT, because the lines below index both entries and must not run on a shorter array.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], u"first");
  EXPECT_EQ(w[1], u"second");

  const TZUVSetupData data;
  EXPECT_EQ(data.Command.CommandLogLevel, 0);
  EXPECT_EQ(data.Command.CommandTimeout1, 1);
  EXPECT_EQ(data.Command.CommandTimeout2, 2);
  EXPECT_EQ(data.Command.AmplitudePort, 10020);
  EXPECT_EQ(data.Command.CommandPort, 10022);
  EXPECT_EQ(data.Command.CommandListenIPVersion, ipver_46);
  EXPECT_EQ(data.Command.AmplitudeListenIPVersion, ipver_46);
  EXPECT_TRUE(data.Command.CommandConnectPreferIPv4);
  EXPECT_FALSE(data.Command.CommandConnectOnlyPrefered);
  EXPECT_FALSE(data.Command.CommandEnabled);
  EXPECT_FALSE(data.Command.AmplitudeEnabled);
  EXPECT_FALSE(data.Command.IPv6Available);
  EXPECT_EQ(data.ServerConn.ServerPort, -1);
}

}  // namespace
