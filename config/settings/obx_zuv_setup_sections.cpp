/*
 * Fills the settings sub-records from an open ini file, one reader per section, and puts a default
 * or a limited value in place of what is missing or unusable. Except for [Radio] and [Recorder], a
 * section's reader first puts its record back to defaults, so nothing survives from earlier
 * contents. [Server] is split between two readers with separate records. The charset checks report
 * failure by exception: for [System] it travels to the caller, for the proxy it leads to a
 * fallback and a warning. Both go through one process-wide check function that can be swapped.
 */
#include "config/settings/obx_zuv_setup_sections.h"

#include <atomic>
#include <iterator>
#include <string_view>

#include "config/settings/obx_zuv_setup_loader.h"
#include "config/settings/obx_zuv_setup_read.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"
#include "net/obx_snps_iptext.h"

namespace {

// The typed reads take std::u16string references, so these names are built once and not for each
// key. They are built during static initialization, so no reader may be called from another file's
// static initializers.
const std::u16string kAudio = u"Audio";
const std::u16string kRadio = u"Radio";
const std::u16string kInternet(ZUVSectionInternet);
const std::u16string kServer = u"Server";
const std::u16string kManager(ZUVSectionManager);
const std::u16string kMessage = u"Message";
const std::u16string kSystem = u"System";
const std::u16string kSounds = u"Sounds";
const std::u16string kHours = u"Hours";
const std::u16string kInformer = u"Informer";
const std::u16string kRecorder = u"Recorder";

// A string view does not convert to std::u16string implicitly, so the shared key constants pass
// through here on their way to the typed reads.
std::u16string Key(std::u16string_view name) {
  return std::u16string(name);
}

// A null pointer stands for the built-in check, CheckCharsetName. The atomic makes each swap and
// each read whole, but it does not pin the check for a load in progress: two charset tests of one
// load can see different functions.
std::atomic<TZUVCharsetCheck> g_charset_check{nullptr};

// Returning normally means that the charset is usable; refusal is an exception. prefix only tells
// where the name came from.
void TryCharset(const std::u16string& name, const std::u16string& prefix, int32_t option) {
  // Loaded once into a local, so a swap back to null between the test and the call cannot lead to
  // a call through a null pointer.
  const TZUVCharsetCheck check = g_charset_check.load();
  if (check != nullptr) {
    check(name, prefix, option);
  } else {
    CheckCharsetName(name, prefix, option);
  }
}

// Limits the upper side only: with hi 3000, 5000 becomes 3000 while -1 stays -1. A caller that
// needs a lower bound must apply it separately.
int32_t AtMost(int32_t v, int32_t hi) {
  return v > hi ? hi : v;
}

// An address as the links compare and print it: IP texts canonical (an
// IPv4-mapped IPv6 text as its IPv4 address), host names in lower case.
std::u16string ReadAddress(const TIniFileUTF8& ini, const std::u16string& section,
                           const std::u16string& key) {
  // NormalizeIpText needs somewhere to report the address family; the value is not used here.
  int32_t family = 0;
  return NormalizeIpText(ReadIniText(ini, section, key, u""), false, family);
}

// A sample rate: absent or empty gives 44100 silently; anything that is no
// rate of the sound card gives 44100 with a warning, so that no block of
// rate/25 frames is ever empty or fractional.
int32_t ReadSampleRate(const TIniFileUTF8& ini, const std::u16string& key,
                       TSetupWarningsArray& warnings) {
  constexpr int32_t kDefault = 44100;
  const std::u16string text = ReadIniText(ini, kAudio, key, u"");
  if (text.empty()) return kDefault;
  int32_t rate = 0;
  // Parsing alone is not enough: a well-formed number must also be one of the rates
  // IsValidSampleRate accepts.
  if (TryParseIntW(text, rate) && IsValidSampleRate(rate)) return rate;
  // The text is quoted as it was read. "abc" under InSampleRate gives: Unsupported sample rate
  // "abc" for [Audio].InSampleRate replaced with 44100.
  AddSetupWarning(warnings, u"Unsupported sample rate \"" + text + u"\" for [" + kAudio + u"]." +
                                key + u" replaced with 44100");
  return kDefault;
}

// Two fallbacks lead to the same quality: the text "SUPER" for an absent key, and acq_SUPER for
// text that names no quality.
int32_t ReadQuality(const TIniFileUTF8& ini, const std::u16string& key) {
  return ResampleQualityOrDefault(ReadIniText(ini, kAudio, key, u"SUPER"), acq_SUPER);
}

// A duration in seconds (ParseDuration), limited to 2147483647; def when the
// text does not parse.
int32_t ReadDurationSeconds(const std::u16string& text, int32_t def, bool* seconds_only) {
  TDurationParts parts;
  if (!ParseDuration(text, parts)) return def;
  int64_t seconds = DurationToSeconds(parts);
  // The count stays in 64 bits until this check has passed, because the narrowing cast on return
  // relies on it.
  if (!LimitToInt32(seconds)) return def;
  // Written only on success. When def is returned the flag keeps the caller's value, so callers
  // must set it beforehand.
  if (seconds_only != nullptr) *seconds_only = DurationIsSecondsOnly(parts);
  return static_cast<int32_t>(seconds);
}

// ASCII digits only, because ParseHhmm computes each digit as the distance from '0'. Empty text is
// refused, which also rejects a time range with one side missing.
bool IsAsciiDigits(const std::u16string& s) {
  if (s.empty()) return false;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

// A decimal hhmm of up to four digits (more digits cannot be a valid time
// and could overflow).
bool ParseHhmm(const std::u16string& s, int32_t& v) {
  if (!IsAsciiDigits(s)) return false;
  // The loop stops before the last character, so "0000" keeps one "0" and gives 0, while "00930"
  // gives 930. Without that stop, midnight would lose all its digits.
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == u'0') ++i;  // leading zeros
  // Counted after the leading zeros are gone: "12345" is refused, "01234" is not. The sum below
  // therefore cannot exceed 9999.
  if (s.size() - i > 4) return false;
  int32_t n = 0;
  for (; i < s.size(); ++i) n = n * 10 + (s[i] - u'0');
  // Four digits can still form an impossible time, so the number is checked as a time of day. v is
  // written only after this, and a failure leaves the caller's value alone.
  if (!IsValidHhmm(n)) return false;
  v = n;
  return true;
}

}  // namespace

// Returns the previous check so that the caller can put it back afterwards; passing null restores
// the built-in one. The change applies to the whole process and to both the system and the proxy
// charset.
TZUVCharsetCheck SetSetupCharsetCheck(TZUVCharsetCheck check) {
  return g_charset_check.exchange(check);
}

// ---- [Audio], [Radio]

void ReadAgcKeys(const TIniFileUTF8& ini, const std::u16string& prefix, TAgcParams& agc) {
  // The fields already in agc serve as the defaults, so SetAgcDefaults must have run on it. The
  // prefix selects the direction: "In" with "AGCLevel" reads the key InAGCLevel.
  const int32_t enabled = ReadIniBoolRaw(ini, kAudio, prefix + u"AGCEnabled");
  // -1 means absent or not understood and must not be stored, or it would replace the default.
  if (enabled >= 0) agc.Enabled = enabled;
  agc.Level = ReadIniInt(ini, kAudio, prefix + u"AGCLevel", agc.Level);
  agc.MaxGain = ReadIniFloat(ini, kAudio, prefix + u"AGCMaxGain", agc.MaxGain);
  agc.Mode = ReadIniInt(ini, kAudio, prefix + u"AGCMode", agc.Mode);
  agc.TimeConst = ReadIniInt(ini, kAudio, prefix + u"AGCTimeConst", agc.TimeConst);
  agc.Threshold = ReadIniFloat(ini, kAudio, prefix + u"AGCThreshold", agc.Threshold);
}

// As with the AGC keys, the current fields are the defaults. The order, frequency and gain then go
// through their Norm functions, whether they came from the file or from the defaults.
void ReadHpfKeys(const TIniFileUTF8& ini, const std::u16string& prefix, THpfParams& hpf) {
  hpf.Enabled = ReadIniBool(ini, kAudio, prefix + u"HpfEnabled", hpf.Enabled);
  hpf.Order = NormHpfOrder(ReadIniInt(ini, kAudio, prefix + u"HpfOrder", hpf.Order));
  hpf.Freq = NormHpfFreq(ReadIniInt(ini, kAudio, prefix + u"HpfFreq", hpf.Freq));
  hpf.GainK = NormHpfGainK(ReadIniFloat(ini, kAudio, prefix + u"HpfGainK", hpf.GainK));
}

void ReadAudioSection(const TIniFileUTF8& ini, TZUVCfgAudioParams& audio,
                      TSetupWarningsArray& warnings) {
  SetAudioCfgDefaults(audio);
  audio.ThreadPriority = ReadIniInt(ini, kAudio, u"ThreadPriority", -1);

  // Device names keep trailing blanks: some devices are named with them.
  audio.InDevice = UnescapeSetting(ini.ReadStringTrimLeft(kAudio, u"InDevice", u""));
  audio.InSampleRate = ReadSampleRate(ini, u"InSampleRate", warnings);
  audio.InQuality = ReadQuality(ini, u"InQuality");
  audio.InFactor = ReadIniInt(ini, kAudio, u"InFactor", 2);
  audio.InGainK = ReadIniFloat(ini, kAudio, u"InGainK", 1.0f);
  // Capped at 3000, with no lower limit: zero and negative values are stored as given.
  audio.InMaxTime = AtMost(ReadIniInt(ini, kAudio, u"InMaxTime", 0), 3000);
  audio.InPreCapturedTime = ReadIniInt(ini, kAudio, u"InPreCapturedTime", -1);
  audio.InCaptureAfterApproval = ReadIniBool(ini, kAudio, u"InCaptureAfterApproval", false);
  // Must precede ReadAgcKeys, which falls back to whatever the record holds. The same pairing is
  // repeated for the filter and for the output side.
  SetAgcDefaults(audio.InAgc);
  ReadAgcKeys(ini, u"In", audio.InAgc);
  SetHpfDefaults(audio.InHpf);
  ReadHpfKeys(ini, u"In", audio.InHpf);
  audio.InDtmfEnabled = ReadIniBool(ini, kAudio, u"InDtmfEnabled", false);
  // The limits are applied here at load time, so code that uses the detector settings receives
  // them already normalized.
  audio.InDtmfSilenceThreshold =
      NormDtmfSilenceThreshold(ReadIniInt(ini, kAudio, u"InDtmfSilenceThreshold", 800));
  audio.InDtmfQualityThreshold =
      NormDtmfQualityThreshold(ReadIniInt(ini, kAudio, u"InDtmfQualityThreshold", 25));
  audio.InDtmfFactor = NormDtmfFactor(ReadIniInt(ini, kAudio, u"InDtmfFactor", 1));
  audio.InDeviceLatency = NormDeviceLatency(ReadIniInt(ini, kAudio, u"InDeviceLatency", 0));

  audio.OutDevice = ini.ReadStringTrimLeft(kAudio, u"OutDevice", u"");
  audio.OutSampleRate = ReadSampleRate(ini, u"OutSampleRate", warnings);
  audio.OutQuality = ReadQuality(ini, u"OutQuality");
  audio.OutFactor = ReadIniInt(ini, kAudio, u"OutFactor", 2);
  audio.OutGainK = ClampOutGainK(ReadIniFloat(ini, kAudio, u"OutGainK", 1.0f));
  // The output side has its own records and its own key prefix, so the two directions can be set
  // up differently.
  SetAgcDefaults(audio.OutAgc);
  ReadAgcKeys(ini, u"Out", audio.OutAgc);
  SetHpfDefaults(audio.OutHpf);
  ReadHpfKeys(ini, u"Out", audio.OutHpf);
  audio.OutBufferLimitTime = ReadIniInt(ini, kAudio, u"OutBufferLimitTime", -1);
  audio.OutDeviceLatency = NormDeviceLatency(ReadIniInt(ini, kAudio, u"OutDeviceLatency", 0));
  audio.OutDelayConst = NormOutDelayConst(ReadIniInt(ini, kAudio, u"OutDelayConst", 0));

  audio.AudioDeadScript = ReadIniText(ini, kAudio, u"AudioDeadScript", u"");
  audio.AudioDeadTimeout = ClampAudioDeadTimeout(ReadIniInt(ini, kAudio, u"AudioDeadTimeout", 5));
  audio.AudioDeadInterval =
      ClampAudioDeadInterval(ReadIniInt(ini, kAudio, u"AudioDeadInterval", 25));
  audio.AudioNotFoundScript = ReadIniText(ini, kAudio, u"AudioNotFoundScript", u"");
  const int32_t guard = ReadIniInt(ini, kAudio, u"AudioNotFoundGuardTime", 5000);
  // -5 and 0 give 5000, 300 gives 1000 and 90000 gives 60000. The test for zero and below comes
  // first, or 0 would end up at 1000 and not at the default.
  audio.AudioNotFoundGuardTime = guard <= 0 ? 5000 : (guard < 1000 ? 1000 : AtMost(guard, 60000));
  audio.GsmPassMode = ReadIniBool(ini, kAudio, u"GsmPassMode", false);
  audio.ReinitAudioEngine = ReadIniBool(ini, kAudio, u"ReinitAudioEngine", false);

  // Placed after all the reads because it overrides what they stored; moved up, a later read would
  // switch the processing on again.
  if (audio.GsmPassMode) {
    // GSM frames pass through unchanged: nothing may touch the samples.
    audio.InAgc.Enabled = 0;
    audio.OutAgc.Enabled = 0;
    audio.InHpf.Enabled = false;
    audio.OutHpf.Enabled = false;
    audio.InDtmfEnabled = false;
    audio.OutGainK = 1.0f;
    // GSM speech is sampled at 8000 Hz, so the configured rates are dropped. They were still read
    // above, so an unsupported one has already produced its warning.
    audio.InSampleRate = 8000;
    audio.OutSampleRate = 8000;
  }
}

// Nothing is reset first; each key has its default in its own read. A field added to the record
// needs a read here, or it keeps what the caller's record held.
void ReadRadioSection(const TIniFileUTF8& ini, TZUVCfgRadioParams& radio) {
  radio.PTT = ReadIniText(ini, kRadio, u"PTT", u"");
  radio.COS = ReadIniText(ini, kRadio, u"COS", u"");
  radio.LIGHT = ReadIniText(ini, kRadio, u"LIGHT", u"");
  radio.STATIC = ReadIniText(ini, kRadio, u"STATIC", u"");
  radio.CONNECT = ReadIniText(ini, kRadio, u"CONNECT", u"");
  radio.PttEnabled = ReadIniBool(ini, kRadio, u"PttEnabled", true);
  radio.CosEnabled = ReadIniBool(ini, kRadio, u"CosEnabled", true);
  radio.ResetCosDetectorOnTxReject = ReadIniBool(ini, kRadio, u"ResetCosDetectorOnTxReject", false);
  radio.ResetCosDetectorOnTxRejectDelay =
      ReadIniInt(ini, kRadio, u"ResetCosDetectorOnTxRejectDelay", 500);
  // Read as unsigned, so a negative number counts as unusable and becomes the default 0 before the
  // clamp sees it. The three carrier times below behave the same way but have no clamp.
  radio.CTCSSWakeTime = ClampCtcssWakeTime(ReadIniUInt32(ini, kRadio, u"CTCSSWakeTime", 0));
  radio.CarrierCatchTime = ReadIniUInt32(ini, kRadio, u"CarrierCatchTime", 0);
  radio.CarrierLostTime = ReadIniUInt32(ini, kRadio, u"CarrierLostTime", 0);
  radio.InitCarrierProtectTime = ReadIniUInt32(ini, kRadio, u"InitCarrierProtectTime", 0);
  // -1 stands for "not given" here, and negative values from the file are stored without a limit.
  radio.CourtesyDelay = ReadIniInt(ini, kRadio, u"CourtesyDelay", -1);
  radio.SquelchSettlingTime =
      ClampSquelchSettlingTime(ReadIniInt(ini, kRadio, u"SquelchSettlingTime", 1));
  radio.DtmfCommands = ReadIniText(ini, kRadio, u"DtmfCommands", u"");
  radio.DtmfTimeout = ClampDtmfTimeout(ReadIniInt(ini, kRadio, u"DtmfTimeout", 15));
  radio.DtmfCommandReconnectInterval =
      ClampDtmfReconnectInterval(ReadIniInt(ini, kRadio, u"DtmfCommandReconnectInterval", 2000));
  radio.SkipShortTime = RoundSkipShortTime(ReadIniInt(ini, kRadio, u"SkipShortTime", 0));
  radio.IdNoSoundListFileName = ReadIniText(ini, kRadio, u"IdNoSoundListFileName", u"");
  radio.RxCarrierDetection = ReadIniBool(ini, kRadio, u"RxCarrierDetection", false);
}

// ---- [Internet], [Server], [Manager], [Message]

namespace {

// The proxy charset: name itself when it works, else the first of UTF-8,
// the system charset and BIN that does, with a warning naming the step.
std::u16string CheckProxyCharset(const std::u16string& name, int32_t option,
                                 TSetupWarningsArray& warnings) {
  // One text names the setting both in the exception and in the warning, so the user meets the
  // same section and key in either message.
  const std::u16string key = u"[" + kInternet + u"]." + Key(ZUVKeyProxyCharsetName);
  const std::u16string prefix = u"Parameter " + key;
  // Only the invalid-charset exception starts the fallback; anything else thrown by the check goes
  // straight to the caller.
  try {
    TryCharset(name, prefix, option);
    return name;
  } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
    const std::u16string lead =
        u"Unknown charset \"" + name + u"\" for " + key + u" replaced with ";
    struct Step {
      std::u16string Name;
      std::u16string Warning;
    };
    // Upper-cased like the configured name, so both have the same form when stored and shown.
    const std::u16string system = AsciiUpperCaseU(WidenLatin1(SystemCharset()));
    // The order is the order of preference. Each name travels with its own warning text, since the
    // last step is described in words and not by its charset name.
    const Step steps[] = {{u"UTF-8", lead + u"\"UTF-8\""},
                          {system, lead + u"\"" + system + u"\""},
                          {u"BIN", lead + u"direct binary conversion"}};
    for (const Step& step : steps) {
      // Each step has its own handler, so a refusal moves on to the next candidate and does not
      // end the search.
      try {
        TryCharset(step.Name, prefix, option);
      } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
        continue;
      }
      // Added only once a step has worked, so a replaced charset yields one warning, naming the
      // charset really used.
      AddSetupWarning(warnings, step.Warning);
      return step.Name;
    }
    // The inner handlers have ended by now, so this rethrows the exception for the configured
    // name, not the one from the last step.
    throw;  // even BIN refused: only a test's check can do that
  }
}

}  // namespace

void ReadInternetSection(const TIniFileUTF8& ini, TZUVInternetParams& internet,
                         int32_t converter_option, uint32_t flags, TSetupWarningsArray& warnings) {
  const std::u16string& s = kInternet;
  internet = TZUVInternetParams();
  TZUVProxyType type = ZUV_PROXY_TYPE_NONE;
  // The parsed value counts only when ParseProxyType succeeds; unknown text gives no proxy type
  // and adds no warning.
  internet.ProxyType = ParseProxyType(ReadIniText(ini, s, Key(ZUVKeyProxyType), u"NONE"), type)
                           ? type
                           : ZUV_PROXY_TYPE_NONE;
  internet.ProxyAddress = ReadAddress(ini, s, Key(ZUVKeyProxyAddress));
  // -1 marks a port that is absent or not in 1..65535. It is stored without an error even when a
  // proxy address is set.
  internet.ProxyPort = ReadIniInteger(ini, s, Key(ZUVKeyProxyPort), -1);
  std::u16string charset =
      AsciiUpperCaseU(ReadIniText(ini, s, Key(ZUVKeyProxyCharsetName), u"UTF-8"));
  // A present but empty name skips the check and is stored empty; an absent key arrives here as
  // "UTF-8" and is checked. With the skip flag the name is stored as written, apart from the
  // upper-casing.
  if (!charset.empty() && (flags & ZUV_LOAD_SKIP_PROXY_CHARSET) == 0) {
    charset = CheckProxyCharset(charset, converter_option, warnings);
  }
  internet.ProxyCharsetName = charset;
  internet.RxDelay = ReadIniUInt32(ini, s, Key(ZUVKeyRxDelay), 40);
  // Only an upper limit is needed, because the unsigned read has already turned a negative value
  // into the default of 40. A value of 500 ends as 200.
  if (internet.RxDelay > 200) internet.RxDelay = 200;
  internet.TxDelay = ReadIniUInt32(ini, s, Key(ZUVKeyTxDelay), 60);
  if (internet.TxDelay > 200) internet.TxDelay = 200;
  internet.ConnectTimeout = ReadIniInt(ini, s, Key(ZUVKeyConnectTimeout), -1);
  internet.PreferIPV4 = ReadIniBool(ini, s, Key(ZUVKeyPreferIPV4), true);
  internet.OnlyPrefered = ReadIniBool(ini, s, Key(ZUVKeyOnlyPrefered), false);
  internet.ProxyConnectTimeout = ReadIniInt(ini, s, Key(ZUVKeyProxyConnectTimeout), -1);
  internet.ProxyUsername = ReadIniText(ini, s, Key(ZUVKeyProxyUsername), u"");
  internet.ProxyPassword = ReadIniText(ini, s, Key(ZUVKeyProxyPassword), u"");
  internet.ActivityTimeout = ReadIniInt(ini, s, Key(ZUVKeyActivityTimeout), -1);
}

// Reads only the connection half of [Server]. The backup-file migration relies on the address and
// port stored here, so their form decides whether an old file matches.
void ReadServerConnSection(const TIniFileUTF8& ini, TZUVServerConnParams& server) {
  server = TZUVServerConnParams();
  server.ServerAddress = ReadAddress(ini, kServer, u"ServerAddress");
  server.ServerPort = ReadIniInteger(ini, kServer, u"ServerPort", -1);
  server.Network = ReadIniText(ini, kServer, u"Network", u"");
  server.TxStartGap = ReadIniInt(ini, kServer, u"TxStartGap", 0);
  server.RxAlignEnabled = ReadIniBool(ini, kServer, u"RxAlignEnabled", false);
  server.RxAlignTime = ReadIniInt(ini, kServer, u"RxAlignTime", 600);
  server.RxTxHookScript = ReadIniText(ini, kServer, u"RxTxHookScript", u"");
  server.ConnectOnStart = ReadIniBool(ini, kServer, u"ConnectOnStart", true);
}

// The other half of [Server]. It resets only its own record, so it neither needs nor disturbs what
// ReadServerConnSection stored.
void ReadServerWorkSection(const TIniFileUTF8& ini, TZUVServerWorkParams& server) {
  const std::u16string& s = kServer;
  server = TZUVServerWorkParams();
  server.ServerReconnectCount =
      ClampServerReconnectCount(ReadIniInt(ini, s, u"ServerReconnectCount", 3));
  // The unsigned read comes first: a negative interval becomes 5000 and only then is limited, so
  // the clamp never meets a negative number.
  server.ServerReconnectInterval =
      ClampServerReconnectInterval(ReadIniUInt32(ini, s, u"ServerReconnectInterval", 5000));
  server.PretendAsVersion = ReadIniInt(ini, s, u"PretendAsVersion", 2014004);
  server.VisibleStatus = ParseVisibleStatus(ReadIniText(ini, s, u"VisibleStatus", u"AVAILABLE"));
  // Three states are kept so that "not given" stays distinct from an explicit no; a plain boolean
  // would lose that.
  server.MainServerUseProxy = ReadIniTriState(ini, s, u"MainServerUseProxy");
  server.BackupServerUseProxy = ReadIniTriState(ini, s, u"BackupServerUseProxy");
  TZUVBackupServerMode mode = bsm_YES;
  server.BackupServerMode =
      TryParseBackupServerMode(ReadIniText(ini, s, u"BackupServerMode", u"YES"), mode) ? mode
                                                                                       : bsm_YES;
  server.ForcedBackupServerAddress = ReadAddress(ini, s, u"ForcedBackupServerAddress");
  server.ForcedBackupServerPort = ReadIniInteger(ini, s, u"ForcedBackupServerPort", -1);
  server.ForcedBackupServerNetwork = ReadIniText(ini, s, u"ForcedBackupServerNetwork", u"");
  server.ForcedBackupServerUseProxy = ReadIniTriState(ini, s, u"ForcedBackupServerUseProxy");

  // Also the value kept when the text is refused, though the branch below sets it again in case
  // the parser changed it.
  TZUVProtoListFormat format = fplf_NOLIST;
  // Two values are refused even when the parser accepts their text: fplf_ZUV and fplf_COUNT fall
  // back to no list, just like unknown text.
  if (!TryParseProtoListFormat(ReadIniText(ini, s, u"ProtoListFormat", u"NOLIST"), format) ||
      format == fplf_ZUV || format == fplf_COUNT) {
    format = fplf_NOLIST;
  }
  server.ProtoListFormat = format;
  // Read even when the list format overrules it just below, so the override has to stay after this
  // line.
  server.ProtoSpeakerInfo = ReadIniBool(ini, s, u"ProtoSpeakerInfo", false);
  // The difference lists carry the speaker themselves.
  if (format == fplf_DIFF) server.ProtoSpeakerInfo = false;
  server.ProtoClientVersion = ReadIniBool(ini, s, u"ProtoClientVersion", true);
  server.ProtoMessagesFromServer = ReadIniBool(ini, s, u"ProtoMessagesFromServer", false);
  server.ProtoShortFrames = ReadIniBool(ini, s, u"ProtoShortFrames", false);
  // Options the client always offers, and the two it never does.
  server.ProtoSoundAck = true;
  server.ProtoUTF8 = true;
  server.ProtoTempMuteBlock = true;
  server.ProtoNetChangeInfo = true;
  server.ProtoMoveClient = true;
  server.ProtoExt2000 = false;
  server.ProtoExt4000 = false;

  // Stored without a limit; -1 is the value for an absent or unreadable key.
  server.CheckServerInterval = ReadIniInt(ini, s, u"CheckServerInterval", -1);
  server.InvalidStaticPasswordScript = ReadIniText(ini, s, u"InvalidStaticPasswordScript", u"");
  server.InvalidStaticPasswordGuardTime =
      ClampStaticPasswordGuardTime(ReadIniInt(ini, s, u"InvalidStaticPasswordGuardTime", 20));
  server.Zadrot = ReadIniBool(ini, s, u"Zadrot", false);
  // Text that is not a duration gives 0. The last argument is null because nothing here depends on
  // how the duration was written.
  server.SessionMaxTime =
      ReadDurationSeconds(ReadIniText(ini, s, u"SessionMaxTime", u""), 0, nullptr);
}

void ReadManagerSection(const TIniFileUTF8& ini, TZUVManagerParams& manager) {
  const std::u16string& s = kManager;
  manager = TZUVManagerParams();
  // Kept as written apart from trimming, unlike the server addresses, which ReadAddress
  // normalizes. The default applies only to an absent key; an empty value stays empty.
  manager.ManagerAddress = ReadIniText(ini, s, Key(ZUVKeyManagerAddress), ZUVDefaultManagerAddress);
  manager.ManagerPort = ReadIniInteger(ini, s, Key(ZUVKeyManagerPort), 10025);
  // Holds a valid mode in case of failure, but the expression below tests the parser's result and
  // names its fallback itself.
  TZUVDynamicPasswordMode mode = dpm_YES;
  manager.DynamicPasswordMode =
      TryParseDynamicPasswordMode(ReadIniText(ini, s, Key(ZUVKeyDynamicPasswordMode), u"YES"), mode)
          ? mode
          : dpm_YES;
  manager.Interval = ReadIniUInt32(ini, s, Key(ZUVKeyManagerInterval), 1000);
  manager.Latency = ReadIniInt(ini, s, Key(ZUVKeyManagerLatency), -1);
}

void ReadMessageSection(const TIniFileUTF8& ini, TZUVMessageParams& message) {
  const std::u16string& s = kMessage;
  message = TZUVMessageParams();
  message.PrivateAutoResponse = ReadIniText(ini, s, u"PrivateAutoResponse", u"");
  message.MessageHookScript = ReadIniText(ini, s, u"MessageHookScript", u"");
  message.LoopProtection = ReadIniBool(ini, s, u"LoopProtection", true);
  // Starts as true to match the fallback of 60 seconds: when the text does not parse,
  // ReadDurationSeconds leaves this flag alone.
  bool plain = true;
  message.LoopProtectionTime = ClampLoopProtectionTime(
      ReadDurationSeconds(ReadIniText(ini, s, u"LoopProtectionTime", u"60"), 60, &plain));
  // Describes how the setting was written, not the clamped number, so limiting the time does not
  // change it.
  message.LoopProtectionTimePlainSeconds = plain;
  // The duration is resolved first and limited afterwards, so the fallback of 6 goes through the
  // clamp as well.
  message.LoopDetectionTime = ClampLoopDetectionTime(
      ReadDurationSeconds(ReadIniText(ini, s, u"LoopDetectionTime", u"6"), 6, nullptr));
  message.LoopDetectionCount =
      ClampLoopDetectionCount(ReadIniInt(ini, s, u"LoopDetectionCount", 3));
}

// ---- [System], [Sounds], [Hours], [Informer], [Recorder]

void ReadSystemSection(const TIniFileUTF8& ini, TZUVSystemParameters& system,
                       const std::u16string& first_dir, const std::u16string& base_dir,
                       const std::u16string& config_dir, int32_t converter_option, uint32_t flags) {
  const std::u16string& s = kSystem;
  system = TZUVSystemParameters();
  // The directories come from the caller, not from the file, and must be stored after the reset,
  // which would wipe them.
  system.FirstDir = first_dir;
  system.BaseDir = base_dir;
  system.ConfigDir = config_dir;

  std::u16string charset = AsciiUpperCaseU(ReadIniText(ini, s, u"CharsetName", u""));
  std::u16string source;
  // An empty value is treated like an absent key: both take the system's charset.
  if (charset.empty()) {
    charset = AsciiUpperCaseU(WidenLatin1(SystemCharset()));
    // "C" is the name of the plain POSIX locale and not of a usable charset, so UTF-8 takes its
    // place.
    if (charset == u"C") charset = u"UTF-8";
    // Used only in the check's message, to show whether the refused name came from the environment
    // or from the file.
    source = u"environment variable LANG";
  } else {
    source = u"parameter [" + s + u"].CharsetName";
  }
  // A refusal leaves the function here with the record only partly filled. LoadConfig tolerates
  // this because it reads into a local record and drops it.
  if ((flags & ZUV_LOAD_SKIP_SYSTEM_CHARSET) == 0) TryCharset(charset, source, converter_option);
  system.CharsetName = charset;

  // Paths are stored as written; nothing in this reader resolves them or tests whether they exist.
  system.WriteDir = ReadIniText(ini, s, u"WriteDir", u"");
  system.TempDir = ReadIniText(ini, s, u"TempDir", u"");
  system.LogFile = ReadIniText(ini, s, u"LogFile", u"");
  system.PidFile = ReadIniText(ini, s, u"PidFile", u"");
  system.LogKeepalive = ReadIniBool(ini, s, u"LogKeepalive", false);
  system.LogSilentBlocks = ReadIniBool(ini, s, u"LogSilentBlocks", false);
  system.LogSkippedBlocks = ReadIniBool(ini, s, u"LogSkippedBlocks", false);
  system.LogGotEmptyBuffer = ReadIniBool(ini, s, u"LogGotEmptyBuffer", false);
  system.LogControlSound = ReadIniBool(ini, s, u"LogControlSound", true);
  system.LogControlSound = ReadIniBool(ini, s, u"LogControlSound", system.LogControlSound);
  system.LogExternalSound = ReadIniBool(ini, s, u"LogExternalSound", true);
  TZUVClientListShowMode show = clsm_NUMBER;
  // Unknown text silently gives the numeric form; no warning list is passed to this reader.
  system.LogClientList =
      TryParseClientListShowMode(ReadIniText(ini, s, u"LogClientList", u"NUMBER"), show)
          ? show
          : clsm_NUMBER;
  // The separator is given twice: as text for an absent key and as a character for text that
  // ParseDelimiterChar cannot use.
  system.LogClientListDelimiter =
      ParseDelimiterChar(ReadIniText(ini, s, u"LogClientListDelimiter", u";"), u';');
  system.LogRxDelimiter = ParseDelimiterChar(ReadIniText(ini, s, u"LogRxDelimiter", u";"), u';');
  system.LogRxLong = ReadIniBool(ini, s, u"LogRxLong", true);
  system.LogCarrier = ReadIniBool(ini, s, u"LogCarrier", true);
  system.LogRx = ReadIniBool(ini, s, u"LogRx", true);
  system.LogRxWaitsPlayStop = ReadIniBool(ini, s, u"LogRxWaitsPlayStop", false);
  system.LogTx = ReadIniBool(ini, s, u"LogTx", true);
  system.LogTxWaitsSoundEnded = ReadIniBool(ini, s, u"LogTxWaitsSoundEnded", false);
  system.LogTxSentFullFrame = ReadIniBool(ini, s, u"LogTxSentFullFrame", false);
  system.LogTxSoundEnded = ReadIniBool(ini, s, u"LogTxSoundEnded", false);
  system.LogTxDataWritten = ReadIniBool(ini, s, u"LogTxDataWritten", false);
  system.LogTiming = ReadIniBool(ini, s, u"LogTiming", false);
  system.LogBackupServerMode = ReadIniBool(ini, s, u"LogBackupServerMode", true);
  system.LogCheckServer = ReadIniBool(ini, s, u"LogCheckServer", true);
  system.LogRecorder = ReadIniBool(ini, s, u"LogRecorder", true);
  system.LogDtmfTones = ReadIniBool(ini, s, u"LogDtmfTones", true);
  system.LogDtmfCommands = ReadIniBool(ini, s, u"LogDtmfCommands", true);
  system.LogAudioErrors = ReadIniBool(ini, s, u"LogAudioErrors", true);
  system.AudioFilesConvert = ReadIniBool(ini, s, u"AudioFilesConvert", true);
  // Read without trimming, so blanks in a file name survive. The default is for an absent key
  // only; a key with nothing after it gives an empty name.
  system.BackupServersFileName =
      ReadIniTextRaw(ini, s, u"BackupServersFileName", u"backupserver1.dat");
  system.DynamicPasswordFileName =
      ReadIniTextRaw(ini, s, u"DynamicPasswordFileName", u"dynpass1.dat");
  system.LogPtt = ReadIniBool(ini, s, u"LogPtt", false);
  system.LogReaderSound = ReadIniBool(ini, s, u"LogReaderSound", false);
  system.LogReaderEof = ReadIniBool(ini, s, u"LogReaderEof", false);
  system.LogPlayedSound = ReadIniBool(ini, s, u"LogPlayedSound", false);
  system.LogExec = ReadIniBool(ini, s, u"LogExec", true);
  system.LogHpf = ReadIniBool(ini, s, u"LogHpf", false);
  system.LogReopenLog = ReadIniBool(ini, s, u"LogReopenLog", true);
  TZUVReopenLogSignal signal = rls_SIGUSR1;
  // The same pattern as the other named values: the parsed signal on success, SIGUSR1 for unknown
  // text.
  system.ReopenLogSignal =
      ParseReopenLogSignal(ReadIniText(ini, s, Key(ZUVKeyReopenLogSignal), u"SIGUSR1"), signal)
          ? signal
          : rls_SIGUSR1;
  system.GuardTimeFileName = ReadIniTextRaw(ini, s, u"GuardTimeFileName", u"guardtime.dat");
  system.LogCache = ReadIniBool(ini, s, u"LogCache", false);
  system.LogListener = ReadIniBool(ini, s, u"LogListener", true);
  system.LogChannelCommands = ReadIniBool(ini, s, Key(ZUVKeyLogChannelCommands), false);
  system.LogReconnectPause = ReadIniBool(ini, s, u"LogReconnectPause", true);
  system.LogReinitAudioEngine = ReadIniBool(ini, s, u"LogReinitAudioEngine", false);
  system.LogAudioStreamStartStop = ReadIniBool(ini, s, u"LogAudioStreamStartStop", false);
  system.LogAudioDeviceLatency = ReadIniBool(ini, s, u"LogAudioDeviceLatency", false);
  system.LogAudioDetectorTime = ReadIniBool(ini, s, u"LogAudioDetectorTime", false);
}

void ReadSoundsSection(const TIniFileUTF8& ini, TZUVSoundsParams& sounds) {
  // Pairs the file key and the switch key of one sound, so that a single loop can read both.
  struct Row {
    const char16_t* File;
    const char16_t* Enable;
  };
  // By TZUVServiceSound.
  static constexpr Row kRows[] = {
      {u"SoundCourtesy", u"EnableCourtesy"},
      {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet"},
      {u"SoundRoger", u"EnableRoger"},
      {u"SoundNoConnection", u"EnableNoConnection"},
      {u"SoundReject", u"EnableReject"},
      {u"SoundConnect", u"EnableConnect"},
      {u"SoundError", u"EnableError"},
      {u"SoundRadioBOT", u"EnableRadioBOT"},
      {u"SoundServerBOT", u"EnableServerBOT"},
      {u"SoundServerEOT", u"EnableServerEOT"},
      {u"SoundDisconnect", u"EnableDisconnect"},
  };
  // Catches a row that is missing or too many, but not a swapped one. The row's position is the
  // enum value used as the array index, so the order must be kept by hand.
  static_assert(std::size(kRows) == TZUVEnumCount<TZUVServiceSound>::Value);
  const std::u16string& s = kSounds;
  sounds = TZUVSoundsParams();
  sounds.SoundsDir = ReadIniText(ini, s, u"SoundsDir", u"");
  for (size_t i = 0; i < std::size(kRows); ++i) {
    sounds.SoundFileNames[i] = ReadIniText(ini, s, kRows[i].File, u"");
    // The switch's default is whatever the fresh record holds for that sound, so the on or off
    // defaults live in TZUVSoundsParams and not in this table.
    sounds.SoundEnabled[i] = ReadIniBool(ini, s, kRows[i].Enable, sounds.SoundEnabled[i]);
  }
  // Runs after the loop because it needs both sounds complete. With SoundCourtesy=a.wav, no
  // SoundCourtesyEmptyNet and both switches on, the empty-net sound also becomes a.wav. With
  // either switch off, its name stays empty.
  if (sounds.SoundFileNames[csnd_CourtesyEmptyNet].empty() && sounds.SoundEnabled[csnd_Courtesy] &&
      sounds.SoundEnabled[csnd_CourtesyEmptyNet]) {
    sounds.SoundFileNames[csnd_CourtesyEmptyNet] = sounds.SoundFileNames[csnd_Courtesy];
  }
  sounds.ConnectSoundCfgEnabled = ReadIniBool(ini, s, u"ConnectSoundCfgEnabled", false);
  // The default is passed twice, for an absent key and for an empty value, so this name always
  // falls back to connsounds.cfg.
  sounds.ConnectSoundCfgFileName =
      ini.ReadStringEx(s, u"ConnectSoundCfgFileName", u"connsounds.cfg", u"connsounds.cfg");
  sounds.ConnectSoundSupremacy = ReadIniBool(ini, s, u"ConnectSoundSupremacy", true);
  sounds.ConnectSoundExtEnabled = ReadIniBool(ini, s, u"ConnectSoundExtEnabled", false);
  sounds.ConnectSoundExtScript = ReadIniText(ini, s, u"ConnectSoundExtScript", u"");
  sounds.ConnectSoundExtDir = ReadIniText(ini, s, u"ConnectSoundExtDir", u"");
  sounds.RogerSoundCfgEnabled = ReadIniBool(ini, s, u"RogerSoundCfgEnabled", false);
  // Here an empty value stays empty; only an absent key gives the default name.
  sounds.RogerSoundCfgFileName = ReadIniText(ini, s, u"RogerSoundCfgFileName", u"rogersounds.cfg");
  sounds.ReaderGainK = ReadIniFloat(ini, s, u"ReaderGainK", 1.0f);
}

void ReadHoursSection(const TIniFileUTF8& ini, TZUVHoursParams& hours) {
  const std::u16string& s = kHours;
  hours = TZUVHoursParams();
  hours.Dir = ReadIniText(ini, s, u"Dir", u"");
  hours.Enabled = ReadIniBool(ini, s, u"Enabled", false);
  hours.Correction = ReadIniInt(ini, s, u"Correction", 0);
  // Kept as raw text: it is neither trimmed nor parsed here, so a malformed interval passes this
  // reader unnoticed.
  hours.Interval = ReadIniTextRaw(ini, s, u"Interval", u"60");
  // A value that cannot be stored marks the absent key apart from an empty one.
  const std::u16string guard = ini.ReadStringEx(s, u"GuardTime", u"\x01", u"");
  int32_t seconds = 0;
  // Three outcomes: no key gives the ABSENT marker, "30" gives 30, and "abc" gives the INVALID
  // marker. The absent test comes first because the marker text would otherwise be taken for a
  // malformed number.
  if (guard == u"\x01") {
    hours.GuardTime = ZUV_HOURS_GUARD_TIME_ABSENT;
  } else if (TryParseIntW(guard, seconds)) {
    hours.GuardTime = seconds;
  } else {
    hours.GuardTime = ZUV_HOURS_GUARD_TIME_INVALID;
  }
  hours.Debug = ReadIniBool(ini, s, u"Debug", false);
  hours.ExtEnabled = ReadIniBool(ini, s, u"ExtEnabled", false);
  hours.ExtScript = ReadIniText(ini, s, u"ExtScript", u"");
  hours.ExtDir = ReadIniText(ini, s, u"ExtDir", u"");
  hours.ExtTempDir = ReadIniText(ini, s, u"ExtTempDir", u"");
  // Kept as 1, 0 or -1, so "not given" is still visible to whoever uses the setting.
  hours.ExtKeepEnabled = ReadIniBoolRaw(ini, s, u"ExtKeepEnabled");
  hours.ExtKeepTime = ReadIniInt(ini, s, u"ExtKeepTime", -1);
  // Passed separately because a time range fills several fields from one key; it resets the range
  // before reading it.
  ReadTimeRangeKey(ini, s, u"TimeRange", hours.TimeRange);
}

// The three switches are read as raw booleans and the intervals default to -1, so "not given"
// remains distinct from an explicit no or zero.
void ReadInformerSection(const TIniFileUTF8& ini, TZUVInformerCfgParams& informer) {
  const std::u16string& s = kInformer;
  SetInformerCfgDefaults(informer);
  informer.Enabled = ReadIniBoolRaw(ini, s, u"Enabled");
  informer.Interval = ReadIniInt(ini, s, u"Interval", -1);
  // A relative default, stored unresolved. An empty value replaces it with an empty path, since
  // only an absent key selects the default.
  informer.Dir = ReadIniText(ini, s, u"Dir", u"informer");
  TZUVCLIInformerMode mode = infm_Sequence;
  informer.Mode =
      TryParseInformerMode(ReadIniText(ini, s, u"Mode", u"SEQUENCE"), mode) ? mode : infm_Sequence;
  informer.SilenceEnabled = ReadIniBoolRaw(ini, s, u"SilenceEnabled");
  informer.SilenceInterval = ReadIniInt(ini, s, u"SilenceInterval", -1);
  informer.SilenceTime = ReadIniInt(ini, s, u"SilenceTime", -1);
  informer.ExtEnabled = ReadIniBoolRaw(ini, s, u"ExtEnabled");
  informer.ExtScript = ReadIniText(ini, s, u"ExtScript", u"");
  informer.ExtDir = ReadIniText(ini, s, u"ExtDir", u"");
  informer.ExtTempDir = ReadIniText(ini, s, u"ExtTempDir", u"");
  ReadTimeRangeKey(ini, s, u"TimeRange", informer.TimeRange);
}

// Does not reset the record: fields without a read here keep what SetRecorderCfgDefaults gave
// them, so that call must come first.
void ReadRecorderSection(const TIniFileUTF8& ini, TZUVWriterCfgParams& recorder) {
  const std::u16string& s = kRecorder;
  recorder.Enabled = ReadIniBool(ini, s, u"Enabled", false);
  recorder.Dir = ReadIniText(ini, s, u"Dir", u"recorder");
  // The conversion returns a direction directly, so unlike the two settings below it has no
  // success flag to test here.
  recorder.Direction = RecorderDirectionFromText(ReadIniText(ini, s, u"Direction", u"BOTH"));
  TZUVWriterFileNameFormat format = fwff_LONG;
  recorder.FileNameFormat =
      TryParseFileNameFormat(ReadIniText(ini, s, u"FileNameFormat", u"LONG"), format) ? format
                                                                                      : fwff_LONG;
  TZUVWriterSubdirMode subdirs = fwsm_YYYY_MM_DD;
  // An absent key goes through the parser as "Y/M/D" like text from the file; the named constant
  // is used only when parsing fails.
  recorder.SubdirMode =
      TryParseWriterSubdirMode(ReadIniText(ini, s, u"SubdirMode", u"Y/M/D"), subdirs)
          ? subdirs
          : fwsm_YYYY_MM_DD;
  recorder.Script = ReadIniText(ini, s, u"Script", u"");
  // An absent or non-numeric value becomes 3600 and is then limited like any other.
  recorder.MaxRecordTime = ClampMaxRecordTime(ReadIniInt(ini, s, u"MaxRecordTime", 3600));
}

void ReadTimeRangeKey(const TIniFileUTF8& ini, const std::u16string& section,
                      const std::u16string& key, TZUVTimeRange& range) {
  // Reset first, so each early return below leaves the range at its defaults and a faulty value
  // cannot leave half a range behind.
  range = TZUVTimeRange();
  const std::u16string value = ReadIniText(ini, section, key, u"");
  std::u16string packed;
  packed.reserve(value.size());
  for (char16_t c : value) {
    // Blanks, control characters and colons are dropped wherever they stand, so "08:30 - 17:00"
    // and "0830-1700" both pack to "0830-1700", giving 830 and 1700.
    if (c <= u' ' || c == u':') continue;
    // One foreign character rejects the whole value instead of being skipped, so a typing error
    // cannot turn into a different time.
    if ((c < u'0' || c > u'9') && c != u'-') return;
    packed += c;
  }
  // Splits at the first dash. A second one, as in "0800-1200-1300", ends up in the stop part,
  // where the digit test refuses it.
  const size_t dash = packed.find(u'-');
  if (dash == std::u16string::npos) return;
  int32_t start = 0;
  int32_t stop = 0;
  // Both ends are parsed into locals and must both be valid; "-1700" fails because its start is
  // empty.
  if (!ParseHhmm(packed.substr(0, dash), start) || !ParseHhmm(packed.substr(dash + 1), stop)) {
    return;
  }
  range.Enabled = true;
  // The two ends are not compared, so a range such as 2200 to 600, with its start after its stop,
  // is stored as given.
  range.Start = start;
  range.Stop = stop;
}
