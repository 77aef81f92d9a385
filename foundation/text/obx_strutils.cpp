/*
 * Splits, trims, counts and rewrites texts, with positions and field numbers 1-based at the
 * interface and 0-based inside. Plain field splitting is written once as a template and wrapped
 * for 8-bit and UTF-16 texts; the escaped form has its own scanner. Both trims rest on the same
 * blank test. No state is kept between calls: results come back by value or in the field argument.
 */
#include "foundation/text/obx_strutils.h"

namespace {

template <typename S, typename C>
bool GetField(const S& s, C delim, int32_t index, S& field) {
  // Emptied before the text is read, so field must not be the same object as s.
  field.clear();
  if (index < 1 || s.empty()) return false;
  size_t start = 0;
  int32_t n = 0;
  for (;;) {
    size_t end = s.find(delim, start);
    if (end == S::npos) end = s.size();
    if (++n == index) {
      field.assign(s, start, end - start);
      return true;
    }
    // A delimiter that was found lies before size(), so equality means none is left and the index
    // is too high. With "a,,b", index 2 gives an empty field and true, index 4 ends here.
    if (end == s.size()) return false;
    start = end + 1;  // a delimiter at the very end leaves one empty field
  }
}

template <typename S, typename C>
int32_t FieldCount(const S& s, C delim) {
  // Matches GetField, which finds no field in an empty text; "a," counts 2, the second one empty.
  if (s.empty()) return 0;
  int32_t n = 1;
  for (const C c : s) n += c == delim;
  return n;
}

}  // namespace

bool GetFieldA(const std::string& s, char delim, int32_t index, std::string& field) {
  return GetField(s, delim, index, field);
}
bool GetFieldU(const std::u16string& s, char16_t delim, int32_t index, std::u16string& field) {
  return GetField(s, delim, index, field);
}
int32_t FieldCountA(const std::string& s, char delim) {
  return FieldCount(s, delim);
}
int32_t FieldCountU(const std::u16string& s, char16_t delim) {
  return FieldCount(s, delim);
}

bool GetEscapedFieldU(const std::u16string& s, char16_t delim, char16_t esc, int32_t index,
                      std::u16string& field) {
  // One pass in which counter is the number of the field being read; scanning stops once it passes
  // index. With ';' as delimiter, "a;;b" and index 2 give an empty field and true.
  field.clear();
  if (index < 1) return false;
  const size_t n = s.size();
  int32_t counter = 1;
  bool reached = false;
  size_t i = 0;
  while (i < n && counter <= index) {
    const bool copying = counter == index;
    reached = reached || copying;
    const char16_t c = s[i];
    if (c == esc) {
      // The pair never splits; an escape as the very last unit is dropped.
      if (i + 1 < n && copying) field.append(s, i, 2);
      // May step one past n after a trailing escape; the loop condition allows for that.
      i += 2;
    } else if (c == delim) {
      ++counter;
      ++i;
    } else {
      if (copying) field += c;
      ++i;
    }
  }
  return reached;
}

int32_t EscapedFieldCountU(const std::u16string& s, char16_t delim, char16_t esc) {
  int32_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == esc) {
      ++i;  // hides whatever follows
    } else if (s[i] == delim) {
      ++count;
    }
  }
  return count + 1;
}

// The unit after an escape is copied without being tested, so a doubled escape leaves one.
std::u16string RemoveEscapeCharU(const std::u16string& s, char16_t esc) {
  std::u16string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == esc) {
      if (++i >= s.size()) break;
    }
    r += s[i];
  }
  return r;
}

std::u16string RightStrU(const std::u16string& s, int32_t count) {
  // Tested before the cast: a negative count would turn into a huge size and return the whole
  // text.
  if (count <= 0) return std::u16string();
  const size_t c = static_cast<size_t>(count);
  if (c >= s.size()) return s;
  return s.substr(s.size() - c);
}

std::string RightStrA(const std::string& s, int32_t count) {
  if (count <= 0) return std::string();
  const size_t c = static_cast<size_t>(count);
  if (c >= s.size()) return s;
  return s.substr(s.size() - c);
}

std::string CopyFromA(const std::string& s, int32_t index) {
  if (index < 1) return s;
  // Index 3 of "abcd" gives offset 2 and "cd"; the test below is needed because substr throws for
  // an offset beyond the end.
  const size_t i = static_cast<size_t>(index) - 1;
  return i >= s.size() ? std::string() : s.substr(i);
}

std::u16string CopyFromU(const std::u16string& s, int32_t index) {
  if (index < 1) return s;
  const size_t i = static_cast<size_t>(index) - 1;
  return i >= s.size() ? std::u16string() : s.substr(i);
}

std::u16string StripTrailingCharU(const std::u16string& s, char16_t c) {
  // Removes the whole trailing run of c, not just one.
  size_t e = s.size();
  while (e > 0 && s[e - 1] == c) --e;
  return e == s.size() ? s : s.substr(0, e);
}

bool IsBlankCharU(char16_t c) {
  return c < 33 || c == 0x85 || c == 0xA0 || c == 0x3000;
}

std::u16string TrimU(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankCharU(s[b])) ++b;
  while (e > b && IsBlankCharU(s[e - 1])) --e;
  // For an all-blank text b has reached e, and substr(size, 0) gives the empty text.
  if (b == 0 && e == s.size()) return s;
  return s.substr(b, e - b);
}

std::u16string TrimRightU(const std::u16string& s) {
  size_t e = s.size();
  while (e > 0 && IsBlankCharU(s[e - 1])) --e;
  return e == s.size() ? s : s.substr(0, e);
}

std::u16string CollapseSpacesU(const std::u16string& s) {
  // Deleting one space of each adjacent pair until none is left leaves one
  // space of every run.
  std::u16string r;
  r.reserve(s.size());
  for (const char16_t c : s) {
    // Looks at the last unit written, not read, so a run of any length shrinks to one; tabs and
    // other blanks are kept.
    if (c == u' ' && !r.empty() && r.back() == u' ') continue;
    r += c;
  }
  return r;
}

int32_t CountAlnumCharsU(const std::u16string& s) {
  int32_t n = 0;
  for (const char16_t c : s) {
    // Outside ASCII any non-blank unit counts, punctuation too, and a surrogate pair counts twice.
    if (c >= 0x80) {
      n += !IsBlankCharU(c);
    } else {
      n += (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    }
  }
  return n;
}

int32_t PosU(const std::u16string& sub, const std::u16string& s) {
  // find would report an empty sub at offset 0, which would come out as position 1.
  if (sub.empty() || s.empty()) return 0;
  const size_t i = s.find(sub);
  return i == std::u16string::npos ? 0 : static_cast<int32_t>(i + 1);
}

std::u16string ReplaceSubstrU(const std::u16string& s, const std::u16string& old_text,
                              const std::u16string& new_text, uint32_t options) {
  // An empty pattern matches everywhere without moving from, so the loop would not end under
  // rfReplaceAll.
  if (old_text.empty()) return s;
  std::u16string r;
  size_t from = 0;
  for (;;) {
    const size_t p = s.find(old_text, from);
    if (p == std::u16string::npos) break;
    r.append(s, from, p - from);
    r += new_text;
    // Continues behind the match, so inserted text is never searched again and matches do not
    // overlap: "aa" to "b" in "aaa" gives "ba".
    from = p + old_text.size();
    if ((options & rfReplaceAll) == 0) break;
  }
  // Each match moves from by at least one, so 0 means nothing was found.
  if (from == 0) return s;
  r.append(s, from, std::u16string::npos);
  return r;
}
