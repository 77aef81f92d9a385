// CRC-16 and CRC-32 over byte buffers and texts. The CRC-16 protects the
// daemon's start-status record; the CRC-32 protects GSM frames carried inside
// PCM and seeds unique temporary names. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

// Reflected CRC-16 with polynomial 0xA001 (0x8005 reflected), bit by bit,
// least significant bit first, no final inversion. A length below 1 or a null
// buffer returns `initial` unchanged.
uint16_t Crc16(uint16_t initial, const void* buf, int32_t len);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, inverted before and after).
// `previous` 0 starts a new CRC; an earlier result continues it over more
// data. A length below 1 or a null buffer returns `previous` unchanged.
uint32_t Crc32(uint32_t previous, const void* buf, int32_t len);

// Crc32 over the bytes of an 8-bit text; an empty text returns `previous`.
uint32_t Crc32A(uint32_t previous, const std::string& s);

// Crc32 over the UTF-16LE bytes of a text, two per unit.
uint32_t Crc32U(uint32_t previous, const std::u16string& s);
