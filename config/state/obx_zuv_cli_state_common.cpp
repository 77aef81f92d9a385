/*
 * Carries a state file from disk to fields and back. On the way in, ReadStateFileLines hands out
 * lines, which a handler can cut up with SplitStateLine and decode with StateUtf8ToText. On the
 * way out, texts pass IsStorableStateField and StateTextToUtf8, and RewriteStateFile supplies a
 * temporary path to a writer such as WriteStateFileBytes before it commits. No state is kept
 * between calls; errors travel as exceptions, and a missing file is an ordinary result.
 */
#include "config/state/obx_zuv_cli_state_common.h"

#include "foundation/system/obx_tgetopt.h"
#include "foundation/text/obx_types.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "config/types/obx_zuv_cli_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_file_protect_rewrite.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/time/obx_datetime.h"

std::string StateFilePath(const std::u16string& name, const TZUVSystemParameters& sys) {
  return UnicodeToSystem(WriteDirFileName(name, sys));
}

bool ReadStateFileLines(
    const std::string& file_name, TFileObserver* observer, bool prefix_line_errors,
    const std::function<void(int32_t line_no, const std::string& line)>& on_line) {
  // Declared before the file that uses it, so that it is destroyed after it.
  char buffer[TTextFile::kDefaultBufSize];
  TTextFile file;
  const int32_t r =
      ResetBoundedTextFileCode(file, file_name, buffer, sizeof buffer, kMaxWholeFileSize, observer);
  // Tested before the general error check, which would otherwise have to treat a first run without
  // a file as a failure.
  if (r == ENOENT) return false;
  RaiseBoundedFileOpenError(r, file_name);
  std::string line;
  int32_t line_no = 0;
  while (!TextEof(file)) {
    // Stops before the increment, which would overflow a signed number.
    if (line_no == std::numeric_limits<int32_t>::max()) break;
    ++line_no;
    // Without the prefix, exceptions from the reading or from on_line reach the caller unchanged.
    // In the other branch the handlers run from the open error to the general Exception, because
    // the first one that fits is taken.
    if (!prefix_line_errors) {
      TextReadLnRaise(file, line);
      on_line(line_no, line);
      continue;
    }
    // The message gains the line; the class stays, so that callers still
    // tell file errors from others.
    try {
      TextReadLnRaise(file, line);
      on_line(line_no, line);
    } catch (const EFileExceptionOpenError& e) {
      throw EFileExceptionOpenError(Format("line %d: %s", line_no, e.Message()));
    } catch (const EFileException& e) {
      throw EFileException(Format("line %d: %s", line_no, e.Message()));
    } catch (const Exception& e) {
      throw Exception(Format("line %d: %s", line_no, e.Message()));
    }
  }
  CloseTextFileCode(file, observer);
  return true;
}

// An empty text passes. A '|' would shift the fields: a password "x|y" would come back as password
// "x" with "y" in the place of the stamp.
bool IsStorableStateField(const std::u16string& text) {
  for (char16_t c : text) {
    if (c < 32 || c == u'|') return false;
  }
  return true;
}

// The bounds b < e and e > b make a text of blanks only end as an empty one. Blanks inside stay: "
// a b " gives b = 1 and e = 4, so "a b".
std::u16string StateTrimU(const std::u16string& text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] <= 32) ++b;
  while (e > b && text[e - 1] <= 32) --e;
  return text.substr(b, e - b);
}

bool StateFieldHasTab(const char* p, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    if (p[i] == '\t') return true;
  }
  return false;
}

std::string StateTextToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
      // written below as F0 9F 98 80. The second half is skipped by the extra increment.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Complete pairs were taken above, so what arrives here has no partner.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string StateUtf8ToText(const char* p, int32_t len) {
  return Utf8BufToUnicodeIconv(p, len);
}

void RewriteStateFile(const std::string& file_name, TFileObserver* observer,
                      const std::function<void(const std::string& temp_path)>& write_to) {
  std::string full = ExpandFileName(file_name);
  // A name that is a symbolic link stays one: the file it points to is
  // replaced, beside itself (so the rename stays within its directory).
  struct stat lst;
  // lstat looks at the name itself; stat would follow the link and never report one.
  if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // realpath allocates the result when given a null buffer, hence the release with free.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(full.c_str(), nullptr), ::free);
    if (real) full = real.get();
  }
  // "/a/b.dat" gives "/a", "/b.dat" gives "/", and a name without a slash gives an empty
  // directory.
  const size_t slash = full.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : (slash == 0 ? "/" : full.substr(0, slash));
  TFileRewriteProtector protector(full, dir, observer);
  // Must finish before the commit; when it raises, the commit is skipped.
  write_to(protector.WritePath());
  protector.Commit();
}

void WriteStateFileBytes(const std::string& file_name, const std::string& bytes,
                         TFileObserver* observer) {
  TTextFile file;
  try {
    RewriteTextFileNamedRaise(file, file_name, observer, kNewFileMode);
    size_t done = 0;
    while (done < bytes.size()) {
      // Limits each write to 1 MiB, which also keeps the cast to int32_t in range. Empty bytes
      // skip the loop and leave an empty file.
      const size_t chunk = std::min<size_t>(bytes.size() - done, 0x100000);
      TextWriteBufRaise(file, bytes.data() + done, static_cast<int32_t>(chunk), observer);
      done += chunk;
    }
    // The close is checked too, because buffered data may fail to reach the disk only then.
    RaiseFileWriteError(CloseTextFileCode(file, observer), file_name);
  } catch (...) {
    // The results of closing and erasing are dropped here, so that the caller gets the first
    // error.
    CloseTextFileCode(file, nullptr);
    EraseFileCode(file_name, nullptr);
    throw;
  }
}

std::string StateStampNow() {
  return DateTimeToStamp14(Now());
}

int32_t SplitStateLine(const char* p, int32_t len, TSplitField (&fields)[8]) {
  // Trimming comes first, so a '#' or ';' after leading blanks still marks a comment. It moves
  // only the local p and len; the fields point into the caller's line and are valid only as long
  // as that line is.
  TrimPtr(p, len);
  if (len == 0 || p[0] == '#' || p[0] == ';') return 0;
  TSplitFieldsRequest request;
  request.Text = p;
  request.Length = len;
  request.Fields = fields;
  request.MaxFields = 8;
  request.Delimiter = '|';
  const int32_t count = SplitFields(request);
  for (int32_t i = 0; i < count; ++i) TrimPtr(fields[i].Ptr, fields[i].Len);
  return count;
}
