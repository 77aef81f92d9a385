/*
 * Finds the sound file for a connection or for a key in two text tables that can be edited while
 * the program runs. Each lookup through a table object first calls Reload, which compares the
 * file's stamp with the last one and parses again only when it changed. The connect table is
 * searched in file order by host, port and network, the Roger table by key in a sorted list.
 * Reload hands standard exceptions to OnError instead of the caller, and the lookup goes on with
 * the entries then in memory.
 */
#include "audio/tables/obx_zuv_cli_net_sound_obj.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_tgetopt.h"
#include "foundation/text/obx_punycode.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

constexpr int32_t kTextBufferSize = 8192;
constexpr int32_t kConnectFields = 8;

// Reads a table file line by line: the byte-order mark of line 1 skipped,
// each line trimmed, comments left out; handle(p, len) gets the others and
// its Exception is given the line's number. Open and read errors raise as
// they are.
template <typename Handle>
void ForEachTableLine(const std::string& fileName, bool controlsFirst, Handle handle) {
  TTextFile file;
  std::unique_ptr<char[]> buffer(new char[kTextBufferSize]);
  ResetBoundedTextFileRaise(file, fileName, buffer.get(), kTextBufferSize);
  std::string line;
  int32_t number = 0;
  while (!TextEof(file)) {
    TextReadLnRaise(file, line);
    ++number;
    const char* p = line.data();
    int32_t len = static_cast<int32_t>(line.size());
    // The length test keeps the three reads inside the line, and the casts are needed where char
    // is signed. The mark goes before trimming, since it would shield blanks behind it.
    if (number == 1 && len > 2 && static_cast<uint8_t>(p[0]) == 0xEF &&
        static_cast<uint8_t>(p[1]) == 0xBB && static_cast<uint8_t>(p[2]) == 0xBF) {
      p += 3;
      len -= 3;
    }
    TrimPtr(p, len);
    try {
      if (controlsFirst) {
        // This runs before comments are skipped, so a control character other than tab inside a
        // comment also raises.
        for (int32_t i = 0; i < len; ++i) {
          const auto b = static_cast<uint8_t>(p[i]);
          if (b < 32 && b != 9) throw Exception("Invalid characters");
        }
      }
      if (len == 0 || p[0] == '#' || p[0] == ';') continue;
      handle(p, len);
    } catch (const Exception& e) {
      throw Exception(Format("line %d: %s", number, e.Message()));
    }
  }
}

bool IsAsciiU(const std::u16string& s) {
  for (const char16_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u16string Decode(const char* p, int32_t len) {
  return Utf8BufToUnicode(p, len);
}

// Takes host|port|network|file. A line with fewer than four fields, a bad port or no file name is
// skipped silently, without stopping the load. From "Example.org|10024|Net|hi.wav" come port
// 10024, network "Net", file "hi.wav" and the host in its key form.
void ParseConnectLine(const char* p, int32_t len, TZUVConnectSoundArray& entries) {
  TSplitField fields[kConnectFields];
  TSplitFieldsRequest request;
  request.Text = p;
  request.Fields = fields;
  request.Length = len;
  request.MaxFields = kConnectFields;
  request.Delimiter = '|';
  // Empty fields must keep their place, because the fields are read by position and an empty one
  // means no restriction.
  request.SkipEmpty = false;
  if (SplitFields(request) < 4) return;

  TZUVConnectSoundRec rec;
  const char* fp = fields[1].Ptr;
  int32_t fl = fields[1].Len;
  TrimPtr(fp, fl);
  // Only the first character is tested, so a field starting with * leaves the port unset, and
  // FindConnectSound takes port 0 as matching every port.
  if (fl > 0 && fp[0] != '*') {
    uint16_t port = 0;
    if (!ParsePortBuf(fp, fl, port)) return;
    rec.Port = port;
  }
  fp = fields[3].Ptr;
  fl = fields[3].Len;
  TrimPtr(fp, fl);
  if (fl <= 0) return;
  rec.File = Decode(fp, fl);

  fp = fields[0].Ptr;
  fl = fields[0].Len;
  TrimPtr(fp, fl);
  if (fl > 0 && fp[0] != '*') rec.Host = ConnectSoundHostKey(Decode(fp, fl));

  // The network is taken as written, without trimming; only an empty field matches every network.
  rec.Network = Decode(fields[2].Ptr, fields[2].Len);
  rec.NetworkLower = AsciiLowerCaseU(rec.Network);
  entries.push_back(std::move(rec));
}

}  // namespace

// Returns 0 or an errno value, and writes stamp only on success. Inode and device are included so
// that a file swapped for another of equal size and time is still noticed.
int32_t GetSoundTableStamp(const std::string& fileName, TZUVSoundTableStamp& stamp) {
  // A NUL inside the name would cut c_str() short and make stat look at a different path.
  if (fileName.empty() || fileName.find('\0') != std::string::npos) return ENOENT;
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return ENOENT;
  stamp.Size = static_cast<int64_t>(st.st_size);
  // Whole nanoseconds in one number: 2 s and 5 ns give 2000000005.
  stamp.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                     static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.Inode = static_cast<uint64_t>(st.st_ino);
  stamp.Device = static_cast<uint64_t>(st.st_dev);
  return 0;
}

// Table hosts and looked-up hosts must both pass through here, or they would not compare equal.
// Only an all-ASCII host goes on to HostToUnicode, so narrowing its characters to char loses
// nothing; others are returned with just their ASCII letters lowered.
std::u16string ConnectSoundHostKey(const std::u16string& host) {
  const std::u16string lower = AsciiLowerCaseU(host);
  if (!IsAsciiU(lower)) return lower;
  return AsciiLowerCaseU(HostToUnicode(std::string(lower.begin(), lower.end())));
}

void LoadConnectSounds(const std::string& fileName, TZUVConnectSoundArray& entries) {
  // Filled aside and swapped in at the end, so an exception while reading leaves the caller's
  // entries as they were.
  TZUVConnectSoundArray loaded;
  ForEachTableLine(fileName, false,
                   [&](const char* p, int32_t len) { ParseConnectLine(p, len, loaded); });
  entries.swap(loaded);
}

// The first matching line wins, so specific lines have to stand above general ones. Networks
// compare without regard to ASCII case. Without a match, file is left untouched.
bool FindConnectSound(const TZUVConnectSoundArray& entries, const std::u16string& host,
                      int32_t port, const std::u16string& network, std::u16string& file) {
  const std::u16string hostKey = ConnectSoundHostKey(host);
  const std::u16string networkLower = AsciiLowerCaseU(network);
  for (const TZUVConnectSoundRec& e : entries) {
    if (!e.Host.empty() && e.Host != hostKey) continue;
    if (e.Port != 0 && e.Port != port) continue;
    if (!e.Network.empty() && e.Network != network && e.NetworkLower != networkLower) continue;
    file = e.File;
    return true;
  }
  return false;
}

// ---- Connect table

TZUVConnectSounds::TZUVConnectSounds(std::u16string fileName)
    : FileName_(std::move(fileName)), FileNameSys_(UnicodeToSystem(FileName_)) {}

void TZUVConnectSounds::Reload() {
  try {
    TZUVSoundTableStamp stamp;
    const int32_t code = GetSoundTableStamp(FileNameSys_, stamp);
    if (code != 0) RaiseFileOpenError(code, FileNameSys_);
    if (stamp == Stamp_) return;
    // The stamp is stored before the load, so a file with a faulty line is reported once and not
    // parsed again until it changes. Entries_ is already cleared by then, which leaves the table
    // empty after such a failure.
    Stamp_ = stamp;
    Entries_.clear();
    LoadConnectSounds(FileNameSys_, Entries_);
  } catch (const std::exception& e) {
    if (OnError) OnError(SystemToUnicode(e.what()));
  }
}

bool TZUVConnectSounds::Find(const std::u16string& host, int32_t port,
                             const std::u16string& network, std::u16string& file) {
  Reload();
  return FindConnectSound(Entries_, host, port, network, file);
}

// ---- Roger table

TZUVRogerSounds::TZUVRogerSounds(std::u16string fileName)
    : FileName_(std::move(fileName)), FileNameSys_(UnicodeToSystem(FileName_)) {
  // Find by key depends on the sorted order. Load looks for a key before adding it, so the
  // duplicate error does not arise from a repeated line.
  List_.SetSorted(true);
  List_.SetDuplicates(dupError);
}

void TZUVRogerSounds::Clear() {
  // The list holds raw pointers into Records_, so it is emptied before the records are destroyed.
  List_.Clear();
  Records_.clear();
}

void TZUVRogerSounds::Report(const std::string& message) {
  if (OnError) OnError(SystemToUnicode(message));
}

// Each line is a key, blanks and a file name; what follows the name is ignored. In "K1  a.wav # x"
// keyLen is 2, start is 4 and the scan stops at 9, giving "K1" and "a.wav". Lines go straight into
// the table, so those read before a faulty line stay usable.
void TZUVRogerSounds::Load() {
  const auto isEnd = [](char c) { return c == ' ' || c == '\t' || c == '#' || c == ';'; };
  ForEachTableLine(FileNameSys_, true, [&](const char* p, int32_t len) {
    int32_t i = 0;
    while (i < len && !isEnd(p[i])) ++i;
    const int32_t keyLen = i;
    while (i < len && (p[i] == ' ' || p[i] == '\t')) ++i;
    // i == keyLen means that no blank followed the key, as in "K1" or "K1#x"; the other tests
    // catch a key without a file name.
    if (i == keyLen || i >= len || p[i] == '#' || p[i] == ';') throw Exception("Invalid format");
    const int32_t start = i;
    while (i < len && !isEnd(p[i])) ++i;
    auto rec = std::make_unique<TZUVRogerSoundRec>();
    rec->Key = Decode(p, keyLen);
    rec->File = Decode(p + start, i - start);
    int32_t index = 0;
    if (List_.Find(rec->Key, index)) return;  // the first line for a key wins
    // Records_ takes ownership first. The list's pointer stays valid as Records_ grows, because
    // only the unique_ptr moves, not the record.
    Records_.push_back(std::move(rec));
    List_.AddObject(Records_.back()->Key, Records_.back().get());
  });
}

void TZUVRogerSounds::Reload() {
  try {
    TZUVSoundTableStamp stamp;
    const int32_t code = GetSoundTableStamp(FileNameSys_, stamp);
    if (code != 0) RaiseFileOpenError(code, FileNameSys_);
    if (stamp == Stamp_) return;
    // Stored before loading, so a faulty file is reported once per change and not at every lookup.
    Stamp_ = stamp;
    Clear();
    Load();
  } catch (const std::exception& e) {
    Report(e.what());
  }
}

bool TZUVRogerSounds::Find(const std::u16string& key, std::u16string& file) {
  Reload();
  int32_t index = 0;
  if (!List_.Find(key, index)) return false;
  const auto* rec = static_cast<const TZUVRogerSoundRec*>(List_.GetObject(index));
  if (rec == nullptr) return false;
  file = rec->File;
  return true;
}

// ---- Creation from the settings

std::u16string ZUVSoundTableFileName(const std::u16string& setting, const std::u16string& def,
                                     const std::u16string& baseDir) {
  // A blank setting falls back to def, and either name is then resolved against baseDir.
  std::u16string name = ExcludeTrailingSlashesU(TrimU(setting));
  if (name.empty()) name = def;
  return ResolveRelativePath(name, baseDir);
}

// Returns null when the table is switched off, so callers must test the result. The constructor
// does not read the file, so OnError is in place before the first Reload can report anything.
std::unique_ptr<TZUVConnectSounds> CreateConnectSounds(const TZUVSoundsParams& sounds,
                                                       const std::u16string& baseDir,
                                                       TZUVSoundTableErrorEvent onError) {
  if (!sounds.ConnectSoundCfgEnabled) return nullptr;
  auto table = std::make_unique<TZUVConnectSounds>(
      ZUVSoundTableFileName(sounds.ConnectSoundCfgFileName, u"connsounds.cfg", baseDir));
  table->OnError = std::move(onError);
  return table;
}

std::unique_ptr<TZUVRogerSounds> CreateRogerSounds(const TZUVSoundsParams& sounds,
                                                   const std::u16string& baseDir,
                                                   TZUVSoundTableErrorEvent onError) {
  if (!sounds.RogerSoundCfgEnabled) return nullptr;
  auto table = std::make_unique<TZUVRogerSounds>(
      ZUVSoundTableFileName(sounds.RogerSoundCfgFileName, u"rogersounds.cfg", baseDir));
  table->OnError = std::move(onError);
  return table;
}
