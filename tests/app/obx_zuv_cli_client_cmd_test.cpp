// The client commands of the zuvconsole executable, started as a child
// process, against a scripted daemon on the loopback: the request line each
// command sends, what it prints and its exit code.
#include "app/obx_zuv_cli_client_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/scripted_daemon.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::ScriptedDaemon;
using testsupport::TempDir;

// Writes a.cfg into dir and returns its path. The write directory is the same temporary directory,
// so each test keeps its files apart. Text in more comes after the [System] keys, so it continues
// that section unless it starts with a section header of its own.
std::string WriteConfig(const TempDir& dir, const std::string& port, const std::string& more = "") {
  const std::string path = dir.File("a.cfg");
  testsupport::WriteFile(path, "[Auth]\nCharsetName=UTF-8\n[Command]\nCommandEnabled=1\n"
                               "CommandPort=" + port + "\n[System]\nWriteDir=" + dir.path() +
                                   "\n" + more);
  return path;
}

// Takes words by value because the program's path is inserted in front as argv[0]; the caller's
// list stays as it was. Waits for the child to end before returning its output and exit code.
ChildResult RunProgram(std::vector<std::string> words) {
  words.insert(words.begin(), testsupport::ZuvConsolePath());
  ChildProcess child(words);
  return child.Finish();
}

// One run of the program against the scripted daemon. The tables fill the fields by position, so a
// new field in the middle would shift the values of the existing rows.
struct ClientCase {
  std::vector<std::string> words;  // the configuration file is added last
  std::string request;             // what the daemon receives (without CR LF); "" none
  std::string answer;              // what it answers
  std::string out;                 // what the command prints
  // The exit code expected of the child process: 0 on success, otherwise the code that belongs to
  // the failure.
  int exit;
};

// Runs the cases in order against one daemon and one configuration file, with a new child process
// for each. It has to return void because ASSERT_TRUE leaves by a plain return; that ends this
// helper, not the calling test.
void RunClientCases(const std::vector<ClientCase>& cases, const std::string& more_config = "") {
  TempDir dir;
  ScriptedDaemon d;
  ASSERT_TRUE(d.Listening());
  const std::string cfg = WriteConfig(dir, d.PortText(), more_config);
  for (const ClientCase& c : cases) {
    // Without this, the requests and connections of the previous case would still be counted in
    // the checks below.
    d.Clear();
    d.Answer(c.answer);
    std::vector<std::string> words = c.words;
    words.push_back(cfg);
    const ChildResult r = RunProgram(words);
    const std::string name = c.words[0];
    EXPECT_TRUE(r.exited) << name;
    EXPECT_EQ(r.exit_code, c.exit) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, "") << name;
    // An empty request means that the client must give up before it connects. Looking at the
    // connections is stricter than looking at the requests, since a client that connects and sends
    // nothing fails too.
    if (c.request.empty()) {
      EXPECT_EQ(d.Connections(), 0) << name;
    } else {
      // Comparing the whole list also catches a request that is sent twice.
      EXPECT_EQ(d.Requests(), std::vector<std::string>{c.request + "\r\n"}) << name;
    }
  }
}

// The answer to a command that has nothing to report: the client prints nothing and exits with 0.
const std::string kOk = "+OK\r\n";

// Texts travel behind their length in two hex digits: "  spaced  out  " loses its outer spaces,
// keeps the inner ones and goes out as 0B (11) and "spaced  out". A client ID is sent the same
// way, 18 as 0218. Pairs such as rightadd and rightdel differ in the last digit, 1 or 0.
TEST(ZuvConsoleClientThreaded, EachCommandSendsItsRequest) {
  // Mute and block times are decimal text behind a length: 600 becomes 03600, and 2h becomes 7200
  // seconds, sent as 047200. A time of 0 is sent as an empty text, 00, which makes mutetemp 0 the
  // same request as mute. The time of movetemp is hexadecimal instead: 300 ends the request as
  // 012C.
  RunClientCases({
      {{"public", "hello"}, "00U:000005hello", kOk, "", 0},
      {{"public", "  spaced  out  "}, "00U:00000Bspaced  out", kOk, "", 0},
      {{"private", "18", "hi"}, "00U:000218" "02hi", kOk, "", 0},
      {{"carrieron"}, "00a:01", kOk, "", 0},
      {{"caron"}, "00a:01", kOk, "", 0},
      {{"carrieroff"}, "00a:00", kOk, "", 0},
      {{"connenable"}, "00K:001", kOk, "", 0},
      {{"conndisable"}, "00K:000", kOk, "", 0},
      {{"talkenable"}, "00L:001", kOk, "", 0},
      {{"talkdisable"}, "00L:000", kOk, "", 0},
      {{"noticeset", "hi there "}, "00I:0008hi there", kOk, "", 0},
      {{"noticeclear"}, "00J:00", kOk, "", 0},
      {{"ptton"}, "00e:41", kOk, "", 0},
      {{"pttoff"}, "00e:81", kOk, "", 0},
      {{"coson"}, "00e:42", kOk, "", 0},
      {{"cosoff"}, "00e:82", kOk, "", 0},
      {{"radioon"}, "00e:43", kOk, "", 0},
      {{"radiooff"}, "00e:83", kOk, "", 0},
      {{"disconnect"}, "00T:0000", kOk, "", 0},
      {{"workstart"}, "00h:01", kOk, "", 0},
      {{"workstop"}, "00h:00", kOk, "", 0},
      {{"move", "18", "OTHER"}, "00S:02180005OTHER00", kOk, "", 0},
      {{"movetemp", "300", "18", "OTHER"}, "00S:02180005OTHER82012C", kOk, "", 0},
      {{"rightadd", "a@b"}, "00G:0003a@b1", kOk, "", 0},
      {{"rightdel", "a@b"}, "00G:0003a@b0", kOk, "", 0},
      {{"rightmark", "a@b"}, "00H:0003a@b1", kOk, "", 0},
      {{"rightunmark", "a@b"}, "00H:0003a@b0", kOk, "", 0},
      {{"adminadd", "18"}, "00F:000218" "1", kOk, "", 0},
      {{"admindel", "18"}, "00F:000218" "0", kOk, "", 0},
      {{"mute", "18"}, "00D:0000" "0218" "1", kOk, "", 0},
      {{"mutetemp", "600", "18"}, "00D:00" "03600" "0218" "1", kOk, "", 0},
      {{"mutetemp", "0", "18"}, "00D:0000" "0218" "1", kOk, "", 0},
      {{"unmute", "18"}, "00D:0000" "0218" "0", kOk, "", 0},
      {{"block", "18"}, "00E:0000" "0218" "1", kOk, "", 0},
      {{"blocktemp", "2h", "18"}, "00E:00" "047200" "0218" "1", kOk, "", 0},
      {{"unblock", "18"}, "00E:0000" "0218" "0", kOk, "", 0},
      {{"dreopenlog"}, "00M:00", kOk, "", 0},
      {{"dstop"}, "00B:00", kOk, "", 0},
      {{"logtext", "hello 123"}, "00W:09hello 123", kOk, "", 0},
  });
}

// A counted answer is "+" and a number, then that many lines, which are printed with LF in place
// of CR LF. A count of 0 is a success that prints nothing.
TEST(ZuvConsoleClientThreaded, CountedAnswersArePrinted) {
  // After the leading 88, which prints as AV and M, each field is a one-digit tag, a length in two
  // hex digits and the text: 2, 0A, "N0CALL Joe" (10 characters), then 5, 04, "Town", then 8, 02,
  // "18". Fields that are absent leave their columns empty, and -r changes the separator between
  // the columns.
  const std::string client = "88" "20AN0CALL Joe" "504Town" "8" "0218";
  RunClientCases({
      {{"connstatus"}, "00K:00?", "+1\r\n1\r\n", "1\n", 0},
      {{"talkstatus"}, "00L:00?", "+1\r\n0\r\n", "0\n", 0},
      {{"pttstatus"}, "00e:01", "+1\r\nPTT: Enabled\r\n", "PTT: Enabled\n", 0},
      {{"cosstatus"}, "00e:02", "+1\r\nCOS: Disabled\r\n", "COS: Disabled\n", 0},
      {{"radiostatus"},
       "00e:03",
       "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n",
       "COS: Enabled\nPTT: Enabled\n",
       0},
      {{"buffers"}, "00n:00", "+1\r\n733\r\n", "733\n", 0},
      {{"workstatus"}, "00h:02", "+1\r\nWork: Stopped\r\n", "Work: Stopped\n", 0},
      {{"uptime"},
       "00R:00",
       "+1\r\nClient uptime: 1h02m03s / 3723 seconds\r\n",
       "Client uptime: 1h02m03s / 3723 seconds\n",
       0},
      {{"dpid"}, "00X:00", "+1\r\n4242\r\n", "4242\n", 0},
      {{"networks"}, "00g:00", "+2\r\nTEST\r\nOTHER\r\n", "TEST\nOTHER\n", 0},
      {{"networks"}, "00g:00", "+0\r\n", "", 0},
      {{"network"}, "00f:00", "+1\r\nTEST\r\n", "TEST\n", 0},
      {{"list"}, "00C:00", "+1\r\n" + client + "\r\n", "AV;M;;N0CALL Joe;;;;Town;18\n", 0},
      {{"-r", "|", "list"}, "00C:00", "+1\r\n" + client + "\r\n", "AV|M||N0CALL Joe||||Town|18\n", 0},
  });
}

// The caption comes from the command and the reason from the answer; -NOTADMIN and -NOTOWNER share
// exit code 18. An answer of the wrong kind fails as well: +OK where a count is due gives 3, an
// empty line gives 24.
TEST(ZuvConsoleClientThreaded, FailuresPrintTheCaptionAndExit) {
  RunClientCases({
      {{"mute", "18"}, "00D:0000" "0218" "1", "-NOTADMIN\r\n", "ERROR: mute: Not admin\n", 18},
      {{"move", "18", "OTHER"},
       "00S:02180005OTHER00",
       "-NOTOWNER\r\n",
       "ERROR: move client: Not owner\n",
       18},
      {{"mutetemp", "600", "18"},
       "00D:00" "03600" "0218" "1",
       "-NOSUPPORT\r\n",
       "ERROR: mute temp: Not supported\n",
       20},
      {{"private", "18", "hi"},
       "00U:000218" "02hi",
       "-NOTCONNECTED\r\n",
       "ERROR: send public message: Not connected\n",
       19},
      {{"network"}, "00f:00", "-NOTCONNECTED\r\n", "ERROR: network: Not connected\n", 19},
      {{"blocktemp", "1", "18"},
       "00E:00" "011" "0218" "1",
       "-BUSY\r\n",
       "ERROR: temporary block: Resource busy\n",
       21},
      {{"pttstatus"}, "00e:01", "+OK\r\n", "ERROR: Radio(PTT,COS) status: Unknown answer\n", 3},
      {{"dreopenlog"}, "00M:00", "\r\n", "ERROR: reopen log: No answer\n", 24},
      {{"list"},
       "00C:00",
       "+1\r\n8820FFx\r\n",
       "ERROR: list: Invalid format client line\n",
       17},
      // Nothing the daemon could read goes out.
      {{"noticeset", "smile \xF0\x9F\x98\x80"},
       "",
       kOk,
       "ERROR: set access info notice: Wrong parameter(s)\n",
       1},
      {{"mute", "A\x01" "B"}, "", kOk, "ERROR: mute: Wrong parameter(s)\n", 1},
  });
}

// Nothing listens on the free port, so the connection is refused; 111 is ECONNREFUSED on Linux.
TEST(ZuvConsoleClientThreaded, WithoutADaemon) {
  TempDir dir;
  const std::string cfg = WriteConfig(dir, listentest::FreePort());
  const ChildResult r = RunProgram({"dpid", cfg});
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_EQ(r.out, "ERROR: dpid: Socket error (111): Connection refused\n");
}

// Compares the two sources in both directions for codes 1 to 99: a command flagged in the table
// but unknown to the client fails, and so does the reverse. A code without a row must not be a
// channel command.
TEST(ZuvConsoleClient, EveryClientCommandHasItsRow) {
  for (uint8_t code = 1; code < 100; ++code) {
    const TZUVCLICommandRow* row = FindCommandRow(code);
    const bool channel = row != nullptr && (row->Flags & kCmdNeedsChannel) != 0;
    // The cast makes a failure show the code as a number; a uint8_t would be printed as a
    // character.
    EXPECT_EQ(IsChannelClientCommand(code), channel) << int(code);
  }
}

}  // namespace
