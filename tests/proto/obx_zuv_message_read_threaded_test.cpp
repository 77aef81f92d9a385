// An abort from another thread while ReadMessage waits inside a payload, over
// loopback TCP: the read ends at once with "Connection aborted", no message
// comes out (AddressSanitizer's leak check shows none is left behind) and
// the loop locker is not touched. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_message_read.h"
#include "tests/proto/message_read_test_util.h"
#include "tests/support/test_support.h"

namespace {

TEST(ReadMessageThreaded, AbortInsideThePayloadEndsItPromptly) {
  // Where the payload stops when the abort comes: after the count line,
  // after the sender line, inside the text lines, before the flag line.
  const std::string parts[] = {"4\r\n", "4\r\n17\r\n", "4\r\n17\r\nHi\r\n",
                               "4\r\n17\r\nHi\r\nthere\r\n"};
  for (const std::string& sent : parts) {
    SCOPED_TRACE(sent);
    testsupport::LoopbackPeer listener("127.0.0.1");
    TZUVTestConn conn(false);
    int peer = -1;
    // Far beyond the bound below: only the abort can end the read.
    msgtest::ConnectLoopback(listener, conn, peer, 10000);
    ASSERT_NE(peer, -1);
    TAnsiUnicodeConverter conv;
    conv.SetCharset(u"UTF-8");
    TZUVQueueFlat queue(4, nullptr);
    TZUVClientLists lists(conn, conv, queue);
    ASSERT_TRUE(testsupport::WriteAllFd(peer, msgtest::SeedListPayload()));
    lists.ReadClientListFull();
    TZUVCLILoopLocker locker{TZUVMessageParams()};

    ASSERT_TRUE(testsupport::WriteAllFd(peer, sent));
    const int fd = conn.Fd();
    std::thread aborter([&] {
      // Once the reader has taken everything sent, it waits for more.
      testsupport::WaitUntil([&] {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 && n == 0;
      });
      conn.Abort();
    });
    const uint32_t start = GetTickMs();
    std::string raised = "nothing raised";
    try {
      std::unique_ptr<TZUVMessage> m = ReadMessage(conn, conv, 0, lists, locker, true, 1000, false);
      raised = m == nullptr ? "no message" : "a message";
    } catch (const EZUVErrorReadAborted& e) {
      raised = e.what();
    } catch (const std::exception& e) {
      raised = std::string("other class: ") + e.what();
    }
    const uint32_t took = TicksElapsed(start, GetTickMs());
    aborter.join();
    close(peer);
    EXPECT_EQ(raised, "Connection aborted");
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(locker.Count(), 0);
  }
}

}  // namespace
