// Text and number primitives that every unit uses: exception-free number
// parsing with exact bounds, ports, decimal writers, boolean words, 8-bit
// trims, ASCII case, Latin-1 widening and narrowing, UTF-8 decoding and
// measuring, and the redirection of the standard error descriptor.
// Pure functions, callable from any thread (but the stderr routines).
#pragma once

#include <cstdint>
#include <string>

// ---- Number parsing: true and the value set only on success. Leading units
// below 33 are skipped, an optional sign, then digits up to the end (no
// trailing blanks, no hex). Bounds are exact.
bool TryParseInt(const char* s, int32_t& value);       // zero-terminated 8-bit
bool TryParseIntAnsi(const char* s, int32_t& value);   // same rules
bool TryParseIntW(const char16_t* s, int32_t& value);  // zero-terminated UTF-16
bool TryParseIntBuf(const char* p, int32_t len, int32_t& value);
bool TryParseInt64W(const char16_t* s, int64_t& value);
bool TryParseInt64Buf(const char* p, int32_t len, int64_t& value);
// Whole-text forms: a NUL inside the text makes them fail.
bool TryParseIntW(const std::u16string& s, int32_t& value);
bool TryParseInt64W(const std::u16string& s, int64_t& value);
bool TryParseIntA(const std::string& s, int32_t& value);

// ---- Ports: true exactly for an integer 1..65535 by the rules above.
bool ParsePort(const std::u16string& s, uint16_t& port);
bool ParsePortA(const std::string& s, uint16_t& port);  // trims first; empty fails
bool ParsePortBuf(const char* p, int32_t len, uint16_t& port);

// ---- Decimal writers. Write a terminating zero into buf[size - 1], the
// digits of v right to left before it, then '-' for a negative value.
// Return the first character written and set count (the zero excluded).
// size must be at least 12 (32-bit) or 21 (64-bit); a smaller buffer raises
// EConvertError and nothing is written.
char* WriteDecA(char* buf, int32_t size, int32_t v, int32_t& count);
char* WriteDec64A(char* buf, int32_t size, int64_t v, int32_t& count);
char16_t* WriteDecW(char16_t* buf, int32_t size, int32_t v, int32_t& count);
char16_t* WriteDec64W(char16_t* buf, int32_t size, int64_t v, int32_t& count);

std::string IntToStrA(int32_t v);
std::string Int32ToStrA(int32_t v);
std::string Int64ToStrA(int64_t v);
std::u16string IntToStrU(int32_t v);
std::u16string Int64ToStrU(int64_t v);

// Exactly width digits of |value|, zero-padded, higher digits dropped;
// returns the position after them. Width below 1 writes nothing.
char* ZeroPadDecA(char* buf, int32_t value, int32_t width);
char16_t* ZeroPadDecW(char16_t* buf, int32_t value, int32_t width);
std::u16string ZeroPadIntToStrU(int32_t value, int32_t width);

// Reads exactly count characters '0'..'9' (value := value * 10 + digit);
// any other character raises EConvertError "Not digit character". Returns
// the position after the digits.
const char* ParseFixedDigitsA(const char* p, int32_t count, int32_t& value);

// ---- Booleans: a 64-bit integer (non-zero = true), else TRUE YES ON T Y /
// FALSE NO OFF F N in any ASCII case, untrimmed. False when not understood.
bool StrToBoolEx(const std::u16string& s, bool& value);
std::u16string BoolToYesNoU(bool v);  // "Yes" or "No"

// ---- 8-bit trims (blank = unit below 33).
std::string TrimA(const std::string& s);
std::string TrimAnsi(const std::string& s);
std::u16string TrimLeftU(const std::u16string& s);
// Move p past leading blanks and cut trailing ones; returns the new length.
int32_t TrimPtr(const char*& p, int32_t& len);
int32_t TrimLeftPtr(const char*& p, int32_t& len);

std::string PCharToStrA(const char* s);  // nullptr gives ""
std::string SetStringA(const void* p, int32_t len);
std::string SetStringAnsi(const void* p, int32_t len);

// Every unit below 32 and every '\' becomes "\xHHHH" (upper-case hex).
std::u16string EscapeControlChars(const std::u16string& s);
// True when a byte below 32 other than TAB occurs.
bool HasControlChars(const void* buf, int32_t len);
bool HasNonZeroByte(const void* buf, int32_t len);

// ---- Searches. Positions are 1-based, 0 when absent.
int32_t CharPosU(char16_t c, const std::u16string& s);
const char16_t* FindWideChar(const char16_t* buf, char16_t c, int32_t count);
const char16_t* FindWideCharPtr(char16_t c, const char16_t* buf, int32_t count);
const char* FindByte(uint8_t b, const void* buf, int32_t len);
const char* FindLF(const void* buf, int32_t len);
int32_t CountByte(const void* buf, int32_t len, uint8_t b);
int32_t CountWideChar(const char16_t* buf, int32_t count, char16_t c);
// 0 when equal, else (first unequal byte of a) - (that of b), as unsigned.
int32_t CompareBytes(const void* a, const void* b, int32_t count);
// Copies count bytes; returns dst + count.
char* MoveBytes(void* dst, const void* src, int32_t count);
void ReverseCopy(void* dst, const void* src, int32_t count);

// ---- ASCII and Latin-1.
bool IsAsciiA(const std::string& s);
bool IsAsciiAnsi(const std::string& s);
std::u16string AsciiUpperCaseU(const std::u16string& s);
std::string AsciiUpperCaseA(const std::string& s);
std::u16string AsciiLowerCaseU(const std::u16string& s);
std::u16string WidenLatin1(const std::string& s);
std::u16string WidenLatin1Ansi(const std::string& s);
std::u16string WidenLatin1Buf(const void* p, int32_t len);
std::string NarrowLatin1(const std::u16string& s);  // low byte of each unit
char16_t* WidenBuf(char16_t* dst, const uint8_t* src, int32_t count);
uint8_t* NarrowBuf(uint8_t* dst, const char16_t* src, int32_t count);

// ---- UTF-8. Decoding stops at the first invalid, overlong, surrogate or
// cut-off sequence (what was decoded is kept); code points above U+FFFF
// become surrogate pairs.
std::u16string Utf8BufToUnicode(const void* p, int32_t len);
std::u16string Utf8StrToUnicode(const std::string& s);
std::u16string Utf8DecodeU(const std::string& s);
// Bytes of the UTF-8 form: a valid surrogate pair counts 4, a lone half 3.
int64_t Utf8LengthU(const std::u16string& s);
// Bytes taken by the first n characters of a UTF-8 buffer.
int32_t Utf8PrefixBytes(const void* buf, int32_t len, int32_t n);

// ---- Standard error redirection (not thread-safe: call at start-up).
// Return the saved descriptor of stderr, or -1.
int RedirectStderrToNull();
int RedirectStderrToFile(const std::string& file_name);  // created 0600
void RestoreStderr(int saved);

// True when "/proc/net/if_inet6" exists.
bool HasIPv6();
