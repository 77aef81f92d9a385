// The process table as /proc shows it, for tests that must leave no child,
// zombie or stray process behind: the children of the test process and the
// members of a process group, with their states.
#pragma once

#include <sys/types.h>

#include <vector>

namespace testsupport {

struct ProcEntry {
  pid_t Pid = 0;
  pid_t Parent = 0;
  pid_t Group = 0;
  char State = '?';  // 'R', 'S', 'Z' ...
};

// Every process that /proc lists now (a process that ends during the scan
// is left out).
std::vector<ProcEntry> ProcessTable();
// The children of this process (zombies included).
std::vector<ProcEntry> ChildProcesses();
// The members of a process group (zombies included).
std::vector<ProcEntry> GroupMembers(pid_t group);
// Children of this process in state 'Z'.
int ZombieChildCount();

}  // namespace testsupport
