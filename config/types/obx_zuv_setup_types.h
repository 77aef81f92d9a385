// The settings record: one sub-record per section of the configuration
// file, filled once at start by the loader (config/settings) and then copied
// into the runner and the engine; the warnings the loader collects; and the
// path functions that the section readers and the users of file settings
// share. Plain values and pure text functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_types.h"
#include "config/types/obx_zuv_types_base.h"

// ---- Sub-records, in the order of TZUVSetupData. Each member initialiser is
// the value before its section is read; the fields keep the order of the
// section's keys. The section readers (config/settings) fill them.
//
// "Not given": an integer whose default is -1 is stored as read; the clamp
// named beside it is applied by whoever takes the value over (the engine,
// the audio thread, the connection maker), not by the loader. Every other
// number is clamped while it is read, so the record holds it in range.

// Automatic gain control of one direction ([Audio] In/Out + "AGC..."). All
// not given (-1, and a threshold of 0.0) before reading; the audio side
// normalises them.
struct TAgcParams {
  int32_t Enabled = -1;   // raw boolean: -1 not given, 0, 1
  int32_t Level = -1;     // percent of full scale
  float MaxGain = -1.0f;  // dB
  int32_t Mode = -1;
  int32_t TimeConst = -1;
  float Threshold = 0.0f;  // dB
};
// High-pass filter of one direction ([Audio] In/Out + "Hpf...").
struct THpfParams {
  bool Enabled = false;
  int32_t Freq = 300;  // cutoff, Hz: 300..500 (NormHpfFreq)
  int32_t Order = 40;  // 5..40 (NormHpfOrder)
  float GainK = 1.0f;  // 0.01..100 (NormHpfGainK)
};

// [Audio]: devices, rates, gains, filters, DTMF detection and the audio
// watchdog.
struct TZUVCfgAudioParams {
  int32_t ThreadPriority = -1;
  // Capture.
  std::u16string InDevice;        // leading blanks dropped, then UnescapeSetting
  int32_t InSampleRate = 44100;   // one of the rates of IsValidSampleRate
  int32_t InQuality = acq_SUPER;  // TZUVAudioConvertQuality, 0..4
  int32_t InFactor = 2;
  float InGainK = 1.0f;
  int32_t InMaxTime = 0;           // at most 3000
  int32_t InPreCapturedTime = -1;  // not given; ClampPreCapturedTime
  bool InCaptureAfterApproval = false;
  TAgcParams InAgc;
  THpfParams InHpf;
  bool InDtmfEnabled = false;
  int32_t InDtmfSilenceThreshold = 800;  // NormDtmfSilenceThreshold
  int32_t InDtmfQualityThreshold = 25;   // NormDtmfQualityThreshold
  int32_t InDtmfFactor = 1;              // NormDtmfFactor
  int32_t InDeviceLatency = 0;           // ms; NormDeviceLatency
  // Playback.
  std::u16string OutDevice;  // leading blanks dropped, not unescaped
  int32_t OutSampleRate = 44100;
  int32_t OutQuality = acq_SUPER;
  int32_t OutFactor = 2;
  float OutGainK = 1.0f;  // ClampOutGainK
  TAgcParams OutAgc;
  THpfParams OutHpf;
  int32_t OutBufferLimitTime = -1;  // stored as read
  int32_t OutDeviceLatency = 0;     // ms; NormDeviceLatency
  int32_t OutDelayConst = 0;        // ms; NormOutDelayConst
  // Watchdog.
  std::u16string AudioDeadScript;
  int32_t AudioDeadTimeout = 5;    // ClampAudioDeadTimeout
  int32_t AudioDeadInterval = 25;  // ClampAudioDeadInterval
  std::u16string AudioNotFoundScript;
  int32_t AudioNotFoundGuardTime = 5000;  // ms; 0 or negative: 5000; else 1000..60000
  bool GsmPassMode = false;
  bool ReinitAudioEngine = false;
};

// [Radio]: the signal lines, carrier timing and DTMF commands.
struct TZUVCfgRadioParams {
  std::u16string PTT;  // line specs, read by the radio interfaces
  std::u16string COS;
  std::u16string LIGHT;
  std::u16string STATIC;
  std::u16string CONNECT;
  bool PttEnabled = true;
  bool CosEnabled = true;
  bool ResetCosDetectorOnTxReject = false;
  int32_t ResetCosDetectorOnTxRejectDelay = 500;  // ms
  uint32_t CTCSSWakeTime = 0;                     // ms; ClampCtcssWakeTime
  uint32_t CarrierCatchTime = 0;                  // ms
  uint32_t CarrierLostTime = 0;                   // ms
  uint32_t InitCarrierProtectTime = 0;            // ms
  int32_t CourtesyDelay = -1;                     // not given; ClampCourtesyDelay
  int32_t SquelchSettlingTime = 1;                // ClampSquelchSettlingTime
  std::u16string DtmfCommands;
  int32_t DtmfTimeout = 15;                     // s; ClampDtmfTimeout
  int32_t DtmfCommandReconnectInterval = 2000;  // ms; ClampDtmfReconnectInterval
  int32_t SkipShortTime = 0;                    // ms; RoundSkipShortTime
  std::u16string IdNoSoundListFileName;
  bool RxCarrierDetection = false;
};

// [Internet]: proxy, time-outs and IP preference of the server links.
struct TZUVInternetParams {
  TZUVProxyType ProxyType = ZUV_PROXY_TYPE_NONE;
  std::u16string ProxyAddress;                 // NormalizeIpText, IPv4-mapped forms as IPv4
  int32_t ProxyPort = -1;                      // 1..65535, or -1: not given
  std::u16string ProxyCharsetName = u"UTF-8";  // a charset the converter accepts
  uint32_t RxDelay = 40;                       // at most 200
  uint32_t TxDelay = 60;                       // at most 200
  int32_t ConnectTimeout = -1;                 // s; not given; ClampConnectTimeout
  bool PreferIPV4 = true;
  bool OnlyPrefered = false;
  int32_t ProxyConnectTimeout = -1;  // s; not given; ClampProxyConnectTimeout
  std::u16string ProxyUsername;
  std::u16string ProxyPassword;
  int32_t ActivityTimeout = -1;  // s; not given; ClampActivityTimeout
};

// The system manager's host when [Manager] ManagerAddress is not given.
inline constexpr char16_t ZUVDefaultManagerAddress[] = u"manager.zuvnet.example";

// [Manager]: the system manager that hands out dynamic passwords.
struct TZUVManagerParams {
  std::u16string ManagerAddress = ZUVDefaultManagerAddress;
  int32_t ManagerPort = 10025;
  TZUVDynamicPasswordMode DynamicPasswordMode = dpm_YES;
  uint32_t Interval = 1000;
  int32_t Latency = -1;  // ms; not given; ClampManagerLatency
};

// [Server], the keys of the server's work: reconnects, the version and
// status shown, backup servers, protocol options, guard times, session limit.
struct TZUVServerWorkParams {
  int32_t ServerReconnectCount = 3;         // ClampServerReconnectCount
  uint32_t ServerReconnectInterval = 5000;  // ms; ClampServerReconnectInterval
  int32_t PretendAsVersion = 2014004;
  TZUVVisibleStatus VisibleStatus = vs_Available;
  uint8_t MainServerUseProxy = 0;  // tri-state: 0 not given, 1 no, 2 yes
  uint8_t BackupServerUseProxy = 0;
  TZUVBackupServerMode BackupServerMode = bsm_YES;
  std::u16string ForcedBackupServerAddress;  // NormalizeIpText as ProxyAddress
  int32_t ForcedBackupServerPort = -1;
  std::u16string ForcedBackupServerNetwork;
  uint8_t ForcedBackupServerUseProxy = 0;
  // Protocol options offered to the server, in the order of the extender
  // flag bits. Only NOLIST and DIFF remain as list formats; no key sets
  // SoundAck, UTF8, TempMuteBlock, NetChangeInfo or MoveClient (always on)
  // nor the 0x2000 and 0x4000 options (always off).
  TZUVProtoListFormat ProtoListFormat = fplf_NOLIST;
  bool ProtoSoundAck = true;
  bool ProtoUTF8 = true;
  bool ProtoShortFrames = false;
  bool ProtoMessagesFromServer = false;
  bool ProtoSpeakerInfo = false;  // false whenever the list format is DIFF
  bool ProtoTempMuteBlock = true;
  bool ProtoNetChangeInfo = true;
  bool ProtoMoveClient = true;
  bool ProtoExt2000 = false;
  bool ProtoExt4000 = false;
  bool ProtoClientVersion = true;
  int32_t CheckServerInterval = -1;  // s; not given; ClampCheckServerInterval
  std::u16string InvalidStaticPasswordScript;
  int32_t InvalidStaticPasswordGuardTime = 20;  // minutes; ClampStaticPasswordGuardTime
  bool Zadrot = false;
  int32_t SessionMaxTime = 0;  // s; 0: no limit
};
// [Server], the keys of the connection.
struct TZUVServerConnParams {
  std::u16string ServerAddress;  // NormalizeIpText as ProxyAddress
  int32_t ServerPort = -1;       // 1..65535, or -1: not given
  std::u16string Network;        // the network (room) to join
  int32_t TxStartGap = 0;
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 600;
  std::u16string RxTxHookScript;
  bool ConnectOnStart = true;
};

// [Message]: automatic reply, hook and the message loop protection.
struct TZUVMessageParams {
  std::u16string PrivateAutoResponse;
  std::u16string MessageHookScript;
  bool LoopProtection = true;
  int32_t LoopProtectionTime = 60;  // s; ClampLoopProtectionTime
  // The LoopProtectionTime text was plain seconds (no y, o, d, h, m or s).
  bool LoopProtectionTimePlainSeconds = true;
  int32_t LoopDetectionTime = 6;   // s; ClampLoopDetectionTime
  int32_t LoopDetectionCount = 3;  // ClampLoopDetectionCount
};

// [System]: the log and console charset, directories, file names and the
// log switches. The three directories come from the loader, not from keys.
struct TZUVSystemParameters {
  std::u16string FirstDir;   // handed over by the front end
  std::u16string BaseDir;    // relative file settings resolve against it
  std::u16string ConfigDir;  // the configuration file's directory, with its '/'
  std::u16string TempDir;
  std::u16string CharsetName;  // upper-cased; the system charset when not given
  std::u16string WriteDir;
  std::u16string LogFile;  // as read; DefaultLogFileName resolves it
  std::u16string PidFile;  // as read; DefaultPidFileName resolves it
  // State files, as stored.
  std::u16string BackupServersFileName = u"backupserver1.dat";
  std::u16string DynamicPasswordFileName = u"dynpass1.dat";
  std::u16string GuardTimeFileName = u"guardtime.dat";
  // Log switches.
  bool LogKeepalive = false;
  bool LogSilentBlocks = false;
  bool LogSkippedBlocks = false;
  bool LogGotEmptyBuffer = false;
  bool LogControlSound = true;
  bool LogExternalSound = true;
  bool LogRxLong = true;
  bool LogCarrier = true;
  bool LogRx = true;
  bool LogRxWaitsPlayStop = false;
  bool LogTx = true;
  bool LogTxWaitsSoundEnded = false;
  bool LogTxSentFullFrame = false;
  bool LogTxSoundEnded = false;
  bool LogTxDataWritten = false;
  bool LogTiming = false;
  bool LogBackupServerMode = true;
  bool LogCheckServer = true;
  bool LogRecorder = true;
  bool LogDtmfTones = true;
  bool LogDtmfCommands = true;
  bool LogAudioErrors = true;
  bool AudioFilesConvert = true;
  bool LogPtt = false;
  bool LogReaderSound = false;
  bool LogReaderEof = false;
  bool LogPlayedSound = false;
  bool LogExec = true;
  bool LogHpf = false;
  bool LogReopenLog = true;
  bool LogCache = false;
  bool LogListener = true;
  bool LogChannelCommands = false;
  bool LogReconnectPause = true;
  bool LogReinitAudioEngine = false;
  bool LogAudioStreamStartStop = false;
  bool LogAudioDeviceLatency = false;
  bool LogAudioDetectorTime = false;
  // 0 off, 1 the count, 2 and 3 the list (short and with ids).
  TZUVClientListShowMode LogClientList = clsm_NUMBER;
  char16_t LogClientListDelimiter = u';';
  char16_t LogRxDelimiter = u';';
  TZUVReopenLogSignal ReopenLogSignal = rls_SIGUSR1;
};

// [Sounds]: service sounds and the connect and roger sound tables.
struct TZUVSoundsParams {
  std::u16string SoundsDir;  // empty: "sounds"
  // By TZUVServiceSound: SoundCourtesy ... SoundDisconnect and
  // EnableCourtesy ... EnableDisconnect.
  std::array<std::u16string, TZUVEnumCount<TZUVServiceSound>::Value> SoundFileNames;
  std::array<bool, TZUVEnumCount<TZUVServiceSound>::Value> SoundEnabled = {
      true, false, true, true, true, false, true, false, false, false, false};
  bool ConnectSoundCfgEnabled = false;
  std::u16string ConnectSoundCfgFileName = u"connsounds.cfg";
  bool ConnectSoundSupremacy = true;
  bool ConnectSoundExtEnabled = false;
  std::u16string ConnectSoundExtScript;
  std::u16string ConnectSoundExtDir;
  bool RogerSoundCfgEnabled = false;
  std::u16string RogerSoundCfgFileName = u"rogersounds.cfg";
  float ReaderGainK = 1.0f;
};

// The [Hours] GuardTime values that are no number of seconds.
constexpr int32_t ZUV_HOURS_GUARD_TIME_ABSENT = -1;
constexpr int32_t ZUV_HOURS_GUARD_TIME_INVALID = -2;  // present but empty or no number

// [Hours]: hour announcements.
struct TZUVHoursParams {
  std::u16string Dir;
  bool Enabled = false;
  int32_t Correction = 0;                           // ms
  std::u16string Interval = u"60";                  // minutes as stored; ParseHoursInterval
  int32_t GuardTime = ZUV_HOURS_GUARD_TIME_ABSENT;  // s; ClampHoursGuardTime
  bool Debug = false;
  bool ExtEnabled = false;
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
  int32_t ExtKeepEnabled = -1;  // raw boolean
  int32_t ExtKeepTime = -1;
  TZUVTimeRange TimeRange;
};

// [Informer]: periodic announcements. The times are seconds (SilenceTime
// ms) or -1, not given; InformerCfgToWork turns them into the engine's form.
struct TZUVInformerCfgParams {
  int32_t Enabled = -1;  // raw boolean
  int32_t Interval = -1;
  std::u16string Dir = u"informer";
  TZUVCLIInformerMode Mode = infm_Sequence;
  int32_t SilenceEnabled = -1;  // raw boolean
  int32_t SilenceInterval = -1;
  int32_t SilenceTime = -1;
  int32_t ExtEnabled = -1;  // raw boolean
  std::u16string ExtScript;
  // "informer" until a file is read: the [Informer] reader stores the key as
  // given (an absent key reads as ""), so this holds only for settings that
  // were never loaded.
  std::u16string ExtDir = u"informer";
  std::u16string ExtTempDir;
  TZUVTimeRange TimeRange;
};
// The engine's form of the informer settings.
struct TZUVInformerWorkParams {
  bool Enabled = false;
  int32_t Interval = 900000;  // ms
  std::u16string Dir;
  TZUVCLIInformerMode Mode = infm_Sequence;
  bool SilenceEnabled = false;
  int32_t SilenceInterval = 300000;  // ms
  int32_t SilenceTime = 2000;        // ms
  bool ExtEnabled = false;
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
  TZUVTimeRange TimeRange;
};

// [Recorder].
struct TZUVWriterCfgParams {
  bool Enabled = false;
  std::u16string Dir = u"recorder";
  TZUVRecorderDirection Direction = frd_BOTH;
  TZUVWriterFileNameFormat FileNameFormat = fwff_LONG;
  TZUVWriterSubdirMode SubdirMode = fwsm_YYYY_MM_DD;
  std::u16string Script;
  int32_t MaxRecordTime = 3600;  // s; ClampMaxRecordTime
};
// [Command]: the local command channel and the amplitude channel. The
// initialisers are the defaults of SetCommandSettingsDefaults.
struct TZUVCommandParams {
  int32_t CommandLogLevel = 0;
  int32_t CommandTimeout1 = 1;  // seconds
  int32_t CommandTimeout2 = 2;  // seconds
  int32_t AmplitudePort = 10020;
  bool IPv6Available = false;  // HasIPv6 when the settings were loaded
  bool CommandEnabled = false;
  int32_t CommandPort = 10022;
  TSynapseListenerIPVersions CommandListenIPVersion = ipver_46;
  bool CommandConnectPreferIPv4 = true;
  bool CommandConnectOnlyPrefered = false;
  bool AmplitudeEnabled = false;
  TSynapseListenerIPVersions AmplitudeListenIPVersion = ipver_46;
};

// The whole configuration. A value: copies are independent.
struct TZUVSetupData {
  TZUVAccount Auth;
  TZUVCfgAudioParams Audio;
  TZUVCfgRadioParams Radio;
  TZUVInternetParams Internet;
  TZUVManagerParams Manager;
  TZUVServerWorkParams ServerWork;
  TZUVServerConnParams ServerConn;
  TZUVMessageParams Message;
  TZUVSystemParameters System;
  TZUVSoundsParams Sounds;
  TZUVHoursParams Hours;
  TZUVInformerCfgParams Informer;
  TZUVWriterCfgParams Recorder;
  TZUVCommandParams Command;
};

// ---- Defaults of the sub-records that the engine and the audio side also
// use when no configuration was loaded.

// The [Audio] values before reading (the member initialisers above).
void SetAudioCfgDefaults(TZUVCfgAudioParams& audio);
// Not given: -1, -1, -1.0, -1, -1, 0.0.
void SetAgcDefaults(TAgcParams& agc);
// Off, 300 Hz, order 40, gain 1.0.
void SetHpfDefaults(THpfParams& hpf);
// -1 for every integer, "informer" for Dir and ExtDir, infm_Sequence,
// empty texts, the time range off.
void SetInformerCfgDefaults(TZUVInformerCfgParams& informer);
// Off, "recorder", frd_BOTH, fwff_LONG, fwsm_YYYY_MM_DD, no script, 3600 s.
void SetRecorderCfgDefaults(TZUVWriterCfgParams& recorder);
// The engine's informer values: the three switches through CfgIntToBool,
// the times through ClampInformerInterval, ClampInformerSilenceInterval and
// ClampInformerSilenceTime, Mode and TimeRange copied, the texts trimmed.
void InformerCfgToWork(const TZUVInformerCfgParams& cfg, TZUVInformerWorkParams& work);

// Appends one warning at the end (TSetupWarningsArray: obx_zuv_types.h).
void AddSetupWarning(TSetupWarningsArray& warnings, const std::u16string& text);

// ---- Paths. Pure text: nothing here looks at the file system.

// A path beginning with '/' is returned unchanged. Any other path is put
// behind the base directory (with a '/' between them) and normalised: empty
// and "." components go, ".." removes the component before it (at the root
// it stays at the root), doubled '/' become one; a trailing '/' stays. Every
// path is either absolute or relative, so this never fails. A relative base
// directory gives a relative result (the current directory is not asked).
std::u16string ResolveRelativePath(const std::u16string& path, const std::u16string& base_dir);
// The value trimmed, def when that is empty, then ResolveRelativePath
// against base_dir.
std::u16string ResolveFileSetting(const std::u16string& value, const std::u16string& def,
                                  const std::u16string& base_dir);
// The value trimmed, def when that is empty; a bare file name (no '/') is
// resolved against bare_dir, a relative path with a directory part against
// base_dir; an absolute path stays.
std::u16string ResolveFileSettingIn(const std::u16string& value, const std::u16string& def,
                                    const std::u16string& bare_dir, const std::u16string& base_dir);
// LogFile, default "zuvclient.log", under the base directory.
std::u16string DefaultLogFileName(const TZUVSystemParameters& system);
// PidFile, default "zuvclient.pid"; a bare name goes to "/var/run/", a
// relative path under the base directory.
std::u16string DefaultPidFileName(const TZUVSystemParameters& system);
