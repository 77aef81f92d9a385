// The section readers that LoadConfig runs besides [Auth] and [Command]:
// each fills its sub-record of TZUVSetupData from the open configuration
// file by the reading conventions of obx_zuv_setup_read.h, key by key in
// the order of the section's key table. Called by LoadConfig only, in its
// order, on the loading thread.
//
// A value that is absent, empty where a number is wanted, no number, an
// unknown word or out of range takes the key's default or clamp without a
// message; the sub-record headers (obx_zuv_setup_types.h) name each field's
// rule. An integer whose default is -1 ("not given") is stored as read and
// clamped by its consumer. Only the proxy charset and the sample rates
// collect warnings, and only the two charset checks raise.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_setup_types.h"

class TIniFileUTF8;

// ---- [Audio], [Radio]

// Reads the AGC keys of one direction: prefix ("In" or "Out") + AGCEnabled
// (raw boolean), AGCLevel, AGCMaxGain (float), AGCMode, AGCTimeConst,
// AGCThreshold (float), each with the value of agc as its default.
void ReadAgcKeys(const TIniFileUTF8& ini, const std::u16string& prefix, TAgcParams& agc);
// Reads prefix + HpfEnabled, HpfOrder (NormHpfOrder), HpfFreq
// (NormHpfFreq), HpfGainK (NormHpfGainK), each with the value of hpf as
// its default.
void ReadHpfKeys(const TIniFileUTF8& ini, const std::u16string& prefix, THpfParams& hpf);
// Starts from SetAudioCfgDefaults. The input AGC and HPF keys come after
// InCaptureAfterApproval, the output ones after OutGainK. InSampleRate and
// OutSampleRate: absent or empty gives 44100; any other value that is not
// a rate of IsValidSampleRate gives 44100 and the warning
// 'Unsupported sample rate "<value>" for [Audio].<key> replaced with
// 44100'. Then GsmPassMode on forces both AGC blocks off (0), both filters
// off, InDtmfEnabled off, OutGainK 1.0 and both rates 8000.
void ReadAudioSection(const TIniFileUTF8& ini, TZUVCfgAudioParams& audio,
                      TSetupWarningsArray& warnings);
// The line specs in the order PTT, COS, LIGHT, STATIC, CONNECT, then the
// other keys; the clamped ones are clamped as read.
void ReadRadioSection(const TIniFileUTF8& ini, TZUVCfgRadioParams& radio);

// ---- [Internet], [Server], [Manager], [Message]

// ProxyCharsetName (upper-cased; an empty value stays empty and is not
// tried) is tried out unless flags hold bit 2, with the error prefix
// "Parameter [Internet].ProxyCharsetName". An unknown name
// (EAnsiUnicodeConverterInvalidCharsetName) is replaced by the first that
// works of "UTF-8", the system charset and "BIN", with one warning:
// 'Unknown charset "<name>" for [Internet].ProxyCharsetName replaced with
// "<other>"', or '... replaced with direct binary conversion' for BIN. Any
// other exception of the check goes up.
void ReadInternetSection(const TIniFileUTF8& ini, TZUVInternetParams& internet,
                         int32_t converter_option, uint32_t flags, TSetupWarningsArray& warnings);
void ReadServerConnSection(const TIniFileUTF8& ini, TZUVServerConnParams& server);
// SessionMaxTime is a duration (ParseDuration): its seconds limited to
// 2147483647; an empty or unparsable text gives 0.
void ReadServerWorkSection(const TIniFileUTF8& ini, TZUVServerWorkParams& server);
void ReadManagerSection(const TIniFileUTF8& ini, TZUVManagerParams& manager);
// LoopProtectionTime and LoopDetectionTime are durations (ParseDuration);
// an unparsable text gives the default 60 or 6 seconds.
void ReadMessageSection(const TIniFileUTF8& ini, TZUVMessageParams& message);

// ---- [System], [Sounds], [Hours], [Informer], [Recorder]

// Stores the three directories, then reads the keys. CharsetName: when
// empty, the system charset upper-cased ("C" gives "UTF-8"), named
// "environment variable LANG"; else named "parameter [System].CharsetName".
// Unless flags hold bit 1 it is tried out with that name as the error
// prefix: an unusable charset raises (e.g. "parameter
// [System].CharsetName: Invalid or unknown charset name: FOO") and ends
// the loading. LogControlSound is read twice, the second read defaulting
// to the first.
void ReadSystemSection(const TIniFileUTF8& ini, TZUVSystemParameters& system,
                       const std::u16string& first_dir, const std::u16string& base_dir,
                       const std::u16string& config_dir, int32_t converter_option, uint32_t flags);
// After the sound keys: an empty CourtesyEmptyNet file with both
// EnableCourtesy and EnableCourtesyEmptyNet on takes the Courtesy file.
void ReadSoundsSection(const TIniFileUTF8& ini, TZUVSoundsParams& sounds);
// GuardTime: ZUV_HOURS_GUARD_TIME_ABSENT (-1) when absent,
// ZUV_HOURS_GUARD_TIME_INVALID (-2) when empty or no number.
void ReadHoursSection(const TIniFileUTF8& ini, TZUVHoursParams& hours);
// Every key as the table of TZUVInformerCfgParams; an absent ExtDir reads
// as "".
void ReadInformerSection(const TIniFileUTF8& ini, TZUVInformerCfgParams& informer);
// Runs after SetRecorderCfgDefaults.
void ReadRecorderSection(const TIniFileUTF8& ini, TZUVWriterCfgParams& recorder);

// A time range "hhmm-hhmm": off with Start and Stop 0 unless the trimmed
// value, once its blanks and ':' are dropped, is two decimal numbers joined
// by one '-', each a valid hhmm (IsValidHhmm); any other character leaves it
// off. "08:00-20:00" is on, 800, 2000; "22 00 - 06 00" on, 2200, 600 (over
// midnight); "0800-2400" and "0800" off.
void ReadTimeRangeKey(const TIniFileUTF8& ini, const std::u16string& section,
                      const std::u16string& key, TZUVTimeRange& range);

// ---- Test seam

// How the readers try out a charset name: raises what CheckCharsetName
// raises for it (the default). Tests put in a check that refuses chosen
// names to reach the later fallback steps of the proxy charset.
using TZUVCharsetCheck = void (*)(const std::u16string& name, const std::u16string& prefix,
                                  int32_t option);
// Installs check (nullptr: CheckCharsetName again) and returns the one it
// replaces. Call it only while no settings load.
TZUVCharsetCheck SetSetupCharsetCheck(TZUVCharsetCheck check);
