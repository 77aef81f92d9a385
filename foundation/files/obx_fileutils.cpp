/*
 * Wraps the POSIX file calls for untyped files, buffered text files, copying, moving, removing and
 * listing, and builds paths and unique names. Most operations come as a code form that returns 0
 * or an errno and a raising form that hands this code to one of the Raise functions, which turn it
 * into an EFileException. Untyped files are opened through OpenUntyped and text files through
 * OpenText; the text reader and writer then share the one buffer that Refill fills and FlushBuffer
 * empties. An observer, where given, is told of a step before the system call is made, so an
 * exception from it stops that step. Output of a text file is certain to have reached the system
 * only once the close has returned 0.
 */
#include "foundation/files/obx_fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "foundation/checksums/obx_crc.h"

namespace {

// errno of the call that just failed; EIO when the system left it 0.
int32_t LastErr() {
  // Call this directly after the failed call, since a later call may overwrite errno. EIO stands
  // in for 0 because callers take 0 as success.
  return errno != 0 ? errno : EIO;
}

// Owns a descriptor; closes it (errors ignored) unless released.
class FdGuard {
 public:
  // A negative value means that nothing is owned, so the result of a failed open can be passed
  // straight in and tested with get().
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    // 0 is a valid descriptor, so the test is for negative values and not for zero.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Ends the ownership without closing, for callers that want to close the descriptor themselves
  // and see the result.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the old descriptor before taking the new one, so the one already held must not be
  // passed in. reset(-1) closes early and leaves the guard empty.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Closes a descriptor; an interrupted close has closed it on Linux.
int32_t CloseFd(int fd) {
  // The close is not tried again after EINTR: the number may by then belong to a file another
  // thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return LastErr();
  return 0;
}

// O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps an opened
// terminal from becoming the controlling one. On failure errno is still that of the open, ready
// for LastErr.
int OpenRetry(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Repeats only interrupted reads. A short read is handed on as it is, and 0 means end of file, so
// callers that need a full block must loop.
ssize_t ReadRetry(int fd, void* buf, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all bytes; 0, the errno, or 5 when a write wrote nothing.
// written receives the bytes that did go out.
int32_t WriteAll(int fd, const char* p, size_t count, size_t& written) {
  // Set before the first write so that it holds a true count on every return. If 4 of 10 bytes go
  // out and the next write fails with ENOSPC, written is 4 and the result is ENOSPC.
  written = 0;
  while (written < count) {
    const ssize_t n = ::write(fd, p + written, count - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErr();
    }
    // Without this a write that makes no progress would keep the loop running for ever.
    if (n == 0) return EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

// Gives "b" for "/a/b/" and an empty string for "/", which is why AttrOf tests for empty before it
// looks at the first character.
std::string BaseName(const std::string& path) {
  const std::string p = ExcludeTrailingSlashes(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Read-only is judged by the owner's write bit alone, not by whether this process may write. The
// name serves only for the hidden flag: a regular file ".x" with mode 0444 gets faArchive,
// faReadOnly and faHidden.
uint32_t AttrOf(const struct stat& st, const std::string& name) {
  uint32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  if (S_ISREG(st.st_mode)) attr |= faArchive;
  if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
  const std::string base = BaseName(name);
  if (!base.empty() && base[0] == '.') attr |= faHidden;
  return attr;
}

// Adds the slash without looking at dir, so "a/" and "b" give "a//b". The system takes that as the
// same file, but the text differs from "a/b".
std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// ---- Messages

std::string Msg1(std::string_view format, int32_t code, const std::string& name) {
  // The formats below take the code, the name and the system's text in this order; a new message
  // must keep it.
  return Format(format, code, name, SysErrorText(code));
}

const char kWriteMsg[] = "error [%d] of writing file \"%s\": %s";
const char kReadMsg[] = "error [%d] of reading file \"%s\": %s";
const char kFileMsg[] = "error [%d]: file \"%s\": %s";
const char kOpenMsg[] = "error [%d] of opening file \"%s\": %s";
const char kCreateMsg[] = "Error [%d] of creating file \"%s\": %s";
const char kMkDirMsg[] = "error [%d] of creating directory \"%s\": %s";
const char kSeekMsg[] = "error [%d] of seeking on the file \"%s\": %s";
const char kOpenOrCreateMsg[] = "error [%d] of opening or creating file \"%s\": %s";
const char kDeleteMsg[] = "Error [%d] of deleting file \"%s\": %s";
const char kGetAttrMsg[] = "error [%d] of getting attributes of file \"%s\": %s";

// strerror_r comes in two shapes; take the text from either.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
// Overload resolution picks this form where strerror_r returns a pointer. The text may then lie
// outside the buffer, so the returned pointer is what counts.
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) {
  return result;
}

// ---- Directory entries classified without following links.

enum class EntryKind { File, Dir, Link, Other };

// The name has no directory part. The kind is that of the moment of listing and may be out of date
// when the entry is used.
struct DirEntry {
  std::string name;
  EntryKind kind;
};

// The mode must come from a call that does not follow links; otherwise a link shows up as the
// thing it points at.
EntryKind KindOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISLNK(m)) return EntryKind::Link;
  return EntryKind::Other;
}

// Reads the names of an open directory (without "." and ".."), sorted. The
// descriptor stays open and owned by the caller.
int32_t ReadEntriesAt(int dirfd, std::vector<DirEntry>& out) {
  // On an error the entries read so far stay in the list, so callers use it only when the result
  // is 0.
  out.clear();
  // closedir closes the descriptor its stream was built on, so the stream gets a duplicate and the
  // caller's descriptor survives.
  const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return LastErr();
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    // Saved first, because the close below may change errno.
    const int32_t e = LastErr();
    ::close(dup_fd);
    return e;
  }
  ::rewinddir(d);  // the duplicate shares the offset of dirfd
  int32_t result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) result = LastErr();
      break;
    }
    if (IsDotDir(de->d_name)) continue;
    EntryKind kind = EntryKind::Other;
    if (de->d_type == DT_REG) {
      kind = EntryKind::File;
    } else if (de->d_type == DT_DIR) {
      kind = EntryKind::Dir;
    } else if (de->d_type == DT_LNK) {
      kind = EntryKind::Link;
    } else if (de->d_type == DT_UNKNOWN) {
      // Some file systems do not report a type with the name, so the entry itself is asked,
      // without following a link.
      struct stat st;
      if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was read
        result = LastErr();
        break;
      }
      kind = KindOfMode(st.st_mode);
    }
    out.push_back(DirEntry{de->d_name, kind});
  }
  ::closedir(d);
  // The order in which a directory is read depends on the file system; sorting makes copies,
  // removals and listings run in the same order each time.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return result;
}

// Empties the directory open as dirfd (path is its name for the observer).
int32_t RemoveContentsAt(int dirfd, const std::string& path, TFileObserver* observer) {
  // The whole list is read before the first removal, so the removals cannot disturb the reading.
  // An entry added later is not seen, and the removal of the directory then fails because it is
  // not empty.
  std::vector<DirEntry> entries;
  int32_t r = ReadEntriesAt(dirfd, entries);
  if (r != 0) return r;
  for (const DirEntry& e : entries) {
    const std::string child = JoinPath(path, e.name);
    if (e.kind == EntryKind::Dir) {
      // Opened relative to dirfd and without following a link, so a subdirectory swapped for a
      // link since the listing cannot lead the removal out of the tree. The text path is used only
      // for the observer.
      FdGuard sub(::openat(dirfd, e.name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (sub.get() >= 0) {
        // Contents go before their directory, since only an empty directory can be removed. Each
        // level keeps its descriptor open while the levels below it are worked on.
        r = RemoveContentsAt(sub.get(), child, observer);
        if (r != 0) return r;
        sub.reset(-1);
        if (observer) observer->RemovingDir(child);
        if (::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR) != 0) return LastErr();
        continue;
      }
      // Replaced by a link or a file since it was listed: unlink that.
      if (errno != ELOOP && errno != ENOTDIR) return LastErr();
    }
    if (observer) observer->Erasing(child);
    // With flags 0 this removes a link itself and never its target, and it fails on a directory.
    if (::unlinkat(dirfd, e.name.c_str(), 0) != 0) return LastErr();
  }
  return 0;
}

// ---- Copy with the step that failed, for the raising form's message.

enum class CopyStep { None, OpenSource, OpenDest, Read, Write };

// Code 0 goes together with step None. For a failure the step tells which of the two files the
// code belongs to, which the errno alone cannot.
struct CopyResult {
  int32_t code;
  CopyStep step;
};

// keep_source_mode: a new destination gets the source's permission bits
// exactly (as a rename would keep them) instead of new_mode.
CopyResult CopyFileImpl(const std::string& source, const std::string& dest, void* buffer,
                        int32_t size, TFileObserver* observer, mode_t new_mode,
                        bool keep_source_mode) {
  // Bad buffer arguments raise even in the forms that return a code. A size of 0 could not be let
  // through: a read of 0 bytes returns 0 and would look like the end of the source.
  if (size < 1) RaiseInvalidBufferSize();
  if (buffer == nullptr) RaiseInvalidBufferAddress();
  if (source.empty()) return {ENOENT, CopyStep::OpenSource};
  if (dest.empty()) return {ENOENT, CopyStep::OpenDest};

  if (observer) observer->Opening(source);
  // The source is opened and examined before the destination is touched, so a missing or
  // unreadable source leaves an existing destination with its content.
  FdGuard in(OpenRetry(source.c_str(), O_RDONLY, 0));
  if (in.get() < 0) return {LastErr(), CopyStep::OpenSource};
  struct stat src_st;
  if (::fstat(in.get(), &src_st) != 0) return {LastErr(), CopyStep::OpenSource};
  // A directory cannot be read as a file: fail before the destination is
  // touched.
  if (S_ISDIR(src_st.st_mode)) return {EISDIR, CopyStep::Read};

  // Truncating the source through another name of it would destroy it.
  struct stat dst_st;
  // Equal device and inode numbers mean the same file, also when reached through a hard link or a
  // symbolic link. A failed stat is no error here, since normally the destination does not exist
  // yet; other trouble shows at the open.
  if (::stat(dest.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev &&
      dst_st.st_ino == src_st.st_ino) {
    return {EINVAL, CopyStep::OpenDest};
  }

  if (observer) observer->Opening(dest);
  // Open once; learn whether the file was made here, so that only a new
  // file gets a mode from us and an existing one keeps its own.
  bool created = false;
  // Tried without O_CREAT first, so ENOENT is the sign that the file has to be made.
  int out_fd = OpenRetry(dest.c_str(), O_WRONLY | O_TRUNC, 0);
  if (out_fd < 0 && errno == ENOENT) {
    // O_EXCL makes success proof that this call created the file. EEXIST means that another
    // process made it in between, and it is then opened like any existing file, with its own mode
    // kept.
    out_fd = OpenRetry(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                       keep_source_mode ? (src_st.st_mode & 0777) : new_mode);
    if (out_fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      out_fd = OpenRetry(dest.c_str(), O_WRONLY | O_TRUNC, 0);
    }
  }
  if (out_fd < 0) return {LastErr(), CopyStep::OpenDest};
  FdGuard out(out_fd);

  // From here on a failure (or an observer's exception) removes the
  // destination: a partial copy is worse than none. Only a regular file is
  // removed; a device or a pipe named as destination stays.
  struct stat out_st;
  // True means that there is nothing to remove. It starts true when the destination is not a
  // regular file or cannot be examined, and otherwise turns true at the very end.
  bool done = ::fstat(out.get(), &out_st) != 0 || !S_ISREG(out_st.st_mode);
  // Holds references, so it sees the final value of done and the descriptor as it is at that time.
  // It is declared after out and therefore destroyed before it, while out is still valid.
  struct RemoveOnFailure {
    const std::string& name;
    FdGuard& out;
    const bool& done;
    ~RemoveOnFailure() {
      if (!done) {
        out.reset(-1);
        ::unlink(name.c_str());
      }
    }
  } remover{dest, out, done};

  // The mode given to open is cut by the umask: with umask 022 a source of 0664 would yield 0644.
  // fchmod sets the 0664 whatever the umask is.
  if (created && keep_source_mode && ::fchmod(out.get(), src_st.st_mode & 0777) != 0) {
    return {LastErr(), CopyStep::OpenDest};
  }
  char* const buf = static_cast<char*>(buffer);
  for (;;) {
    if (observer) observer->Reading(source, size);
    // A read may return less than size, and only these n bytes are written. With a size of 4096 a
    // file of 10000 bytes gives 4096, 4096 and 1808, and then 0 ends the loop.
    const ssize_t n = ReadRetry(in.get(), buf, static_cast<size_t>(size));
    if (n < 0) return {LastErr(), CopyStep::Read};
    if (n == 0) break;
    if (observer) observer->Writing(dest, n);
    size_t written;
    const int32_t w = WriteAll(out.get(), buf, static_cast<size_t>(n), written);
    if (w != 0) return {w, CopyStep::Write};
  }
  if (observer) observer->Closing(source);
  // The result does not matter, as the source was only read.
  CloseFd(in.release());
  if (observer) observer->Closing(dest);
  // The result counts here: some file systems, NFS for one, report a failed write only at the
  // close. The descriptor is released first so that neither guard closes it a second time.
  const int32_t c = CloseFd(out.release());
  if (c != 0) return {c, CopyStep::Write};
  // Comes after the successful close; set any earlier, a failure at the close would leave a
  // partial copy behind.
  done = true;
  return {0, CopyStep::None};
}

// ---- Text files

int32_t CloseTextSilently(TTextFile& f) {
  // Closing a closed file is no error here, unlike in CloseTextFileCode. The flush comes first
  // because it needs Mode and Handle, and the first error is the one returned. The file ends up
  // closed even when the flush failed, and the bytes that did not go out are dropped.
  if (!f.IsOpen()) return 0;
  int32_t r = 0;
  if (f.Mode == tfmOutput) r = f.FlushBuffer();
  // Standard input and output are not owned: their pending output is flushed above, but the
  // descriptors stay open for the rest of the program.
  if (f.OwnsHandle && f.Handle >= 0) {
    const int32_t c = CloseFd(f.Handle);
    if (r == 0) r = c;
  }
  f.Handle = -1;
  f.OwnsHandle = false;
  f.Mode = tfmClosed;
  f.BufPos = 0;
  f.BufEnd = 0;
  return r;
}

// Opens a text file. An empty name is the console for the unnamed forms
// and error 2 for the named ones.
int32_t OpenText(TTextFile& f, const std::string& name, bool console_if_empty, TTextFileMode mode,
                 int flags, mode_t create_mode, char* buffer, int32_t size, bool caller_buffer,
                 TFileObserver* observer) {
  // Checked before anything is changed, so a raise for a bad buffer leaves the file as it was,
  // still open if it was open.
  if (caller_buffer) {
    if (size < 1) RaiseInvalidBufferSize();
    if (buffer == nullptr) RaiseInvalidBufferAddress();
  }
  // Must run before Buffer is replaced, because pending output still lies in the old one. A caller
  // that needs to know whether that output went out calls CloseTextFileCode before reopening.
  CloseTextSilently(f);
  f.Name = name;
  if (caller_buffer) {
    // Only the pointer is kept: the caller's buffer must stay alive until the file is closed,
    // which includes the flush in the destructor.
    f.Buffer = buffer;
    f.BufSize = size;
  } else {
    // Allocated at the first use and kept, so reopening the same object does not allocate again.
    if (!f.OwnBuffer) f.OwnBuffer.reset(new char[TTextFile::kDefaultBufSize]);
    f.Buffer = f.OwnBuffer.get();
    f.BufSize = TTextFile::kDefaultBufSize;
  }
  f.BufPos = 0;
  f.BufEnd = 0;
  // -1 means no limit. Resetting it here keeps the limit of an earlier bounded open from applying
  // to this file.
  f.ReadLimit = -1;
  f.ReadTotal = 0;
  if (name.empty()) {
    if (!console_if_empty) return ENOENT;
    f.Handle = mode == tfmInput ? STDIN_FILENO : STDOUT_FILENO;
    f.OwnsHandle = false;
    f.Mode = mode;
    return 0;
  }
  if (observer) observer->Opening(name);
  const int fd = OpenRetry(name.c_str(), flags, create_mode);
  if (fd < 0) return LastErr();
  // O_NONBLOCK only keeps the open itself from waiting (a FIFO without a
  // peer); the reads and writes that follow block as usual.
  if ((flags & O_NONBLOCK) != 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is taken out of the flags read back, so O_APPEND stays in force.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int32_t e = LastErr();
      ::close(fd);
      return e;
    }
  }
  // The file counts as open only from here on; every failure above leaves it closed, with the new
  // name stored.
  f.Handle = fd;
  f.OwnsHandle = true;
  f.Mode = mode;
  return 0;
}

constexpr int kReadFlags = O_RDONLY;
// The create mode that goes with these flags matters only for a new file; an existing one is
// emptied and keeps its mode.
constexpr int kRewriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
// There is no O_CREAT, so a missing file fails with ENOENT. O_APPEND sends each write to the end
// the file has at that moment, also when other processes write to it.
constexpr int kAppendFlags = O_WRONLY | O_APPEND;
// Appending serves logs: a FIFO without a reader fails the open with ENXIO
// instead of holding it for ever.
constexpr int kAppendOrCreateFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK;

// ---- Untyped files

int32_t OpenUntyped(TUntypedFile& f, const std::string& name, int flags, mode_t mode,
                    TFileObserver* observer) {
  // A handle that is still open is closed first, so that reopening does not lose it. If the open
  // below fails, the file is left closed but keeps the name.
  if (f.IsOpen()) {
    CloseFd(f.Handle);
    f.Handle = -1;
  }
  // Some callers pass f.Name itself as name; assigning a string to itself leaves it unchanged.
  f.Name = name;
  if (name.empty()) return ENOENT;
  if (observer) observer->Opening(name);
  const int fd = OpenRetry(name.c_str(), flags, mode);
  if (fd < 0) return LastErr();
  f.Handle = fd;
  return 0;
}

// Makes a path absolute against the working directory and drops "." and
// ".." components and repeated slashes (links are not resolved).
std::string ExpandPath(const std::string& path) {
  // With the working directory "/a/b" the path "../c//./d" becomes "/a/b/../c//./d" and then
  // "/a/c/d".
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    // Without a working directory the path comes back unchanged, so the result can still be
    // relative.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    // When no slash is left, find returns npos, and the minimum turns that into the end of the
    // text, so the last component is taken like the others.
    const size_t j = std::min(full.find('/', i), full.size());
    const std::string part = full.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" gives "/x", as the
      // system itself resolves it.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Follows links, so a link to a directory counts as one. A failed stat gives false for whatever
// reason.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Object lifetimes

TUntypedFile::~TUntypedFile() {
  // The result of the close is lost here; a caller that needs it uses CloseFileCode.
  if (Handle >= 0) ::close(Handle);
}

TTextFile::~TTextFile() {
  // Pending output is still written, but an error can no longer be reported. Writers that must
  // know call CloseTextFileCode.
  CloseTextSilently(*this);
}

// Throws away what is left in the buffer, so it may be called only when BufPos has reached BufEnd.
// Success with BufEnd at 0 means end of file.
int32_t TTextFile::Refill() {
  if (Mode != tfmInput || Buffer == nullptr || BufSize < 1) return EBADF;
  BufPos = 0;
  BufEnd = 0;
  size_t want = static_cast<size_t>(BufSize);
  // With a limit of 100, 98 bytes read and a buffer of 512, it asks for 3 bytes; getting all 3
  // makes 101, and the file is refused. A file of exactly 100 bytes gives 2, and the next call
  // asks for 1 and gets 0, the normal end.
  if (ReadLimit >= 0) {
    if (ReadTotal > ReadLimit) return EFBIG;
    // One byte past the limit is enough to tell a file that is too long.
    want = static_cast<size_t>(std::min<int64_t>(BufSize, ReadLimit - ReadTotal + 1));
  }
  const ssize_t n = ReadRetry(Handle, Buffer, want);
  if (n < 0) return LastErr();
  ReadTotal += n;
  if (ReadLimit >= 0 && ReadTotal > ReadLimit) return EFBIG;
  // Set only after the check of the limit, so a block that goes past it is withheld whole.
  // ReadTotal stays above the limit, and later calls fail as well.
  BufEnd = static_cast<int32_t>(n);
  return 0;
}

int32_t TTextFile::FlushBuffer() {
  if (Mode != tfmOutput) return EBADF;
  if (BufPos <= 0) return 0;
  size_t written = 0;
  const int32_t r = WriteAll(Handle, Buffer, static_cast<size_t>(BufPos), written);
  // After a partial write the rest moves to the front, so that another flush neither repeats nor
  // skips bytes. With 10 bytes pending and 4 written, bytes 4 to 9 move to 0 to 5 and BufPos
  // becomes 6.
  if (written > 0 && written < static_cast<size_t>(BufPos)) {
    std::memmove(Buffer, Buffer + written, static_cast<size_t>(BufPos) - written);
  }
  BufPos -= static_cast<int32_t>(written);
  return r;
}

// ---- Messages

std::string SysErrorText(int32_t code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = ErrorTextOf(strerror_r(code, buf, sizeof buf), buf);
  // Guarantees a non-empty text, so a message never ends in a bare colon.
  if (text == nullptr || *text == '\0') return Format("Unknown error %d", code);
  return text;
}

// Does nothing for code 0, so a raising form can wrap its code form in one line.
void RaiseFileWriteError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kWriteMsg, code, name));
}
// Throws for every code, 0 included, as does RaiseFileError; callers must test the code first.
void RaiseFileReadError(int32_t code, const std::string& name) {
  throw EFileException(Msg1(kReadMsg, code, name));
}
void RaiseFileError(int32_t code, const std::string& name) {
  throw EFileException(Msg1(kFileMsg, code, name));
}
// Throws the more specific EFileExceptionOpenError, so a handler can tell a failed open from other
// file errors. RaiseFileCreateError throws the general type.
void RaiseFileOpenError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileExceptionOpenError(Msg1(kOpenMsg, code, name));
}
void RaiseFileCreateError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kCreateMsg, code, name));
}
void RaiseMkDirError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kMkDirMsg, code, name));
}
void RaiseFileSeekError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kSeekMsg, code, name));
}
void RaiseFileOpenOrCreateError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kOpenOrCreateMsg, code, name));
}
void RaiseFileDeleteError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kDeleteMsg, code, name));
}
void RaiseFileGetAttrError(int32_t code, const std::string& name) {
  if (code != 0) throw EFileException(Msg1(kGetAttrMsg, code, name));
}
void RaiseRenameError(int32_t code, const std::string& old_name, const std::string& new_name) {
  if (code != 0) {
    throw EFileException(Format("error [%d] of renaming file/dir \"%s\" to \"%s\": %s", code,
                                old_name, new_name, SysErrorText(code)));
  }
}
void RaiseMoveError(int32_t code, const std::string& old_name, const std::string& new_name) {
  if (code != 0) {
    throw EFileException(Format("error [%d] of moving of file \"%s\" into \"%s\": %s", code,
                                old_name, new_name, SysErrorText(code)));
  }
}
void RaiseInvalidBufferSize() {
  throw EFileException("invalid buffer size");
}
void RaiseInvalidBufferAddress() {
  throw EFileException("invalid buffer address");
}

// This and the three functions after it build the same text as the matching Raise functions
// without throwing, and do so for code 0 too.
std::string FileOpenErrorText(int32_t code, const std::string& name) {
  return Msg1(kOpenMsg, code, name);
}
std::string MkDirErrorText(int32_t code, const std::string& name) {
  return Msg1(kMkDirMsg, code, name);
}
std::string FileCreateErrorText(int32_t code, const std::string& name) {
  return Msg1(kCreateMsg, code, name);
}
std::string FileDeleteErrorText(int32_t code, const std::string& name) {
  return Msg1(kDeleteMsg, code, name);
}

// ---- Untyped files

int32_t RewriteFileCode(TUntypedFile& file, TFileObserver* observer, mode_t mode) {
  // Reopens under the name the object already holds, so Name must have been set, directly or by an
  // earlier named open.
  return OpenUntyped(file, file.Name, kRewriteFlags, mode, observer);
}
int32_t RewriteFileNamedCode(TUntypedFile& file, const std::string& name, TFileObserver* observer,
                             mode_t mode) {
  return OpenUntyped(file, name, kRewriteFlags, mode, observer);
}
void RewriteFileRaise(TUntypedFile& file, const std::string& name, TFileObserver* observer,
                      mode_t mode) {
  RaiseFileCreateError(RewriteFileNamedCode(file, name, observer, mode), name);
}
int32_t ResetFileCode(TUntypedFile& file, TFileObserver* observer) {
  return OpenUntyped(file, file.Name, O_RDONLY, 0, observer);
}
int32_t ResetFileModeCode(TUntypedFile& file, uint32_t file_mode, const std::string& name,
                          TFileObserver* observer) {
  int flags;
  // The two lowest bits alone choose the access; the others are ignored. A value that matches none
  // of the three cases is refused before OpenUntyped runs, so a file that was open stays open.
  switch (file_mode & 3) {
    case fmOpenWrite:
      flags = O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags = O_RDWR;
      break;
    case fmOpenRead:
      flags = O_RDONLY;
      break;
    default:
      return EINVAL;
  }
  return OpenUntyped(file, name, flags, 0, observer);
}
void ResetFileModeRaise(TUntypedFile& file, uint32_t file_mode, const std::string& name,
                        TFileObserver* observer) {
  RaiseFileOpenError(ResetFileModeCode(file, file_mode, name, observer), name);
}
int32_t CloseFileCode(TUntypedFile& file, TFileObserver* observer) {
  if (!file.IsOpen()) return EBADF;
  const int fd = file.Handle;
  // Cleared before the observer is called: if that throws, the guard closes the descriptor and the
  // destructor of the file finds nothing left to close.
  file.Handle = -1;
  FdGuard guard(fd);  // closed even when the observer throws
  if (observer) observer->Closing(file.Name);
  return CloseFd(guard.release());
}
int32_t BlockWriteCode(TUntypedFile& file, const void* buf, int32_t count) {
  if (!file.IsOpen()) return EBADF;
  if (count < 1) return 0;
  // The count is not passed on. After an error part of the data may be in the file and the
  // position has moved, so repeating the same call could write bytes twice.
  size_t written;
  return WriteAll(file.Handle, static_cast<const char*>(buf), static_cast<size_t>(count), written);
}
int32_t BlockReadCode(TUntypedFile& file, void* buf, int32_t count, int32_t& done) {
  done = 0;
  if (!file.IsOpen()) return EBADF;
  char* p = static_cast<char*>(buf);
  // Loops until count is reached, because pipes and terminals deliver in pieces. End of file is no
  // error: asking for 100 bytes with 30 left returns 0 with done at 30. On an error done still
  // counts the bytes that arrived before it.
  while (done < count) {
    const ssize_t n = ReadRetry(file.Handle, p + done, static_cast<size_t>(count - done));
    if (n < 0) return LastErr();
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return 0;
}
int32_t SeekFileCode(TUntypedFile& file, int64_t position) {
  if (!file.IsOpen()) return EBADF;
  if (position < 0) return EINVAL;
  // A position past the end is accepted by the system; a later write there leaves a gap that reads
  // as zero bytes.
  if (::lseek(file.Handle, static_cast<off_t>(position), SEEK_SET) < 0) return LastErr();
  return 0;
}

// ---- Text files

int32_t ResetTextFileCode(TTextFile& file, TFileObserver* observer) {
  // The copy keeps the argument apart from the field that OpenText assigns. An empty name means
  // standard input in this form.
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmInput, kReadFlags, 0, nullptr, 0, false, observer);
}
int32_t ResetTextBufCode(TTextFile& file, char* buffer, int32_t size, TFileObserver* observer) {
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmInput, kReadFlags, 0, buffer, size, true, observer);
}
int32_t ResetTextFileNamedCode(TTextFile& file, const std::string& name, TFileObserver* observer) {
  // The false makes an empty name fail with ENOENT, so a path that was never set does not end in
  // waiting for console input.
  return OpenText(file, name, false, tfmInput, kReadFlags, 0, nullptr, 0, false, observer);
}
int32_t ResetTextFileBufCode(TTextFile& file, const std::string& name, char* buffer, int32_t size,
                             TFileObserver* observer) {
  return OpenText(file, name, false, tfmInput, kReadFlags, 0, buffer, size, true, observer);
}
void ResetTextFileRaise(TTextFile& file, const std::string& name, TFileObserver* observer) {
  RaiseFileOpenError(ResetTextFileNamedCode(file, name, observer), name);
}
void ResetTextFileBufRaise(TTextFile& file, const std::string& name, char* buffer, int32_t size,
                           TFileObserver* observer) {
  RaiseFileOpenError(ResetTextFileBufCode(file, name, buffer, size, observer), name);
}
int32_t ResetBoundedTextFileCode(TTextFile& file, const std::string& name, char* buffer,
                                 int32_t size, int64_t max_size, TFileObserver* observer) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below can refuse it. OpenText switches it off again.
  const int32_t r = OpenText(file, name, false, tfmInput, kReadFlags | O_NONBLOCK, 0, buffer, size,
                             true, observer);
  if (r != 0) return r;
  struct stat st;
  int32_t refused = 0;
  // Asks the open descriptor and not the name, so the file examined is the one that will be read,
  // even if the name is given to another file meanwhile.
  if (::fstat(file.Handle, &st) != 0) {
    refused = LastErr();
  } else if (S_ISDIR(st.st_mode)) {
    refused = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    refused = kNotRegularFileCode;
  } else if (st.st_size > max_size) {
    refused = EFBIG;
  }
  if (refused != 0) {
    // A refused file is closed again, so a non-zero result always leaves the object closed.
    CloseTextSilently(file);
    return refused;
  }
  // Set after OpenText, which resets it. The size checked above holds only for that moment; if the
  // file grows while it is read, Refill stops it at this limit.
  file.ReadLimit = max_size;
  return 0;
}
// Gives the codes of ResetBoundedTextFileCode their own wording and leaves the rest to the open
// message. max_size appears only in the text for EFBIG.
std::string BoundedFileErrorText(int32_t code, const std::string& name, int64_t max_size) {
  switch (code) {
    case EISDIR:
      return Format("file \"%s\" is a directory", name);
    case kNotRegularFileCode:
      return Format("file \"%s\" is not a regular file", name);
    case EFBIG:
      return Format("file \"%s\" is larger than %d bytes", name, max_size);
    default:
      return FileOpenErrorText(code, name);
  }
}
void RaiseBoundedFileOpenError(int32_t code, const std::string& name, int64_t max_size) {
  if (code == 0) return;
  throw EFileExceptionOpenError(BoundedFileErrorText(code, name, max_size));
}
void ResetBoundedTextFileRaise(TTextFile& file, const std::string& name, char* buffer,
                               int32_t size, int64_t max_size, TFileObserver* observer) {
  RaiseBoundedFileOpenError(
      ResetBoundedTextFileCode(file, name, buffer, size, max_size, observer), name, max_size);
}
int32_t AppendTextFileCode(TTextFile& file, TFileObserver* observer) {
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmOutput, kAppendFlags, 0, nullptr, 0, false, observer);
}
void AppendTextFileRaise(TTextFile& file, TFileObserver* observer) {
  RaiseFileOpenError(AppendTextFileCode(file, observer), file.Name);
}
// An existing file is emptied by the open itself, before anything new is written. Where a failure
// must leave the old content in place, TFileRewriteProtector is the way to replace a file.
int32_t RewriteTextFileCode(TTextFile& file, TFileObserver* observer, mode_t mode) {
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmOutput, kRewriteFlags, mode, nullptr, 0, false, observer);
}
int32_t RewriteTextBufCode(TTextFile& file, char* buffer, int32_t size, TFileObserver* observer,
                           mode_t mode) {
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmOutput, kRewriteFlags, mode, buffer, size, true, observer);
}
int32_t RewriteTextFileNamedCode(TTextFile& file, const std::string& name, TFileObserver* observer,
                                 mode_t mode) {
  return OpenText(file, name, false, tfmOutput, kRewriteFlags, mode, nullptr, 0, false, observer);
}
int32_t RewriteTextFileNamedBufCode(TTextFile& file, const std::string& name, char* buffer,
                                    int32_t size, TFileObserver* observer, mode_t mode) {
  return OpenText(file, name, false, tfmOutput, kRewriteFlags, mode, buffer, size, true, observer);
}
void RewriteTextFileRaise(TTextFile& file, TFileObserver* observer, mode_t mode) {
  // Raises an open error, while the named forms below raise a create error of the general type; a
  // handler for EFileExceptionOpenError sees only this one.
  RaiseFileOpenError(RewriteTextFileCode(file, observer, mode), file.Name);
}
void RewriteTextFileNamedRaise(TTextFile& file, const std::string& name, TFileObserver* observer,
                               mode_t mode) {
  RaiseFileCreateError(RewriteTextFileNamedCode(file, name, observer, mode), name);
}
void RewriteTextFileNamedBufRaise(TTextFile& file, const std::string& name, char* buffer,
                                  int32_t size, TFileObserver* observer, mode_t mode) {
  RaiseFileCreateError(RewriteTextFileNamedBufCode(file, name, buffer, size, observer, mode), name);
}
// One open with O_APPEND|O_CREAT does what "append, else rewrite" means,
// without the window in which a file made by another process would be
// truncated.
int32_t AppendOrRewriteTextCode(TTextFile& file, TFileObserver* observer, mode_t mode) {
  const std::string name = file.Name;
  return OpenText(file, name, true, tfmOutput, kAppendOrCreateFlags, mode, nullptr, 0, false,
                  observer);
}
int32_t AppendOrRewriteTextNamedCode(TTextFile& file, const std::string& name,
                                     TFileObserver* observer, mode_t mode) {
  return OpenText(file, name, false, tfmOutput, kAppendOrCreateFlags, mode, nullptr, 0, false,
                  observer);
}
void AppendOrRewriteTextRaise(TTextFile& file, const std::string& name, TFileObserver* observer,
                              mode_t mode) {
  RaiseFileOpenOrCreateError(AppendOrRewriteTextNamedCode(file, name, observer, mode), name);
}
int32_t CloseTextFileCode(TTextFile& file, TFileObserver* observer) {
  if (!file.IsOpen()) return EBADF;
  if (observer) {
    // When the observer throws, the pending output is still written and the descriptor closed
    // before the exception goes on.
    try {
      observer->Closing(file.Name);
    } catch (...) {
      CloseTextSilently(file);
      throw;
    }
  }
  return CloseTextSilently(file);
}

// Success may mean only that the bytes are in the buffer. A full disk can then show at a later
// write or at the close, so the result of the close has to be checked too.
int32_t TextWriteBuf(TTextFile& file, const void* bytes, int32_t count, TFileObserver* observer) {
  if (file.Mode != tfmOutput) return EBADF;
  if (count < 1) return 0;
  if (observer) observer->Writing(file.Name, count);
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    // Allowed only with an empty buffer, since otherwise these bytes would overtake those waiting.
    // With a buffer of 8 holding 3, a write of 20 copies 5, flushes, copies 8, flushes and leaves
    // 7 buffered; with the buffer empty all 20 go out directly.
    if (file.BufPos == 0 && count >= file.BufSize) {
      // Larger than the buffer: write it straight out.
      size_t written;
      return WriteAll(file.Handle, p, static_cast<size_t>(count), written);
    }
    int32_t room = file.BufSize - file.BufPos;
    if (room == 0) {
      const int32_t r = file.FlushBuffer();
      // Bytes copied in earlier rounds stay in the buffer or are already out, so the caller must
      // not repeat the whole write after an error.
      if (r != 0) return r;
      room = file.BufSize - file.BufPos;
    }
    const int32_t n = std::min(room, count);
    std::memcpy(file.Buffer + file.BufPos, p, static_cast<size_t>(n));
    file.BufPos += n;
    p += n;
    count -= n;
  }
  return 0;
}

void TextWriteBufRaise(TTextFile& file, const void* bytes, int32_t count, TFileObserver* observer) {
  RaiseFileWriteError(TextWriteBuf(file, bytes, count, observer), file.Name);
}

bool TextEof(TTextFile& file) {
  // A file not open for input counts as ended, so a read loop over it stops at once.
  if (file.Mode != tfmInput) return true;
  if (file.BufPos < file.BufEnd) return false;
  if (file.Refill() != 0) return false;  // the next read reports the error
  // The check may have had to read a block, which can wait on a terminal or a pipe. The bytes stay
  // in the buffer for the next read.
  return file.BufEnd == 0;
}

// LF, CR and CR LF each end a line and are not part of it. At the end of the file the line is
// empty, just like a blank line, so callers ask TextEof before each read. A last line without a
// line end is returned like any other.
void TextReadLnRaise(TTextFile& file, std::string& line) {
  line.clear();
  if (file.Mode != tfmInput) RaiseFileReadError(EBADF, file.Name);
  for (;;) {
    if (file.BufPos >= file.BufEnd) {
      const int32_t r = file.Refill();
      if (r != 0) RaiseFileReadError(r, file.Name);
      if (file.BufEnd == 0) return;  // end of file ends the line
    }
    // Appends the piece of the line that lies in this block; a line longer than the buffer is put
    // together over several rounds.
    const char* start = file.Buffer + file.BufPos;
    const char* end = file.Buffer + file.BufEnd;
    const char* p = start;
    while (p < end && *p != '\n' && *p != '\r') ++p;
    line.append(start, static_cast<size_t>(p - start));
    file.BufPos = static_cast<int32_t>(p - file.Buffer);
    // The block ran out before a line end was found, so the next round refills the buffer and goes
    // on with the same line.
    if (p == end) continue;
    ++file.BufPos;
    if (*p == '\r') {
      // CR LF is one line end, even when the LF is in the next block.
      if (file.BufPos >= file.BufEnd) {
        // If the file ends right after the CR, the refill leaves BufEnd at 0, the test below finds
        // no LF and the line is returned as it stands.
        const int32_t r = file.Refill();
        if (r != 0) RaiseFileReadError(r, file.Name);
      }
      if (file.BufPos < file.BufEnd && file.Buffer[file.BufPos] == '\n') ++file.BufPos;
    }
    return;
  }
}

// ---- Names and attributes

int32_t EraseFileCode(const std::string& name, TFileObserver* observer) {
  // Removes a link and not its target; a directory is refused by unlink.
  if (name.empty()) return ENOENT;
  if (observer) observer->Erasing(name);
  return ::unlink(name.c_str()) == 0 ? 0 : LastErr();
}

int32_t FileGetAttrCode(const std::string& name, uint32_t& attr, TFileObserver* observer) {
  // attr is written only on success. The stat follows a link, so the attributes are those of the
  // target, except that hidden goes by the name given here.
  if (name.empty()) return ENOENT;
  if (observer) observer->GettingAttr(name);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return LastErr();
  attr = AttrOf(st, name);
  return 0;
}

uint32_t FileGetAttrRaise(const std::string& name, TFileObserver* observer) {
  uint32_t attr = 0;
  RaiseFileGetAttrError(FileGetAttrCode(name, attr, observer), name);
  return attr;
}

int32_t FileSetAttrCode(const std::string& name, uint32_t attr, TFileObserver* observer) {
  if (name.empty()) return ENOENT;
  if (observer) observer->SettingAttr(name, attr);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return LastErr();
  // Of all the attributes only faReadOnly has an effect. Setting it turns 0664 into 0444, and
  // clearing it gives 0644: the owner's write bit comes back, the group's does not.
  mode_t mode = st.st_mode & 07777;
  if (attr & faReadOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  // chmod is left out when nothing would change, because it fails for files of another owner even
  // if the mode is already right.
  if (mode != (st.st_mode & 07777) && ::chmod(name.c_str(), mode) != 0) return LastErr();
  return 0;
}

int32_t MkDirCode(const std::string& name, TFileObserver* observer, mode_t mode) {
  if (name.empty()) return ENOENT;
  std::string dir = ExcludeTrailingSlashes(name);
  // A path of slashes alone is the root; restoring it lets mkdir answer that it exists instead of
  // complaining about an empty name.
  if (dir.empty()) dir = "/";
  if (observer) observer->CreatingDir(dir);
  return ::mkdir(dir.c_str(), mode) == 0 ? 0 : LastErr();
}

void MkDirRaise(const std::string& name, TFileObserver* observer, mode_t mode) {
  RaiseMkDirError(MkDirCode(name, observer, mode), name);
}

int32_t ForceDirectoriesCode(const std::string& path, TFileObserver* observer, mode_t mode) {
  // -1 is not an errno and marks the empty path; RaiseMkDirError throws for it as for any other
  // non-zero code.
  if (path.empty()) return -1;
  const std::string full = ExcludeTrailingSlashes(path);
  size_t pos = 0;
  // Goes through the path from the left and makes each missing level: "/a//b" is tested as "/a"
  // and then as "/a//b". Levels already made stay when a later one fails.
  while (pos < full.size()) {
    size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    if (next == pos) {  // leading or doubled slash
      ++pos;
      continue;
    }
    const std::string level = full.substr(0, next);
    pos = next + 1;
    struct stat st;
    // Follows links, so a link to a directory is accepted as a level.
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (errno != ENOENT) return LastErr();
    if (observer) observer->CreatingDir(level);
    if (::mkdir(level.c_str(), mode) == 0) continue;
    // Taken before IsDirectory, whose stat can change errno.
    const int32_t e = LastErr();
    if (e == EEXIST && IsDirectory(level)) continue;  // made by someone else meanwhile
    return e;
  }
  return 0;
}

void ForceDirectoriesRaise(const std::string& path, TFileObserver* observer, mode_t mode) {
  RaiseMkDirError(ForceDirectoriesCode(path, observer, mode), path);
}

void RenameFileRaise(const std::string& old_name, const std::string& new_name,
                     TFileObserver* observer) {
  // Remains the answer when either name is empty; the observer and rename are then not called.
  int32_t code = ENOENT;
  if (!old_name.empty() && !new_name.empty()) {
    if (observer) observer->Renaming(old_name, new_name);
    code = ::rename(old_name.c_str(), new_name.c_str()) == 0 ? 0 : LastErr();
  }
  RaiseRenameError(code, old_name, new_name);
}

int32_t RenameOrCopyFileCode(const std::string& old_name, const std::string& new_name,
                             TFileObserver* observer) {
  if (old_name.empty() || new_name.empty()) return ENOENT;
  if (observer) observer->Renaming(old_name, new_name);
  // Within one file system rename replaces an existing target file in one step, so other processes
  // see either the old file or the new one.
  if (::rename(old_name.c_str(), new_name.c_str()) == 0) return 0;
  const int32_t e = LastErr();
  // Only another file system justifies a copy; any other failure (missing
  // source, no permission, a directory in the way) is the answer itself.
  if (e != EXDEV) return e;
  // 0x40000 is 262144 bytes (256 KiB), allocated only when a copy is really needed.
  std::unique_ptr<char[]> buffer(new char[0x40000]);
  const CopyResult r =
      CopyFileImpl(old_name, new_name, buffer.get(), 0x40000, observer, kNewFileMode, true);
  if (r.code != 0) return r.code;
  // The copy is complete at this point, so the move counts as done whatever the erase returns; if
  // the erase fails, the file exists under both names.
  EraseFileCode(old_name, observer);
  return 0;
}

void RenameOrCopyFileRaise(const std::string& old_name, const std::string& new_name,
                           TFileObserver* observer) {
  RaiseMoveError(RenameOrCopyFileCode(old_name, new_name, observer), old_name, new_name);
}

// ---- Copying

int32_t CopyFileCode(const std::string& source, const std::string& dest, void* buffer, int32_t size,
                     TFileObserver* observer, mode_t mode) {
  return CopyFileImpl(source, dest, buffer, size, observer, mode, false).code;
}

void CopyFileBufRaise(const std::string& source, const std::string& dest, void* buffer,
                      int32_t size, TFileObserver* observer, mode_t mode) {
  const CopyResult r = CopyFileImpl(source, dest, buffer, size, observer, mode, false);
  // The step decides which file is named and which message is used: the source for opening and
  // reading, the destination for creating and writing.
  switch (r.step) {
    case CopyStep::None:
      return;
    case CopyStep::OpenSource:
      RaiseFileOpenError(r.code, source);
      return;
    case CopyStep::OpenDest:
      RaiseFileCreateError(r.code, dest);
      return;
    case CopyStep::Read:
      RaiseFileReadError(r.code, source);
      return;
    case CopyStep::Write:
      RaiseFileWriteError(r.code, dest);
      return;
  }
}

void CopyFileRaise(const std::string& source, const std::string& dest, TFileObserver* observer,
                   mode_t mode) {
  std::unique_ptr<char[]> buffer(new char[0x20000]);
  CopyFileBufRaise(source, dest, buffer.get(), 0x20000, observer, mode);
}

int32_t CopyDirContentsCode(const std::string& source_dir, const std::string& dest_dir,
                            std::vector<char>& buffer, int32_t size, TFileObserver* observer) {
  // dest_dir must already exist; CopyDirCode sees to that for a whole tree. Files of the same name
  // are overwritten and others stay. The first error stops the copy and leaves what was copied so
  // far.
  if (source_dir.empty() || dest_dir.empty()) return ENOENT;
  std::vector<DirEntry> entries;
  {
    // The inner block closes the directory as soon as its names are read, so a deep tree does not
    // use up one descriptor per level.
    FdGuard dir(OpenRetry(source_dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (dir.get() < 0) return LastErr();
    const int32_t r = ReadEntriesAt(dir.get(), entries);
    if (r != 0) return r;
  }
  for (const DirEntry& e : entries) {
    const std::string src = JoinPath(source_dir, e.name);
    const std::string dst = JoinPath(dest_dir, e.name);
    int32_t r = 0;
    switch (e.kind) {
      case EntryKind::File: {
        uint32_t attr = 0;
        r = FileGetAttrCode(src, attr, observer);
        if (r != 0) return r;
        if (size < 1) RaiseInvalidBufferSize();
        // Grows at the first file and is then shared by the whole recursion, so a tree without
        // files needs no buffer.
        if (buffer.size() < static_cast<size_t>(size)) buffer.resize(static_cast<size_t>(size));
        r = CopyFileImpl(src, dst, buffer.data(), size, observer, kNewFileMode, true).code;
        if (r != 0) return r;
        // A new destination already has the source's permission bits. An existing one kept its own
        // mode in the copy, and this brings its write permission into line with the source. It has
        // to follow the copy, since a read-only destination might not open for writing.
        r = FileSetAttrCode(dst, attr, observer);
        break;
      }
      case EntryKind::Dir:
        r = CopyDirCode(src, dst, buffer, size, observer);
        break;
      case EntryKind::Link: {
        // A link is made again as a link, as a rename would have moved it;
        // following it could copy whatever it points at, or loop.
        std::vector<char> target(PATH_MAX + 1);
        // readlink does not end the text with a zero; the size passed leaves one byte for the one
        // added below.
        const ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
        if (n < 0) return LastErr();
        target[static_cast<size_t>(n)] = '\0';
        if (observer) observer->Opening(dst);
        // The link text is taken over unchanged, so a relative link is resolved from its new
        // place.
        if (::symlink(target.data(), dst.c_str()) != 0) {
          r = LastErr();
          struct stat st;
          // A file or link in the way is removed and the link tried once more. A directory in the
          // way stays, and EEXIST is the result.
          if (r == EEXIST && ::lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
              ::unlink(dst.c_str()) == 0) {
            r = ::symlink(target.data(), dst.c_str()) == 0 ? 0 : LastErr();
          }
        }
        break;
      }
      case EntryKind::Other:
        // Devices, pipes and sockets cannot be copied by content.
        r = ENOTSUP;
        break;
    }
    if (r != 0) return r;
  }
  return 0;
}

int32_t CopyDirCode(const std::string& source_dir, const std::string& dest_dir,
                    std::vector<char>& buffer, int32_t size, TFileObserver* observer) {
  if (source_dir.empty() || dest_dir.empty()) return ENOENT;
  struct stat src_st;
  // Follows a link, so source_dir itself may be a link to a directory, while links found inside it
  // are copied as links.
  if (::stat(source_dir.c_str(), &src_st) != 0) return LastErr();
  if (!S_ISDIR(src_st.st_mode)) return ENOTDIR;
  struct stat dst_st;
  // True only for a directory made here; one that existed is filled as it is and keeps its mode.
  bool made = false;
  if (::lstat(dest_dir.c_str(), &dst_st) != 0) {
    if (errno != ENOENT) return LastErr();
    if (observer) observer->CreatingDir(dest_dir);
    // Owner access while filling it; the source's mode is set at the end.
    if (::mkdir(dest_dir.c_str(), 0700) != 0) return LastErr();
    made = true;
  }
  const int32_t r = CopyDirContentsCode(source_dir, dest_dir, buffer, size, observer);
  if (r != 0) return r;
  // Set last because a source mode without write permission, such as 0555, would keep its owner
  // from creating the entries. chmod is not subject to the umask, so the bits arrive exactly.
  if (made && ::chmod(dest_dir.c_str(), src_st.st_mode & 07777) != 0) return LastErr();
  return 0;
}

int32_t CopyDirTreeCode(const std::string& source_dir, const std::string& dest_dir,
                        TFileObserver* observer) {
  std::vector<char> buffer;  // allocated by the first file copy
  return CopyDirCode(source_dir, dest_dir, buffer, 0x40000, observer);
}

// ---- Removing

int32_t RemoveDirContents(const std::string& path, TFileObserver* observer) {
  if (path.empty()) return ENOENT;
  // With a slash at the end the system would follow a link in the last place in spite of
  // O_NOFOLLOW, so the slashes go first.
  const std::string dir = ExcludeTrailingSlashes(path);
  if (dir.empty()) return EINVAL;  // never the root
  FdGuard fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (fd.get() < 0) {
    // Missing, a file, or a link: nothing to empty.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return 0;
    return LastErr();
  }
  return RemoveContentsAt(fd.get(), dir, observer);
}

int32_t RemoveTree(const std::string& path, TFileObserver* observer) {
  if (path.empty()) return ENOENT;
  const std::string dir = ExcludeTrailingSlashes(path);
  if (dir.empty()) return EINVAL;  // never the root
  struct stat st;
  // A missing path is reported as ENOENT here, while RemoveDirContents takes it as already empty
  // and returns 0.
  if (::lstat(dir.c_str(), &st) != 0) return LastErr();
  if (S_ISLNK(st.st_mode)) {
    if (observer) observer->Erasing(dir);
    return ::unlink(dir.c_str()) == 0 ? 0 : LastErr();
  }
  // For a plain file this returns 0 without touching it, and the rmdir below then fails with
  // ENOTDIR, so a file is not removed by this function.
  const int32_t r = RemoveDirContents(dir, observer);
  if (r != 0) return r;
  if (observer) observer->RemovingDir(dir);
  return ::rmdir(dir.c_str()) == 0 ? 0 : LastErr();
}

// ---- Listing

int32_t ListDirFiles(const std::string& directory, const std::string& mask, uint32_t attributes,
                     std::vector<std::string>& list) {
  // Even a caller that asks for directories gets none: with the bit cleared, the filter below
  // drops every one.
  attributes &= ~faDirectory;
  FdGuard dir(OpenRetry(directory.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (dir.get() < 0) return LastErr();
  std::vector<DirEntry> entries;
  const int32_t r = ReadEntriesAt(dir.get(), entries);
  if (r != 0) return r;
  for (const DirEntry& e : entries) {
    // With flags 0 a "*" matches a leading dot too; hidden names are left to the attribute test.
    if (::fnmatch(mask.c_str(), e.name.c_str(), 0) != 0) continue;
    struct stat st;
    // A link is judged by its target, so a link to a directory is left out like a directory. A
    // link whose target is missing is judged by itself.
    if (::fstatat(dir.get(), e.name.c_str(), &st, 0) != 0 &&
        ::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since it was listed
    }
    const uint32_t attr = AttrOf(st, e.name);
    // Drops an entry that is hidden when faHidden was not asked for: ".x" appears only with that
    // bit set. faReadOnly and faArchive play no part in the choice.
    if ((attr & (faHidden | faDirectory) & ~attributes) != 0) continue;
    // Appends to the list without clearing it, so the results of several calls can be gathered in
    // one.
    list.push_back(JoinPath(directory, e.name));
  }
  return 0;
}

// ---- Paths

std::string IncludeTrailingSlash(const std::string& s) {
  // An empty string becomes "/", the root and not the current directory, so callers must deal with
  // an empty path first, as MakeUniqueFileName does.
  if (!s.empty() && s.back() == '/') return s;
  return s + '/';
}

std::u16string IncludeTrailingSlashU(const std::u16string& s) {
  if (!s.empty() && s.back() == u'/') return s;
  return s + u'/';
}

std::string DirectoryOfPath(const std::string& path) {
  // Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a" and "/a/b/" gives
  // "/a/b".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ExcludeTrailingSlashes(const std::string& s) {
  // "a//" becomes "a", but a path of slashes alone becomes empty. Callers must treat that result
  // as the root and not as a missing path.
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') --n;
  return s.substr(0, n);
}

std::u16string ExcludeTrailingSlashesU(const std::u16string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == u'/') --n;
  return s.substr(0, n);
}

int32_t AbsolutePathKind(const std::u16string& path) {
  return (!path.empty() && path[0] == u'/') ? 2 : 0;
}

std::string ExpandFileName(const std::string& path) {
  return ExpandPath(path);
}

bool PathIsClean(const std::string& path) {
  // Slashes at both ends, so that a leading "../" and a final ".." count
  // as well as inner ones.
  const std::string p = "/" + path + "/";
  // "a/.." is tested as "/a/../" and refused, while "a..b" passes because its dots are not a whole
  // component. Doubled slashes and an empty path pass as well.
  return p.find("/../") == std::string::npos && p.find("/./") == std::string::npos;
}

bool IsDotDir(const std::string& name) {
  return name == "." || name == "..";
}

std::string GetProgramPath() {
  // /proc/self/exe names the program file however it was started (through
  // PATH, a relative path or a link), unlike argv[0].
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long path without saying so, so a completely filled buffer is taken as cut
    // and the call repeated with twice the size. Beyond 1048576 bytes it gives up with an empty
    // string.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string GetProgramDir() {
  const std::string path = GetProgramPath();
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/opt/x/prog" gives "/opt/x/". When the program path is unknown, the current
  // directory takes its place.
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string GetProgramDirNoSlash() {
  const std::string dir = ExcludeTrailingSlashes(GetProgramDir());
  // A program lying directly in the root has the directory "/", which the stripping made empty.
  return dir.empty() ? std::string("/") : dir;
}

std::string GetTempDirectory() {
  // The first variable that is set and not empty decides. If it does not name a directory, the
  // later ones are not tried and the program's directory is used. Either result ends with a slash.
  static const char* const kVars[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
  std::string dir;
  for (const char* var : kVars) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') {
      dir = value;
      break;
    }
  }
  if (!dir.empty()) {
    const std::string stripped = ExcludeTrailingSlashes(dir);
    const std::string expanded =
        ExcludeTrailingSlashes(ExpandPath(stripped.empty() ? "/" : stripped));
    if (IsDirectory(expanded.empty() ? "/" : expanded)) return IncludeTrailingSlash(expanded);
  }
  return GetProgramDir();
}

// ---- Unique names

std::string UniqueNameTextAt(TDateTime now, uint32_t first, uint32_t second,
                             const std::string& first_text, const std::string& second_text) {
  uint8_t t[8];
  std::memcpy(t, &now, sizeof t);
  // Split low byte first by shifting, so the checksum does not depend on the byte order of the
  // machine: 0x01020304 gives 04 03 02 01.
  const uint8_t a[4] = {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8),
                        static_cast<uint8_t>(first >> 16), static_cast<uint8_t>(first >> 24)};
  const uint8_t b[4] = {static_cast<uint8_t>(second), static_cast<uint8_t>(second >> 8),
                        static_cast<uint8_t>(second >> 16), static_cast<uint8_t>(second >> 24)};
  // The two halves start from different values and take different inputs besides the shared time:
  // first and first_text go into the low 32 bits, second and second_text into the high ones.
  uint32_t low = Crc32(0, t, 8);
  low = Crc32(low, a, 4);
  low = Crc32A(low, first_text);
  uint32_t high = Crc32(0xFFFFFFFFu, t, 8);
  high = Crc32(high, b, 4);
  high = Crc32A(high, second_text);
  uint64_t v = (static_cast<uint64_t>(high) << 32) | low;
  v &= 0x7FFFFFFFFFFFFFFFull;  // a negative value loses its sign bit
  std::string text;
  text.reserve(10);
  // Writes ten digits in base 36, the lowest first: 37 gives "1", then "1", then eight zeros. What
  // is left of v after ten digits is dropped. The result holds only digits and capital letters.
  while (text.size() < 10) {
    const unsigned d = static_cast<unsigned>(v % 36);
    v /= 36;
    text += static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  }
  return text;
}

std::string UniqueNameText(uint32_t first, uint32_t second, const std::string& first_text,
                           const std::string& second_text) {
  // Equal arguments at the same time value give the same text, and no directory is looked at;
  // MakeUniqueFileName is what makes sure that a name is free.
  return UniqueNameTextAt(Now(), first, second, first_text, second_text);
}

int32_t MakeUniqueFileName(const std::string& directory, const std::string& prefix,
                           std::string& name, TFileObserver* observer) {
  // On success an empty file with mode 0600 exists, and the caller has to use or remove it. name
  // receives the bare name without the directory and is left unchanged on failure.
  if (directory.empty()) return ENOENT;
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<uint32_t> draw(0, 0x7FFFFFFDu);
  const std::string dir = IncludeTrailingSlash(directory);
  // Makes at most 127 tries. The attempt number goes into the name along with the random number,
  // so a number drawn twice still leads to different input.
  for (uint32_t attempt = 2; attempt <= 128; ++attempt) {
    const uint32_t r = draw(rng);
    const std::string candidate =
        "." + prefix +
        UniqueNameText(r, attempt, directory, std::to_string(r) + std::to_string(attempt));
    const std::string path = dir + candidate;
    if (observer) observer->Opening(path);
    // Made here and now, exclusively and without following a link, so that
    // nobody can plant a file or a link under the name in between.
    const int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a name already taken is worth another try; an error such as a missing directory would
      // come back for each new name.
      if (errno == EEXIST) continue;
      return LastErr();
    }
    CloseFd(fd);
    name = candidate;
    return 0;
  }
  // All tries met existing names. Like the -1 of ForceDirectoriesCode this is not an errno.
  return -1;
}
