#include "foundation/checksums/obx_crc.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;

// Row 0 is the classic byte table (entry i: i shifted right eight times, the
// polynomial XORed in after every shift that drops a 1 bit). Rows 1..7 let
// the bulk loop fold eight bytes per step; they are derived from row 0, so
// the result is the same as the byte-by-byte loop. Built at compile time, so
// the table exists before any static initialiser of another unit runs.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kCrc32Poly : c >> 1;
    t[0][i] = c;
  }
  for (size_t row = 1; row < 8; ++row) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = t[row - 1][i];
      t[row][i] = t[0][prev & 0xFFu] ^ (prev >> 8);
    }
  }
  return t;
}

constexpr Crc32Tables kCrc32 = MakeCrc32Tables();

// Runs the inverted register over n bytes.
uint32_t Crc32Raw(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // Little-endian host: the first byte of the block is the low byte.
    lo ^= crc;
    crc = kCrc32[7][lo & 0xFFu] ^ kCrc32[6][(lo >> 8) & 0xFFu] ^ kCrc32[5][(lo >> 16) & 0xFFu] ^
          kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFFu] ^ kCrc32[2][(hi >> 8) & 0xFFu] ^
          kCrc32[1][(hi >> 16) & 0xFFu] ^ kCrc32[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = kCrc32[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    --n;
  }
  return crc;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the CRC-32 bulk loop assumes little-endian");

}  // namespace

uint16_t Crc16(uint16_t initial, const void* buf, int32_t len) {
  if (buf == nullptr || len < 1) return initial;
  const auto* p = static_cast<const uint8_t*>(buf);
  uint16_t crc = initial;
  for (int32_t i = 0; i < len; ++i) {
    uint8_t b = p[i];
    for (int k = 0; k < 8; ++k) {
      if (((b ^ crc) & 1u) != 0) {
        crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001u);
      } else {
        crc = static_cast<uint16_t>(crc >> 1);
      }
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  return crc;
}

uint32_t Crc32(uint32_t previous, const void* buf, int32_t len) {
  if (buf == nullptr || len < 1) return previous;
  return ~Crc32Raw(~previous, static_cast<const uint8_t*>(buf), static_cast<size_t>(len));
}

uint32_t Crc32A(uint32_t previous, const std::string& s) {
  if (s.empty()) return previous;
  return ~Crc32Raw(~previous, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

uint32_t Crc32U(uint32_t previous, const std::u16string& s) {
  if (s.empty()) return previous;
  // char16_t is stored little-endian on this host, so the units' memory is
  // exactly the UTF-16LE byte sequence.
  return ~Crc32Raw(~previous, reinterpret_cast<const uint8_t*>(s.data()),
                   s.size() * sizeof(char16_t));
}
