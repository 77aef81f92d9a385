/*
 * Keeps a malloc block, its capacity and its text length in step while text is appended. Appends
 * reach ExtendBy, which has Reserve find room, moves Length and the NUL, and hands back the place
 * to fill; Reserve calls Reallocate only when the block is too small. Any growth frees the old
 * block, so pointers into Data hold only until the next call that may grow. Size checks and the
 * allocation come before the old block is given up on that path.
 */
#include "foundation/text/obx_text_buf.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"

namespace {

constexpr size_t kMax = static_cast<size_t>(kTextBufMaxLength);

// Replaces the storage by a block of cap bytes holding the current text and
// its NUL.
void Reallocate(TTextBuf& buf, size_t cap) {
  // The new block is obtained first, so a failed malloc leaves the buffer as it was. cap must
  // exceed Length, since the NUL is copied too.
  auto* block = static_cast<char*>(std::malloc(cap));
  if (block == nullptr) throw EOutOfMemory();
  if (buf.Data != nullptr) {
    std::memcpy(block, buf.Data, static_cast<size_t>(buf.Length) + 1);
    std::free(buf.Data);
  } else {
    buf.Length = 0;
    block[0] = 0;
  }
  buf.Data = block;
  buf.Capacity = static_cast<int32_t>(cap);
}

// Room for n bytes of text. Sizes are computed in 64 bits and bounded by
// kMax before anything changes, so no sum can wrap.
void Reserve(TTextBuf& buf, size_t n) {
  if (n > kMax) throw EOutOfMemory();
  // A capacity of 80 holds 79 bytes of text; asking for 80 gives (20 + 80 + 31) rounded down to
  // 128. Rounding drops at most 15 of the added 31, so there is room for the NUL in any case.
  if (buf.Data != nullptr && n + 1 <= static_cast<size_t>(buf.Capacity)) return;
  Reallocate(buf, (n / 4 + n + 31) & ~static_cast<size_t>(15));
}

// Makes count more bytes of text, NUL after them, and returns where they go.
char* ExtendBy(TTextBuf& buf, size_t count) {
  // Callers bound count first, so the sum cannot wrap. The bytes at the returned place are not set
  // here.
  const size_t old = buf.Data != nullptr ? static_cast<size_t>(buf.Length) : 0;
  Reserve(buf, old + count);
  char* p = buf.Data + old;
  buf.Length = static_cast<int32_t>(old + count);
  buf.Data[buf.Length] = 0;
  return p;
}

void Put(char*& p, std::string_view s) {
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}

void AppendTaggedText(TTextBuf& buf, std::string_view tag, std::string_view value) {
  // Each size is bounded alone so that the sum below cannot wrap. The 5 covers the two opening
  // brackets, the slash and the two closing brackets: a 2-byte tag with a 3-byte value takes 12
  // bytes. Neither view may point into buf, whose block may be replaced before they are copied.
  if (value.size() > kMax || tag.size() > kMax) throw EOutOfMemory();
  char* p = ExtendBy(buf, 2 * tag.size() + value.size() + 5);
  *p++ = '<';
  Put(p, tag);
  *p++ = '>';
  Put(p, value);
  *p++ = '<';
  *p++ = '/';
  Put(p, tag);
  *p = '>';
}

}  // namespace

TTextBuf::~TTextBuf() {
  std::free(Data);
}

// The source is left without storage, so its destructor frees nothing.
TTextBuf::TTextBuf(TTextBuf&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)),
      Capacity(std::exchange(other.Capacity, 0)),
      Length(std::exchange(other.Length, 0)) {}

TTextBuf& TTextBuf::operator=(TTextBuf&& other) noexcept {
  // Without this test a self-move would free the block and then keep the dangling pointer.
  if (this != &other) {
    std::free(Data);
    Data = std::exchange(other.Data, nullptr);
    Capacity = std::exchange(other.Capacity, 0);
    Length = std::exchange(other.Length, 0);
  }
  return *this;
}

void TextBufFree(TTextBuf& buf) {
  std::free(buf.Data);
  buf.Data = nullptr;
  buf.Capacity = 0;
  buf.Length = 0;
}

// A record that holds storage and is zeroed would leak it: zeroing frees.
void TextBufZero(TTextBuf& buf) {
  TextBufFree(buf);
}

void TextBufInit(TTextBuf& buf, int32_t n) {
  const size_t c = n > 64 ? static_cast<size_t>(n) : 64;
  // Refused before the old storage is released, so the buffer survives a size that is too large.
  if (c > kMax) throw EOutOfMemory();
  TextBufFree(buf);
  Reallocate(buf, (c + 31) & ~static_cast<size_t>(15));
}

void TextBufGrow(TTextBuf& buf, int32_t n) {
  // A buffer without storage gets a 16-byte block even for n <= 0.
  Reserve(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void TextBufSetLength(TTextBuf& buf, int32_t n) {
  const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  Reserve(buf, len);
  // Set only after Reserve, which copies the old text by the old Length.
  buf.Length = static_cast<int32_t>(len);
  buf.Data[len] = 0;
}

void TextBufExtend(TTextBuf& buf, int32_t n) {
  if (n > 0) ExtendBy(buf, static_cast<size_t>(n));
}

void TextBufClear(TTextBuf& buf) {
  buf.Length = 0;
  if (buf.Data != nullptr) buf.Data[0] = 0;
}

void TextBufAppendChar(TTextBuf& buf, char c) {
  *ExtendBy(buf, 1) = c;
}

void TextBufAppendCRLF(TTextBuf& buf) {
  char* p = ExtendBy(buf, 2);
  p[0] = '\r';
  p[1] = '\n';
}

void TextBufDropTrailingCR(TTextBuf& buf) {
  if (buf.Data != nullptr && buf.Length > 0 && buf.Data[buf.Length - 1] == '\r') {
    buf.Data[--buf.Length] = 0;
  }
}

void TextBufAppend(TTextBuf& buf, const void* bytes, int32_t n) {
  // Returns before ExtendBy, so a buffer without storage stays without one. The bytes must not lie
  // in buf itself, as growth may free them before the copy.
  if (n <= 0 || bytes == nullptr) return;
  std::memcpy(ExtendBy(buf, static_cast<size_t>(n)), bytes, static_cast<size_t>(n));
}

void TextBufAppendInt(TTextBuf& buf, int32_t value) {
  char digits[32];
  int32_t count;
  // The digits end at the back of the array, so the text starts at p, not at digits; count leaves
  // out the NUL.
  const char* p = WriteDecA(digits, 32, value, count);
  TextBufAppend(buf, p, count);
}

void TextBufAppendTagged(TTextBuf& buf, std::string_view tag, std::string_view value) {
  AppendTaggedText(buf, tag, value);
}

void TextBufAppendTagged2(TTextBuf& buf, uint16_t tag, std::string_view value) {
  // 0x6261 gives 'a' and then 'b', whatever the byte order of the machine.
  const char t[2] = {static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8)};
  AppendTaggedText(buf, std::string_view(t, 2), value);
}

void TextBufAppendTagged3(TTextBuf& buf, uint32_t tag, std::string_view value) {
  // The top byte of the word is ignored.
  const char t[3] = {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF),
                     static_cast<char>((tag >> 16) & 0xFF)};
  AppendTaggedText(buf, std::string_view(t, 3), value);
}

void TextBufAppendTlv(TTextBuf& buf, uint8_t tag, std::string_view value) {
  if (value.size() > kMax) throw EOutOfMemory();
  const auto n = static_cast<uint32_t>(value.size());
  // Value bytes of the header: none for a count below 128 (the count is its
  // own byte), else the fewest bytes that hold it, after 0x80 + their number.
  int bytes = n < 0x80 ? 0 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
  // At most five header bytes, the marker and four for the count, at two hex digits each.
  char header[10];
  int h = 0;
  static const char kHex[] = "0123456789ABCDEF";
  const auto put_byte = [&](uint32_t b) {
    header[h++] = kHex[(b >> 4) & 15];
    header[h++] = kHex[b & 15];
  };
  if (bytes == 0) {
    put_byte(n);
  } else {
    // 300 is 0x12C and needs two bytes: the marker is 82, then shifts by 8 and 0 give 01 and 2C.
    put_byte(0x80u + static_cast<uint32_t>(bytes));
    while (bytes-- > 0) put_byte(n >> (8 * bytes));
  }
  char* p = ExtendBy(buf, 1 + static_cast<size_t>(h) + value.size());
  *p++ = static_cast<char>(tag);
  Put(p, std::string_view(header, static_cast<size_t>(h)));
  Put(p, value);
}
