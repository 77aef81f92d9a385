// The usage texts of the front end: the command-line format block, the flags
// and commands of the help text, the help hint, the command error block and
// the banner. Each writer converts its lines with the given converter (or,
// without one, to the system charset), ends each with a line feed and
// flushes the file; write errors are not reported (the console is the
// program's last resort). Main thread only.
#pragma once

#include <string>

class TAnsiUnicodeConverter;
struct TTextFile;

// The version line that heads the banner and the command error block.
std::u16string ZUVVersionText();

// The program file's name without its directory.
std::u16string ProgramFileName();

// "Command line format:", the form with the program file's name, and two
// examples.
void ShowCommandLineFormat(TTextFile& file, TAnsiUnicodeConverter* converter);
// "Use \"help\" command for full help".
void ShowHelpHint(TTextFile& file, TAnsiUnicodeConverter* converter);
// The lines of daemon, pidfilename, stop, reopenlog, dreopenlog,
// deletepidfile and pid.
void ShowDaemonCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
// The lines of setparameter, clearparameter, deleteparameter and
// getparameter.
void ShowParameterCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter);
// The whole help text: the format block, "Flags:" and its lines,
// "Commands:" and one line per command.
void ShowUsage(TTextFile& file, TAnsiUnicodeConverter* converter);
// The header when not empty, "ERROR: wrong command or flags or parameters"
// (+ ": " + error_text when that is not empty), the format block and the
// help hint; then a pause of one second (twenty of 50 ms), so that a
// mistyped command started in a loop does not spin.
void ShowCommandError(TTextFile& file, TAnsiUnicodeConverter* converter,
                      const std::u16string& header, const std::u16string& error_text);
// The header (the version line), then "Site: ", "Origin: " and "E-Mail: "
// each followed by the value set at build time (CMake ZUV_BANNER_SITE,
// ZUV_BANNER_ORIGIN, ZUV_BANNER_EMAIL; empty by default).
void ShowBanner(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& header);
