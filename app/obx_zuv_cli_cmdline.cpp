/*
 * Turns the raw argument list into an options record and then resolves its first positional word
 * to a row of a constant table. Each row packs a command's rules into one 64-bit word, so the
 * lookup code has no case for a single command and a change of rules is a change of bits.
 * ParseCommandLine has to run before FindCommand, which reads the words, the -c value and the word
 * count it produced and writes the configuration word's index, the seconds and the error text into
 * the same record. LimitMessageText stands apart and works on its argument alone.
 */
#include "app/obx_zuv_cli_cmdline.h"

#include <initializer_list>
#include <iterator>

#include "config/types/obx_zuv_cli_aliases.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_classes.h"
#include "foundation/system/obx_tgetopt.h"
#include "foundation/text/obx_types.h"

namespace {

// Bit numbers must lie in 0 to 63; a larger one in a constexpr word stops the build. Naming a bit
// twice does no harm, as the bits are ORed.
constexpr uint64_t Bits(std::initializer_list<int> bits) {
  uint64_t word = 0;
  for (const int b : bits) word |= CmdFlagBit(b);
  return word;
}

// Flag words shared by several rows.
constexpr uint64_t kDaemonOrRun = Bits({1, 4, 11, 26, 29, 32, 33, 34, 40});
// The daemon and run word without bit 4, so debug does not take the log file as its output.
constexpr uint64_t kDebug = Bits({1, 11, 26, 29, 32, 33, 34, 40});
// These rows carry bit 31 and not bit 30: they work without the command channel.
constexpr uint64_t kPidFileTools = Bits({1, 2, 3, 6, 7, 9, 11, 13, 14, 15, 27, 28, 31});
// Bit 11 lets a configuration file follow the command directly, as in "uptime FILE".
constexpr uint64_t kClientNoWords = Bits({1, 2, 3, 6, 7, 9, 11, 13, 14, 15, 29, 30});
// Bit 5 demands a non-empty word 1, and bit 12 in place of 11 moves the configuration file behind
// it.
constexpr uint64_t kClientOneWord = Bits({1, 2, 3, 5, 6, 7, 9, 12, 13, 14, 15, 29, 30});
// Without bit 5 the text may be empty, but bit 12 still wants it present: noticeset "" passes with
// a count of 2, a bare noticeset fails with 1.
constexpr uint64_t kClientOneText = Bits({1, 2, 3, 6, 7, 9, 12, 13, 14, 15, 29, 30});
constexpr uint64_t kClientTwoWords = Bits({1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 29, 30});
constexpr uint64_t kClientTimeTwoWords = kClientTwoWords | CmdFlagBit(39);
// Bits 5, 10 and 36 demand three non-empty words, the first a duration by bit 39; the
// configuration file can then only be word 4, bit 35.
constexpr uint64_t kMoveTemp = Bits({1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 29, 30, 35, 36, 39});
constexpr uint64_t kMeter = Bits({0, 1, 7, 8, 9, 11, 13, 14, 15, 18, 19, 20, 27, 31});
constexpr uint64_t kDeviceList = Bits({2, 6, 31});
constexpr uint64_t kInfo = Bits({2, 32});
constexpr uint64_t kPortPrint = Bits({1, 9, 11, 13, 14, 15});
// Bit 1 is absent, so these commands do not ask for the configuration to be loaded, although word
// 3 may name one.
constexpr uint64_t kParameterRead = Bits({5, 9, 10, 13, 14, 15, 17});

}  // namespace

// The typed word is not compared with the names here: FindCommandCode turns it into a code, and
// the code selects the row. A new row therefore also needs its word known there, and a code must
// not occur twice, since the first match wins.
const TZUVCLICommandRow ZUVCLICommands[] = {
    {cmd_Daemon, u"daemon", kDaemonOrRun},
    {cmd_Run, u"run", kDaemonOrRun},
    {cmd_Debug, u"debug", kDebug},
    {cmd_PidFileName, u"pidfilename", kPidFileTools},
    {cmd_Stop, u"stop", kPidFileTools},
    {cmd_DeletePidFile, u"deletepidfile", kPidFileTools},
    {cmd_ReopenLog, u"reopenlog", kPidFileTools},
    {cmd_Pid, u"pid", kPidFileTools},
    {cmd_LogFileName, u"logfilename", kPidFileTools},
    {cmd_BackupFileName, u"backupfilename", kPidFileTools},
    {cmd_DynPassFileName, u"dynpassfilename", kPidFileTools},
    {cmd_Disconnect, u"disconnect", kClientNoWords},
    {cmd_WorkStart, u"workstart", kClientNoWords},
    {cmd_WorkStop, u"workstop", kClientNoWords},
    {cmd_WorkStatus, u"workstatus", kClientNoWords},
    {cmd_Buffers, u"buffers", kClientNoWords},
    {cmd_Uptime, u"uptime", kClientNoWords},
    {cmd_DPid, u"dpid", kClientNoWords},
    {cmd_ConnEnable, u"connenable", kClientNoWords},
    {cmd_ConnDisable, u"conndisable", kClientNoWords},
    {cmd_ConnStatus, u"connstatus", kClientNoWords},
    {cmd_TalkEnable, u"talkenable", kClientNoWords},
    {cmd_TalkDisable, u"talkdisable", kClientNoWords},
    {cmd_TalkStatus, u"talkstatus", kClientNoWords},
    {cmd_CarrierOn, u"carrieron", kClientNoWords},
    {cmd_CarrierOff, u"carrieroff", kClientNoWords},
    {cmd_NoticeClear, u"noticeclear", kClientNoWords},
    {cmd_DReopenLog, u"dreopenlog", kClientNoWords},
    {cmd_PttOn, u"ptton", kClientNoWords},
    {cmd_PttOff, u"pttoff", kClientNoWords},
    {cmd_PttStatus, u"pttstatus", kClientNoWords},
    {cmd_CosOn, u"coson", kClientNoWords},
    {cmd_CosOff, u"cosoff", kClientNoWords},
    {cmd_CosStatus, u"cosstatus", kClientNoWords},
    {cmd_RadioOn, u"radioon", kClientNoWords},
    {cmd_RadioOff, u"radiooff", kClientNoWords},
    {cmd_RadioStatus, u"radiostatus", kClientNoWords},
    {cmd_Networks, u"networks", kClientNoWords},
    {cmd_Network, u"network", kClientNoWords},
    {cmd_DStop, u"dstop", kClientNoWords},
    {cmd_List, u"list", kClientNoWords},
    {cmd_Public, u"public", kClientOneWord},
    {cmd_Mute, u"mute", kClientOneWord},
    {cmd_Unmute, u"unmute", kClientOneWord},
    {cmd_Block, u"block", kClientOneWord},
    {cmd_Unblock, u"unblock", kClientOneWord},
    {cmd_AdminAdd, u"adminadd", kClientOneWord},
    {cmd_AdminDel, u"admindel", kClientOneWord},
    {cmd_RightAdd, u"rightadd", kClientOneWord},
    {cmd_RightDel, u"rightdel", kClientOneWord},
    {cmd_RightMark, u"rightmark", kClientOneWord},
    {cmd_RightUnmark, u"rightunmark", kClientOneWord},
    {cmd_NoticeSet, u"noticeset", kClientOneText},
    {cmd_LogText, u"logtext", kClientOneText},
    {cmd_Private, u"private", kClientTwoWords},
    {cmd_Move, u"move", kClientTwoWords},
    {cmd_MuteTemp, u"mutetemp", kClientTimeTwoWords},
    {cmd_BlockTemp, u"blocktemp", kClientTimeTwoWords},
    {cmd_MoveTemp, u"movetemp", kMoveTemp},
    {cmd_CheckRate, u"checkrate", Bits({5, 6, 7, 9, 13, 14, 15, 31})},
    {cmd_CheckRateConfig, u"checkrateconfig", Bits({1, 6, 7, 9, 11, 13, 14, 15, 27, 31})},
    {cmd_CheckInput, u"checkinput",
     Bits({0, 1, 5, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 27, 31, 37})},
    {cmd_AudioLevel, u"audiolevel", kMeter},
    {cmd_AudioLevelGain, u"audiolevelgain", kMeter},
    {cmd_AudioSpeedConfig, u"audiospeedcfg",
     Bits({1, 2, 3, 6, 7, 8, 9, 11, 13, 14, 15, 18, 19, 20, 27, 31})},
    {cmd_ServerLevel, u"serverlevel", Bits({0, 1, 7, 8, 9, 11, 13, 14, 15, 18, 27, 31})},
    {cmd_SetAuthPass, u"setauthpass", Bits({2, 3, 5, 6, 7, 9, 12, 13, 14, 15, 31})},
    {cmd_SetManager, u"setmanager", Bits({2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 17, 31})},
    {cmd_Register, u"register", Bits({1, 3, 7, 9, 11, 15, 16, 26, 31})},
    {cmd_DynPass, u"dynpass", Bits({1, 3, 7, 11, 16, 26, 31})},
    {cmd_Radio, u"radio", Bits({2, 31})},
    {cmd_Down, u"down", Bits({1, 2, 9, 11, 13, 14, 15, 31, 33})},
    {cmd_Audio, u"audio", kDeviceList},
    {cmd_InAudio, u"inaudio", kDeviceList},
    {cmd_OutAudio, u"outaudio", kDeviceList},
    {cmd_AudioConfig, u"audioconfig", kDeviceList},
    {cmd_Help, u"help", kInfo},
    {cmd_ShowCmds, u"showcmds", kInfo},
    {cmd_Version, u"version", kInfo},
    {cmd_CommandPort, u"commandport", kPortPrint},
    {cmd_AmplitudePort, u"amplitudeport", kPortPrint},
    {cmd_GetParameter, u"getparameter", kParameterRead},
    {cmd_DelParameter, u"delparameter", kParameterRead},
    {cmd_ClearParameter, u"clearparameter", kParameterRead},
    {cmd_SetParameter, u"setparameter", Bits({5, 9, 10, 13, 14, 15, 35})},
};
// The header declares the array without a bound, so other units cannot apply std::size to it and
// need this count.
const size_t ZUVCLICommandCount = std::size(ZUVCLICommands);
static_assert(std::size(ZUVCLICommands) == 85);

const TZUVCLICommandRow* FindCommandRow(uint8_t code) {
  // Zero means that no command was given, so it never matches a row.
  if (code == 0) return nullptr;
  for (const TZUVCLICommandRow& row : ZUVCLICommands) {
    if (row.Code == code) return &row;
  }
  return nullptr;
}

bool ParseCommandLine(const std::vector<std::string>& args, int32_t& argument_count,
                      TZUVCLICommandLineOptions& options) {
  // Starting from defaults keeps values of an earlier parse out; FindCommand relies on it too, as
  // it does not clear Time or ErrorText itself.
  options = TZUVCLICommandLineOptions();
  argument_count = 0;
  try {
    // A letter followed by a colon takes an argument; h, u and p take none.
    TGetopt getopt(args, "r:c:w:m:9:hup");
    // Long names are mapped to the short letters, so the switch needs one case per letter: "--cfg
    // FILE" arrives as 'c'.
    static const std::pair<const char*, char> kLong[] = {
        {"nopidfile", 'p'}, {"deli", 'r'},  {"delimiter", 'r'}, {"u", 'u'},
        {"utf", 'u'},       {"utf8", 'u'},  {"c", 'c'},         {"cfg", 'c'},
        {"config", 'c'},    {"width", 'w'}, {"meter", 'm'},     {"audio-init-catch-std", '9'},
        {"help", 'h'}};
    for (const auto& [name, letter] : kLong) getopt.AddLongOpt(name, letter);
    while (getopt.Next()) {
      switch (getopt.OptOpt) {
        case 'r':
          // Delimiter is ';' by default, so its value alone could not tell whether -r was used.
          options.DelimiterGiven = true;
          options.Delimiter = ParseDelimiterChar(SystemToUnicode(getopt.OptArg), u';');
          break;
        case 'c':
          // An argument of blanks only becomes empty, which FindCommand treats as if -c had not
          // been given. When -c is repeated, the last one counts.
          options.ConfigOption = SystemToUnicode(TrimA(getopt.OptArg));
          break;
        case 'w': {
          int32_t width = 0;
          if (!TryParseIntA(getopt.OptArg, width) || width < 1) {
            options.ErrorText = u"Invalid width value";
            return false;
          }
          options.Width = width;
          break;
        }
        // The case must stay although it does nothing: without it -m would reach the default
        // branch and fail the parse.
        case 'm':
          break;
        case '9':
          options.InitText = SystemToUnicode(getopt.OptArg);
          break;
        case 'p':
          options.NoPidFile = true;
          break;
        case 'u':
          // The flag doubles as the mark that -u was already seen.
          if (options.Utf8Output) {
            options.ErrorText = u"Multiple charset definitions";
            return false;
          }
          options.Utf8Output = true;
          break;
        case 'h':
          // Returns at once, so the rest of the line is not examined: "-h -w 0" succeeds, while
          // "-w 0 -h" fails on the width first.
          options.Words[0] = u"help";
          argument_count = 1;
          return true;
        default:
          // An option of the string above that has no case here.
          return false;
      }
    }
    argument_count = getopt.NonOptionCount();
    // Five words cover the longest form, a command with three parameters and a configuration file
    // in Words[4]. The count is not cut to five.
    for (int32_t i = 0; i < 5; ++i) options.Words[i] = SystemToUnicode(getopt.ArgStr(i));
    return true;
  } catch (const std::exception&) {
    // The option parser's own complaints (unknown flag, missing argument)
    // carry no reason of ours; the caller shows the usage.
    return false;
  }
}

bool ParseCommandLine(int argc, const char* const* argv, int32_t& argument_count,
                      TZUVCLICommandLineOptions& options) {
  std::vector<std::string> args;
  // A null pointer becomes an empty string so that the later arguments keep their positions.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // With argc 0 an empty program name is supplied, because the list is expected to begin with one.
  if (args.empty()) args.emplace_back();
  return ParseCommandLine(args, argument_count, options);
}

bool FindCommand(int32_t argument_count, TZUVCLICommandLineOptions& options, uint8_t& code,
                 std::u16string& name, uint64_t& flags) {
  code = 0;
  options.ConfigWordIndex = 0;
  name.clear();
  // This is the value 4, which is bit 2 (kCmdLightRunner), not bit 4.
  flags = 4;
  if (options.Words[0].empty()) return true;

  // Set before the lookup, so a word that is not found leaves the name "help" with code 0.
  name = u"help";
  code = FindCommandCode(options.Words[0]);
  if (code == 0) return false;
  const TZUVCLICommandRow* row = FindCommandRow(code);
  // Here code keeps the alias's value although the call fails, while name is still "help".
  if (row == nullptr) return false;
  flags = row->Flags;
  name = row->Name;

  // A configuration word may follow the command's own words; the count
  // includes the command itself.
  struct ConfigWordRule {
    uint64_t Bit;
    int32_t Need;
  };
  static constexpr ConfigWordRule kRules[] = {
      {kCmdConfigWord1, 1}, {kCmdConfigWord2, 2}, {kCmdConfigWord3, 3}, {kCmdConfigWord4, 4}};
  // The count alone decides: "block X FILE" has 3 words against a need of 2, giving index 3, which
  // is Words[2]; "block X" gives 0 and "block" fails. Further words do not move the index. Each
  // row has at most one of these bits; with two, the later rule would overwrite the index.
  for (const ConfigWordRule& rule : kRules) {
    if ((flags & rule.Bit) == 0) continue;
    if (argument_count < rule.Need) return false;
    if (argument_count > rule.Need) options.ConfigWordIndex = rule.Need + 1;
  }
  if (options.ConfigWordIndex > 0 && !options.ConfigOption.empty()) {
    options.ErrorText = u"Ambiguous config file name";
    return false;
  }

  // The count cannot replace these tests, because an empty quoted argument is counted as a word.
  if ((flags & kCmdWord1Required) && options.Words[1].empty()) return false;
  if ((flags & kCmdWord2Required) && options.Words[2].empty()) return false;
  if ((flags & kCmdWord3Required) && options.Words[3].empty()) return false;
  if ((flags & kCmdTwoWords) && argument_count < 2) return false;

  if (flags & kCmdWord1Duration) {
    TDurationParts parts;
    // A text that does not parse becomes -1, so the range test below rejects it together with
    // totals that Time, a 32-bit integer, could not hold.
    const int64_t seconds = ParseDuration(options.Words[1], parts) ? DurationToSeconds(parts) : -1;
    if (seconds < 0 || seconds > 2147483647) {
      options.ErrorText = u"Invalid time";
      return false;
    }
    options.Time = static_cast<int32_t>(seconds);
  }
  return true;
}

std::u16string LimitMessageText(const std::u16string& text) {
  constexpr size_t kMaxUnits = 500;
  std::u16string out;
  out.reserve(text.size() < kMaxUnits ? text.size() : kMaxUnits);
  for (const char16_t c : text) {
    // Dropped characters do not count towards the bound, and nothing takes their place: "a", a
    // line feed and "b" become "ab".
    if (c < 32 && c != u'\t') continue;
    // Tested before the append, so a text of exactly 500 units is not cut by it.
    if (out.size() == kMaxUnits) break;
    out.push_back(c);
  }
  // A pair cut at the bound would leave a half that no charset can carry.
  if (out.size() == kMaxUnits && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
  // With 499 letters followed by a surrogate pair, unit 500 is the pair's first half and is
  // removed, leaving 499 units.
  return out;
}
