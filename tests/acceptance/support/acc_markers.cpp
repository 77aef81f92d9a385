/*
 * A background thread turns inotify records for one directory into a growing, time-stamped list,
 * and callers search that list under the same mutex. Loop appends each batch and notifies; Wait,
 * Count, Events and Dump only read. Entries are never removed, so an event recorded before a wait
 * began can still satisfy it. Present, PresentNames, Create and Delete go straight to the file
 * system and leave the list alone; what they change reaches it through the kernel's report.
 */
#include "tests/acceptance/support/acc_markers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace acceptance {

MarkerWatcher::MarkerWatcher(const std::string& dir) : dir_(dir) {
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_fd_ < 0 || wake_fd_ < 0) {
    ADD_FAILURE() << "inotify/eventfd: " << std::strerror(errno);
    return;
  }
  if (::inotify_add_watch(inotify_fd_, dir_.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    ADD_FAILURE() << "inotify_add_watch " << dir_ << ": " << std::strerror(errno);
    return;
  }
  // Started last, when both descriptors and the watch exist. After an early return above, thread_
  // is not joinable and a wait simply runs to its deadline.
  thread_ = std::thread([this] { Loop(); });
}

MarkerWatcher::~MarkerWatcher() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // The join comes before the closes, so Loop cannot poll or read a descriptor number that has
  // been closed and perhaps reused.
  if (thread_.joinable()) thread_.join();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MarkerWatcher::Loop() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      // Taken once per read, so all events of a batch carry the same time.
      const TimePoint at = Clock::now();
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      std::vector<MarkerEvent> got;
      bool overflow = false;
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: a 16-byte header followed by len bytes of padded name. With len
        // 16, off moves from 0 to 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) overflow = true;
        // The overflow record carries no name, so it has to be noted before this skip.
        if (e->len == 0) continue;
        MarkerEvent ev;
        ev.at = at;
        ev.name = e->name;  // NUL-padded by the kernel
        if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          ev.kind = MarkerEvent::Created;
        } else if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          ev.kind = MarkerEvent::Deleted;
        } else {
          continue;
        }
        got.push_back(std::move(ev));
      }
      if (!got.empty() || overflow) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.insert(events_.end(), got.begin(), got.end());
        overflow_ = overflow_ || overflow;
        cv_.notify_all();
      }
    }
    // Checked after the inotify descriptor, so events ready in the same poll round are still
    // stored before the thread ends.
    if (fds[1].revents != 0) return;
  }
}

std::optional<MarkerEvent> MarkerWatcher::Wait(const std::string& name, MarkerEvent::Kind kind,
                                               TimePoint deadline, TimePoint since) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<MarkerEvent> found;
  // Kept across calls of the predicate: as the list only grows, a wakeup looks at new entries
  // alone. After five misses the next scan starts at index 5. An index also survives the vector's
  // reallocation, which an iterator would not.
  size_t next = 0;
  cv_.wait_until(lock, deadline, [&] {
    for (; next < events_.size(); ++next) {
      const MarkerEvent& e = events_[next];
      if (e.name == name && e.kind == kind && e.at >= since) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<MarkerEvent> MarkerWatcher::WaitCreated(const std::string& name, TimePoint deadline,
                                                      TimePoint since) {
  return Wait(name, MarkerEvent::Created, deadline, since);
}

std::optional<MarkerEvent> MarkerWatcher::WaitDeleted(const std::string& name, TimePoint deadline,
                                                      TimePoint since) {
  return Wait(name, MarkerEvent::Deleted, deadline, since);
}

bool MarkerWatcher::NoEvent(const std::string& name, MarkerEvent::Kind kind, TimePoint until,
                            TimePoint since) {
  // An event ends the wait early with false; true takes the whole time up to until.
  return !Wait(name, kind, until, since).has_value();
}

std::vector<MarkerEvent> MarkerWatcher::Events(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<MarkerEvent> out;
  for (const MarkerEvent& e : events_) {
    if (name.empty() || e.name == name) out.push_back(e);
  }
  return out;
}

size_t MarkerWatcher::Count(const std::string& name, MarkerEvent::Kind kind,
                            TimePoint since) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
    return e.name == name && e.kind == kind && e.at >= since;
  }));
}

bool MarkerWatcher::Present(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as present.
  return ::lstat((dir_ + "/" + name).c_str(), &st) == 0;
}

std::vector<std::string> MarkerWatcher::PresentNames() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets tests compare the result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void MarkerWatcher::Create(const std::string& name) const {
  // Without O_EXCL or O_TRUNC an existing marker is opened and left as it is, which succeeds but
  // yields no creation event.
  const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create marker " << name << ": " << std::strerror(errno);
    return;
  }
  ::close(fd);
}

void MarkerWatcher::Delete(const std::string& name) const {
  if (::unlink((dir_ + "/" + name).c_str()) != 0) {
    ADD_FAILURE() << "cannot delete marker " << name << ": " << std::strerror(errno);
  }
}

std::string MarkerWatcher::Dump(TimePoint origin) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::ostringstream s;
  for (const MarkerEvent& e : events_) {
    s << Offset(origin, e.at) << "  " << (e.kind == MarkerEvent::Created ? "+ " : "- ") << e.name
      << '\n';
  }
  if (overflow_) s << "(the kernel's event queue overflowed: events were lost)\n";
  if (events_.empty()) s << "(no marker events)\n";
  return s.str();
}

}  // namespace acceptance
