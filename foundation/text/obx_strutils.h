// Fields, pieces, Unicode trims, space collapsing and substring replacing of
// UTF-16 and 8-bit texts. Used by the state files, the settings loader and
// the account-field builders. Pure functions.
#pragma once

#include <cstdint>
#include <string>

// Field n (1-based) lies between the (n-1)-th and the n-th delimiter. True
// when it exists (also when empty); false and an empty field otherwise.
bool GetFieldA(const std::string& s, char delim, int32_t index, std::string& field);
bool GetFieldU(const std::u16string& s, char16_t delim, int32_t index, std::u16string& field);
// Delimiters + 1; 0 for an empty text.
int32_t FieldCountA(const std::string& s, char delim);
int32_t FieldCountU(const std::u16string& s, char16_t delim);

// A delimiter right after the escape character does not split; the escape
// and the escaped character stay in the field.
bool GetEscapedFieldU(const std::u16string& s, char16_t delim, char16_t esc, int32_t index,
                      std::u16string& field);
int32_t EscapedFieldCountU(const std::u16string& s, char16_t delim, char16_t esc);  // 1 for ""
std::u16string RemoveEscapeCharU(const std::u16string& s, char16_t esc);

std::u16string RightStrU(const std::u16string& s, int32_t count);
// The last count bytes of an 8-bit text: all of it when count >= its length,
// empty when count <= 0.
std::string RightStrA(const std::string& s, int32_t count);
std::string CopyFromA(const std::string& s, int32_t index);  // 1-based, to the end
std::u16string CopyFromU(const std::u16string& s, int32_t index);
std::u16string StripTrailingCharU(const std::u16string& s, char16_t c);

// Unicode blank: a unit below 33, U+0085, U+00A0 or U+3000.
bool IsBlankCharU(char16_t c);
std::u16string TrimU(const std::u16string& s);
std::u16string TrimRightU(const std::u16string& s);
std::u16string CollapseSpacesU(const std::u16string& s);
int32_t CountAlnumCharsU(const std::u16string& s);

// 1-based position of the first occurrence; 0 when absent or either is empty.
int32_t PosU(const std::u16string& sub, const std::u16string& s);
constexpr uint32_t rfReplaceAll = 1;  // bit 0 of ReplaceSubstrU's options
std::u16string ReplaceSubstrU(const std::u16string& s, const std::u16string& old_text,
                              const std::u16string& new_text, uint32_t options);
