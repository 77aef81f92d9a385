// The dynamic-password file: the passwords handed out by the system
// manager, each under two keys given by the caller (the account's e-mail
// address, and the server or an empty text), kept between runs in the write
// directory. The runner loads them before the first login; the engine saves
// each new one. Callable from one thread at a time per file.
//
// Format (UTF-8, no header): one line per entry: first key "|" second key "|"
// password "|" stamp (YYYYMMDDhhmmss) and LF. Lines that are empty or begin
// with '#' or ';' are skipped (so is an entry saved with an empty first key
// or password, or a first key beginning with '#' or ';'); a byte-order mark
// is not special here (it stays in the first key of the first line). The
// file's name is [System] DynamicPasswordFileName ("dynpass1.dat" when empty)
// in the write directory. It is only ever replaced whole, through
// TFileRewriteProtector; a new file gets mode 0600, a replaced one keeps its
// mode.
#pragma once

#include <string>
#include <vector>

#include "config/state/obx_zuv_cli_state_common.h"

class TFileObserver;

// One entry of the file.
struct TDynPassArrayRecord {
  std::u16string FirstKey;
  std::u16string SecondKey;  // may be empty
  std::u16string Password;
  std::string Stamp;  // 14 characters, normally YYYYMMDDhhmmss
};
using TDynPassArray = std::vector<TDynPassArrayRecord>;

// "[" + first + "/" + second + "]": the key as the log shows it.
std::u16string FormatDynPassKeyText(const std::u16string& first_key,
                                    const std::u16string& second_key);

// The resolved file name (write directory + DynamicPasswordFileName, or
// "dynpass1.dat" when that is empty).
std::u16string DynPassFileName(const TZUVSystemParameters& sys);

// Reads every good line into entries (a missing file gives none) and
// returns the rewrite flag: true when a line was skipped (no third field,
// an empty first key or password, a control character; a TAB inside a field
// too, since it could not be written back) or its stamp was not 14
// characters long (the current time is taken instead; a stamp of 14 is kept
// as it is). Fields are trimmed of blanks and decoded as UTF-8. Read errors
// raise.
bool ReadDynPassFile(const std::string& file_name, TDynPassArray& entries,
                     TFileObserver* observer = nullptr);

// Writes the entries as a new file (mode 0600). An entry with a field that
// holds '|' or a character below 32 raises, before the file is touched,
// "Dynamic password for [a@b/srv] not stored: it contains '|' or a control
// character" (the key by FormatDynPassKeyText, its control characters shown
// as \xNNNN; the password is never shown). Any other failure erases the file
// being written and raises again. Callers give a protector's WritePath.
void WriteDynPassFile(const std::string& file_name, const TDynPassArray& entries,
                      TFileObserver* observer = nullptr);

// Sets the password of the entry with both keys (ASCII case ignored), or
// appends one, stamps it now and replaces the file in one safe rewrite. The
// keys and the password are stored without blanks at their ends, as a
// reading would give them back.
// Raises on read and write failures and for a field that cannot be stored
// (see WriteDynPassFile); the file is then unchanged. A caller logs the
// error and may go on using the password for the current run.
void SaveDynamicPasswords(const TZUVSystemParameters& sys, const std::u16string& first_key,
                          const std::u16string& second_key, const std::u16string& password,
                          TFileObserver* observer = nullptr);

// newest_for_first: the password of the entry with the first key (trimmed,
// ASCII case ignored) and the greatest stamp (ties: the first); for_both:
// that of the first entry with both keys. Both empty when none is known. A
// file that needed normalising is rewritten safely; when that fails, the file
// stays as it was and the answer is still given. Read errors raise.
void LoadDynamicPasswords(const TZUVSystemParameters& sys, const std::u16string& first_key,
                          const std::u16string& second_key, std::u16string& newest_for_first,
                          std::u16string& for_both, TFileObserver* observer = nullptr);
