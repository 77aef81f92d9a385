/*
 * Runs a fake server whose default script answers one request per connection in the way the test
 * chose. Accepts and items arrive on reader threads, which look up the answer under the mutex in
 * Shared and act on it after releasing it. Each item is also stored as a request, and that wakes
 * WaitRequest. Answers are looked up when the event happens, so a test must set them before the
 * client connects or sends.
 */
#include "tests/support/fake_zuv/fake_zuv_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fakezuv {

struct FakeSystemManager::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  ManagerAnswer answer;
  std::map<size_t, ManagerAnswer> answers;
  std::vector<ManagerRequest> requests;
  std::map<size_t, bool> answered;

  // The caller must hold mu. A connection's own answer goes before the common one.
  ManagerAnswer AnswerFor(size_t connection) const {
    auto it = answers.find(connection);
    return it != answers.end() ? it->second : answer;
  }
};

FakeSystemManager::FakeSystemManager() : shared_(std::make_shared<Shared>()) {
  // The scripts capture this pointer and not the manager itself, so the state stays alive as long
  // as a script does.
  std::shared_ptr<Shared> shared = shared_;
  ConnectionScript s;
  s.on_accept = [shared](FakeConnection& c) {
    ManagerAnswer a;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      a = shared->AnswerFor(c.Number());
    }
    if (a.kind == ManagerAnswerKind::CloseAtAccept) c.Close();
  };
  s.on_item = [shared](FakeConnection& c, const ClientItem& item) {
    ManagerAnswer a;
    bool first;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->requests.push_back(ManagerRequest{c.Number(), item.line, item.bytes, item.time});
      // A connection not seen before gets a false entry from operator[], so its first item counts
      // as first.
      first = !shared->answered[c.Number()];
      shared->answered[c.Number()] = true;
      a = shared->AnswerFor(c.Number());
    }
    shared->cv.notify_all();
    if (!first) return;  // one request, one answer per connection
    switch (a.kind) {
      case ManagerAnswerKind::Word:
        c.SendLine(a.word);
        break;
      case ManagerAnswerKind::CloseSilently:
        c.Close();
        break;
      case ManagerAnswerKind::Reset:
        c.Reset();
        break;
      case ManagerAnswerKind::StaySilent:
      // This case was already dealt with in on_accept; an item that still arrives is recorded but
      // not answered.
      case ManagerAnswerKind::CloseAtAccept:
        break;
    }
  };
  server_.SetDefaultScript(s);
}

void FakeSystemManager::SetAnswer(ManagerAnswer answer) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->answer = std::move(answer);
}

void FakeSystemManager::SetAnswerFor(size_t connection, ManagerAnswer answer) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->answers[connection] = std::move(answer);
}

std::vector<ManagerRequest> FakeSystemManager::Requests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->requests;
}

// The index counts requests over all connections in order of arrival, from 0; it is not a
// connection number.
std::optional<ManagerRequest> FakeSystemManager::WaitRequest(size_t index, Millis bound) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, bound, [&] { return shared_->requests.size() > index; })) {
    std::string seen;
    for (const ManagerRequest& r : shared_->requests) {
      seen += "\n  #" + std::to_string(r.connection) + " \"" + Escape(r.line) + "\"";
    }
    if (MissAddsFailure()) {
      ADD_FAILURE() << "fake system manager (port " << server_.Port() << "): no request #" << index
                    << " within " << bound.count() << " ms; " << server_.ConnectionCount()
                    << " connections, requests:" << (seen.empty() ? " none" : seen);
    }
    return std::nullopt;
  }
  return shared_->requests[index];
}

// Slides a window over the accept times, which must be in ascending order. For each accept, first
// moves up until the two are less than one second apart, and the accepts between them are counted.
// Times 0, 0.4, 0.9 and 1.2 s give 1, 2, 3 and then 3 again, because 0 drops out at 1.2. Two
// accepts exactly one second apart do not share a window, and no accepts give 0.
size_t FakeSystemManager::MaxConnectionsPerSecond() const {
  const std::vector<Clock::time_point> times = server_.AcceptTimes();
  size_t best = 0;
  size_t first = 0;
  for (size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= std::chrono::seconds(1)) ++first;
    best = std::max(best, last - first + 1);
  }
  return best;
}

}  // namespace fakezuv
