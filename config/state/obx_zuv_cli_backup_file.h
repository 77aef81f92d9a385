// The backup-server file: for each main server, the backup server that the
// server itself announced, kept between runs in the write directory. The
// engine saves an entry when a server announces its backup and the runner
// looks one up at start. Callable from one thread at a time per file.
//
// Format (UTF-8): the 65-byte header "# This file was created
// automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n", then one line per entry:
// main host "|" main port "|" backup host "|" backup port "|" stamp
// (YYYYMMDDhhmmss, local time of the last save) and LF. Lines that are
// empty or begin with '#' or ';' are skipped (so is an entry saved with an
// empty host or a main host beginning with '#' or ';').
//
// The file's name is [System] BackupServersFileName in the write directory
// (WriteDirFileName). Of the two readings of an empty value, this one holds:
// the default "backupserver1.dat" applies only when the key is absent (the
// [System] reader stores it then); an explicitly empty name switches the
// file off, so that LoadBackupServers finds nothing and SaveBackupServers
// raises "no file name". It is not "backupserver1.dat when empty".
//
// The file is only ever replaced whole, through TFileRewriteProtector: a
// crash or a full disk leaves it wholly old or wholly new. A new file gets
// mode 0600; a replaced one keeps its mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/state/obx_zuv_cli_state_common.h"

class TFileObserver;

// One entry of the file.
struct TBackupServerArrayRecord {
  std::u16string MainHost;    // ASCII letters lower-cased, Punycode labels decoded
  std::u16string BackupHost;  // likewise
  std::string Stamp;          // YYYYMMDDhhmmss
  int32_t MainPort = 0;       // 1..65535
  int32_t BackupPort = 0;     // 1..65535
};
using TBackupServerArray = std::vector<TBackupServerArrayRecord>;

// Reads every good line of the file into entries (a missing file gives
// none). Fields are trimmed of blanks. rewrite becomes true when a line was
// skipped (fewer than 4 fields, an empty host or port, a port outside
// 1..65535, a control character; a TAB inside a host too, since it could not
// be written back) or normalised (a host given in Punycode, a stamp missing
// or not of 14 digits, which is replaced by the current time). A host in
// ASCII has its ASCII letters lowered and then its "xn--" labels decoded
// (a decoding is taken only when it gives characters beyond ASCII and, in
// ASCII, only letters, digits, '-', '.' and '_'); another is UTF-8. A
// byte-order mark at the start is ignored. Errors raise with the message
// "line %d: %s" when they concern a line.
void ReadBackupServerFile(const std::string& file_name, TBackupServerArray& entries, bool& rewrite,
                          TFileObserver* observer = nullptr);

// Writes the header and the entries as a new file (mode 0600). An entry
// whose host or stamp holds '|' or a character below 32 raises, before the
// file is touched, "Backup server for <main host:port> not stored: it
// contains '|' or a control character" (control characters of the host
// shown as \xNNNN). Any other failure erases the file being written and
// raises again. Callers give a protector's WritePath.
void WriteBackupServerFile(const std::string& file_name, const TBackupServerArray& entries,
                           TFileObserver* observer = nullptr);

// Merges the entry of the main server (the given hosts are brought into the
// form a reading gives them, trimmed, lowered and decoded as above; the main
// host is then compared exactly, with the port) with the given backup server
// and the current time, and replaces the file in one safe rewrite. Raises on
// a read or write failure, on an empty file name, and for a host that cannot
// be stored (see WriteBackupServerFile); the file is then unchanged.
void SaveBackupServers(const TZUVSystemParameters& sys, const std::u16string& main_host,
                       const std::u16string& backup_host, int32_t main_port, int32_t backup_port,
                       TFileObserver* observer = nullptr);

// The backup server known for a main server: the entry of the same host (in
// the file's form as for SaveBackupServers, ASCII case ignored) and port,
// else of the same host with the newest stamp (ties: the first). False when
// none is known or the file is switched off. A file that needed normalising
// is rewritten safely; when that fails, the file stays as it was and the
// answer is still given (the next look-up tries again), and rewrite_error,
// when given, gets the failure's message (it is cleared first). Read errors
// raise.
bool LoadBackupServers(const TZUVSystemParameters& sys, const std::u16string& main_host,
                       int32_t main_port, std::u16string& backup_host, int32_t& backup_port,
                       TFileObserver* observer = nullptr, std::string* rewrite_error = nullptr);
