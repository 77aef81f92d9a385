// The file stream over real files in a temporary directory: opening for
// reading and creating with rights, reads, writes and seeks, and the file
// layer's texts when a call fails.
#include "audio/wave/obx_zuv_filestream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// One descriptor's position carries through the whole test, so each expected number follows from
// the steps before it; a call added or moved changes the ones after it.
TEST(ZuvFileStream, ReadsSeeksAndTellsItsSize) {
  testsupport::TempDir dir;
  const std::string name = dir.File("a.bin");
  testsupport::WriteFile(name, "0123456789");
  TZUVFileStream s(name, fmOpenRead | fmShareDenyWrite);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Size(), 10);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(s.Position(), 4);
  // Two on from position 4 is 6, which leaves 4 of the 10 bytes: the request for 16 comes back
  // short with 4, and the next one gives 0 for the end of the file, not an exception.
  EXPECT_EQ(s.Seek(2, soCurrent), 6);
  EXPECT_EQ(s.Read(buf, 16), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(s.Read(buf, 16), 0);
  EXPECT_EQ(s.Seek(-3, soEnd), 7);
  // Past the end is allowed and reads nothing.
  s.SetPosition(100);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Read(buf, 0), 0);
  // Close-on-exec.
  EXPECT_NE(fcntl(s.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.Handle(), -1);
}

TEST(ZuvFileStream, CreateTruncatesAndTakesTheRights) {
  // Declared before the streams, so it is destroyed after them.
  testsupport::TempDir dir;
  const std::string name = dir.File("new.wav");
  {
    TZUVFileStream s(name, fmCreate | fmShareExclusive, 0640);
    EXPECT_EQ(s.Write("hello", 5), 5);
    EXPECT_EQ(s.Write("x", 0), 0);
    // The write left the position at 5; without going back, the read would start at the end and
    // return 0.
    s.SetPosition(0);
    char buf[5];
    EXPECT_EQ(s.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(umask(0))));
  EXPECT_EQ(testsupport::ReadFile(name), "hello");
  // The file holds 5 bytes here, so a size of 0 shows that creating over an existing file empties
  // it.
  TZUVFileStream again(name, fmCreate);
  EXPECT_EQ(again.Size(), 0);
}

TEST(ZuvFileStream, FailuresRaiseTheFileLayerTexts) {
  testsupport::TempDir dir;
  const std::string missing = dir.File("missing.wav");
  TZUVFileStream s;
  try {
    s.Open(missing, fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error [2] of creating file \"" + missing + "\": No such file or directory");
  }
  EXPECT_FALSE(s.IsOpen());
  // The name stays after a failed open, although the stream is not open.
  EXPECT_EQ(s.FileName(), missing);
  try {
    s.Open(dir.path() + "/nodir/x.wav", fmCreate);
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_NE(std::string(e.what()).find("Error [2] of creating file"), std::string::npos);
  }
  // A directory opens but cannot be read: the read error names the file.
  s.Open(dir.path(), fmOpenRead);
  char buf[4];
  try {
    s.Read(buf, 4);
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    // 21 is EISDIR: opening a directory read-only succeeds, and only the read fails.
    EXPECT_EQ(std::string(e.what()),
              "error [21] of reading file \"" + dir.path() + "\": Is a directory");
  }
  // Writing a stream opened for reading.
  const std::string name = dir.File("r.bin");
  testsupport::WriteFile(name, "abc");
  // The stream is still open on the directory here; Open takes the new file without a Close in
  // between.
  s.Open(name, fmOpenRead);
  try {
    s.Write("x", 1);
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    // 9 is EBADF, which the system also gives for a valid descriptor that was not opened for
    // writing.
    EXPECT_EQ(std::string(e.what()),
              "error [9] of writing file \"" + name + "\": Bad file descriptor");
  }
  s.Close();
  try {
    s.Seek(0, soBeginning);
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    // Close sets the handle to -1, hence EBADF again, but the name is kept for the text.
    EXPECT_EQ(std::string(e.what()),
              "error [9] of seeking on the file \"" + name + "\": Bad file descriptor");
  }
}

}  // namespace
