/*
 * Turns the configured internet parameters into the link settings that a connection copies before
 * it connects. The constructor keeps the parameters with their time-outs clamped and in
 * milliseconds; each new connection then passes through ApplyConnectionSettings, which builds a
 * fresh record with FillLinkSettings and hands it over. A system proxy is looked up in the
 * environment at that moment, not when the maker is built. The parsing functions report a bad
 * value through false and a reason, and FillLinkSettings alone decides whether that means a direct
 * connection or an exception.
 */
#include "net/obx_zuv_conn_mk.h"

#include <cstdlib>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "net/obx_snps_iptext.h"
#include "net/obx_zuv_conn_snps.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text into out; false on a '%' without two hex digits.
bool PercentDecode(const std::string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%41" (size 3) passes at i = 0, "%4" (size 2) fails.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A host name: letters, digits, '.', '-', '_' and the bytes of an
// international name (converted to its ASCII form when it is resolved).
bool IsHostName(const std::string& host) {
  // Unsigned, or bytes from 0x80 up could compare as negative and be refused. An empty host
  // passes; FillLinkSettings refuses it later.
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Only s is folded to lower case, so prefix must be given in lower case.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A variable that is set but empty counts as unset, so an empty HTTP_PROXY still lets http_proxy
// be used.
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

bool ParseSystemProxy(const std::string& value, TZUVSystemProxy& proxy, std::string& reason) {
  proxy = TZUVSystemProxy();
  reason.clear();
  std::string rest = value;
  if (StartsWithNoCase(rest, "http://")) {
    rest.erase(0, 7);
  } else if (rest.find("://") != std::string::npos) {
    reason = "only the http scheme is supported";
    return false;
  }
  // At most one '/' after the port; anything after it would be a path.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Tested before the user info is split off, so a '/' inside a user name or password must come
  // escaped as %2F.
  if (rest.find('/') != std::string::npos) {
    reason = "a path or a second '/' follows the port";
    return false;
  }
  // The user info ends at the last '@' (a password may hold an unescaped one).
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest.erase(0, at + 1);
    // The first ':' ends the user name, so a password may contain more of them. Without one,
    // substr takes the whole info as the user and the password stays empty.
    const size_t colon = info.find(':');
    std::string user;
    std::string pass;
    if (!PercentDecode(info.substr(0, colon), user) ||
        (colon != std::string::npos && !PercentDecode(info.substr(colon + 1), pass))) {
      reason = "a bad percent escape in the user info";
      return false;
    }
    proxy.HasUserInfo = true;
    proxy.User = SystemToUnicode(user);
    proxy.Password = SystemToUnicode(pass);
  }
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      reason = "an IPv6 address without its closing bracket";
      return false;
    }
    // For "[::1]:3128" close is 4: the host is the 3 characters from index 1, the port starts at
    // index 6.
    host = rest.substr(1, close - 1);
    uint8_t v6[16];
    if (!TextToIPv6(host, v6)) {
      reason = "the host in brackets is no IPv6 address";
      return false;
    }
    if (close + 1 >= rest.size() || rest[close + 1] != ':') {
      reason = "no port";
      return false;
    }
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) {
      reason = "no port";
      return false;
    }
    host = rest.substr(0, colon);
    // An IPv6 address without brackets fails below: "::1:3128" leaves ":1:3128" as the port, which
    // is not decimal.
    port = rest.substr(colon + 1);
    if (!IsHostName(host)) {
      reason = "the host is not a name or an address";
      return false;
    }
  }
  if (port.empty()) {
    reason = "no port";
    return false;
  }
  // Cannot overflow: the largest value reached is 65535 * 10 + 9 = 655359. Port 0 passes here and
  // is refused by the maker.
  int32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      reason = "the port is not a decimal number";
      return false;
    }
    // Capped: anything above 65535 is refused by the maker all the same.
    if (number <= 65535) number = number * 10 + (c - '0');
  }
  proxy.Host = SystemToUnicode(host);
  proxy.Port = number;
  return true;
}

// False with an empty variable means no proxy is set; false with a name in it means that variable
// could not be parsed. A bad HTTP_PROXY does not fall back to http_proxy.
bool GetSystemProxy(TZUVSystemProxy& proxy, std::string& variable, std::string& reason) {
  proxy = TZUVSystemProxy();
  reason.clear();
  variable.clear();
  const char* value = EnvValue("HTTP_PROXY");
  if (value != nullptr) {
    variable = "HTTP_PROXY";
  } else {
    value = EnvValue("http_proxy");
    if (value == nullptr) return false;
    variable = "http_proxy";
  }
  return ParseSystemProxy(value, proxy, reason);
}

TZUVConnectionMaker::TZUVConnectionMaker(const TZUVInternetParams& internet,
                                         uint32_t charsetOptions)
    : charset_options_(charsetOptions),
      proxy_type_(internet.ProxyType),
      proxy_address_(internet.ProxyAddress),
      proxy_charset_name_(internet.ProxyCharsetName),
      proxy_username_(internet.ProxyUsername),
      proxy_password_(internet.ProxyPassword),
      proxy_port_(internet.ProxyPort),
      connect_timeout_ms_(static_cast<uint32_t>(ClampConnectTimeout(internet.ConnectTimeout)) *
                          1000u),
      prefer_ipv4_(internet.PreferIPV4 ? 1 : 0),
      only_prefered_(internet.OnlyPrefered ? 1 : 0),
      proxy_connect_timeout_ms_(
          static_cast<uint32_t>(ClampProxyConnectTimeout(internet.ProxyConnectTimeout)) * 1000u) {
  SetActivityTimeout(internet.ActivityTimeout);
}

void TZUVConnectionMaker::SetActivityTimeout(int32_t seconds) {
  // Clamped before the multiplication, so both units describe the same limited value.
  activity_timeout_s_ = static_cast<uint32_t>(ClampActivityTimeout(seconds));
  activity_timeout_ms_ = activity_timeout_s_ * 1000u;
}

void TZUVConnectionMaker::FillLinkSettings(TZUVLinkSettings& s, int32_t mode) const {
  s.ConnectTimeout = connect_timeout_ms_;
  s.PreferIPV4 = prefer_ipv4_;
  s.OnlyPrefered = only_prefered_;
  s.ProxyConnectTimeout = proxy_connect_timeout_ms_;
  s.ReadTimeout = activity_timeout_ms_;
  s.WriteTimeout = activity_timeout_ms_;
  s.CharsetOptions = static_cast<int32_t>(charset_options_);
  s.ProxyCharsetName = proxy_charset_name_;

  // Modes 0 and 2 use the configured proxy; any other mode connects directly.
  TZUVProxyType type = (mode == 0 || mode == 2) ? proxy_type_ : ZUV_PROXY_TYPE_NONE;
  std::u16string host = proxy_address_;
  int32_t port = proxy_port_;
  std::u16string user = proxy_username_;
  std::u16string pass = proxy_password_;
  // The configured address and port are dropped, but the configured user name and password stay in
  // force unless the variable carries its own.
  if (type == ZUV_PROXY_TYPE_SYSTEM) {
    host.clear();
    port = 0;
    TZUVSystemProxy sys;
    std::string variable;
    std::string reason;
    if (GetSystemProxy(sys, variable, reason)) {
      // A value that parses but names no usable endpoint, such as ":3128" or port 65536, raises
      // instead of silently going direct.
      if (sys.Host.empty() || sys.Port < 1 || sys.Port > 65535) RaiseZuvInvalidDefaultProxy();
      type = ZUV_PROXY_TYPE_HTTP;
      host = sys.Host;
      port = sys.Port;
      if (sys.HasUserInfo) {
        user = sys.User;
        pass = sys.Password;
      }
    } else {
      type = ZUV_PROXY_TYPE_NONE;
      // No variable at all is an ordinary direct connection and gives no warning.
      if (!variable.empty() && on_warning_) {
        const std::string text =
            "System proxy from " + variable + " is not usable: " + reason + "; connecting directly";
        // Widening char by char is enough because the names and reasons are plain ASCII. The
        // variable's value is left out, as it may hold a password.
        on_warning_(std::u16string(text.begin(), text.end()));
      }
    }
  }
  s.ProxyType = type;
  switch (type) {
    case ZUV_PROXY_TYPE_HTTP:
    case ZUV_PROXY_TYPE_SOCKS4:
    case ZUV_PROXY_TYPE_SOCKS5:
      s.ProxyHost = host;
      s.ProxyPort = port;
      s.ProxyUserName = user;
      s.ProxyPassword = pass;
      break;
    // Cleared so that a record filled before keeps no old proxy or password.
    case ZUV_PROXY_TYPE_NONE:
      s.ProxyHost.clear();
      s.ProxyPort = 0;
      s.ProxyUserName.clear();
      s.ProxyPassword.clear();
      break;
    default:
      RaiseZuvInvalidProxyType();
  }
}

std::unique_ptr<TZUVConnection> TZUVConnectionMaker::MakeConnection(bool raiseOnPeerClose,
                                                                    const char* owner) const {
  auto c = std::make_unique<TZUVConnSNPS>(raiseOnPeerClose, owner);
  ApplyConnectionSettings(*c, kZuvProxyModeConfigured);
  return c;
}

// If FillLinkSettings raises, c has not been touched yet.
void TZUVConnectionMaker::ApplyConnectionSettings(TZUVConnection& c, int32_t mode) const {
  TZUVLinkSettings s;
  FillLinkSettings(s, mode);
  c.CopySettings(s);
}
