// Writes a whole settings record as text, one "Section.Field=value" line
// per field in the record's order, so that a comparison with an expected
// text names the field that differs. Texts are quoted (UTF-8, control
// characters and '"' and '\' escaped as \xHH), floats in their shortest
// form, characters as U+XXXX, enumerations by their value names. The
// machine-dependent IPv6 flag of [Command] is left out.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace setupdump {

// The methods for single values turn a value into text and hand it to Line, which appends it to
// out. Agc and Hpf split a parameter group into several such calls. The order of calls is the
// order of the lines, so the caller decides the layout.
class TDump {
 public:
  // The quotes make an empty text and leading or trailing blanks visible in a comparison. An empty
  // value gives Field="" and a value of one blank gives Field=" ".
  void Text(const char* name, const std::u16string& v) {
    std::string q = "\"";
    // The loop variable must be unsigned: with a signed char the bytes of non-ASCII letters would
    // be negative, pass the test for values below 32 and be escaped. As it stands, the two bytes
    // C3 A9 of an accented e are copied as they are.
    for (unsigned char c : UnicodeToUtf8Iconv(v)) {
      // Escaping a line feed as \x0A keeps a value on one line, which the format of one line per
      // field depends on. The backslash is escaped as \x5C so that a text containing the
      // characters \x0A cannot be mistaken for a real line feed, and a quote becomes \x22 so that
      // it cannot look like the end of the value.
      if (c < 32 || c == '"' || c == '\\') {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        q += buf;
      } else {
        q += static_cast<char>(c);
      }
    }
    Line(name, q + "\"");
  }
  // The 64-bit parameter takes narrower integers without loss, and small integer types print as
  // numbers, not as characters.
  void Int(const char* name, int64_t v) { Line(name, std::to_string(v)); }
  void Bool(const char* name, bool v) { Line(name, v ? "true" : "false"); }
  // The parameter stays a float on purpose: the shortest form is chosen for the type given, so
  // 0.1f prints as 0.1. Widened to double, the same value would print a long tail of digits.
  void Float(const char* name, float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // std::to_chars writes no terminating zero, so the string is built from the range up to r.ptr
    // and not from buf alone. The output does not depend on the locale, which keeps the decimal
    // point the same on every machine.
    Line(name, std::string(buf, r.ptr));
  }
  // A delimiter may be a blank or a control character, which a code makes visible: a tab gives
  // U+0009 and a vertical bar U+007C. One UTF-16 unit needs at most four hexadecimal digits.
  void Char(const char* name, char16_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(v));
    Line(name, buf);
  }
  // N is deduced from the table, so the bounds check follows the table when names are added. The
  // value is used as the index, so the names must stand in the numeric order of the enumeration. A
  // value outside the table is written with a question mark: 3 against three names gives ?3, and
  // -1 gives ?-1.
  template <size_t N>
  void Enum(const char* name, int64_t v, const char* const (&names)[N]) {
    Line(name, v >= 0 && static_cast<size_t>(v) < N ? names[v] : "?" + std::to_string(v));
  }
  // Gives, for example, "on 8-20". The limits are written for a disabled range too, so a
  // difference in them shows even while the range is off.
  void Range(const char* name, const TZUVTimeRange& r) {
    Line(name, std::string(r.Enabled ? "on " : "off ") + std::to_string(r.Start) + "-" +
                   std::to_string(r.Stop));
  }
  // The prefix holds the section and the direction, so one method serves both: "Audio.In" gives
  // Audio.InAGCEnabled and "Audio.Out" gives Audio.OutAGCEnabled. The joined name is a temporary
  // that lives until the call ends, which is enough because Line copies it into out.
  void Agc(const std::string& prefix, const TAgcParams& a) {
    // Written as a number, unlike the flag in Hpf. A value of 2 would stay distinct from 1,
    // whereas Bool would print both as true.
    Int((prefix + "AGCEnabled").c_str(), a.Enabled);
    Int((prefix + "AGCLevel").c_str(), a.Level);
    Float((prefix + "AGCMaxGain").c_str(), a.MaxGain);
    Int((prefix + "AGCMode").c_str(), a.Mode);
    Int((prefix + "AGCTimeConst").c_str(), a.TimeConst);
    Float((prefix + "AGCThreshold").c_str(), a.Threshold);
  }
  void Hpf(const std::string& prefix, const THpfParams& h) {
    Bool((prefix + "HpfEnabled").c_str(), h.Enabled);
    Int((prefix + "HpfFreq").c_str(), h.Freq);
    Int((prefix + "HpfOrder").c_str(), h.Order);
    Float((prefix + "HpfGainK").c_str(), h.GainK);
  }
  // The finished text grows here and is read directly by DumpSetup. Use a new object for each
  // dump, as nothing empties this string.
  std::string out;

 private:
  // Nothing is escaped at this point, so a value must arrive free of line feeds. Text takes care
  // of this for strings; the other methods pass digits, fixed words or names.
  void Line(const char* name, const std::string& value) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
};

// Expected texts depend on the exact names and on the order of the calls, so moving or renaming a
// line here changes every dump compared with them. A field added to the record is not compared
// until it gets a line of its own. The function is inline so that several source files can include
// the header without a duplicate definition.
inline std::string DumpSetup(const TZUVSetupData& d) {
  // The tables below are indexed by the value of the enumeration. If an enumerator is inserted in
  // the middle, its name must go to the same place in the table, or the later values would print
  // under the wrong names.
  static const char* const kClientType[] = {"clt_CROSSLINK", "clt_GATEWAY", "clt_PC"};
  static const char* const kQuality[] = {"acq_NO", "acq_LOW", "acq_MEDIUM", "acq_HIGH",
                                         "acq_SUPER"};
  static const char* const kProxy[] = {"ZUV_PROXY_TYPE_NONE", "ZUV_PROXY_TYPE_SYSTEM",
                                       "ZUV_PROXY_TYPE_HTTP", "ZUV_PROXY_TYPE_SOCKS4",
                                       "ZUV_PROXY_TYPE_SOCKS5"};
  // Zero does not mean the same in similar tables: here it is dpm_NO, but in kBsm it is bsm_YES.
  static const char* const kDpm[] = {"dpm_NO", "dpm_SOFT", "dpm_YES"};
  static const char* const kVisible[] = {"vs_Available", "vs_NotAvailable", "vs_Absent"};
  static const char* const kBsm[] = {"bsm_YES", "bsm_NO", "bsm_FORCED"};
  static const char* const kList[] = {"fplf_ZUV", "fplf_NOLIST", "fplf_COUNT", "fplf_DIFF"};
  static const char* const kShow[] = {"clsm_NONE", "clsm_NUMBER", "clsm_FULL", "clsm_ID"};
  static const char* const kSignal[] = {"rls_SIGUSR1", "rls_SIGUSR2"};
  static const char* const kInformer[] = {"infm_Sequence", "infm_Random"};
  static const char* const kDirection[] = {"frd_BOTH", "frd_SERVER", "frd_RADIO"};
  static const char* const kFileFormat[] = {"fwff_LONG", "fwff_SHORT"};
  static const char* const kSubdir[] = {"fwsm_NONE", "fwsm_YYYY_MM_DD", "fwsm_YYYYMM_DD",
                                        "fwsm_YYYYMMDD", "fwsm_YYYY_MMDD"};
  // The index is the enumeration value and not the IP version: 0 prints ipver_46, 1 prints ipver_4
  // and 2 prints ipver_6.
  static const char* const kIPVersion[] = {"ipver_46", "ipver_4", "ipver_6"};
  // These are parts of field names and not enumerators. The same eleven entries serve for the file
  // names and for the enable flags of the sounds, so their order must match both arrays.
  static const char* const kSounds[] = {
      "Courtesy", "CourtesyEmptyNet", "Roger",     "NoConnection", "Reject",    "Connect",
      "Error",    "RadioBOT",         "ServerBOT", "ServerEOT",    "Disconnect"};
  TDump w;

  // The part before the dot is the name of the member of the settings record. It is needed because
  // sections share field names: CharsetName, for instance, appears in both Auth and System.
  const TZUVAccount& a = d.Auth;
  w.Text("Auth.Callsign", a.Callsign);
  w.Text("Auth.OperatorName", a.OperatorName);
  w.Text("Auth.EMailAddress", a.EMailAddress);
  w.Text("Auth.City", a.City);
  w.Text("Auth.CityPart", a.CityPart);
  w.Text("Auth.Country", a.Country);
  w.Text("Auth.Password", a.Password);
  w.Text("Auth.DynamicPassword", a.DynamicPassword);
  w.Text("Auth.Description", a.Description);
  w.Text("Auth.BandChannel", a.BandChannel);
  w.Text("Auth.CharsetName", a.CharsetName);
  // Enum takes a plain integer, so the enumeration converts implicitly. An enum class would need a
  // cast here.
  w.Enum("Auth.ClientType", a.ClientType, kClientType);
  w.Text("Auth.Spare", a.Spare);

  const TZUVCfgAudioParams& au = d.Audio;
  w.Int("Audio.ThreadPriority", au.ThreadPriority);
  w.Text("Audio.InDevice", au.InDevice);
  w.Int("Audio.InSampleRate", au.InSampleRate);
  w.Enum("Audio.InQuality", au.InQuality, kQuality);
  w.Int("Audio.InFactor", au.InFactor);
  w.Float("Audio.InGainK", au.InGainK);
  w.Int("Audio.InMaxTime", au.InMaxTime);
  w.Int("Audio.InPreCapturedTime", au.InPreCapturedTime);
  w.Bool("Audio.InCaptureAfterApproval", au.InCaptureAfterApproval);
  // The gain control and filter groups are written where they stand between the other input
  // fields. Their six and four lines carry the "In" prefix, and the output side repeats them
  // further down with "Out".
  w.Agc("Audio.In", au.InAgc);
  w.Hpf("Audio.In", au.InHpf);
  w.Bool("Audio.InDtmfEnabled", au.InDtmfEnabled);
  w.Int("Audio.InDtmfSilenceThreshold", au.InDtmfSilenceThreshold);
  w.Int("Audio.InDtmfQualityThreshold", au.InDtmfQualityThreshold);
  w.Int("Audio.InDtmfFactor", au.InDtmfFactor);
  w.Int("Audio.InDeviceLatency", au.InDeviceLatency);
  w.Text("Audio.OutDevice", au.OutDevice);
  w.Int("Audio.OutSampleRate", au.OutSampleRate);
  w.Enum("Audio.OutQuality", au.OutQuality, kQuality);
  w.Int("Audio.OutFactor", au.OutFactor);
  w.Float("Audio.OutGainK", au.OutGainK);
  w.Agc("Audio.Out", au.OutAgc);
  w.Hpf("Audio.Out", au.OutHpf);
  w.Int("Audio.OutBufferLimitTime", au.OutBufferLimitTime);
  w.Int("Audio.OutDeviceLatency", au.OutDeviceLatency);
  w.Int("Audio.OutDelayConst", au.OutDelayConst);
  w.Text("Audio.AudioDeadScript", au.AudioDeadScript);
  w.Int("Audio.AudioDeadTimeout", au.AudioDeadTimeout);
  w.Int("Audio.AudioDeadInterval", au.AudioDeadInterval);
  w.Text("Audio.AudioNotFoundScript", au.AudioNotFoundScript);
  w.Int("Audio.AudioNotFoundGuardTime", au.AudioNotFoundGuardTime);
  w.Bool("Audio.GsmPassMode", au.GsmPassMode);
  w.Bool("Audio.ReinitAudioEngine", au.ReinitAudioEngine);

  const TZUVCfgRadioParams& r = d.Radio;
  w.Text("Radio.PTT", r.PTT);
  w.Text("Radio.COS", r.COS);
  w.Text("Radio.LIGHT", r.LIGHT);
  w.Text("Radio.STATIC", r.STATIC);
  w.Text("Radio.CONNECT", r.CONNECT);
  w.Bool("Radio.PttEnabled", r.PttEnabled);
  w.Bool("Radio.CosEnabled", r.CosEnabled);
  w.Bool("Radio.ResetCosDetectorOnTxReject", r.ResetCosDetectorOnTxReject);
  w.Int("Radio.ResetCosDetectorOnTxRejectDelay", r.ResetCosDetectorOnTxRejectDelay);
  w.Int("Radio.CTCSSWakeTime", r.CTCSSWakeTime);
  w.Int("Radio.CarrierCatchTime", r.CarrierCatchTime);
  w.Int("Radio.CarrierLostTime", r.CarrierLostTime);
  w.Int("Radio.InitCarrierProtectTime", r.InitCarrierProtectTime);
  w.Int("Radio.CourtesyDelay", r.CourtesyDelay);
  w.Int("Radio.SquelchSettlingTime", r.SquelchSettlingTime);
  w.Text("Radio.DtmfCommands", r.DtmfCommands);
  w.Int("Radio.DtmfTimeout", r.DtmfTimeout);
  w.Int("Radio.DtmfCommandReconnectInterval", r.DtmfCommandReconnectInterval);
  w.Int("Radio.SkipShortTime", r.SkipShortTime);
  w.Text("Radio.IdNoSoundListFileName", r.IdNoSoundListFileName);
  w.Bool("Radio.RxCarrierDetection", r.RxCarrierDetection);

  const TZUVInternetParams& in = d.Internet;
  // The names come from kProxy, so a type of 2 prints as ZUV_PROXY_TYPE_HTTP and a type of 5 would
  // print as ?5.
  w.Enum("Internet.ProxyType", in.ProxyType, kProxy);
  w.Text("Internet.ProxyAddress", in.ProxyAddress);
  w.Int("Internet.ProxyPort", in.ProxyPort);
  w.Text("Internet.ProxyCharsetName", in.ProxyCharsetName);
  w.Int("Internet.RxDelay", in.RxDelay);
  w.Int("Internet.TxDelay", in.TxDelay);
  w.Int("Internet.ConnectTimeout", in.ConnectTimeout);
  w.Bool("Internet.PreferIPV4", in.PreferIPV4);
  w.Bool("Internet.OnlyPrefered", in.OnlyPrefered);
  w.Int("Internet.ProxyConnectTimeout", in.ProxyConnectTimeout);
  w.Text("Internet.ProxyUsername", in.ProxyUsername);
  w.Text("Internet.ProxyPassword", in.ProxyPassword);
  w.Int("Internet.ActivityTimeout", in.ActivityTimeout);

  const TZUVManagerParams& m = d.Manager;
  w.Text("Manager.ManagerAddress", m.ManagerAddress);
  w.Int("Manager.ManagerPort", m.ManagerPort);
  w.Enum("Manager.DynamicPasswordMode", m.DynamicPasswordMode, kDpm);
  w.Int("Manager.Interval", m.Interval);
  w.Int("Manager.Latency", m.Latency);

  const TZUVServerWorkParams& sw = d.ServerWork;
  w.Int("ServerWork.ServerReconnectCount", sw.ServerReconnectCount);
  w.Int("ServerWork.ServerReconnectInterval", sw.ServerReconnectInterval);
  w.Int("ServerWork.PretendAsVersion", sw.PretendAsVersion);
  w.Enum("ServerWork.VisibleStatus", sw.VisibleStatus, kVisible);
  // The three UseProxy fields of this section are written as numbers, so values beyond 0 and 1
  // stay distinguishable in the dump.
  w.Int("ServerWork.MainServerUseProxy", sw.MainServerUseProxy);
  w.Int("ServerWork.BackupServerUseProxy", sw.BackupServerUseProxy);
  w.Enum("ServerWork.BackupServerMode", sw.BackupServerMode, kBsm);
  w.Text("ServerWork.ForcedBackupServerAddress", sw.ForcedBackupServerAddress);
  w.Int("ServerWork.ForcedBackupServerPort", sw.ForcedBackupServerPort);
  w.Text("ServerWork.ForcedBackupServerNetwork", sw.ForcedBackupServerNetwork);
  w.Int("ServerWork.ForcedBackupServerUseProxy", sw.ForcedBackupServerUseProxy);
  w.Enum("ServerWork.ProtoListFormat", sw.ProtoListFormat, kList);
  w.Bool("ServerWork.ProtoSoundAck", sw.ProtoSoundAck);
  w.Bool("ServerWork.ProtoUTF8", sw.ProtoUTF8);
  w.Bool("ServerWork.ProtoShortFrames", sw.ProtoShortFrames);
  w.Bool("ServerWork.ProtoMessagesFromServer", sw.ProtoMessagesFromServer);
  w.Bool("ServerWork.ProtoSpeakerInfo", sw.ProtoSpeakerInfo);
  w.Bool("ServerWork.ProtoTempMuteBlock", sw.ProtoTempMuteBlock);
  w.Bool("ServerWork.ProtoNetChangeInfo", sw.ProtoNetChangeInfo);
  w.Bool("ServerWork.ProtoMoveClient", sw.ProtoMoveClient);
  w.Bool("ServerWork.ProtoExt2000", sw.ProtoExt2000);
  w.Bool("ServerWork.ProtoExt4000", sw.ProtoExt4000);
  w.Bool("ServerWork.ProtoClientVersion", sw.ProtoClientVersion);
  w.Int("ServerWork.CheckServerInterval", sw.CheckServerInterval);
  w.Text("ServerWork.InvalidStaticPasswordScript", sw.InvalidStaticPasswordScript);
  w.Int("ServerWork.InvalidStaticPasswordGuardTime", sw.InvalidStaticPasswordGuardTime);
  w.Bool("ServerWork.Zadrot", sw.Zadrot);
  w.Int("ServerWork.SessionMaxTime", sw.SessionMaxTime);

  const TZUVServerConnParams& sc = d.ServerConn;
  w.Text("ServerConn.ServerAddress", sc.ServerAddress);
  w.Int("ServerConn.ServerPort", sc.ServerPort);
  w.Text("ServerConn.Network", sc.Network);
  w.Int("ServerConn.TxStartGap", sc.TxStartGap);
  w.Bool("ServerConn.RxAlignEnabled", sc.RxAlignEnabled);
  w.Int("ServerConn.RxAlignTime", sc.RxAlignTime);
  w.Text("ServerConn.RxTxHookScript", sc.RxTxHookScript);
  w.Bool("ServerConn.ConnectOnStart", sc.ConnectOnStart);

  const TZUVMessageParams& ms = d.Message;
  w.Text("Message.PrivateAutoResponse", ms.PrivateAutoResponse);
  w.Text("Message.MessageHookScript", ms.MessageHookScript);
  w.Bool("Message.LoopProtection", ms.LoopProtection);
  w.Int("Message.LoopProtectionTime", ms.LoopProtectionTime);
  w.Bool("Message.LoopProtectionTimePlainSeconds", ms.LoopProtectionTimePlainSeconds);
  w.Int("Message.LoopDetectionTime", ms.LoopDetectionTime);
  w.Int("Message.LoopDetectionCount", ms.LoopDetectionCount);

  const TZUVSystemParameters& s = d.System;
  // Directories and file names are quoted texts like any other, so a backslash in a path appears
  // as \x5C, and an expected text must be written the same way.
  w.Text("System.FirstDir", s.FirstDir);
  w.Text("System.BaseDir", s.BaseDir);
  w.Text("System.ConfigDir", s.ConfigDir);
  w.Text("System.TempDir", s.TempDir);
  w.Text("System.CharsetName", s.CharsetName);
  w.Text("System.WriteDir", s.WriteDir);
  w.Text("System.LogFile", s.LogFile);
  w.Text("System.PidFile", s.PidFile);
  w.Text("System.BackupServersFileName", s.BackupServersFileName);
  w.Text("System.DynamicPasswordFileName", s.DynamicPasswordFileName);
  w.Text("System.GuardTimeFileName", s.GuardTimeFileName);
  w.Bool("System.LogKeepalive", s.LogKeepalive);
  w.Bool("System.LogSilentBlocks", s.LogSilentBlocks);
  w.Bool("System.LogSkippedBlocks", s.LogSkippedBlocks);
  w.Bool("System.LogGotEmptyBuffer", s.LogGotEmptyBuffer);
  w.Bool("System.LogControlSound", s.LogControlSound);
  w.Bool("System.LogExternalSound", s.LogExternalSound);
  w.Bool("System.LogRxLong", s.LogRxLong);
  w.Bool("System.LogCarrier", s.LogCarrier);
  w.Bool("System.LogRx", s.LogRx);
  w.Bool("System.LogRxWaitsPlayStop", s.LogRxWaitsPlayStop);
  w.Bool("System.LogTx", s.LogTx);
  w.Bool("System.LogTxWaitsSoundEnded", s.LogTxWaitsSoundEnded);
  w.Bool("System.LogTxSentFullFrame", s.LogTxSentFullFrame);
  w.Bool("System.LogTxSoundEnded", s.LogTxSoundEnded);
  w.Bool("System.LogTxDataWritten", s.LogTxDataWritten);
  w.Bool("System.LogTiming", s.LogTiming);
  w.Bool("System.LogBackupServerMode", s.LogBackupServerMode);
  w.Bool("System.LogCheckServer", s.LogCheckServer);
  w.Bool("System.LogRecorder", s.LogRecorder);
  w.Bool("System.LogDtmfTones", s.LogDtmfTones);
  w.Bool("System.LogDtmfCommands", s.LogDtmfCommands);
  w.Bool("System.LogAudioErrors", s.LogAudioErrors);
  w.Bool("System.AudioFilesConvert", s.AudioFilesConvert);
  w.Bool("System.LogPtt", s.LogPtt);
  w.Bool("System.LogReaderSound", s.LogReaderSound);
  w.Bool("System.LogReaderEof", s.LogReaderEof);
  w.Bool("System.LogPlayedSound", s.LogPlayedSound);
  w.Bool("System.LogExec", s.LogExec);
  w.Bool("System.LogHpf", s.LogHpf);
  w.Bool("System.LogReopenLog", s.LogReopenLog);
  w.Bool("System.LogCache", s.LogCache);
  w.Bool("System.LogListener", s.LogListener);
  w.Bool("System.LogChannelCommands", s.LogChannelCommands);
  w.Bool("System.LogReconnectPause", s.LogReconnectPause);
  w.Bool("System.LogReinitAudioEngine", s.LogReinitAudioEngine);
  w.Bool("System.LogAudioStreamStartStop", s.LogAudioStreamStartStop);
  w.Bool("System.LogAudioDeviceLatency", s.LogAudioDeviceLatency);
  w.Bool("System.LogAudioDetectorTime", s.LogAudioDetectorTime);
  // This field has four states and so prints a name from kShow, unlike the true or false of the
  // log switches above.
  w.Enum("System.LogClientList", s.LogClientList, kShow);
  w.Char("System.LogClientListDelimiter", s.LogClientListDelimiter);
  w.Char("System.LogRxDelimiter", s.LogRxDelimiter);
  w.Enum("System.ReopenLogSignal", s.ReopenLogSignal, kSignal);

  const TZUVSoundsParams& so = d.Sounds;
  w.Text("Sounds.SoundsDir", so.SoundsDir);
  // The name is joined from a fixed part and the table, so index 0 gives Sounds.SoundCourtesy and
  // index 10 gives Sounds.SoundDisconnect. The loop runs over the size of the array and not of
  // kSounds, so the array must not hold more than eleven entries, or the read would pass the end
  // of the table.
  for (size_t i = 0; i < so.SoundFileNames.size(); ++i) {
    w.Text(("Sounds.Sound" + std::string(kSounds[i])).c_str(), so.SoundFileNames[i]);
  }
  // A second loop is used so that all file names come first and the flags follow, as two blocks.
  // The limit of eleven entries applies to this array as well.
  for (size_t i = 0; i < so.SoundEnabled.size(); ++i) {
    w.Bool(("Sounds.Enable" + std::string(kSounds[i])).c_str(), so.SoundEnabled[i]);
  }
  w.Bool("Sounds.ConnectSoundCfgEnabled", so.ConnectSoundCfgEnabled);
  w.Text("Sounds.ConnectSoundCfgFileName", so.ConnectSoundCfgFileName);
  w.Bool("Sounds.ConnectSoundSupremacy", so.ConnectSoundSupremacy);
  w.Bool("Sounds.ConnectSoundExtEnabled", so.ConnectSoundExtEnabled);
  w.Text("Sounds.ConnectSoundExtScript", so.ConnectSoundExtScript);
  w.Text("Sounds.ConnectSoundExtDir", so.ConnectSoundExtDir);
  w.Bool("Sounds.RogerSoundCfgEnabled", so.RogerSoundCfgEnabled);
  w.Text("Sounds.RogerSoundCfgFileName", so.RogerSoundCfgFileName);
  // Goes through Float and not Text, so the gain appears without quotes, for example 1.5.
  w.Float("Sounds.ReaderGainK", so.ReaderGainK);

  const TZUVHoursParams& h = d.Hours;
  w.Text("Hours.Dir", h.Dir);
  w.Bool("Hours.Enabled", h.Enabled);
  w.Int("Hours.Correction", h.Correction);
  w.Text("Hours.Interval", h.Interval);
  w.Int("Hours.GuardTime", h.GuardTime);
  w.Bool("Hours.Debug", h.Debug);
  w.Bool("Hours.ExtEnabled", h.ExtEnabled);
  w.Text("Hours.ExtScript", h.ExtScript);
  w.Text("Hours.ExtDir", h.ExtDir);
  w.Text("Hours.ExtTempDir", h.ExtTempDir);
  // This one is written as a number, while Enabled and ExtEnabled in the same section are written
  // as true or false.
  w.Int("Hours.ExtKeepEnabled", h.ExtKeepEnabled);
  w.Int("Hours.ExtKeepTime", h.ExtKeepTime);
  w.Range("Hours.TimeRange", h.TimeRange);

  const TZUVInformerCfgParams& i = d.Informer;
  // The switches of this section are written as numbers, so an expected text needs 1 or 0 here
  // where the Hours section has true or false.
  w.Int("Informer.Enabled", i.Enabled);
  w.Int("Informer.Interval", i.Interval);
  w.Text("Informer.Dir", i.Dir);
  w.Enum("Informer.Mode", i.Mode, kInformer);
  w.Int("Informer.SilenceEnabled", i.SilenceEnabled);
  w.Int("Informer.SilenceInterval", i.SilenceInterval);
  w.Int("Informer.SilenceTime", i.SilenceTime);
  w.Int("Informer.ExtEnabled", i.ExtEnabled);
  w.Text("Informer.ExtScript", i.ExtScript);
  w.Text("Informer.ExtDir", i.ExtDir);
  w.Text("Informer.ExtTempDir", i.ExtTempDir);
  w.Range("Informer.TimeRange", i.TimeRange);

  const TZUVWriterCfgParams& rc = d.Recorder;
  w.Bool("Recorder.Enabled", rc.Enabled);
  w.Text("Recorder.Dir", rc.Dir);
  // The three enumerations of this section each have their own table. Passing the wrong one would
  // still compile, because Enum sees only an integer and a list of names.
  w.Enum("Recorder.Direction", rc.Direction, kDirection);
  w.Enum("Recorder.FileNameFormat", rc.FileNameFormat, kFileFormat);
  w.Enum("Recorder.SubdirMode", rc.SubdirMode, kSubdir);
  w.Text("Recorder.Script", rc.Script);
  w.Int("Recorder.MaxRecordTime", rc.MaxRecordTime);

  const TZUVCommandParams& c = d.Command;
  w.Int("Command.CommandLogLevel", c.CommandLogLevel);
  w.Int("Command.CommandTimeout1", c.CommandTimeout1);
  w.Int("Command.CommandTimeout2", c.CommandTimeout2);
  w.Int("Command.AmplitudePort", c.AmplitudePort);
  w.Bool("Command.CommandEnabled", c.CommandEnabled);
  w.Int("Command.CommandPort", c.CommandPort);
  // This field and AmplitudeListenIPVersion share the kIPVersion table, so a change to the table
  // affects both lines.
  w.Enum("Command.CommandListenIPVersion", c.CommandListenIPVersion, kIPVersion);
  w.Bool("Command.CommandConnectPreferIPv4", c.CommandConnectPreferIPv4);
  w.Bool("Command.CommandConnectOnlyPrefered", c.CommandConnectOnlyPrefered);
  w.Bool("Command.AmplitudeEnabled", c.AmplitudeEnabled);
  w.Enum("Command.AmplitudeListenIPVersion", c.AmplitudeListenIPVersion, kIPVersion);
  // The text ends with a line feed after the last field, so an expected text must end with one
  // too.
  return w.out;
}

}  // namespace setupdump
