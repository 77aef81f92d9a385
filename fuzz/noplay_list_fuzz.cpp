// The no-play list file from arbitrary bytes: the input is written to a
// file and loaded as the protocol loads it (LoadZuvNoPlayList: the text
// list reader, then a word key per identifier into a sorted list).
//
// Checked: no crash; the list is strictly sorted by its key order, holds no
// empty key and no key that is not a whole number of 8-byte words, has at
// most one entry per line of the file, and every entry is found again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "fuzz/fuzz_check.h"
#include "proto/obx_zuv_cli_proto.h"

namespace {

// One file for every run, in a directory of its own made once and removed
// when the process ends.
std::string g_dir;
std::string g_file;

void RemoveListFile() {
  ::unlink(g_file.c_str());
  ::rmdir(g_dir.c_str());
}

const std::string& ListFile() {
  if (g_file.empty()) {
    char dir[] = "/tmp/zuv_noplay_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_file = g_dir + "/noplay.txt";
    std::atexit(RemoveListFile);
  }
  return g_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ListFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  static const std::u16string kName = Utf8ToUnicodeIconv(path);
  TZUVSortedAnsiStringList list(4);
  LoadZuvNoPlayList(kName, list);

  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n' || data[i] == '\r';
  FUZZ_CHECK(static_cast<size_t>(list.Count()) <= lines);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const std::string& key = list.Key(i);
    FUZZ_CHECK(!key.empty() && key.size() % 8 == 0);
    if (i > 0) FUZZ_CHECK(CompareWordKeys(list.Key(i - 1), key) < 0);
    FUZZ_CHECK(list.IndexOf(key) == i);
  }
  return 0;
}
