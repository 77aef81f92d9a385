// Scripted whole links for the fake Zuv server: a Scenario wraps a
// connection's script (usually the LoginResponder's) and adds what a link
// from login to disconnect needs beyond single sends: timed steps, steps
// that wait for a client line or packet, speech packets at a given pace, a
// server keep-alive (0x00) every N ms only while the floor is idle, and a
// policy for the client's transmit requests ("TX0"). Protocol tests attach
// one Scenario per connection they script.
//
//   Scenario sc(responder.Script());
//   sc.Floor().tx0 = Tx0Policy::Approve; sc.Floor().approve_after = Millis(300);
//   sc.WaitLine("RX0", Millis(5000)).Delay(Millis(100)).Speech({17, 15, Millis(200)});
//   sc.Attach(server, 0);
//   ... sc.WaitDone(Millis(10000)) ...
//
// The steps run in order on the scenario's own thread, which starts when the
// connection is accepted and ends with the scenario's destruction (which
// joins it); after the last step it goes on with the floor rules. Steps may
// also be appended while it runs (a program driven by commands does so): they
// run after the ones before them. A failed wait records its reason
// (Failure()) and ends the steps; it adds no test failure by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/fake_zuv/fake_zuv_server.h"

namespace fakezuv {

// What the fake does with the client's "TX0" line.
enum class Tx0Policy {
  Ignore,         // nothing: the client's request stays pending
  AnswerPending,  // 0x00 at once: the request is pending
  Approve,        // marker 1 with approve_index after approve_after
  // The floor goes to another talker at once: one packet of the silence pair
  // from approve_index, then 0x00. A request that meets another's speech is
  // refused; the protocol has no refusal word.
  Refuse,
};

// The floor rules of a scenario. Set before Attach.
struct FloorOptions {
  Tx0Policy tx0 = Tx0Policy::Ignore;
  Millis approve_after{0};
  uint16_t approve_index = 1;  // talker index on the wire, from 1
  // 0x00 every keepalive_every while the floor is idle (no speech of the
  // fake's, no approved transmission of the client's); 0: never.
  Millis keepalive_every{0};
};

// A speech step: count packets of talker at pace apart, the first at once.
struct SpeechBurst {
  uint16_t talker = 1;  // index on the wire, from 1
  size_t count = 1;
  Millis pace{200};
  bool short_frames = false;  // marker 0x81 with one pair instead of 0x02 with five
  // The samples: a tone of tone_hz (amplitude tone_amplitude) coded by the
  // connection's encoder; tone_hz 0 sends the silence pair.
  double tone_hz = 0;
  double tone_amplitude = 8000;
  bool end_with_keepalive = true;  // 0x00 after the last packet
};

class Scenario {
 public:
  // inner: the script whose handlers run first (may be empty).
  explicit Scenario(ConnectionScript inner = ConnectionScript());
  // Stops and joins the step thread.
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // The floor rules, to be set before Attach.
  FloorOptions& Floor();
  // Changes the floor rules at any time (any thread); a keep-alive interval
  // starts over from now, and a "TX0" already seen keeps its answer.
  void SetFloor(const FloorOptions& floor);

  // ---- Steps, appended in order (before Attach, or while it runs).
  // Waits d after the previous step ended.
  Scenario& Delay(Millis d);
  // Runs action with the connection.
  Scenario& Do(std::function<void(FakeConnection&)> action);
  // Raw bytes, and a marker with its payload.
  Scenario& Send(const std::string& bytes);
  Scenario& Marker(uint8_t marker, const std::string& payload = std::string());
  // Waits (at most bound) for the next client item, after the one the last
  // wait matched, that pred accepts.
  Scenario& WaitItem(ItemPredicate pred, Millis bound, const std::string& what);
  Scenario& WaitLine(const std::string& text, Millis bound);
  Scenario& WaitPacket(ItemKind kind, Millis bound);
  Scenario& Speech(const SpeechBurst& burst);
  // Marks the step; WaitStep(name) returns once the steps got past it.
  Scenario& Mark(const std::string& name);

  // The script to give the server for one connection (one scenario per
  // connection). It may outlive the scenario: then it only runs inner.
  ConnectionScript Script();
  void Attach(FakeZuvServer& server, size_t connection) { server.SetScript(connection, Script()); }

  // ---- Results (any thread).
  // Until every step ran; false at the bound or on a failed step.
  bool WaitDone(Millis bound);
  // Until the steps got past Mark(name); false at the bound or a failure.
  bool WaitStep(const std::string& name, Millis bound);
  // Empty while nothing failed.
  std::string Failure() const;
  // The fake's keep-alives (0x00 of the idle floor) sent so far.
  size_t KeepAlivesSent() const;
  // Approvals sent, and "TX0" lines seen.
  size_t Approvals() const;
  size_t Tx0Seen() const;
  // Until n "TX0" lines were seen (and their floor rule applied); false at
  // the bound.
  bool WaitTx0Seen(size_t n, Millis bound);
  // The floor is held by the fake's speech or by an approved transmission.
  bool FloorBusy() const;

 private:
  // The state the scripts share with the scenario, so a connection's reader
  // thread that outlives the scenario finds it stopped.
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakezuv
