// DTMF commands with the engine thread running: digits arrive from another
// thread as the audio thread reports them, an EXECUTE program starts
// through the real process starter, and a deferred server switch changes
// the link's network while the real protocol thread, logged in to the fake
// Zuv server, keeps publishing what it reads of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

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

TEST(DtmfThreaded, DigitsFromAnotherThreadRunAProgramAndSwitchWhileTheProtocolRuns) {
  fakezuv::FakeZuvServer fake;
  // The server sends login updates (SEF bit 0x200).
  fakezuv::LoginAnswer answer;
  answer.second = "<SV>2014004</SV><SEF>512</SEF><AL>OK</AL>";
  fakezuv::LoginResponder responder(answer);
  fakezuv::Scenario scenario(responder.Script());
  const std::string update = fakezuv::LoginUpdatePayload({{"AL", "OK"}});
  scenario.WaitLine("RX0", kBound).Mark("up");
  // Login updates while the test keys (each is published by the protocol
  // thread with the link's network) ...
  for (int i = 0; i < 40; ++i) {
    scenario.Marker(fakezuv::kMarkerLoginUpdate, update).Delay(milliseconds(5));
  }
  // ... and one after the switch, asked for by the test.
  scenario.WaitLine("TX0", kBound).Marker(fakezuv::kMarkerLoginUpdate, update).Mark("updated");
  scenario.Attach(fake, 0);

  // The server entry and the account outlive the manager.
  TZUVServer server;
  std::unique_ptr<TZUVLoginInfo> login;
  EngineRig rig(DefaultIni("[Radio]\nDtmfCommands = 1:NETWORK:Other;2:EXEC:run.sh\n"
                           "DtmfCommandReconnectInterval = 1000\n"
                           "[Sounds]\nEnableNoConnection = 0\n",
                           "ServerPort = " + std::to_string(fake.Port()) + "\n"));
  rig.Factory.ProcessStarterMaker = MakeProcessRunner;
  const std::string out = rig.Dir.File("ran.txt");
  const std::string script = rig.Dir.File("run.sh");
  testsupport::WriteFile(script, "#!/bin/sh\necho \"$1\" > '" + out + ".tmp'\nmv '" + out +
                                     ".tmp' '" + out + "'\n");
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
  m.Start();
  m.WaitThreadsStarted();
  m.ProtocolPort().SetConnectTarget(u"127.0.0.1", fake.Port(), u"TEST", kZuvProxyModeDirect);
  m.ProtocolPort().Connect();
  m.ProtocolPort().EnableAudioReceive();
  ASSERT_TRUE(scenario.WaitStep("up", kBound)) << scenario.Failure();

  // This thread plays the audio thread's decoder.
  TZUVAudioCallbacks& audio = rig.Audio().Cb();
  audio.OnDtmfDigit(u'2');
  ASSERT_TRUE(WaitUntil([&] { return ::access(out.c_str(), F_OK) == 0; }));
  EXPECT_EQ(testsupport::ReadFile(out), "2\n");

  audio.OnDtmfDigit(u'1');
  m.PostRecord(EngineRig::Record(69));  // a momentary carrier ends the transmission
  ASSERT_TRUE(WaitUntil([&] { return HasEvent(rig, "OnServerSwitch:127.0.0.1|" +
                                                       std::to_string(fake.Port()) + "|Other"); }));
  m.ProtocolPort().RequestTx(0, 1);
  ASSERT_TRUE(scenario.WaitStep("updated", kBound)) << scenario.Failure() << [&] {
    rig.Pump();
    std::string all;
    for (const std::string& l : rig.LogLines()) all += l + "\n";
    for (const std::string& l : rig.EventNames()) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(WaitUntil([&] { return m.ProtocolPort().Published()->LinkNetwork == u"Other"; }));

  m.Abort();
  m.RunEventsUntilEnded();
  rig.Pump();
  EXPECT_EQ(m.FatalMessage(), "");
  EXPECT_TRUE(rig.LogLinesWith("ERROR: ZUV main loop").empty())
      << rig.LogLinesWith("ERROR: ZUV main loop").front();
  EXPECT_EQ(rig.LogLinesWith("Detected DTMF command: ").size(), 2u);
  EXPECT_EQ(rig.LogLinesWith("Reconnect pause (ms): ").size(), 0u);  // work is off
}

}  // namespace
