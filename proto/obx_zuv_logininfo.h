// The login data a client sends to a Zuv server: a copy of the configured
// account, the passwords the system manager handed out and the password
// chosen for the next login; and BuildLoginRequest, which turns it into the
// "CT:" handshake line. The engine creates and fills the login info; the
// protocol thread and the server checker build the line from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config/types/obx_zuv_types.h"

class TAnsiUnicodeConverter;

// Byte limits of the handshake fields, in the server's charset.
constexpr int32_t kLoginCallsignNameBytes = 37;  // "ON"
constexpr int32_t kLoginBandChannelBytes = 22;   // "BC"
constexpr int32_t kLoginDescriptionBytes = 50;   // "DS"
constexpr int32_t kLoginCountryBytes = 64;       // "NN"
constexpr int32_t kLoginCityBytes = 43;          // "CT"
constexpr int32_t kLoginNetworkBytes = 20;       // "NT"

// The account copy (fixed at creation) and the five password fields. Any
// thread: the password fields are under one small lock and their getters
// return copies; the account never changes after creation.
class TZUVLoginInfo {
 public:
  // Copies the account. No password is held, the password in use and the
  // host are empty and the port is 0.
  explicit TZUVLoginInfo(const TZUVAccount& account);
  TZUVLoginInfo(const TZUVLoginInfo&) = delete;
  TZUVLoginInfo& operator=(const TZUVLoginInfo&) = delete;

  // ---- The texts the login tags carry (effective texts of the account).

  // "EA": EMailAddress without "</EAU>", "</EA>", "</U8TF>", cut 128, trimmed.
  std::u16string GetEMail() const;
  // The static Password without "</PW>" and "</U8TF>", blanks kept.
  std::u16string GetPassword() const;
  // "ON": Callsign + ", " + OperatorName (either alone when the other is
  // empty), without "</ON>" and "</U8TF>".
  std::u16string GetCallsignName() const;
  // "BC": "Crosslink", "PC Only", or a gateway's BandChannel (with
  // "000.000FM #00" in place of exactly "Crosslink" or "PC Only").
  std::u16string GetBandChannel() const;
  // "DS": Description without "</DS>", "</U8TF>", cut 70, trimmed.
  std::u16string GetDescription() const;
  // "NN": Country without "</NN>", "</U8TF>", cut 64, trimmed.
  std::u16string GetCountry() const;
  // "CT": City + " - " + CityPart (either alone), closing tags removed, cut
  // 64, trimmed.
  std::u16string GetCity() const;
  // The e-mail dynamic password when one is held, else the account's
  // DynamicPassword; "</PW>" and "</U8TF>" removed.
  std::u16string GetDynPasswordEMail() const;
  // The server dynamic password when one is held, else the account's
  // DynamicPassword; "</PW>" and "</U8TF>" removed.
  std::u16string GetDynPasswordServer() const;

  // ---- The account copy (never changes).
  const TZUVAccount& Account() const { return account_; }
  // The server's 8-bit charset of the account, upper-cased.
  const std::u16string& CharsetName() const { return account_.CharsetName; }
  TZUVClientType ClientType() const { return account_.ClientType; }

  // ---- Held passwords and the password in use (any thread).

  // A password obtained for a server; empty when none is held.
  std::u16string ServerDynPassword() const;
  void SetServerDynPassword(const std::u16string& password);
  // A password sent to the account's e-mail address; empty when none is held.
  std::u16string EMailDynPassword() const;
  void SetEMailDynPassword(const std::u16string& password);
  // The password the next login line carries in "PW" and "U8TF", and the
  // server it was chosen for; the three are set together.
  void SetPasswordInUse(const std::u16string& password, const std::u16string& host, int32_t port);
  std::u16string PasswordInUse() const;
  std::u16string Host() const;
  int32_t Port() const;

 private:
  const TZUVAccount account_;
  mutable std::mutex lock_;  // guards the five fields below
  std::u16string server_dyn_password_;
  std::u16string email_dyn_password_;
  std::u16string password_in_use_;
  std::u16string host_;
  int32_t port_ = 0;
};

// The whole handshake line, CR LF included, in the converter's charset:
// "CT:" then the tagged fields VX, EA, PW, ON, CL, BC, DS, NN, CT, NT, then
// AVR when client_version is given, CEF when extenders is not 0 and U8TF
// (UTF-8, without byte limits) when extenders has the UTF-8 bit 0x08. The
// word is written as given: masking it (MaskExtenders) is the caller's job.
// "ON", "BC", "DS", "NN", "CT" and "NT" are cut to their byte limits by
// whole characters, trimmed after each cut; "EA" and "PW" are not limited
// and the password is never trimmed. Raises "Unknown Account.ClientType"
// for a client type outside the three values.
std::string BuildLoginRequest(int32_t version, const TZUVLoginInfo& info,
                              const std::u16string& network, uint32_t extenders,
                              TAnsiUnicodeConverter& converter,
                              const std::optional<std::u16string>& client_version);
