/*
 * Builds a snapshot of running processes by parsing one stat file for each numeric entry under
 * /proc. ChildProcesses and GroupMembers filter a fresh snapshot, and ZombieChildCount counts
 * within the first of these, so no state is kept between calls and two calls may see different
 * processes.
 */
#include "tests/support/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

bool ReadEntry(pid_t pid, ProcEntry& entry) {
  // Plain reads: a process that ends meanwhile fails them (ESRCH).
  const std::string name = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<size_t>(n));
  // The command name is in parentheses and may hold blanks and ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Parsing starts after the last ')': for "42 (a) b) S 1 42" it reads state S, parent 1 and group
  // 42.
  std::istringstream rest(text.substr(close + 1));
  char state = '?';
  long parent = 0;
  long group = 0;
  if (!(rest >> state >> parent >> group)) return false;
  entry.Pid = pid;
  entry.State = state;
  entry.Parent = static_cast<pid_t>(parent);
  entry.Group = static_cast<pid_t>(group);
  return true;
}

}  // namespace

std::vector<ProcEntry> ProcessTable() {
  std::vector<ProcEntry> table;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a positive number, such as "self", or "12x", where strtol
    // stops at the x.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    ProcEntry entry;
    if (ReadEntry(static_cast<pid_t>(pid), entry)) table.push_back(entry);
  }
  closedir(dir);
  return table;
}

std::vector<ProcEntry> ChildProcesses() {
  std::vector<ProcEntry> children;
  // Zombies keep their parent id until reaped, so they match here too.
  const pid_t self = getpid();
  for (const ProcEntry& e : ProcessTable()) {
    if (e.Parent == self) children.push_back(e);
  }
  return children;
}

std::vector<ProcEntry> GroupMembers(pid_t group) {
  std::vector<ProcEntry> members;
  for (const ProcEntry& e : ProcessTable()) {
    if (e.Group == group) members.push_back(e);
  }
  return members;
}

int ZombieChildCount() {
  int n = 0;
  for (const ProcEntry& e : ChildProcesses()) n += e.State == 'Z' ? 1 : 0;
  return n;
}

}  // namespace testsupport
