/*
 * Builds an INI configuration in memory as an ordered list of sections, each an ordered list of
 * key and value pairs, and writes it out as text. Base fills in the shared defaults and leaves
 * audio switched off; the setters then change entries in place and return the object so that calls
 * chain. Changes go through Find, which creates a missing section, while Get only looks and leaves
 * the configuration as it is. Text turns the list into the file's content and Write stores it.
 */
#include "tests/acceptance/support/acc_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/acceptance/support/acc_test_dir.h"

namespace acceptance {

namespace {
// A name ALSA lists for no PCM: the daemon finds no device and keeps its
// time with the software clock (it must never capture an unpaced PCM).
constexpr const char* kNoDevice = "ALSA:zuvnodevice";
}  // namespace

Config Config::Base(const TestDir& dir) {
  Config c;
  c.Set("Auth", "Callsign", "N0CALL")
      .Set("Auth", "OperatorName", "Test Operator")
      .Set("Auth", "EMailAddress", "op@example.org")
      .Set("Auth", "City", "Town")
      .Set("Auth", "Country", "Land")
      .Set("Auth", "Password", "secret")
      .Set("Auth", "BandChannel", "145.500FM #01")
      .Set("Auth", "CharsetName", "UTF-8")
      .Set("Auth", "ClientType", "GATEWAY");
  c.Set("Server", "ServerAddress", "127.0.0.1")
      .Set("Server", "ServerPort", 0)
      .Set("Server", "Network", "TEST")
      .Set("Server", "ServerReconnectInterval", 3000)
      .Set("Server", "ServerReconnectCount", 2);
  c.Set("Manager", "DynamicPasswordMode", "NO");
  c.Set("Radio", "PTT", "FILE:" + dir.Marker("ptt"))
      .Set("Radio", "LIGHT", "FILE:" + dir.Marker("light"))
      .Set("Radio", "CONNECT", "FILE:" + dir.Marker("conn"))
      .Set("Radio", "COS", "FILE:" + dir.Marker("cos"));
  c.Set("System", "WriteDir", dir.WriteDir())
      .Set("System", "PidFile", dir.Path("zuvclient.pid"))
      .Set("System", "LogFile", dir.Path("zuvclient.log"))
      .Set("System", "LogPtt", 1)
      .Set("System", "LogChannelCommands", 1)
      .Set("System", "LogAudioStreamStartStop", 1);
  c.Set("Command", "CommandEnabled", 1).Set("Command", "AmplitudeEnabled", 1);
  c.NoAudio();
  return c;
}

// The returned reference points into sections_, so it holds only until a later Find adds a section
// and the vector may move its elements. Since a section is added only when no name matches, names
// stay unique.
Config::Section& Config::Find(const std::string& section) {
  for (Section& s : sections_) {
    if (s.name == section) return s;
  }
  sections_.push_back(Section{section, {}});
  return sections_.back();
}

// An existing key gets its new value where it stands, so setting ServerPort after Base replaces
// the 0 there instead of adding a second line.
Config& Config::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section& s = Find(section);
  for (auto& [k, v] : s.entries) {
    if (k == key) {
      v = value;
      return *this;
    }
  }
  s.entries.emplace_back(key, value);
  return *this;
}

Config& Config::Set(const std::string& section, const std::string& key, int value) {
  return Set(section, key, std::to_string(value));
}

// Goes through Find, so erasing from a section that does not exist creates it empty, and Text then
// prints its bare header. A missing key is no error.
Config& Config::Erase(const std::string& section, const std::string& key) {
  Section& s = Find(section);
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->first == key) {
      s.entries.erase(it);
      break;
    }
  }
  return *this;
}

Config& Config::Comment(const std::string& section, const std::string& text) {
  // Appended directly and not through Set, which would match the empty key of an earlier comment
  // and overwrite it.
  Find(section).entries.emplace_back("", "; " + text);
  return *this;
}

std::optional<std::string> Config::Get(const std::string& section, const std::string& key) const {
  for (const Section& s : sections_) {
    if (s.name != section) continue;
    for (const auto& [k, v] : s.entries) {
      if (k == key) return v;
    }
  }
  return std::nullopt;
}

Config& Config::ServerPort(int port) {
  return Set("Server", "ServerPort", port);
}

Config& Config::UseAudio() {
  return Set("Audio", "InDevice", "ALSA:zuvin")
      .Set("Audio", "OutDevice", "ALSA:zuvout")
      .Set("Audio", "InSampleRate", 48000)
      .Set("Audio", "OutSampleRate", 48000);
}

Config& Config::NoAudio() {
  Set("Audio", "InDevice", kNoDevice).Set("Audio", "OutDevice", kNoDevice);
  // The rates go too, so that calling this after UseAudio leaves none of its settings behind.
  Erase("Audio", "InSampleRate");
  return Erase("Audio", "OutSampleRate");
}

bool Config::UsesAudio() const {
  // One matching device is enough. A missing key gives an empty optional, which compares unequal
  // to the name.
  return Get("Audio", "InDevice") == std::string("ALSA:zuvin") ||
         Get("Audio", "OutDevice") == std::string("ALSA:zuvout");
}

std::string Config::Text() const {
  std::string text;
  for (const Section& s : sections_) {
    if (!text.empty()) text += "\n";
    text += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.entries) {
      // An entry with an empty key is a comment and is printed as its bare text. Values are
      // written as they are, with no quoting or escaping.
      text += k.empty() ? v + "\n" : k + "=" + v + "\n";
    }
  }
  return text;
}

std::string Config::Write(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string text = Text();
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failure is recorded in the running test but does not stop it; the path is returned either
  // way.
  if (!f.good()) ADD_FAILURE() << "cannot write " << path;
  return path;
}

}  // namespace acceptance
