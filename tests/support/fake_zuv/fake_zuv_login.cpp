/*
 * Plays the server's side of a login as a state machine, one record per connection, advanced by
 * each item the client sends. The script made by Script() calls Shared::OnItem on the connection's
 * reader thread, while the test sets answers and reads or waits for records from its own. Both
 * sides meet in Shared, under its one mutex, and the condition variable wakes WaitStage after
 * changes. Answers are looked up again for each item, so one set in the middle of a login applies
 * from the next item on.
 */
#include "tests/support/fake_zuv/fake_zuv_login.h"

#include <gtest/gtest.h>

namespace fakezuv {

// Everything here is guarded by mu. Scripts hold it by shared_ptr, so it lives as long as the last
// script or responder that uses it.
struct LoginResponder::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  LoginAnswer answer;
  std::map<size_t, LoginAnswer> answers;
  std::string probe_first = "2014004";
  std::string probe_second = "<SV>2014004</SV><AL>OK</AL>";
  std::map<size_t, LoginRecord> records;

  void OnItem(FakeConnection& c, const ClientItem& item);
};

namespace {

bool IsFiveDigits(const std::string& s) {
  if (s.size() != 5) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Exactly one digit is allowed: "ST:2" passes, "ST:" and "ST:12" do not.
bool IsStatusLine(const std::string& s) {
  return s.size() == 4 && s.compare(0, 3, "ST:") == 0 && s[3] >= '0' && s[3] <= '9';
}

// Marker 1 with a talker index, high byte first.
std::string TalkerIndexBytes(uint16_t index) {
  // The character list keeps zero bytes, which a C string would end at: index 5 gives 01 00 05,
  // index 300 gives 01 01 2C.
  return std::string{'\x01', static_cast<char>(index >> 8), static_cast<char>(index & 0xFF)};
}

std::string Describe(const LoginRecord& r) {
  std::string s = "login record of connection #" + std::to_string(r.connection) + ": stage " +
                  LoginStageName(r.stage) + (r.probe ? " (probe)" : "") + "; accepted:";
  for (const std::string& line : r.accepted) s += " \"" + Escape(line) + "\"";
  for (const std::string& line : r.rejected) s += "; rejected \"" + Escape(line) + "\"";
  return s;
}

}  // namespace

const char* LoginStageName(LoginStage stage) {
  switch (stage) {
    case LoginStage::AwaitRequest:
      return "AwaitRequest";
    case LoginStage::AwaitControl:
      return "AwaitControl";
    case LoginStage::AwaitReady:
      return "AwaitReady";
    case LoginStage::Done:
      return "Done";
    case LoginStage::Failed:
      return "Failed";
  }
  return "?";
}

void LoginResponder::Shared::OnItem(FakeConnection& c, const ClientItem& item) {
  // Decide under the lock, write after it: a write may wait for the client.
  std::string reply;
  bool networks = false;
  LoginAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first item creates the record, even when that item is then rejected.
    LoginRecord& r = records[c.Number()];
    r.connection = c.Number();
    auto it = answers.find(c.Number());
    // A copy, because it is still used after the lock is released.
    answer = it != answers.end() ? it->second : this->answer;
    const std::string& line = item.line;
    const bool is_line = item.kind == ItemKind::Line;
    switch (r.stage) {
      case LoginStage::AwaitRequest:
        if (is_line && line.compare(0, 3, "CT:") == 0) {
          r.request = line;
          r.accepted.push_back(line);
          // A probe is finished with this one answer. It goes straight to Done with ready still
          // false, which is how WaitStage tells it from a full login.
          if (line.find("<EA>@</EA>") != std::string::npos) {
            r.probe = true;
            r.stage = LoginStage::Done;
            reply = probe_first + "\r\n" + probe_second + "\r\n";
          } else {
            // The test's own answer line decides the path: only one that holds "<KP>" makes the
            // responder expect the five digits.
            r.stage = answer.second.find("<KP>") != std::string::npos ? LoginStage::AwaitControl
                                                                      : LoginStage::AwaitReady;
            reply = answer.first + "\r\n" + answer.second + "\r\n";
          }
          break;
        }
        r.stage = LoginStage::Failed;
        r.rejected.push_back(item.bytes);
        break;
      case LoginStage::AwaitControl:
        if (is_line && IsFiveDigits(line)) {
          r.control_answer = line;
          r.accepted.push_back(line);
          r.stage = LoginStage::AwaitReady;
          break;
        }
        r.stage = LoginStage::Failed;
        r.rejected.push_back(item.bytes);
        break;
      case LoginStage::AwaitReady:
        if (is_line && IsStatusLine(line)) {
          // The stage stays as it is, so more status lines may follow and the last digit wins.
          r.status = line.substr(3);
          r.accepted.push_back(line);
          break;
        }
        if (is_line && line == "RX0") {
          r.ready = true;
          r.accepted.push_back(line);
          r.stage = LoginStage::Done;
          // Only noted here; the list is sent further down, once the lock is released.
          networks = answer.send_networks;
          break;
        }
        r.stage = LoginStage::Failed;
        r.rejected.push_back(item.bytes);
        break;
      case LoginStage::Done:
        // Whatever a probe sends after its answer is ignored and leaves the record unchanged.
        if (r.probe) return;
        if (is_line && line == "TX0" && answer.approve_index != 0) {
          ++r.approvals;
          reply = TalkerIndexBytes(answer.approve_index);
        } else if (!is_line && answer.ack_packets) {
          ++r.acks;
          reply = "\x89";
        } else {
          return;
        }
        break;
      case LoginStage::Failed:
        return;
    }
  }
  // Wakes waiters on the new stage before the reply is written, so WaitStage can return for
  // AwaitControl or AwaitReady while the answer lines are still on their way.
  cv.notify_all();
  if (!reply.empty()) {
    c.SendRaw(reply);
    // The lock was released for the write, so the record is looked up again under a new one.
    std::lock_guard<std::mutex> lock(mu);
    records[c.Number()].answer_time = Clock::now();
  }
  if (networks) {
    std::string payload = std::to_string(answer.networks.size()) + "\r\n";
    for (const std::string& name : answer.networks) payload += name + "\r\n";
    // The count line comes first: names A and B give "2", "A" and "B", each ended by CR LF.
    const bool sent = c.SendMarker(5, payload);
    {
      std::lock_guard<std::mutex> lock(mu);
      records[c.Number()].networks_sent = sent;
    }
  }
  // Started after the list, so that no keep-alive comes before marker 5. Without a networks list
  // none are started.
  if (networks && answer.keepalive_every.count() > 0) c.StartKeepAlives(answer.keepalive_every);
  // The second wake-up is for networks_sent, which a wait for Done depends on.
  cv.notify_all();
}

LoginResponder::LoginResponder(LoginAnswer answer) : shared_(std::make_shared<Shared>()) {
  shared_->answer = std::move(answer);
}

void LoginResponder::SetAnswer(LoginAnswer answer) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->answer = std::move(answer);
}

void LoginResponder::SetAnswerFor(size_t connection, LoginAnswer answer) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->answers[connection] = std::move(answer);
}

void LoginResponder::SetProbeAnswer(std::string first, std::string second) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->probe_first = std::move(first);
  shared_->probe_second = std::move(second);
}

ConnectionScript LoginResponder::Script() const {
  ConnectionScript s;
  std::shared_ptr<Shared> shared = shared_;
  // Captures the shared state and not this, so the script may outlive the responder.
  s.on_item = [shared](FakeConnection& c, const ClientItem& item) { shared->OnItem(c, item); };
  return s;
}

std::optional<LoginRecord> LoginResponder::Record(size_t connection) const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto it = shared_->records.find(connection);
  if (it == shared_->records.end()) return std::nullopt;
  return it->second;
}

// The records come out in order of connection number, as the map keeps them.
std::vector<LoginRecord> LoginResponder::Records() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  std::vector<LoginRecord> out;
  for (const auto& kv : shared_->records) out.push_back(kv.second);
  return out;
}

size_t LoginResponder::ProbeCount() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  size_t n = 0;
  for (const auto& kv : shared_->records) n += kv.second.probe ? 1 : 0;
  return n;
}

// Compares the stage exactly: a connection that has already moved past the wanted stage does not
// count as having reached it.
bool LoginResponder::WaitStage(size_t connection, LoginStage stage, Millis bound) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  auto reached = [&] {
    auto it = shared_->records.find(connection);
    if (it == shared_->records.end()) return false;
    const LoginRecord& r = it->second;
    // Done counts only once the networks list is out (or was not asked for).
    if (stage == LoginStage::Done && r.stage == LoginStage::Done && r.ready) {
      // If sending the list failed, networks_sent stays false and the wait runs into its bound.
      // The count() test keeps operator[] from adding an empty answer for this connection.
      return r.networks_sent ||
             !(shared_->answers.count(connection) ? shared_->answers[connection].send_networks
                                                  : shared_->answer.send_networks);
    }
    return r.stage == stage;
  };
  if (!shared_->cv.wait_for(lock, bound, reached)) {
    auto it = shared_->records.find(connection);
    if (MissAddsFailure()) {
      ADD_FAILURE() << "login responder: connection #" << connection << " did not reach stage "
                    << LoginStageName(stage) << " within " << bound.count() << " ms; "
                    << (it == shared_->records.end() ? std::string("nothing accepted")
                                                     : Describe(it->second));
    }
    return false;
  }
  return true;
}

}  // namespace fakezuv
