/*
 * Checks that CreatePipeFds makes a connected pipe whose ends both close on exec and take the
 * extra flags, and that a failure leaves the caller's array alone.
 */
#include "foundation/system/obx_pipe_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(CreatePipeFds, BothEndsCloseOnExecAndConnected) {
  const struct {
    int extra;
    bool nonblocking;
  } cases[] = {{0, false}, {O_NONBLOCK, true}};
  for (const auto& c : cases) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(CreatePipeFds(fds, c.extra), 0);
    for (int fd : fds) {
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
      EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking) << fd;
    }
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    // Zero-filled so that the two bytes read are followed by a terminator.
    char buf[4] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ab");
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(CreatePipeFds, FailureIsNegativeWithErrnoAndLeavesFds) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;  // no descriptor may be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int fds[2] = {-1, -1};
  errno = 0;
  const int32_t result = CreatePipeFds(fds);
  // Saved before setrlimit, which could change errno. The limit applies to the whole process, so
  // it is restored before the checks.
  const int saved = errno;
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(result, 0);
  EXPECT_EQ(saved, EMFILE);
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);
}

}  // namespace
