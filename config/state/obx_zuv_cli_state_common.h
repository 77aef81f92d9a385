// What the two state files of the daemon share: the resolution of their
// names in the write directory of the [System] settings, the line reading,
// the check of stored fields, the UTF-8 form of their texts and the rewrite
// through TFileRewriteProtector. Used by obx_zuv_cli_backup_file and
// obx_zuv_cli_dynpass_file only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/types/obx_zuv_setup_types.h"
#include "foundation/system/obx_tgetopt.h"

class TFileObserver;

// The file's name in the write directory (WriteDirFileName of [System]), in
// the system charset; an empty name raises Exception "no file name".
std::string StateFilePath(const std::u16string& name, const TZUVSystemParameters& sys);

// Reads the file line by line (lines numbered from 1, without their ends)
// and hands each to on_line. False when the file does not exist; other open
// and read errors raise the file layer's EFileException. With
// prefix_line_errors, an exception met while reading or handling a line is
// raised again, of the same class, with the message "line %d: %s".
bool ReadStateFileLines(
    const std::string& file_name, TFileObserver* observer, bool prefix_line_errors,
    const std::function<void(int32_t line_no, const std::string& line)>& on_line);

// Fields of a line are separated by '|' without quoting, and a line ends at
// a line break: a text holding '|' or a character below 32 cannot be stored.
bool IsStorableStateField(const std::u16string& text);

// The text without characters up to 32 at both ends: the form a field has
// when read back from a file.
std::u16string StateTrimU(const std::u16string& text);
// True when a field read from a file cannot be written back: a TAB passes
// the line checks but is not storable, so such a line is dropped on reading.
bool StateFieldHasTab(const char* p, int32_t len);

// The UTF-8 form of a text; a lone surrogate becomes U+FFFD, so that no
// text, whatever it holds, turns into a '|' or a line break.
std::string StateTextToUtf8(const std::u16string& text);
// UTF-8 field bytes as text (Latin-1 widening when they are not UTF-8).
std::u16string StateUtf8ToText(const char* p, int32_t len);

// Replaces the file safely: write_to gets the protector's temporary path
// (in the file's own directory) and writes the whole new file there; then
// the protector commits. The file in place is never written directly. A
// name that is a symbolic link stays one: the file it points to is replaced
// (keeping its mode).
void RewriteStateFile(const std::string& file_name, TFileObserver* observer,
                      const std::function<void(const std::string& temp_path)>& write_to);

// Writes the bytes as a new file (mode 0600); on any failure the file being
// written is erased and the error raised again.
void WriteStateFileBytes(const std::string& file_name, const std::string& bytes,
                         TFileObserver* observer);

// Splits one state-file line: trims it, skips an empty or comment line
// ('#' or ';': returns 0), splits it at '|' into at most 8 fields that point
// into the line, and trims each field. Returns the number of fields.
int32_t SplitStateLine(const char* p, int32_t len, TSplitField (&fields)[8]);

// The current local time as YYYYMMDDhhmmss.
std::string StateStampNow();
