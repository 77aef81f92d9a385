/*
 * Gives tests a scratch directory tied to an object's lifetime, polling with a deadline,
 * whole-file reads and writes, and paths fixed when the tests are built. Failures are reported
 * through gtest.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zuvtest.XXXXXX";
  // mkdtemp replaces the six X characters in place, so templ then holds the real name.
  char* made = mkdtemp(templ.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed under " << templ;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // One last call after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::chrono::milliseconds BuildBound(std::chrono::milliseconds bound) {
#ifdef ZUV_TEST_SANITIZED
  return bound * 2;
#else
  return bound;
#endif
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE leaves only this function; the caller runs on.
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // ASSERT_TRUE cannot be used in a function that returns a value, so an unreadable file yields an
  // empty string.
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string TestBinDir() {
  return ZUV_TEST_BIN_DIR;
}

std::string TestSourceDir() {
  return ZUV_TEST_SOURCE_DIR;
}

std::string ZuvConsolePath() {
#ifdef ZUV_PROGRAM_FILE
  return ZUV_PROGRAM_FILE;
#else
  ADD_FAILURE() << "the build has no zuvconsole executable";
  return std::string();
#endif
}

}  // namespace testsupport
