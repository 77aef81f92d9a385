// Helpers shared by the tests: a private temporary directory per test, a
// bounded wait on a condition, and the directory of the helper programs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Polls pred until it is true or the bound passes; returns its last value.
// For conditions that have no waiter of their own to sleep on.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

// An upper bound as the build allows it: doubled in the sanitizer builds,
// where the code under test runs several times slower. For a bound that
// must cover a fixed amount of work (a process's whole start and stop); a
// wait on work whose length follows the machine's speed follows its
// progress instead.
std::chrono::milliseconds BuildBound(std::chrono::milliseconds bound);

// Writes bytes to a file (created or truncated); fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes);
// Reads a whole file; fails the test on error.
std::string ReadFile(const std::string& path);

// Where the helper programs (tests/<folder>/*_prog.cpp) are built.
std::string TestBinDir();

// The tests/ directory of the source tree (fixtures such as golden files).
std::string TestSourceDir();

// The built zuvconsole executable (bin/ of the build tree).
std::string ZuvConsolePath();

}  // namespace testsupport
