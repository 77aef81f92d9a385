// A list of UTF-16 texts, each with one object reference, compared without
// regard to the case of ASCII and Latin-1 letters; and the fast line reader
// that takes one line of a buffered text file straight out of the file's
// buffer. Used by the INI file, the server entries, the radio interface pool,
// the sound tables and the time-range reader. One owner, one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_text_buf.h"

// ---- Stored form: the UTF-16LE code units as bytes (two per character, low
// byte first), no charset conversion. The reverse takes length / 2 units.
std::string UnicodeToRawBytes(const std::u16string& s);
std::u16string RawBytesToUnicode(const std::string& s);

// ---- Case folding, per UTF-16 unit: 'A'..'Z' and U+00C0..U+00DE (except
// U+00D7) map to the unit + 0x20; every other unit maps to itself. So
// "SERVER" equals "Server" and "ÄRGER" equals "ärger", while Cyrillic,
// Greek and every other letter keep their case.
char16_t FoldUnitU(char16_t c);
// Same length and equal folded units.
bool SameTextFoldU(const std::u16string& a, const std::u16string& b);
// Folded unit values first, then the lengths: negative, 0 or positive.
int32_t CompareTextFoldU(const std::u16string& a, const std::u16string& b);

// A string-list operation failed: "Duplicate string" from AddObject in a
// sorted list that refuses duplicates, "List index out of bounds (%d)" for
// an index outside 0 .. Count() - 1.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// What AddObject does in a sorted list with a text that is already there.
enum TDuplicates : uint8_t {
  dupIgnore,  // nothing is added; the index of the present entry is returned
  dupAccept,  // the text is added before the equal ones
  dupError    // EStringListError "Duplicate string"; nothing is added
};

// UTF-16 texts with one object reference each, in insertion order or, when
// sorted, in CompareTextFoldU order. The list never owns its objects.
class TUnicodeStringList {
 public:
  TUnicodeStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  bool Sorted() const { return sorted_; }
  // Turning sorting on sorts the present entries (equal texts keep their
  // order); AddObject then inserts in order.
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  // Applies to later additions of a sorted list; unsorted lists always append.
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  // Appends (unsorted) or inserts at the sorted place under the duplicates
  // rule; returns the entry's index.
  int32_t AddObject(const std::u16string& text, void* object);
  // The text at index.
  std::u16string Get(int32_t index) const;
  void* GetObject(int32_t index) const;
  void SetObject(int32_t index, void* object);
  // Index of a text equal under folding, or -1: the first match of a linear
  // search in an unsorted list, the first of the equal run (binary search)
  // in a sorted one.
  int32_t IndexOf(const std::u16string& text) const;
  // Sorted list: true with the index of the first equal text, or false with
  // the index where the text would be inserted. Unsorted list: the linear
  // search, false with Count() as the position.
  bool Find(const std::u16string& text, int32_t& index) const;
  // Removes every entry (the objects are not touched).
  void Clear() { items_.clear(); }

 private:
  struct TItem {
    std::u16string Text;
    void* Object;
  };
  void CheckIndex(int32_t index) const;

  std::vector<TItem> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

// ---- Line reader

// How TextReadLine's line ended.
enum TTextLineEnd : uint8_t {
  tleLF,   // at a line feed (consumed)
  tleEOT,  // at a byte 0x04 (consumed; the line is left for the caller to refuse)
  tleEOF   // at the end of the file
};

// Details of one line: how it ended and how many carriage returns were
// removed before its line feed (so that the line can be written back as it
// was).
struct TTextLineInfo {
  TTextLineEnd End = tleEOF;
  int32_t DroppedCRs = 0;
};

// Reads one line of a text file open for input into buf: the bytes up to a
// line feed (consumed; every carriage return right before it is removed), a
// byte 0x04 (consumed, so the next read goes on after it) or the end of the
// file. Every other byte, 0x00 included, is copied as it is. The buffer
// grows to 1024 bytes, then 8192, then by an eighth of its capacity; a
// line past kTextBufMaxLength raises EOutOfMemory. An empty file, or a read
// at the end, gives an empty line (test TextEof first). Returns 0, or the
// errno of a failed read (the line is then incomplete).
int32_t TextReadLine(TTextFile& file, TTextBuf& buf, TTextLineInfo& info);
int32_t TextReadLine(TTextFile& file, TTextBuf& buf);
// The same, raising the file reading error (EFileException) with the
// file's name when the read fails.
void TextReadLineRaise(TTextFile& file, TTextBuf& buf, TTextLineInfo& info);
void TextReadLineRaise(TTextFile& file, TTextBuf& buf);
