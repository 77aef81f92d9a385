/*
 * Runs the same checks against two epoll waiters, one woken through an eventfd and one through a
 * pipe, so both must behave alike behind the TWaiter2Base interface. A typical test makes a waiter
 * with a given capacity, registers a descriptor, sets its interest bits, makes the descriptor
 * ready and then checks the result of Wait and what the handlers saw. Registrations are taken back
 * before a test ends unless leftovers are its subject. The plain tests after the table-driven ones
 * cover descriptor flags, creation when the process runs out of descriptors, and the result texts.
 */
#include "foundation/waiters/obx_waiter2_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/obx_pipe_fds.h"
#include "foundation/time/obx_tick.h"

namespace {

// One waiter kind of the table: how to make it with a given capacity.
struct WaiterKind {
  const char* name;
  std::function<std::unique_ptr<TWaiter2Base>(int32_t)> make;
};

// Both makers return the base type, so a test body can reach only what the two kinds share. A
// further entry here runs through every WaiterTest case.
const WaiterKind kKinds[] = {
    {"Eventfd", [](int32_t cap) { return std::unique_ptr<TWaiter2Base>(CreateEventWaiter(cap)); }},
    {"Pipe",
     [](int32_t cap) {
       return std::unique_ptr<TWaiter2Base>(std::make_unique<TWaiter2LinuxPipe>(cap));
     }},
};

// A connected pair of non-blocking socket descriptors, closed at the end.
struct SocketPair {
  // The -1 marks an end that was never opened; the destructor skips it if socketpair failed.
  int fd[2] = {-1, -1};
  SocketPair() {
    // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// A connected loopback TCP pair (client, accepted server side).
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    // The listener is blocking and one thread plays both sides. That works because the kernel
    // completes the handshake into the listen queue, so connect returns before accept4 is called.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // addr for connect.
    addr.sin_port = 0;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    // The accepted connection does not depend on the listener, so it can go at once.
    close(listener);
  }
  ~TcpPair() {
    close(client);
    close(server);
  }
};

bool IsCloseOnExec(int fd) {
  // Close-on-exec is a flag of the descriptor and is read with F_GETFD; O_NONBLOCK belongs to the
  // open file and needs F_GETFL.
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Names the kind in test output instead of dumping its bytes.
void PrintTo(const WaiterKind& kind, std::ostream* os) {
  *os << kind.name;
}

class WaiterTest : public ::testing::TestWithParam<WaiterKind> {
 protected:
  std::unique_ptr<TWaiter2Base> Make(int32_t capacity) { return GetParam().make(capacity); }
};

TEST_P(WaiterTest, TimeoutLimits) {
  auto w = Make(0);
  // The largest finite time-out and the infinite one are accepted: a pending
  // wake lets the wait return at once.
  for (uint32_t ms : {kWaitMaxTimeout, kWaitInfinite}) {
    // Each wait consumes the wake, so it is raised anew in every round. Without it the infinite
    // round would never return.
    w->Wake();
    EXPECT_EQ(w->WaitWakeup(ms), wr_Interrupt) << ms;
  }
  try {
    w->WaitWakeup(86390001);
    FAIL() << "no exception";
  } catch (const EWaiterTooLargeTime& e) {
    EXPECT_STREQ(e.what(), "Timeout is too large: 86390001");
  }
  // The refused call must not leave the waiter marked as waiting.
  EXPECT_FALSE(w->InWait());
}

TEST_P(WaiterTest, ZeroTimeoutReturnsAtOnce) {
  auto w = Make(1);
  SocketPair sp;
  TWaitResource* r = w->Register(nullptr, sp.fd[0]);
  w->SetInterest(r, 1);  // nothing to read
  TWaitParams p;
  p.Timeout = 0;
  const uint32_t start = GetTickMs();
  EXPECT_EQ(w->Wait(p), wr_Timeout);
  // The bound is loose so that a busy machine does not fail the test; it only tells an immediate
  // return from a blocking one.
  EXPECT_LT(TicksElapsed(start, GetTickMs()), 1000u);
  w->Unregister(r);
}

TEST_P(WaiterTest, ShortTimeoutExpires) {
  auto w = Make(0);
  const uint32_t start = GetTickMs();
  EXPECT_EQ(w->WaitWakeup(30), wr_Timeout);
  // One less than the 30 asked for, because ticks are whole milliseconds and the difference of two
  // readings can come out one short.
  EXPECT_GE(TicksElapsed(start, GetTickMs()), 29u);
  EXPECT_EQ(w->Wait(int32_t{20}), wr_Timeout);
}

TEST_P(WaiterTest, WakesBeforeWaitCollapseIntoOneInterrupt) {
  auto w = Make(0);
  w->Wake();
  EXPECT_EQ(w->WaitWakeup(0), wr_Interrupt);
  EXPECT_EQ(w->WaitWakeup(20), wr_Timeout);    // blocks again
  for (int i = 0; i < 100000; ++i) w->Wake();  // more than a pipe holds
  // The int32_t overload takes -1 as no time limit, so this line would hang if the wakes above had
  // been lost.
  EXPECT_EQ(w->Wait(int32_t{-1}), wr_Interrupt);
  // One wait must have drained the entire backlog; a single byte left in the pipe would give a
  // second interrupt here.
  EXPECT_EQ(w->WaitWakeup(0), wr_Timeout);
}

// A wake decides the result, but the same wait still calls OnEvent for the ready descriptor. The
// wake channel itself is not passed to OnEvent, and OnWaited runs once per wait with no resource.
TEST_P(WaiterTest, WakeWinsButReadyDescriptorIsStillReported) {
  auto w = Make(1);
  SocketPair sp;
  int tag = 7;
  TWaitResource* r = w->Register(&tag, sp.fd[0]);
  w->SetInterest(r, 1);
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  w->Wake();
  std::vector<TWaitResource*> seen;
  int waited = 0;
  TWaitParams p;
  p.Timeout = 1000;
  p.OnEvent = [&](TWaitEvent& e) {
    seen.push_back(e.Resource);
    EXPECT_EQ(e.ReadySet, 1);
    EXPECT_EQ(e.Resource->UserData, &tag);
    EXPECT_EQ(e.Waiter, w.get());
  };
  p.OnWaited = [&](TWaitEvent& e) {
    ++waited;
    EXPECT_EQ(e.Resource, nullptr);
  };
  EXPECT_EQ(w->Wait(p), wr_Interrupt);
  EXPECT_EQ(seen, std::vector<TWaitResource*>{r});
  EXPECT_EQ(waited, 1);
  // The wake is consumed; the descriptor alone now gives wr_Descriptor.
  seen.clear();
  // The byte was never read, so the socket is still readable without another write.
  EXPECT_EQ(w->Wait(p), wr_Descriptor);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(waited, 2);
  w->Unregister(r);
}

TEST_P(WaiterTest, CapacityLimitsRegistrations) {
  auto none = Make(0);
  try {
    none->Register(nullptr, 0);
    FAIL() << "no exception";
  } catch (const EWaiterNoFreeResources& e) {
    EXPECT_STREQ(e.what(), "No free wait resources");
  }
  auto two = Make(2);
  // Descriptors 0 and 1 only fill slots here. No interest is set, so it does not matter whether
  // epoll would accept them.
  TWaitResource* a = two->Register(nullptr, 0);
  TWaitResource* b = two->Register(nullptr, 1);
  EXPECT_THROW(two->Register(nullptr, 2), EWaiterNoFreeResources);
  EXPECT_EQ(two->ResourceCount(), 3);  // the wake channel counts
  // Two registrations plus the wake channel make three records, while Capacity counts user
  // registrations only and stays 2.
  EXPECT_EQ(two->MemoryUsed(), two->ResourceSize() * 3);
  two->Unregister(b);
  two->Unregister(a);
  EXPECT_EQ(two->ResourceCount(), 1);
  EXPECT_EQ(two->Capacity(), 2);
  // A negative capacity is treated as zero.
  EXPECT_EQ(Make(-5)->Capacity(), 0);
}

TEST_P(WaiterTest, WaitWakeupRefusesUserDescriptors) {
  auto w = Make(1);
  TcpPair tcp;
  // No interest is set: the registration alone is enough for WaitWakeup to refuse.
  TWaitResource* r = w->Register(nullptr, tcp.client);
  try {
    w->WaitWakeup(0);
    FAIL() << "no exception";
  } catch (const EWaiterTooManyResources& e) {
    EXPECT_STREQ(e.what(), "Too many resources");
  }
  // The overload that takes only a time-out has no handlers either, and follows the same rule.
  EXPECT_THROW(w->Wait(int32_t{0}), EWaiterTooManyResources);
  w->Unregister(r);
  EXPECT_EQ(w->WaitWakeup(0), wr_Timeout);
}

TEST_P(WaiterTest, TableChangesInsideHandlersAreRefused) {
  // One slot stays free, so Register inside the handler is refused because of the running wait and
  // not for lack of room.
  auto w = Make(2);
  SocketPair sp;
  TWaitResource* r = w->Register(nullptr, sp.fd[0]);
  w->SetInterest(r, 1);
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  // The byte stays unread, so the second round finds the socket ready again and reaches the
  // handler.
  for (bool do_register : {true, false}) {
    TWaitParams p;
    p.Timeout = 1000;
    p.OnEvent = [&](TWaitEvent& e) {
      EXPECT_TRUE(w->InWait());
      if (do_register) {
        w->Register(nullptr, sp.fd[1]);
      } else {
        w->Unregister(e.Resource);
      }
    };
    try {
      w->Wait(p);
      FAIL() << "no exception";
    } catch (const EWaiterRegisterNotAllowed& e) {
      EXPECT_STREQ(e.what(),
                   "Register or unregister operations are not allowed during event handling");
    }
    // The exception passes from the handler out through Wait, which must clear its waiting state
    // on that path too.
    EXPECT_FALSE(w->InWait());
  }
  // After the wait the table may change again.
  TWaitResource* extra = w->Register(nullptr, sp.fd[1]);
  w->Unregister(extra);
  w->Unregister(r);
}

// Registrations take indexes from 1 without gaps. With a, b, c at 1, 2, 3, removing a moves b to 1
// and c to 2. The pointers held by the caller stay valid; only Index changes, so an index must not
// be kept across Unregister.
TEST_P(WaiterTest, UnregisterMovesLaterRecordsDown) {
  auto w = Make(3);
  SocketPair p1, p2, p3;
  TWaitResource* a = w->Register(nullptr, p1.fd[0]);
  TWaitResource* b = w->Register(nullptr, p2.fd[0]);
  TWaitResource* c = w->Register(nullptr, p3.fd[0]);
  for (TWaitResource* r : {a, b, c}) w->SetInterest(r, 1);
  EXPECT_EQ(a->Index, 1);
  EXPECT_EQ(c->Index, 3);
  w->Unregister(a);
  EXPECT_EQ(b->Index, 1);
  EXPECT_EQ(c->Index, 2);
  EXPECT_EQ(w->ResourceAt(1), b);
  EXPECT_EQ(w->ResourceAt(2), c);
  EXPECT_EQ(w->ResourceAt(3), nullptr);
  EXPECT_EQ(w->LastIndex(), 2);
  // Indexes 0 to 2 make three records, the wake channel included.
  EXPECT_EQ(w->MemoryCount(), 3);
  // The moved records still report their own descriptors.
  ASSERT_EQ(write(p3.fd[1], "x", 1), 1);
  std::vector<TWaitResource*> seen;
  TWaitParams p;
  p.Timeout = 1000;
  p.OnEvent = [&](TWaitEvent& e) { seen.push_back(e.Resource); };
  EXPECT_EQ(w->Wait(p), wr_Descriptor);
  EXPECT_EQ(seen, std::vector<TWaitResource*>{c});
  w->Unregister(c);
  w->Unregister(b);
  EXPECT_EQ(w->LastIndex(), 0);
}

// Ready sets: (socket setup, interest) -> expected ready set.
TEST_P(WaiterTest, ReadySetReportsReadAndWriteTogether) {
  auto w = Make(1);
  TcpPair tcp;
  // The four bytes are never received and the client sends nothing, so the socket stays readable
  // and writable for all cases.
  ASSERT_EQ(send(tcp.server, "ping", 4, 0), 4);
  // Readable and writable: every asked bit is ready.
  const struct {
    uint8_t interest;
    uint8_t ready;
  } cases[] = {{3, 3}, {1, 1}, {2, 2}, {8, 8}, {4, 4}, {0x0F, 0x0F}};
  TWaitResource* r = w->Register(nullptr, tcp.client);
  for (const auto& c : cases) {
    // Setting the interest again on the same resource replaces the former bits: after {3, 3} the
    // case {1, 1} must report 1 and not 3.
    w->SetInterest(r, c.interest);
    std::vector<uint8_t> ready;
    TWaitParams p;
    p.Timeout = 1000;
    p.OnEvent = [&](TWaitEvent& e) { ready.push_back(e.ReadySet); };
    // The cast prints the value as a number; a uint8_t would be shown as a character.
    ASSERT_EQ(w->Wait(p), wr_Descriptor) << int(c.interest);
    EXPECT_EQ(ready, std::vector<uint8_t>{c.ready}) << int(c.interest);
  }
  w->Unregister(r);
}

TEST_P(WaiterTest, ErrorOnWriteOnlyRegistrationReportsTheInterest) {
  auto w = Make(1);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  char block[4096] = {};
  // The descriptor is non-blocking, so the loop ends when the pipe is full and write fails. The
  // reader must still be open here, since writing to a pipe without one raises SIGPIPE.
  while (write(fds[1], block, sizeof block) > 0) {
  }
  close(fds[0]);  // full pipe, reader gone: epoll reports EPOLLERR alone
  TWaitResource* r = w->Register(nullptr, fds[1]);
  w->SetInterest(r, 2);
  std::vector<uint8_t> ready;
  TWaitParams p;
  p.Timeout = 1000;
  p.OnEvent = [&](TWaitEvent& e) { ready.push_back(e.ReadySet); };
  EXPECT_EQ(w->Wait(p), wr_Descriptor);
  // An error has no bit of its own here: it comes back as the bit that was asked for, so the owner
  // acts on the descriptor and meets the error there.
  EXPECT_EQ(ready, std::vector<uint8_t>{2});
  w->Unregister(r);
  close(fds[1]);
}

TEST_P(WaiterTest, SkipFlagAndInterestZeroSilenceADescriptor) {
  auto w = Make(1);
  SocketPair sp;
  TWaitResource* r = w->Register(nullptr, sp.fd[0]);
  w->SetInterest(r, 1);
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  int calls = 0;
  TWaitParams p;
  p.Timeout = 0;
  p.OnEvent = [&](TWaitEvent&) { ++calls; };
  // The flag suppresses only the handler call; the descriptor still ends the wait and sets its
  // result. Interest 0, tested next, keeps it from ending the wait at all.
  r->SkipFlag = 1;
  EXPECT_EQ(w->Wait(p), wr_Descriptor);  // ready, but passed over
  EXPECT_EQ(calls, 0);
  r->SkipFlag = 0;
  w->SetInterest(r, 0);
  EXPECT_EQ(r->EpollMask, 0u);
  EXPECT_EQ(w->Wait(p), wr_Timeout);
  // Interest can be raised again from 0 without a new registration, and the byte written at the
  // start is still there to report.
  w->SetInterest(r, 4);
  EXPECT_EQ(w->Wait(p), wr_Descriptor);
  EXPECT_EQ(calls, 1);
  w->Unregister(r);
}

TEST_P(WaiterTest, PassesScanTheReadyListRepeatedly) {
  auto w = Make(1);
  SocketPair sp;
  TWaitResource* r = w->Register(nullptr, sp.fd[0]);
  w->SetInterest(r, 1);
  ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
  std::vector<int32_t> passes;
  TWaitParams p;
  p.Timeout = 0;
  p.Passes = 3;
  p.OnEvent = [&](TWaitEvent& e) {
    EXPECT_EQ(e.Passes, 3);
    passes.push_back(e.PassIndex);
  };
  EXPECT_EQ(w->Wait(p), wr_Descriptor);
  // PassIndex counts down, so a handler can recognise the last pass by 0. One ready descriptor and
  // three passes give three calls from a single wait.
  EXPECT_EQ(passes, (std::vector<int32_t>{2, 1, 0}));
  w->Unregister(r);
}

TEST_P(WaiterTest, CloseReportsLeftoverRegistrations) {
  auto w = Make(2);
  SocketPair sp;
  w->Register(nullptr, sp.fd[0]);
  try {
    w->Close();
    FAIL() << "no exception";
  } catch (const EWaiterException&) {
    FAIL() << "plain Exception expected";
  } catch (const Exception& e) {
    // The count covers user registrations only; the wake channel is left out.
    EXPECT_STREQ(e.what(), "Resource count: 1");
  }
  // Close frees its records even when it throws, which is why the second call finds nothing to
  // report.
  EXPECT_EQ(w->MemoryCount(), 0);
  EXPECT_NO_THROW(w->Close());
  auto clean = Make(2);
  EXPECT_NO_THROW(clean->Close());
}

TEST_P(WaiterTest, FailedWaitReturnsErrorAndKeepsErrno) {
  auto w = Make(0);
  w->Close();  // the epoll descriptor is gone
  int waited = 0;
  TWaitParams p;
  p.Timeout = 0;
  p.OnWaited = [&](TWaitEvent&) { ++waited; };
  // A failing wait returns a result instead of throwing, and OnWaited still runs, so work done
  // there is not skipped on errors.
  EXPECT_EQ(w->Wait(p), wr_Error);
  EXPECT_EQ(w->LastError(), EBADF);
  EXPECT_EQ(waited, 1);
}

TEST_P(WaiterTest, OnWaitedGetsTheTickOfTheReturn) {
  auto w = Make(0);
  uint32_t tick = 0;
  TWaitParams p;
  p.Timeout = 0;
  p.OnWaited = [&](TWaitEvent& e) { tick = e.Tick; };
  EXPECT_EQ(w->Wait(p), wr_Timeout);
  EXPECT_EQ(tick, w->LastTick());
  EXPECT_LT(TicksElapsed(tick, GetTickMs()), 1000u);
}

TEST_P(WaiterTest, EpollRefusalRaisesEpollCtl) {
  auto w = Make(1);
  // Register accepts even -1, because epoll first sees the descriptor when an interest is set.
  TWaitResource* r = w->Register(nullptr, -1);
  EXPECT_THROW(w->SetInterest(r, 1), EWaiterErrorEpollCtl);
  EXPECT_EQ(r->Interest, 0);  // asking again retries
  w->Unregister(r);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaiterTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<WaiterKind>& info) {
                           // The name becomes part of the test name, where only letters, digits
                           // and underscores are allowed.
                           return std::string(info.param.name);
                         });

TEST(Waiter, EveryDescriptorIsCloseOnExecAndNonBlocking) {
  auto ev = CreateEventWaiter(1);
  EXPECT_TRUE(IsCloseOnExec(ev->EpollFd()));
  EXPECT_TRUE(IsCloseOnExec(ev->EventFd()));
  // The wake descriptors must not block: a wake on a full channel or a read from an empty one has
  // to return at once.
  EXPECT_TRUE(IsNonBlocking(ev->EventFd()));
  auto pipe_waiter = CreatePlatformWaiter();
  EXPECT_EQ(pipe_waiter->Capacity(), 0);
  EXPECT_TRUE(IsCloseOnExec(pipe_waiter->EpollFd()));
  for (int fd : {pipe_waiter->PipeReadFd(), pipe_waiter->PipeWriteFd()}) {
    EXPECT_TRUE(IsCloseOnExec(fd));
    EXPECT_TRUE(IsNonBlocking(fd));
  }
}

// The lowest descriptor numbers free now, in order.
std::vector<int> LowestFreeDescriptors(size_t count) {
  std::vector<int> held, free_numbers;
  while (free_numbers.size() < count) {
    // dup returns the lowest free number. The copies are held until the end, since closing one
    // early would yield the same number again.
    const int fd = ::dup(0);
    // A failed dup gives a shorter list, so the caller has to check its size.
    if (fd < 0) break;
    held.push_back(fd);
    free_numbers.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return free_numbers;
}

// While it lives, no descriptor numbered limit or above can be opened.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard one stays as it was, which lets the destructor
    // raise the soft limit again without privileges.
    lowered.rlim_cur = limit;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// A waiter that meets the descriptor limit names its owner and the call
// that failed, so a start that fails on it says what it was opening.
TEST(Waiter, CreationAtTheDescriptorLimitNamesOwnerAndCall) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour sanitizer beside it opens a pipe for each look
  // at memory it checks: at the limit it reports sound objects as invalid.
  GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
#endif
  // Two numbers are needed because free ones may have gaps. With 5 and 7 free, a limit of 5 lets
  // nothing open, while a limit of 7 lets one descriptor open as 5 and fails the next.
  const std::vector<int> free_numbers = LowestFreeDescriptors(2);
  ASSERT_EQ(free_numbers.size(), 2u);
  // The expected texts also fix the order of opening: the eventfd kind creates epoll first and its
  // eventfd second, while the pipe kind starts with the pipe. Without an owner the text begins
  // with the call.
  const struct {
    const char* name;
    size_t opened;  // descriptors the waiter gets before the limit
    std::function<void()> make;
    const char* text;
  } cases[] = {
      {"epoll", 0, [] { CreateEventWaiter(0, "Sound player"); },
       "Sound player: epoll_create1: Too many open files"},
      {"eventfd", 1, [] { TWaiter2LinuxEventfd w(2, "Command thread"); },
       "Command thread: eventfd: Too many open files"},
      {"no owner", 1, [] { CreateEventWaiter(1); }, "eventfd: Too many open files"},
      {"pipe", 0, [] { TWaiter2LinuxPipe w(0, "Audio"); }, "Audio: pipe: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the comparison runs after the limit is restored. It stays
    // empty if nothing is thrown, which fails the comparison as well.
    std::string what;
    {
      DescriptorLimit limit(static_cast<rlim_t>(free_numbers[c.opened]));
      ASSERT_TRUE(limit.Set());
      try {
        c.make();
      } catch (const EWaiterException& e) {
        what = e.what();
      }
    }
    EXPECT_EQ(what, c.text);
  }
  // Nothing was left open on the way.
  EXPECT_EQ(LowestFreeDescriptors(2), free_numbers);
}

TEST(Waiter, ResultTexts) {
  const struct {
    TWaiterResult r;
    const char* text;
  } cases[] = {{wr_Timeout, "Timeout"},
               {wr_Descriptor, "Descriptor"},
               {wr_Interrupt, "Interrupt"},
               {wr_Error, "Error"}};
  for (const auto& c : cases) EXPECT_STREQ(WaiterResultText(c.r), c.text);
  // Pins the first and last numeric values, so reordering the results is noticed.
  EXPECT_EQ(int(wr_Timeout), 0);
  EXPECT_EQ(int(wr_Error), 3);
}

}  // namespace
