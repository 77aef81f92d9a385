// A child for the process runner's tests: reports what it was started
// with. It writes, one item a line, its arguments ("arg:" + text), its open
// descriptors ("fd:" + number, less the one it lists them with), the
// blocked and ignored signal sets of /proc/self/status ("SigBlk:",
// "SigIgn:"), whether it leads its process group ("leader:1" or
// "leader:0") and its current directory ("cwd:"). The report goes to the
// file named by ZUV_PROBE_OUT, written beside it first and renamed into
// place, so a test that sees the file sees all of it.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string report;
  for (int i = 1; i < argc; ++i) report += "arg:" + std::string(argv[i]) + "\n";

  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = dirfd(dir);
    std::vector<int> fds;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    for (int fd : fds) report += "fd:" + std::to_string(fd) + "\n";
  }

  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[512];
    while (fgets(line, sizeof line, status) != nullptr) {
      if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) {
        std::string text(line);
        std::string value = text.substr(7);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.erase(0, 1);
        }
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        report += text.substr(0, 7) + value + "\n";
      }
    }
    fclose(status);
  }
  report += std::string("leader:") + (getpgrp() == getpid() ? "1" : "0") + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) report += "cwd:" + std::string(cwd) + "\n";

  const char* out = getenv("ZUV_PROBE_OUT");
  if (out == nullptr || *out == '\0') {
    fputs(report.c_str(), stdout);
    return 0;
  }
  const std::string part = std::string(out) + ".part";
  FILE* f = fopen(part.c_str(), "we");
  if (f == nullptr) return 2;
  fputs(report.c_str(), f);
  if (fclose(f) != 0) return 3;
  return rename(part.c_str(), out) == 0 ? 0 : 4;
}
