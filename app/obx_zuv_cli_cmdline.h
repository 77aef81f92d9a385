// The command line of zuvconsole: "[flags ...] command [parameters ...]".
// ParseCommandLine reads the flags and the positional words into the
// options record; FindCommand looks the command word up (through the alias
// table of config/types/obx_zuv_cli_aliases.h), finds its row in the command
// table and checks the words against the row's flag word. Everything the
// main program does for a command is chosen by that flag word. Called once,
// on the main thread, at start-up.
//
// Flags come before the command word: option parsing stops at the first
// word that is not an option (or at a lone "-" or "--"), so every later word
// is a positional word even when it begins with '-' (a message text may).
// "zuvconsole -p -c FILE run" runs FILE without a PID file, while in
// "zuvconsole run -c FILE" the word "-c" is run's configuration word. So
// "-h" makes the command help wherever it stands among the flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Flag bits of a command row.
constexpr uint64_t CmdFlagBit(int bit) {
  return uint64_t{1} << bit;
}
constexpr uint64_t kCmdLoadConfig = CmdFlagBit(1);           // else only the [Audio] defaults
constexpr uint64_t kCmdLightRunner = CmdFlagBit(2);          // runner without the engine
constexpr uint64_t kCmdLogFile = CmdFlagBit(4);              // the log file is the output
constexpr uint64_t kCmdWord1Required = CmdFlagBit(5);        // word 1 must not be empty
constexpr uint64_t kCmdSkipServerChecks = CmdFlagBit(9);     // no [Server] checks
constexpr uint64_t kCmdWord2Required = CmdFlagBit(10);       // word 2 must not be empty
constexpr uint64_t kCmdConfigWord1 = CmdFlagBit(11);         // word 1 may be the configuration
constexpr uint64_t kCmdConfigWord2 = CmdFlagBit(12);         // word 2 may be the configuration
constexpr uint64_t kCmdSkipManagerChecks = CmdFlagBit(13);   // no [Manager] checks
constexpr uint64_t kCmdSkipProxyChecks = CmdFlagBit(14);     // no [Internet] proxy checks
constexpr uint64_t kCmdSkipWriteChecks = CmdFlagBit(15);     // no working-directory probe
constexpr uint64_t kCmdForceManagerChecks = CmdFlagBit(16);  // [Manager] checks whatever the mode
constexpr uint64_t kCmdConfigWord3 = CmdFlagBit(17);         // word 3 may be the configuration
constexpr uint64_t kCmdAccountChecks = CmdFlagBit(26);       // [Auth] checks
constexpr uint64_t kCmdLoadOption0 = CmdFlagBit(27);         // LoadConfig option bit 0
constexpr uint64_t kCmdLoadOption1 = CmdFlagBit(28);         // LoadConfig option bit 1
constexpr uint64_t kCmdCheckPorts = CmdFlagBit(29);          // check the [Command] ports
constexpr uint64_t kCmdNeedsChannel = CmdFlagBit(30);        // the command channel must be on
constexpr uint64_t kCmdChannelsOff = CmdFlagBit(31);         // no channels in this process
constexpr uint64_t kCmdBanner = CmdFlagBit(32);              // write the banner
constexpr uint64_t kCmdRadioCheck = CmdFlagBit(33);          // check the radio settings
constexpr uint64_t kCmdConfigListing = CmdFlagBit(34);       // list the configuration
constexpr uint64_t kCmdConfigWord4 = CmdFlagBit(35);         // word 4 may be the configuration
constexpr uint64_t kCmdWord3Required = CmdFlagBit(36);       // word 3 must not be empty
constexpr uint64_t kCmdTwoWords = CmdFlagBit(38);            // command and at least one word
constexpr uint64_t kCmdWord1Duration = CmdFlagBit(39);       // word 1 is a duration
constexpr uint64_t kCmdNoSoundIdCheck = CmdFlagBit(40);      // check the NoSoundIdList file
// Bits 3, 6, 7, 8, 18, 19, 20 and 37 are the runner's run-mode bits 0 to 7;
// bits 0 and 21 to 25 are not used by the front end.

// ---- Command codes (the alias table's codes; 75 to 77 and 88 have no row).
enum TZUVCLICommandCode : uint8_t {
  cmd_None = 0,
  cmd_CheckRate = 1,
  cmd_CheckRateConfig = 2,
  cmd_CheckInput = 3,
  cmd_AudioLevel = 4,
  cmd_AudioLevelGain = 5,
  cmd_AudioSpeedConfig = 6,
  cmd_SetAuthPass = 7,
  cmd_SetManager = 8,
  cmd_Register = 9,
  cmd_DynPass = 10,
  cmd_Radio = 11,
  cmd_Down = 12,
  cmd_Audio = 13,
  cmd_AudioConfig = 14,
  cmd_Public = 15,
  cmd_Private = 16,
  cmd_CarrierOn = 17,
  cmd_CarrierOff = 18,
  cmd_AmplitudePort = 19,
  cmd_InAudio = 20,
  cmd_OutAudio = 21,
  cmd_DynPassFileName = 22,
  cmd_BackupFileName = 23,
  cmd_ServerLevel = 24,
  cmd_Daemon = 25,
  cmd_PidFileName = 26,
  cmd_Stop = 27,
  cmd_DeletePidFile = 28,
  cmd_ReopenLog = 29,
  cmd_Pid = 30,
  cmd_ConnEnable = 31,
  cmd_ConnDisable = 32,
  cmd_ConnStatus = 33,
  cmd_TalkEnable = 34,
  cmd_TalkDisable = 35,
  cmd_TalkStatus = 36,
  cmd_NoticeSet = 37,
  cmd_NoticeClear = 38,
  cmd_PttOn = 39,
  cmd_PttOff = 40,
  cmd_PttStatus = 41,
  cmd_CosOn = 42,
  cmd_CosOff = 43,
  cmd_CosStatus = 44,
  cmd_RadioOn = 45,
  cmd_RadioOff = 46,
  cmd_RadioStatus = 47,
  cmd_Buffers = 48,
  cmd_Disconnect = 49,
  cmd_WorkStart = 50,
  cmd_WorkStop = 51,
  cmd_WorkStatus = 52,
  cmd_Move = 53,
  cmd_MoveTemp = 54,
  cmd_RightAdd = 55,
  cmd_RightDel = 56,
  cmd_RightMark = 57,
  cmd_RightUnmark = 58,
  cmd_AdminAdd = 59,
  cmd_AdminDel = 60,
  cmd_Mute = 61,
  cmd_MuteTemp = 62,
  cmd_Unmute = 63,
  cmd_Block = 64,
  cmd_BlockTemp = 65,
  cmd_Unblock = 66,
  cmd_List = 67,
  cmd_DReopenLog = 68,
  cmd_DStop = 69,
  cmd_Uptime = 70,
  cmd_LogText = 71,
  cmd_DPid = 72,
  cmd_Networks = 73,
  cmd_Network = 74,
  cmd_CommandPort = 78,
  cmd_GetParameter = 79,
  cmd_SetParameter = 80,
  cmd_DelParameter = 81,
  cmd_ClearParameter = 82,
  cmd_Run = 83,
  cmd_Debug = 84,
  cmd_Help = 85,
  cmd_ShowCmds = 86,
  cmd_Version = 87,
  cmd_LogFileName = 89,
};

// One row of the command table: the code, the canonical name, the flag word.
struct TZUVCLICommandRow {
  uint8_t Code;
  const char16_t* Name;
  uint64_t Flags;
};

// The 85 rows, in table order.
extern const TZUVCLICommandRow ZUVCLICommands[];
extern const size_t ZUVCLICommandCount;

// The row of a code, nullptr when the code has none.
const TZUVCLICommandRow* FindCommandRow(uint8_t code);

// Default scale width of the meter commands.
constexpr int32_t kZUVDefaultMeterWidth = 66;

// The parsed command line.
struct TZUVCLICommandLineOptions {
  int32_t Width = kZUVDefaultMeterWidth;  // -w: scale width of the meter commands, >= 1
  uint8_t MeterFlag = 1;                  // handed to the meter commands; -m is ignored
  int32_t Time = 0;                       // seconds of word 1 for commands whose word 1 is a time
  char16_t Delimiter = u';';              // -r: list delimiter
  bool DelimiterGiven = false;            // -r was used
  std::u16string InitText;                // -9 / --audio-init-catch-std, for the runner
  bool NoPidFile = false;                 // -p / --nopidfile
  bool Utf8Output = false;                // -u / --utf8
  // The first five positional words, bytes up to 32 cut at both ends,
  // converted from the system charset; word 0 is the command.
  std::u16string Words[5];
  std::u16string ConfigOption;  // -c / --config, blanks cut
  // 2 to 5 when a configuration word follows the command's parameters
  // (words counted from 1: index 2 is Words[1]); 0 when none.
  int32_t ConfigWordIndex = 0;
  std::u16string ErrorText;  // why parsing or the lookup failed; may be empty
};

// Reads the arguments (args[0] is the program, the rest as the shell passed
// them) into options, reset first. Flags: -r/--deli/--delimiter <c>,
// -c/--c/--cfg/--config <file>, -w/--width <n>, -m/--meter <x>,
// -9/--audio-init-catch-std <text>, -h/--help, -u/--u/--utf/--utf8,
// -p/--nopidfile. argument_count becomes the number of positional words
// (those past the fifth are counted, not kept). False for an unknown flag,
// a missing flag argument, an argument given to a long flag that takes
// none (ErrorText empty), a width that is not a decimal integer >= 1
// ("Invalid width value") and a second -u ("Multiple charset
// definitions"). -h makes word 0 "help" and argument_count 1 and ends the
// parse with success. Never raises.
bool ParseCommandLine(const std::vector<std::string>& args, int32_t& argument_count,
                      TZUVCLICommandLineOptions& options);
bool ParseCommandLine(int argc, const char* const* argv, int32_t& argument_count,
                      TZUVCLICommandLineOptions& options);

// Finds the command of options.Words[0] and checks the words against its
// row. An empty word 0 succeeds with code 0 (no command). Sets code, name
// (the row's canonical name), flags (4 until a row is found),
// options.ConfigWordIndex and, for a duration word, options.Time. False for
// an unknown word or an alias without a row, too few words for the row's
// configuration-word bits, an empty required word, fewer than two words
// where two are required, "Ambiguous config file name" (a configuration
// word and -c together) and "Invalid time" (word 1 no duration of 0 to
// 2147483647 seconds); only those two set options.ErrorText. Never raises.
bool FindCommand(int32_t argument_count, TZUVCLICommandLineOptions& options, uint8_t& code,
                 std::u16string& name, uint64_t& flags);

// The text of a message to send: characters U+0000..U+0008 and
// U+000A..U+001F dropped (TAB stays), then at most the first 500 UTF-16
// units kept, never half of a surrogate pair.
std::u16string LimitMessageText(const std::u16string& text);
