// Enumerations of the client daemon: audio quality, passwords, radio
// interfaces and their signals, service sounds, sound modes, the recorder,
// backup servers, client-list display and the informer, and the record of a
// radio-interface setup error. Shared by the settings, the engine, the audio
// and radio subsystems and the front end. Texts: obx_zuv_shared_constants.h.
//
// Below the enumerations, the small shared operations around the settings
// and the protocol: the log texts of a server link, the client-field
// formatter, time ranges, state and temporary directories, the list-file
// reader, the text cleaners, client-record arrays and the clamps that keep
// numeric settings within their ranges. The settings loader, the protocol,
// the engine and the runner call them; all are callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/types/obx_zuv_types.h"
#include "config/types/obx_zuv_types_base.h"

struct TStringBldU;
struct TTextBuf;
struct TZUVAccount;
struct TZUVClientRec;
struct TZUVSystemParameters;
class TAnsiUnicodeConverter;
class TUnicodeStringList;

// Resampling quality of the audio thread.
enum TZUVAudioConvertQuality : uint8_t { acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER };
template <>
struct TZUVEnumCount<TZUVAudioConvertQuality> {
  static constexpr int Value = 5;
};

// Modes of the audio thread (the engine's port and the audio thread share
// them): stopped, background capture, capture, playback.
enum TZUVAudioMode : uint8_t {
  AMODE_STOP = 0,
  AMODE_CAPT_BACK = 1,
  AMODE_CAPT = 2,
  AMODE_PLAY = 3
};
template <>
struct TZUVEnumCount<TZUVAudioMode> {
  static constexpr int Value = 4;
};
// "STOP", "CAPT_BACK", "CAPT", "PLAY"; the number for any other value.
std::u16string AudioModeName(int32_t mode);

// Which password the server last accepted.
enum TZUVPasswordSuccessUsage : uint8_t { pu_Unknown, pu_Static, pu_DynamicNew, pu_DynamicOld };
template <>
struct TZUVEnumCount<TZUVPasswordSuccessUsage> {
  static constexpr int Value = 4;
};

// Whether the daemon asks the system manager for dynamic passwords.
enum TZUVDynamicPasswordMode : uint8_t { dpm_NO, dpm_SOFT, dpm_YES };
template <>
struct TZUVEnumCount<TZUVDynamicPasswordMode> {
  static constexpr int Value = 3;
};

// Signal lines of a radio interface.
enum TZUVIfcSignalType : uint8_t { ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT, ist_STATIC };
template <>
struct TZUVEnumCount<TZUVIfcSignalType> {
  static constexpr int Value = 5;
};

enum TZUVServiceSound : uint8_t {
  csnd_Courtesy,
  csnd_CourtesyEmptyNet,
  csnd_RadioEOT,
  csnd_NoConnection,
  csnd_Reject,
  csnd_Connect,
  csnd_Error,
  csnd_RadioBOT,
  csnd_ServerBOT,
  csnd_ServerEOT,
  csnd_Disconnect
};
template <>
struct TZUVEnumCount<TZUVServiceSound> {
  static constexpr int Value = 11;
};

// Polarity of a signal wire.
enum TZUVWireInvertedMode : uint8_t { wim_NORMAL, wim_INVERTED };
template <>
struct TZUVEnumCount<TZUVWireInvertedMode> {
  static constexpr int Value = 2;
};

enum TZUVRadioIfcType : uint8_t {
  rit_UNKNOWN,
  rit_COM,
  rit_VOX,
  rit_FILE,
  rit_CTRL,
  rit_SINUS,
  rit_CM108
};
template <>
struct TZUVEnumCount<TZUVRadioIfcType> {
  static constexpr int Value = 7;
};

// What the sound player is playing.
enum TZUVSoundMode : uint8_t {
  msm_Normal,
  msm_Service,
  msm_RadioBOT,
  msm_RadioEOT,
  msm_Hour,
  msm_HourExt,
  msm_Annon,
  msm_AnnonExt,
  msm_ExtFile,
  msm_Conn,
  msm_ConnExt,
  msm_Transit
};
template <>
struct TZUVEnumCount<TZUVSoundMode> {
  static constexpr int Value = 12;
};

// Sub-directories the recorder puts its files in.
enum TZUVWriterSubdirMode : uint8_t {
  fwsm_NONE,
  fwsm_YYYY_MM_DD,
  fwsm_YYYYMM_DD,
  fwsm_YYYYMMDD,
  fwsm_YYYY_MMDD
};
template <>
struct TZUVEnumCount<TZUVWriterSubdirMode> {
  static constexpr int Value = 5;
};

enum TZUVWriterFileNameFormat : uint8_t { fwff_LONG, fwff_SHORT };
template <>
struct TZUVEnumCount<TZUVWriterFileNameFormat> {
  static constexpr int Value = 2;
};

// Which speech the recorder keeps: both directions, the server's, the radio's.
enum TZUVRecorderDirection : uint8_t { frd_BOTH, frd_SERVER, frd_RADIO };
template <>
struct TZUVEnumCount<TZUVRecorderDirection> {
  static constexpr int Value = 3;
};

// Which server the link uses now.
enum TZUVBackupMode : uint8_t { bm_MAIN, bm_BACKUP, bm_FORCED };
template <>
struct TZUVEnumCount<TZUVBackupMode> {
  static constexpr int Value = 3;
};

// Whether backup servers may be used ([Server] BackupServerMode).
enum TZUVBackupServerMode : uint8_t { bsm_YES, bsm_NO, bsm_FORCED };
template <>
struct TZUVEnumCount<TZUVBackupServerMode> {
  static constexpr int Value = 3;
};

// How the client list is written to the log.
enum TZUVClientListShowMode : uint8_t { clsm_NONE, clsm_NUMBER, clsm_FULL, clsm_ID };
template <>
struct TZUVEnumCount<TZUVClientListShowMode> {
  static constexpr int Value = 4;
};

enum TZUVCLIInformerMode : uint8_t { infm_Sequence, infm_Random };
template <>
struct TZUVEnumCount<TZUVCLIInformerMode> {
  static constexpr int Value = 2;
};

// One radio-interface setup error: the spec text it concerns and the reason.
struct TZUVIfcErrorRec {
  std::u16string Spec;
  std::u16string ErrorText;
};
using TZUVIfcErrorList = std::vector<TZUVIfcErrorRec>;

// The status of one radio line as the status listing shows it. A line
// without an interface gives the defaults (rit_UNKNOWN, empty texts, not
// opened). Here rather than beside the lines so the engine's radio port can
// hand it on without including radio/.
struct TZUVSignalInfo {
  TZUVRadioIfcType IfcType = rit_UNKNOWN;
  std::u16string Parameter;
  std::u16string Device;
  std::u16string ShownParameter;
  std::u16string WireName;
  TZUVWireInvertedMode WireMode = wim_NORMAL;
  bool Opened = false;
};

// ---- Log texts of a server link. Numbers are written in decimal.

// "ZUV protocol is initiated: " + the kind's name ("MAIN SERVER", "BACKUP
// SERVER", "FORCED SERVER"; empty for another value) + ": " + address + ":"
// + extra. The address is FormatHostPort(host, port), or host + "[" + peer +
// "]:" + port when peer is not empty and names another address than host
// (IP texts compared in canonical form, host names without regard to ASCII
// case).
std::u16string FormatProtocolInitiatedText(TZUVBackupMode kind, const std::u16string& host,
                                           const std::u16string& peer, int32_t port,
                                           const std::u16string& extra);
// "ZUV protocol extensions: " + ExtendersToText of the word whose list-format
// bits (0-1) are taken from list_format, then ", "-separated (no separator
// at the front): "ManagerMode=" + mode name when manager_mode >= 0,
// "SpeechLimitTime=" + speech_limit when above 0, "Uptime=" + duration text
// (SecondsToDurationText) when uptime >= 0.
std::u16string FormatProtocolExtensionsUpdateText(int32_t extenders, int32_t manager_mode,
                                                  int64_t uptime, int32_t speech_limit,
                                                  TZUVProtoListFormat list_format);
// "ZUV protocol extensions: " + the extender names (list-format bits from
// list_format), then "ID=" + id when id is not empty and "SpeechLimitTime="
// + speech_limit when above 0, each after ", " when something precedes it.
std::u16string FormatProtocolExtensionsText(int32_t extenders, TZUVProtoListFormat list_format,
                                            const std::u16string& id, int32_t speech_limit);
// "Tarvolix=" + version (when not empty), "ManagerMode=" + mode name (mode
// >= 0), "Uptime=" + duration (uptime >= 0), joined by ", "; a non-empty
// result gets "ZUV server info: " in front, an empty one stays empty.
std::u16string FormatServerInfoText(const std::u16string& version, int32_t manager_mode,
                                    int64_t uptime);
// "Access information: " + text.
std::u16string FormatAccessInfoText(const std::u16string& text);
// "Checking ZUV server: " + "MAIN" (kind 0) or "BACKUP" (kind 1), empty for
// another kind, + ": " + FormatHostPort(host, port) + " is ONLINE", or
// " is OFFLINE: " + reason.
std::u16string FormatCheckServerText(int32_t kind, const std::u16string& host, int32_t port,
                                     bool online, const std::u16string& reason);

// Appends the client's fields by the template, each character upper-cased
// (ASCII): I, O, N, C, B, D the six texts (id, callsign and name, country,
// city, band/channel, description); V the visible status ("AV", "NA",
// "AB"); T the client type ("CL", "GW", "PC"); M "M" when muted; L "LO"
// when the LO flag is set; a blank a blank. After each of these letters but
// the template's last character the separator follows, also when the letter
// added nothing; a blank gets none; any other character adds nothing.
void AppendClientFields(TStringBldU& builder, const TZUVClientRec& client, char16_t separator,
                        const std::u16string& templ);

// ---- Time ranges of [Hours] and [Informer]: times of day as hhmm
// (hours * 100 + minutes, 0..2359).
struct TZUVTimeRange {
  bool Enabled = false;
  int32_t Start = 0;
  int32_t Stop = 0;
};
TZUVTimeRange CopyTimeRange(const TZUVTimeRange& range);
// True when the range is off. Else t = hour * 100 + minute lies in
// Start..Stop, or, for a range over midnight (Start > Stop), in
// Start..2359 or 0..Stop.
bool IsTimeInRange(int32_t hour, int32_t minute, const TZUVTimeRange& range);
// True when v is a time of day as hhmm: v div 100 in 0..23 and v mod 100 in
// 0..59 (a negative v is none).
bool IsValidHhmm(int32_t v);

// ---- Directories and files of the [System] settings.

// WriteDir resolved against the base directory (the base directory itself
// when WriteDir is empty), without a trailing '/' ("/" stays "/").
std::u16string GetWriteDir(const TZUVSystemParameters& system);
// TempDir likewise; when it is empty, the system's temporary directory
// (TEMP, TMP, TMPDIR, TEMPDIR: GetTempDirectory), without a trailing '/'.
std::u16string GetTempDir(const TZUVSystemParameters& system);
// The file's full name in the write directory (an absolute name stays).
// Raises Exception "no file name" for an empty name.
std::u16string WriteDirFileName(const std::u16string& file_name,
                                const TZUVSystemParameters& system);
// Empties the list and fills it from a UTF-8 text file (read through a
// 16384-byte buffer, lines in line_buffer): a byte-order mark on line 1 is
// dropped, each line trimmed; empty lines and lines beginning with ';' or
// '#' are skipped; a line holding a control character other than TAB ends
// the reading without an error. On any error (the file cannot be opened or
// read, the list refuses a text) the list is emptied and the error raised
// again.
void LoadTextListFile(const std::u16string& file_name, TTextBuf& line_buffer,
                      TUnicodeStringList& list);

// ---- Text cleaners. A removal is repeated until no such tag is left, so
// that removing one tag can never join the text around it into another.

// Without "</MS>".
std::u16string StripMsTag(const std::u16string& text);
// Without "</SMS>", "</MTU>" and "</MT>".
std::u16string StripSmsTags(const std::u16string& text);
// Sets the ten account texts of dest (Callsign ... BandChannel) to those of
// source without U+0000..U+0008 and U+000A..U+001F (TAB stays; judged on
// the UTF-16 units, whatever the converter's charset) and without their
// closing login tags: Callsign and OperatorName "</ON>", EMailAddress
// "</EA>" and "</EAU>", City and CityPart "</CT>", Country "</NN>",
// Password and DynamicPassword "</PW>", Description "</DS>", BandChannel
// "</BC>". The other fields of dest stay as they are.
void SanitizeAccountFields(TZUVAccount& dest, const TZUVAccount& source,
                           TAnsiUnicodeConverter& converter);

// ---- Client-record arrays.

// Removes count entries from index on. Raises Exception "Invalid index"
// when index < 0 or index >= size, "Invalid delete count" when count < 0
// or count > size - index; count 0 removes nothing.
void DeleteClientRecs(std::vector<TZUVClientRec>& recs, int32_t index, int32_t count);
// Inserts a copy of rec before index (0..size); else Exception "Invalid index".
void InsertClientRec(std::vector<TZUVClientRec>& recs, const TZUVClientRec& rec, int32_t index);
// Index of the first text equal to text with ASCII letters upper-cased on
// both sides, or -1.
int32_t IndexOfTextCI(const std::vector<std::u16string>& texts, const std::u16string& text);

// ---- Clamps of numeric settings. "a..b": below a gives a, above b gives b.

int32_t ClampCarrierTime(int32_t ms);            // <= 0: 0; above 5000: 5000
int32_t RoundSkipShortTime(int32_t ms);          // 0..5000, then (x + 20) div 40 * 40
int32_t ClampSquelchSettlingTime(int32_t ms);    // 1..10000
uint32_t ClampCtcssWakeTime(uint32_t ms);        // at most 1000
int32_t ClampCheckServerInterval(int32_t s);     // below 1: 10; else 3..300
int32_t ClampHoursIntervalMinutes(int32_t min);  // below 1: 60; else 2..1440
// The trimmed text as a decimal number through ClampHoursIntervalMinutes;
// 60 when it is no number.
int32_t ParseHoursInterval(const std::u16string& text);
int32_t ClampPreCapturedTime(int32_t ms);  // 0..1000
int32_t ClampDtmfTimeout(int32_t s);       // below 0: 15; else 1..60
int32_t ClampSinusFreq(int32_t hz);        // below 1: 2000; else 40..3500
// <= 0: 1.0; below 0.01: 0.01; above 1: 1.0; not a number: 1.0.
float ClampSinusAmp(float amp);
// below 0: 1.0; 0 to below 0.001: 0.001; above 1: 1.0; not a number: 1.0.
float ClampOutGainK(float gain);
int32_t ClampDtmfReconnectInterval(int32_t ms);      // below 0: 2000; else 500..300000
int32_t ClampActivityTimeout(int32_t s);             // below 1: 8; else 3..30
int32_t ClampAudioDeadTimeout(int32_t s);            // below 1: 5; else 2..10
int32_t ClampAudioDeadInterval(int32_t s);           // below 1: 25; else 10..600
uint32_t ClampServerReconnectInterval(uint32_t ms);  // 3000..300000
int32_t ClampMaxRecordTime(int32_t s);               // below 1: 3600; else 60..86400
int32_t ClampLoopProtectionTime(int32_t s);          // 10..86400
int32_t ClampLoopDetectionTime(int32_t s);           // 1..120
int32_t ClampLoopDetectionCount(int32_t n);          // below 0: 3; else 2..120

// Network clamps. ConnectTimeout, ProxyConnectTimeout, Latency and
// CourtesyDelay are stored as read (-1: not given); whoever takes them over
// (the connection maker, the engine) applies these.
int32_t ClampConnectTimeout(int32_t s);           // below 1: 10; above 30: 30
int32_t ClampProxyConnectTimeout(int32_t s);      // below 1: 5; above 20: 20
int32_t ClampServerReconnectCount(int32_t n);     // 2..10
int32_t ClampStaticPasswordGuardTime(int32_t m);  // minutes; below 1: 20; 1: 2; above 120: 120
int32_t ClampManagerLatency(int32_t ms);          // 0..60000
int32_t ClampCourtesyDelay(int32_t ms);           // 0..2000

// Schedule clamps. [Hours] GuardTime is -1 when absent and -2 when not a
// number; the engine limits it here.
int32_t ClampHoursGuardTime(int32_t s);  // negative: 120; else 60..300
// [Informer] times: the configured seconds (or -1, not given) as the
// engine's milliseconds.
int32_t ClampInformerInterval(int32_t s);         // negative: 900000; else 20..7200 s, x 1000
int32_t ClampInformerSilenceInterval(int32_t s);  // negative: 300000; else 20..7200 s, x 1000
int32_t ClampInformerSilenceTime(int32_t ms);     // negative: 2000; else 100..5000
// A raw boolean of the settings (-1 not given, 0, 1) as a switch: negative
// is off, else non-zero is on.
bool CfgIntToBool(int32_t v);
