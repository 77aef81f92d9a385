// Arbitrary bytes as a connect sound table and as a roger sound table: both
// loaders read the file, report their problems through the error callback
// only (nothing leaves a lookup), and the lookups answer with keys taken
// from the input: the host, port text and network of the first line's
// '|'-fields, and the first blank-separated word of every line as a talker
// key. What a lookup finds must come from the table's entries.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/tables/obx_zuv_cli_net_sound_obj.h"
#include "foundation/files/obx_fileutils.h"
#include "fuzz/fuzz_work_dir.h"
#include "foundation/text/obx_types.h"

namespace {

void WriteBytes(const std::string& path, const uint8_t* p, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

std::vector<std::string> Split(const std::string& s, const char* delimiters) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find_first_of(delimiters, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = WorkDir() + "/table.cfg";
  WriteBytes(path, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = Split(text, "\r\n");
  int32_t errors = 0;
  const auto onError = [&](const std::u16string& t) {
    if (t.empty()) std::abort();  // every problem has a text
    ++errors;
  };

  TZUVConnectSounds connect(Utf8BufToUnicode(path.data(), static_cast<int32_t>(path.size())));
  connect.OnError = onError;
  const std::vector<std::string> fields = Split(lines.front(), "|");
  const auto field = [&](size_t i) {
    return i < fields.size()
               ? Utf8BufToUnicode(fields[i].data(), static_cast<int32_t>(fields[i].size()))
               : std::u16string();
  };
  int32_t port = 0;
  (void)TryParseIntW(field(1), port);
  std::u16string file;
  if (connect.Find(field(0), port, field(2), file)) {
    bool known = false;
    for (const TZUVConnectSoundRec& e : connect.Entries()) known = known || e.File == file;
    if (!known) std::abort();
  }
  const TZUVConnectSoundArray& entries = connect.Entries();
  if (entries.size() > lines.size()) std::abort();
  for (const TZUVConnectSoundRec& e : entries) {
    if (e.Port < 0 || e.Port > 65535) std::abort();
  }
  // An entry that matches anything answers any lookup.
  if (!entries.empty() && entries[0].Host.empty() && entries[0].Port == 0 &&
      entries[0].Network.empty() && !connect.Find(u"any", 1, u"any", file)) {
    std::abort();
  }

  TZUVRogerSounds roger(Utf8BufToUnicode(path.data(), static_cast<int32_t>(path.size())));
  roger.OnError = onError;
  for (size_t i = 0; i < lines.size() && i < 64; ++i) {
    const std::string key = Split(lines[i], " \t").front();
    file.clear();
    (void)roger.Find(Utf8BufToUnicode(key.data(), static_cast<int32_t>(key.size())), file);
  }
  if (roger.Count() > static_cast<int32_t>(lines.size())) std::abort();
  (void)errors;
  return 0;
}
