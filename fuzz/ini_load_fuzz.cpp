// Any bytes as a configuration file: loading ends (also at a byte 0x04),
// raises only the INI and file exceptions, and when it succeeds, one
// change saved and loaded again gives the changed key and leaves every
// other section, key and value as it was.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"

namespace {

// Every run saves with fsync: on a memory file system that costs nothing,
// so /dev/shm is taken when TMPDIR does not name a place.
const std::string& WorkFile() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    struct stat st;
    const char* fallback =
        ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base && *base ? base : fallback) + "/ini_fuzz.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/fuzz.cfg";
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      const std::string& p = WorkFile();
      ::unlink(p.c_str());
      ::rmdir(p.substr(0, p.rfind('/')).c_str());
    });
    return true;
  }();
  (void)cleanup_registered;
  return path;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

bool Blank(uint8_t b) {
  return b <= 0x20;
}

// The (section, key) pairs that the lines seem to hold, found by a simple
// scan of the same shapes the loader knows. It need not be exact: both
// loads answer each pair, and only their answers are compared.
std::vector<std::pair<std::u16string, std::u16string>> Pairs(const uint8_t* data, size_t size) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  std::u16string section;
  bool have_section = false;
  size_t i = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  while (i < size && out.size() < 200) {
    size_t e = i;
    while (e < size && data[e] != '\n') ++e;
    size_t b = i;
    size_t end = e;
    while (end > b && data[end - 1] == '\r') --end;
    while (b < end && Blank(data[b])) ++b;
    if (b < end && data[b] == '[') {
      const void* close = std::memchr(data + b + 1, ']', end - b - 1);
      if (close != nullptr) {
        size_t nb = b + 1;
        size_t ne = static_cast<size_t>(static_cast<const uint8_t*>(close) - data);
        while (nb < ne && Blank(data[nb])) ++nb;
        while (ne > nb && Blank(data[ne - 1])) --ne;
        section = Utf8BufToUnicodeIconv(data + nb, static_cast<int32_t>(ne - nb));
        have_section = true;
      }
    } else if (have_section && b < end) {
      const void* eq = std::memchr(data + b, '=', end - b);
      if (eq != nullptr) {
        size_t ke = static_cast<size_t>(static_cast<const uint8_t*>(eq) - data);
        while (ke > b && (data[ke - 1] == ' ' || data[ke - 1] == '\t')) --ke;
        out.emplace_back(section, Utf8BufToUnicodeIconv(data + b, static_cast<int32_t>(ke - b)));
      }
    }
    i = e + 1;
  }
  return out;
}

const std::u16string kMissing = u"\u0001missing";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = WorkFile();
  WriteBytes(path, data, size);
  std::unique_ptr<TIniFileUTF8> first;
  try {
    first = std::make_unique<TIniFileUTF8>(path, true);
  } catch (const EIniFileUTF8Exception&) {
    return 0;
  } catch (const EFileException&) {
    return 0;
  }
  const auto pairs = Pairs(data, size);
  std::vector<std::u16string> before;
  before.reserve(pairs.size());
  for (const auto& p : pairs) before.push_back(first->ReadStringRaw(p.first, p.second, kMissing));

  // One change, chosen by the input: an existing key (when the scan found
  // one the file really has), a new key in an existing section, a new
  // section, or a deleted key.
  std::u16string section = u"Fuzz Section";
  std::u16string key = u"FuzzKey";
  const std::u16string value = u" v=\u0416\t ";
  const unsigned choice = size == 0 ? 2 : data[size - 1] % 4;
  const std::pair<std::u16string, std::u16string>* existing = nullptr;
  // WriteString refuses names with control characters, which the loader
  // takes inside names (a TAB).
  auto plain = [](const std::u16string& s) {
    for (const char16_t c : s) {
      if (c < 0x20) return false;
    }
    return true;
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (before[i] != kMissing && plain(pairs[i].first) && plain(pairs[i].second)) {
      existing = &pairs[i];
      break;
    }
  }
  bool deleted = false;
  if (existing != nullptr && (choice == 0 || choice == 3)) {
    section = existing->first;
    key = existing->second;
    if (choice == 3) {
      if (!first->DeleteKey(section, key)) std::abort();
      deleted = true;
    }
  } else if (existing != nullptr && choice == 1) {
    section = existing->first;
  }
  // Names the file gave always pass WriteString's checks.
  if (!deleted) first->WriteString(section, key, value);
  first->Save();
  if (first->Modified) std::abort();
  first.reset();

  // The saved file loads again, whatever happened.
  TIniFileUTF8 second(path, true);
  if (second.ReadStringRaw(section, key, kMissing) != (deleted ? kMissing : value)) std::abort();
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    if (SameTextFoldU(p.first, section) && SameTextFoldU(p.second, key)) continue;
    if (second.ReadStringRaw(p.first, p.second, kMissing) != before[i]) std::abort();
  }
  return 0;
}
