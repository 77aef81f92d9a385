// Starts a program as a child that ends with the test: the child asks for
// SIGKILL when its spawner goes (PR_SET_PDEATHSIG, set before the exec and
// kept across it), so a test run cut off from outside (a CI time-out, Ctrl-C
// on ctest) leaves no daemon or sound server behind.
//
// The signal follows the thread that spawns, not the process: spawn from a
// thread that outlives the child (the test's own thread). A child that
// forks again (a daemon that detaches) does not hand the setting on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// What the child does with its descriptors and directory before the exec,
// in the order given (as posix_spawn's file actions).
class SpawnActions {
 public:
  // Opens path on fd.
  void Open(int fd, const std::string& path, int flags, mode_t mode = 0);
  // fd `to` becomes a copy of `from`; the same number keeps the descriptor
  // open across the exec.
  void Dup2(int from, int to);
  void Chdir(const std::string& dir);
  // Closes every descriptor numbered first or above that the child has at
  // this point, close-on-exec or not: what the test process inherited from
  // whatever started it stays behind.
  void CloseFrom(int first);

 private:
  friend int SpawnTied(pid_t*, const std::string&, bool, const SpawnActions&, bool, bool,
                       char* const[], char* const[]);
  enum class Kind { Open, Dup2, Chdir, CloseFrom };
  struct Action {
    Kind kind;
    int fd;
    int from;
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Action> actions_;
};

// Starts file (searched in this process's PATH when search_path and it has no
// slash) with argv and envp; with reset_signals every signal is back to its
// default and none is blocked in the child; with own_group the child leads a
// process group of its own. 0 with *pid set, or the errno of what failed
// (the search, an action or the exec), the child then already reaped.
int SpawnTied(pid_t* pid, const std::string& file, bool search_path, const SpawnActions& actions,
              bool reset_signals, bool own_group, char* const argv[], char* const envp[]);

}  // namespace testsupport
