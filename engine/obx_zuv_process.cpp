#include "engine/obx_zuv_process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"

extern char** environ;

namespace {

// The spawn attributes and file actions, released on every way out.
class TSpawnSetup {
 public:
  TSpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~TSpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  // 0, or the code of the step that failed.
  int Prepare(const std::string& work_dir) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    // Every signal back to its default: the daemon ignores SIGPIPE and
    // SIGHUP and handles others, and an ignored disposition would survive
    // the exec. The system skips the two it cannot change.
    sigfillset(&all);
    int r = posix_spawnattr_setsigmask(&attr_, &none);
    if (r == 0) r = posix_spawnattr_setsigdefault(&attr_, &all);
    if (r == 0) r = posix_spawnattr_setpgroup(&attr_, 0);
    if (r == 0) {
      r = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    // Descriptors opened without close-on-exec (by a library, or leaked)
    // must not reach a script: it would hold the radio port or a socket.
    if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (r == 0 && !work_dir.empty()) {
      r = posix_spawn_file_actions_addchdir_np(&actions_, work_dir.c_str());
    }
    return r;
  }
  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The registry of fire-and-forget children.
std::mutex g_started_lock;
std::vector<pid_t> g_started;

// Under g_started_lock.
void ReapLocked() {
  auto ended = [](pid_t pid) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: somebody set SIGCHLD to be ignored and the system reaped it.
    return r == pid || (r < 0 && errno == ECHILD);
  };
  g_started.erase(std::remove_if(g_started.begin(), g_started.end(), ended), g_started.end());
}

std::u16string TooManyArguments(size_t count, int32_t most) {
  return SystemToUnicode(
      Format("Too many arguments: %d (at most %d)", static_cast<int64_t>(count), most));
}

}  // namespace

std::u16string QuoteArgument(const std::u16string& text) {
  if (text.empty()) return u"\"\"";
  if (text.find(u' ') != std::u16string::npos) return u"\"" + text + u"\"";
  return text;
}

std::u16string FormatExecError(const std::u16string& program, const std::u16string& message) {
  return u"Error of execiting \"" + program + u"\": " + message;
}

std::u16string ExecCommandLine(const std::u16string& program,
                               const std::vector<std::u16string>& arguments) {
  std::u16string line = QuoteArgument(program);
  for (const std::u16string& a : arguments) {
    line += u' ';
    line += QuoteArgument(a);
  }
  return line;
}

int32_t SpawnProgram(const std::u16string& program, const std::vector<std::u16string>& arguments,
                     const std::string& work_dir, pid_t& pid, std::u16string& error) {
  pid = -1;
  try {
    const std::string path = UnicodeToSystem(program);
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(path);
    for (const std::u16string& a : arguments) {
      // An empty argument is passed as one blank (a script reading its
      // arguments by position still sees it).
      texts.push_back(a.empty() ? std::string(" ") : UnicodeToSystem(a));
    }
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);

    TSpawnSetup setup;
    int r = setup.Prepare(work_dir);
    if (r == 0) {
      pid_t child = -1;
      r = ::posix_spawn(&child, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
      if (r == 0) {
        pid = child;
        return 0;
      }
    }
    error = SystemToUnicode(SysErrorText(r));
    return r;
  } catch (const std::exception& e) {
    error = SystemToUnicode(e.what());
    return -1;
  }
}

int32_t RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                   std::u16string& error) {
  if (arguments.size() > static_cast<size_t>(kRunProcessMaxArgs)) {
    error = TooManyArguments(arguments.size(), kRunProcessMaxArgs);
    return -1;
  }
  // The lock is held across the start, so a child is in the registry
  // before any other caller could look for it.
  std::lock_guard<std::mutex> hold(g_started_lock);
  ReapLocked();
  try {
    g_started.reserve(g_started.size() + 1);
  } catch (const std::exception& e) {
    error = SystemToUnicode(e.what());
    return -1;
  }
  pid_t pid = -1;
  const int32_t r = SpawnProgram(program, arguments, std::string(), pid, error);
  if (r == 0) g_started.push_back(pid);
  return r;
}

int32_t RunProcessWait(const std::u16string& program, const std::vector<std::u16string>& arguments,
                       std::u16string& error) {
  if (arguments.size() > static_cast<size_t>(kRunProcessWaitMaxArgs)) {
    error = TooManyArguments(arguments.size(), kRunProcessWaitMaxArgs);
    return -1;
  }
  pid_t pid = -1;
  const int32_t r = SpawnProgram(program, arguments, std::string(), pid, error);
  if (r != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

void ReapStartedPrograms() {
  // A start holds the lock for the whole spawn; the engine's pass must not
  // wait for it, and that start has just reaped anyway.
  std::unique_lock<std::mutex> hold(g_started_lock, std::try_to_lock);
  if (hold.owns_lock() && !g_started.empty()) ReapLocked();
}

int32_t StartedProgramCount() {
  std::lock_guard<std::mutex> hold(g_started_lock);
  return static_cast<int32_t>(g_started.size());
}
