// Feeds outside bytes to the settings loader as a configuration file: the
// first byte chooses the loader's flags, the rest is the file. The loader
// must never crash, must free its INI file on every path (LeakSanitizer),
// and may fail only with the program's own exceptions; a failed load leaves
// the caller's record as it was, a good one leaves [Command] in range.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// One scratch file per process, rewritten for every input.
struct ScratchFile {
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuv_settings_fuzz_XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    Check(fd >= 0);
  }
  ~ScratchFile() {
    close(fd);
    unlink(name.c_str());
  }
  void Write(const uint8_t* data, size_t size) {
    Check(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      Check(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  std::string name;
  int fd = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile file;
  const uint32_t flags = size > 0 ? data[0] & 7u : 0u;
  if (size > 0) {
    ++data;
    --size;
  }
  file.Write(data, size);

  TZUVSetupData setup;
  setup.Command.CommandPort = 1;  // no load sets a port of 1 without the file saying so
  setup.Auth.Callsign = u"unchanged";
  TSetupWarningsArray warnings;
  try {
    LoadConfig(SystemToUnicode(file.name), setup, u"/cur", u"/prog", 0, flags, warnings);
  } catch (const Exception&) {
    Check(setup.Command.CommandPort == 1);
    Check(setup.Auth.Callsign == u"unchanged");
    return 0;
  }
  const TZUVCommandParams& c = setup.Command;
  Check(c.CommandPort >= 1 && c.CommandPort <= 65535);
  Check(c.AmplitudePort >= 1 && c.AmplitudePort <= 65535);
  Check(c.CommandTimeout1 >= 1 && c.CommandTimeout1 <= 5);
  Check(c.CommandTimeout2 >= 1 && c.CommandTimeout2 <= 5);
  Check(c.CommandLogLevel >= 0);
  Check(setup.System.BaseDir == u"/prog");
  return 0;
}
