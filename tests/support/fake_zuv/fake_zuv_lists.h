// The fake Zuv server's builders of the list payloads a server sends to an
// administrator or owner (administrators, access list, ban lists, access
// modes, notices) in both line forms, and of login updates (marker 0x90).
// The fake's own encoders: a test gives its records as field lists and gets
// the bytes; hostile cases take the raw bytes and change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fakezuv {

// Marker bytes of the lists and of the login update.
constexpr uint8_t kMarkerAdminsText = 6;
constexpr uint8_t kMarkerAccessText = 7;
constexpr uint8_t kMarkerBansText = 8;
constexpr uint8_t kMarkerBans2Text = 9;
constexpr uint8_t kMarkerAccessModes = 10;
constexpr uint8_t kMarkerNotices = 11;
constexpr uint8_t kMarkerBansTlv = 0x86;
constexpr uint8_t kMarkerBans2Tlv = 0x87;
constexpr uint8_t kMarkerAdminsTlv = 0x88;
constexpr uint8_t kMarkerNoticesUtf8 = 0x8a;
constexpr uint8_t kMarkerAccessTlv = 0x8b;
constexpr uint8_t kMarkerLoginUpdate = 0x90;

// (tag, value) of a tagged text line; the value's bytes as given.
using TextFields = std::vector<std::pair<std::string, std::string>>;
// (tag byte, value) of a TLV line.
using TlvFields = std::vector<std::pair<char, std::string>>;

// The hex length header of n: "00".."7F" below 128, else "8k" and k bytes of
// n, most significant first.
std::string HexLengthHeader(uint64_t n);
// "<tag>value</tag>" for each field, in order.
std::string TaggedLine(const TextFields& fields);
// charset flag byte, second head byte, then tag, header and value per field.
std::string TlvLine(char charset_flag, char second, const TlvFields& fields);
// A count line with lines.size(), then each line; every line ends in CR LF.
std::string ListPayload(const std::vector<std::string>& lines);
// The same with a count line of the test's choosing (hostile counts).
std::string ListPayloadCounted(const std::string& count_line,
                               const std::vector<std::string>& lines);
// A login update's payload: its tagged line and CR LF.
std::string LoginUpdatePayload(const TextFields& fields);

}  // namespace fakezuv
