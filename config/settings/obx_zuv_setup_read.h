// The reading conventions of the configuration file: the one set of typed
// reads with defaults that every section reader uses, so that a key of a
// given kind reads the same way in every section. Called by the section
// readers while the settings load, on the loading thread.
//
// The readers return no marker texts for a missing key or an empty value:
// what a reader returns is the value itself (or the default), so a stripped
// value is the value as returned.
#pragma once

#include <cstdint>
#include <string>

class TIniFileUTF8;

// Text: the stored value trimmed (TrimU); def, untouched, when the key or
// its section is absent. A present but empty value gives "".
std::u16string ReadIniText(const TIniFileUTF8& ini, const std::u16string& section,
                           const std::u16string& key, const std::u16string& def);
// Text as stored, not trimmed; def when the key or its section is absent.
std::u16string ReadIniTextRaw(const TIniFileUTF8& ini, const std::u16string& section,
                              const std::u16string& key, const std::u16string& def);
// Integer: TIniFileUTF8::ReadInteger, the trimmed value as a 32-bit decimal
// number; def when the key is absent, empty or no number. This is the plain
// integer read for every later unit; ReadIniInteger below is the port read.
int32_t ReadIniInt(const TIniFileUTF8& ini, const std::u16string& section,
                   const std::u16string& key, int32_t def);
// Unsigned: the trimmed value as a 64-bit number; def when it is absent, no
// number, or outside 0..4294967295.
uint32_t ReadIniUInt32(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key, uint32_t def);
// Port: the value (def written as its decimal text when absent), trimmed,
// accepted only as a number 1..65535 (ParsePort); anything else gives def.
// A def of -1 means "no port given". Only for ports: a plain integer (the
// trimmed text parsed as an integer) is TIniFileUTF8::ReadInteger, which is
// ReadIniInt above.
int32_t ReadIniInteger(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key, int32_t def);
// Boolean: TIniFileUTF8::ReadBool (a number, non-zero true, or TRUE YES ON
// T Y / FALSE NO OFF F N in any case); def for anything else.
bool ReadIniBool(const TIniFileUTF8& ini, const std::u16string& section, const std::u16string& key,
                 bool def);
// Raw boolean: 1 or 0 as ReadIniBool understands the value, or -1 (not
// given) when the key is absent or not understood; the user of the value
// decides what -1 means.
int32_t ReadIniBoolRaw(const TIniFileUTF8& ini, const std::u16string& section,
                       const std::u16string& key);
// Tri-state: the raw boolean as 0 = not given, 1 = no, 2 = yes.
uint8_t ReadIniTriState(const TIniFileUTF8& ini, const std::u16string& section,
                        const std::u16string& key);
// Float: '.' as the decimal separator and no thousands separator, whatever
// the process locale; a finite value or def.
float ReadIniFloat(const TIniFileUTF8& ini, const std::u16string& section,
                   const std::u16string& key, float def);
