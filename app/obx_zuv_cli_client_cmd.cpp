/*
 * Turns a client command's code and words into one request to the channel, sends it and turns the
 * answer into an exit status and printed text. A constant table pairs each supported code with the
 * caption for its error report and the way its answer is printed, and that table alone decides
 * which codes are accepted. Control runs from the table lookup through building the request, one
 * of three ways of sending it, and the common answer report, to the printing of lines, which
 * happens only when the report gave 0. Nothing is kept between calls, so the order of commands
 * does not matter here.
 */
#include "app/obx_zuv_cli_client_cmd.h"

#include <string>
#include <vector>

#include "app/obx_zuv_command_client.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

// What a command shows of a counted answer.
enum TPrint : uint8_t {
  kPrintNothing,  // a one-line request
  kPrintLines,    // the answer's lines
  kPrintClients,  // the client list
};

// One row of the command table. A new command needs a row here and a case in RequestOf, and, when
// its row prints lines or clients, also a case in IsCounted; the compiler does not check that the
// three agree.
struct TClientCommand {
  uint8_t Code;
  const char16_t* Caption;
  TPrint Print;
};

// Every client command with its caption and what it prints.
constexpr TClientCommand kCommands[] = {
    {cmd_Public, u"ERROR: send public message", kPrintNothing},
    {cmd_Private, u"ERROR: send public message", kPrintNothing},
    {cmd_CarrierOn, u"ERROR: carrier on", kPrintNothing},
    {cmd_CarrierOff, u"ERROR: carrier off", kPrintNothing},
    {cmd_ConnEnable, u"ERROR: conn enable", kPrintNothing},
    {cmd_ConnDisable, u"ERROR: conn disable", kPrintNothing},
    {cmd_ConnStatus, u"ERROR: conn status", kPrintLines},
    {cmd_TalkEnable, u"ERROR: talk enable", kPrintNothing},
    {cmd_TalkDisable, u"ERROR: talk disable", kPrintNothing},
    {cmd_TalkStatus, u"ERROR: talk status", kPrintLines},
    {cmd_NoticeSet, u"ERROR: set access info notice", kPrintNothing},
    {cmd_NoticeClear, u"ERROR: clear access info notice", kPrintNothing},
    {cmd_PttOn, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_PttOff, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_CosOn, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_CosOff, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_RadioOn, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_RadioOff, u"ERROR: Radio(PTT,COS) control", kPrintNothing},
    {cmd_PttStatus, u"ERROR: Radio(PTT,COS) status", kPrintLines},
    {cmd_CosStatus, u"ERROR: Radio(PTT,COS) status", kPrintLines},
    {cmd_RadioStatus, u"ERROR: Radio(PTT,COS) status", kPrintLines},
    {cmd_Buffers, u"ERROR: buffers", kPrintLines},
    {cmd_Disconnect, u"ERROR: disconnect", kPrintNothing},
    {cmd_WorkStart, u"ERROR: Work start", kPrintNothing},
    {cmd_WorkStop, u"ERROR: Work stop", kPrintNothing},
    {cmd_WorkStatus, u"ERROR: Work status", kPrintLines},
    {cmd_Move, u"ERROR: move client", kPrintNothing},
    {cmd_MoveTemp, u"ERROR: move temp client", kPrintNothing},
    {cmd_RightAdd, u"ERROR: right add", kPrintNothing},
    {cmd_RightDel, u"ERROR: right delete", kPrintNothing},
    {cmd_RightMark, u"ERROR: right mark", kPrintNothing},
    {cmd_RightUnmark, u"ERROR: right unmark", kPrintNothing},
    {cmd_AdminAdd, u"ERROR: admin add", kPrintNothing},
    {cmd_AdminDel, u"ERROR: admin delete", kPrintNothing},
    {cmd_Mute, u"ERROR: mute", kPrintNothing},
    {cmd_MuteTemp, u"ERROR: mute temp", kPrintNothing},
    {cmd_Unmute, u"ERROR: unmute", kPrintNothing},
    {cmd_Block, u"ERROR: block", kPrintNothing},
    {cmd_BlockTemp, u"ERROR: temporary block", kPrintNothing},
    {cmd_Unblock, u"ERROR: unblock", kPrintNothing},
    {cmd_List, u"ERROR: list of clients", kPrintClients},
    {cmd_DReopenLog, u"ERROR: reopen log", kPrintNothing},
    {cmd_DStop, u"ERROR: stop", kPrintNothing},
    {cmd_Uptime, u"ERROR: uptime", kPrintLines},
    {cmd_LogText, u"ERROR: log text", kPrintNothing},
    {cmd_DPid, u"ERROR: dpid", kPrintLines},
    {cmd_Networks, u"ERROR: networks", kPrintLines},
    {cmd_Network, u"ERROR: network", kPrintLines},
};

// A linear search, so the first row with the code would win if a code were listed twice. The
// pointer leads into the constant table: it stays valid for the whole run and must not be freed.
const TClientCommand* FindClientCommand(uint8_t code) {
  for (const TClientCommand& c : kCommands) {
    if (c.Code == code) return &c;
  }
  return nullptr;
}

// The request of a command from its words (w1 to w3) and time.
std::string RequestOf(uint8_t code, const TZUVCLICommandLineOptions& o) {
  // The parameters start at index 1, because word 0 is the command word itself. These are
  // references into the options, so no text is copied.
  const std::u16string& w1 = o.Words[1];
  const std::u16string& w2 = o.Words[2];
  const std::u16string& w3 = o.Words[3];
  switch (code) {
    case cmd_Public:
      // The empty first argument is what sets a public message apart; a private one passes its
      // first word there and its second word as the text.
      return ChannelMessageRequest(std::u16string(), w1);
    case cmd_Private:
      return ChannelMessageRequest(w1, w2);
    case cmd_CarrierOn:
      return ChannelCarrierRequest(true);
    case cmd_CarrierOff:
      return ChannelCarrierRequest(false);
    case cmd_ConnEnable:
      // For the connection and talk requests 1 enables, 0 disables and -1 asks for the state
      // without changing it.
      return ChannelConnRequest(1);
    case cmd_ConnDisable:
      return ChannelConnRequest(0);
    case cmd_ConnStatus:
      return ChannelConnRequest(-1);
    case cmd_TalkEnable:
      return ChannelTalkRequest(1);
    case cmd_TalkDisable:
      return ChannelTalkRequest(0);
    case cmd_TalkStatus:
      return ChannelTalkRequest(-1);
    case cmd_NoticeSet:
      return ChannelNoticeSetRequest(w1);
    case cmd_NoticeClear:
      return ChannelPlainRequest('J');
    case cmd_PttOn:
      // The radio codes are put together from bits: 0x01 selects PTT, 0x02 COS, and 0x40 switches
      // on while 0x80 switches off. So 0x43 is 0x40 + 0x02 + 0x01, both lines on, and 0x81 is PTT
      // off. With neither high bit set, as in 0x03, the request only asks for the status.
      return ChannelRadioRequest(0x41);
    case cmd_PttOff:
      return ChannelRadioRequest(0x81);
    case cmd_CosOn:
      return ChannelRadioRequest(0x42);
    case cmd_CosOff:
      return ChannelRadioRequest(0x82);
    case cmd_RadioOn:
      return ChannelRadioRequest(0x43);
    case cmd_RadioOff:
      return ChannelRadioRequest(0x83);
    case cmd_PttStatus:
      return ChannelRadioRequest(0x01);
    case cmd_CosStatus:
      return ChannelRadioRequest(0x02);
    case cmd_RadioStatus:
      return ChannelRadioRequest(0x03);
    case cmd_Buffers:
      return ChannelPlainRequest('n');
    case cmd_Disconnect:
      return ChannelPlainRequest('T');
    case cmd_WorkStart:
      // The status value here is 2, not the -1 of the connection and talk requests, so the two
      // sets of numbers cannot be swapped.
      return ChannelWorkRequest(1);
    case cmd_WorkStop:
      return ChannelWorkRequest(0);
    case cmd_WorkStatus:
      return ChannelWorkRequest(2);
    case cmd_Move:
      return ChannelMoveRequest(w1, w2, 0);
    case cmd_MoveTemp:
      // In the temporary forms the operands sit one word later than in the permanent ones: w2 and
      // w3 instead of w1 and w2. The duration is taken from the Time option rather than from w1,
      // and the permanent forms pass 0 in its place.
      return ChannelMoveRequest(w2, w3, o.Time);
    case cmd_RightAdd:
      return ChannelRightRequest(w1, true);
    case cmd_RightDel:
      return ChannelRightRequest(w1, false);
    case cmd_RightMark:
      return ChannelRightMarkRequest(w1, true);
    case cmd_RightUnmark:
      return ChannelRightMarkRequest(w1, false);
    case cmd_AdminAdd:
      return ChannelAdminRequest(w1, true);
    case cmd_AdminDel:
      return ChannelAdminRequest(w1, false);
    case cmd_Mute:
      return ChannelMuteRequest(w1, 0, true);
    case cmd_MuteTemp:
      return ChannelMuteRequest(w2, o.Time, true);
    case cmd_Unmute:
      // The last argument tells setting from lifting, so a time of 0 with true is a mute without a
      // time, and with false an unmute.
      return ChannelMuteRequest(w1, 0, false);
    case cmd_Block:
      return ChannelBlockRequest(w1, 0, true);
    case cmd_BlockTemp:
      return ChannelBlockRequest(w2, o.Time, true);
    case cmd_Unblock:
      return ChannelBlockRequest(w1, 0, false);
    case cmd_List:
      return ChannelPlainRequest('C');
    case cmd_DReopenLog:
      return ChannelPlainRequest('M');
    case cmd_DStop:
      return ChannelPlainRequest('B');
    case cmd_Uptime:
      return ChannelPlainRequest('R');
    case cmd_LogText:
      return ChannelLogTextRequest(w1);
    case cmd_DPid:
      return ChannelPlainRequest('X');
    case cmd_Networks:
      return ChannelPlainRequest('g');
    case cmd_Network:
      return ChannelPlainRequest('f');
    default:
      // Not reached from RunChannelClientCommand, which refuses codes outside the table first, as
      // long as each row has its case above.
      return std::string();
  }
}

// The requests answered with a count and lines.
bool IsCounted(uint8_t code) {
  // These must be the same codes whose rows print lines or clients. A printing row left out here
  // would be sent without collecting lines, and its command would print from an empty list.
  switch (code) {
    case cmd_ConnStatus:
    case cmd_TalkStatus:
    case cmd_PttStatus:
    case cmd_CosStatus:
    case cmd_RadioStatus:
    case cmd_Buffers:
    case cmd_WorkStatus:
    case cmd_List:
    case cmd_Uptime:
    case cmd_DPid:
    case cmd_Networks:
    case cmd_Network:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsChannelClientCommand(uint8_t code) {
  // Uses the same lookup as RunChannelClientCommand, so a code accepted here is not turned away
  // there as unknown.
  return FindClientCommand(code) != nullptr;
}

int32_t RunChannelClientCommand(uint8_t code, const TZUVCLICommandLineOptions& options,
                                const TZUVSetupData& setup, TTextFile& output,
                                TAnsiUnicodeConverter& converter) {
  const TClientCommand* command = FindClientCommand(code);
  // An unknown code ends with 3 before anything is sent or written.
  if (command == nullptr) return 3;
  const std::string request = RequestOf(code, options);
  // Preset so that the report below has a defined answer to judge even when sending ends early.
  // The error variable has no such preset, so each sending branch has to assign it.
  TZUVChannelCommandAnswer answer = fsca_NoAnswer;
  std::vector<std::string> lines;
  std::string reason;
  int32_t error;
  if (IsCounted(code)) {
    error = SendChannelCommandList(setup.Command, request, answer, lines);
  } else if (code == cmd_LogText) {
    // The daemon answers once the line is written, or says why it is not.
    error = SendChannelCommandWithReason(setup.Command, request, answer, reason);
  } else {
    error = SendChannelCommand(setup.Command, request, answer);
  }
  // The reason is filled only by the log text branch and is empty text for the others. A status
  // other than 0 ends the command here, so lines from a failed exchange are not printed.
  const int32_t status = ReportChannelAnswer(error, answer, command->Caption, output, converter,
                                             Utf8ToUnicodeIconv(reason));
  if (status != 0) return status;
  switch (command->Print) {
    case kPrintLines:
      PrintAnswerLines(lines, output, converter);
      return 0;
    case kPrintClients:
      // Both stream arguments are the same output, since this function is given no separate stream
      // for errors.
      return PrintClientList(lines, setup.System.LogClientListDelimiter, output, output,
                             converter);
    default:
      return 0;
  }
}
