// The UTF-16 line builder: appends texts, characters and decimal numbers
// into one reusable buffer, and writes host and port as one address text.
// Used for status lines, server-info texts, command-channel answers and log
// lines. A builder belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Largest number of characters a builder may hold; an append past it raises
// EOutOfMemory and leaves the builder unchanged.
constexpr int32_t kStringBldMaxLen = 0x10000000;

// A plain record: Buffer is the storage (its length is the capacity), only
// its first Len characters are meaningful. To build a new text in the same
// builder, set Len to 0 and append again; Buffer and Cap are kept, so a
// reused builder allocates nothing until a text outgrows it.
// Growth: when Len plus the appended count n passes Cap, Cap becomes
// (n + n/2 + 63) rounded down to a multiple of 64.
struct TStringBldU {
  std::u16string Buffer;
  int32_t Len = 0;
  int32_t Cap = 0;

  // Len 0, Cap from max(capacity, 64) by the growth rule (0..64 give 128,
  // 100 gives 192). A capacity above kStringBldMaxLen raises EOutOfMemory.
  void Init(int32_t capacity);
  void AddChar(char16_t c) { *Extend(1) = c; }
  void AddSpace() { AddChar(u' '); }
  void AddColonSpace() { Add(u": "); }
  // Appends the text; an empty text changes nothing.
  void Add(std::u16string_view text) {
    if (!text.empty()) text.copy(Extend(text.size()), text.size());
  }
  // A blank and then the text (the blank also for an empty text).
  void AddSpaced(std::u16string_view text) {
    char16_t* p = Extend(text.size() + 1);
    *p = u' ';
    text.copy(p + 1, text.size());
  }
  // Decimal, '-' for negatives, no leading zeros; the most negative values
  // included.
  void AddInt(int32_t v);
  void AddInt64(int64_t v);
  // Appends the characters of FormatHostPort(host, port).
  void AddHostPort(std::u16string_view host, std::u16string_view port);
  // The first Len characters as a new text; the builder is unchanged.
  std::u16string ToString() const;

 private:
  // Makes room for count more characters, moves Len past them and returns
  // where they go.
  char16_t* Extend(size_t count) {
    // Len read as unsigned: a negative Len fails in Grow instead of
    // indexing before the buffer.
    const size_t n = static_cast<uint32_t>(Len) + count;
    if (n > Buffer.size()) Grow(n);
    char16_t* p = &Buffer[0] + Len;
    Len = static_cast<int32_t>(n);
    return p;
  }
  void Grow(size_t n);
};

// The address text: host ":" port when the host holds no ':'; an IPv6 host
// goes in brackets ("[" host "]:" port) unless it already holds a '['. The
// any-address forms are normalised ("::0" gives "[::]"). The port is
// appended as given.
std::u16string FormatHostPort(std::u16string_view host, std::u16string_view port);
// "::0" gives "::", "[::0]" gives "[::]"; every other text is returned as is.
std::u16string NormaliseAnyAddress(std::u16string_view host);
