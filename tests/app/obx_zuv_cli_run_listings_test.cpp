// The start-up listings: the configuration listing of a loaded file against
// a golden file written from the wanted texts (stamps matched by pattern and
// checked against the clock), its conditional lines and manager checks, and
// the radio check's failure lines, with devices left alone (fake serial
// ports, fake hidraw, a pty standing in for hidraw, marker files).
#include "app/obx_zuv_cli_run_listings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/time/obx_datetime.h"
#include "tests/support/fake_hidraw/fake_hidraw.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/pty_hidraw.h"
#include "tests/support/test_support.h"

namespace {

// Settings fields and paths are UTF-16 strings here while the test support code works in byte
// strings, so text crosses over through this helper; the input must be UTF-8.
std::u16string Wide(const std::string& s) {
  return Utf8ToUnicodeIconv(s);
}

// Replaces each occurrence from left to right. The search resumes after the inserted text, so a
// replacement that itself contains the searched text is not expanded again and the loop still
// ends. The searched text must not be empty, since an empty string is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a dangling link counts as existing. A failure of any
  // kind, not just a missing name, reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// What a writer puts into a fresh file; every line must be flushed by the
// writer itself (the bytes are read before the file is closed).
std::string Written(const std::function<void(TTextFile&)>& write) {
  testsupport::TempDir dir;
  const std::string name = dir.File("out.txt");
  TTextFile file;
  // The expectations here are non-fatal because the fatal ASSERT forms of gtest need a function
  // returning void, and this one returns the text.
  EXPECT_EQ(RewriteTextFileNamedCode(file, name), 0);
  write(file);
  // Read before the close on purpose: output still held in a buffer would be missing from this
  // copy and would fail the caller's comparison.
  const std::string text = testsupport::ReadFile(name);
  EXPECT_EQ(CloseTextFileCode(file), 0);
  return text;
}

// The line begins with "YYYY-MM-DD hh:mm:ss.zzz: ".
bool IsStamped(const std::string& line) {
  // Each 'd' stands for one digit and every other character for itself, 25 characters in all: 23
  // of stamp, then a colon and a space. Only the shape is tested, so a month of 99 would pass; the
  // range check in Configuration is what ties the stamp to the clock.
  const std::string form = "dddd-dd-dd dd:dd:dd.ddd: ";
  // Guards the indexing below, and lets short or empty lines count as unstamped.
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// A listing written now: its stamps replaced by "@STAMP@" after checking
// that each is a time between the call's start and end.
struct Listing {
  bool Result = false;
  std::string Text;
};

// Runs ShowConfiguration into a temporary file and returns its result with the normalised text.
// The warnings are taken by non-const reference because the call empties them, which the tests
// check afterwards. Lines without a stamp, such as the warnings, are kept unchanged.
Listing Configuration(const TZUVSetupData& settings, TSetupWarningsArray& warnings,
                      TAnsiUnicodeConverter* converter = nullptr) {
  Listing out;
  // The two clock readings bracket the call, so they have to stay directly around it. They are
  // formatted like the stamps to allow a plain string comparison.
  const std::string before = UnicodeToUtf8Iconv(DateTimeToTextU(Now()));
  const std::string raw = Written(
      [&](TTextFile& f) { out.Result = ShowConfiguration(f, converter, settings, warnings); });
  const std::string after = UnicodeToUtf8Iconv(DateTimeToTextU(Now()));
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    // A last line without a newline is taken up to the end of the text. For "ab" at position 0,
    // end becomes 1, the piece is both characters, and the next position is 2, which stops the
    // loop.
    if (end == std::string::npos) end = raw.size() - 1;
    std::string line = raw.substr(pos, end + 1 - pos);
    if (IsStamped(line)) {
      // The fixed-width form sorts as the time does.
      const std::string stamp = line.substr(0, 23);
      EXPECT_LE(before, stamp) << line;
      EXPECT_LE(stamp, after) << line;
      // Skips the 23 characters of stamp and the two of ": ", then puts the same separator back
      // after the placeholder.
      line = "@STAMP@: " + line.substr(25);
    }
    out.Text += line;
    pos = end + 1;
  }
  return out;
}

TEST(ShowConfiguration, LoadedFileMatchesGolden) {
  testsupport::TempDir dir;
  const std::string cfg = dir.File("zuv.cfg");
  testsupport::WriteFile(cfg,
                         "[Auth]\n"
                         "CharsetName=UTF-8\n"
                         "[Audio]\n"
                         "InDevice=ALSA:zuv null\n"
                         "InSampleRate=44099\n"
                         "InQuality=medium\n"
                         "InFactor=3\n"
                         "InGainK=1.5\n"
                         "InPreCapturedTime=400\n"
                         "InAGCEnabled=1\n"
                         "InAGCLevel=80\n"
                         "InAGCMaxGain=12.3\n"
                         "InHpfEnabled=1\n"
                         "InHpfFreq=350\n"
                         "InHpfOrder=10\n"
                         "InHpfGainK=0.5\n"
                         "InDtmfEnabled=yes\n"
                         "OutDevice=ALSA:default\n"
                         "OutSampleRate=8000\n"
                         "OutQuality=LOW\n"
                         "OutFactor=9\n"
                         "OutAGCEnabled=0\n"
                         "OutAGCLevel=70\n"
                         "OutHpfEnabled=1\n"
                         "OutHpfFreq=900\n"
                         "OutHpfOrder=-1\n"
                         "OutHpfGainK=1000\n"
                         "[Radio]\n"
                         "IdNoSoundListFileName=nosound.txt\n"
                         "[Server]\n"
                         "RxTxHookScript=hooks/./rxtx.sh\n"
                         "VisibleStatus=NA\n"
                         "[Message]\n"
                         "PrivateAutoResponse=Away for now\n"
                         "MessageHookScript=/usr/local/bin/msg.sh\n");
  TZUVSetupData settings;
  TSetupWarningsArray warnings;
  LoadConfig(Wide(cfg), settings, u"/", Wide(dir.path()), 0, warnings);
  // Added after loading, so that the array holds at least one entry whatever the loader itself
  // reported.
  warnings.push_back(u"a warning of the start-up checks");
  const Listing first = Configuration(settings, warnings);
  EXPECT_TRUE(first.Result);
  const std::string golden =
      testsupport::ReadFile(testsupport::TestSourceDir() + "/app/golden/configuration.txt");
  // The temporary directory differs on each run, so the golden file carries @DIR@ wherever its
  // path is expected.
  EXPECT_EQ(first.Text, Replace(golden, "@DIR@", dir.path()));
  // The warnings are shown once.
  EXPECT_TRUE(warnings.empty());
  const Listing second = Configuration(settings, warnings);
  EXPECT_TRUE(second.Result);
  // The array is now empty, so the expected text is the golden file from its first stamped line
  // onwards; this relies on the warnings standing ahead of all stamped lines there.
  EXPECT_EQ(second.Text, Replace(golden.substr(golden.find("@STAMP@")), "@DIR@", dir.path()));
}

// The full listing of default-constructed settings, with the stamps already replaced. Several
// tests compare against it exactly, so a changed default or a new unconditional line has to be
// entered here.
const char kDefaults[] =
    "@STAMP@: Visible status: AVAILABLE\n"
    "@STAMP@: Input audio device name: \"\"\n"
    "@STAMP@: Input audio sample rate (Hz): 44100\n"
    "@STAMP@: Input audio sample rate conversion (44100->8000) quality: SUPER\n"
    "@STAMP@: Input audio factor: 2\n"
    "@STAMP@: Input audio AGC enabled: No\n"
    "@STAMP@: Input audio HPF enabled: No\n"
    "@STAMP@: Input DTMF decoder enabled: No\n"
    "@STAMP@: Output audio device name: \"\"\n"
    "@STAMP@: Output audio sample rate (Hz): 44100\n"
    "@STAMP@: Output audio sample rate conversion (8000->44100) quality: SUPER\n"
    "@STAMP@: Output audio factor: 2\n"
    "@STAMP@: Output audio AGC enabled: No\n"
    "@STAMP@: Output audio HPF enabled: No\n";

TEST(ShowConfiguration, DefaultsWriteOnlyTheUnconditionalLines) {
  TZUVSetupData settings;
  TSetupWarningsArray none;
  const Listing listing = Configuration(settings, none);
  EXPECT_TRUE(listing.Result);
  EXPECT_EQ(listing.Text, kDefaults);
  // Gain exactly 1, no precaptured time (0 as well as not given), 8000 Hz
  // both ways: none of their lines.
  settings.Audio.InPreCapturedTime = 0;
  settings.Audio.InSampleRate = 8000;
  settings.Audio.OutSampleRate = 8000;
  const Listing at8000 = Configuration(settings, none);
  // This also rewrites the rates inside the conversion lines: "44100->8000" becomes "8000->8000".
  // The two removals below search for that rewritten form and so must come after this step.
  std::string expected = Replace(kDefaults, "44100", "8000");
  expected = Replace(
      expected, "@STAMP@: Input audio sample rate conversion (8000->8000) quality: SUPER\n", "");
  expected = Replace(
      expected, "@STAMP@: Output audio sample rate conversion (8000->8000) quality: SUPER\n", "");
  EXPECT_EQ(at8000.Text, expected);
}

TEST(ShowConfiguration, ManagerChecksEndTheListing) {
  // The second row has both an empty address and port 0 but expects only the address error, which
  // fixes the order of the two checks. Zero and negative ports are both refused.
  const struct {
    TZUVDynamicPasswordMode mode;
    const char16_t* address;
    int32_t port;
    bool result;
    // For a failing row this is the only stamped line expected, so the error has to end the
    // listing. The row that succeeds is compared with kDefaults instead.
    const char* first;  // the first stamped line
  } cases[] = {
      {dpm_YES, u"", 10025, false, "@STAMP@: Error: ZUVSystemManager address is empty\n"},
      {dpm_SOFT, u"", 0, false, "@STAMP@: Error: ZUVSystemManager address is empty\n"},
      {dpm_YES, u"mgr.example", 0, false, "@STAMP@: Error: ZUVSystemManager port is invalid\n"},
      {dpm_SOFT, u"mgr.example", -5, false, "@STAMP@: Error: ZUVSystemManager port is invalid\n"},
      // Without dynamic passwords the manager is not used.
      {dpm_NO, u"", 0, true, "@STAMP@: Visible status: AVAILABLE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.port));
    TZUVSetupData settings;
    settings.Manager.DynamicPasswordMode = c.mode;
    settings.Manager.ManagerAddress = c.address;
    settings.Manager.ManagerPort = c.port;
    TSetupWarningsArray warnings{u"one"};
    const Listing listing = Configuration(settings, warnings);
    EXPECT_EQ(listing.Result, c.result);
    // The warnings come first whatever follows.
    EXPECT_EQ(listing.Text, std::string("WARNING: one\n") +
                                (c.result ? std::string(kDefaults) : std::string(c.first)));
    // Holds for the failing rows too: the warnings are used up even when the call returns false.
    EXPECT_TRUE(warnings.empty());
  }
}

// The same two characters are written in two charsets. U+0416 is D0 96 in UTF-8 and the single
// byte C6 in CP1251; U+00E9 has no place in CP1251 and comes out as a question mark.
TEST(ShowConfiguration, LinesPassTheConverter) {
  TZUVSetupData settings;
  settings.Message.PrivateAutoResponse = u"Caf\u00E9 \u0416";
  TSetupWarningsArray warnings{u"\u0416"};
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  const std::string in_utf8 = Configuration(settings, warnings, &utf8).Text;
  EXPECT_EQ(
      in_utf8.substr(0, in_utf8.find("@STAMP@: Visible")),
      "WARNING: \xD0\x96\n@STAMP@: Private messages auto response: \"Caf\xC3\xA9 \xD0\x96\"\n");
  TAnsiUnicodeConverter cp1251;
  cp1251.SetCharset(u"CP1251");
  // The first call emptied the warnings, so this listing starts directly with the auto response
  // line.
  const std::string in_cp1251 = Configuration(settings, warnings, &cp1251).Text;
  EXPECT_EQ(in_cp1251.substr(0, in_cp1251.find("@STAMP@: Visible")),
            "@STAMP@: Private messages auto response: \"Caf? \xC6\"\n");
}

// ---- The radio check.

const std::string kPort = "/fake/ttyS0";
// Both paths are spelled out again inside the signal strings of the tests, so a change here must
// be made there as well.
const std::string kHid = "/fake/hidraw0";

// Gives each test its own fakes and default settings. A test fills in the radio signals, calls
// Check, and can then confirm that neither fake recorded an event.
class RadioCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    serial.AddPort(kPort);
    hid.AddDevice(kHid);
  }
  // The text is returned as written, without stamp handling, because the lines of the radio check
  // are compared literally.
  Listing Check() {
    Listing out;
    out.Text =
        Written([&](TTextFile& f) { out.Result = CheckRadioConfiguration(f, nullptr, settings); });
    return out;
  }
  // Not one call reached a device.
  void ExpectDevicesUntouched() {
    EXPECT_TRUE(serial.Events().empty());
    EXPECT_TRUE(hid.Events().empty());
  }

  fakeserial::FakeSerial serial;
  fakehidraw::FakeHidraw hid;
  TZUVSetupData settings;
};

// The STATIC value packs six entries separated by semicolons, one of them just a space. Since the
// whole output is compared, the order and number of the error lines count as much as their
// wording.
TEST_F(RadioCheck, EveryFailureFormMatchesGolden) {
  settings.Radio.PTT = u"COM:/fake/ttyS0:CTS";
  settings.Radio.COS = u"SINUS";
  settings.Radio.LIGHT = u"COM:/fake/ttyS0:RTS";
  settings.Radio.CONNECT = u"COM:/fake/ttyS0:rts:i";
  settings.Radio.STATIC =
      u"FILE:/nowhere/a; ;CM108:/fake/hidraw0:GPIO9;COM:/fake/ttyS0:RTS;VOX:1;FILE:/nowhere/b";
  const Listing listing = Check();
  EXPECT_FALSE(listing.Result);
  EXPECT_EQ(listing.Text,
            testsupport::ReadFile(testsupport::TestSourceDir() + "/app/golden/radio_check.txt"));
  ExpectDevicesUntouched();
}

// The accepted rows name paths such as /nowhere/ptt, so passing the check does not depend on the
// file being there.
TEST_F(RadioCheck, EachKindOfFailureAloneMakesItFalse) {
  const struct {
    const char16_t* ptt;
    const char16_t* statics;
    bool result;
    const char* text;
  } cases[] = {
      {u"", u"", true, ""},
      {u"FILE:/nowhere/ptt", u"FILE:/nowhere/s1;COM:/fake/ttyS0:DTR;CM108:/fake/hidraw0:GPIO1",
       true, ""},
      {u"SINUS:1000:0.5", u"", true, ""},
      {u"COM:/fake/ttyS0", u"", false,
       "ERROR: PTT: {2}: Invalid radio interface configuration: \"COM:/fake/ttyS0\"\n"},
      {u"SINUS:abc", u"", false,
       "ERROR: PTT: {1}: WRITE: wire \"SINUS:abc::NORMAL\": "
       "Invalid frequency or amplitude\n"},
      // Three entries, the second refused: exactly one line, numbered 2.
      {u"", u"FILE:/nowhere/s1;COM:/fake/ttyS0:RING;FILE:/nowhere/s3", false,
       "ERROR: STATIC[2]: WRITE: wire \"COM:/fake/ttyS0:RING:NORMAL\": "
       "Invalid access to wire on the device\n"},
      // A spec error alone still fails the check.
      {u"", u"CTRL", false,
       "ERROR: STATIC: {2}: Interface type CTRL not allowed for signal STATIC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UnicodeToUtf8Iconv(std::u16string(c.ptt) + u" / " + c.statics));
    // Both signals are assigned on every round, so nothing carries over from the previous row; the
    // other signals keep their defaults.
    settings.Radio.PTT = c.ptt;
    settings.Radio.STATIC = c.statics;
    const Listing listing = Check();
    EXPECT_EQ(listing.Result, c.result);
    EXPECT_EQ(listing.Text, c.text);
  }
  // The fakes live for the whole test, so one look after the loop covers every row.
  ExpectDevicesUntouched();
}

// Works without the fixture and its fakes: the marker paths lie in a real temporary directory and
// the hidraw path leads to a pty, so a side effect would show up as a file or as bytes.
TEST(RadioCheckDevices, NothingIsCreatedOpenedOrWritten) {
  testsupport::TempDir dir;
  // Declared after the directory, and therefore destroyed before it, because its link lies inside.
  testsupport::PtyHidraw pty(dir.File("hidraw0"));
  const std::u16string link = Wide(pty.LinkPath());
  TZUVSetupData settings;
  // An inverted FILE output would create its marker at open, a CM108 PTT
  // would write its GPIO report.
  settings.Radio.PTT = Wide("FILE:" + dir.File("ptt") + ":x:INVERTED");
  settings.Radio.COS = u"CM108:" + link + u":VOLDN";
  settings.Radio.LIGHT = u"CM108:" + link + u":GPIO3:INVERTED";
  settings.Radio.STATIC = Wide("FILE:" + dir.File("static") + ":x:i");
  bool result = false;
  EXPECT_EQ(Written([&](TTextFile& f) { result = CheckRadioConfiguration(f, nullptr, settings); }),
            "");
  // Without this the absent files would prove little, as refused settings would leave no trace
  // either.
  EXPECT_TRUE(result);
  EXPECT_FALSE(Exists(dir.File("ptt")));
  EXPECT_FALSE(Exists(dir.File("static")));
  // A write reaches the master before the writer's call returns.
  EXPECT_TRUE(pty.DrainOutput().empty());
}

}  // namespace
