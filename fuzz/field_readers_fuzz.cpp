// Feeds outside bytes to the readers of the field encodings: the hex length
// headers, a TLV line walked as the client-list reader walks it, the tagged
// field parser, and HexToUInt32. The input is used as given (not
// NUL-terminated), so ASan reports any read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/types/obx_zuv_shared_helpers.h"
#include "fuzz/fuzz_check.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Size a successful header must have: 2 + 2k, k from its count byte.
int64_t HeaderSizeOf(const char* p) {
  const int b = HexDigit(p[0]) * 16 + HexDigit(p[1]);
  return b > 0x80 ? 2 + 2 * static_cast<int64_t>(b - 0x80) : 2;
}

enum Reader { kUnbounded, kPlain, kCmd, kChecked };

void CheckReader(Reader reader, const char* p, int32_t size) {
  const char* cursor = p;
  int32_t remaining = size;
  int32_t value = -1;
  bool ok = false;
  switch (reader) {
    case kUnbounded:
      ok = ReadHexLengthUnbounded(cursor, p + size, value);
      break;
    case kPlain:
      ok = ReadHexLength(cursor, remaining, value);
      break;
    case kCmd:
      ok = ReadHexLengthCmd(cursor, remaining, value);
      break;
    case kChecked:
      ok = ReadHexLengthChecked(cursor, remaining, value);
      break;
  }
  if (!ok) {
    FUZZ_CHECK(cursor == p && remaining == size && value == -1);
    return;
  }
  const int64_t moved = cursor - p;
  FUZZ_CHECK(moved >= 2 && moved <= 10 && moved % 2 == 0);
  FUZZ_CHECK(moved <= size);
  FUZZ_CHECK(moved == HeaderSizeOf(p));
  FUZZ_CHECK(value >= 0);  // so at most 2147483647
  if (reader != kUnbounded) FUZZ_CHECK(remaining == size - moved);
  if (reader == kChecked) FUZZ_CHECK(value <= remaining);
}

// A TLV line as the client-list reader reads it: a status pair, then tag
// byte, header without a remaining count (bounded by the end), value.
void WalkTlvLine(const char* p, const char* end) {
  if (end - p < 2) return;
  const char* cursor = p + 2;
  while (cursor < end) {
    ++cursor;  // tag
    int32_t length = 0;
    const char* before = cursor;
    if (!ReadHexLengthUnbounded(cursor, end, length)) {
      FUZZ_CHECK(cursor == before);
      return;
    }
    FUZZ_CHECK(cursor <= end);
    if (static_cast<int64_t>(length) > static_cast<int64_t>(end - cursor)) return;
    cursor += length;
  }
  FUZZ_CHECK(cursor <= end + 1);
}

bool HasBlankOrClose(const TTaggedField& f) {
  for (int32_t i = 0; i < f.TagLength; ++i) {
    const char c = f.Tag[i];
    if (c == ' ' || c == '\t' || c == '>') return true;
  }
  return false;
}

bool ValueHoldsEndTag(const TTaggedField& f) {
  const std::string end = "</" + std::string(f.Tag, f.TagLength) + ">";
  const std::string value(f.Value, f.ValueLength);
  return value.find(end) != std::string::npos;
}

void CheckTaggedFields(const char* p, int32_t size, int32_t capacity) {
  std::vector<TTaggedField> items(static_cast<size_t>(capacity));
  TTaggedFields record;
  record.Items = items.data();
  record.Capacity = capacity;
  const int32_t result = ParseTaggedFields(record, p, size);
  FUZZ_CHECK(result == -1 || result == record.Count);
  FUZZ_CHECK(record.Count >= 0 && record.Count <= capacity);
  for (int32_t i = 0; i < record.Count; ++i) {
    const TTaggedField& f = items[static_cast<size_t>(i)];
    FUZZ_CHECK(f.TagLength > 0 && f.ValueLength >= 0);
    FUZZ_CHECK(f.Tag >= p && f.Tag + f.TagLength <= p + size);
    FUZZ_CHECK(f.Value >= p && f.Value + f.ValueLength <= p + size);
    FUZZ_CHECK(!HasBlankOrClose(f));
    FUZZ_CHECK(!ValueHoldsEndTag(f));
  }
  if (result == -1) return;
  // Rebuilt from what was stored, the text parses back to the same fields.
  std::string rebuilt;
  for (int32_t i = 0; i < record.Count; ++i) {
    const TTaggedField& f = items[static_cast<size_t>(i)];
    rebuilt +=
        TaggedField(std::string_view(f.Tag, f.TagLength), std::string_view(f.Value, f.ValueLength));
  }
  std::vector<TTaggedField> again(static_cast<size_t>(capacity));
  TTaggedFields second;
  second.Items = again.data();
  second.Capacity = capacity;
  FUZZ_CHECK(ParseTaggedFields(second, rebuilt.data(), static_cast<int32_t>(rebuilt.size())) ==
             record.Count);
  for (int32_t i = 0; i < record.Count; ++i) {
    const TTaggedField& a = items[static_cast<size_t>(i)];
    const TTaggedField& b = again[static_cast<size_t>(i)];
    FUZZ_CHECK(a.TagLength == b.TagLength && a.ValueLength == b.ValueLength);
    FUZZ_CHECK(std::memcmp(a.Tag, b.Tag, a.TagLength) == 0);
    FUZZ_CHECK(std::memcmp(a.Value, b.Value, a.ValueLength) == 0);
  }
}

// A length below 2^31 taken from the input goes out and comes back.
void CheckRoundTrip(const uint8_t* data, size_t size) {
  if (size < 4) return;
  uint32_t n = 0;
  std::memcpy(&n, data, 4);
  n &= 0x7FFFFFFF;
  const std::string header = HexEncodeLength(static_cast<int32_t>(n));
  const char* p = header.data();
  const int32_t hs = static_cast<int32_t>(header.size());
  int32_t value = -1;
  const char* cursor = p;
  FUZZ_CHECK(ReadHexLengthUnbounded(cursor, p + hs, value) && value == static_cast<int32_t>(n) &&
             cursor == p + hs);
  cursor = p;
  int32_t remaining = hs;
  FUZZ_CHECK(ReadHexLength(cursor, remaining, value) && value == static_cast<int32_t>(n) &&
             remaining == 0);
  cursor = p;
  remaining = hs;
  FUZZ_CHECK(ReadHexLengthCmd(cursor, remaining, value) && value == static_cast<int32_t>(n));
  // Checked needs the value's bytes to remain; it reads only the header.
  const int64_t total = static_cast<int64_t>(hs) + n;
  if (total <= INT32_MAX) {
    cursor = p;
    remaining = static_cast<int32_t>(total);
    FUZZ_CHECK(ReadHexLengthChecked(cursor, remaining, value) && value == static_cast<int32_t>(n) &&
               remaining == static_cast<int32_t>(n));
  }
}

void CheckHexToUInt32(const char* p, int32_t size) {
  const int32_t count = size < 24 ? size : 24;
  uint32_t value = 0xDEADBEEF;
  try {
    const bool ok = HexToUInt32(p, count, value);
    if (!ok) FUZZ_CHECK(value == 0xDEADBEEF);
  } catch (const EOverflow& e) {
    FUZZ_CHECK(std::strcmp(e.what(), "Integer overflow") == 0);
    FUZZ_CHECK(value == 0xDEADBEEF);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  const int32_t n = static_cast<int32_t>(size);
  for (Reader r : {kUnbounded, kPlain, kCmd, kChecked}) {
    CheckReader(r, p, n);
    if (n > 1) CheckReader(r, p + 1, n - 1);
  }
  WalkTlvLine(p, p + n);
  CheckTaggedFields(p, n, 1);
  CheckTaggedFields(p, n, 64);
  CheckRoundTrip(data, size);
  CheckHexToUInt32(p, n);
  return 0;
}
