// The link's state x event table on the engine rig: every state 1 to 10,
// reached through the transitions (states 2 to 4, the server choice's,
// set directly; state 5 is a completed login), meets every event the state
// machine answers. Each cell is one line: next state, PTT, LIGHT and
// CONNECT lines, the transmit-request result, the sound mode, the
// protocol's calls, the sounds asked of the player, the hook scripts and
// the runner's events. The invariants hold after every cell.
//
// A cell that a state does not define either changes nothing (its line
// repeats the state's own) or shows the sound behaviour the engine gives
// it instead (stray stops, all audio out outside a reception, speech
// during an own transmission, ...).
//
// ZUV_DUMP_LINK_TABLE=1 prints the table as found, in the layout below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/engine/link_stage.h"

namespace {

using linktest::LinkStage;

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}

// Reaches a state through the transitions.
void Reach(LinkStage& t, uint8_t state) {
  switch (state) {
    case LINK_DISCONNECTED:
      break;
    case LINK_DISCONNECTING:
    case LINK_PASSWORD_WAIT:
    case LINK_LOGIN:
      t.a().SetLinkState(state);
      break;
    case LINK_IDLE:
      t.a().LogIn();
      break;
    case LINK_TX_REQUEST:
      t.a().LogIn();
      t.a().CarrierBegins();
      break;
    case LINK_TX:
      Reach(t, LINK_TX_REQUEST);
      t.Post(97);
      break;
    case LINK_TX_ENDING:
      Reach(t, LINK_TX);
      t.a().CarrierEnds();
      break;
    case LINK_RX:
      t.a().LogIn();
      t.PutStart(u"A");
      t.PutData(3);
      t.Pass();
      break;
    case LINK_RX_DRAINING:
      Reach(t, LINK_RX);
      t.AudioHasBlocks(true);
      t.PutStop();
      t.Pass();
      t.AudioHasBlocks(false);
      break;
  }
  t.rig().Pump();
  ASSERT_EQ(t.State(), state);
}

struct TEvent {
  const char* name;
  std::function<void(LinkStage&)> run;
};

const std::vector<TEvent>& Events() {
  static const std::vector<TEvent> events = {
      {"carrier begins", [](LinkStage& t) { t.a().CarrierBegins(); }},
      {"carrier ends",
       [](LinkStage& t) {
         t.a().SetLocalCarrier(true);
         t.a().CarrierEnds();
       }},
      {"3 request", [](LinkStage& t) { t.Post(3, 0); }},
      {"3 request only", [](LinkStage& t) { t.Post(3, 1); }},
      {"96", [](LinkStage& t) { t.Post(96); }},
      {"97 carrier",
       [](LinkStage& t) {
         t.a().SetLocalCarrier(true);
         t.Post(97);
       }},
      {"97 no carrier",
       [](LinkStage& t) {
         t.a().SetLocalCarrier(false);
         t.Post(97);
       }},
      {"122", [](LinkStage& t) { t.Post(122); }},
      {"121", [](LinkStage& t) { t.Post(121); }},
      {"121 transit",
       [](LinkStage& t) {
         t.a().SetSoundMode(msm_Transit);
         t.Post(121);
       }},
      {"120", [](LinkStage& t) { t.Post(120); }},
      {"PLAY_START",
       [](LinkStage& t) {
         t.PutStart(u"B");
         t.Pass();
       }},
      {"PLAY_STOP",
       [](LinkStage& t) {
         t.PutStop();
         t.Pass();
       }},
      {"PLAY_STOP more",
       [](LinkStage& t) {
         t.PutStop();
         t.PutStart(u"C");
         t.Pass();
       }},
      {"PLAY_STOP playing",
       [](LinkStage& t) {
         t.AudioHasBlocks(true);
         t.PutStop();
         t.Pass();
       }},
      {"all audio out", [](LinkStage& t) { t.AllAudioOut(); }},
      {"player started",
       [](LinkStage& t) {
         t.rig().Player().Cb().OnExternalFileStarted();
         t.Pass();
       }},
      {"end of source", [](LinkStage& t) { t.SoundSourceEnds(); }},
      {"82", [](LinkStage& t) { t.Post(82); }},
      {"83", [](LinkStage& t) { t.Post(83); }},
      {"84", [](LinkStage& t) { t.Post(84); }},
      {"88", [](LinkStage& t) { t.Post(88); }},
      {"114", [](LinkStage& t) { t.Post(114); }},
  };
  return events;
}

// One cell as a line.
std::string Cell(LinkStage& t, size_t hooks_before) {
  std::string s = "s" + std::to_string(t.State());
  s += t.Ptt() ? " P" : " -";
  s += t.Light() ? "L" : "-";
  s += t.Connect() ? "C" : "-";
  s += " r" + std::to_string(t.a().TxResult());
  s += " m" + std::to_string(static_cast<int>(t.m().SoundMode()));
  s += " | " + Join(t.ProtocolCalls());
  s += " | " + Join(t.Sounds());
  const std::vector<std::string> hooks = t.Hooks();
  s += " | " +
       Join(std::vector<std::string>(hooks.begin() + static_cast<long>(hooks_before), hooks.end()));
  s += " | " + Join(t.Events());
  return s;
}

// [state - 1][event]: the expected lines.
const std::vector<std::vector<std::string>> kTable = {
#include "tests/engine/link_table.inc"
};

TEST(LinkTable, EveryStateMeetsEveryEvent) {
  const bool dump = std::getenv("ZUV_DUMP_LINK_TABLE") != nullptr;
  const std::vector<TEvent>& events = Events();
  if (!dump) {
    ASSERT_EQ(kTable.size(), 10u);
  }
  for (uint8_t state = LINK_DISCONNECTED; state <= LINK_RX; ++state) {
    if (dump) std::cout << "    {  // " << LinkStateName(state) << "\n";
    for (size_t e = 0; e < events.size(); ++e) {
      const std::string where = std::string(LinkStateName(state)) + " x " + events[e].name;
      SCOPED_TRACE(where);
      LinkStage t;
      Reach(t, state);
      const size_t hooks = t.Hooks().size();
      t.ClearSeen();
      events[e].run(t);
      t.rig().Pump();
      const std::string got = Cell(t, hooks);
      if (dump) {
        std::cout << "        // " << events[e].name << "\n        \"" << got << "\",\n";
      } else {
        ASSERT_EQ(kTable[state - 1].size(), events.size());
        EXPECT_EQ(got, kTable[state - 1][e]);
      }
      t.CheckInvariants(where);
      EXPECT_TRUE(t.LoopErrors().empty()) << Join(t.LoopErrors());
      t.CheckPoolBack();
    }
    if (dump) std::cout << "    },\n";
  }
}

}  // namespace
