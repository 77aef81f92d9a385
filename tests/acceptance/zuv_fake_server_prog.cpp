// The fake Zuv servers as a program of their own: a main and a backup fake
// Zuv server and a fake system manager on loopback, driven by one command
// per line on standard input and answering each with one line on standard
// output (tests/acceptance/README.md lists the commands). It prints
// "READY main=<port> backup=<port> manager=<port>" once it listens, and ends
// at the end of its input. Faults of the fake itself go to standard error,
// so standard output carries only the answers.
#include <gtest/gtest.h>
#include <sched.h>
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

// The times the fake stamps (a connection, a line, the client's close) are
// taken when its thread wakes to the event. Beside busy processes an
// ordinary thread can wake milliseconds late, and a late close makes the
// gap to the next login look shorter than the client kept it. At the lowest
// real-time priority the fake's threads, which only ever sleep on their
// sockets and pipe, wake at once. Where that is not permitted the fake runs
// as before.
void WakePromptly() {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
    std::fprintf(stderr, "zuv_fake_server_prog: ordinary scheduling, stamps may come late\n");
  }
}

}  // namespace

int main() {
  WakePromptly();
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
