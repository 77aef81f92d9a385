// A configuration file that a test builds key by key: sections in name
// order, each key once, written as "key=value" lines. A test's own builder
// derives from it (IniFile<Builder>) and sets its defaults in its
// constructor; Set and Erase return the builder, so calls chain.
#pragma once

#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

template <class Builder>
class IniFile {
 public:
  Builder& Set(const std::string& section, const std::string& key, const std::string& value) {
    sections_[section][key] = value;
    return static_cast<Builder&>(*this);
  }
  Builder& Erase(const std::string& section, const std::string& key) {
    sections_[section].erase(key);
    return static_cast<Builder&>(*this);
  }
  std::string Text() const {
    std::string text;
    for (const auto& [section, keys] : sections_) {
      text += "[" + section + "]\n";
      for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    }
    return text;
  }
  // Writes the file and returns its name.
  std::string Write(const std::string& path) const {
    WriteFile(path, Text());
    return path;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace testsupport
