// Child process of the file-utility tests: prints, on one line, what the
// unit answers in the environment and working directory it was started
// with.
//   obx_fileutils_prog tempdir      GetTempDirectory()
//   obx_fileutils_prog progpath     GetProgramPath()
//   obx_fileutils_prog progdir      GetProgramDir()
//   obx_fileutils_prog tzbias T     GetTimeZoneBiasAt(T) (T in seconds since 1970)
//   obx_fileutils_prog tzbiasnow    GetTimeZoneBias()
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  std::string out;
  if (cmd == "tempdir") {
    out = GetTempDirectory();
  } else if (cmd == "progpath") {
    out = GetProgramPath();
  } else if (cmd == "progdir") {
    out = GetProgramDir();
  } else if (cmd == "tzbias" && argc > 2) {
    out =
        std::to_string(GetTimeZoneBiasAt(static_cast<time_t>(std::strtoll(argv[2], nullptr, 10))));
  } else if (cmd == "tzbiasnow") {
    out = std::to_string(GetTimeZoneBias());
  } else {
    return 2;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
