/*
 * Prints the console texts of the front end from fixed tables of UTF-16 lines and a few lines put
 * together at run time. WriteLine is the one place where text is converted and written, so a table
 * line, the program's name and a caller's error text take the same path. ShowUsage builds the full
 * help out of the smaller writers and the tables that belong only to it, while the daemon and
 * parameter blocks can also be printed alone. Nothing is kept between calls; the caller owns the
 * file and the converter.
 */
#include "app/obx_zuv_cli_usage.h"

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "app/obx_zuv_banner_config.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_cli_proto.h"

namespace {

// Adjacent literals without a comma between them are one output line, and the comma ends that
// line. A comma lost between two entries still compiles and joins them on the screen. The heading
// "Flags:" is an entry of this table, while "Commands:" is written by ShowUsage.
constexpr std::u16string_view kFlagLines[] = {
    u"Flags:",
    u" -w, --width <width> - width of scale for audiolevel, audiolevelgain and serverlevel "
    u"commands",
    u" -p, --nopidfile - do not create PID-file on \"run\" or \"debug\" commands",
    u" -r <c>, --deli <c>: delimiter char <c> for lists",
    u" -u, --utf8: use UTF8 encoding for text output",
};

// The list of commands is cut into head, middle and tail because the daemon and parameter blocks
// go in between. The order of the entries is the order on the screen, and the leading space is
// part of the text.
constexpr std::u16string_view kCommandLinesHead[] = {
    u" help - this help",
    u" audio - list of available audio devices",
    u" inaudio - list of supported input(capture) audio devices",
    u" outaudio - list of supported output(playback) audio devices",
    u" audioconfig - list of supported audio devices; for configuration file",
    u" audiolevel [config] - check input audio levels with settings from configuration file",
    u" audiolevelgain [config] - check input audio gained levels with settings from configuration "
    u"file",
    u" serverlevel [config] - check audio levels for server with full audio settings from "
    u"configuration file",
    u" radio - list of supported interfaces for radio",
    u" checkrate audiodevicename - check samplerates for certain audio device",
    u" checkrateconfig [config] - check samplerates for audio devices from configuration file",
    u" audiospeedconfig [config] - measure audio start/stop time for audio devices from "
    u"configuration file",
    u" checkinput interfacetype:devicename[:inputwire] [config] - check input wires; input audio "
    u"must be set",
    u"     example: checkinput COM:/dev/ttyS0",
    u"     example: checkinput COM:/dev/ttyUSB0:CTS",
    u"     example: checkinput VOX:250",
    u"     example: checkinput CM108:/dev/hidraw0:VOLDN",
    u"     example: checkinput CTRL:CTRL",
    u" debug [config] - run program with output to stdout",
    u" run [config] - run program with output to log file",
};

// Used by ShowDaemonCommandsHelp and, through it, by ShowUsage, so a line changed here changes in
// both outputs and need not be repeated in the other tables.
constexpr std::u16string_view kDaemonLines[] = {
    u" daemon [config] - run program as daemon with output to log file",
    u" pidfilename [config] - show fact PID-file name",
    u" stop [config] - stop the running daemon, sends SIGTERM",
    u" reopenlog [config] - reopen log file for the running daemon; sends reopen signal",
    u" dreopenlog [config] - reopen log file for the running daemon; sends reopen command",
    u" deletepidfile [config] - delete saved PID-file",
    u" pid [config] - show PID of the daemon from PID-file",
};

// Follows the daemon block and comes before the parameter block. The escaped quotes are printed,
// to show that a text with spaces has to be given as one argument.
constexpr std::u16string_view kCommandLinesMiddle[] = {
    u" register [config] - [re]register ZUV account",
    u" logfilename [config] - show fact LOG-file name",
    u" dynpassfilename [config] - show fact dynamic password file name",
    u" backupfilename [config] - show fact backup servers file name",
    u" setauthpass password [config] - update static password",
    u" setmanager address port [config] - update manager address and port",
    u" dynpass [config] - forced request for dynamic password",
    u" down [config] - forced deactivate output control lines PTT,LIGHT,STATIC,CONNECT",
    u" public \"public text\" [config] - send a public message to the connected network",
    u" private <clientid> \"private text\" [config] - send a private message to the client "
    u"<clientid> on the connected network",
    u" dstop [config] - stop the running client",
    u" dpid [config] - show PID of the running client",
    u" list [config] - get list of clients on connected network(room)",
    u" mute <clientid> [config] - mute the client <clientid> on connected network(room)",
    u" mutetemp <time> <clientid> [config] - mute the client <clientid> on time <time>",
    u" unmute <clientid> [config] - unmute the client <clientid>",
    u" block <clientid> [config] - block the client <clientid>",
    u" blocktemp <time> <clientid> [config] - block the client <clientid> on time <time>",
    u" unblock <clientid> [config] - unmute the client <clientid>",
    u" adminadd <clientid> [config] - add the client <clientid> into list of admins",
    u" admindel <clientid> [config] - delete the client <clientid> from list of admins",
    u" move <clientid> <netto> [config] - move the client <clientid> into network(room) <netto>",
    u" movetemp <time> <clientid> <netto> [config] - move the client <clientid> on time <time> "
    u"into network(room) <netto>",
    u" connenable [config] - enable connect only for the clients from access list",
    u" conndisable [config] - disable connect only for the clients from access list",
    u" talkenable [config] - enable to speak only marked clients from access list",
    u" talkdisable [config] - disable to speak only marked clients from access list",
    u" rightadd <email> [config] - add <email> into access list",
    u" rightdel <email> [config] - delete <email> from access list",
    u" rightmark <email> [config] - mark <email> on access list",
    u" rightunmark <email> [config] - unmark <email> on access list",
    u" noticeset \"access info\" [config] - set access info notice",
    u" noticeclear [config] - clear access info notice",
    u" logtext \"text to log\" [config] - write any text to log file",
    u" disconnect [config] - disconnect from server and reconnect",
};

// Printed alone by ShowParameterCommandsHelp and as a part of the full help, so these lines must
// read well without the commands around them.
constexpr std::u16string_view kParameterLines[] = {
    u" setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for "
    u"<parameter> in <section>",
    u" clearparameter <section> <parameter> [config] - clear <parameter> in <section>",
    u" deleteparameter <section> <parameter> [config] - delete <parameter> from <section>",
    u" getparameter <section> <parameter> [config] - get text value of <parameter> from <section>",
};

// The last block of the full help; an entry added at its end becomes the last line the user sees.
constexpr std::u16string_view kCommandLinesTail[] = {
    u" cosdisable [config] - stop carrier detection on running daemon",
    u" cosenable [config] - start carrier detection on running daemon",
    u" cosstatus [config] - get carrier detection status on running daemon",
    u" pttdisable [config] - stop PTT control on running daemon",
    u" pttenable [config] - start PTT control on running daemon",
    u" pttstatus [config] - get PTT control status on running daemon",
    u" radiodisable [config] - stop carrier detection and PTT control on running daemon",
    u" radioenable [config] - start carrier detection and PTT control on running daemon",
    u" radiostatus [config] - get carrier detection and PTT control status on running daemon",
    u" carrieron [config] - turn carrier on with radio infterface CTRL",
    u" carrieroff [config] - turn carrier off with radio infterface CTRL",
    u" networks [config] - show list of networks(rooms) on the server",
    u" network [config] - show actual network(room) on the server",
    u" uptime [config] - show uptime for running daemon",
};

void WriteLine(TTextFile& file, TAnsiUnicodeConverter* converter, std::u16string_view line) {
  // The view is copied into a string of its own because the conversion below is given a
  // std::u16string. The copy lasts until the line is written, so a caller may pass a temporary
  // such as the joined texts further down.
  const std::u16string text(line);
  // A null converter is allowed and selects the system charset, so these texts can be printed
  // before a converter for the output exists.
  TextWriteLn(file, converter != nullptr ? converter->UnicodeToAnsi(text) : UnicodeToSystem(text));
}

// N is deduced from the table itself, so entries can be added or removed without a count to keep
// in step. It takes real arrays only; a plain pointer to the first line would not compile.
template <size_t N>
void WriteLines(TTextFile& file, TAnsiUnicodeConverter* converter,
                const std::u16string_view (&lines)[N]) {
  for (const std::u16string_view line : lines) WriteLine(file, converter, line);
}

}  // namespace

std::u16string ZUVVersionText() {
  return kZuvClientVersionText;
}

// The directory is cut off the raw bytes of the path and only the rest is converted. For
// "/usr/bin/zuv" the last slash is at index 8, so substr(9) gives "zuv"; a path without a slash is
// used whole.
std::u16string ProgramFileName() {
  const std::string path = GetProgramPath();
  const size_t slash = path.rfind('/');
  return SystemToUnicode(slash == std::string::npos ? path : path.substr(slash + 1));
}

void ShowCommandLineFormat(TTextFile& file, TAnsiUnicodeConverter* converter) {
  // Read at run time and used in all the lines below, so the examples stay right when the program
  // file has been renamed.
  const std::u16string program = ProgramFileName();
  WriteLine(file, converter, u"Command line format:");
  WriteLine(file, converter, u"  " + program + u" [flags ...] command [parameters ...]");
  WriteLine(file, converter,
            u"Use commands \"debug\", \"run\" or \"daemon\" to start the program. Examples:");
  WriteLine(file, converter, u"  " + program + u" run");
  // This example shows the form for a program started from the current directory, which a shell
  // does not search unless its PATH says so.
  WriteLine(file, converter, u"  ./" + program + u" debug");
  TextFlush(file);
}

void ShowHelpHint(TTextFile& file, TAnsiUnicodeConverter* converter) {
  WriteLine(file, converter, u"Use \"help\" command for full help");
  TextFlush(file);
}

void ShowDaemonCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  // No heading is written here because ShowUsage calls this in the middle of its list; a heading
  // would appear there as well.
  WriteLines(file, converter, kDaemonLines);
  TextFlush(file);
}

void ShowParameterCommandsHelp(TTextFile& file, TAnsiUnicodeConverter* converter) {
  WriteLines(file, converter, kParameterLines);
  TextFlush(file);
}

void ShowUsage(TTextFile& file, TAnsiUnicodeConverter* converter) {
  // The calls run in screen order. The format, daemon and parameter writers flush on their own, so
  // the output goes out in several pieces, and the flush at the end is needed for the tail lines
  // that follow the last of them.
  ShowCommandLineFormat(file, converter);
  WriteLines(file, converter, kFlagLines);
  WriteLine(file, converter, u"Commands:");
  WriteLines(file, converter, kCommandLinesHead);
  ShowDaemonCommandsHelp(file, converter);
  WriteLines(file, converter, kCommandLinesMiddle);
  ShowParameterCommandsHelp(file, converter);
  WriteLines(file, converter, kCommandLinesTail);
  TextFlush(file);
}

void ShowCommandError(TTextFile& file, TAnsiUnicodeConverter* converter,
                      const std::u16string& header, const std::u16string& error_text) {
  // An empty header is left out altogether, so the block then starts with the ERROR line and not
  // with a blank one.
  if (!header.empty()) WriteLine(file, converter, header);
  std::u16string line = u"ERROR: wrong command or flags or parameters";
  // With the error text "bad port" the line reads "ERROR: wrong command or flags or parameters:
  // bad port"; without one it ends after "parameters", with no colon left over.
  if (!error_text.empty()) line += u": " + error_text;
  WriteLine(file, converter, line);
  ShowCommandLineFormat(file, converter);
  ShowHelpHint(file, converter);
  TextFlush(file);
  // The pause comes after the flush, so the message is out before the wait begins. It blocks the
  // calling thread for at least 20 * 50 = 1000 ms, since sleep_for may last longer than asked but
  // not shorter.
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ShowBanner(TTextFile& file, TAnsiUnicodeConverter* converter, const std::u16string& header) {
  // Unlike in ShowCommandError, an empty header is still written, as a blank line. The labels
  // below are also printed when their values are empty, so the banner has four lines in any case.
  WriteLine(file, converter, header);
  WriteLine(file, converter, u"Site: " + Utf8DecodeU(kZuvBannerSite));
  WriteLine(file, converter, u"Origin: " + Utf8DecodeU(kZuvBannerOrigin));
  WriteLine(file, converter, u"E-Mail: " + Utf8DecodeU(kZuvBannerEmail));
  TextFlush(file);
}
