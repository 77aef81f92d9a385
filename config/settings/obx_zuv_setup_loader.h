// The settings loader: reads the configuration file once at start into
// TZUVSetupData, section by section in a fixed order; the [Command] section
// of the local command and amplitude channels; and the migration of the
// legacy backup-server file. Called by the front end on the main thread
// before any worker starts.
#pragma once

#include <cstdint>
#include <string>

#include "config/types/obx_zuv_setup_types.h"

class TIniFileUTF8;

// ---- Loading

// Bits of LoadConfig's flags.
constexpr uint32_t ZUV_LOAD_ALLOW_EMPTY_CHARSET = 1;  // [Auth] CharsetName may be empty
constexpr uint32_t ZUV_LOAD_SKIP_SYSTEM_CHARSET = 2;  // [System] charset not tried out
constexpr uint32_t ZUV_LOAD_SKIP_PROXY_CHARSET = 4;   // [Internet] proxy charset not tried out
// The converter option when the caller has none (the converter ignores it).
constexpr int32_t ZUV_DEFAULT_CONVERTER_OPTION = 0;

// Reads file_name (UTF-16, converted to the system charset for the file
// system) into setup. On success setup holds the new settings (each
// sub-record begins at its defaults) and warnings have the loader's
// warnings appended; on an exception setup is left as it was.
// - A missing file (or a directory) raises Exception "Configuration file
//   \"<name>\" not found"; nothing is read.
// - The file is read as a TIniFileUTF8; its load errors (EFileException,
//   EIniFileUTF8Exception) pass through. The file object is freed on every
//   path and never written.
// - Sections in this order: [Auth] (section "Auth", default client type
//   clt_GATEWAY), [Audio], [Radio], [Internet], [Server] connection keys,
//   [Server] work keys, [Manager], [Message], [System] (with first_dir,
//   base_dir and the file's directory: file_name up to and including its
//   last '/', empty without one), [Sounds], [Hours], [Informer], [Recorder]
//   defaults and keys, [Command] defaults, the IPv6 test (HasIPv6),
//   [Command]. A reader's exception (an empty [Auth] CharsetName, an
//   unusable [System] charset) reaches the caller unchanged.
// - first_dir and base_dir are stored in the [System] sub-record; relative
//   file settings resolve against base_dir.
// - converter_option goes to every converter the readers create.
// - flags: the ZUV_LOAD_* bits above.
void LoadConfig(const std::u16string& file_name, TZUVSetupData& setup,
                const std::u16string& first_dir, const std::u16string& base_dir,
                int32_t converter_option, uint32_t flags, TSetupWarningsArray& warnings);
// The front end's six-argument form is the same function: current
// directory = first_dir, program directory = base_dir, load options =
// flags, and the default converter option.
inline void LoadConfig(const std::u16string& file_name, TZUVSetupData& setup,
                       const std::u16string& current_dir, const std::u16string& program_dir,
                       uint32_t load_options, TSetupWarningsArray& warnings) {
  LoadConfig(file_name, setup, current_dir, program_dir, ZUV_DEFAULT_CONVERTER_OPTION, load_options,
             warnings);
}

// ---- [Command]

// The defaults and limits the [Command] reader uses.
struct TZUVCommandReaderDefaults {
  int32_t CommandPort = 0;
  int32_t AmplitudePort = 0;
  int32_t CommandTimeout1 = 0;  // seconds
  int32_t CommandTimeout2 = 0;  // seconds
  int32_t TimeoutMin = 0;       // seconds
  int32_t TimeoutMax = 0;       // seconds
};

// Log level 0, time-outs 1 and 2 s, amplitude port 10020, command port
// 10022, both IP versions ipver_46, prefer IPv4 true, every other flag false.
void SetCommandSettingsDefaults(TZUVCommandParams& command);
// Ports 10022 (command) and 10020 (amplitude), time-outs 1 and 2 s, limits
// 1 to 5 s.
void SetCommandReaderDefaults(TZUVCommandReaderDefaults& defaults);
// Stores ipv6_available, then reads the section's keys in this order:
// CommandEnabled (boolean, false); CommandListenIPVersion (trimmed; when
// empty, CommandIPVersion; ParseIPVersion, else ipver_46); CommandPort
// (port, else the default); CommandConnectPreferIPv4 (trimmed, default
// "Yes", StrToBoolEx, else true); CommandConnectOnlyPrefered (default "No",
// else false); CommandLogLevel (integer, 0, negative gives 0);
// CommandTimeout1 and CommandTimeout2 (integer; negative gives the default,
// else limited to TimeoutMin..TimeoutMax); AmplitudeEnabled (boolean,
// false); AmplitudePort (port); AmplitudeListenIPVersion (trimmed; when
// empty, the command listen version; else ParseIPVersion, else ipver_46).
// Raises nothing of its own.
void ReadCommandSection(const TIniFileUTF8& ini, const std::u16string& section, bool ipv6_available,
                        const TZUVCommandReaderDefaults& defaults, TZUVCommandParams& command);

// ---- Legacy backup-server file

// The old file name (empty: false, nothing read) is resolved with
// WriteDirFileName against setup.System. When that file exists, its first
// non-empty line (trimmed, UTF-8) must equal FormatHostPort([Server]
// ServerAddress, ServerPort); then the next line (trimmed, not empty) is
// the backup host and the one after it the backup port (1..65535): true
// with both set. A missing file or any other content gives false with host
// and port untouched. A file that exists but cannot be read raises
// EFileException.
bool MigrateLegacyBackupFile(const TZUVSetupData& setup, const std::u16string& old_file_name,
                             std::u16string& backup_host, int32_t& backup_port);
// Erases the file that MigrateLegacyBackupFile reads (nothing for an empty
// name). 0, or the error number (2 when it did not exist).
int32_t DeleteLegacyBackupFile(const TZUVSetupData& setup, const std::u16string& old_file_name);
