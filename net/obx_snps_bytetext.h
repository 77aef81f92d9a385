// Small byte and text helpers of the socket layer: big-endian numbers for
// proxy requests and framed streams, space trims, field cutting, line-end
// search, and the byte stream that the socket's stream forms read from and
// write into. Pure functions (the stream classes excepted), any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/checksums/obx_hex.h"

// Two bytes, high byte first.
std::string EncodeUInt16BE(uint16_t value);
// Bytes index and index + 1 of text (1-based), high byte first; a byte
// outside the text counts as 0.
uint16_t DecodeUInt16BE(const std::string& text, int64_t index);
// Four bytes, most significant first.
std::string EncodeUInt32BE(uint32_t value);
// The four bytes of value in reverse order.
uint32_t SwapBytes32(uint32_t value);

// Leading, trailing or both kinds of spaces removed (the space character
// only, not tabs or line ends).
std::string TrimBlanksLeft(const std::string& text);
std::string TrimBlanksRight(const std::string& text);
std::string TrimBlanks(const std::string& text);

// The part before the first delimiter; the whole text when there is none
// (an empty delimiter is never found).
std::string TextLeftOfDelimiter(const std::string& text, const std::string& delimiter);
// The part after the first delimiter; the whole text when there is none.
std::string TextRightOfDelimiter(const std::string& text, const std::string& delimiter);
// Returns the part before the first delimiter and leaves the part after it
// in text; without a delimiter returns the whole text and empties text.
std::string TakeField(std::string& text, const std::string& delimiter);
// TakeField with the result and the rest both passed through TrimBlanks.
std::string FetchTrimmedField(std::string& text, const std::string& delimiter);

// Every occurrence of search replaced, scanning left to right without
// rescanning replaced text; an empty search or text gives the text as it is.
std::string ReplaceAllA(const std::string& text, const std::string& search,
                        const std::string& replace);
// How often c occurs in text.
size_t CountCharA(const std::string& text, char c);

// 0-based position of the first CR or LF at or after from, -1 when there is
// none (terminator then empty). The terminator is CR LF or LF CR when the
// partner follows at once, else the single character.
int64_t FindLineEnd(const std::string& text, std::string& terminator, size_t from = 0);

// A byte stream with a position: the socket sends the rest of it and
// appends received data to it. Write takes everything or raises.
class TSynaStream : public THexOutStream {
 public:
  // Up to len bytes from the position on, which moves past them; fewer only
  // at the end of the stream.
  virtual size_t Read(uint8_t* buf, size_t len) = 0;
  // Bytes from the position to the end.
  virtual uint64_t Remaining() const = 0;
};

// A TSynaStream over a byte text it does not own: reads start at
// Position, writes append at the end.
class TSynaStringStream : public TSynaStream {
 public:
  explicit TSynaStringStream(std::string& data, size_t position = 0)
      : data_(data), position_(position) {}
  size_t Read(uint8_t* buf, size_t len) override;
  void Write(const uint8_t* buf, size_t len) override;
  uint64_t Remaining() const override;
  size_t Position() const { return position_; }

 private:
  std::string& data_;
  size_t position_;
};

// Writes the bytes of text to the stream.
void WriteTextToStream(THexOutStream& stream, const std::string& text);
