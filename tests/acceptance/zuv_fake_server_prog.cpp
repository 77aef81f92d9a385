// The fake Zuv servers as a program of their own: a main and a backup fake
// Zuv server and a fake system manager on loopback, driven by one command
// per line on standard input and answering each with one line on standard
// output (tests/acceptance/README.md lists the commands). It prints
// "READY main=<port> backup=<port> manager=<port>" once it listens, and ends
// at the end of its input. Faults of the fake itself go to standard error,
// so standard output carries only the answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tests/acceptance/fake_prog_commands.h"

namespace {

// The fake reports what it cannot handle (a script that threw, a failed
// poll) as GoogleTest failures; without a test running they are printed here.
class StderrFailurePrinter : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::fprintf(stderr, "zuv_fake_server_prog: %s:%d: %s\n",
                 r.file_name() != nullptr ? r.file_name() : "?", r.line_number(), r.message());
  }
};

}  // namespace

int main() {
  // A test that goes away must not kill the fake by a write to its pipe.
  signal(SIGPIPE, SIG_IGN);
  fakezuv::SetMissAddsFailure(false);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new StderrFailurePrinter);

  std::ios::sync_with_stdio(false);
  fakeprog::CommandInterpreter fake;
  std::cout << fake.ReadyLine() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << fake.Execute(line) << std::endl;
  }
  return 0;
}
