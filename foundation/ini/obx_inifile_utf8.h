// The UTF-8 INI file: read whole when the object is made, answered by typed
// reads with defaults, changed in memory and written back only when
// something changed. The settings loader reads it; the configuration
// editing commands change or delete one key and save. Inside, every text is
// UTF-16.
//
// Saving keeps the user's file: every line is written back as it was read
// (comments, blank lines and the lines the loader ignores included; only the
// byte-order mark goes), except the first line of a key that was written,
// which becomes "key=value", the lines of deleted keys and the later
// duplicates of a written key, which go, and new keys and sections, which
// are inserted. The bytes go to ".name.$new" beside the file (whatever
// stands under that name is removed first and the file is created anew, so
// nothing planted there is written through), are synced, and replace the
// file by a rename, so the file is never missing or half written; it keeps
// its mode (and, as root, its owner), and a name that is a symbolic link
// stays one (the file it points to is replaced). Save() reports a failure
// as EFileException and leaves the file as it was.
//
// The destructor still saves a modified object but swallows any error:
// callers that must know whether the file was written (the editing
// commands) call Save() first.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_text_buf.h"

class TFileObserver;

// Every failure of the INI file itself.
class EIniFileUTF8Exception : public Exception {
 public:
  using Exception::Exception;
};
// A line holds a byte 0x00..0x08 or 0x0A..0x1F: "Invalid characters on
// text line %d" (1-based).
class EIniFileUTF8ExceptionInvalidCharacters : public EIniFileUTF8Exception {
 public:
  using EIniFileUTF8Exception::EIniFileUTF8Exception;
};
// A section header with an empty name: "Wrong format on text line %d".
class EIniFileUTF8ExceptionWrongFormat : public EIniFileUTF8Exception {
 public:
  using EIniFileUTF8Exception::EIniFileUTF8Exception;
};
// WriteString was given a section name, key or value that the file could
// not hold or give back: "Invalid section name \"%s\"", "Invalid key name
// \"%s\" in section [%s]", "Invalid characters in the value of [%s] %s".
class EIniFileUTF8ExceptionInvalidData : public EIniFileUTF8Exception {
 public:
  using EIniFileUTF8Exception::EIniFileUTF8Exception;
};

// How ReadFloat writes and reads numbers: the decimal separator; no
// thousands separator is accepted.
struct TFloatFormat {
  char16_t DecimalSeparator = u'.';
};

// Told the section and key of every read of any TIniFileUTF8 of the process
// (ReadString and its kin, also of a key the file does not have), on the
// reading thread, while installed: a test lists what a reader of the file
// asks for, so that the keys a reader knows can be compared with those it
// documents.
class TIniReadObserver {
 public:
  virtual ~TIniReadObserver() = default;
  virtual void KeyRead(const std::u16string& section, const std::u16string& key) = 0;
};
// Installs the observer (not owned; nullptr for none, the default) and
// returns the one it replaces. The observer must outlive every read that
// may reach it.
TIniReadObserver* SetIniReadObserver(TIniReadObserver* observer);

class TIniFileUTF8 {
 public:
  // Loads file_name (8-bit, system charset). A missing file leaves the
  // object empty unless must_exist; then, as for an unreadable file,
  // EFileException. A malformed line raises EIniFileUTF8ExceptionWrongFormat
  // or EIniFileUTF8ExceptionInvalidCharacters.
  TIniFileUTF8(const std::string& file_name, bool must_exist);
  // Saves when Modified, swallowing every error (see the top of this file).
  ~TIniFileUTF8();
  TIniFileUTF8(const TIniFileUTF8&) = delete;
  TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;

  // Writes the file when Modified (nothing otherwise) and clears Modified.
  // On failure raises EFileException; the file, Modified and the object stay
  // as they were.
  void Save();
  // Told before each file operation of a save (Erasing and Opening of the
  // new file, ChangingMode as root, Writing, Syncing, Closing, Renaming it
  // over the file); an exception it throws fails the save as a failed call
  // does. Not owned; nullptr (the default) for none.
  void SetObserver(TFileObserver* observer) { observer_ = observer; }

  // Section and key names compare by FoldUnitU (obx_unicodestringlist): the
  // first match wins.

  // The value trimmed (TrimU); the default (trimmed) when the section or key
  // is missing; the untouched default when that trimmed result is empty.
  std::u16string ReadString(const std::u16string& section, const std::u16string& key,
                            const std::u16string& def) const;
  // The value, or the default when missing, without leading units up to
  // U+0020; trailing blanks stay.
  std::u16string ReadStringTrimLeft(const std::u16string& section, const std::u16string& key,
                                    const std::u16string& def) const;
  // def_missing untouched when the section or key is missing; else the
  // trimmed value, or def_empty when that is empty.
  std::u16string ReadStringEx(const std::u16string& section, const std::u16string& key,
                              const std::u16string& def_missing,
                              const std::u16string& def_empty) const;
  // The stored value unchanged; the default only when the section or key is
  // missing.
  std::u16string ReadStringRaw(const std::u16string& section, const std::u16string& key,
                               const std::u16string& def) const;
  // The trimmed value as a decimal number (TryParseIntW); the default when
  // missing, empty or no number.
  int32_t ReadInteger(const std::u16string& section, const std::u16string& key, int32_t def) const;
  // if_missing when the section or key is missing, if_empty when the
  // trimmed value is empty, if_invalid when the untrimmed value is no
  // number (a trailing blank makes it invalid), else the number.
  int32_t ReadIntegerEx(const std::u16string& section, const std::u16string& key,
                        int32_t if_missing, int32_t if_empty, int32_t if_invalid) const;
  int64_t ReadInt64(const std::u16string& section, const std::u16string& key, int64_t def) const;
  // The trimmed value (default "TRUE"/"FALSE") through StrToBoolEx; the
  // default when it is no boolean.
  bool ReadBool(const std::u16string& section, const std::u16string& key, bool def) const;
  // 1 or 0, or def: def when the section or key is missing; else the
  // untrimmed value: a 32-bit number gives 1 unless it is 0, else
  // StrToBoolEx's result, else def. A def of -1 keeps "not given" apart.
  int32_t ReadBoolRaw(const std::u16string& section, const std::u16string& key, int32_t def) const;
  // ReadString with the default written in the format, read back in the
  // same format as a finite single-precision number; else the default.
  float ReadFloat(const std::u16string& section, const std::u16string& key, float def,
                  const TFloatFormat& format = TFloatFormat()) const;

  // Sets the key's value, keeping the key's place, or appends the key to the
  // section (appended to the file's sections when new); sets Modified. The
  // value is stored unchanged. Raises EIniFileUTF8ExceptionInvalidData and
  // changes nothing when the value holds U+0000..U+0008 or U+000A..U+001F;
  // when the section name is empty, holds ']' or a unit below U+0020 (TAB
  // included), or has a unit up to U+0020 at an edge; or when the key is
  // empty, holds '=' or a unit below U+0020, has a unit up to U+0020 at an
  // edge, or begins with ';', '#' or '['.
  void WriteString(const std::u16string& section, const std::u16string& key,
                   const std::u16string& value);
  // False when the section or key is missing; else removes the key (the
  // section stays, also when left empty), sets Modified and returns true.
  bool DeleteKey(const std::u16string& section, const std::u16string& key);

  bool Loaded() const { return loaded_; }  // the file existed and was read
  bool MustExist() const { return must_exist_; }
  const std::string& FileName() const { return file_name_; }

  // Set by WriteString and DeleteKey, cleared by a successful Save.
  bool Modified = false;
  // When the file did not exist, sections left without keys are written
  // only when this is set; so are new sections of a loaded file without
  // keys. The headers already in a loaded file always stay.
  bool WriteEmptySections = false;

 private:
  struct TKey {
    std::u16string Name;
    std::u16string Value;
    uint32_t Id = 0;
    int64_t FirstLine = -1;  // line of its first occurrence; -1 for a key new since loading
    bool Written = false;    // set by WriteString since loading
  };
  // Names are unique under folding in their list, so an index by the
  // folded name finds what the first-match search of the list would find.
  using TNameIndex = std::unordered_map<std::u16string, size_t>;
  struct TSection {
    std::u16string Name;
    std::vector<TKey> Keys;
    TNameIndex KeyIndex;  // folded key name -> position in Keys
    uint32_t Id = 0;
    bool InFile = false;  // has a header line in the loaded file
  };
  enum TLineKind : uint8_t { lkOther, lkHeader, lkKey };
  struct TLine {
    std::string Bytes;  // without its line end (and, for line 1, the byte-order mark)
    int32_t CRs = 0;    // carriage returns before the line feed
    bool HasLF = true;  // false for a last line that ended with the file
    TLineKind Kind = lkOther;
    uint32_t SectionId = 0;
    uint32_t KeyId = 0;
  };

  void Load();
  TSection* FindSection(const std::u16string& name);
  const TSection* FindSection(const std::u16string& name) const;
  static int32_t FindKey(const TSection& section, const std::u16string& name);
  // The stored value, or nullptr when the section or key is missing.
  const std::u16string* FindValue(const std::u16string& section, const std::u16string& key) const;
  TSection& AddSection(const std::u16string& name);
  TKey& SetKey(TSection& section, const std::u16string& key, const std::u16string& value);
  std::string BuildNewFile() const;
  std::string BuildLoadedFile() const;
  void WriteAtomically(const std::string& bytes) const;

  bool loaded_ = false;
  bool must_exist_ = false;
  TFileObserver* observer_ = nullptr;
  std::string file_name_;
  std::vector<TSection> sections_;
  TNameIndex section_index_;  // folded section name -> position in sections_
  TTextBuf line_buffer_;
  std::vector<TLine> lines_;  // the loaded file, for saving it back
  bool had_bom_ = false;      // line 1 began with a byte-order mark
  bool crlf_ = false;         // the file's first line ended in CR LF
  uint32_t next_id_ = 1;
};
