// Whole-program checks of the DTMF commands and the recorder.
//
// DTMF: digits played as sox-made tone pairs into the daemon's capture are
// decoded, logged one by one, and matched against [Radio] DtmfCommands: an
// EXECUTE entry runs its program at once; a CONNECT entry keyed while the
// carrier is up waits for the carrier's end, then moves the link to the
// named server after the short DTMF reconnect pause.
//
// Recorder: received speech becomes an "S" file and the station's own
// transmission an "R" file, 8000-Hz mono 16-bit WAVs in dated
// subdirectories, each handed to the finishing script; a daemon killed in
// the middle of a long transmission leaves a file that still reads.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A script that writes its argument count and then each argument, one per
// line, into dir/<name>; written aside and renamed, so the file appears
// complete.
std::string ArgsScript(const TestDir& dir, const std::string& script, const std::string& out_dir,
                       const std::string& name_expr) {
  fs::create_directories(out_dir);
  return dir.WriteScript(script, "f=\"" + out_dir + "/" + name_expr +
                                     "\"\n"
                                     "{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"$f.tmp\" && "
                                     "mv \"$f.tmp\" \"$f\"\n");
}

// A test with the fake server program started; when the test fails, the
// fake's whole recording is written out before the teardown stops it and
// printed with the other dumps.
class WithFake : public AcceptanceTest {
 protected:
  void SetUp() override {
    AcceptanceTest::SetUp();
    fake_ = &StartFake();
  }
  // Waits until the daemon has logged in on main through its last phase.
  // The fake answers the wait for "RX0" as soon as the line arrives, which
  // can be before its own login answer has sent the networks list; speech
  // sent at that moment would reach the daemon before its login is done.
  void WaitLoggedIn(Daemon& d) {
    fake_->Ok("wait main line 3000 RX0", Ms(5000));
    EXPECT_TRUE(d.WaitLog(Is("Logged in at phase 3"), Ms(3000)));
  }

  void TearDown() override {
    if (HasFailure() && fake_->Running()) {
      const std::string path = Dir().Path("fake.dump");
      fake_->Send("dump " + path);
      AddFailureDump("fake server's recording", [path] { return testsupport::ReadFile(path); });
    }
    AcceptanceTest::TearDown();
  }
  FakeServer* fake_ = nullptr;
};

// ---- DTMF commands ----------------------------------------------------------

// A sox-made DTMF file: 100-ms tones and gaps at -6 dBFS, after 200 ms of
// silence, so that the first tone never meets the start of the stream.
bool MakeDigits(const std::string& path, const std::string& digits) {
  return MakeDtmf(path, digits, -6, Ms(100), Ms(100), Ms(200));
}

// How the fake server answers the station's transmit request while the
// digits of a deferred command are keyed.
struct TxAnswer {
  const char* name;
  const char* policy;  // the fake's "main tx …" setting
  bool approved;       // the transmission runs before the digits are keyed
};
void PrintTo(const TxAnswer& a, std::ostream* os) {
  *os << a.name;
}

class DtmfCommands : public WithFake {
 protected:
  void SetUp() override {
    WithFake::SetUp();
    script_ = ArgsScript(Dir(), "d.sh", Dir().Path("dargs"), "args");
    backup_ = std::to_string(fake_->BackupPort());
  }

  // Starts the daemon with the two commands, on the test's audio, and waits
  // for its login on main.
  Daemon& StartLoggedIn() {
    Config cfg = BaseConfig().ServerPort(fake_->MainPort()).UseAudio();
    cfg.Set("Audio", "InDtmfEnabled", 1)
        .Set("Radio", "DtmfCommands",
             "123:EXEC:" + script_ + ";456:CONNECT:127.0.0.1:" + backup_ + ":NET2")
        .Set("Radio", "DtmfCommandReconnectInterval", 1000);
    Daemon& d = StartDaemon(cfg);
    EXPECT_TRUE(d.Ready());
    EXPECT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(5000)));
    EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(2000))));
    WaitLoggedIn(d);
    // Digits played before the capture stream runs would be lost; on a
    // loaded machine it can open after the login.
    EXPECT_TRUE(d.WaitLog(Is("Audio stream started: CAPT_BACK"), Ms(5000)));
    return d;
  }

  std::string Execute() const { return "123:EXECUTE:" + script_; }
  std::string Connect() const { return "456:CONNECT:127.0.0.1:" + backup_ + ":NET2"; }

  std::string script_;
  std::string backup_;
};

TEST_F(DtmfCommands, ExecuteRunsAtOnceWhileIdle) {
  const std::string wav = Dir().Path("d99123.wav");
  ASSERT_TRUE(MakeDigits(wav, "99123"));
  Daemon& d = StartLoggedIn();
  ASSERT_FALSE(HasFailure());

  // The five digits are logged in order, the tail 123 matches, and the
  // program runs at once with the digits, the configuration and the PID.
  ASSERT_TRUE(PlayAndWait(wav, Ms(5000)));
  const auto detected = d.WaitLog(Is("Detected DTMF command: " + Execute()), Ms(3000));
  ASSERT_TRUE(detected) << "no command detected";
  std::vector<std::string> tones;
  for (const Line& l : d.LogMatching(Re("^DTMF tone: "))) {
    if (l.index < detected->index) tones.push_back(l.text.substr(11));
  }
  EXPECT_EQ(tones, (std::vector<std::string>{"9", "9", "1", "2", "3"}));
  EXPECT_EQ(d.CountLog(Re("^DTMF tone: ")), 5u);
  const std::string args = Dir().Path("dargs/args");
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ::access(args.c_str(), F_OK) == 0; }, Bound(Ms(3000))))
      << "d.sh did not run";
  EXPECT_EQ(ReadLines(args),
            (std::vector<std::string>{"3", "123", d.ConfigPath(), std::to_string(d.Pid())}));
  EXPECT_EQ(d.CountLog(Re("^ERROR: EXEC")), 0u);
  EXPECT_EQ(d.CountLog(Has("DTMF command: 456")), 0u);
}

class DtmfDeferredConnect : public DtmfCommands, public ::testing::WithParamInterface<TxAnswer> {};

TEST_P(DtmfDeferredConnect, WaitsForTheCarriersEndThenLogsInOnTheNamedServer) {
  FakeServer& fake = *fake_;
  const std::string wav = Dir().Path("d456.wav");
  ASSERT_TRUE(MakeDigits(wav, "456"));
  fake.Ok(std::string("main tx ") + GetParam().policy);
  Daemon& d = StartLoggedIn();
  ASSERT_FALSE(HasFailure());

  // With the carrier up, the server switch is only noted.
  Markers().Create("cos");
  const auto carrier_on = d.WaitLog(Is("Carrier ON"), Ms(2000));
  ASSERT_TRUE(carrier_on);
  if (GetParam().approved) {
    ASSERT_TRUE(d.WaitLog(Is("TX is approved and started"), Ms(2000), carrier_on->index));
  }
  ASSERT_TRUE(PlayAndWait(wav, Ms(5000)));
  const auto deferred =
      d.WaitLog(Is("Deffered DTMF command: " + Connect()), Ms(3000), carrier_on->index);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(d.CountLog(Has("Execute deffered DTMF command: ")), 0u);
  EXPECT_EQ(Markers().Count("conn", MarkerEvent::Deleted), 0u)
      << "the link dropped before the carrier ended";

  // The carrier's end runs it (after the courtesy sound when the
  // transmission was approved): the link drops, and after the DTMF pause
  // the daemon logs in on the named server with the named network.
  const TimePoint cos_off = Clock::now();
  Markers().Delete("cos");
  const auto carrier_off = d.WaitLog(Is("Carrier OFF"), Ms(2000), deferred->index);
  ASSERT_TRUE(carrier_off);
  if (!GetParam().approved) {
    EXPECT_TRUE(d.WaitLog(Is("TX request is discarded"), Ms(1000), carrier_off->index));
  }
  ASSERT_TRUE(
      d.WaitLog(Is("Execute deffered DTMF command: " + Connect()), Ms(3000), carrier_off->index));
  // The pause counts from the link's close as the server sees it. The
  // CONNECT line goes off before the close (the daemon lowers it, then its
  // protocol thread closes), so it would credit the pause with that delay;
  // the fake's stamp of the close comes after it, and the fake wakes at
  // once to stamp it. Both stamps are the fake's whole milliseconds, so the
  // login's truncated stamp loses nothing against the close's.
  const auto dropped = Markers().WaitDeleted("conn", Within(Ms(3000)), cos_off);
  ASSERT_TRUE(dropped);
  const std::string closed = fake.Ok("wait main closed 3000", Ms(5000));
  const auto closed_at = FieldTime(closed, "at");
  ASSERT_TRUE(closed_at) << closed;
  const std::string conn = fake.Ok("wait backup connection 5000", Ms(7000));
  const auto conn_at = FieldTime(conn, "at");
  ASSERT_TRUE(conn_at) << conn;
  EXPECT_LT(*closed_at, *conn_at) << "the old link was still open at the next connection";
  const std::string login = fake.Ok("wait backup prefix 5000 CT:", Ms(7000));
  const auto login_at = FieldTime(login, "at");
  ASSERT_TRUE(login_at) << login;
  const int64_t after_ms = ToMonotonicMs(*login_at) - ToMonotonicMs(*closed_at);
  EXPECT_GE(after_ms, 1000);
  EXPECT_LT(after_ms, Bound(Ms(2500)).count());
  EXPECT_NE(login.find("<NT>NET2</NT>"), std::string::npos) << login;
  EXPECT_TRUE(d.WaitLog(Is("Reconnect pause (ms): 1000"), Ms(0), carrier_off->index));
  const auto connecting = d.WaitLog(Is("Connecting to ZUV Server: 127.0.0.1:" + backup_ + " ..."),
                                    Ms(2000), carrier_off->index);
  ASSERT_TRUE(connecting);
  EXPECT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(2000), connecting->index));
  // It ran once.
  EXPECT_EQ(d.CountLog(Has("Execute deffered DTMF command: ")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tx, DtmfDeferredConnect,
                         ::testing::Values(TxAnswer{"Approved", "approve 200", true},
                                           TxAnswer{"Unanswered", "ignore", false}),
                         [](const ::testing::TestParamInfo<TxAnswer>& info) {
                           return std::string(info.param.name);
                         });

// ---- Recorder ---------------------------------------------------------------

class Recorder : public WithFake {
 protected:
  // The base with the recorder on, into <dir>/rec, its script rec.sh
  // writing each call's arguments to <dir>/recargs/<file name>.
  Config RecorderConfig() {
    const std::string script = ArgsScript(Dir(), "rec.sh", ArgsDir(), "$(basename \"$1\")");
    Config cfg = BaseConfig().ServerPort(fake_->MainPort());
    cfg.Set("Recorder", "Enabled", 1)
        .Set("Recorder", "Dir", RecDir())
        .Set("Recorder", "FileNameFormat", "LONG")
        .Set("Recorder", "Script", script);
    return cfg;
  }
  std::string RecDir() { return Dir().Path("rec"); }
  std::string ArgsDir() { return Dir().Path("recargs"); }

  // What soxi says of the file with one flag ("-r", "-c", "-b", "-D").
  std::string Soxi(const std::string& flag, const std::string& path) {
    Process& p = Spawn({"soxi", flag, path});
    const auto exit = p.WaitExit(Within(Ms(10000)));
    if (!exit || !exit->exited || exit->code != 0) return "soxi failed: " + p.RawErr();
    const auto lines = p.Lines();
    return lines.empty() ? std::string() : lines.front().text;
  }

  // Checks a recording's name and place: rec/<yyyy>/<mm>/<dd>/<stamp><suffix>.wav,
  // the stamp 17 digits of the same date and within a minute of now (UTC).
  void ExpectPlace(const std::string& path, char suffix) {
    const std::string prefix = RecDir() + "/";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    const std::string rest = path.substr(prefix.size());
    // yyyy/mm/dd/ + 17 digits + suffix + ".wav"
    ASSERT_EQ(rest.size(), 11u + 17u + 1u + 4u) << path;
    const auto digits = [&](size_t from, size_t n) {
      return std::all_of(rest.begin() + from, rest.begin() + from + n,
                         [](char c) { return c >= '0' && c <= '9'; });
    };
    ASSERT_TRUE(digits(0, 4) && rest[4] == '/' && digits(5, 2) && rest[7] == '/' && digits(8, 2) &&
                rest[10] == '/' && digits(11, 17))
        << path;
    EXPECT_EQ(rest.substr(28), std::string(1, suffix) + ".wav") << path;
    const std::string stamp = rest.substr(11, 17);
    EXPECT_EQ(rest.substr(0, 4) + rest.substr(5, 2) + rest.substr(8, 2), stamp.substr(0, 8))
        << path;
    std::tm t{};
    t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(stamp.substr(6, 2));
    t.tm_hour = std::stoi(stamp.substr(8, 2));
    t.tm_min = std::stoi(stamp.substr(10, 2));
    t.tm_sec = std::stoi(stamp.substr(12, 2));
    const double age = std::difftime(std::time(nullptr), ::timegm(&t));
    EXPECT_GE(age, -2) << path;
    EXPECT_LE(age, 60) << path;
  }

  void ExpectFormat(const std::string& path) {
    EXPECT_EQ(Soxi("-r", path), "8000") << path;
    EXPECT_EQ(Soxi("-c", path), "1") << path;
    EXPECT_EQ(Soxi("-b", path), "16") << path;
  }

  // The arguments rec.sh got for the file (count first), once they are there.
  std::vector<std::string> ScriptArgs(const std::string& path) {
    const std::string file = ArgsDir() + "/" + fs::path(path).filename().string();
    if (!testsupport::WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0; },
                                Bound(Ms(3000)))) {
      return {};
    }
    return ReadLines(file);
  }
};

TEST_F(Recorder, ReceivedSpeechMakesAnSFileAndOwnTransmissionAnRFile) {
  FakeServer& fake = *fake_;
  const std::string tone = Dir().Path("t700.wav");
  ASSERT_TRUE(MakeTone(tone, 700, Ms(6000), -10));
  fake.Ok("main tx approve 200");
  Daemon& d = StartDaemon(RecorderConfig().UseAudio());
  ASSERT_TRUE(d.Ready());
  ASSERT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(5000)));
  WaitLoggedIn(d);
  ASSERT_FALSE(HasFailure());

  // Received: one second of speech, then the end marker.
  fake.Ok("main speech 5 1000 -10 1 end");
  const auto written_s = d.WaitLog(Re("^RECORDER: file is written: "), Ms(5000));
  ASSERT_TRUE(written_s);
  const std::string s_path =
      written_s->text.substr(std::string("RECORDER: file is written: ").size());
  ExpectPlace(s_path, 'S');
  ExpectFormat(s_path);
  const std::string seconds = Soxi("-D", s_path);
  EXPECT_NEAR(std::atof(seconds.c_str()), 1.0, 0.05) << seconds;
  const std::vector<std::string> s_args = ScriptArgs(s_path);
  ASSERT_EQ(s_args.size(), 12u) << "rec.sh did not run with 11 arguments";
  EXPECT_EQ(s_args[0], "11");
  EXPECT_EQ(s_args[1], s_path);
  EXPECT_EQ(s_args[2], "S");
  EXPECT_NEAR(std::atoi(s_args[9].c_str()), 1000, 40) << s_args[9];
  EXPECT_EQ(s_args[10], d.ConfigPath());
  EXPECT_EQ(s_args[11], std::to_string(d.Pid()));
  // The roger sound that follows ends before the station transmits.
  ASSERT_TRUE(Markers().WaitDeleted("ptt", Within(Ms(4000))));

  // Own: the carrier over a tone, approved by the server, for two seconds.
  Process& player = Play(tone);
  Markers().Create("cos");
  ASSERT_TRUE(d.WaitLog(Is("TX is approved and started"), Ms(3000), written_s->index));
  ASSERT_TRUE(Markers().WaitCreated("light", Within(Ms(1000))));
  EXPECT_TRUE(d.NoLog(Re("^ERROR: RECORDER"), Clock::now() + Ms(2000)));
  Markers().Delete("cos");
  const auto written_r =
      d.WaitLog(Re("^RECORDER: file is written: .*R\\.wav$"), Ms(5000), written_s->index + 1);
  ASSERT_TRUE(written_r);
  const std::string r_path =
      written_r->text.substr(std::string("RECORDER: file is written: ").size());
  ExpectPlace(r_path, 'R');
  ExpectFormat(r_path);
  const std::vector<std::string> r_args = ScriptArgs(r_path);
  ASSERT_EQ(r_args.size(), 12u);
  EXPECT_EQ(r_args[2], "R");
  player.Stop();
  EXPECT_EQ(d.CountLog(Re("^ERROR: RECORDER")), 0u);
}

TEST_F(Recorder, KillDuringALongBurstLeavesAReadableFile) {
  FakeServer& fake = *fake_;
  Daemon& d = StartDaemon(RecorderConfig());
  ASSERT_TRUE(d.Ready());
  ASSERT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(5000)));
  WaitLoggedIn(d);
  ASSERT_FALSE(HasFailure());

  const std::string burst = fake.Ok("main speech 50 1000 -10 1 end");
  const auto first = FieldTime(burst, "first");
  ASSERT_TRUE(first) << burst;
  ASSERT_TRUE(Markers().WaitCreated("ptt", Within(Ms(1000))));
  // Five seconds of the burst go by without a fault, then the kill.
  EXPECT_TRUE(d.NoLog(Re("^ERROR: RECORDER"), *first + Ms(5000)));
  const auto killed = d.Terminate(SIGKILL, Ms(2000));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(RecDir())) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  ExpectPlace(files[0], 'S');
  const std::vector<int16_t> samples = ReadAudio(files[0], 8000);
  EXPECT_GE(samples.size(), 2.9 * 8000) << files[0] << ": " << samples.size() << " samples";
  // What is there is the burst's tone.
  if (samples.size() > 8000) {
    EXPECT_NEAR(ZeroCrossingHz(samples.data() + 4000, 4000, 8000), 1000, 10);
  }
}

}  // namespace
}  // namespace acceptance
