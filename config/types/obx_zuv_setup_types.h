// The settings record: one sub-record per section of the configuration
// file, filled once at start by the loader (config/settings) and then copied
// into the runner and the engine; the warnings the loader collects; and the
// path functions that the section readers and the users of file settings
// share. Plain values and pure text functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_types.h"
#include "config/types/obx_zuv_types_base.h"

// ---- Sub-records, in the order of TZUVSetupData. Each member initialiser is
// the value before its section is read; the section readers add their keys.

// [Audio].
struct TZUVCfgAudioParams {};
// [Radio].
struct TZUVCfgRadioParams {};
// [Internet].
struct TZUVInternetParams {};
// [Manager].
struct TZUVManagerParams {};
// [Server], the keys of the server's work (reconnects, versions, backup
// servers, protocol options).
struct TZUVServerWorkParams {};
// [Server], the keys of the connection.
struct TZUVServerConnParams {
  std::u16string ServerAddress;
  int32_t ServerPort = -1;  // 1..65535, or -1: not given
};
// [Message].
struct TZUVMessageParams {};
// [System]. The three directories come from the loader, not from keys.
struct TZUVSystemParameters {
  std::u16string FirstDir;   // handed over by the front end
  std::u16string BaseDir;    // relative file settings resolve against it
  std::u16string ConfigDir;  // the configuration file's directory, with its '/'
  std::u16string TempDir;
  std::u16string CharsetName;
  std::u16string WriteDir;
  std::u16string LogFile;
  std::u16string PidFile;
};
// [Sounds].
struct TZUVSoundsParams {};
// [Hours].
struct TZUVHoursParams {};
// [Informer].
struct TZUVInformerCfgParams {};
// [Recorder].
struct TZUVWriterCfgParams {};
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
