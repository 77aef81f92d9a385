// The link to the server from the outside: how the daemon lets go of the
// transmitter when a burst of network speech is cut off (a stop signal, the
// server closing, resetting, sending what it may not, or going silent), how
// long it pauses before it connects again, and how it chooses between its
// main and backup servers when logins are refused, when the main server
// comes back, and when it stops accepting connections.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

// How the gaps are measured. The daemon counts its pauses and its activity
// time-out on a tick of whole milliseconds of CLOCK_MONOTONIC, the clock the
// harness and the fake's stamps share, and stamps what a pass of its engine
// does with the tick the pass began with. A pause started at tick p ends at
// tick p + 3000, and p is no earlier than the millisecond in which the loss
// was caused, or the one before when the pass that took the loss up had
// begun just before it: so a reconnect, which the fake stamps in whole
// milliseconds of that clock, comes at least the pause less one tick after
// the millisecond of the cause. Upper bounds are held against the latest
// moment the loss may have been seen instead.

// The reconnect pause the base configuration sets (ServerReconnectInterval),
// the activity time-out these scenarios set ([Internet] ActivityTimeout, its
// shortest), and the pace of the fake's speech packets.
constexpr int64_t kPauseMs = 3000;
constexpr int64_t kActivityTimeoutMs = 3000;
constexpr int64_t kPacketMs = 200;
// One tick of the daemon's clock.
constexpr int64_t kTickMs = 1;
// The upper bound of a reconnect after a loss: the pause and the engine's
// start of the next attempt.
constexpr Ms kReconnectBound{3600};

// A millisecond field of a fake's answer ("at=", "last="); -1 when absent.
int64_t MsField(const std::string& answer, const std::string& key) {
  const auto v = Field(answer, key);
  return v && !v->empty() && v->find_first_not_of("0123456789") == std::string::npos
             ? std::stoll(*v)
             : -1;
}

std::string ConnectingTo(int port) {
  return "Connecting to ZUV Server: 127.0.0.1:" + std::to_string(port) + " ...";
}

// The backup-server file as the daemon writes it: the header, then one
// entry naming backup_port as the backup of main_port on the loopback host.
void WriteBackupServerFile(const std::string& path, int main_port, int backup_port) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n"
    << "127.0.0.1|" << main_port << "|127.0.0.1|" << backup_port << "|20240101120000\n";
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

class LinkTest : public AcceptanceTest {
 protected:
  // The fake with its recording attached to a failure's output.
  // A login the daemon made: the fake's answer to the wait for its
  // connection, and the first log line after the daemon logged it.
  struct Login {
    std::string connection;
    size_t next_line = 0;
  };

  // Waits until the daemon logs in on the server: the fake's next connection
  // there (unless connection_seen) and its "RX0", then the daemon's own line
  // for it at or after log line from. The log may trail what the daemon
  // does by a little, so the log is searched from there on rather than from
  // its length at some moment.
  std::optional<Login> WaitLogin(FakeServer& fake, Daemon& d, const std::string& side, Ms bound,
                                 size_t from = 0, bool connection_seen = false) {
    Login login;
    if (!connection_seen) {
      const auto conn =
          fake.Send("wait " + side + " connection " + std::to_string(Bound(bound).count()),
                    Bound(bound) + Ms(2000));
      if (!conn || conn->rfind("OK ", 0) != 0) {
        ADD_FAILURE() << "no connection on " << side << ": " << conn.value_or("(no answer)");
        return std::nullopt;
      }
      login.connection = *conn;
    }
    const auto rx =
        fake.Send("wait " + side + " line " + std::to_string(Bound(Ms(3000)).count()) + " RX0",
                  Bound(Ms(3000)) + Ms(2000));
    if (!rx || rx->rfind("OK ", 0) != 0) {
      ADD_FAILURE() << "no login on " << side << ": " << rx.value_or("(no answer)");
      return std::nullopt;
    }
    const auto line = d.WaitLog(Is("Logged in at phase 3"), Within(Ms(2000)), from);
    if (!line) {
      ADD_FAILURE() << "the daemon logged no login on " << side;
      return std::nullopt;
    }
    login.next_line = line->index + 1;
    return login;
  }
};

// ---------------------------------------------------------------------------
// A 10-s burst of network speech keys "ptt"; then something cuts it off.

enum class Cut { Sigterm, Close, Reset, UnknownMarker, Garbage, Silent };

struct ReleaseCase {
  const char* name;
  Cut cut;
  bool disconnect_sound;  // [Sounds] EnableDisconnect=1
  Ms ptt_bound;           // "ptt" released for good at most this long after the cut
  const char* loss_line;  // the daemon's line for the loss (a regex)
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

const ReleaseCase kReleaseCases[] = {
    {"Sigterm", Cut::Sigterm, false, Ms(1000), "^Aborted \\[SIGTERM\\]$"},
    {"ServerCloses", Cut::Close, false, Ms(1000), "^Server disconnected$"},
    // A reset met while the daemon answers a packet of the burst fails its
    // write in the middle of that packet's handling: the error, then
    // "Disconnected OK".
    {"ServerResets", Cut::Reset, false, Ms(1000),
     "^(Server disconnected|ERROR: PROTO: Peer disconnected)$"},
    // Marker 0x8C, which no server flag enables.
    {"UnknownMarker", Cut::UnknownMarker, false, Ms(1000), "^Unknown marker 140$"},
    // The seed's bytes begin with no marker the client knows.
    {"Garbage", Cut::Garbage, false, Ms(1000), "^Unknown marker \\d+$"},
    // Nothing more comes: the activity time-out (3 s) after the daemon's
    // last keep-alive, which answered a packet of the burst.
    {"ServerGoesSilent", Cut::Silent, false, Ms(4500), "^Server (timeout HARD|timed out)$"},
    // The sound keys the transmitter once more, then lets it go.
    {"DisconnectSound", Cut::Close, true, Ms(2500), "^Server disconnected$"},
};

class LinkRelease : public LinkTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LinkRelease, PttIsReleasedAndTheLinkComesBack) {
  const ReleaseCase& c = GetParam();
  FakeServer& fake = StartRecordedFake();
  ASSERT_TRUE(fake.Running());
  Config cfg = BaseConfig().ServerPort(fake.MainPort()).Set("Internet", "ActivityTimeout", 3);
  if (c.disconnect_sound) cfg.Set("Sounds", "EnableDisconnect", 1);
  Daemon& d = StartDaemon(cfg);
  ASSERT_TRUE(d.Ready());
  const auto login = WaitLogin(fake, d, "main", Ms(5000));
  ASSERT_TRUE(login);
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
  const size_t log_mark = login->next_line;

  // 50 packets, 200 ms apart: ten seconds of speech.
  const std::string burst = fake.Ok("main speech 50 1000 -10 1 end");
  const auto first = FieldTime(burst, "first");
  ASSERT_TRUE(first) << burst;
  const auto keyed = Markers().WaitCreated("ptt", After(*first, Ms(500)));
  ASSERT_TRUE(keyed) << Markers().Dump(Origin());
  // A second into the burst the transmitter is still keyed.
  ASSERT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Deleted, *first + Ms(1000)));

  const TimePoint cut = Clock::now();
  switch (c.cut) {
    case Cut::Sigterm: {
      const auto exit = d.Terminate(SIGTERM, Ms(5000));
      ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
      EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
      EXPECT_LE(exit->at - cut, Bound(Ms(5000)));
      break;
    }
    case Cut::Close:
      fake.Ok("main close");
      break;
    case Cut::Reset:
      fake.Ok("main reset");
      break;
    case Cut::UnknownMarker:
      fake.Ok("main unknown");
      break;
    case Cut::Garbage:
      fake.Ok("main garbage 400 7");
      break;
    case Cut::Silent:
      fake.Ok("main silent");
      break;
  }
  const TimePoint cut_done = Clock::now();

  // Released within the bound (a disconnect sound keys it once more: the
  // final release is checked at the end).
  const auto released = Markers().WaitDeleted("ptt", After(cut, c.ptt_bound), cut);
  ASSERT_TRUE(released) << "\"ptt\" still keyed " << c.ptt_bound.count() << " ms after the cut\n"
                        << Markers().Dump(Origin());
  ASSERT_TRUE(d.WaitLog(Re(c.loss_line), Within(Ms(5000)), log_mark)) << "no line for the loss";
  if (c.disconnect_sound) {
    EXPECT_TRUE(d.WaitLog(Is("Service sound is started: DISCONNECT [INTERNAL]"), Within(Ms(1000)),
                          log_mark));
    EXPECT_TRUE(d.WaitLog(Is("Service sound is stopped"), After(cut, c.ptt_bound), log_mark));
  }

  if (c.cut == Cut::Sigterm) {
    EXPECT_TRUE(Markers().WaitDeleted("conn", After(cut, Ms(1000)), cut))
        << Markers().Dump(Origin());
  } else {
    const auto dropped = Markers().WaitDeleted("conn", Within(Ms(1000)), cut);
    ASSERT_TRUE(dropped) << Markers().Dump(Origin());
    // When the loss was caused (the millisecond of the cut) and when it was
    // seen at the latest ("conn" falls with it).
    int64_t loss_ms = ToMonotonicMs(cut);
    TimePoint loss_seen = cut_done;
    if (c.cut == Cut::Silent) {
      // Silence is a loss once the daemon has not written on the link for
      // its activity time-out: its keep-alives answer the packets the
      // server sends. Its last write (the last bytes before it closed)
      // answered a packet of the burst, and came no sooner than that
      // packet's schedule; the time-out runs from there.
      const auto closed = fake.Send("wait main:0 closed " + std::to_string(Bound(Ms(2000)).count()),
                                    Bound(Ms(4000)));
      ASSERT_TRUE(closed && closed->rfind("OK ", 0) == 0) << closed.value_or("(no answer)");
      const int64_t last_in = MsField(*closed, "last");
      const int64_t first_ms = MsField(burst, "first");
      ASSERT_GE(last_in, first_ms) << *closed << "; " << burst;
      const int64_t answered = first_ms + (last_in - first_ms) / kPacketMs * kPacketMs;
      loss_ms = answered + kActivityTimeoutMs;
      loss_seen = dropped->at;
      EXPECT_GE(dropped->at, FromMonotonicMs(loss_ms - kTickMs))
          << "timed out " << MsBetween(FromMonotonicMs(answered), dropped->at)
          << " ms after the packet the daemon's last write answered";
    }
    // The pause, then one connection, which logs in again.
    EXPECT_TRUE(d.WaitLog(Is("Reconnect pause (ms): 3000"), Within(Ms(1000)), log_mark));
    const auto again = fake.Send("wait main connection " + std::to_string(Bound(Ms(6000)).count()),
                                 Bound(Ms(8000)));
    ASSERT_TRUE(again && again->rfind("OK ", 0) == 0) << again.value_or("(no answer)");
    const int64_t reconnect = MsField(*again, "at");
    ASSERT_GE(reconnect, 0) << *again;
    EXPECT_GE(reconnect - loss_ms, kPauseMs - kTickMs) << "reconnected too soon";
    EXPECT_LT(FromMonotonicMs(reconnect) - loss_seen, Bound(kReconnectBound))
        << "reconnected " << MsBetween(loss_seen, FromMonotonicMs(reconnect))
        << " ms after the loss";
    EXPECT_TRUE(d.WaitLog(Is(ConnectingTo(fake.MainPort())), Within(Ms(1000)), log_mark));
    EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(3000)), dropped->at))
        << Markers().Dump(Origin());
  }

  // Released for good: the last "ptt" event after the cut is its release,
  // within the bound, and only the disconnect sound keyed it in between.
  std::vector<MarkerEvent> after;
  for (const MarkerEvent& e : Markers().Events("ptt")) {
    if (e.at >= cut) after.push_back(e);
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().kind, MarkerEvent::Deleted) << Markers().Dump(Origin());
  EXPECT_LE(after.back().at - cut, Bound(c.ptt_bound)) << Markers().Dump(Origin());
  EXPECT_LE(Markers().Count("ptt", MarkerEvent::Created, cut), c.disconnect_sound ? 1u : 0u)
      << Markers().Dump(Origin());
  EXPECT_FALSE(Markers().Present("ptt"));
  // The cut-off reception plays no roger sound: the loss's own sound, if
  // any, is the only one.
  EXPECT_EQ(d.CountLog(Re("^Service sound is started: "), log_mark), c.disconnect_sound ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LinkRelease, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The choice between the main server and the backup server that the
// backup-server file names for it. The main server refuses every login (and
// every probe of the server checker) as a wrong static password; after
// ServerReconnectCount (2) refusals the daemon turns to the backup, unless
// BackupServerMode forbids it.

struct ChoiceCase {
  const char* name;
  const char* backup_mode;            // [Server] BackupServerMode; nullptr: the default
  std::vector<std::string> attempts;  // the servers of the first attempts, in order
  bool returns_to_main;               // then main accepts, and the daemon goes back
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

const ChoiceCase kChoiceCases[] = {
    {"BackupAfterTwoRefusalsThenBackToMain", nullptr, {"main", "main", "backup"}, true},
    {"BackupModeNoneStaysOnMain", "NONE", {"main", "main", "main"}, false},
};

class ServerChoice : public LinkTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ServerChoice, AttemptsGoWhereTheModeSays) {
  const ChoiceCase& c = GetParam();
  FakeServer& fake = StartRecordedFake();
  ASSERT_TRUE(fake.Running());
  WriteBackupServerFile(Dir().WriteDir() + "/backupserver1.dat", fake.MainPort(),
                        fake.BackupPort());
  fake.Ok("main login wrong");
  fake.Ok("main probe wrong");
  // Keep-alives hold a logged-in link past the activity time-out.
  fake.Ok("main keepalive 1000");
  fake.Ok("backup keepalive 1000");
  Config cfg = BaseConfig()
                   .ServerPort(fake.MainPort())
                   .Set("Server", "CheckServerInterval", 3)
                   .Set("Internet", "ActivityTimeout", 3);
  if (c.backup_mode != nullptr) cfg.Set("Server", "BackupServerMode", c.backup_mode);
  Daemon& d = StartDaemon(cfg);
  ASSERT_TRUE(d.Ready());
  const auto port_of = [&fake](const std::string& side) {
    return side == "main" ? fake.MainPort() : fake.BackupPort();
  };

  // Each attempt reaches the server the mode says, in its order (the
  // daemon's "Connecting" lines), a pause after the one before (the fake's
  // accepts); a refused one gets the wrong-password line.
  int64_t before = -1;
  size_t from = 0;
  Line last_attempt;
  for (size_t i = 0; i < c.attempts.size(); ++i) {
    const std::string& side = c.attempts[i];
    const Ms bound = i == 0 ? Ms(2000) : kReconnectBound;
    const auto line = d.WaitLog(Re("^Connecting to ZUV Server: "), Within(bound), from);
    ASSERT_TRUE(line) << "no attempt #" << i;
    EXPECT_EQ(line->text, ConnectingTo(port_of(side))) << "attempt #" << i;
    from = line->index + 1;
    last_attempt = *line;
    const auto accepted = fake.Send(
        "wait " + side + " connection " + std::to_string(Bound(Ms(1000)).count()), Bound(Ms(3000)));
    ASSERT_TRUE(accepted && accepted->rfind("OK ", 0) == 0)
        << "attempt #" << i << " on " << side << ": " << accepted.value_or("(no answer)");
    const int64_t at = MsField(*accepted, "at");
    if (before >= 0) {
      EXPECT_GE(at - before, kPauseMs - kTickMs) << "attempt #" << i;
    }
    before = at;
    if (side == "main") {
      EXPECT_TRUE(d.WaitLog(Re("^ZUV server answer: WRONG AUTH DATA OR PASSWORD: Static(: .*)?$"),
                            Within(Ms(2000)), line->index))
          << "attempt #" << i;
    }
  }

  if (!c.returns_to_main) {
    EXPECT_EQ(d.CountLog(Re("^Backup server mode: ")), 0u);
    EXPECT_EQ(d.CountLog(Has("127.0.0.1:" + std::to_string(fake.BackupPort()))), 0u);
    EXPECT_EQ(Markers().Count("conn", MarkerEvent::Created), 0u);
    return;
  }

  // On the backup: its mode logged, logged in there.
  // The log may trail the markers by a little: its waits have a bound.
  const auto mode_on = d.WaitLog(Is("Backup server mode: ON"), Within(Ms(1000)));
  ASSERT_TRUE(mode_on);
  EXPECT_LT(mode_on->index, last_attempt.index) << "the mode is logged before the attempt";
  const auto on_backup = WaitLogin(fake, d, "backup", Ms(2000), last_attempt.index, true);
  ASSERT_TRUE(on_backup);
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000)))) << Markers().Dump(Origin());

  // Main comes back: the checker finds it online, and the daemon leaves the
  // backup for it.
  const size_t back_mark = on_backup->next_line;
  fake.Ok("main login ok");
  fake.Ok("main probe ok");
  const TimePoint main_ok = Clock::now();
  const auto left = Markers().WaitDeleted("conn", After(main_ok, Ms(20000)), main_ok);
  ASSERT_TRUE(left) << "still on the backup\n" << Markers().Dump(Origin());
  EXPECT_TRUE(d.WaitLog(
      Is("Checking ZUV server: MAIN: 127.0.0.1:" + std::to_string(fake.MainPort()) + " is ONLINE"),
      Within(Ms(1000)), last_attempt.index));
  const auto relogin = fake.Send(
      "wait main line " + std::to_string(Bound(Ms(20000)).count()) + " RX0", Bound(Ms(22000)));
  ASSERT_TRUE(relogin && relogin->rfind("OK ", 0) == 0) << relogin.value_or("(no answer)");
  const auto back = Markers().WaitCreated("conn", After(main_ok, Ms(20000)), left->at);
  ASSERT_TRUE(back) << "not logged in on main 20 s after it came back\n"
                    << Markers().Dump(Origin());
  const auto to_main = d.WaitLog(Is(ConnectingTo(fake.MainPort())), Within(Ms(1000)), back_mark);
  ASSERT_TRUE(to_main);
  EXPECT_TRUE(d.WaitLog(Is("Backup server mode: OFF"), Within(Ms(1000)), back_mark));
  EXPECT_EQ(d.CountLog(Is(ConnectingTo(fake.BackupPort())), back_mark), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                           return std::string(info.param.name);
                         });

// A main server that stops accepting connections is tried again after each
// pause, never sooner, until it accepts again. The refused connects leave no
// trace outside the daemon: its "Connecting" lines (seen no sooner than the
// attempt) show that the k-th retry came no sooner than k pauses after the
// loss, and its refusal lines (no sooner than the pause began) that each
// retry came within a pause and a bit of the refusal before.
TEST_F(LinkTest, ClosedMainIsRetriedAfterEachPauseUntilItAccepts) {
  FakeServer& fake = StartRecordedFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main keepalive 1000");
  Daemon& d = StartDaemon(
      BaseConfig().ServerPort(fake.MainPort()).Set("Internet", "ActivityTimeout", 3));
  ASSERT_TRUE(d.Ready());
  const auto login = WaitLogin(fake, d, "main", Ms(5000));
  ASSERT_TRUE(login);
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
  const size_t log_mark = login->next_line;
  fake.Ok("main accept off");
  const TimePoint cut = Clock::now();
  fake.Ok("main close");
  const int64_t loss_ms = ToMonotonicMs(cut);
  const auto loss = d.WaitLog(Is("Server disconnected"), Within(Ms(1000)), log_mark);
  ASSERT_TRUE(loss);
  TimePoint before = loss->at;  // the loss was seen by then

  // Two refused attempts.
  size_t from = loss->index + 1;
  for (int k = 1; k <= 2; ++k) {
    const auto attempt =
        d.WaitLog(Re("^Connecting to ZUV Server: "), Within(kReconnectBound), from);
    ASSERT_TRUE(attempt) << "no attempt #" << k;
    EXPECT_EQ(attempt->text, ConnectingTo(fake.MainPort()));
    EXPECT_GE(MsBetween(FromMonotonicMs(loss_ms), attempt->at),
              static_cast<double>(k * (kPauseMs - kTickMs)))
        << "attempt #" << k << " too soon after the loss";
    EXPECT_LT(attempt->at - before, Bound(kReconnectBound)) << "attempt #" << k;
    const auto refused = d.WaitLog(Re("^Error of connecting to ZUV Server: .*Connection refused"),
                                   Within(Ms(1000)), attempt->index);
    ASSERT_TRUE(refused) << "attempt #" << k;
    EXPECT_TRUE(d.WaitLog(Is("Reconnect pause (ms): 3000"), Within(Ms(1000)), attempt->index));
    before = refused->at;
    from = refused->index + 1;
  }

  // It accepts again: the next attempt logs in.
  fake.Ok("main accept on");
  const auto accepted = WaitLogin(fake, d, "main", kReconnectBound, from);
  ASSERT_TRUE(accepted);
  const int64_t at = MsField(accepted->connection, "at");
  EXPECT_GE(at - loss_ms, 3 * (kPauseMs - kTickMs));
  EXPECT_LT(FromMonotonicMs(at) - before, Bound(kReconnectBound));
  EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000)), cut)) << Markers().Dump(Origin());
  // One attempt per pause: the two refused and the one that logged in.
  EXPECT_EQ(d.CountLog(Re("^Connecting to ZUV Server: "), log_mark), 3u);
}

}  // namespace
}  // namespace acceptance
