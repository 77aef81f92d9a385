/*
 * Turns daemon settings and server-link data into log texts, cleaned strings, resolved paths and
 * numbers within range. The functions keep no state between calls; they work on their arguments,
 * and bad indexes, an empty file name or a failed list read surface as exceptions. Log texts
 * collect their items through one comma joiner that leaves out absent values, while addresses are
 * compared in a canonical form. Directory settings are trimmed, resolved against the base
 * directory and freed of trailing slashes, and file names build on that result. Many clamps first
 * swap a "not given" number for a default and only then limit the rest, so the order of the two
 * tests decides the result.
 */
#include "config/types/obx_zuv_cli_types.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "config/types/obx_zuv_setup_types.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_texts.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/containers/obx_zuv_client_rec.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_text_buf.h"
#include "foundation/text/obx_types.h"

namespace {

// ---- Address comparison of the protocol-initiated text.

std::u16string IPv4BytesToTextU(const uint8_t* b) {
  std::u16string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += u'.';
    out += IntToStrU(b[i]);
  }
  return out;
}

// The canonical form of an IP address text (IPv4-mapped IPv6 as dotted
// IPv4, brackets dropped), or the text with ASCII letters lower-cased.
std::u16string CanonicalHostText(const std::u16string& text) {
  // Lower-casing comes first so that the "::ffff:" comparison below also matches a prefix written
  // in capitals.
  std::u16string s = AsciiLowerCaseU(text);
  if (s.size() >= 2 && s.front() == u'[' && s.back() == u']') s = s.substr(1, s.size() - 2);
  // An IP literal is pure ASCII, so a text with any other character is a host name and returns
  // before the narrowing to 8 bits.
  for (const char16_t c : s) {
    if (c >= 0x80) return s;
  }
  const std::string a = NarrowLatin1(s);
  if (IsIPv4Text(a)) {
    const std::string bytes = IPv4TextToBytes(a);
    return IPv4BytesToTextU(reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  // The mapped form with a dotted tail, which the IPv6 parser leaves out.
  constexpr std::string_view kMappedPrefix = "::ffff:";
  if (a.size() > kMappedPrefix.size() && a.compare(0, kMappedPrefix.size(), kMappedPrefix) == 0 &&
      IsIPv4Text(a.substr(kMappedPrefix.size()))) {
    return CanonicalHostText(s.substr(kMappedPrefix.size()));
  }
  uint8_t b[16];
  if (IPv6TextToBytes(a, b)) {
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    if (mapped) return IPv4BytesToTextU(b + 12);
    return IPv6BytesToTextU(b);
  }
  return s;
}

// Replaces only the list-format bits of the word. The mask on the second operand keeps a
// list_format value from spilling into the extender bits.
int32_t WithListFormat(int32_t extenders, TZUVProtoListFormat list_format) {
  return (extenders & ~ZUV_EXT_LIST_FORMAT_MASK) |
         (static_cast<int32_t>(list_format) & ZUV_EXT_LIST_FORMAT_MASK);
}

// The separator depends on whether the text already holds something, so callers can skip absent
// items without leaving a leading comma.
void AppendItem(std::u16string& text, std::u16string_view item) {
  if (!text.empty()) text += u", ";
  text += item;
}

std::u16string ManagerModeItem(int32_t mode) {
  return u"ManagerMode=" + std::u16string(ZUVSystemManagerModeName(mode));
}

// ---- Tag removal.

// Removes every occurrence of the tags until none is left. Each tag starts
// with its only '<' and ends with its only '>', so one scan that drops a
// tag as soon as the output ends with it reaches the same text as repeating
// the removal, in linear time.
std::u16string RemoveTagsRepeated(const std::u16string& text,
                                  std::initializer_list<std::u16string_view> tags) {
  // With the tag "</MS>", the input "</M</MS>S>" shrinks to "</M" at the first '>', grows to
  // "</MS>" at the second and ends empty.
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    out += c;
    // A tag can only be completed by its '>', so no other character needs the comparison.
    if (c != u'>') continue;
    for (const std::u16string_view tag : tags) {
      if (out.size() >= tag.size() &&
          std::u16string_view(out).substr(out.size() - tag.size()) == tag) {
        out.resize(out.size() - tag.size());
        // One removal per '>' is enough: what remains was checked when its own last character
        // arrived.
        break;
      }
    }
  }
  return out;
}

std::u16string CleanAccountText(const std::u16string& text, TAnsiUnicodeConverter& converter,
                                std::initializer_list<std::u16string_view> tags) {
  // Control characters first: dropping them could otherwise join a tag.
  return RemoveTagsRepeated(StripControlChars(text, converter), tags);
}

// The lower bound is tested first, and lo must not exceed hi for the result to lie in the range.
int32_t Limit(int32_t x, int32_t lo, int32_t hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

constexpr int32_t kListFileBufferSize = 16384;

}  // namespace

// ---- Log texts.

std::u16string FormatProtocolInitiatedText(TZUVBackupMode kind, const std::u16string& host,
                                           const std::u16string& peer, int32_t port,
                                           const std::u16string& extra) {
  std::u16string text = MsgZuvProtocolInitiated();
  text += u": ";
  text += ZUVBackupModeName(kind);
  text += u": ";
  if (!peer.empty() && CanonicalHostText(peer) != CanonicalHostText(host)) {
    text += host;
    text += u'[';
    text += peer;
    text += u"]:";
    text += IntToStrU(port);
  } else {
    text += FormatHostPort(host, IntToStrU(port));
  }
  text += u':';
  text += extra;
  return text;
}

std::u16string FormatProtocolExtensionsUpdateText(int32_t extenders, int32_t manager_mode,
                                                  int64_t uptime, int32_t speech_limit,
                                                  TZUVProtoListFormat list_format) {
  std::u16string items = ExtendersToText(WithListFormat(extenders, list_format));
  // Mode 0 and uptime 0 are real values and are shown, with a negative number meaning absent; a
  // speech limit of 0 is left out.
  if (manager_mode >= 0) AppendItem(items, ManagerModeItem(manager_mode));
  if (speech_limit > 0) AppendItem(items, u"SpeechLimitTime=" + IntToStrU(speech_limit));
  if (uptime >= 0) AppendItem(items, u"Uptime=" + SecondsToDurationText(uptime));
  return MsgZuvProtocolExtensions() + u": " + items;
}

std::u16string FormatProtocolExtensionsText(int32_t extenders, TZUVProtoListFormat list_format,
                                            const std::u16string& id, int32_t speech_limit) {
  std::u16string items = ExtendersToText(WithListFormat(extenders, list_format));
  if (!id.empty()) AppendItem(items, u"ID=" + id);
  if (speech_limit > 0) AppendItem(items, u"SpeechLimitTime=" + IntToStrU(speech_limit));
  return MsgZuvProtocolExtensions() + u": " + items;
}

std::u16string FormatServerInfoText(const std::u16string& version, int32_t manager_mode,
                                    int64_t uptime) {
  std::u16string items;
  if (!version.empty()) AppendItem(items, u"Tarvolix=" + version);
  if (manager_mode >= 0) AppendItem(items, ManagerModeItem(manager_mode));
  if (uptime >= 0) AppendItem(items, u"Uptime=" + SecondsToDurationText(uptime));
  // Returning before the prefix is added lets a caller recognise by the empty text that there is
  // nothing to log.
  if (items.empty()) return items;
  return u"ZUV server info: " + items;
}

std::u16string FormatAccessInfoText(const std::u16string& text) {
  return u"Access information: " + text;
}

std::u16string FormatCheckServerText(int32_t kind, const std::u16string& host, int32_t port,
                                     bool online, const std::u16string& reason) {
  std::u16string text = u"Checking ZUV server: ";
  if (kind == 0) {
    text += u"MAIN";
  } else if (kind == 1) {
    text += u"BACKUP";
  }
  text += u": ";
  text += FormatHostPort(host, IntToStrU(port));
  if (online) {
    text += u" is ONLINE";
  } else {
    text += u" is OFFLINE: ";
    text += reason;
  }
  return text;
}

// The template "I O" with separator ',' gives the ID, a comma, a blank and the ON text: the blank
// is copied but gets no separator of its own.
void AppendClientFields(TStringBldU& builder, const TZUVClientRec& client, char16_t separator,
                        const std::u16string& templ) {
  const size_t n = templ.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = templ[i];
    // The lower-case ASCII letters lie 32 above their capitals, so the switch needs only one case
    // per field.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    switch (c) {
      case u'I':
        builder.Add(client.ID);
        break;
      case u'O':
        builder.Add(client.ON);
        break;
      case u'N':
        builder.Add(client.NN);
        break;
      case u'C':
        builder.Add(client.CT);
        break;
      case u'B':
        builder.Add(client.BC);
        break;
      case u'D':
        builder.Add(client.DS);
        break;
      case u'V':
        builder.Add(ZUVVisibleStatusShortName(client.Status));
        break;
      case u'T':
        builder.Add(ZUVClientTypeShortName(client.ClientType));
        break;
      case u'M':
        if (client.Muted) builder.AddChar(u'M');
        break;
      case u'L':
        if (client.LO) builder.Add(u"LO");
        break;
      case u' ':
        builder.AddSpace();
        continue;
      default:
        continue;
    }
    // The test looks at the position in the template, not at what was added, so an unmuted client
    // still yields its separator and later fields keep their column.
    if (i + 1 < n) builder.AddChar(separator);
  }
}

// ---- Time ranges.

TZUVTimeRange CopyTimeRange(const TZUVTimeRange& range) {
  return range;
}

bool IsTimeInRange(int32_t hour, int32_t minute, const TZUVTimeRange& range) {
  if (!range.Enabled) return true;
  // 64 bits: hour and minute come from the caller unchecked.
  const int64_t t = static_cast<int64_t>(hour) * 100 + minute;
  // Both ends count as inside, so a range with equal Start and Stop matches exactly one minute.
  if (range.Start <= range.Stop) return range.Start <= t && t <= range.Stop;
  // For 2200..600, 2330 passes the first part, 545 the second, and 1200 neither. The limits 2360
  // and 0 keep values beyond the day, such as 2375 or a negative time, from matching.
  return (t >= range.Start && t < 2360) || (t >= 0 && t <= range.Stop);
}

bool IsValidHhmm(int32_t v) {
  // The sign test is needed because division truncates toward zero: -30 would give hour 0 and
  // minute -30, and both would pass the upper limits. 1260 fails on its minute part.
  return v >= 0 && v / 100 <= 23 && v % 100 <= 59;
}

// ---- Directories and files.

namespace {

std::u16string DirWithoutSlash(const std::u16string& dir) {
  const std::u16string out = ExcludeTrailingSlashesU(dir);
  // Stripping turns the root "/" into an empty text, which would read as no directory at all, so
  // the root is put back.
  if (out.empty() && !dir.empty() && dir[0] == u'/') return u"/";
  return out;
}

std::u16string ResolvedDir(const std::u16string& dir, const std::u16string& base_dir) {
  // An empty setting stands for the base directory itself, which is only freed of its trailing
  // slashes here.
  if (dir.empty()) return DirWithoutSlash(base_dir);
  return DirWithoutSlash(ResolveRelativePath(dir, base_dir));
}

}  // namespace

std::u16string GetWriteDir(const TZUVSystemParameters& system) {
  // Trimming first makes a setting of blanks count as empty, so it selects the base directory.
  return ResolvedDir(TrimU(system.WriteDir), system.BaseDir);
}

std::u16string GetTempDir(const TZUVSystemParameters& system) {
  const std::u16string dir = TrimU(system.TempDir);
  // The system's directory arrives in the system charset and is converted; unlike a configured
  // one, it is not resolved against BaseDir.
  if (dir.empty()) return DirWithoutSlash(SystemToUnicode(GetTempDirectory()));
  return ResolvedDir(dir, system.BaseDir);
}

std::u16string WriteDirFileName(const std::u16string& file_name,
                                const TZUVSystemParameters& system) {
  if (file_name.empty()) throw Exception("no file name");
  return ResolveRelativePath(file_name, GetWriteDir(system));
}

void LoadTextListFile(const std::u16string& file_name, TTextBuf& line_buffer,
                      TUnicodeStringList& list) {
  // Clearing before the file is opened keeps entries of an earlier load from mixing with the new
  // ones.
  list.Clear();
  try {
    // Declared before the file object, so the buffer is destroyed after it and stays valid for as
    // long as the file may use it.
    const std::unique_ptr<char[]> buffer(new char[kListFileBufferSize]);
    TTextFile file;
    ResetBoundedTextFileRaise(file, UnicodeToSystem(file_name), buffer.get(), kListFileBufferSize);
    bool first = true;
    // Reading stops at the end of the file or at the first line with a forbidden control
    // character. In the second case the entries gathered so far stay in the list, unlike after an
    // error.
    while (!TextEof(file)) {
      TTextLineInfo info;
      TextReadLineRaise(file, line_buffer, info);
      const char* p = line_buffer.Data;
      int32_t len = line_buffer.Length;
      // The casts to unsigned matter: where char is signed, the byte 0xEF is negative and would
      // never equal the constant.
      if (first && len >= 3 && static_cast<uint8_t>(p[0]) == 0xEF &&
          static_cast<uint8_t>(p[1]) == 0xBB && static_cast<uint8_t>(p[2]) == 0xBF) {
        p += 3;
        len -= 3;
      }
      first = false;
      // A line cut at a 0x04 byte holds a control character too.
      if (info.End == tleEOT || HasControlChars(p, len)) break;
      // The comment test below sees the trimmed text, so an indented '#' or ';' also marks a line
      // to skip.
      const std::u16string line = TrimU(Utf8BufToUnicodeIconv(p, len));
      if (line.empty() || line[0] == u';' || line[0] == u'#') continue;
      list.AddObject(line, nullptr);
    }
    // The file is closed by its destructor; a read-only file has nothing to
    // lose on close.
  } catch (...) {
    // The caller gets either a finished list or an exception with an empty list, never a partial
    // load with an error.
    list.Clear();
    throw;
  }
}

// ---- Text cleaners.

std::u16string StripMsTag(const std::u16string& text) {
  return RemoveTagsRepeated(text, {u"</MS>"});
}

std::u16string StripSmsTags(const std::u16string& text) {
  // The tags must go in one pass, since removing one can complete another: "</M</SMS>T>" leaves
  // "</MT>", which the same scan then drops.
  return RemoveTagsRepeated(text, {u"</SMS>", u"</MTU>", u"</MT>"});
}

// Each field is built as a new string before it is assigned, so dest and source may be the same
// record.
void SanitizeAccountFields(TZUVAccount& dest, const TZUVAccount& source,
                           TAnsiUnicodeConverter& converter) {
  dest.Callsign = CleanAccountText(source.Callsign, converter, {u"</ON>"});
  dest.OperatorName = CleanAccountText(source.OperatorName, converter, {u"</ON>"});
  dest.EMailAddress = CleanAccountText(source.EMailAddress, converter, {u"</EAU>", u"</EA>"});
  dest.City = CleanAccountText(source.City, converter, {u"</CT>"});
  dest.CityPart = CleanAccountText(source.CityPart, converter, {u"</CT>"});
  dest.Country = CleanAccountText(source.Country, converter, {u"</NN>"});
  dest.Password = CleanAccountText(source.Password, converter, {u"</PW>"});
  dest.DynamicPassword = CleanAccountText(source.DynamicPassword, converter, {u"</PW>"});
  dest.Description = CleanAccountText(source.Description, converter, {u"</DS>"});
  dest.BandChannel = CleanAccountText(source.BandChannel, converter, {u"</BC>"});
}

// ---- Client-record arrays.

void DeleteClientRecs(std::vector<TZUVClientRec>& recs, int32_t index, int32_t count) {
  // The signed 64-bit size keeps the comparisons and the subtraction below free of unsigned
  // wrap-around.
  const int64_t size = static_cast<int64_t>(recs.size());
  // An index equal to the size is refused even for count 0, so on an empty array every call
  // raises.
  if (index < 0 || index >= size) throw Exception("Invalid index");
  // A negative count would move entries the wrong way.
  if (count < 0 || count > size - index) throw Exception("Invalid delete count");
  if (count == 0) return;
  recs.erase(recs.begin() + index, recs.begin() + index + count);
}

void InsertClientRec(std::vector<TZUVClientRec>& recs, const TZUVClientRec& rec, int32_t index) {
  // Here an index equal to the size is allowed and appends the record.
  if (index < 0 || static_cast<int64_t>(index) > static_cast<int64_t>(recs.size())) {
    throw Exception("Invalid index");
  }
  recs.insert(recs.begin() + index, rec);
}

int32_t IndexOfTextCI(const std::vector<std::u16string>& texts, const std::u16string& text) {
  const std::u16string wanted = AsciiUpperCaseU(text);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Upper-casing ASCII letters keeps the length, so texts of another length are ruled out
    // without converting them. Non-ASCII letters must match exactly.
    if (texts[i].size() == wanted.size() && AsciiUpperCaseU(texts[i]) == wanted) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// ---- Clamps.

int32_t ClampCarrierTime(int32_t ms) {
  return ms <= 0 ? 0 : (ms > 5000 ? 5000 : ms);
}

int32_t RoundSkipShortTime(int32_t ms) {
  // Limiting before the rounding keeps x + 20 from overflowing on a huge setting.
  const int32_t x = Limit(ms, 0, 5000);
  // Rounds to the nearest multiple of 40, halves upward: 19 gives 0, 59 gives 40, 60 gives 80, and
  // 5000 stays 5000.
  return (x + 20) / 40 * 40;
}

int32_t ClampSquelchSettlingTime(int32_t ms) {
  return Limit(ms, 1, 10000);
}

uint32_t ClampCtcssWakeTime(uint32_t ms) {
  return ms > 1000 ? 1000 : ms;
}

int32_t ClampCheckServerInterval(int32_t s) {
  // Zero and negatives take the default 10, yet 1 and 2 count as given and rise to 3.
  return s < 1 ? 10 : Limit(s, 3, 300);
}

int32_t ClampHoursIntervalMinutes(int32_t min) {
  return min < 1 ? 60 : Limit(min, 2, 1440);
}

int32_t ParseHoursInterval(const std::u16string& text) {
  int32_t v = 0;
  // Text that is no number gets the same 60 minutes that the clamp gives for values below 1.
  if (!TryParseIntW(TrimU(text), v)) return 60;
  return ClampHoursIntervalMinutes(v);
}

int32_t ClampPreCapturedTime(int32_t ms) {
  return Limit(ms, 0, 1000);
}

int32_t ClampDtmfTimeout(int32_t s) {
  // Only a negative means "not given" here: 0 becomes 1 second, not the default 15.
  return s < 0 ? 15 : Limit(s, 1, 60);
}

int32_t ClampSinusFreq(int32_t hz) {
  return hz < 1 ? 2000 : Limit(hz, 40, 3500);
}

float ClampSinusAmp(float amp) {
  // A NaN passes every comparison below; it would reach the tone generator.
  if (std::isnan(amp) || amp <= 0.0f) return 1.0f;
  // Small positive amplitudes rise to 0.01, whereas 0 has already been turned into full amplitude
  // above.
  if (amp < 0.01f) return 0.01f;
  if (amp > 1.0f) return 1.0f;
  return amp;
}

float ClampOutGainK(float gain) {
  // Unlike the sinus amplitude, a gain of exactly 0 counts as given and ends at 0.001.
  if (std::isnan(gain) || gain < 0.0f) return 1.0f;
  if (gain < 0.001f) return 0.001f;
  if (gain > 1.0f) return 1.0f;
  return gain;
}

int32_t ClampDtmfReconnectInterval(int32_t ms) {
  return ms < 0 ? 2000 : Limit(ms, 500, 300000);
}

int32_t ClampActivityTimeout(int32_t s) {
  return s < 1 ? 8 : Limit(s, 3, 30);
}

int32_t ClampAudioDeadTimeout(int32_t s) {
  return s < 1 ? 5 : Limit(s, 2, 10);
}

int32_t ClampAudioDeadInterval(int32_t s) {
  return s < 1 ? 25 : Limit(s, 10, 600);
}

uint32_t ClampServerReconnectInterval(uint32_t ms) {
  // The argument is unsigned, so a negative number converted by a caller arrives as a huge one and
  // gives 300000, not 3000.
  return ms < 3000 ? 3000 : (ms > 300000 ? 300000 : ms);
}

int32_t ClampMaxRecordTime(int32_t s) {
  return s < 1 ? 3600 : Limit(s, 60, 86400);
}

int32_t ClampLoopProtectionTime(int32_t s) {
  // There is no default branch, so 0 and negatives land on the lower bound of 10 seconds.
  return Limit(s, 10, 86400);
}

int32_t ClampLoopDetectionTime(int32_t s) {
  return Limit(s, 1, 120);
}

int32_t ClampLoopDetectionCount(int32_t n) {
  return n < 0 ? 3 : Limit(n, 2, 120);
}

int32_t ClampConnectTimeout(int32_t s) {
  // No lower limit is needed after the default test, since the smallest value left is 1.
  return s < 1 ? 10 : (s > 30 ? 30 : s);
}

int32_t ClampProxyConnectTimeout(int32_t s) {
  return s < 1 ? 5 : (s > 20 ? 20 : s);
}

int32_t ClampServerReconnectCount(int32_t n) {
  return Limit(n, 2, 10);
}

int32_t ClampStaticPasswordGuardTime(int32_t m) {
  if (m < 1) return 20;
  // The value 1 is raised to 2, so the results lie in 2..120 while anything below 1 takes 20.
  if (m == 1) return 2;
  return m > 120 ? 120 : m;
}

int32_t ClampManagerLatency(int32_t ms) {
  // The stored -1 for "not given" falls to 0 here, which means no extra latency.
  return Limit(ms, 0, 60000);
}

int32_t ClampCourtesyDelay(int32_t ms) {
  return Limit(ms, 0, 2000);
}

int32_t ClampHoursGuardTime(int32_t s) {
  // Both stored markers, -1 and -2, are negative and take 120; a configured 0 becomes 60.
  return s < 0 ? 120 : Limit(s, 60, 300);
}

int32_t ClampInformerInterval(int32_t s) {
  // The limit comes before the multiplication: 7200 s gives 7200000 ms, while an unlimited value
  // above 2147483 s would overflow 32 bits. A setting of 5 gives 20000.
  return s < 0 ? 900000 : Limit(s, 20, 7200) * 1000;
}

int32_t ClampInformerSilenceInterval(int32_t s) {
  return s < 0 ? 300000 : Limit(s, 20, 7200) * 1000;
}

int32_t ClampInformerSilenceTime(int32_t ms) {
  // This value is already in milliseconds, so it is limited without the factor 1000 of the two
  // intervals above.
  return ms < 0 ? 2000 : Limit(ms, 100, 5000);
}

bool CfgIntToBool(int32_t v) {
  // The sign test keeps -1, "not given", from counting as on, which a plain non-zero test would
  // do.
  return v >= 0 && v != 0;
}

// Takes a plain integer so that a number outside the enumeration can still be logged: 7 gives "7".
std::u16string AudioModeName(int32_t mode) {
  switch (mode) {
    case AMODE_STOP:
      return u"STOP";
    case AMODE_CAPT_BACK:
      return u"CAPT_BACK";
    case AMODE_CAPT:
      return u"CAPT";
    case AMODE_PLAY:
      return u"PLAY";
    default:
      return IntToStrU(mode);
  }
}
