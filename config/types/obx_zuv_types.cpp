/*
 * Turns an [Auth] section into a TZUVAccount and derives from it the texts that a login sends.
 * ReadAuthSection stores trimmed raw values; the Effective functions remove closing tags and, for
 * most texts, then cut and trim; BuildUtf8LoginFields packs their results into tagged fields under
 * its own limits. Tags go before the cut, so a limit counts only characters that survive the
 * removal. Nothing is remembered between calls: the account and the client record belong to the
 * caller.
 */
#include "config/types/obx_zuv_types.h"

#include <initializer_list>
#include <string_view>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

EZUVHaltException::EZUVHaltException(int32_t exit_code, const std::u16string& message)
    : Exception(UnicodeToExceptionText(message)), exit_code_(exit_code) {}

// ---- Account

namespace {

// Removes every occurrence of the tags until none is left. Every tag starts
// with its only '<' and ends with its only '>', so two occurrences are
// either apart or one lies inside the text that removing the other rejoins;
// one scan that drops a tag as soon as the output ends with it therefore
// reaches the same text as repeating the removal, in linear time.
std::u16string RemoveTags(const std::u16string& text,
                          std::initializer_list<std::u16string_view> tags) {
  // With the tag "</DS>", the text "a</D</DS>S>b" first grows to "a</D</DS>" and shrinks to
  // "a</D"; the next "S>" completes "a</DS>", which shrinks to "a", and the result is "ab".
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    out += c;
    if (c != u'>') continue;
    for (const std::u16string_view tag : tags) {
      if (out.size() >= tag.size() &&
          std::u16string_view(out).substr(out.size() - tag.size()) == tag) {
        out.resize(out.size() - tag.size());
        // What remains was checked when its own last character was added, so it cannot end with
        // another tag and the search may stop here.
        break;
      }
    }
  }
  return out;
}

// The first n units, one fewer when the cut would split a surrogate pair.
std::u16string Cut(const std::u16string& s, size_t n) {
  if (s.size() <= n) return s;
  // With n = 70 and a high surrogate at index 69, 69 units are kept. The test for n > 0 keeps the
  // index from wrapping around.
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  return s.substr(0, n);
}

// Trimming comes after the cut because the cut can expose a blank: "ab cd" cut to 3 is "ab ",
// which becomes "ab". Leading blanks still use up part of the limit.
std::u16string CutTrim(const std::u16string& s, size_t n) {
  return TrimU(Cut(s, n));
}

// The separator appears only between two non-empty texts, so a missing part leaves no dangling " -
// " or ", ".
std::u16string JoinNonEmpty(const std::u16string& a, const std::u16string& b,
                            std::u16string_view separator) {
  const std::u16string x = TrimU(a);
  const std::u16string y = TrimU(b);
  if (x.empty()) return y;
  if (y.empty()) return x;
  return x + std::u16string(separator) + y;
}

// Closes the field that carries the whole UTF-8 login set, so each free text is stripped of it
// besides its own tag.
constexpr std::u16string_view kTagU8TF = u"</U8TF>";

}  // namespace

void ClearAccount(TZUVAccount& account) {
  // Assigning a fresh record takes the defaults from the struct, so a field added there is reset
  // without a change here.
  account = TZUVAccount();
}

void CopyAccount(TZUVAccount& dest, const TZUVAccount& source) {
  dest = source;
}

void ReadAuthSection(const TIniFileUTF8& ini, const std::u16string& section, TZUVAccount& account,
                     TZUVClientType default_type, int32_t converter_option, uint32_t flags,
                     TSetupWarningsArray& warnings) {
  (void)converter_option;
  (void)warnings;
  // A key that holds nothing but blanks reads like an absent one. The password passes through here
  // too and loses its outer blanks, although EffectivePassword does not trim.
  auto text = [&](const char16_t* key) { return TrimU(ini.ReadString(section, key, u"")); };
  account.Callsign = text(u"Callsign");
  account.OperatorName = text(u"OperatorName");
  account.EMailAddress = text(u"EMailAddress");
  account.City = text(u"City");
  account.CityPart = text(u"CityPart");
  account.Country = text(u"Country");
  account.Password = text(u"Password");
  account.DynamicPassword = text(u"DynamicPassword");
  account.Description = text(u"Description");
  account.BandChannel = text(u"BandChannel");
  account.CharsetName = AsciiUpperCaseU(text(u"CharsetName"));
  const std::u16string type_text = TrimU(
      ini.ReadString(section, u"ClientType", std::u16string(ZUVClientTypeName(default_type))));
  TZUVClientType type = default_type;
  // The default is put back on failure, whatever the parser left in type.
  if (!ParseClientType(type_text, type)) type = default_type;
  account.ClientType = type;
  // The account is already filled at this point, so a caller that catches the exception finds the
  // section's values in it.
  if (account.CharsetName.empty() && (flags & ZUV_AUTH_ALLOW_EMPTY_CHARSET) == 0) {
    throw Exception("ZUV ANSI charset is not set: parameter [" + UnicodeToExceptionText(section) +
                    "].CharsetName is empty ");
  }
}

std::u16string EffectiveDescription(const std::u16string& description) {
  // A text of 75 units with one "</DS>" inside shrinks to 70 and then passes uncut.
  return CutTrim(RemoveTags(description, {u"</DS>", kTagU8TF}), 70);
}
std::u16string AccountEffectiveDescription(const TZUVAccount& account) {
  return EffectiveDescription(account.Description);
}

std::u16string EffectivePassword(const std::u16string& password) {
  // A cut or trimmed password would be a different password, so nothing but the tags goes.
  return RemoveTags(password, {u"</PW>", kTagU8TF});
}
std::u16string AccountEffectivePassword(const TZUVAccount& account) {
  return EffectivePassword(account.Password);
}

std::u16string EffectiveBandChannel(const TZUVAccount& account) {
  // The configured BandChannel counts for a gateway alone. There is no default label: a value
  // outside the enumeration leaves the switch and reaches the throw.
  switch (account.ClientType) {
    case clt_CROSSLINK:
      return u"Crosslink";
    case clt_PC:
      return u"PC Only";
    case clt_GATEWAY: {
      // A gateway may not pose as another client type.
      const std::u16string bc = CutTrim(RemoveTags(account.BandChannel, {u"</BC>", kTagU8TF}), 36);
      // The comparison follows the tag removal and the trim, so "PC</BC> Only" is caught as well.
      if (bc == u"Crosslink" || bc == u"PC Only") return u"000.000FM #00";
      return bc;
    }
  }
  throw Exception("Unknown Account.ClientType");
}

std::u16string EffectiveCity(const std::u16string& city, const std::u16string& city_part) {
  // The separator counts towards the limit: a city of 40 units and a part of 30 make 73 and are
  // cut to 64.
  return CutTrim(RemoveTags(JoinNonEmpty(city, city_part, u" - "), {u"</CT>", kTagU8TF}), 64);
}
std::u16string AccountEffectiveCity(const TZUVAccount& account) {
  return EffectiveCity(account.City, account.CityPart);
}

std::u16string EffectiveEMail(const std::u16string& email) {
  return CutTrim(RemoveTags(email, {u"</EAU>", u"</EA>", kTagU8TF}), 128);
}
std::u16string AccountEffectiveEMail(const TZUVAccount& account) {
  return EffectiveEMail(account.EMailAddress);
}

std::u16string EffectiveCallsignOperator(const std::u16string& callsign,
                                         const std::u16string& operator_name) {
  // The length is limited later, to 50 units, in BuildUtf8LoginFields.
  return RemoveTags(JoinNonEmpty(callsign, operator_name, u", "), {u"</ON>", kTagU8TF});
}
std::u16string AccountEffectiveCallsignOperator(const TZUVAccount& account) {
  return EffectiveCallsignOperator(account.Callsign, account.OperatorName);
}

std::u16string EffectiveCountry(const std::u16string& country) {
  return CutTrim(RemoveTags(country, {u"</NN>", kTagU8TF}), 64);
}
std::u16string AccountEffectiveCountry(const TZUVAccount& account) {
  return EffectiveCountry(account.Country);
}

std::u16string EffectiveNT(const std::u16string& text) {
  return CutTrim(RemoveTags(text, {u"</NTU>", u"</NT>", kTagU8TF}), 32);
}

std::string BuildUtf8LoginFields(TZUVClientType client_type, const std::u16string& email,
                                 const std::u16string& callsign_operator,
                                 const std::u16string& password, const std::u16string& band_channel,
                                 const std::u16string& description, const std::u16string& country,
                                 const std::u16string& city, const std::u16string& nt) {
  // The first trim keeps leading blanks from using up the limit.
  auto limited = [](const std::u16string& s, size_t n) { return CutTrim(TrimU(s), n); };
  // clt_GATEWAY has ordinal 1 and gives '1', so reordering TZUVClientType would change what is
  // sent.
  std::string out(1, static_cast<char>('0' + static_cast<uint8_t>(client_type)));
  out += Utf8TlvField('0', email);
  out += Utf8TlvField('1', password);
  out += Utf8TlvField('2', limited(callsign_operator, 50));
  out += Utf8TlvField('3', limited(band_channel, 36));
  out += Utf8TlvField('4', limited(description, 70));
  out += Utf8TlvField('5', limited(country, 64));
  out += Utf8TlvField('6', limited(city, 64));
  out += Utf8TlvField('7', limited(nt, 32));
  return out;
}

TZUVClientType ClientTypeFromBandChannel(const char* bytes, int32_t length) {
  // The length is tested before the cast, since a negative one would become a huge size_t. The
  // bytes need no terminating zero.
  const std::string_view bc = length < 1 || bytes == nullptr
                                  ? std::string_view()
                                  : std::string_view(bytes, static_cast<size_t>(length));
  // These words decide a client's type by exact match, which is why EffectiveBandChannel replaces
  // the first two for a gateway.
  if (bc == "Crosslink") return clt_CROSSLINK;
  if (bc == "PC Only" || bc == "Parrot") return clt_PC;
  return clt_GATEWAY;
}

// Fields are reset one by one, because assigning a fresh record would also lose the sequence
// number.
void ClearClientRec(TZUVClientRec& rec) {
  rec.ID.clear();
  rec.ON.clear();
  rec.NN.clear();
  rec.CT.clear();
  rec.BC.clear();
  rec.DS.clear();
  rec.Status = vs_Available;
  rec.Muted = false;
  rec.LO = false;
  rec.ClientType = clt_PC;
  rec.UTF8 = false;
}
