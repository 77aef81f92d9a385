// What the runner's tests share: settings loaded from an INI file in a
// temporary directory, a log file the runner writes into, a settable clock
// for the stamps, quick engine seams and readers of the written log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_run.h"
#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

namespace runtest {

// An account and a server; more is appended (sections other than [Auth]
// and [Server]).
inline std::string Ini(const std::string& more = std::string(), int server_port = 1) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = n0call@example.org\n"
         "Password = secret\nCity = Town\nCountry = Land\nCharsetName = WINDOWS-1251\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(server_port) + "\nNetwork = TEST\n" + more;
}

inline std::u16string U16(const std::string& s) {
  return Utf8ToUnicodeIconv(s);
}

// The settings of an INI text, loaded as the program loads them.
inline void LoadSettings(const testsupport::TempDir& dir, const std::string& ini,
                         TZUVSetupData& setup) {
  const std::string path = dir.File("zuv.cfg");
  testsupport::WriteFile(path, ini);
  TSetupWarningsArray warnings;
  LoadConfig(U16(path), setup, U16(dir.path()), U16(dir.path()), 0,
             ZUV_LOAD_SKIP_SYSTEM_CHARSET | ZUV_LOAD_SKIP_PROXY_CHARSET, warnings);
}

// The log output: a text file in the directory, opened for writing.
class LogFile {
 public:
  explicit LogFile(const testsupport::TempDir& dir, const std::string& name = "zuv.log")
      : path_(dir.File(name)) {
    EXPECT_EQ(RewriteTextFileNamedCode(file_, path_), 0);
  }
  TTextFile* File() { return &file_; }
  const std::string& Path() const { return path_; }
  // What reached the file so far.
  std::string Text() const { return testsupport::ReadFile(path_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
  TTextFile file_;
};

// A clock of stamp parts the test sets.
class Clock {
 public:
  void Set(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
    std::lock_guard<std::mutex> hold(lock_);
    parts_[0] = y;
    parts_[1] = mo;
    parts_[2] = d;
    parts_[3] = h;
    parts_[4] = mi;
    parts_[5] = s;
    parts_[6] = ms;
  }
  void Install(TZUVRunSeams& seams) {
    seams.DecodeNow = [this](uint16_t(&parts)[7]) {
      std::lock_guard<std::mutex> hold(lock_);
      for (int i = 0; i < 7; ++i) parts[i] = parts_[i];
    };
  }

 private:
  std::mutex lock_;
  uint16_t parts_[7] = {2026, 1, 1, 0, 0, 0, 0};
};

// Quick times for the engine's landed threads.
inline TZUVManagerSeams QuickSeams() {
  TZUVManagerSeams s;
  s.ProtocolTimes.IdleWaitMs = 200;
  s.ProtocolTimes.ErrorPauseMs = 20;
  s.DynPassRetryPauseMs = 50;
  s.CheckerPauseMs = 50;
  s.CheckerIntervalUnitMs = 10;
  s.ShutdownStepMs = 2000;
  return s;
}

// A written log line: a stamp of the right form ("YYYY-MM-DD
// hh:mm:ss.mmm: "), then the text.
inline bool HasStamp(const std::string& line) {
  static const char kForm[] = "dddd-dd-dd dd:dd:dd.ddd: ";
  if (line.size() < 25) return false;
  for (size_t i = 0; i < 25; ++i) {
    const char c = line[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  return true;
}

// The texts of the lines (stamps cut off; a line without one stays whole).
inline std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& l : lines) texts.push_back(HasStamp(l) ? l.substr(25) : l);
  return texts;
}

// Index of the first text equal to want at or after from; -1 when none.
inline int Find(const std::vector<std::string>& texts, const std::string& want, int from = 0) {
  for (int i = from; i < static_cast<int>(texts.size()); ++i) {
    if (texts[i] == want) return i;
  }
  return -1;
}

// Index of the first text that begins with prefix; -1 when none.
inline int FindPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
  for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
    if (texts[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// Every test of the runner sees the time in UTC.
inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace runtest
