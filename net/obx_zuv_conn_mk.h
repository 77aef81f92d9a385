// The connection maker: holds the [Internet] settings with their clamps,
// makes server connections and fills their link settings before every
// connect, resolving the system proxy (HTTP_PROXY / http_proxy) when the
// configured type asks for it. The engine owns one; the protocol thread,
// the dynamic-password client and the server checker use it.
//
// Design note: the maker is built from the [Internet] settings alone, with
// no server record. Which proxy a connection uses is its caller's choice,
// handed over as the proxy use mode of every ApplyConnectionSettings /
// FillLinkSettings call (0 or 2: the configured proxy, 1: direct), and the
// server's host and port are set on the connection by its user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/types/obx_zuv_setup_types.h"
#include "net/obx_zuv_conn.h"

// The system proxy as HTTP_PROXY (or http_proxy) names it.
struct TZUVSystemProxy {
  std::u16string Host;  // a name, an IPv4 text or an IPv6 address (no brackets)
  int32_t Port = 0;     // as written: 0..99999 (range-checked by the maker)
  bool HasUserInfo = false;
  std::u16string User;  // percent-decoded, system charset
  std::u16string Password;
};

// Parses one proxy value "[http://][user[:password]@]host:port[/]" (scheme in
// any case, the user info split at its first ':' and percent-decoded, the
// host a name, an IPv4 text or a bracketed IPv6 literal, the port decimal,
// at most one '/' after it). False with a short reason, which never quotes
// the value (it may hold a password), when the value cannot be used. Never
// allocates beyond the value's size.
bool ParseSystemProxy(const std::string& value, TZUVSystemProxy& proxy, std::string& reason);

// Reads HTTP_PROXY, or http_proxy when that is empty or unset. False with
// variable empty when neither holds a value; false with variable and reason
// set when the value cannot be used; true with the proxy otherwise.
bool GetSystemProxy(TZUVSystemProxy& proxy, std::string& variable, std::string& reason);

// Told once per FillLinkSettings that finds an unusable system proxy value.
using TZUVMakerWarningEvent = std::function<void(const std::u16string& text)>;

// Proxy use modes of FillLinkSettings and ApplyConnectionSettings.
constexpr int32_t kZuvProxyModeConfigured = 0;
constexpr int32_t kZuvProxyModeDirect = 1;

// Holds the clamped [Internet] settings. Read-only once built, so several
// threads may make and configure connections through one maker; the
// warning handler and SetActivityTimeout belong to the set-up, before it is
// shared. The warning handler runs on the thread that fills the settings.
class TZUVConnectionMaker {
 public:
  // Copies the proxy fields; connect time-out = ClampConnectTimeout x 1000
  // ms, proxy connect time-out = ClampProxyConnectTimeout x 1000 ms, the
  // activity time-out through SetActivityTimeout. The charset options word
  // goes into every link settings record.
  explicit TZUVConnectionMaker(const TZUVInternetParams& internet, uint32_t charsetOptions = 0);

  // ClampActivityTimeout (below 1: 8 s, else 3..30 s), kept in s and ms.
  void SetActivityTimeout(int32_t seconds);
  uint32_t ActivityTimeoutSec() const { return activity_timeout_s_; }
  // Read and write time-out of every connection; also the engine's
  // server-silence time-out.
  uint32_t ActivityTimeoutMs() const { return activity_timeout_ms_; }
  uint32_t ConnectTimeoutMs() const { return connect_timeout_ms_; }
  uint32_t ProxyConnectTimeoutMs() const { return proxy_connect_timeout_ms_; }
  // The charset options word every link settings record carries, for a
  // converter of the caller's own.
  int32_t CharsetOptions() const { return static_cast<int32_t>(charset_options_); }

  void SetOnWarning(TZUVMakerWarningEvent e) { on_warning_ = std::move(e); }

  // Fills s for one connect. Mode 0 or 2 takes the configured proxy type,
  // mode 1 or any other value connects directly. The system type becomes
  // HTTP with the HTTP_PROXY host, port and (when given) its credentials,
  // or direct when no usable value is set (an unusable one is told to the
  // warning handler). Raises EZUVErrorInvalidDefaultProxy for a system
  // proxy with an empty host or a port outside 1..65535, and
  // EZUVErrorInvalidProxyType for a type the connection does not know.
  void FillLinkSettings(TZUVLinkSettings& s, int32_t mode) const;
  // A new closed TZUVConnSNPS configured with mode 0; owner names it in its
  // creation errors (see TZUVConnSNPS).
  std::unique_ptr<TZUVConnection> MakeConnection(bool raiseOnPeerClose,
                                                 const char* owner = nullptr) const;
  // FillLinkSettings into a fresh record, then the connection's CopySettings.
  // Called before every connect.
  void ApplyConnectionSettings(TZUVConnection& c, int32_t mode) const;

 private:
  uint32_t charset_options_;
  TZUVProxyType proxy_type_;
  std::u16string proxy_address_;
  std::u16string proxy_charset_name_;
  std::u16string proxy_username_;
  std::u16string proxy_password_;
  int32_t proxy_port_;
  uint32_t connect_timeout_ms_;
  uint8_t prefer_ipv4_;
  uint8_t only_prefered_;
  uint32_t proxy_connect_timeout_ms_;
  uint32_t activity_timeout_s_ = 0;
  uint32_t activity_timeout_ms_ = 0;
  TZUVMakerWarningEvent on_warning_;
};
