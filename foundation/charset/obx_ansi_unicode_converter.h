// Conversion between the program's UTF-16 text and 8-bit charsets through the
// C library's iconv (looked up when the program loads): the two conversion
// loops, one-shot helpers, the system charset taken from the environment,
// TAnsiUnicodeConverter bound to one charset ("BIN" = byte for byte), and
// CheckCharsetName for the settings loader. Used wherever text leaves or
// enters the program: server, proxy, log, console, exception messages, INI.
//
// Wherever iconv is missing or refuses, the Latin-1 fallback applies: a byte
// widens to the UTF-16 unit of the same value; a unit below U+0100 narrows to
// its byte, every other unit to '?'.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/system/obx_symbol_lookup.h"

// ---- iconv binding (set when the program loads; read-only afterwards).

// The internal side of every descriptor: UTF-16 little-endian with pairs.
constexpr char kIconvInternalName[] = "UTF-16LE";
// A closed descriptor.
inline iconv_t NoIconvDescriptor() {
  return reinterpret_cast<iconv_t>(-1);
}

// The "found" indicator: 0 iconv missing, 1 found in the process's own
// scope, 2 found in a library opened by name.
uint8_t IconvFound();
// Libraries tried, in this order, after the process's own scope.
const std::vector<std::string>& DefaultIconvLibraries();
// Releases the current binding, then looks iconv_open, iconv and iconv_close
// up: in the scope first, then in each library (one that lacks any of them
// is closed again). Returns the new IconvFound. Start-up or tests only.
uint8_t InitIconv(TSymbolScope scope, const std::vector<std::string>& libraries);
// The start-up lookup (process scope, then DefaultIconvLibraries); runs by
// itself when the program loads. With the test hooks compiled in, "iconv" in
// ZUV_TEST_MISSING_BINDING makes it find nothing.
uint8_t InitIconv();
// When a library was opened: forgets the functions and closes it.
void DoneIconv();
// Descriptors opened through the binding since the program started.
uint64_t IconvOpenCount();

// iconv_open through the binding (descriptor from `from` to `to`); returns
// NoIconvDescriptor() and sets errno when the names are refused or iconv is
// missing. A name holding a NUL is refused.
iconv_t IconvOpenDescriptor(const std::string& to, const std::string& from);
// iconv_close; NoIconvDescriptor() is ignored.
void IconvCloseDescriptor(iconv_t cd);

// ---- Conversion loops over one descriptor. Each resets the descriptor's
// shift state first. An empty input gives an empty output and 0 without
// calling iconv; the descriptor NoIconvDescriptor() gives the Latin-1
// fallback and 0.

// UTF-16 to 8-bit. A unit or pair the charset cannot hold, and any invalid
// UTF-16 (lone or cut-off surrogate), becomes one '?' and the rest is kept.
// Returns 0, or -1 on any other failure (out is then left as it was).
int32_t IconvUnicodeToAnsi(iconv_t cd, const std::u16string& s, std::string& out);
// 8-bit to UTF-16. An invalid or cut-off byte sequence becomes '?' and the
// conversion goes on. Returns 0, or the errno of the first failure (a '?'
// substituted included); the output is always valid UTF-16.
int32_t IconvAnsiToUnicode(iconv_t cd, const std::string& s, std::u16string& out);
// The same over a counted buffer; a length below 1 is empty.
int32_t IconvBufToUnicode(iconv_t cd, const void* p, int32_t len, std::u16string& out);

// ---- One-shot helpers: open a descriptor for the charset (an empty name
// means the C library's locale charset), convert, close. When the charset
// cannot be opened, out is the Latin-1 fallback and the result is the errno.
int32_t UnicodeToCharset(const std::u16string& s, std::string& out, const std::string& charset);
int32_t CharsetToUnicode(const std::string& s, std::u16string& out, const std::string& charset);
int32_t CharsetBufToUnicode(const void* p, int32_t len, std::u16string& out,
                            const std::string& charset);

// ---- The system charset, worked out from the environment when the program
// loads: LANG, else LANGUAGE, else MM_CHARSET; what follows the first '.';
// without any "@modifier"; "C", "POSIX" or nothing mean "UTF-8".
const std::string& SystemCharset();
// The same rule read from the environment as it is now (SystemCharset keeps
// what it was when the program loaded).
std::string CharsetFromEnvironment();
// The same value; target of UnicodeToSystem and default of [System] CharsetName.
const std::string& SystemCharsetCopy();

// Conversions that never raise: where iconv refuses or a '?' had to be
// substituted, the whole text takes the Latin-1 fallback. Any thread.
std::string UnicodeToEnvCharset(const std::u16string& s);  // to SystemCharset
std::string UnicodeToSystem(const std::u16string& s);      // to SystemCharsetCopy
std::u16string SystemToUnicode(const std::string& s);      // from SystemCharset
std::u16string Utf8ToUnicodeIconv(const std::string& s);
std::string UnicodeToUtf8Iconv(const std::u16string& s);
// From UTF-8; on any failure the Latin-1 widening of the buffer (INI reader).
std::u16string Utf8BufToUnicodeIconv(const void* p, int32_t len);
// Every exception message built from UTF-16 text goes through this
// (UnicodeToEnvCharset).
std::string UnicodeToExceptionText(const std::u16string& s);

// ---- Exceptions of this unit.
class EAnsiUnicodeConverterError : public Exception {
 public:
  using Exception::Exception;
};
class EAnsiUnicodeConverterInvalidCharsetName : public EAnsiUnicodeConverterError {
 public:
  using EAnsiUnicodeConverterError::EAnsiUnicodeConverterError;
};

// Converts between UTF-16 and one named charset in both directions, keeping
// its two iconv descriptors open. "BIN" is byte for byte. Closed (Latin-1
// fallback) until a SetCharset succeeds. Belongs to one thread at a time.
class TAnsiUnicodeConverter {
 public:
  TAnsiUnicodeConverter() = default;
  ~TAnsiUnicodeConverter();
  TAnsiUnicodeConverter(const TAnsiUnicodeConverter&) = delete;
  TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter&) = delete;

  // Accepts one value and does nothing (every creator calls it once).
  void SetOptions(int32_t value);
  // Binds the converter to a charset: the name is trimmed and upper-cased in
  // ASCII; the same name again changes nothing. An unknown name raises
  // EAnsiUnicodeConverterInvalidCharsetName "Invalid or unknown charset
  // name: <name as given>" and leaves the converter Closed with no name, so
  // that the same name raises again.
  void SetCharset(const std::u16string& name);

  // 8-bit to UTF-16: binary mode widens byte for byte; a bad byte sequence
  // becomes '?'.
  std::u16string AnsiToUnicode(const std::string& s);
  std::u16string BufToUnicode(const void* p, int32_t len);  // len below 1: empty
  // UTF-16 to 8-bit: a unit the charset cannot hold becomes '?'; binary mode
  // and the Closed state take the Latin-1 fallback.
  std::string UnicodeToAnsi(const std::u16string& s);
  // The same into out, reusing its storage: once out has grown to the
  // longest text, a conversion allocates nothing (the log writer's form).
  // A charset that writes ASCII as ASCII copies a text of ASCII alone, and
  // UTF-8 is encoded here, each giving the bytes iconv would.
  void UnicodeToAnsiInto(const char16_t* s, size_t n, std::string& out);

  // Closes both descriptors (Latin-1 fallback until the next SetCharset of
  // another name).
  void Close();

  const std::string& CharsetName() const { return name_; }  // normalised name
  const std::u16string& CharsetNameU() const { return name_u_; }
  bool IsBinary() const { return binary_; }
  bool IsConverting() const { return converting_; }

 private:
  iconv_t to_charset_ = NoIconvDescriptor();
  iconv_t from_charset_ = NoIconvDescriptor();
  // Which fast paths of UnicodeToAnsiInto the bound charset allows.
  void ProbeFastPaths();

  bool converting_ = false;
  bool binary_ = false;
  bool ascii_same_ = false;
  bool utf8_ = false;
  std::string name_;
  std::u16string name_u_;
};

// UTF-16 to UTF-8 into out (resized within its storage when it is large
// enough): a pair is one 4-byte character, a lone surrogate one '?', as the
// iconv conversion gives them.
void EncodeUtf8Into(const char16_t* s, size_t n, std::string& out);

// Raises what SetCharset raises for the name; a non-empty prefix puts
// UnicodeToExceptionText(prefix) + ": " before the message, the exception
// keeping its class. Used by the settings loader.
void CheckCharsetName(const std::u16string& name, const std::u16string& prefix, int32_t option);
