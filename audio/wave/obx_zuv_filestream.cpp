/*
 * Wraps one POSIX file descriptor as a stream, with -1 standing for closed. Open releases the old
 * descriptor first and stores the new one only on success, so a failed open leaves the stream
 * closed. Reads and writes loop over partial transfers and repeat a call that a signal
 * interrupted. Other failures are raised with errno and the stored name.
 */
#include "audio/wave/obx_zuv_filestream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

TZUVFileStream::TZUVFileStream(const std::string& name, uint32_t mode, uint32_t rights) {
  Open(name, mode, rights);
}

TZUVFileStream::~TZUVFileStream() {
  Close();
}

void TZUVFileStream::Open(const std::string& name, uint32_t mode, uint32_t rights) {
  Close();
  // Stored before the open is tried, so after a failure the name, mode and rights describe the
  // file that was attempted.
  name_ = name;
  mode_ = mode;
  rights_ = rights;
  int flags = O_CLOEXEC;
  if ((mode & fmCreate) == fmCreate) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (mode & 3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      case fmOpenRead:
        flags |= O_RDONLY;
        break;
      default:
        RaiseFileCreateError(EINVAL, name);
    }
  }
  // An empty name would open nothing sensible; the file layer answers it
  // with "no such file" too.
  if (name.empty()) RaiseFileCreateError(ENOENT, name);
  int fd;
  do {
    fd = ::open(name.c_str(), flags, static_cast<mode_t>(rights));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseFileCreateError(errno, name);
  handle_ = fd;
}

void TZUVFileStream::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

int32_t TZUVFileStream::Read(void* buffer, int32_t count) {
  if (count < 1) return 0;
  // A regular file reads short only at its end; loop anyway so a pipe or a
  // signal never makes a short read look like the end.
  int32_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::read(handle_, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileReadError(errno, name_);
    }
    // Zero means the end of the file: a request for 100 bytes with 30 left returns 30.
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TZUVFileStream::Write(const void* buffer, int32_t count) {
  if (count < 1) return 0;
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle_, static_cast<const char*>(buffer) + done,
                              static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileWriteError(errno, name_);
    }
    // A write that takes nothing yet reports no error would keep this loop spinning, so it is
    // raised as EIO.
    if (n == 0) RaiseFileWriteError(EIO, name_);
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TZUVFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
  if (r < 0) RaiseFileSeekError(errno, name_);
  return static_cast<int64_t>(r);
}
