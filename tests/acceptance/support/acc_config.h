// The daemon's INI configuration as a test builds it: the suite's base
// configuration, changed per scenario, written as UTF-8 with absolute paths.
//
// Base (Config::Base):
//   [Auth]     complete (N0CALL, static password), CharsetName=UTF-8
//   [Server]   ServerAddress=127.0.0.1, ServerPort=0 (set it: ServerPort()),
//              Network=TEST, ServerReconnectInterval=3000,
//              ServerReconnectCount=2
//   [Internet] not set: the program's activity time-out (8 s). The fake
//              sends nothing while idle unless told to, so a scenario that
//              holds the link idle longer (or times the loss) sets its own
//              time-out or the fake's keep-alive.
//   [Manager]  DynamicPasswordMode=NO
//   [Radio]    PTT, LIGHT, CONNECT, COS = FILE:<markers>/ptt, light, conn, cos
//   [System]   WriteDir, LogPtt=1, LogChannelCommands=1,
//              LogAudioStreamStartStop=1, and PidFile and LogFile inside the
//              test directory (their defaults are shared by every test)
//   [Command]  CommandEnabled=1, AmplitudeEnabled=1 (ports filled in by the
//              daemon's start, found free at run time)
//   [Audio]    InDevice/OutDevice naming no device (NoAudio): the software
//              clock keeps the time. UseAudio() switches to the test's
//              PulseAudio devices.
// Sections and keys keep the order they were first set in.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace acceptance {

class TestDir;

class Config {
 public:
  Config() = default;
  static Config Base(const TestDir& dir);

  Config& Set(const std::string& section, const std::string& key, const std::string& value);
  Config& Set(const std::string& section, const std::string& key, int value);
  Config& Erase(const std::string& section, const std::string& key);
  // A "; text" line at the end of section (made if missing).
  Config& Comment(const std::string& section, const std::string& text);
  std::optional<std::string> Get(const std::string& section, const std::string& key) const;

  // [Server] ServerPort.
  Config& ServerPort(int port);
  // [Audio] InDevice=ALSA:zuvin, OutDevice=ALSA:zuvout, both rates 48000.
  Config& UseAudio();
  // [Audio] device names that match no device.
  Config& NoAudio();
  // A device is one of the test's PulseAudio ones (the fixture then starts
  // the server before the daemon).
  bool UsesAudio() const;

  std::string Text() const;
  // Writes Text() to path (created or truncated); returns path.
  std::string Write(const std::string& path) const;

 private:
  struct Section {
    std::string name;
    // key, value; a comment is {"", "; text"}.
    std::vector<std::pair<std::string, std::string>> entries;
  };
  Section& Find(const std::string& section);

  std::vector<Section> sections_;
};

}  // namespace acceptance
