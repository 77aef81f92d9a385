/*
 * Keeps the stored passwords as a list in file order, which is read whole, changed in memory and
 * written back whole. Loading and saving both start with ReadDynPassFile, which feeds each line to
 * ParseLine and reports whether the file needs normalising. Both write through RewriteDynPassFile,
 * so that the storability check and the text layout live in WriteDynPassFile alone. The position
 * in the list matters, because among equal entries the first one wins.
 */
#include "config/state/obx_zuv_cli_dynpass_file.h"

#include "config/types/obx_zuv_cli_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/system/obx_tgetopt.h"
#include "foundation/text/obx_types.h"

namespace {

// The stamp is checked like the other fields because a reading accepts 14 characters that need not
// be digits.
bool IsStorable(const TDynPassArrayRecord& e) {
  return IsStorableStateField(e.FirstKey) && IsStorableStateField(e.SecondKey) &&
         IsStorableStateField(e.Password) && IsStorableStateField(WidenLatin1(e.Stamp));
}

[[noreturn]] void RaiseNotStorable(const TDynPassArrayRecord& e) {
  throw Exception(UnicodeToExceptionText(
      u"Dynamic password for " + EscapeControlChars(FormatDynPassKeyText(e.FirstKey, e.SecondKey)) +
      u" not stored: it contains '|' or a control character"));
}

// Adds at most one entry. A blank or comment line leaves rewrite as it is, but is lost at the next
// rewrite, since only entries are written. Example: "a|b" has 2 fields and is dropped; "a|b|pw" is
// kept, gets the current stamp and sets rewrite.
void ParseLine(const std::string& line, TDynPassArray& entries, bool& rewrite) {
  // Must come before the cast below, which would turn a larger size into a wrong length.
  if (line.size() > 0x7FFFFFFF) {
    rewrite = true;
    return;
  }
  const char* p = line.data();
  int32_t len = static_cast<int32_t>(line.size());
  TSplitField fields[8];
  const int32_t count = SplitStateLine(p, len, fields);
  if (count == 0) return;
  if (count < 3) {
    rewrite = true;
    return;
  }
  // An empty second key is allowed. A TAB has to be caught here: one such entry in the list would
  // make WriteDynPassFile refuse the whole list, and so every later save.
  if (fields[0].Len == 0 || fields[2].Len == 0 || StateFieldHasTab(fields[0].Ptr, fields[0].Len) ||
      StateFieldHasTab(fields[1].Ptr, fields[1].Len) ||
      StateFieldHasTab(fields[2].Ptr, fields[2].Len)) {
    rewrite = true;
    return;
  }
  TDynPassArrayRecord e;
  e.FirstKey = StateUtf8ToText(fields[0].Ptr, fields[0].Len);
  e.SecondKey = StateUtf8ToText(fields[1].Ptr, fields[1].Len);
  e.Password = StateUtf8ToText(fields[2].Ptr, fields[2].Len);
  // The fixed length is what lets LoadDynamicPasswords compare stamps as plain strings.
  if (count >= 4 && fields[3].Len == 14 && !StateFieldHasTab(fields[3].Ptr, 14)) {
    e.Stamp.assign(fields[3].Ptr, 14);
  } else {
    rewrite = true;
    e.Stamp = StateStampNow();
  }
  entries.push_back(std::move(e));
}

void RewriteDynPassFile(const std::string& name, const TDynPassArray& entries,
                        TFileObserver* observer) {
  // WriteDynPassFile may raise inside the callback; RewriteStateFile then never reaches its
  // commit.
  RewriteStateFile(name, observer, [&](const std::string& temp_path) {
    WriteDynPassFile(temp_path, entries, observer);
  });
}

}  // namespace

std::u16string FormatDynPassKeyText(const std::u16string& first_key,
                                    const std::u16string& second_key) {
  return u"[" + first_key + u"/" + second_key + u"]";
}

std::u16string DynPassFileName(const TZUVSystemParameters& sys) {
  return WriteDirFileName(
      sys.DynamicPasswordFileName.empty() ? u"dynpass1.dat" : sys.DynamicPasswordFileName, sys);
}

bool ReadDynPassFile(const std::string& file_name, TDynPassArray& entries,
                     TFileObserver* observer) {
  entries.clear();
  bool rewrite = false;
  // A missing file calls no line handler, so the flag stays false and a mere look-up does not
  // create the file.
  ReadStateFileLines(file_name, observer, false,
                     [&](int32_t, const std::string& line) { ParseLine(line, entries, rewrite); });
  return rewrite;
}

void WriteDynPassFile(const std::string& file_name, const TDynPassArray& entries,
                      TFileObserver* observer) {
  // All entries are checked before the file is opened, so one bad entry stops the whole write.
  for (const TDynPassArrayRecord& e : entries) {
    if (!IsStorable(e)) RaiseNotStorable(e);
  }
  std::string bytes;
  for (const TDynPassArrayRecord& e : entries) {
    bytes += StateTextToUtf8(e.FirstKey);
    bytes += '|';
    bytes += StateTextToUtf8(e.SecondKey);
    bytes += '|';
    bytes += StateTextToUtf8(e.Password);
    bytes += '|';
    bytes += e.Stamp;
    bytes += '\n';
  }
  WriteStateFileBytes(file_name, bytes, observer);
}

void SaveDynamicPasswords(const TZUVSystemParameters& sys, const std::u16string& first_key,
                          const std::u16string& second_key, const std::u16string& password,
                          TFileObserver* observer) {
  // Holds the untrimmed texts at first, because trimming would hide a control character at an end:
  // "pw" followed by a line break is refused, while "pw" followed by a space is stored as "pw".
  TDynPassArrayRecord entry{first_key, second_key, password, StateStampNow()};
  // Refused before anything is read or written: the file stays as it is.
  if (!IsStorable(entry)) RaiseNotStorable(entry);
  // Stored as a reading gives the fields back: without blanks at the ends.
  entry.FirstKey = StateTrimU(first_key);
  entry.SecondKey = StateTrimU(second_key);
  entry.Password = StateTrimU(password);
  const std::string name = UnicodeToSystem(DynPassFileName(sys));
  TDynPassArray entries;
  // The flag is ignored since the file is rewritten below anyway. A read error leaves here, before
  // a partial list could replace the file.
  ReadDynPassFile(name, entries, observer);
  const std::u16string k1 = AsciiUpperCaseU(entry.FirstKey);
  const std::u16string k2 = AsciiUpperCaseU(entry.SecondKey);
  TDynPassArrayRecord* found = nullptr;
  for (TDynPassArrayRecord& e : entries) {
    if (AsciiUpperCaseU(e.FirstKey) == k1 && AsciiUpperCaseU(e.SecondKey) == k2) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    entries.push_back(std::move(entry));
  } else {
    // The entry keeps its place and the spelling of its keys. Of several entries with the same
    // keys only the first is updated, which is also the one LoadDynamicPasswords returns for both
    // keys.
    found->Password = entry.Password;
    found->Stamp = entry.Stamp;
  }
  RewriteDynPassFile(name, entries, observer);
}

void LoadDynamicPasswords(const TZUVSystemParameters& sys, const std::u16string& first_key,
                          const std::u16string& second_key, std::u16string& newest_for_first,
                          std::u16string& for_both, TFileObserver* observer) {
  // Cleared before the reading, so that a read error does not leave old answers behind.
  newest_for_first.clear();
  for_both.clear();
  const std::string name = UnicodeToSystem(DynPassFileName(sys));
  TDynPassArray entries;
  if (ReadDynPassFile(name, entries, observer)) {
    try {
      RewriteDynPassFile(name, entries, observer);
    } catch (...) {
      // The look-up does not depend on it; the file stays as it was and the
      // next look-up tries again.
    }
  }
  const std::u16string k1 = AsciiLowerCaseU(StateTrimU(first_key));
  const std::u16string k2 = AsciiLowerCaseU(StateTrimU(second_key));
  // Both pointers refer into entries, which must not change until the passwords are copied out.
  const TDynPassArrayRecord* newest = nullptr;
  const TDynPassArrayRecord* both = nullptr;
  for (const TDynPassArrayRecord& e : entries) {
    if (AsciiLowerCaseU(e.FirstKey) != k1) continue;
    // Strictly greater, so the first of equal stamps stays. With entries a/x stamped
    // 20240101000000 and a/y stamped 20240102000000, asking for a and x gives the password of a/y
    // as newest and that of a/x for both keys. The loop cannot stop early, since a later entry may
    // be newer.
    if (newest == nullptr || e.Stamp > newest->Stamp) newest = &e;
    if (both == nullptr && AsciiLowerCaseU(e.SecondKey) == k2) both = &e;
  }
  if (newest != nullptr) newest_for_first = newest->Password;
  if (both != nullptr) for_both = both->Password;
}
