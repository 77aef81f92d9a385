// Speech of the protocol thread at unit level: the handlers run on the
// test's own thread with given pass ticks, over the real pool, FIFOs, flat
// play queue and libgsm.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/obx_gsmprocessor.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_gsm_pass_codec.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/proto/speech_test_util.h"

namespace {

using prototest::DefaultIni;
using prototest::ProtoRig;
using speechtest::PlayRecord;
using speechtest::RefCodec;
using speechtest::ServingConn;
using speechtest::TakeAll;
using TA = TZUVProtocolTestAccess;

// Free count of the pool when no block is out. Tests compare FreeBlocks() with it to show that
// each block taken on a path came back, so it must equal the size of the rig's pool.
constexpr int32_t kPoolBlocks = 750;

// A protocol (not started) over the rig's objects, its own play queue and a
// serving connection, logged in and idle with audio receive on.
class Speech {
 public:
  // The protocol keeps references to the queue and the rig's objects, so they are built before it.
  // The arguments vary the ini text, the play queue's capacity, the contents of the no-play file
  // and the codec factory.
  explicit Speech(const std::string& server_more = std::string(), int32_t queue_capacity = 1500,
                  const std::string& no_play_text = std::string(), TZUVGsmFactory factory = nullptr)
      : rig(DefaultIni(server_more)) {
    queue = std::make_unique<TZUVQueueFlat>(queue_capacity, &rig.Pool);
    // Stays empty when no text is given, so the protocol gets an empty path instead of the path of
    // an empty file.
    std::u16string no_play;
    if (!no_play_text.empty()) {
      const std::string path = rig.Dir.File("noplay.txt");
      testsupport::WriteFile(path, no_play_text);
      no_play = Utf8ToUnicodeIconv(path);
    }
    // The maker hands ownership of the connection to the protocol and keeps a bare pointer in
    // conn. That pointer is null until the maker has run, and the helpers use it without a check.
    proto = std::make_unique<TZUVProtocol>(rig.Engine, rig.Capture, rig.Pool, *queue, rig.Setup,
                                           *rig.Maker, no_play, [this](TZUVConnectionMaker&) {
                                             auto c = std::make_unique<ServingConn>();
                                             conn = c.get();
                                             return std::unique_ptr<TZUVConnection>(std::move(c));
                                           });
    proto->SetEvents(rig.Events);
    proto->SetLinkAttr(&rig.LinkAttr);
    proto->SetRecorder(&rig.Recorder);
    if (factory) proto->SetGsmFactory(factory);
    // The state is set directly, with no login exchange. The two audio receive flags are the
    // request and its active state; with the active one off, sound is dropped.
    TA::SetState(*proto, PROTO_STATE_IDLE);
    TA::SetAudioRx(*proto, true, true);
    TA::SetPassTick(*proto, GetTickMs());
  }
  // The protocol goes first because it refers to the queue. The queue is then cleared while the
  // rig and its pool still exist.
  ~Speech() {
    proto.reset();
    queue->Clear();
  }

  TZUVProtocol& P() { return *proto; }
  // A text client list of the given lines, read as marker 3 reads it; the
  // list record it queues is taken out again.
  void ServeList(const std::vector<std::string>& lines, bool take = true) {
    // Two leading bytes, a line with the client count, then one line per client: two clients give
    // "xy2", CR LF and two lines. The count comes from the vector, so it matches the lines that
    // follow.
    std::string payload = "xy" + std::to_string(lines.size()) + "\r\n";
    for (const std::string& l : lines) payload += l + "\r\n";
    conn->Serve(payload);
    TA::Clients(*proto).ReadClientListText();
    // TakeAll empties the whole queue, so play records waiting there would be lost too. Pass take
    // = false to leave the list record in place while a reception runs.
    if (take && queue->Count() > 0) TakeAll(*queue, rig.Pool);
  }
  // A packet is five pairs of 65 bytes, so pairs must point to at least 325 bytes. The index is a
  // position in the client list, and -1 stands for a talker outside it. The tick is the one the
  // late-audio rule sees, which keeps the timing tests free of the real clock.
  void Sound(int32_t index, const uint8_t* pairs, uint32_t tick) {
    TA::SetPassTick(*proto, tick);
    TA::HandleSound(*proto, index, pairs);
  }
  void Code(uint8_t code, uint8_t flag = 0, int32_t param = 0) {
    TZUVCLIManagerQueueRecord r;
    r.Code = code;
    r.Flag = flag;
    r.Param = param;
    TA::HandleCommand(*proto, r);
  }
  int32_t FreeBlocks() { return static_cast<int32_t>(rig.Pool.FreeList.Count()); }
  std::vector<PlayRecord> Take() { return TakeAll(*queue, rig.Pool); }

  // Declaration order matters: members are destroyed in reverse, so the rig with its pool outlives
  // the queue and the protocol that point into it.
  ProtoRig rig;
  std::unique_ptr<TZUVQueueFlat> queue;
  ServingConn* conn = nullptr;
  std::unique_ptr<TZUVProtocol> proto;
};

// Index 0 has ID 17 and index 1 has ID 18. Position and ID differ on purpose in the tests: sound
// and approvals name a talker by position, while the no-play list and the own id use the ID.
const std::vector<std::string> kTwoClients = {
    "<S>0</S><ID>17</ID><ON>N0AAA, Ann</ON><NN>Land</NN><CT>Town</CT><BC>Parrot</BC>"
    "<DS>first</DS>",
    "<S>1</S><ID>18</ID><ON>N0BBB</ON><NN>Isle</NN><CT>Port</CT><BC>145.500</BC><DS>second</DS>"};

// ---- Create.

TEST(ZuvSpeech, CreateMakesTwoHoldersClampsTheThresholdAndLoadsTheNoPlayList) {
  // The threshold is held within 400 to 1000: 100 is raised to 400, 5000 is cut to 1000 and 700
  // passes unchanged. With no ini line it is 600.
  struct Row {
    const char* ini;
    int32_t threshold;
  };
  for (const Row& row : {Row{"RxAlignTime = 100\n", 400}, Row{"RxAlignTime = 5000\n", 1000},
                         Row{"RxAlignTime = 700\n", 700}, Row{"", 600}}) {
    Speech s(row.ini);
    EXPECT_EQ(TA::SettingsValues(s.P()).SkipThreshold, row.threshold) << row.ini;
    // GSM coding carries state from one frame to the next, so sending and receiving need separate
    // codec objects; a shared one would mix the two chains.
    EXPECT_NE(&TA::Encoder(s.P()), &TA::Decoder(s.P()));
    EXPECT_FALSE(TA::HasPassExtractor(s.P()));
    EXPECT_EQ(TA::NoPlayCount(s.P()), 0);
  }
  Speech pass("[Audio]\nGsmPassMode = 1\n");
  EXPECT_TRUE(TA::HasPassExtractor(pass.P()));
  // BOM, comments, blanks and a duplicate.
  Speech list("", 1500,
              "\xEF\xBB\xBF"
              "17\n; a comment\n# another\n\n  18  \n17\n\xD0\x96\n");
  // The three entries are 17, 18 and the Cyrillic letter. A BOM left on the first line would make
  // it differ from the later 17, and the count would be 4.
  EXPECT_EQ(TA::NoPlayCount(list.P()), 3);
}

TEST(ZuvSpeech, MissingNoPlayFileLeavesTheListEmpty) {
  // Built by hand because Speech writes the file it names. A missing file must neither throw out
  // of the constructor nor add entries.
  ProtoRig rig;
  TZUVProtocol p(rig.Engine, rig.Capture, rig.Pool, rig.PlayQueue, rig.Setup, *rig.Maker,
                 u"/nonexistent/dir/noplay.txt", ProtoRig::Silent(nullptr));
  EXPECT_EQ(TA::NoPlayCount(p), 0);
}

TEST(ZuvSpeech, SilencePairIsTheEncodingOfZeros) {
  Speech s;
  std::array<int16_t, 320> zeros{};
  std::array<uint8_t, 65> pair{};
  // 320 samples make one pair of 65 bytes. The encoder must be fresh here, as its earlier input
  // would change the bytes it gives for zeros.
  TA::Encoder(s.P()).EncodePair(zeros.data(), pair.data());
  EXPECT_EQ(0, std::memcmp(pair.data(), kZuvSilencePair, 65));
}

// ---- Receive side.

TEST(ZuvSpeech, PacketDecodesIntoFiveBlocksEqualToAFreshDecoder) {
  Speech s;
  const std::vector<uint8_t> pairs = speechtest::TonePairs(10);
  // Ten pairs are 650 bytes, so the second packet starts at byte 325.
  s.Sound(-1, pairs.data(), GetTickMs());
  s.Sound(-1, pairs.data() + 325, GetTickMs());
  const std::vector<PlayRecord> recs = s.Take();
  ASSERT_EQ(speechtest::Kinds(recs), "SDDDDDDDDDD");
  // One reference decoder runs through all ten pairs. Blocks 5 to 9 match it only if the
  // protocol's decoder kept its state between the two packets.
  RefCodec ref;
  for (size_t i = 0; i < 10; ++i) {
    // Record 0 is the start, so pair i is in record i + 1. The play queue carries floats, hence
    // the conversion of the 16-bit reference samples.
    EXPECT_EQ(recs[i + 1].Samples, speechtest::ToFloats(ref.Decode(pairs.data() + i * 65)))
        << "block " << i;
  }
  EXPECT_EQ(s.rig.Recorded.Count("OnPlayStart"), 1u);
  EXPECT_EQ(s.rig.Recorded.Count("OnPlayData"), 2u);  // once per packet
  // 640 is 320 samples of two bytes: the recorder gets the 16-bit samples, one write per block.
  EXPECT_EQ(s.rig.Recorder.Count("WriteData|640"), 10u);
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
  EXPECT_EQ(s.P().State(), PROTO_STATE_RX);
}

TEST(ZuvSpeech, TwoTalkersGiveTwoReceptionsWithTextsAndCounters) {
  Speech s;
  s.ServeList(kTwoClients);
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  // The first tick lies a second in the past so that the duration check below can tell the real
  // clock from the given pass ticks.
  const uint32_t t0 = GetTickMs() - 1000;
  s.Sound(0, pairs.data(), t0);
  s.Sound(0, pairs.data(), t0 + 200);
  s.Sound(1, pairs.data(), t0 + 400);
  TA::EndReception(s.P());
  const uint32_t t_end = GetTickMs();
  const std::vector<PlayRecord> recs = s.Take();
  // Positions used below: start 0, data 1 to 10 and stop 11 for the first talker, then start 12,
  // data 13 to 17 and stop 18 for the second.
  ASSERT_EQ(speechtest::Kinds(recs), "SDDDDDDDDDDESDDDDDE");
  const TZUVClientRec& a = recs[0].Talker;
  EXPECT_EQ(a.ID, u"17");
  EXPECT_EQ(a.ON, u"N0AAA, Ann");
  EXPECT_EQ(a.NN, u"Land");
  EXPECT_EQ(a.CT, u"Town");
  EXPECT_EQ(a.BC, u"Parrot");
  EXPECT_EQ(a.DS, u"first");
  EXPECT_EQ(a.Status, 0);
  EXPECT_EQ(recs[12].Talker.ID, u"18");
  EXPECT_EQ(recs[12].Talker.Status, 1);
  // First stop: two packets, ended when the second talker came.
  EXPECT_EQ(recs[11].AudioMs, 400u);
  // The second talker came at pass tick t0 + 400, yet the duration is at least 1000, because the
  // end is read from the clock. AudioMs counts sound instead: two packets of five 40-ms blocks are
  // 400.
  EXPECT_GE(recs[11].Duration, 1000u);
  EXPECT_LE(recs[11].Duration, t_end - t0);
  EXPECT_EQ(recs[18].AudioMs, 200u);
  EXPECT_EQ(recs[11].Passes, 0u);
  EXPECT_EQ(recs[11].Waits, 0u);
  const std::vector<std::string> calls = s.rig.Recorder.Calls();
  ASSERT_GE(calls.size(), 3u);
  // The order is part of the check: the talker's text comes first, then Prepare with the client's
  // fields, then Approve.
  EXPECT_EQ(calls[0], "SetTalkerText|17");
  EXPECT_EQ(calls[1], "Prepare|0|Parrot|first|N0AAA, Ann|Town|Land");
  EXPECT_EQ(calls[2], "Approve");
  EXPECT_EQ(s.rig.Recorder.Count("Finish"), 2u);
  EXPECT_EQ(s.rig.Recorded.Count("OnPlayStop"), 2u);
  EXPECT_EQ(s.P().State(), PROTO_STATE_IDLE);
}

// The late-audio rule: each row is a run of packets at given offsets from the
// reception's first packet; 'd' decoded, '-' dropped.
TEST(ZuvSpeech, LateAudioRuleTable) {
  // Lag is the time since the first packet minus the audio already decoded or skipped. In
  // "example", 400 ms are decoded when the packet at 1400 comes, so the lag is 1000. That reaches
  // 600, and 25 blocks, or five packets, are dropped; the eighth then has lag 0 and is decoded.
  // The skip is cut to whole packets: a lag of 640 drops three packets, 600 ms.
  struct Row {
    const char* name;
    bool short_frames;
    uint32_t start;
    std::vector<uint32_t> offsets;
    std::string decoded;
    std::vector<std::string> skipped;  // OnLateAudioSkipped arguments
  };
  std::vector<Row> rows = {
      {"example",
       false,
       5000,
       {0, 200, 1400, 1400, 1400, 1400, 1400, 1400},
       "dd-----d",
       {"1000|25"}},
      {"lag equal to the threshold", false, 5000, {0, 800, 800, 800, 800}, "d---d", {"600|15"}},
      {"one ms below", false, 5000, {0, 799, 999}, "ddd", {}},
      {"lag 640 skips 3 packets", false, 5000, {0, 840, 840, 840, 840}, "d---d", {"600|15"}},
      {"short packets", false, 5000, {}, "", {}},
      {"ticks across 2^32",
       false,
       4294967295u - 300,
       {0, 200, 1400, 1400, 1400, 1400, 1400, 1400},
       "dd-----d",
       {"1000|25"}},
  };
  // 10 s of packets exactly every 200 ms, and early ones.
  Row on_time{"on time", false, 5000, {}, "", {}};
  // Each packet arrives just when the audio before it ends, so the lag stays 0 for all 50 packets.
  for (uint32_t t = 0; t < 10000; t += 200) {
    on_time.offsets.push_back(t);
    on_time.decoded += 'd';
  }
  rows.push_back(on_time);
  Row early{"early", false, 5000, {}, "", {}};
  // Early packets give a negative lag: the last, at 1950, follows 2600 ms of audio, so its lag is
  // -650. Treated as unsigned, that would look like a huge delay and drop the packet.
  for (uint32_t t = 0; t < 2000; t += 150) {
    early.offsets.push_back(t);
    early.decoded += 'd';
  }
  rows.push_back(early);
  // Short packets: 40-ms steps; a lag of 600 skips 15 single blocks.
  Row& sh = rows[4];
  // The reference into rows is taken after the last push_back, since growth of the vector would
  // leave it dangling. The new rows went to the end, so index 4 is still the short-packet row.
  sh.short_frames = true;
  sh.offsets = {0, 40, 680};
  sh.decoded = "dd-";
  // With the dropped packet already in the string, these 14 make the 15 single blocks of the skip.
  // The packet added after the loop is the first one decoded again.
  for (int i = 0; i < 14; ++i) {
    sh.offsets.push_back(680);
    sh.decoded += '-';
  }
  sh.offsets.push_back(680);
  sh.decoded += 'd';
  sh.skipped = {"600|15"};

  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rule needs RxAlignEnabled as well as a threshold. A new fixture per row starts the audio
    // count from zero.
    Speech s("RxAlignEnabled = 1\nRxAlignTime = 600\n");
    std::string decoded;
    for (uint32_t off : row.offsets) {
      TA::SetPassTick(s.P(), row.start + off);
      if (row.short_frames) {
        TA::HandleShortSound(s.P(), -1, pairs.data());
      } else {
        TA::HandleSound(s.P(), -1, pairs.data());
      }
      // Taking the records after each packet ties them to that packet and gives the blocks back. A
      // start record alone does not count as decoded.
      const std::vector<PlayRecord> recs = s.Take();
      size_t data = 0;
      for (const PlayRecord& r : recs) data += r.Kind == QCMD_PLAY_DATA ? 1 : 0;
      decoded += data > 0 ? 'd' : '-';
    }
    EXPECT_EQ(decoded, row.decoded);
    std::vector<std::string> skipped;
    for (const prototest::TEventEntry& e : s.rig.Recorded.Named("OnLateAudioSkipped")) {
      skipped.push_back(e.Args);
    }
    EXPECT_EQ(skipped, row.skipped);
    EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
  }
}

TEST(ZuvSpeech, LateAudioRuleOffDecodesEverything) {
  // Only the threshold is set and the rule is not enabled. The second packet lags by 8000 - 200 =
  // 7800 ms, far above 400, and must still play.
  Speech s("RxAlignTime = 400\n");
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  s.Sound(-1, pairs.data(), 1000);
  s.Sound(-1, pairs.data(), 9000);
  EXPECT_EQ(speechtest::Kinds(s.Take()), "SDDDDDDDDDD");
}

TEST(ZuvSpeech, EmptyPoolDropsThePacketAndKeepsTheFreeCount) {
  Speech s;
  // Leaves four free blocks, one fewer than a packet needs.
  std::vector<void*> held(kPoolBlocks - 4);
  ASSERT_EQ(s.rig.Pool.FreeList.GetArray(held.data(), static_cast<int32_t>(held.size())),
            kPoolBlocks - 4);
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  s.Sound(-1, pairs.data(), GetTickMs());
  EXPECT_EQ(s.rig.Recorded.Count("OnPoolEmpty"), 1u);
  // A packet gets its five blocks or none: the four that were free are still free after the
  // failure. The reception itself has begun, so its start record is queued without data.
  EXPECT_EQ(s.FreeBlocks(), 4);
  EXPECT_EQ(speechtest::Kinds(s.Take()), "S");
  s.rig.Pool.FreeList.PutArray(held.data(), static_cast<int32_t>(held.size()));
}

// A play queue of 8 that nobody drains: blocks are conserved, starts and
// stops stay paired, a client list never takes the owed stop's slot, and
// nothing raises.
TEST(ZuvSpeech, FullPlayQueueKeepsBlocksAndPairs) {
  // The list is read first and its record taken out, so all eight slots are free when the first
  // sound comes.
  Speech s("", 8);
  s.ServeList(kTwoClients);
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  auto queued_blocks = [&] {
    // Blocks in the queue: everything not free and not held by the test.
    return kPoolBlocks - s.FreeBlocks();
  };
  uint32_t t = 1000;
  int32_t max_queued = 0;
  for (int round = 0; round < 6; ++round) {
    // Each round is one talker's reception of four packets, so the talker changes five times while
    // the queue is full. A start that found no room must not leave a lone stop behind.
    for (int k = 0; k < 4; ++k) {
      ASSERT_NO_THROW(s.Sound(round % 2, pairs.data(), t += 200));
      max_queued = std::max(max_queued, queued_blocks());
      EXPECT_LE(s.queue->Count(), 8);
    }
    // A list while the reception runs.
    ASSERT_NO_THROW(s.ServeList(kTwoClients, false));
  }
  ASSERT_NO_THROW(TA::EndReception(s.P()));
  EXPECT_LE(max_queued, 8);
  // The first packet uses six slots, a start and five blocks. One block of the second packet takes
  // the seventh, and the eighth is kept for the stop.
  const std::vector<PlayRecord> recs = s.Take();
  // Only the first reception found room: its start, data while a slot stayed
  // free for the stop, and the stop.
  EXPECT_EQ(speechtest::Kinds(recs), "SDDDDDDE");
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
}

TEST(ZuvSpeech, FullQueueReceptionsPairUpOnceTheQueueDrains) {
  Speech s("", 8);
  s.ServeList(kTwoClients);
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  uint32_t t = 1000;
  std::string all;
  for (int round = 0; round < 8; ++round) {
    for (int k = 0; k < 3; ++k) s.Sound(round % 2, pairs.data(), t += 200);
    // Take some records out now and then, as a slow engine does.
    if (round % 3 == 2) {
      TZUVQueueFlatRecord r;
      for (int i = 0; i < 3 && s.queue->Get(r); ++i) {
        all += r.Kind == QCMD_PLAY_START ? 'S' : r.Kind == QCMD_PLAY_STOP ? 'E' : 'D';
        // Get hands the block over with the record, so the test puts it back itself. A block
        // forgotten here would fail the free count at the end.
        if (r.Block != nullptr) s.rig.Pool.FreeList.Put(r.Block);
        r.Block = nullptr;
      }
    }
    // A record holds at most one block, so more blocks out of the pool than records in the queue
    // would mean a leak.
    EXPECT_EQ(kPoolBlocks - s.FreeBlocks() <= s.queue->Count(), true);
  }
  TA::EndReception(s.P());
  all += speechtest::Kinds(s.Take());
  // Every start is followed by its stop before the next start.
  int open = 0;
  // Walks the joined records with one open flag. A second start, a stop without a start, or data
  // outside a pair each fails here, with the whole string in the message.
  for (char c : all) {
    if (c == 'S') {
      EXPECT_EQ(open, 0) << all;
      open = 1;
    } else if (c == 'E') {
      EXPECT_EQ(open, 1) << all;
      open = 0;
    } else {
      EXPECT_EQ(open, 1) << all;
    }
  }
  EXPECT_EQ(open, 0) << all;
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
}

TEST(ZuvSpeech, SilentTalkerQueuesNothingButIsRecorded) {
  // 17 is the ID of the client at index 0, so that talker is on the no-play list and the other is
  // not.
  Speech s("", 1500, "17\n");
  s.ServeList(kTwoClients);
  const std::vector<uint8_t> pairs = speechtest::TonePairs(10);
  s.Sound(0, pairs.data(), GetTickMs());
  s.Sound(0, pairs.data() + 325, GetTickMs());
  EXPECT_TRUE(TA::Silent(s.P()));
  // Not even a start is queued for a silent talker, and the decoded blocks go straight back to the
  // pool.
  EXPECT_EQ(s.queue->Count(), 0);
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
  EXPECT_EQ(s.rig.Recorder.Count("WriteData|640"), 10u);
  // The recorder got the decoded samples of a continuous chain.
  RefCodec ref;
  std::string want;
  for (size_t i = 0; i < 10; ++i) {
    const auto smp = ref.Decode(pairs.data() + i * 65);
    want.append(reinterpret_cast<const char*>(smp.data()), 640);
  }
  EXPECT_EQ(s.rig.Recorder.Data(), want);
  // The other talker plays.
  s.Sound(1, pairs.data(), GetTickMs());
  EXPECT_FALSE(TA::Silent(s.P()));
  TA::EndReception(s.P());
  EXPECT_EQ(speechtest::Kinds(s.Take()), "SDDDDDE");
  EXPECT_EQ(s.rig.Recorded.Count("OnPlayStop"), 1u);
}

// A decoder that fails chosen pairs (libgsm in WAV49 mode never does), with
// the option calls counted to see the chain reset.
class FailingDecoder : public TGSM49Processor {
 public:
  // fail holds zero-based numbers of DecodePair calls, counted over the decoder's whole life.
  // options is written through a bare pointer, so it must outlive the decoder.
  FailingDecoder(std::vector<int> fail, int* options)
      : TGSM49Processor(Calls(options)), fail_(std::move(fail)) {}
  // The real decoder runs even for a pair reported as bad, so the samples are filled and the
  // library's state moves on before false is returned.
  bool DecodePair(const uint8_t* pair, int16_t* samples) override {
    const int n = calls_++;
    const bool ok = TGSM49Processor::DecodePair(pair, samples);
    for (int f : fail_) {
      if (f == n) return false;
    }
    return ok;
  }

 private:
  // Static because it supplies the base class's argument, before this class's own fields exist.
  // The real Option call is copied out before it is replaced; the wrapper would otherwise call
  // itself.
  static TGSMLibCalls Calls(int* options) {
    TGSMLibCalls c = GSMLibraryCalls();
    auto real = c.Option;
    c.Option = [real, options](gsm g, int opt, int* v) {
      if (opt == GSM_OPT_FRAME_CHAIN) ++*options;
      return real(g, opt, v);
    };
    return c;
  }
  std::vector<int> fail_;
  int calls_ = 0;
};

TEST(ZuvSpeech, BadPairGoesBackToThePoolResetsTheChainAndWarnsOnce) {
  // Declared before the fixture so that the counter is still there when the decoder is destroyed.
  int options = 0;
  Speech s("", 1500, "", [&](bool decoder) -> std::unique_ptr<TGSM49Processor> {
    // Calls 1 and 3 are the second and fourth pairs of the packet, so pairs 0, 2 and 4 are left to
    // play. The encoder stays an ordinary one.
    if (decoder) return std::make_unique<FailingDecoder>(std::vector<int>{1, 3}, &options);
    return std::make_unique<TGSM49Processor>();
  });
  // Setting up the decoder may already use the same option. Counting from here leaves the resets
  // caused by the bad pairs.
  const int created_options = options;
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  s.Sound(-1, pairs.data(), GetTickMs());
  EXPECT_EQ(speechtest::Kinds(s.Take()), "SDDD");
  EXPECT_EQ(options - created_options, 2);  // one reset per bad pair
  // Two pairs fail and one warning is raised. The recorder likewise gets three writes, with
  // nothing put in for the bad pairs.
  EXPECT_EQ(s.rig.Recorded.Count("OnWarning"), 1u);
  EXPECT_EQ(s.rig.Recorded.Named("OnWarning")[0].Args, "Bad GSM blocks");
  EXPECT_EQ(s.rig.Recorded.Count("OnPlayData"), 1u);
  EXPECT_EQ(s.rig.Recorder.Count("WriteData|640"), 3u);
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
}

TEST(ZuvSpeech, SoundByStateAndAudioReceive) {
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  {
    Speech s;
    // Logged in but with receive inactive: the packet starts no reception, so the state stays
    // idle.
    TA::SetAudioRx(s.P(), true, false);
    s.Sound(-1, pairs.data(), 1000);
    EXPECT_EQ(s.queue->Count(), 0);
    EXPECT_EQ(s.P().State(), PROTO_STATE_IDLE);
  }
  {
    Speech s;
    TA::SetState(s.P(), PROTO_STATE_LOGIN_SEQ);
    s.Sound(-1, pairs.data(), 1000);
    EXPECT_EQ(s.queue->Count(), 0);
    // During the login sequence sound is dropped without any event, whereas in the handshake below
    // each sound marker raises a warning that names the marker and the state.
    EXPECT_EQ(s.rig.Recorded.Events().size(), 0u);
  }
  {
    Speech s;
    TA::SetState(s.P(), PROTO_STATE_HANDSHAKING);
    s.Sound(-1, pairs.data(), 1000);
    TA::HandleShortSound(s.P(), -1, pairs.data());
    const auto w = s.rig.Recorded.Named("OnWarning");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].Args, "Got marker SOUND(2) in state PROTO_STATE_HANDSHAKING");
    EXPECT_EQ(w[1].Args, "Got marker SOUND_SHORT(81H) in state PROTO_STATE_HANDSHAKING");
    EXPECT_EQ(s.queue->Count(), 0);
  }
  {
    // Waiting for approval: refused, then the reception.
    Speech s;
    TA::SetState(s.P(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
    s.Sound(-1, pairs.data(), 1000);
    EXPECT_EQ(s.rig.Recorded.Count("OnTxRefused"), 1u);
    EXPECT_EQ(s.P().State(), PROTO_STATE_RX);
    EXPECT_EQ(speechtest::Kinds(s.Take()), "SDDDDD");
  }
  {
    // Transmitting: ended by the server (a ready line queued), then the reception.
    Speech s;
    TA::SetState(s.P(), PROTO_STATE_TX);
    s.Sound(-1, pairs.data(), 1000);
    EXPECT_EQ(s.rig.Recorded.Count("OnTxEndedByServer"), 1u);
    EXPECT_EQ(s.P().State(), PROTO_STATE_RX);
    // The ready line is not written from the sound handler. It is put as a command in the
    // protocol's own queue, to be sent when that command is handled.
    EXPECT_EQ(TA::CommandQueue(s.P()).Count(), 1);
    auto r = TA::CommandQueue(s.P()).Pop();
    EXPECT_EQ(r->Code, kZuvProtoCodeReady);
  }
}

TEST(ZuvSpeech, AudioReceiveCodesAndTheLoginDone) {
  Speech s;
  TA::SetAudioRx(s.P(), false, false);
  TA::SetState(s.P(), PROTO_STATE_LOGIN_SEQ);
  s.Code(kZuvProtoCodeAudioRxOn);
  // Before the login is done the code is just remembered as a request; LoginDone then makes it
  // active.
  EXPECT_TRUE(TA::AudioRxRequested(s.P()));
  EXPECT_FALSE(TA::AudioRxActive(s.P()));
  TA::LoginDone(s.P());
  EXPECT_TRUE(TA::AudioRxActive(s.P()));
  s.Code(kZuvProtoCodeAudioRxOff);
  EXPECT_FALSE(TA::AudioRxRequested(s.P()));
  EXPECT_FALSE(TA::AudioRxActive(s.P()));
  s.Code(kZuvProtoCodeAudioRxOn);
  EXPECT_TRUE(TA::AudioRxActive(s.P()));  // logged in: at once
  // Reset clears the active flag and keeps the request, so the next completed login turns receive
  // on again without a new code.
  TA::Reset(s.P());
  EXPECT_FALSE(TA::AudioRxActive(s.P()));
  EXPECT_TRUE(TA::AudioRxRequested(s.P()));
}

TEST(ZuvSpeech, KeepAliveEndsAReceptionAndAnOwnTransmission) {
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  Speech s;
  s.Sound(-1, pairs.data(), 1000);
  // In state RX a keep-alive means that the talker has finished: the reception is closed with a
  // stop record and the state returns to idle.
  TA::HandleKeepAlive(s.P());
  EXPECT_EQ(s.P().State(), PROTO_STATE_IDLE);
  const std::vector<speechtest::PlayRecord> recs = s.Take();
  EXPECT_EQ(speechtest::Kinds(recs), "SDDDDDE");
  EXPECT_FALSE(recs.back().CutOff);  // the server ended it
  TA::SetState(s.P(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  TA::HandleKeepAlive(s.P());
  // While approval is awaited, a keep-alive reports the request as pending and leaves the state
  // alone. In TX, further down, it ends the transmission.
  EXPECT_EQ(s.rig.Recorded.Count("OnTxRequestPending"), 1u);
  EXPECT_EQ(s.P().State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  TA::SetState(s.P(), PROTO_STATE_TX);
  TA::HandleKeepAlive(s.P());
  EXPECT_EQ(s.rig.Recorded.Count("OnTxEndedByServer"), 1u);
  EXPECT_EQ(s.P().State(), PROTO_STATE_IDLE);
}

// Fault 8: the own id comes only from the approval.
TEST(ZuvSpeech, OwnIdIsTakenOnlyOnTheApproval) {
  Speech s;
  s.ServeList(kTwoClients);
  for (TZUVProtocolState st : {PROTO_STATE_IDLE, PROTO_STATE_RX}) {
    TA::SetState(s.P(), st);
    // Clears earlier output so that the comparison covers just the answer to this index. Outside a
    // transmit request, the handler replies with the ready line and takes no id.
    s.conn->ClearSent();
    TA::HandleTalkerIndex(s.P(), 1);
    EXPECT_EQ(TA::ResetValues(s.P()).OwnId, u"") << prototest::U8(ProtocolStateName(st));
    EXPECT_EQ(s.conn->Sent(), "RX0\r\n");
  }
  TA::SetState(s.P(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  TA::HandleTalkerIndex(s.P(), 1);
  // Index 1 is the client with ID 18. The id must reach the working value, its copy, the published
  // state and the recorder, so that all four agree.
  EXPECT_EQ(TA::ResetValues(s.P()).OwnId, u"18");
  EXPECT_EQ(TA::ResetValues(s.P()).OwnIdCopy, u"18");
  EXPECT_EQ(s.P().Published()->Login.OwnId, u"18");
  EXPECT_EQ(s.P().State(), PROTO_STATE_TX);
  EXPECT_EQ(s.rig.Recorded.Count("OnTxApproved"), 1u);
  const std::vector<std::string> calls = s.rig.Recorder.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "SetOwnIdText|18");
  // An index outside the list takes nothing.
  Speech t;
  TA::SetState(t.P(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  TA::HandleTalkerIndex(t.P(), -1);
  EXPECT_EQ(TA::ResetValues(t.P()).OwnId, u"");
  // An index with no client still counts as the approval: the transmission starts, but the own id
  // stays empty.
  EXPECT_EQ(t.P().State(), PROTO_STATE_TX);
}

// Fault 9: codes 1 and 3 by state.
TEST(ZuvSpeech, TransmitRequestAndEndByState) {
  // after3 and sent3 are the state and the output after a transmit request. In RX the request is
  // refused, yet it also ends the reception. While approval is awaited the line is sent again, and
  // in TX nothing happens.
  struct Row {
    TZUVProtocolState state;
    TZUVProtocolState after3;
    bool refused;
    std::string sent3;
  };
  const Row rows[] = {
      {PROTO_STATE_DISCONNECTED, PROTO_STATE_DISCONNECTED, true, ""},
      {PROTO_STATE_CONNECTING, PROTO_STATE_CONNECTING, true, ""},
      {PROTO_STATE_HANDSHAKING, PROTO_STATE_HANDSHAKING, true, ""},
      {PROTO_STATE_LOGIN_P2, PROTO_STATE_LOGIN_P2, true, ""},
      {PROTO_STATE_LOGIN_SEQ, PROTO_STATE_LOGIN_SEQ, true, ""},
      {PROTO_STATE_RX, PROTO_STATE_IDLE, true, ""},
      {PROTO_STATE_IDLE, PROTO_STATE_TX_REQ_WAITS_APPROVE, false, "TX0\r\n"},
      {PROTO_STATE_TX_REQ_WAITS_APPROVE, PROTO_STATE_TX_REQ_WAITS_APPROVE, false, "TX0\r\n"},
      {PROTO_STATE_TX, PROTO_STATE_TX, false, ""},
  };
  const std::vector<uint8_t> pairs = speechtest::TonePairs(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(prototest::U8(ProtocolStateName(row.state)));
    Speech s;
    // A real packet opens the reception, so that there is one to close with a stop. Setting the
    // state alone would leave no start in the queue.
    if (row.state == PROTO_STATE_RX) s.Sound(-1, pairs.data(), 1000);
    TA::SetState(s.P(), row.state);
    s.conn->ClearSent();
    s.Code(kZuvProtoCodeRequestTx);
    EXPECT_EQ(s.P().State(), row.after3);
    EXPECT_EQ(s.rig.Recorded.Count("OnTxRefused"), row.refused ? 1u : 0u);
    EXPECT_EQ(s.conn->Sent(), row.sent3);
    if (row.state == PROTO_STATE_RX) {
      EXPECT_EQ(speechtest::Kinds(s.Take()), "SDDDDDE");
    }
  }
  // Code 1 by state: only 9 and 10 move; the ready line goes out when
  // logged in.
  struct EndRow {
    // The RX row keeps its state and still sends the ready line: the code ends the own
    // transmission, not someone else's.
    TZUVProtocolState state;
    TZUVProtocolState after;
    std::string sent;
  };
  const EndRow ends[] = {
      {PROTO_STATE_DISCONNECTED, PROTO_STATE_DISCONNECTED, ""},
      {PROTO_STATE_LOGIN_SEQ, PROTO_STATE_LOGIN_SEQ, ""},
      {PROTO_STATE_RX, PROTO_STATE_RX, "RX0\r\n"},
      {PROTO_STATE_TX_REQ_WAITS_APPROVE, PROTO_STATE_IDLE, "RX0\r\n"},
      {PROTO_STATE_TX, PROTO_STATE_IDLE, "RX0\r\n"},
      {PROTO_STATE_IDLE, PROTO_STATE_IDLE, "RX0\r\n"},
  };
  for (const EndRow& row : ends) {
    SCOPED_TRACE(prototest::U8(ProtocolStateName(row.state)));
    Speech s;
    TA::SetState(s.P(), row.state);
    s.conn->ClearSent();
    s.Code(kZuvProtoCodeEndTx);
    EXPECT_EQ(s.P().State(), row.after);
    EXPECT_EQ(s.conn->Sent(), row.sent);
  }
  // The line-only request sends the line and changes nothing.
  Speech s;
  // Param 1 asks for the line alone, so the state stays idle although the line goes out.
  s.Code(kZuvProtoCodeRequestTx, 0, 1);
  EXPECT_EQ(s.conn->Sent(), "TX0\r\n");
  EXPECT_EQ(s.P().State(), PROTO_STATE_IDLE);
}

TEST(ZuvSpeech, RequestWithFlagReleasesTakenBlocks) {
  Speech s;
  void* b[3];
  ASSERT_EQ(s.rig.Pool.FreeList.GetArray(b, 3), 3);
  // Three blocks taken, of which one is already used. With the flag set, the request gives back
  // all three, the used one too, and marks the next packet as the first.
  TA::SetTxBlocks(s.P(), b, 3, 1);
  s.Code(kZuvProtoCodeRequestTx, 1);
  EXPECT_EQ(TA::TxTaken(s.P()), 0);
  EXPECT_EQ(s.FreeBlocks(), kPoolBlocks);
  EXPECT_TRUE(TA::FirstPacket(s.P()));
}

// ---- Transmit pacing.

// A transmission in state TX with blocks of a tone pushed into the capture
// FIFO; the packets are read back from the connection.
class TxRun {
 public:
  // The digit must be chosen before the request; '8' selects packets of one pair. The request
  // writes its own line and waits for approval, which setting the state replaces. Clearing the
  // output afterwards leaves packets as the only writes counted.
  explicit TxRun(bool short_frames, const std::string& more = std::string()) : s(more) {
    if (short_frames) TA::SetTxDigit(s.P(), '8');
    s.Code(kZuvProtoCodeRequestTx);
    TA::SetState(s.P(), PROTO_STATE_TX);
    s.conn->ClearSent();
  }
  // Takes blocks from the pool and hands them to the capture FIFO. The tone runs on from call to
  // call, and captured keeps every sample so that the reference encoder can repeat the whole run.
  void Capture(int n) {
    for (int i = 0; i < n; ++i) {
      const std::vector<int16_t> smp = tone.Next(320);
      captured.insert(captured.end(), smp.begin(), smp.end());
      void* b = speechtest::BlockOf(s.rig.Pool, smp.data());
      ASSERT_NE(b, nullptr);
      s.rig.Capture.Push(b);
    }
  }
  // Stands for one turn of the protocol loop at the given tick; what may be sent depends on the
  // tick and the blocks waiting.
  void Pass(uint32_t tick) {
    TA::SetPassTick(s.P(), tick);
    TA::TransmitPacing(s.P());
  }
  size_t Packets() const { return s.conn->Writes().size(); }

  Speech s;
  fakezuv::ToneGenerator tone{1000, 8000};
  std::vector<int16_t> captured;
};

TEST(ZuvSpeech, PacingBudgetTable) {
  struct Step {
    // packets is the running total since the start of the run, not the number sent in this pass.
    uint32_t tick;
    int capture;     // blocks pushed before the pass
    size_t packets;  // packets written in all after the pass
  };
  struct Row {
    const char* name;
    bool short_frames;
    int pre;
    std::vector<Step> steps;
  };
  // Ticks wrap to 0 at T + 501, so T + 560 is 59. Steps beyond that point check that elapsed time
  // is taken by unsigned subtraction.
  const uint32_t T = 4294967295u - 500;  // across the wrap
  // The first packet goes as soon as it is whole, and the clock runs from there. In the second row
  // six blocks are in at +160, so one packet goes. The tenth block arrives by +320, but the second
  // packet waits for +360. After a stall the missed time counts: at +800 four more packets go at
  // once, which empties the 25 blocks.
  const std::vector<Row> rows = {
      {"nothing captured waits, then five blocks make the first packet",
       false,
       0,
       {{T, 0, 0},
        {T + 40, 0, 0},
        {T + 80, 1, 0},
        {T + 120, 1, 0},
        {T + 160, 2, 0},
        {T + 200, 1, 1},
        {T + 240, 1, 1}}},
      {"blocks captured two per 80 ms go out one packet per 200 ms, not in the capture's bursts",
       false,
       0,
       {{T, 2, 0},
        {T + 40, 0, 0},
        {T + 80, 2, 0},
        {T + 120, 0, 0},
        {T + 160, 2, 1},
        {T + 240, 2, 1},
        {T + 320, 2, 1},
        {T + 359, 0, 1},
        {T + 360, 0, 2},
        {T + 400, 2, 2},
        {T + 480, 2, 2},
        {T + 559, 2, 2},
        {T + 560, 0, 3},
        {T + 640, 2, 3},
        {T + 720, 2, 3},
        {T + 760, 0, 4}}},
      {"25 blocks already captured go out one packet per 200 ms",
       false,
       25,
       {{T, 0, 1},
        {T + 40, 0, 1},
        {T + 190, 0, 1},
        {T + 200, 0, 2},
        {T + 400, 0, 3},
        {T + 599, 0, 3},
        {T + 600, 0, 4}}},
      {"a stall catches up", false, 25, {{T, 0, 1}, {T + 800, 0, 5}, {T + 820, 0, 5}}},
      {"short frames: one packet per block",
       true,
       3,
       {{T, 0, 1}, {T + 20, 0, 1}, {T + 40, 0, 2}, {T + 200, 0, 3}, {T + 240, 2, 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TxRun run(row.short_frames);
    run.Capture(row.pre);
    for (const Step& st : row.steps) {
      run.Capture(st.capture);
      run.Pass(st.tick);
      EXPECT_EQ(run.Packets(), st.packets) << "at +" << (st.tick - T);
    }
    // Each packet is a single write: five bytes of header line plus 65 bytes per pair, so 70 for
    // one pair and 330 for five.
    for (int32_t w : run.s.conn->Writes()) EXPECT_EQ(w, row.short_frames ? 70 : 330);
    const std::string sent = run.s.conn->Sent();
    // The pairs are the reference encoder's over the captured samples.
    RefCodec ref;
    const size_t pkt = row.short_frames ? 70 : 330;
    // The reference encodes blocks strictly in order, because each result depends on those before
    // it. A block lost, repeated or swapped would spoil every later comparison.
    for (size_t k = 0; k < run.Packets(); ++k) {
      EXPECT_EQ(sent.substr(k * pkt, 5), row.short_frames ? "TX8\r\n" : "TX1\r\n");
      for (size_t j = 0; j < (row.short_frames ? 1u : 5u); ++j) {
        // Maps a pair to its captured block: pair 2 of packet 1 is block 7, whose samples start at
        // 7 * 320 = 2240.
        const size_t block = k * (row.short_frames ? 1 : 5) + j;
        const auto want = ref.Encode(run.captured.data() + block * 320);
        EXPECT_EQ(0, std::memcmp(sent.data() + k * pkt + 5 + j * 65, want.data(), 65))
            << "packet " << k << " pair " << j;
      }
    }
    EXPECT_EQ(run.s.rig.Recorded.Count("OnTxPacketSent"), run.Packets());
  }
}

TEST(ZuvSpeech, DrainFillsTheLastPacketWithSilence) {
  TxRun run(false);
  // Seven blocks are one full packet and two left over, so the drain has to add three silence
  // pairs.
  run.Capture(7);
  run.Pass(1000);  // 5 blocks: one packet
  ASSERT_EQ(run.Packets(), 1u);
  run.s.Code(kZuvProtoCodeDrainTx);
  run.Pass(1040);  // one block
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 0u);
  run.Pass(1080);  // the last block; then 3 silence pairs fill as budget allows
  run.Pass(1200);
  ASSERT_EQ(run.Packets(), 2u);
  const std::string sent = run.s.conn->Sent();
  // Skips the first packet of 330 bytes and the second one's header of five; pairs 2 to 4 are the
  // filling.
  for (int j = 2; j < 5; ++j) {
    EXPECT_EQ(0, std::memcmp(sent.data() + 330 + 5 + j * 65, kZuvSilencePair, 65)) << j;
  }
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 1u);
  EXPECT_EQ(TA::DrainFlag(run.s.P()), 2);
  const auto ev = run.s.rig.Recorded.Events();
  // The packet before the event.
  size_t sent_at = 0, drained_at = 0;
  // Finds the last position of each event. The drained event must come after the packet that
  // carries the final sound, since code 1 follows it and ends the transmission.
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].Name == "OnTxPacketSent") sent_at = i;
    if (ev[i].Name == "OnTxDrained") drained_at = i;
  }
  EXPECT_LT(sent_at, drained_at);
  // Code 1 as the engine sends it: the ready line and the counters.
  run.s.conn->ClearSent();
  run.s.Code(kZuvProtoCodeEndTx);
  EXPECT_EQ(run.s.conn->Sent(), "RX0\r\n");
  TZUVTxCounters c;
  run.s.P().GetTxCounters(c);
  // Silence counts as sent audio: two packets of five pairs are 10 * 40 = 400 ms, although 280 ms
  // were captured.
  EXPECT_EQ(c.AudioMs, 10u * 40u);
}

TEST(ZuvSpeech, ACarrierShorterThanAPacketGoesOutAtTheDrain) {
  TxRun run(false);
  // Three blocks cannot make a packet of five, so no amount of waiting sends them; the drain
  // completes them with two silence pairs in one pass.
  run.Capture(3);
  run.Pass(1000);
  run.Pass(1200);
  EXPECT_EQ(run.Packets(), 0u);  // a packet is not whole yet
  run.s.Code(kZuvProtoCodeDrainTx);
  run.Pass(1240);
  ASSERT_EQ(run.Packets(), 1u);
  const std::string sent = run.s.conn->Sent();
  for (int j = 3; j < 5; ++j) {
    EXPECT_EQ(0, std::memcmp(sent.data() + 5 + j * 65, kZuvSilencePair, 65)) << j;
  }
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 1u);
}

TEST(ZuvSpeech, ShortFrameDrainEndsWhenTheFifoIsEmpty) {
  TxRun run(true);
  // A short packet is whole with one block, so no silence is needed. The drained event comes on
  // the pass that finds the FIFO empty, one after the pass that sent the last block.
  run.Capture(2);
  run.s.Code(kZuvProtoCodeDrainTx);
  run.Pass(1000);
  EXPECT_EQ(run.Packets(), 1u);
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 0u);
  run.Pass(1040);
  EXPECT_EQ(run.Packets(), 2u);
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 0u);
  run.Pass(1080);
  EXPECT_EQ(run.Packets(), 2u);
  EXPECT_EQ(run.s.rig.Recorded.Count("OnTxDrained"), 1u);
}

TEST(ZuvSpeech, ByteMaskClearsTheLowByteBeforeCoding) {
  TxRun run(true);
  // Set on the encoder itself before any block is coded, so that the very first pair is affected.
  TA::Encoder(run.s.P()).SetByteMask(true);
  run.Capture(1);
  run.Pass(1000);
  ASSERT_EQ(run.Packets(), 1u);
  std::vector<int16_t> masked(run.captured.begin(), run.captured.begin() + 320);
  // 0x1234 becomes 0x1200 and -1 becomes -256. The mask is applied before the encoder and the
  // recorder, so both must see these values.
  for (int16_t& v : masked) v = static_cast<int16_t>(v & 0xFF00);
  RefCodec ref;
  const auto want = ref.Encode(masked.data());
  EXPECT_EQ(0, std::memcmp(run.s.conn->Sent().data() + 5, want.data(), 65));
  EXPECT_EQ(run.s.rig.Recorder.Data(),
            std::string(reinterpret_cast<const char*>(masked.data()), 640));
}

// Fault 2: transit mode feeds only the blocks it took.
TEST(ZuvSpeech, TransitFeedStopsAtTheTakenBlocks) {
  TxRun run(true, "[Audio]\nGsmPassMode = 1\n");
  uint8_t stale_pair[65], pair[65];
  for (int i = 0; i < 65; ++i) {
    // The two patterns differ from the first byte on (0xA0 against 0), so a stale frame sent by
    // mistake would show in the comparison.
    stale_pair[i] = static_cast<uint8_t>(0xA0 + i);
    pair[i] = static_cast<uint8_t>(i * 3);
  }
  int16_t smp[320];
  // The taken array held a block with a recognisable frame, all used.
  GsmTransitEmbed(stale_pair, smp);
  void* stale[2] = {speechtest::BlockOf(run.s.rig.Pool, smp),
                    speechtest::BlockOf(run.s.rig.Pool, smp)};
  // Two blocks taken and both used: their contents are still in the array, but nothing in it is
  // left to send.
  TA::SetTxBlocks(run.s.P(), stale, 2, 2);
  // One captured block.
  GsmTransitEmbed(pair, smp);
  run.s.rig.Capture.Push(speechtest::BlockOf(run.s.rig.Pool, smp));
  // Three passes allow more than one short packet, but just one block was captured, so the count
  // must stop at 1.
  run.Pass(1000);
  run.Pass(1040);
  run.Pass(1200);
  ASSERT_EQ(run.Packets(), 1u);
  // In transit mode the pair embedded in the samples goes out byte for byte, without being encoded
  // again.
  EXPECT_EQ(0, std::memcmp(run.s.conn->Sent().data() + 5, pair, 65));
  // The flush gives back the blocks still held in the taken array, which brings the pool to its
  // full count.
  run.s.Code(kZuvProtoCodeFlushTx);
  EXPECT_EQ(run.s.FreeBlocks(), kPoolBlocks);
}

}  // namespace
