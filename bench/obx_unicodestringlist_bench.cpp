// The line reader (INI and time-range files) against getline on a stdio
// stream over the same file, and the whole INI load of a typical
// configuration.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"

namespace {

// A file of 20000 configuration-like lines, made once in a private directory.
const std::string& LinesFile() {
  // The lambda runs once, on the first call, so every benchmark reads the same file. A failed step
  // yields an empty path, which the line benchmarks meet as a failed open.
  static const std::string path = [] {
    // mkdtemp overwrites the six X's in place, hence the mutable string.
    std::string dir = "/tmp/zuvbench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return std::string();
    const std::string p = dir + "/lines.cfg";
    FILE* f = std::fopen(p.c_str(), "we");
    if (f == nullptr) return std::string();
    std::fputs("[Audio]\n", f);
    for (int i = 0; i < 20000; ++i) {
      // Zero padding keeps the keys distinct and equally long: i = 3 gives Key00003 with a value
      // ending in 21.
      std::fprintf(f, "Key%05d = some value of a typical length, %d\n", i, i * 7);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_TextReadLine(benchmark::State& state) {
  const std::string& path = LinesFile();
  std::string buffer(32768, '\0');
  TTextBuf line;
  TextBufInit(line, 256);
  int64_t bytes = 0;
  for (auto _ : state) {
    TTextFile f;
    if (ResetTextFileBufCode(f, path, buffer.data(), 32768) != 0) {
      state.SkipWithError("cannot open");
      return;
    }
    while (!TextEof(f)) {
      TextReadLine(f, line);
      // The added byte stands for the LF, which getline's count includes.
      bytes += line.Length + 1;
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TextReadLine);

void BM_StdioGetline(benchmark::State& state) {
  const std::string& path = LinesFile();
  // Null and 0 make getline allocate; later lines and passes reuse that storage.
  char* line = nullptr;
  size_t cap = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      state.SkipWithError("cannot open");
      return;
    }
    // Must precede the first read; the size matches the other reader's buffer.
    std::setvbuf(f, nullptr, _IOFBF, 32768);
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) bytes += n;
    std::fclose(f);
  }
  ::free(line);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StdioGetline);

void BM_IniLoad20000Keys(benchmark::State& state) {
  const std::string& path = LinesFile();
  for (auto _ : state) {
    // Built anew each pass, so construction and destruction are timed with the lookup.
    TIniFileUTF8 ini(path, true);
    benchmark::DoNotOptimize(ini.ReadInteger(u"Audio", u"Key00000", 0));
  }
}
BENCHMARK(BM_IniLoad20000Keys)->Unit(benchmark::kMillisecond);

}  // namespace
