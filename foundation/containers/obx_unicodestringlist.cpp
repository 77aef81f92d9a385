/*
 * Stores UTF-16 texts with attached pointers, and cuts single lines out of a buffered file. Lookup
 * in an unsorted list tests folded equality, while sorting and binary search use the folded
 * ordering; the two agree on which texts are equal. Insertion into a sorted list takes its place
 * from the same search that answers lookups. The line reader is independent of the list: it copies
 * pieces of the file's buffer into the caller's text buffer and refills until the line ends.
 */
#include "foundation/containers/obx_unicodestringlist.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/obx_format.h"

// ---- Stored form

std::string UnicodeToRawBytes(const std::u16string& s) {
  std::string out(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = static_cast<char>(s[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(s[i] >> 8);
  }
  return out;
}

std::u16string RawBytesToUnicode(const std::string& s) {
  // The halving drops an odd last byte: 5 bytes give 2 units.
  std::u16string out(s.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(s[2 * i]) |
                                   (static_cast<uint8_t>(s[2 * i + 1]) << 8));
  }
  return out;
}

// ---- Folding

char16_t FoldUnitU(char16_t c) {
  // Folding each whole unit, never its two bytes apart: a byte-wise table
  // would make U+0141 equal U+0161 and U+C0xx equal U+E0xx.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    // U+00C4 becomes U+00E4. U+00D7 is left out because it is the multiplication sign, and adding
    // 0x20 would make it equal to the division sign U+00F7.
    return static_cast<char16_t>(c + 0x20);
  }
  return c;
}

bool SameTextFoldU(const std::u16string& a, const std::u16string& b) {
  // Folding maps one unit to one unit, so texts of different lengths can't be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldUnitU(a[i]) != FoldUnitU(b[i])) return false;
  }
  return true;
}

int32_t CompareTextFoldU(const std::u16string& a, const std::u16string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = FoldUnitU(a[i]);
    const int32_t y = FoldUnitU(b[i]);
    // Both values are at most 0xFFFF, so the difference can't overflow.
    if (x != y) return x - y;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- TUnicodeStringList

void TUnicodeStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError(Format("List index out of bounds (%d)", index));
  }
}

void TUnicodeStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) {
    // Entries that are already equal under folding all stay; the duplicates rule is not applied
    // here.
    std::stable_sort(items_.begin(), items_.end(), [](const TItem& x, const TItem& y) {
      return CompareTextFoldU(x.Text, y.Text) < 0;
    });
  }
  sorted_ = sorted;
}

bool TUnicodeStringList::Find(const std::u16string& text, int32_t& index) const {
  if (!sorted_) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (SameTextFoldU(items_[i].Text, text)) {
        index = static_cast<int32_t>(i);
        return true;
      }
    }
    index = Count();
    return false;
  }
  // Lower bound: the first entry not below the text.
  size_t lo = 0;
  // Entries before lo are below the text, and entries from hi on are not. With "a", "b", "b", "c"
  // and the text "b", hi goes 4, 2, 1, then lo becomes 1, the first of the equal pair.
  size_t hi = items_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareTextFoldU(items_[mid].Text, text) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  index = static_cast<int32_t>(lo);
  return lo < items_.size() && CompareTextFoldU(items_[lo].Text, text) == 0;
}

int32_t TUnicodeStringList::IndexOf(const std::u16string& text) const {
  int32_t index = -1;
  // On a miss Find leaves an insertion position in index, which must not reach the caller as a
  // match.
  return Find(text, index) ? index : -1;
}

int32_t TUnicodeStringList::AddObject(const std::u16string& text, void* object) {
  if (!sorted_) {
    items_.push_back(TItem{text, object});
    return Count() - 1;
  }
  int32_t index = 0;
  if (Find(text, index)) {
    // The object passed in is not stored; the present entry keeps its own.
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError("Duplicate string");
  }
  items_.insert(items_.begin() + index, TItem{text, object});
  return index;
}

std::u16string TUnicodeStringList::Get(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Text;
}

void* TUnicodeStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TUnicodeStringList::SetObject(int32_t index, void* object) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].Object = object;
}

// ---- Line reader

namespace {

// Room for need more bytes of text (and the NUL): the buffer grows to 1024
// bytes, then to 8192, then by an eighth of its capacity, until it fits.
void GrowLineBuf(TTextBuf& buf, int32_t need) {
  const int64_t wanted = static_cast<int64_t>(buf.Length) + need;
  if (wanted > kTextBufMaxLength) throw EOutOfMemory();
  // Capacity must exceed wanted, not just equal it, because the NUL needs one more byte.
  while (buf.Capacity <= wanted) {
    int64_t target;
    if (buf.Capacity < 1024) {
      target = 1024;
    } else if (buf.Capacity < 8192) {
      target = 8192;
    } else {
      target = static_cast<int64_t>(buf.Capacity) + buf.Capacity / 8;
    }
    // Every step leaves a capacity above target, so the loop ends; at the
    // limit one step makes room for kTextBufMaxLength, which covers wanted.
    TextBufGrow(buf, static_cast<int32_t>(std::min<int64_t>(target, kTextBufMaxLength)));
  }
}

}  // namespace

int32_t TextReadLine(TTextFile& file, TTextBuf& buf, TTextLineInfo& info) {
  // End starts as tleEOF and still says so after a failed read, so the return value has to be
  // checked first.
  info = TTextLineInfo();
  if (buf.Data == nullptr) TextBufInit(buf, 0);
  TextBufClear(buf);
  for (;;) {
    if (file.BufPos >= file.BufEnd) {
      const int32_t r = file.Refill();
      if (r != 0) return r;
      // Also reached after text was gathered: a last line without a line feed ends here with its
      // bytes in buf.
      if (file.BufEnd == 0) {
        info.End = tleEOF;
        return 0;
      }
    }
    const char* start = file.Buffer + file.BufPos;
    const int32_t avail = file.BufEnd - file.BufPos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(avail)));
    const int32_t span = lf ? static_cast<int32_t>(lf - start) : avail;
    // Only the bytes before the line feed are searched, so a 0x04 behind it is left for a later
    // line.
    const char* eot = static_cast<const char*>(std::memchr(start, 0x04, static_cast<size_t>(span)));
    const int32_t take = eot ? static_cast<int32_t>(eot - start) : span;
    if (take > 0) {
      GrowLineBuf(buf, take);
      std::memcpy(buf.Data + buf.Length, start, static_cast<size_t>(take));
      buf.Length += take;
      buf.Data[buf.Length] = 0;
    }
    if (eot != nullptr) {
      // The 0x04 is consumed: left unread it would end every later line at
      // once and a reader looping to the end of the file would never get
      // there.
      file.BufPos += take + 1;
      info.End = tleEOT;
      return 0;
    }
    if (lf != nullptr) {
      file.BufPos += take + 1;
      // The test looks at the gathered line, not at the current piece. If one buffer ends in
      // "ab\r" and the next begins with "\n", take is 0 and the carriage return is still removed.
      while (buf.Length > 0 && buf.Data[buf.Length - 1] == '\r') {
        --buf.Length;
        ++info.DroppedCRs;
      }
      buf.Data[buf.Length] = 0;
      info.End = tleLF;
      return 0;
    }
    // No line end in this piece: all of it is used up, so the next round refills.
    file.BufPos += take;
  }
}

int32_t TextReadLine(TTextFile& file, TTextBuf& buf) {
  TTextLineInfo info;
  return TextReadLine(file, buf, info);
}

void TextReadLineRaise(TTextFile& file, TTextBuf& buf, TTextLineInfo& info) {
  const int32_t r = TextReadLine(file, buf, info);
  if (r != 0) RaiseFileReadError(r, file.Name);
}

void TextReadLineRaise(TTextFile& file, TTextBuf& buf) {
  TTextLineInfo info;
  TextReadLineRaise(file, buf, info);
}
