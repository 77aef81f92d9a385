// Runs obx_zuv_exception_prog in a clean environment with the given LANG and
// returns its output line: "<class> <message bytes in hex>".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

inline std::string RunExceptionProg(const std::string& lang, const std::string& kind,
                                    const std::string& hex) {
  // Arguments are fixed words and hex digits, so no quoting is needed.
  const std::string command = "env -i LANG=" + lang + " " + testsupport::TestBinDir() +
                              "/obx_zuv_exception_prog " + kind + " " + hex;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
