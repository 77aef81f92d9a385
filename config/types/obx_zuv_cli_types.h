// Enumerations of the client daemon: audio quality, passwords, radio
// interfaces and their signals, service sounds, sound modes, the recorder,
// backup servers, client-list display and the informer, and the record of a
// radio-interface setup error. Shared by the settings, the engine, the audio
// and radio subsystems and the front end. Texts: obx_zuv_shared_constants.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/types/obx_zuv_types_base.h"

// Resampling quality of the audio thread.
enum TZUVAudioConvertQuality : uint8_t { acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER };
template <>
struct TZUVEnumCount<TZUVAudioConvertQuality> {
  static constexpr int Value = 5;
};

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
