#include "radio/ifc/obx_zuv_ifc_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
  const std::string dir = slash == std::string::npos
                              ? std::string(".")
                              : (slash == 0 ? std::string("/") : path.substr(0, slash));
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

int32_t EraseMarkerCode(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return EraseFileCode(path);
}

TZUVRadioIfcFILE::TZUVRadioIfcFILE(TZUVRadioIfcOwner* owner, const std::u16string& parameter,
                                   const std::u16string& device)
    : TZUVRadioIfc(owner, rit_FILE, parameter, device, device), Path_(UnicodeToSystem(device)) {}

TZUVRadioIfcFILE::~TZUVRadioIfcFILE() {
  CloseDevice();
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
    value = MarkerPresent(Path_) != Inverted_;
    return 0;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

void TZUVRadioIfcFILE::ResetInput(int32_t) {
  if (IsOutput()) return;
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
  try {
    if (IsOutput() && Inverted_) CreateMarkerRaise(Path_);
  } catch (const Exception& e) {
    return Failed(e.Message());
  }
  Open_ = true;
  return 0;
}

void TZUVRadioIfcFILE::DoClose() noexcept {
  // Only a marker this interface opened is touched: the pool destroys
  // interfaces that never opened, and their paths are nobody's business.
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
