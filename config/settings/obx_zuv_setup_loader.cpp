/*
 * Turns one configuration file into a complete settings record, and deals with the older file that
 * named a backup server. LoadConfig checks the path, opens the ini file once and hands it to the
 * section readers, which fill a local record that replaces the caller's only after the last of
 * them has returned. The [Command] reader takes its fallbacks and limits from a small struct, so
 * SetCommandReaderDefaults has to run before it. The two backup-file functions need an already
 * loaded record, because the path depends on its System part and the expected first line on its
 * ServerConn part.
 */
#include "config/settings/obx_zuv_setup_loader.h"

#include <sys/stat.h>

#include "config/settings/obx_zuv_setup_read.h"
#include "config/settings/obx_zuv_setup_sections.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_unicodestringlist.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_text_buf.h"
#include "foundation/text/obx_types.h"

namespace {

// The directory part with its '/', or "" for a bare name.
std::u16string FileDirWithSlash(const std::u16string& file_name) {
  // The cut is made one past the last slash: "/etc/a.ini" gives "/etc/" and "/a.ini" gives "/".
  const size_t slash = file_name.rfind(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  return file_name.substr(0, slash + 1);
}

// A failed attribute lookup of any kind counts as "no such file", so callers cannot tell the
// reasons apart.
bool IsExistingNonDir(const std::string& name) {
  uint32_t attr = 0;
  return FileGetAttrCode(name, attr) == 0 && !AttrIsDir(attr);
}

// Why the configuration file cannot be read whole, or "" when it looks
// readable (the bounded open checks again on the descriptor itself).
std::string ConfigFileProblem(const std::string& name) {
  // stat follows symbolic links, so a link to a regular file passes. Any stat failure, not just a
  // missing name, ends as "not found".
  struct stat st;
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return "not found";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  // Pipes, sockets and devices stop here: their size says nothing about how much a read would
  // deliver, and the read could block.
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size > kMaxWholeFileSize) return Format("is larger than %d bytes", kMaxWholeFileSize);
  return "";
}

// v is used only after a successful parse, so whatever a failed parse leaves in it has no effect.
TSynapseListenerIPVersions IPVersionOr46(const std::u16string& text) {
  TSynapseListenerIPVersions v = ipver_46;
  return ParseIPVersion(text, v) ? v : ipver_46;
}

// rejected is for text that does not parse. The value for an absent key is chosen earlier, by the
// default text the caller gives to ReadIniText.
bool BoolTextOr(const std::u16string& text, bool rejected) {
  bool v = false;
  return StrToBoolEx(text, v) ? v : rejected;
}

// With limits 1 to 5 and def 2, -1 gives 2, 0 gives 1 and 9 gives 5. The negative test must come
// first, or -1 would be raised to TimeoutMin. def itself is returned without being limited.
int32_t ClampCommandTimeout(int32_t value, int32_t def, const TZUVCommandReaderDefaults& d) {
  if (value < 0) return def;
  if (value < d.TimeoutMin) return d.TimeoutMin;
  if (value > d.TimeoutMax) return d.TimeoutMax;
  return value;
}

}  // namespace

// ---- Loading

void LoadConfig(const std::u16string& file_name, TZUVSetupData& setup,
                const std::u16string& first_dir, const std::u16string& base_dir,
                int32_t converter_option, uint32_t flags, TSetupWarningsArray& warnings) {
  const std::string name = UnicodeToSystem(file_name);
  const std::string problem = ConfigFileProblem(name);
  if (!problem.empty()) throw Exception(Format("Configuration file \"%s\" %s", name, problem));
  TIniFileUTF8 ini(name, true);

  // Filled aside, so that a reader's exception leaves the caller's record
  // and warnings as they were.
  TZUVSetupData data;
  TSetupWarningsArray found;
  // The [Auth] reader has flag bits of its own, so the loader's bit is translated here and not
  // passed through.
  ReadAuthSection(ini, u"Auth", data.Auth, clt_GATEWAY, converter_option,
                  flags & ZUV_LOAD_ALLOW_EMPTY_CHARSET ? ZUV_AUTH_ALLOW_EMPTY_CHARSET : 0, found);
  ReadAudioSection(ini, data.Audio, found);
  ReadRadioSection(ini, data.Radio);
  ReadInternetSection(ini, data.Internet, converter_option, flags, found);
  ReadServerConnSection(ini, data.ServerConn);
  ReadServerWorkSection(ini, data.ServerWork);
  ReadManagerSection(ini, data.Manager);
  ReadMessageSection(ini, data.Message);
  ReadSystemSection(ini, data.System, first_dir, base_dir, FileDirWithSlash(file_name),
                    converter_option, flags);
  ReadSoundsSection(ini, data.Sounds);
  ReadHoursSection(ini, data.Hours);
  ReadInformerSection(ini, data.Informer);
  // ReadRecorderSection does not reset its record, so the defaults must be in place before it
  // runs.
  SetRecorderCfgDefaults(data.Recorder);
  ReadRecorderSection(ini, data.Recorder);
  TZUVCommandReaderDefaults command_defaults;
  SetCommandReaderDefaults(command_defaults);
  SetCommandSettingsDefaults(data.Command);
  // Tested here and passed in as a plain value, so ReadCommandSection itself depends only on its
  // arguments.
  const bool ipv6 = HasIPv6();
  ReadCommandSection(ini, u"Command", ipv6, command_defaults, data.Command);

  // The commit point: a throw from any reader above skips it. Warnings the caller already had stay
  // in front of the new ones.
  setup = std::move(data);
  warnings.insert(warnings.end(), found.begin(), found.end());
}

// ---- [Command]

void SetCommandSettingsDefaults(TZUVCommandParams& command) {
  // Starting from a fresh record lets this be called on one that was filled before.
  command = TZUVCommandParams();
  command.CommandLogLevel = 0;
  command.CommandTimeout1 = 1;
  command.CommandTimeout2 = 2;
  command.AmplitudePort = 10020;
  command.IPv6Available = false;
  command.CommandEnabled = false;
  command.CommandPort = 10022;
  command.CommandListenIPVersion = ipver_46;
  command.CommandConnectPreferIPv4 = true;
  command.CommandConnectOnlyPrefered = false;
  command.AmplitudeEnabled = false;
  command.AmplitudeListenIPVersion = ipver_46;
}

// The ports and time-outs repeat those of SetCommandSettingsDefaults and must be kept in step:
// ReadCommandSection overwrites the record with these when a key is absent.
void SetCommandReaderDefaults(TZUVCommandReaderDefaults& defaults) {
  defaults.CommandPort = 10022;
  defaults.AmplitudePort = 10020;
  defaults.CommandTimeout1 = 1;
  defaults.CommandTimeout2 = 2;
  defaults.TimeoutMin = 1;
  defaults.TimeoutMax = 5;
}

void ReadCommandSection(const TIniFileUTF8& ini, const std::u16string& section, bool ipv6_available,
                        const TZUVCommandReaderDefaults& defaults, TZUVCommandParams& command) {
  command.IPv6Available = ipv6_available;
  command.CommandEnabled = ReadIniBool(ini, section, u"CommandEnabled", false);

  std::u16string version = ReadIniText(ini, section, u"CommandListenIPVersion", u"");
  // The second key is consulted only when the first is absent or empty. A first key with unknown
  // text gives ipver_46 and does not fall through.
  if (version.empty()) version = ReadIniText(ini, section, u"CommandIPVersion", u"");
  command.CommandListenIPVersion = IPVersionOr46(version);

  command.CommandPort = ReadIniInteger(ini, section, u"CommandPort", defaults.CommandPort);
  command.CommandConnectPreferIPv4 =
      BoolTextOr(ReadIniText(ini, section, u"CommandConnectPreferIPv4", u"Yes"), true);
  command.CommandConnectOnlyPrefered =
      BoolTextOr(ReadIniText(ini, section, u"CommandConnectOnlyPrefered", u"No"), false);

  const int32_t level = ReadIniInt(ini, section, u"CommandLogLevel", 0);
  command.CommandLogLevel = level < 0 ? 0 : level;
  command.CommandTimeout1 =
      ClampCommandTimeout(ReadIniInt(ini, section, u"CommandTimeout1", defaults.CommandTimeout1),
                          defaults.CommandTimeout1, defaults);
  command.CommandTimeout2 =
      ClampCommandTimeout(ReadIniInt(ini, section, u"CommandTimeout2", defaults.CommandTimeout2),
                          defaults.CommandTimeout2, defaults);

  command.AmplitudeEnabled = ReadIniBool(ini, section, u"AmplitudeEnabled", false);
  command.AmplitudePort = ReadIniInteger(ini, section, u"AmplitudePort", defaults.AmplitudePort);
  // Has to follow the read of CommandListenIPVersion, which it inherits. Text that is present but
  // unknown gives ipver_46, not the inherited version.
  const std::u16string amplitude = ReadIniText(ini, section, u"AmplitudeListenIPVersion", u"");
  command.AmplitudeListenIPVersion =
      amplitude.empty() ? command.CommandListenIPVersion : IPVersionOr46(amplitude);
}

// ---- Legacy backup-server file

namespace {

// The lines of a text file, trimmed and decoded from UTF-8, handed one by
// one until the callback returns false.
template <typename OnLine>
void ReadTrimmedLines(const std::string& name, OnLine on_line) {
  // Declared before the file object, which uses it as its read buffer and is destroyed first.
  char buffer[TTextFile::kDefaultBufSize];
  TTextFile file;
  ResetBoundedTextFileRaise(file, name, buffer, sizeof buffer);
  TTextBuf buf;
  while (!TextEof(file)) {
    TextReadLineRaise(file, buf);
    // The decoded line is a temporary, so a callback must copy what it wants to keep.
    if (!on_line(TrimU(Utf8BufToUnicodeIconv(buf.Data, buf.Length)))) break;
  }
}

}  // namespace

bool MigrateLegacyBackupFile(const TZUVSetupData& setup, const std::u16string& old_file_name,
                             std::u16string& backup_host, int32_t& backup_port) {
  if (old_file_name.empty()) return false;
  const std::string name = UnicodeToSystem(WriteDirFileName(old_file_name, setup.System));
  if (!IsExistingNonDir(name)) return false;

  const std::u16string main_server =
      FormatHostPort(setup.ServerConn.ServerAddress, IntToStrU(setup.ServerConn.ServerPort));
  // 0: looking for the first non-empty line, 1: the host, 2: the port.
  int step = 0;
  bool ok = false;
  std::u16string host;
  uint16_t port = 0;
  // An empty line, the main server's line, "b1" and "10030" pass through steps 0, 0, 1 and 2 and
  // give host "b1" with port 10030. A file that ends after "b1" leaves ok false.
  ReadTrimmedLines(name, [&](const std::u16string& line) {
    switch (step) {
      case 0:
        if (line.empty()) return true;
        if (line != main_server) return false;
        step = 1;
        return true;
      case 1:
        if (line.empty()) return false;
        host = line;
        step = 2;
        return true;
      // The port line ends the reading whether it parses or not; later lines are ignored.
      default:
        ok = ParsePort(line, port);
        return false;
    }
  });
  if (!ok) return false;
  backup_host = host;
  backup_port = port;
  return true;
}

// The path must be built exactly as in MigrateLegacyBackupFile, or another file would be erased.
// The contents play no part.
int32_t DeleteLegacyBackupFile(const TZUVSetupData& setup, const std::u16string& old_file_name) {
  if (old_file_name.empty()) return 0;
  return EraseFileCode(UnicodeToSystem(WriteDirFileName(old_file_name, setup.System)));
}
