// DTMF commands beside running threads: digits arrive from another thread
// as the audio thread reports them, an EXECUTE program starts through the
// real process starter, and a deferred server switch changes the link's
// network while the real protocol thread, logged in to the fake Zuv server,
// keeps publishing what it reads of it. The engine's passes run on the
// test's thread (the engine thread's part), so the test decides when the
// transmission ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/obx_zuv_process.h"
#include "engine/workers/obx_zuv_executor_adapter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using std::chrono::milliseconds;
using testsupport::WaitUntil;

constexpr milliseconds kBound(10000);

bool HasEvent(EngineRig& rig, const std::string& name) {
  rig.Pump();
  for (const std::string& e : rig.EventNames()) {
    if (e == name) return true;
  }
  return false;
}

// Engine passes at the rig's time until pred holds (bounded).
bool PassUntil(EngineRig& rig, const std::function<bool()>& pred) {
  TZUVManagerTestAccess a(rig.M());
  return WaitUntil(
      [&] {
        a.Pass(rig.Now());
        rig.Pump();
        return pred();
      },
      kBound);
}

TEST(DtmfThreaded, DigitsFromAnotherThreadRunAProgramAndSwitchWhileTheProtocolPublishes) {
  fakezuv::FakeZuvServer fake;
  // The server sends login updates (SEF bit 0x200); the protocol thread
  // publishes each with the link's network.
  fakezuv::LoginAnswer answer;
  answer.second = "<SV>2014004</SV><SEF>512</SEF><AL>OK</AL>";
  fakezuv::LoginResponder responder(answer);
  fakezuv::Scenario scenario(responder.Script());
  const std::string update = fakezuv::LoginUpdatePayload({{"AL", "OK"}});
  scenario.WaitLine("RX0", kBound).Mark("up");
  for (int i = 0; i < 100; ++i) {
    scenario.Marker(fakezuv::kMarkerLoginUpdate, update).Delay(milliseconds(5));
  }
  scenario.Attach(fake, 0);

  // The server entry and the account outlive the manager.
  TZUVServer server;
  std::unique_ptr<TZUVLoginInfo> login;
  EngineRig rig(
      DefaultIni("[Radio]\nDtmfCommands = 1:NETWORK:Other;2:EXEC:run.sh\n"
                 "[Sounds]\nEnableNoConnection = 0\nEnableRoger = 0\n",
                 "ServerPort = " + std::to_string(fake.Port()) + "\n"));
  rig.Factory.ProcessStarterMaker = MakeProcessRunner;
  const std::string out = rig.Dir.File("ran.txt");
  const std::string script = rig.Dir.File("run.sh");
  testsupport::WriteFile(
      script, "#!/bin/sh\necho \"$1\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
  ::chmod(script.c_str(), 0755);

  server.SetHost(u"127.0.0.1");
  server.SetPort(fake.Port());
  login = std::make_unique<TZUVLoginInfo>(rig.Setup.Auth);
  login->SetPasswordInUse(rig.Setup.Auth.Password, u"127.0.0.1", fake.Port());
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  a.Core().LinkAttr.SetServer(&server);
  a.Core().LinkAttr.SetLoginInfo(login.get());
  m.LoadDtmfCommands(rig.Setup.Radio.DtmfCommands);
  m.ProtocolPort().Start();
  a.BeforeFirstPass(rig.Now());
  m.ProtocolPort().SetConnectTarget(u"127.0.0.1", fake.Port(), u"TEST", kZuvProxyModeDirect);
  m.ProtocolPort().Connect();
  m.ProtocolPort().EnableAudioReceive();
  ASSERT_TRUE(PassUntil(rig, [&] { return scenario.WaitStep("up", milliseconds(0)); }))
      << scenario.Failure();

  // Another thread plays the audio thread's decoder.
  std::thread keyer([&rig] {
    TZUVAudioCallbacks& audio = rig.Audio().Cb();
    audio.OnDtmfDigit(u'2');
    audio.OnDtmfDigit(u'1');
  });
  keyer.join();
  ASSERT_TRUE(PassUntil(rig, [&] {
    return ::access(out.c_str(), F_OK) == 0 &&
           !rig.LogLinesWith("Deffered DTMF command: 1:NETWORK:Other").empty();
  }));
  EXPECT_EQ(testsupport::ReadFile(out), "2\n");

  // The transmission ends: the switch runs while the updates go on.
  a.CarrierEnds();
  const std::string port = std::to_string(fake.Port());
  EXPECT_TRUE(HasEvent(rig, "OnServerSwitch:127.0.0.1|" + port + "|Other"));
  // The link goes (the switch's disconnect); what the protocol publishes
  // then carries the new network.
  m.ProtocolPort().Disconnect();
  EXPECT_TRUE(
      PassUntil(rig, [&] { return m.ProtocolPort().Published()->LinkNetwork == u"Other"; }));

  m.ProtocolPort().Terminate();
  EXPECT_TRUE(WaitUntil([&] { return m.ProtocolPort().Finished(); }));
  rig.Pump();
  EXPECT_TRUE(rig.LogLinesWith("ERROR: ZUV main loop").empty())
      << rig.LogLinesWith("ERROR: ZUV main loop").front();
  EXPECT_EQ(rig.LogLinesWith("Detected DTMF command: ").size(), 2u);
  EXPECT_TRUE(PassUntil(rig, [] { return StartedProgramCount() == 0; }));
}

}  // namespace
