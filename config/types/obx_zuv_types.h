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
