// A FILE output whose directory does not exist yet: the start-up status
// shows the line off, the reopen fails while the directory is missing, and
// once it is made the line opens and the next over creates the marker.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class MarkerDirectory : public AcceptanceTest {};

TEST_F(MarkerDirectory, PttOpensOnlyOnceItsDirectoryIsThere) {
  const std::string sub = Dir().MarkersDir() + "/later";
  const std::string ptt = sub + "/ptt";
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main keepalive 1000");  // the link outlives the wait for the directory
  Daemon& d =
      LoggedIn(fake, BaseConfig().ServerPort(fake.MainPort()).Set("Radio", "PTT", "FILE:" + ptt));
  ASSERT_TRUE(d.Ready());
  const std::string open_error = "ERROR: RADIO: OPEN DEVICE: " + ptt +
                                 ": Error [2] of creating file \"" + ptt +
                                 "\": No such file or directory";
  const auto first = d.WaitLog(Is(open_error), Ms(0));
  ASSERT_TRUE(first) << "no open error at start";
  EXPECT_TRUE(d.WaitLog(Is("  PTT: FILE:" + ptt + ":" + ptt + ":NORMAL: OFF"), Ms(0)));

  // An over while the directory is missing: keyed in the engine, never on
  // the line, and every retry fails.
  size_t mark = d.LogSize();
  fake.Ok("main speech 10 1000 -10 1 end");
  ASSERT_TRUE(d.WaitLog(Is("PTT: ON"), Ms(3000), mark));
  const auto again = d.WaitLog(Is(open_error), Ms(5000), first->index + 1);
  EXPECT_TRUE(again) << "the open was not tried again";
  ASSERT_TRUE(d.WaitLog(Is("PTT: OFF"), Ms(5000), mark));
  EXPECT_EQ(d.CountLog(Has("Device is successfully reopened"), mark), 0u);
  EXPECT_FALSE(Exists(ptt));

  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  mark = d.LogSize();
  ASSERT_TRUE(d.WaitLog(Is("RADIO: Device is successfully reopened: " + ptt), Ms(4000), mark));
  EXPECT_FALSE(Exists(ptt));  // it opens inactive
  fake.Ok("main speech 10 1000 -10 1 end");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Exists(ptt); }, Bound(Ms(3000))))
      << "the over did not key the line";
  ASSERT_TRUE(d.WaitLog(Is("PTT: OFF"), Ms(5000), mark));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Exists(ptt); }, Bound(Ms(2000))))
      << "the line stayed keyed";
}

}  // namespace
}  // namespace acceptance
