// Prints the descriptors this process was started with, one per line as
// "<number> <what it refers to>", read from /proc/self/fd (the listing's
// own descriptor left out). The close-on-exec test starts it from a process
// in the middle of its work: whatever it prints beyond 0, 1 and 2 leaked
// through an exec.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    std::perror("/proc/self/fd");
    return 2;
  }
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    std::printf("%d %s\n", fd, target);
  }
  ::closedir(d);
  return 0;
}
