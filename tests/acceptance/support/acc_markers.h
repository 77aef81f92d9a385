// The FILE radio lines as the test sees them: a watcher on the markers
// directory (inotify) that stamps every creation and deletion of a file
// there ("ptt", "light", "conn", "cos", or any other name) with Clock as the
// kernel reports it, on a thread of its own.
//
//   MarkerWatcher markers(dir.MarkersDir());      // before the daemon starts
//   auto on = markers.WaitCreated("ptt", After(first_packet, Ms(500)));
//   auto off = markers.WaitDeleted("ptt", Within(Ms(3000)), on->at);
//   EXPECT_TRUE(markers.NoEvent("light", MarkerEvent::Created, Within(Ms(2000))));
//   EXPECT_EQ(markers.Count("ptt", MarkerEvent::Created), 1u);
//
// Creation is IN_CREATE or a rename into the directory, deletion IN_DELETE
// or a rename out of it; writes into an existing file are not events. A
// test that creates or deletes "cos" itself sees its own events too.
// Promises: waits never pass their deadline and add no test failure on a
// miss; the destructor stops and joins the thread. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

struct MarkerEvent {
  enum Kind { Created, Deleted };
  TimePoint at;
  std::string name;
  Kind kind = Created;
};

class MarkerWatcher {
 public:
  // Watches dir (which must exist); a failure to watch fails the test.
  explicit MarkerWatcher(const std::string& dir);
  ~MarkerWatcher();
  MarkerWatcher(const MarkerWatcher&) = delete;
  MarkerWatcher& operator=(const MarkerWatcher&) = delete;

  // The first event of that kind on name stamped at or after since, waiting
  // until deadline.
  std::optional<MarkerEvent> Wait(const std::string& name, MarkerEvent::Kind kind,
                                  TimePoint deadline, TimePoint since = TimePoint{});
  std::optional<MarkerEvent> WaitCreated(const std::string& name, TimePoint deadline,
                                         TimePoint since = TimePoint{});
  std::optional<MarkerEvent> WaitDeleted(const std::string& name, TimePoint deadline,
                                         TimePoint since = TimePoint{});
  // True when no such event stamped at or after since comes up to until:
  // the window is observed.
  bool NoEvent(const std::string& name, MarkerEvent::Kind kind, TimePoint until,
               TimePoint since = TimePoint{});
  // Events so far (of name, or all for an empty name).
  std::vector<MarkerEvent> Events(const std::string& name = "") const;
  size_t Count(const std::string& name, MarkerEvent::Kind kind,
               TimePoint since = TimePoint{}) const;
  // The file exists now (a stat, not the events).
  bool Present(const std::string& name) const;
  // The names of the files present now.
  std::vector<std::string> PresentNames() const;

  // Creates (empty) or deletes a marker the way a radio's line would change:
  // for the "cos" input.
  void Create(const std::string& name) const;
  void Delete(const std::string& name) const;

  // One line per event with its offset from origin, for failure dumps.
  std::string Dump(TimePoint origin) const;

 private:
  void Loop();

  std::string dir_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MarkerEvent> events_;  // under mu_
  bool overflow_ = false;            // under mu_
};

}  // namespace acceptance
