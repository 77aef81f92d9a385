// Domain types shared across the program. EZUVHaltException ends the program
// with a process exit code: raised by start-up checks and the front end,
// caught by the front end at its top level. The network-level Zuv
// enumerations are shared by the settings, the socket layer, the protocol
// and the engine, with the bits of the extender flag word; their texts are
// in obx_zuv_shared_constants.h, their parsers in obx_zuv_shared_helpers.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/types/obx_zuv_types_base.h"
#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"

// A failure that ends the program with ExitCode as its exit status.
class EZUVHaltException : public Exception {
 public:
  // An 8-bit message in the system charset.
  EZUVHaltException(int32_t exit_code, std::string message)
      : Exception(std::move(message)), exit_code_(exit_code) {}
  // A UTF-16 message, converted into the system charset ('?' for what it lacks).
  EZUVHaltException(int32_t exit_code, const std::u16string& message);

  // Message from a literal format and its arguments (Format's directives); a
  // directive that does not fit its argument raises EConvertError instead.
  template <size_t N, typename... Args>
  static EZUVHaltException CreateFmt(int32_t exit_code, const char (&format)[N],
                                     const Args&... args) {
    return EZUVHaltException(exit_code, Format(format, args...));
  }

  int32_t ExitCode() const noexcept { return exit_code_; }

 private:
  int32_t exit_code_;
};

// Signal that makes the daemon reopen its log file.
enum TZUVReopenLogSignal : uint8_t { rls_SIGUSR1, rls_SIGUSR2 };
template <>
struct TZUVEnumCount<TZUVReopenLogSignal> {
  static constexpr int Value = 2;
};

// How the server works with a system manager ("EM" of the login answer).
enum TZUVSystemManagerMode : uint8_t { smm_Standalone, smm_Notify, smm_Light, smm_ZUV };
template <>
struct TZUVEnumCount<TZUVSystemManagerMode> {
  static constexpr int Value = 4;
};

// Status a client shows to the others.
enum TZUVVisibleStatus : uint8_t { vs_Available, vs_NotAvailable, vs_Absent };
template <>
struct TZUVEnumCount<TZUVVisibleStatus> {
  static constexpr int Value = 3;
};

enum TZUVClientType : uint8_t { clt_CROSSLINK, clt_GATEWAY, clt_PC };
template <>
struct TZUVEnumCount<TZUVClientType> {
  static constexpr int Value = 3;
};

// Access level granted by the server at login.
enum TZUVClientPrivilege : uint8_t { clpr_USER, clpr_ADMIN, clpr_NETOWNER, clpr_SERVOWNER };
template <>
struct TZUVEnumCount<TZUVClientPrivilege> {
  static constexpr int Value = 4;
};

enum TZUVProxyType : uint8_t {
  ZUV_PROXY_TYPE_NONE,
  ZUV_PROXY_TYPE_SYSTEM,
  ZUV_PROXY_TYPE_HTTP,
  ZUV_PROXY_TYPE_SOCKS4,
  ZUV_PROXY_TYPE_SOCKS5
};
template <>
struct TZUVEnumCount<TZUVProxyType> {
  static constexpr int Value = 5;
};

// Form in which the server sends the client list (bits 0-1 of the
// extender word).
enum TZUVProtoListFormat : uint8_t { fplf_ZUV, fplf_NOLIST, fplf_COUNT, fplf_DIFF };
template <>
struct TZUVEnumCount<TZUVProtoListFormat> {
  static constexpr int Value = 4;
};

// Bits of the extender flag word (a 32-bit set of protocol options).
// Bits 5, 13 and 14 have no name.
constexpr int32_t ZUV_EXT_LIST_FORMAT_MASK = 0x3;  // a TZUVProtoListFormat ordinal
constexpr int32_t ZUV_EXT_SOUND_ACK = 0x4;
constexpr int32_t ZUV_EXT_UTF8 = 0x8;
constexpr int32_t ZUV_EXT_SHORT_FRAMES = 0x10;
constexpr int32_t ZUV_EXT_NO_MESSAGES_FROM_SERVER = 0x40;
constexpr int32_t ZUV_EXT_SPEAKER_INFO = 0x80;  // with ZUV_EXT_SPEAKER_CACHE: "SpeakerInfo/Cache"
constexpr int32_t ZUV_EXT_TEMP_MUTE_BLOCK = 0x100;
constexpr int32_t ZUV_EXT_NET_CHANGE_INFO = 0x200;
constexpr int32_t ZUV_EXT_MOVE_CLIENT = 0x400;
constexpr int32_t ZUV_EXT_SPEAKER_CACHE = 0x800;
constexpr int32_t ZUV_EXT_EXTENDER1 = 0x1000;

// ---- Account ([Auth]): what the client tells the server about itself at
// login, and the effective texts that the login sends. Read by the settings
// loader; used by the login, the client lists, the server checker and the
// system-manager client.

class TIniFileUTF8;
struct TZUVClientRec;

// Warnings that the settings loader collects for its caller to show.
using TSetupWarningsArray = std::vector<std::u16string>;

// The [Auth] account. A value: copies are independent. A fresh record is
// cleared (empty texts, clt_PC).
struct TZUVAccount {
  std::u16string Callsign;
  std::u16string OperatorName;
  std::u16string EMailAddress;
  std::u16string City;
  std::u16string CityPart;
  std::u16string Country;
  std::u16string Password;
  std::u16string DynamicPassword;
  std::u16string Description;
  std::u16string BandChannel;
  std::u16string CharsetName;  // the server's 8-bit charset, upper-cased
  TZUVClientType ClientType = clt_PC;
  std::u16string Spare;  // not read from [Auth]; cleared and copied with the rest
};

// Empty texts and clt_PC.
void ClearAccount(TZUVAccount& account);
// All thirteen fields.
void CopyAccount(TZUVAccount& dest, const TZUVAccount& source);

// Bit 0 of ReadAuthSection's flags: an empty CharsetName is allowed.
constexpr uint32_t ZUV_AUTH_ALLOW_EMPTY_CHARSET = 1;

// Fills the account from the section: every key trimmed, an absent key
// empty; CharsetName upper-cased (ASCII); ClientType by ParseClientType, the
// default for an absent or unknown word. An empty CharsetName raises
// Exception "ZUV ANSI charset is not set: parameter [<section>].CharsetName
// is empty " (trailing blank included) unless flags hold
// ZUV_AUTH_ALLOW_EMPTY_CHARSET. The charset itself is not checked here
// (converter_option is for the converters made later; warnings get none).
void ReadAuthSection(const TIniFileUTF8& ini, const std::u16string& section, TZUVAccount& account,
                     TZUVClientType default_type, int32_t converter_option, uint32_t flags,
                     TSetupWarningsArray& warnings);

// ---- Effective texts. Each removes its closing tags (case-sensitive) until
// none is left, so no removal can rebuild a tag; then cuts to its limit in
// UTF-16 units (never between the two halves of a surrogate pair) and trims
// (TrimU), where the list says so.

// Description: "</DS>", "</U8TF>"; cut 70, trim.
std::u16string EffectiveDescription(const std::u16string& description);
std::u16string AccountEffectiveDescription(const TZUVAccount& account);
// Password: "</PW>", "</U8TF>"; neither cut nor trimmed.
std::u16string EffectivePassword(const std::u16string& password);
std::u16string AccountEffectivePassword(const TZUVAccount& account);
// By ClientType: clt_CROSSLINK "Crosslink"; clt_PC "PC Only"; clt_GATEWAY
// BandChannel without "</BC>", "</U8TF>", cut 36, trimmed, and
// "000.000FM #00" in place of exactly "Crosslink" or "PC Only". Any other
// type raises Exception "Unknown Account.ClientType".
std::u16string EffectiveBandChannel(const TZUVAccount& account);
// City and CityPart trimmed, joined by " - " when both are given; then
// "</CT>", "</U8TF>"; cut 64, trim.
std::u16string EffectiveCity(const std::u16string& city, const std::u16string& city_part);
std::u16string AccountEffectiveCity(const TZUVAccount& account);
// "</EAU>", "</EA>", "</U8TF>"; cut 128, trim.
std::u16string EffectiveEMail(const std::u16string& email);
std::u16string AccountEffectiveEMail(const TZUVAccount& account);
// Callsign and OperatorName trimmed, joined by ", " when both are given;
// then "</ON>", "</U8TF>"; neither cut nor trimmed.
std::u16string EffectiveCallsignOperator(const std::u16string& callsign,
                                         const std::u16string& operator_name);
std::u16string AccountEffectiveCallsignOperator(const TZUVAccount& account);
// "</NN>", "</U8TF>"; cut 64, trim.
std::u16string EffectiveCountry(const std::u16string& country);
std::u16string AccountEffectiveCountry(const TZUVAccount& account);
// "</NTU>", "</NT>", "</U8TF>"; cut 32, trim.
std::u16string EffectiveNT(const std::u16string& text);

// The value of the login's "U8TF" field: '0' + the client type's ordinal,
// then Utf8TlvField with tag '0' the e-mail and '1' the password as given,
// and tags '2' to '7' the callsign-operator (cut 50), band/channel (36),
// description (70), country (64), city (64) and NT text (32), each trimmed,
// cut and trimmed again. An empty text gives no field. Callers pass the
// effective texts.
std::string BuildUtf8LoginFields(TZUVClientType client_type, const std::u16string& email,
                                 const std::u16string& callsign_operator,
                                 const std::u16string& password, const std::u16string& band_channel,
                                 const std::u16string& description, const std::u16string& country,
                                 const std::u16string& city, const std::u16string& nt);

// A client-list entry's band/channel bytes: exactly "Crosslink" gives
// clt_CROSSLINK, exactly "PC Only" or "Parrot" clt_PC, anything else (the
// empty text too) clt_GATEWAY. A length below 1 is empty.
TZUVClientType ClientTypeFromBandChannel(const char* bytes, int32_t length);

// Empties the six texts and sets vs_Available, not muted, no "LO",
// clt_PC and the UTF-8 flag off; the sequence number stays.
void ClearClientRec(TZUVClientRec& rec);
