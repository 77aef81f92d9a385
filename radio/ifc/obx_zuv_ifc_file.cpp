#include "radio/ifc/obx_zuv_ifc_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"

namespace {

bool HasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

void CreateMarkerRaise(const std::string& path) {
  const int32_t code = CreateMarkerCode(path);
  if (code != 0) RaiseFileCreateError(code, path);
}

std::atomic<bool> g_watch_allowed{true};

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change goes through this kernel, so inotify sees
// it; on a network or user-space file system another host or daemon may
// change the marker unseen.
bool KernelSeesEveryChange(const std::string& dir) {
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TZUVRadioIfcFILE::AllowWatch(bool allowed) {
  g_watch_allowed.store(allowed, std::memory_order_release);
}

bool MarkerNameMatches(const std::string& pattern, const std::string& name) {
  // Iterative match with one back-track point: linear in practice, and no
  // recursion for a pattern of many '*'.
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MarkerPresent(const std::string& path) {
  if (path.empty() || HasNul(path)) return false;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find_first_of("*?") == std::string::npos) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  const std::string dir = DirectoryOfPath(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (MarkerNameMatches(name, entry)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

int32_t CreateMarkerCode(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (HasNul(path)) return EINVAL;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int32_t MarkerCreatableCode(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (HasNul(path)) return EINVAL;
  const std::string dir = DirectoryOfPath(path);
  // An unnamed file never shows in the directory, and its creation meets
  // every check a marker's would (a read-only or full file system, an
  // immutable directory), root's included: access() grants root anything.
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  const int code = errno;
  // A file system without unnamed files (or a kernel that does not know
  // them, which opens the directory itself): the directory must be there.
  if (code != EOPNOTSUPP && code != EISDIR && code != EINVAL) return code;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int32_t EraseMarkerCode(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return EraseFileCode(path);
}

TZUVRadioIfcFILE::TZUVRadioIfcFILE(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                   const std::u16string& device)
    : TZUVRadioIfc(owner, rit_FILE, parameter, device, device), Path_(UnicodeToSystem(device)) {
  const size_t slash = Path_.rfind('/');
  Name_ = slash == std::string::npos ? Path_ : Path_.substr(slash + 1);
  Dir_ = slash == std::string::npos ? std::string(".")
                                    : (slash == 0 ? std::string("/") : Path_.substr(0, slash));
  Pattern_ = Name_.find_first_of("*?") != std::string::npos;
}

TZUVRadioIfcFILE::~TZUVRadioIfcFILE() {
  CloseDevice();
  DisarmWatch();
}

bool TZUVRadioIfcFILE::ArmWatch() {
  Known_ = false;
  Reads_ = 0;
  if (!g_watch_allowed.load(std::memory_order_acquire) || Path_.empty() || HasNul(Path_) ||
      Name_.empty()) {
    return false;
  }
  if (!KernelSeesEveryChange(Dir_)) return false;
  if (WatchFd_ < 0) {
    WatchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (WatchFd_ < 0) return false;
  }
  WatchWd_ = ::inotify_add_watch(WatchFd_, Dir_.c_str(), kWatchMask);
  if (WatchWd_ < 0) {
    DisarmWatch();
    return false;
  }
  // Known_ is false: the full check that follows comes after the watch, so
  // a change between the two shows in one or the other.
  return true;
}

void TZUVRadioIfcFILE::DisarmWatch() noexcept {
  if (WatchFd_ >= 0) ::close(WatchFd_);  // drops the watch with it
  WatchFd_ = -1;
  WatchWd_ = -1;
  Known_ = false;
}

bool TZUVRadioIfcFILE::TakeEvents() {
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(WatchFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    if (got <= 0) {
      // Nothing more can be learnt from this descriptor.
      DisarmWatch();
      return true;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;
      } else if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        DisarmWatch();
        return true;
      } else if (e->len > 0) {
        const std::string name(e->name, ::strnlen(e->name, e->len));
        if (Pattern_ ? MarkerNameMatches(Name_, name) : name == Name_) changed = true;
      }
    }
  }
}

bool TZUVRadioIfcFILE::WatchMayAnswer() const {
  return WatchWd_ >= 0 && Known_ && Reads_ + 1 < kFileFullCheckEvery;
}

bool TZUVRadioIfcFILE::MarkerState() {
  const bool mayAnswer = WatchMayAnswer();
  ++Reads_;
  if (WatchWd_ >= 0) {
    // No event leaves the watch and the last answer as they were.
    if (!TakeEvents() && mayAnswer) return KnownPresent_;
  } else if (Open_ && Reads_ >= kFileFullCheckEvery) {
    ArmWatch();
  }
  if (WatchWd_ >= 0) Reads_ = 0;
  bool present = false;
  KnownRegular_ = false;
  if (Pattern_ || Path_.empty() || HasNul(Path_)) {
    present = MarkerPresent(Path_);
  } else {
    struct stat st;
    present = ::lstat(Path_.c_str(), &st) == 0;
    KnownRegular_ = present && S_ISREG(st.st_mode);
  }
  Known_ = WatchWd_ >= 0;
  KnownPresent_ = present;
  return present;
}

TZUVIfcWires TZUVRadioIfcFILE::GetInputWires() const {
  return {{u"FILE", ZUV_WIRE_INPUT | ZUV_WIRE_OUTPUT}};
}

TZUVIfcWires TZUVRadioIfcFILE::GetOutputWires() const {
  return GetInputWires();
}

std::u16string TZUVRadioIfcFILE::GetErrorText(int32_t code) const {
  return code == 0 ? std::u16string() : LastErrorText_;
}

int32_t TZUVRadioIfcFILE::Failed(const std::string& message) {
  LastErrorText_ = SystemToUnicode(message);
  return -1;
}

int32_t TZUVRadioIfcFILE::WriteWire(int32_t, bool value) {
  if (!Open_) {
    LastErrorText_ = SystemToUnicode(SysErrorText(EBADF));
    return EBADF;
  }
  try {
    // Already as asked: a refresh rewrites nothing. Only a regular file
    // stands for a marker this interface made (a link or a FIFO planted at
    // the path goes through the write, which refuses it), and a pattern is
    // written as the name it is, which other matching entries do not stand
    // for.
    if (!Pattern_) {
      const bool present = MarkerState();
      if (value == Inverted_ ? !present : KnownRegular_) return 0;
    }
    // The write's own events are taken by the next read, a full check.
    Known_ = false;
    if (value == Inverted_) {
      const int32_t code = EraseMarkerCode(Path_);
      if (code != 0 && code != ENOENT) RaiseFileDeleteError(code, Path_);
    } else {
      CreateMarkerRaise(Path_);
    }
    return 0;
  } catch (const Exception& e) {
    return Failed(e.Message());
  }
}

int32_t TZUVRadioIfcFILE::ReadWire(int32_t, int32_t, bool& value) {
  value = false;
  try {
    value = MarkerState() != Inverted_;
    return 0;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

void TZUVRadioIfcFILE::ResetInput(int32_t) {
  if (IsOutput()) return;
  Known_ = false;
  std::string text;
  if (Inverted_) {
    const int32_t code = CreateMarkerCode(Path_);
    if (code == 0 || code == EEXIST) {
      SetLastError(0);
      return;
    }
    SetLastError(code);
    text = FileCreateErrorText(code, Path_);
  } else {
    const int32_t code = EraseMarkerCode(Path_);
    if (code == 0 || code == ENOENT) {
      SetLastError(0);
      return;
    }
    SetLastError(code);
    text = FileDeleteErrorText(code, Path_);
  }
  LastErrorText_ = SystemToUnicode(text);
  ReportError(LastErrorText_);
}

bool TZUVRadioIfcFILE::IsWireInverted(int32_t) const {
  return Inverted_;
}

bool TZUVRadioIfcFILE::IsWireOutput(int32_t) const {
  return IsOutput();
}

TZUVWireName TZUVRadioIfcFILE::GetWireName(int32_t) const {
  return Device();
}

int32_t TZUVRadioIfcFILE::DoOpen() {
  Open_ = false;
  ArmWatch();
  try {
    if (IsOutput() && Inverted_) {
      CreateMarkerRaise(Path_);
    } else if (IsOutput()) {
      // An output opens inactive, with nothing to write: the open would
      // succeed where the first keying then fails. The marker must be
      // creatable now, checked without creating it (that would key it).
      const int32_t code = MarkerCreatableCode(Path_);
      if (code != 0) RaiseFileCreateError(code, Path_);
    }
  } catch (const Exception& e) {
    return Failed(e.Message());
  }
  Open_ = true;
  return 0;
}

void TZUVRadioIfcFILE::DoClose() noexcept {
  // Only a marker this interface opened is touched: the pool destroys
  // interfaces that never opened, and their paths are nobody's business.
  DisarmWatch();
  if (!Open_) return;
  Open_ = false;
  if (!IsOutput()) return;
  if (Inverted_) {
    (void)CreateMarkerCode(Path_);
  } else {
    (void)EraseMarkerCode(Path_);
  }
}

int32_t TZUVRadioIfcFILE::DoCheck() {
  // The check runs on every pass, and each drain of the queue is a system
  // call; the state a read would give is not wanted here.
  if (WatchMayAnswer()) {
    ++Reads_;
    return 0;
  }
  bool value = false;
  return ReadWire(0, 0, value);
}

uint8_t TZUVRadioIfcFILE::DoBindWire(uint8_t direction, const std::u16string&,
                                     TZUVWireInvertedMode mode, const std::u16string&,
                                     const std::u16string&, int32_t& index) {
  if (Used_) return ZUV_BIND_WIRE_USED;
  Direction_ = direction == ZUV_BIND_WRITE ? ZUV_BIND_WRITE : ZUV_BIND_READ;
  Inverted_ = mode == wim_INVERTED;
  Used_ = true;
  index = 0;
  return ZUV_BIND_OK;
}

bool TZUVRadioIfcFILE::CrashAction(int32_t, TZUVCrashAction& action) const {
  if (!Open_ || !IsOutput() || Path_.empty() || Path_.size() >= sizeof(action.Path)) return false;
  // Inactive: the marker absent, or present where the line is inverted.
  action.Kind = Inverted_ ? cra_Create : cra_Unlink;
  std::memcpy(action.Path, Path_.c_str(), Path_.size() + 1);
  return true;
}
