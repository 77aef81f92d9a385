/*
 * Holds a second, hand-written copy of the command alias table and compares the program's table
 * and its lookup with it. ExpectedRows flattens the copy into single rows, which the tests then
 * check in three ways: position by position, through FindCommandCode in several spellings, and for
 * one code per alias. A further list, grouped by command, and a set of odd words go through the
 * lookup alone. A change to the program's table therefore needs the same change here, in the same
 * place.
 */
#include "config/types/obx_zuv_cli_aliases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One command code with its spellings. In kTable the order of the aliases matters, because it
// fixes the row numbers that are compared later; in the list of command descriptions it does not.
struct CodeAliases {
  int code;
  std::vector<std::u16string> aliases;  // in table order
};

// The whole table, code by code, each code's aliases in their table order.
const CodeAliases kTable[] = {
    {1, {u"checkrate"}},
    {2, {u"checkratecfg", u"checkrateconfig"}},
    {3, {u"checkinput", u"checkradio"}},
    {4, {u"audiolevel"}},
    {5, {u"audiolevelgain"}},
    {6, {u"audiospeedcfg", u"audiospeedconfig"}},
    {7, {u"setauthpass"}},
    {8, {u"setmanager"}},
    {9, {u"register"}},
    {10, {u"dynpass"}},
    {11, {u"radio"}},
    {12, {u"down"}},
    {13, {u"audio"}},
    {14, {u"audioconfig"}},
    {15, {u"public"}},
    {16, {u"private"}},
    {17, {u"caron", u"carron", u"carrieron", u"oncar", u"oncarr", u"oncarrier"}},
    {18, {u"caroff", u"carrieroff", u"offcar", u"offcarrier"}},
    {19, {u"portamplitude", u"portamp", u"amplitudeport", u"ampport"}},
    {20, {u"inaudio", u"inputaudio"}},
    {21, {u"outaudio", u"outputaudio"}},
    {22,
     {u"dynpassfilename", u"dynpasswordfilename", u"dynamicpassfilename",
      u"dynamicpasswordfilename"}},
    {23, {u"backupfilename", u"backupserverfilename"}},
    {24, {u"serverlevel"}},
    {25, {u"daemon", u"deamon", u"demon"}},
    {26, {u"pidfilename"}},
    {27, {u"stop"}},
    {28, {u"deletepidfile"}},
    {29, {u"reopenlog", u"reopenlogfile"}},
    {30, {u"pid"}},
    {31, {u"connenable", u"connectenable", u"enableconn", u"enableconnect"}},
    {32, {u"conndisable", u"connectdisable", u"disableconn", u"disableconnect"}},
    {33, {u"connstatus", u"connectstatus", u"statusconn", u"statusconnect"}},
    {34, {u"talkenable", u"enabletalk"}},
    {35, {u"talkdisable", u"disabletalk"}},
    {36, {u"talkstatus", u"statustalk"}},
    {37, {u"noticeset", u"setnotice"}},
    {38, {u"noticeclear", u"clearnotice", u"noticeclr", u"clrnotice"}},
    {39, {u"pttenable", u"enableptt", u"ptton", u"onptt"}},
    {40, {u"pttdisable", u"disableptt", u"pttoff", u"offptt"}},
    {41, {u"pttstatus", u"statusptt"}},
    {42, {u"cosenable", u"enablecos", u"coson", u"oncos"}},
    {43, {u"cosdisable", u"disablecos", u"cosoff", u"offcos"}},
    {44, {u"cosstatus", u"statuscos"}},
    {45, {u"radioenable", u"enableradio", u"radioon", u"onradio"}},
    {46, {u"radiodisable", u"disableradio", u"radiooff", u"offradio"}},
    {47, {u"radiostatus", u"statusradio"}},
    {48, {u"buffers"}},
    {49, {u"disconnect"}},
    {50, {u"workstart", u"startwork"}},
    {51, {u"workstop", u"stopwork"}},
    {52, {u"workstatus", u"statuswork"}},
    {53, {u"clientmove", u"moveclient", u"move"}},
    {54,
     {u"movetemp", u"tempmove", u"moveclienttemp", u"clientmovetemp", u"tempmoveclient",
      u"tempclientmove"}},
    {55, {u"rightadd", u"addright"}},
    {56, {u"rightdel", u"rightdelete", u"delright", u"deleteright"}},
    {57, {u"rightmark", u"markright"}},
    {58, {u"rightunmark", u"unmarkright"}},
    {59, {u"adminadd", u"addadmin"}},
    {60, {u"admindel", u"admindelete", u"deladmin", u"deleteadmin"}},
    {61, {u"mute"}},
    {62, {u"mutetemp", u"tempmute"}},
    {63, {u"unmute"}},
    {64, {u"block"}},
    {65, {u"blocktemp", u"tempblock"}},
    {66, {u"unblock"}},
    {67, {u"list", u"listall", u"alllist", u"listnet", u"netlist"}},
    {68, {u"dreopenlog", u"dreopenlogfile"}},
    {69, {u"dstop"}},
    {70, {u"uptime"}},
    {71, {u"logtext"}},
    {72, {u"dpid"}},
    {73, {u"rooms", u"nets", u"networks"}},
    {74, {u"room", u"net", u"network"}},
    {75, {u"setvar", u"varset"}},
    {76, {u"getvar", u"varget"}},
    {77, {u"vars"}},
    {78, {u"cmdport", u"commandport", u"portcommand", u"portcmd"}},
    {79, {u"getparameter", u"getparam", u"parameterget", u"paramget"}},
    {80, {u"setparameter", u"parameterset", u"setparameter", u"paramset"}},
    {81,
     {u"delparameter", u"delparam", u"deleteparameter", u"deleteparam", u"parameterdel",
      u"paramdel", u"parameterdelete", u"paramdelete"}},
    {82,
     {u"parameterclear", u"parameterclr", u"paramclear", u"paramclr", u"clearparameter",
      u"clrparameter", u"clearparam", u"clrparam"}},
    {83, {u"run", u"nostdout"}},
    {84, {u"debug"}},
    {85, {u"help"}},
    {86, {u"showcmds"}},
    {87, {u"version", u"revision", u"vers", u"ver", u"rev"}},
    {89, {u"logfilename"}},
};

struct Row {
  std::u16string alias;
  int code;
};

// Lays the groups out as one row per alias, keeping the order of codes and of aliases within a
// code. The first rows are checkrate/1, checkratecfg/2, checkrateconfig/2 and checkinput/3.
// Repeated aliases are kept, since the row count and positions must equal those of CommandAliases.
std::vector<Row> ExpectedRows() {
  std::vector<Row> rows;
  for (const CodeAliases& c : kTable) {
    for (const std::u16string& a : c.aliases) rows.push_back({a, c.code});
  }
  return rows;
}

// Changes a to z only and leaves other characters alone, whatever the locale, which is the same
// rule the lookup is held to. For example 'd' is 0x64, and 0x64 - 0x61 + 0x41 gives 0x44, 'D'. The
// cast is there because the arithmetic is done in int.
std::u16string Upper(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// For failure messages only. Each 16-bit unit is narrowed to a char, so text beyond ASCII comes
// out changed: U+0130 keeps its low byte 0x30 and prints as the digit 0. Don't compare strings
// through it.
std::string Ascii(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

}  // namespace

TEST(ZuvCommandAliases, TableHoldsExactlyTheRowsInOrder) {
  const std::vector<Row> rows = ExpectedRows();
  // Must be an ASSERT: the loop below indexes CommandAliases by the number of expected rows, and
  // with a shorter table it would read past the end.
  ASSERT_EQ(CommandAliasCount, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(CommandAliases[i].Alias, rows[i].alias) << "row " << i;
    EXPECT_EQ(CommandAliases[i].Code, rows[i].code) << "row " << i;
  }
}

// Tries three spellings of each alias, for example daemon, DAEMON and Daemon. The aliases in
// kTable are written in lower case, so the first of them is the plain table form.
TEST(ZuvCommandAliases, EveryAliasFindsItsCodeInAnyAsciiCase) {
  for (const Row& r : ExpectedRows()) {
    EXPECT_EQ(FindCommandCode(r.alias), r.code) << Ascii(r.alias);
    EXPECT_EQ(FindCommandCode(Upper(r.alias)), r.code) << Ascii(Upper(r.alias));
    std::u16string mixed = r.alias;
    // Upper takes a string, so the first letter is passed as a string of length one. This relies
    // on no alias being empty.
    mixed[0] = Upper(mixed.substr(0, 1))[0];
    EXPECT_EQ(FindCommandCode(mixed), r.code) << Ascii(mixed);
  }
}

TEST(ZuvCommandAliases, EveryAliasHasOneCodeAndCodesAreTheListedOnes) {
  std::map<std::u16string, int> code_of;
  std::map<int, int> per_code;
  for (const Row& r : ExpectedRows()) {
    // emplace keeps an entry that is already there and returns it, so the comparison below sees
    // the code of the first occurrence. An alias listed twice under one code passes: setparameter
    // stands twice under 80. The same alias under another code fails.
    auto [it, fresh] = code_of.emplace(r.alias, r.code);
    EXPECT_EQ(it->second, r.code) << Ascii(r.alias) << " stands under two codes";
    (void)fresh;
    // Counts rows, not distinct aliases, so code 80 reaches 4. Only the keys are used afterwards.
    ++per_code[r.code];
  }
  // Codes 1 to 87 and 89; there is no 88.
  std::vector<int> expected_codes;
  for (int c = 1; c <= 87; ++c) expected_codes.push_back(c);
  expected_codes.push_back(89);
  std::vector<int> codes;
  // A std::map is walked in ascending key order, so the codes come out sorted and can be compared
  // with the list directly, wherever they stood in the table.
  for (const auto& [code, n] : per_code) codes.push_back(code);
  EXPECT_EQ(codes, expected_codes);
  for (size_t i = 0; i < CommandAliasCount; ++i) {
    // Now the other direction, from the program's table to the expected one. For an alias that is
    // not in the map, operator[] adds it with code 0, which matches none of the expected codes, so
    // an unknown row with a real code shows up as a failure.
    EXPECT_EQ(CommandAliases[i].Code, code_of[std::u16string(CommandAliases[i].Alias)]);
  }
}

// The command descriptions of the front end name aliases of their own; both
// must lead to the same command.
TEST(ZuvCommandAliases, CommandDescriptionsAgreeWithTheTable) {
  // Neither the groups nor the aliases follow the order of kTable: code 17 begins with carrieron
  // here and with caron there. That does no harm, as these rows are only looked up by word and
  // never compared by position.
  const CodeAliases commands[] = {
      {25, {u"daemon", u"deamon", u"demon"}},
      {83, {u"run", u"nostdout"}},
      {84, {u"debug"}},
      {26, {u"pidfilename"}},
      {27, {u"stop"}},
      {28, {u"deletepidfile"}},
      {29, {u"reopenlog", u"reopenlogfile"}},
      {30, {u"pid"}},
      {89, {u"logfilename"}},
      {23, {u"backupfilename", u"backupserverfilename"}},
      {22,
       {u"dynpassfilename", u"dynpasswordfilename", u"dynamicpassfilename",
        u"dynamicpasswordfilename"}},
      {49, {u"disconnect"}},
      {50, {u"workstart", u"startwork"}},
      {51, {u"workstop", u"stopwork"}},
      {52, {u"workstatus", u"statuswork"}},
      {48, {u"buffers"}},
      {70, {u"uptime"}},
      {72, {u"dpid"}},
      {31, {u"connenable", u"connectenable", u"enableconn", u"enableconnect"}},
      {32, {u"conndisable", u"connectdisable", u"disableconn", u"disableconnect"}},
      {33, {u"connstatus", u"connectstatus", u"statusconn", u"statusconnect"}},
      {34, {u"talkenable", u"enabletalk"}},
      {35, {u"talkdisable", u"disabletalk"}},
      {36, {u"talkstatus", u"statustalk"}},
      {17, {u"carrieron", u"caron", u"carron", u"oncar", u"oncarr", u"oncarrier"}},
      {18, {u"carrieroff", u"caroff", u"offcar", u"offcarrier"}},
      {38, {u"noticeclear", u"clearnotice", u"noticeclr", u"clrnotice"}},
      {68, {u"dreopenlog", u"dreopenlogfile"}},
      {39, {u"ptton", u"pttenable", u"enableptt", u"onptt"}},
      {40, {u"pttoff", u"pttdisable", u"disableptt", u"offptt"}},
      {41, {u"pttstatus", u"statusptt"}},
      {42, {u"coson", u"cosenable", u"enablecos", u"oncos"}},
      {43, {u"cosoff", u"cosdisable", u"disablecos", u"offcos"}},
      {44, {u"cosstatus", u"statuscos"}},
      {45, {u"radioon", u"radioenable", u"enableradio", u"onradio"}},
      {46, {u"radiooff", u"radiodisable", u"disableradio", u"offradio"}},
      {47, {u"radiostatus", u"statusradio"}},
      {73, {u"networks", u"rooms", u"nets"}},
      {74, {u"network", u"room", u"net"}},
      {69, {u"dstop"}},
      {67, {u"list", u"listall", u"alllist", u"listnet", u"netlist"}},
      {15, {u"public"}},
      {61, {u"mute"}},
      {63, {u"unmute"}},
      {64, {u"block"}},
      {66, {u"unblock"}},
      {59, {u"adminadd", u"addadmin"}},
      {60, {u"admindel", u"admindelete", u"deladmin", u"deleteadmin"}},
      {55, {u"rightadd", u"addright"}},
      {56, {u"rightdel", u"rightdelete", u"delright", u"deleteright"}},
      {57, {u"rightmark", u"markright"}},
      {58, {u"rightunmark", u"unmarkright"}},
      {37, {u"noticeset", u"setnotice"}},
      {71, {u"logtext"}},
      {16, {u"private"}},
      {53, {u"move", u"clientmove", u"moveclient"}},
      {62, {u"mutetemp", u"tempmute"}},
      {65, {u"blocktemp", u"tempblock"}},
      {54,
       {u"movetemp", u"tempmove", u"moveclienttemp", u"clientmovetemp", u"tempmoveclient",
        u"tempclientmove"}},
      {1, {u"checkrate"}},
      {2, {u"checkrateconfig", u"checkratecfg"}},
      {3, {u"checkinput", u"checkradio"}},
      {4, {u"audiolevel"}},
      {5, {u"audiolevelgain"}},
      {6, {u"audiospeedcfg", u"audiospeedconfig"}},
      {24, {u"serverlevel"}},
      {7, {u"setauthpass"}},
      {8, {u"setmanager"}},
      {9, {u"register"}},
      {10, {u"dynpass"}},
      {11, {u"radio"}},
      {12, {u"down"}},
      {13, {u"audio"}},
      {20, {u"inaudio", u"inputaudio"}},
      {21, {u"outaudio", u"outputaudio"}},
      {14, {u"audioconfig"}},
      {85, {u"help"}},
      {86, {u"showcmds"}},
      {87, {u"version", u"revision", u"vers", u"ver", u"rev"}},
      {78, {u"commandport", u"cmdport", u"portcommand", u"portcmd"}},
      {19, {u"amplitudeport", u"portamplitude", u"portamp", u"ampport"}},
      {79, {u"getparameter", u"getparam", u"parameterget", u"paramget"}},
      {81,
       {u"delparameter", u"delparam", u"deleteparameter", u"deleteparam", u"parameterdel",
        u"paramdel", u"parameterdelete", u"paramdelete"}},
      {82,
       {u"clearparameter", u"parameterclear", u"parameterclr", u"paramclear", u"paramclr",
        u"clrparameter", u"clearparam", u"clrparam"}},
      {80, {u"setparameter", u"parameterset", u"paramset"}},
      // In the alias table without a command row.
      {75, {u"setvar", u"varset"}},
      {76, {u"getvar", u"varget"}},
      {77, {u"vars"}},
  };
  for (const CodeAliases& c : commands) {
    for (const std::u16string& a : c.aliases) EXPECT_EQ(FindCommandCode(a), c.code) << Ascii(a);
  }
}

// The lookup needs the whole word: a blank at either end, a missing letter or an added one gives
// 0, the answer for no command. Short forms such as ver and rev are found only because they are
// aliases of their own.
TEST(ZuvCommandAliases, EdgeCases) {
  const struct {
    // A string with its own length, not a pointer, because two rows contain a zero character. The
    // word of length 5 is p, i, d, zero, x; read as a zero-terminated text it would shrink to pid
    // and wrongly find code 30.
    std::u16string word;
    int code;
  } cases[] = {
      {u"DAEMON", 25},
      {u"Deamon", 25},
      {u"demon", 25},
      {u"daemon ", 0},  // not trimmed
      {u" daemon", 0},
      {u"dae mon", 0},
      {u"daemo", 0},
      {u"daemons", 0},
      {u"", 0},
      {u"setparameter", 80},
      {u"SetParameter", 80},
      {u"ver", 87},
      {u"vers", 87},
      {u"rev", 87},
      {u"revision", 87},
      {u"PID", 30},
      {u"Pid", 30},
      {std::u16string(u"pid\0x", 5), 0},
      {std::u16string(u"pid\0", 4), 0},
      // Only ASCII letters change case: a non-ASCII letter is compared as it is.
      {u"P\u0130D", 0},            // capital I with dot above
      {u"\uFF30\uFF29\uFF24", 0},  // full-width PID
      {u"stop\u00e9", 0},
      {u"st\u00d6p", 0},
  };
  // The words are looked up exactly as written, with no help from Upper, so the folding seen here
  // is that of FindCommandCode itself.
  for (const auto& c : cases) EXPECT_EQ(FindCommandCode(c.word), c.code) << Ascii(c.word);
}
