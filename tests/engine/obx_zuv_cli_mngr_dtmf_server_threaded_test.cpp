// The DTMF server switch against the fake Zuv servers: the real protocol
// thread logs in to the current server (main, or its backup after two
// refusals), a CONNECT command is keyed during an own transmission, and
// the next login reaches the keyed server, on its own address, after the
// DTMF interval (from the close of the old link) and not after
// ServerReconnectInterval. The engine's passes
// run on the test's thread on the manual clock, so the pauses cost no real
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using std::chrono::milliseconds;

constexpr milliseconds kBound(10000);
constexpr uint32_t kServerInterval = 3000;
constexpr uint32_t kDtmfInterval = 1000;
// The switch's pause: the interval, counted from the tick after the one the
// protocol reported the old link closed in.
constexpr uint32_t kSwitchPause = kDtmfInterval + 1;

fakezuv::LoginAnswer Answer(const std::string& al) {
  fakezuv::LoginAnswer a;
  a.second = "<SV>2014004</SV><AL>" + al + "</AL>";
  return a;
}

std::string Tag(const std::string& line, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const size_t b = line.find(open);
  if (b == std::string::npos) return "(none)";
  const size_t e = line.find("</" + tag + ">", b);
  return line.substr(b + open.size(), e - b - open.size());
}

// Three fake servers (main, its backup, the keyed one), the server entry
// and the account, the engine on the rig driven pass by pass.
class SwitchStage {
 public:
  SwitchStage() {
    for (int i = 0; i < 3; ++i) responders_[i].Attach(fakes_[i]);
    server_.SetHost(u"127.0.0.1");
    server_.SetPort(fakes_[kMain].Port());
    server_.SetBackupAddress(u"127.0.0.1", fakes_[kBackup].Port());
    const std::string server_keys =
        "ServerPort = " + std::to_string(fakes_[kMain].Port()) +
        "\nServerReconnectCount = 2\nServerReconnectInterval = " + std::to_string(kServerInterval) +
        "\n";
    const std::string more =
        "[Radio]\nDtmfCommands = 5#:CONNECT:127.0.0.1:" + std::to_string(fakes_[kKeyed].Port()) +
        ":OTHER\nDtmfCommandReconnectInterval = " + std::to_string(kDtmfInterval) +
        "\n[Manager]\nDynamicPasswordMode = NO\n[Sounds]\nEnableCourtesy = 0\n"
        "[Audio]\nAudioDeadTimeout = 10\n";
    rig_ = std::make_unique<EngineRig>(DefaultIni(more, server_keys));
    login_ = std::make_unique<TZUVLoginInfo>(rig_->Setup.Auth);
    TZUVManager& m = rig_->Make();
    m.SetServer(&server_);
    m.SetLoginInfo(login_.get());
    m.LoadDtmfCommands(rig_->Setup.Radio.DtmfCommands);
    m.SetRadioActiveNow(true);
    m.ProtocolPort().Start();
    a().BeforeFirstPass(rig_->Now());
  }
  ~SwitchStage() {
    m().ProtocolPort().Terminate();
    rig_->Destroy();
  }

  static constexpr int kMain = 0;
  static constexpr int kBackup = 1;
  static constexpr int kKeyed = 2;

  TZUVManager& m() { return rig_->M(); }
  TZUVManagerTestAccess a() { return TZUVManagerTestAccess(m()); }
  EngineRig& rig() { return *rig_; }
  TZUVServer& server() { return server_; }
  fakezuv::LoginResponder& responder(int i) { return responders_[i]; }

  void Pass(uint32_t ms = 0) {
    a().Pass(rig_->Advance(ms));
    rig_->Pump();
  }
  // Passes at the same time until pred holds (the protocol thread works
  // meanwhile).
  bool Until(const std::function<bool()>& pred) {
    return testsupport::WaitUntil(
        [&] {
          Pass();
          return pred();
        },
        kBound);
  }
  void Post(uint8_t code) {
    m().PostRecord(EngineRig::Record(code));
    Pass();
  }
  void Work() {
    auto r = EngineRig::Record(73);
    r->Flag = 1;
    m().PostRecord(std::move(r));
    Pass();
  }

  // The next login at one of the fakes: "main|NT", "backup|NT", "keyed|NT"
  // (the checker's probes skipped).
  std::string WaitAttempt() {
    for (;;) {
      const std::string attempt = NextConnection();
      if (attempt != "probe") return attempt;
    }
  }
  std::string NextConnection() {
    static const char* const kNames[] = {"main", "backup", "keyed"};
    int which = -1;
    if (!Until([&] {
          for (int i = 0; i < 3; ++i) {
            if (fakes_[i].ConnectionCount() > seen_[i]) {
              which = i;
              return true;
            }
          }
          return false;
        })) {
      return "(no attempt)";
    }
    const size_t n = seen_[which]++;
    std::optional<fakezuv::LoginRecord> record;
    // A connection closed before its first line is a probe the checker
    // stopped while it connected.
    bool closed_silent = false;
    if (!Until([&] {
          record = responders_[which].Record(n);
          if (record.has_value() && !record->request.empty()) return true;
          const fakezuv::FakeConnection* c = fakes_[which].Connection(n);
          closed_silent = c != nullptr && c->PeerClosed() && c->Received().empty();
          return closed_silent;
        })) {
      return "(no login line)";
    }
    if (closed_silent || record->probe) return "probe";
    return std::string(kNames[which]) + "|" + Tag(record->request, "NT");
  }
  // Logged in, and the login sequence's end taken by a pass: the engine's
  // link turns idle at the login, the protocol's only with the networks
  // list, and the engine asks for a transmission only once a pass has
  // taken the protocol's report of that (a carrier before it waits).
  bool LoggedIn() {
    return Until([&] {
      return m().LinkState() == LINK_IDLE && m().ProtocolPort().State() == PROTO_STATE_IDLE &&
             a().LoginDone();
    });
  }
  // The link is down, the protocol idle and its report of the close taken
  // by a pass: the pause runs from there. The engine drops the link itself
  // at once; the protocol's state turns before its report arrives, so the
  // two states alone could let the clock move before the pause is counted.
  bool Disconnected() {
    return Until([&] {
      return m().LinkState() == LINK_DISCONNECTED &&
             m().ProtocolPort().State() == PROTO_STATE_DISCONNECTED && !a().PauseWaitsForTheClose();
    });
  }
  // No attempt one millisecond before the pause ends; a failure says what
  // came instead. The checker reads the server entry as it begins a probe,
  // and one that begins while the switch rewrites the entry probes the new
  // server: probes anywhere are let pass, a login is an attempt.
  ::testing::AssertionResult NoAttemptUntil(uint32_t ms) {
    Pass(ms - 1);
    for (int i = 0; i < 5; ++i) Pass();
    for (;;) {
      bool more = false;
      for (int i = 0; i < 3; ++i) more = more || fakes_[i].ConnectionCount() > seen_[i];
      if (!more) break;
      const std::string attempt = NextConnection();
      if (attempt != "probe") {
        return ::testing::AssertionFailure()
               << "an attempt before the pause ended: " << attempt << "; log:\n"
               << LogText();
      }
    }
    if (m().LinkState() != LINK_DISCONNECTED) {
      return ::testing::AssertionFailure()
             << "link state " << static_cast<int>(m().LinkState()) << ", protocol state "
             << static_cast<int>(m().ProtocolPort().State()) << "; log:\n"
             << LogText();
    }
    return ::testing::AssertionSuccess();
  }
  std::string LogText() {
    std::string text;
    for (const std::string& line : rig_->LogLinesWith("")) text += "  " + line + "\n";
    return text;
  }

  // An own transmission (the protocol's answers as records) with the
  // digits keyed during it; its confirmed end runs the deferred command.
  void TransmitKeying(const std::string& digits) {
    a().CarrierBegins();
    Post(97);
    for (char c : digits) {
      rig_->Audio().Cb().OnDtmfDigit(static_cast<char16_t>(c));
      Pass(100);
    }
    a().CarrierEnds();
    Post(121);
  }

 private:
  fakezuv::FakeZuvServer fakes_[3];
  fakezuv::LoginResponder responders_[3];
  TZUVServer server_;
  std::unique_ptr<TZUVLoginInfo> login_;
  std::unique_ptr<EngineRig> rig_;
  size_t seen_[3] = {0, 0, 0};
};

TEST(DtmfSwitchThreaded, FromMainTheKeyedServerIsReachedAfterTheDtmfInterval) {
  SwitchStage s;
  s.Work();
  EXPECT_EQ(s.WaitAttempt(), "main|TEST");
  ASSERT_TRUE(s.LoggedIn());
  s.TransmitKeying("5#");
  s.rig().Pump();
  ASSERT_EQ(s.rig().LogLinesWith("Execute deffered DTMF command: ").size(), 1u);
  ASSERT_TRUE(s.Disconnected());
  EXPECT_TRUE(s.NoAttemptUntil(kSwitchPause));
  s.Pass(1);
  EXPECT_EQ(s.WaitAttempt(), "keyed|OTHER");
  EXPECT_TRUE(s.Until([&] { return s.m().LinkState() == LINK_IDLE; }));
  EXPECT_EQ(s.rig().LogLinesWith("Reconnect pause (ms): "),
            (std::vector<std::string>{"Reconnect pause (ms): 1000"}));
}

TEST(DtmfSwitchThreaded, FromTheBackupTheKeyedServerIsReachedOnItsOwnAddress) {
  SwitchStage s;
  // Two refusals at main move the link to the backup.
  s.responder(SwitchStage::kMain).SetAnswer(Answer("WRONG"));
  // The checker never finds main online.
  s.responder(SwitchStage::kMain).SetProbeAnswer("bad", "bad");
  s.Work();
  EXPECT_EQ(s.WaitAttempt(), "main|TEST");
  ASSERT_TRUE(s.Disconnected());
  s.Pass(kServerInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|TEST");
  ASSERT_TRUE(s.Disconnected());
  s.Pass(kServerInterval);
  EXPECT_EQ(s.WaitAttempt(), "backup|TEST");
  ASSERT_TRUE(s.LoggedIn());
  ASSERT_TRUE(s.server().BackupLock());

  s.TransmitKeying("5#");
  s.rig().Pump();
  ASSERT_EQ(s.rig().LogLinesWith("Execute deffered DTMF command: ").size(), 1u);
  EXPECT_FALSE(s.server().BackupLock());
  ASSERT_TRUE(s.Disconnected());
  EXPECT_TRUE(s.NoAttemptUntil(kSwitchPause));
  s.Pass(1);
  EXPECT_EQ(s.WaitAttempt(), "keyed|OTHER");
  EXPECT_TRUE(s.Until([&] { return s.m().LinkState() == LINK_IDLE; }));
}

}  // namespace
