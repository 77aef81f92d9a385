// A paced sound sink for the ALSA test devices: the file plugin of "zuvpaced"
// pipes a playback stream into this program, which reads its standard input
// at a fixed byte rate, as a sound card drains its buffer, and throws the
// bytes away, or copies them to a file. Arguments: <bytes per second> <pid
// file> [<copy file>]. It writes its pid to the pid file (through a rename,
// so a reader never sees half of it) and ends at the end of its input. A
// rate of 0 is a device that stops answering as soon as it has started: the
// program stops itself (SIGSTOP) right after writing its pid, before the
// writer can finish, until a SIGCONT lets it go on at 16000 bytes/s. The pipe is shrunk to one
// page so that the writer feels the pace (and blocks at once while this process is stopped).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: paced_sink_prog <bytes/s> <pidfile> [<copyfile>]\n");
    return 2;
  }
  int copy = -1;
  if (argc == 4) {
    copy = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (copy < 0) return 2;
  }
  const bool hang = std::string(argv[1]) == "0";
  const double rate = hang ? 16000 : std::atof(argv[1]);
  if (!(rate > 0)) return 2;
  auto keep = [copy](const char* data, ssize_t n) {
    if (copy < 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(copy, data + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  };
  char buf[512];
  // The pipe shrinks only once it holds less than the new size: what the
  // writer put in before this program ran is taken at once (a card that
  // starts with an empty buffer), then the pace begins.
  while (fcntl(0, F_SETPIPE_SZ, 4096) < 0 && errno == EBUSY) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (!keep(buf, n)) return 3;
  }

  const std::string pidFile = argv[2];
  const std::string temp = pidFile + ".new";
  if (FILE* f = std::fopen(temp.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    std::rename(temp.c_str(), pidFile.c_str());
  }
  if (hang) raise(SIGSTOP);

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double t0 = start.tv_sec + start.tv_nsec / 1e9;
  double total = 0;
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<double>(n);
    if (!keep(buf, n)) return 3;
    // The device is busy until these bytes have played.
    const double due = t0 + total / rate;
    timespec until;
    until.tv_sec = static_cast<time_t>(due);
    until.tv_nsec = static_cast<long>((due - static_cast<double>(until.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  return 0;
}
