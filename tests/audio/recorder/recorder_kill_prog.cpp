// Child process of the recorder tests: records 3 s of received speech into
// DIR (no subdirectories, a fixed time), waits until the first 32 KiB of
// the file have reached the disk with their header, writes "+" to standard
// output and then waits to be killed.
//   recorder_kill_prog DIR
// The samples are the test's Block(0) .. Block(74).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/audio/recorder/sound_writer_rig.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    TZUVWriterCfgParams recorder;
    recorder.Enabled = true;
    recorder.Dir = recorder_test::U16(argv[1]);
    recorder.SubdirMode = fwsm_NONE;
    TZUVSystemParameters system;
    const TDateTime now = recorder_test::MakeTime(2024, 1, 2, 3, 4, 5, 678);
    TZUVSoundWriterSeams seams;
    seams.Clock = [now] { return now; };
    TZUVSoundWriter writer(recorder, system, u"zuv.conf", nullptr, seams);
    writer.Start();
    writer.Prepare(0, u"", u"", u"", u"", u"");
    writer.Approve();
    for (int n = 0; n < 75; ++n) {
      const std::string b = recorder_test::Block(n);
      writer.WriteData(b.data(), 640);
    }
    const std::string path = std::string(argv[1]) + "/20240102030405678S.wav";
    // Bounded: 10 s for the recorder thread to write out its buffer.
    for (int i = 0; i < 10000; ++i) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        unsigned char size[4] = {0, 0, 0, 0};
        const bool header = ::pread(fd, size, 4, 40) == 4 && (size[0] | size[1] | size[2]) != 0;
        ::close(fd);
        if (header) {
          if (::write(1, "+", 1) != 1) return 4;
          for (;;) ::pause();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "no write-out\n");
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
