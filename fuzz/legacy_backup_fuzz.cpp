// Arbitrary bytes as the old backup-server file that every start migrates:
// the reader never crashes, never raises for a readable file, and only
// answers true with a non-empty host and a port in 1..65535; on false the
// caller's host and port stay as they were.
//
// Input: byte 0 picks the main server (a name, an IPv6 literal or a name
// with a port of 1 or 65535); the rest is the file. When the input's first
// line after that byte is blank the main server line is put in front, so the
// interesting host/port lines are reached often.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings/obx_zuv_setup_loader.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "fuzz/fuzz_work_dir.h"
#include "foundation/text/obx_strutils.h"

namespace {

void WriteBytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

struct TMain {
  const char16_t* Address;
  int32_t Port;
  const char* Line;
};

const TMain kMains[] = {
    {u"srv.example.org", 10024, "srv.example.org:10024\n"},
    {u"2001:db8::1", 1, "[2001:db8::1]:1\n"},
    {u"a", 65535, "a:65535\n"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const TMain& main = kMains[data[0] % 3];
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) file = main.Line + file;

  static TZUVSetupData setup;
  setup.System.BaseDir = std::u16string(WorkDir().begin(), WorkDir().end());
  setup.ServerConn.ServerAddress = main.Address;
  setup.ServerConn.ServerPort = main.Port;
  WriteBytes(WorkDir() + "/backupserver.dat", file);

  std::u16string host = u"keep";
  int32_t port = 7;
  bool found = false;
  try {
    found = MigrateLegacyBackupFile(setup, u"backupserver.dat", host, port);
  } catch (const Exception&) {
    std::abort();  // the file is there and readable
  }
  if (found) {
    if (host.empty() || port < 1 || port > 65535) std::abort();
    if (TrimU(host) != host) std::abort();
  } else if (host != u"keep" || port != 7) {
    std::abort();
  }
  if (DeleteLegacyBackupFile(setup, u"backupserver.dat") != 0) std::abort();
  return 0;
}
