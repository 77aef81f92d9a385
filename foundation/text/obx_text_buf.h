// A growable, always NUL-terminated byte buffer filled by appending: the
// line buffers of the INI and line readers and collectors, the receive and
// send buffers of the server connection, and answer lines. One owner, one
// thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

// Largest Length a buffer may reach; growth past it raises EOutOfMemory and
// leaves the buffer unchanged.
constexpr int32_t kTextBufMaxLength = 0x40000000;

// Data holds Capacity bytes, of which the first Length are the text and
// Data[Length] is 0; a buffer without storage has Data nullptr and both
// counts 0. Growth: to hold n bytes the buffer needs n + 1; when Capacity is
// smaller, a block of (n/4 + n + 31) rounded down to a multiple of 16 bytes
// replaces the old one (text and NUL copied). The destructor frees; a buffer
// can be moved but not copied.
struct TTextBuf {
  char* Data = nullptr;
  int32_t Capacity = 0;
  int32_t Length = 0;

  TTextBuf() = default;
  ~TTextBuf();
  TTextBuf(const TTextBuf&) = delete;
  TTextBuf& operator=(const TTextBuf&) = delete;
  TTextBuf(TTextBuf&& other) noexcept;
  TTextBuf& operator=(TTextBuf&& other) noexcept;
};

// Frees any storage: Data nullptr, Capacity and Length 0.
void TextBufZero(TTextBuf& buf);
void TextBufFree(TTextBuf& buf);
// Frees any storage, then allocates (max(n, 64) + 31) rounded down to a
// multiple of 16 bytes (64 gives 80, 256 gives 272); empty text.
void TextBufInit(TTextBuf& buf, int32_t n);
// Room for n bytes of text by the growth rule; the text stays.
void TextBufGrow(TTextBuf& buf, int32_t n);
// Grows when needed, Length := n (a negative n counts as 0) and the NUL at
// n; bytes between the old and the new end are left as they are.
void TextBufSetLength(TTextBuf& buf, int32_t n);
// For n > 0: Length grows by n with the NUL after the new end; the new bytes
// are for the caller to fill.
void TextBufExtend(TTextBuf& buf, int32_t n);
// Length 0 and an empty text; the storage is kept.
void TextBufClear(TTextBuf& buf);

void TextBufAppendChar(TTextBuf& buf, char c);
void TextBufAppendCRLF(TTextBuf& buf);
// Removes one CR when it is the last byte.
void TextBufDropTrailingCR(TTextBuf& buf);
// Appends n bytes; nothing for n <= 0.
void TextBufAppend(TTextBuf& buf, const void* bytes, int32_t n);
// Decimal, '-' for negatives.
void TextBufAppendInt(TTextBuf& buf, int32_t value);
// "<" tag ">" value "</" tag ">", bytes unchanged (no escaping).
void TextBufAppendTagged(TTextBuf& buf, std::string_view tag, std::string_view value);
// The same with a two-character tag in one word, first character in the low
// byte (the tag's bytes in memory order).
void TextBufAppendTagged2(TTextBuf& buf, uint16_t tag, std::string_view value);
// The same with a three-character tag in the three low bytes of one word,
// first character lowest.
void TextBufAppendTagged3(TTextBuf& buf, uint32_t tag, std::string_view value);
// The tag byte, the hex length header of the value's byte count ("05",
// "81C8", "820100", "83010000", "8401000000": upper-case, most significant
// first) and the value's bytes.
void TextBufAppendTlv(TTextBuf& buf, uint8_t tag, std::string_view value);
