/*
 * Computes MD5 digests piece by piece and encodes bytes as base64; the two halves share no data.
 * For a digest, Md5Init must come first, then any number of updates, then Md5Final. UpdateBytes
 * gathers input into 64-byte blocks and Transform mixes each full block into the four state words.
 * Md5Final sends its padding and length through the same path, so the context needs Md5Init again
 * before it can hash another message.
 */
#include "foundation/checksums/obx_md5.h"

#include <cstring>

#include "foundation/base/obx_exception.h"

namespace {

// s must be 1 to 31, because a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
inline uint32_t Rol(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

// Bit by bit, x selects y where it is 1 and z where it is 0.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
// The same selection with z as the selector: x where z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// Per-step shift amounts and sine constants of RFC 1321, in step order.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Assembling the words from single bytes gives the same result on any host byte order and needs no
// alignment of block64, which may point straight into the caller's data.
void Transform(TMd5Context& ctx, const uint8_t* block64) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = block64 + 4 * i;
    ctx.block[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  uint32_t a = ctx.state[0];
  uint32_t b = ctx.state[1];
  uint32_t c = ctx.state[2];
  uint32_t d = ctx.state[3];
  for (int step = 0; step < 64; ++step) {
    uint32_t f;
    int k;
    switch (step / 16) {
      case 0:
        f = F(b, c, d);
        k = step;
        break;
      case 1:
        f = G(b, c, d);
        // The full step number can be used, as multiples of 16 vanish in the remainder: step 16
        // reads word 81 % 16 = 1, step 17 reads word 6.
        k = (5 * step + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * step + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * step) % 16;
        break;
    }
    // The sums wrap modulo 2^32, as the algorithm requires.
    const uint32_t next = b + Rol(a + f + kSine[step] + ctx.block[k], kShift[step]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The result is added to the state from before the block, not stored over it; this chains the
  // blocks together.
  ctx.state[0] += a;
  ctx.state[1] += b;
  ctx.state[2] += c;
  ctx.state[3] += d;
}

void UpdateBytes(TMd5Context& ctx, const uint8_t* p, size_t n) {
  // The count is in bits, so dividing by 8 and keeping six bits gives the fill of buffer: after 70
  // bytes, 560 >> 3 = 70 and 70 & 0x3F = 6. It has to be read before the count moves on.
  size_t used = (ctx.count[0] >> 3) & 0x3F;
  const uint64_t bits =
      (static_cast<uint64_t>(ctx.count[1]) << 32 | ctx.count[0]) + (static_cast<uint64_t>(n) << 3);
  ctx.count[0] = static_cast<uint32_t>(bits);
  ctx.count[1] = static_cast<uint32_t>(bits >> 32);
  if (used > 0) {
    const size_t take = n < 64 - used ? n : 64 - used;
    std::memcpy(ctx.buffer + used, p, take);
    used += take;
    p += take;
    n -= take;
    // Still short of a block, so all the input has been taken and waits in buffer for the next
    // call.
    if (used < 64) return;
    Transform(ctx, ctx.buffer);
  }
  // Here buffer holds nothing pending, so whole blocks are hashed in place without a copy.
  while (n >= 64) {
    Transform(ctx, p);
    p += 64;
    n -= 64;
  }
  if (n > 0) std::memcpy(ctx.buffer, p, n);
}

}  // namespace

void Md5Init(TMd5Context& ctx) {
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xEFCDAB89;
  ctx.state[2] = 0x98BADCFE;
  ctx.state[3] = 0x10325476;
}

void Md5Update(TMd5Context& ctx, const void* buf, int32_t len) {
  if (buf == nullptr || len < 1) return;
  UpdateBytes(ctx, static_cast<const uint8_t*>(buf), static_cast<size_t>(len));
}

void Md5UpdateA(TMd5Context& ctx, const std::string& s) {
  if (s.empty()) return;
  UpdateBytes(ctx, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The bit count is saved first because hashing the padding raises ctx.count, and the length must
// cover the message alone.
void Md5Final(TMd5Context& ctx, TMd5Digest& digest) {
  ctx.final_count[0] = ctx.count[0];
  ctx.final_count[1] = ctx.count[1];
  uint8_t length_bytes[8];
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = static_cast<uint8_t>(ctx.final_count[0] >> (8 * i));
    length_bytes[4 + i] = static_cast<uint8_t>(ctx.final_count[1] >> (8 * i));
  }
  // 0x80, then zeros up to 56 bytes modulo 64, then the bit count.
  static const uint8_t kPadding[64] = {0x80};
  const size_t used = (ctx.count[0] >> 3) & 0x3F;
  // Gives 1 to 64 bytes, so the 0x80 byte always fits. With used 3 the pad is 53 and the length
  // ends the same block at 64; with used 56 it is 64 and the length ends the next block at 128.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  UpdateBytes(ctx, kPadding, pad);
  // These 8 bytes complete a block, so Transform has run and the state is final before it is read
  // out below.
  UpdateBytes(ctx, length_bytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(ctx.state[i] >> (8 * j));
    }
  }
}

std::string Md5DigestToText(const TMd5Digest& digest) {
  // The explicit size keeps zero bytes in the digest from ending the text early.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The pad must stay at index 64, where Base64EncodeWith looks for it.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

std::string Base64EncodeWith(const std::string& bytes, const std::string& alphabet) {
  // Each 6-bit group indexes the alphabet; a shorter one would be read past
  // its end.
  if (alphabet.size() < 64) {
    throw EConvertError(
        Format("Base64 alphabet has %u characters, 64 or 65 are needed", alphabet.size()));
  }
  const bool pad = alphabet.size() > 64;
  const char pad_char = pad ? alphabet[64] : '\0';
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The bytes 4D 61 6E form 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu" in the
    // standard alphabet.
    const uint32_t v =
        (static_cast<uint32_t>(p[i]) << 16) | (static_cast<uint32_t>(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  if (n - i == 1) {
    // The missing low bits count as zero: a lone 4D gives groups 19 and 16, "TQ" plus two pads.
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (pad) out.append(2, pad_char);
  } else if (n - i == 2) {
    // 4D 61 gives groups 19, 22 and 4, "TWE" plus one pad.
    const uint32_t v = (static_cast<uint32_t>(p[i]) << 16) | (static_cast<uint32_t>(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.push_back(pad_char);
  }
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  static const std::string alphabet(kBase64Alphabet);
  return Base64EncodeWith(bytes, alphabet);
}
