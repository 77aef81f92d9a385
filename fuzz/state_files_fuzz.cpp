// Arbitrary bytes as a backup-server file or a dynamic-password file: the
// readers never fail on them, what they read is storable and reads back the
// same after writing, the look-ups answer, and an entry saved over the file
// loads back (or is refused with the documented message, leaving the file
// as it was).
//
// Input: byte 0 chooses the file (bit 0); bytes 1-2 give the main port; the
// rest is the file. The texts of the entry to save are the first three
// '|'-separated parts of the file's last line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/state/obx_zuv_cli_backup_file.h"
#include "config/state/obx_zuv_cli_dynpass_file.h"
#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "fuzz/fuzz_work_dir.h"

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

std::string ReadBytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out += static_cast<char16_t>(c);
  return out;
}

bool Storable(const std::u16string& s) {
  for (char16_t c : s) {
    if (c < 32 || c == u'|') return false;
  }
  return true;
}

bool Blank(const std::u16string& s) {
  for (char16_t c : s) {
    if (c > 32) return false;
  }
  return true;
}

// A line whose first field begins with '#' or ';' reads as a comment.
bool ReadsAsComment(const std::u16string& s) {
  for (char16_t c : s) {
    if (c > 32) return c == u'#' || c == u';';
  }
  return false;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool SameEntries(const TBackupServerArray& a, const TBackupServerArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].MainHost != b[i].MainHost || a[i].BackupHost != b[i].BackupHost ||
        a[i].Stamp != b[i].Stamp || a[i].MainPort != b[i].MainPort ||
        a[i].BackupPort != b[i].BackupPort) {
      return false;
    }
  }
  return true;
}

bool SameEntries(const TDynPassArray& a, const TDynPassArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].FirstKey != b[i].FirstKey || a[i].SecondKey != b[i].SecondKey ||
        a[i].Password != b[i].Password || a[i].Stamp != b[i].Stamp) {
      return false;
    }
  }
  return true;
}

void FuzzBackup(const TZUVSystemParameters& sys, const std::string& file, const std::string& copy,
                int32_t port, const std::vector<std::u16string>& texts) {
  TBackupServerArray first, again;
  bool rewrite = false;
  ReadBackupServerFile(file, first, rewrite);
  for (const TBackupServerArrayRecord& e : first) {
    if (e.MainHost.empty() || e.BackupHost.empty() || e.Stamp.size() != 14) std::abort();
    if (e.MainPort < 1 || e.MainPort > 65535 || e.BackupPort < 1 || e.BackupPort > 65535) {
      std::abort();
    }
  }
  // What was read is storable and reads back the same, with nothing to
  // normalise.
  WriteBackupServerFile(copy, first);
  ReadBackupServerFile(copy, again, rewrite);
  if (rewrite || !SameEntries(first, again)) std::abort();

  std::u16string host;
  int32_t found_port = 0;
  if (!first.empty()) {
    if (!LoadBackupServers(sys, first[0].MainHost, first[0].MainPort, host, found_port)) {
      std::abort();
    }
  }

  const std::string before = ReadBytes(file);
  try {
    SaveBackupServers(sys, texts[0], texts[1], port, 1 + port % 65535);
  } catch (const Exception& e) {
    if (Storable(texts[0]) && Storable(texts[1])) std::abort();
    if (!EndsWith(e.Message(), "not stored: it contains '|' or a control character")) {
      std::abort();
    }
    if (ReadBytes(file) != before) std::abort();
    return;
  }
  if (!Storable(texts[0]) || !Storable(texts[1])) std::abort();
  // An empty host is not kept, nor a line that reads as a comment.
  if (Blank(texts[0]) || Blank(texts[1]) || ReadsAsComment(texts[0])) return;
  if (!LoadBackupServers(sys, texts[0], port, host, found_port)) std::abort();
  if (found_port != 1 + port % 65535) std::abort();
  ReadBackupServerFile(file, again, rewrite);
  if (rewrite) std::abort();
}

void FuzzDynPass(const TZUVSystemParameters& sys, const std::string& file, const std::string& copy,
                 const std::vector<std::u16string>& texts) {
  TDynPassArray first, again;
  ReadDynPassFile(file, first);
  WriteDynPassFile(copy, first);
  if (ReadDynPassFile(copy, again) || !SameEntries(first, again)) std::abort();

  std::u16string newest, both;
  if (!first.empty()) {
    LoadDynamicPasswords(sys, first[0].FirstKey, first[0].SecondKey, newest, both);
    if (both != first[0].Password) std::abort();
  }

  const std::string before = ReadBytes(file);
  try {
    SaveDynamicPasswords(sys, texts[0], texts[1], texts[2]);
  } catch (const Exception& e) {
    if (Storable(texts[0]) && Storable(texts[1]) && Storable(texts[2])) std::abort();
    if (!EndsWith(e.Message(), "not stored: it contains '|' or a control character")) {
      std::abort();
    }
    if (ReadBytes(file) != before) std::abort();
    return;
  }
  // An empty key or password is not kept, nor a line that reads as a comment.
  if (Blank(texts[0]) || Blank(texts[2]) || ReadsAsComment(texts[0])) return;
  LoadDynamicPasswords(sys, texts[0], texts[1], newest, both);
  // Stored without blanks at the ends, as a reading gives it back.
  std::u16string expected = texts[2];
  while (!expected.empty() && expected.back() <= 32) expected.pop_back();
  while (!expected.empty() && expected.front() <= 32) expected.erase(0, 1);
  if (both != expected) std::abort();
  if (ReadDynPassFile(file, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool dynpass = (data[0] & 1) != 0;
  const int32_t port = 1 + ((data[1] << 8) | data[2]) % 65535;
  const uint8_t* content = data + 3;
  const size_t n = size - 3;

  TZUVSystemParameters sys;
  sys.WriteDir = Widen(WorkDir());
  const std::string file = WorkDir() + (dynpass ? "/dynpass1.dat" : "/backupserver1.dat");
  const std::string copy = WorkDir() + "/copy.dat";
  WriteBytes(file, content, n);

  // The texts to save: parts of the last line, each byte taken as a
  // character (Latin-1), so that control characters and '|' reach the save.
  size_t start = n;
  while (start > 0 && content[start - 1] != '\n') --start;
  std::vector<std::u16string> texts(3);
  size_t part = 0;
  for (size_t i = start; i < n && part < 3; ++i) {
    if (content[i] == '|' && part < 2) {
      ++part;
      continue;
    }
    texts[part] += static_cast<char16_t>(content[i]);
  }
  if (!texts[2].empty() && texts[2][0] == u'!') texts[2] += u'|';  // a password with '|'

  try {
    if (dynpass) {
      FuzzDynPass(sys, file, copy, texts);
    } else {
      FuzzBackup(sys, file, copy, port, texts);
    }
  } catch (const std::exception&) {
    std::abort();  // no other failure is expected on a writable tmpfs
  }
  return 0;
}
