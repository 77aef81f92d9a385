/*
 * Gives out the login data of one account and writes it as the handshake line sent to a server.
 * The account is copied at construction and read without the lock, while the held passwords, the
 * password in use and its host and port are read and written under it. A caller stores the chosen
 * password with SetPasswordInUse first; BuildLoginRequest then takes client type, texts and
 * password from the object, encodes them in the converter's charset and joins them as tagged
 * fields.
 */
#include "proto/obx_zuv_logininfo.h"

#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

// Lets the constructor fill the const member account_ in its initialiser list: CopyAccount writes
// into an existing object, which a const member no longer allows afterwards.
TZUVAccount CopiedAccount(const TZUVAccount& account) {
  TZUVAccount copy;
  CopyAccount(copy, account);
  return copy;
}

// An empty held password counts as none, so the account's DynamicPassword takes its place; either
// text then goes through EffectivePassword. The held text comes in by reference, so callers must
// keep lock_ until this returns.
std::u16string DynamicOrAccount(const std::u16string& held, const TZUVAccount& account) {
  return EffectivePassword(held.empty() ? account.DynamicPassword : held);
}

}  // namespace

TZUVLoginInfo::TZUVLoginInfo(const TZUVAccount& account) : account_(CopiedAccount(account)) {}

std::u16string TZUVLoginInfo::GetEMail() const {
  return AccountEffectiveEMail(account_);
}

std::u16string TZUVLoginInfo::GetPassword() const {
  return AccountEffectivePassword(account_);
}

std::u16string TZUVLoginInfo::GetCallsignName() const {
  return AccountEffectiveCallsignOperator(account_);
}

std::u16string TZUVLoginInfo::GetBandChannel() const {
  return EffectiveBandChannel(account_);
}

std::u16string TZUVLoginInfo::GetDescription() const {
  return AccountEffectiveDescription(account_);
}

std::u16string TZUVLoginInfo::GetCountry() const {
  return AccountEffectiveCountry(account_);
}

std::u16string TZUVLoginInfo::GetCity() const {
  return AccountEffectiveCity(account_);
}

std::u16string TZUVLoginInfo::GetDynPasswordEMail() const {
  std::lock_guard<std::mutex> guard(lock_);
  return DynamicOrAccount(email_dyn_password_, account_);
}

std::u16string TZUVLoginInfo::GetDynPasswordServer() const {
  std::lock_guard<std::mutex> guard(lock_);
  return DynamicOrAccount(server_dyn_password_, account_);
}

// Gives the held text as stored, without the account fallback and the stripping that
// GetDynPasswordServer applies.
std::u16string TZUVLoginInfo::ServerDynPassword() const {
  std::lock_guard<std::mutex> guard(lock_);
  return server_dyn_password_;
}

void TZUVLoginInfo::SetServerDynPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  server_dyn_password_ = password;
}

std::u16string TZUVLoginInfo::EMailDynPassword() const {
  std::lock_guard<std::mutex> guard(lock_);
  return email_dyn_password_;
}

void TZUVLoginInfo::SetEMailDynPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  email_dyn_password_ = password;
}

// One lock hold changes all three, but each getter locks for itself, so a set on another thread
// can fall between calls to PasswordInUse, Host and Port.
void TZUVLoginInfo::SetPasswordInUse(const std::u16string& password, const std::u16string& host,
                                     int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  password_in_use_ = password;
  host_ = host;
  port_ = port;
}

std::u16string TZUVLoginInfo::PasswordInUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  return password_in_use_;
}

std::u16string TZUVLoginInfo::Host() const {
  std::lock_guard<std::mutex> guard(lock_);
  return host_;
}

int32_t TZUVLoginInfo::Port() const {
  std::lock_guard<std::mutex> guard(lock_);
  return port_;
}

std::string BuildLoginRequest(int32_t version, const TZUVLoginInfo& info,
                              const std::u16string& network, uint32_t extenders,
                              TAnsiUnicodeConverter& converter,
                              const std::optional<std::u16string>& client_version) {
  const TZUVClientType client_type = info.ClientType();
  const std::u16string email = info.GetEMail();
  // The getters strip "</PW>" already; stripping again keeps a password set
  // directly from closing its own field early.
  const std::u16string password = EffectivePassword(info.PasswordInUse());
  const std::u16string callsign_name = info.GetCallsignName();
  const std::u16string band_channel = info.GetBandChannel();
  const std::u16string description = TrimU(info.GetDescription());
  const std::u16string country = info.GetCountry();
  const std::u16string city = TrimU(info.GetCity());
  const std::u16string nt = EffectiveNT(network);

  // This CT: is the bare start of the line; the city follows later in a tagged field that is also
  // named CT.
  std::string line = "CT:";
  line += TaggedField("VX", IntToStrA(version));
  line += TaggedField("EA", converter.UnicodeToAnsi(email));
  line += TaggedField("PW", converter.UnicodeToAnsi(password));
  line += TaggedField("ON", EncodeTextLimited(converter, kLoginCallsignNameBytes, callsign_name));
  // The client type goes out as one digit character: 1 becomes 0x30 + 1 = 0x31.
  line += TaggedCharField("CL", static_cast<uint8_t>('0' + client_type));
  line += TaggedField("BC", EncodeTextLimited(converter, kLoginBandChannelBytes, band_channel));
  line += TaggedField("DS", EncodeTextLimited(converter, kLoginDescriptionBytes, description));
  line += TaggedField("NN", EncodeTextLimited(converter, kLoginCountryBytes, country));
  line += TaggedField("CT", EncodeTextLimited(converter, kLoginCityBytes, city));
  line += TaggedField("NT", EncodeTextLimited(converter, kLoginNetworkBytes, nt));
  if (client_version) line += TaggedField("AVR", converter.UnicodeToAnsi(*client_version));
  if (extenders != 0) line += TaggedField("CEF", std::to_string(extenders));
  // Bit 0x08 alone makes extenders non-zero, so U8TF never appears without CEF before it: 0 writes
  // neither, 4 writes CEF only, 8 writes both.
  if ((extenders & static_cast<uint32_t>(ZUV_EXT_UTF8)) != 0) {
    // Takes the Unicode texts from before the charset conversion and byte cuts above, so what
    // those lose can still reach the server here.
    line += TaggedField("U8TF", BuildUtf8LoginFields(client_type, email, callsign_name, password,
                                                     band_channel, description, country, city, nt));
  }
  line += "\r\n";
  return line;
}
