#include "foundation/ini/obx_inifile_utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

std::atomic<TIniReadObserver*> g_read_observer{nullptr};

constexpr int32_t kReadBufferSize = 32768;
constexpr int32_t kLineBufferSize = 256;

// Bytes that no line may hold: 0x00..0x08 and 0x0A..0x1F (TAB is allowed).
bool HasForbiddenByte(const char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(p[i]);
    if (b < 0x20 && b != 0x09) return true;
  }
  return false;
}

// The same rule for a UTF-16 value.
bool HasForbiddenUnit(const std::u16string& s) {
  for (const char16_t c : s) {
    if (c < 0x20 && c != 0x09) return true;
  }
  return false;
}

bool HasUnitBelowBlank(const std::u16string& s) {
  for (const char16_t c : s) {
    if (c < 0x20) return true;
  }
  return false;
}

bool HasBlankEdge(const std::u16string& s) {
  return !s.empty() && (s.front() <= 0x20 || s.back() <= 0x20);
}

// Empty, or empty once the loader's trim of units up to U+0020 has run, is
// covered by the edge test.
bool ValidSectionName(const std::u16string& name) {
  return !name.empty() && name.find(u']') == std::u16string::npos && !HasUnitBelowBlank(name) &&
         !HasBlankEdge(name);
}

bool ValidKeyName(const std::u16string& key) {
  return !key.empty() && key.find(u'=') == std::u16string::npos && !HasUnitBelowBlank(key) &&
         !HasBlankEdge(key) && key[0] != u';' && key[0] != u'#' && key[0] != u'[';
}

// A name as a message shows it: control characters escaped, then the
// system charset.
std::string NameForMessage(const std::u16string& s) {
  return UnicodeToExceptionText(EscapeControlChars(s));
}

std::u16string TrimLeftBlanks(const std::u16string& s) {
  size_t b = 0;
  while (b < s.size() && s[b] <= 0x20) ++b;
  return s.substr(b);
}

// The shortest text of value in the format.
std::u16string FloatToText(float value, const TFloatFormat& format) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::u16string out;
  if (ec != std::errc()) return out;
  for (const char* p = buf; p < end; ++p) {
    out += *p == '.' ? format.DecimalSeparator : static_cast<char16_t>(*p);
  }
  return out;
}

// An optional sign, digits with at most one separator, an optional
// exponent; a finite single-precision value. No blanks (the caller trims).
bool TextToFloat(const std::u16string& text, const TFloatFormat& format, float& value) {
  std::string s;
  s.reserve(text.size());
  for (const char16_t c : text) {
    if (c == format.DecimalSeparator) {
      s += '.';
    } else if (c == u'.' || c > 0x7F) {
      return false;
    } else {
      s += static_cast<char>(c);
    }
  }
  size_t b = 0;
  if (!s.empty() && s[0] == '+') {
    b = 1;
    if (s.size() > 1 && s[1] == '-') return false;
  }
  if (b == s.size()) return false;
  // Only decimal forms: from_chars would also take "inf" and "nan".
  for (size_t i = b; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  float v = 0;
  const auto [ptr, ec] =
      std::from_chars(s.data() + b, s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// The name with every unit folded: two names match exactly when their
// folded forms are equal.
std::u16string Folded(const std::u16string& s) {
  std::u16string f = s;
  for (char16_t& c : f) c = FoldUnitU(c);
  return f;
}

// A name or value of the file as UTF-16: ASCII widens as it is, which is
// what the UTF-8 decoding gives it, without opening a converter per text.
std::u16string Decode(const char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(p[i]) >= 0x80) return Utf8BufToUnicodeIconv(p, n);
  }
  return WidenLatin1Buf(p, n);
}

std::string Utf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

}  // namespace

// ---- Construction and loading

TIniFileUTF8::TIniFileUTF8(const std::string& file_name, bool must_exist)
    : must_exist_(must_exist), file_name_(file_name) {
  TextBufInit(line_buffer_, kLineBufferSize);
  Load();
}

TIniFileUTF8::~TIniFileUTF8() {
  if (!Modified) return;
  try {
    Save();
  } catch (...) {
    // A destructor must not throw; callers that need the outcome call Save().
  }
}

void TIniFileUTF8::Load() {
  if (!must_exist_) {
    struct stat st;
    if (::stat(file_name_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  }
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  TTextFile file;
  ResetBoundedTextFileRaise(file, file_name_, buffer.get(), kReadBufferSize);
  loaded_ = true;

  int64_t line_no = 0;
  int64_t current = -1;  // index of the current section
  while (!TextEof(file)) {
    TTextLineInfo info;
    TextReadLineRaise(file, line_buffer_, info);
    ++line_no;
    const char* p = line_buffer_.Data;
    int32_t n = line_buffer_.Length;
    if (line_no == 1 && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
      p += 3;
      n -= 3;
      had_bom_ = true;
    }
    if (info.End == tleEOT || HasForbiddenByte(p, n)) {
      throw EIniFileUTF8ExceptionInvalidCharacters(
          Format("Invalid characters on text line %d", line_no));
    }
    if (line_no == 1) crlf_ = info.End == tleLF && info.DroppedCRs == 1;

    TLine line;
    line.Bytes.assign(p, static_cast<size_t>(n));
    line.CRs = info.DroppedCRs;
    line.HasLF = info.End == tleLF;

    while (n > 0 && static_cast<uint8_t>(*p) <= 0x20) {
      ++p;
      --n;
    }
    if (n > 0 && *p == '[') {
      const char* close =
          n > 1 ? static_cast<const char*>(std::memchr(p + 1, ']', static_cast<size_t>(n - 1)))
                : nullptr;
      if (close != nullptr) {
        const char* b = p + 1;
        const char* e = close;
        while (b < e && static_cast<uint8_t>(*b) <= 0x20) ++b;
        while (e > b && static_cast<uint8_t>(e[-1]) <= 0x20) --e;
        if (b == e) {
          throw EIniFileUTF8ExceptionWrongFormat(Format("Wrong format on text line %d", line_no));
        }
        const std::u16string name = Decode(b, static_cast<int32_t>(e - b));
        TSection* found = FindSection(name);
        if (found == nullptr) found = &AddSection(name);
        found->InFile = true;
        current = found - sections_.data();
        line.Kind = lkHeader;
        line.SectionId = found->Id;
      }
    } else if (n > 0 && *p != ';' && *p != '#' && *p != '=' && current >= 0) {
      const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(n)));
      if (eq != nullptr) {
        const char* key_end = eq;
        while (key_end > p && (key_end[-1] == ' ' || key_end[-1] == '\t')) --key_end;
        const std::u16string key = Decode(p, static_cast<int32_t>(key_end - p));
        const std::u16string value = Decode(eq + 1, static_cast<int32_t>(p + n - eq - 1));
        TSection& section = sections_[static_cast<size_t>(current)];
        TKey& k = SetKey(section, key, value);
        if (k.FirstLine < 0) k.FirstLine = static_cast<int64_t>(lines_.size());
        line.Kind = lkKey;
        line.SectionId = section.Id;
        line.KeyId = k.Id;
      }
    }
    lines_.push_back(std::move(line));
  }
  const int32_t r = CloseTextFileCode(file);
  if (r != 0) RaiseFileReadError(r, file_name_);
}

// ---- Lookup

TIniReadObserver* SetIniReadObserver(TIniReadObserver* observer) {
  return g_read_observer.exchange(observer, std::memory_order_acq_rel);
}

TIniFileUTF8::TSection* TIniFileUTF8::FindSection(const std::u16string& name) {
  const auto it = section_index_.find(Folded(name));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const TIniFileUTF8::TSection* TIniFileUTF8::FindSection(const std::u16string& name) const {
  const auto it = section_index_.find(Folded(name));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

int32_t TIniFileUTF8::FindKey(const TSection& section, const std::u16string& name) {
  const auto it = section.KeyIndex.find(Folded(name));
  return it == section.KeyIndex.end() ? -1 : static_cast<int32_t>(it->second);
}

const std::u16string* TIniFileUTF8::FindValue(const std::u16string& section,
                                              const std::u16string& key) const {
  if (TIniReadObserver* observer = g_read_observer.load(std::memory_order_acquire)) {
    observer->KeyRead(section, key);
  }
  const TSection* s = FindSection(section);
  if (s == nullptr) return nullptr;
  const int32_t i = FindKey(*s, key);
  return i < 0 ? nullptr : &s->Keys[static_cast<size_t>(i)].Value;
}

TIniFileUTF8::TSection& TIniFileUTF8::AddSection(const std::u16string& name) {
  TSection s;
  s.Name = name;
  s.Id = next_id_++;
  section_index_[Folded(name)] = sections_.size();
  sections_.push_back(std::move(s));
  return sections_.back();
}

TIniFileUTF8::TKey& TIniFileUTF8::SetKey(TSection& section, const std::u16string& key,
                                         const std::u16string& value) {
  const int32_t i = FindKey(section, key);
  if (i >= 0) {
    TKey& k = section.Keys[static_cast<size_t>(i)];
    k.Value = value;
    return k;
  }
  TKey k;
  k.Name = key;
  k.Value = value;
  k.Id = next_id_++;
  section.KeyIndex[Folded(key)] = section.Keys.size();
  section.Keys.push_back(std::move(k));
  return section.Keys.back();
}

// ---- Reads

std::u16string TIniFileUTF8::ReadString(const std::u16string& section, const std::u16string& key,
                                        const std::u16string& def) const {
  const std::u16string* v = FindValue(section, key);
  const std::u16string t = TrimU(v ? *v : def);
  return t.empty() ? def : t;
}

std::u16string TIniFileUTF8::ReadStringTrimLeft(const std::u16string& section,
                                                const std::u16string& key,
                                                const std::u16string& def) const {
  const std::u16string* v = FindValue(section, key);
  return TrimLeftBlanks(v ? *v : def);
}

std::u16string TIniFileUTF8::ReadStringEx(const std::u16string& section, const std::u16string& key,
                                          const std::u16string& def_missing,
                                          const std::u16string& def_empty) const {
  const std::u16string* v = FindValue(section, key);
  if (v == nullptr) return def_missing;
  const std::u16string t = TrimU(*v);
  return t.empty() ? def_empty : t;
}

std::u16string TIniFileUTF8::ReadStringRaw(const std::u16string& section, const std::u16string& key,
                                           const std::u16string& def) const {
  const std::u16string* v = FindValue(section, key);
  return v ? *v : def;
}

int32_t TIniFileUTF8::ReadInteger(const std::u16string& section, const std::u16string& key,
                                  int32_t def) const {
  int32_t n = 0;
  return TryParseIntW(ReadString(section, key, std::u16string()), n) ? n : def;
}

int32_t TIniFileUTF8::ReadIntegerEx(const std::u16string& section, const std::u16string& key,
                                    int32_t if_missing, int32_t if_empty,
                                    int32_t if_invalid) const {
  const std::u16string* v = FindValue(section, key);
  if (v == nullptr) return if_missing;
  if (TrimU(*v).empty()) return if_empty;
  int32_t n = 0;
  return TryParseIntW(*v, n) ? n : if_invalid;
}

int64_t TIniFileUTF8::ReadInt64(const std::u16string& section, const std::u16string& key,
                                int64_t def) const {
  int64_t n = 0;
  return TryParseInt64W(ReadString(section, key, std::u16string()), n) ? n : def;
}

bool TIniFileUTF8::ReadBool(const std::u16string& section, const std::u16string& key,
                            bool def) const {
  bool b = false;
  return StrToBoolEx(ReadString(section, key, def ? u"TRUE" : u"FALSE"), b) ? b : def;
}

int32_t TIniFileUTF8::ReadBoolRaw(const std::u16string& section, const std::u16string& key,
                                  int32_t def) const {
  const std::u16string* v = FindValue(section, key);
  if (v == nullptr) return def;
  int32_t n = 0;
  if (TryParseIntW(*v, n)) return n != 0 ? 1 : 0;
  bool b = false;
  if (StrToBoolEx(*v, b)) return b ? 1 : 0;
  return def;
}

float TIniFileUTF8::ReadFloat(const std::u16string& section, const std::u16string& key, float def,
                              const TFloatFormat& format) const {
  float v = 0;
  return TextToFloat(ReadString(section, key, FloatToText(def, format)), format, v) ? v : def;
}

// ---- Changes

void TIniFileUTF8::WriteString(const std::u16string& section, const std::u16string& key,
                               const std::u16string& value) {
  // A name the loader would cut, split or skip, or a value that would end
  // its line or make the next load fail, could not be read back.
  if (!ValidSectionName(section)) {
    throw EIniFileUTF8ExceptionInvalidData(
        Format("Invalid section name \"%s\"", NameForMessage(section)));
  }
  if (!ValidKeyName(key)) {
    throw EIniFileUTF8ExceptionInvalidData(Format("Invalid key name \"%s\" in section [%s]",
                                                  NameForMessage(key), NameForMessage(section)));
  }
  if (HasForbiddenUnit(value)) {
    throw EIniFileUTF8ExceptionInvalidData(Format("Invalid characters in the value of [%s] %s",
                                                  NameForMessage(section), NameForMessage(key)));
  }
  TSection* s = FindSection(section);
  if (s == nullptr) s = &AddSection(section);
  SetKey(*s, key, value).Written = true;
  Modified = true;
}

bool TIniFileUTF8::DeleteKey(const std::u16string& section, const std::u16string& key) {
  TSection* s = FindSection(section);
  if (s == nullptr) return false;
  const int32_t i = FindKey(*s, key);
  if (i < 0) return false;
  s->KeyIndex.erase(Folded(key));
  s->Keys.erase(s->Keys.begin() + i);
  for (size_t j = static_cast<size_t>(i); j < s->Keys.size(); ++j) {
    s->KeyIndex[Folded(s->Keys[j].Name)] = j;
  }
  Modified = true;
  return true;
}

// ---- Saving

void TIniFileUTF8::Save() {
  if (!Modified) return;
  WriteAtomically(loaded_ ? BuildLoadedFile() : BuildNewFile());
  Modified = false;
}

std::string TIniFileUTF8::BuildNewFile() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const TSection& s = sections_[i];
    if (s.Keys.empty() && !WriteEmptySections) continue;
    if (i > 0) out += '\n';
    out += '[';
    out += Utf8(s.Name);
    out += "]\n";
    for (const TKey& k : s.Keys) {
      out += Utf8(k.Name);
      out += '=';
      out += Utf8(k.Value);
      out += '\n';
    }
  }
  return out;
}

std::string TIniFileUTF8::BuildLoadedFile() const {
  const char* const eol = crlf_ ? "\r\n" : "\n";
  std::unordered_map<uint32_t, size_t> section_of;  // section id -> index
  std::unordered_map<uint32_t, const TKey*> key_of;
  for (size_t i = 0; i < sections_.size(); ++i) {
    section_of[sections_[i].Id] = i;
    for (const TKey& k : sections_[i].Keys) key_of[k.Id] = &k;
  }
  // New keys of a section go after its last key line, or after its last
  // header when it has none.
  std::vector<int64_t> last_key(sections_.size(), -1);
  std::vector<int64_t> last_header(sections_.size(), -1);
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TLine& line = lines_[i];
    if (line.Kind == lkOther) continue;
    const size_t s = section_of.at(line.SectionId);
    (line.Kind == lkKey ? last_key : last_header)[s] = static_cast<int64_t>(i);
  }
  std::unordered_map<int64_t, size_t> insert_after;  // line -> section
  for (size_t s = 0; s < sections_.size(); ++s) {
    const int64_t at = last_key[s] >= 0 ? last_key[s] : last_header[s];
    if (at >= 0) insert_after[at] = s;
  }

  auto put_key = [&](std::string& out, const TKey& k) {
    out += Utf8(k.Name);
    out += '=';
    out += Utf8(k.Value);
  };
  auto put_end = [&](std::string& out, const TLine& line) {
    if (line.HasLF) {
      out.append(static_cast<size_t>(line.CRs), '\r');
      out += '\n';
    } else {
      out += eol;
    }
  };

  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TLine& line = lines_[i];
    bool keep = true;
    if (line.Kind == lkKey) {
      const auto it = key_of.find(line.KeyId);
      if (it == key_of.end()) {
        keep = false;  // deleted
      } else if (it->second->Written) {
        // The first line takes the new value; later duplicates would win
        // over it at the next load, so they go.
        keep = false;
        if (it->second->FirstLine == static_cast<int64_t>(i)) {
          put_key(out, *it->second);
          put_end(out, line);
        }
      }
    }
    if (keep) {
      // Dropping the mark must not turn a second one into the file's mark.
      if (i == 0 && had_bom_ && line.Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        out += "\xEF\xBB\xBF";
      }
      out += line.Bytes;
      put_end(out, line);
    }
    const auto at = insert_after.find(static_cast<int64_t>(i));
    if (at != insert_after.end()) {
      for (const TKey& k : sections_[at->second].Keys) {
        if (k.FirstLine >= 0) continue;
        put_key(out, k);
        out += eol;
      }
    }
  }
  for (const TSection& s : sections_) {
    if (s.InFile || (s.Keys.empty() && !WriteEmptySections)) continue;
    if (!out.empty()) out += eol;
    out += '[';
    out += Utf8(s.Name);
    out += ']';
    out += eol;
    for (const TKey& k : s.Keys) {
      put_key(out, k);
      out += eol;
    }
  }
  return out;
}

void TIniFileUTF8::WriteAtomically(const std::string& bytes) const {
  // A name that is a symbolic link stays one: the file it points to is
  // replaced, beside itself.
  std::string target = file_name_;
  struct stat lst;
  if (::lstat(file_name_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(file_name_.c_str(), nullptr), ::free);
    if (real) target = real.get();
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string tmp = dir + "." + base + ".$new";
  TFileObserver* const ob = observer_;

  // The new file takes the old one's mode, so a file holding a password
  // never becomes readable by others; a new file is for its owner only.
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) RaiseFileGetAttrError(errno, target);
  const mode_t mode = exists ? (st.st_mode & 07777) : kNewFileMode;

  // The temporary name lies in a directory others may write to: whatever
  // stands there (a stale file of a crashed save, a hard link or symbolic
  // link planted by another user, a file someone holds open) is removed,
  // and the new file is created afresh, never opened through the name. A
  // name planted again in between makes the create fail (EEXIST).
  if (ob) ob->Erasing(tmp);
  ::unlink(tmp.c_str());
  if (ob) ob->Opening(tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) RaiseFileCreateError(errno, tmp);

  int fd_open = fd;
  // Closes and removes the new file; the error is raised by the caller.
  auto clean_up = [&] {
    if (fd_open >= 0) ::close(fd_open);
    fd_open = -1;
    ::unlink(tmp.c_str());
  };
  auto fail = [&](int32_t code, void (*raise)(int32_t, const std::string&)) {
    clean_up();
    raise(code, tmp);
  };
  try {
    // The owner first: changing it may clear set-id bits that fchmod
    // restores.
    if (exists && ::geteuid() == 0) {
      if (ob) ob->ChangingMode(tmp, mode);
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) fail(errno, RaiseFileCreateError);
    }
    if (::fchmod(fd, mode) != 0) fail(errno, RaiseFileCreateError);

    if (ob) ob->Writing(tmp, static_cast<int64_t>(bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, RaiseFileWriteError);
      }
      if (n == 0) fail(EIO, RaiseFileWriteError);
      done += static_cast<size_t>(n);
    }
    if (ob) ob->Syncing(tmp);
    if (::fsync(fd) != 0) fail(errno, RaiseFileWriteError);
    if (ob) ob->Closing(tmp);
    fd_open = -1;
    if (::close(fd) != 0) fail(errno, RaiseFileWriteError);
    if (ob) ob->Renaming(tmp, target);
  } catch (...) {
    // An observer's exception leaves as a failed call does.
    clean_up();
    throw;
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int32_t code = errno;
    ::unlink(tmp.c_str());
    RaiseRenameError(code, tmp, target);
  }
  // Makes the rename itself survive a power loss. The file is already
  // replaced here, so a directory that cannot be synced is no failure of
  // the save.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
