// The zuvconsole executable, started as a child process exactly as a shell
// starts it, on configuration files in a temporary directory: texts on
// standard output and standard error, exit codes, and the files left behind.
#include "app/obx_zuv_cli_main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_cmdline.h"
#include "config/types/obx_zuv_cli_aliases.h"
#include "tests/support/child_process.h"
#include "tests/support/ini_file.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;

// This line opens both the banner and the command error block. Outputs are compared as whole
// strings, so a change of the program's version text has to be made here too, or nearly all the
// banner and command error checks fail.
const char kVersion[] = "Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";
// The three labels end in a space with nothing after it. That space is part of the expected bytes.
const std::string kBanner = std::string(kVersion) + "\nSite: \nOrigin: \nE-Mail: \n";

// The directory comes without a trailing slash, so callers append "/name" themselves. The path
// must contain a slash: without one, rfind gives npos and substr returns the whole path.
std::string ProgramDir() {
  const std::string path = testsupport::ZuvConsolePath();
  return path.substr(0, path.rfind('/'));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: with "a" to "aa", "aba" becomes "aabaa" and the loop ends. The searched text
// must not be empty, because an empty string is found at every position and the loop would not
// end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The block of a command error, with the text after the error line's colon.
std::string CommandErrorBlock(const std::string& reason) {
  // An empty reason drops the colon as well, so the error line then ends right after "parameters".
  return std::string(kVersion) + "\nERROR: wrong command or flags or parameters" +
         (reason.empty() ? "" : ": " + reason) +
         "\n"
         "Command line format:\n"
         "  zuvconsole [flags ...] command [parameters ...]\n"
         "Use commands \"debug\", \"run\" or \"daemon\" to start the program. Examples:\n"
         "  zuvconsole run\n"
         "  ./zuvconsole debug\n"
         "Use \"help\" command for full help\n";
}

// A configuration file built key by key: sections in a fixed order, each
// key once. The defaults make a complete account and server, no dynamic
// password, the write directory and the log in the test's directory.
class Config : public testsupport::IniFile<Config> {
 public:
  // Tests start from these values and change one or two keys, so that the check under test is the
  // one that fails. The base class takes Config as its template argument, and a chain of Set and
  // Erase still gives a Config that can be passed on or written.
  explicit Config(const TempDir& dir) {
    Set("Auth", "Callsign", "N0CALL");
    Set("Auth", "OperatorName", "Op");
    Set("Auth", "EMailAddress", "op@example.org");
    Set("Auth", "City", "Town");
    Set("Auth", "Country", "Land");
    Set("Auth", "Password", "secret");
    Set("Auth", "BandChannel", "145.500FM #01");
    Set("Auth", "CharsetName", "UTF-8");
    Set("Auth", "ClientType", "GATEWAY");
    Set("Server", "ServerAddress", "127.0.0.1");
    Set("Server", "ServerPort", "10024");
    // With the dynamic password off the static Password above counts, which is why erasing that
    // key alone is enough to make the start fail in ConfigurationChecks.
    Set("Manager", "DynamicPasswordMode", "NO");
    Set("System", "WriteDir", dir.path());
    Set("System", "LogFile", dir.File("zuv.log"));
    // The channel commands need this: with "0" in its place, dpid ends with code 35 before it does
    // anything else.
    Set("Command", "CommandEnabled", "1");
  }
};

// The program path goes in front as argv[0]. The words are taken by value, so the insertion
// changes only this copy and a caller's case table stays as it was. The second parameter lets a
// test run a copy of the program from another directory.
std::vector<std::string> Argv(std::vector<std::string> words,
                              const std::string& program = testsupport::ZuvConsolePath()) {
  words.insert(words.begin(), program);
  return words;
}

// Starts one child and waits for its end, so only a command that ends by itself may be run this
// way. A test that has to act while the program runs uses ChildProcess directly.
ChildResult RunProgram(const std::vector<std::string>& words,
                       const ChildOptions& options = testsupport::DefaultChildOptions()) {
  ChildProcess child(Argv(words), options);
  return child.Finish();
}

// One run of the program and what it must give.
struct ExeCase {
  // Shown with each failed check of the case, which is otherwise hard to find in a loop over the
  // table.
  std::string name;
  std::vector<std::string> words;
  std::string out;  // all of standard output
  int exit_code;
};

// Starts every case at once (the command errors pause one second each), then
// checks each.
void RunCases(const std::vector<ExeCase>& cases) {
  // Each child is held by pointer, so the growing vector moves pointers and not the objects of
  // processes already running.
  std::vector<std::unique_ptr<ChildProcess>> children;
  // All children run side by side, so the thirteen command errors cost about one second together
  // and not thirteen. The cases of one table must therefore not depend on each other's order, nor
  // change a file that another case reads.
  for (const ExeCase& c : cases) children.push_back(std::make_unique<ChildProcess>(Argv(c.words)));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ChildResult r = children[i]->Finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, cases[i].exit_code);
    EXPECT_EQ(r.out, cases[i].out);
    // The program writes its error texts to standard output too, so standard error has to stay
    // empty even in the cases that fail.
    EXPECT_EQ(r.err, "");
  }
}

// Gives the bare names in one directory, without descending into subdirectories. As a set, the
// result can be compared whole, whatever order the file system lists the entries in; "." and ".."
// are not among them.
std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// ---- Command errors and the texts of the program.

TEST(ZuvConsoleExeThreaded, CommandErrorsShowTheBlockAndExit1AfterAPause) {
  TempDir dir;
  // A complete configuration, so that the cases which name it fail for their words alone and not
  // for something in the file.
  const std::string cfg = Config(dir).Write(dir.File("a.cfg"));
  const std::vector<ExeCase> cases = {
      {"no arguments", {}, CommandErrorBlock(""), 1},
      {"width 0", {"-w", "0", "audiolevel"}, CommandErrorBlock("Invalid width value"), 1},
      {"width no number", {"-w", "x", "audiolevel"}, CommandErrorBlock("Invalid width value"), 1},
      {"width without value", {"-w"}, CommandErrorBlock(""), 1},
      {"two -u", {"-u", "-u", "version"}, CommandErrorBlock("Multiple charset definitions"), 1},
      {"unknown flag", {"-x", "version"}, CommandErrorBlock(""), 1},
      {"unknown word", {"nosuchcommand"}, CommandErrorBlock(""), 1},
      {"alias without a row", {"setvar"}, CommandErrorBlock(""), 1},
      {"valid width, unknown word", {"-w", "10", "nosuch"}, CommandErrorBlock(""), 1},
      {"bad time", {"mutetemp", "1x", "AB", cfg}, CommandErrorBlock("Invalid time"), 1},
      {"mute without a client", {"mute"}, CommandErrorBlock(""), 1},
      {"word and -c", {"-c", cfg, "dpid", cfg}, CommandErrorBlock("Ambiguous config file name"), 1},
      {"word and --config",
       {"--config", cfg, "mute", "AB", cfg},
       CommandErrorBlock("Ambiguous config file name"),
       1},
  };
  RunCases(cases);
}

TEST(ZuvConsoleExeThreaded, CommandErrorPausesOneSecond) {
  const ChildResult r = RunProgram({});
  EXPECT_EQ(r.exit_code, 1);
  // Only the lower bound is checked, in milliseconds. A loaded machine may take longer, and an
  // upper bound would make the test fail at random.
  EXPECT_GE(r.elapsed.count(), 1000);
}

TEST(ZuvConsoleExeThreaded, VersionHelpAndCommandList) {
  // The stored help text carries a placeholder where the program's name belongs, and it is filled
  // in before the comparison with the output.
  const std::string usage =
      Replace(testsupport::ReadFile(testsupport::TestSourceDir() + "/app/golden/usage.txt"),
              "@PROG@", "zuvconsole");
  std::string list;
  // Typed from the command table: a name alone, or with its other spellings.
  const std::vector<std::string> some_rows = {
      "daemon: deamon, demon",
      "run: nostdout",
      "debug",
      "reopenlog: reopenlogfile",
      "setparameter: parameterset, paramset",
      "version: revision, vers, ver, rev",
      "list: listall, alllist, listnet, netlist",
      "logfilename",
  };
  // "VER" and "Rev" show that command words are matched without regard to case. In the "-h among
  // the flags" case the help flag wins over the command: the text is printed and "run" does not
  // start.
  const std::vector<ExeCase> cases = {
      {"version", {"version"}, kBanner, 0},
      {"VER", {"VER"}, kBanner, 0},
      {"Rev", {"Rev"}, kBanner, 0},
      {"help", {"help"}, kBanner + usage, 0},
      {"-h among the flags", {"-p", "-h", "run"}, kBanner + usage, 0},
      {"--help", {"--help"}, kBanner + usage, 0},
  };
  RunCases(cases);

  // This output is taken apart line by line instead of being compared whole, so it cannot go
  // through RunCases.
  const ChildResult r = RunProgram({"showcmds"});
  EXPECT_EQ(r.exit_code, 0);
  // This has to be fatal, since the loop below starts reading right behind the banner.
  ASSERT_EQ(r.out.compare(0, kBanner.size(), kBanner), 0) << r.out;
  std::vector<std::string> lines;
  // Each line must end with a newline, the last one included. Without the fatal check, a missing
  // newline would give npos, end + 1 would wrap around to 0, and the loop would start again from
  // the beginning of the output.
  for (size_t at = kBanner.size(); at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  // One line is expected for each row of the command table. The check is fatal because front() and
  // back() below need a list that is not empty.
  ASSERT_EQ(lines.size(), ZUVCLICommandCount);
  // The first and last lines pin the order of the list at both ends; the rows checked after them
  // may stand anywhere in between.
  EXPECT_EQ(lines.front(), "daemon: deamon, demon");
  EXPECT_EQ(lines.back(), "setparameter: parameterset, paramset");
  for (const std::string& row : some_rows) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << row;
  }
}

// Calls the program's own functions inside the test process, without a child. It checks the list
// against the tables in both directions: each listed word must find its row's command, and each
// spelling of a command with a row must be listed.
TEST(ZuvConsoleMain, CommandListNamesEverySpellingOnce) {
  const std::vector<std::u16string> lines = CommandListLines();
  ASSERT_EQ(lines.size(), ZUVCLICommandCount);
  std::set<std::u16string> listed;
  for (size_t r = 0; r < lines.size(); ++r) {
    const TZUVCLICommandRow& row = ZUVCLICommands[r];
    const std::u16string& line = lines[r];
    // Line r must begin with the name in row r, so this also checks that the list keeps the order
    // of the table.
    ASSERT_EQ(line.compare(0, std::u16string(row.Name).size(), row.Name), 0);
    // Every word of the line finds this row's command.
    std::u16string rest = line.substr(std::u16string(row.Name).size());
    // The name itself counts as a spelling, so it goes through the same lookup and the same check
    // for duplicates as the others.
    std::vector<std::u16string> words{row.Name};
    if (!rest.empty()) {
      ASSERT_EQ(rest.compare(0, 2, u": "), 0);
      rest = rest.substr(2);
      // For "deamon, demon" the first comma is at 6, which gives "deamon" and moves on to 8. No
      // comma follows there, so the length computed from npos is cut at the end of the string,
      // "demon" is taken and the loop ends.
      for (size_t at = 0;;) {
        const size_t comma = rest.find(u", ", at);
        words.push_back(rest.substr(at, comma - at));
        if (comma == std::u16string::npos) break;
        at = comma + 2;
      }
    }
    for (const std::u16string& w : words) {
      EXPECT_EQ(FindCommandCode(w), row.Code);
      // The set spans all rows, so a spelling that appears twice is caught within one line as well
      // as between two commands.
      EXPECT_TRUE(listed.insert(w).second) << "twice";
    }
  }
  // Every spelling of a command that has a row is listed.
  for (size_t a = 0; a < CommandAliasCount; ++a) {
    // An alias may belong to a command that has no row, and such an alias is left out of the list.
    // "setvar" is one: the program answers it with the command error block.
    if (FindCommandRow(CommandAliases[a].Code) == nullptr) continue;
    EXPECT_EQ(listed.count(std::u16string(CommandAliases[a].Alias)), 1u);
  }
}

// A negative status becomes 0 and one above 255 becomes 255. The upper limit matters because a
// process hands only the low eight bits of its exit code to its parent: 256 passed on unchanged
// would arrive as 0 and look like success.
TEST(ZuvConsoleMain, ProcessExitCode) {
  const struct {
    int32_t status;
    int code;
  } cases[] = {{-1, 0},
               {0, 0},
               {1, 1},
               {7, 7},
               {255, 255},
               {256, 255},
               {2147483647, 255},
               {-2147483647 - 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(ProcessExitCode(c.status), c.code) << c.status;
}

// ---- The configuration and its checks.

TEST(ZuvConsoleExeThreaded, ConfigurationChecks) {
  TempDir dir;
  // Writes a configuration under the given name and returns its path, ready to be used as a
  // command parameter.
  auto file = [&](const std::string& name, const Config& config) {
    return config.Write(dir.File(name));
  };
  const std::string good = file("good.cfg", Config(dir));
  const std::string port17022 = file("p1.cfg", Config(dir).Set("Command", "CommandPort", "17022"));
  // Port 0 counts as not set: the commandport case below expects the default 10022 for it.
  const std::string port0 = file("p0.cfg", Config(dir).Set("Command", "CommandPort", "0"));
  const std::string channel_off =
      file("off.cfg", Config(dir).Set("Command", "CommandEnabled", "0"));
  const std::string equal_ports = file("eq.cfg", Config(dir)
                                                     .Set("Command", "AmplitudeEnabled", "1")
                                                     .Set("Command", "CommandPort", "17000")
                                                     .Set("Command", "AmplitudePort", "17000"));
  const std::string no_server = file("ns.cfg", Config(dir).Erase("Server", "ServerAddress"));
  const std::string no_port = file("np.cfg", Config(dir).Erase("Server", "ServerPort"));
  // The server address is erased along with the account names, so two checks could fail. The
  // message that appears then shows which of them comes first.
  const std::string no_callsign = file("nc.cfg", Config(dir)
                                                     .Erase("Auth", "Callsign")
                                                     .Erase("Auth", "OperatorName")
                                                     .Erase("Server", "ServerAddress"));
  // The value is not empty, but it holds signs only and is refused like an empty one.
  const std::string no_country = file("nco.cfg", Config(dir).Set("Auth", "Country", "--"));
  const std::string no_password = file("npw.cfg", Config(dir).Erase("Auth", "Password"));
  // Used by two cases: "run" refuses the missing proxy address, while "pidfilename" accepts the
  // same file because it does not check the proxy.
  const std::string proxy = file("px.cfg", Config(dir).Set("Internet", "ProxyType", "HTTP"));
  // The address is present here, so the check gets past it and stops at the missing port.
  const std::string proxy_port =
      file("pp.cfg",
           Config(dir).Set("Internet", "ProxyType", "SOCKS5").Set("Internet", "ProxyAddress", "p"));
  const std::string forced =
      file("fb.cfg", Config(dir).Set("Server", "BackupServerMode", "FORCED"));
  // The "nodir" directory is not created, so the write check beside the log fails with the
  // system's own error text. The next file does the same for the working directory, and the two
  // have different exit codes, 6 and 18.
  const std::string log_nodir =
      file("ln.cfg", Config(dir).Set("System", "LogFile", dir.File("nodir/zuv.log")));
  const std::string write_nodir =
      file("wn.cfg", Config(dir).Set("System", "WriteDir", dir.File("nodir")));
  const std::string no_charset = file("ch.cfg", Config(dir).Erase("Auth", "CharsetName"));

  const std::string not_found = "ERROR: Configuration file \"/nonexistent/x.cfg\" not found\n";
  // The exit code tells the kind of failure: 1 for a refused command, 2 for the configuration, 6
  // for the log, 18 for the working directory and 35 for the command channel. Calling scripts can
  // see these numbers, so a changed code matters as much as a changed text.
  const std::vector<ExeCase> cases = {
      {"missing file", {"dpid", "/nonexistent/x.cfg"}, not_found, 2},
      {"missing file by -c", {"-c", "/nonexistent/x.cfg", "run"}, not_found, 2},
      {"no charset",
       {"commandport", no_charset},
       "ERROR: ZUV ANSI charset is not set: parameter [Auth].CharsetName is empty \n",
       2},
      // The PID-file tools load without the [Auth] charset.
      {"pidfilename without charset", {"pidfilename", no_charset}, "/var/run/zuvclient.pid\n", 0},
      {"command port", {"commandport", port17022}, "17022\n", 0},
      {"command port 0 is the default", {"cmdport", port0}, "10022\n", 0},
      {"amplitude port", {"amplitudeport", good}, "10020\n", 0},
      {"channel off",
       {"dpid", channel_off},
       "ERROR: Command channel is disabled in section [Command] of configuration file \"" +
           channel_off + "\"\n",
       35},
      {"equal ports",
       {"run", equal_ports},
       "ERROR: Command port and amplitude port are equal in section [Command]\n",
       35},
      {"no server address",
       {"run", no_server},
       "ERROR: Config: [Server].ServerAddress: ZUV server address is not defined\n",
       2},
      {"no server port",
       {"debug", no_port},
       "ERROR: Config: [Server].ServerPort: ZUV server port is not defined\n",
       2},
      // The account is checked before the server.
      {"no callsign",
       {"run", no_callsign},
       "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator "
       "name are empty or wrong: \"\"\n",
       2},
      {"country of signs",
       {"run", no_country},
       "ERROR: Config: Effective [Auth].Country: Country is empty or wrong: \"--\"\n",
       2},
      {"no password",
       {"run", no_password},
       "ERROR: Config: Effective [Auth].Password: static password is empty or wrong: \"\"\n",
       2},
      {"proxy without address",
       {"run", proxy},
       "ERROR: Config: [Internet]: Proxy server address is not defined\n",
       2},
      {"proxy without port",
       {"run", proxy_port},
       "ERROR: Config: [Internet]: Proxy server port is not defined\n",
       2},
      {"pidfilename skips the proxy", {"pidfilename", proxy}, "/var/run/zuvclient.pid\n", 0},
      {"forced backup without address",
       {"run", forced},
       "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not "
       "defined\n",
       2},
      {"log directory missing",
       {"run", log_nodir},
       "ERROR: Checking write permissions for LOG directory: " + dir.File("nodir") +
           ": No such file or directory\n",
       6},
      {"write directory missing",
       {"run", write_nodir},
       "ERROR: Checking write permissions for working directory \"" + dir.File("nodir") +
           "\": No such file or directory\n",
       18},
      {"forbidden notice tag",
       {"noticeset", "a</MT>b", good},
       "ERROR: set access info notice: invalid substring on text\n",
       1},
  };
  RunCases(cases);
}

// What the program reads whole must be a regular file of bounded size: a
// device never ends and a FIFO without a writer blocks its open, and both
// used to hold the start for ever.
TEST(ZuvConsoleExeThreaded, FilesReadWholeAreSmallRegularFiles) {
  TempDir dir;
  // Nothing opens the other end of this FIFO, so a plain blocking open for reading would wait
  // without end.
  const std::string fifo = dir.File("fifo.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cfg_dir = dir.File("cfgdir");
  ASSERT_EQ(::mkdir(cfg_dir.c_str(), 0700), 0);
  // A valid configuration padded with comments past the bound.
  const std::string big = Config(dir).Write(dir.File("big.cfg"));
  {
    // Appending keeps the valid configuration in front, so the size is the only thing wrong with
    // the file. The enclosing block closes the stream, and with it writes out the last buffered
    // bytes, before a child reads the file.
    std::ofstream f(big, std::ios::app | std::ios::binary);
    // Each line is 1024 bytes long: 2 for "; ", 1021 for the filling and 1 for the newline. The
    // 4096 lines make exactly 4194304 bytes, the bound itself, and the configuration in front of
    // them takes the file past it.
    const std::string comment = "; " + std::string(1021, 'x') + "\n";
    for (int i = 0; i < 4096; ++i) f << comment;
  }
  // The backup-server state file, read at every start, as a FIFO.
  const std::string state_dir = dir.File("state");
  ASSERT_EQ(::mkdir(state_dir.c_str(), 0700), 0);
  // The file is looked for under WriteDir, so the configuration below points that key at this
  // directory.
  const std::string state_fifo = state_dir + "/backupserver1.dat";
  ASSERT_EQ(::mkfifo(state_fifo.c_str(), 0600), 0);
  const std::string state_cfg =
      Config(dir).Set("System", "WriteDir", state_dir).Write(dir.File("state.cfg"));

  auto config_error = [](const std::string& name, const std::string& why) {
    return "ERROR: Configuration file \"" + name + "\" " + why + "\n";
  };
  // A configuration file that cannot be read whole ends with 2, the state file with 3. In the last
  // case the configuration itself is valid, and the start gets as far as reading the state.
  const std::vector<ExeCase> cases = {
      {"endless device", {"debug", "/dev/zero"}, config_error("/dev/zero", "is not a regular file"),
       2},
      {"fifo", {"commandport", fifo}, config_error(fifo, "is not a regular file"), 2},
      {"directory", {"commandport", cfg_dir}, config_error(cfg_dir, "is a directory"), 2},
      {"too large", {"commandport", big}, config_error(big, "is larger than 4194304 bytes"), 2},
      {"state file fifo",
       {"-p", "debug", state_cfg},
       "ERROR: file \"" + state_fifo + "\" is not a regular file\n",
       3},
  };
  RunCases(cases);
}

// A log or PID file name that names something else than a file is that
// file's failure, told as such: no hang on a FIFO without a reader, no
// "stale PID-file" for a directory.
TEST(ZuvConsoleExeThreaded, LogAndPidFileNamesOfOtherKinds) {
  TempDir dir;
  // On Linux a FIFO opened for writing without blocking fails with ENXIO when it has no reader.
  // That is error number 6, with the text "No such device or address".
  const std::string log_fifo = dir.File("log.fifo");
  ASSERT_EQ(::mkfifo(log_fifo.c_str(), 0600), 0);
  const std::string pid_dir = dir.File("pid.d");
  ASSERT_EQ(::mkdir(pid_dir.c_str(), 0700), 0);
  const std::string pid_fifo = dir.File("pid.fifo");
  ASSERT_EQ(::mkfifo(pid_fifo.c_str(), 0600), 0);
  const std::string log_cfg =
      Config(dir).Set("System", "LogFile", log_fifo).Write(dir.File("log.cfg"));
  const std::string pid_dir_cfg =
      Config(dir).Set("System", "PidFile", pid_dir).Write(dir.File("piddir.cfg"));
  const std::string pid_fifo_cfg =
      Config(dir).Set("System", "PidFile", pid_fifo).Write(dir.File("pidfifo.cfg"));
  // The 6 in brackets in the first message is the system's error number. The exit code 6 of that
  // case is the program's own code for a log failure, and the two are equal only by chance.
  const std::vector<ExeCase> cases = {
      {"log fifo without reader",
       {"-p", "run", log_cfg},
       "ERROR: error [6] of opening or creating file \"" + log_fifo +
           "\": No such device or address\n",
       6},
      {"pid file directory",
       {"debug", pid_dir_cfg},
       "ERROR: PID-file [" + pid_dir + "] is a directory\n",
       5},
      {"pid file fifo",
       {"debug", pid_fifo_cfg},
       "ERROR: PID-file [" + pid_fifo + "] is not a regular file\n",
       5},
  };
  RunCases(cases);
  // The refused directory must be left as it was, with no PID file or temporary file created
  // inside it.
  EXPECT_TRUE(DirEntries(pid_dir).empty());
}

TEST(ZuvConsoleExeThreaded, FileNameCommands) {
  TempDir dir;
  // The "run" directory is not created: these commands print the name that results from the
  // settings and do not need the file or its directory to exist. The two names without a directory
  // come back as paths in the test's directory, which is also WriteDir here.
  const std::string cfg = Config(dir)
                              .Set("System", "PidFile", dir.File("run/zuv.pid"))
                              .Set("System", "DynamicPasswordFileName", "dp.dat")
                              .Set("System", "BackupServersFileName", "bs.dat")
                              .Write(dir.File("a.cfg"));
  const std::string bare = Config(dir).Erase("System", "LogFile").Write(dir.File("b.cfg"));
  const std::vector<ExeCase> cases = {
      {"logfilename", {"logfilename", cfg}, dir.File("zuv.log") + "\n", 0},
      {"pidfilename", {"pidfilename", cfg}, dir.File("run/zuv.pid") + "\n", 0},
      {"dynpassfilename", {"dynpassfilename", cfg}, dir.File("dp.dat") + "\n", 0},
      {"backupfilename", {"backupserverfilename", cfg}, dir.File("bs.dat") + "\n", 0},
      // A relative setting lies in the program's directory.
      {"default log", {"logfilename", bare}, ProgramDir() + "/zuvclient.log\n", 0},
  };
  RunCases(cases);
}

// ---- Where the configuration comes from.

TEST(ZuvConsoleExeThreaded, ConfigOptionNamesTheFile) {
  TempDir dir;
  // The port differs from the default 10022, so the answer 17044 proves that the named file was
  // read.
  const std::string cfg =
      Config(dir).Set("Command", "CommandPort", "17044").Write(dir.File("e.cfg"));
  const std::vector<ExeCase> cases = {
      {"-c", {"-c", cfg, "commandport"}, "17044\n", 0},
      {"--cfg", {"--cfg", cfg, "commandport"}, "17044\n", 0},
      {"-p -c before run's relatives",
       {"-p", "-c", cfg, "pidfilename"},
       "/var/run/zuvclient.pid\n",
       0},
  };
  RunCases(cases);

  // An editing command changes the file that -c names.
  const ChildResult r =
      RunProgram({"-c", cfg, "setparameter", "Message", "PrivateAutoResponse", "away"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // The change is looked up in the file itself and then asked for in a second run, so both the
  // written text and the program's reading of it are checked. A successful edit prints nothing.
  EXPECT_NE(testsupport::ReadFile(cfg).find("PrivateAutoResponse=away"), std::string::npos);
  const ChildResult get = RunProgram({"-c", cfg, "getparameter", "Message", "PrivateAutoResponse"});
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_EQ(get.out, "away\n");
}

TEST(ZuvConsoleExeThreaded, FlagsAfterTheCommandWordArePositional) {
  TempDir dir;
  const std::string cfg = Config(dir).Write(dir.File("a.cfg"));
  const std::string program_dir = ProgramDir();
  // Behind the command word "-c" is simply the first parameter, taken as the name of a
  // configuration file. It is relative, so it is sought in the program's directory, and the error
  // names that path and not the valid file given after it.
  const std::vector<ExeCase> cases = {
      {"run -c",
       {"run", "-c", cfg},
       "ERROR: Configuration file \"" + program_dir + "/-c\" not found\n",
       2},
      {"commandport -u",
       {"commandport", "-u"},
       "ERROR: Configuration file \"" + program_dir + "/-u\" not found\n",
       2},
  };
  RunCases(cases);
}

TEST(ZuvConsoleExeThreaded, DefaultAndRelativeConfigurationOnACopyOfTheProgram) {
  TempDir dir;
  TempDir elsewhere;
  // The default configuration and relative names are found from the program's own directory. With
  // a copy of the program the test can place files there without touching the directory of the
  // real one.
  const std::string program = dir.File("zuvconsole");
  std::filesystem::copy_file(testsupport::ZuvConsolePath(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // This file is used when the command names none. Its port 17051 and the 17052 of sub/b.cfg tell
  // from the output which of the two was read.
  Config(dir).Set("Command", "CommandPort", "17051").Write(dir.File("zuvconsole.cfg.unix"));
  std::filesystem::create_directory(dir.File("sub"));
  Config(dir).Set("Command", "CommandPort", "17052").Write(dir.File("sub/b.cfg"));

  ChildOptions options = testsupport::DefaultChildOptions();
  // The working directory is an empty one elsewhere, so a name resolved against it instead of the
  // program's directory would find no file and the case would fail.
  options.cwd = elsewhere.path();
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"commandport"}, "17051\n"},
      {{"commandport", "sub/b.cfg"}, "17052\n"},
      {{"-c", "sub/b.cfg", "commandport"}, "17052\n"},
      {{"-c", dir.File("sub/../sub/b.cfg"), "commandport"}, "17052\n"},
      {{"logfilename", "sub/b.cfg"}, dir.File("zuv.log") + "\n"},
  };
  // These runs need the copied program and their own options, which RunCases does not take, so
  // each is started and finished here in turn.
  for (const auto& c : cases) {
    ChildProcess child(Argv(c.words, program), options);
    const ChildResult r = child.Finish();
    EXPECT_EQ(r.exit_code, 0) << c.words.back() << r.out;
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- Output charset.

TEST(ZuvConsoleExeThreaded, OutputCharsetIsTheEnvironmentsOrUtf8WithU) {
  TempDir dir;
  // The two escaped bytes are "ö" in UTF-8, which is the charset this configuration declares. In
  // ISO-8859-1 the same letter is the single byte F6, so the output shows which charset was used.
  const std::string cfg = Config(dir).Set("Auth", "City", "K\xC3\xB6ln").Write(dir.File("a.cfg"));
  ChildOptions latin1;
  latin1.env.push_back("LANG=de_DE.ISO-8859-1");
  // The rest of the usual environment is kept, but its LANG is left out so that the variable is
  // not there twice. The search is tied to position 0 and includes the equals sign, so a name that
  // merely begins with LANG, such as LANGUAGE, is kept.
  for (const std::string& keep : testsupport::DefaultChildEnv()) {
    if (keep.rfind("LANG=", 0) != 0) latin1.env.push_back(keep);
  }
  // The first two cases differ only in -u, which gives UTF-8 output whatever the environment says.
  // The third gets the same bytes without the flag, from the default environment.
  const struct {
    std::vector<std::string> words;
    ChildOptions options;
    std::string out;
  } cases[] = {
      {{"getparameter", "Auth", "City", cfg}, latin1, "K\xF6ln\n"},
      {{"-u", "getparameter", "Auth", "City", cfg}, latin1, "K\xC3\xB6ln\n"},
      {{"getparameter", "Auth", "City", cfg}, testsupport::DefaultChildOptions(), "K\xC3\xB6ln\n"},
  };
  for (const auto& c : cases) {
    const ChildResult r = RunProgram(c.words, c.options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- Process start.

TEST(ZuvConsoleExeThreaded, MissingBindingEndsWith38) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  // When both are missing only the iconv text appears, so that one is checked first and the start
  // ends there.
  const struct {
    std::string which;
    std::string err;
  } cases[] = {
      {"iconv", "ICONV not initialized\n"},
      {"clock", "clock_gettime not initialized\n"},
      {"iconv,clock", "ICONV not initialized\n"},
  };
  for (const auto& c : cases) {
    ChildOptions options = testsupport::DefaultChildOptions();
    options.env.push_back("ZUV_TEST_MISSING_BINDING=" + c.which);
    // "version" needs no configuration and normally ends with 0, so code 38 can only come from the
    // check at the start. The text goes to standard error, unlike the program's other errors, and
    // standard output stays empty because the banner is not reached.
    const ChildResult r = RunProgram({"version"}, options);
    EXPECT_EQ(r.exit_code, 38) << c.which;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
#endif
}

TEST(ZuvConsoleExeThreaded, InheritedDescriptorIsClosedAtStart) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the started program. The only copy it
  // gets is the one passed on purpose as descriptor 7.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ChildOptions options = testsupport::DefaultChildOptions();
  // The write end of the pipe becomes descriptor 7 in the child. Once the test has closed its own
  // write end, that copy alone keeps the pipe open, and the read end reports end of file when it
  // is closed.
  options.inherit = {{fds[1], 7}};
  // The help text is larger than this pipe: the program cannot end before
  // the test reads its output, so an end of file seen before that comes
  // from the program closing descriptor 7 itself.
  options.stdout_pipe_size = 4096;
  ChildProcess child(Argv({"help"}), options);
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  // Waits at most 20 seconds. If the program kept descriptor 7 open, poll would return 0 here and
  // the test would fail instead of hanging in read.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char byte;
  // A result of 0 is end of file: no byte was written and the last write end is closed.
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  // Must be asked before Finish reads the output. As long as the program still runs, the end of
  // file cannot be a side effect of its exit.
  EXPECT_TRUE(child.Running());
  ::close(fds[0]);
  const ChildResult r = child.Finish();
  EXPECT_EQ(r.exit_code, 0);
  // Confirms what the test rests on: the help text does not fit into the 4096 bytes of the pipe.
  // If it ever became shorter, the program could end early and the check above would prove
  // nothing.
  EXPECT_GT(r.out.size(), 4096u);
}

// ---- The write probes follow no link and leave nothing behind.

TEST(ZuvConsoleExeThreaded, WriteProbesFollowNoPlantedLink) {
  TempDir dir;
  // Both planted links point to this file. A probe that opened its temporary name through the link
  // would empty or overwrite it, so unchanged content shows that the link was not followed.
  const std::string precious = dir.File("precious");
  testsupport::WriteFile(precious, "keep me");

  // The log probe: the log's name is a directory, so the program stops when
  // it opens the log, after the probe beside it.
  std::filesystem::create_directory(dir.File("logdir"));
  // The probe's name is the log's name with ".$tmp$" appended, and the link already occupies it
  // when the program starts.
  ASSERT_EQ(::symlink(precious.c_str(), dir.File("logdir.$tmp$").c_str()), 0);
  const std::string log_cfg =
      Config(dir).Set("System", "LogFile", dir.File("logdir")).Write(dir.File("a.cfg"));
  ChildResult r = RunProgram({"run", log_cfg});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.out.rfind("ERROR: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(dir.File("logdir")), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::ReadFile(precious), "keep me");
  // The whole list is compared, so a leftover temporary file fails the test, and so does a planted
  // link that was removed.
  EXPECT_EQ(DirEntries(dir.path()),
            (std::set<std::string>{"precious", "logdir", "logdir.$tmp$", "a.cfg"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("logdir")));

  // The working-directory probe: the run stops at the port check after it.
  const std::string work = dir.File("work");
  std::filesystem::create_directory(work);
  // The link must carry the probe file's name exactly as the program spells it. Under any other
  // name it would not be in the probe's way, and the test would pass without showing anything.
  ASSERT_EQ(::symlink(precious.c_str(), (work + "/checking_write_permissinos.$tmp$").c_str()), 0);
  // Equal ports give the run a certain end after the probe, so no engine is started and nothing
  // has to be stopped.
  const std::string work_cfg = Config(dir)
                                   .Set("System", "WriteDir", work)
                                   .Set("Command", "AmplitudeEnabled", "1")
                                   .Set("Command", "CommandPort", "17000")
                                   .Set("Command", "AmplitudePort", "17000")
                                   .Write(dir.File("b.cfg"));
  r = RunProgram({"run", work_cfg});
  // A failed check of the working directory ends with 18, so 35 also shows that the planted link
  // did not make the directory count as not writable.
  EXPECT_EQ(r.exit_code, 35) << r.out;
  EXPECT_EQ(testsupport::ReadFile(precious), "keep me");
  EXPECT_EQ(DirEntries(work), (std::set<std::string>{"checking_write_permissinos.$tmp$"}));
}

}  // namespace

// ---- The start-up listings of run and debug.

TEST(ZuvConsoleExeThreaded, ARadioSpecThatCannotBeBuiltEndsTheStartWith2) {
  TempDir dir;
  const std::string cfg =
      Config(dir).Set("Radio", "PTT", "COM:/nonexistent/tty").Write(dir.File("a.cfg"));
  const ChildResult r = RunProgram({"-p", "debug", cfg});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  // The message is searched for and not compared whole, because debug may print other lines before
  // it.
  EXPECT_NE(r.out.find("ERROR: PTT: {2}: Invalid radio interface configuration: "), std::string::npos)
      << r.out;
  // Nothing was started: the engine's first line never came.
  EXPECT_EQ(r.out.find("ZUV engine started"), std::string::npos) << r.out;
}

TEST(ZuvConsoleExeThreaded, RunListsTheConfigurationBeforeTheEngineStarts) {
  TempDir dir;
  const std::string cfg = Config(dir).Set("Server", "ServerPort", "1").Write(dir.File("a.cfg"));
  const std::string log = dir.File("zuv.log");
  // "run" goes on until it is told to stop, so the child is held here and ended by a signal below
  // instead of going through RunProgram.
  ChildProcess child(Argv({"-p", "run", cfg}));
  // The log exists from the start-up check on; the engine's line comes
  // after the listing.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // The file may not exist yet on the first rounds. The stream then fails to open, the text is
    // empty and the wait simply goes on.
    std::ifstream f(log, std::ios::binary);
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function named text instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find("ZUV engine started") != std::string::npos;
  }));
  // The signal is sent only after the engine's line is in the log, so it meets a program that is
  // fully started, and the exit code 0 below shows an orderly end.
  kill(child.pid(), SIGTERM);
  const ChildResult r = child.Finish();
  EXPECT_EQ(r.exit_code, 0);
  const std::string text = testsupport::ReadFile(log);
  const size_t listing = text.find("Input audio sample rate (Hz): ");
  // Fatal, so that a missing listing is reported as such, with the log's text, before the
  // positions are compared.
  ASSERT_NE(listing, std::string::npos) << text;
  EXPECT_LT(listing, text.find("ZUV engine started")) << text;
}
