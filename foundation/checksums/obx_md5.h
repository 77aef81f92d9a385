// MD5 (RFC 1321) and base64 encoding (RFC 4648). The proxy client encodes
// its Basic credentials with base64; MD5 digests byte texts. Stateless apart
// from the caller's context; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using TMd5Digest = std::array<uint8_t, 16>;

// Running state of one MD5 computation; owned by the caller.
struct TMd5Context {
  uint32_t state[4];
  uint32_t count[2];        // bits hashed so far: low, high
  uint8_t buffer[64];       // bytes of the current, incomplete block
  uint32_t block[16];       // the current block as little-endian words
  uint32_t final_count[2];  // the bit count as Md5Final took it
};

// Zero count, buffer and block; the four initial state words of RFC 1321.
void Md5Init(TMd5Context& ctx);
// Hashes len bytes; a length below 1 or a null buffer does nothing.
void Md5Update(TMd5Context& ctx, const void* buf, int32_t len);
// Hashes the bytes of a text; an empty text does nothing.
void Md5UpdateA(TMd5Context& ctx, const std::string& s);
// Pads, hashes the bit count and delivers the 16-byte digest.
void Md5Final(TMd5Context& ctx, TMd5Digest& digest);
// The 16 digest bytes as a 16-byte text.
std::string Md5DigestToText(const TMd5Digest& digest);

// The standard alphabet: 64 digits of RFC 4648 and '=' as the pad.
extern const char kBase64Alphabet[];

// Every 3 bytes become 4 characters of the alphabet; one leftover byte gives
// 2 characters and 2 pads, two give 3 characters and 1 pad. The pad is the
// alphabet's 65th character; an alphabet of exactly 64 characters writes no
// pad. No line breaks. An alphabet shorter than 64 characters raises
// EConvertError.
std::string Base64EncodeWith(const std::string& bytes, const std::string& alphabet);
// Base64EncodeWith with kBase64Alphabet.
std::string Base64Encode(const std::string& bytes);
