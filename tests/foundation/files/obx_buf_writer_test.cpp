#include "foundation/files/obx_buf_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

int OpenNew(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

bool IsPrefix(const std::string& got, const std::string& input) {
  return got.size() <= input.size() && input.compare(0, got.size(), got) == 0;
}

// Counts the calls of the write routine while the real system routine does
// the work.
struct CountingWriter {
  TBufWriter w;
  std::vector<int32_t> calls;
  std::vector<uint8_t> buf;

  explicit CountingWriter(int32_t size) : buf(static_cast<size_t>(size > 0 ? size : 1)) {
    BufWriterInit(w, buf.data(), size);
    TBufWriterWriteProc real = w.WriteProc;
    w.WriteProc = [this, real](int32_t fd, const uint8_t* d, int32_t n, int32_t& written) {
      calls.push_back(n);
      return real(fd, d, n, written);
    };
  }
};

TEST(BufWriter, FourByteBufferKeepsTheRest) {
  testsupport::TempDir dir;
  const std::string path = dir.File("out.bin");
  const std::string input = "0123456789";
  for (const bool by_close : {false, true}) {
    CountingWriter cw(4);
    BufWriterAttach(cw.w, OpenNew(path));
    EXPECT_EQ(BufWriterWrite(cw.w, Bytes(input), 10), 0);
    EXPECT_EQ(cw.calls, (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(cw.w.Fill, 2);
    EXPECT_EQ(testsupport::ReadFile(path), "01234567");
    if (by_close) {
      const int fd = cw.w.Fd;
      EXPECT_EQ(BufWriterClose(cw.w), 0);
      EXPECT_EQ(cw.w.Fd, -1);
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
    } else {
      EXPECT_EQ(BufWriterFlush(cw.w), 0);
      EXPECT_EQ(BufWriterFlush(cw.w), 0);  // nothing left: no further call
      EXPECT_EQ(BufWriterClose(cw.w), 0);
    }
    EXPECT_EQ(cw.calls, (std::vector<int32_t>{4, 4, 2}));
    EXPECT_EQ(cw.w.Fill, 0);
    EXPECT_EQ(testsupport::ReadFile(path), input);
  }
}

TEST(BufWriter, ManySmallWritesGoOutInWholeBuffers) {
  testsupport::TempDir dir;
  const std::string path = dir.File("big.bin");
  const std::string input = Pattern(5000);
  CountingWriter cw(1024);
  BufWriterAttach(cw.w, OpenNew(path));
  for (size_t off = 0; off < input.size(); off += 333) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(333, input.size() - off));
    ASSERT_EQ(BufWriterWrite(cw.w, Bytes(input) + off, n), 0);
  }
  EXPECT_EQ(cw.calls, (std::vector<int32_t>{1024, 1024, 1024, 1024}));
  EXPECT_EQ(BufWriterClose(cw.w), 0);
  EXPECT_EQ(testsupport::ReadFile(path), input);
}

TEST(BufWriter, CloseWithoutDescriptorTouchesOnlyTheFill) {
  uint8_t buf[8];
  TBufWriter w;
  BufWriterInit(w, buf, 8);
  int closes = 0;
  w.CloseProc = [&closes](int32_t) {
    ++closes;
    return 0;
  };
  w.Fill = 5;
  EXPECT_EQ(BufWriterFlush(w), 0);  // no descriptor: nothing to do
  EXPECT_EQ(w.Fill, 5);
  EXPECT_EQ(BufWriterClose(w), 0);
  EXPECT_EQ(w.Fill, 0);
  EXPECT_EQ(w.Fd, -1);
  EXPECT_EQ(w.Buffer, buf);
  EXPECT_EQ(w.Size, 8);
  EXPECT_EQ(closes, 0);
}

TEST(BufWriter, AttachEmptiesTheBuffer) {
  testsupport::TempDir dir;
  const std::string path = dir.File("a.bin");
  uint8_t buf[8];
  TBufWriter w;
  BufWriterInit(w, buf, 8);
  EXPECT_EQ(w.Fd, -1);
  EXPECT_EQ(w.Fill, 0);
  w.Fill = 3;
  BufWriterAttach(w, OpenNew(path));
  EXPECT_EQ(w.Fill, 0);
  EXPECT_EQ(BufWriterClose(w), 0);
  EXPECT_EQ(testsupport::ReadFile(path), "");
}

TEST(BufWriter, SizeBelowOneIsRefused) {
  for (const int32_t size : {0, -1}) {
    uint8_t buf[1];
    TBufWriter w;
    BufWriterInit(w, buf, size);
    int writes = 0;
    w.WriteProc = [&writes](int32_t, const uint8_t*, int32_t, int32_t& written) {
      ++writes;
      written = 0;
      return 0;
    };
    BufWriterAttach(w, 1000);
    EXPECT_EQ(BufWriterWrite(w, Bytes("abc"), 3), EINVAL) << size;
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(w.Fill, 0);
    w.Fd = -1;
  }
}

// One step of a scripted write routine: fail with err, or write at most
// limit bytes (-1 = all) to the real file.
struct Step {
  int32_t err;
  int32_t limit;
};

struct FaultCase {
  const char* name;
  std::vector<Step> steps;  // after the last step every write is whole
  int32_t buffer;
  int32_t input;
  int32_t write_result;     // of the one BufWriterWrite of the input
  int32_t close_err;        // what the close routine returns
  int32_t close_result;     // of BufWriterClose
  size_t file_after_write;  // bytes in the file after BufWriterWrite
  size_t file_after_close;  // bytes in the file at the end
};

TEST(BufWriter, InjectedFaultsNeverRepeatAByte) {
  const FaultCase cases[] = {
      {"EINTR is repeated", {{EINTR, -1}, {EINTR, -1}}, 8, 20, 0, 0, 0, 16, 20},
      {"partial writes go on",
       {{0, 3}, {0, 1}, {0, 2}, {EINTR, -1}, {0, 1}},
       8,
       20,
       0,
       0,
       0,
       16,
       20},
      {"ENOSPC after a partial write", {{0, 5}, {ENOSPC, -1}}, 8, 20, ENOSPC, 0, 0, 5, 8},
      {"ENOSPC at once", {{ENOSPC, -1}}, 8, 20, ENOSPC, 0, 0, 0, 8},
      {"ENOSPC in the flush",
       {{0, -1}, {0, -1}, {0, 2}, {ENOSPC, -1}},
       8,
       20,
       0,
       0,
       ENOSPC,
       16,
       18},
      {"no progress", {{0, 3}, {0, 0}}, 8, 20, -1, 0, 0, 3, 8},
      {"failing close", {}, 8, 20, 0, EIO, EIO, 16, 20},
      {"flush error wins over close", {{0, -1}, {0, -1}, {EIO, -1}}, 8, 20, 0, EBADF, EIO, 16, 16},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.File("f.bin");
    const std::string input = Pattern(static_cast<size_t>(c.input));
    std::vector<uint8_t> buf(static_cast<size_t>(c.buffer));
    TBufWriter w;
    BufWriterInit(w, buf.data(), c.buffer);
    size_t step = 0;
    const std::vector<Step> steps = c.steps;
    w.WriteProc = [&](int32_t fd, const uint8_t* d, int32_t n, int32_t& written) -> int32_t {
      written = 0;
      const Step s = step < steps.size() ? steps[step] : Step{0, -1};
      ++step;
      if (s.err != 0) return s.err;
      const int32_t len = s.limit < 0 ? n : std::min(n, s.limit);
      const ssize_t r = ::write(fd, d, static_cast<size_t>(len));
      if (r < 0) return errno;
      written = static_cast<int32_t>(r);
      return 0;
    };
    int closes = 0;
    w.CloseProc = [&](int32_t fd) -> int32_t {
      ++closes;
      ::close(fd);
      return c.close_err;
    };
    BufWriterAttach(w, OpenNew(path));

    EXPECT_EQ(BufWriterWrite(w, Bytes(input), c.input), c.write_result);
    std::string got = testsupport::ReadFile(path);
    EXPECT_EQ(got.size(), c.file_after_write);
    EXPECT_TRUE(IsPrefix(got, input)) << got;

    // The recorder closes after a failed write: what was written before
    // must not be written again.
    EXPECT_EQ(BufWriterClose(w), c.close_result);
    EXPECT_EQ(w.Fd, -1);
    EXPECT_EQ(w.Fill, 0);
    EXPECT_EQ(closes, 1);
    got = testsupport::ReadFile(path);
    EXPECT_EQ(got.size(), c.file_after_close);
    EXPECT_TRUE(IsPrefix(got, input)) << got;

    EXPECT_EQ(BufWriterClose(w), 0);  // closed once only
    EXPECT_EQ(closes, 1);
  }
}

TEST(BufWriter, FullNonBlockingPipeGivesShortWritesWithoutRepeats) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // A buffer larger than PIPE_BUF (writes up to PIPE_BUF are all or
  // nothing) whose size does not divide the pipe's capacity, so that the
  // pipe fills in the middle of a buffer and the system write comes back
  // short.
  const int32_t kBuf = 5000;
  const std::string input = Pattern(200000);
  std::vector<uint8_t> buf(kBuf);
  TBufWriter w;
  BufWriterInit(w, buf.data(), kBuf);
  BufWriterAttach(w, fds[1]);

  std::string got;
  auto drain = [&] {
    char tmp[4096];
    for (;;) {
      const ssize_t r = ::read(fds[0], tmp, sizeof tmp);
      if (r <= 0) break;
      got.append(tmp, static_cast<size_t>(r));
    }
  };

  size_t off = 0;
  int32_t r = 0;
  while (off < input.size()) {
    r = BufWriterWrite(w, Bytes(input) + off, 1000);
    if (r != 0) break;
    off += 1000;
  }
  ASSERT_EQ(r, EAGAIN);
  drain();
  const size_t in_pipe = got.size();
  // Whatever did not reach the pipe is still buffered, and only that.
  EXPECT_GT(w.Fill, 0);
  EXPECT_LE(w.Fill, kBuf);
  EXPECT_NE(in_pipe % kBuf, 0u);  // the pipe took part of a buffer
  const size_t copied = in_pipe + static_cast<size_t>(w.Fill);
  EXPECT_GT(copied, off);
  EXPECT_LE(copied, off + 1000);

  EXPECT_EQ(BufWriterFlush(w), 0);
  drain();
  EXPECT_EQ(got.size(), copied);
  EXPECT_TRUE(IsPrefix(got, input));
  EXPECT_EQ(BufWriterClose(w), 0);
  ::close(fds[0]);
}

}  // namespace
