// The recorder behind the real protocol thread: speech from the fake Zuv
// server is decoded by the protocol and recorded into one "S" file whose
// samples are the decoded audio.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer.h"
#include "tests/audio/recorder/sound_writer_rig.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/speech_test_util.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::GsmPair;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using std::chrono::milliseconds;

// Upper limit for every wait in this test, so a login or packet that gets lost ends in a failed
// assertion instead of a hang.
constexpr milliseconds kBound(5000);

// The port is a parameter because it is read from the running fake server, so the settings text
// can only be put together after that server exists.
std::string Ini(uint16_t port) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
         "Password = secret\nCity = Springfield\nCountry = US\nDescription = Test gateway\n"
         "BandChannel = 145.500FM #88\nClientType = GATEWAY\nCharsetName = UTF-8\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(port) + "\nNetwork = TEST\n";
}

TEST(SoundWriterLinkThreaded, FifteenReceivedPacketsMakeOneFileOfTheDecodedAudio) {
  // The recorder outlives the protocol thread that calls it.
  recorder_test::RecordingProcesses processes;
  // Declared before the writer, as the folder is, so both are destroyed after it: the writer
  // reports into this log and writes into that folder.
  recorder_test::EventLog events;
  testsupport::TempDir dir;
  TZUVWriterCfgParams cfg;
  cfg.Enabled = true;
  cfg.Dir = recorder_test::U16(dir.path());
  cfg.SubdirMode = fwsm_NONE;
  cfg.Direction = frd_SERVER;
  TZUVSoundWriter writer(cfg, TZUVSystemParameters(), u"zuv.cfg", &processes);
  events.Attach(writer);
  writer.Start();

  FakeZuvServer server;
  LoginResponder responder;
  responder.Attach(server);
  prototest::ProtoRig rig(Ini(server.Port()));
  rig.LoginInfo->SetPasswordInUse(rig.Setup.Auth.Password, u"127.0.0.1", server.Port());

  // The login callback captures this pointer by reference. It is filled in before Start and
  // Connect, so the callback finds the protocol object when the login completes.
  TZUVProtocol* proto = nullptr;
  // Reception on as soon as the login is through, as the engine does.
  rig.Events.OnLoggedIn = [&proto] {
    auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
    r->Code = kZuvProtoCodeAudioRxOn;
    proto->EnqueueRecord(std::move(r));
  };
  proto = &rig.Make();
  proto->SetRecorder(&writer);
  proto->SetConnectTarget(u"127.0.0.1", server.Port(), u"TEST", kZuvProxyModeDirect);
  proto->Start();
  proto->Connect();
  FakeConnection* c = server.WaitConnection(0, kBound);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(responder.WaitStage(0, LoginStage::Done, kBound));
  // Speech goes out only after this line has arrived from the client.
  ASSERT_TRUE(c->WaitLine("RX0", kBound).has_value());

  const std::vector<uint8_t> bytes = speechtest::TonePairs(75);
  for (size_t k = 0; k < 15; ++k) {
    // Five pairs of 65 bytes make a packet. The last one, k = 14 and j = 4, copies pair 74 from
    // offset 4810 and ends at 4875, exactly 75 * 65.
    std::array<GsmPair, 5> packet;
    for (size_t j = 0; j < 5; ++j) std::memcpy(packet[j].data(), &bytes[(k * 5 + j) * 65], 65);
    c->SendSpeech(1, packet);
  }
  c->SendMarker(0);
  // The test itself never calls Finish: the protocol has to end the recording from what the server
  // sent. The file is read only after the writer has reported it as written.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return events.FilesWritten().size() == 1; }, kBound));
  proto->Terminate();

  std::vector<std::string> files;
  recorder_test::ListTree(dir.path(), "", files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 5), "S.wav");
  const std::string f = testsupport::ReadFile(dir.path() + "/" + files[0]);
  // 75 pairs decode to 320 samples of 2 bytes each, 48000 bytes after the 44-byte header.
  ASSERT_EQ(f.size(), 44u + 48000u);
  EXPECT_EQ(recorder_test::Le32(f, 40), 48000u);
  // One decoder serves all 75 pairs, because GSM decoding carries state from one frame to the
  // next.
  speechtest::RefCodec ref;
  std::string want;
  for (size_t i = 0; i < 75; ++i) {
    const std::array<int16_t, 320> s = ref.Decode(&bytes[i * 65]);
    want.append(reinterpret_cast<const char*>(s.data()), 640);  // little-endian host
  }
  // Compared as a plain condition, so a mismatch does not print 48000 bytes of binary text.
  EXPECT_TRUE(f.substr(44) == want);
  EXPECT_TRUE(events.Errors().empty());
  const auto calls = processes.Calls();
  EXPECT_TRUE(calls.empty());  // no script configured
}

}  // namespace
