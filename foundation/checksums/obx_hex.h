// Hexadecimal text to bytes and back, with exceptions of its own. The field
// encodings and the settings loader decode hex; writers of hex use ByteToHex.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/base/obx_exception.h"

// Bad hexadecimal input.
class EInvalidHexError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};

// A character that is not a hex digit: "Invalid HEX character".
class EInvalidHexCharacterError : public EInvalidHexError {
 public:
  EInvalidHexCharacterError();
};

// An odd number of hex digits: "Invalid HEX length".
class EInvalidHexLengthError : public EInvalidHexError {
 public:
  EInvalidHexLengthError();
};

// Where the stream decoders put their bytes. Write takes the whole buffer or
// raises; the decoders let its exceptions pass.
class THexOutStream {
 public:
  virtual ~THexOutStream() = default;
  virtual void Write(const uint8_t* buf, size_t len) = 0;
};

// A THexOutStream that appends to a byte text it does not own.
class THexStringStream : public THexOutStream {
 public:
  explicit THexStringStream(std::string& target) : target_(target) {}
  void Write(const uint8_t* buf, size_t len) override;

 private:
  std::string& target_;
};

// Decodes count hex characters ('0'-'9', 'A'-'F', 'a'-'f'; the first of a
// pair is the high nibble) into dest (count / 2 bytes); returns the position
// after the last byte written. Count below 1 writes nothing. An odd count
// raises EInvalidHexLengthError before anything is written; a non-digit
// raises EInvalidHexCharacterError (the bytes before it are written).
uint8_t* HexDecodeBuf(uint8_t* dest, const char* hex, int32_t count);

// The count / 2 decoded bytes as a text (empty for count below 1); raises
// as HexDecodeBuf.
std::string HexDecodeToString(const char* hex, int32_t count);
// HexDecodeToString over a whole text.
std::string HexDecodeString(const std::string& hex);

// Decodes in slices of at most 32768 characters and writes each slice's
// bytes to the stream; raises as HexDecodeBuf (the length check comes first).
void HexDecodeToStream(const char* hex, int32_t count, THexOutStream& stream);

// Copies every byte except 0x09-0x0D and 0x20; returns the position after
// the last byte written (dest needs room for count bytes).
char* StripBlanks(char* dest, const char* src, int32_t count);

// Skips bytes 0x00-0x20, keeps '0'-'9' and 'A'-'F', upper-cases 'a'-'f';
// any other byte raises EInvalidHexCharacterError. Returns the number of
// digits written to dest (room for count bytes needed).
int32_t FilterHexDigits(char* dest, const char* src, int32_t count);

// Decodes hex text with blanks and line breaks between the digits and
// writes the bytes to the stream as they are decoded; an odd number of
// digits raises EInvalidHexLengthError, another byte
// EInvalidHexCharacterError (the bytes decoded before are already written).
void HexTextToStream(const char* text, int32_t count, THexOutStream& stream);

// Two upper-case hex digits.
std::string ByteToHex(uint8_t b);
// ByteToHex under the name some callers use.
std::string HexByteA(uint8_t b);

// Skips leading units up to U+0020; then at least one unit must remain and
// every remaining unit must be a hex digit of either case. Leading zeros are
// accepted; any value up to 0xFFFFFFFF fits. On failure value is untouched.
bool TryHexToCardinal(const std::u16string& s, uint32_t& value);

// The decoders as a table of routines, filled before any code runs; callers
// may go through it instead of calling the routines by name.
struct THexDecoderTable {
  uint8_t* (*HexDecodeBuf)(uint8_t* dest, const char* hex, int32_t count);
  char* (*StripBlanks)(char* dest, const char* src, int32_t count);
  int32_t (*FilterHexDigits)(char* dest, const char* src, int32_t count);
  std::string (*HexDecodeToString)(const char* hex, int32_t count);
  std::string (*HexDecodeString)(const std::string& hex);
  void (*HexDecodeToStream)(const char* hex, int32_t count, THexOutStream& stream);
  void (*HexTextToStream)(const char* text, int32_t count, THexOutStream& stream);
};
extern const THexDecoderTable HexDecoders;
