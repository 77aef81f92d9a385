// IPv4 and IPv6 address texts: strict parsers, canonical printers and the
// normaliser that the settings loader, the server texts and the protocol use
// to compare and print configured addresses. The block socket asks them
// whether a host text is already an address. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

// Exactly four '.'-separated parts, each one or more decimal digits with a
// value below 256 (leading zeros allowed, read as decimal). Nothing else is
// allowed: no blanks, no sign, no empty part, no fifth part.
bool TextToIPv4(const std::string& text, uint8_t (&bytes)[4]);
bool TextToIPv4(const std::u16string& text, uint8_t (&bytes)[4]);

// Groups of one to four hexadecimal digits (either case) separated by ':';
// eight of them, or fewer with one "::" standing for one or more zero groups.
// A dotted IPv4 tail is accepted only when the groups before it expand to
// 0:0:0:0:0:ffff (the IPv4-mapped form). No zone, no brackets, no blanks.
bool TextToIPv6(const std::string& text, uint8_t (&bytes)[16]);
bool TextToIPv6(const std::u16string& text, uint8_t (&bytes)[16]);

// Dotted decimal.
std::string IPv4ToText(const uint8_t (&bytes)[4]);
// Lower-case groups without leading zeros; the longest run of two or more
// zero groups (the first of equal runs) written as "::". A single zero group
// stays "0". IPv4-mapped addresses are printed in hexadecimal too.
std::string IPv6ToText(const uint8_t (&bytes)[16]);

// Bytes 0-9 zero and bytes 10-11 0xFF: an IPv4 address in IPv6 form.
bool IsIPv4MappedAddress(const uint8_t (&bytes)[16]);

// The canonical form of an address text, with family 4, 6 or 0: an IPv4 text
// in canonical dotted form (4); an IPv6 text in canonical form (6), except
// that an IPv4-mapped one gives its dotted IPv4 address (4) unless
// keep_mapped is set; an empty text gives "" (0); any other text (a host
// name) is returned with only 'A'..'Z' lower-cased (0).
std::u16string NormalizeIpText(const std::u16string& text, bool keep_mapped, int32_t& family);
