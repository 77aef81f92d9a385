#include "config/state/obx_zuv_cli_backup_file.h"

#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_tgetopt.h"
#include "foundation/text/obx_punycode.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_datetime.h"

namespace {

constexpr char kHeader[] =
    "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

bool HasLoneSurrogate(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// The form a host has in the entries: an ASCII host with its Punycode
// labels decoded, any other taken as it is, ASCII letters lower-cased.
// Letters are lowered before decoding too, so that "XN--" labels decode
// like "xn--" ones and a host reads the same after being written back.
// decoded_other_length is set when the decoding changed the length.
std::u16string HostFromAscii(const std::string& raw, bool& decoded_other_length) {
  const std::string lower = NarrowLatin1(AsciiLowerCaseU(WidenLatin1(raw)));
  std::u16string host = HostToUnicode(lower);
  // A decoding is taken only when it gives a host name: something beyond
  // ASCII (a label that decodes to ASCII only is no valid "xn--" label, and
  // would decode again on the next reading), no lone surrogate (no UTF-8
  // form), and in ASCII only letters, digits, '-', '.' and '_' (so no
  // blank, '#' or ';' that the next reading would trim or take for a
  // comment). Otherwise the bytes stay as they are.
  bool beyond_ascii = false;
  bool host_chars = true;
  for (char16_t c : host) {
    if (c >= 0x80) {
      beyond_ascii = true;
    } else if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                 c == u'-' || c == u'.' || c == u'_')) {
      host_chars = false;
    }
  }
  if (!beyond_ascii || !host_chars || HasLoneSurrogate(host)) host = WidenLatin1(lower);
  host = AsciiLowerCaseU(host);
  decoded_other_length = host.size() != raw.size();
  return host;
}

std::u16string HostFromField(const char* p, int32_t len, bool& decoded_other_length) {
  const std::string raw(p, static_cast<size_t>(len));
  decoded_other_length = false;
  if (IsAsciiA(raw)) return HostFromAscii(raw, decoded_other_length);
  return AsciiLowerCaseU(StateUtf8ToText(p, len));
}

std::u16string HostInFileForm(const std::u16string& given) {
  const std::u16string host = StateTrimU(given);
  for (char16_t c : host) {
    if (c >= 0x80) return AsciiLowerCaseU(host);
  }
  bool unused = false;
  return HostFromAscii(NarrowLatin1(host), unused);
}

[[noreturn]] void RaiseNotStorable(const TBackupServerArrayRecord& e) {
  throw Exception(
      UnicodeToExceptionText(u"Backup server for " +
                             EscapeControlChars(FormatHostPort(e.MainHost, IntToStrU(e.MainPort))) +
                             u" not stored: it contains '|' or a control character"));
}

bool IsStorable(const TBackupServerArrayRecord& e) {
  return IsStorableStateField(e.MainHost) && IsStorableStateField(e.BackupHost) &&
         IsStorableStateField(WidenLatin1(e.Stamp));
}

void ParseLine(int32_t line_no, const std::string& line, TBackupServerArray& entries,
               bool& rewrite) {
  const char* p = line.data();
  if (line.size() > 0x7FFFFFFF) {
    rewrite = true;
    return;
  }
  int32_t len = static_cast<int32_t>(line.size());
  if (line_no == 1 && len > 2 && static_cast<uint8_t>(p[0]) == 0xEF &&
      static_cast<uint8_t>(p[1]) == 0xBB && static_cast<uint8_t>(p[2]) == 0xBF) {
    p += 3;
    len -= 3;
  }
  TSplitField fields[8];
  const int32_t count = SplitStateLine(p, len, fields);
  if (count == 0) return;
  if (count < 4) {
    rewrite = true;
    return;
  }
  uint16_t main_port = 0;
  uint16_t backup_port = 0;
  if (fields[0].Len == 0 || fields[1].Len == 0 || fields[2].Len == 0 || fields[3].Len == 0 ||
      !ParsePortBuf(fields[1].Ptr, fields[1].Len, main_port) ||
      !ParsePortBuf(fields[3].Ptr, fields[3].Len, backup_port) ||
      StateFieldHasTab(fields[0].Ptr, fields[0].Len) ||
      StateFieldHasTab(fields[2].Ptr, fields[2].Len)) {
    rewrite = true;
    return;
  }
  TBackupServerArrayRecord e;
  bool changed = false;
  e.MainHost = HostFromField(fields[0].Ptr, fields[0].Len, changed);
  rewrite = rewrite || changed;
  e.BackupHost = HostFromField(fields[2].Ptr, fields[2].Len, changed);
  rewrite = rewrite || changed;
  e.MainPort = main_port;
  e.BackupPort = backup_port;
  TDateTime stamp = 0;
  if (count >= 5 && fields[4].Len == 14 && TryParseStampBuf(fields[4].Ptr, fields[4].Len, stamp)) {
    e.Stamp = DateTimeToStamp14(stamp);
  } else {
    rewrite = true;
    e.Stamp = StateStampNow();
  }
  entries.push_back(std::move(e));
}

std::string BackupFileName(const TZUVSystemParameters& sys) {
  return StateFilePath(sys.BackupServersFileName, sys);
}

void RewriteBackupFile(const std::string& name, const TBackupServerArray& entries,
                       TFileObserver* observer) {
  RewriteStateFile(name, observer, [&](const std::string& temp_path) {
    WriteBackupServerFile(temp_path, entries, observer);
  });
}

}  // namespace

void ReadBackupServerFile(const std::string& file_name, TBackupServerArray& entries, bool& rewrite,
                          TFileObserver* observer) {
  entries.clear();
  rewrite = false;
  ReadStateFileLines(file_name, observer, true, [&](int32_t line_no, const std::string& line) {
    ParseLine(line_no, line, entries, rewrite);
  });
}

void WriteBackupServerFile(const std::string& file_name, const TBackupServerArray& entries,
                           TFileObserver* observer) {
  for (const TBackupServerArrayRecord& e : entries) {
    if (!IsStorable(e)) RaiseNotStorable(e);
  }
  std::string bytes = kHeader;
  for (const TBackupServerArrayRecord& e : entries) {
    bytes += StateTextToUtf8(e.MainHost);
    bytes += '|';
    bytes += Int32ToStrA(e.MainPort);
    bytes += '|';
    bytes += StateTextToUtf8(e.BackupHost);
    bytes += '|';
    bytes += Int32ToStrA(e.BackupPort);
    bytes += '|';
    bytes += e.Stamp;
    bytes += '\n';
  }
  WriteStateFileBytes(file_name, bytes, observer);
}

void SaveBackupServers(const TZUVSystemParameters& sys, const std::u16string& main_host,
                       const std::u16string& backup_host, int32_t main_port, int32_t backup_port,
                       TFileObserver* observer) {
  const std::string name = BackupFileName(sys);
  TBackupServerArrayRecord entry;
  entry.MainHost = main_host;
  entry.BackupHost = backup_host;
  entry.MainPort = main_port;
  entry.BackupPort = backup_port;
  entry.Stamp = StateStampNow();
  // Refused before anything is read or written: the file stays as it is.
  if (!IsStorable(entry)) RaiseNotStorable(entry);
  // Stored in the form a reading gives, so that the next save finds it.
  entry.MainHost = HostInFileForm(main_host);
  entry.BackupHost = HostInFileForm(backup_host);

  TBackupServerArray entries;
  bool rewrite = false;
  ReadBackupServerFile(name, entries, rewrite, observer);
  TBackupServerArrayRecord* found = nullptr;
  for (TBackupServerArrayRecord& e : entries) {
    if (e.MainHost == entry.MainHost && e.MainPort == main_port) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    entries.push_back(entry);
  } else {
    found->BackupHost = entry.BackupHost;
    found->BackupPort = entry.BackupPort;
    found->Stamp = entry.Stamp;
  }
  // One write: the normalisation of what was read goes out with the merge.
  RewriteBackupFile(name, entries, observer);
}

bool LoadBackupServers(const TZUVSystemParameters& sys, const std::u16string& main_host,
                       int32_t main_port, std::u16string& backup_host, int32_t& backup_port,
                       TFileObserver* observer, std::string* rewrite_error) {
  if (rewrite_error != nullptr) rewrite_error->clear();
  if (sys.BackupServersFileName.empty()) return false;
  const std::string name = BackupFileName(sys);
  TBackupServerArray entries;
  bool rewrite = false;
  ReadBackupServerFile(name, entries, rewrite, observer);
  if (rewrite) {
    try {
      RewriteBackupFile(name, entries, observer);
    } catch (const std::exception& e) {
      // The look-up does not depend on it; the file stays as it was and the
      // next look-up tries again. The caller decides whether it matters.
      if (rewrite_error != nullptr) *rewrite_error = e.what();
    } catch (...) {
      if (rewrite_error != nullptr) *rewrite_error = "unknown error";
    }
  }
  const std::u16string host = AsciiUpperCaseU(HostInFileForm(main_host));
  const TBackupServerArrayRecord* exact = nullptr;
  const TBackupServerArrayRecord* newest = nullptr;
  for (const TBackupServerArrayRecord& e : entries) {
    if (AsciiUpperCaseU(e.MainHost) != host) continue;
    if (e.MainPort == main_port) {
      exact = &e;
      break;
    }
    if (newest == nullptr || e.Stamp > newest->Stamp) newest = &e;
  }
  const TBackupServerArrayRecord* chosen = exact != nullptr ? exact : newest;
  if (chosen == nullptr) return false;
  backup_host = chosen->BackupHost;
  backup_port = chosen->BackupPort;
  return true;
}
