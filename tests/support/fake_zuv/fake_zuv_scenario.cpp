/*
 * Plays a queue of timed steps and a set of floor rules against one accepted connection. The
 * builder methods append steps; the handlers made by Script() run on the connection's reader
 * thread, record the client's items and start the step thread at the first accept. That thread
 * loops over due approvals, keep-alives and steps, then sleeps until the earliest deadline or a
 * notify. Everything shared is under one mutex, which is released around sends and actions, so the
 * loop looks at the state again after each of them. Waiting tests sleep on the same condition
 * variable.
 */
#include "tests/support/fake_zuv/fake_zuv_scenario.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fakezuv {

namespace {

enum class StepKind { Delay, Action, Wait, Speech, Mark };

// One queued step; kind tells which fields count. d is the length of a Delay but the bound of a
// Wait, and what is the text a failed Wait reports.
struct Step {
  StepKind kind = StepKind::Delay;
  Millis d{0};
  std::function<void(FakeConnection&)> action;
  ItemPredicate pred;
  std::string what;
  SpeechBurst burst;
  std::string name;
};

bool IsTxLine(const ClientItem& item, const char* text) {
  return item.kind == ItemKind::Line && item.line == text;
}

}  // namespace

// Held by shared_ptr from the scenario and from each handler Script() made, so a late handler
// still finds a valid mutex and the stop flag.
struct Scenario::Impl {
  ConnectionScript inner;
  FloorOptions floor;
  // Under mu once the thread runs; a deque, so that a step the thread works
  // on (with mu released) stays in place while others are appended.
  std::deque<Step> steps;

  std::mutex mu;
  std::condition_variable cv;
  FakeConnection* conn = nullptr;  // under mu
  std::vector<ClientItem> items;   // under mu
  // Moves only when a Wait step matches, so items that arrive during a delay or a speech step
  // remain open to the next wait.
  size_t cursor = 0;               // under mu: the item after the last match
  size_t next_step = 0;            // under mu
  bool step_started = false;       // under mu
  Clock::time_point step_start;    // under mu
  size_t step_sent = 0;            // under mu: packets of the speech step
  size_t step_scanned = 0;         // under mu: items a wait step looked at
  std::vector<std::string> marks;  // under mu
  std::string failure;             // under mu
  bool done = false;               // under mu
  bool stop = false;               // under mu
  bool peer_closed = false;        // under mu
  bool speaking = false;           // under mu
  bool tx_approved = false;        // under mu
  bool approval_due = false;       // under mu
  Clock::time_point approve_at;    // under mu
  Clock::time_point next_keepalive;
  size_t keepalives = 0;  // under mu
  size_t approvals = 0;   // under mu
  size_t tx0_seen = 0;    // under mu
  std::thread thread;     // started by the first accept, joined by ~Scenario

  // The step thread's own (only it touches them).
  std::unique_ptr<ToneGenerator> tone;
  // A step released mu in this pass of the loop: whatever changed meanwhile
  // (an item, a floor rule) notified no waiter and is not in the pass's wake.
  bool released_mu = false;

  void OnAccept(FakeConnection& c);
  void OnItem(FakeConnection& c, const ClientItem& item);
  void OnPeerClosed(FakeConnection& c);
  void Run();
  bool RunStep(Step& step, std::unique_lock<std::mutex>& lock, Clock::time_point& wake);
  void SendSpeechPacket(const SpeechBurst& b);
  // Clears done, so that a WaitDone after an append waits for the new step too. After a failure
  // the step is still queued, but the loop runs no more steps.
  void Push(Step step) {
    {
      std::lock_guard<std::mutex> lock(mu);
      steps.push_back(std::move(step));
      done = false;
    }
    cv.notify_all();
  }
  // Called with mu held. The first reason is kept, and the notify ends WaitDone and WaitStep
  // before their bound.
  void Fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    cv.notify_all();
  }
};

Scenario::Scenario(ConnectionScript inner) : impl_(std::make_shared<Impl>()) {
  impl_->inner = std::move(inner);
}

// The thread is moved out under mu, so an accept at the same moment either started it before or
// sees stop and starts none. The join comes after mu is released, because the thread needs mu to
// notice stop.
Scenario::~Scenario() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
    t = std::move(impl_->thread);
  }
  impl_->cv.notify_all();
  if (t.joinable()) t.join();
}

// Hands out the rules without taking mu, so writing through it is for the time before the step
// thread and the handlers read them.
FloorOptions& Scenario::Floor() {
  return impl_->floor;
}

void Scenario::SetFloor(const FloorOptions& floor) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->floor = floor;
    // The interval starts afresh: with 500 ms set at t = 1000 ms, an idle floor gets its next 0x00
    // at 1500 ms, whatever was due before.
    impl_->next_keepalive = Clock::now() + floor.keepalive_every;
  }
  impl_->cv.notify_all();
}

Scenario& Scenario::Delay(Millis d) {
  Step s;
  s.kind = StepKind::Delay;
  s.d = d;
  impl_->Push(std::move(s));
  return *this;
}

Scenario& Scenario::Do(std::function<void(FakeConnection&)> action) {
  Step s;
  s.kind = StepKind::Action;
  s.action = std::move(action);
  impl_->Push(std::move(s));
  return *this;
}

Scenario& Scenario::Send(const std::string& bytes) {
  // The bytes are captured by value, since the step runs later on another thread.
  return Do([bytes](FakeConnection& c) { c.SendRaw(bytes); });
}

Scenario& Scenario::Marker(uint8_t marker, const std::string& payload) {
  return Do([marker, payload](FakeConnection& c) { c.SendMarker(marker, payload); });
}

Scenario& Scenario::WaitItem(ItemPredicate pred, Millis bound, const std::string& what) {
  Step s;
  s.kind = StepKind::Wait;
  s.pred = std::move(pred);
  s.d = bound;
  s.what = what;
  impl_->Push(std::move(s));
  return *this;
}

Scenario& Scenario::WaitLine(const std::string& text, Millis bound) {
  return WaitItem(IsLine(text), bound, "line \"" + Escape(text) + "\"");
}

Scenario& Scenario::WaitPacket(ItemKind kind, Millis bound) {
  return WaitItem(IsPacket(kind), bound, kind == ItemKind::Tx8 ? "TX8 packet" : "TX1 packet");
}

Scenario& Scenario::Speech(const SpeechBurst& burst) {
  Step s;
  s.kind = StepKind::Speech;
  s.burst = burst;
  impl_->Push(std::move(s));
  return *this;
}

Scenario& Scenario::Mark(const std::string& name) {
  Step s;
  s.kind = StepKind::Mark;
  s.name = name;
  impl_->Push(std::move(s));
  return *this;
}

ConnectionScript Scenario::Script() {
  // The handlers hold the Impl, not the Scenario, which may be gone when the reader thread calls
  // them.
  std::shared_ptr<Impl> impl = impl_;
  ConnectionScript script;
  script.on_accept = [impl](FakeConnection& c) { impl->OnAccept(c); };
  script.on_item = [impl](FakeConnection& c, const ClientItem& item) { impl->OnItem(c, item); };
  script.on_peer_closed = [impl](FakeConnection& c) { impl->OnPeerClosed(c); };
  return script;
}

// A scenario without steps is done only once its thread has run a pass, so this also waits for the
// accept.
bool Scenario::WaitDone(Millis bound) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_for(lock, bound, [&] { return impl_->done || !impl_->failure.empty(); });
  return impl_->done && impl_->failure.empty();
}

bool Scenario::WaitStep(const std::string& name, Millis bound) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  auto reached = [&] {
    return std::find(impl_->marks.begin(), impl_->marks.end(), name) != impl_->marks.end();
  };
  impl_->cv.wait_for(lock, bound, [&] { return reached() || !impl_->failure.empty(); });
  // Looks at the marks once more, so a mark that was passed counts even when a later step failed.
  return reached();
}

std::string Scenario::Failure() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failure;
}

size_t Scenario::KeepAlivesSent() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->keepalives;
}

size_t Scenario::Approvals() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->approvals;
}

size_t Scenario::Tx0Seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tx0_seen;
}

// Watches the count alone: a failed step does not end this wait early.
bool Scenario::WaitTx0Seen(size_t n, Millis bound) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->tx0_seen >= n; });
}

bool Scenario::FloorBusy() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A request whose approval is still waiting for its time does not make the floor busy.
  return impl_->speaking || impl_->tx_approved;
}

// ---- The scripts (the connection's reader thread).

void Scenario::Impl::OnAccept(FakeConnection& c) {
  // The inner script runs before mu is taken, so it may block or send, and the first keep-alive
  // interval starts after it has returned.
  if (inner.on_accept) inner.on_accept(c);
  std::lock_guard<std::mutex> lock(mu);
  // One scenario serves one connection: a second accept with the same script leaves conn and the
  // thread as they are.
  if (stop || conn != nullptr) return;
  conn = &c;
  next_keepalive = Clock::now() + floor.keepalive_every;
  thread = std::thread([this] { Run(); });
}

void Scenario::Impl::OnItem(FakeConnection& c, const ClientItem& item) {
  // Inner runs first and without mu, so its answer to a line goes out before the floor rule's.
  if (inner.on_item) inner.on_item(c, item);
  bool answer_pending = false;
  bool refuse = false;
  uint16_t refuse_talker = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop) return;
    items.push_back(item);
    if (IsTxLine(item, "TX0")) {
      ++tx0_seen;
      switch (floor.tx0) {
        case Tx0Policy::Ignore:
          break;
        case Tx0Policy::AnswerPending:
          answer_pending = true;
          break;
        case Tx0Policy::Approve:
          // A repeated TX0 neither moves the time of a waiting approval nor earns a second one
          // during an approved transmission.
          if (!tx_approved && !approval_due) {
            approval_due = true;
            // Counted from the line's arrival, not from now: a TX0 at 1000 ms with approve_after
            // 300 is approved at 1300 ms even if the inner handler took 100 ms.
            approve_at = item.time + floor.approve_after;
          }
          break;
        case Tx0Policy::Refuse:
          refuse = true;
          refuse_talker = floor.approve_index;
          break;
      }
    } else if (IsTxLine(item, "RX0") && tx_approved) {
      // The client's transmission ended: the floor is idle again.
      tx_approved = false;
      next_keepalive = Clock::now() + floor.keepalive_every;
    }
  }
  // The step thread may be asleep until a later time; it has to wake to test the item and take in
  // a new approve_at.
  cv.notify_all();
  // Sent after mu is released, because a send can block while the client does not read.
  if (answer_pending) c.SendMarker(0x00);
  if (refuse) {
    std::array<GsmPair, 5> pairs;
    pairs.fill(SilencePair());
    c.SendSpeech(refuse_talker, pairs);
    c.SendMarker(0x00);
  }
}

void Scenario::Impl::OnPeerClosed(FakeConnection& c) {
  if (inner.on_peer_closed) inner.on_peer_closed(c);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Ends the keep-alives and makes a wait step that finds no match fail at once instead of at
    // its bound.
    peer_closed = true;
  }
  cv.notify_all();
}

// ---- The step thread.

void Scenario::Impl::Run() {
  // Each pass starts with a far wake time, which every pending deadline then lowers. A pass that
  // sent something starts over, since the state may have changed while mu was released.
  std::unique_lock<std::mutex> lock(mu);
  while (!stop) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::hours(1);
    if (approval_due) {
      if (now >= approve_at) {
        approval_due = false;
        // Set before the marker goes out, so an RX0 that answers it quickly already finds the
        // transmission approved.
        tx_approved = true;
        ++approvals;
        const uint16_t index = floor.approve_index;
        lock.unlock();
        // The index goes high byte first: 300 becomes 0x01 0x2C.
        conn->SendMarker(
            0x01, std::string{static_cast<char>(index >> 8), static_cast<char>(index & 0xFF)});
        lock.lock();
        continue;
      }
      wake = std::min(wake, approve_at);
    }
    if (floor.keepalive_every.count() > 0 && !peer_closed) {
      if (speaking || tx_approved) {
        // Pushed on while the floor is busy, so no 0x00 falls into speech that is under way.
        next_keepalive = now + floor.keepalive_every;
      } else if (now >= next_keepalive) {
        // Counts from now rather than from the missed time, so a delayed thread sends one
        // keep-alive and not a burst.
        next_keepalive = now + floor.keepalive_every;
        ++keepalives;
        lock.unlock();
        conn->SendMarker(0x00);
        lock.lock();
        continue;
      }
      wake = std::min(wake, next_keepalive);
    }
    released_mu = false;
    // Steps that end at once run back to back in one pass; the first that must wait has lowered
    // wake and breaks out.
    while (!done && failure.empty() && next_step < steps.size()) {
      if (!RunStep(steps[next_step], lock, wake)) break;
      ++next_step;
      step_started = false;
      // stop may have been set while the step had released mu.
      if (stop) return;
    }
    if (!done && failure.empty() && next_step == steps.size()) {
      done = true;
      cv.notify_all();
    }
    // Sleeping now could miss a TX0 that arrived while a step sent: its
    // approval would wait for the next unrelated wake.
    if (released_mu) continue;
    cv.wait_until(lock, wake);
  }
}

// Works on the current step with mu held on entry and on return. True means the step has ended;
// false means it must be called again, with wake lowered to its next deadline, or that it failed.
bool Scenario::Impl::RunStep(Step& step, std::unique_lock<std::mutex>& lock,
                             Clock::time_point& wake) {
  Clock::time_point now = Clock::now();
  if (!step_started) {
    step_started = true;
    step_start = now;
    step_sent = 0;
    // Starts at the last match, not at the newest item: after a match of item 2, items 3 and 4
    // that came during a delay are still tested.
    step_scanned = cursor;
  }
  switch (step.kind) {
    case StepKind::Delay:
      if (now >= step_start + step.d) return true;
      wake = std::min(wake, step_start + step.d);
      return false;
    case StepKind::Action:
      released_mu = true;
      lock.unlock();
      step.action(*conn);
      lock.lock();
      return true;
    case StepKind::Mark:
      marks.push_back(step.name);
      cv.notify_all();
      return true;
    case StepKind::Wait:
      for (; step_scanned < items.size(); ++step_scanned) {
        // The predicate runs with mu held, so it must not call this scenario's methods. Items are
        // tested before the bound is, so a match already received wins over a close or a timeout.
        if (step.pred(items[step_scanned])) {
          cursor = step_scanned + 1;
          return true;
        }
      }
      if (peer_closed || now >= step_start + step.d) {
        std::vector<ClientItem> tail(items.begin() + static_cast<std::ptrdiff_t>(cursor),
                                     items.end());
        Fail("scenario step " + std::to_string(next_step) + ": no " + step.what +
             (peer_closed ? " before the client closed" : " within the bound") +
             "; items after the last match:\n" + Describe(tail));
        return false;
      }
      wake = std::min(wake, step_start + step.d);
      return false;
    case StepKind::Speech: {
      const SpeechBurst& b = step.burst;
      if (step_sent == 0) {
        speaking = true;
        tone.reset(b.tone_hz > 0 ? new ToneGenerator(b.tone_hz, b.tone_amplitude) : nullptr);
      }
      // Packet k is due at step_start + k * pace, so lateness does not add up. With a pace of 200
      // ms they are due at 0, 200 and 400; a thread that wakes at 450 after the first sends both
      // others.
      while (step_sent < b.count && now >= step_start + b.pace * static_cast<int64_t>(step_sent)) {
        ++step_sent;
        released_mu = true;
        lock.unlock();
        SendSpeechPacket(b);
        lock.lock();
        now = Clock::now();
      }
      if (step_sent < b.count) {
        wake = std::min(wake, step_start + b.pace * static_cast<int64_t>(step_sent));
        return false;
      }
      // The step ends with its last packet, not one pace later: three packets at 200 ms end at
      // about 400 ms.
      speaking = false;
      next_keepalive = now + floor.keepalive_every;
      if (b.end_with_keepalive) {
        released_mu = true;
        lock.unlock();
        // Marker 0 also restarts the connection's encoder, so without it the next burst goes on
        // from the old encoder state.
        conn->SendMarker(0x00);
        lock.lock();
      }
      return true;
    }
  }
  return true;
}

// Runs without mu; tone belongs to the step thread. The number of samples asked for has to match
// what the chosen send reads: one pair, or five.
void Scenario::Impl::SendSpeechPacket(const SpeechBurst& b) {
  if (tone) {
    std::vector<int16_t> samples =
        tone->Next(b.short_frames ? kSamplesPerPair : 5 * kSamplesPerPair);
    if (b.short_frames) {
      conn->SendShortSpeechPcm(b.talker, samples.data());
    } else {
      conn->SendSpeechPcm(b.talker, samples.data());
    }
    return;
  }
  if (b.short_frames) {
    conn->SendShortSpeech(b.talker, SilencePair());
  } else {
    std::array<GsmPair, 5> pairs;
    pairs.fill(SilencePair());
    conn->SendSpeech(b.talker, pairs);
  }
}

}  // namespace fakezuv
