// The configuration editing commands: getparameter, setparameter,
// clearparameter, delparameter, setauthpass and setmanager read or change
// keys of the configuration file without loading the configuration. The
// main program calls one Cmd... function (or RunConfigEditCommand) on the
// main thread and takes its result as the exit status.
//
// A change never edits the file in place: the file is copied into a work
// directory of a transactional file mover (obx_file_mover, name prefix
// "ZUV", made in the file's own directory), the copy is changed with
// TIniFileUTF8 and saved explicitly, and the mover commits the copy over
// the file. So the file is at every moment wholly old or wholly new, keeps
// its comments, blank lines, order, mode (and owner, as root), and any
// failure leaves it byte for byte as it was. The INI writer drops a
// byte-order mark and the later duplicates of a written key by design.
//
// Behaviour chosen here beyond the plain one-key edit:
// - The file name is resolved (realpath) before editing, so that a
//   configuration reached through a symbolic link is edited where it lies
//   and the link stays a link.
// - setmanager checks the port first (ParsePort, 1..65535; else "ERROR:
//   Invalid manager port: " + text, exit code 2, nothing written) and writes
//   the address and the port (in plain decimal) on one copy with one commit,
//   so the file never holds the new address with the old port.
//
// Exit codes: 0 success; 2 the INI file cannot be read, parsed or written
// (a value with control characters, a bad section or key name included),
// the commit fails, or setmanager's port is invalid ("ERROR: " + text);
// 3 the file is missing or the copy or the mover cannot be set up
// ("Error: " + text), except for getparameter, whose missing file is 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TAnsiUnicodeConverter;
class TFileObserver;
struct TTextFile;

// ---- Operations. File names are UTF-16 and reach the system in the system
// charset; error texts are the exception's message (system charset) as
// UTF-16. Each returns 0 or 2.

// Reads the key of the section (names as typed; a missing key is an empty
// value) from the existing file, trimmed. 0 with value; 2 with value := the
// error text (also for a missing file). Never raises.
int32_t GetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, std::u16string& value);

// One key to write.
struct TZUVParameterValue {
  std::u16string Section;
  std::u16string Key;
  std::u16string Value;
};

// Writes every entry (creating the section and the key when missing; an
// empty value stores the key with an empty value) in one transaction: all
// or nothing reaches the file. Raises EFileException "error [2] ..." when
// the file does not exist, and the mover's or the copy's error when the
// transaction cannot be set up; the mover is rolled back and freed in every
// case. Returns 2 with error_text when the copy cannot be read, parsed,
// changed or saved, or the commit fails; 0 with an empty error_text. The
// observer (tests: failure injection) is told of every file operation of
// the copy and the mover.
int32_t SetParameters(const std::u16string& config_file,
                      const std::vector<TZUVParameterValue>& values, std::u16string& error_text,
                      TFileObserver* observer = nullptr);
// SetParameters with one entry.
int32_t SetParameter(const std::u16string& config_file, const std::u16string& section,
                     const std::u16string& key, const std::u16string& value,
                     std::u16string& error_text, TFileObserver* observer = nullptr);
// Deletes the key of the section like SetParameters writes: the file is
// rewritten also when the section or the key is missing (no error).
int32_t DeleteParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, std::u16string& error_text,
                        TFileObserver* observer = nullptr);

// ---- Commands. Each returns the exit code (0, 2 or 3) and writes its
// texts: getparameter's non-empty value, converted with converter (nullptr:
// the system charset), and a line feed to output; "ERROR: " + error text or
// "Error: " + message, in the system charset, and a line feed to errors.
// Every text is flushed. output and errors may be the same file. Never
// raise. Before a changing command edits, it removes the work trees that
// killed edits left beside the configuration (FileMoverRemoveOwnerless),
// with one line each to errors. The observer of the changing commands is handed to the operation
// (tests: failure injection).

int32_t CmdGetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& output, TTextFile& errors,
                        TAnsiUnicodeConverter* converter);
int32_t CmdSetParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, const std::u16string& value, TTextFile& errors,
                        TFileObserver* observer = nullptr);
// SetParameter with an empty value.
int32_t CmdClearParameter(const std::u16string& config_file, const std::u16string& section,
                          const std::u16string& key, TTextFile& errors,
                          TFileObserver* observer = nullptr);
int32_t CmdDelParameter(const std::u16string& config_file, const std::u16string& section,
                        const std::u16string& key, TTextFile& errors,
                        TFileObserver* observer = nullptr);
// [Auth] Password.
int32_t CmdSetAuthPass(const std::u16string& config_file, const std::u16string& password,
                       TTextFile& errors, TFileObserver* observer = nullptr);
// [Manager] ManagerAddress and ManagerPort, port checked first (see top).
int32_t CmdSetManager(const std::u16string& config_file, const std::u16string& address,
                      const std::u16string& port, TTextFile& errors,
                      TFileObserver* observer = nullptr);

// True for the six command codes above (TZUVCLICommandCode).
bool IsConfigEditCommand(uint8_t code);
// Runs the command of code with its parameter words (words[0] is the
// command word, words[1..3] its parameters, as in
// TZUVCLICommandLineOptions::Words). A code that is no editing command
// returns -1 and writes nothing.
int32_t RunConfigEditCommand(uint8_t code, const std::u16string (&words)[5],
                             const std::u16string& config_file, TTextFile& output,
                             TTextFile& errors, TAnsiUnicodeConverter* converter);
