/*
 * Checks how the client reads its command line: the table of commands, the separation of flags
 * from positional words, and the limiter for message texts. Most tests go through ParseLine, which
 * runs ParseCommandLine and, after a success, FindCommand, and returns both verdicts and their
 * outputs in one Parsed record. RowCases spells out the expected table independently of
 * ZUVCLICommands, so a changed code, flag word or alias in the program has to be repeated here.
 * The tests share no state and can run in any order.
 */
#include "app/obx_zuv_cli_cmdline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_aliases.h"

namespace {

// Each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair gives two. That is enough
// here, because the results are compared with plain ASCII expectations that hold no '?'.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Turns bit positions into a flag word: {2, 32} gives 0x100000004. Positions must lie in 0 to 63;
// a position named twice does no harm, since the bits are ORed.
uint64_t BitsOf(std::initializer_list<int> bits) {
  uint64_t word = 0;
  // The one has to be 64 bits wide. The rows use positions up to 40, and shifting a plain int that
  // far is undefined.
  for (int b : bits) word |= uint64_t{1} << b;
  return word;
}

// Every command row: name, code, flag bits, aliases besides the name.
struct RowCase {
  const char* Name;
  int Code;
  uint64_t Flags;
  std::vector<const char*> Aliases;
};

// Rows with the same flag word share one of the constants below, so changing a constant changes
// the expectation of each row that names it. Rows with a word of their own list the bits in place.
// Codes must differ from row to row, because the test looks a row up by its code; the order of the
// rows has no effect.
std::vector<RowCase> RowCases() {
  const uint64_t daemon = BitsOf({1, 4, 11, 26, 29, 32, 33, 34, 40});
  const uint64_t pidtools = BitsOf({1, 2, 3, 6, 7, 9, 11, 13, 14, 15, 27, 28, 31});
  const uint64_t client0 = BitsOf({1, 2, 3, 6, 7, 9, 11, 13, 14, 15, 29, 30});
  const uint64_t client1 = BitsOf({1, 2, 3, 5, 6, 7, 9, 12, 13, 14, 15, 29, 30});
  // The same bits as client1 except bit 5.
  const uint64_t text1 = BitsOf({1, 2, 3, 6, 7, 9, 12, 13, 14, 15, 29, 30});
  const uint64_t client2 = BitsOf({1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 29, 30});
  // client2 plus bit 39. In this table bit 39 is set just for mutetemp, blocktemp and movetemp,
  // the commands whose first argument is a duration.
  const uint64_t temp2 = BitsOf({1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 29, 30, 39});
  const uint64_t meter = BitsOf({0, 1, 7, 8, 9, 11, 13, 14, 15, 18, 19, 20, 27, 31});
  const uint64_t devices = BitsOf({2, 6, 31});
  const uint64_t info = BitsOf({2, 32});
  const uint64_t ports = BitsOf({1, 9, 11, 13, 14, 15});
  const uint64_t params = BitsOf({5, 9, 10, 13, 14, 15, 17});
  return {
      {"daemon", 25, daemon, {"deamon", "demon"}},
      {"run", 83, daemon, {"nostdout"}},
      {"debug", 84, BitsOf({1, 11, 26, 29, 32, 33, 34, 40}), {}},
      {"pidfilename", 26, pidtools, {}},
      {"stop", 27, pidtools, {}},
      {"deletepidfile", 28, pidtools, {}},
      {"reopenlog", 29, pidtools, {"reopenlogfile"}},
      {"pid", 30, pidtools, {}},
      {"logfilename", 89, pidtools, {}},
      {"backupfilename", 23, pidtools, {"backupserverfilename"}},
      {"dynpassfilename",
       22,
       pidtools,
       {"dynpasswordfilename", "dynamicpassfilename", "dynamicpasswordfilename"}},
      {"disconnect", 49, client0, {}},
      {"workstart", 50, client0, {"startwork"}},
      {"workstop", 51, client0, {"stopwork"}},
      {"workstatus", 52, client0, {"statuswork"}},
      {"buffers", 48, client0, {}},
      {"uptime", 70, client0, {}},
      {"dpid", 72, client0, {}},
      {"connenable", 31, client0, {"connectenable", "enableconn", "enableconnect"}},
      {"conndisable", 32, client0, {"connectdisable", "disableconn", "disableconnect"}},
      {"connstatus", 33, client0, {"connectstatus", "statusconn", "statusconnect"}},
      {"talkenable", 34, client0, {"enabletalk"}},
      {"talkdisable", 35, client0, {"disabletalk"}},
      {"talkstatus", 36, client0, {"statustalk"}},
      {"carrieron", 17, client0, {"caron", "carron", "oncar", "oncarr", "oncarrier"}},
      {"carrieroff", 18, client0, {"caroff", "offcar", "offcarrier"}},
      {"noticeclear", 38, client0, {"clearnotice", "noticeclr", "clrnotice"}},
      {"dreopenlog", 68, client0, {"dreopenlogfile"}},
      {"ptton", 39, client0, {"pttenable", "enableptt", "onptt"}},
      {"pttoff", 40, client0, {"pttdisable", "disableptt", "offptt"}},
      {"pttstatus", 41, client0, {"statusptt"}},
      {"coson", 42, client0, {"cosenable", "enablecos", "oncos"}},
      {"cosoff", 43, client0, {"cosdisable", "disablecos", "offcos"}},
      {"cosstatus", 44, client0, {"statuscos"}},
      {"radioon", 45, client0, {"radioenable", "enableradio", "onradio"}},
      {"radiooff", 46, client0, {"radiodisable", "disableradio", "offradio"}},
      {"radiostatus", 47, client0, {"statusradio"}},
      {"networks", 73, client0, {"rooms", "nets"}},
      {"network", 74, client0, {"room", "net"}},
      {"dstop", 69, client0, {}},
      {"list", 67, client0, {"listall", "alllist", "listnet", "netlist"}},
      {"public", 15, client1, {}},
      {"mute", 61, client1, {}},
      {"unmute", 63, client1, {}},
      {"block", 64, client1, {}},
      {"unblock", 66, client1, {}},
      {"adminadd", 59, client1, {"addadmin"}},
      {"admindel", 60, client1, {"admindelete", "deladmin", "deleteadmin"}},
      {"rightadd", 55, client1, {"addright"}},
      {"rightdel", 56, client1, {"rightdelete", "delright", "deleteright"}},
      {"rightmark", 57, client1, {"markright"}},
      {"rightunmark", 58, client1, {"unmarkright"}},
      {"noticeset", 37, text1, {"setnotice"}},
      {"logtext", 71, text1, {}},
      {"private", 16, client2, {}},
      {"move", 53, client2, {"clientmove", "moveclient"}},
      {"mutetemp", 62, temp2, {"tempmute"}},
      {"blocktemp", 65, temp2, {"tempblock"}},
      {"movetemp",
       54,
       BitsOf({1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 29, 30, 35, 36, 39}),
       {"tempmove", "moveclienttemp", "clientmovetemp", "tempmoveclient", "tempclientmove"}},
      {"checkrate", 1, BitsOf({5, 6, 7, 9, 13, 14, 15, 31}), {}},
      {"checkrateconfig", 2, BitsOf({1, 6, 7, 9, 11, 13, 14, 15, 27, 31}), {"checkratecfg"}},
      {"checkinput",
       3,
       BitsOf({0, 1, 5, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 27, 31, 37}),
       {"checkradio"}},
      {"audiolevel", 4, meter, {}},
      {"audiolevelgain", 5, meter, {}},
      {"audiospeedcfg",
       6,
       BitsOf({1, 2, 3, 6, 7, 8, 9, 11, 13, 14, 15, 18, 19, 20, 27, 31}),
       {"audiospeedconfig"}},
      {"serverlevel", 24, BitsOf({0, 1, 7, 8, 9, 11, 13, 14, 15, 18, 27, 31}), {}},
      {"setauthpass", 7, BitsOf({2, 3, 5, 6, 7, 9, 12, 13, 14, 15, 31}), {}},
      {"setmanager", 8, BitsOf({2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 31}), {}},
      {"register", 9, BitsOf({1, 3, 7, 9, 11, 15, 16, 26, 31}), {}},
      {"dynpass", 10, BitsOf({1, 3, 7, 11, 16, 26, 31}), {}},
      {"radio", 11, BitsOf({2, 31}), {}},
      {"down", 12, BitsOf({1, 2, 9, 11, 13, 14, 15, 31, 33}), {}},
      {"audio", 13, devices, {}},
      {"inaudio", 20, devices, {"inputaudio"}},
      {"outaudio", 21, devices, {"outputaudio"}},
      {"audioconfig", 14, devices, {}},
      {"help", 85, info, {}},
      {"showcmds", 86, info, {}},
      {"version", 87, info, {"revision", "vers", "ver", "rev"}},
      {"commandport", 78, ports, {"cmdport", "portcommand", "portcmd"}},
      {"amplitudeport", 19, ports, {"portamplitude", "portamp", "ampport"}},
      {"getparameter", 79, params, {"getparam", "parameterget", "paramget"}},
      {"delparameter",
       81,
       params,
       {"delparam", "deleteparameter", "deleteparam", "parameterdel", "paramdel", "parameterdelete",
        "paramdelete"}},
      {"clearparameter",
       82,
       params,
       {"parameterclear", "parameterclr", "paramclear", "paramclr", "clrparameter", "clearparam",
        "clrparam"}},
      {"setparameter", 80, BitsOf({5, 9, 10, 13, 14, 15, 35}), {"parameterset", "paramset"}},
  };
}

// Widens byte by byte without decoding UTF-8, so "\xE9" becomes the single unit U+00E9. The text
// ends at the first zero byte.
std::u16string Wide(const char* s) {
  std::u16string out;
  // Where char is signed, a direct conversion would extend the sign and turn 0xE9 into 0xFFE9; the
  // step through unsigned char prevents that.
  for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

// Everything one command line produced. Count and Code start at values that no expectation in this
// file uses, so an output that was never written shows up as a mismatch. After a failed parse
// FindOk, Code, Name and Flags still hold these defaults.
struct Parsed {
  bool ParseOk = false;
  bool FindOk = false;
  int32_t Count = -1;
  TZUVCLICommandLineOptions Options;
  uint8_t Code = 0xFF;
  std::u16string Name;
  uint64_t Flags = 0;
};

// Takes the words by value because it puts the program path in front of them. The path is not
// counted: {"mute", "AB"} gives Count 2, with the command at Words[0].
Parsed ParseLine(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/zuv/zuvconsole");
  Parsed p;
  p.ParseOk = ParseCommandLine(words, p.Count, p.Options);
  // FindCommand depends on the count and options of a successful parse. It also gets the options
  // for writing, so ErrorText may come from either of the two steps.
  if (p.ParseOk) p.FindOk = FindCommand(p.Count, p.Options, p.Code, p.Name, p.Flags);
  return p;
}

// Compares the tables in both directions. Each expected row is looked up by its code and through
// each of its spellings, and afterwards each row of ZUVCLICommands must have an expected code. A
// dropped, altered or added row therefore fails.
TEST(ZuvCliCmdline, EveryRowAndAlias) {
  std::set<int> codes;
  for (const RowCase& row : RowCases()) {
    codes.insert(row.Code);
    const TZUVCLICommandRow* found = FindCommandRow(static_cast<uint8_t>(row.Code));
    // Has to stop the test, since the next lines read through the pointer.
    ASSERT_NE(found, nullptr) << row.Name;
    EXPECT_EQ(Narrow(found->Name), row.Name);
    EXPECT_EQ(found->Flags, row.Flags) << row.Name;
    // A copy, to which the command's own name is added, so that name and aliases pass through the
    // same checks.
    std::vector<const char*> words = row.Aliases;
    words.push_back(row.Name);
    for (const char* word : words) {
      // Enough words for every row: a duration, a client, a network.
      const Parsed p = ParseLine({word, "5", "AB", "NET"});
      // If the parse failed, FindCommand did not run and the values below would be mere defaults
      // of Parsed.
      ASSERT_TRUE(p.ParseOk) << word;
      EXPECT_TRUE(p.FindOk) << word;
      EXPECT_EQ(p.Code, row.Code) << word;
      // The name reported is that of the row, not the word typed: "demon" comes back as "daemon".
      EXPECT_EQ(Narrow(p.Name), row.Name) << word;
      EXPECT_EQ(p.Flags, row.Flags) << word;
    }
  }
  // No row beyond those of the table above.
  for (size_t i = 0; i < ZUVCLICommandCount; ++i) {
    EXPECT_EQ(codes.count(ZUVCLICommands[i].Code), 1u) << Narrow(ZUVCLICommands[i].Name);
  }
  // Codes without a row give null rather than a neighbouring row. Code 0 matters most, because
  // FindCommand reports it with success when the line has no command word; whoever looks up that
  // code has to expect null.
  EXPECT_EQ(FindCommandRow(0), nullptr);
  EXPECT_EQ(FindCommandRow(75), nullptr);
  EXPECT_EQ(FindCommandRow(88), nullptr);
}

// One command line with its expected outcome. ParseOk concerns the flags, FindOk the command and
// its words, so true followed by false means the flags were fine but the command was unknown or
// its words did not fit.
struct LineCase {
  std::vector<std::string> Args;
  bool ParseOk;
  bool FindOk;
  int Code;           // when found
  // Counts from 1 with the command word as the first, so the word itself is Words[ConfigIndex -
  // 1]. In {"mute", "AB", "/t/a.cfg"} it is 3; 0 means that no configuration word was given.
  int ConfigIndex;    // when found
  // The duration in seconds, "2h" being 7200. It stays 0 for commands that take none.
  int32_t Time;       // when found
  // May be empty although the line failed, so an empty text is no sign of success.
  const char* Error;  // ErrorText in every case
  // Positional words including the command and any surplus ones, but not the flags or their
  // values.
  int32_t Count;      // when parsed; -1: not checked
};

// Each row is arguments, ParseOk, FindOk, code, configuration index, time, error, count. Take
// {"blocktemp", "1h30m", "AB", "/t/a.cfg"}: the time is 3600 + 1800 = 5400, the configuration file
// is the fourth word, so its index is 4, and the count is 4 as well.
TEST(ZuvCliCmdline, ParseAndFindTable) {
  // Some rules the rows pin down: commands match in either case and with blanks around them; a
  // required word that is empty or blank counts as not given; a configuration word is looked for
  // after the required words; and together with -c it is ambiguous even if both name the same
  // file. Durations end at 2147483647, so "100y", more than three thousand million seconds, is
  // refused.
  const LineCase cases[] = {
      // No command word: success with code 0 (the caller's command error).
      {{}, true, true, 0, 0, 0, "", 0},
      {{""}, true, true, 0, 0, 0, "", 1},
      {{"version"}, true, true, 87, 0, 0, "", 1},
      {{"VER"}, true, true, 87, 0, 0, "", 1},
      {{"Rev"}, true, true, 87, 0, 0, "", 1},
      {{"PID"}, true, true, 30, 0, 0, "", 1},
      {{"Pid", "/t/a.cfg"}, true, true, 30, 2, 0, "", 2},
      {{"  run  "}, true, true, 83, 0, 0, "", 1},
      // -h among the flags makes the command help; later words are not read.
      {{"-h", "run", "/t/a.cfg"}, true, true, 85, 0, 0, "", 1},
      {{"-p", "-h", "nosuch"}, true, true, 85, 0, 0, "", 1},
      {{"--help"}, true, true, 85, 0, 0, "", 1},
      // Flags end at the command word: what follows is positional.
      {{"run", "-h"}, true, true, 83, 2, 0, "", 2},
      {{"public", "-x"}, true, true, 15, 0, 0, "", 2},
      {{"--", "run"}, true, true, 83, 0, 0, "", 1},
      {{"-", "run"}, true, false, 0, 0, 0, "", 2},
      // The option parser's own complaints carry no text.
      {{"-x", "run"}, false, false, 0, 0, 0, "", -1},
      {{"--nosuch", "run"}, false, false, 0, 0, 0, "", -1},
      {{"-w"}, false, false, 0, 0, 0, "", -1},
      {{"--nopidfile=1", "run"}, false, false, 0, 0, 0, "", -1},
      {{"-w", "0", "audiolevel"}, false, false, 0, 0, 0, "Invalid width value", -1},
      {{"-w", "abc", "audiolevel"}, false, false, 0, 0, 0, "Invalid width value", -1},
      {{"-w", "7x", "audiolevel"}, false, false, 0, 0, 0, "Invalid width value", -1},
      {{"-w", "80", "nosuch"}, true, false, 0, 0, 0, "", 1},
      {{"-u", "-u", "run"}, false, false, 0, 0, 0, "Multiple charset definitions", -1},
      {{"--utf8", "--u", "version"}, false, false, 0, 0, 0, "Multiple charset definitions", -1},
      // Aliases without a command row.
      {{"setvar"}, true, false, 0, 0, 0, "", 1},
      {{"varset"}, true, false, 0, 0, 0, "", 1},
      {{"getvar"}, true, false, 0, 0, 0, "", 1},
      {{"varget"}, true, false, 0, 0, 0, "", 1},
      {{"vars"}, true, false, 0, 0, 0, "", 1},
      {{"nosuch"}, true, false, 0, 0, 0, "", 1},
      // Durations.
      {{"mutetemp", "2h", "AB"}, true, true, 62, 0, 7200, "", 3},
      {{"mutetemp", "300", "AB"}, true, true, 62, 0, 300, "", 3},
      {{"blocktemp", "1h30m", "AB", "/t/a.cfg"}, true, true, 65, 4, 5400, "", 4},
      {{"mutetemp", "0", "AB"}, true, true, 62, 0, 0, "", 3},
      {{"mutetemp", "2147483647", "AB"}, true, true, 62, 0, 2147483647, "", 3},
      {{"mutetemp", "2147483648", "AB"}, true, false, 0, 0, 0, "Invalid time", 3},
      {{"mutetemp", "100y", "AB"}, true, false, 0, 0, 0, "Invalid time", 3},
      {{"mutetemp", "1x", "AB"}, true, false, 0, 0, 0, "Invalid time", 3},
      {{"mutetemp", "-5", "AB"}, true, false, 0, 0, 0, "Invalid time", 3},
      {{"mutetemp", "5"}, true, false, 0, 0, 0, "", 2},
      // Required words and configuration words.
      {{"mute"}, true, false, 0, 0, 0, "", 1},
      {{"mute", "AB"}, true, true, 61, 0, 0, "", 2},
      {{"mute", "AB", "/t/a.cfg"}, true, true, 61, 3, 0, "", 3},
      {{"-c", "/t/a.cfg", "mute", "AB", "/t/a.cfg"},
       true,
       false,
       0,
       0,
       0,
       "Ambiguous config file name",
       3},
      {{"-c", "/t/a.cfg", "mute", "AB"}, true, true, 61, 0, 0, "", 2},
      {{"-c", "/t/a.cfg", "dpid", "/t/a.cfg"},
       true,
       false,
       0,
       0,
       0,
       "Ambiguous config file name",
       2},
      {{"run", "/t/a.cfg"}, true, true, 83, 2, 0, "", 2},
      {{"checkrate"}, true, false, 0, 0, 0, "", 1},
      {{"checkrate", "hw:0"}, true, true, 1, 0, 0, "", 2},
      {{"private", "AB"}, true, false, 0, 0, 0, "", 2},
      {{"private", "AB", "hello"}, true, true, 16, 0, 0, "", 3},
      {{"private", "AB", "hello", "/t/a.cfg"}, true, true, 16, 4, 0, "", 4},
      {{"private", "AB", ""}, true, false, 0, 0, 0, "", 3},
      {{"movetemp", "300", "AB"}, true, false, 0, 0, 0, "", 3},
      {{"movetemp", "300", "AB", "NET"}, true, true, 54, 0, 300, "", 4},
      {{"movetemp", "300", "AB", "NET", "/t/a.cfg", "extra"}, true, true, 54, 5, 300, "", 6},
      {{"movetemp", "300", "AB", " "}, true, false, 0, 0, 0, "", 4},
      {{"setparameter", "Auth", "Callsign"}, true, false, 0, 0, 0, "", 3},
      {{"setparameter", "Auth", "Callsign", "X1"}, true, true, 80, 0, 0, "", 4},
      {{"setparameter", "Auth", "Callsign", "X1", "/t/a.cfg"}, true, true, 80, 5, 0, "", 5},
      {{"getparameter", "Auth"}, true, false, 0, 0, 0, "", 2},
      {{"getparameter", "Auth", "Callsign", "/t/a.cfg"}, true, true, 79, 4, 0, "", 4},
      {{"noticeset"}, true, false, 0, 0, 0, "", 1},
      {{"noticeset", "text"}, true, true, 37, 0, 0, "", 2},
  };
  for (const LineCase& c : cases) {
    // The brackets make empty and blank arguments visible in a failure message: "movetemp", "300",
    // "AB", " " is shown as [movetemp][300][AB][ ].
    std::string shown;
    for (const std::string& a : c.Args) shown += "[" + a + "]";
    const Parsed p = ParseLine(c.Args);
    EXPECT_EQ(p.ParseOk, c.ParseOk) << shown;
    EXPECT_EQ(p.FindOk, c.FindOk) << shown;
    // Compared outside the condition below, so a line that succeeds must also leave the text
    // empty.
    EXPECT_EQ(Narrow(p.Options.ErrorText), c.Error) << shown;
    // Rows whose parse fails carry -1, because these tests lay down no count for them.
    if (c.Count >= 0) {
      EXPECT_EQ(p.Count, c.Count) << shown;
    }
    // Asks for the actual result, not the expected one. A line that wrongly fails is then reported
    // once by FindOk, without follow-up errors from fields that were never set.
    if (p.FindOk) {
      EXPECT_EQ(p.Code, c.Code) << shown;
      EXPECT_EQ(p.Options.ConfigWordIndex, c.ConfigIndex) << shown;
      EXPECT_EQ(p.Options.Time, c.Time) << shown;
    }
  }
}

// Gives the flags in short, long and shortened spelling and looks at the stored values. Every
// ParseLine call returns a new record, so nothing carries over from one block to the next.
TEST(ZuvCliCmdline, FlagValuesAndWords) {
  Parsed p = ParseLine({"-p", "-u", "-w", "40", "-r", "|", "-c", "  /t/b.cfg ", "-9", " init text ",
                        "-m", "0", "movetemp", " 1m ", "AB", "NET", "/t/a.cfg", "x", "y"});
  ASSERT_TRUE(p.ParseOk);
  EXPECT_TRUE(p.Options.NoPidFile);
  EXPECT_TRUE(p.Options.Utf8Output);
  EXPECT_EQ(p.Options.Width, 40);
  // "-m 0" arrives as 1, so this field does not hold the number as typed.
  EXPECT_EQ(p.Options.MeterFlag, 1);
  // Kept apart from the character itself, so that a delimiter given by the user can be told from a
  // default.
  EXPECT_TRUE(p.Options.DelimiterGiven);
  EXPECT_EQ(p.Options.Delimiter, u'|');
  // The blanks around the path are gone, whereas the init text on the next line keeps its own.
  EXPECT_EQ(Narrow(p.Options.ConfigOption), "/t/b.cfg");
  EXPECT_EQ(Narrow(p.Options.InitText), " init text ");
  // movetemp, 1m, AB, NET, the configuration file, x and y: words after the configuration file
  // still count.
  EXPECT_EQ(p.Count, 7);
  // The words are stored trimmed; " 1m " was passed in.
  const char* words[] = {"movetemp", "1m", "AB", "NET", "/t/a.cfg"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Narrow(p.Options.Words[i]), words[i]) << i;
  // The configuration word and -c together.
  EXPECT_FALSE(p.FindOk);
  EXPECT_EQ(Narrow(p.Options.ErrorText), "Ambiguous config file name");

  // A value may be joined with '=' or follow as the next argument, and "--utf" and "--deli" are
  // accepted for the longer names.
  p = ParseLine({"--nopidfile", "--utf", "--width=12", "--deli", "\\t", "--config", "/t/c.cfg",
                 "--audio-init-catch-std", "x", "--meter", "1", "run"});
  ASSERT_TRUE(p.ParseOk);
  EXPECT_TRUE(p.FindOk);
  EXPECT_TRUE(p.Options.NoPidFile);
  EXPECT_TRUE(p.Options.Utf8Output);
  EXPECT_EQ(p.Options.Width, 12);
  // The argument was two characters, a backslash and a t, which the parser turned into one tab.
  EXPECT_EQ(p.Options.Delimiter, u'\t');
  EXPECT_EQ(Narrow(p.Options.ConfigOption), "/t/c.cfg");
  EXPECT_EQ(Narrow(p.Options.InitText), "x");
  EXPECT_EQ(p.Name, u"run");

  p = ParseLine({"--delimiter", ",", "--cfg", "/t/d.cfg", "--c", "/t/e.cfg", "--utf8", "list"});
  ASSERT_TRUE(p.ParseOk);
  EXPECT_EQ(p.Options.Delimiter, u',');
  // The later of two configuration flags wins, unlike a repeated charset flag, which is an error.
  // "--c" is accepted although both "--config" and "--cfg" begin with it.
  EXPECT_EQ(Narrow(p.Options.ConfigOption), "/t/e.cfg");

  // Defaults, and a record reset by every parse.
  p = ParseLine({"version"});
  EXPECT_EQ(p.Options.Width, 66);
  EXPECT_FALSE(p.Options.NoPidFile);
  EXPECT_FALSE(p.Options.Utf8Output);
  EXPECT_FALSE(p.Options.DelimiterGiven);
  EXPECT_TRUE(p.Options.ConfigOption.empty());
  EXPECT_TRUE(p.Options.InitText.empty());
  EXPECT_EQ(p.Flags, BitsOf({2, 32}));

  // Failure leaves the flag word at 4 until a row is found.
  p = ParseLine({"nosuch"});
  // Parsed starts with 0, so the 4 was written by FindCommand. It equals BitsOf({2}).
  EXPECT_EQ(p.Flags, 4u);
  EXPECT_EQ(p.Name, u"help");
  p = ParseLine({});
  EXPECT_EQ(p.Flags, 4u);
  // A line without words succeeds with code 0 and an empty name, whereas an unknown word fails
  // with the name "help".
  EXPECT_TRUE(p.Name.empty());
}

// The overload for main's arguments. The 4 leaves out the closing null pointer, and of the four
// entries the program name and -p are not positional, which leaves a count of 2.
TEST(ZuvCliCmdline, ArgcArgvForm) {
  const char* argv[] = {"zuvconsole", "-p", "pid", "/t/a.cfg", nullptr};
  int32_t count = 0;
  TZUVCLICommandLineOptions options;
  ASSERT_TRUE(ParseCommandLine(4, argv, count, options));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(options.NoPidFile);
  EXPECT_EQ(options.Words[1], u"/t/a.cfg");
}

// The limiter drops control characters below 0x20 except the tab and keeps at most 500 UTF-16
// units of the rest, without trimming blanks.
TEST(ZuvCliCmdline, LimitMessageText) {
  EXPECT_EQ(LimitMessageText(u""), u"");
  EXPECT_EQ(LimitMessageText(std::u16string(600, u'a')), std::u16string(500, u'a'));
  EXPECT_EQ(LimitMessageText(u"one\ntwo\tthree\r\x01\x1F"), u"onetwo\tthree");
  EXPECT_EQ(LimitMessageText(u" keep blanks "), u" keep blanks ");
  // Dropped characters do not count against the bound.
  const std::u16string with_controls = std::u16string(100, u'\n') + std::u16string(500, u'b');
  // 600 units go in. Cutting to 500 before dropping the newlines would leave just 400 letters.
  EXPECT_EQ(LimitMessageText(with_controls), std::u16string(500, u'b'));
  // A pair is kept whole or dropped whole.
  const std::u16string pair = u"\U0001F600";
  // The pair takes two units: 499 + 2 would pass 500, so the whole pair goes and the result is one
  // unit short of the bound. With 498 letters it fits exactly, and the "d" behind it is cut.
  // Splitting the pair would leave a lone surrogate, which is not valid UTF-16.
  EXPECT_EQ(LimitMessageText(std::u16string(499, u'c') + pair), std::u16string(499, u'c'));
  EXPECT_EQ(LimitMessageText(std::u16string(498, u'c') + pair + u"d"),
            std::u16string(498, u'c') + pair);
  // 0x7F and 0xE9 pass unchanged, as the filter stops at 0x1F.
  EXPECT_EQ(LimitMessageText(Wide("\x7F\xE9")), Wide("\x7F\xE9"));
}

}  // namespace
