// What the tests of the zuvconsole executable share when they run it as a
// daemon or in the foreground: a configuration file built key by key (a
// complete account pointed at the fake server, sound devices that match
// nothing, everything written into the test's directory), readers of the
// log file it writes, and the wait for a child process to end.
//
// A detached daemon is a child of the test process only when the test has
// made itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER) before the
// start; WaitChildEnd then reaps it and gives its exit code.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/run_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/ini_file.h"
#include "tests/support/test_support.h"

namespace exetest {

using Millis = std::chrono::milliseconds;

// The bound of every wait for the program.
inline const Millis kBound(20000);

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The texts of a log file's lines, stamps cut off.
inline std::vector<std::string> LogTexts(const std::string& path) {
  if (!Exists(path)) return {};
  return runtest::Texts(Lines(testsupport::ReadFile(path)));
}

inline bool LogHas(const std::string& path, const std::string& text) {
  return runtest::Find(LogTexts(path), text) >= 0;
}

// The text of the last line.
inline std::string LastText(const std::string& path) {
  const std::vector<std::string> texts = LogTexts(path);
  return texts.empty() ? std::string() : texts.back();
}

// The options of a program run: the default environment, and
// ALSA_CONFIG_PATH naming an ALSA configuration in dir whose only PCM is the
// null plugin. PortAudio then lists no device of the machine and loads
// none of its plugin modules (a sound server's client library, unloaded
// again at the end, keeps allocations the leak checker reports as the
// program's). The program's device names match nothing either way.
inline testsupport::ChildOptions ProgramOptions(const testsupport::TempDir& dir) {
  const std::string path = dir.File("asound.conf");
  if (!Exists(path)) testsupport::WriteFile(path, "pcm.!default { type null }\n");
  testsupport::ChildOptions options = testsupport::DefaultChildOptions();
  options.env.push_back("ALSA_CONFIG_PATH=" + path);
  return options;
}

// Waits until the child has ended and reaps it; its exit code, 128 +
// signal, or -1 when it did not end within the bound.
inline int WaitChildEnd(pid_t pid, Millis bound = kBound) {
  int code = -1;
  testsupport::WaitUntil(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      bound);
  return code;
}

// A configuration file built key by key: a complete account, the fake's
// port, no dynamic password, no command channels, sound devices that match
// nothing, the write directory, log and PID file in the test's directory.
class Config : public testsupport::IniFile<Config> {
 public:
  Config(const testsupport::TempDir& dir, int server_port) {
    Set("Auth", "Callsign", "N0CALL");
    Set("Auth", "OperatorName", "Op");
    Set("Auth", "EMailAddress", "op@example.org");
    Set("Auth", "City", "Town");
    Set("Auth", "Country", "Land");
    Set("Auth", "Password", "secret");
    Set("Auth", "BandChannel", "145.500FM #01");
    Set("Auth", "CharsetName", "UTF-8");
    Set("Server", "ServerAddress", "127.0.0.1");
    Set("Server", "ServerPort", std::to_string(server_port));
    Set("Server", "Network", "TEST");
    Set("Manager", "DynamicPasswordMode", "NO");
    Set("System", "WriteDir", dir.path());
    Set("System", "LogFile", dir.File("zuv.log"));
    Set("System", "PidFile", dir.File("zuv.pid"));
    Set("Audio", "InDevice", "no such input device");
    Set("Audio", "OutDevice", "no such output device");
    Set("Command", "CommandEnabled", "0");
    Set("Command", "AmplitudeEnabled", "0");
  }
};

}  // namespace exetest
